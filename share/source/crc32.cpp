#include "crc32.h"

#include <cstring>

namespace {

const uint32_t kPolynomial = 0x04C11DB7u;

constexpr uint32_t ReflectBits(uint32_t value, int n)
{
    if (n <= 0)
        return 0;
    if (n > 32)
        n = 32;
    uint32_t out = 0;
    for (int i = 0; i < n; ++i) {
        if (value & (1u << i))
            out |= 1u << (n - 1 - i);
    }
    return out;
}

struct CrcTable {
    uint32_t entry[256];
};

constexpr CrcTable MakeTable()
{
    CrcTable table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t entry = ReflectBits(i, 8) << 24;
        for (int bit = 0; bit < 8; ++bit)
            entry = (entry << 1) ^ ((entry & 0x80000000u) ? kPolynomial : 0);
        table.entry[i] = ReflectBits(entry, 32);
    }
    return table;
}

// Built by the compiler: nothing to make at load, no page of the process's
// own written, and every lock's key, even one derived while static objects
// are still made or destroyed, finds it whole.
constexpr CrcTable kTable = MakeTable();

}  // namespace

uint32_t CCRC32::Reflect(uint32_t value, int n) { return ReflectBits(value, n); }

uint32_t CCRC32::Compute(const void* data, size_t len) const
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i)
        crc = (crc >> 8) ^ kTable.entry[(crc ^ p[i]) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

uint32_t CCRC32::Compute(const char* text) const
{
    if (!text)
        return 0;
    return Compute(text, std::strlen(text));
}

key_t NameToIpcKey(const char* name)
{
    uint32_t value = CCRC32().Compute(name);
    // 0 is IPC_PRIVATE, which would make a private object; 0xFFFFFFFF reads as -1.
    if (value == 0 || value == 0xFFFFFFFFu)
        return -1;
    return static_cast<key_t>(value);
}
