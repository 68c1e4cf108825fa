// Helpers of the key-object tests: an RSA key made and used by OpenSSL (the
// oracle), a driver that records what the key objects ask of it, and a slot
// registered with the engine doubles.
#pragma once

#include "slot_doubles.h"
#include "fake_token.h"
#include "objects_test_util.h"
#include "obj_keybase.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

namespace objtest {

// An RSA key of OpenSSL with its parts as big-endian bytes of their own length.
class OsslRsaKey {
public:
    // Every construction generates a fresh key. EXPECT rather than ASSERT lets the parts still be
    // read after a failed step.
    explicit OsslRsaKey(unsigned bits, unsigned long e = 65537)
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        BIGNUM* exp = BN_new();
        BN_set_word(exp, e);
        EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exp), 1);
        EXPECT_EQ(EVP_PKEY_generate(ctx, &m_pkey), 1);
        BN_free(exp);
        EVP_PKEY_CTX_free(ctx);
        // Each part is minimal big-endian bytes, so leading zeros are dropped. For example, e =
        // 65537 gives the three bytes 01 00 01, and a p or dp may come out shorter than half of
        // Size().
        n = Part(OSSL_PKEY_PARAM_RSA_N);
        // this-> is needed because the parameter e hides the member e.
        this->e = Part(OSSL_PKEY_PARAM_RSA_E);
        d = Part(OSSL_PKEY_PARAM_RSA_D);
        p = Part(OSSL_PKEY_PARAM_RSA_FACTOR1);
        q = Part(OSSL_PKEY_PARAM_RSA_FACTOR2);
        dp = Part(OSSL_PKEY_PARAM_RSA_EXPONENT1);
        dq = Part(OSSL_PKEY_PARAM_RSA_EXPONENT2);
        qinv = Part(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    }
    ~OsslRsaKey() { EVP_PKEY_free(m_pkey); }
    OsslRsaKey(const OsslRsaKey&) = delete;
    OsslRsaKey& operator=(const OsslRsaKey&) = delete;

    // Gives the modulus length in bytes, for example 128 for a 1024-bit key. It is also the block
    // size the raw operations take and give.
    size_t Size() const { return n.size(); }

    // Raw operations (no padding) over one modulus-length block.
    Bytes RawPrivate(const Bytes& in) const { return Op(in, false, RSA_NO_PADDING); }
    Bytes RawPublic(const Bytes& in) const { return Op(in, true, RSA_NO_PADDING); }
    // PKCS#1 v1.5 encryption (type 2).
    Bytes EncryptPkcs1(const Bytes& in) const { return Op(in, true, RSA_PKCS1_PADDING); }

    // PKCS#1 v1.5 signature check; md NULL checks a type-1 block of the data
    // itself, else the DigestInfo of md over the given hash.
    bool Verify(const Bytes& sig, const Bytes& hashOrData, const EVP_MD* md) const
    {
        // The && chain skips later steps once one fails, and ctx is freed in every case. A
        // signature that fails or cannot be checked both give false.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_pkey, nullptr);
        bool ok =
            EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, md) == 1) &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), hashOrData.data(), hashOrData.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        return ok;
    }

    Bytes n, e, d, p, q, dp, dq, qinv;

private:
    // BN_num_bytes counts without leading zeros, which sets the length of each part. BN_clear_free
    // wipes the value, since most parts are secret.
    Bytes Part(const char* name) const
    {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(m_pkey, name, &bn), 1);
        Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, b.data());
        BN_clear_free(bn);
        return b;
    }

    // out is sized to the modulus length, the longest result any of these operations gives. len is
    // set to the real length. On failure the test is marked failed and an empty vector comes back.
    Bytes Op(const Bytes& in, bool pub, int padding) const
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_pkey, nullptr);
        Bytes out(Size());
        size_t len = out.size();
        bool ok = (pub ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
                  (pub ? EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())
                       : EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size())) == 1;
        EVP_PKEY_CTX_free(ctx);
        EXPECT_TRUE(ok);
        out.resize(ok ? len : 0);
        return out;
    }

    EVP_PKEY* m_pkey = nullptr;
};

// Checks with OpenSSL that the parts make one RSA private key.
inline bool IsConsistentRsaKey(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p,
                               const Bytes& q, const Bytes& dp, const Bytes& dq, const Bytes& qinv)
{
    // parts and names are paired by index, so their order must match.
    const Bytes* parts[] = {&n, &e, &d, &p, &q, &dp, &dq, &qinv};
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> bns;
    for (int i = 0; i < 8; ++i) {
        // The BIGNUMs are kept in bns and freed only at the end, after the parameters have been
        // built from them.
        bns.push_back(BN_bin2bn(parts[i]->data(), static_cast<int>(parts[i]->size()), nullptr));
        OSSL_PARAM_BLD_push_BN(bld, names[i], bns.back());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    bool ok = EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX* check = ok ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
    // EVP_PKEY_check checks the key itself, and the pairwise check checks that its private and
    // public halves match. Any failed step leaves ok false.
    ok = ok && EVP_PKEY_check(check) == 1 && EVP_PKEY_pairwise_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* bn : bns)
        BN_free(bn);
    return ok;
}

inline Bytes Concat(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

inline Bytes ValueOf(const CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type)
{
    const CP11ObjAttr* a = obj.FindAttr(type);
    // An absent attribute and an empty one both give empty Bytes, so callers cannot tell them
    // apart.
    return a == nullptr || a->Length() == 0 ? Bytes() : Bytes(a->Value(), a->Value() + a->Length());
}

inline CK_RV Set(CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    // An empty value is passed as a null pointer with length 0.
    return obj.SetAttr(type, value.empty() ? nullptr : value.data(), value.size());
}

inline CK_RV SetBool(CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type, bool value)
{
    CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    // The value is stored as a single CK_BBOOL byte.
    return obj.SetAttr(type, &b, 1);
}

inline CK_RV SetUlong(CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    // The value is stored as sizeof(CK_ULONG) bytes in host order.
    return obj.SetAttr(type, &value, sizeof value);
}

// A key class with its count of stored attributes opened to the tests.
template <class Key>
class Exposed : public Key {
public:
    using Key::Key;
    // Counts the attributes held in m_attrs, which only a derived class can see.
    size_t StoredCount() const { return this->m_attrs.size(); }
};

// A driver that records the key operations asked of it. Its raw private
// operation runs on the OpenSSL key given, when one is.
class CKeyToken : public zr_test::CFakeToken {
public:
    explicit CKeyToken(zr_test::SlotDouble* slot) : CFakeToken(slot, "001:001") {}

    void ListHw(CK_MECHANISM_TYPE type)
    {
        // Lists the mechanism as hardware-backed for key sizes from 1024 to 2048 bits.
        CK_MECHANISM_INFO info = {1024, 2048, CKF_HW};
        Mechanisms()[type] = info;
    }

    // When null, the raw private operation answers result and writes nothing.
    const OsslRsaKey* rawKey = nullptr;
    // Each recording method returns this value after recording its call. Setting a failure makes
    // all of them fail.
    CK_RV result = CKR_OK;
    // These hold what the public-key reads hand back.
    Bytes readModulus, readExponent, readPoint;

    struct SignCall {
        CK_MECHANISM_TYPE mechanism;
        CK_BYTE keyIndex;
        CK_ULONG modulusLen;
        Bytes data;
        CK_BBOOL hashOnHost;
    };
    std::vector<SignCall> signs;
    struct RawCall {
        CK_BYTE keyIndex;
        Bytes in;
    };
    std::vector<RawCall> raws;
    std::vector<CK_BYTE> readIndexes;
    struct PrvWrite {
        CK_BYTE keyIndex;
        CK_ULONG bits;
        Bytes e, n, d, p, q, dp, dq, qinv;
    };
    std::vector<PrvWrite> prvWrites;
    struct Sm2Write {
        bool priv;
        CK_BYTE keyIndex;
        Bytes key;
    };
    std::vector<Sm2Write> sm2Writes;
    struct PubWrite {
        CK_BYTE keyIndex;
        Bytes n, e;
    };
    std::vector<PubWrite> pubWrites;
    std::vector<CK_BYTE> sm2Decrypts;

    CK_RV RSASign(CK_MECHANISM_PTR mechanism, CK_BYTE keyIndex, CK_ULONG modulusLen,
                  const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE_PTR, CK_ULONG_PTR,
                  CK_BBOOL hashOnHost) override
    {
        // The call is recorded before returning result, and the output buffer is never written.
        signs.push_back(
            {mechanism->mechanism, keyIndex, modulusLen, Bytes(data, data + dataLen), hashOnHost});
        return result;
    }

    CK_RV RSAPrvRawCipher(CK_BYTE keyIndex, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE_PTR out,
                          CK_ULONG_PTR outLen) override
    {
        raws.push_back({keyIndex, Bytes(in, in + inLen)});
        // The call is recorded first, so it stays visible even when the operation fails.
        if (result != CKR_OK || rawKey == nullptr)
            return result;
        Bytes r = rawKey->RawPrivate(Bytes(in, in + inLen));
        // A short caller buffer is refused before any byte is copied.
        if (*outLen < r.size())
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(out, r.data(), r.size());
        *outLen = r.size();
        return CKR_OK;
    }

    CK_RV RSAReadPubKey(CK_BYTE keyIndex, CK_BYTE_PTR modulus, CK_ULONG_PTR modulusLen,
                        CK_BYTE_PTR exponent, CK_ULONG_PTR exponentLen, CK_BBOOL) override
    {
        readIndexes.push_back(keyIndex);
        if (result != CKR_OK)
            return result;
        // The copies do not check the caller's lengths, so callers must give room for readModulus
        // and readExponent.
        std::memcpy(modulus, readModulus.data(), readModulus.size());
        std::memcpy(exponent, readExponent.data(), readExponent.size());
        *modulusLen = readModulus.size();
        *exponentLen = readExponent.size();
        return CKR_OK;
    }

    CK_RV SM2ReadPubKey(CK_BYTE keyIndex, CK_BYTE_PTR point, CK_ULONG_PTR pointLen, CK_BYTE_PTR,
                        CK_ULONG_PTR secondLen) override
    {
        readIndexes.push_back(keyIndex);
        if (result != CKR_OK)
            return result;
        std::memcpy(point, readPoint.data(), readPoint.size());
        *pointLen = readPoint.size();
        *secondLen = 0;
        return CKR_OK;
    }

    CK_RV RSAWritePrvKey(CK_BYTE keyIndex, const CK_BYTE* e, CK_ULONG eLen, CK_ULONG bits,
                         const CK_BYTE* n, const CK_BYTE* d, const CK_BYTE* p, const CK_BYTE* q,
                         const CK_BYTE* dp, const CK_BYTE* dq, const CK_BYTE* qinv) override
    {
        // m is the modulus length and h is half of it. For 2048 bits, n and d are taken as 256
        // bytes and the five CRT parts as 128 each. A null pointer gives an empty part.
        size_t m = bits / 8, h = m / 2;
        auto take = [](const CK_BYTE* b, size_t len) {
            return b == nullptr ? Bytes() : Bytes(b, b + len);
        };
        prvWrites.push_back({keyIndex, bits, take(e, eLen), take(n, m), take(d, m), take(p, h),
                             take(q, h), take(dp, h), take(dq, h), take(qinv, h)});
        return result;
    }

    CK_RV RSAWritePubKey(CK_BYTE keyIndex, const CK_BYTE* n, CK_ULONG nLen, const CK_BYTE* e,
                         CK_ULONG eLen) override
    {
        pubWrites.push_back({keyIndex, Bytes(n, n + nLen), Bytes(e, e + eLen)});
        return result;
    }

    CK_RV SM2WritePubKey(CK_BYTE keyIndex, const CK_BYTE* point, CK_ULONG len) override
    {
        // priv tells a public SM2 write (false) from a private one (true) in the shared list.
        sm2Writes.push_back({false, keyIndex, Bytes(point, point + len)});
        return result;
    }

    CK_RV SM2WritePrvKey(CK_BYTE keyIndex, const CK_BYTE* key, CK_ULONG len) override
    {
        sm2Writes.push_back({true, keyIndex, Bytes(key, key + len)});
        return result;
    }

    CK_RV SM2Decrypt(CK_BYTE keyIndex, CK_BYTE_PTR, CK_ULONG, CK_ULONG_PTR) override
    {
        // Only the key index is recorded.
        sm2Decrypts.push_back(keyIndex);
        return result;
    }
};

// Slot 1 with the recording driver, found by the key objects through the
// engine doubles.
class KeySlotTest : public ::testing::Test {
protected:
    // slot is declared before token, so it exists when token receives its address. The slot is
    // then given the token and registered, so the key objects find it.
    KeySlotTest() : slot(1), token(&slot)
    {
        zr_test::StateOf(&slot).token = &token;
        zr_test::RegisterSlot(&slot);
    }
    // Resetting the doubles keeps this slot from reaching the next test.
    ~KeySlotTest() override { zr_test::ResetSlotDoubles(); }

    zr_test::SlotState& State() { return zr_test::StateOf(&slot); }

    zr_test::SlotDouble slot;
    CKeyToken token;
};

}  // namespace objtest
