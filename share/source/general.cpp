/*
 * Maps between the columns of a constant 13-row language table (short name, long name, tag,
 * language id) through FindLangRow, one linear search to which each lookup hands its own match
 * test. NameJoiner turns bit masks of tags or charset flags into "||"-joined names. Beside these
 * sit hex text of bytes, in-place byte reversal and reads of unaligned values. No state is kept
 * between calls.
 */
#include "general.h"

#include <cstdio>
#include <cstring>

#include "message_logger.h"

namespace {

// shortName and longName hold the same text in every row, so GetLangIndexByNameA and
// GetLangIndexByName find the same rows.
struct LangRow {
    const char* shortName;
    const char* longName;
    unsigned int tag;
    unsigned int langId;
};

// Rows 11 and 12 share the tag of row 5.
const LangRow kLangTable[kLangCount] = {
    {"zh_CN", "zh_CN", 1, 2052},   {"zh_TW", "zh_TW", 2, 1028},    {"de_DE", "de_DE", 4, 1031},
    {"fr_FR", "fr_FR", 8, 1036},   {"ru_RU", "ru_RU", 16, 1049},   {"en_US", "en_US", 32, 1033},
    {"ja_JP", "ja_JP", 64, 1041},  {"id_ID", "id_ID", 128, 1057},  {"ar_SA", "ar_SA", 256, 1025},
    {"ko_KR", "ko_KR", 512, 1042}, {"kk_KZ", "kk_KZ", 1024, 1087}, {"th_TH", "th_TH", 32, 1054},
    {"pl_PL", "pl_PL", 32, 1045},
};

struct CharsetFlag {
    unsigned int flag;
    const char* name;
};

const CharsetFlag kCharsets[] = {{1, "GBK"}, {2, "GB18030"}, {4, "UTF-8"}};

template <class Pred>
int FindLangRow(Pred match)
{
    for (int i = 0; i < kLangCount; ++i)
        if (match(kLangTable[i]))
            return i;
    return -1;
}

// memcpy reads the bytes at any alignment, where a cast pointer would need the type's alignment;
// the value comes out in host byte order.
template <class T>
T ReadUnaligned(const void* address)
{
    T v;
    memcpy(&v, address, sizeof v);
    return v;
}

bool ValidIndex(int index) { return index >= 0 && index < kLangCount; }

// Appends each name to buffer, separated by "||". A name that would not fit
// whole (with the NUL) ends the list, so the text is always whole names.
class NameJoiner {
public:
    NameJoiner(char* buffer, size_t size) : m_buffer(buffer), m_size(size), m_len(0)
    {
        // Zeroing the whole buffer supplies the NUL: Add copies names without one and never writes
        // the last byte.
        memset(m_buffer, 0, m_size);
    }
    void Add(const char* name)
    {
        // Once a name has not fit, later names are skipped even if shorter, so the text stays a
        // prefix of the list in order.
        if (m_full)
            return;
        size_t sep = m_len ? 2 : 0;
        size_t need = sep + strlen(name);
        if (m_len + need >= m_size) {
            m_full = true;
            return;
        }
        if (sep)
            memcpy(m_buffer + m_len, "||", 2);
        memcpy(m_buffer + m_len + sep, name, strlen(name));
        m_len += need;
    }

private:
    char* m_buffer;
    size_t m_size;
    size_t m_len;
    bool m_full = false;
};

int HexOf(const unsigned char* bytes, unsigned long n, char* text, unsigned long* len)
{
    if (!bytes || !text || !len)
        return 0;
    // The first test keeps 2n and the NUL index text[2n] within unsigned long; the second needs
    // room for 2n digits, e.g. n = 3 needs *len >= 6 and writes 7 bytes. With n = 0 only the NUL
    // is written and 1 is returned.
    if (n > (~0UL - 1) / 2 || *len < 2 * n)
        return 0;
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned long i = 0; i < n; ++i) {
        // High nibble first: bytes 0x1F 0xA0 give "1FA0".
        text[2 * i] = kHex[bytes[i] >> 4];
        text[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
    text[2 * n] = '\0';
    *len = 2 * n;
    return 1;
}

}  // namespace

int BinToHexStr(const char* bytes, unsigned long n, char* text, unsigned long* len)
{
    return HexOf(reinterpret_cast<const unsigned char*>(bytes), n, text, len);
}

int BinToHexStr(const unsigned char* bytes, unsigned long n, char* text, unsigned long* len)
{
    return HexOf(bytes, n, text, len);
}

void ReverseBytes(void* buffer, size_t n)
{
    if (!buffer || n < 2)
        return;
    unsigned char* p = static_cast<unsigned char*>(buffer);
    // Swaps from both ends inward; with odd n the middle byte stays, e.g. 1 2 3 becomes 3 2 1.
    for (size_t i = 0, j = n - 1; i < j; ++i, --j) {
        unsigned char t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

int32_t GetUnalignedInt32(const void* address) { return ReadUnaligned<int32_t>(address); }

uint16_t GetUnalignedUInt16(const void* address) { return ReadUnaligned<uint16_t>(address); }

uint32_t GetUnalignedUInt32(const void* address) { return ReadUnaligned<uint32_t>(address); }

int GetLangIndexByTag(unsigned int tag)
{
    // Tag 32 gives 5 (en_US): th_TH and pl_PL carry the same tag and are never found this way.
    return FindLangRow([tag](const LangRow& r) { return r.tag == tag; });
}

int GetLangIndexByNameA(const char* name)
{
    return name ? FindLangRow([name](const LangRow& r) { return strcmp(r.shortName, name) == 0; })
                : -1;
}

int GetLangIndexByName(const char* name)
{
    return name ? FindLangRow([name](const LangRow& r) { return strcmp(r.longName, name) == 0; })
                : -1;
}

int GetLangIndexByID(unsigned int langId)
{
    return FindLangRow([langId](const LangRow& r) { return r.langId == langId; });
}

unsigned int GetLangTag(int index) { return ValidIndex(index) ? kLangTable[index].tag : 0; }

const char* GetLangNameA(int index) { return ValidIndex(index) ? kLangTable[index].shortName : ""; }

const char* GetLangName(int index) { return ValidIndex(index) ? kLangTable[index].longName : ""; }

unsigned int GetLangID(int index)
{
    unsigned int id = ValidIndex(index) ? kLangTable[index].langId : 0;
    // A library line: to the log, never to the caller's standard output.
    ZR_LOG("5--------------------index-%d-----------langId%d ", index, static_cast<int>(id));
    return id;
}

int LangTagsToNames(unsigned int tags, char* buffer)
{
    if (!buffer)
        return 0;
    // Made before the zero test, so even a 0 return leaves buffer an empty string.
    NameJoiner names(buffer, kLangNamesBufferSize);
    if ((tags & 0xFFFF) == 0)
        return 0;
    // Tag bit 32 adds en_US, th_TH and pl_PL. With all low 16 bits set, the names stop after ar_SA
    // at 61 characters, as ko_KR would need 68 of the 64 usable. Tags of 2048 alone return 1 with
    // empty text.
    for (int i = 0; i < kLangCount; ++i)
        if (tags & kLangTable[i].tag)
            names.Add(kLangTable[i].longName);
    return 1;
}

int CharsetFlagsToText(unsigned int flags, char* buffer)
{
    if (!buffer)
        return 0;
    NameJoiner names(buffer, kCharsetTextBufferSize);
    if ((flags & 0xFFFF) == 0)
        return 0;
    // Flags 6 give "GB18030||UTF-8"; flags 8 return 1 with empty text.
    for (const auto& c : kCharsets)
        if (flags & c.flag)
            names.Add(c.name);
    return 1;
}

int GetLangInfoByName(const char* name, unsigned int* langId, unsigned char tagBytes[2])
{
    int index = GetLangIndexByName(name);
    if (index < 0)
        return 0;
    unsigned int tag = kLangTable[index].tag;
    if (langId)
        *langId = kLangTable[index].langId;
    if (tagBytes) {
        // kk_KZ's tag 1024 (0x0400) gives {0x04, 0x00}; every tag in the table fits in the 16 bits
        // written.
        tagBytes[0] = static_cast<unsigned char>((tag >> 8) & 0xFF);
        tagBytes[1] = static_cast<unsigned char>(tag & 0xFF);
    }
    return 1;
}
