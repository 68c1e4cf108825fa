// Private keys: signatures and decryptions on the token by key index or on
// the host, and the import of RSA and SM2 keys into the token. OpenSSL is the
// oracle for every computed value.
#include "key_test_util.h"
#include "obj_digest.h"
#include "obj_rsaprvkey.h"
#include "rsa_rare_keys.h"

#include <openssl/sha.h>

#include <memory>

using namespace objtest;

namespace {

// Fixture over KeySlotTest. One OpenSSL key is built once per suite and shared by every test as
// the oracle and the source of key numbers.
class PrvKeyTest : public KeySlotTest {
protected:
    // A 1024-bit key has a 128-byte modulus, which is why signature and block buffers below are
    // 128 bytes.
    static void SetUpTestSuite() { s_key = new OsslRsaKey(1024); }
    static void TearDownTestSuite()
    {
        // Reset to null after delete, so the static never points at freed memory between suites.
        delete s_key;
        s_key = nullptr;
    }

    // A private key of slot 1 with the key's public part, on the token or not.
    std::unique_ptr<CP11Obj_RSAPrvKey> NewKey(bool onToken, CK_BYTE index = 3)
    {
        // Slot 1 with the given key index, index 3 by default; only modulus and public exponent
        // are set, so host operations also need SetPrivateParts and UpdateInternalKey.
        std::unique_ptr<CP11Obj_RSAPrvKey> k(new CP11Obj_RSAPrvKey(1, index));
        // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
        // value; a failure is recorded and the key is still returned.
        EXPECT_EQ(k->LoadDefaultTemplate(), CKR_OK);
        EXPECT_EQ(SetBool(*k, CKA_TOKEN, onToken), CKR_OK);
        EXPECT_EQ(Set(*k, CKA_MODULUS, s_key->n), CKR_OK);
        EXPECT_EQ(Set(*k, CKA_PUBLIC_EXPONENT, s_key->e), CKR_OK);
        return k;
    }

    // The private parts as an import template gives them.
    void SetPrivateParts(CP11ObjBase& k, const OsslRsaKey& key)
    {
        // ASSERT in a void helper returns only from the helper, so the calling test carries on
        // after a failed Set.
        ASSERT_EQ(Set(k, CKA_PRIVATE_EXPONENT, key.d), CKR_OK);
        ASSERT_EQ(Set(k, CKA_PRIME_1, key.p), CKR_OK);
        ASSERT_EQ(Set(k, CKA_PRIME_2, key.q), CKR_OK);
        ASSERT_EQ(Set(k, CKA_EXPONENT_1, key.dp), CKR_OK);
        ASSERT_EQ(Set(k, CKA_EXPONENT_2, key.dq), CKR_OK);
        ASSERT_EQ(Set(k, CKA_COEFFICIENT, key.qinv), CKR_OK);
    }

    static OsslRsaKey* s_key;
};

OsslRsaKey* PrvKeyTest::s_key = nullptr;

// 20-byte SHA-1 of data, used to build the PKCS#1 block in the host signing test.
Bytes Sha1(const Bytes& data)
{
    Bytes h(20);
    SHA1(data.data(), data.size(), h.data());
    return h;
}

TEST_F(PrvKeyTest, TemplateNameAndNonStoredAttributes)
{
    // kNoKeyIndex shows up as index 0xFF, both from GetKeyIndex and in CKA_CONTAINER_KEY_INDEX.
    Exposed<CP11Obj_RSAPrvKey> k(1, CP11AsymKeyObj::kNoKeyIndex);
    ASSERT_EQ(k.LoadDefaultTemplate(), CKR_OK);
    // The default template stores 30 attributes.
    EXPECT_EQ(k.StoredCount(), 30u);
    EXPECT_EQ(k.GetObjName(), "RSA Private Key Object");
    EXPECT_EQ(k.GetKeyIndex(), 0xFF);
    EXPECT_TRUE(k.IsPrivate());
    EXPECT_FALSE(k.IsOnToken());
    EXPECT_EQ(ValueOf(k, CKA_CONTAINER_KEY_INDEX), Bytes{0xFF});
    EXPECT_EQ(k.FindAttr(CKA_CLASS)->ULONGValue(), CKO_PRIVATE_KEY);
    // CKA_CLASS is held as a whole CK_ULONG, not a byte.
    EXPECT_EQ(k.FindAttr(CKA_CLASS)->Length(), sizeof(CK_ULONG));
    EXPECT_EQ(k.FindAttr(CKA_KEY_TYPE)->ULONGValue(), CKK_RSA);
    for (CK_ATTRIBUTE_TYPE t : {CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP,
                                CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE})
        EXPECT_EQ(ValueOf(k, t), Bytes{CK_TRUE}) << std::hex << t;
    EXPECT_EQ(ValueOf(k, CKA_EXTRACTABLE), Bytes{CK_FALSE});
    // These attributes only need to be present in the template; their values are not checked.
    for (CK_ATTRIBUTE_TYPE t :
         {CKA_ALWAYS_AUTHENTICATE, CKA_WRAP_WITH_TRUSTED, CKA_UNWRAP_TEMPLATE})
        EXPECT_NE(k.FindAttr(t), nullptr) << std::hex << t;
    // CKA_MODULUS_BITS is not part of the private key template.
    EXPECT_EQ(k.FindAttr(CKA_MODULUS_BITS), nullptr);
}

TEST_F(PrvKeyTest, UsageTypeFollowsDecrypt)
{
    CP11Obj_RSAPrvKey k(1, 0);
    ASSERT_EQ(k.LoadDefaultTemplate(), CKR_OK);
    // Usage type 2 while CKA_DECRYPT is one true byte, 5 once it is false, and 0 for the two-byte
    // value {1, 0}.
    EXPECT_EQ(k.GetKeyUsageType(), 2u);
    SetBool(k, CKA_DECRYPT, false);
    EXPECT_EQ(k.GetKeyUsageType(), 5u);
    Set(k, CKA_DECRYPT, Bytes{1, 0});
    EXPECT_EQ(k.GetKeyUsageType(), 0u);
}

// CKM_RSA_PKCS data on a token key: which mechanism and which bytes reach the
// driver, for every DigestInfo form and bare hash the key recognises.
TEST_F(PrvKeyTest, TokenSignatureRecognisesDigestInfo)
{
    // One DigestInfo form or bare data length per case, whether Sign_Pad_PKCS accepts it, and the
    // mechanism the driver must then receive.
    struct Case {
        const char* what;
        CK_MECHANISM_TYPE digestInfoOf;  // 0: no DigestInfo
        size_t rawLen;                   // data length when no DigestInfo
        bool recognised;
        CK_MECHANISM_TYPE expectMech;
    } cases[] = {
        {"MD2 DigestInfo", CKM_MD2_RSA_PKCS, 0, true, CKM_MD2_RSA_PKCS},
        {"MD5 DigestInfo", CKM_MD5_RSA_PKCS, 0, true, CKM_MD5_RSA_PKCS},
        {"SHA-1 DigestInfo", CKM_SHA1_RSA_PKCS, 0, true, CKM_SHA1_RSA_PKCS},
        {"SHA-256 DigestInfo", CKM_SHA256_RSA_PKCS, 0, true, CKM_SHA256_RSA_PKCS},
        {"SHA-384 DigestInfo", CKM_SHA384_RSA_PKCS, 0, true, CKM_SHA384_RSA_PKCS},
        {"SHA-512 DigestInfo", CKM_SHA512_RSA_PKCS, 0, true, CKM_SHA512_RSA_PKCS},
        {"SHA-224 DigestInfo", CKM_SHA224_RSA_PKCS, 0, false, 0},
        {"MD5 and SHA-1 joined", 0, 36, true, CKM_RSA_PKCS},
        {"bare SHA-1", 0, 20, true, CKM_SHA1_RSA_PKCS},
        {"bare MD5", 0, 16, true, CKM_MD5_RSA_PKCS},
        {"bare SHA-256", 0, 32, false, 0},
        {"35 bytes, no prefix", 0, 35, false, 0},
        {"51 bytes, no prefix", 0, 51, false, 0},
    };
    // Token key at index 4; each recorded driver call must carry that index.
    auto key = NewKey(true, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, so a size of 1 means exactly this call reached the driver.
        token.signs.clear();
        Bytes data, expectData;
        if (c.digestInfoOf != 0) {
            // Known prefix and hash length for the mechanism; the data is the prefix followed by a
            // hash of 0x5A bytes, and only that hash must reach the driver.
            const DigestInfoForm* f = FindDigestInfoForm(c.digestInfoOf);
            ASSERT_NE(f, nullptr);
            expectData.assign(f->hashLen, 0x5A);
            data = Concat(Bytes(f->prefix, f->prefix + f->prefixLen), expectData);
        } else {
            data.assign(c.rawLen, 0x30);  // 0x30 starts every prefix: only whole prefixes count
            expectData = data;
        }
        // Always CKM_RSA_PKCS; the key picks the driver mechanism from the data itself.
        CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
        Bytes sig(128);
        CK_ULONG sigLen = sig.size();
        const CK_RV rv =
            key->Sign_Pad_PKCS(mech, data.data(), data.size(), sig.data(), &sigLen, CK_TRUE);
        // Data that is not recognised gives CKR_DATA_INVALID and never reaches the driver.
        EXPECT_EQ(rv, c.recognised ? CKR_OK : CKR_DATA_INVALID);
        if (!c.recognised) {
            EXPECT_TRUE(token.signs.empty());
            continue;
        }
        ASSERT_EQ(token.signs.size(), 1u);
        // A recognised DigestInfo is stripped, so the driver gets the hash mechanism and the bare
        // hash; the 36 joined bytes go unchanged under CKM_RSA_PKCS.
        EXPECT_EQ(token.signs[0].mechanism, c.expectMech);
        EXPECT_EQ(token.signs[0].data, expectData);
        EXPECT_EQ(token.signs[0].keyIndex, 4);
        EXPECT_EQ(token.signs[0].modulusLen, 128u);
        // For CKM_RSA_PKCS data the flag recorded by the driver is CK_FALSE although CK_TRUE is
        // passed; in the next test a different mechanism gets the flag through unchanged.
        EXPECT_EQ(token.signs[0].hashOnHost, CK_FALSE);
    }
}

TEST_F(PrvKeyTest, TokenSignatureOfOtherMechanismsPassesThrough)
{
    auto key = NewKey(true, 2);
    Bytes data(64, 0x11);
    Bytes sig(128);
    CK_ULONG sigLen = sig.size();
    // A mechanism other than CKM_RSA_PKCS reaches the driver with its data and flag unchanged.
    CK_MECHANISM sm2 = {CKM_SM2_SM3_SIGN, nullptr, 0};
    EXPECT_EQ(CKR_OK,
              key->Sign_Pad_PKCS(sm2, data.data(), data.size(), sig.data(), &sigLen, CK_TRUE));
    ASSERT_EQ(token.signs.size(), 1u);
    EXPECT_EQ(token.signs[0].mechanism, CKM_SM2_SM3_SIGN);
    EXPECT_EQ(token.signs[0].data, data);
    EXPECT_EQ(token.signs[0].hashOnHost, CK_TRUE);

    // The driver's failure is the answer as it stands; no length pointer or no
    // token is one before the driver is asked.
    for (CK_RV driver : {CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_FUNCTION_CANCELED}) {
        // token.result makes the driver double fail with that code, and Sign_Pad_PKCS returns it
        // unchanged.
        token.result = driver;
        EXPECT_EQ(key->Sign_Pad_PKCS(sm2, data.data(), data.size(), sig.data(), &sigLen, CK_FALSE),
                  driver);
    }
    EXPECT_EQ(key->Sign_Pad_PKCS(sm2, data.data(), data.size(), sig.data(), nullptr, CK_FALSE),
              CKR_ARGUMENTS_BAD);
    // With no token in the slot state the call fails with CKR_DEVICE_REMOVED.
    State().token = nullptr;
    EXPECT_EQ(key->Sign_Pad_PKCS(sm2, data.data(), data.size(), sig.data(), &sigLen, CK_FALSE),
              CKR_DEVICE_REMOVED);
    // One success plus three driver failures make 4 records; the null-pointer and no-token calls
    // added none.
    EXPECT_EQ(token.signs.size(), 4u);
}

TEST_F(PrvKeyTest, TokenRawSignatureZeroExtendsTheBlock)
{
    auto key = NewKey(true, 5);
    Bytes data = {0x01, 0x02, 0x03};
    Bytes sig(128);
    CK_ULONG sigLen = sig.size();
    EXPECT_EQ(CKR_OK, key->Sign_Pad_None(data.data(), data.size(), sig.data(), &sigLen));
    ASSERT_EQ(token.raws.size(), 1u);
    // The three data bytes right-aligned in 128 zero bytes: bytes 125 to 127 are 01 02 03.
    Bytes expect(128, 0);
    std::copy(data.begin(), data.end(), expect.end() - 3);
    EXPECT_EQ(token.raws[0].in, expect);
    EXPECT_EQ(token.raws[0].keyIndex, 5);

    // Longer than the modulus: refused before the driver.
    Bytes longer(129, 1);
    // 129 bytes is one more than the 128-byte modulus; the raw record count stays 1.
    EXPECT_NE(CKR_OK, key->Sign_Pad_None(longer.data(), longer.size(), sig.data(), &sigLen));
    EXPECT_EQ(token.raws.size(), 1u);

    // A modulus beyond the 270-byte block is refused.
    Bytes big(271, 0xC3);
    // Set only stores the attribute; SetModulus then makes the key itself take the 271-byte
    // modulus.
    Set(*key, CKA_MODULUS, big);
    ASSERT_TRUE(key->SetModulus(key->FindAttr(CKA_MODULUS)));
    EXPECT_NE(CKR_OK, key->Sign_Pad_None(data.data(), data.size(), sig.data(), &sigLen));
    EXPECT_EQ(token.raws.size(), 1u);
}

// A call that holds the key's slot carries it: the key's token operation
// finds the slot there, not in the directory again. A key of another slot is
// looked up and never given the held one.
TEST_F(PrvKeyTest, ATokenSignatureFindsItsSlotInTheCallThatHoldsIt)
{
    auto key = NewKey(true, 5);
    // A second slot, number 2, registered so that the foreign key's lookup finds it.
    zr_test::SlotDouble other(2);
    zr_test::RegisterSlot(&other);
    // Same key index 5 as the first key, but in slot 2.
    std::unique_ptr<CP11Obj_RSAPrvKey> foreign(new CP11Obj_RSAPrvKey(2, 5));
    ASSERT_EQ(foreign->LoadDefaultTemplate(), CKR_OK);
    ASSERT_EQ(SetBool(*foreign, CKA_TOKEN, true), CKR_OK);
    ASSERT_EQ(Set(*foreign, CKA_MODULUS, s_key->n), CKR_OK);
    Bytes data = {0x01, 0x02, 0x03};
    Bytes sig(128);
    CK_ULONG sigLen = sig.size();
    {
        // While hold lives, slot 1 is held; SlotLookups counts directory lookups.
        SlotLockHolder hold(&slot);
        const int before = zr_test::SlotLookups();
        EXPECT_EQ(CKR_OK, key->Sign_Pad_None(data.data(), data.size(), sig.data(), &sigLen));
        EXPECT_EQ(zr_test::SlotLookups(), before) << "the held slot was looked up again";
        // The foreign key fails, its own lookup adds one count, and slot 1's token gets no call.
        EXPECT_NE(CKR_OK, foreign->Sign_Pad_None(data.data(), data.size(), sig.data(), &sigLen));
        EXPECT_EQ(zr_test::SlotLookups(), before + 1);
        EXPECT_EQ(token.raws.size(), 1u) << "the other slot's key reached this slot's token";
    }
    // Once the holder is gone, the same key looks its slot up once.
    const int before = zr_test::SlotLookups();
    EXPECT_EQ(CKR_OK, key->Sign_Pad_None(data.data(), data.size(), sig.data(), &sigLen));
    EXPECT_EQ(zr_test::SlotLookups(), before + 1) << "outside the holder the slot is looked up";
    EXPECT_EQ(token.raws.size(), 2u);
}

TEST_F(PrvKeyTest, TokenDecryptionNeedsTheHardwareMechanism)
{
    auto key = NewKey(true, 1);
    // The token double computes raw results with the shared key.
    token.rawKey = s_key;
    Bytes cipher = s_key->EncryptPkcs1(Bytes{'s', 'e', 'c', 'r', 'e', 't'});
    Bytes out(128);
    CK_ULONG outLen = out.size();
    // Without CKM_RSA_X_509 in the token's hardware list the raw decryption is refused before any
    // raw call reaches the driver.
    EXPECT_NE(CKR_OK, key->Decrypt_Pad_None(cipher.data(), cipher.size(), out.data(), &outLen));
    EXPECT_TRUE(token.raws.empty());

    // Listing the raw mechanism lets Decrypt_Pad_None use the token, whose output equals OpenSSL's
    // raw private operation.
    token.ListHw(CKM_RSA_X_509);
    EXPECT_EQ(CKR_OK, key->Decrypt_Pad_None(cipher.data(), cipher.size(), out.data(), &outLen));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), s_key->RawPrivate(cipher));

    // The PKCS#1 form strips the type-2 block of the token's raw result.
    outLen = out.size();
    EXPECT_EQ(CKR_OK, key->Decrypt_Pad_PKCS(cipher.data(), cipher.size(), out.data(), &outLen));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), (Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
    // A plaintext larger than the room given is refused, not copied.
    outLen = 5;
    EXPECT_NE(CKR_OK, key->Decrypt_Pad_PKCS(cipher.data(), cipher.size(), out.data(), &outLen));
    // A raw result that is not a type-2 block is refused.
    Bytes notType2 = s_key->RawPublic(Bytes(128, 0x01));
    outLen = out.size();
    EXPECT_NE(CKR_OK, key->Decrypt_Pad_PKCS(notType2.data(), notType2.size(), out.data(), &outLen));
}

TEST_F(PrvKeyTest, TokenDecryptionWithOnlyPkcsTakesTheTokenResult)
{
    auto key = NewKey(true, 1);
    token.rawKey = s_key;
    // With only CKM_RSA_PKCS listed, Decrypt_Pad_PKCS returns the token's output as given; from
    // this double that is the unstripped raw private result.
    token.ListHw(CKM_RSA_PKCS);
    Bytes cipher = s_key->EncryptPkcs1(Bytes{1, 2, 3});
    Bytes out(128);
    CK_ULONG outLen = out.size();
    EXPECT_EQ(CKR_OK, key->Decrypt_Pad_PKCS(cipher.data(), cipher.size(), out.data(), &outLen));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), s_key->RawPrivate(cipher));
}

// A session key computes on the host once its parts are loaded.
TEST_F(PrvKeyTest, SessionKeyComputesOnTheHost)
{
    // CKA_TOKEN false, so the operations below run on the host.
    auto key = NewKey(false);
    SetPrivateParts(*key, *s_key);
    CK_MECHANISM x509 = {CKM_RSA_X_509, nullptr, 0};
    // Loads the parts set above for host computation under the raw mechanism.
    ASSERT_EQ(key->UpdateInternalKey(&x509), CKR_OK);

    // The raw private operation against OpenSSL's public one.
    Bytes block(128, 0);
    // Byte 0 stays zero so the block is below the modulus; bytes 5 and 127 make it nontrivial.
    block[5] = 0x42;
    block[127] = 0x17;
    Bytes sig(128);
    CK_ULONG sigLen = sig.size();
    ASSERT_EQ(CKR_OK, key->Sign_Pad_None(block.data(), block.size(), sig.data(), &sigLen));
    EXPECT_EQ(sigLen, 128u);
    // OpenSSL's public operation on the signature gives the block back.
    EXPECT_EQ(s_key->RawPublic(sig), block);

    // Sign_Pad_PKCS of a session key signs the block it is given, unpadded.
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    // Hand-built type-1 block: 00 01, FF filler, 00 at index 107 (128 - 21), then the 20-byte hash
    // at 108 to 127.
    Bytes padded(128, 0xFF);
    padded[0] = 0;
    padded[1] = 1;
    Bytes hash = Sha1(Bytes{'a', 'b', 'c'});
    padded[128 - 21] = 0;
    std::copy(hash.begin(), hash.end(), padded.end() - 20);
    sigLen = sig.size();
    ASSERT_EQ(CKR_OK,
              key->Sign_Pad_PKCS(pkcs, padded.data(), padded.size(), sig.data(), &sigLen, CK_TRUE));
    // OpenSSL accepts the signature for the bare hash.
    EXPECT_TRUE(s_key->Verify(sig, hash, nullptr));
    // The 20-byte hash alone is refused for a session key, and no call went to the token.
    EXPECT_NE(CKR_OK,
              key->Sign_Pad_PKCS(pkcs, hash.data(), hash.size(), sig.data(), &sigLen, CK_TRUE));
    EXPECT_TRUE(token.signs.empty());

    // Decryptions of OpenSSL ciphertexts.
    Bytes cipher = s_key->EncryptPkcs1(Bytes{'h', 'i'});
    Bytes out(128);
    CK_ULONG outLen = out.size();
    ASSERT_EQ(CKR_OK, key->Decrypt_Pad_PKCS(cipher.data(), cipher.size(), out.data(), &outLen));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), (Bytes{'h', 'i'}));
    // One byte of room for a two-byte plaintext is refused.
    outLen = 1;
    EXPECT_NE(CKR_OK, key->Decrypt_Pad_PKCS(cipher.data(), cipher.size(), out.data(), &outLen));
    outLen = out.size();
    ASSERT_EQ(CKR_OK, key->Decrypt_Pad_None(cipher.data(), cipher.size(), out.data(), &outLen));
    // The whole 128-byte buffer equals the raw private result.
    EXPECT_EQ(Bytes(out.begin(), out.end()), s_key->RawPrivate(cipher));
    // A short block would be read past its end: refused.
    EXPECT_NE(CKR_OK, key->Decrypt_Pad_None(cipher.data(), 127, out.data(), &outLen));
    // None of the session key's operations reached the token.
    EXPECT_TRUE(token.raws.empty());
}

// The host computes with what the key holds now: new numbers (another key's,
// through the set-up or the setters) are used at the next operation, and CRT
// values that do not belong to the modulus are refused, not used.
TEST_F(PrvKeyTest, SessionKeyComputesWithItsCurrentNumbers)
{
    // A second key, distinct from s_key, whose numbers replace the first ones below.
    OsslRsaKey other(1024, 3);
    auto key = NewKey(false);
    SetPrivateParts(*key, *s_key);
    CK_MECHANISM x509 = {CKM_RSA_X_509, nullptr, 0};
    Bytes block(128, 0), sig(128);
    block[9] = 0x5A;
    block[127] = 0x01;
    // True only if signing succeeds with a 128-byte result that by's public operation turns back
    // into block, so it shows which key's numbers were used.
    auto signs = [&](const OsslRsaKey& by) {
        CK_ULONG len = sig.size();
        return key->Sign_Pad_None(block.data(), block.size(), sig.data(), &len) == CKR_OK &&
               len == 128 && by.RawPublic(sig) == block;
    };
    ASSERT_EQ(key->UpdateInternalKey(&x509), CKR_OK);
    EXPECT_TRUE(signs(*s_key));
    ASSERT_EQ(key->UpdateInternalKey(&x509), CKR_OK);  // the same numbers again
    EXPECT_TRUE(signs(*s_key));

    // New numbers go in through the attributes and are used from the next UpdateInternalKey on.
    ASSERT_EQ(Set(*key, CKA_MODULUS, other.n), CKR_OK);
    ASSERT_EQ(Set(*key, CKA_PUBLIC_EXPONENT, other.e), CKR_OK);
    SetPrivateParts(*key, other);
    ASSERT_EQ(key->UpdateInternalKey(&x509), CKR_OK);
    EXPECT_TRUE(signs(other));

    // One CRT value of the first key among the second key's numbers.
    const struct {
        CK_ATTRIBUTE_TYPE type;
        // The OsslRsaKey member that holds this part.
        const Bytes OsslRsaKey::*part;
        // Setter that makes the key take this attribute's stored value without a full
        // UpdateInternalKey.
        CK_BBOOL (CP11Obj_RSAPrvKey::*setter)(const CP11ObjAttr*);
    } parts[] = {{CKA_PRIME_1, &OsslRsaKey::p, &CP11Obj_RSAPrvKey::SetPrime1},
                 {CKA_EXPONENT_1, &OsslRsaKey::dp, &CP11Obj_RSAPrvKey::SetExponent1},
                 {CKA_EXPONENT_2, &OsslRsaKey::dq, &CP11Obj_RSAPrvKey::SetExponent2},
                 {CKA_COEFFICIENT, &OsslRsaKey::qinv, &CP11Obj_RSAPrvKey::SetCoefficient}};
    for (const auto& part : parts) {
        SCOPED_TRACE(part.type);
        // s_key's value of this part among other's numbers, taken by the key through the setter.
        ASSERT_EQ(Set(*key, part.type, (*s_key).*part.part), CKR_OK);
        ASSERT_TRUE(((*key).*part.setter)(key->FindAttr(part.type)));
        CK_ULONG len = sig.size();
        // The mismatched value is refused, so signing fails rather than giving a wrong result.
        EXPECT_NE(CKR_OK, key->Sign_Pad_None(block.data(), block.size(), sig.data(), &len));
        // Putting other's value back restores a working key before the next part is tried.
        ASSERT_EQ(Set(*key, part.type, other.*part.part), CKR_OK);
        ASSERT_TRUE(((*key).*part.setter)(key->FindAttr(part.type)));
        EXPECT_TRUE(signs(other));
    }
}

TEST_F(PrvKeyTest, UpdateInternalKeyLoadsOnlyWithoutTheHardwareMechanism)
{
    auto key = NewKey(false);
    SetPrivateParts(*key, *s_key);
    CK_MECHANISM sha = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    // A null mechanism gives CKR_ARGUMENTS_BAD, and CKM_SHA1_RSA_PKCS gives CKR_MECHANISM_INVALID.
    EXPECT_EQ(key->UpdateInternalKey(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(key->UpdateInternalKey(&sha), CKR_MECHANISM_INVALID);

    // A token computing RSA itself: nothing is loaded, so no host operation.
    token.ListHw(CKM_RSA_PKCS);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    // Returns CKR_OK but loads nothing while the token lists CKM_RSA_PKCS, so the host sign below
    // fails.
    EXPECT_EQ(key->UpdateInternalKey(&pkcs), CKR_OK);
    Bytes block(128, 0), sig(128);
    block[127] = 9;
    CK_ULONG sigLen = sig.size();
    EXPECT_NE(CKR_OK, key->Sign_Pad_None(block.data(), block.size(), sig.data(), &sigLen));

    // Without it every part is needed.
    token.Mechanisms().clear();
    CP11Obj_RSAPrvKey partial(1, 0);
    ASSERT_EQ(partial.LoadDefaultTemplate(), CKR_OK);
    // Clear and then AddAttrs leaves the modulus as the only attribute.
    partial.Clear();
    CK_ATTRIBUTE only[] = {{CKA_MODULUS, s_key->n.data(), s_key->n.size()}};
    ASSERT_EQ(partial.AddAttrs(only, 1), CKR_OK);
    // With only the modulus present, loading fails with CKR_GENERAL_ERROR.
    EXPECT_EQ(partial.UpdateInternalKey(&pkcs), CKR_GENERAL_ERROR);
}

// Every valid key is taken, whatever the length of its parts: keys built
// with a short D or a short CRT part (rare in random keys, so made on
// purpose), each part given with or without leading zero bytes.
TEST_F(PrvKeyTest, ImportWritesAWholeKeyAndForgetsItsPrivateParts)
{
    using rarekeys::Part;
    // Which part is made short and by how many bytes; kNone with 0 is an ordinary key.
    struct Case {
        Part part;
        int by;  // bytes short of the usual length
    } cases[] = {
        {Part::kNone, 0}, {Part::kD, 1},  {Part::kD, 2},    {Part::kD, 5},
        {Part::kDp, 1},   {Part::kDq, 1}, {Part::kQinv, 1}, {Part::kQinv, 3},
    };
    for (const Case& c : cases) {
        // 512-bit key with a 64-byte modulus, with the chosen part that many bytes shorter than
        // its usual length.
        const rarekeys::RsaParts imported = rarekeys::RsaKeyWithShortPart(512, c.part, c.by);
        ASSERT_FALSE(imported.n.empty());
        const size_t m = imported.n.size();
        // Confirms the generator really produced the short part.
        ASSERT_EQ(imported.Of(c.part).size(), imported.UsualLength(c.part) - c.by);
        // Each case is imported three times, with padding -1, 0 and 1 passed to rarekeys::Import.
        for (int padding : {-1, 0, 1}) {
            SCOPED_TRACE(testing::Message() << rarekeys::PartName(c.part) << " " << c.by
                                            << " bytes short, padding " << padding);
            token.prvWrites.clear();
            // Free index the slot state hands to the import.
            State().freeKeyIndex = 6;
            CP11Obj_RSAPrvKey k(1, CP11AsymKeyObj::kNoKeyIndex);
            ASSERT_EQ(k.LoadDefaultTemplate(), CKR_OK);
            ASSERT_EQ(rarekeys::Import(k, imported, padding), CKR_OK);

            // Every part reaches the driver at its full length: the modulus
            // length for D, half of it for the CRT parts.
            ASSERT_EQ(token.prvWrites.size(), 1u);
            const CKeyToken::PrvWrite& w = token.prvWrites[0];
            // Left-pads part with zero bytes to len: for example, a 63-byte D with m = 64 gets one
            // zero byte in front.
            auto full = [](const Bytes& part, size_t len) {
                return Concat(Bytes(len - part.size(), 0), part);
            };
            EXPECT_EQ(w.keyIndex, 6);
            // Eight bits per modulus byte: 512 for these keys.
            EXPECT_EQ(w.bits, 8 * m);
            EXPECT_EQ(w.n, imported.n);
            EXPECT_EQ(w.e, imported.e);
            EXPECT_EQ(w.d, full(imported.d, m));
            EXPECT_EQ(w.p, full(imported.p, m / 2));
            EXPECT_EQ(w.q, full(imported.q, m / 2));
            EXPECT_EQ(w.dp, full(imported.dp, m / 2));
            EXPECT_EQ(w.dq, full(imported.dq, m / 2));
            EXPECT_EQ(w.qinv, full(imported.qinv, m / 2));
            // The written numbers still form one consistent RSA key.
            EXPECT_TRUE(IsConsistentRsaKey(w.n, w.e, w.d, w.p, w.q, w.dp, w.dq, w.qinv));

            EXPECT_EQ(k.GetKeyIndex(), 6);
            EXPECT_EQ(ValueOf(k, CKA_CONTAINER_KEY_INDEX), Bytes{6});
            // After the write all six private attributes remain present but empty, while the
            // modulus is kept.
            for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                                        CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
                ASSERT_NE(k.FindAttr(t), nullptr);
                EXPECT_EQ(k.FindAttr(t)->Length(), 0u) << std::hex << t;
            }
            EXPECT_EQ(ValueOf(k, CKA_MODULUS), imported.n);
        }
    }
}

TEST_F(PrvKeyTest, ImportTakesTheIndexOfTheKeyWithTheSameModulus)
{
    // The slot state knows a stored key with this modulus at index 2.
    State().keyIndexByModulus[s_key->n] = 2;
    State().freeKeyIndex = 7;
    auto k = NewKey(true, CP11AsymKeyObj::kNoKeyIndex);
    SetPrivateParts(*k, *s_key);
    EXPECT_EQ(k->WriteRSAKey(), CKR_OK);
    ASSERT_EQ(token.prvWrites.size(), 1u);
    EXPECT_EQ(token.prvWrites[0].keyIndex, 2);
    // Because the modulus matched, no free index was asked for.
    EXPECT_EQ(State().freeKeyIndexQueries, 0);
}

TEST_F(PrvKeyTest, ImportRefusals)
{
    // Each case breaks the template in one way, or makes the free-index query fail, and gives the
    // code WriteRSAKey must return.
    struct Case {
        const char* what;
        bool longD;          // D with significant bytes beyond the modulus length
        bool emptyD;         // D without a value
        bool longPrime;      // P with significant bytes beyond half the modulus
        bool noCoefficient;  // the attribute removed
        CK_RV freeIndex;
        CK_RV expect;
    } cases[] = {
        {"D longer than the modulus", true, false, false, false, CKR_OK, CKR_TEMPLATE_INCONSISTENT},
        {"D without a value", false, true, false, false, CKR_OK, CKR_TEMPLATE_INCONSISTENT},
        {"prime longer than half the modulus", false, false, true, false, CKR_OK,
         CKR_TEMPLATE_INCONSISTENT},
        {"no coefficient attribute", false, false, false, true, CKR_OK, CKR_TEMPLATE_INCONSISTENT},
        {"no free key index", false, false, false, false, CKR_DEVICE_MEMORY, CKR_DEVICE_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        token.prvWrites.clear();
        // Result of the free-index query; only the last case makes it fail.
        State().freeKeyIndexResult = c.freeIndex;
        auto k = NewKey(true, CP11AsymKeyObj::kNoKeyIndex);
        SetPrivateParts(*k, *s_key);
        // 01 in front of d at the modulus length: longer whatever d's own length.
        if (c.longD)
            Set(*k, CKA_PRIVATE_EXPONENT,
                Concat(Bytes{0x01}, Concat(Bytes(s_key->n.size() - s_key->d.size(), 0), s_key->d)));
        // A zero-length D is refused as well as an overlong one.
        if (c.emptyD)
            Set(*k, CKA_PRIVATE_EXPONENT, Bytes());
        if (c.longPrime)
            Set(*k, CKA_PRIME_1,
                Concat(Bytes{0x01},
                       Concat(Bytes(s_key->n.size() / 2 - s_key->p.size(), 0), s_key->p)));
        if (c.noCoefficient) {
            // The template is rebuilt from scratch so that CKA_COEFFICIENT is absent, not merely
            // empty.
            k->Clear();
            CK_BBOOL t = CK_TRUE;
            CK_ATTRIBUTE attrs[] = {
                {CKA_TOKEN, &t, 1},
                {CKA_MODULUS, s_key->n.data(), s_key->n.size()},
                {CKA_PUBLIC_EXPONENT, s_key->e.data(), s_key->e.size()},
                {CKA_PRIVATE_EXPONENT, s_key->d.data(), s_key->d.size()},
                {CKA_PRIME_1, s_key->p.data(), s_key->p.size()},
                {CKA_PRIME_2, s_key->q.data(), s_key->q.size()},
                {CKA_EXPONENT_1, s_key->dp.data(), s_key->dp.size()},
                {CKA_EXPONENT_2, s_key->dq.data(), s_key->dq.size()},
            };
            // Eight entries: every part except the coefficient.
            ASSERT_EQ(k->AddAttrs(attrs, 8), CKR_OK);
        }
        EXPECT_EQ(k->WriteRSAKey(), c.expect);
        // No refused case writes anything to the token.
        EXPECT_TRUE(token.prvWrites.empty());
    }
    // Restored so the no-token check below cannot fail through the index query instead.
    State().freeKeyIndexResult = CKR_OK;

    // No token in the slot.
    State().token = nullptr;
    auto k = NewKey(true, CP11AsymKeyObj::kNoKeyIndex);
    SetPrivateParts(*k, *s_key);
    // A missing token gives CKR_TOKEN_NOT_PRESENT here, where the sign and SM2 paths give
    // CKR_DEVICE_REMOVED.
    EXPECT_EQ(k->WriteRSAKey(), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(PrvKeyTest, FailedTokenWriteStillEmptiesThePrivateParts)
{
    // The driver double fails the write.
    token.result = CKR_DEVICE_ERROR;
    auto k = NewKey(true, CP11AsymKeyObj::kNoKeyIndex);
    SetPrivateParts(*k, *s_key);
    EXPECT_EQ(k->WriteRSAKey(), CKR_DEVICE_ERROR);
    // The private parts are emptied even though the write failed.
    EXPECT_EQ(k->FindAttr(CKA_PRIVATE_EXPONENT)->Length(), 0u);
    EXPECT_EQ(k->FindAttr(CKA_COEFFICIENT)->Length(), 0u);
}

TEST_F(PrvKeyTest, Sm2ImportWritesPrivateThenPublicKey)
{
    State().freeKeyIndex = 4;
    // 65-byte point in CKA_MODULUS and 32-byte scalar in CKA_PRIVATE_EXPONENT; CKK_SM2 in the
    // template selects the SM2 write.
    Bytes point(65, 0x21);
    point[0] = 0x04;
    Bytes scalar(32, 0x7E);
    CP11Obj_RSAPrvKey k(1, CP11AsymKeyObj::kNoKeyIndex);
    ASSERT_EQ(k.LoadDefaultTemplate(), CKR_OK);
    CK_BBOOL bTrue = CK_TRUE;
    CK_KEY_TYPE sm2 = CKK_SM2;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_TOKEN, &bTrue, 1},
        {CKA_KEY_TYPE, &sm2, sizeof sm2},
        {CKA_MODULUS, point.data(), point.size()},
        {CKA_PRIVATE_EXPONENT, scalar.data(), scalar.size()},
    };
    // Writes the scalar first, then the point at free index 4, and afterwards empties the scalar.
    ASSERT_EQ(k.CreateModify(tmpl, 4), CKR_OK);
    ASSERT_EQ(token.sm2Writes.size(), 2u);
    EXPECT_TRUE(token.sm2Writes[0].priv);
    EXPECT_EQ(token.sm2Writes[0].key, scalar);
    EXPECT_FALSE(token.sm2Writes[1].priv);
    EXPECT_EQ(token.sm2Writes[1].key, point);
    EXPECT_EQ(token.sm2Writes[1].keyIndex, 4);
    EXPECT_EQ(k.FindAttr(CKA_PRIVATE_EXPONENT)->Length(), 0u);

    // A failed write leaves the scalar in the object.
    token.result = CKR_DEVICE_ERROR;
    // The scalar is put back before the failing write.
    ASSERT_EQ(Set(k, CKA_PRIVATE_EXPONENT, scalar), CKR_OK);
    EXPECT_EQ(k.CreateWriteSM2Key(), CKR_DEVICE_ERROR);
    // Unlike the RSA import, a failed SM2 write keeps the private scalar.
    EXPECT_EQ(ValueOf(k, CKA_PRIVATE_EXPONENT), scalar);

    State().token = nullptr;
    EXPECT_EQ(k.CreateWriteSM2Key(), CKR_DEVICE_REMOVED);
    zr_test::ResetSlotDoubles();
    // With no slot registered the result is CKR_SLOT_ID_INVALID, yet an empty point then still
    // gives CKR_TEMPLATE_INCONSISTENT, so the point is checked before the slot.
    EXPECT_EQ(k.CreateWriteSM2Key(), CKR_SLOT_ID_INVALID);
    Set(k, CKA_MODULUS, Bytes());
    EXPECT_EQ(k.CreateWriteSM2Key(), CKR_TEMPLATE_INCONSISTENT);
}

TEST_F(PrvKeyTest, Sm2DecryptionRunsOnTheTokenOnly)
{
    auto onToken = NewKey(true, 3);
    auto inSession = NewKey(false);
    Bytes data(200, 0x33);
    CK_ULONG outLen = 0;
    // A null data or length pointer gives CKR_DATA_INVALID, and a session key gives
    // CKR_KEY_HANDLE_INVALID.
    EXPECT_EQ(onToken->SM2Decrypt(nullptr, data.size(), &outLen), CKR_DATA_INVALID);
    EXPECT_EQ(onToken->SM2Decrypt(data.data(), data.size(), nullptr), CKR_DATA_INVALID);
    EXPECT_EQ(inSession->SM2Decrypt(data.data(), data.size(), &outLen), CKR_KEY_HANDLE_INVALID);
    token.result = CKR_USER_NOT_LOGGED_IN;
    EXPECT_EQ(onToken->SM2Decrypt(data.data(), data.size(), &outLen), CKR_USER_NOT_LOGGED_IN);
    // Only the failing driver call was recorded, with key index 3; the earlier refusals stopped
    // before the driver.
    EXPECT_EQ(token.sm2Decrypts, std::vector<CK_BYTE>{3});
    State().token = nullptr;
    EXPECT_EQ(onToken->SM2Decrypt(data.data(), data.size(), &outLen), CKR_DEVICE_REMOVED);
}

}  // namespace
