/*
 * Checks a 13-row language table and several byte helpers against values written out by hand.
 * kRows gives, for each table index, the name, tag bits and id that the getters must return. The
 * lookups by name, id and tag must map those values back to the same index. Further cases build
 * text from tag bits and charset flags into fixed buffers, convert bytes to hex under a room
 * limit, reverse bytes in place, and read 16- and 32-bit values at every unaligned offset.
 */
#include "general.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One expected row. Its position in kRows must equal the index the library uses for it, because
// the getters are called with the loop index.
struct LangCase {
    const char* name;
    unsigned int tag;
    unsigned int id;
};

// The first eleven tags are distinct powers of two; th_TH and pl_PL reuse 32, the en_US bit, so a
// tag alone cannot tell those three rows apart.
const LangCase kRows[] = {
    {"zh_CN", 1, 2052},   {"zh_TW", 2, 1028},   {"de_DE", 4, 1031},    {"fr_FR", 8, 1036},
    {"ru_RU", 16, 1049},  {"en_US", 32, 1033},  {"ja_JP", 64, 1041},   {"id_ID", 128, 1057},
    {"ar_SA", 256, 1025}, {"ko_KR", 512, 1042}, {"kk_KZ", 1024, 1087}, {"th_TH", 32, 1054},
    {"pl_PL", 32, 1045},
};

TEST(LanguageTable, EveryRowBothWays)
{
    // 13 is the number of rows in kRows; the out-of-range test uses 13 as the first index past the
    // end.
    for (int i = 0; i < 13; ++i) {
        const LangCase& r = kRows[i];
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(GetLangName(i), r.name);
        EXPECT_STREQ(GetLangNameA(i), r.name);
        EXPECT_EQ(GetLangTag(i), r.tag);
        EXPECT_EQ(GetLangID(i), r.id);
        EXPECT_EQ(GetLangIndexByName(r.name), i);
        EXPECT_EQ(GetLangIndexByNameA(r.name), i);
        EXPECT_EQ(GetLangIndexByID(r.id), i);
        // Tag 32 is shared: the first row (5) wins.
        EXPECT_EQ(GetLangIndexByTag(r.tag), r.tag == 32 ? 5 : i);

        unsigned int id = 0;
        // Both bytes start as 0xEE, so a call that leaves them untouched fails the checks below.
        unsigned char tag[2] = {0xEE, 0xEE};
        ASSERT_EQ(GetLangInfoByName(r.name, &id, tag), 1);
        EXPECT_EQ(id, r.id);
        // The tag comes back high byte first: for ar_SA, 256 gives tag[0] = 1 and tag[1] = 0.
        EXPECT_EQ(tag[0], (r.tag >> 8) & 0xFF);
        EXPECT_EQ(tag[1], r.tag & 0xFF);
    }
}

TEST(LanguageTable, MissesAndOutOfRange)
{
    EXPECT_EQ(GetLangIndexByName("en_us"), -1);  // case-sensitive
    EXPECT_EQ(GetLangIndexByName("en_US "), -1);
    EXPECT_EQ(GetLangIndexByName(nullptr), -1);
    // 3 has two bits set, and no single row carries it.
    EXPECT_EQ(GetLangIndexByTag(3), -1);
    EXPECT_EQ(GetLangIndexByID(9999), -1);
    unsigned int id = 77;
    unsigned char tag[2] = {9, 9};
    EXPECT_EQ(GetLangInfoByName("xx_XX", &id, tag), 0);
    // A miss leaves the id output as it was.
    EXPECT_EQ(id, 77u);
    // -1 is below the range, 13 is just past it and 1000 is far past it; each must give 0 and an
    // empty name.
    for (int bad : {-1, 13, 1000}) {
        EXPECT_EQ(GetLangTag(bad), 0u);
        EXPECT_EQ(GetLangID(bad), 0u);
        EXPECT_STREQ(GetLangName(bad), "");
        EXPECT_STREQ(GetLangNameA(bad), "");
    }
}

TEST(LanguageTable, TagsAndCharsetsToText)
{
    struct Case {
        unsigned int bits;
        int want;
        const char* text;
    };
    // The text joins, in row order and with "||", the name of every row whose tag shares a set
    // bit. The result is 0 when no low-16 bit is set, and 1 otherwise, even when no row matches.
    // For 0xFFFF all 13 rows match: 13 names of 5 characters plus 12 separators of 2 make 89. Nine
    // names take 45 + 16 = 61 characters, and a tenth would reach 68.
    const Case tags[] = {
        {0, 0, ""},
        {0x10000, 0, ""},  // only the low 16 bits count
        {1, 1, "zh_CN"},
        {1 | 4 | 1024, 1, "zh_CN||de_DE||kk_KZ"},
        {32, 1, "en_US||th_TH||pl_PL"},
        {0x800, 1, ""},  // a bit without a row
        // All rows: 89 characters do not fit 64; whole names only.
        {0xFFFF, 1, "zh_CN||zh_TW||de_DE||fr_FR||ru_RU||en_US||ja_JP||id_ID||ar_SA"},
    };
    for (const auto& c : tags) {
        char buf[65];
        // The 'Z' fill makes a missing terminator or leftover bytes fail STREQ.
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(LangTagsToNames(c.bits, buf), c.want) << c.bits;
        EXPECT_STREQ(buf, c.text) << c.bits;
    }
    // The cases fix the flag order: 1 is GBK, 2 is GB18030 and 4 is UTF-8. Flag 8 matches nothing
    // but still returns 1.
    const Case sets[] = {
        {5, 1, "GBK||UTF-8"}, {7, 1, "GBK||GB18030||UTF-8"}, {2, 1, "GB18030"}, {0x10000, 0, ""},
        {8, 1, ""},
    };
    for (const auto& c : sets) {
        char buf[128];
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(CharsetFlagsToText(c.bits, buf), c.want) << c.bits;
        EXPECT_STREQ(buf, c.text) << c.bits;
    }
}

TEST(ByteHelpers, HexTextReverseAndUnalignedReads)
{
    struct HexCase {
        std::vector<unsigned char> in;
        unsigned long room;
        int want;
        const char* text;
    };
    // Each byte becomes two uppercase hex digits. A room of 4 is enough for 2 bytes, so the
    // terminator is not counted against the room, while a room of 3 fails.
    const HexCase hex[] = {
        {{0x0A, 0xFF}, 4, 1, "0AFF"},
        {{0x0A, 0xFF}, 3, 0, nullptr},
        {{0x00, 0x12, 0xAB, 0xCD, 0xEF}, 40, 1, "0012ABCDEF"},
    };
    for (const auto& c : hex) {
        char buf[64];
        memset(buf, 'Z', sizeof buf);
        // len is both input and output: the room on the way in, and the written length on success;
        // on failure it is left unchanged.
        unsigned long len = c.room;
        EXPECT_EQ(BinToHexStr(c.in.data(), c.in.size(), buf, &len), c.want);
        if (c.text) {
            EXPECT_STREQ(buf, c.text);
            EXPECT_EQ(len, strlen(c.text));
        } else {
            EXPECT_EQ(buf[0], 'Z') << "nothing may be written on failure";
            EXPECT_EQ(len, c.room);
        }
        // The char form behaves the same.
        unsigned long len2 = c.room;
        char buf2[64];
        // Only the return value of the char overload is compared.
        EXPECT_EQ(BinToHexStr(reinterpret_cast<const char*>(c.in.data()), c.in.size(), buf2, &len2),
                  c.want);
    }
    unsigned long len = 10;
    char buf[11] = "ZZ";
    // A count of zero succeeds even with a non-null pointer.
    EXPECT_EQ(BinToHexStr("\x01", 0, buf, &len), 1);  // no bytes: an empty text
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(len, 0u);
    // A null input, output or length pointer each makes the call return 0.
    EXPECT_EQ(BinToHexStr(static_cast<const unsigned char*>(nullptr), 1, buf, &len), 0);
    EXPECT_EQ(BinToHexStr("\x01", 1, nullptr, &len), 0);
    EXPECT_EQ(BinToHexStr("\x01", 1, buf, nullptr), 0);

    struct RevCase {
        std::vector<unsigned char> in, out;
    };
    const RevCase rev[] = {
        {{}, {}},
        {{1}, {1}},
        {{1, 2}, {2, 1}},
        {{1, 2, 3}, {3, 2, 1}},
        {{1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}},
    };
    // c is taken by copy, so it can be reversed in place while rev stays const.
    for (auto c : rev) {
        ReverseBytes(c.in.data(), c.in.size());
        EXPECT_EQ(c.in, c.out);
    }

    // Reads at every offset of a buffer, compared with values assembled by hand
    // from little-endian bytes (the platform's order).
    const unsigned char raw[] = {0x11, 0x22, 0x33, 0x44, 0x85, 0x66, 0x77, 0xF8, 0x99};
    // off runs from 0 to 5, covering every 4-byte window of the 9 bytes. At off 4, the bytes 85 66
    // 77 F8 give 0xF8776685.
    for (size_t off = 0; off + 4 <= sizeof raw; ++off) {
        uint32_t want32 =
            raw[off] | raw[off + 1] << 8 | raw[off + 2] << 16 | uint32_t(raw[off + 3]) << 24;
        uint16_t want16 = static_cast<uint16_t>(raw[off] | raw[off + 1] << 8);
        EXPECT_EQ(GetUnalignedUInt32(raw + off), want32) << off;
        EXPECT_EQ(GetUnalignedInt32(raw + off), static_cast<int32_t>(want32)) << off;
        EXPECT_EQ(GetUnalignedUInt16(raw + off), want16) << off;
    }
    EXPECT_LT(GetUnalignedInt32(raw + 4), 0);  // 0xF8776685 is negative as int32
}

}  // namespace
