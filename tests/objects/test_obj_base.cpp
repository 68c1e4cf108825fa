// Attributes and the object base: values, search comparison, templates and
// the PKCS#11 read and write rules.
#include "objects_test_util.h"

#include "message_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <chrono>
#include <thread>

using namespace objtest;

namespace {

// A default attribute has the all-ones type, length zero and no buffer. A constructed one then
// shows that SetValue keeps its buffer when the new value fits, wipes the bytes the value no
// longer covers, and leaves the old value whole when it refuses a call.
TEST(CP11ObjAttr, SetValueRules)
{
    CP11ObjAttr empty;
    EXPECT_EQ(empty.Type(), static_cast<CK_ATTRIBUTE_TYPE>(-1));
    EXPECT_EQ(empty.Length(), 0u);
    EXPECT_EQ(empty.Value(), nullptr);

    CP11ObjAttr a(nullptr, CKA_LABEL, "abcdefgh", 8);
    CK_BYTE* buf = a.Value();
    ASSERT_NE(buf, nullptr);
    // A null pointer with a nonzero length is refused before anything changes, so the length and
    // bytes given at construction survive, as the next two checks show.
    EXPECT_EQ(a.SetValue(nullptr, 3), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(a.Length(), 8u);
    EXPECT_EQ(std::memcmp(a.Value(), "abcdefgh", 8), 0);

    // A shorter value reuses the buffer and wipes what it no longer covers.
    ASSERT_EQ(a.SetValue(reinterpret_cast<const CK_BYTE*>("xyz"), 3), CKR_OK);
    // buf was saved before the change, so an equal pointer proves that three bytes went into the
    // existing 8-byte buffer. Dumping all 8 bytes shows the three new bytes followed by five
    // zeros, not the old tail.
    EXPECT_EQ(a.Value(), buf);
    EXPECT_EQ(ToHex(buf, 8), "78797a0000000000");

    // Emptied: the buffer stays, wiped.
    ASSERT_EQ(a.SetValue(nullptr, 0), CKR_OK);
    EXPECT_EQ(a.Length(), 0u);
    EXPECT_EQ(a.Value(), buf);
    // All 8 bytes read zero, so emptying wipes the whole old buffer, not just the bytes of the
    // last value.
    EXPECT_EQ(ToHex(buf, 8), "0000000000000000");

    // A longer value gets a buffer of its own size.
    Bytes big(20, 0x42);
    // 20 bytes do not fit the 8-byte buffer, so buf is not read after this point.
    ASSERT_EQ(a.SetValue(big.data(), big.size()), CKR_OK);
    EXPECT_EQ(a.Length(), 20u);
    EXPECT_EQ(ToHex(a.Value(), 20), ToHex(big));

    EXPECT_EQ(a.Initialize(nullptr), CKR_ARGUMENTS_BAD);
    CK_ATTRIBUTE bad = {CKA_ID, nullptr, 5};
    // The source has a null pValue but claims 5 bytes; the attribute keeps the type but takes
    // length 0, so a length without bytes behind it is not kept.
    CP11ObjAttr fromBad(nullptr, &bad);
    EXPECT_EQ(fromBad.Type(), CKA_ID);
    EXPECT_EQ(fromBad.Length(), 0u);

    // SetBYTEValue stores exactly one byte whatever the old length, here 20.
    ASSERT_EQ(a.SetBYTEValue(7), CKR_OK);
    EXPECT_EQ(a.Length(), 1u);
    EXPECT_EQ(a.BYTEValue(), 7);
}

// ULONGValue reads the stored bytes with the first byte lowest and at most four bytes counted, and
// zero-extends shorter values. For example, "0102" gives 0x0201. BYTEValue returns the first
// stored byte.
TEST(CP11ObjAttr, NumberReads)
{
    struct Case {
        const char* hex;
        CK_ULONG ulong;
    };
    // In the last case the fifth byte is 01; had more than four bytes counted, it would show above
    // bit 32 and the result would not be 0xFFFFFFFF.
    const Case cases[] = {
        {"4e544380", 0x8043544E},          // read back from a block
        {"4e54438000000000", 0x8043544E},  // as a caller gives it
        {"0102", 0x0201},                  // zero-extended
        {"ffffffff01000000", 0xFFFFFFFF},  // only the first four bytes count
    };
    for (const Case& c : cases) {
        Bytes v = FromHex(c.hex);
        CP11ObjAttr a(nullptr, CKA_CLASS, v.data(), v.size());
        EXPECT_EQ(a.ULONGValue(), c.ulong) << c.hex;
        // Every case has at least one byte, so v[0] is always valid here.
        EXPECT_EQ(a.BYTEValue(), v[0]) << c.hex;
    }
}

// Types must be equal. A 4-byte stored value matches an 8-byte template whose leading bytes equal
// it, except for CKA_SERIAL_NUMBER, which needs equal lengths. An 8-byte stored value never
// matches a 4-byte template, and empty matches only empty.
TEST(CP11ObjAttr, CompareTable)
{
    struct Case {
        const char* name;
        CK_ATTRIBUTE_TYPE objType;
        const char* objHex;
        CK_ATTRIBUTE_TYPE tmplType;
        const char* tmplHex;
        bool match;
    };
    const Case cases[] = {
        {"8-byte template, 4-byte stored number", CKA_CLASS, "01000000", CKA_CLASS,
         "0100000000000000", true},
        {"8-byte template, other 4-byte number", CKA_CLASS, "02000000", CKA_CLASS,
         "0100000000000000", false},
        {"both 8 bytes", CKA_CLASS, "0100000000000000", CKA_CLASS, "0100000000000000", true},
        {"4-byte template, 8-byte stored", CKA_CLASS, "0100000000000000", CKA_CLASS, "01000000",
         false},
        {"any type matches on 4 of 8 bytes", CKA_LABEL, "61626364", CKA_LABEL, "6162636465666768",
         true},
        {"serial number needs equal lengths", CKA_SERIAL_NUMBER, "61626364", CKA_SERIAL_NUMBER,
         "6162636465666768", false},
        {"serial number equal", CKA_SERIAL_NUMBER, "0a0b", CKA_SERIAL_NUMBER, "0a0b", true},
        {"both empty", CKA_LABEL, "", CKA_LABEL, "", true},
        {"empty against a value", CKA_LABEL, "", CKA_LABEL, "00", false},
        {"same length, other bytes", CKA_ID, "0102", CKA_ID, "0103", false},
        {"other type", CKA_ID, "0102", CKA_LABEL, "0102", false},
    };
    for (const Case& c : cases) {
        Bytes o = FromHex(c.objHex), t = FromHex(c.tmplHex);
        CP11ObjAttr obj(nullptr, c.objType, o.data(), o.size());
        CP11ObjAttr tmpl(nullptr, c.tmplType, t.data(), t.size());
        // The direction matters: the object calls Compare with the template, and swapping the two
        // turns the "4-byte template, 8-byte stored" case around.
        EXPECT_EQ(obj.Compare(tmpl), c.match) << c.name;
    }
}

// An object with a 10-byte label, an 8-byte class, a 5-byte value and an
// RSA private exponent; flags added per test.
std::unique_ptr<CP11ObjBase> MakeReadable()
{
    auto obj = std::make_unique<CP11ObjBase>(1);
    CK_ULONG cls = CKO_PRIVATE_KEY;
    // CKA_MODULUS_BITS is added empty, so it is present but without bytes, unlike CKA_ID, which is
    // absent; the length table relies on both states.
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_LABEL, const_cast<char*>("0123456789"), 10},
        {CKA_VALUE, const_cast<char*>("hello"), 5},
        {CKA_PRIVATE_EXPONENT, const_cast<char*>("secret"), 6},
        {CKA_MODULUS_BITS, nullptr, 0},
    };
    // EXPECT rather than ASSERT, because the helper returns a value; a failure is still reported
    // inside the calling test.
    EXPECT_EQ(obj->AddAttrs(tmpl, 5), CKR_OK);
    return obj;
}

// Each case reads a fresh object. When several entries fail, CKR_ATTRIBUTE_TYPE_INVALID outranks
// CKR_ATTRIBUTE_SENSITIVE, which outranks CKR_BUFFER_TOO_SMALL, wherever the entries stand. Every
// failing entry gets CK_UNAVAILABLE_INFORMATION as its length.
TEST(CP11ObjBase, GetAttrValPrecedenceAndLengths)
{
    // No buffer here is anywhere near ~0UL bytes, so the marker cannot clash with a real size.
    const CK_ULONG kNull = ~0UL;  // entry without a buffer
    struct Entry {
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG bufLen;
        CK_ULONG wantLen;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        CK_RV rv;
    };
    const CK_ULONG U = CK_UNAVAILABLE_INFORMATION;
    const Case cases[] = {
        {"lengths only",
         {{CKA_LABEL, kNull, 10}, {CKA_CLASS, kNull, 8}, {CKA_VALUE, kNull, 5}},
         CKR_OK},
        {"all fit", {{CKA_LABEL, 10, 10}, {CKA_CLASS, 8, 8}, {CKA_VALUE, 16, 5}}, CKR_OK},
        {"label too small", {{CKA_LABEL, 3, U}}, CKR_BUFFER_TOO_SMALL},
        {"number too small", {{CKA_CLASS, 4, U}}, CKR_BUFFER_TOO_SMALL},
        {"empty number", {{CKA_MODULUS_BITS, 8, 8}}, CKR_OK},
        {"absent", {{CKA_ID, 16, U}}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"absent beats too small",
         {{CKA_LABEL, 3, U}, {CKA_ID, kNull, U}},
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"sensitive beats too small",
         {{CKA_LABEL, 3, U}, {CKA_PRIVATE_EXPONENT, 16, U}},
         CKR_ATTRIBUTE_SENSITIVE},
        {"absent beats sensitive",
         {{CKA_PRIVATE_EXPONENT, kNull, U}, {CKA_ID, 4, U}},
         CKR_ATTRIBUTE_TYPE_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto obj = MakeReadable();
        std::vector<Bytes> bufs;
        std::vector<CK_ATTRIBUTE> tmpl;
        for (const Entry& e : c.entries)
            bufs.push_back(Bytes(e.bufLen == kNull ? 0 : e.bufLen, 0xEE));
        // The buffers are all created in the previous loop before any data() pointer is taken, so
        // no later push_back can move them under the template.
        for (size_t i = 0; i < c.entries.size(); ++i)
            tmpl.push_back({c.entries[i].type,
                            c.entries[i].bufLen == kNull ? nullptr : bufs[i].data(),
                            c.entries[i].bufLen == kNull ? 0 : c.entries[i].bufLen});
        EXPECT_EQ(obj->GetAttrVal(tmpl.data(), tmpl.size()), c.rv);
        for (size_t i = 0; i < tmpl.size(); ++i) {
            const Entry& e = c.entries[i];
            // Length-only entries must receive the full value length: 10 for the label, 8 for the
            // class and 5 for the value.
            EXPECT_EQ(tmpl[i].ulValueLen, e.wantLen) << "entry " << i;
            if (e.bufLen == kNull)
                continue;
            // An entry that was refused, or given too small a buffer, must find its buffer still
            // all 0xEE: no partial copy is made.
            bool fits = e.wantLen != U && e.wantLen != 0 && e.bufLen >= e.wantLen;
            if (!fits) {  // nothing written
                EXPECT_EQ(bufs[i], Bytes(e.bufLen, 0xEE)) << "entry " << i;
            } else if (e.type == CKA_LABEL) {
                EXPECT_EQ(std::string(bufs[i].begin(), bufs[i].begin() + 10), "0123456789");
            } else if (e.type == CKA_CLASS) {
                CK_ULONG v;
                // memcpy avoids reading a CK_ULONG through a byte pointer that may be unaligned.
                std::memcpy(&v, bufs[i].data(), sizeof(v));
                EXPECT_EQ(v, CKO_PRIVATE_KEY);
            } else if (e.type == CKA_MODULUS_BITS) {
                // The empty stored number comes back as eight zero bytes with length 8, not as an
                // empty value.
                EXPECT_EQ(ToHex(bufs[i]), "0000000000000000");
            } else if (e.type == CKA_VALUE) {
                EXPECT_EQ(std::string(bufs[i].begin(), bufs[i].begin() + 5), "hello");
                // The CKA_VALUE buffer is 16 bytes; only 5 are written, so byte 5 still holds the
                // fill.
                EXPECT_EQ(bufs[i][5], 0xEE);
            }
        }
    }
    auto obj = MakeReadable();
    EXPECT_EQ(obj->GetAttrVal(nullptr, 1), CKR_ARGUMENTS_BAD);
}

// CKA_VALUE is readable unless CKA_SENSITIVE is TRUE or CKA_EXTRACTABLE is present and not TRUE.
// Only a stored byte of exactly 1 counts as TRUE, so 2 is FALSE for both flags. Two empty flags
// leave the value readable.
TEST(CP11ObjBase, GetAttrValSensitivity)
{
    // Both markers are negative, so they cannot be confused with the byte values 0 to 2 used in
    // the table.
    const int kAbsent = -1, kEmpty = -2;
    struct Case {
        int sensitive;  // byte value, kAbsent or kEmpty
        int extractable;
        bool available;
    };
    const Case cases[] = {
        {kAbsent, kAbsent, true},
        {0, 1, true},
        {1, kAbsent, false},
        {kAbsent, 0, false},
        {1, 1, false},
        {0, 0, false},
        {2, kAbsent, true},
        {kEmpty, kEmpty, true},
        {kAbsent, 2, false},  // only a byte of 1 is TRUE
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "sensitive " << c.sensitive << " extractable " << c.extractable);
        auto obj = MakeReadable();
        for (auto flag : {std::make_pair(CKA_SENSITIVE, c.sensitive),
                          std::make_pair(CKA_EXTRACTABLE, c.extractable)}) {
            if (flag.second == kAbsent)
                continue;
            CK_BYTE b = static_cast<CK_BYTE>(flag.second);
            // For kEmpty the length is 0, so the attribute is added empty whatever b holds.
            CK_ATTRIBUTE a = {flag.first, &b, flag.second == kEmpty ? 0UL : 1UL};
            ASSERT_EQ(obj->AddAttrs(&a, 1), CKR_OK);
        }
        char buf[8] = {};
        CK_ATTRIBUTE get = {CKA_VALUE, buf, sizeof(buf)};
        EXPECT_EQ(obj->GetAttrVal(&get, 1), c.available ? CKR_OK : CKR_ATTRIBUTE_SENSITIVE);
        // A refused read returns CK_UNAVAILABLE_INFORMATION as the length; an allowed one returns
        // the 5 bytes of "hello".
        EXPECT_EQ(get.ulValueLen, c.available ? 5 : CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(std::string(buf, c.available ? 5 : 0), c.available ? "hello" : "");
    }
}

// Match tests the object against each attribute the template object holds. A template with no
// attributes matches anything. A template naming the never-stored CKA_CHECK_VALUE does not match,
// even though FindAttr finds it on the object. One failing entry fails a template of several.
TEST(CP11ObjBase, MatchUsesStoredAttributesOnly)
{
    TestDataObj obj;
    ASSERT_EQ(obj.LoadDefaultTemplate(), CKR_OK);
    // AddNonStored makes CKA_CHECK_VALUE an attribute the object holds without counting it among
    // the stored ones.
    ASSERT_EQ(obj.AddNonStored(CKA_CHECK_VALUE), CKR_OK);

    CP11ObjBase any(1);
    EXPECT_TRUE(obj.Match(any));

    CP11ObjBase byClass(1);
    CK_ULONG cls = CKO_DATA;
    CK_ATTRIBUTE c = {CKA_CLASS, &cls, sizeof(cls)};
    ASSERT_EQ(byClass.ReplaceAttrs(&c, 1), CKR_OK);
    EXPECT_TRUE(obj.Match(byClass));

    CP11ObjBase byCheck(1);
    CK_ATTRIBUTE chk = {CKA_CHECK_VALUE, nullptr, 0};
    ASSERT_EQ(byCheck.ReplaceAttrs(&chk, 1), CKR_OK);
    EXPECT_NE(obj.FindAttr(CKA_CHECK_VALUE), nullptr);
    EXPECT_FALSE(obj.Match(byCheck));

    CP11ObjBase byTwo(1);
    CK_ULONG other = CKO_CERTIFICATE;
    // The CKA_CLASS entry names another class, so this template fails whatever the empty label
    // entry does.
    CK_ATTRIBUTE two[] = {{CKA_LABEL, nullptr, 0}, {CKA_CLASS, &other, sizeof(other)}};
    ASSERT_EQ(byTwo.ReplaceAttrs(two, 2), CKR_OK);
    EXPECT_FALSE(obj.Match(byTwo));
}

// ModifyObject walks its template in order. Vendor types and the never-stored CKA_CHECK_VALUE
// become stored attributes. A standard type the class lacks stops the walk with
// CKR_TEMPLATE_INCONSISTENT, keeping the entries before it. A null value with a nonzero length is
// refused without a change.
TEST(CP11ObjBase, ModifyObjectRules)
{
    TestDataObj none;
    CK_BYTE one = 1;
    CK_ATTRIBUTE label = {CKA_LABEL, const_cast<char*>("L"), 1};
    // With no template loaded the object holds nothing, so even CKA_LABEL is refused.
    EXPECT_EQ(none.ModifyObject(&label, 1), CKR_TEMPLATE_INCOMPLETE);

    TestDataObj obj;
    ASSERT_EQ(obj.LoadDefaultTemplate(), CKR_OK);
    ASSERT_EQ(obj.AddNonStored(CKA_CHECK_VALUE), CKR_OK);
    size_t before = obj.StoredCount();

    // A vendor type and a never-stored type become stored attributes.
    CK_ATTRIBUTE add[] = {
        {CKA_CONTAINER_KEY_INDEX, &one, 1},
        {CKA_CHECK_VALUE, const_cast<char*>("chk"), 3},
    };
    ASSERT_EQ(obj.ModifyObject(add, 2), CKR_OK);
    // The count grows by exactly two: the vendor type is new, and CKA_CHECK_VALUE moves into the
    // stored set.
    EXPECT_EQ(obj.StoredCount(), before + 2);
    CK_BBOOL t = CK_TRUE;
    CK_ATTRIBUTE token = {CKA_TOKEN, &t, 1};
    ASSERT_EQ(obj.ModifyObject(&token, 1), CKR_OK);
    EXPECT_TRUE(obj.IsOnToken());
    // The id is set after CKA_TOKEN is TRUE; GetObjBlock only writes token objects, as the limits
    // table shows.
    ASSERT_EQ(obj.SetObjId(2), CKR_OK);
    CK_BYTE* p = nullptr;
    CK_ULONG n = 0;
    ASSERT_TRUE(obj.GetObjBlock(&p, &n, 0));
    CK_ATTRIBUTE a;
    // obj_GetAttr reads the serialised block, so finding 3 bytes here proves the once never-stored
    // value is now written out.
    ASSERT_TRUE(obj_GetAttr(p, n, CKA_CHECK_VALUE, &a));
    EXPECT_EQ(a.ulValueLen, 3u);

    // A standard type the class lacks: entries before it stay applied.
    CK_ATTRIBUTE mixed[] = {
        {CKA_LABEL, const_cast<char*>("new"), 3},
        {CKA_URL, const_cast<char*>("u"), 1},
        {CKA_APPLICATION, const_cast<char*>("never"), 5},
    };
    EXPECT_EQ(obj.ModifyObject(mixed, 3), CKR_TEMPLATE_INCONSISTENT);
    // CKA_LABEL took "new" before CKA_URL stopped the walk; CKA_APPLICATION, after it, still has
    // length 0.
    EXPECT_EQ(obj.FindAttr(CKA_LABEL)->Length(), 3u);
    EXPECT_EQ(obj.FindAttr(CKA_APPLICATION)->Length(), 0u);
    EXPECT_EQ(obj.FindAttr(CKA_URL), nullptr);

    CK_ATTRIBUTE nullValue = {CKA_LABEL, nullptr, 4};
    EXPECT_EQ(obj.ModifyObject(&nullValue, 1), CKR_ARGUMENTS_BAD);
    // The label still has the length 3 that it got from the earlier call.
    EXPECT_EQ(obj.FindAttr(CKA_LABEL)->Length(), 3u);
}

// AddAttrs refuses a null template or a zero count. Two entries of one type give CKR_GENERAL_ERROR
// but keep the first. SetAttributeValue checks its whole template before taking anything: a
// read-only entry refuses all of it, and a type absent from the object gives
// CKR_TEMPLATE_INCOMPLETE.
TEST(CP11ObjBase, AddAttrsAndSetAttributeValue)
{
    CP11ObjBase obj(1);
    EXPECT_EQ(obj.AddAttrs(nullptr, 1), CKR_ARGUMENTS_BAD);
    CK_ATTRIBUTE one = {CKA_LABEL, const_cast<char*>("a"), 1};
    EXPECT_EQ(obj.AddAttrs(&one, 0), CKR_ARGUMENTS_BAD);
    CK_ATTRIBUTE dup[] = {{CKA_LABEL, const_cast<char*>("first"), 5},
                          {CKA_LABEL, const_cast<char*>("second"), 6}};
    EXPECT_EQ(obj.AddAttrs(dup, 2), CKR_GENERAL_ERROR);
    // The label holds "first": the second entry of the same type was not applied.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(obj.FindAttr(CKA_LABEL)->Value()), 5), "first");

    CK_ULONG cat = 1;
    CK_BBOOL f = CK_FALSE;
    CK_ATTRIBUTE more[] = {{CKA_CERTIFICATE_CATEGORY, &cat, sizeof(cat)}, {CKA_PRIVATE, &f, 1}};
    ASSERT_EQ(obj.AddAttrs(more, 2), CKR_OK);
    // IsPrivate follows the CKA_PRIVATE value added with the attribute, here FALSE.
    EXPECT_FALSE(obj.IsPrivate());

    EXPECT_EQ(obj.SetAttributeValue(nullptr, 1), CKR_ARGUMENTS_BAD);
    CK_ATTRIBUTE set[] = {{CKA_LABEL, const_cast<char*>("x"), 1},
                          {CKA_CERTIFICATE_CATEGORY, &cat, sizeof(cat)},
                          {CKA_ID, const_cast<char*>("never"), 5}};
    // CKR_ATTRIBUTE_READ_ONLY is returned even though CKA_ID, later in the template, is also
    // absent from the object.
    EXPECT_EQ(obj.SetAttributeValue(set, 3), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(obj.FindAttr(CKA_LABEL)->Length(), 5u) << "a refused template takes nothing";
    EXPECT_EQ(obj.SetAttributeValue(&set[2], 1), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(obj.FindAttr(CKA_ID), nullptr);

    // Flags follow their attribute; only a byte of 1 is TRUE, empty keeps.
    struct FlagCase {
        Bytes value;
        CK_BBOOL want;
    };
    const FlagCase flags[] = {
        {{1}, CK_TRUE}, {{2}, CK_FALSE}, {{1}, CK_TRUE}, {{}, CK_TRUE}, {{0}, CK_FALSE}};
    for (const FlagCase& fc : flags) {
        // For the empty case data() may be null, with length 0.
        ASSERT_EQ(obj.SetAttr(CKA_PRIVATE, fc.value.data(), fc.value.size()), CKR_OK);
        EXPECT_EQ(obj.IsPrivate(), fc.want);
    }
}

// A token data object (id 2, private) with a label, a value and a
// never-stored attribute.
std::unique_ptr<TestDataObj> MakeTokenObject()
{
    auto obj = std::make_unique<TestDataObj>();
    EXPECT_EQ(obj->LoadDefaultTemplate(), CKR_OK);
    EXPECT_EQ(obj->AddNonStored(CKA_CHECK_VALUE), CKR_OK);
    CK_BBOOL t = CK_TRUE;
    CK_ATTRIBUTE init[] = {{CKA_TOKEN, &t, 1},
                           {CKA_LABEL, const_cast<char*>("old label"), 9},
                           {CKA_VALUE, const_cast<char*>("old value"), 9},
                           {CKA_CHECK_VALUE, const_cast<char*>("chk"), 3}};
    // CKA_TOKEN comes first in the template, so the object is a token object before the other
    // values are set.
    EXPECT_EQ(obj->ModifyObject(init, 4), CKR_OK);
    // As a token object, its id must lie from 1 to 0xFFFE, as the id rules show.
    EXPECT_EQ(obj->SetObjId(2), CKR_OK);
    return obj;
}

// Everything a change could touch: the block, the never-stored value and the
// two flags.
std::string StateOf(TestDataObj& obj)
{
    CK_BYTE* p = nullptr;
    CK_ULONG n = 0;
    // An object without a block still gives a comparable state string, "no block".
    std::string state = obj.GetObjBlock(&p, &n, 0) ? ToHex(p, n) : "no block";
    const CP11ObjAttr* chk = obj.FindAttr(CKA_CHECK_VALUE);
    // The "|" separators keep the parts from running together, so a change in one part cannot pass
    // for a change in another.
    state += "|" + (chk ? ToHex(chk->Value(), chk->Length()) : std::string("none"));
    state += obj.IsPrivate() ? "|private" : "|public";
    state += obj.IsOnToken() ? "|token" : "|session";
    return state;
}

// A refused template changes nothing, whichever of its entries is refused
// and why; the values it names are never read.
TEST(CP11ObjBase, RefusedChangesTakeNothing)
{
    // 10 MiB is far past the 0xFFFF bound that a token object's block must fit.
    Bytes huge(10 << 20, 0x48);
    // Each 40000-byte value fits under 0xFFFF alone, but the two together do not.
    Bytes half(40000, 0x61);
    CK_BYTE small[16] = {0};
    CK_BYTE eight[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    CK_BBOOL f = CK_FALSE, t = CK_TRUE;
    CK_ULONG cat = 1;
    // With an 8-byte CK_ULONG this is 0xFFFFFFFF + 5, a length wider than 32 bits; otherwise it is
    // ~0UL. Either way it far exceeds the 16-byte buffer, so only a refusal on length alone leaves
    // the state unchanged.
    const CK_ULONG beyond32 = sizeof(CK_ULONG) > 4 ? static_cast<CK_ULONG>(~0u) + 5 : ~0UL;
    CK_ATTRIBUTE label = {CKA_LABEL, const_cast<char*>("new label"), 9};
    struct Case {
        const char* name;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV rv;
    };
    // The new label comes first in most cases, so an equal state afterwards proves that earlier
    // good entries are not applied. CKA_PRIVATE must be one byte, CKA_MODIFIABLE cannot be empty,
    // and the private and token flags cannot be turned off.
    const Case cases[] = {
        {"10 MiB value",
         {label, {CKA_VALUE, huge.data(), static_cast<CK_ULONG>(huge.size())}},
         CKR_DEVICE_MEMORY},
        {"length beyond 32 bits, short buffer",
         {label, {CKA_VALUE, small, beyond32}},
         CKR_DEVICE_MEMORY},
        {"two values that fit alone, not together",
         {{CKA_LABEL, half.data(), static_cast<CK_ULONG>(half.size())},
          {CKA_VALUE, half.data(), static_cast<CK_ULONG>(half.size())}},
         CKR_DEVICE_MEMORY},
        {"8-byte CKA_PRIVATE", {label, {CKA_PRIVATE, eight, 8}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"empty CKA_MODIFIABLE",
         {label, {CKA_MODIFIABLE, nullptr, 0}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"private flag turned off", {label, {CKA_PRIVATE, &f, 1}}, CKR_ATTRIBUTE_READ_ONLY},
        {"token flag turned off", {label, {CKA_TOKEN, &f, 1}}, CKR_ATTRIBUTE_READ_ONLY},
        {"read-only among good ones",
         {label, {CKA_CERTIFICATE_CATEGORY, &cat, sizeof cat}, {CKA_CHECK_VALUE, small, 4}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"second entry not on the object",
         {label, {CKA_MODULUS, small, 4}},
         CKR_TEMPLATE_INCOMPLETE},
        {"second entry without its value", {label, {CKA_VALUE, nullptr, 4}}, CKR_ARGUMENTS_BAD},
        {"never-stored value, then a bad one",
         {{CKA_CHECK_VALUE, small, 4}, {CKA_URL, small, 1}},
         CKR_TEMPLATE_INCOMPLETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto obj = MakeTokenObject();
        const std::string before = StateOf(*obj);
        // A local copy is made because SetAttributeValue takes a non-const template pointer.
        std::vector<CK_ATTRIBUTE> tmpl = c.tmpl;
        EXPECT_EQ(obj->SetAttributeValue(tmpl.data(), tmpl.size()), c.rv);
        EXPECT_EQ(StateOf(*obj), before);
    }

    // The same flags again are no change; the values beside them are taken.
    auto obj = MakeTokenObject();
    // Both flags are already TRUE, so setting them again is accepted, and the label beside them is
    // taken.
    CK_ATTRIBUTE same[] = {{CKA_PRIVATE, &t, 1}, {CKA_TOKEN, &t, 1}, label};
    EXPECT_EQ(obj->SetAttributeValue(same, 3), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(obj->FindAttr(CKA_LABEL)->Value()), 9),
              "new label");
    // A session object has no block to fit: a long value is its own affair.
    TestDataObj session;
    ASSERT_EQ(session.LoadDefaultTemplate(), CKR_OK);
    CK_ATTRIBUTE big = {CKA_VALUE, huge.data(), static_cast<CK_ULONG>(huge.size())};
    // A session object has no 0xFFFF bound, so the 10 MiB value that was refused above is taken
    // here.
    EXPECT_EQ(session.SetAttributeValue(&big, 1), CKR_OK);
    EXPECT_EQ(session.FindAttr(CKA_VALUE)->Length(), huge.size());
}

// What a change replaced goes back when the token refuses the changed
// object: every value it named, once each, and the flags.
TEST(CP11ObjBase, RestoreAttrsPutsBackWhatAChangeReplaced)
{
    auto obj = MakeTokenObject();
    const std::string before = StateOf(*obj);
    Bytes longer(300, 0x5A);
    // CKA_LABEL appears twice, so the snapshot must keep the value from before the first entry,
    // not "first". CKA_APPLICATION is set empty.
    CK_ATTRIBUTE change[] = {
        {CKA_LABEL, const_cast<char*>("first"), 5},
        {CKA_VALUE, longer.data(), static_cast<CK_ULONG>(longer.size())},
        {CKA_CHECK_VALUE, const_cast<char*>("x"), 1},
        {CKA_LABEL, const_cast<char*>("second label, longer"), 20},
        {CKA_APPLICATION, nullptr, 0},
    };
    CP11AttrSnapshot saved;
    // The snapshot is filled with the values this call replaces, for RestoreAttrs to put back.
    ASSERT_EQ(obj->SetAttributeValue(change, 5, &saved), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(obj->FindAttr(CKA_LABEL)->Value()), 20),
              "second label, longer")
        << "the last entry of a type is the value it keeps";
    EXPECT_NE(StateOf(*obj), before);
    obj->RestoreAttrs(saved);
    // Equal states prove that the block, CKA_CHECK_VALUE and both flags are back; that includes
    // the 9-byte value the 300-byte one replaced.
    EXPECT_EQ(StateOf(*obj), before);

    // A refused change leaves the caller's copy empty: nothing to put back.
    CP11AttrSnapshot none;
    CK_ATTRIBUTE bad[] = {{CKA_LABEL, const_cast<char*>("z"), 1}, {CKA_URL, nullptr, 0}};
    // CKA_URL is absent from the object, so the whole call is refused and the snapshot stays
    // empty.
    EXPECT_EQ(obj->SetAttributeValue(bad, 2, &none), CKR_TEMPLATE_INCOMPLETE);
    obj->RestoreAttrs(none);
    EXPECT_EQ(StateOf(*obj), before);
}

// The destructor bumps a shared counter, so the test can count exactly when the object frees a
// path it was given.
class CountingPath : public CPath {
public:
    explicit CountingPath(int* deaths) : m_deaths(deaths) {}
    ~CountingPath() override { ++*m_deaths; }

private:
    int* m_deaths;
};

TEST(CP11ObjBase, IdentityPathAndFixedAnswers)
{
    int deaths = 0;
    {
        TestDataObj obj;
        CP11ObjBase base(1);
        EXPECT_EQ(base.GetObjName(), "Obj_base");
        EXPECT_EQ(obj.GetObjName(), "Data Object");
        // The bare base has no default template of its own.
        EXPECT_EQ(base.LoadDefaultTemplate(), CKR_FUNCTION_NOT_SUPPORTED);
        // With no attributes, the base answers private and not on token, and its handle is 0 until
        // SetObjId.
        EXPECT_TRUE(base.IsPrivate());
        EXPECT_FALSE(base.IsOnToken());
        EXPECT_EQ(base.GetHandle(), 0u);

        obj.SetSessionHandle(0x1234);
        EXPECT_EQ(obj.GetSessionHandle(), 0x1234u);

        // The flags are not stored attributes, which is why blocks never carry CKA_TOKEN or
        // CKA_PRIVATE.
        EXPECT_FALSE(obj.IsStoredAttr(CKA_TOKEN));
        EXPECT_FALSE(obj.IsStoredAttr(CKA_PRIVATE));
        EXPECT_TRUE(obj.IsStoredAttr(CKA_VALUE));

        ASSERT_EQ(obj.LoadDefaultTemplate(), CKR_OK);
        ASSERT_EQ(obj.AddNonStored(CKA_CHECK_VALUE), CKR_OK);
        // SetPath takes a heap object that the object will free; the counter shows when.
        obj.SetPath(new CountingPath(&deaths));
        EXPECT_NE(obj.GetPath(), nullptr);
        obj.Clear();  // drops the stored attributes and the path, not the never-stored ones
        EXPECT_EQ(deaths, 1);
        EXPECT_EQ(obj.GetPath(), nullptr);
        EXPECT_EQ(obj.StoredCount(), 0u);
        EXPECT_NE(obj.FindAttr(CKA_CHECK_VALUE), nullptr);
        obj.SetPath(new CountingPath(&deaths));
        obj.SetPath(new CountingPath(&deaths));  // replaces and frees the first
        EXPECT_EQ(deaths, 2);
    }
    // One path was freed by Clear, one by being replaced, and the last when obj left the scope: 3
    // in all.
    EXPECT_EQ(deaths, 3);  // the object frees its path

    struct LenCase {
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG len;
        bool ok;
    };
    // CKA_CLASS and CKA_CERTIFICATE_TYPE accept 4 bytes, and CKA_CLASS refuses 8. The flags accept
    // exactly one byte, and CKA_LABEL takes 1000.
    const LenCase lens[] = {
        {CKA_CLASS, 4, true},       {CKA_CLASS, 8, false},   {CKA_CERTIFICATE_TYPE, 4, true},
        {CKA_TOKEN, 1, true},       {CKA_PRIVATE, 4, false}, {CKA_TRUSTED, 1, true},
        {CKA_MODIFIABLE, 2, false}, {CKA_LABEL, 1000, true},
    };
    for (const LenCase& l : lens) {
        // pValue is null: CheckAttrLen judges the length alone.
        CK_ATTRIBUTE a = {l.type, nullptr, l.len};
        EXPECT_EQ(CP11ObjBase::CheckAttrLen(a), l.ok) << l.type << "/" << l.len;
    }
}

// TlvToAttr applies type-length-value records to attributes the class knows and marks the object
// as on token; a type outside the class gives CKR_TEMPLATE_INCONSISTENT.
TEST(CP11ObjBase, TlvToAttrRules)
{
    TestDataObj obj;
    ASSERT_EQ(obj.LoadDefaultTemplate(), CKR_OK);
    Bytes recs;
    PutRecord(recs, CKA_CLASS, Ulong8(CKO_DATA));  // raw bytes, not converted
    PutRecord(recs, CKA_LABEL, Bytes{'t'});
    ASSERT_EQ(obj.TlvToAttr(recs.data(), recs.size()), CKR_OK);
    EXPECT_TRUE(obj.IsOnToken());
    EXPECT_TRUE(obj.IsPrivate());  // left as it was
    // The 8-byte record stays 8 bytes: number records are taken as raw bytes.
    EXPECT_EQ(obj.FindAttr(CKA_CLASS)->Length(), 8u);
    EXPECT_EQ(obj.FindAttr(CKA_LABEL)->BYTEValue(), 't');

    Bytes unknown;
    PutRecord(unknown, CKA_URL, Bytes{'u'});
    EXPECT_EQ(obj.TlvToAttr(unknown.data(), unknown.size()), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(obj.TlvToAttr(nullptr, 4), CKR_ARGUMENTS_BAD);

    CP11ObjBase bare(1);
    CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
    ASSERT_EQ(bare.AddAttrs(&label, 1), CKR_OK);
    // The same records that the data template accepts are refused when the object holds only
    // CKA_LABEL.
    EXPECT_EQ(bare.TlvToAttr(recs.data(), recs.size()), CKR_TEMPLATE_INCOMPLETE);
}

// The log lines the engine's callers read when they chase an attribute.
static const char kLogFile[] = "/tmp/.quenorlog/.zrbank/Carvellon5300-ZR.log";

TEST(CP11ObjBase, LogLines)
{
    // Tests run with a private /tmp: the log is written once its directory exists.
    mkdir("/tmp/.quenorlog", 0755);
    // The inner directory is made with mode 0700, so only the test's user can enter it.
    mkdir("/tmp/.quenorlog/.zrbank", 0700);
    // The logger looks for a log it found off again after this long.
    std::this_thread::sleep_for(std::chrono::milliseconds(MessageLogger::kTurnedOnWithinMs));
    // Removing the file means the checks below see only lines written by this test.
    std::remove(kLogFile);

    CP11ObjBase obj(1);
    CK_ATTRIBUTE name = {CKA_CONTAINER_NAME, const_cast<char*>("ABCDEF"), 6};
    ASSERT_EQ(obj.AddAttrs(&name, 1), CKR_OK);
    CK_ATTRIBUTE get[] = {{CKA_CONTAINER_NAME, nullptr, 0}, {CKA_ID, nullptr, 0}};
    // CKA_CONTAINER_NAME is present and is logged with its length and value; the absent CKA_ID is
    // logged as an invalid attribute ID with its type in hex.
    EXPECT_EQ(obj.GetAttrVal(get, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    CP11ObjBase none(1);
    CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
    ASSERT_EQ(none.AddAttrs(&label, 1), CKR_OK);
    // This object lacks CKA_CONTAINER_NAME, which gives the "not exist!" line and a second
    // invalid-ID line.
    EXPECT_EQ(none.GetAttrVal(get, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    CK_ATTRIBUTE url = {CKA_URL, nullptr, 0};
    // The refused CKA_URL entry is logged with its type in hex.
    EXPECT_EQ(none.ModifyObject(&url, 1), CKR_TEMPLATE_INCONSISTENT);

    std::ifstream in(kLogFile);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string log = ss.str();
    EXPECT_NE(log.find("CKA_CONTAINER_NAME!!!!:   length:6,value:ABCDEF"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Invalid attribute ID[0x00000102]"), std::string::npos) << log;
    EXPECT_NE(log.find("CKA_CONTAINER_NAME!!!!:   not exist!"), std::string::npos) << log;
    EXPECT_NE(log.find("Invalid attribute ID[0x80455053]"), std::string::npos) << log;
    EXPECT_NE(log.find("pTemplate[i].type = [00000089]"), std::string::npos) << log;
    EXPECT_NE(log.find("CP11ObjBase_GetAttrVal"), std::string::npos) << log;
}

}  // namespace
