/*
 * Checks the name lookups for PKCS#11 return codes, attribute types and mechanisms, and two byte
 * helpers: a blank-padded copy into a fixed-width field and a masked byte compare. Each table test
 * uses one shared scan. The scan walks whole value ranges and keeps every value whose name is
 * neither null nor the lookup's fallback text. The test then checks how many values were named,
 * how many distinct names came back, the smallest and largest named value, and some single
 * lookups. Equal value and name counts show that no name is given for two values, and the first
 * and last values pin the ends of each table.
 */
#include "p11_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Text GetCKRName returns for a code it does not name; it is compared by content with strcmp and
// EXPECT_STREQ, never by pointer.
const char kUnknownRv[] = "N/A (Unknown PKCS#11 error code)";
// Fallback texts of GetCKAName and GetCKMName for unnamed values; ScanRanges drops any value that
// returns them.
const char kVendorAttr[] = "CKA_VENDOR_DEFINED";
const char kVendorMech[] = "CKM_VENDOR_DEFINED";

// Every named value in the given ranges, by scanning them: catches a missing,
// extra or unsorted (hence unfindable) entry and names given twice.
struct Scan {
    // Named values in scan order; each range is walked upward, so with ranges listed in ascending
    // order front() is the smallest hit and back() the largest.
    std::vector<CK_ULONG> values;
    // A set, so a name returned for two values counts once and leaves names.size() below
    // values.size().
    std::set<std::string> names;
};

// lookup maps a CK_ULONG to a name or nullptr; fallback is the text that means not named.
template <typename F>
Scan ScanRanges(F lookup, const char* fallback,
                std::initializer_list<std::pair<CK_ULONG, CK_ULONG>> ranges)
{
    Scan s;
    // Each range is half-open: {0, 0x10000} looks up 0 through 0xFFFF, and a pair with first >=
    // second scans nothing.
    for (auto r : ranges) {
        for (CK_ULONG v = r.first; v < r.second; ++v) {
            const char* name = lookup(v);
            // A null result and the fallback text both count as unnamed; the null test comes first
            // so strcmp never sees a null pointer.
            if (name != nullptr && strcmp(name, fallback) != 0) {
                s.values.push_back(v);
                s.names.insert(name);
            }
        }
    }
    return s;
}

TEST(P11Names, ReturnValueTable)
{
    Scan s = ScanRanges(GetCKRName, kUnknownRv,
                        {{0, 0x10000},
                         {0x80000000UL, 0x80010000UL},
                         {0x80460000UL, 0x80470000UL},
                         {0x81000000UL, 0x81001000UL}});
    // 84 named codes and 84 distinct names, so no two codes share a name.
    EXPECT_EQ(s.values.size(), 84u);
    EXPECT_EQ(s.names.size(), 84u);
    // The smallest hit is 0x1, not 0, because zero returns nullptr and is skipped.
    EXPECT_EQ(s.values.front(), 0x1u);
    // The largest hit is 0x80000000, so the three upper ranges above it hold no named code.
    EXPECT_EQ(s.values.back(), 0x80000000UL);
    // rfind with start position 0 matches only at the beginning, so this checks that each name
    // starts with CKR_.
    for (const std::string& n : s.names)
        EXPECT_EQ(n.rfind("CKR_", 0), 0u) << n;

    // Zero gives a null pointer rather than the fallback text, so a caller printing the result
    // must check for null.
    EXPECT_EQ(GetCKRName(0), nullptr);
    EXPECT_STREQ(GetCKRName(0x150), "CKR_BUFFER_TOO_SMALL");
    EXPECT_STREQ(GetCKRName(0x1), "CKR_CANCEL");
    EXPECT_STREQ(GetCKRName(0x1A1), "CKR_MUTEX_NOT_LOCKED");
    EXPECT_STREQ(GetCKRName(0x80000000UL), "CKR_VENDOR_DEFINED");
    // CKR_FUNCTION_REJECTED is not in the table; vendor values are unknown.
    EXPECT_STREQ(GetCKRName(0x200), kUnknownRv);
    EXPECT_STREQ(GetCKRName(0x81000801UL), kUnknownRv);
    EXPECT_STREQ(GetCKRName(0x80466F87UL), kUnknownRv);
    // ~0UL is the largest CK_ULONG and lies beyond every scanned range.
    EXPECT_STREQ(GetCKRName(~0UL), kUnknownRv);
}

TEST(P11Names, AttributeTable)
{
    Scan s = ScanRanges(GetCKAName, kVendorAttr,
                        {{0, 0x10000},
                         {0x40000000UL, 0x40001000UL},
                         {0x80000000UL, 0x80001000UL},
                         {0x80455000UL, 0x80456000UL}});
    // 59 named attribute types, each with its own name.
    EXPECT_EQ(s.values.size(), 59u);
    EXPECT_EQ(s.names.size(), 59u);
    EXPECT_EQ(s.values.front(), 0x0u);
    // The last named attribute lies in the top scanned range and is checked by name below.
    EXPECT_EQ(s.values.back(), 0x80455053UL);

    EXPECT_STREQ(GetCKAName(0x0), "CKA_CLASS");
    EXPECT_STREQ(GetCKAName(0x11), "CKA_VALUE");
    // Two names for one value come back as one string joined by " && ", which the scan counts as a
    // single name.
    EXPECT_STREQ(GetCKAName(0x134), "CKA_SUBPRIME_BITS && CKA_SUB_PRIME_BITS");
    EXPECT_STREQ(GetCKAName(0x180), "CKA_ECDSA_PARAMS && CKA_EC_PARAMS");
    EXPECT_STREQ(GetCKAName(0x302), "CKA_HAS_RESET");
    EXPECT_STREQ(GetCKAName(0x80455053UL), "CKA_CONTAINER_NAME");
    // Standard types the objects carry but the table does not name, and other vendor types.
    for (CK_ULONG t : {0x80455054UL, 0x87UL, 0x500UL, 0x90UL, 0x202UL, 0x210UL, 0x40000211UL,
                       0x40000212UL, 0x70454144UL, 0x80000000UL})
        EXPECT_STREQ(GetCKAName(t), kVendorAttr) << std::hex << t;
}

TEST(P11Names, MechanismTable)
{
    Scan s = ScanRanges(GetCKMName, kVendorMech, {{0, 0x20000}, {0x80000000UL, 0x80001000UL}});
    // 192 named mechanisms from 0x0 to 0x10005, none sharing a name.
    EXPECT_EQ(s.values.size(), 192u);
    EXPECT_EQ(s.names.size(), 192u);
    EXPECT_EQ(s.values.front(), 0x0u);
    EXPECT_EQ(s.values.back(), 0x10005u);

    EXPECT_STREQ(GetCKMName(0x0), "CKM_RSA_PKCS_KEY_PAIR_GEN");
    EXPECT_STREQ(GetCKMName(0x40), "CKM_SHA256_RSA_PKCS");
    EXPECT_STREQ(GetCKMName(0x10005), "CKM_SM3");
    EXPECT_STREQ(GetCKMName(0x2002), "CKM_X9_42_DH_PARAMETER_GEN");
    // Values whose two mechanism names come back joined by " - ", a different joiner from the " &&
    // " of the attribute table.
    struct Joined {
        CK_ULONG value;
        const char* text;
    } joined[] = {
        {0x320, "CKM_CAST5_KEY_GEN - CKM_CAST128_KEY_GEN"},
        {0x321, "CKM_CAST5_ECB - CKM_CAST128_ECB"},
        {0x322, "CKM_CAST5_CBC - CKM_CAST128_CBC"},
        {0x323, "CKM_CAST5_MAC - CKM_CAST128_MAC"},
        {0x324, "CKM_CAST5_MAC_GENERAL - CKM_CAST128_MAC_GENERAL"},
        {0x325, "CKM_CAST5_CBC_PAD - CKM_CAST128_CBC_PAD"},
        {0x3A4, "CKM_PBE_MD5_CAST5_CBC - CKM_PBE_MD5_CAST128_CBC"},
        {0x3A5, "CKM_PBE_SHA1_CAST5_CBC - CKM_PBE_SHA1_CAST128_CBC"},
        {0x1040, "CKM_ECDSA_KEY_PAIR_GEN - CKM_EC_KEY_PAIR_GEN"},
    };
    for (const Joined& j : joined)
        EXPECT_STREQ(GetCKMName(j.value), j.text) << std::hex << j.value;
    // SHA-2 RSA mechanisms from SHA-384 up and the vendor mechanisms are not named.
    for (CK_ULONG m : {0x41UL, 0x42UL, 0x46UL, 0x80000000UL, 0x80000021UL, 0x80000024UL,
                       0x8000002BUL, 0x80000080UL, 0x80000081UL})
        EXPECT_STREQ(GetCKMName(m), kVendorMech) << std::hex << m;
}

TEST(P11Names, CopyBlankPadded)
{
    // Two bytes wider than the 32-byte field, so any write past the width shows as changed 0xAA
    // filler.
    unsigned char field[34];
    const std::string label32(32, 'L');

    // Exactly the width: every byte is text, no NUL; the byte after stays.
    memset(field, 0xAA, sizeof field);
    // A 32-character text exactly fills a 32-byte width and is accepted.
    ASSERT_TRUE(CopyBlankPadded(field, label32.c_str(), 32));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 32), label32);
    // No terminating NUL is written after the field.
    EXPECT_EQ(field[32], 0xAA);

    // One character too long: refused, the field untouched.
    memset(field, 0xAA, sizeof field);
    // A 33-character text is refused with false, and not even a truncated prefix is written.
    EXPECT_FALSE(CopyBlankPadded(field, (label32 + "X").c_str(), 32));
    for (unsigned char b : field)
        EXPECT_EQ(b, 0xAA);

    // Empty text: all blanks.
    memset(field, 0xAA, sizeof field);
    // An empty string is accepted and yields 32 spaces.
    ASSERT_TRUE(CopyBlankPadded(field, "", 32));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 32), std::string(32, ' '));
    EXPECT_EQ(field[32], 0xAA);

    // Shorter text: text, then blanks to the width.
    ASSERT_TRUE(CopyBlankPadded(field, "HV SLOT 1", 16));
    // Nine characters plus seven blanks fill the 16-byte width; bytes 16 onward keep the blanks of
    // the previous case and are not checked.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 16), "HV SLOT 1       ");

    // A null text is refused with false.
    EXPECT_FALSE(CopyBlankPadded(field, nullptr, 16));
}

TEST(P11Names, MaskedMemCmp)
{
    const BYTE a[] = {0x12, 0x34};
    const BYTE b[] = {0x12, 0x35};
    const BYTE maskFE[] = {0xFF, 0xFE};
    const BYTE maskFF[] = {0xFF, 0xFF};
    // With mask byte 0xFE, the last bytes 0x34 and 0x35 both mask to 0x34, so the buffers compare
    // equal.
    EXPECT_EQ(MaskedMemCmp(a, b, 2, maskFE), 0);
    // With a full mask 0x34 < 0x35 gives a negative result, and swapping the arguments gives a
    // positive one.
    EXPECT_LT(MaskedMemCmp(a, b, 2, maskFF), 0);
    EXPECT_GT(MaskedMemCmp(b, a, 2, maskFF), 0);
    // Length zero compares nothing and gives 0 whatever the bytes.
    EXPECT_EQ(MaskedMemCmp(a, b, 0, maskFF), 0);

    // Unsigned comparison: 0x80 is greater than 0x7F.
    const BYTE hi[] = {0x80};
    const BYTE lo[] = {0x7F};
    EXPECT_GT(MaskedMemCmp(hi, lo, 1, maskFF), 0);

    // The full 32 bytes are compared, and a longer length does not stop at 32.
    std::vector<BYTE> x(40, 0x5A), y(40, 0x5A), m(40, 0xFF);
    EXPECT_EQ(MaskedMemCmp(x.data(), y.data(), 40, m.data()), 0);
    // Index 31 is the last of the first 32 bytes: length 32 must see the change, and length 31
    // must miss it.
    y[31] = 0x5B;
    EXPECT_LT(MaskedMemCmp(x.data(), y.data(), 32, m.data()), 0);
    EXPECT_EQ(MaskedMemCmp(x.data(), y.data(), 31, m.data()), 0);
    y[31] = 0x5A;
    // Only byte 39 now differs, and 0x5A > 0x00 gives a positive result, which shows bytes past 32
    // are compared at length 40.
    y[39] = 0x00;
    EXPECT_GT(MaskedMemCmp(x.data(), y.data(), 40, m.data()), 0);
}

}  // namespace
