// CRC-32 (ISO-HDLC / IEEE 802.3, as zlib computes it) and the System V keys of
// named objects derived from it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

class CCRC32 {
public:
    CCRC32() {}
    virtual ~CCRC32() {}

    // CRC of the characters of a NUL-terminated text (0 for an empty or null text).
    uint32_t Compute(const char* text) const;
    // CRC of len bytes.
    uint32_t Compute(const void* data, size_t len) const;
    // The lowest n bits of value in reverse order, the other bits 0.
    static uint32_t Reflect(uint32_t value, int n);
};

// The System V key of a named object: the CRC-32 of the name's bytes. -1 marks a
// name without a key: empty or null, or a CRC of 0 (IPC_PRIVATE) or 0xFFFFFFFF.
key_t NameToIpcKey(const char* name);
