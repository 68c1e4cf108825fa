// Software secret keys: templates, key preparation and the ciphers against
// OpenSSL as the oracle.
#include "objects_test_util.h"
#include "obj_3des.h"
#include "obj_aes.h"
#include "obj_des.h"
#include "obj_generalKey.h"
#include "obj_rc2.h"
#include "obj_rc4.h"
#include "obj_sm4.h"

#include <gtest/gtest.h>
#include <mbedtls/arc4.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <functional>
#include <memory>

using namespace objtest;

namespace {

// Fills n bytes from OpenSSL's random generator; a failed draw is recorded as a non-fatal failure
// and the buffer is returned anyway, so the calling test goes on.
Bytes Random(size_t n)
{
    Bytes b(n);
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
    return b;
}

// OpenSSL's cipher by name, without padding; DES, RC2 and RC4 live in the
// legacy provider.
Bytes Ossl(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc,
           int rc2Bits = 0)
{
    // Static, so each provider is loaded once per process. Once the legacy provider is loaded
    // explicitly, OpenSSL no longer loads the default one on its own, so the default provider must
    // be loaded too, or AES and SM4 would not be found.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    EXPECT_NE(legacy, nullptr);
    EXPECT_NE(deflt, nullptr);
    // A cipher name that no loaded provider knows gives an empty result here and fails the
    // comparison with the key object's output.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(cipher, nullptr) << name;
    if (cipher == nullptr)
        return Bytes();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The first init gives only the cipher and direction, with no key. This lets the key length
    // and RC2 effective bits be set before the key schedule is built by the second init below.
    EXPECT_EQ(EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc ? 1 : 0, nullptr), 1);
    // RC2 and RC4 take the key length from the raw key, for example 5 bytes for a 40-bit RC2 key.
    // For fixed-length ciphers this succeeds only when the size matches.
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())), 1);
    if (rc2Bits != 0) {
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr), 1);
    }
    EXPECT_EQ(EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                 enc ? 1 : 0, nullptr),
              1);
    // With padding off, the output is exactly as long as the input. The callers pass whole blocks
    // for the block ciphers.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // The 32 spare bytes are headroom for the final call. The result is trimmed to what Update and
    // Final wrote together.
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n1, &n2), 1);
    out.resize(n1 + n2);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

// Builds a key under handle 1 with its default template. A null value leaves CKA_VALUE unset,
// which the SM4 test uses to prepare a key that has no value.
template <class Key>
std::unique_ptr<Key> MakeKey(const Bytes* value)
{
    auto key = std::make_unique<Key>(1);
    EXPECT_EQ(key->LoadDefaultTemplate(), CKR_OK);
    if (value != nullptr) {
        EXPECT_EQ(key->SetAttr(CKA_VALUE, value->data(), value->size()), CKR_OK);
    }
    return key;
}

// Each key class is checked for its name, the never-stored attributes that exist straight after
// construction, and the values its default template gives.
TEST(SecretKeys, NamesAndDefaultTemplates)
{
    struct Case {
        std::function<CSecretKeyObj*()> make;
        const char* name;
        CK_KEY_TYPE keyType;
        CK_BBOOL derive;
    };
    const Case cases[] = {
        {[] { return new CDESKeyObj(1); }, "DES Object", CKK_DES, CK_FALSE},
        {[] { return new C3DESKeyObj(1); }, "3DES Object", CKK_DES3, CK_FALSE},
        {[] { return new CAESKeyObj(1); }, "AES Object", CKK_AES, CK_FALSE},
        {[] { return new CRC2KeyObj(1); }, "RC2 Object", CKK_RC2, CK_FALSE},
        {[] { return new CRC4KeyObj(1); }, "RC4 Object", CKK_RC4, CK_FALSE},
        {[] { return new CGenericSKObj(1); }, "General Secret Object", CKK_GENERIC_SECRET, CK_TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CSecretKeyObj> key(c.make());
        EXPECT_EQ(key->GetObjName(), c.name);
        // Never-stored attributes exist from construction on.
        ASSERT_NE(key->FindAttr(CKA_WRAP_WITH_TRUSTED), nullptr);
        // CKA_WRAP_WITH_TRUSTED holds a single byte, read here as CK_FALSE before any template is
        // loaded.
        EXPECT_EQ(key->FindAttr(CKA_WRAP_WITH_TRUSTED)->BYTEValue(), CK_FALSE);
        for (CK_ATTRIBUTE_TYPE t : {CKA_UNWRAP_TEMPLATE, CKA_WRAP_TEMPLATE, CKA_CHECK_VALUE}) {
            ASSERT_NE(key->FindAttr(t), nullptr) << t;
            EXPECT_EQ(key->FindAttr(t)->Length(), 0u) << t;
        }
        // Loading the template only after the checks above shows the never-stored attributes come
        // from the constructor.
        ASSERT_EQ(key->LoadDefaultTemplate(), CKR_OK);

        CK_ULONG cls = 0, kt = 0;
        // Each flag starts at 9, a value that is neither CK_TRUE nor CK_FALSE, so a flag that
        // GetAttrVal leaves unwritten fails its check.
        CK_BBOOL tok = 9, priv = 9, derive = 9, enc = 9, dec = 9, sens = 9, extr = 9, mod = 9;
        CK_ATTRIBUTE get[] = {
            {CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &kt, sizeof(kt)},
            {CKA_TOKEN, &tok, 1},           {CKA_PRIVATE, &priv, 1},
            {CKA_DERIVE, &derive, 1},       {CKA_ENCRYPT, &enc, 1},
            {CKA_DECRYPT, &dec, 1},         {CKA_SENSITIVE, &sens, 1},
            {CKA_EXTRACTABLE, &extr, 1},    {CKA_MODIFIABLE, &mod, 1},
            {CKA_VALUE, nullptr, 0},        {CKA_VALUE_LEN, nullptr, 0},
        };
        // CKA_VALUE and CKA_VALUE_LEN are queried with a null buffer, so only their lengths come
        // back.
        ASSERT_EQ(key->GetAttrVal(get, sizeof(get) / sizeof(get[0])), CKR_OK);
        EXPECT_EQ(cls, CKO_SECRET_KEY);
        EXPECT_EQ(kt, c.keyType);
        EXPECT_EQ(tok, CK_FALSE);
        EXPECT_EQ(priv, CK_TRUE);
        EXPECT_EQ(derive, c.derive);
        // The flags are set up so that a generic secret defaults to derive only, and the cipher
        // keys default to encrypt and decrypt without derive.
        EXPECT_EQ(enc, !c.derive);
        EXPECT_EQ(dec, !c.derive);
        EXPECT_EQ(sens, CK_FALSE);
        EXPECT_EQ(extr, CK_TRUE);
        EXPECT_EQ(mod, CK_TRUE);
        // Entry 10 is CKA_VALUE; a length of 0 means the default template carries an empty value.
        EXPECT_EQ(get[10].ulValueLen, 0u);
        EXPECT_EQ(key->FindAttr(CKA_CLASS)->Length(), 8u);
        EXPECT_TRUE(key->IsPrivate());
        EXPECT_FALSE(key->IsOnToken());

        // 23 stored attributes: the never-stored ones do not count.
        CP11ObjBase all(1);
        // A bare CP11ObjBase has no attributes to compare, so every key must match it.
        EXPECT_TRUE(key->Match(all));
        int stored = 0;
        // The scan stops at 0x300. CKA_WRAP_TEMPLATE and CKA_UNWRAP_TEMPLATE carry the PKCS#11
        // array-attribute flag, so they lie above that bound and the loop never counts them.
        for (CK_ATTRIBUTE_TYPE t = 0; t < 0x300; ++t)
            if (key->FindAttr(t) != nullptr && t != CKA_WRAP_WITH_TRUSTED && t != CKA_CHECK_VALUE)
                ++stored;
        EXPECT_EQ(stored, 23);
    }
}

TEST(SecretKeys, UpdateInternalKeyTable)
{
    // A case with kNoValue skips both the template and the value. This shows which check
    // UpdateInternalKey makes first.
    const int kNoValue = -1;
    // kNullParam gives the mechanism a null pParameter with length 0, as opposed to an empty
    // buffer.
    const CK_ULONG kNullParam = ~0UL;
    struct Case {
        const char* name;
        std::function<CSecretKeyObj*()> make;
        bool nullMechanism;
        CK_MECHANISM_TYPE mech;
        CK_ULONG paramLen;
        int valueLen;
        CK_RV rv;
    };
    auto des = [] { return new CDESKeyObj(1); };
    auto des3 = [] { return new C3DESKeyObj(1); };
    auto aes = [] { return new CAESKeyObj(1); };
    auto rc2 = [] { return new CRC2KeyObj(1); };
    auto rc4 = [] { return new CRC4KeyObj(1); };
    auto gen = [] { return new CGenericSKObj(1); };
    // Two cases show the order of checks. "AES mechanism before value" has no value but a 15-byte
    // CBC parameter and gets CKR_MECHANISM_INVALID, so AES checks the mechanism first. "RC2 value
    // before parameter" has no value and a null parameter and gets CKR_TEMPLATE_INCOMPLETE, so RC2
    // checks the value first.
    const Case cases[] = {
        {"DES prepared for a MAC", des, false, CKM_DES_MAC, kNullParam, 8, CKR_OK},
        {"DES without mechanism", des, true, 0, 0, 8, CKR_ARGUMENTS_BAD},
        {"DES without value", des, false, CKM_DES_ECB, kNullParam, kNoValue,
         CKR_TEMPLATE_INCOMPLETE},
        {"DES 7-byte value", des, false, CKM_DES_ECB, kNullParam, 7, CKR_KEY_SIZE_RANGE},
        {"DES empty value", des, false, CKM_DES_ECB, kNullParam, 0, CKR_KEY_SIZE_RANGE},
        {"3DES 24 bytes", des3, false, CKM_DES3_CBC, 8, 24, CKR_OK},
        {"3DES 16 bytes", des3, false, CKM_DES3_ECB, kNullParam, 16, CKR_KEY_SIZE_RANGE},
        {"3DES without value", des3, false, CKM_DES3_ECB, kNullParam, kNoValue,
         CKR_TEMPLATE_INCOMPLETE},
        {"AES ECB without parameter", aes, false, CKM_AES_ECB, kNullParam, 16, CKR_OK},
        {"AES CBC 15-byte parameter", aes, false, CKM_AES_CBC, 15, 16, CKR_MECHANISM_INVALID},
        {"AES CBC without parameter", aes, false, CKM_AES_CBC, kNullParam, 16,
         CKR_MECHANISM_INVALID},
        {"AES CBC 256-bit key", aes, false, CKM_AES_CBC, 16, 32, CKR_OK},
        {"AES CBC_PAD 192-bit key", aes, false, CKM_AES_CBC_PAD, 16, 24, CKR_OK},
        {"AES other mechanism", aes, false, CKM_AES_MAC, kNullParam, 16, CKR_MECHANISM_INVALID},
        {"AES mechanism before value", aes, false, CKM_AES_CBC, 15, kNoValue,
         CKR_MECHANISM_INVALID},
        {"AES without value", aes, false, CKM_AES_ECB, kNullParam, kNoValue,
         CKR_TEMPLATE_INCOMPLETE},
        {"AES 20-byte value", aes, false, CKM_AES_ECB, kNullParam, 20, CKR_KEY_SIZE_RANGE},
        {"AES without mechanism", aes, true, 0, 0, 16, CKR_ARGUMENTS_BAD},
        {"RC2 CBC 8-byte parameter", rc2, false, CKM_RC2_CBC, 8, 16, CKR_MECHANISM_PARAM_INVALID},
        {"RC2 value before parameter", rc2, false, CKM_RC2_CBC, kNullParam, kNoValue,
         CKR_TEMPLATE_INCOMPLETE},
        {"RC2 without parameter", rc2, false, CKM_RC2_ECB, kNullParam, 16,
         CKR_MECHANISM_PARAM_INVALID},
        {"RC2 ECB", rc2, false, CKM_RC2_ECB, 8, 16, CKR_OK},
        {"RC2 ECB 4-byte parameter", rc2, false, CKM_RC2_ECB, 4, 16, CKR_MECHANISM_PARAM_INVALID},
        {"RC2 CBC", rc2, false, CKM_RC2_CBC, 16, 5, CKR_OK},
        {"RC2 CBC_PAD", rc2, false, CKM_RC2_CBC_PAD, 16, 128, CKR_OK},
        {"RC2 other mechanism", rc2, false, CKM_RC2_MAC, 16, 16, CKR_MECHANISM_INVALID},
        {"RC2 empty value", rc2, false, CKM_RC2_ECB, 8, 0, CKR_KEY_SIZE_RANGE},
        {"RC2 129-byte value", rc2, false, CKM_RC2_ECB, 8, 129, CKR_KEY_SIZE_RANGE},
        {"RC2 without mechanism", rc2, true, 0, 0, 16, CKR_ARGUMENTS_BAD},
        {"RC4 any length", rc4, false, CKM_RC4, kNullParam, 5, CKR_OK},
        {"RC4 empty value", rc4, false, CKM_RC4, kNullParam, 0, CKR_KEY_SIZE_RANGE},
        {"RC4 without value", rc4, false, CKM_RC4, kNullParam, kNoValue, CKR_TEMPLATE_INCOMPLETE},
        {"RC4 without mechanism", rc4, true, 0, 0, 5, CKR_ARGUMENTS_BAD},
        {"generic secret without mechanism", gen, true, 0, 0, 10, CKR_OK},
        {"generic secret with a mechanism", gen, false, CKM_SHA_1_HMAC, kNullParam, 10,
         CKR_ARGUMENTS_BAD},
        {"generic secret without value", gen, true, 0, 0, kNoValue, CKR_TEMPLATE_INCOMPLETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CSecretKeyObj> key(c.make());
        if (c.valueLen != kNoValue) {
            ASSERT_EQ(key->LoadDefaultTemplate(), CKR_OK);
            Bytes v = Random(static_cast<size_t>(c.valueLen));
            ASSERT_EQ(key->SetAttr(CKA_VALUE, v.data(), v.size()), CKR_OK);
        }
        // The parameter is zero-filled at the case's length. An 8-byte RC2 ECB parameter is
        // accepted, while 4 bytes, or 8 bytes for CBC, is refused.
        Bytes param(c.paramLen == kNullParam ? 0 : c.paramLen, 0);
        if (!param.empty())
            param[0] = 64;  // effective bits of an RC2 parameter
        CK_MECHANISM m = {c.mech, c.paramLen == kNullParam ? nullptr : param.data(),
                          c.paramLen == kNullParam ? 0 : c.paramLen};
        // For a generic secret, only a null mechanism succeeds. Any real mechanism, even an HMAC
        // one, gives CKR_ARGUMENTS_BAD.
        EXPECT_EQ(key->UpdateInternalKey(c.nullMechanism ? nullptr : &m), c.rv);
    }
}

TEST(SecretKeys, GetBlockSizeTable)
{
    struct Case {
        std::function<CSecretKeyObj*()> make;
        CK_MECHANISM_TYPE mech;
        CK_RV rv;
        CK_ULONG size;
    };
    // The ECB and CBC modes report their cipher block size. The OFB, CFB and RC4 stream modes
    // report 1. A MAC mechanism is refused, and a generic secret returns a general error.
    const Case cases[] = {
        {[] { return new CDESKeyObj(1); }, CKM_DES_ECB, CKR_OK, 8},
        {[] { return new CDESKeyObj(1); }, CKM_DES_CBC, CKR_OK, 8},
        {[] { return new CDESKeyObj(1); }, CKM_DES_CBC_PAD, CKR_OK, 8},
        {[] { return new CDESKeyObj(1); }, CKM_DES_OFB64, CKR_OK, 1},
        {[] { return new CDESKeyObj(1); }, CKM_DES_OFB8, CKR_OK, 1},
        {[] { return new CDESKeyObj(1); }, CKM_DES_CFB64, CKR_OK, 1},
        {[] { return new CDESKeyObj(1); }, CKM_DES_CFB8, CKR_OK, 1},
        {[] { return new CDESKeyObj(1); }, CKM_DES_MAC, CKR_MECHANISM_INVALID, 0},
        {[] { return new C3DESKeyObj(1); }, CKM_DES3_CBC, CKR_OK, 8},
        {[] { return new CAESKeyObj(1); }, CKM_AES_CBC_PAD, CKR_OK, 16},
        {[] { return new CRC2KeyObj(1); }, CKM_RC2_ECB, CKR_OK, 8},
        {[] { return new CRC4KeyObj(1); }, CKM_RC4, CKR_OK, 1},
        {[] { return new CGenericSKObj(1); }, CKM_SHA_1_HMAC, CKR_GENERAL_ERROR, 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CSecretKeyObj> key(c.make());
        // GetBlockSize is asked without a parameter, so the reported size depends on the mechanism
        // type alone.
        CK_MECHANISM m = {c.mech, nullptr, 0};
        CK_ULONG size = 0;
        EXPECT_EQ(key->GetBlockSize(&m, &size), c.rv) << key->GetObjName() << " " << c.mech;
        // size starts at 0 and must stay 0 when the call fails, so a failing call must not write
        // it.
        EXPECT_EQ(size, c.size) << key->GetObjName() << " " << c.mech;
    }
}

// ECB against OpenSSL, and CBC split over two calls with the IV chained in
// place, against OpenSSL in one call.
template <class Key>
void CheckBlockCipher(Key& key, const char* ecbName, const char* cbcName, const Bytes& raw,
                      size_t block)
{
    // Eight blocks give a split point, at three blocks, that lies inside the data and is not at
    // its start.
    Bytes data = Random(8 * block);
    Bytes iv0 = Random(block);

    Bytes out(data.size());
    key.ecb_Encrypt(data.data(), out.data(), data.size());
    EXPECT_EQ(ToHex(out), ToHex(Ossl(ecbName, raw, Bytes(), data, true)));
    Bytes back(data.size());
    key.ecb_Decrypt(out.data(), back.data(), out.size());
    EXPECT_EQ(back, data);

    Bytes want = Ossl(cbcName, raw, iv0, data, true);
    Bytes iv = iv0;
    // Encrypting 3 blocks and then 5 blocks matches OpenSSL's single call only if cbc_Encrypt
    // leaves the last ciphertext block in iv, which the second call then continues from.
    const size_t split = 3 * block;
    key.cbc_Encrypt(data.data(), out.data(), split, iv.data());
    key.cbc_Encrypt(data.data() + split, out.data() + split, data.size() - split, iv.data());
    EXPECT_EQ(ToHex(out), ToHex(want));
    // After encryption the chaining value must equal the final ciphertext block, for example bytes
    // 56 to 63 when the block is 8 bytes.
    EXPECT_EQ(ToHex(iv), ToHex(Bytes(want.end() - block, want.end())));

    iv = iv0;
    back = out;  // in place, as the engine may call it
    // Decrypting the first block alone, in place, means the key must save each ciphertext block
    // before overwriting it, or the next call would chain from plaintext.
    key.cbc_Decrypt(back.data(), back.data(), block, iv.data());
    key.cbc_Decrypt(back.data() + block, back.data() + block, back.size() - block, iv.data());
    EXPECT_EQ(back, data);
}

TEST(SecretKeys, DesAndTripleDesAgainstOpenSsl)
{
    Bytes k8 = Random(8), k24 = Random(24);
    auto des = MakeKey<CDESKeyObj>(&k8);
    // DES accepts CBC preparation without an IV parameter. The same mechanism is reused for the
    // 3DES key.
    CK_MECHANISM m = {CKM_DES_CBC, nullptr, 0};
    ASSERT_EQ(des->UpdateInternalKey(&m), CKR_OK);
    CheckBlockCipher(*des, "DES-ECB", "DES-CBC", k8, 8);

    auto des3 = MakeKey<C3DESKeyObj>(&k24);
    ASSERT_EQ(des3->UpdateInternalKey(&m), CKR_OK);
    CheckBlockCipher(*des3, "DES-EDE3-ECB", "DES-EDE3-CBC", k24, 8);

    // Through the interface the engine uses.
    CDESKeyInterface* iface = des3.get();
    Bytes in = Random(16), out(16), iv(8, 0);
    EXPECT_EQ(iface->cbc_Encrypt(in.data(), out.data(), 16, iv.data()), CKR_OK);
    EXPECT_EQ(ToHex(out), ToHex(Ossl("DES-EDE3-CBC", k24, Bytes(8, 0), in, true)));

    // A length that is not whole blocks: refused, nothing written.
    for (CDESKeyInterface* k : {static_cast<CDESKeyInterface*>(des.get()), iface}) {
        // The 0xEE output and the IV filled with 1 are markers: any write by a refused call
        // changes them.
        Bytes o(12, 0xEE), v(8, 1);
        EXPECT_NE(k->cbc_Encrypt(in.data(), o.data(), 12, v.data()), CKR_OK);
        EXPECT_NE(k->cbc_Decrypt(in.data(), o.data(), 12, v.data()), CKR_OK);
        EXPECT_EQ(o, Bytes(12, 0xEE));
        EXPECT_EQ(v, Bytes(8, 1));
    }
}

TEST(SecretKeys, DriverUseWithoutTemplate)
{
    // The drivers build bare keys, set the raw key and cipher in place.
    Bytes k8 = Random(8), k24 = Random(24);
    Bytes data = Random(24);

    // The handles here are arbitrary because no template is loaded. SetKey takes no length, so the
    // key size follows from the class: 24 bytes for 3DES, 8 for DES.
    C3DESKeyObj des3(0xF0000000);
    des3.SetKey(k24.data());
    Bytes buf = data;
    des3.ecb_Encrypt(buf.data(), buf.data(), buf.size());
    EXPECT_EQ(ToHex(buf), ToHex(Ossl("DES-EDE3-ECB", k24, Bytes(), data, true)));
    des3.ecb_Decrypt(buf.data(), buf.data(), buf.size());
    EXPECT_EQ(buf, data);

    CDESKeyObj des(0);
    des.SetKey(k8.data());
    buf = Bytes(data.begin(), data.begin() + 8);
    des.ecb_Encrypt(buf.data(), buf.data(), 8);
    EXPECT_EQ(ToHex(buf),
              ToHex(Ossl("DES-ECB", k8, Bytes(), Bytes(data.begin(), data.begin() + 8), true)));

    // A trailing partial block is left alone and nothing past the buffer is touched.
    std::unique_ptr<CK_BYTE[]> odd(new CK_BYTE[11]);
    std::memcpy(odd.get(), data.data(), 11);
    des.ecb_Encrypt(odd.get(), odd.get(), 11);
    // An 11-byte buffer holds one whole block plus 3 bytes. Only those trailing 3 bytes are
    // compared with the plaintext, since the first 8 are encrypted.
    EXPECT_EQ(ToHex(odd.get() + 8, 3), ToHex(data.data() + 8, 3));
}

TEST(SecretKeys, AesAgainstOpenSsl)
{
    struct Case {
        size_t keyLen;
        const char* ecb;
        const char* cbc;
    };
    const Case cases[] = {
        {16, "AES-128-ECB", "AES-128-CBC"},
        {24, "AES-192-ECB", "AES-192-CBC"},
        {32, "AES-256-ECB", "AES-256-CBC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyLen);
        Bytes k = Random(c.keyLen);
        auto aes = MakeKey<CAESKeyObj>(&k);
        CK_MECHANISM m = {CKM_AES_ECB, nullptr, 0};
        ASSERT_EQ(aes->UpdateInternalKey(&m), CKR_OK);
        CheckBlockCipher(*aes, c.ecb, c.cbc, k, 16);

        // 20 bytes is one block and 4 bytes more. The return value is not checked here, only that
        // neither the output nor the IV changed.
        Bytes in = Random(20), out(20, 0xEE), iv(16, 3);
        aes->cbc_Encrypt(in.data(), out.data(), 20, iv.data());
        EXPECT_EQ(out, Bytes(20, 0xEE));
        EXPECT_EQ(iv, Bytes(16, 3));
    }

    CAESKeyObj bare(0);
    Bytes k16 = Random(16), k24 = Random(24);
    // A bare AES key's SetKey refuses 24 bytes, while the template path above accepts 24- and
    // 32-byte values through UpdateInternalKey.
    EXPECT_EQ(bare.SetKey(k24.data(), 24), CKR_ATTRIBUTE_VALUE_INVALID);
    ASSERT_EQ(bare.SetKey(k16.data(), 16), CKR_OK);
    Bytes in = Random(16), out(16);
    bare.ecb_Encrypt(in.data(), out.data(), 16);
    EXPECT_EQ(ToHex(out), ToHex(Ossl("AES-128-ECB", k16, Bytes(), in, true)));
}

// SM4 on the host with the library's own SM4, against OpenSSL's; the key is
// prepared only for its own mechanisms, with a 16-byte key and IV.
TEST(SecretKeys, Sm4AgainstOpenSsl)
{
    Bytes k = Random(16);
    auto sm4 = MakeKey<CSM4KeyObj>(&k);
    EXPECT_EQ(sm4->GetObjName(), "SM4 Obj");
    EXPECT_EQ(sm4->FindAttr(CKA_KEY_TYPE)->ULONGValue(), CKK_SM4);
    // The key is prepared for ECB first, so that CheckBlockCipher can use both its ECB and CBC
    // routines.
    CK_MECHANISM ecb = {CKM_SM4_ECB, nullptr, 0};
    ASSERT_EQ(sm4->UpdateInternalKey(&ecb), CKR_OK);
    CheckBlockCipher(*sm4, "SM4-ECB", "SM4-CBC", k, 16);

    Bytes iv(16, 1), longIv(32, 1);
    struct Case {
        CK_MECHANISM_TYPE mech;
        Bytes* iv;
        CK_RV rv;
    } cases[] = {
        {CKM_SM4_ECB_PAD, nullptr, CKR_OK},
        {CKM_SM4_CBC, &iv, CKR_OK},
        {CKM_SM4_CBC_PAD, &iv, CKR_OK},
        {CKM_SM4_CBC, nullptr, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SM4_CBC, &longIv, CKR_MECHANISM_PARAM_INVALID},
        {CKM_AES_ECB, nullptr, CKR_MECHANISM_INVALID},
    };
    // A null IV becomes a null pParameter with length 0. The table accepts only a 16-byte IV for
    // CBC, refusing both a null IV and a 32-byte one.
    for (const Case& c : cases) {
        CK_MECHANISM m = {c.mech, c.iv ? c.iv->data() : nullptr, c.iv ? c.iv->size() : 0};
        EXPECT_EQ(sm4->UpdateInternalKey(&m), c.rv) << c.mech;
    }
    Bytes shortKey = Random(15);
    auto bad = MakeKey<CSM4KeyObj>(&shortKey);
    // A 15-byte value is refused with CKR_KEY_SIZE_RANGE, because SM4 needs exactly 16 bytes.
    EXPECT_EQ(bad->UpdateInternalKey(&ecb), CKR_KEY_SIZE_RANGE);
    auto none = MakeKey<CSM4KeyObj>(nullptr);
    // Without a value only a failure is required, not a particular code.
    EXPECT_NE(none->UpdateInternalKey(&ecb), CKR_OK);
}

// Each CBC call starts from the value it is given, whether or not it
// continues the previous call's chain, and a new key starts afresh.
TEST(SecretKeys, AesCbcCallsWithUnrelatedIvs)
{
    Bytes k = Random(16);
    CAESKeyObj aes(0);
    ASSERT_EQ(aes.SetKey(k.data(), 16), CKR_OK);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Bytes data = Random(48), out(48), back(48);
        // Round 0 uses an all-zero IV. The later rounds use random IVs that have nothing to do
        // with the chain the previous call left.
        Bytes iv = round == 0 ? Bytes(16, 0) : Random(16);
        Bytes chain = iv;
        aes.cbc_Encrypt(data.data(), out.data(), 48, chain.data());
        EXPECT_EQ(ToHex(out), ToHex(Ossl("AES-128-CBC", k, iv, data, true)));
        // chain was advanced by the encryption, so it is reset to the round's IV before
        // decrypting.
        chain = iv;
        aes.cbc_Decrypt(out.data(), back.data(), 48, chain.data());
        EXPECT_EQ(back, data);
        // Decryption leaves chain at the last ciphertext block, out[32..47], just as encryption
        // does.
        EXPECT_EQ(chain, Bytes(out.end() - 16, out.end()));
        // A new key is set after round 1, so round 2 checks that nothing from the old schedule or
        // chain carries over.
        if (round == 1) {
            k = Random(16);
            ASSERT_EQ(aes.SetKey(k.data(), 16), CKR_OK);
        }
    }
}

TEST(SecretKeys, Rc2ScheduleAgainstOpenSsl)
{
    struct Case {
        size_t keyLen;
        int bits;
    };
    // The cases pair key lengths with effective bits, ranging from a 40-bit key with 40 effective
    // bits up to a 128-byte key at the 1024-bit maximum. Effective bits differ from key length in
    // the 16-byte cases.
    const Case cases[] = {{5, 40}, {16, 64}, {16, 128}, {16, 1024}, {128, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keyLen << " bytes, " << c.bits << " bits");
        Bytes k = Random(c.keyLen);
        auto rc2 = MakeKey<CRC2KeyObj>(&k);
        Bytes data = Random(32);

        // ECB: the parameter is the effective bits alone.
        CK_ULONG bits = static_cast<CK_ULONG>(c.bits);
        // For ECB, the parameter is a bare CK_ULONG of effective bits, 8 bytes long, which the
        // table above accepts.
        CK_MECHANISM ecb = {CKM_RC2_ECB, &bits, sizeof(bits)};
        ASSERT_EQ(rc2->UpdateInternalKey(&ecb), CKR_OK);
        Bytes out(data.size());
        for (size_t off = 0; off < data.size(); off += 8)
            RC2_ecb_encrypt(data.data() + off, out.data() + off, rc2.get(), RC2_ENCRYPT);
        EXPECT_EQ(ToHex(out), ToHex(Ossl("RC2-ECB", k, Bytes(), data, true, c.bits)));

        // CBC: effective bits, then the IV (CK_RC2_CBC_PARAMS).
        struct {
            CK_ULONG ulEffectiveBits;
            CK_BYTE iv[8];
        } params;
        params.ulEffectiveBits = bits;
        Bytes iv = Random(8);
        std::memcpy(params.iv, iv.data(), 8);
        CK_MECHANISM cbc = {CKM_RC2_CBC, &params, sizeof(params)};
        // 8 bytes of CK_ULONG plus an 8-byte IV with no padding give the 16-byte length that CBC
        // preparation accepts.
        ASSERT_EQ(sizeof(params), 16u);
        ASSERT_EQ(rc2->UpdateInternalKey(&cbc), CKR_OK);
        Bytes chain(iv);
        // Two 16-byte calls chain through the same chain buffer, so together they must equal
        // OpenSSL's single 32-byte CBC call.
        RC2_cbc_encrypt(data.data(), out.data(), 16, rc2.get(), chain.data(), RC2_ENCRYPT);
        RC2_cbc_encrypt(data.data() + 16, out.data() + 16, 16, rc2.get(), chain.data(),
                        RC2_ENCRYPT);
        EXPECT_EQ(ToHex(out), ToHex(Ossl("RC2-CBC", k, iv, data, true, c.bits)));
    }
}

TEST(SecretKeys, Rc4StreamAgainstOpenSsl)
{
    // Key lengths run from 1 byte to 256, the longest key OpenSSL's RC4 takes.
    for (size_t keyLen : {1u, 5u, 16u, 256u}) {
        SCOPED_TRACE(keyLen);
        Bytes k = Random(keyLen);
        auto rc4 = MakeKey<CRC4KeyObj>(&k);
        CK_MECHANISM m = {CKM_RC4, nullptr, 0};
        ASSERT_EQ(rc4->UpdateInternalKey(&m), CKR_OK);
        Bytes data = Random(100), out(100);
        // The 37 and 63 byte split checks that the key stream carries on across calls instead of
        // restarting.
        EXPECT_EQ(rc4->Crypt(data.data(), out.data(), 37), CKR_OK);
        EXPECT_EQ(rc4->Crypt(data.data() + 37, out.data() + 37, 63), CKR_OK);
        EXPECT_EQ(ToHex(out), ToHex(Ossl("RC4", k, Bytes(), data, true)));

        // Preparing again restarts the key stream.
        ASSERT_EQ(rc4->UpdateInternalKey(&m), CKR_OK);
        Bytes again(100);
        rc4->Crypt(out.data(), again.data(), 100);
        EXPECT_EQ(again, data);
    }
}

// Keys longer than the 256 bytes the schedule reads, against mbed TLS's RC4.
TEST(SecretKeys, Rc4LongKeysAgainstMbedTls)
{
    const Bytes data = Random(64);
    // The lengths lie on both sides of 256, and include lengths well above it.
    for (size_t keyLen : {255u, 257u, 300u, 1000u}) {
        const Bytes k = Random(keyLen);
        Bytes want(data.size()), out(data.size());
        mbedtls_arc4_context ref;
        mbedtls_arc4_init(&ref);
        // mbed TLS takes the key length as an unsigned int, so the 1000-byte key goes through to
        // it unchanged.
        mbedtls_arc4_setup(&ref, k.data(), static_cast<unsigned int>(k.size()));
        ASSERT_EQ(mbedtls_arc4_crypt(&ref, data.size(), data.data(), want.data()), 0);
        mbedtls_arc4_free(&ref);

        CRC4KeyObj bare(0);
        // A bare key is set directly with its full length and no template, and is not prepared
        // through UpdateInternalKey.
        bare.SetKey(k.data(), k.size());
        // Crypt takes a non-const input pointer, so the const test data is cast. The comparison
        // shows whether it was changed.
        EXPECT_EQ(bare.Crypt(const_cast<CK_BYTE*>(data.data()), out.data(), data.size()), CKR_OK);
        EXPECT_EQ(ToHex(out), ToHex(want)) << keyLen << "-byte key";
    }
}

}  // namespace
