// Digests, signatures and verification through the PKCS#11 bodies on
// simulated tokens of both families, every result checked by OpenSSL (MD2 by
// mbed TLS and its published vectors): key pairs made by OpenSSL are put on
// the token, the token signs, OpenSSL verifies, and the library verifies what
// OpenSSL signed. The family-35 token signs data it shows only after its
// holder's button (the simulator's holder confirms by default).
#include <gtest/gtest.h>
#include <mbedtls/md2.h>
#include <openssl/ecdsa.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "engine_sim_session.h"
#include "p11_session.h"
#include "session.h"
#include "sim_harness.h"
#include "sign_keys.h"

namespace {

using namespace signtest;

const CK_RV kOk = CKR_OK;

// The digests of the library and OpenSSL's names for them (MD2: none).
struct DigestCase {
    const char* name;
    CK_MECHANISM_TYPE digest;
    CK_MECHANISM_TYPE signWith;  // its hash-and-sign mechanism, 0 for none
    const char* evpName;
};
const DigestCase kDigests[] = {
    {"MD2", CKM_MD2, CKM_MD2_RSA_PKCS, nullptr},
    {"MD5", CKM_MD5, CKM_MD5_RSA_PKCS, "MD5"},
    {"SHA-1", CKM_SHA_1, CKM_SHA1_RSA_PKCS, "SHA1"},
    {"SHA-224", CKM_SHA224, CKM_SHA224_RSA_PKCS, "SHA224"},
    {"SHA-256", CKM_SHA256, CKM_SHA256_RSA_PKCS, "SHA256"},
    {"SHA-384", CKM_SHA384, CKM_SHA384_RSA_PKCS, "SHA384"},
    {"SHA-512", CKM_SHA512, CKM_SHA512_RSA_PKCS, "SHA512"},
    {"SM3", CKM_SM3, 0, "SM3"},
};

// The oracle's digest.
Bytes OracleDigest(const DigestCase& c, const Bytes& data)
{
    if (!c.evpName) {
        Bytes out(16);
        EXPECT_EQ(mbedtls_md2_ret(data.data(), data.size(), out.data()), 0);
        return out;
    }
    EVP_MD* md = EVP_MD_fetch(nullptr, c.evpName, nullptr);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EXPECT_TRUE(md && EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) == 1)
        << c.name;
    EVP_MD_free(md);
    out.resize(len);
    return out;
}

Bytes Random(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (CK_BYTE& x : b)
        x = static_cast<CK_BYTE>(rng());
    return b;
}

// The data cut into pieces of random sizes, empty pieces among them.
std::vector<Bytes> Pieces(std::mt19937& rng, const Bytes& data)
{
    std::vector<Bytes> out;
    size_t at = 0;
    while (at < data.size()) {
        size_t n = std::min<size_t>(data.size() - at, rng() % 97);
        out.push_back(Bytes(data.begin() + at, data.begin() + at + n));
        at += n;
    }
    return out;
}

// OpenSSL's verdict on an RSA PKCS #1 v1.5 signature of the data with the
// hash of the case. MD2, which OpenSSL lacks, by the recovered DigestInfo.
bool OpenSslVerifies(EVP_PKEY* key, const DigestCase& c, const Bytes& data, const Bytes& sig)
{
    const Bytes hash = OracleDigest(c, data);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = false;
    if (!c.evpName) {
        // DER of the MD2 DigestInfo (RFC 8017, section 9.2, note 1).
        const Bytes prefix = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                              0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
        Bytes expected = prefix;
        expected.insert(expected.end(), hash.begin(), hash.end());
        Bytes out(sig.size());
        size_t len = out.size();
        ok = EVP_PKEY_verify_recover_init(ctx) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_verify_recover(ctx, out.data(), &len, sig.data(), sig.size()) == 1 &&
             Bytes(out.begin(), out.begin() + len) == expected;
    } else {
        EVP_MD* md = EVP_MD_fetch(nullptr, c.evpName, nullptr);
        ok = EVP_PKEY_verify_init(ctx) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
             EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size()) == 1;
        EVP_MD_free(md);
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

Bytes OpenSslSign(EVP_PKEY* key, const DigestCase& c, const Bytes& data)
{
    const Bytes hash = OracleDigest(c, data);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EVP_MD* md = EVP_MD_fetch(nullptr, c.evpName, nullptr);
    Bytes sig(512);
    size_t len = sig.size();
    if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, md) != 1 ||
        EVP_PKEY_sign(ctx, sig.data(), &len, hash.data(), hash.size()) != 1)
        len = 0;
    EVP_MD_free(md);
    EVP_PKEY_CTX_free(ctx);
    sig.resize(len);
    return sig;
}

// OpenSSL's SM2 verification of r || s with the default identity.
bool OpenSslSm2Verifies(EVP_PKEY* key, const Bytes& msg, const Bytes& rs)
{
    if (rs.size() != 64)
        return false;
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
    static const char kId[] = "1234567812345678";
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = derLen > 0 && EVP_PKEY_CTX_set1_id(pctx, kId, 16) == 1;
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(md, der, derLen, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    return ok;
}

// The keys of one family's token.
struct FamilyKeys {
    std::string serial;
    KeyPair rsa;
    KeyPair sm2[2];
    KeyPair sm2Alone;  // a private key without a public half
};

class Sign : public enginetest::SimSessionTest {
protected:
    static void SetUpTestSuite()
    {
        SimSessionTest::SetUpTestSuite();
        s_rsa = NewRsaKey(2048);
        for (Pkey& k : s_sm2)
            k = NewSm2Key();
    }

    bool Family35() const { return std::string(GetParam()) == "35"; }

    void SetUp() override
    {
        ASSERT_TRUE(s_rsa && s_sm2[0] && s_sm2[1] && s_sm2[2]);
        ASSERT_NO_FATAL_FAILURE(SimSessionTest::SetUp());
        h = rw;
        const CK_RV rv = Login(h);
        ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
        FamilyKeys& k = s_keys[GetParam()];
        keys = &k;
        if (!k.serial.empty())
            return;
        // The simulator names a token by its serial number.
        CK_TOKEN_INFO info;
        ASSERT_EQ(_C_GetTokenInfo(slot, &info), kOk);
        std::string error;
        k.rsa = ImportRsaPair(h, s_rsa.get(), "rsa", &error);
        ASSERT_NE(k.rsa.prv, 0u) << error;
        if (Family35()) {
            for (int i = 0; i < 2; ++i) {
                k.sm2[i] = ImportSm2Pair(h, s_sm2[i].get(), "sm2-" + std::to_string(i), &error);
                ASSERT_NE(k.sm2[i].prv, 0u) << error;
            }
            k.sm2Alone = ImportSm2Pair(h, s_sm2[2].get(), "sm2-alone", &error);
            ASSERT_NE(k.sm2Alone.pub, 0u) << error;
            ASSERT_EQ(_C_DestroyObject(h, k.sm2Alone.pub), kOk);
        }
        k.serial = enginetest::Field(info.serialNumber, 16);
    }

    void TearDown() override
    {
        SimSessionTest::TearDown();
        // The holder confirms again, as after a plug-in.
        if (Family35() && keys && !keys->serial.empty())
            s_sim->Ctl({"button", keys->serial, "confirm"});
    }

    // A signature by C_Sign: the length asked first, as applications do.
    CK_RV SignOnce(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, Bytes* sig)
    {
        CK_MECHANISM m = {type, nullptr, 0};
        CK_RV rv = _C_SignInit(h, &m, key);
        if (rv != CKR_OK)
            return rv;
        CK_ULONG len = 0;
        rv = _C_Sign(h, const_cast<CK_BYTE*>(data.data()), data.size(), nullptr, &len);
        if (rv != CKR_OK)
            return rv;
        sig->assign(len, 0);
        rv = _C_Sign(h, const_cast<CK_BYTE*>(data.data()), data.size(), sig->data(), &len);
        sig->resize(rv == CKR_OK ? len : 0);
        return rv;
    }

    // A multi-part signature of the pieces.
    CK_RV SignParts(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const std::vector<Bytes>& parts,
                    Bytes* sig)
    {
        CK_MECHANISM m = {type, nullptr, 0};
        CK_RV rv = _C_SignInit(h, &m, key);
        for (const Bytes& p : parts) {
            if (rv == CKR_OK)
                rv = _C_SignUpdate(h, const_cast<CK_BYTE*>(p.data()), p.size());
        }
        if (rv != CKR_OK)
            return rv;
        return Final(sig);
    }

    CK_RV Final(Bytes* sig)
    {
        CK_ULONG len = 0;
        CK_RV rv = _C_SignFinal(h, nullptr, &len);
        if (rv != CKR_OK)
            return rv;
        sig->assign(len, 0);
        rv = _C_SignFinal(h, sig->data(), &len);
        sig->resize(rv == CKR_OK ? len : 0);
        return rv;
    }

    CK_RV VerifyOnce(CK_MECHANISM_TYPE type, const Bytes& data, const Bytes& sig)
    {
        CK_MECHANISM m = {type, nullptr, 0};
        CK_RV rv = _C_VerifyInit(h, &m, keys->rsa.pub);
        if (rv != CKR_OK)
            return rv;
        return _C_Verify(h, const_cast<CK_BYTE*>(data.data()), data.size(),
                         const_cast<CK_BYTE*>(sig.data()), sig.size());
    }

    CK_RV VerifyParts(CK_MECHANISM_TYPE type, const std::vector<Bytes>& parts, const Bytes& sig)
    {
        CK_MECHANISM m = {type, nullptr, 0};
        CK_RV rv = _C_VerifyInit(h, &m, keys->rsa.pub);
        for (const Bytes& p : parts) {
            if (rv == CKR_OK)
                rv = _C_VerifyUpdate(h, const_cast<CK_BYTE*>(p.data()), p.size());
        }
        return rv != CKR_OK ? rv : _C_VerifyFinal(h, const_cast<CK_BYTE*>(sig.data()), sig.size());
    }

    // Whether this family's token signs with the hash-and-sign mechanism:
    // the display token's driver has no MD2 and no SHA-224 signature.
    bool Signs(CK_MECHANISM_TYPE type) const
    {
        return !Family35() || (type != CKM_MD2_RSA_PKCS && type != CKM_SHA224_RSA_PKCS);
    }

    static Pkey s_rsa;
    static Pkey s_sm2[3];
    static std::map<std::string, FamilyKeys> s_keys;
    CK_SESSION_HANDLE h = 0;
    FamilyKeys* keys = nullptr;
};

Pkey Sign::s_rsa;
Pkey Sign::s_sm2[3];
std::map<std::string, FamilyKeys> Sign::s_keys;

// Every digest mechanism, one part and several, at lengths around the block
// sizes (64 and 128 bytes, 16 for MD2).
TEST_P(Sign, DigestsMatchOpenSsl)
{
    // The oracle of MD2 against its published vectors (RFC 1319).
    Bytes md2(16);
    ASSERT_EQ(mbedtls_md2_ret(reinterpret_cast<const unsigned char*>("abc"), 3, md2.data()), 0);
    EXPECT_EQ(md2, (Bytes{0xda, 0x85, 0x3b, 0x0d, 0x3f, 0x88, 0xd9, 0x9b, 0x30, 0x28, 0x3a, 0x69,
                          0xe6, 0xde, 0xd6, 0xbb}));
    std::mt19937 rng(1717);
    for (const DigestCase& c : kDigests) {
        for (size_t len :
             {0, 1, 15, 16, 17, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 1000, 4099}) {
            const Bytes data = Random(rng, len);
            const Bytes want = OracleDigest(c, data);
            CK_MECHANISM m = {c.digest, nullptr, 0};
            ASSERT_EQ(_C_DigestInit(h, &m), kOk) << c.name;
            CK_ULONG n = 0;
            ASSERT_EQ(_C_Digest(h, const_cast<CK_BYTE*>(data.data()), data.size(), nullptr, &n),
                      kOk);
            EXPECT_EQ(n, want.size()) << c.name;
            Bytes got(n);
            CK_ULONG small = n - 1;
            EXPECT_EQ(
                _C_Digest(h, const_cast<CK_BYTE*>(data.data()), data.size(), got.data(), &small),
                static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL))
                << c.name;
            EXPECT_EQ(small, n);
            ASSERT_EQ(_C_Digest(h, const_cast<CK_BYTE*>(data.data()), data.size(), got.data(), &n),
                      kOk);
            EXPECT_EQ(got, want) << c.name << " one part of " << len;
            EXPECT_EQ(_C_Digest(h, got.data(), 1, got.data(), &n),
                      static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED))
                << "the digest ended";

            ASSERT_EQ(_C_DigestInit(h, &m), kOk);
            for (const Bytes& p : Pieces(rng, data))
                ASSERT_EQ(_C_DigestUpdate(h, const_cast<CK_BYTE*>(p.data()), p.size()), kOk);
            n = got.size();
            ASSERT_EQ(_C_DigestFinal(h, got.data(), &n), kOk);
            EXPECT_EQ(got, want) << c.name << " in parts of " << len;
        }
    }
    CK_MECHANISM bad = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(_C_DigestInit(h, &bad), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
    CK_ULONG n = 32;
    Bytes out(32);
    EXPECT_EQ(_C_DigestFinal(h, out.data(), &n), static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
}

// RSA PKCS #1 v1.5 with each hash: the token's signatures verified by OpenSSL
// and by the library, OpenSSL's verified by the library, and what is changed
// refused.
TEST_P(Sign, RsaSignAndVerifyWithEachHash)
{
    std::mt19937 rng(2024);
    for (const DigestCase& c : kDigests) {
        if (!c.signWith)
            continue;
        for (size_t len : {1, 64, 1500}) {
            const Bytes data = Random(rng, len);
            const std::vector<Bytes> parts = Pieces(rng, data);
            Bytes one, several;
            const CK_RV rv = SignOnce(c.signWith, keys->rsa.prv, data, &one);
            if (!Signs(c.signWith)) {
                // Not listed for signing on this family: refused at the start.
                EXPECT_EQ(rv, static_cast<CK_RV>(CKR_MECHANISM_INVALID)) << c.name;
                continue;
            }
            ASSERT_EQ(rv, kOk) << c.name;
            EXPECT_EQ(one.size(), 256u);
            EXPECT_TRUE(OpenSslVerifies(s_rsa.get(), c, data, one)) << c.name << " one part";
            ASSERT_EQ(SignParts(c.signWith, keys->rsa.prv, parts, &several), kOk) << c.name;
            EXPECT_EQ(several, one) << c.name << ": PKCS #1 v1.5 is deterministic";

            EXPECT_EQ(VerifyOnce(c.signWith, data, one), kOk) << c.name;
            EXPECT_EQ(VerifyParts(c.signWith, parts, one), kOk) << c.name;
            if (c.evpName) {
                const Bytes theirs = OpenSslSign(s_rsa.get(), c, data);
                EXPECT_EQ(VerifyOnce(c.signWith, data, theirs), kOk) << c.name;
            }
            Bytes otherData = data;
            otherData[len / 2] ^= 0x01;
            EXPECT_EQ(VerifyOnce(c.signWith, otherData, one),
                      static_cast<CK_RV>(CKR_SIGNATURE_INVALID))
                << c.name;
            Bytes otherSig = one;
            otherSig[100] ^= 0x80;
            EXPECT_EQ(VerifyParts(c.signWith, parts, otherSig),
                      static_cast<CK_RV>(CKR_SIGNATURE_INVALID))
                << c.name;
            EXPECT_EQ(VerifyOnce(c.signWith, data, Bytes(one.begin(), one.end() - 1)),
                      static_cast<CK_RV>(CKR_SIGNATURE_LEN_RANGE))
                << c.name;
            EXPECT_EQ(VerifyParts(c.signWith, parts, Bytes(one.begin(), one.end() - 1)),
                      static_cast<CK_RV>(CKR_SIGNATURE_LEN_RANGE))
                << c.name;
            // A "signature" above the modulus is no signature either.
            const Bytes ones(256, 0xFF);
            EXPECT_EQ(VerifyOnce(c.signWith, data, ones), static_cast<CK_RV>(CKR_SIGNATURE_INVALID))
                << c.name;
            EXPECT_EQ(VerifyParts(c.signWith, parts, ones),
                      static_cast<CK_RV>(CKR_SIGNATURE_INVALID))
                << c.name;
        }
    }
    // CKM_RSA_PKCS over a DigestInfo: the token recognises the hash in it.
    const DigestCase& sha256 = kDigests[4];
    const Bytes data = Random(rng, 300);
    Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    const Bytes hash = OracleDigest(sha256, data);
    info.insert(info.end(), hash.begin(), hash.end());
    Bytes sig;
    ASSERT_EQ(SignOnce(CKM_RSA_PKCS, keys->rsa.prv, info, &sig), kOk);
    EXPECT_TRUE(OpenSslVerifies(s_rsa.get(), sha256, data, sig));
    EXPECT_EQ(VerifyOnce(CKM_RSA_PKCS, info, sig), kOk);
    EXPECT_EQ(VerifyOnce(CKM_RSA_PKCS, Bytes(254, 0x01), sig),
              static_cast<CK_RV>(CKR_DATA_LEN_RANGE));
    EXPECT_EQ(VerifyOnce(CKM_RSA_PKCS, Bytes(info.begin(), info.end() - 1), sig),
              static_cast<CK_RV>(CKR_SIGNATURE_INVALID));
    EXPECT_EQ(VerifyOnce(CKM_SHA256_RSA_PKCS, data, sig), kOk);
}

// The length asked with a NULL buffer and a short buffer leave the operation
// active; the next call signs. Misuse of the operations gives their codes.
TEST_P(Sign, LengthQueriesAndOperationCodes)
{
    const Bytes data = B("pay 10.00 to account 123");
    CK_MECHANISM m = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(_C_SignInit(h, &m, keys->rsa.prv), kOk);
    CK_ULONG len = 0;
    EXPECT_EQ(_C_Sign(h, const_cast<CK_BYTE*>(data.data()), data.size(), nullptr, &len), kOk);
    EXPECT_EQ(len, 256u);
    Bytes sig(255);
    len = sig.size();
    EXPECT_EQ(_C_Sign(h, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &len),
              static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL));
    EXPECT_EQ(len, 256u);
    sig.resize(len);
    EXPECT_EQ(_C_Sign(h, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &len), kOk);
    EXPECT_TRUE(OpenSslVerifies(s_rsa.get(), kDigests[2], data, sig));
    EXPECT_EQ(_C_Sign(h, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &len),
              static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));

    // Wrong kinds of key and mechanism.
    EXPECT_EQ(_C_SignInit(h, &m, keys->rsa.pub), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
    EXPECT_EQ(_C_VerifyInit(h, &m, keys->rsa.prv), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
    CK_MECHANISM aes = {CKM_AES_CBC, nullptr, 0};
    EXPECT_EQ(_C_SignInit(h, &aes, keys->rsa.prv), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
    CK_MECHANISM sm2 = {CKM_SM2_SM3_SIGN, nullptr, 0};
    EXPECT_EQ(_C_VerifyInit(h, &sm2, keys->rsa.pub), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
    // A mechanism without a hash has no parts: the part fails and ends the
    // operation, as pkcs11-tool's test expects.
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(_C_SignInit(h, &pkcs, keys->rsa.prv), kOk);
    EXPECT_EQ(_C_SignUpdate(h, sig.data(), 4), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
    EXPECT_EQ(_C_SignFinal(h, sig.data(), &len), static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
    ASSERT_EQ(_C_SignInit(h, &pkcs, keys->rsa.prv), kOk);
    len = sig.size();
    EXPECT_EQ(_C_SignFinal(h, sig.data(), &len), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
    ASSERT_EQ(_C_VerifyInit(h, &pkcs, keys->rsa.pub), kOk);
    EXPECT_EQ(_C_VerifyUpdate(h, sig.data(), 4), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
    EXPECT_EQ(_C_VerifyFinal(h, sig.data(), sig.size()),
              static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
    ASSERT_EQ(_C_SignInit(h, &pkcs, keys->rsa.prv), kOk);
    EXPECT_EQ(_C_SignInit(h, &m, keys->rsa.prv), static_cast<CK_RV>(CKR_OPERATION_ACTIVE));
    // A signature excludes a digest beside it (no cipher runs).
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    EXPECT_EQ(_C_DigestInit(h, &sha), static_cast<CK_RV>(CKR_OPERATION_ACTIVE));

    // A public session signs nothing; the key of a token needs the user.
    ASSERT_EQ(_C_CloseAllSessions(slot), kOk);
    ASSERT_EQ(_C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), kOk);
    EXPECT_EQ(_C_SignInit(h, &m, keys->rsa.prv), static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));
    EXPECT_EQ(_C_Sign(h, sig.data(), 4, sig.data(), &len),
              static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));

    // The SO signs nothing (the display token has no SO login).
    if (Family35())
        return;
    ASSERT_EQ(_C_CloseAllSessions(slot), kOk);
    ASSERT_EQ(_C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), kOk);
    CK_BYTE soPin[] = "87654321";
    ASSERT_EQ(_C_Login(h, CKU_SO, soPin, 8), kOk);
    EXPECT_EQ(_C_SignInit(h, &m, keys->rsa.prv), static_cast<CK_RV>(CKR_USER_TYPE_INVALID));
    EXPECT_EQ(_C_Sign(h, sig.data(), 4, sig.data(), &len),
              static_cast<CK_RV>(CKR_USER_TYPE_INVALID));
    EXPECT_EQ(_C_Logout(h), kOk);
}

// C_SignRecover with CKM_RSA_X_509 and C_VerifyRecover give the block back;
// longer data are refused and end the operation.
TEST_P(Sign, SignRecoverAndVerifyRecover)
{
    std::mt19937 rng(77);
    Bytes data = Random(rng, 256);
    data[0] = 0x00;  // below the modulus
    CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
    ASSERT_EQ(_C_SignRecoverInit(h, &raw, keys->rsa.prv), kOk);
    CK_ULONG len = 0;
    ASSERT_EQ(_C_SignRecover(h, data.data(), data.size(), nullptr, &len), kOk);
    ASSERT_EQ(len, 256u);
    Bytes sig(len);
    ASSERT_EQ(_C_SignRecover(h, data.data(), data.size(), sig.data(), &len), kOk);

    // OpenSSL's raw public operation recovers the data.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, s_rsa.get(), nullptr);
    Bytes opened(256);
    size_t openedLen = opened.size();
    ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_verify_recover(ctx, opened.data(), &openedLen, sig.data(), sig.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + openedLen), data);

    ASSERT_EQ(_C_VerifyRecoverInit(h, &raw, keys->rsa.pub), kOk);
    CK_ULONG outLen = 0;
    EXPECT_EQ(_C_VerifyRecover(h, sig.data(), sig.size(), nullptr, &outLen), kOk);
    EXPECT_EQ(outLen, 256u);
    // A length query and a short buffer keep the operation.
    Bytes back(256);
    outLen = 10;
    EXPECT_EQ(_C_VerifyRecover(h, sig.data(), sig.size(), back.data(), &outLen),
              static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL));
    outLen = back.size();
    ASSERT_EQ(_C_VerifyRecover(h, sig.data(), sig.size(), back.data(), &outLen), kOk);
    back.resize(outLen);
    // The whole block comes back, its leading zero byte included.
    EXPECT_EQ(back, data);
    EXPECT_EQ(_C_VerifyRecover(h, sig.data(), sig.size(), back.data(), &outLen),
              static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));

    // C_Sign with CKM_RSA_X_509 is the same raw operation, as C_Verify takes it.
    Bytes raw2(256);
    CK_MECHANISM x509 = {CKM_RSA_X_509, nullptr, 0};
    ASSERT_EQ(_C_SignInit(h, &x509, keys->rsa.prv), kOk);
    len = raw2.size();
    ASSERT_EQ(_C_Sign(h, data.data(), data.size(), raw2.data(), &len), kOk);
    EXPECT_EQ(raw2, sig);
    EXPECT_EQ(VerifyOnce(CKM_RSA_X_509, data, raw2), kOk);

    Bytes longer(257, 0x01);
    ASSERT_EQ(_C_SignRecoverInit(h, &raw, keys->rsa.prv), kOk);
    len = sig.size();
    EXPECT_EQ(_C_SignRecover(h, longer.data(), longer.size(), sig.data(), &len),
              static_cast<CK_RV>(CKR_DATA_LEN_RANGE));
    EXPECT_EQ(_C_SignRecover(h, data.data(), data.size(), sig.data(), &len),
              static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
    CK_BYTE param[4] = {0};
    CK_MECHANISM withParam = {CKM_RSA_X_509, param, sizeof param};
    EXPECT_EQ(_C_SignRecoverInit(h, &withParam, keys->rsa.prv),
              static_cast<CK_RV>(CKR_MECHANISM_PARAM_INVALID));
}

// SignFinal and VerifyFinal with no part, and C_Sign of no data, sign and
// verify the empty message.
TEST_P(Sign, FinalWithoutPartsCoversTheEmptyMessage)
{
    const DigestCase& sha256 = kDigests[4];
    Bytes sig, single;
    ASSERT_EQ(SignParts(CKM_SHA256_RSA_PKCS, keys->rsa.prv, {}, &sig), kOk);
    EXPECT_TRUE(OpenSslVerifies(s_rsa.get(), sha256, Bytes(), sig));
    ASSERT_EQ(SignOnce(CKM_SHA256_RSA_PKCS, keys->rsa.prv, Bytes(), &single), kOk);
    EXPECT_EQ(single, sig);
    EXPECT_EQ(VerifyOnce(CKM_SHA256_RSA_PKCS, Bytes(), single), kOk);
    const Bytes theirs = OpenSslSign(s_rsa.get(), sha256, Bytes());
    EXPECT_EQ(VerifyParts(CKM_SHA256_RSA_PKCS, {}, theirs), kOk);
    EXPECT_EQ(VerifyParts(CKM_SHA256_RSA_PKCS, {}, OpenSslSign(s_rsa.get(), sha256, B("x"))),
              static_cast<CK_RV>(CKR_SIGNATURE_INVALID));
}

// A SignFinal that fails (the token answers a bad status: a device error)
// ends the signature, as PKCS#11 has it; a new one over the same parts signs
// their hash.
TEST_P(Sign, AFailedSignFinalEndsTheSignature)
{
    std::mt19937 rng(5);
    const Bytes data = Random(rng, 700);
    const std::vector<Bytes> pieces = Pieces(rng, data);
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes sig(256);
    CK_ULONG len = sig.size();
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_EQ(_C_SignInit(h, &m, keys->rsa.prv), kOk);
        for (const Bytes& p : pieces)
            ASSERT_EQ(_C_SignUpdate(h, const_cast<CK_BYTE*>(p.data()), p.size()), kOk);
        len = sig.size();
        if (attempt == 0) {
            ASSERT_EQ(s_sim->Fault(keys->serial, "bad-status", 1), 0);
            EXPECT_EQ(_C_SignFinal(h, sig.data(), &len), static_cast<CK_RV>(CKR_DEVICE_ERROR));
            EXPECT_EQ(_C_SignUpdate(h, sig.data(), 1),
                      static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
            EXPECT_EQ(_C_SignFinal(h, sig.data(), &len),
                      static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
        }
    }
    ASSERT_EQ(_C_SignFinal(h, sig.data(), &len), kOk);
    EXPECT_TRUE(OpenSslVerifies(s_rsa.get(), kDigests[4], data, sig));
    EXPECT_EQ(_C_SignFinal(h, sig.data(), &len), static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
}

// A multi-part signature whose part begins "<?xml" signs the collected text;
// the display token shows it and signs after the holder's button, and a
// refusal there fails the signature (CKR_GENERAL_ERROR) and ends it: a new
// signature of the document goes through.
TEST_P(Sign, XmlDocumentsAreCollectedAndSignedAsText)
{
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><T><D><M><k>Payee</k><v>Carvellon</v></M>"
        "<M><k>Amount</k><v>100.00</v></M></D></T>";
    std::vector<Bytes> parts = {B(doc.substr(0, 40)), B(doc.substr(40, 33)), B(doc.substr(73))};
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    auto start = [&] {
        ASSERT_EQ(_C_SignInit(h, &m, keys->rsa.prv), kOk);
        for (Bytes& p : parts)
            ASSERT_EQ(_C_SignUpdate(h, p.data(), p.size()), kOk);
    };
    ASSERT_NO_FATAL_FAILURE(start());
    Bytes sig(256);
    CK_ULONG len = sig.size();
    if (Family35()) {
        ASSERT_EQ(s_sim->Ctl({"button", keys->serial, "refuse"}), 0);
        EXPECT_EQ(_C_SignFinal(h, sig.data(), &len), static_cast<CK_RV>(CKR_GENERAL_ERROR));
        EXPECT_EQ(_C_SignFinal(h, sig.data(), &len),
                  static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
        ASSERT_EQ(s_sim->Ctl({"button", keys->serial, "confirm", "--after", "2"}), 0);
        ASSERT_NO_FATAL_FAILURE(start());
        len = sig.size();
    }
    ASSERT_EQ(_C_SignFinal(h, sig.data(), &len), kOk);
    EXPECT_TRUE(OpenSslVerifies(s_rsa.get(), kDigests[4], B(doc), sig));
}

// SM2 signatures with the Z value of the signing key's own pair: with two
// pairs on the token both keys' signatures verify with OpenSSL and the
// default identity, and neither verifies under the other key.
TEST_P(Sign, Sm2SignaturesWithTheZValueOfTheirOwnPair)
{
    if (!Family35())
        GTEST_SKIP() << "only the display token's driver makes SM2 signatures";
    std::mt19937 rng(303);
    for (int i = 0; i < 2; ++i) {
        for (size_t len : {1, 32, 200}) {
            const Bytes msg = Random(rng, len);
            Bytes sig;
            ASSERT_EQ(SignOnce(CKM_SM2_SM3_SIGN, keys->sm2[i].prv, msg, &sig), kOk) << i;
            EXPECT_EQ(sig.size(), 64u);
            EXPECT_TRUE(OpenSslSm2Verifies(s_sm2[i].get(), msg, sig)) << "key " << i << ", " << len;
            EXPECT_FALSE(OpenSslSm2Verifies(s_sm2[1 - i].get(), msg, sig)) << "key " << i;
        }
    }
    // The holder refuses: the signature fails and ends.
    ASSERT_EQ(s_sim->Ctl({"button", keys->serial, "refuse"}), 0);
    Bytes sig;
    EXPECT_EQ(SignOnce(CKM_SM2_SM3_SIGN, keys->sm2[1].prv, B("refused"), &sig),
              static_cast<CK_RV>(CKR_GENERAL_ERROR));
    CK_ULONG len = 64;
    sig.resize(64);
    EXPECT_EQ(_C_Sign(h, sig.data(), 4, sig.data(), &len),
              static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));

    // A key without its public half has no Z value: refused, and the
    // signature ends. A public key of its container whose point is not
    // 04 X Y is no better; one with the right point is its pair.
    ASSERT_EQ(s_sim->Ctl({"button", keys->serial, "confirm"}), 0);
    CK_MECHANISM m = {CKM_SM2_SM3_SIGN, nullptr, 0};
    ASSERT_EQ(_C_SignInit(h, &m, keys->sm2Alone.prv), kOk);
    len = 64;
    EXPECT_EQ(_C_Sign(h, sig.data(), 4, sig.data(), &len), static_cast<CK_RV>(CKR_GENERAL_ERROR));
    EXPECT_EQ(_C_Sign(h, sig.data(), 4, sig.data(), &len),
              static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
    const Bytes point = Sm2Point(s_sm2[2].get());
    Bytes compressed(point.begin(), point.begin() + 33);
    compressed[0] = static_cast<CK_BYTE>(0x02 | (point[64] & 1));
    Bytes badPrefix = point;
    badPrefix[0] = 0x06;
    for (const Bytes& bad : {compressed, badPrefix}) {
        Tmpl t = KeyHead(CKO_PUBLIC_KEY, CKK_SM2, "sm2-alone");
        t.Replace(CKA_TOKEN, {CK_FALSE}).Raw(CKA_MODULUS, bad);
        CK_OBJECT_HANDLE pub = 0;
        ASSERT_EQ(_C_CreateObject(h, t.Get(), t.Count(), &pub), kOk);
        ASSERT_EQ(_C_SignInit(h, &m, keys->sm2Alone.prv), kOk);
        len = 64;
        EXPECT_EQ(_C_Sign(h, sig.data(), 4, sig.data(), &len),
                  static_cast<CK_RV>(CKR_GENERAL_ERROR))
            << bad.size() << " bytes, first " << int(bad[0]);
        EXPECT_EQ(_C_DestroyObject(h, pub), kOk);
    }
    Tmpl good = KeyHead(CKO_PUBLIC_KEY, CKK_SM2, "sm2-alone");
    good.Replace(CKA_TOKEN, {CK_FALSE}).Raw(CKA_MODULUS, point);
    CK_OBJECT_HANDLE pub = 0;
    ASSERT_EQ(_C_CreateObject(h, good.Get(), good.Count(), &pub), kOk);
    const Bytes msg = B("the pair by its container");
    ASSERT_EQ(_C_SignInit(h, &m, keys->sm2Alone.prv), kOk);
    len = 64;
    ASSERT_EQ(_C_Sign(h, const_cast<CK_BYTE*>(msg.data()), msg.size(), sig.data(), &len), kOk);
    EXPECT_TRUE(OpenSslSm2Verifies(s_sm2[2].get(), msg, sig));
}

// The Z value against one computed from OpenSSL's own curve parameters and SM3.
TEST(Sm2ZValue, MatchesOpenSslsCurveAndHash)
{
    Pkey key = NewSm2Key();
    Bytes point = Sm2Point(key.get());
    ASSERT_EQ(point.size(), 65u);
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    ASSERT_NE(group, nullptr);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    ASSERT_EQ(EC_GROUP_get_curve(group, p, a, b, nullptr), 1);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x, y, nullptr),
              1);
    Bytes input = {0x00, 0x80};
    input.insert(input.end(), kSM2DefaultUserId, kSM2DefaultUserId + 16);
    for (BIGNUM* n : {a, b, x, y}) {
        Bytes v(32);
        BN_bn2binpad(n, v.data(), 32);
        input.insert(input.end(), v.begin(), v.end());
        BN_free(n);
    }
    BN_free(p);
    EC_GROUP_free(group);
    input.insert(input.end(), point.begin() + 1, point.end());
    EXPECT_EQ(input.size(), 210u);
    const Bytes want = OracleDigest(kDigests[7], input);

    CK_ULONG len = 0;
    EXPECT_EQ(ComputeSM2ZValue(point.data(), 65, kSM2DefaultUserId, 16, nullptr, &len), kOk);
    EXPECT_EQ(len, 32u);
    Bytes z(32);
    EXPECT_EQ(ComputeSM2ZValue(point.data(), 65, kSM2DefaultUserId, 16, z.data(), &len), kOk);
    EXPECT_EQ(z, want);
    point[0] = 0x02;
    EXPECT_EQ(ComputeSM2ZValue(point.data(), 65, kSM2DefaultUserId, 16, z.data(), &len),
              static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
    EXPECT_EQ(ComputeSM2ZValue(point.data(), 64, kSM2DefaultUserId, 16, z.data(), &len),
              static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
}

// A session whose cipher operations the test marks active: the operation
// rules then let a digest, a signature and a verification run side by side.
class CipherBusySession : public CSession {
public:
    using CSession::CSession;
    void MarkCiphersActive() { m_ulOpFlags |= SESSION_OP_ENCRYPT | SESSION_OP_DECRYPT; }
};

// A digest, a signature and a verification active together, their parts
// interleaved: each keeps its own hash.
TEST_P(Sign, DigestSignatureAndVerificationSideBySide)
{
    std::mt19937 rng(99);
    const Bytes dData = Random(rng, 333), sData = Random(rng, 444), vData = Random(rng, 555);
    const DigestCase& sha256 = kDigests[4];
    const Bytes theirs = OpenSslSign(s_rsa.get(), sha256, vData);
    CSlot* s = EngineSlot(slot);
    ASSERT_NE(s, nullptr);
    CipherBusySession session(slot);
    session.MarkCiphersActive();
    ASSERT_EQ(s->Lock(), kOk);
    CK_MECHANISM dm = {CKM_SHA256, nullptr, 0}, sm = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(session.DigestInit(&dm), kOk);
    EXPECT_EQ(session.SignInit(slot, &sm, keys->rsa.prv), kOk);
    EXPECT_EQ(session.VerifyInit(slot, &sm, keys->rsa.pub), kOk);
    for (size_t at = 0; at < 555; at += 111) {
        if (at < dData.size()) {
            EXPECT_EQ(session.DigestUpdate(const_cast<CK_BYTE*>(dData.data()) + at,
                                           std::min<size_t>(111, dData.size() - at)),
                      kOk);
        }
        if (at < sData.size()) {
            EXPECT_EQ(session.SignUpdate(const_cast<CK_BYTE*>(sData.data()) + at,
                                         std::min<size_t>(111, sData.size() - at)),
                      kOk);
        }
        EXPECT_EQ(session.VerifyUpdate(const_cast<CK_BYTE*>(vData.data()) + at, 111), kOk);
    }
    Bytes digest(32), sig(256);
    CK_ULONG dLen = 32, sLen = 256;
    EXPECT_EQ(session.DigestFinal(digest.data(), &dLen), kOk);
    EXPECT_EQ(session.SignFinal(sig.data(), &sLen), kOk);
    EXPECT_EQ(session.VerifyFinal(const_cast<CK_BYTE*>(theirs.data()), theirs.size()), kOk);
    s->Unlock();
    EXPECT_EQ(digest, OracleDigest(sha256, dData));
    EXPECT_TRUE(OpenSslVerifies(s_rsa.get(), sha256, sData, sig));
}

// The same through the PKCS#11 functions, with a real encryption beside them.
TEST_P(Sign, OperationsBesideAnEncryption)
{
    Tmpl aes;
    aes.ULong(CKA_CLASS, CKO_SECRET_KEY)
        .ULong(CKA_KEY_TYPE, CKK_AES)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_ENCRYPT, true)
        .Raw(CKA_VALUE, Bytes(16, 0x42));
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(_C_CreateObject(h, aes.Get(), aes.Count(), &key), kOk);
    CK_BYTE iv[16] = {0};
    CK_MECHANISM cbc = {CKM_AES_CBC, iv, sizeof iv};
    const CK_RV rv = _C_EncryptInit(h, &cbc, key);
    ASSERT_EQ(rv, kOk);
    std::mt19937 rng(11);
    const Bytes dData = Random(rng, 100), sData = Random(rng, 200);
    CK_MECHANISM dm = {CKM_SM3, nullptr, 0}, sm = {CKM_SHA384_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(_C_DigestInit(h, &dm), kOk);
    ASSERT_EQ(_C_SignInit(h, &sm, keys->rsa.prv), kOk);
    for (size_t at = 0; at < 200; at += 50) {
        if (at < 100) {
            ASSERT_EQ(_C_DigestUpdate(h, const_cast<CK_BYTE*>(dData.data()) + at, 50), kOk);
        }
        ASSERT_EQ(_C_SignUpdate(h, const_cast<CK_BYTE*>(sData.data()) + at, 50), kOk);
    }
    Bytes digest(32), sig;
    CK_ULONG len = 32;
    ASSERT_EQ(_C_DigestFinal(h, digest.data(), &len), kOk);
    ASSERT_EQ(Final(&sig), kOk);
    EXPECT_EQ(digest, OracleDigest(kDigests[7], dData));
    EXPECT_TRUE(OpenSslVerifies(s_rsa.get(), kDigests[5], sData, sig));
}

// A session closed by another thread while digests run on it: the digest in
// progress finishes, the next one finds no session (the sanitizer build sees
// any use of the freed session).
TEST_P(Sign, SessionClosedWhileDigestsRun)
{
    CK_SESSION_HANDLE other = 0;
    ASSERT_EQ(_C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other), kOk);
    const Bytes data(256 * 1024, 0x5A);
    std::atomic<int> done(0);
    CK_RV last = CKR_OK;
    std::thread worker([&] {
        CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
        CK_BYTE out[32];
        for (;;) {
            CK_ULONG len = sizeof out;
            CK_RV rv = _C_DigestInit(other, &m);
            if (rv == CKR_OK)
                rv = _C_Digest(other, const_cast<CK_BYTE*>(data.data()), data.size(), out, &len);
            if (rv != CKR_OK) {
                last = rv;
                return;
            }
            ++done;
        }
    });
    while (done.load() < 3)
        std::this_thread::yield();
    EXPECT_EQ(_C_CloseSession(other), kOk);
    worker.join();
    EXPECT_EQ(last, static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
    CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
    EXPECT_EQ(_C_DigestInit(h, &m), kOk) << "the other session is untouched";
}

// A context-specific login checks the PIN again for the key of the running
// signature and leaves the session's state as it is.
TEST_P(Sign, ContextSpecificLoginOnTheSigningKey)
{
    CK_BYTE pin[] = "12345678";
    CK_BYTE wrong[] = "87654320";
    EXPECT_EQ(_C_Login(h, CKU_CONTEXT_SPECIFIC, pin, 8),
              static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED))
        << "no key operation";
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(_C_VerifyInit(h, &m, keys->rsa.pub), kOk);
    EXPECT_EQ(_C_Login(h, CKU_CONTEXT_SPECIFIC, pin, 8),
              static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED))
        << "a verification uses no secret";
    Bytes zeros(256, 0);
    EXPECT_EQ(_C_VerifyFinal(h, zeros.data(), zeros.size()),
              static_cast<CK_RV>(CKR_SIGNATURE_INVALID));

    ASSERT_EQ(_C_SignInit(h, &m, keys->rsa.prv), kOk);
    EXPECT_EQ(_C_Login(h, CKU_CONTEXT_SPECIFIC, wrong, 8), static_cast<CK_RV>(CKR_PIN_INCORRECT));
    EXPECT_EQ(_C_Login(h, CKU_CONTEXT_SPECIFIC, pin, 8), kOk);
    CK_SESSION_INFO info;
    ASSERT_EQ(_C_GetSessionInfo(h, &info), kOk);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
    const Bytes data = B("context");
    Bytes sig(256);
    CK_ULONG len = sig.size();
    ASSERT_EQ(_C_Sign(h, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &len), kOk);
    EXPECT_TRUE(OpenSslVerifies(s_rsa.get(), kDigests[4], data, sig));
    EXPECT_EQ(_C_Login(h, CKU_CONTEXT_SPECIFIC, pin, 8),
              static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED))
        << "the signature ended";
}

// A context-specific login on a public key needs no PIN; once the key of the
// operation is gone, there is nothing to log in for.
TEST_P(Sign, ContextSpecificLoginOnAPublicKeyAndAKeyThatIsGone)
{
    Tmpl aes;
    aes.ULong(CKA_CLASS, CKO_SECRET_KEY)
        .ULong(CKA_KEY_TYPE, CKK_AES)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_PRIVATE, false)
        .Bool(CKA_ENCRYPT, true)
        .Raw(CKA_VALUE, Bytes(16, 0x42));
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(_C_CreateObject(h, aes.Get(), aes.Count(), &key), kOk);
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    ASSERT_EQ(_C_EncryptInit(h, &ecb, key), kOk);
    EXPECT_EQ(_C_Login(h, CKU_CONTEXT_SPECIFIC, nullptr, 0), kOk) << "no PIN for a public key";
    CK_SESSION_INFO info;
    ASSERT_EQ(_C_GetSessionInfo(h, &info), kOk);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
    ASSERT_EQ(_C_DestroyObject(h, key), kOk);
    CK_BYTE pin[] = "12345678";
    EXPECT_EQ(_C_Login(h, CKU_CONTEXT_SPECIFIC, pin, 8),
              static_cast<CK_RV>(CKR_KEY_HANDLE_INVALID));
}

INSTANTIATE_TEST_SUITE_P(Families, Sign, ::testing::Values("15", "35"));

}  // namespace
