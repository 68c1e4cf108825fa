// What applications rely on of objects, attributes and mechanisms, on
// simulated tokens of both families: attributes fixed once an object exists,
// where a key came from, mechanisms refused at Init, mixed attribute reads,
// incomplete templates, wrapping protected keys, token keys of every accepted
// kind coming back in the next process and after a new plug-in, and every
// row of the key registry agreeing with what the token and the engine do.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/provider.h>

#include "engine_sim_session.h"
#include "key_registry.h"
#include "p11_imp.h"
#include "sign_keys.h"
#include "zr_pkcs11_vendor.h"

namespace {

using enginetest::B;
using enginetest::Tmpl;
typedef std::vector<CK_BYTE> Bytes;
// Typed as CK_RV so EXPECT_EQ can compare it with a call's result directly; the other expected
// codes below get the same type through static_cast.
const CK_RV kOk = CKR_OK;

// Builds a secret key template with class, key type, token flag and value. It is a session object
// unless token is true, and it has no label, so callers that must find the key again add one.
Tmpl Secret(CK_KEY_TYPE type, const Bytes& value, bool token = false)
{
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_SECRET_KEY)
        .ULong(CKA_KEY_TYPE, type)
        .Bool(CKA_TOKEN, token)
        .Raw(CKA_VALUE, value);
    return t;
}

// A template without one of its attributes.
Tmpl Without(Tmpl t, CK_ATTRIBUTE_TYPE type)
{
    // Copies every attribute of t whose type differs from the one given, byte for byte. If the
    // type is absent, the result is a copy of the whole template. If it appears more than once,
    // every occurrence is dropped.
    Tmpl out;
    CK_ATTRIBUTE* a = t.Get();
    for (CK_ULONG i = 0; i < t.Count(); ++i)
        if (a[i].type != type)
            out.Raw(a[i].type, Bytes(static_cast<CK_BYTE*>(a[i].pValue),
                                     static_cast<CK_BYTE*>(a[i].pValue) + a[i].ulValueLen));
    return out;
}

// The OpenSSL-made RSA key of Key below.
EVP_PKEY* FixedRsa()
{
    // A function-local static, so the RSA key is made once per process on first use. Every Key()
    // template and the host-side check in SessionRsaKeysSignWhatTheyCan then share one 1024-bit
    // modulus of 128 bytes, which is where the 128s below come from.
    static signtest::Pkey rsa = signtest::NewRsaKey(1024);
    return rsa.get();
}

// A whole public or private key of a fixed OpenSSL-made RSA key or SM2
// point, on the token or in the session.
Tmpl Key(CK_OBJECT_CLASS cls, CK_KEY_TYPE type, bool token)
{
    EVP_PKEY* rsa = FixedRsa();
    // Also made once, so every SM2 template carries the same point and scalar.
    static signtest::Pkey sm2 = signtest::NewSm2Key();
    Tmpl t;
    // CKA_PRIVATE follows the class: only private key templates ask for a private object.
    t.ULong(CKA_CLASS, cls)
        .ULong(CKA_KEY_TYPE, type)
        .Bool(CKA_TOKEN, token)
        .Bool(CKA_PRIVATE, cls == CKO_PRIVATE_KEY);
    // An SM2 key travels in the RSA attributes: its point in CKA_MODULUS and, for a private key,
    // its scalar in CKA_PRIVATE_EXPONENT, asked for at 32 bytes. It gets no public exponent or CRT
    // parts.
    if (type == CKK_SM2) {
        t.Raw(CKA_MODULUS, signtest::Sm2Point(sm2.get()));
        if (cls == CKO_PRIVATE_KEY)
            t.Raw(CKA_PRIVATE_EXPONENT,
                  signtest::KeyNumber(sm2.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32));
        return t;
    }
    const Bytes n = signtest::KeyNumber(rsa, OSSL_PKEY_PARAM_RSA_N);
    t.Raw(CKA_MODULUS, n).Raw(CKA_PUBLIC_EXPONENT, signtest::KeyNumber(rsa, OSSL_PKEY_PARAM_RSA_E));
    if (cls != CKO_PRIVATE_KEY)
        return t;
    // Half the modulus length is the length asked for each prime and CRT value. For the 1024-bit
    // key, n is 128 bytes and h is 64. The private exponent is asked for at the full 128.
    const size_t h = n.size() / 2;
    t.Raw(CKA_PRIVATE_EXPONENT, signtest::KeyNumber(rsa, OSSL_PKEY_PARAM_RSA_D, n.size()))
        .Raw(CKA_PRIME_1, signtest::KeyNumber(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1, h))
        .Raw(CKA_PRIME_2, signtest::KeyNumber(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2, h))
        .Raw(CKA_EXPONENT_1, signtest::KeyNumber(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT1, h))
        .Raw(CKA_EXPONENT_2, signtest::KeyNumber(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT2, h))
        .Raw(CKA_COEFFICIENT, signtest::KeyNumber(rsa, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h));
    return t;
}

// Runs once per token family, "15" or "35", and each test works in the read-write session rw.
// SetUp logs that session in, so every test starts as a logged-in user.
class Conformance : public enginetest::SimSessionTest {
protected:
    void SetUp() override
    {
        enginetest::SimSessionTest::SetUp();
        // When the base SetUp failed fatally there is no usable session, so the login is skipped
        // rather than run against it.
        if (!HasFatalFailure()) {
            ASSERT_EQ(Login(rw), kOk);
        }
    }

    // Returns 0 with a non-fatal failure when the token refuses the template. Tests that go on to
    // use the handle therefore ASSERT_NE it against 0 themselves.
    CK_OBJECT_HANDLE Create(Tmpl t)
    {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(_C_CreateObject(rw, t.Get(), t.Count(), &h), kOk);
        return h;
    }

    // An attribute's bytes; "rv:<hex>" when it cannot be read.
    Bytes Get(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr)
    {
        // Uses the two-call pattern: the first call, with no buffer, learns the length, and the
        // second fills a buffer of exactly that size. When either call fails, the vector is empty
        // and only *rv tells that apart from a readable empty value.
        CK_ATTRIBUTE a = {type, nullptr, 0};
        CK_RV r = _C_GetAttributeValue(rw, h, &a, 1);
        Bytes v;
        if (r == CKR_OK) {
            v.resize(a.ulValueLen);
            a.pValue = v.data();
            r = _C_GetAttributeValue(rw, h, &a, 1);
        }
        if (rv)
            *rv = r;
        return v;
    }
    // The attribute must be exactly sizeof(CK_ULONG) bytes. Anything else is recorded as a
    // failure, with the type in hex, and reads as 0.
    CK_ULONG Number(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        Bytes v = Get(h, type);
        CK_ULONG n = 0;
        EXPECT_EQ(v.size(), sizeof n) << std::hex << type;
        if (v.size() == sizeof n)
            memcpy(&n, v.data(), sizeof n);
        return n;
    }
    // True only for a one-byte value of 1. An unreadable attribute also reads false, so
    // EXPECT_FALSE on a flag passes when the attribute cannot be read at all.
    bool Flag(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        Bytes v = Get(h, type);
        return v.size() == 1 && v[0] == 1;
    }
};

// Writes the value in host byte order, the layout CK_ULONG attributes take in a template.
Bytes ULongBytes(CK_ULONG v)
{
    Bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

// Attributes fixed once the object exists are refused, the whole template
// with them, and the object holds what it held; the same value again is no
// change, and a key may be made more protected but never less.
TEST_P(Conformance, FixedAttributesAreReadOnly)
{
    // The family and process id go into the label, so token objects from the two families or from
    // runs in parallel never share a label.
    const std::string tag = std::string("fx") + GetParam() + std::to_string(getpid());
    // The data object is the only token object here and is destroyed at the end. The AES and RSA
    // objects are session objects.
    const CK_OBJECT_HANDLE data = Create(Tmpl()
                                             .ULong(CKA_CLASS, CKO_DATA)
                                             .Bool(CKA_TOKEN, true)
                                             .Raw(CKA_LABEL, B(tag))
                                             .Raw(CKA_VALUE, B("v")));
    Tmpl aesT = Secret(CKK_AES, Bytes(16, 0x11));
    // The key starts sensitive and unextractable, so the "made not sensitive" and "made
    // extractable" rows below try to weaken it.
    aesT.Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false).Raw(CKA_LABEL, B(tag));
    const CK_OBJECT_HANDLE aes = Create(aesT);
    Tmpl pubT;
    pubT.ULong(CKA_CLASS, CKO_PUBLIC_KEY)
        .ULong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, false)
        .Raw(CKA_MODULUS, Bytes(128, 0xC5))
        .Raw(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1})
        .Raw(CKA_LABEL, B(tag));
    const CK_OBJECT_HANDLE pub = Create(pubT);
    ASSERT_NE(data, 0u);
    ASSERT_NE(aes, 0u);
    ASSERT_NE(pub, 0u);

    // Each row pairs an attribute the test expects to be read-only with a value different from
    // what the object holds.
    struct Case {
        const char* name;
        CK_OBJECT_HANDLE obj;
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
    } cases[] = {
        {"data class", data, CKA_CLASS, ULongBytes(CKO_PUBLIC_KEY)},
        {"key class", aes, CKA_CLASS, ULongBytes(CKO_DATA)},
        {"key type", aes, CKA_KEY_TYPE, ULongBytes(CKK_DES3)},
        {"local", aes, CKA_LOCAL, Bytes{1}},
        {"always sensitive", aes, CKA_ALWAYS_SENSITIVE, Bytes{1}},
        {"never extractable", aes, CKA_NEVER_EXTRACTABLE, Bytes{1}},
        {"generation mechanism", aes, CKA_KEY_GEN_MECHANISM, ULongBytes(CKM_AES_KEY_GEN)},
        {"key value", aes, CKA_VALUE, Bytes(16, 0x22)},
        {"value length", aes, CKA_VALUE_LEN, ULongBytes(32)},
        {"modulus", pub, CKA_MODULUS, Bytes(128, 0xC7)},
        {"public exponent", pub, CKA_PUBLIC_EXPONENT, Bytes{3}},
        {"made not sensitive", aes, CKA_SENSITIVE, Bytes{0}},
        {"made extractable", aes, CKA_EXTRACTABLE, Bytes{1}},
        {"taken off the token", data, CKA_TOKEN, Bytes{0}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_RV before = kOk;
        // The value and result before the attempt are kept, so an attribute the object cannot be
        // read for, such as a sensitive value, still counts as unchanged when it stays unreadable
        // with the same code.
        const Bytes was = Get(c.obj, c.type, &before);
        const Bytes newLabel = B(tag + "-new");
        // The label, a changeable attribute, comes first. A token that applied the template
        // piecemeal would rename the object before reaching the refused attribute, and the label
        // check below would catch it.
        CK_ATTRIBUTE t[] = {
            {CKA_LABEL, const_cast<CK_BYTE*>(newLabel.data()), newLabel.size()},
            {c.type, c.value.data(), c.value.size()},
        };
        EXPECT_EQ(_C_SetAttributeValue(rw, c.obj, t, 2),
                  static_cast<CK_RV>(CKR_ATTRIBUTE_READ_ONLY));
        CK_RV after = kOk;
        EXPECT_EQ(Get(c.obj, c.type, &after), was);
        EXPECT_EQ(after, before);
        EXPECT_EQ(Get(c.obj, CKA_LABEL), B(tag)) << "the whole template is refused";
    }
    EXPECT_EQ(Number(data, CKA_CLASS), static_cast<CK_ULONG>(CKO_DATA));

    // The same value again, and the strengthening direction, are taken.
    Bytes cls = ULongBytes(CKO_DATA);
    // Writing the class the object already has is expected to succeed: a read-only attribute
    // refuses changes, not repeats.
    CK_ATTRIBUTE same = {CKA_CLASS, cls.data(), cls.size()};
    EXPECT_EQ(_C_SetAttributeValue(rw, data, &same, 1), kOk);
    // A DES3 session key made with neither flag in its template, then raised to sensitive and
    // unextractable. ALWAYS_SENSITIVE and NEVER_EXTRACTABLE record its history, so they stay false
    // after the raise.
    const CK_OBJECT_HANDLE plain = Create(Secret(CKK_DES3, Bytes(24, 0x33)));
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE stronger[] = {{CKA_SENSITIVE, &yes, 1}, {CKA_EXTRACTABLE, &no, 1}};
    EXPECT_EQ(_C_SetAttributeValue(rw, plain, stronger, 2), kOk);
    EXPECT_TRUE(Flag(plain, CKA_SENSITIVE));
    EXPECT_FALSE(Flag(plain, CKA_ALWAYS_SENSITIVE)) << "it was not always sensitive";
    EXPECT_FALSE(Flag(plain, CKA_NEVER_EXTRACTABLE)) << "it was extractable";
    // Only the data object is left for cleanup; the session objects go with the session, as
    // PKCS#11 session objects do.
    EXPECT_EQ(_C_DestroyObject(rw, data), kOk);
}

// Keys brought in are neither always sensitive nor never extractable and
// their generating mechanism is unknown; generated keys say how they began.
TEST_P(Conformance, KeyProvenance)
{
    Tmpl importedT = Secret(CKK_AES, Bytes(16, 0x44));
    // The template claims CKA_LOCAL, and Create expects the object to be made. The token is still
    // expected to report the key as not local, so the claim is accepted but not believed.
    importedT.Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false).Bool(CKA_LOCAL, true);
    const CK_OBJECT_HANDLE imported = Create(importedT);
    EXPECT_FALSE(Flag(imported, CKA_LOCAL));
    EXPECT_FALSE(Flag(imported, CKA_ALWAYS_SENSITIVE));
    EXPECT_FALSE(Flag(imported, CKA_NEVER_EXTRACTABLE));
    // An imported key has no generating mechanism, which reads as CK_UNAVAILABLE_INFORMATION.
    EXPECT_EQ(Number(imported, CKA_KEY_GEN_MECHANISM), CK_UNAVAILABLE_INFORMATION);

    struct Case {
        bool sensitive, extractable;
    } cases[] = {{true, false}, {false, true}};
    // The template gives neither key type nor length. The key generation mechanism supplies the
    // type, and the length is left to the token.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sensitive ? "protected" : "plain");
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_SECRET_KEY)
            .Bool(CKA_TOKEN, false)
            .Bool(CKA_SENSITIVE, c.sensitive)
            .Bool(CKA_EXTRACTABLE, c.extractable);
        CK_MECHANISM m = {CKM_AES_KEY_GEN, nullptr, 0};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(_C_GenerateKey(rw, &m, t.Get(), t.Count(), &h), kOk);
        EXPECT_TRUE(Flag(h, CKA_LOCAL));
        // ALWAYS_SENSITIVE mirrors the sensitive flag at birth, and NEVER_EXTRACTABLE is its
        // extractable flag inverted. So the protected row expects true for both and the plain row
        // false for both.
        EXPECT_EQ(Flag(h, CKA_ALWAYS_SENSITIVE), c.sensitive);
        EXPECT_EQ(Flag(h, CKA_NEVER_EXTRACTABLE), !c.extractable);
        EXPECT_EQ(Number(h, CKA_KEY_GEN_MECHANISM), static_cast<CK_ULONG>(CKM_AES_KEY_GEN));
    }
}

// An unknown mechanism is refused at Init and leaves nothing running; a known
// one with a key of another kind is inconsistent with the key.
TEST_P(Conformance, MechanismsCheckedAtInit)
{
    const CK_OBJECT_HANDLE aes = Create(Secret(CKK_AES, Bytes(16, 0x55)));
    Tmpl des3T = Secret(CKK_DES3, Bytes(24, 0x66));
    // The DES3 key is made explicitly public so both a private and a public secret key meet the
    // refusals.
    des3T.Bool(CKA_PRIVATE, false);
    const CK_OBJECT_HANDLE des3 = Create(des3T);
    // A mechanism number the table below treats as unknown everywhere.
    const CK_MECHANISM_TYPE unknown = 0x7FFF1234;
    CK_MECHANISM bad = {unknown, nullptr, 0};
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    CK_BYTE iv[16] = {0};
    // No DES feedback mode is offered: it is refused before any data.
    CK_MECHANISM ofb = {CKM_DES_OFB64, iv, 8};
    CK_MECHANISM cfb = {CKM_DES_CFB8, iv, 8};
    CK_MECHANISM aesCbc = {CKM_AES_CBC, iv, 16};
    const CK_OBJECT_HANDLE des = Create(Secret(CKK_DES, Bytes(8, 0x67)));
    // SM2 keys live in the RSA key classes: the RSA mechanisms must still
    // tell them apart.
    const CK_OBJECT_HANDLE sm2Pub = Create(Key(CKO_PUBLIC_KEY, CKK_SM2, false));
    const CK_OBJECT_HANDLE sm2Prv = Create(Key(CKO_PRIVATE_KEY, CKK_SM2, false));
    CK_MECHANISM rawRsa = {CKM_RSA_X_509, nullptr, 0};
    CK_MECHANISM sha256Rsa = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    // Each row gives the Init call to make, the key and mechanism, and the code it must return.
    struct Case {
        const char* name;
        CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
        CK_OBJECT_HANDLE key;
        CK_MECHANISM* mech;
        CK_RV rv;
    } cases[] = {
        {"encrypt, unknown", _C_EncryptInit, aes, &bad, CKR_MECHANISM_INVALID},
        {"encrypt 3DES, unknown", _C_EncryptInit, des3, &bad, CKR_MECHANISM_INVALID},
        {"decrypt, unknown", _C_DecryptInit, des3, &bad, CKR_MECHANISM_INVALID},
        {"sign, unknown", _C_SignInit, aes, &bad, CKR_MECHANISM_INVALID},
        {"verify, unknown", _C_VerifyInit, des3, &bad, CKR_MECHANISM_INVALID},
        {"encrypt RSA with AES", _C_EncryptInit, aes, &rsa, CKR_KEY_TYPE_INCONSISTENT},
        {"encrypt RSA with 3DES", _C_EncryptInit, des3, &rsa, CKR_KEY_TYPE_INCONSISTENT},
        {"decrypt RSA with 3DES", _C_DecryptInit, des3, &rsa, CKR_KEY_TYPE_INCONSISTENT},
        {"sign RSA with AES", _C_SignInit, aes, &rsa, CKR_KEY_TYPE_INCONSISTENT},
        {"verify RSA with 3DES", _C_VerifyInit, des3, &rsa, CKR_KEY_TYPE_INCONSISTENT},
        {"encrypt RSA with SM2", _C_EncryptInit, sm2Pub, &rsa, CKR_KEY_TYPE_INCONSISTENT},
        {"encrypt raw RSA with SM2", _C_EncryptInit, sm2Pub, &rawRsa, CKR_KEY_TYPE_INCONSISTENT},
        {"decrypt RSA with SM2", _C_DecryptInit, sm2Prv, &rsa, CKR_KEY_TYPE_INCONSISTENT},
        {"sign RSA with SM2", _C_SignInit, sm2Prv, &rsa, CKR_KEY_TYPE_INCONSISTENT},
        {"sign SHA-256 RSA with SM2", _C_SignInit, sm2Prv, &sha256Rsa, CKR_KEY_TYPE_INCONSISTENT},
        {"sign-recover RSA with SM2", _C_SignRecoverInit, sm2Prv, &rsa, CKR_KEY_TYPE_INCONSISTENT},
        {"verify RSA with SM2", _C_VerifyInit, sm2Pub, &rsa, CKR_KEY_TYPE_INCONSISTENT},
        {"verify-recover RSA with SM2", _C_VerifyRecoverInit, sm2Pub, &rawRsa,
         CKR_KEY_TYPE_INCONSISTENT},
        {"encrypt AES-CBC with 3DES", _C_EncryptInit, des3, &aesCbc, CKR_KEY_TYPE_INCONSISTENT},
        {"encrypt DES OFB", _C_EncryptInit, des, &ofb, CKR_MECHANISM_INVALID},
        {"decrypt DES CFB", _C_DecryptInit, des, &cfb, CKR_MECHANISM_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row is expected to fail. After each one the loop checks that Encrypt and Sign find
        // no operation, proving a refused Init started nothing. A row whose Init succeeded would
        // leave an operation open and break that check.
        EXPECT_EQ(c.init(rw, c.mech, c.key), c.rv);
        // Sixteen zero bytes of input and room for 64 out; the buffers only matter if an operation
        // was wrongly started.
        CK_BYTE in[16] = {0}, out[64];
        CK_ULONG outLen = sizeof out;
        EXPECT_EQ(_C_Encrypt(rw, in, 16, out, &outLen),
                  static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
        outLen = sizeof out;
        EXPECT_EQ(_C_Sign(rw, in, 16, out, &outLen),
                  static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
    }
    // Digest takes the same rule as the Init calls: a refused DigestInit leaves Digest with
    // nothing to run.
    EXPECT_EQ(_C_DigestInit(rw, &bad), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
    CK_BYTE d[64];
    CK_ULONG dLen = sizeof d;
    EXPECT_EQ(_C_Digest(rw, d, 1, d, &dLen), static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_SECRET_KEY).Bool(CKA_TOKEN, false);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(_C_GenerateKey(rw, &bad, t.Get(), t.Count(), &h),
              static_cast<CK_RV>(CKR_MECHANISM_INVALID));
    CK_ULONG len = 0;
    // A null output asks only for the wrapped length. The mechanism must be refused before
    // anything about the keys, even with AES wrapping itself.
    EXPECT_EQ(_C_WrapKey(rw, &bad, aes, aes, nullptr, &len),
              static_cast<CK_RV>(CKR_MECHANISM_INVALID));
}

// A template mixing valid and invalid types: the valid ones are read, the
// invalid ones say so, and the call says which kind of failure it met.
TEST_P(Conformance, MixedAttributeReads)
{
    const CK_OBJECT_HANDLE data = Create(Tmpl()
                                             .ULong(CKA_CLASS, CKO_DATA)
                                             .Bool(CKA_TOKEN, false)
                                             .Raw(CKA_LABEL, B("mixed"))
                                             .Raw(CKA_VALUE, B("abc")));
    // The template mixes a label and a value that are readable, a type number the test treats as
    // unknown, and CKA_VALUE_LEN, which the test expects a data object not to have.
    CK_BYTE label[16], value[16], junk[16];
    CK_ULONG n = 0;
    CK_ATTRIBUTE t[] = {{CKA_LABEL, label, sizeof label},
                        {0x7FFF0001, junk, sizeof junk},
                        {CKA_VALUE_LEN, &n, sizeof n},
                        {CKA_VALUE, value, sizeof value}};
    // The call reports the invalid type, yet still fills the valid entries and writes each one's
    // real length into ulValueLen.
    EXPECT_EQ(_C_GetAttributeValue(rw, data, t, 4), static_cast<CK_RV>(CKR_ATTRIBUTE_TYPE_INVALID));
    // The label buffer holds 16 bytes but is read only up to the returned length of 5.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(label), t[0].ulValueLen), "mixed");
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION) << "a data object has no length";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value), t[3].ulValueLen), "abc");

    // A sensitive key: its value must be refused with CKR_ATTRIBUTE_SENSITIVE and an unavailable
    // length, while the label in the same call is still read.
    Tmpl st = Secret(CKK_AES, Bytes(16, 0x77));
    st.Bool(CKA_SENSITIVE, true).Raw(CKA_LABEL, B("hid"));
    const CK_OBJECT_HANDLE key = Create(st);
    CK_ATTRIBUTE s[] = {{CKA_VALUE, value, sizeof value}, {CKA_LABEL, label, sizeof label}};
    EXPECT_EQ(_C_GetAttributeValue(rw, key, s, 2), static_cast<CK_RV>(CKR_ATTRIBUTE_SENSITIVE));
    EXPECT_EQ(s[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(label), s[1].ulValueLen), "hid");
}

// A template without an attribute its class needs is incomplete.
TEST_P(Conformance, IncompleteTemplates)
{
    // Each row holds its own template by value, so dropping an attribute from one row leaves the
    // others whole.
    struct Case {
        const char* name;
        Tmpl t;
    } cases[] = {
        {"no class", Tmpl().Bool(CKA_TOKEN, false).Raw(CKA_VALUE, B("x"))},
        {"certificate without type", Tmpl().ULong(CKA_CLASS, CKO_CERTIFICATE)},
        {"secret key without type",
         Tmpl().ULong(CKA_CLASS, CKO_SECRET_KEY).Raw(CKA_VALUE, Bytes(16, 1))},
        {"secret key without value", Without(Secret(CKK_AES, Bytes(16, 1)), CKA_VALUE)},
        {"token secret key without value",
         Without(Secret(CKK_DES3, Bytes(24, 1), true), CKA_VALUE)},
        {"certificate without value",
         Tmpl().ULong(CKA_CLASS, CKO_CERTIFICATE).ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)},
        {"public key without type", Without(Key(CKO_PUBLIC_KEY, CKK_RSA, false), CKA_KEY_TYPE)},
        {"private key without type", Without(Key(CKO_PRIVATE_KEY, CKK_RSA, false), CKA_KEY_TYPE)},
        {"RSA public key without modulus",
         Without(Key(CKO_PUBLIC_KEY, CKK_RSA, false), CKA_MODULUS)},
        {"RSA public key without exponent",
         Without(Key(CKO_PUBLIC_KEY, CKK_RSA, true), CKA_PUBLIC_EXPONENT)},
        {"RSA private key without modulus",
         Without(Key(CKO_PRIVATE_KEY, CKK_RSA, true), CKA_MODULUS)},
        {"RSA private key without private exponent",
         Without(Key(CKO_PRIVATE_KEY, CKK_RSA, false), CKA_PRIVATE_EXPONENT)},
        {"SM2 public key without point", Without(Key(CKO_PUBLIC_KEY, CKK_SM2, true), CKA_MODULUS)},
        {"SM2 private key without scalar",
         Without(Key(CKO_PRIVATE_KEY, CKK_SM2, true), CKA_PRIVATE_EXPONENT)},
    };
    // Each template must be refused as incomplete. The handle, set to 0 first, must still be 0, so
    // no object was made.
    for (Case& c : cases) {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(_C_CreateObject(rw, c.t.Get(), c.t.Count(), &h),
                  static_cast<CK_RV>(CKR_TEMPLATE_INCOMPLETE))
            << c.name;
        EXPECT_EQ(h, 0u) << c.name;
    }
    // Each of those keys is taken whole: the refusals are the missing parts'.
    for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
        for (CK_KEY_TYPE type : {CKK_RSA, CKK_SM2}) {
            // All four combinations of RSA or SM2, public or private, are made as session keys and
            // destroyed straight away.
            Tmpl whole = Key(cls, type, false);
            CK_OBJECT_HANDLE h = 0;
            EXPECT_EQ(_C_CreateObject(rw, whole.Get(), whole.Count(), &h), kOk) << cls << type;
            EXPECT_EQ(_C_DestroyObject(rw, h), kOk);
        }

    // A key pair without its modulus size.
    Tmpl pub, prv;
    pub.Bool(CKA_TOKEN, false).Raw(CKA_LABEL, B("no size"));
    prv.Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, true);
    CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
    EXPECT_EQ(
        _C_GenerateKeyPair(rw, &m, pub.Get(), pub.Count(), prv.Get(), prv.Count(), &hPub, &hPrv),
        static_cast<CK_RV>(CKR_TEMPLATE_INCOMPLETE));
    EXPECT_EQ(hPub, 0u);
    EXPECT_EQ(hPrv, 0u);
}

// A sensitive key is not handed out wrapped; a wrap with a key of another
// type names the wrapping key.
TEST_P(Conformance, WrapRefusals)
{
    // The modulus is 128 bytes of filler, not a real key. Each wrap below is expected to be
    // refused before any RSA arithmetic would use it.
    Tmpl pubT;
    pubT.ULong(CKA_CLASS, CKO_PUBLIC_KEY)
        .ULong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_WRAP, true)
        .Raw(CKA_MODULUS, Bytes(128, 0xC5))
        .Raw(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
    const CK_OBJECT_HANDLE pub = Create(pubT);
    Tmpl st = Secret(CKK_AES, Bytes(16, 0x12));
    st.Bool(CKA_SENSITIVE, true);
    const CK_OBJECT_HANDLE key = Create(st);
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG len = 0;
    // The AES key is sensitive, so wrapping it is refused as unextractable even though its
    // template never set CKA_EXTRACTABLE.
    EXPECT_EQ(_C_WrapKey(rw, &m, pub, key, nullptr, &len),
              static_cast<CK_RV>(CKR_KEY_UNEXTRACTABLE));

    // A secret key cannot wrap or unwrap with RSA: the (un)wrapping key's
    // type is inconsistent, and no key is made.
    Tmpl wrapperT = Secret(CKK_AES, Bytes(16, 0x13));
    // The AES wrapper is allowed to wrap and unwrap, so the only reason left to refuse it under
    // CKM_RSA_PKCS is its key type.
    wrapperT.Bool(CKA_WRAP, true).Bool(CKA_UNWRAP, true);
    const CK_OBJECT_HANDLE wrapper = Create(wrapperT);
    const CK_OBJECT_HANDLE plain = Create(Secret(CKK_AES, Bytes(16, 0x14)));
    len = 0;
    EXPECT_EQ(_C_WrapKey(rw, &m, wrapper, plain, nullptr, &len),
              static_cast<CK_RV>(CKR_WRAPPING_KEY_TYPE_INCONSISTENT));
    Tmpl unwrapped;
    unwrapped.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_AES);
    // The wrapped bytes are 128 zeros. The refusal is expected before their content matters, and
    // the handle must stay 0.
    CK_BYTE wrapped[128] = {0};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(_C_UnwrapKey(rw, &m, wrapper, wrapped, sizeof wrapped, unwrapped.Get(),
                           unwrapped.Count(), &h),
              static_cast<CK_RV>(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT));
    EXPECT_EQ(h, 0u);
}

// Every attribute an application may ask of an object, vendor ones included.
const CK_ATTRIBUTE_TYPE kAllTypes[] = {
    CKA_CLASS,
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_LABEL,
    CKA_APPLICATION,
    CKA_VALUE,
    CKA_OBJECT_ID,
    CKA_CERTIFICATE_TYPE,
    CKA_ISSUER,
    CKA_SERIAL_NUMBER,
    CKA_SUBJECT,
    CKA_TRUSTED,
    CKA_CERTIFICATE_CATEGORY,
    CKA_ID,
    CKA_KEY_TYPE,
    CKA_START_DATE,
    CKA_END_DATE,
    CKA_SENSITIVE,
    CKA_ENCRYPT,
    CKA_DECRYPT,
    CKA_WRAP,
    CKA_UNWRAP,
    CKA_SIGN,
    CKA_SIGN_RECOVER,
    CKA_VERIFY,
    CKA_VERIFY_RECOVER,
    CKA_DERIVE,
    CKA_MODULUS,
    CKA_MODULUS_BITS,
    CKA_PUBLIC_EXPONENT,
    CKA_PRIVATE_EXPONENT,
    CKA_PRIME_1,
    CKA_PRIME_2,
    CKA_EXPONENT_1,
    CKA_EXPONENT_2,
    CKA_COEFFICIENT,
    CKA_VALUE_LEN,
    CKA_EXTRACTABLE,
    CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE,
    CKA_KEY_GEN_MECHANISM,
    CKA_MODIFIABLE,
    CKA_EC_PARAMS,
    CKA_EC_POINT,
    CKA_WRAP_WITH_TRUSTED,
    CKA_ALWAYS_AUTHENTICATE,
    CKA_CONTAINER_NAME,
    CKA_CONTAINER_KEY_INDEX,
};

// Two lowercase hex digits per byte, high nibble first: {0x0A, 0xF0} gives "0af0".
std::string HexOf(const Bytes& b)
{
    static const char kHex[] = "0123456789abcdef";
    std::string t;
    for (CK_BYTE c : b) {
        t += kHex[c >> 4];
        t += kHex[c & 15];
    }
    return t;
}

// What the object answers for each of kAllTypes, a word each: the type, the
// result and, when it was read, the value, all in hex.
std::vector<std::string> Answers(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h)
{
    // Reads each of kAllTypes with the two-call pattern and turns the outcome into one word. The
    // words come in kAllTypes order, so two objects' lists can be compared word by word. The
    // peer's readers split answers on whitespace, so a word must never contain a space.
    std::vector<std::string> words;
    for (CK_ATTRIBUTE_TYPE type : kAllTypes) {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        CK_RV rv = _C_GetAttributeValue(s, h, &a, 1);
        Bytes v;
        if (rv == CKR_OK) {
            v.resize(a.ulValueLen);
            a.pValue = v.data();
            rv = _C_GetAttributeValue(s, h, &a, 1);
            // The second call may report a shorter length than the first, so the value is cut to
            // the length it finally reports.
            v.resize(a.ulValueLen);
        }
        // A refused attribute's length is unavailable; any other is shown.
        std::string word = enginetest::Hex(type) + "=" + enginetest::Hex(rv);
        if (rv == CKR_OK)
            word += ":" + HexOf(v);
        else if (a.ulValueLen != CK_UNAVAILABLE_INFORMATION)
            word += "!" + enginetest::Hex(a.ulValueLen);
        words.push_back(word);
    }
    return words;
}

// The objects a search template finds.
std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE s, Tmpl t)
{
    // Collects handles in batches of 8 until a call returns none or fails, so a failure partway
    // through gives the handles found so far. A search whose Init was refused gives an empty list
    // and is never finalised.
    std::vector<CK_OBJECT_HANDLE> found;
    if (_C_FindObjectsInit(s, t.Get(), t.Count()) != CKR_OK)
        return found;
    CK_OBJECT_HANDLE h[8];
    CK_ULONG n = 0;
    while (_C_FindObjects(s, h, 8, &n) == CKR_OK && n != 0)
        found.insert(found.end(), h, h + n);
    _C_FindObjectsFinal(s);
    return found;
}

// A search template matching one class and one exact label.
Tmpl Which(CK_OBJECT_CLASS cls, const std::string& label)
{
    Tmpl t;
    t.ULong(CKA_CLASS, cls).Raw(CKA_LABEL, B(label));
    return t;
}

// The test program run again as a clean process: another application that
// opens the token after this one has written it and answers, for an object
// of a class and label, the words of Answers.
//   read CLASS LABEL     "<count found> <words of the first>"
//   quit                 finalises and ends
class Peer {
public:
    // In the child, the pipe ends are moved onto these fixed descriptor numbers, so the peer finds
    // its command and answer streams without being told where they are.
    static const int kIn = 3;
    static const int kOut = 4;
    // Carries the token's serial to the peer and marks a process as the peer.
    // ConformancePeer.Serve skips itself when the variable is absent.
    static constexpr const char* kVariable = "ZR_CONFORMANCE_PEER";

    // Opens two pipes and forks. The child moves its ends onto kIn and kOut, sets the serial
    // variable, arms a 240-second alarm so a stuck peer dies, and re-executes this test binary
    // running only ConformancePeer.Serve. If a pipe cannot be made, m_pid stays -1 and later calls
    // fail at once.
    explicit Peer(const std::string& serial)
    {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(toChild[0], kIn);
            dup2(fromChild[1], kOut);
            setenv(kVariable, serial.c_str(), 1);
            alarm(240);
            // Re-executing /proc/self/exe gives a process with none of this one's PKCS#11 state,
            // as a separate application would have.
            execl("/proc/self/exe", "p11_conformance_sim", "--gtest_filter=ConformancePeer.Serve",
                  static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit keeps the forked copy from running this
            // process's exit handlers or test teardown.
            _exit(127);
        }
        // The parent closes the child's ends, so a read sees end-of-file once the child has
        // exited.
        close(toChild[0]);
        close(fromChild[1]);
        m_out = toChild[1];
        m_in = fromChild[0];
    }

    // Ends as an application does; killed only when it hangs. Its exit status.
    int Quit()
    {
        // Sends quit, then checks every 10 ms for up to 1000 tries, about 10 seconds, for the
        // child to exit. A child still running after that is killed, reaped and reported as -1.
        // Otherwise the result is its exit status, or -1 when it did not exit normally. m_pid is
        // reset either way, so a second call sends nothing.
        int status = -1;
        if (m_pid > 0 && write(m_out, "quit\n", 5) == 5) {
            for (int i = 0; i < 1000; ++i) {
                if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;
                    break;
                }
                usleep(10000);
            }
        }
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ~Peer()
    {
        // Makes sure the child has ended and been reaped before its pipes are closed.
        Quit();
        close(m_out);
        close(m_in);
    }

    // Sends one command line and reads the answer a byte at a time up to the newline, waiting up
    // to 60 seconds for each byte. Failures come back as "WRITE", "TIMEOUT" or "EOF". The callers'
    // count check then fails and shows that text.
    std::string Ask(const std::string& command)
    {
        std::string line = command + "\n";
        if (write(m_out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "WRITE";
        std::string answer;
        for (;;) {
            struct pollfd p = {m_in, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0)
                return "TIMEOUT";
            char c;
            if (read(m_in, &c, 1) != 1)
                return "EOF";
            if (c == '\n')
                return answer;
            answer += c;
        }
    }

    // Runs in the child. The first command that needs the token initialises the library, waits for
    // the slot with the serial from the environment, opens a read-write session and logs in as the
    // user. If any step fails, it answers "start <rv>" and tries the whole start again on the next
    // command. Commands are read with >>, so a label containing a space would be cut at the space.
    static void Serve()
    {
        FILE* commands = fdopen(kIn, "r");
        char line[512];
        CK_SESSION_HANDLE s = 0;
        while (fgets(line, sizeof line, commands)) {
            std::istringstream words(line);
            std::string cmd, label;
            CK_ULONG cls = 0;
            // A line holding only "quit" leaves cls and label unread; quit needs neither.
            words >> cmd >> cls >> label;
            if (cmd == "quit")
                exit(_C_Finalize(nullptr) == CKR_OK ? 0 : 3);
            if (s == 0) {
                CK_BYTE pin[] = "12345678";
                CK_SLOT_ID slot = 0;
                if (_C_Initialize(nullptr) == CKR_OK)
                    slot = enginetest::WaitForSlot(getenv(kVariable));
                CK_RV rv = slot == 0 ? CKR_SLOT_ID_INVALID
                                     : _C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                                      nullptr, nullptr, &s);
                if (rv == CKR_OK)
                    rv = _C_Login(s, CKU_USER, pin, 8);
                // A user already logged in through another session counts as a successful start.
                if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
                    const std::string answer = "start " + enginetest::Hex(rv) + "\n";
                    if (write(kOut, answer.data(), answer.size()) < 0)
                        break;
                    // s goes back to 0, so the next command repeats the start instead of using a
                    // half-opened session.
                    s = 0;
                    continue;
                }
            }
            std::string answer;
            if (cmd == "read") {
                // Answers with the number of matches and then the words of the first match only. A
                // count other than 1 fails the reader before any words are compared.
                std::vector<CK_OBJECT_HANDLE> found = FindAll(s, Which(cls, label));
                answer = std::to_string(found.size());
                if (!found.empty())
                    for (const std::string& w : Answers(s, found[0]))
                        answer += " " + w;
            } else {
                answer = "unknown " + cmd;
            }
            answer += "\n";
            if (write(kOut, answer.data(), answer.size()) < 0)
                break;
        }
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
};

TEST(ConformancePeer, Serve)
{
    // In an ordinary run the variable is unset and this test only skips.
    if (getenv(Peer::kVariable) == nullptr)
        GTEST_SKIP() << "the peer process of the conformance tests";
    Peer::Serve();
    // Serve returns when its commands end or an answer cannot be written. _exit then ends the peer
    // with status 0 without gtest's summary or any exit handlers.
    _exit(0);
}

// One token object of every kind the token takes (a data object, an X.509
// certificate, an RSA and an SM2 key pair, every secret key type; generated
// and brought in) comes back with every attribute it had: in the next process
// that opens the token, and in this one once the token is plugged in again.
TEST_P(Conformance, TokenObjectsComeBack)
{
    // Family and process id in the tag keep these token labels apart from other runs, which
    // matters because the objects outlive this process.
    const std::string tag = std::string("tk") + GetParam() + std::to_string(getpid());
    // The class, label and Answers recorded just after each object was made; they are the baseline
    // both later checks compare against.
    struct Made {
        CK_OBJECT_CLASS cls;
        std::string label;
        std::vector<std::string> answers;
    };
    std::vector<Made> made;
    // Requires exactly one object with the class and label before recording it. An ASSERT inside
    // the lambda returns only from the lambda, so each call is wrapped in ASSERT_NO_FATAL_FAILURE
    // to stop the test too.
    auto keep = [&](CK_OBJECT_CLASS cls, const std::string& label) {
        std::vector<CK_OBJECT_HANDLE> h = FindAll(rw, Which(cls, label));
        ASSERT_EQ(h.size(), 1u) << label;
        made.push_back({cls, label, Answers(rw, h[0])});
    };

    // Generated keys first: a generation removes the token's uncertified
    // pairs of other identifiers.
    Tmpl genPub, genPrv;
    // Public and private halves share one label and differ only by class in the searches.
    genPub.Bool(CKA_TOKEN, true).ULong(CKA_MODULUS_BITS, 1024).Raw(CKA_LABEL, B(tag + "-gen"));
    genPrv.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Raw(CKA_LABEL, B(tag + "-gen"));
    CK_MECHANISM pairGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE genPubH = 0, genPrvH = 0;
    ASSERT_EQ(_C_GenerateKeyPair(rw, &pairGen, genPub.Get(), genPub.Count(), genPrv.Get(),
                                 genPrv.Count(), &genPubH, &genPrvH),
              kOk);
    ASSERT_NO_FATAL_FAILURE(keep(CKO_PUBLIC_KEY, tag + "-gen"));
    ASSERT_NO_FATAL_FAILURE(keep(CKO_PRIVATE_KEY, tag + "-gen"));
    // A token AES key generated sensitive and unextractable, with no length given, so the length
    // stored on the token is the one generated.
    Tmpl genSecret;
    genSecret.Bool(CKA_TOKEN, true)
        .Bool(CKA_SENSITIVE, true)
        .Bool(CKA_EXTRACTABLE, false)
        .Raw(CKA_LABEL, B(tag + "-gen-aes"));
    CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE genSecretH = 0;
    ASSERT_EQ(_C_GenerateKey(rw, &aesGen, genSecret.Get(), genSecret.Count(), &genSecretH), kOk);
    ASSERT_NO_FATAL_FAILURE(keep(CKO_SECRET_KEY, tag + "-gen-aes"));

    Tmpl data;
    data.ULong(CKA_CLASS, CKO_DATA)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Raw(CKA_LABEL, B(tag + "-data"))
        .Raw(CKA_APPLICATION, B("conformance"))
        .Raw(CKA_VALUE, B("data object value"));
    ASSERT_NE(Create(data), 0u);
    ASSERT_NO_FATAL_FAILURE(keep(CKO_DATA, tag + "-data"));

    Tmpl cert;
    cert.ULong(CKA_CLASS, CKO_CERTIFICATE)
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Raw(CKA_LABEL, B(tag + "-cert"))
        .Raw(CKA_ID, B(tag + "-cert-id"))
        .Raw(CKA_VALUE, enginetest::SelfSigned());
    ASSERT_NE(Create(cert), 0u);
    ASSERT_NO_FATAL_FAILURE(keep(CKO_CERTIFICATE, tag + "-cert"));

    std::string error;
    signtest::Pkey rsa = signtest::NewRsaKey(1024);
    ASSERT_TRUE(rsa);
    // The RSA and SM2 pairs are made with OpenSSL and brought in, so the token holds imported
    // pairs beside the generated one.
    const signtest::KeyPair rsaPair = signtest::ImportRsaPair(rw, rsa.get(), tag + "-rsa", &error);
    ASSERT_NE(rsaPair.prv, 0u) << error;
    ASSERT_NO_FATAL_FAILURE(keep(CKO_PUBLIC_KEY, tag + "-rsa"));
    ASSERT_NO_FATAL_FAILURE(keep(CKO_PRIVATE_KEY, tag + "-rsa"));
    signtest::Pkey sm2 = signtest::NewSm2Key();
    ASSERT_TRUE(sm2);
    const signtest::KeyPair sm2Pair = signtest::ImportSm2Pair(rw, sm2.get(), tag + "-sm2", &error);
    ASSERT_NE(sm2Pair.prv, 0u) << error;
    ASSERT_NO_FATAL_FAILURE(keep(CKO_PUBLIC_KEY, tag + "-sm2"));
    ASSERT_NO_FATAL_FAILURE(keep(CKO_PRIVATE_KEY, tag + "-sm2"));

    struct Kind {
        CK_KEY_TYPE type;
        size_t len;
    } kinds[] = {{CKK_GENERIC_SECRET, 20},
                 {CKK_RC2, 16},
                 {CKK_RC4, 16},
                 {CKK_DES, 8},
                 {CKK_DES3, 24},
                 {CKK_AES, 16},
                 {CKK_SM4, 16},
                 {CKK_SSF33, 16},
                 {CKK_SCB2, 16}};
    for (const Kind& k : kinds) {
        const std::string label = tag + "-" + enginetest::Hex(k.type);
        Tmpl t = Secret(k.type, Bytes(k.len, 0x5A), true);
        t.Raw(CKA_LABEL, B(label)).Bool(CKA_PRIVATE, true).Bool(CKA_ENCRYPT, true);
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = _C_CreateObject(rw, t.Get(), t.Count(), &h);
        if ((k.type == CKK_SSF33 || k.type == CKK_SCB2) && rv == CKR_DEVICE_ERROR)
            continue;  // a token without that cipher takes no such key
        ASSERT_EQ(rv, kOk) << std::hex << k.type;
        ASSERT_NO_FATAL_FAILURE(keep(CKO_SECRET_KEY, label));
    }

    // Another application, started after the objects were written.
    CK_TOKEN_INFO info;
    // The serial, read as a 16-byte field, names the token both for the peer and for the replug
    // below.
    ASSERT_EQ(_C_GetTokenInfo(slot, &info), kOk);
    const std::string serial = enginetest::Field(info.serialNumber, 16);
    {
        Peer peer(serial);
        for (const Made& m : made) {
            SCOPED_TRACE(m.label + " class " + std::to_string(m.cls) + " in the next process");
            // The answer is split on whitespace: first the count, then each word compared in
            // kAllTypes order with the recorded one.
            std::istringstream answer(peer.Ask("read " + std::to_string(m.cls) + " " + m.label));
            std::string count, word;
            answer >> count;
            ASSERT_EQ(count, "1") << answer.str();
            for (const std::string& want : m.answers) {
                answer >> word;
                EXPECT_EQ(word, want);
            }
        }
        EXPECT_EQ(peer.Quit(), 0);
    }

    // The slot holds what the token holds once it is plugged in again.
    ASSERT_EQ(s_sim->Ctl({"unplug", serial}), 0);
    for (int i = 0; i < 500 && _C_GetTokenInfo(slot, &info) == CKR_OK; ++i)
        usleep(20000);
    // Plugs a token of the same family and serial back in. The slot number may change, so it is
    // looked up again, and a new session is opened and logged in because the old one went with the
    // token.
    ASSERT_EQ(s_sim->Ctl({"plug", "--family", GetParam(), "--serial", serial}), 0);
    slot = enginetest::WaitForSlot(serial);
    ASSERT_NE(slot, 0u);
    ASSERT_EQ(Open(true, &rw), kOk);
    ASSERT_EQ(Login(rw), kOk);
    for (const Made& m : made) {
        SCOPED_TRACE(m.label + " class " + std::to_string(m.cls) + " plugged in again");
        std::vector<CK_OBJECT_HANDLE> h = FindAll(rw, Which(m.cls, m.label));
        ASSERT_EQ(h.size(), 1u) << "not found on the token";
        EXPECT_EQ(Answers(rw, h[0]), m.answers);
    }
    // Removes every object carrying one of the recorded labels, so a duplicate would be cleaned up
    // too.
    for (const Made& m : made)
        for (CK_OBJECT_HANDLE h : FindAll(rw, Which(m.cls, m.label)))
            EXPECT_EQ(_C_DestroyObject(rw, h), kOk) << m.label;
}

// OpenSSL's name of a registered cipher mechanism, for the oracle; empty
// where OpenSSL has none (the token's own ciphers).
std::string OracleName(const CipherMechanism& m)
{
    // Maps a registry row to an OpenSSL cipher name: a base name per key type plus "-CBC" for CBC
    // and "-ECB" for any other mode. DES3 in CBC gives "DES-EDE3-CBC". RC4 is a stream cipher and
    // takes no mode. AES is named for a 128-bit key. Key types not listed here give "".
    const char* base = nullptr;
    switch (m.keyType) {
    case CKK_DES:
        base = "DES";
        break;
    case CKK_DES3:
        base = "DES-EDE3";
        break;
    case CKK_AES:
        base = "AES-128";
        break;
    case CKK_SM4:
        base = "SM4";
        break;
    case CKK_RC2:
        base = "RC2";
        break;
    case CKK_RC4:
        return "RC4";
    default:
        return "";
    }
    return std::string(base) + (m.mode == CipherMode::kCbc ? "-CBC" : "-ECB");
}

// OpenSSL's result, in a context of its own with the legacy ciphers; empty
// when it lacks the cipher.
Bytes Oracle(const CipherMechanism& m, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    // A library context of its own, made once, with the legacy provider beside the default one.
    // DES, RC2 and RC4 can then be fetched without changing OpenSSL's default context.
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "legacy");
        OSSL_PROVIDER_load(c, "default");
        return c;
    }();
    const std::string name = OracleName(m);
    // Fetching returns null when the providers lack the cipher, and that gives an empty result
    // too.
    EVP_CIPHER* cipher = name.empty() ? nullptr : EVP_CIPHER_fetch(ctx, name.c_str(), nullptr);
    if (cipher == nullptr)
        return Bytes();
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // Room for the input plus a padding block.
    Bytes out(in.size() + 32);
    int n = 0, tail = 0;
    // The first Init names the cipher without a key, so the key length and RC2's effective bits
    // can be set before the key is given.
    bool ok = EVP_CipherInit_ex2(c, cipher, nullptr, nullptr, 1, nullptr) == 1;
    // RC2's effective bits are the key's own bits here; RC2 and RC4 keys
    // are shorter than OpenSSL's default length.
    if (ok && (m.keyType == CKK_RC2 || m.keyType == CKK_RC4))
        ok = EVP_CIPHER_CTX_set_key_length(c, static_cast<int>(key.size())) == 1;
    // The effective bits are the key's length in bits: a 16-byte RC2 key gives 128. The test gives
    // the token that same value in the mechanism parameter.
    if (ok && m.keyType == CKK_RC2)
        ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_SET_RC2_KEY_BITS, static_cast<int>(key.size() * 8),
                                 nullptr) == 1;
    // The second Init gives the key and the IV, with none for ECB. Padding follows the row: a
    // padded row encrypts 48 bytes to 64 with AES or 56 with DES, since a whole-block input gains
    // one full block of padding.
    ok = ok &&
         EVP_CipherInit_ex2(c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), 1, nullptr) ==
             1 &&
         EVP_CIPHER_CTX_set_padding(c, m.padded ? 1 : 0) == 1 &&
         EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_CipherFinal_ex(c, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher);
    // Any failed step gives an empty result, which the test treats as OpenSSL lacking the cipher.
    if (!ok)
        return Bytes();
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

bool Listed(const std::vector<CK_MECHANISM_TYPE>& list, CK_MECHANISM_TYPE m)
{
    return std::find(list.begin(), list.end(), m) != list.end();
}

// Every row of the key registry against the token and the engine: the
// mechanism list shows each mechanism where its row says (or the row says
// why not), a token key of each type comes back in the next process, and
// each mechanism's cipher gives OpenSSL's result where OpenSSL has the
// cipher, and its data back everywhere.
TEST_P(Conformance, RegistryRowsAgree)
{
    // Family "35" is the one whose rows listed by family are expected to appear.
    const bool k5k = std::string(GetParam()) == "35";
    CK_ULONG count = 0;
    // The first call gives the count and the second fills the list. The list is cut to the count
    // the second call returns.
    ASSERT_EQ(_C_GetMechanismList(slot, nullptr, &count), kOk);
    std::vector<CK_MECHANISM_TYPE> list(count);
    ASSERT_EQ(_C_GetMechanismList(slot, list.data(), &count), kOk);
    list.resize(count);
    // The probed families show as their key generation does.
    const bool ssf33 = Listed(list, CKM_SSF33_KEY_GEN);
    const bool scb2 = Listed(list, CKM_SCB2_KEY_GEN);
    // Turns a row's listing rule into whether the mechanism must appear. Probed families follow
    // their key generation, kScb2Family follows the family alone, and any other rule expects it
    // absent.
    auto expectListed = [&](MechanismListing where) {
        switch (where) {
        case MechanismListing::kAllTokens:
            return true;
        case MechanismListing::kSsf33Probe:
            return ssf33;
        case MechanismListing::kScb2Probe:
            return scb2;
        case MechanismListing::kScb2Family:
            return k5k;
        default:
            return false;
        }
    };

    size_t nTypes = 0, nMechs = 0;
    const SymmetricKeyType* types = SymmetricKeyTypes(&nTypes);
    const CipherMechanism* mechs = CipherMechanisms(&nMechs);
    const std::string tag = std::string("reg") + GetParam() + std::to_string(getpid());
    std::vector<std::pair<std::string, std::vector<std::string>>> made;
    // Key type to its token key handle and value, only for types whose key the token took.
    // Mechanisms of other types are skipped below.
    std::map<CK_KEY_TYPE, std::pair<CK_OBJECT_HANDLE, Bytes>> keys;
    for (size_t i = 0; i < nTypes; ++i) {
        const SymmetricKeyType& t = types[i];
        SCOPED_TRACE(t.objName);
        EXPECT_EQ(Listed(list, t.keyGen), expectListed(t.keyGenListing));
        // The key gets its type's default generated length, filled with bytes 0x31 + 7·b: 0x31,
        // 0x38, 0x3F, and so on. This gives a key whose bytes differ from position to position.
        Bytes value(t.genDefaultLen);
        for (size_t b = 0; b < value.size(); ++b)
            value[b] = static_cast<CK_BYTE>(0x31 + 7 * b);
        const std::string label = tag + "-" + enginetest::Hex(t.keyType);
        Tmpl tmpl = Secret(t.keyType, value, true);
        tmpl.Raw(CKA_LABEL, B(label)).Bool(CKA_PRIVATE, true);
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = _C_CreateObject(rw, tmpl.Get(), tmpl.Count(), &h);
        // A key only the token computes is taken where the token lists it.
        if (t.tokenCipher && !Listed(list, t.keyGen)) {
            EXPECT_EQ(rv, static_cast<CK_RV>(CKR_DEVICE_ERROR));
            continue;
        }
        // Apart from token-only ciphers that are not listed, every registry key type must be
        // taken.
        ASSERT_EQ(rv, kOk);
        EXPECT_EQ(Number(h, CKA_KEY_TYPE), t.keyType);
        // The key's answers are recorded here so the peer can compare them later.
        made.push_back({label, Answers(rw, h)});
        keys[t.keyType] = {h, value};
    }

    for (size_t i = 0; i < nMechs; ++i) {
        const CipherMechanism& m = mechs[i];
        SCOPED_TRACE(testing::Message() << "mechanism " << std::hex << m.mechanism);
        const bool listed = Listed(list, m.mechanism);
        // On a mismatch the row's own reason for not listing the mechanism is printed.
        EXPECT_EQ(listed, expectListed(m.listing)) << (m.notListedWhy ? m.notListedWhy : "");
        // A listed mechanism must advertise both encryption and decryption.
        if (listed) {
            CK_MECHANISM_INFO info;
            ASSERT_EQ(_C_GetMechanismInfo(slot, m.mechanism, &info), kOk);
            EXPECT_EQ(info.flags & (CKF_ENCRYPT | CKF_DECRYPT),
                      static_cast<CK_FLAGS>(CKF_ENCRYPT | CKF_DECRYPT));
        }
        auto key = keys.find(m.keyType);
        if (key == keys.end())
            continue;  // the token takes no key of it (checked above)
        const SymmetricKeyType& t = *FindKeyType(m.keyType);
        // 48 bytes, 1, 6, 11 and so on, are three 16-byte or six 8-byte blocks, so unpadded ECB
        // and CBC take them whole.
        Bytes data(48);
        for (size_t b = 0; b < data.size(); ++b)
            data[b] = static_cast<CK_BYTE>(b * 5 + 1);
        Bytes param, iv;
        if (m.keyType == CKK_RC2) {
            // RC2's parameter begins with its effective bits as a CK_ULONG, the key length times
            // 8, matching what the oracle sets.
            param = ULongBytes(key->second.second.size() * 8);  // effective bits
        }
        if (m.mode == CipherMode::kCbc) {
            iv.assign(t.blockSize, 0);
            for (size_t b = 0; b < iv.size(); ++b)
                iv[b] = static_cast<CK_BYTE>(0xA0 + b);
            // The IV is placed at the row's offset: the parameter is cut or zero-filled to
            // m.ivOffset first, so with an offset of 0 the parameter is the IV alone.
            param.resize(m.ivOffset);
            param.insert(param.end(), iv.begin(), iv.end());
        }
        // A mechanism without parameters passes a null pointer and length 0.
        CK_MECHANISM mech = {m.mechanism, param.empty() ? nullptr : param.data(), param.size()};
        ASSERT_EQ(_C_EncryptInit(rw, &mech, key->second.first), kOk);
        Bytes cipher(data.size() + 32);
        CK_ULONG len = cipher.size();
        ASSERT_EQ(_C_Encrypt(rw, data.data(), data.size(), cipher.data(), &len), kOk);
        cipher.resize(len);
        // Unpadded output is exactly 48 bytes. Padded output is one more whole block, since 48 is
        // already a whole number of blocks.
        EXPECT_EQ(cipher.size(), data.size() + (m.padded ? t.blockSize : 0));
        // The first 16 ciphertext bytes must differ from the input, which catches a mechanism that
        // passes data through unchanged.
        EXPECT_NE(Bytes(cipher.begin(), cipher.begin() + 16),
                  Bytes(data.begin(), data.begin() + 16));
        const Bytes want = Oracle(m, key->second.second, iv, data);
        // When OpenSSL has a name for the cipher, an empty oracle result is a failure rather than
        // a silent skip.
        if (!OracleName(m).empty()) {
            EXPECT_FALSE(want.empty()) << "OpenSSL has no " << OracleName(m);
        }
        if (!want.empty()) {
            EXPECT_EQ(cipher, want) << OracleName(m);
        }
        // Every mechanism, including those with no oracle, must decrypt its own output back to the
        // 48 bytes.
        ASSERT_EQ(_C_DecryptInit(rw, &mech, key->second.first), kOk);
        Bytes back(cipher.size());
        len = back.size();
        ASSERT_EQ(_C_Decrypt(rw, cipher.data(), cipher.size(), back.data(), &len), kOk);
        back.resize(len);
        EXPECT_EQ(back, data);
    }

    // Another application reads every key back as it was written.
    CK_TOKEN_INFO info;
    ASSERT_EQ(_C_GetTokenInfo(slot, &info), kOk);
    {
        Peer peer(enginetest::Field(info.serialNumber, 16));
        for (const auto& m : made) {
            SCOPED_TRACE(m.first + " in the next process");
            // All the keys were secret keys, so the peer searches that class by each recorded
            // label.
            std::istringstream answer(
                peer.Ask("read " + std::to_string(CKO_SECRET_KEY) + " " + m.first));
            std::string found, word;
            answer >> found;
            ASSERT_EQ(found, "1") << answer.str();
            for (const std::string& want : m.second) {
                answer >> word;
                EXPECT_EQ(word, want);
            }
        }
        EXPECT_EQ(peer.Quit(), 0);
    }
    for (const auto& k : keys)
        EXPECT_EQ(_C_DestroyObject(rw, k.second.first), kOk);
}

// A session RSA key signs on the host the block it is given: a raw value
// gets its leading zeros (OpenSSL's raw public operation gives it back), a
// PKCS#1 block must be the whole modulus; no value, and the hash-and-sign
// it cannot make, are answered with an error an application can act on.
TEST_P(Conformance, SessionRsaKeysSignWhatTheyCan)
{
    // The private key is made from FixedRsa, so the host can check the signature with the same
    // key's public half.
    const CK_OBJECT_HANDLE prv = Create(Key(CKO_PRIVATE_KEY, CKK_RSA, false));
    ASSERT_NE(prv, 0u);
    const Bytes value = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    // Each row gives the expected results of SignInit and of Sign. Every Init is expected to
    // succeed; the failures come at Sign.
    struct Case {
        const char* what;
        CK_MECHANISM_TYPE mech;
        Bytes data;
        CK_RV init, sign;
    } cases[] = {
        {"SHA-256 hash-and-sign", CKM_SHA256_RSA_PKCS, value, kOk, CKR_DATA_LEN_RANGE},
        {"raw, 10 bytes", CKM_RSA_X_509, value, kOk, kOk},
        {"raw, no value", CKM_RSA_X_509, Bytes(), kOk, CKR_DATA_LEN_RANGE},
        {"raw, longer than the modulus", CKM_RSA_X_509, Bytes(129, 0x01), kOk, CKR_DATA_LEN_RANGE},
        {"PKCS#1, 10 bytes", CKM_RSA_PKCS, value, kOk, CKR_DATA_LEN_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CK_MECHANISM m = {c.mech, nullptr, 0};
        ASSERT_EQ(_C_SignInit(rw, &m, prv), c.init);
        if (c.init != kOk)
            continue;
        Bytes sig(128);
        CK_ULONG len = sig.size();
        // A mutable copy, because Sign takes a non-const pointer. For the empty row, data() may be
        // null with length 0.
        Bytes data = c.data;
        ASSERT_EQ(_C_Sign(rw, data.data(), data.size(), sig.data(), &len), c.sign);
        if (c.sign != kOk)
            continue;
        // A successful raw signature fills the whole 128-byte modulus.
        ASSERT_EQ(len, 128u);
        // OpenSSL's raw public operation on the same key opens the signature. It must give the
        // data left-padded with zeros to 128 bytes: for the 10-byte row, 118 zeros then 01 through
        // 0A.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, FixedRsa(), nullptr);
        Bytes opened(128);
        size_t openedLen = opened.size();
        ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
        ASSERT_EQ(EVP_PKEY_verify_recover(ctx, opened.data(), &openedLen, sig.data(), len), 1);
        EVP_PKEY_CTX_free(ctx);
        Bytes want(128 - data.size(), 0);
        want.insert(want.end(), data.begin(), data.end());
        EXPECT_EQ(Bytes(opened.begin(), opened.begin() + openedLen), want);
    }
    EXPECT_EQ(_C_DestroyObject(rw, prv), kOk);
}

// Each Conformance test runs for family "15" and family "35"; the string also goes into labels and
// the replug command.
INSTANTIATE_TEST_SUITE_P(Families, Conformance, ::testing::Values("15", "35"));

}  // namespace
