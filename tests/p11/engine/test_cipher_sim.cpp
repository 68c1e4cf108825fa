// Encryption, decryption, key wrapping and unwrapping through the PKCS#11
// bodies on simulated tokens of both families. Every result is checked against
// an oracle that shares no code with the library: OpenSSL (its legacy ciphers
// in a library context of their own) for the host ciphers and RSA, and for the
// token's SSF33 and SCB2 the simulator's documented stand-in ciphers rebuilt
// here from OpenSSL.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine_sim_session.h"
#include "engine_worker.h"
#include "p11_env.h"
#include "p11_imp.h"
#include "p11_session.h"
#include "sim_harness.h"
#include "slot.h"
#include "slot_mgr.h"
#include "zr_pkcs11_vendor.h"

namespace {

using enginetest::Tmpl;

// Byte strings for every key, IV, parameter and data buffer in this file; data() gives the
// non-const pointer the PKCS#11 calls take.
typedef std::vector<CK_BYTE> Bytes;

// Typed as CK_RV so that both sides of each EXPECT_EQ and ASSERT_EQ have one type; the other CKR_
// constants are cast to CK_RV the same way where they are compared.
const CK_RV kOk = CKR_OK;

// Each byte is the low eight bits of one draw, so a fixed seed gives the same keys and data on
// every run and a failure repeats; n of 0 gives an empty string.
Bytes Random(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (CK_BYTE& c : b)
        c = static_cast<CK_BYTE>(rng());
    return b;
}

// a is taken by value and b is appended to it, so neither argument changes; used for the digest
// seed, the RC2 parameter and the joined RSA plaintext.
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------- oracles

// OpenSSL with the legacy provider, in a library context of its own so that
// the library under test sees nothing of it.
OSSL_LIB_CTX* OracleContext()
{
    // Built once per process by the static initializer and never freed. The provider loads are not
    // checked: a missing legacy provider shows up later, when EVP_CIPHER_fetch returns null and
    // OsslCipher reports "OpenSSL refused".
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "default");
        OSSL_PROVIDER_load(c, "legacy");
        return c;
    }();
    return ctx;
}

// One run of an OpenSSL cipher over the data; empty and a failure when the
// cipher refuses. rc2Bits sets RC2's effective key bits.
Bytes OsslCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc,
                 bool pad, size_t rc2Bits = 0)
{
    // Fetched from the oracle's own context; an unknown name gives null, which makes ok false
    // before anything else runs.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(OracleContext(), name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Room for the input plus 64 bytes: an update and a final write at most one block more than
    // the input, and no cipher here has a block above 16 bytes.
    Bytes out(in.size() + 64);
    int n1 = 0, n2 = 0;
    // The first init names only the cipher and no key, so the key length can be set before the key
    // is installed; RC2 and RC4 take keys of variable length and need this step.
    bool ok = cipher && ctx &&
              EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1;
    // RC2's effective bits feed its key schedule, so they are set here, before the second init
    // installs the key.
    if (ok && rc2Bits) {
        OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &rc2Bits),
                               OSSL_PARAM_construct_end()};
        ok = EVP_CIPHER_CTX_set_params(ctx, params) == 1;
    }
    // The chain stops at the first failing step and leaves ok false. With padding off, input that
    // is not whole blocks makes the final call fail; with padding on, decryption checks and strips
    // it in the final call.
    ok = ok &&
         EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc,
                            nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
         EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    // Both frees accept null, so the early failures above need no separate path.
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    // The failure is recorded against the running test, and the empty result also fails the
    // comparison it feeds.
    EXPECT_TRUE(ok) << "OpenSSL refused " << name;
    // Trimmed to the n1 + n2 bytes actually written, or to nothing on failure.
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return out;
}

// The simulator's stand-ins for the token ciphers (sim/README.md): AES-128
// for SSF33 and SM4 for SCB2, keyed with the first 16 bytes of SHA-256 of the
// label followed by the token key.
Bytes StandIn(bool ssf33, bool cbc, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc,
              bool pad)
{
    // The seed is the label's bytes followed by the key: for a 16-byte key, 14 + 16 = 30 bytes for
    // SSF33 and 13 + 16 = 29 for SCB2.
    const std::string label = ssf33 ? "SSF33 stand-in" : "SCB2 stand-in";
    Bytes seed = Cat(Bytes(label.begin(), label.end()), key);
    Bytes digest(32);
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(seed.data(), seed.size(), digest.data(), &len, EVP_sha256(), nullptr), 1);
    // Only the first 16 bytes of the 32-byte digest are kept, the key length of AES-128 and of
    // SM4.
    digest.resize(16);
    // cbc chooses the mode; an ECB call passes an empty iv, which OsslCipher turns into a null IV.
    const char* name =
        ssf33 ? (cbc ? "AES-128-CBC" : "AES-128-ECB") : (cbc ? "SM4-CBC" : "SM4-ECB");
    // The padding is OpenSSL's block padding, so the padded token mechanisms are expected to pad
    // exactly as it does.
    return OsslCipher(name, digest, iv, in, enc, pad);
}

// ---------------------------------------------------------------- the fixture

class Cipher : public enginetest::SimSessionTest {
protected:
    // Logs in once per test; the sessions opened later share that login with rw.
    void SetUp() override
    {
        SimSessionTest::SetUp();
        // A fatal failure in the base setup leaves no usable session, so nothing more is tried.
        if (HasFatalFailure())
            return;
        // An earlier test may have left the token logged in, which counts as success here.
        CK_RV rv = Login(rw);
        ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << enginetest::Hex(rv);
    }

    // A fresh session in place of rw, opened before rw closes so that the
    // login stays; rw's session objects and operations go with it.
    void Restart()
    {
        // The order matters: next is opened before rw closes, so at least one session stays open
        // the whole time and the token stays logged in.
        CK_SESSION_HANDLE next = 0;
        ASSERT_EQ(Open(true, &next), kOk);
        ASSERT_EQ(_C_CloseSession(rw), kOk);
        rw = next;
    }

    // Only the result code is used; the mechanism information itself is not looked at.
    bool HasMechanism(CK_MECHANISM_TYPE m)
    {
        CK_MECHANISM_INFO info;
        return _C_GetMechanismInfo(slot, m, &info) == CKR_OK;
    }

    // A session object (CKA_TOKEN false) in session h, or in rw when h is 0, so it goes when that
    // session closes. A failure is recorded and the handle returned may be 0.
    CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE type, const Bytes& value, CK_SESSION_HANDLE h = 0)
    {
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_SECRET_KEY)
            .ULong(CKA_KEY_TYPE, type)
            .Bool(CKA_TOKEN, false)
            .Bool(CKA_ENCRYPT, true)
            .Bool(CKA_DECRYPT, true)
            .Raw(CKA_VALUE, value);
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(_C_CreateObject(h ? h : rw, t.Get(), t.Count(), &key), kOk);
        return key;
    }

    // Single part: C_Encrypt or C_Decrypt with a size query first.
    CK_RV OnePart(bool enc, CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& in, Bytes* out)
    {
        // An init failure returns before out is touched.
        CK_RV rv = enc ? _C_EncryptInit(rw, m, key) : _C_DecryptInit(rw, m, key);
        if (rv != CKR_OK)
            return rv;
        // The calls take a non-const pointer, so the const input is copied first.
        Bytes data = in;
        // The size query passes a null buffer; len receives the length the call needs, and the
        // operation stays open for the real call.
        CK_ULONG len = 0;
        rv = enc ? _C_Encrypt(rw, data.data(), data.size(), nullptr, &len)
                 : _C_Decrypt(rw, data.data(), data.size(), nullptr, &len);
        if (rv != CKR_OK)
            return rv;
        // One byte more: an empty buffer would be another size query.
        out->assign(len + 1, 0);
        // len still holds the answer of the size query, not the len + 1 bytes of room, so the
        // library is told exactly the size it asked for.
        rv = enc ? _C_Encrypt(rw, data.data(), data.size(), out->data(), &len)
                 : _C_Decrypt(rw, data.data(), data.size(), out->data(), &len);
        // On failure out ends empty, so the caller sees nothing partial.
        out->resize(rv == CKR_OK ? len : 0);
        return rv;
    }

    // Several parts of the given sizes (the last one takes the rest), each
    // with a size query, then the final part.
    CK_RV Parts(bool enc, CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& in,
                const std::vector<size_t>& sizes, Bytes* out)
    {
        // out is cleared first; on failure it holds whatever parts had come out before it.
        out->clear();
        CK_RV rv = enc ? _C_EncryptInit(rw, m, key) : _C_DecryptInit(rw, m, key);
        // The loop runs while data remains or has just run out, one entry of sizes per step, then
        // one more step for the rest.
        size_t at = 0;
        for (size_t i = 0; rv == CKR_OK && at <= in.size(); ++i) {
            // Trace for 20 bytes with sizes {1, 18, 15, 5}: parts of 1, 18, 1 and 0 bytes, then a
            // last step past sizes that takes the rest, 0 bytes. Updates of no bytes are sent as
            // well.
            size_t n = i < sizes.size() ? std::min(sizes[i], in.size() - at) : in.size() - at;
            Bytes part(in.begin() + at, in.begin() + at + n);
            CK_ULONG len = 0;
            rv = enc ? _C_EncryptUpdate(rw, part.data(), n, nullptr, &len)
                     : _C_DecryptUpdate(rw, part.data(), n, nullptr, &len);
            if (rv != CKR_OK)
                break;
            // One byte more than the answered length, as in OnePart, so the buffer is never empty
            // and the second call is never another size query.
            Bytes piece(len + 1);
            rv = enc ? _C_EncryptUpdate(rw, part.data(), n, piece.data(), &len)
                     : _C_DecryptUpdate(rw, part.data(), n, piece.data(), &len);
            // A failure of the second update ends the loop through its condition, or through the
            // break below, and is returned at the check after the loop.
            out->insert(out->end(), piece.begin(), piece.begin() + len);
            at += n;
            // Without this break the loop would go on sending empty updates, since at stays at
            // in.size() and still meets the loop's condition.
            if (i >= sizes.size())
                break;
        }
        if (rv != CKR_OK)
            return rv;
        CK_ULONG len = 0;
        // The final part also gets a size query and then a buffer one byte larger than its answer.
        rv = enc ? _C_EncryptFinal(rw, nullptr, &len) : _C_DecryptFinal(rw, nullptr, &len);
        if (rv != CKR_OK)
            return rv;
        Bytes last(len + 1);
        rv = enc ? _C_EncryptFinal(rw, last.data(), &len) : _C_DecryptFinal(rw, last.data(), &len);
        if (rv == CKR_OK)
            out->insert(out->end(), last.begin(), last.begin() + len);
        return rv;
    }
};

// ---------------------------------------------------------------- every cipher

enum class Oracle { kOpenSsl, kSsf33, kScb2 };

// One mechanism under test: block is 1 for the stream cipher, ivLen 0 means no IV, padded marks
// the _PAD mechanisms, and oracle chooses how the expected ciphertext is made.
struct CipherCase {
    const char* name;
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE keyType;
    size_t keyLen;
    size_t block;
    size_t ivLen;  // 0: no IV
    bool padded;
    Oracle oracle;
    // Null for the token ciphers, which Expected sends to StandIn instead.
    const char* ossl;  // OpenSSL's name of the cipher
    size_t rc2Bits;    // RC2's effective bits, else 0
};

// The padded DES, AES and RC2 cases use OpenSSL's CBC cipher with its padding on; the two padded
// ECB mechanisms have no IV. The RC2 cases use 16-byte keys with 128 effective bits, except one
// with 64.
const CipherCase kCases[] = {
    {"DES_ECB", CKM_DES_ECB, CKK_DES, 8, 8, 0, false, Oracle::kOpenSsl, "DES-ECB", 0},
    {"DES_CBC", CKM_DES_CBC, CKK_DES, 8, 8, 8, false, Oracle::kOpenSsl, "DES-CBC", 0},
    {"DES_CBC_PAD", CKM_DES_CBC_PAD, CKK_DES, 8, 8, 8, true, Oracle::kOpenSsl, "DES-CBC", 0},
    {"DES3_ECB", CKM_DES3_ECB, CKK_DES3, 24, 8, 0, false, Oracle::kOpenSsl, "DES-EDE3-ECB", 0},
    {"DES3_CBC", CKM_DES3_CBC, CKK_DES3, 24, 8, 8, false, Oracle::kOpenSsl, "DES-EDE3-CBC", 0},
    {"DES3_CBC_PAD", CKM_DES3_CBC_PAD, CKK_DES3, 24, 8, 8, true, Oracle::kOpenSsl, "DES-EDE3-CBC",
     0},
    {"AES128_ECB", CKM_AES_ECB, CKK_AES, 16, 16, 0, false, Oracle::kOpenSsl, "AES-128-ECB", 0},
    {"AES128_CBC", CKM_AES_CBC, CKK_AES, 16, 16, 16, false, Oracle::kOpenSsl, "AES-128-CBC", 0},
    {"AES128_CBC_PAD", CKM_AES_CBC_PAD, CKK_AES, 16, 16, 16, true, Oracle::kOpenSsl, "AES-128-CBC",
     0},
    {"AES256_ECB", CKM_AES_ECB, CKK_AES, 32, 16, 0, false, Oracle::kOpenSsl, "AES-256-ECB", 0},
    {"AES256_CBC_PAD", CKM_AES_CBC_PAD, CKK_AES, 32, 16, 16, true, Oracle::kOpenSsl, "AES-256-CBC",
     0},
    {"RC2_ECB", CKM_RC2_ECB, CKK_RC2, 16, 8, 0, false, Oracle::kOpenSsl, "RC2-ECB", 128},
    {"RC2_CBC", CKM_RC2_CBC, CKK_RC2, 16, 8, 8, false, Oracle::kOpenSsl, "RC2-CBC", 128},
    {"RC2_CBC_PAD_64bits", CKM_RC2_CBC_PAD, CKK_RC2, 16, 8, 8, true, Oracle::kOpenSsl, "RC2-CBC",
     64},
    {"RC4", CKM_RC4, CKK_RC4, 16, 1, 0, false, Oracle::kOpenSsl, "RC4", 0},
    {"SSF33_ECB", CKM_SSF33_ECB, CKK_SSF33, 16, 16, 0, false, Oracle::kSsf33, nullptr, 0},
    {"SSF33_CBC", CKM_SSF33_CBC, CKK_SSF33, 16, 16, 16, false, Oracle::kSsf33, nullptr, 0},
    {"SSF33_CBC_PAD", CKM_SSF33_CBC_PAD, CKK_SSF33, 16, 16, 16, true, Oracle::kSsf33, nullptr, 0},
    {"SCB2_ECB", CKM_SCB2_ECB, CKK_SCB2, 16, 16, 0, false, Oracle::kScb2, nullptr, 0},
    {"SCB2_ECB_PAD", CKM_SCB2_ECB_PAD, CKK_SCB2, 16, 16, 0, true, Oracle::kScb2, nullptr, 0},
    {"SCB2_CBC", CKM_SCB2_CBC, CKK_SCB2, 16, 16, 16, false, Oracle::kScb2, nullptr, 0},
    {"SCB2_CBC_PAD", CKM_SCB2_CBC_PAD, CKK_SCB2, 16, 16, 16, true, Oracle::kScb2, nullptr, 0},
    // SM4 on the host, on every token.
    {"SM4_ECB", CKM_SM4_ECB, CKK_SM4, 16, 16, 0, false, Oracle::kOpenSsl, "SM4-ECB", 0},
    {"SM4_ECB_PAD", CKM_SM4_ECB_PAD, CKK_SM4, 16, 16, 0, true, Oracle::kOpenSsl, "SM4-ECB", 0},
    {"SM4_CBC", CKM_SM4_CBC, CKK_SM4, 16, 16, 16, false, Oracle::kOpenSsl, "SM4-CBC", 0},
    {"SM4_CBC_PAD", CKM_SM4_CBC_PAD, CKK_SM4, 16, 16, 16, true, Oracle::kOpenSsl, "SM4-CBC", 0},
};

// The mechanism parameter of a case: the IV, behind RC2's effective bits.
Bytes Parameter(const CipherCase& c, const Bytes& iv)
{
    // Only RC2 has a parameter beyond the IV.
    if (c.keyType != CKK_RC2)
        return iv;
    // The effective bits as a native CK_ULONG followed by the IV, laid out as PKCS#11's
    // CK_RC2_CBC_PARAMS, or as CK_RC2_PARAMS (the bits alone) for RC2_ECB, whose IV is empty.
    CK_ULONG bits = c.rc2Bits;
    Bytes p(sizeof bits);
    memcpy(p.data(), &bits, sizeof bits);
    return Cat(p, iv);
}

// Always encrypts: decryption is checked by feeding this result back to the library and expecting
// the plaintext.
Bytes Expected(const CipherCase& c, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    switch (c.oracle) {
    case Oracle::kOpenSsl:
        return OsslCipher(c.ossl, key, iv, in, true, c.padded, c.rc2Bits);
    case Oracle::kSsf33:
        // The mode follows from ivLen, so SCB2_ECB_PAD takes the ECB path with padding.
        return StandIn(true, c.ivLen != 0, key, iv, in, true, c.padded);
    default:
        return StandIn(false, c.ivLen != 0, key, iv, in, true, c.padded);
    }
}

// Lengths around the block: every one for the padded and stream ciphers, the
// whole blocks among them for the others.
std::vector<size_t> Lengths(const CipherCase& c)
{
    // The stream cipher has a block of 1, so k is set to 16 to spread its lengths. For DES (k = 8)
    // the list is 0, 1, 7, 8, 9, 15, 16, 29, 32 and 517, and the unpadded DES mechanisms keep 0,
    // 8, 16 and 32.
    const size_t k = c.block == 1 ? 16 : c.block;
    std::vector<size_t> all = {0, 1, k - 1, k, k + 1, 2 * k - 1, 2 * k, 3 * k + 5, 4 * k, 517};
    std::vector<size_t> out;
    // Every length passes for RC4, as every length is a multiple of 1; repeated lengths are
    // dropped.
    for (size_t n : all)
        if ((c.padded || n % c.block == 0) && std::find(out.begin(), out.end(), n) == out.end())
            out.push_back(n);
    return out;
}

TEST_P(Cipher, EveryCipherMechanismOnePartAndInPartsMatchesTheOracle)
{
    // A fixed seed, so every run draws the same keys, IVs and data.
    std::mt19937 rng(20261214);
    // The suite's parameter names the token family.
    const bool family15 = std::string(GetParam()) == "15";
    // The token's own ciphers: SSF33 and SCB2 on the first family, SCB2 on the other.
    EXPECT_EQ(HasMechanism(CKM_SSF33_ECB), family15);
    EXPECT_TRUE(HasMechanism(CKM_SCB2_ECB));
    for (const CipherCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // The SSF33 cases run only on the first family, which the check above requires to list
        // SSF33.
        if (c.oracle == Oracle::kSsf33 && !family15)
            continue;
        const Bytes key = Random(rng, c.keyLen);
        const Bytes iv = Random(rng, c.ivLen);
        const CK_OBJECT_HANDLE h = SecretKey(c.keyType, key);
        ASSERT_NE(h, 0u);
        // ECB and RC4 have an empty parameter, passed as a null pointer with length 0.
        Bytes param = Parameter(c, iv);
        CK_MECHANISM m = {c.mech, param.empty() ? nullptr : param.data(),
                          static_cast<CK_ULONG>(param.size())};
        for (size_t n : Lengths(c)) {
            SCOPED_TRACE("length " + std::to_string(n));
            const Bytes plain = Random(rng, n);
            // want comes from the oracle for the encryption; the decryption runs over want itself,
            // so each direction is checked against the oracle and not merely against the other.
            const Bytes want = Expected(c, key, iv, plain);
            Bytes got;
            ASSERT_EQ(OnePart(true, &m, h, plain, &got), kOk);
            EXPECT_EQ(got, want);
            ASSERT_EQ(OnePart(false, &m, h, want, &got), kOk);
            EXPECT_EQ(got, plain);
            // Parts that straddle the block boundaries, and one byte at a time.
            const std::vector<size_t> cuts[] = {{1, c.block + 2, c.block - 1, 5},
                                                std::vector<size_t>(n, 1)};
            for (const auto& sizes : cuts) {
                ASSERT_EQ(Parts(true, &m, h, plain, sizes, &got), kOk);
                EXPECT_EQ(got, want);
                ASSERT_EQ(Parts(false, &m, h, want, sizes, &got), kOk);
                EXPECT_EQ(got, plain);
            }
        }
        // Only unpadded block ciphers refuse a length; RC4 and the padded mechanisms take any
        // length.
        if (c.block > 1 && !c.padded) {
            // A length that is no whole number of blocks is refused, and the
            // refusal ends the operation: the other direction starts.
            Bytes odd = Random(rng, c.block + 3), out;
            CK_ULONG len = 0;
            EXPECT_EQ(OnePart(true, &m, h, odd, &out), static_cast<CK_RV>(CKR_DATA_LEN_RANGE));
            EXPECT_EQ(_C_EncryptFinal(rw, nullptr, &len),
                      static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
            // The decryption of a length that is no whole number of blocks is expected to give
            // CKR_DATA_LEN_RANGE too, not CKR_ENCRYPTED_DATA_LEN_RANGE.
            EXPECT_EQ(OnePart(false, &m, h, odd, &out), static_cast<CK_RV>(CKR_DATA_LEN_RANGE));
            EXPECT_EQ(_C_DecryptFinal(rw, nullptr, &len),
                      static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
        }
        // Each case's key is destroyed before the next one creates its own.
        EXPECT_EQ(_C_DestroyObject(rw, h), kOk);
    }
}

// The token ciphers' known answer: the first block of zeros under a zero key,
// as the simulator's stand-in definition gives it and not as plain AES does.
TEST_P(Cipher, TokenCipherKnownAnswer)
{
    // Checks the token cipher itself on one block, with no padding and no chaining involved.
    const bool family15 = std::string(GetParam()) == "15";
    const Bytes key(16, 0), zeros(16, 0);
    for (bool ssf33 : {true, false}) {
        if (ssf33 && !family15)
            continue;
        // A session key in rw; nothing destroys it in this test, so it stays in rw until the
        // fixture's session ends.
        const CK_OBJECT_HANDLE h = SecretKey(ssf33 ? CKK_SSF33 : CKK_SCB2, key);
        CK_MECHANISM m = {ssf33 ? CKM_SSF33_ECB : CKM_SCB2_ECB, nullptr, 0};
        Bytes got;
        ASSERT_EQ(OnePart(true, &m, h, zeros, &got), kOk);
        // The result must equal StandIn's output with the same key and differ from plain AES-128
        // and SM4 under that key, which shows the key passes through the digest first.
        EXPECT_EQ(got, StandIn(ssf33, false, key, {}, zeros, true, false));
        EXPECT_NE(got, OsslCipher("AES-128-ECB", key, {}, zeros, true, false));
        EXPECT_NE(got, OsslCipher("SM4-ECB", key, {}, zeros, true, false));
    }
}

// ---------------------------------------------------------------- edge cases

TEST_P(Cipher, BlockBoundariesBufferingAndPadding)
{
    // Fixed key, IV and data, so the lengths traced in the comments below are exact.
    const Bytes key(16, 0x11), iv(16, 0x22);
    CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, key);
    // pParameter is non-const, so a copy; both mechanisms below point at this one buffer, and the
    // oracle calls use iv, so the buffer must keep its bytes across the operations.
    Bytes ivCopy = iv;
    CK_MECHANISM pad = {CKM_AES_CBC_PAD, ivCopy.data(), 16};
    CK_MECHANISM cbc = {CKM_AES_CBC, ivCopy.data(), 16};
    const Bytes plain(16, 0x33);
    Bytes ct;
    ASSERT_EQ(OnePart(true, &pad, aes, plain, &ct), kOk);
    // 16 bytes of data padded give 32: block padding always adds 1 to 16 bytes, here a whole
    // block.
    ASSERT_EQ(ct.size(), 32u);

    // All 32 bytes in one update: 16 out, 16 held back for the final call.
    ASSERT_EQ(_C_DecryptInit(rw, &pad, aes), kOk);
    Bytes out(64);
    CK_ULONG len = out.size();
    ASSERT_EQ(_C_DecryptUpdate(rw, ct.data(), 32, out.data(), &len), kOk);
    // The second block is held back because it may carry the padding, which is known only at the
    // final call.
    EXPECT_EQ(len, 16u);
    len = out.size();
    ASSERT_EQ(_C_DecryptFinal(rw, out.data(), &len), kOk);
    // The held-back block is a whole block of padding, so nothing is left once it is stripped.
    EXPECT_EQ(len, 0u);

    // Parts of 5, 11 and 16 bytes give 0, 16 and 16 bytes, as one part does.
    const Bytes data = Random(*std::make_unique<std::mt19937>(7), 32);
    const Bytes want = OsslCipher("AES-128-CBC", key, iv, data, true, false);
    ASSERT_EQ(_C_EncryptInit(rw, &cbc, aes), kOk);
    Bytes joined;
    size_t at = 0;
    // Trace: 5 bytes are all held; 5 + 11 = 16 make one block; the last 16 make another, leaving
    // nothing held.
    for (size_t n : {5u, 11u, 16u}) {
        Bytes part(data.begin() + at, data.begin() + at + n);
        len = out.size();
        ASSERT_EQ(_C_EncryptUpdate(rw, part.data(), n, out.data(), &len), kOk);
        EXPECT_EQ(len, n == 5 ? 0u : 16u);
        joined.insert(joined.end(), out.begin(), out.begin() + len);
        at += n;
    }
    len = out.size();
    // Nothing is held at this point, so the final call adds no bytes to joined.
    ASSERT_EQ(_C_EncryptFinal(rw, out.data(), &len), kOk);
    EXPECT_EQ(joined, want);

    // A too small buffer keeps everything: the retry gives the same bytes.
    ASSERT_EQ(_C_EncryptInit(rw, &cbc, aes), kOk);
    Bytes part(data.begin(), data.begin() + 20);
    // Room for 8 bytes, where 20 bytes of input give one whole block of 16 and hold 4.
    len = 8;
    EXPECT_EQ(_C_EncryptUpdate(rw, part.data(), 20, out.data(), &len),
              static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL));
    // The refusal answers the room the call needs.
    EXPECT_EQ(len, 16u);
    // The same 20 bytes again with len now 16; had the refused call taken its input, the held
    // bytes would repeat and the block would differ from the oracle's.
    ASSERT_EQ(_C_EncryptUpdate(rw, part.data(), 20, out.data(), &len), kOk);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(want.begin(), want.begin() + 16));
    // Four bytes left over: the final call refuses and ends the operation.
    len = out.size();
    // Unpadded CBC with 4 bytes held: the final call cannot make a block of them.
    EXPECT_EQ(_C_EncryptFinal(rw, out.data(), &len), static_cast<CK_RV>(CKR_DATA_LEN_RANGE));
    Bytes rest(data.begin() + 20, data.end());
    len = out.size();
    // The refusal above ended the encryption, so the rest of the data finds no operation.
    EXPECT_EQ(_C_EncryptUpdate(rw, rest.data(), rest.size(), out.data(), &len),
              static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));

    // DES-ECB of 12 bytes: not whole blocks.
    const CK_OBJECT_HANDLE des = SecretKey(CKK_DES, Bytes(8, 0x44));
    CK_MECHANISM ecb = {CKM_DES_ECB, nullptr, 0};
    Bytes twelve(12, 1);
    // OnePart's refusal of 12 bytes under DES-ECB must also end the encryption, which the final
    // call below checks.
    EXPECT_EQ(OnePart(true, &ecb, des, twelve, &out), static_cast<CK_RV>(CKR_DATA_LEN_RANGE));
    len = 0;
    EXPECT_EQ(_C_EncryptFinal(rw, nullptr, &len),
              static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));

    // A decryption size query reports the input length; the real call less.
    ASSERT_EQ(_C_DecryptInit(rw, &pad, aes), kOk);
    len = 0;
    ASSERT_EQ(_C_Decrypt(rw, ct.data(), ct.size(), nullptr, &len), kOk);
    // Before deciphering, the length of the padding is unknown, so the query answers the whole
    // input, 32 bytes.
    EXPECT_EQ(len, 32u);
    len = 4;
    EXPECT_EQ(_C_Decrypt(rw, ct.data(), ct.size(), out.data(), &len),
              static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL));
    // With too little room the answer is the true length, 16 bytes, which the library knows only
    // after deciphering.
    EXPECT_EQ(len, 16u);
    // len is now 16, exactly the room needed.
    ASSERT_EQ(_C_Decrypt(rw, ct.data(), ct.size(), out.data(), &len), kOk);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);

    // A last block whose padding byte is 0 or above the block size.
    for (CK_BYTE last : {CK_BYTE(0), CK_BYTE(17)}) {
        // A new key each round: the Restart at the end of the round closes rw and takes its
        // session keys with it.
        aes = SecretKey(CKK_AES, key);
        Bytes block(16, 0x55);
        block[15] = last;
        // Enciphered without padding, so the library receives a well-formed ciphertext whose
        // deciphered last byte is the bad one.
        Bytes bad = OsslCipher("AES-128-CBC", key, iv, block, true, false);
        ASSERT_EQ(_C_DecryptInit(rw, &pad, aes), kOk);
        len = out.size();
        // The update holds the only block and gives no bytes; the bad padding shows only in the
        // final call.
        ASSERT_EQ(_C_DecryptUpdate(rw, bad.data(), bad.size(), out.data(), &len), kOk);
        len = out.size();
        EXPECT_EQ(_C_DecryptFinal(rw, out.data(), &len),
                  static_cast<CK_RV>(CKR_ENCRYPTED_DATA_LEN_RANGE));
        // Whatever the refused final call left in rw goes with the closed session.
        Restart();
    }
}

TEST_P(Cipher, OperationsOfTheOtherDirectionAreRefusedAndLeftAlone)
{
    const Bytes key(16, 0x61), iv(16, 0x62);
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, key);
    // A second key of another value: had the refused init taken over the session, the running
    // operation would go on with this key and its output would differ.
    const CK_OBJECT_HANDLE other = SecretKey(CKK_AES, Bytes(16, 0x63));
    Bytes ivCopy = iv;
    CK_MECHANISM cbc = {CKM_AES_CBC, ivCopy.data(), 16};
    // 48 bytes, three AES blocks, from a generator of its own.
    const Bytes data = Random(*std::make_unique<std::mt19937>(3), 48);
    const Bytes ct = OsslCipher("AES-128-CBC", key, iv, data, true, false);
    Bytes out(64);

    // A decryption with bytes buffered: an encryption may not start and take
    // its key or its bytes.
    ASSERT_EQ(_C_DecryptInit(rw, &cbc, aes), kOk);
    CK_ULONG len = out.size();
    // 20 bytes give one block out and hold 4.
    ASSERT_EQ(_C_DecryptUpdate(rw, const_cast<CK_BYTE*>(ct.data()), 20, out.data(), &len), kOk);
    EXPECT_EQ(_C_EncryptInit(rw, &cbc, other), static_cast<CK_RV>(CKR_OPERATION_ACTIVE));
    Bytes got(out.begin(), out.begin() + len);
    Bytes rest(ct.begin() + 20, ct.end());
    len = out.size();
    // The 28 remaining bytes and the 4 held make 32, two blocks; with the 16 from before, all 48.
    ASSERT_EQ(_C_DecryptUpdate(rw, rest.data(), rest.size(), out.data(), &len), kOk);
    got.insert(got.end(), out.begin(), out.begin() + len);
    len = out.size();
    ASSERT_EQ(_C_DecryptFinal(rw, out.data(), &len), kOk);
    // Matching data shows the decryption kept its key, its CBC chain and its 4 held bytes across
    // the refused init.
    EXPECT_EQ(got, data);

    // And the reverse.
    ASSERT_EQ(_C_EncryptInit(rw, &cbc, aes), kOk);
    Bytes head(data.begin(), data.begin() + 20);
    len = out.size();
    // The encryption's turn: 20 bytes give one block and hold 4 before the refused decryption
    // init.
    ASSERT_EQ(_C_EncryptUpdate(rw, head.data(), 20, out.data(), &len), kOk);
    EXPECT_EQ(_C_DecryptInit(rw, &cbc, other), static_cast<CK_RV>(CKR_OPERATION_ACTIVE));
    got.assign(out.begin(), out.begin() + len);
    Bytes tail(data.begin() + 20, data.end());
    len = out.size();
    ASSERT_EQ(_C_EncryptUpdate(rw, tail.data(), tail.size(), out.data(), &len), kOk);
    got.insert(got.end(), out.begin(), out.begin() + len);
    len = out.size();
    ASSERT_EQ(_C_EncryptFinal(rw, out.data(), &len), kOk);
    EXPECT_EQ(got, ct);
}

// badLen is the wrong length of the whole mechanism parameter; 0 means no parameter at all.
struct IvCase {
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE keyType;
    size_t keyLen;
    size_t badLen;
};

TEST_P(Cipher, IvsOfTheWrongLengthAreRefused)
{
    const bool family15 = std::string(GetParam()) == "15";
    // The block ciphers' IVs are 8 or 16 bytes, so each length here is too short, too long, or
    // none. For RC2 the length counts the whole parameter, which also carries the effective bits.
    const IvCase cases[] = {
        {CKM_DES_CBC, CKK_DES, 8, 4},      {CKM_DES_CBC_PAD, CKK_DES, 8, 16},
        {CKM_DES3_CBC, CKK_DES3, 24, 7},   {CKM_DES3_CBC_PAD, CKK_DES3, 24, 0},
        {CKM_AES_CBC, CKK_AES, 16, 8},     {CKM_AES_CBC_PAD, CKK_AES, 16, 17},
        {CKM_RC2_CBC, CKK_RC2, 16, 8},     {CKM_RC2_CBC_PAD, CKK_RC2, 16, 12},
        {CKM_SSF33_CBC, CKK_SSF33, 16, 8}, {CKM_SCB2_CBC_PAD, CKK_SCB2, 16, 15},
    };
    for (const IvCase& c : cases) {
        if (c.keyType == CKK_SSF33 && !family15)
            continue;
        SCOPED_TRACE(std::to_string(c.mech) + " with an IV of " + std::to_string(c.badLen));
        const CK_OBJECT_HANDLE h = SecretKey(c.keyType, Bytes(c.keyLen, 0x5A));
        Bytes param(c.badLen + 1, 0x01);
        // With badLen 0 the parameter is a null pointer with length 0.
        CK_MECHANISM m = {c.mech, c.badLen ? param.data() : nullptr,
                          static_cast<CK_ULONG>(c.badLen)};
        // Both directions are tried with the same parameter and each must be refused.
        EXPECT_EQ(_C_EncryptInit(rw, &m, h), static_cast<CK_RV>(CKR_MECHANISM_PARAM_INVALID));
        EXPECT_EQ(_C_DecryptInit(rw, &m, h), static_cast<CK_RV>(CKR_MECHANISM_PARAM_INVALID));
        // Nothing was started.
        CK_ULONG len = 0;
        // Neither refused init may leave an operation behind, which both final calls check.
        EXPECT_EQ(_C_EncryptFinal(rw, nullptr, &len),
                  static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
        EXPECT_EQ(_C_DecryptFinal(rw, nullptr, &len),
                  static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
    }
}

// ---------------------------------------------------------------- RSA

struct RsaPair {
    // Owns the OpenSSL key, freed by the destructor; the other members are big-endian numbers
    // copied out of it.
    EVP_PKEY* pkey = nullptr;
    Bytes n, e, d, p, q, dp, dq, qinv;
    ~RsaPair() { EVP_PKEY_free(pkey); }
};

// BN_bn2bin writes the minimal big-endian form, so a number whose top byte is zero comes out
// shorter than its nominal size; RsaPrivate passes such values on as they are.
Bytes BnParam(EVP_PKEY* k, const char* name)
{
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1) << name;
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// One RSA-1024 pair per process, made by OpenSSL.
const RsaPair& Rsa1024()
{
    // One key pair for the whole process, shared by every test and both families, so the costly
    // RSA generation runs once.
    static RsaPair pair = [] {
        RsaPair r;
        r.pkey = EVP_RSA_gen(1024);
        r.n = BnParam(r.pkey, OSSL_PKEY_PARAM_RSA_N);
        r.e = BnParam(r.pkey, OSSL_PKEY_PARAM_RSA_E);
        r.d = BnParam(r.pkey, OSSL_PKEY_PARAM_RSA_D);
        r.p = BnParam(r.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
        r.q = BnParam(r.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
        r.dp = BnParam(r.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        r.dq = BnParam(r.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
        r.qinv = BnParam(r.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        return r;
    }();
    return pair;
}

// A public key with only the modulus and exponent; CKA_TOKEN chooses a token object or a session
// object.
Tmpl RsaPublic(const RsaPair& r, bool token)
{
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_PUBLIC_KEY)
        .ULong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, token)
        .Raw(CKA_MODULUS, r.n)
        .Raw(CKA_PUBLIC_EXPONENT, r.e);
    return t;
}

// The private half carries every CRT value and may decrypt; it is private, so it needs the login
// made in SetUp.
Tmpl RsaPrivate(const RsaPair& r, bool token)
{
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_PRIVATE_KEY)
        .ULong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, token)
        .Bool(CKA_PRIVATE, true)
        .Bool(CKA_DECRYPT, true)
        .Raw(CKA_MODULUS, r.n)
        .Raw(CKA_PUBLIC_EXPONENT, r.e)
        .Raw(CKA_PRIVATE_EXPONENT, r.d)
        .Raw(CKA_PRIME_1, r.p)
        .Raw(CKA_PRIME_2, r.q)
        .Raw(CKA_EXPONENT_1, r.dp)
        .Raw(CKA_EXPONENT_2, r.dq)
        .Raw(CKA_COEFFICIENT, r.qinv);
    return t;
}

// OpenSSL's RSA operation on one block with the given padding.
Bytes OsslRsa(EVP_PKEY* key, bool encrypt, int padding, const Bytes& in)
{
    // out has room for 512 bytes, and len tells OpenSSL that room and then receives the length
    // written.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 512;
    Bytes out(len);
    // With RSA_NO_PADDING the input must be exactly the modulus length; with PKCS#1 the encryption
    // takes at most k - 11 bytes and is randomized, so the tests compare such blocks only after
    // deciphering them.
    bool ok = ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
              (encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())
                       : EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? len : 0);
    EXPECT_TRUE(ok) << "OpenSSL refused the RSA block";
    return out;
}

// Creates the pair in session h; rv holds the first failure, and the private half is not tried
// when the public one fails. Nothing is destroyed here: session keys go with their session, token
// keys are destroyed by the caller.
class RsaKeys {
public:
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    CK_RV rv = CKR_OK;
    RsaKeys(CK_SESSION_HANDLE h, const RsaPair& r, bool token)
    {
        Tmpl t = RsaPublic(r, token);
        rv = _C_CreateObject(h, t.Get(), t.Count(), &pub);
        if (rv == CKR_OK) {
            Tmpl u = RsaPrivate(r, token);
            rv = _C_CreateObject(h, u.Get(), u.Count(), &prv);
        }
    }
};

// RSA PKCS#1 and raw both ways against OpenSSL; token keys once the token
// gives key indexes to imported keys.
TEST_P(Cipher, RsaEncryptionAndDecryptionMatchOpenSsl)
{
    const RsaPair& r = Rsa1024();
    std::mt19937 rng(1024);
    for (bool token : {false, true}) {
        SCOPED_TRACE(token ? "token key" : "session key");
        // Each round creates the pair anew, as session keys or token keys.
        RsaKeys keys(rw, r, token);
        ASSERT_EQ(keys.rv, kOk);
        CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
        CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
        // k = 128: 116 bytes are one block, 117 two (the second pads an empty rest).
        for (size_t n : {0u, 1u, 116u, 117u, 233u, 234u, 300u}) {
            SCOPED_TRACE("length " + std::to_string(n));
            const Bytes plain = Random(rng, n);
            Bytes ct;
            ASSERT_EQ(OnePart(true, &pkcs, keys.pub, plain, &ct), kOk);
            // Blocks of 128 bytes, one per 117 bytes of data plus one: 0 gives 1 block, 116 gives
            // 1, 117 gives 2, 233 gives 2, 234 gives 3, and 300 gives 300 / 117 + 1 = 3, so 384
            // bytes.
            ASSERT_EQ(ct.size(), (n / 117 + 1) * 128);
            Bytes back;
            // Each block is deciphered by OpenSSL on its own and the pieces joined; the block for
            // an empty rest yields nothing.
            for (size_t off = 0; off < ct.size(); off += 128)
                back = Cat(back, OsslRsa(r.pkey, false, RSA_PKCS1_PADDING,
                                         Bytes(ct.begin() + off, ct.begin() + off + 128)));
            EXPECT_EQ(back, plain);
            // Only lengths OpenSSL can put in one block go on. 117 is among them: the library must
            // open a full 117-byte block even though its own encryption cuts the data there.
            if (n > 117)
                continue;
            // OpenSSL's block, deciphered here.
            const Bytes theirs = OsslRsa(r.pkey, true, RSA_PKCS1_PADDING, plain);
            ASSERT_EQ(OnePart(false, &pkcs, keys.prv, theirs, &back), kOk);
            EXPECT_EQ(back, plain);
        }
        // Raw blocks below the modulus.
        Bytes block = Random(rng, 128);
        block[0] = 0;
        Bytes ct, back;
        ASSERT_EQ(OnePart(true, &raw, keys.pub, block, &ct), kOk);
        // Raw RSA is deterministic, so here the ciphertexts can be compared directly with
        // OpenSSL's.
        EXPECT_EQ(ct, OsslRsa(r.pkey, true, RSA_NO_PADDING, block));
        ASSERT_EQ(OnePart(false, &raw, keys.prv, ct, &back), kOk);
        EXPECT_EQ(back, block);
        // A PKCS#1 block that does not open.
        ASSERT_EQ(OnePart(false, &pkcs, keys.prv, ct, &back),
                  static_cast<CK_RV>(CKR_DATA_LEN_RANGE));
        // Ends whatever the refusal left running and removes the session keys; token keys survive
        // the restart, so they are destroyed in the new session.
        Restart();
        if (token) {
            EXPECT_EQ(_C_DestroyObject(rw, keys.pub), kOk);
            EXPECT_EQ(_C_DestroyObject(rw, keys.prv), kOk);
        }
    }
}

// RSA has no multi-part form: its update would send the data out unpadded.
TEST_P(Cipher, RsaRefusesMultiPartOperations)
{
    for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
        // Fresh session keys in each round, as the Restart at its end removes them.
        RsaKeys keys(rw, Rsa1024(), false);
        ASSERT_EQ(keys.rv, kOk);
        CK_MECHANISM m = {type, nullptr, 0};
        Bytes data(128, 0), out(256);
        CK_ULONG len = out.size();
        ASSERT_EQ(_C_EncryptInit(rw, &m, keys.pub), kOk);
        EXPECT_EQ(_C_EncryptUpdate(rw, data.data(), 128, out.data(), &len),
                  static_cast<CK_RV>(CKR_MECHANISM_INVALID));
        // A new init, as the refused update ended the encryption.
        ASSERT_EQ(_C_EncryptInit(rw, &m, keys.pub), kOk);
        len = out.size();
        EXPECT_EQ(_C_EncryptFinal(rw, out.data(), &len), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
        // Each refusal ended the encryption; a new one in a single part works.
        ASSERT_EQ(_C_EncryptInit(rw, &m, keys.pub), kOk);
        len = out.size();
        // PKCS#1 takes 10 bytes in one block; raw RSA needs the whole 128 bytes, and all zeros are
        // below the modulus.
        ASSERT_EQ(_C_Encrypt(rw, data.data(), type == CKM_RSA_PKCS ? 10 : 128, out.data(), &len),
                  kOk);
        EXPECT_EQ(len, 128u);
        ASSERT_EQ(_C_DecryptInit(rw, &m, keys.prv), kOk);
        len = out.size();
        EXPECT_EQ(_C_DecryptUpdate(rw, out.data(), 128, data.data(), &len),
                  static_cast<CK_RV>(CKR_MECHANISM_INVALID));
        ASSERT_EQ(_C_DecryptInit(rw, &m, keys.prv), kOk);
        len = out.size();
        EXPECT_EQ(_C_DecryptFinal(rw, data.data(), &len),
                  static_cast<CK_RV>(CKR_MECHANISM_INVALID));
        // A second final call finds no decryption: the refusal above ended it.
        EXPECT_EQ(_C_DecryptFinal(rw, data.data(), &len),
                  static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
        Restart();
    }
}

// A modulus of 11 bytes holds no PKCS#1 block with a message byte: refused
// at once instead of cutting the data into pieces of no bytes.
TEST_P(Cipher, RsaModulusTooSmallForThePaddingIsRefused)
{
    // 11 bytes are just the PKCS#1 overhead, leaving no message byte in a block; 12 bytes leave
    // one.
    for (size_t k : {11u, 12u}) {
        Bytes n(k, 0xC5), e = {0x01, 0x00, 0x01};
        // Only the lengths matter here: the same bytes with a last byte of 1 make both moduli, and
        // nothing is ever deciphered.
        n[k - 1] = 0x01;
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_PUBLIC_KEY)
            .ULong(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, false)
            .Raw(CKA_MODULUS, n)
            .Raw(CKA_PUBLIC_EXPONENT, e);
        CK_OBJECT_HANDLE pub = 0;
        ASSERT_EQ(_C_CreateObject(rw, t.Get(), t.Count(), &pub), kOk);
        CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
        EXPECT_EQ(_C_EncryptInit(rw, &m, pub),
                  k == 11 ? static_cast<CK_RV>(CKR_KEY_SIZE_RANGE) : kOk)
            << k;
        CK_ULONG len = 0;
        Bytes data(5, 1);
        if (k == 12) {
            // One byte a block: five bytes give five blocks and one for the empty rest.
            EXPECT_EQ(_C_Encrypt(rw, data.data(), data.size(), nullptr, &len), kOk);
            // Five bytes at one byte a block give five blocks, plus one for the empty rest: 6 × 12
            // = 72 bytes.
            EXPECT_EQ(len, 6u * 12u);
        }
        // Drops the key and any encryption the init left open before the next size.
        Restart();
    }
}

// ---------------------------------------------------------------- wrap and unwrap

TEST_P(Cipher, WrapAndUnwrapASecretKeyWithRsa)
{
    const RsaPair& r = Rsa1024();
    RsaKeys keys(rw, r, false);
    ASSERT_EQ(keys.rv, kOk);
    const Bytes value = Random(*std::make_unique<std::mt19937>(99), 16);
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, value);
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG len = 0;
    // A raw wrap takes whole blocks: a 16-byte value is none.
    CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
    // A raw wrap needs whole 128-byte blocks, and the 16-byte AES value is less than one.
    EXPECT_EQ(_C_WrapKey(rw, &raw, keys.pub, aes, nullptr, &len),
              static_cast<CK_RV>(CKR_DATA_LEN_RANGE));
    // Neither the refusal nor the size query leaves an encryption running.
    ASSERT_EQ(_C_WrapKey(rw, &m, keys.pub, aes, nullptr, &len), kOk);
    Bytes wrapped(len);
    ASSERT_EQ(_C_WrapKey(rw, &m, keys.pub, aes, wrapped.data(), &len), kOk);
    wrapped.resize(len);
    // OpenSSL opens the wrapped block to the key's value, so the wrap is a PKCS#1 encryption of
    // that value.
    EXPECT_EQ(OsslRsa(r.pkey, false, RSA_PKCS1_PADDING, wrapped), value);
    // The template has no CKA_VALUE: the value comes only from the unwrapped block.
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_SECRET_KEY)
        .ULong(CKA_KEY_TYPE, CKK_AES)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_ENCRYPT, true)
        .Bool(CKA_DECRYPT, true);
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(_C_UnwrapKey(rw, &m, keys.prv, wrapped.data(), wrapped.size(), t.Get(), t.Count(),
                           &unwrapped),
              kOk);
    ASSERT_NE(unwrapped, 0u);
    // The new key ciphers as the original value does in OpenSSL, and the
    // unwrap left no decryption running.
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    const Bytes block(16, 0x7E);
    Bytes got, back;
    // Enciphering with the unwrapped key and deciphering with the original one shows both hold the
    // same value.
    ASSERT_EQ(OnePart(true, &ecb, unwrapped, block, &got), kOk);
    EXPECT_EQ(got, OsslCipher("AES-128-ECB", value, {}, block, true, false));
    ASSERT_EQ(OnePart(false, &ecb, aes, got, &back), kOk);
    EXPECT_EQ(back, block);

    // Wrapping with a mechanism other than RSA, a key that may not wrap, a
    // key that is not extractable.
    CK_MECHANISM cbc = {CKM_AES_CBC, nullptr, 0};
    // An AES mechanism is refused for wrapping, whatever the keys.
    EXPECT_EQ(_C_WrapKey(rw, &cbc, keys.pub, aes, nullptr, &len),
              static_cast<CK_RV>(CKR_MECHANISM_INVALID));
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    // The wrapping key here is the AES key itself, which may not wrap.
    EXPECT_EQ(_C_WrapKey(rw, &pkcs, aes, aes, nullptr, &len),
              static_cast<CK_RV>(CKR_KEY_NOT_WRAPPABLE));
    CK_BBOOL no = CK_FALSE;
    // One byte, the size of a CK_BBOOL. PKCS#11 lets CKA_EXTRACTABLE change from true to false
    // only, as here.
    CK_ATTRIBUTE lock = {CKA_EXTRACTABLE, &no, 1};
    const CK_OBJECT_HANDLE fixed = SecretKey(CKK_AES, value);
    ASSERT_EQ(_C_SetAttributeValue(rw, fixed, &lock, 1), kOk);
    EXPECT_EQ(_C_WrapKey(rw, &pkcs, keys.pub, fixed, nullptr, &len),
              static_cast<CK_RV>(CKR_KEY_NOT_WRAPPABLE));
}

// A wrap needs an encryption of its own in the session, which must not take over the caller's.
TEST_P(Cipher, WrapKeyRefusesWhileACipherOperationRuns)
{
    RsaKeys keys(rw, Rsa1024(), false);
    ASSERT_EQ(keys.rv, kOk);
    const Bytes key(16, 0x21), iv(16, 0x22);
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, key);
    Bytes ivCopy = iv;
    CK_MECHANISM cbc = {CKM_AES_CBC, ivCopy.data(), 16};
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    const Bytes data(32, 0x23);
    for (bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt ? "during an encryption" : "during a decryption");
        // Encryption takes the data and must give the oracle's ciphertext; decryption takes that
        // ciphertext and must give the data.
        const Bytes in = encrypt ? data : OsslCipher("AES-128-CBC", key, iv, data, true, false);
        const Bytes want = encrypt ? OsslCipher("AES-128-CBC", key, iv, data, true, false) : data;
        ASSERT_EQ(encrypt ? _C_EncryptInit(rw, &cbc, aes) : _C_DecryptInit(rw, &cbc, aes), kOk);
        // Parts of 20 and 12 bytes, so 4 bytes are held when the wrap is tried.
        Bytes out(64), head(in.begin(), in.begin() + 20), tail(in.begin() + 20, in.end());
        CK_ULONG len = out.size();
        ASSERT_EQ(encrypt ? _C_EncryptUpdate(rw, head.data(), 20, out.data(), &len)
                          : _C_DecryptUpdate(rw, head.data(), 20, out.data(), &len),
                  kOk);
        Bytes got(out.begin(), out.begin() + len);
        CK_ULONG wrapLen = 0;
        // Even the size query of the wrap is refused while the operation runs.
        EXPECT_EQ(_C_WrapKey(rw, &pkcs, keys.pub, aes, nullptr, &wrapLen),
                  static_cast<CK_RV>(CKR_OPERATION_ACTIVE));
        // The caller's operation goes on with its key, IV and buffered bytes.
        len = out.size();
        ASSERT_EQ(encrypt ? _C_EncryptUpdate(rw, tail.data(), tail.size(), out.data(), &len)
                          : _C_DecryptUpdate(rw, tail.data(), tail.size(), out.data(), &len),
                  kOk);
        got.insert(got.end(), out.begin(), out.begin() + len);
        len = out.size();
        ASSERT_EQ(
            encrypt ? _C_EncryptFinal(rw, out.data(), &len) : _C_DecryptFinal(rw, out.data(), &len),
            kOk);
        // The match shows the CBC chain and the held bytes were untouched by the refused wrap.
        EXPECT_EQ(got, want);
    }
}

TEST_P(Cipher, UnwrappedKeyBelongsToTheSessionAndFailuresLeaveNothingRunning)
{
    const RsaPair& r = Rsa1024();
    RsaKeys keys(rw, r, false);
    ASSERT_EQ(keys.rv, kOk);
    const Bytes value(16, 0x42);
    // A PKCS#1 block made by OpenSSL, so the unwrap is checked against an outside encryption.
    const Bytes wrapped = OsslRsa(r.pkey, true, RSA_PKCS1_PADDING, value);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, false);

    // Unwrapped in a second session, the key goes when that session closes.
    CK_SESSION_HANDLE second = 0;
    ASSERT_EQ(Open(true, &second), kOk);
    CK_OBJECT_HANDLE key = 0;
    Bytes in = wrapped;
    // The key becomes a session object of second.
    ASSERT_EQ(_C_UnwrapKey(second, &pkcs, keys.prv, in.data(), in.size(), t.Get(), t.Count(), &key),
              kOk);
    // A null pValue asks only for the attribute's length; the call works through rw because a
    // session object is visible to every session of the application.
    CK_ATTRIBUTE a = {CKA_CLASS, nullptr, 0};
    EXPECT_EQ(_C_GetAttributeValue(rw, key, &a, 1), kOk);
    ASSERT_EQ(_C_CloseSession(second), kOk);
    // Closing second destroys the key it unwrapped.
    EXPECT_EQ(_C_GetAttributeValue(rw, key, &a, 1), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));

    // Failures after the hidden decryption began: it is over each time, so a
    // decryption of the caller's can start.
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, value);
    // The first two failures happen while deciphering: a block that does not open, and 100 bytes,
    // no whole 128-byte block. The third fails after deciphering, on a template with no CKA_CLASS.
    Bytes garbage(128, 0x01);
    Tmpl noClass;
    noClass.ULong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, false);
    struct Failure {
        const char* what;
        Bytes data;
        Tmpl* tmpl;
        CK_RV rv;
    } failures[] = {
        {"a block that does not open", garbage, &t, CKR_DATA_LEN_RANGE},
        {"not a whole block", Bytes(100, 1), &t, CKR_DATA_LEN_RANGE},
        {"a template without a class", wrapped, &noClass, CKR_TEMPLATE_INCOMPLETE},
    };
    for (Failure& f : failures) {
        SCOPED_TRACE(f.what);
        key = 0x1234;
        EXPECT_EQ(_C_UnwrapKey(rw, &pkcs, keys.prv, f.data.data(), f.data.size(), f.tmpl->Get(),
                               f.tmpl->Count(), &key),
                  f.rv);
        // A decryption of the caller's can start only if the failed unwrap ended its own.
        ASSERT_EQ(_C_DecryptInit(rw, &ecb, aes), kOk);
        Bytes block(16, 0), out(16);
        CK_ULONG len = out.size();
        // Deciphering one block also ends this decryption, so the next round's unwrap finds the
        // session free.
        ASSERT_EQ(_C_Decrypt(rw, block.data(), 16, out.data(), &len), kOk);
    }
    // A decryption of the caller's is refused, and left alone.
    ASSERT_EQ(_C_DecryptInit(rw, &ecb, aes), kOk);
    in = wrapped;
    // The caller's decryption was started just above, so the unwrap is refused before it deciphers
    // anything.
    EXPECT_EQ(_C_UnwrapKey(rw, &pkcs, keys.prv, in.data(), in.size(), t.Get(), t.Count(), &key),
              static_cast<CK_RV>(CKR_OPERATION_ACTIVE));
    const Bytes block(16, 0x17);
    Bytes out(16);
    CK_ULONG len = out.size();
    ASSERT_EQ(_C_Decrypt(rw, const_cast<CK_BYTE*>(block.data()), 16, out.data(), &len), kOk);
    // The caller's decryption still runs with its own key and gives OpenSSL's result for the
    // block.
    EXPECT_EQ(out, OsslCipher("AES-128-ECB", value, {}, block, false, false));
}

// A wrapping key's template: the key to wrap must carry the same values.
TEST_P(Cipher, WrapTemplateOfTheWrappingKeyIsEnforced)
{
    const RsaPair& r = Rsa1024();
    // Static because the wrap template is stored as the raw bytes of a CK_ATTRIBUTE array, whose
    // pValue points here; the label must stay alive as long as the key object may be read.
    static CK_BYTE label[] = {'o', 'k'};
    CK_ATTRIBUTE wrapTmpl[] = {{CKA_LABEL, label, sizeof label}};
    Tmpl t = RsaPublic(r, false);
    // The attribute array's bytes are copied as they sit in memory, pointer included, as the value
    // of CKA_WRAP_TEMPLATE.
    t.Raw(CKA_WRAP_TEMPLATE, Bytes(reinterpret_cast<CK_BYTE*>(wrapTmpl),
                                   reinterpret_cast<CK_BYTE*>(wrapTmpl) + sizeof wrapTmpl));
    CK_OBJECT_HANDLE pub = 0;
    ASSERT_EQ(_C_CreateObject(rw, t.Get(), t.Count(), &pub), kOk);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    for (bool match : {false, true}) {
        Tmpl k;
        k.ULong(CKA_CLASS, CKO_SECRET_KEY)
            .ULong(CKA_KEY_TYPE, CKK_AES)
            .Bool(CKA_TOKEN, false)
            .Raw(CKA_LABEL, match ? Bytes{'o', 'k'} : Bytes{'n', 'o'})
            .Raw(CKA_VALUE, Bytes(16, 3));
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(_C_CreateObject(rw, k.Get(), k.Count(), &key), kOk);
        CK_ULONG len = 0;
        // A label that differs from the template is refused with CKR_OBJECT_HANDLE_INVALID; a
        // matching one passes the size query.
        EXPECT_EQ(_C_WrapKey(rw, &pkcs, pub, key, nullptr, &len),
                  match ? kOk : static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
    }
}

// A key destroyed while its operation runs: the operation cannot go on and
// is over, so the session is free for the other direction.
TEST_P(Cipher, KeyDestroyedDuringAnOperationEndsIt)
{
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, Bytes(16, 0x31));
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    ASSERT_EQ(_C_EncryptInit(rw, &ecb, aes), kOk);
    Bytes part(20, 1), out(32);
    CK_ULONG len = out.size();
    // 20 bytes give one block and hold 4 before the key is destroyed.
    ASSERT_EQ(_C_EncryptUpdate(rw, part.data(), part.size(), out.data(), &len), kOk);
    ASSERT_EQ(_C_DestroyObject(rw, aes), kOk);
    len = out.size();
    // The next update finds the key gone and must end the operation, as the final call below
    // checks.
    EXPECT_EQ(_C_EncryptUpdate(rw, part.data(), part.size(), out.data(), &len),
              static_cast<CK_RV>(CKR_KEY_HANDLE_INVALID));
    len = out.size();
    EXPECT_EQ(_C_EncryptFinal(rw, out.data(), &len),
              static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
    const CK_OBJECT_HANDLE other = SecretKey(CKK_AES, Bytes(16, 0x32));
    // Decryption with another key can start, so the session has no operation left.
    EXPECT_EQ(_C_DecryptInit(rw, &ecb, other), kOk);
}

// ---------------------------------------------------------------- SM2

// The session's SM2 decryption refuses what is no private key on the token
// before anything reaches the token.
TEST_P(Cipher, Sm2DecryptionRefusals)
{
    // The session object is reached through the library's environment, so SM2Decrypt is called
    // directly and not through an exported function.
    CP11Session* session = GetHVCSP11Env()->GetSessionManager()->GetSession(rw);
    ASSERT_NE(session, nullptr);
    Bytes point(65, 0x11);
    // 65 bytes beginning with 0x04, the uncompressed form of an elliptic curve point; CKA_MODULUS
    // carries the point and CKA_PRIVATE_EXPONENT the 32-byte scalar.
    point[0] = 0x04;
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_PRIVATE_KEY)
        .ULong(CKA_KEY_TYPE, CKK_SM2)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_PRIVATE, true)
        .Raw(CKA_MODULUS, point)
        .Raw(CKA_PRIVATE_EXPONENT, Bytes(32, 0x22));
    CK_OBJECT_HANDLE sessionKey = 0;
    ASSERT_EQ(_C_CreateObject(rw, t.Get(), t.Count(), &sessionKey), kOk);
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, Bytes(16, 0x33));
    const Bytes input(97 + 16, 0x44);
    struct Case {
        const char* what;
        CK_SLOT_ID slotId;
        CK_OBJECT_HANDLE key;
        CK_RV rv;
    } cases[] = {
        {"a key on the host", slot, sessionKey, CKR_KEY_HANDLE_INVALID},
        {"a secret key", slot, aes, CKR_KEY_HANDLE_INVALID},
        {"an unknown handle", slot, 0x7FFFFFF0, CKR_OBJECT_HANDLE_INVALID},
        {"a slot that does not exist", 200, sessionKey, CKR_SESSION_HANDLE_INVALID},
    };
    // The calls below are made only while the slot's lock is held, and the lock is released after
    // the last one.
    CSlot* s = EngineSlot(slot);
    ASSERT_EQ(s->Lock(), kOk);
    for (const Case& c : cases) {
        // A fresh copy each time, passed as both input and output, so any write by a refused call
        // would show in the comparison below.
        Bytes buf = input;
        CK_ULONG len = buf.size();
        EXPECT_EQ(session->SM2Decrypt(c.slotId, c.key, buf.data(), buf.size(), buf.data(), &len),
                  c.rv)
            << c.what;
        EXPECT_EQ(buf, input) << c.what << ": the input was changed";
    }
    s->Unlock();
}

// The DER SM2 ciphertext of OpenSSL (x, y, C3, C2) as the token takes it:
// x || y || C2 || C3, each coordinate 32 bytes.
Bytes Sm2Raw(const Bytes& der)
{
    // at walks the DER bytes; each header check moves it past a tag and its length.
    size_t at = 0;
    auto header = [&](CK_BYTE tag, size_t* len) {
        // Fails when fewer than two bytes remain or the tag differs.
        if (at + 2 > der.size() || der[at] != tag)
            return false;
        size_t n = der[at + 1];
        at += 2;
        // Long form: the low seven bits count the length bytes that follow, so 0x81 0x70 gives a
        // length of 0x70.
        if (n & 0x80) {
            size_t bytes = n & 0x7F;
            n = 0;
            for (size_t i = 0; i < bytes && at < der.size(); ++i)
                n = (n << 8) | der[at++];
        }
        *len = n;
        // Fails when the content would run past the end of the DER.
        return at + n <= der.size();
    };
    size_t n = 0;
    Bytes out, parts[4];
    // The outer SEQUENCE's length is read but not compared; the parts are read from just after its
    // header.
    if (!header(0x30, &n))
        return out;
    // x and y are INTEGERs; the hash and the enciphered message are OCTET STRINGs, in that order.
    const CK_BYTE tags[4] = {0x02, 0x02, 0x04, 0x04};
    for (int i = 0; i < 4; ++i) {
        if (!header(tags[i], &n))
            return Bytes();
        parts[i].assign(der.begin() + at, der.begin() + at + n);
        at += n;
        // DER puts a zero byte in front of an integer whose top bit is set, making 33 bytes, and
        // drops leading zero bytes; the zeros above 32 bytes are stripped and short values padded
        // on the left to 32.
        if (i < 2) {
            while (parts[i].size() > 32 && parts[i][0] == 0)
                parts[i].erase(parts[i].begin());
            parts[i].insert(parts[i].begin(), 32 - parts[i].size(), 0);
        }
    }
    // parts[3] is the enciphered message and parts[2] the hash, so they are swapped here.
    return Cat(Cat(Cat(parts[0], parts[1]), parts[3]), parts[2]);
}

// SM2 decryption on the token (the second family deciphers) of what OpenSSL
// enciphered, once imported keys get their key index.
TEST_P(Cipher, Sm2DecryptionOfOpenSslCiphertext)
{
    // Only the second family runs this test.
    if (std::string(GetParam()) != "35")
        GTEST_SKIP() << "the first family's token offers no SM2 decipherment";
    EVP_PKEY* sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(sm2, nullptr);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> hold(sm2, EVP_PKEY_free);
    // Padded to 32 bytes, since BnParam drops leading zero bytes of the scalar.
    Bytes d = BnParam(sm2, OSSL_PKEY_PARAM_PRIV_KEY);
    d.insert(d.begin(), 32 - d.size(), 0);
    Bytes point(65);
    size_t pointLen = 0;
    // The public point as an octet string, 65 bytes in the uncompressed form.
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(sm2, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                              point.size(), &pointLen),
              1);
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_PRIVATE_KEY)
        .ULong(CKA_KEY_TYPE, CKK_SM2)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, true)
        .Raw(CKA_MODULUS, point)
        .Raw(CKA_PRIVATE_EXPONENT, d);
    CK_OBJECT_HANDLE prv = 0;
    CK_RV rv = _C_CreateObject(rw, t.Get(), t.Count(), &prv);
    ASSERT_EQ(rv, kOk);
    const Bytes msg = {'e', 'n', 'v', 'e', 'l', 'o', 'p', 'e',
                       'd', ' ', 'k', 'e', 'y', '!', '!', '!'};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(sm2, nullptr);
    size_t len = 256;
    // 256 bytes of room for the DER ciphertext of a 16-byte message; len receives the length
    // written.
    Bytes der(len);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, der.data(), &len, msg.data(), msg.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    der.resize(len);
    Bytes buf = Sm2Raw(der);
    // 64 bytes of coordinates, 16 of message and 32 of hash: 112 bytes.
    ASSERT_EQ(buf.size(), 64 + msg.size() + 32);
    CP11Session* session = GetHVCSP11Env()->GetSessionManager()->GetSession(rw);
    ASSERT_NE(session, nullptr);
    CSlot* s = EngineSlot(slot);
    ASSERT_EQ(s->Lock(), kOk);
    CK_ULONG out = buf.size();
    // Deciphered in place; out starts as the buffer's size and receives the message length.
    rv = session->SM2Decrypt(slot, prv, buf.data(), buf.size(), buf.data(), &out);
    CK_ULONG missing = 0;
    const CK_RV unknown =
        session->SM2Decrypt(slot, 0x7FFFFFF0, buf.data(), buf.size(), buf.data(), &missing);
    // Unlocked before any assertion, so a failing assertion cannot return with the slot still
    // locked.
    s->Unlock();
    ASSERT_EQ(rv, kOk);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + out), msg);
    EXPECT_EQ(unknown, static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
    // The token object is destroyed so that it does not stay on the token after the test.
    EXPECT_EQ(_C_DestroyObject(rw, prv), kOk);
}

// Every test of the suite runs once per family; GetParam returns the family as a string.
INSTANTIATE_TEST_SUITE_P(Families, Cipher, ::testing::Values("15", "35"));

}  // namespace
