#define OPENSSL_SUPPRESS_DEPRECATED
#include "gmrsa.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

namespace {

const ULONG kMaxModulusLen = MAX_RSA_MODULUS_LEN;
const ULONG kMaxPrimeLen = MAX_RSA_MODULUS_LEN / 2;
const ULONG kAlgRsa = SGD_RSA;
const ULONG kMinGenBits = 1024;

struct RsaFree {
    void operator()(RSA* p) const { RSA_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct CtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using Rsa = std::unique_ptr<RSA, RsaFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

// Clears a buffer that held key material or a deciphered message.
template <typename T>
struct Wiped {
    T value{};
    ~Wiped() { OPENSSL_cleanse(&value, sizeof(value)); }
};

// Modulus length in bytes of a blob, or 0 when BitLen cannot describe a
// modulus the blob holds (zero, not whole bytes, or above 2048 bits).
ULONG ModulusLen(ULONG bitLen)
{
    if (bitLen == 0 || bitLen % 8 != 0 || bitLen / 8 > kMaxModulusLen)
        return 0;
    return bitLen / 8;
}

// The last len bytes of a big-endian field as a number.
Bn Tail(const BYTE* field, ULONG fieldLen, ULONG len)
{
    return Bn(BN_bin2bn(field + fieldLen - len, static_cast<int>(len), nullptr));
}

bool PutRight(const BIGNUM* bn, BYTE* field, ULONG fieldLen)
{
    return bn && BN_bn2binpad(bn, field, static_cast<int>(fieldLen)) == static_cast<int>(fieldLen);
}

// a * b mod m == 1
bool IsInverse(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx)
{
    Bn t(BN_new());
    return t && BN_mod_mul(t.get(), a, b, m, ctx) && BN_is_one(t.get());
}

// The private key of a blob from its modulus, exponent and CRT values. The
// values must belong together: without them matching, the CRT result would be
// wrong and there is no private exponent in the blob to fall back on. The
// private exponent is derived so the key is complete.
Rsa BuildPrivateKey(const RSAPRIVATEKEYBLOB& blob, ULONG m)
{
    const ULONG half = (m + 1) / 2;
    Ctx ctx(BN_CTX_new());
    Bn n = Tail(blob.Modulus, kMaxModulusLen, m);
    Bn e = Tail(blob.PublicExponent, MAX_RSA_EXPONENT_LEN, MAX_RSA_EXPONENT_LEN);
    Bn p = Tail(blob.Prime1, kMaxPrimeLen, half), q = Tail(blob.Prime2, kMaxPrimeLen, half);
    Bn dmp1 = Tail(blob.Prime1Exponent, kMaxPrimeLen, half), dmq1 = Tail(blob.Prime2Exponent, kMaxPrimeLen, half);
    Bn iqmp = Tail(blob.Coefficient, kMaxPrimeLen, half);
    Bn pq(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new()), d(BN_new());
    if (!ctx || !n || !e || !p || !q || !dmp1 || !dmq1 || !iqmp || !pq || !p1 || !q1 || !phi || !d)
        return Rsa();
    if (BN_is_zero(e.get()) || BN_cmp(p.get(), BN_value_one()) <= 0 || BN_cmp(q.get(), BN_value_one()) <= 0 ||
        !BN_mul(pq.get(), p.get(), q.get(), ctx.get()) || BN_cmp(pq.get(), n.get()) != 0)
        return Rsa();
    if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
        !IsInverse(e.get(), dmp1.get(), p1.get(), ctx.get()) || !IsInverse(e.get(), dmq1.get(), q1.get(), ctx.get()) ||
        !IsInverse(q.get(), iqmp.get(), p.get(), ctx.get()) || !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) ||
        !BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()))
        return Rsa();
    Rsa rsa(RSA_new());
    if (!rsa || !RSA_set0_key(rsa.get(), n.get(), e.get(), d.get()))
        return Rsa();
    n.release(), e.release(), d.release();
    if (!RSA_set0_factors(rsa.get(), p.get(), q.get()))
        return Rsa();
    p.release(), q.release();
    if (!RSA_set0_crt_params(rsa.get(), dmp1.get(), dmq1.get(), iqmp.get()))
        return Rsa();
    dmp1.release(), dmq1.release(), iqmp.release();
    return rsa;
}

}  // namespace

ULONG _SKF_GenExtRSAKey(DEVHANDLE /*hDev*/, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob)
{
    if (!pBlob)
        return SAR_INVALIDPARAMERR;
    // Whole-byte primes that fit the blob's 128-byte fields.
    if (ulBitsLen < kMinGenBits || ulBitsLen > 8 * kMaxModulusLen || ulBitsLen % 16 != 0)
        return SAR_INVALIDPARAMERR;
    Rsa rsa(RSA_new());
    Bn e(BN_new());
    if (!rsa || !e || !BN_set_word(e.get(), RSA_F4) ||
        !RSA_generate_key_ex(rsa.get(), static_cast<int>(ulBitsLen), e.get(), nullptr))
        return SAR_FAIL;
    Wiped<RSAPRIVATEKEYBLOB> blob;
    RSAPRIVATEKEYBLOB& b = blob.value;
    b.AlgID = kAlgRsa;
    b.BitLen = ulBitsLen;
    static const BYTE kF4[MAX_RSA_EXPONENT_LEN] = {0x00, 0x01, 0x00, 0x01};
    std::memcpy(b.PublicExponent, kF4, sizeof(kF4));
    if (!PutRight(RSA_get0_n(rsa.get()), b.Modulus, kMaxModulusLen) ||
        !PutRight(RSA_get0_d(rsa.get()), b.PrivateExponent, kMaxModulusLen) ||
        !PutRight(RSA_get0_p(rsa.get()), b.Prime1, kMaxPrimeLen) ||
        !PutRight(RSA_get0_q(rsa.get()), b.Prime2, kMaxPrimeLen) ||
        !PutRight(RSA_get0_dmp1(rsa.get()), b.Prime1Exponent, kMaxPrimeLen) ||
        !PutRight(RSA_get0_dmq1(rsa.get()), b.Prime2Exponent, kMaxPrimeLen) ||
        !PutRight(RSA_get0_iqmp(rsa.get()), b.Coefficient, kMaxPrimeLen))
        return SAR_FAIL;
    std::memcpy(pBlob, &b, sizeof(b));
    return SAR_OK;
}

ULONG _SKF_ExtRSAPubKeyOperation(DEVHANDLE /*hDev*/, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                 ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen)
{
    if (!pRSAPubKeyBlob || !pbInput || !pulOutputLen)
        return SAR_INVALIDPARAMERR;
    const ULONG m = ModulusLen(pRSAPubKeyBlob->BitLen);
    if (m == 0)
        return SAR_INVALIDPARAMERR;
    if (!pbOutput) {
        *pulOutputLen = m;
        return SAR_OK;
    }
    if (ulInputLen > m)
        return SAR_INDATAERR;
    Rsa rsa(RSA_new());
    Bn n = Tail(pRSAPubKeyBlob->Modulus, kMaxModulusLen, m);
    Bn e = Tail(pRSAPubKeyBlob->PublicExponent, MAX_RSA_EXPONENT_LEN, MAX_RSA_EXPONENT_LEN);
    if (!rsa || !n || !e || !RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr))
        return SAR_INDATAERR;
    n.release(), e.release();
    // An input of the modulus length is the raw public operation; anything
    // shorter is a message to be padded for encryption.
    const int padding = ulInputLen == m ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
    Wiped<BYTE[kMaxModulusLen]> out;
    const int len = RSA_public_encrypt(static_cast<int>(ulInputLen), pbInput, out.value, rsa.get(), padding);
    if (len < 0)
        return SAR_INDATAERR;
    if (*pulOutputLen < static_cast<ULONG>(len))
        return SAR_BUFFER_TOO_SMALL;
    std::memcpy(pbOutput, out.value, static_cast<size_t>(len));
    *pulOutputLen = static_cast<ULONG>(len);
    return SAR_OK;
}

ULONG _SKF_ExtRSAPriKeyOperation(DEVHANDLE /*hDev*/, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                 ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen)
{
    if (!pRSAPriKeyBlob || !pbInput || !pulOutputLen)
        return SAR_INVALIDPARAMERR;
    const ULONG m = ModulusLen(pRSAPriKeyBlob->BitLen);
    if (m == 0 || ulInputLen != m)
        return SAR_INVALIDPARAMERR;
    if (!pbOutput) {
        *pulOutputLen = ulInputLen;
        return SAR_OK;
    }
    if (*pulOutputLen < ulInputLen) {
        *pulOutputLen = ulInputLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    Rsa rsa = BuildPrivateKey(*pRSAPriKeyBlob, m);
    if (!rsa)
        return SAR_INVALIDPARAMERR;
    Wiped<BYTE[kMaxModulusLen]> out;
    const int len = RSA_private_decrypt(static_cast<int>(ulInputLen), pbInput, out.value, rsa.get(), RSA_PKCS1_PADDING);
    if (len < 0)
        return SAR_INDATAERR;
    std::memcpy(pbOutput, out.value, static_cast<size_t>(len));
    *pulOutputLen = static_cast<ULONG>(len);
    return SAR_OK;
}
