// Answers a standard PKCS#11 client relies on, on simulated tokens of both
// families: the logout ends the private session objects, a template may name
// an attribute twice with one value, raw RSA encrypts values shorter than the
// modulus, imported RSA keys are answered by size before the token is asked.
// (A client's run of the same calls: tests/library/test_client_suite_shared.cpp.)
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_sim_session.h"
#include "p11_imp.h"
#include "sign_keys.h"

namespace {

using enginetest::Tmpl;
using signtest::B;
using signtest::KeyNumber;
typedef std::vector<CK_BYTE> Bytes;
typedef std::vector<CK_OBJECT_HANDLE> Handles;
const CK_RV kOk = CKR_OK;

// OpenSSL's raw RSA public operation on a block of the modulus length.
Bytes RawPublic(EVP_PKEY* key, const Bytes& block)
{
    Bytes out;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, block.data(), block.size()) == 1) {
        out.resize(len);
        if (EVP_PKEY_encrypt(ctx, out.data(), &len, block.data(), block.size()) != 1)
            len = 0;
        out.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

class StandardAnswers : public enginetest::SimSessionTest {
protected:
    static void SetUpTestSuite()
    {
        SimSessionTest::SetUpTestSuite();
        s_rsa = signtest::NewRsaKey(1024);
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_rsa);
        ASSERT_NO_FATAL_FAILURE(SimSessionTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(LogInUser());
        tag = std::string("std") + GetParam() + "-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    bool Family35() const { return std::string(GetParam()) == "35"; }

    Handles Find(CK_SESSION_HANDLE h, Tmpl t)
    {
        Handles out;
        CK_ATTRIBUTE* a = t.Get();
        EXPECT_EQ(_C_FindObjectsInit(h, a, t.Count()), kOk);
        CK_OBJECT_HANDLE found[64];
        CK_ULONG count = 0;
        while (_C_FindObjects(h, found, 64, &count) == CKR_OK && count != 0)
            out.insert(out.end(), found, found + count);
        EXPECT_EQ(_C_FindObjectsFinal(h), kOk);
        return out;
    }

    CK_OBJECT_HANDLE Create(CK_SESSION_HANDLE h, Tmpl t)
    {
        CK_OBJECT_HANDLE obj = 0;
        EXPECT_EQ(_C_CreateObject(h, t.Get(), t.Count(), &obj), kOk);
        return obj;
    }

    // An AES key of 16 bytes for both directions, made by the engine.
    Tmpl AesTemplate(bool token, bool priv, const std::string& label)
    {
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_SECRET_KEY)
            .ULong(CKA_KEY_TYPE, CKK_AES)
            .Bool(CKA_TOKEN, token)
            .Bool(CKA_PRIVATE, priv)
            .Bool(CKA_ENCRYPT, true)
            .Bool(CKA_DECRYPT, true)
            .ULong(CKA_VALUE_LEN, 16)
            .Raw(CKA_LABEL, B(label));
        return t;
    }

    // One AES-ECB block under the key; empty on a failure.
    Bytes AesBlock(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, CK_RV* rv = nullptr)
    {
        CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
        Bytes in(16, 0x5A), out(16);
        CK_ULONG len = out.size();
        CK_RV r = _C_EncryptInit(h, &ecb, key);
        if (r == CKR_OK)
            r = _C_Encrypt(h, in.data(), in.size(), out.data(), &len);
        if (rv)
            *rv = r;
        return r == CKR_OK ? Bytes(out.begin(), out.begin() + len) : Bytes();
    }

    static inline signtest::Pkey s_rsa;
    std::string tag;
};

// PKCS#11: at C_Logout every private session object of the application goes,
// in each of its sessions, and its handle reaches nothing after the next
// login. Token objects and public session objects stay.
TEST_P(StandardAnswers, LogoutEndsThePrivateSessionObjectsOfEverySession)
{
    CK_SESSION_HANDLE other = 0;
    ASSERT_EQ(Open(false, &other), kOk);
    struct Case {
        const char* what;
        CK_SESSION_HANDLE session;
        bool key, token, priv;
        std::string label;
        bool stays;
        CK_OBJECT_HANDLE h;
    };
    std::vector<Case> cases = {
        {"private session AES key", rw, true, false, true, tag + "-aes", false, 0},
        {"private session data, read-only session", other, false, false, true, tag + "-ro", false,
         0},
        {"private session data", rw, false, false, true, tag + "-rw", false, 0},
        {"public session data", rw, false, false, false, tag + "-public", true, 0},
        {"private token data", rw, false, true, true, tag + "-token", true, 0},
    };
    CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
    for (Case& c : cases) {
        if (c.key) {
            Tmpl t = AesTemplate(c.token, c.priv, c.label);
            EXPECT_EQ(_C_GenerateKey(c.session, &aesGen, t.Get(), t.Count(), &c.h), kOk);
            continue;
        }
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_DATA)
            .Bool(CKA_TOKEN, c.token)
            .Bool(CKA_PRIVATE, c.priv)
            .Raw(CKA_LABEL, B(c.label))
            .Raw(CKA_VALUE, B("value"));
        c.h = Create(c.session, t);
    }
    ASSERT_FALSE(AesBlock(rw, cases[0].h).empty());

    ASSERT_EQ(_C_Logout(rw), kOk);
    ASSERT_EQ(Login(rw), kOk);
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.h, 0u);
        CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
        const CK_RV read = _C_GetAttributeValue(c.session, c.h, &label, 1);
        const Handles found = Find(rw, Tmpl().Raw(CKA_LABEL, B(c.label)));
        if (c.stays) {
            EXPECT_EQ(read, kOk);
            EXPECT_EQ(found, Handles{c.h});
        } else {
            EXPECT_EQ(read, static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
            EXPECT_TRUE(found.empty());
        }
    }
    // The key's old handle enciphers nothing.
    CK_RV rv = kOk;
    EXPECT_TRUE(AesBlock(rw, cases[0].h, &rv).empty());
    EXPECT_EQ(rv, static_cast<CK_RV>(CKR_KEY_HANDLE_INVALID));
    EXPECT_EQ(_C_DestroyObject(rw, cases.back().h), kOk);
}

// A template may name an attribute twice with one value: a search takes it
// as one condition, a creation as one attribute. Two values of one attribute
// match no object and make none.
TEST_P(StandardAnswers, TemplatesThatRepeatAnAttribute)
{
    const Bytes label = B(tag);
    const CK_OBJECT_HANDLE obj =
        Create(rw, Tmpl().ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false).Raw(CKA_LABEL, label));
    ASSERT_NE(obj, 0u);
    struct Search {
        const char* what;
        Tmpl tmpl;
        bool finds;
    } searches[] = {
        {"the label twice", Tmpl().Raw(CKA_LABEL, label).Raw(CKA_LABEL, label), true},
        {"class, label, class again",
         Tmpl().ULong(CKA_CLASS, CKO_DATA).Raw(CKA_LABEL, label).ULong(CKA_CLASS, CKO_DATA), true},
        {"the token flag twice",
         Tmpl().Raw(CKA_LABEL, label).Bool(CKA_TOKEN, false).Bool(CKA_TOKEN, false), true},
        {"two labels", Tmpl().Raw(CKA_LABEL, label).Raw(CKA_LABEL, B(tag + "x")), false},
        {"two classes",
         Tmpl().ULong(CKA_CLASS, CKO_DATA).Raw(CKA_LABEL, label).ULong(CKA_CLASS, CKO_SECRET_KEY),
         false},
    };
    for (Search& s : searches)
        EXPECT_EQ(Find(rw, s.tmpl), s.finds ? Handles{obj} : Handles{}) << s.what;

    CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_MECHANISM rsaGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE h = 0, h2 = 0;
    struct Make {
        const char* what;
        std::function<CK_RV()> call;
        CK_RV expected;
        bool makes = true;  // an object comes of it
    };
    const std::vector<Make> makes = {
        {"data, its label twice",
         [&] {
             Tmpl t =
                 Tmpl().ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false).Raw(CKA_LABEL, label);
             t.Raw(CKA_LABEL, label);
             return _C_CreateObject(rw, t.Get(), t.Count(), &h);
         },
         kOk},
        {"data, two labels",
         [&] {
             Tmpl t =
                 Tmpl().ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false).Raw(CKA_LABEL, label);
             t.Raw(CKA_LABEL, B("other"));
             return _C_CreateObject(rw, t.Get(), t.Count(), &h);
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"AES key, its length and token flag twice",
         [&] {
             Tmpl t = AesTemplate(false, true, tag);
             t.ULong(CKA_VALUE_LEN, 16).Bool(CKA_TOKEN, false);
             return _C_GenerateKey(rw, &aesGen, t.Get(), t.Count(), &h);
         },
         kOk},
        {"AES key of 16 and 32 bytes",
         [&] {
             Tmpl t = AesTemplate(false, true, tag);
             t.ULong(CKA_VALUE_LEN, 32);
             return _C_GenerateKey(rw, &aesGen, t.Get(), t.Count(), &h);
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"session pair, modulus size and sign flag twice",
         [&] {
             Tmpl pub, prv;
             pub.Bool(CKA_TOKEN, false).ULong(CKA_MODULUS_BITS, 1024).ULong(CKA_MODULUS_BITS, 1024);
             prv.Bool(CKA_TOKEN, false).Bool(CKA_SIGN, true).Bool(CKA_SIGN, true);
             return _C_GenerateKeyPair(rw, &rsaGen, pub.Get(), pub.Count(), prv.Get(), prv.Count(),
                                       &h, &h2);
         },
         kOk},
        {"session pair of 1024 and 2048 bits",
         [&] {
             Tmpl pub, prv;
             pub.Bool(CKA_TOKEN, false).ULong(CKA_MODULUS_BITS, 1024).ULong(CKA_MODULUS_BITS, 2048);
             prv.Bool(CKA_TOKEN, false);
             return _C_GenerateKeyPair(rw, &rsaGen, pub.Get(), pub.Count(), prv.Get(), prv.Count(),
                                       &h, &h2);
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"a label set twice",
         [&] {
             Tmpl t =
                 Tmpl().Raw(CKA_LABEL, B(tag + "-renamed")).Raw(CKA_LABEL, B(tag + "-renamed"));
             return _C_SetAttributeValue(rw, obj, t.Get(), t.Count());
         },
         kOk, false},
    };
    for (const Make& m : makes) {
        h = h2 = 0;
        EXPECT_EQ(m.call(), m.expected) << m.what;
        EXPECT_EQ(h != 0, m.makes && m.expected == kOk) << m.what;
    }
    EXPECT_EQ(Find(rw, Tmpl().Raw(CKA_LABEL, B(tag + "-renamed"))), Handles{obj});
}

// Raw RSA takes a value of 1 byte to the modulus length, read as a number:
// a shorter one is enciphered as the block with zeros before it, with token
// and session keys alike. A wrap stays whole blocks: the unwrap could not
// tell a short key's length.
TEST_P(StandardAnswers, RawRsaEnciphersValuesShorterThanTheModulus)
{
    const Bytes n = KeyNumber(s_rsa.get(), OSSL_PKEY_PARAM_RSA_N);
    const CK_ULONG k = n.size();
    CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
    for (bool token : {true, false}) {
        SCOPED_TRACE(token ? "token keys" : "session keys");
        std::string error;
        const signtest::KeyPair pair =
            signtest::ImportRsaPair(rw, s_rsa.get(), tag + (token ? "t" : "s"), &error, token);
        ASSERT_NE(pair.pub, 0u) << error;
        for (CK_ULONG len : {CK_ULONG(1), CK_ULONG(20), k - 1, k}) {
            SCOPED_TRACE(std::to_string(len) + " bytes");
            Bytes value(len);
            for (CK_ULONG i = 0; i < len; ++i)
                value[i] = static_cast<CK_BYTE>(0x31 + i * 7);
            if (len == k)
                value[0] = 0;  // below the modulus
            Bytes block(k - len, 0);
            block.insert(block.end(), value.begin(), value.end());

            ASSERT_EQ(_C_EncryptInit(rw, &raw, pair.pub), kOk);
            CK_ULONG size = 0;
            ASSERT_EQ(_C_Encrypt(rw, value.data(), len, nullptr, &size), kOk);
            EXPECT_EQ(size, k);
            Bytes ct(k);
            size = ct.size();
            ASSERT_EQ(_C_Encrypt(rw, value.data(), len, ct.data(), &size), kOk);
            ASSERT_EQ(size, k);
            EXPECT_EQ(ct, RawPublic(s_rsa.get(), block));

            ASSERT_EQ(_C_DecryptInit(rw, &raw, pair.prv), kOk);
            Bytes back(k);
            size = back.size();
            ASSERT_EQ(_C_Decrypt(rw, ct.data(), k, back.data(), &size), kOk);
            back.resize(size);
            EXPECT_EQ(back, block);
        }
        // More than the modulus and no whole block is refused as before.
        Bytes longer(k + 1, 1), ct(2 * k);
        CK_ULONG size = ct.size();
        ASSERT_EQ(_C_EncryptInit(rw, &raw, pair.pub), kOk);
        EXPECT_EQ(_C_Encrypt(rw, longer.data(), longer.size(), ct.data(), &size),
                  static_cast<CK_RV>(CKR_DATA_LEN_RANGE));

        // A 16-byte key is no whole block: raw RSA does not wrap it.
        Tmpl secret = AesTemplate(false, false, tag + "-wrapped");
        secret.Bool(CKA_EXTRACTABLE, true).Bool(CKA_SENSITIVE, false);
        CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
        CK_OBJECT_HANDLE aes = 0;
        ASSERT_EQ(_C_GenerateKey(rw, &gen, secret.Get(), secret.Count(), &aes), kOk);
        Bytes wrapped(k);
        size = wrapped.size();
        EXPECT_EQ(_C_WrapKey(rw, &raw, pair.pub, aes, wrapped.data(), &size),
                  static_cast<CK_RV>(CKR_DATA_LEN_RANGE));
        EXPECT_EQ(_C_DestroyObject(rw, aes), kOk);
        EXPECT_EQ(_C_DestroyObject(rw, pair.pub), kOk);
        EXPECT_EQ(_C_DestroyObject(rw, pair.prv), kOk);
    }
}

// An imported token RSA key is answered by its size before the token is
// asked: the display family keeps 512 to 2048 bits, records of 247 to 255
// bytes among them; the first family's token
// keeps 1024 and 2048 bits alone, and any other size is
// CKR_ATTRIBUTE_VALUE_INVALID with nothing written.
TEST_P(StandardAnswers, ImportedRsaKeysAnsweredBySize)
{
    struct Case {
        unsigned bits;
        bool publicHalf;
        bool family15, family35;  // whether the family keeps it
    } cases[] = {
        {1024, true, true, true},  {2048, true, true, true},   {1888, true, false, true},
        {1920, true, false, true}, {1952, true, false, true},  {1536, true, false, true},
        {1032, true, false, true}, {752, false, false, true},  {768, false, false, true},
        {1024, false, true, true}, {1920, false, false, true},
    };
    auto keys = [&](CK_OBJECT_CLASS cls) {
        return Find(rw, Tmpl().ULong(CKA_CLASS, cls).Bool(CKA_TOKEN, true)).size();
    };
    for (const Case& c : cases) {
        const std::string what =
            std::to_string(c.bits) + (c.publicHalf ? "-bit public key" : "-bit private key");
        SCOPED_TRACE(what);
        signtest::Pkey key = signtest::NewRsaKey(c.bits);
        ASSERT_TRUE(key);
        Tmpl pub, prv;
        signtest::RsaPairTemplates(key.get(), tag + std::to_string(c.bits), &pub, &prv);
        Tmpl& t = c.publicHalf ? pub : prv;
        const CK_OBJECT_CLASS cls = c.publicHalf ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
        const size_t before = keys(cls);
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = _C_CreateObject(rw, t.Get(), t.Count(), &h);
        if (Family35() ? c.family35 : c.family15) {
            ASSERT_EQ(rv, kOk);
            EXPECT_EQ(keys(cls), before + 1);
            if (c.publicHalf) {
                // The token holds the modulus it was given.
                Bytes modulus(c.bits / 8);
                CK_ATTRIBUTE a = {CKA_MODULUS, modulus.data(), modulus.size()};
                EXPECT_EQ(_C_GetAttributeValue(rw, h, &a, 1), kOk);
                EXPECT_EQ(modulus, KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_N));
            }
            EXPECT_EQ(_C_DestroyObject(rw, h), kOk);
        } else {
            EXPECT_EQ(rv, static_cast<CK_RV>(CKR_ATTRIBUTE_VALUE_INVALID));
            EXPECT_EQ(h, 0u);
            EXPECT_EQ(keys(cls), before);
        }
    }
    // What the mechanism information says of both families: its smallest and
    // largest sizes, which every token keeps.
    CK_MECHANISM_INFO info;
    ASSERT_EQ(_C_GetMechanismInfo(slot, CKM_RSA_PKCS, &info), kOk);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 2048u);
}

INSTANTIATE_TEST_SUITE_P(Families, StandardAnswers, ::testing::Values("15", "35"));

}  // namespace
