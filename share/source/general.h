// Small helpers of the drivers and the object model (hex text, byte order,
// unaligned reads) and the table of the 13 supported languages.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the 2n upper-case hex digits of the bytes and a NUL into text and sets
// *len to 2n. *len gives the room in characters, without the NUL (the buffer
// holds *len + 1 bytes). Returns 1, or 0 (nothing written) for a null pointer or
// too little room.
int BinToHexStr(const char* bytes, unsigned long n, char* text, unsigned long* len);
int BinToHexStr(const unsigned char* bytes, unsigned long n, char* text, unsigned long* len);

// Reverses n bytes in place (big-endian <-> little-endian numbers).
void ReverseBytes(void* buffer, size_t n);

// Host-order values at addresses of any alignment.
int32_t GetUnalignedInt32(const void* address);
uint16_t GetUnalignedUInt16(const void* address);
uint32_t GetUnalignedUInt32(const void* address);

const int kLangCount = 13;

// Row lookups; -1 when nothing matches. Names compare exactly.
int GetLangIndexByTag(unsigned int tag);
int GetLangIndexByNameA(const char* name);
int GetLangIndexByName(const char* name);
int GetLangIndexByID(unsigned int langId);

// Fields of a row; an index outside the table gives 0 or an empty name.
unsigned int GetLangTag(int index);
const char* GetLangNameA(int index);
const char* GetLangName(int index);
unsigned int GetLangID(int index);

// The names of the rows whose tag bit is set, joined by "||", into a 65-byte
// buffer. Returns 0 when the low 16 bits of tags are 0.
int LangTagsToNames(unsigned int tags, char* buffer);
const size_t kLangNamesBufferSize = 65;

// The set character-set flags (1 GBK, 2 GB18030, 4 UTF-8) joined by "||", into a
// 128-byte buffer. Returns 0 when the low 16 bits of flags are 0.
int CharsetFlagsToText(unsigned int flags, char* buffer);
const size_t kCharsetTextBufferSize = 128;

// Language id and the tag as two bytes, high byte first, of a language name.
// Returns 1, or 0 when the name is not in the table.
int GetLangInfoByName(const char* name, unsigned int* langId, unsigned char tagBytes[2]);
