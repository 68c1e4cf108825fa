/*
 * Implements the RSA functions of an SKF-style interface on top of OpenSSL and a token slot. The
 * software functions work only on caller-supplied blobs: they generate a key pair into a private
 * blob, run a public operation or a PKCS#1 private decryption, and translate between the blobs'
 * fixed, right-aligned big-endian fields and OpenSSL numbers through ModulusLen, Tail and
 * PutRight. The container functions first open the container through SkfContainerCall. They then
 * export a container's public key (RSA, or ECC when the key is not RSA), generate or import an
 * exchange or signature pair through SKF_ReplacePair, and make session keys that are enciphered
 * under a caller's public key. The only state shared between calls is the per-slot record of the
 * last generated session key, guarded by a mutex.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "gmrsa.h"
#include "gm_imp.h"

#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TokenBase.h"
#include "gm_export.h"
#include "gm_frame.h"
#include "obj.h"
#include "obj_container.h"
#include "p11_session.h"
#include "rsa_key_sizes.h"
#include "slot.h"
#include "wiped_bytes.h"
#include "zr_pkcs11_vendor.h"
#include "thread_mutex.h"
#include "host_openssl.h"

namespace {

// Size of a blob's modulus field in bytes; ModulusLen refuses any BitLen whose byte count exceeds
// it.
const ULONG kMaxModulusLen = MAX_RSA_MODULUS_LEN;
// Each prime and CRT field is half the modulus field, which is enough for the primes of a key
// whose bit length is a multiple of 16.
const ULONG kMaxPrimeLen = MAX_RSA_MODULUS_LEN / 2;
const ULONG kAlgRsa = SGD_RSA;
// Smallest bit length _SKF_GenExtRSAKey generates.
const ULONG kMinGenBits = 1024;

// Deleters let every early return free the OpenSSL objects. BnFree clears a number before freeing
// it because most of these numbers hold key parts.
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
    // sizeof(value) covers the whole array when T is an array type, so every byte of a buffer such
    // as BYTE[256] is cleansed.
    ~Wiped() { OPENSSL_cleanse(&value, sizeof(value)); }
};

// Modulus length in bytes of a blob, or 0 when BitLen cannot describe a
// modulus the blob holds (zero, not whole bytes, or above 2048 bits).
ULONG ModulusLen(ULONG bitLen)
{
    // For example, 2048 gives 256 and 1024 gives 128. 1020 is refused because 1020 % 8 is 4, and
    // 4096 is refused because 512 bytes exceed the field.
    if (bitLen == 0 || bitLen % 8 != 0 || bitLen / 8 > kMaxModulusLen)
        return 0;
    return bitLen / 8;
}

// The last len bytes of a big-endian field as a number.
Bn Tail(const BYTE* field, ULONG fieldLen, ULONG len)
{
    // Blob values are right-aligned, so the number occupies the tail. len must not exceed
    // fieldLen. For example, with a 256-byte field and len 128, bytes 128 to 255 are read. A null
    // result means allocation failed.
    return Bn(BN_bin2bn(field + fieldLen - len, static_cast<int>(len), nullptr));
}

// The modulus length of a caller's public key, or 0 when the blob is no RSA
// public key: the modulus must fill exactly the bits BitLen gives and be odd,
// the exponent odd, at least 3 and below the modulus. Anything else would
// wrap a secret under a key nobody holds.
ULONG PublicKeyLen(const RSAPUBLICKEYBLOB& blob)
{
    // Also fails for a BitLen that is zero, not whole bytes, or too long.
    const ULONG m = ModulusLen(blob.BitLen);
    if (m == 0)
        return 0;
    const BYTE* n = blob.Modulus + kMaxModulusLen - m;
    // Every byte to the left of the m modulus bytes must be zero, so that BitLen and the field
    // content agree.
    for (const BYTE* b = blob.Modulus; b < n; ++b)
        if (*b != 0)
            return 0;
    // A non-zero top byte means the modulus really reaches the byte length BitLen gives, and the
    // low bit of the last byte tests that it is odd.
    if (n[0] == 0 || (n[m - 1] & 1) == 0)
        return 0;
    Bn bn = Tail(blob.Modulus, kMaxModulusLen, m);
    // The exponent is read from its whole field.
    Bn e = Tail(blob.PublicExponent, MAX_RSA_EXPONENT_LEN, MAX_RSA_EXPONENT_LEN);
    // Requiring an odd exponent rules out 0 and 2, and BN_is_one rules out 1, so e is at least 3.
    // The comparison keeps e below n.
    if (!bn || !e || !BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_cmp(e.get(), bn.get()) >= 0)
        return 0;
    return m;
}

// Writes bn big-endian and zero-padded on the left to exactly fieldLen bytes. BN_bn2binpad returns
// -1 when bn does not fit, so an oversized value and a null bn both give false.
bool PutRight(const BIGNUM* bn, BYTE* field, ULONG fieldLen)
{
    return bn && BN_bn2binpad(bn, field, static_cast<int>(fieldLen)) == static_cast<int>(fieldLen);
}

// a * b mod m == 1
bool IsInverse(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx)
{
    // An allocation or arithmetic failure counts as "not an inverse", so the caller refuses the
    // key.
    Bn t(BN_new());
    return t && BN_mod_mul(t.get(), a, b, m, ctx) && BN_is_one(t.get());
}

// The private key of a blob from its modulus, exponent and CRT values. The
// values must belong together: without them matching, the CRT result would be
// wrong and there is no private exponent in the blob to fall back on. The
// private exponent is derived so the key is complete.
Rsa BuildPrivateKey(const RSAPRIVATEKEYBLOB& blob, ULONG m)
{
    // Each prime has about half the modulus bytes, and (m + 1) / 2 rounds up. For example, m = 256
    // gives 128 and m = 129 gives 65. Each prime and CRT value is read from the last half bytes of
    // its 128-byte field.
    const ULONG half = (m + 1) / 2;
    Ctx ctx(BN_CTX_new());
    Bn n = Tail(blob.Modulus, kMaxModulusLen, m);
    Bn e = Tail(blob.PublicExponent, MAX_RSA_EXPONENT_LEN, MAX_RSA_EXPONENT_LEN);
    Bn p = Tail(blob.Prime1, kMaxPrimeLen, half), q = Tail(blob.Prime2, kMaxPrimeLen, half);
    Bn dmp1 = Tail(blob.Prime1Exponent, kMaxPrimeLen, half),
       dmq1 = Tail(blob.Prime2Exponent, kMaxPrimeLen, half);
    Bn iqmp = Tail(blob.Coefficient, kMaxPrimeLen, half);
    Bn pq(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new()), d(BN_new());
    // A failed allocation of any number yields an empty Rsa, which the caller reports as a
    // parameter error.
    if (!ctx || !n || !e || !p || !q || !dmp1 || !dmq1 || !iqmp || !pq || !p1 || !q1 || !phi || !d)
        return Rsa();
    // The blob's primes must both exceed 1 and multiply to exactly the modulus.
    if (BN_is_zero(e.get()) || BN_cmp(p.get(), BN_value_one()) <= 0 ||
        BN_cmp(q.get(), BN_value_one()) <= 0 || !BN_mul(pq.get(), p.get(), q.get(), ctx.get()) ||
        BN_cmp(pq.get(), n.get()) != 0)
        return Rsa();
    // dmp1 and dmq1 must invert e modulo p-1 and q-1, and iqmp must invert q modulo p. d is then
    // computed as e⁻¹ mod (p-1)(q-1). BN_mod_inverse fails when e shares a factor with that
    // product.
    if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
        !IsInverse(e.get(), dmp1.get(), p1.get(), ctx.get()) ||
        !IsInverse(e.get(), dmq1.get(), q1.get(), ctx.get()) ||
        !IsInverse(q.get(), iqmp.get(), p.get(), ctx.get()) ||
        !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) ||
        !BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()))
        return Rsa();
    // Each RSA_set0_* call takes ownership only on success. For that reason the unique_ptrs are
    // released after each success and not before, so that a failure still frees the numbers not
    // yet handed over.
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

// The device handle is not consulted; the pair is generated in software by OpenSSL with exponent
// 65537.
ULONG _SKF_GenExtRSAKey(DEVHANDLE /*hDev*/, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob)
{
    const HostDrawScope drawing;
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
    // The blob is assembled in a Wiped temporary, so its private parts are cleansed when the
    // function returns by any path.
    Wiped<RSAPRIVATEKEYBLOB> blob;
    RSAPRIVATEKEYBLOB& b = blob.value;
    b.AlgID = kAlgRsa;
    b.BitLen = ulBitsLen;
    // The exponent field gets the bytes 00 01 00 01, which are RSA_F4 (65537), the exponent the
    // key was generated with.
    static const BYTE kF4[MAX_RSA_EXPONENT_LEN] = {0x00, 0x01, 0x00, 0x01};
    std::memcpy(b.PublicExponent, kF4, sizeof(kF4));
    // PutRight fails only if a value outgrows its field, and with the bit-length limits above none
    // should.
    if (!PutRight(RSA_get0_n(rsa.get()), b.Modulus, kMaxModulusLen) ||
        !PutRight(RSA_get0_d(rsa.get()), b.PrivateExponent, kMaxModulusLen) ||
        !PutRight(RSA_get0_p(rsa.get()), b.Prime1, kMaxPrimeLen) ||
        !PutRight(RSA_get0_q(rsa.get()), b.Prime2, kMaxPrimeLen) ||
        !PutRight(RSA_get0_dmp1(rsa.get()), b.Prime1Exponent, kMaxPrimeLen) ||
        !PutRight(RSA_get0_dmq1(rsa.get()), b.Prime2Exponent, kMaxPrimeLen) ||
        !PutRight(RSA_get0_iqmp(rsa.get()), b.Coefficient, kMaxPrimeLen))
        return SAR_FAIL;
    // The caller's blob is written only after every field has been filled, so a failure leaves
    // pBlob untouched.
    std::memcpy(pBlob, &b, sizeof(b));
    return SAR_OK;
}

// Uses the blob's modulus and exponent as given; only BitLen is validated, through ModulusLen.
ULONG _SKF_ExtRSAPubKeyOperation(DEVHANDLE /*hDev*/, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                 BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                 ULONG* pulOutputLen)
{
    if (!pRSAPubKeyBlob || !pbInput || !pulOutputLen)
        return SAR_INVALIDPARAMERR;
    const ULONG m = ModulusLen(pRSAPubKeyBlob->BitLen);
    if (m == 0)
        return SAR_INVALIDPARAMERR;
    // A null output buffer is a size query, and the answer is the modulus length m.
    if (!pbOutput) {
        *pulOutputLen = m;
        return SAR_OK;
    }
    // Input longer than the modulus is refused before any OpenSSL work.
    if (ulInputLen > m)
        return SAR_INDATAERR;
    const HostDrawScope drawing;
    Rsa rsa(RSA_new());
    Bn n = Tail(pRSAPubKeyBlob->Modulus, kMaxModulusLen, m);
    Bn e = Tail(pRSAPubKeyBlob->PublicExponent, MAX_RSA_EXPONENT_LEN, MAX_RSA_EXPONENT_LEN);
    // RSA_set0_key takes ownership of n and e only on success; they are released on the next line
    // after that.
    if (!rsa || !n || !e || !RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr))
        return SAR_INDATAERR;
    n.release(), e.release();
    // An input of the modulus length is the raw public operation; anything
    // shorter is a message to be padded for encryption.
    const int padding = ulInputLen == m ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
    Wiped<BYTE[kMaxModulusLen]> out;
    // With PKCS#1 padding, input longer than m - 11 makes OpenSSL return -1. With no padding,
    // input numerically not below n also fails. Both become SAR_INDATAERR.
    const int len =
        RSA_public_encrypt(static_cast<int>(ulInputLen), pbInput, out.value, rsa.get(), padding);
    if (len < 0)
        return SAR_INDATAERR;
    // The room check follows the operation and compares against the actual output length.
    if (*pulOutputLen < static_cast<ULONG>(len))
        return SAR_BUFFER_TOO_SMALL;
    std::memcpy(pbOutput, out.value, static_cast<size_t>(len));
    *pulOutputLen = static_cast<ULONG>(len);
    return SAR_OK;
}

// Performs PKCS#1 v1.5 decryption with the private key rebuilt from the blob's CRT values.
ULONG _SKF_ExtRSAPriKeyOperation(DEVHANDLE /*hDev*/, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                 BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                 ULONG* pulOutputLen)
{
    if (!pRSAPriKeyBlob || !pbInput || !pulOutputLen)
        return SAR_INVALIDPARAMERR;
    const ULONG m = ModulusLen(pRSAPriKeyBlob->BitLen);
    // The ciphertext must be exactly the modulus length; for example, a 2048-bit blob needs 256
    // input bytes.
    if (m == 0 || ulInputLen != m)
        return SAR_INVALIDPARAMERR;
    if (!pbOutput) {
        *pulOutputLen = ulInputLen;
        return SAR_OK;
    }
    // The plaintext can never exceed m bytes, so the room is checked against m before any
    // decryption.
    if (*pulOutputLen < ulInputLen) {
        *pulOutputLen = ulInputLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    // Fails when the blob's parts do not form one consistent key.
    Rsa rsa = BuildPrivateKey(*pRSAPriKeyBlob, m);
    if (!rsa)
        return SAR_INVALIDPARAMERR;
    Wiped<BYTE[kMaxModulusLen]> out;
    const HostDrawScope drawing;
    // len is the unpadded message length; for example, a 16-byte session key comes out of a
    // 256-byte ciphertext. Padding errors give -1.
    const int len = RSA_private_decrypt(static_cast<int>(ulInputLen), pbInput, out.value, rsa.get(),
                                        RSA_PKCS1_PADDING);
    if (len < 0)
        return SAR_INDATAERR;
    std::memcpy(pbOutput, out.value, static_cast<size_t>(len));
    *pulOutputLen = static_cast<ULONG>(len);
    return SAR_OK;
}

// ---- RSA key pairs in containers and the export of a container's public key ----

namespace {

// Both export paths report and write exactly the whole size of their blob type.
const ULONG kRsaBlobLen = sizeof(RSAPUBLICKEYBLOB);
const ULONG kEccBlobLen = sizeof(ECCPUBLICKEYBLOB);
// Checked against the exponent bytes in _SKF_GenRSAKeyPair.
const CK_ULONG kRsaExponent = 65537;

// The key index of a token key object; false without it.
bool KeyIndexOf(CP11ObjBase* key, CK_BYTE* index)
{
    // The first byte of the key-index attribute is the index the token's read functions take. A
    // null key or an empty attribute gives false.
    const CP11ObjAttr* attr = key ? key->FindAttr(CKA_CONTAINER_KEY_INDEX) : nullptr;
    if (!attr || attr->Length() == 0 || !attr->Value())
        return false;
    *index = attr->Value()[0];
    return true;
}

// key must be non-null; the only caller has already checked that CKA_KEY_TYPE exists.
bool IsRsaKey(CP11ObjBase* key)
{
    const CP11ObjAttr* type = key->FindAttr(CKA_KEY_TYPE);
    return type && type->Length() != 0 && type->ULONGValue() == CKK_RSA;
}

// The RSA public key of a token key as the standard blob: modulus and
// exponent big-endian, right-aligned in their fields.
ULONG ReadRsaBlob(CSlot* slot, CP11ObjBase* key, BYTE* pbBlob, unsigned int* pulBlobLen)
{
    CK_BYTE index = 0;
    // The attribute checks come before the size query, so even a query fails for a key without
    // them.
    if (!key->FindAttr(CKA_MODULUS_BITS) || !key->FindAttr(CKA_MODULUS) ||
        !key->FindAttr(CKA_PUBLIC_EXPONENT) || !KeyIndexOf(key, &index))
        return SAR_KEYNOTFOUNTERR;
    // A null buffer is a size query.
    if (!pbBlob) {
        *pulBlobLen = kRsaBlobLen;
        return SAR_OK;
    }
    if (*pulBlobLen < kRsaBlobLen) {
        *pulBlobLen = kRsaBlobLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    CTokenBase* token = slot->GetToken();
    // Returns the PKCS#11 code itself through the SAR result.
    if (!token)
        return CKR_TOKEN_NOT_PRESENT;
    RSAPUBLICKEYBLOB blob;
    memset(&blob, 0, sizeof blob);
    blob.AlgID = SGD_RSA;
    CK_BYTE modulus[kMaxModulusLen + 1] = {0};
    CK_BYTE exponent[MAX_RSA_EXPONENT_LEN + 1] = {0};
    // On input these are the capacities of the buffers; on output they are the actual byte counts
    // the token returns.
    CK_ULONG modLen = kMaxModulusLen, expLen = MAX_RSA_EXPONENT_LEN;
    if (token->RSAReadPubKey(index, modulus, &modLen, exponent, &expLen, CK_FALSE) != CKR_OK)
        return SAR_KEYNOTFOUNTERR;
    // A longer modulus or exponent does not fit the blob's fields.
    if (modLen == 0 || modLen > kMaxModulusLen || expLen == 0 || expLen > MAX_RSA_EXPONENT_LEN)
        return SAR_KEYNOTFOUNTERR;
    // For example, a 256-byte modulus gives BitLen 2048.
    blob.BitLen = static_cast<ULONG>(8 * modLen);
    // Both values are right-aligned in their zeroed fields, matching what Tail reads back.
    memcpy(blob.Modulus + kMaxModulusLen - modLen, modulus, modLen);
    memcpy(blob.PublicExponent + MAX_RSA_EXPONENT_LEN - expLen, exponent, expLen);
    memcpy(pbBlob, &blob, kRsaBlobLen);
    *pulBlobLen = kRsaBlobLen;
    return SAR_OK;
}

// Unlike ReadRsaBlob, this answers a size query before it checks the key index.
ULONG ReadEccBlob(CSlot* slot, CP11ObjBase* key, BYTE* pbBlob, unsigned int* pulBlobLen)
{
    if (!pbBlob) {
        *pulBlobLen = kEccBlobLen;
        return SAR_OK;
    }
    if (*pulBlobLen < kEccBlobLen) {
        *pulBlobLen = kEccBlobLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    CK_BYTE index = 0;
    CTokenBase* token = slot->GetToken();
    if (!KeyIndexOf(key, &index))
        return SAR_KEYNOTFOUNTERR;
    if (!token)
        return CKR_TOKEN_NOT_PRESENT;
    CK_BYTE point[65] = {0}, second[65] = {0};
    CK_ULONG pointLen = sizeof point, secondLen = sizeof second;
    // The point is read into a 65-byte buffer and converted by SKF_PointToBlob; a failed read or
    // conversion reports that no key was found.
    if (token->SM2ReadPubKey(index, point, &pointLen, second, &secondLen) != CKR_OK)
        return SAR_KEYNOTFOUNTERR;
    ECCPUBLICKEYBLOB blob;
    if (!SKF_PointToBlob(point, pointLen, &blob))
        return SAR_KEYNOTFOUNTERR;
    memcpy(pbBlob, &blob, kEccBlobLen);
    *pulBlobLen = kEccBlobLen;
    return SAR_OK;
}

// Prefixes each message with this module's tag, the caller's name and the source line.
void LogLine(const char* worker, int line, const char* what)
{
    ZR_LOG("%s---%s---%d--- %s", "gm/gmrsa", worker, line, what);
}

}  // namespace

// Serves both RSA and ECC containers: the key type decides which blob is read.
ULONG _SKF_ExportRSAPublicKeyByState(HCONTAINER hContainer, unsigned int keySpec, BYTE* pbBlob,
                                     unsigned int* pulBlobLen)
{
    ZR_TRACE("_SKF_ExportRSAPublicKeyByState");
    // A key spec of 0 is a parameter error, whereas an unknown non-zero spec gives
    // SAR_INVALIDHANDLEERR further down.
    if (keySpec == 0)
        return SAR_INVALIDPARAMERR;
    if (!hContainer || !pulBlobLen)
        return SAR_INVALIDHANDLEERR;
    SkfContainerCall call;
    ULONG rv = call.Open(hContainer, false, false);
    if (rv == SAR_OBJERR)
        LogLine(__func__, __LINE__, "return SAR_OBJERR");
    if (rv != SAR_OK)
        return rv;
    CK_OBJECT_HANDLE hKey = 0;
    // An exchange request uses the exchange public key only. A signature request uses the signing
    // public key and falls back to the exchange key when the container holds no signing key.
    if (keySpec == AT_KEYEXCHANGE) {
        LogLine(__func__, __LINE__, "hKey == AT_KEYEXCHANGE");
        hKey = call.container->GetCtnObjID(RSA_EXCH_PUBKEY_INCTN);
    } else if (keySpec == AT_SIGNATURE) {
        LogLine(__func__, __LINE__, "hKey == AT_SIGNATURE");
        hKey = call.container->GetCtnObjID(RSA_SIGN_PUBKEY_INCTN);
        if (hKey == 0) {
            LogLine(__func__, __LINE__, "hKey == AT_KEYEXCHANGE");
            hKey = call.container->GetCtnObjID(RSA_EXCH_PUBKEY_INCTN);
        }
    } else {
        return SAR_INVALIDHANDLEERR;
    }
    // A handle of 0 means the container has no such key, and that case joins the not-found path.
    CP11ObjBase* key = hKey ? call.packed.slot->FindObject(hKey) : nullptr;
    if (!key)
        return SAR_INVALIDPARAMERR;
    if (!key->FindAttr(CKA_KEY_TYPE)) {
        LogLine(__func__, __LINE__, "return SAR_OBJERR");
        return SAR_OBJERR;
    }
    // Any key type other than CKK_RSA is read as an ECC point.
    if (!IsRsaKey(key))
        return ReadEccBlob(call.packed.slot, key, pbBlob, pulBlobLen);
    // An RSA key requested with AT_SIGNATURE is refused, whether it is the signing key or the
    // exchange key found by the fallback. Only AT_KEYEXCHANGE reaches ReadRsaBlob.
    if (keySpec == AT_SIGNATURE) {
        LogLine(__func__, __LINE__, "return SAR_OBJERR");
        return SAR_OBJERR;
    }
    LogLine(__func__, __LINE__, "RSA PUBLICKEY");
    return ReadRsaBlob(call.packed.slot, key, pbBlob, pulBlobLen);
}

// hKey carries a raw object handle, the form _SKF_GenRSAKeyPair returns, not a packed handle.
ULONG _SKF_ExportRSAPublicKey(HCONTAINER hContainer, HANDLE hKey, BYTE* pbBlob,
                              unsigned int* pulBlobLen)
{
    if (!hKey)
        return SAR_INVALIDPARAMERR;
    if (!hContainer || !pulBlobLen)
        return SAR_INVALIDHANDLEERR;
    SkfContainerCall call;
    ULONG rv = call.Open(hContainer, true, false);
    if (rv != SAR_OK)
        return rv;
    const CK_OBJECT_HANDLE key = reinterpret_cast<CK_OBJECT_HANDLE>(hKey);
    // Only the container's own RSA exchange or signing public key is accepted, so a private key or
    // another container's key is refused.
    if (key != call.container->GetCtnObjID(RSA_EXCH_PUBKEY_INCTN) &&
        key != call.container->GetCtnObjID(RSA_SIGN_PUBKEY_INCTN))
        return SAR_INVALIDHANDLEERR;
    CP11ObjBase* obj = call.packed.slot->FindObject(key);
    if (!obj)
        return SAR_INVALIDPARAMERR;
    return ReadRsaBlob(call.packed.slot, obj, pbBlob, pulBlobLen);
}

// Produces a token-resident RSA pair and puts it in the container slot chosen by keySpec.
ULONG _SKF_GenRSAKeyPair(HCONTAINER hContainer, unsigned int keySpec, ULONG ulBitsLen,
                         HANDLE* phKey)
{
    if (!phKey || !hContainer)
        return SAR_INVALIDPARAMERR;
    SkfContainerCall call;
    ULONG rv = call.Open(hContainer, true, true);
    if (rv != SAR_OK)
        return rv;
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE)
        return SAR_INVALIDPARAMERR;
    // The token makes 1024- and 2048-bit pairs and no other size: any other is
    // refused before any command, and the container keeps its pair.
    if (!TokenMakesRsaBits(ulBitsLen))
        return SAR_INVALIDPARAMERR;
    // x and s split the usages. An exchange pair gets encrypt, wrap, decrypt and unwrap, while a
    // signature pair gets verify, sign and their recover forms.
    const bool exch = keySpec == AT_KEYEXCHANGE;
    const std::string name = call.container->GetContainerName();
    // Both templates carry the same id and container name, which ties the public and private
    // objects together.
    const std::string id = SKF_KeyId(name, keySpec);
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, prvClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE, x = exch ? CK_TRUE : CK_FALSE,
             s = exch ? CK_FALSE : CK_TRUE;
    CK_ULONG bits = ulBitsLen;
    // 65537 big-endian in four bytes.
    CK_BYTE exponent[4] = {0x00, 0x01, 0x00, 0x01};
    static_assert(kRsaExponent == 0x010001, "exponent bytes");
    char* idText = const_cast<char*>(id.c_str());
    char* nameText = const_cast<char*>(name.c_str());
    // The lengths count the terminating NUL of each string.
    const CK_ULONG idLen = id.size() + 1, nameLen = name.size() + 1;
    CK_ATTRIBUTE pubTmpl[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_PRIVATE, &no, 1},
                              {CKA_ENCRYPT, &x, 1},
                              {CKA_VERIFY, &s, 1},
                              {CKA_VERIFY_RECOVER, &s, 1},
                              {CKA_WRAP, &x, 1},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_ID, idText, idLen},
                              {CKA_CONTAINER_NAME, nameText, nameLen},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    // The private half is marked private and sensitive.
    CK_ATTRIBUTE prvTmpl[] = {{CKA_CLASS, &prvClass, sizeof prvClass},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_PRIVATE, &yes, 1},
                              {CKA_SENSITIVE, &yes, 1},
                              {CKA_DECRYPT, &x, 1},
                              {CKA_SIGN, &s, 1},
                              {CKA_SIGN_RECOVER, &s, 1},
                              {CKA_UNWRAP, &x, 1},
                              {CKA_ID, idText, idLen},
                              {CKA_CONTAINER_NAME, nameText, nameLen}};
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CSlot* slot = call.packed.slot;
    CK_OBJECT_HANDLE newPub = 0;
    // SKF_ReplacePair receives the container slots for this key spec and a generator callback.
    // newPub records the public handle the callback produced.
    rv = SKF_ReplacePair(
        slot, call.container, call.session, exch ? RSA_EXCH_PUBKEY_INCTN : RSA_SIGN_PUBKEY_INCTN,
        exch ? RSA_EXCH_PRVKEY_INCTN : RSA_SIGN_PRVKEY_INCTN,
        [&](CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv) -> ULONG {
            // The counts 12 and 11 are the entry counts of pubTmpl and prvTmpl, and they must be
            // changed whenever an attribute is added or removed.
            CK_RV r = slot->GenerateKeyPair(&mech, pubTmpl, 12, prvTmpl, 11, pub, prv, nullptr);
            if (r != CKR_OK) {
                ZR_LOG_ERR("pSlot->GenerateKeyPair = [%08X]", static_cast<unsigned>(r));
                return SAR_FAIL;
            }
            newPub = *pub;
            return SAR_OK;
        });
    if (rv != SAR_OK)
        return rv;
    *phKey = reinterpret_cast<HANDLE>(newPub);
    return SAR_OK;
}

// ---- Import of an enciphered exchange pair ----

// The DER form in which an imported private key arrives: PKCS#1's
// RSAPrivateKey, nine INTEGERs.
typedef struct {
    // The fields follow the order of the ASN1_SEQUENCE below, which d2i fills in turn.
    ASN1_INTEGER* version;
    ASN1_INTEGER* n;
    ASN1_INTEGER* e;
    ASN1_INTEGER* d;
    ASN1_INTEGER* p;
    ASN1_INTEGER* q;
    ASN1_INTEGER* exp1;
    ASN1_INTEGER* exp2;
    ASN1_INTEGER* coeff;
} RSA_PRIVATE_KEY;

// clang-format off
DECLARE_ASN1_FUNCTIONS(RSA_PRIVATE_KEY)

ASN1_SEQUENCE(RSA_PRIVATE_KEY) = {
    ASN1_SIMPLE(RSA_PRIVATE_KEY, version, ASN1_INTEGER),
    ASN1_SIMPLE(RSA_PRIVATE_KEY, n, ASN1_INTEGER),
    ASN1_SIMPLE(RSA_PRIVATE_KEY, e, ASN1_INTEGER),
    ASN1_SIMPLE(RSA_PRIVATE_KEY, d, ASN1_INTEGER),
    ASN1_SIMPLE(RSA_PRIVATE_KEY, p, ASN1_INTEGER),
    ASN1_SIMPLE(RSA_PRIVATE_KEY, q, ASN1_INTEGER),
    ASN1_SIMPLE(RSA_PRIVATE_KEY, exp1, ASN1_INTEGER),
    ASN1_SIMPLE(RSA_PRIVATE_KEY, exp2, ASN1_INTEGER),
    ASN1_SIMPLE(RSA_PRIVATE_KEY, coeff, ASN1_INTEGER),
} ASN1_SEQUENCE_END(RSA_PRIVATE_KEY)

IMPLEMENT_ASN1_FUNCTIONS(RSA_PRIVATE_KEY);  // the ';' ends the macro for the formatter
// clang-format on

namespace {
struct PrivateKeyFree {
    // version holds no key data and is not cleansed; the other eight are.
    void operator()(RSA_PRIVATE_KEY* k) const
    {
        // The integers held the key: wiped before they go.
        for (ASN1_INTEGER* i : {k->n, k->e, k->d, k->p, k->q, k->exp1, k->exp2, k->coeff})
            if (i && i->data)
                OPENSSL_cleanse(i->data, static_cast<size_t>(i->length));
        // Frees the structure and all its integers once they have been cleansed.
        RSA_PRIVATE_KEY_free(k);
    }
};
using PrivateKey = std::unique_ptr<RSA_PRIVATE_KEY, PrivateKeyFree>;

// An INTEGER's magnitude without leading zero bytes; false when it is negative
// or zero.
bool PutMagnitude(const ASN1_INTEGER* i, WipedBytes* out)
{
    // V_ASN1_INTEGER excludes V_ASN1_NEG_INTEGER, so a negative number is refused here.
    if (!i || i->type != V_ASN1_INTEGER)
        return false;
    const unsigned char* b = i->data;
    size_t len = static_cast<size_t>(i->length);
    // DER puts a 00 byte in front of a positive number whose high bit is set. For example, 00 C3 …
    // becomes C3 ….
    while (len > 0 && *b == 0)
        ++b, --len;
    out->assign(b, b + len);
    // A zero value strips down to nothing and gives false, although out is still assigned an empty
    // value.
    return len != 0;
}

const ULONG kMaxImportedKeyDer = 4096;

// A decoded key's numbers; wiped when the import ends.
struct KeyValues {
    WipedBytes n, e, d, p, q, exp1, exp2, coeff;
};

// The enciphered DER key as values the templates take: SAR_INDATALENERR for
// a ciphertext or padding the fixed key's cipher cannot have made,
// SAR_INDATAERR for a plaintext that is no whole RSA private key the token
// holds (modulus above 2048 bits, exponent above 4 bytes, a negative or empty
// number).
ULONG DecodeImportedKey(const BYTE* pbEncryptedData, ULONG ulEncryptedDataLen, KeyValues* out)
{
    // The DER of a 2048-bit key with its padding stays well below this.
    if (ulEncryptedDataLen > kMaxImportedKeyDer)
        return SAR_INDATALENERR;
    // plainLen starts as the room in plain, and the decryption replaces it with the plaintext
    // length.
    ULONG plainLen = ulEncryptedDataLen;
    // At least one byte is allocated, so data() has somewhere to point even for empty input.
    WipedBytes plain(ulEncryptedDataLen ? ulEncryptedDataLen : 1);
    ULONG rv = SKF_FixedKeyDecrypt(pbEncryptedData, ulEncryptedDataLen, plain.data(), &plainLen);
    // Decryption errors, including the SAR_INDATALENERR cases, pass straight back.
    if (rv != SAR_OK)
        return rv;
    const unsigned char* at = plain.data();
    PrivateKey key(d2i_RSA_PRIVATE_KEY(nullptr, &at, static_cast<long>(plainLen)));
    // The DER must consume exactly the whole plaintext; any trailing byte is refused.
    if (!key || at != plain.data() + plainLen)
        return SAR_INDATAERR;
    // Each key integer is paired with its destination. version is not copied out.
    const std::pair<const ASN1_INTEGER*, WipedBytes*> numbers[] = {
        {key->n, &out->n},       {key->e, &out->e},        {key->d, &out->d},
        {key->p, &out->p},       {key->q, &out->q},        {key->exp1, &out->exp1},
        {key->exp2, &out->exp2}, {key->coeff, &out->coeff}};
    for (const auto& number : numbers)
        if (!PutMagnitude(number.first, number.second))
            return SAR_INDATAERR;
    // For example, a 256-byte modulus passes while 257 bytes (2056 bits) fail, and an exponent of
    // 65537 takes 3 bytes.
    if (out->n.size() > kMaxModulusLen || out->e.size() > MAX_RSA_EXPONENT_LEN)
        return SAR_INDATAERR;
    return SAR_OK;
}

}  // namespace

// Replaces the container's exchange pair with a private key deciphered by SKF_FixedKeyDecrypt.
// pbWrappedKey is checked only for being non-null.
ULONG _SKF_ImportRSAKeyPair(HCONTAINER hContainer, unsigned int /*ulSymAlgId*/, BYTE* pbWrappedKey,
                            unsigned int /*ulWrappedKeyLen*/, BYTE* pbEncryptedData,
                            unsigned int ulEncryptedDataLen)
{
    if (!hContainer || !pbWrappedKey || !pbEncryptedData)
        return SAR_INVALIDPARAMERR;
    SkfContainerCall call;
    ULONG rv = call.Open(hContainer, true, true);
    // These log only; the following check returns any failure.
    if (rv == SAR_DEVICE_REMOVED)
        LogLine(__func__, __LINE__, "return SAR_DEVICE_REMOVED");
    else if (rv == SAR_INVALIDHANDLEERR && !call.session)
        LogLine(__func__, __LINE__, "return SAR_INVALIDHANDLEERR");
    else if (rv == CKR_TOKEN_NOT_PRESENT)
        LogLine(__func__, __LINE__, "return CKR_TOKEN_NOT_PRESENT");
    if (rv != SAR_OK)
        return rv;
    // The whole key is deciphered and checked before the container changes:
    // refused input leaves the exchange pair as it was.
    KeyValues k;
    rv = DecodeImportedKey(pbEncryptedData, ulEncryptedDataLen, &k);
    if (rv != SAR_OK)
        return rv;
    // A size the token does not keep is refused before any command.
    CTokenBase* token = call.packed.slot->GetToken();
    // The bit size comes from the modulus without its leading zeros; for example, 256 bytes give
    // 2048.
    if (!token || !token->KeepsRsaKeyBits(8 * static_cast<CK_ULONG>(k.n.size())))
        return SAR_INVALIDPARAMERR;
    CK_BYTE exponent[MAX_RSA_EXPONENT_LEN] = {0};
    // DecodeImportedKey has already kept e.size() within the field, so the right-aligned copy
    // stays inside exponent.
    memcpy(exponent + sizeof exponent - k.e.size(), k.e.data(), k.e.size());

    const std::string name = call.container->GetContainerName();
    // The key id is always the exchange one, matching the exchange slots passed to
    // SKF_ReplacePair.
    const std::string id = SKF_KeyId(name, AT_KEYEXCHANGE);
    char* idText = const_cast<char*>(id.c_str());
    char* nameText = const_cast<char*>(name.c_str());
    const CK_ULONG idLen = id.size() + 1, nameLen = name.size() + 1;
    CK_OBJECT_CLASS prvClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // The attribute values point into k and the strings, which live until this function returns
    // and so outlast the SKF_ReplacePair call.
    CK_ATTRIBUTE prvTmpl[] = {{CKA_CLASS, &prvClass, sizeof prvClass},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &yes, 1},
                              {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_EXTRACTABLE, &no, 1},
                              {CKA_MODULUS, k.n.data(), k.n.size()},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                              {CKA_PRIVATE_EXPONENT, k.d.data(), k.d.size()},
                              {CKA_PRIME_1, k.p.data(), k.p.size()},
                              {CKA_PRIME_2, k.q.data(), k.q.size()},
                              {CKA_EXPONENT_1, k.exp1.data(), k.exp1.size()},
                              {CKA_EXPONENT_2, k.exp2.data(), k.exp2.size()},
                              {CKA_COEFFICIENT, k.coeff.data(), k.coeff.size()},
                              {CKA_ID, idText, idLen},
                              {CKA_CONTAINER_NAME, nameText, nameLen}};
    // A public key has no CKA_EXTRACTABLE: the engine refuses it there.
    CK_ATTRIBUTE pubTmpl[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &no, 1},
                              {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_MODULUS, k.n.data(), k.n.size()},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                              {CKA_ID, idText, idLen},
                              {CKA_CONTAINER_NAME, nameText, nameLen}};
    CSlot* slot = call.packed.slot;
    CP11Session* session = call.session;
    return SKF_ReplacePair(
        slot, call.container, session, RSA_EXCH_PUBKEY_INCTN, RSA_EXCH_PRVKEY_INCTN,
        [&](CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv) -> ULONG {
            // The counts here are computed from the arrays, so they follow any change to the
            // templates.
            CK_RV c = slot->CreateKeyPair(pubTmpl, sizeof pubTmpl / sizeof pubTmpl[0], prvTmpl,
                                          sizeof prvTmpl / sizeof prvTmpl[0], session, pub, prv);
            if (c != CKR_OK)
                ZR_LOG_ERR("pSlot->CreateKeyPair return = [%08X]", static_cast<unsigned>(c));
            // The PKCS#11 result is passed back as it is, cast to the SAR result type.
            return static_cast<ULONG>(c);
        });
}

// bSignFlag picks the signature or exchange key. An exception escaping the worker becomes whatever
// SkfCaught returns.
ZR_EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                    ULONG* pulBlobLen)
try {
    ZR_TRACE("SKF_ExportPublicKey");
    CCallBound skfCall;
    // ULONG is the workers' 32-bit unsigned int.
    static_assert(sizeof(ULONG) == sizeof(unsigned int), "one length type");
    const ULONG rv = _SKF_ExportRSAPublicKeyByState(
        hContainer, bSignFlag ? AT_SIGNATURE : AT_KEYEXCHANGE, pbBlob, pulBlobLen);
    SKF_RETURN("SKF_ExportPublicKey", rv);
} catch (...) {
    return SkfCaught(__func__);
}

// Always makes an exchange pair. Once the pair exists, its public blob is exported into pBlob when
// one is given; a null pBlob just skips the export.
ZR_EXPORT ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob)
try {
    ZR_TRACE("SKF_GenRSAKeyPair");
    CCallBound skfCall;
    HANDLE hKey = nullptr;
    ULONG rv = _SKF_GenRSAKeyPair(hContainer, AT_KEYEXCHANGE, ulBitsLen, &hKey);
    if (rv == SAR_OK && pBlob) {
        // len is the full blob size, so the export writes the whole RSAPUBLICKEYBLOB.
        unsigned int len = kRsaBlobLen;
        rv = _SKF_ExportRSAPublicKey(hContainer, hKey, reinterpret_cast<BYTE*>(pBlob), &len);
    }
    SKF_RETURN("SKF_GenRSAKeyPair", rv);
} catch (...) {
    return SkfCaught(__func__);
}

SKF_SHELL(GenExtRSAKey)
SKF_SHELL(ExtRSAPubKeyOperation)
SKF_SHELL(ExtRSAPriKeyOperation)

SKF_SHELL(ImportRSAKeyPair)

// ---- Session keys made for a container and exported under a caller's RSA key ----

namespace {

// Byte length of every value _SKF_GenSessionKey asks for.
const CK_ULONG kSessionKeyLen = 16;
// Room used to read a session key's value before enciphering it.
const ULONG kSessionValueRoom = 64;
// Longest secret value _SKF_RSAExportSessionKeyEx encipheres; SecretValue refuses anything longer.
const CK_ULONG kMaxExportedValue = 32;

// The key SKF_RSAExportSessionKey made last in each slot of this process: a
// new one replaces it, and no other key of the slot is touched.
ForkSafeMutex g_lastSessionKeyLock;
// Keyed by slot id. Operator[] creates a 0 entry the first time a slot is seen.
std::map<CK_SLOT_ID, CK_OBJECT_HANDLE> g_lastSessionKey;

// Returns the handle previously recorded for the slot, or 0 when there was none. The lock covers
// only the swap, and any object is destroyed after it is released.
CK_OBJECT_HANDLE SwapLastSessionKey(CK_SLOT_ID slotId, CK_OBJECT_HANDLE key)
{
    std::lock_guard<ForkSafeMutex> hold(g_lastSessionKeyLock);
    CK_OBJECT_HANDLE& last = g_lastSessionKey[slotId];
    const CK_OBJECT_HANDLE previous = last;
    last = key;
    return previous;
}

// Guards the destruction of the previous session key. The handle must still name a secret key that
// is not on the token, so a missing object or a token object is left alone.
bool IsSessionSecretKey(CP11ObjBase* obj)
{
    const CP11ObjAttr* cls = obj ? obj->FindAttr(CKA_CLASS) : nullptr;
    return cls && cls->Length() != 0 && cls->ULONGValue() == CKO_SECRET_KEY && !obj->IsOnToken();
}

// A secret key's value, at most max bytes; false without one.
bool SecretValue(CP11ObjBase* key, CK_ULONG max, BYTE* out, CK_ULONG* len)
{
    // out must hold max bytes. An absent, empty or longer value gives false.
    const CP11ObjAttr* value = key->FindAttr(CKA_VALUE);
    if (!value || !value->Value() || value->Length() == 0 || value->Length() > max)
        return false;
    memcpy(out, value->Value(), value->Length());
    *len = value->Length();
    return true;
}

}  // namespace

// Makes a session-only, non-private 16-byte secret key for encryption and decryption and returns
// it as a packed slot and object handle.
ULONG _SKF_GenSessionKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phKey)
{
    if (!hContainer || !phKey)
        return SAR_INVALIDPARAMERR;
    SkfContainerCall call;
    ULONG rv = call.Open(hContainer, true, true);
    if (rv != SAR_OK)
        return rv;
    CK_MECHANISM mech = {0, nullptr, 0};
    CK_KEY_TYPE type = 0;
    // An algorithm id that SKF_SymmKeyKind does not know is a parameter error.
    if (!SKF_SymmKeyKind(ulAlgId, &type, &mech.mechanism))
        return SAR_INVALIDPARAMERR;
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BYTE label[SKF_KEY_LABEL_LEN];
    SKF_AlgLabel(ulAlgId, label);
    CK_ULONG valueLen = kSessionKeyLen;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &no, 1},
                           {CKA_PRIVATE, &no, 1},
                           {CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_LABEL, label, sizeof label},
                           {CKA_ENCRYPT, &yes, 1},
                           {CKA_DECRYPT, &yes, 1},
                           {CKA_VALUE_LEN, &valueLen, sizeof valueLen}};
    CSlot* slot = call.packed.slot;
    const CK_SLOT_ID slotId = slot->GetSlotId();
    CK_OBJECT_HANDLE created = 0;
    HANDLE packed = nullptr;
    // A key is destroyed again if it was made but could not be packed into a handle, so a failure
    // leaves no new object and a null *phKey.
    if (slot->GenerateKey(&mech, tmpl, sizeof tmpl / sizeof tmpl[0], &created, call.session) !=
            CKR_OK ||
        !(packed = SKF_MakeHandle(slotId, created))) {
        if (created)
            slot->DestroyObject(created, call.session);
        *phKey = nullptr;
        return SAR_FAIL;
    }
    // The new key exists: the one this function made before goes.
    const CK_OBJECT_HANDLE previous = SwapLastSessionKey(slotId, created);
    // previous != created covers the case where the slot hands out the same handle again.
    if (previous && previous != created && IsSessionSecretKey(slot->FindObject(previous)))
        slot->DestroyObject(previous, call.session);
    *phKey = packed;
    return SAR_OK;
}

// hKey is a raw object handle. Only the class and value of the object are checked, and the class
// must be a secret key.
ULONG _SKF_ExportSessionKeyValue(HCONTAINER hContainer, CK_OBJECT_HANDLE hKey, BYTE* pbOut,
                                 ULONG* pulLen)
{
    if (!hContainer || !hKey || !pulLen)
        return SAR_INVALIDPARAMERR;
    SkfContainerCall call;
    ULONG rv = call.Open(hContainer, true, true);
    if (rv != SAR_OK)
        return rv;
    CP11ObjBase* key = call.packed.slot->FindObject(hKey);
    if (!key)
        return SAR_OBJERR;
    const CP11ObjAttr* cls = key->FindAttr(CKA_CLASS);
    if (!cls || cls->Length() == 0)
        return SAR_INVALIDPARAMERR;
    // A key that is not a secret key gives SAR_NOTSUPPORTYETERR rather than a parameter error.
    if (cls->ULONGValue() != CKO_SECRET_KEY)
        return SAR_NOTSUPPORTYETERR;
    const CP11ObjAttr* value = key->FindAttr(CKA_VALUE);
    if (!value || !value->Value() || value->Length() == 0)
        return SAR_NOTEXPORTERR;
    const ULONG len = static_cast<ULONG>(value->Length());
    // A null pbOut is a size query that reports the value length.
    if (pbOut) {
        if (*pulLen < len) {
            *pulLen = len;
            return SAR_BUFFER_TOO_SMALL;
        }
        memcpy(pbOut, value->Value(), len);
    }
    *pulLen = len;
    return SAR_OK;
}

// The caller's public key is validated strictly through PublicKeyLen before the slot is opened.
ULONG _SKF_RSAExportSessionKeyEx(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                 ULONG* pulDataLen)
{
    if (!hSessionKey || !pPubKey || !pulDataLen)
        return SAR_INVALIDPARAMERR;
    const ULONG m = PublicKeyLen(*pPubKey);
    if (m == 0)
        return SAR_INVALIDPARAMERR;
    SkfContainerCall call;
    // The session key's packed handle names the slot and the object, and no container is involved.
    ULONG rv = call.OpenSlot(hSessionKey, true, true);
    if (rv != SAR_OK)
        return rv;
    // A session key belongs to no container: only its class is asked.
    CP11ObjBase* key = call.packed.slot->FindObject(call.packed.object);
    if (!key)
        return SAR_OBJERR;
    const CP11ObjAttr* cls = key->FindAttr(CKA_CLASS);
    if (!cls || cls->Length() == 0 || cls->ULONGValue() != CKO_SECRET_KEY)
        return SAR_INVALIDHANDLEERR;
    Wiped<BYTE[kMaxExportedValue]> value;
    CK_ULONG valueLen = 0;
    if (!SecretValue(key, kMaxExportedValue, value.value, &valueLen))
        return SAR_NOTEXPORTERR;
    // The room is checked against the modulus length before encryption, and a null pbData gets
    // that length as a size query.
    if (pbData && *pulDataLen < m) {
        *pulDataLen = m;
        return SAR_BUFFER_TOO_SMALL;
    }
    *pulDataLen = m;
    if (!pbData)
        return SAR_OK;
    // The value is shorter than the modulus, so it is enciphered with PKCS#1 padding. For example,
    // a 16-byte value under a 2048-bit key gives 256 bytes.
    return _SKF_ExtRSAPubKeyOperation(nullptr, pPubKey, value.value, static_cast<ULONG>(valueLen),
                                      pbData, pulDataLen);
}

// Makes a new session key for the slot, which replaces the slot's previous one, and returns it
// enciphered under pPubKey. A null pbData still makes the key and then returns only the modulus
// length.
ZR_EXPORT ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                        RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,
                                        HANDLE* phSessionKey)
try {
    ZR_TRACE("SKF_RSAExportSessionKey");
    CCallBound skfCall;
    // The caller's key and room are checked before a key is made.
    ULONG rv = SAR_INVALIDPARAMERR;
    // A null phSessionKey is refused inside _SKF_GenSessionKey.
    if (pPubKey && pulDataLen && PublicKeyLen(*pPubKey) != 0)
        rv = _SKF_GenSessionKey(hContainer, ulAlgId, phSessionKey);
    if (rv == SAR_OK) {
        CK_OBJECT_HANDLE hKey = 0;
        // The packed session handle is split back into its raw object handle for the value lookup.
        SKF_SplitHandle(*phSessionKey, &hKey);
        Wiped<BYTE[kSessionValueRoom]> value;
        ULONG valueLen = kSessionValueRoom;
        rv = _SKF_ExportSessionKeyValue(hContainer, hKey, value.value, &valueLen);
        if (rv == SAR_OK)
            rv = _SKF_ExtRSAPubKeyOperation(nullptr, pPubKey, value.value, valueLen, pbData,
                                            pulDataLen);
    }
    SKF_RETURN("SKF_RSAExportSessionKey", rv);
} catch (...) {
    return SkfCaught(__func__);
}

SKF_SHELL(RSAExportSessionKeyEx)
