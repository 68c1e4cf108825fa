// Object blocks: the serialised token object, its limits and its readers.
#include "objects_test_util.h"
#include "obj_des.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace objtest;

namespace {

// Returns an empty vector when GetObjBlock refuses, so callers can test the result with empty().
Bytes BlockOf(CP11ObjBase& obj)
{
    CK_BYTE* p = nullptr;
    CK_ULONG n = 0;
    if (!obj.GetObjBlock(&p, &n, 0))
        return Bytes();
    return Bytes(p, p + n);
}

// A token data object with a label, an application and a value.
std::unique_ptr<TestDataObj> MakeTokenData(CK_OBJECT_HANDLE id, const std::string& value,
                                           CK_BBOOL priv = CK_FALSE)
{
    auto obj = std::make_unique<TestDataObj>();
    EXPECT_EQ(obj->LoadDefaultTemplate(), CKR_OK);
    CK_BBOOL t = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_TOKEN, &t, 1},
        {CKA_PRIVATE, &priv, 1},
        {CKA_LABEL, const_cast<char*>("abc"), 3},
        {CKA_APPLICATION, const_cast<char*>("app"), 3},
        {CKA_VALUE, const_cast<char*>(value.data()), value.size()},
    };
    // An empty value leaves CKA_VALUE out of the template, so the object has no value at all
    // rather than an empty one.
    EXPECT_EQ(obj->ModifyObject(tmpl, value.empty() ? 4 : 5), CKR_OK);
    EXPECT_EQ(obj->SetObjId(id), CKR_OK);
    return obj;
}

TEST(ObjBlock, GoldenContainerBlock)
{
    // The block is built from a bare base object with AddAttrs, so no class template adds
    // attributes.
    CP11ObjBase obj(1);
    CK_ULONG cls = CKO_CONTAINER;
    CK_BBOOL t = CK_TRUE, f = CK_FALSE;
    Bytes value(24);
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<CK_BYTE>(0xA0 + i);
    std::string name = "0123456789ABCDEF0123456789ABCDEF01234567";  // 40 digits, then the NUL
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_TOKEN, &t, 1},
        {CKA_PRIVATE, &f, 1},
        {CKA_VALUE, value.data(), value.size()},
        {CKA_CONTAINER_NAME, const_cast<char*>(name.c_str()), 41},
    };
    ASSERT_EQ(obj.AddAttrs(tmpl, 5), CKR_OK);
    ASSERT_EQ(obj.SetObjId(3), CKR_OK);

    // Layout: a 2-byte little-endian id (3), then records of a 4-byte type, a 4-byte length and
    // the value. CKA_CLASS (type 0) is written as 4 bytes, and CKA_VALUE (type 0x11) has 24 bytes.
    // The flags are not written.
    Bytes want = FromHex(
        "0300"
        "00000000"
        "04000000"
        "4e544380"
        "11000000"
        "18000000");
    want.insert(want.end(), value.begin(), value.end());
    Bytes tail = FromHex(
        "53504580"
        "29000000");
    want.insert(want.end(), tail.begin(), tail.end());
    want.insert(want.end(), name.c_str(), name.c_str() + 41);
    // 2 for the id, + (8+4) for the class, + (8+24) for the value, + (8+41) for the name = 95.
    ASSERT_EQ(want.size(), 95u);

    EXPECT_EQ(ToHex(BlockOf(obj)), ToHex(want));
}

// The block does not carry CKA_PRIVATE, so the reader takes the flag from bPublic, the file it
// reads, whatever the writer had. The numbers shrink to 4 bytes in the block and widen again on
// read.
TEST(ObjBlock, RoundTripTable)
{
    struct Case {
        const char* name;
        bool bPublic;      // file the block is read from
        CK_BBOOL srcPriv;  // the writer's private flag, which the block does not carry
    };
    const Case cases[] = {
        {"public file", true, CK_FALSE},
        {"private file", false, CK_TRUE},
        {"private flag from the file, not the writer", false, CK_FALSE},
        {"public flag from the file, not the writer", true, CK_TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDESKeyObj src(1);
        ASSERT_EQ(src.LoadDefaultTemplate(), CKR_OK);
        CK_BBOOL t = CK_TRUE;
        CK_BYTE key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        CK_ULONG valueLen = 8;
        CK_ATTRIBUTE mod[] = {
            {CKA_TOKEN, &t, 1},
            {CKA_PRIVATE, const_cast<CK_BBOOL*>(&c.srcPriv), 1},
            {CKA_VALUE, key, 8},
            {CKA_VALUE_LEN, &valueLen, sizeof(valueLen)},
        };
        ASSERT_EQ(src.ModifyObject(mod, 4), CKR_OK);
        // 0x8001 lies in the 1 to 0xFFFE range that a token object accepts.
        ASSERT_EQ(src.SetObjId(0x8001), CKR_OK);
        Bytes block = BlockOf(src);
        ASSERT_FALSE(block.empty());

        // No flags, no empty values; numbers as 4 bytes.
        CK_ATTRIBUTE a;
        EXPECT_FALSE(obj_GetAttr(block.data(), block.size(), CKA_TOKEN, &a));
        EXPECT_FALSE(obj_GetAttr(block.data(), block.size(), CKA_PRIVATE, &a));
        // An empty CKA_LABEL is not written as a record at all.
        EXPECT_FALSE(obj_GetAttr(block.data(), block.size(), CKA_LABEL, &a));  // empty
        for (CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE_LEN}) {
            ASSERT_TRUE(obj_GetAttr(block.data(), block.size(), type, &a)) << type;
            EXPECT_EQ(a.ulValueLen, 4u) << type;
        }

        CDESKeyObj dst(1);
        ASSERT_EQ(dst.LoadDefaultTemplate(), CKR_OK);
        ASSERT_EQ(dst.LoadUpdateObject(c.bPublic, block.data(), block.size()), CKR_OK);
        EXPECT_EQ(dst.GetHandle(), 0x8001u);
        EXPECT_TRUE(dst.IsOnToken());
        EXPECT_EQ(dst.IsPrivate(), c.bPublic ? CK_FALSE : CK_TRUE);
        EXPECT_EQ(dst.FindAttr(CKA_PRIVATE)->BYTEValue(), c.bPublic ? 0 : 1);
        // The reloaded object keeps the 4 bytes from the block, while the source keeps the 8 it
        // was given.
        EXPECT_EQ(dst.FindAttr(CKA_CLASS)->Length(), 4u);
        EXPECT_EQ(src.FindAttr(CKA_CLASS)->Length(), 8u);

        // Both forms read back as an 8-byte CK_ULONG and match an 8-byte template.
        for (CP11ObjBase* o : {static_cast<CP11ObjBase*>(&src), static_cast<CP11ObjBase*>(&dst)}) {
            // The sentinel values make sure GetAttrVal really writes both numbers.
            CK_ULONG cls = 0xDEADBEEF, kt = 0xDEADBEEF;
            CK_ATTRIBUTE get[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &kt, sizeof(kt)}};
            EXPECT_EQ(o->GetAttrVal(get, 2), CKR_OK);
            EXPECT_EQ(cls, CKO_SECRET_KEY);
            EXPECT_EQ(kt, CKK_DES);
            EXPECT_EQ(get[0].ulValueLen, 8u);

            CP11ObjBase search(1);
            CK_ULONG want = CKO_SECRET_KEY;
            CK_ATTRIBUTE s[] = {{CKA_CLASS, &want, sizeof(want)}, {CKA_VALUE, key, 8}};
            ASSERT_EQ(search.ReplaceAttrs(s, 2), CKR_OK);
            // The 8-byte class in the search template matches both the 8-byte and the 4-byte
            // stored forms, by the Compare rules.
            EXPECT_TRUE(o->Match(search));
        }
        CK_BYTE* v = dst.FindAttr(CKA_VALUE)->Value();
        EXPECT_EQ(ToHex(v, 8), ToHex(key, 8));

        // Written again, the reloaded object gives the same block.
        EXPECT_EQ(ToHex(BlockOf(dst)), ToHex(block));
    }
}

// An object whose block bound is 2 + the records of CKA_TOKEN, CKA_PRIVATE,
// an 8-byte CKA_CLASS, 'extra' one-byte vendor attributes and a value.
std::unique_ptr<CP11ObjBase> MakeSized(CK_ULONG id, size_t extra, size_t valueLen, CK_BBOOL onToken)
{
    auto obj = std::make_unique<CP11ObjBase>(1);
    CK_ULONG cls = CKO_DATA;
    CK_BBOOL f = CK_FALSE;
    Bytes value(valueLen, 0x5A);
    CK_ATTRIBUTE base[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_TOKEN, &f, 1},
        {CKA_PRIVATE, &f, 1},
        {CKA_VALUE, value.data(), value.size()},
    };
    EXPECT_EQ(obj->AddAttrs(base, 4), CKR_OK);
    CK_BYTE one = 1;
    for (size_t i = 0; i < extra; ++i) {
        // Each vendor type is 0x80000000 + i, so no two repeat, and AddAttrs does not refuse them
        // as duplicates.
        CK_ATTRIBUTE a = {0x80000000UL + i, &one, 1};
        EXPECT_EQ(obj->AddAttrs(&a, 1), CKR_OK);
    }
    // The handle is given while a session object, so that ids a token object
    // refuses can reach the writer too.
    EXPECT_EQ(obj->SetObjId(id), CKR_OK);
    // CKA_TOKEN is set only after the id, so ids that a token object refuses (0, 0xFFFF) are still
    // set and reach the writer.
    EXPECT_EQ(obj->SetAttr(CKA_TOKEN, &onToken, 1), CKR_OK);
    return obj;
}

TEST(ObjBlock, LimitsTable)
{
    // 2 (id) + 9 (8-byte header + 1 for CKA_TOKEN) + 9 (CKA_PRIVATE) + 16 (header + 8 for
    // CKA_CLASS) + 8 (value header) = 44.
    const size_t fixed = 2 + 9 + 9 + 16 + 8;  // id, token, private, class, value header
    struct Case {
        const char* name;
        CK_ULONG id;
        size_t extra;
        size_t valueLen;
        CK_BBOOL onToken;
        bool ok;
    };
    // Ids must lie from 1 to 0xFFFE, and session objects are refused. 4 base attributes + 250
    // extras = 254 pass, and 255 fail. The bound itself must not pass 0xFFFF, even though the
    // written block is 22 bytes smaller: 44 + 65530 = 65574 fails.
    const Case cases[] = {
        {"id 1", 1, 0, 4, CK_TRUE, true},
        {"id 0", 0, 0, 4, CK_TRUE, false},
        {"id 0xFFFE", 0xFFFE, 0, 4, CK_TRUE, true},
        {"id 0xFFFF", 0xFFFF, 0, 4, CK_TRUE, false},
        {"session object", 5, 0, 4, CK_FALSE, false},
        {"254 attributes", 7, 250, 4, CK_TRUE, true},
        {"255 attributes", 7, 251, 4, CK_TRUE, false},
        {"bound 0xFFFF", 7, 0, 0xFFFF - fixed, CK_TRUE, true},
        {"bound 0x10000", 7, 0, 0x10000 - fixed, CK_TRUE, false},
        {"65530-byte value", 7, 0, 65530, CK_TRUE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto obj = MakeSized(c.id, c.extra, c.valueLen, c.onToken);
        CK_BYTE* p = nullptr;
        CK_ULONG n = 0;
        EXPECT_EQ(obj->GetObjBlock(&p, &n, 0), c.ok);
        CK_ULONG off = 0, len = 0;
        EXPECT_EQ(obj->GetObjBlock_ext(&off, &len), c.ok);
        if (c.ok) {
            EXPECT_LE(n, 0xFFFFu);
            // The flags are never written and CKA_CLASS shrinks to 4 bytes:
            // the block is 22 bytes under its bound.
            EXPECT_EQ(n, fixed + 9 * c.extra + c.valueLen - 22);
        }
    }
    CK_ULONG dummy = 0;
    CK_BYTE* p = nullptr;
    auto obj = MakeSized(1, 0, 4, CK_TRUE);
    // Each null output pointer is refused by both writers.
    EXPECT_FALSE(obj->GetObjBlock(nullptr, &dummy, 0));
    EXPECT_FALSE(obj->GetObjBlock(&p, nullptr, 0));
    EXPECT_FALSE(obj->GetObjBlock_ext(nullptr, &dummy));
    EXPECT_FALSE(obj->GetObjBlock_ext(&dummy, nullptr));
}

TEST(ObjBlock, SetObjIdRules)
{
    CP11ObjBase empty(1);
    // An object with no attributes cannot take an id.
    EXPECT_EQ(empty.SetObjId(1), CKR_GENERAL_ERROR);

    auto token = MakeTokenData(1, "v");
    EXPECT_EQ(token->SetObjId(0xFFFE), CKR_OK);
    EXPECT_EQ(token->SetObjId(0xFFFF), CKR_ARGUMENTS_BAD);
    // The refused 0xFFFF leaves the earlier 0xFFFE in place.
    EXPECT_EQ(token->GetHandle(), 0xFFFEu);

    TestDataObj session;
    ASSERT_EQ(session.LoadDefaultTemplate(), CKR_OK);
    // A session object takes an id wider than the 16 bits a block holds.
    EXPECT_EQ(session.SetObjId(0x60000001), CKR_OK);
    EXPECT_EQ(session.GetHandle(), 0x60000001u);
}

TEST(ObjBlock, ValuePositionForTheStore)
{
    auto obj = MakeTokenData(9, "hello");
    CK_ULONG off = 0, len = 0;
    ASSERT_TRUE(obj->GetObjBlock_ext(&off, &len));
    // id, CKA_CLASS (4-byte number), CKA_LABEL "abc", CKA_APPLICATION "app", then the type field.
    EXPECT_EQ(off, 2u + 12 + 11 + 11 + 4);
    EXPECT_EQ(len, 5u);

    // The offset names the length field of CKA_VALUE in the full block.
    Bytes block = BlockOf(*obj);
    ASSERT_GE(block.size(), off + 4 + len);
    // Read from 4 bytes before off: the CKA_VALUE type 0x11, then the length 5, both
    // little-endian.
    EXPECT_EQ(ToHex(&block[off - 4], 8), "1100000005000000");
    EXPECT_EQ(std::string(block.begin() + off + 4, block.begin() + off + 9), "hello");

    // Without a value: the whole block, outputs untouched.
    auto noValue = MakeTokenData(9, "");
    // The sentinels prove that a block without a value reports success but leaves both outputs as
    // they were.
    off = 77, len = 88;
    EXPECT_TRUE(noValue->GetObjBlock_ext(&off, &len));
    EXPECT_EQ(off, 77u);
    EXPECT_EQ(len, 88u);
}

TEST(ObjBlock, RefreshKeepsWhatTheBlockLacks)
{
    auto writer = MakeTokenData(4, "v1");
    auto live = MakeTokenData(4, "v0");
    // Another process empties the label; its block no longer carries it.
    ASSERT_EQ(writer->SetAttr(CKA_LABEL, nullptr, 0), CKR_OK);
    Bytes block = BlockOf(*writer);
    ASSERT_EQ(live->LoadUpdateObject(true, block.data(), block.size()), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(live->FindAttr(CKA_LABEL)->Value()), 3), "abc");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(live->FindAttr(CKA_VALUE)->Value()), 2), "v1");
}

TEST(ObjBlock, LoadUpdateNeedsFlagAttributes)
{
    // The block holds just the id 1 and a label record.
    Bytes block = FromHex("0100");
    PutRecord(block, CKA_LABEL, Bytes{'x'});
    CP11ObjBase noFlags(1);
    CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
    ASSERT_EQ(noFlags.AddAttrs(&label, 1), CKR_OK);
    // The object lacks the flag attributes that a load must set, so the load is refused with
    // CKR_TEMPLATE_INCOMPLETE.
    EXPECT_EQ(noFlags.LoadUpdateObject(true, block.data(), block.size()), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(noFlags.LoadUpdateObject(true, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(noFlags.LoadUpdateObject(true, block.data(), 0), CKR_ARGUMENTS_BAD);
}

// Blocks come from the token and from other processes: every malformed one is
// refused without reading past its end and without changing the object.
TEST(ObjBlock, MalformedBlocksRefused)
{
    // The good block has id 5, a 4-byte CKA_CLASS record and a label "new"; each malformed case
    // starts from it or from a bare id.
    Bytes good = FromHex("0500");
    PutRecord(good, CKA_CLASS, FromHex("00000000"));
    PutRecord(good, CKA_LABEL, Bytes{'n', 'e', 'w'});

    struct Case {
        const char* name;
        Bytes block;
        bool runsPastEnd;  // TlvToAttr takes number records as raw bytes
    };
    std::vector<Case> cases;
    // One byte cannot even hold the 2-byte id.
    cases.push_back({"one byte", FromHex("05"), true});
    {
        Bytes b = good;
        // Five bytes follow the good records, but a record header needs eight.
        b.insert(b.end(), {0x11, 0, 0, 0, 5});  // record header cut short
        cases.push_back({"truncated header", b, true});
    }
    {
        Bytes b = good;
        PutLE32(b, CKA_VALUE);
        // The record claims 100 bytes, but only 3 follow.
        PutLE32(b, 100);
        b.insert(b.end(), {1, 2, 3});
        cases.push_back({"value past the end", b, true});
    }
    {
        Bytes b = good;
        PutLE32(b, CKA_VALUE);
        // The length 0xFFFFFFFF comes with no bytes after it; added to the offset it must not wrap
        // to a small value.
        PutLE32(b, 0xFFFFFFFFu);
        cases.push_back({"length 0xFFFFFFFF", b, true});
    }
    {
        // Number records of 8 or 2 bytes are refused by LoadUpdateObject, but TlvToAttr takes them
        // raw, which is why runsPastEnd is false.
        Bytes b = FromHex("0500");
        PutRecord(b, CKA_CLASS, Ulong8(CKO_DATA));
        cases.push_back({"8-byte number record", b, false});
    }
    {
        Bytes b = FromHex("0500");
        PutRecord(b, CKA_VALUE_LEN, FromHex("0100"));
        cases.push_back({"2-byte number record", b, false});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so that the sanitizer sees any read past it.
        std::unique_ptr<CK_BYTE[]> heap(new CK_BYTE[c.block.size()]);
        std::memcpy(heap.get(), c.block.data(), c.block.size());

        auto obj = MakeTokenData(3, "old");
        EXPECT_NE(obj->LoadUpdateObject(false, heap.get(), c.block.size()), CKR_OK);
        // The object is unchanged after each refusal: id 3, public, label "abc" and a 3-byte
        // value.
        EXPECT_EQ(obj->GetHandle(), 3u);
        EXPECT_EQ(obj->IsPrivate(), CK_FALSE);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(obj->FindAttr(CKA_LABEL)->Value()), 3),
                  "abc");
        EXPECT_EQ(obj->FindAttr(CKA_VALUE)->Length(), 3u);

        // a starts out holding junk, so the checks show that a failed obj_GetAttr clears all three
        // fields.
        CK_ATTRIBUTE a = {1, heap.get(), 1};
        EXPECT_FALSE(obj_GetAttr(heap.get(), c.block.size(), CKA_VALUE, &a));
        EXPECT_EQ(a.type, 0u);
        EXPECT_EQ(a.pValue, nullptr);
        EXPECT_EQ(a.ulValueLen, 0u);
        if (c.runsPastEnd && c.block.size() > 2) {
            // The records after the 2-byte id must also be refused when they are passed straight
            // to TlvToAttr.
            EXPECT_NE(obj->TlvToAttr(heap.get() + 2, c.block.size() - 2), CKR_OK);
        }
    }

    // The good block itself is taken.
    auto obj = MakeTokenData(3, "old");
    EXPECT_EQ(obj->LoadUpdateObject(false, good.data(), good.size()), CKR_OK);
    EXPECT_EQ(obj->GetHandle(), 5u);
    // The good block is read as a private file (bPublic false), so the object becomes private.
    EXPECT_EQ(obj->IsPrivate(), CK_TRUE);
}

TEST(ObjBlock, Readers)
{
    // The id bytes are little-endian: "3412" reads as 0x1234.
    Bytes block = FromHex("3412");
    PutRecord(block, CKA_CLASS, FromHex("4e544380"));
    PutRecord(block, CKA_LABEL, Bytes());
    PutRecord(block, CKA_KEY_TYPE, FromHex("1f000000"));
    PutRecord(block, CKA_VALUE, FromHex("0102030405060708090a"));
    std::unique_ptr<CK_BYTE[]> heap(new CK_BYTE[block.size()]);
    std::memcpy(heap.get(), block.data(), block.size());
    const CK_BYTE* b = heap.get();
    CK_ULONG n = block.size();

    CK_ULONG id = 0;
    EXPECT_TRUE(obj_GetObjId(b, n, &id));
    EXPECT_EQ(id, 0x1234u);
    EXPECT_FALSE(obj_GetObjId(b, 1, &id));
    EXPECT_FALSE(obj_GetObjId(nullptr, n, &id));
    EXPECT_FALSE(obj_GetObjId(b, n, nullptr));

    CK_ATTRIBUTE a;
    ASSERT_TRUE(obj_GetAttr(b, n, CKA_LABEL, &a));
    EXPECT_EQ(a.type, CKA_LABEL);
    // An empty record gives a null pValue and length 0, yet still counts as found.
    EXPECT_EQ(a.pValue, nullptr);
    EXPECT_EQ(a.ulValueLen, 0u);
    ASSERT_TRUE(obj_GetAttr(b, n, CKA_VALUE, &a));
    // pValue points into the block itself, at its last 10 bytes, not at a copy.
    EXPECT_EQ(a.pValue, b + n - 10);
    EXPECT_EQ(a.ulValueLen, 10u);
    EXPECT_FALSE(obj_GetAttr(b, n, CKA_ID, &a));
    EXPECT_FALSE(obj_GetAttr(b, 1, CKA_CLASS, &a));
    EXPECT_FALSE(obj_GetAttr(b, n, CKA_CLASS, nullptr));

    CK_ULONG ul = 0;
    CK_BYTE by = 0;
    // The 4-byte record is zero-extended into the CK_ULONG.
    EXPECT_TRUE(obj_GetAttrValue(b, n, CKA_CLASS, &ul));
    EXPECT_EQ(ul, 0x8043544EUL);
    EXPECT_TRUE(obj_GetAttrValue(b, n, CKA_KEY_TYPE, &by));
    EXPECT_EQ(by, 0x1F);
    // Of the 10-byte value only the first 8 bytes are read, the first of them lowest.
    EXPECT_TRUE(obj_GetAttrValue(b, n, CKA_VALUE, &ul));  // at most 8 bytes
    EXPECT_EQ(ul, 0x0807060504030201UL);
    EXPECT_FALSE(obj_GetAttrValue(b, n, CKA_LABEL, &ul));  // empty
    EXPECT_FALSE(obj_GetAttrValue(b, n, CKA_ID, &ul));
    EXPECT_FALSE(obj_GetAttrValue(b, n, CKA_CLASS, static_cast<CK_ULONG*>(nullptr)));

    // Templates: a 4-byte value is read as 4 bytes, never past the caller's value.
    std::unique_ptr<CK_BYTE[]> four(new CK_BYTE[4]{0x10, 0, 0, 0});
    CK_BBOOL t = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_TOKEN, &t, 1}, {CKA_KEY_TYPE, four.get(), 4}, {CKA_LABEL, nullptr, 3}};
    EXPECT_TRUE(obj_GetAttrValue(tmpl, 3, CKA_KEY_TYPE, &ul));
    EXPECT_EQ(ul, 0x10u);
    EXPECT_TRUE(obj_GetAttrValue(tmpl, 3, CKA_TOKEN, &by));
    EXPECT_EQ(by, 1);
    // CKA_LABEL claims 3 bytes but has a null pValue, so it yields no value.
    EXPECT_FALSE(obj_GetAttrValue(tmpl, 3, CKA_LABEL, &ul));
    EXPECT_FALSE(obj_GetAttrValue(tmpl, 3, CKA_CLASS, &ul));
    EXPECT_FALSE(obj_GetAttr(tmpl, 0, CKA_TOKEN, &a));
    EXPECT_FALSE(obj_GetAttr(static_cast<const CK_ATTRIBUTE*>(nullptr), 3, CKA_TOKEN, &a));
    ASSERT_TRUE(obj_GetAttr(tmpl, 3, CKA_KEY_TYPE, &a));
    // For a template, pValue is the caller's own pointer, not a copy.
    EXPECT_EQ(a.pValue, four.get());
}

}  // namespace
