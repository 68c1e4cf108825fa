// The asymmetric key base and the public key: templates, the key's object
// block, container names, key indexes, the host public-key operations against
// OpenSSL, and the host key-pair generator.
#include "key_test_util.h"
#include "obj_container.h"
#include "obj_rsaprvkey.h"
#include "store_test_util.h"

#include <openssl/bn.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <random>

using namespace objtest;

namespace {

// Index of a virtual function in the table (Itanium C++ ABI: a pointer to a
// virtual member function holds 1 + its byte offset in the table).
template <typename F>
size_t VSlot(F f)
{
    // Under the Itanium ABI a pointer to a member function is two words, the function field and
    // the this-adjustment; only the first word is read below, so a different layout must stop the
    // build rather than give a wrong slot.
    static_assert(sizeof(F) == 2 * sizeof(void*), "Itanium member function pointer");
    uintptr_t raw;
    // Copies the function field out byte for byte, because a member pointer cannot be cast to an
    // integer directly.
    std::memcpy(&raw, &f, sizeof raw);
    // A virtual member pointer stores an odd value; a non-virtual one stores a function address,
    // which is even here, so the slot computed below would mean nothing.
    EXPECT_EQ(raw & 1, 1u) << "not virtual";
    // With 8-byte pointers, a stored value of 0x51 gives (0x51 - 1) / 8 = 10, the slot checked for
    // UpdateInternalKey.
    return (raw - 1) / sizeof(void*);
}

// Shares one 1024-bit OpenSSL RSA key among all tests of the suite; the tests below only read its
// modulus and exponent or use it through RawPrivate and RawPublic.
class AsymKeyTest : public KeySlotTest {
protected:
    // Runs once before the first test of the suite; the key lives until TearDownTestSuite deletes
    // it and clears the pointer.
    static void SetUpTestSuite() { s_key = new OsslRsaKey(1024); }
    static void TearDownTestSuite()
    {
        delete s_key;
        s_key = nullptr;
    }

    // Each step uses EXPECT rather than ASSERT, so a failed setter is reported but the half-built
    // key is still returned to the caller.
    std::unique_ptr<CP11Obj_RSAPubKey> NewPubKey(const OsslRsaKey& key, bool onToken = false)
    {
        std::unique_ptr<CP11Obj_RSAPubKey> k(new CP11Obj_RSAPubKey(1, 0));
        EXPECT_EQ(k->LoadDefaultTemplate(), CKR_OK);
        EXPECT_EQ(SetBool(*k, CKA_TOKEN, onToken), CKR_OK);
        EXPECT_EQ(Set(*k, CKA_MODULUS, key.n), CKR_OK);
        EXPECT_EQ(Set(*k, CKA_PUBLIC_EXPONENT, key.e), CKR_OK);
        return k;
    }

    static OsslRsaKey* s_key;
};

OsslRsaKey* AsymKeyTest::s_key = nullptr;

TEST_F(AsymKeyTest, PublicKeyTemplateAndName)
{
    Exposed<CP11Obj_RSAPubKey> k(1, CP11AsymKeyObj::kNoKeyIndex);
    ASSERT_EQ(k.LoadDefaultTemplate(), CKR_OK);
    // The count of 22 pins the default template; adding or removing a default attribute changes
    // it.
    EXPECT_EQ(k.StoredCount(), 22u);
    EXPECT_EQ(k.GetObjName(), "RSA Public Key Object");
    EXPECT_FALSE(k.IsPrivate());
    EXPECT_FALSE(k.IsOnToken());
    EXPECT_EQ(k.FindAttr(CKA_CLASS)->ULONGValue(), CKO_PUBLIC_KEY);
    EXPECT_EQ(k.FindAttr(CKA_KEY_TYPE)->ULONGValue(), CKK_RSA);
    // Each capability flag of a public key defaults to true; streaming the type in hex names the
    // failing attribute.
    for (CK_ATTRIBUTE_TYPE t :
         {CKA_MODIFIABLE, CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_TRUSTED})
        EXPECT_EQ(ValueOf(k, t), Bytes{CK_TRUE}) << std::hex << t;
    // 0xFF is the value that a later SetKeyIndex may replace (see
    // KeyIndexFillsTheContainerIndexOnce).
    EXPECT_EQ(ValueOf(k, CKA_CONTAINER_KEY_INDEX), Bytes{0xFF});
    EXPECT_NE(k.FindAttr(CKA_WRAP_TEMPLATE), nullptr);
    // The usage type follows CKA_ENCRYPT: 1 with it set, 4 once it is cleared.
    EXPECT_EQ(k.GetKeyUsageType(), 1u);
    SetBool(k, CKA_ENCRYPT, false);
    EXPECT_EQ(k.GetKeyUsageType(), 4u);
}

TEST_F(AsymKeyTest, VirtualSlotsFollowTheKeyBase)
{
    // The two key-base virtuals sit at slots 10 and 11 and the asymmetric key's own ones follow at
    // 12 to 14; code that calls through the table by position depends on this order.
    EXPECT_EQ(VSlot(&CKeyObject::UpdateInternalKey), 10u);
    EXPECT_EQ(VSlot(&CKeyObject::GetBlockSize), 11u);
    EXPECT_EQ(VSlot(&CP11AsymKeyObj::WriteRSAKey), 12u);
    EXPECT_EQ(VSlot(&CP11AsymKeyObj::WriteSM2Key), 13u);
    EXPECT_EQ(VSlot(&CP11AsymKeyObj::GetKeyUsageType), 14u);
}

// Records of a block by type, with their lengths.
std::map<uint32_t, Bytes> Records(const CK_BYTE* block, CK_ULONG size)
{
    std::map<uint32_t, Bytes> out;
    // A block starts with the 2-byte object id, then holds records of a 4-byte type, a 4-byte
    // length and the value; the loop stops once fewer than 8 bytes remain for a header.
    for (CK_ULONG off = 2; off + 8 <= size;) {
        uint32_t type = static_cast<uint32_t>(obj_ReadNumber(block + off, 4, 4));
        CK_ULONG len = obj_ReadNumber(block + off + 4, 4, 4);
        // A later record of the same type replaces an earlier one in the map.
        out[type] = Bytes(block + off + 8, block + off + 8 + len);
        // For a 4-byte value the offset moves by 8 + 4 = 12.
        off += 8 + len;
    }
    return out;
}

TEST_F(AsymKeyTest, BlockLeavesOutPrivatePartsFlagsAndTrust)
{
    CP11Obj_RSAPrvKey prv(1, 2);
    ASSERT_EQ(prv.LoadDefaultTemplate(), CKR_OK);
    SetBool(prv, CKA_TOKEN, true);
    for (CK_ATTRIBUTE_TYPE t : {CKA_MODULUS, CKA_PUBLIC_EXPONENT})
        Set(prv, t, t == CKA_MODULUS ? s_key->n : s_key->e);
    // Any non-empty filler is enough here: the point is that these private parts are left out of
    // the block below.
    for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                CKA_EXPONENT_2, CKA_COEFFICIENT})
        Set(prv, t, Bytes(64, 0x5C));
    Set(prv, CKA_LABEL, Bytes{'k'});
    // The id is written in the first two bytes of the block, read back at the next check.
    ASSERT_EQ(prv.SetObjId(0x8001), CKR_OK);
    CK_BYTE* block = nullptr;
    CK_ULONG size = 0;
    // The last argument is 0 here; with 1 a public key also drops CKA_MODULUS_BITS, as checked
    // further down.
    ASSERT_TRUE(prv.GetObjBlock(&block, &size, 0));
    EXPECT_EQ(obj_ReadNumber(block, 2, 2), 0x8001u);
    auto rec = Records(block, size);
    // The token and private flags, every private part and CKA_ID are absent from the block.
    for (CK_ATTRIBUTE_TYPE t :
         {CKA_TOKEN, CKA_PRIVATE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
          CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_ID})
        EXPECT_EQ(rec.count(static_cast<uint32_t>(t)), 0u) << std::hex << t;
    // Numbers are stored as 4 little-endian bytes: CKO_PRIVATE_KEY is 3 and CKK_RSA is 0.
    EXPECT_EQ(rec[CKA_CLASS], (Bytes{3, 0, 0, 0}));
    EXPECT_EQ(rec[CKA_KEY_TYPE], (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(rec[CKA_MODULUS], s_key->n);
    EXPECT_EQ(rec[CKA_LABEL], Bytes{'k'});
    EXPECT_EQ(rec[CKA_CONTAINER_KEY_INDEX], Bytes{0xFF});

    // A public key keeps CKA_MODULUS_BITS unless asked to leave it out, and
    // never writes CKA_TRUSTED.
    auto pub = NewPubKey(*s_key, true);
    // 1024 is 0x400, stored little-endian as 00 04 00 00.
    CK_ULONG bits = 1024;
    SetUlong(*pub, CKA_MODULUS_BITS, bits);
    ASSERT_EQ(pub->SetObjId(7), CKR_OK);
    ASSERT_TRUE(pub->GetObjBlock(&block, &size, 0));
    rec = Records(block, size);
    EXPECT_EQ(rec[CKA_MODULUS_BITS], (Bytes{0x00, 0x04, 0, 0}));
    EXPECT_EQ(rec.count(CKA_TRUSTED), 0u);
    ASSERT_TRUE(pub->GetObjBlock(&block, &size, 1));
    EXPECT_EQ(Records(block, size).count(CKA_MODULUS_BITS), 0u);

    // Refused: a session object, an object without an id.
    auto session = NewPubKey(*s_key, false);
    ASSERT_EQ(session->SetObjId(9), CKR_OK);
    // A session key has an id yet gets no block, because only token objects are serialised.
    EXPECT_FALSE(session->GetObjBlock(&block, &size, 0));
    auto noId = NewPubKey(*s_key, true);
    // A token key with no id set is refused as well.
    EXPECT_FALSE(noId->GetObjBlock(&block, &size, 0));
}

// A key the store loads from a block: its public part comes from the token's
// key slot named by CKA_CONTAINER_KEY_INDEX, its container name from the
// container that lists it.
TEST_F(AsymKeyTest, LoadedKeysTakeTheirPublicPartFromTheToken)
{
    // The store sits in the shared slot State(); the fake token hands out readModulus and
    // readExponent whenever a key slot is read.
    storetest::HeaderStore store(&token, &slot);
    State().store = &store;
    token.readModulus = s_key->n;
    token.readExponent = s_key->e;

    auto stored = NewPubKey(*s_key, true);
    // A 16-byte stale modulus in the block shows that the loaded value comes from the token, not
    // from the block.
    Set(*stored, CKA_MODULUS, Bytes(16, 0xAA));  // a stale value in the block
    // Index 4 is written into CKA_CONTAINER_KEY_INDEX; the load must ask the token for that slot,
    // recorded in readIndexes.
    stored->SetKeyIndex(4);
    ASSERT_EQ(stored->SetObjId(0x21), CKR_OK);
    CK_BYTE* block = nullptr;
    CK_ULONG size = 0;
    ASSERT_TRUE(stored->GetObjBlock(&block, &size, 0));
    Bytes copy(block, block + size);

    // The container of the key, as the store holds it in the slot's map.
    CP11Obj_Container container(1);
    ASSERT_EQ(container.LoadDefaultTemplate(), CKR_OK);
    // Six 4-byte handle places; the fourth holds 0x21, the key's id, so the container at handle 5
    // lists this key.
    uint32_t handles[6] = {0, 0, 0, 0x21, 0, 0};
    Bytes name = {'C', 'T', 'N', 0};
    CK_ATTRIBUTE ctn[] = {{CKA_VALUE, handles, sizeof handles},
                          {CKA_CONTAINER_NAME, name.data(), name.size()}};
    ASSERT_EQ(container.ModifyObject(ctn, 2), CKR_OK);
    State().objects[5] = &container;

    CP11Obj_RSAPubKey loaded(1, 0);
    ASSERT_EQ(loaded.LoadDefaultTemplate(), CKR_OK);
    // The loaded key finds its container through its own handle and takes the name from it.
    ASSERT_EQ(loaded.LoadUpdateObject(true, copy.data(), copy.size()), CKR_OK);
    EXPECT_EQ(token.readIndexes, std::vector<CK_BYTE>{4});
    EXPECT_EQ(loaded.GetKeyIndex(), 4);
    EXPECT_EQ(loaded.GetHandle(), 0x21u);
    EXPECT_EQ(ValueOf(loaded, CKA_MODULUS), s_key->n);
    EXPECT_EQ(ValueOf(loaded, CKA_PUBLIC_EXPONENT), s_key->e);
    // The token's modulus is 128 bytes, so 128 x 8 = 1024 bits, stored as 00 04 00 00.
    EXPECT_EQ(ValueOf(loaded, CKA_MODULUS_BITS), (Bytes{0x00, 0x04, 0x00, 0x00}));
    // The block never carries CKA_TRUSTED, yet the loaded key has it set.
    EXPECT_EQ(ValueOf(loaded, CKA_TRUSTED), Bytes{CK_TRUE});
    EXPECT_EQ(ValueOf(loaded, CKA_CONTAINER_NAME), name);
    EXPECT_TRUE(loaded.IsOnToken());

    // SM2: the point in CKA_MODULUS, no exponent.
    CK_KEY_TYPE sm2 = CKK_SM2;
    // Changing the key type makes the load read an SM2 point instead of an RSA modulus and
    // exponent.
    SetUlong(*stored, CKA_KEY_TYPE, sm2);
    ASSERT_TRUE(stored->GetObjBlock(&block, &size, 0));
    copy.assign(block, block + size);
    // An uncompressed point: the 0x04 prefix and 64 coordinate bytes, 65 bytes in all.
    token.readPoint = Concat(Bytes{0x04}, Bytes(64, 0x19));
    CP11Obj_RSAPubKey sm2Key(1, 0);
    ASSERT_EQ(sm2Key.LoadDefaultTemplate(), CKR_OK);
    ASSERT_EQ(sm2Key.LoadUpdateObject(true, copy.data(), copy.size()), CKR_OK);
    EXPECT_EQ(ValueOf(sm2Key, CKA_MODULUS), token.readPoint);
    // 65 bytes x 8 = 520 = 0x0208 bits, stored as 08 02 00 00.
    EXPECT_EQ(ValueOf(sm2Key, CKA_MODULUS_BITS), (Bytes{0x08, 0x02, 0x00, 0x00}));
    EXPECT_TRUE(ValueOf(sm2Key, CKA_PUBLIC_EXPONENT).empty());

    // A malformed block is left alone; a driver failure and a missing store
    // are reported.
    token.readIndexes.clear();
    CP11Obj_RSAPubKey other(1, 0);
    ASSERT_EQ(other.LoadDefaultTemplate(), CKR_OK);
    // A block one byte short loads with CKR_OK, and the token is never asked for a key slot.
    EXPECT_EQ(other.LoadUpdateObject(true, copy.data(), copy.size() - 1), CKR_OK);
    EXPECT_TRUE(token.readIndexes.empty());
    // The fake token's error is passed through by LoadUpdateObject.
    token.result = CKR_DEVICE_ERROR;
    EXPECT_EQ(other.LoadUpdateObject(true, copy.data(), copy.size()), CKR_DEVICE_ERROR);
    // With no store in the slot, the load reports the device as removed.
    State().store = nullptr;
    EXPECT_EQ(other.LoadUpdateObject(true, copy.data(), copy.size()), CKR_DEVICE_REMOVED);
}

TEST_F(AsymKeyTest, PublicRsaKeyImportGoesThroughTheStore)
{
    storetest::HeaderStore store(&token, &slot);
    State().store = &store;
    // The free slot the store hands out to a new token key.
    State().freeKeyIndex = 3;
    CK_BBOOL bTrue = CK_TRUE;
    // The template's modulus carries a leading zero byte, but the token receives it without that
    // byte (compared with s_key->n below).
    Bytes paddedN = Concat(Bytes{0x00}, s_key->n);
    CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &bTrue, 1},
                           {CKA_MODULUS, paddedN.data(), paddedN.size()},
                           {CKA_PUBLIC_EXPONENT, s_key->e.data(), s_key->e.size()}};
    CP11Obj_RSAPubKey k(1, CP11AsymKeyObj::kNoKeyIndex);
    ASSERT_EQ(k.LoadDefaultTemplate(), CKR_OK);
    // A token key is written through the store once, at the free index 3, and that index becomes
    // the container index.
    ASSERT_EQ(k.CreateModify(tmpl, 3), CKR_OK);
    ASSERT_EQ(token.pubWrites.size(), 1u);
    EXPECT_EQ(token.pubWrites[0].keyIndex, 3);
    EXPECT_EQ(token.pubWrites[0].n, s_key->n);
    EXPECT_EQ(token.pubWrites[0].e, s_key->e);
    EXPECT_EQ(ValueOf(k, CKA_CONTAINER_KEY_INDEX), Bytes{3});

    // The index of the token key with this modulus; a failed index search.
    State().keyIndexByModulus[paddedN] = 1;
    CP11Obj_RSAPubKey again(1, CP11AsymKeyObj::kNoKeyIndex);
    ASSERT_EQ(again.LoadDefaultTemplate(), CKR_OK);
    ASSERT_EQ(again.CreateModify(tmpl, 3), CKR_OK);
    EXPECT_EQ(token.pubWrites.back().keyIndex, 1);
    State().keyIndexByModulus.clear();
    // A failed search for a free index fails the whole creation with the same code.
    State().freeKeyIndexResult = CKR_DEVICE_MEMORY;
    CP11Obj_RSAPubKey full(1, CP11AsymKeyObj::kNoKeyIndex);
    ASSERT_EQ(full.LoadDefaultTemplate(), CKR_OK);
    EXPECT_EQ(full.CreateModify(tmpl, 3), CKR_DEVICE_MEMORY);
    State().store = nullptr;
    // Without a store nothing is written: the write count stays at 2.
    EXPECT_EQ(full.WriteRSAKey(), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(token.pubWrites.size(), 2u);
    CP11Obj_RSAPubKey empty(1, CP11AsymKeyObj::kNoKeyIndex);
    ASSERT_EQ(empty.LoadDefaultTemplate(), CKR_OK);
    // A default template with no modulus or exponent cannot be written.
    EXPECT_EQ(empty.WriteRSAKey(), CKR_TEMPLATE_INCONSISTENT);
}

TEST_F(AsymKeyTest, ContainerNames)
{
    // The expected derived name: upper-case hex of the modulus's SHA-1 and a NUL, 41 bytes.
    Bytes modulusSha1(20);
    SHA1(s_key->n.data(), s_key->n.size(), modulusSha1.data());
    std::string hex;
    for (CK_BYTE b : modulusSha1) {
        char t[3];
        snprintf(t, sizeof t, "%02X", b);
        hex += t;
    }
    Bytes fromModulus(hex.begin(), hex.end());
    fromModulus.push_back(0);

    struct Case {
        const char* what;
        CK_ULONG mode;
        Bytes name;  // before
        Bytes id;
        CK_RV rv;
        Bytes expect;
    } cases[] = {
        {"mode 0: SHA-1 of the modulus", 0, {}, {}, CKR_OK, fromModulus},
        {"a lone NUL is replaced", 0, {0}, {}, CKR_OK, fromModulus},
        {"a name is kept", 0, {'a', 0}, {}, CKR_OK, {'a', 0}},
        {"mode 1: text id", 1, {}, {'c', 't', 'n'}, CKR_OK, {'c', 't', 'n', 0}},
        {"mode 1: id with a zero byte",
         1,
         {},
         {0x01, 0x00, 0xAB},
         CKR_OK,
         {'0', '1', '0', '0', 'A', 'B', 0}},
        {"mode 1: empty id", 1, {}, {}, CKR_OK, fromModulus},
        {"other mode", 2, {}, {}, CKR_FUNCTION_FAILED, {}},
    };
    // On failure the name must keep its value from before the call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto k = NewPubKey(*s_key);
        Set(*k, CKA_CONTAINER_NAME, c.name);
        Set(*k, CKA_ID, c.id);
        EXPECT_EQ(k->BuildContainer(c.mode), c.rv);
        EXPECT_EQ(ValueOf(*k, CKA_CONTAINER_NAME), c.rv == CKR_OK ? c.expect : c.name);
    }
    auto noModulus = NewPubKey(*s_key);
    Set(*noModulus, CKA_MODULUS, Bytes());
    // Naming from the modulus needs a modulus; an empty one gives CKR_TEMPLATE_INCOMPLETE.
    EXPECT_EQ(noModulus->BuildContainer(0), CKR_TEMPLATE_INCOMPLETE);
}

TEST_F(AsymKeyTest, KeyIndexFillsTheContainerIndexOnce)
{
    auto k = NewPubKey(*s_key);
    // The constructor's index 0 is the starting key index.
    EXPECT_EQ(k->GetKeyIndex(), 0);
    k->SetKeyIndex(0xFF);
    EXPECT_EQ(ValueOf(*k, CKA_CONTAINER_KEY_INDEX), Bytes{0xFF});
    // 3 replaces the 0xFF in the attribute; after that the attribute is fixed.
    k->SetKeyIndex(3);
    EXPECT_EQ(k->GetKeyIndex(), 3);
    EXPECT_EQ(ValueOf(*k, CKA_CONTAINER_KEY_INDEX), Bytes{3});
    // The key index moves to 5 but the attribute keeps 3, and an SM2 index leaves it alone too.
    k->SetKeyIndex(5);
    EXPECT_EQ(k->GetKeyIndex(), 5);
    EXPECT_EQ(ValueOf(*k, CKA_CONTAINER_KEY_INDEX), Bytes{3});
    k->SetSM2KeyIndex(6);
    EXPECT_EQ(ValueOf(*k, CKA_CONTAINER_KEY_INDEX), Bytes{3});
}

TEST_F(AsymKeyTest, CreateModifyWritesOnlyTokenKeys)
{
    // The free key slot the store offers to the SM2 key below.
    State().freeKeyIndex = 2;
    Bytes point(65, 0x44);
    point[0] = 0x04;
    CK_KEY_TYPE sm2 = CKK_SM2, dsa = CKK_DSA;
    CK_BBOOL bTrue = CK_TRUE;
    CK_ATTRIBUTE session[] = {{CKA_KEY_TYPE, &sm2, sizeof sm2},
                              {CKA_MODULUS, point.data(), point.size()}};
    CP11Obj_RSAPubKey a(1, CP11AsymKeyObj::kNoKeyIndex);
    ASSERT_EQ(a.LoadDefaultTemplate(), CKR_OK);
    // A session key is created without any token write.
    EXPECT_EQ(a.CreateModify(session, 2), CKR_OK);
    EXPECT_TRUE(token.sm2Writes.empty());

    CK_ATTRIBUTE onToken[] = {{CKA_TOKEN, &bTrue, 1},
                              {CKA_KEY_TYPE, &sm2, sizeof sm2},
                              {CKA_MODULUS, point.data(), point.size()}};
    CP11Obj_RSAPubKey b(1, CP11AsymKeyObj::kNoKeyIndex);
    ASSERT_EQ(b.LoadDefaultTemplate(), CKR_OK);
    EXPECT_EQ(b.CreateModify(onToken, 3), CKR_OK);
    ASSERT_EQ(token.sm2Writes.size(), 1u);
    // The public half is written, to the free slot 2, with the point exactly as given.
    EXPECT_FALSE(token.sm2Writes[0].priv);
    EXPECT_EQ(token.sm2Writes[0].keyIndex, 2);
    EXPECT_EQ(token.sm2Writes[0].key, point);
    EXPECT_EQ(b.GetKeyIndex(), 2);

    // Both types are CK_KEY_TYPE, so the entry's length stays correct when only the pointer
    // changes.
    onToken[1].pValue = &dsa;
    CP11Obj_RSAPubKey c(1, CP11AsymKeyObj::kNoKeyIndex);
    ASSERT_EQ(c.LoadDefaultTemplate(), CKR_OK);
    // A DSA key type gives CKR_DATA_INVALID, and CKA_VALUE is not a public key attribute; neither
    // reaches the token.
    EXPECT_EQ(c.CreateModify(onToken, 3), CKR_DATA_INVALID);
    CK_ATTRIBUTE foreign[] = {{CKA_VALUE, point.data(), point.size()}};
    EXPECT_EQ(c.CreateModify(foreign, 1), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(token.sm2Writes.size(), 1u);

    // An SM2 public key without a point, or without a token.
    onToken[1].pValue = &sm2;
    CP11Obj_RSAPubKey d(1, CP11AsymKeyObj::kNoKeyIndex);
    ASSERT_EQ(d.LoadDefaultTemplate(), CKR_OK);
    // Passing only the first two entries leaves out the point.
    EXPECT_EQ(d.CreateModify(onToken, 2), CKR_TEMPLATE_INCONSISTENT);
    // With no token in the slot the same template fails with CKR_TOKEN_NOT_PRESENT.
    State().token = nullptr;
    EXPECT_EQ(d.CreateModify(onToken, 3), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(AsymKeyTest, VerificationAgainstOpenSsl)
{
    auto k = NewPubKey(*s_key);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(k->UpdateInternalKey(&pkcs), CKR_OK);
    CK_ULONG blockSize = 0;
    ASSERT_EQ(k->GetBlockSize(&pkcs, &blockSize), CKR_OK);
    // A 1024-bit modulus gives 128-byte blocks.
    EXPECT_EQ(blockSize, 128u);

    // PKCS#1 type 1: OpenSSL signs, the key verifies.
    Bytes data = {'d', 'i', 'g', 'e', 's', 't'};
    // The type 1 block is 00 01, FF filler, a 00 separator at 128 - 6 - 1 = 121, then the 6 data
    // bytes at 122 to 127.
    Bytes block(128, 0xFF);
    block[0] = 0;
    block[1] = 1;
    block[128 - data.size() - 1] = 0;
    std::copy(data.begin(), data.end(), block.end() - static_cast<long>(data.size()));
    // The private key applied to the finished block, with no padding added.
    Bytes sig = s_key->RawPrivate(block);
    EXPECT_EQ(k->Verify_Pad_PKCS(sig.data(), sig.size(), data.data(), data.size()), CKR_OK);
    Bytes other = data;
    other[0] ^= 1;
    EXPECT_EQ(k->Verify_Pad_PKCS(sig.data(), sig.size(), other.data(), other.size()),
              CKR_SIGNATURE_INVALID);
    // Type 1 padding needs at least 11 bytes, so 126 data bytes cannot fit in a 128-byte block.
    Bytes tooLong(126, 1);
    EXPECT_EQ(k->Verify_Pad_PKCS(sig.data(), sig.size(), tooLong.data(), tooLong.size()),
              CKR_GENERAL_ERROR);
    EXPECT_EQ(k->Verify_Pad_PKCS(sig.data(), sig.size() - 1, data.data(), data.size()),
              CKR_GENERAL_ERROR);

    // Recovery hands out the data without its padding.
    Bytes out(128);
    CK_ULONG outLen = 0;
    // A null output buffer asks only for the length: the 6 data bytes.
    EXPECT_EQ(k->VerifyRecover_Pad_PKCS(sig.data(), sig.size(), nullptr, &outLen), CKR_OK);
    EXPECT_EQ(outLen, data.size());
    // 3 is below the 6 needed.
    outLen = 3;
    EXPECT_EQ(k->VerifyRecover_Pad_PKCS(sig.data(), sig.size(), out.data(), &outLen),
              CKR_BUFFER_TOO_SMALL);
    outLen = out.size();
    EXPECT_EQ(k->VerifyRecover_Pad_PKCS(sig.data(), sig.size(), out.data(), &outLen), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), data);

    // X.509: leading zero bytes on either side do not count.
    Bytes raw(128, 0);
    // The block starts with three zero bytes, so rawData is 125 bytes; padded adds 9 zeros to make
    // 134 bytes and is still accepted.
    raw[3] = 0x10;
    raw[127] = 0x77;
    Bytes rawSig = s_key->RawPrivate(raw);
    Bytes rawData(raw.begin() + 3, raw.end());
    Bytes padded = Concat(Bytes(9, 0), rawData);
    EXPECT_EQ(k->Verify_Pad_None(rawSig.data(), rawSig.size(), rawData.data(), rawData.size()),
              CKR_OK);
    EXPECT_EQ(k->Verify_Pad_None(rawSig.data(), rawSig.size(), padded.data(), padded.size()),
              CKR_OK);
    // Another number is another signature's, whatever its length; a number
    // longer than the modulus is the data's fault.
    Bytes shorter(rawData.begin() + 1, rawData.end());
    // Dropping the 0x10 changes the number, so it is a mismatch, not a length error.
    EXPECT_EQ(k->Verify_Pad_None(rawSig.data(), rawSig.size(), shorter.data(), shorter.size()),
              CKR_SIGNATURE_INVALID);
    // 129 non-zero bytes cannot be below a 128-byte modulus.
    EXPECT_EQ(k->Verify_Pad_None(rawSig.data(), rawSig.size(), Bytes(129, 1).data(), 129),
              CKR_DATA_LEN_RANGE);
    rawData[10] ^= 4;
    EXPECT_EQ(k->Verify_Pad_None(rawSig.data(), rawSig.size(), rawData.data(), rawData.size()),
              CKR_SIGNATURE_INVALID);
    // Recovery gives back the whole block, its leading zeros included.
    outLen = 0;
    EXPECT_EQ(k->VerifyRecover_Pad_None(rawSig.data(), rawSig.size(), nullptr, &outLen), CKR_OK);
    // Recovery returns all 128 bytes, the three leading zeros included.
    EXPECT_EQ(outLen, 128u);
    outLen = out.size();
    EXPECT_EQ(k->VerifyRecover_Pad_None(rawSig.data(), rawSig.size(), out.data(), &outLen), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), raw);

    // The raw encryption is OpenSSL's raw public operation.
    Bytes enc(128);
    CK_ULONG encLen = 0;
    ASSERT_TRUE(k->Encrypt_Pad_None(raw.data(), raw.size(), enc.data(), &encLen));
    EXPECT_EQ(encLen, 128u);
    EXPECT_EQ(enc, s_key->RawPublic(raw));
    // Inputs of 127 bytes and a null length pointer are both refused.
    EXPECT_FALSE(k->Encrypt_Pad_None(raw.data(), 127, enc.data(), &encLen));
    EXPECT_FALSE(k->Encrypt_Pad_None(raw.data(), raw.size(), enc.data(), nullptr));

    CK_MECHANISM sha = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    // Only raw RSA mechanisms are accepted here; a hash-and-sign mechanism is refused.
    EXPECT_EQ(k->UpdateInternalKey(&sha), CKR_MECHANISM_INVALID);
    EXPECT_EQ(k->UpdateInternalKey(nullptr), CKR_ARGUMENTS_BAD);
}

// The raw public operation with every exponent a key may hold, against
// OpenSSL's modular exponentiation: also those OpenSSL's RSA refuses (not
// below the modulus; above 64 bits with a modulus above 3072 bits).
TEST_F(AsymKeyTest, PublicOperationTakesAnyExponent)
{
    // A fixed seed keeps every random modulus and input the same on each run.
    std::mt19937 rng(46);
    auto randomOdd = [&](size_t len) {
        Bytes b(len);
        for (auto& x : b)
            x = static_cast<CK_BYTE>(rng());
        // The top bit fixes the full length; the low bit makes the number odd.
        b[0] |= 0x80;
        b[len - 1] |= 1;
        return b;
    };
    Bytes bigN = randomOdd(512);  // 4096 bits: the operation needs no factors
    Bytes nPlus2 = s_key->n;
    nPlus2.back() += 2;  // n is odd: no carry
    // 0x01 followed by 9 zero bytes is 2^72; with one more 0x01 appended the last case uses 2^80 +
    // 1, an 81-bit exponent with a 4096-bit modulus.
    const Bytes e81 = Concat(Bytes{0x01}, Bytes(9, 0x00));
    const struct {
        const Bytes* n;
        Bytes e;
    } cases[] = {{&s_key->n, Bytes{0x03}},
                 {&s_key->n, nPlus2},
                 {&bigN, Bytes{0x01, 0x00, 0x01}},
                 {&bigN, Concat(e81, Bytes{0x01})}};
    for (const auto& c : cases) {
        // The exponent's length tells the cases apart in a failure message.
        SCOPED_TRACE(c.e.size());
        CP11Obj_RSAPubKey k(1, 0);
        ASSERT_EQ(k.LoadDefaultTemplate(), CKR_OK);
        ASSERT_EQ(Set(k, CKA_MODULUS, *c.n), CKR_OK);
        ASSERT_EQ(Set(k, CKA_PUBLIC_EXPONENT, c.e), CKR_OK);
        CK_MECHANISM x509 = {CKM_RSA_X_509, nullptr, 0};
        ASSERT_EQ(k.UpdateInternalKey(&x509), CKR_OK);
        const size_t m = c.n->size();
        Bytes in = randomOdd(m);
        // The modulus's top bit is set, so a leading zero byte keeps the input below it.
        in[0] = 0x00;  // below the modulus
        Bytes out(m);
        CK_ULONG outLen = 0;
        ASSERT_TRUE(k.Encrypt_Pad_None(in.data(), m, out.data(), &outLen));
        EXPECT_EQ(outLen, m);

        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* x = BN_bin2bn(in.data(), static_cast<int>(m), nullptr);
        BIGNUM* e = BN_bin2bn(c.e.data(), static_cast<int>(c.e.size()), nullptr);
        BIGNUM* n = BN_bin2bn(c.n->data(), static_cast<int>(m), nullptr);
        BIGNUM* r = BN_new();
        // BN_mod_exp is the reference result.
        ASSERT_EQ(BN_mod_exp(r, x, e, n, ctx), 1);
        Bytes expected(m);
        // Left-padding to m bytes matches the fixed-length output of the key.
        BN_bn2binpad(r, expected.data(), static_cast<int>(m));
        BN_free(x), BN_free(e), BN_free(n), BN_free(r);
        BN_CTX_free(ctx);
        EXPECT_EQ(out, expected);

        // An input not below the modulus is refused.
        Bytes high(c.n->begin(), c.n->end());
        EXPECT_FALSE(k.Encrypt_Pad_None(high.data(), m, out.data(), &outLen));
    }
}

// The host generator and the copying of its parts into a session key pair,
// as the engine does for key pairs that are not on a token.
TEST_F(AsymKeyTest, GeneratedKeyPairWorksAsASessionPair)
{
    CP11Obj_RSAPrvKey scratch(1, CP11AsymKeyObj::kNoKeyIndex);
    const CK_BYTE e3[] = {0x03};
    // A 1024-bit pair with public exponent 3.
    ASSERT_TRUE(scratch.GenerateKeyPair(1024, e3, sizeof e3));
    Bytes n, e;
    WipedBytes wd, wp, wq, wdp, wdq, wqinv;
    ASSERT_TRUE(scratch.GetModulus(n) && scratch.GetPublicExponent(e) &&
                scratch.GetPrivateExponent(wd) && scratch.GetPrime1(wp) && scratch.GetPrime2(wq) &&
                scratch.GetExponent1(wdp) && scratch.GetExponent2(wdq) &&
                scratch.GetCoefficient(wqinv));
    // The secret parts are copied into plain Bytes for the consistency check and the setters
    // below.
    Bytes d(wd.begin(), wd.end()), p(wp.begin(), wp.end()), q(wq.begin(), wq.end()),
        dp(wdp.begin(), wdp.end()), dq(wdq.begin(), wdq.end()), qinv(wqinv.begin(), wqinv.end());
    EXPECT_EQ(n.size(), 128u);
    EXPECT_EQ(e, Bytes{3});
    EXPECT_TRUE(IsConsistentRsaKey(n, e, d, p, q, dp, dq, qinv));

    CP11Obj_RSAPubKey pub(1, CP11AsymKeyObj::kNoKeyIndex);
    CP11Obj_RSAPrvKey prv(1, CP11AsymKeyObj::kNoKeyIndex);
    ASSERT_EQ(pub.LoadDefaultTemplate(), CKR_OK);
    ASSERT_EQ(prv.LoadDefaultTemplate(), CKR_OK);
    for (CP11AsymKeyObj* k :
         {static_cast<CP11AsymKeyObj*>(&pub), static_cast<CP11AsymKeyObj*>(&prv)}) {
        ASSERT_EQ(Set(*k, CKA_MODULUS, n), CKR_OK);
        ASSERT_EQ(Set(*k, CKA_PUBLIC_EXPONENT, e), CKR_OK);
        // Setting the attribute alone is not enough; SetModulus and SetPublicExponent load it into
        // the key's context from the stored attribute.
        ASSERT_TRUE(k->SetModulus(k->FindAttr(CKA_MODULUS)));
        ASSERT_TRUE(k->SetPublicExponent(k->FindAttr(CKA_PUBLIC_EXPONENT)));
    }
    const std::pair<CK_ATTRIBUTE_TYPE, const Bytes*> parts[] = {
        {CKA_PRIVATE_EXPONENT, &d}, {CKA_PRIME_1, &p},     {CKA_PRIME_2, &q},
        {CKA_EXPONENT_1, &dp},      {CKA_EXPONENT_2, &dq}, {CKA_COEFFICIENT, &qinv}};
    for (const auto& part : parts)
        ASSERT_EQ(Set(prv, part.first, *part.second), CKR_OK);
    ASSERT_TRUE(prv.SetPrivateExponent(prv.FindAttr(CKA_PRIVATE_EXPONENT)));
    ASSERT_TRUE(prv.SetPrime1(prv.FindAttr(CKA_PRIME_1)));
    ASSERT_TRUE(prv.SetPrime2(prv.FindAttr(CKA_PRIME_2)));
    ASSERT_TRUE(prv.SetExponent1(prv.FindAttr(CKA_EXPONENT_1)));
    ASSERT_TRUE(prv.SetExponent2(prv.FindAttr(CKA_EXPONENT_2)));
    ASSERT_TRUE(prv.SetCoefficient(prv.FindAttr(CKA_COEFFICIENT)));
    // A null attribute is refused.
    EXPECT_FALSE(prv.SetPrime1(nullptr));

    // A zero first byte keeps the block below the modulus.
    Bytes block(128, 0x00);
    block[1] = 0x33;
    block[127] = 0x44;
    Bytes sig(128);
    // On entry the length is the buffer's capacity.
    CK_ULONG sigLen = sig.size();
    ASSERT_EQ(CKR_OK, prv.Sign_Pad_None(block.data(), block.size(), sig.data(), &sigLen));
    EXPECT_EQ(pub.Verify_Pad_None(sig.data(), sigLen, block.data(), block.size()), CKR_OK);
}

TEST_F(AsymKeyTest, GeneratorInputs)
{
    CP11Obj_RSAPrvKey k(1, CP11AsymKeyObj::kNoKeyIndex);
    Bytes e;
    // With no exponent the generator uses 65537 (01 00 01); 512 bits give a 64-byte modulus.
    ASSERT_TRUE(k.GenerateKeyPair(512, nullptr, 0));
    ASSERT_TRUE(k.GetPublicExponent(e));
    EXPECT_EQ(e, (Bytes{0x01, 0x00, 0x01}));
    EXPECT_EQ(k.GetModulusLen(), 64u);

    // An even exponent (no inverse) or an unusable size gives no key and
    // leaves the context empty.
    const CK_BYTE even[] = {0x01, 0x00, 0x00};
    // 0x010000 is 65536, an even exponent; the failed call leaves an empty modulus behind, though
    // GetModulus still succeeds.
    EXPECT_FALSE(k.GenerateKeyPair(512, even, sizeof even));
    Bytes n;
    ASSERT_TRUE(k.GetModulus(n));
    EXPECT_TRUE(n.empty());
    const CK_BYTE one[] = {0x01};
    // An exponent of 1 and sizes of 128 or 9000 bits give no key.
    EXPECT_FALSE(k.GenerateKeyPair(512, one, sizeof one));
    EXPECT_FALSE(k.GenerateKeyPair(128, nullptr, 0));
    EXPECT_FALSE(k.GenerateKeyPair(9000, nullptr, 0));
}

}  // namespace
