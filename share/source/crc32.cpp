#include "crc32.h"

#include <cstring>

namespace {
const uint32_t kPolynomial = 0x04C11DB7u;
}

CCRC32::CCRC32() { BuildTable(); }

uint32_t CCRC32::Reflect(uint32_t value, int n)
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

void CCRC32::BuildTable()
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t entry = Reflect(i, 8) << 24;
        for (int bit = 0; bit < 8; ++bit)
            entry = (entry << 1) ^ ((entry & 0x80000000u) ? kPolynomial : 0);
        m_table[i] = Reflect(entry, 32);
    }
}

uint32_t CCRC32::Compute(const void* data, size_t len) const
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i)
        crc = (crc >> 8) ^ m_table[(crc ^ p[i]) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

uint32_t CCRC32::Compute(const char* text) const
{
    if (!text)
        return 0;
    return Compute(text, std::strlen(text));
}

namespace {

// Every lock and segment lookup uses the table. Never destroyed, since locks
// are still closed by other objects' destructors at process exit.
const CCRC32& IpcKeyCrc()
{
    static const CCRC32& crc = *new CCRC32();
    return crc;
}
// Made at load: a fork would copy a first making of it on another thread
// half done, and the child would wait for it for good.
[[maybe_unused]] const bool g_ipcKeyCrcMade = (IpcKeyCrc(), true);

}  // namespace

key_t NameToIpcKey(const char* name)
{
    uint32_t value = IpcKeyCrc().Compute(name);
    // 0 is IPC_PRIVATE, which would make a private object; 0xFFFFFFFF reads as -1.
    if (value == 0 || value == 0xFFFFFFFFu)
        return -1;
    return static_cast<key_t>(value);
}
