// A fuzz input read as a stream of choices: every read past the end gives
// zeros (or nothing), so a target never needs to check the length itself.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zrfuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_pos >= m_size; }
    size_t Left() const { return m_size - m_pos; }
    uint8_t U8() { return Empty() ? 0 : m_data[m_pos++]; }
    uint16_t U16() { return static_cast<uint16_t>((U8() << 8) | U8()); }
    uint32_t U32() { return (static_cast<uint32_t>(U16()) << 16) | U16(); }
    // Up to n bytes (fewer at the end).
    std::vector<uint8_t> Bytes(size_t n)
    {
        n = n < Left() ? n : Left();
        std::vector<uint8_t> v(m_data + m_pos, m_data + m_pos + n);
        m_pos += n;
        return v;
    }
    // A length byte, then that many bytes.
    std::vector<uint8_t> Chunk() { return Bytes(U8()); }
    std::vector<uint8_t> Rest() { return Bytes(Left()); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// What a target shows on standard error before it stops on a broken rule.
inline void DumpHex(const char* title, const uint8_t* p, size_t n)
{
    fprintf(stderr, "%s (%zu):", title, n);
    for (size_t i = 0; i < n; ++i)
        fprintf(stderr, "%s%02X", i % 32 ? " " : "\n  ", p ? p[i] : 0);
    fprintf(stderr, "\n");
}

// A file in memory whose contents are the bytes given, named by a path the
// readers can open ("/proc/self/fd/N"): no fixed name, nothing on disk.
class MemFile {
public:
    MemFile(const void* data, size_t size) : m_fd(memfd_create("zr-fuzz", 0))
    {
        const char* p = static_cast<const char*>(data);
        while (m_fd >= 0 && size > 0) {
            ssize_t n = write(m_fd, p, size);
            if (n <= 0)
                break;
            p += n;
            size -= static_cast<size_t>(n);
        }
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    ~MemFile()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    bool Ok() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }

private:
    int m_fd;
    std::string m_path;
};

}  // namespace zrfuzz
