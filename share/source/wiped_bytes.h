// A byte buffer for key material and data to be signed: its size is fixed
// when it is made, and its bytes are wiped when it goes.
#pragma once

#include <mbedtls/platform_util.h>

#include <cstddef>
#include <vector>

class WipedBytes {
public:
    explicit WipedBytes(size_t n = 0) : m_bytes(n, 0) {}
    WipedBytes(const unsigned char* p, size_t n) : m_bytes(p, p + n) {}
    ~WipedBytes() { Wipe(); }

    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;

    unsigned char* data() { return m_bytes.data(); }
    const unsigned char* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    unsigned char& operator[](size_t i) { return m_bytes[i]; }
    unsigned char operator[](size_t i) const { return m_bytes[i]; }

    void Wipe()
    {
        if (!m_bytes.empty())
            mbedtls_platform_zeroize(m_bytes.data(), m_bytes.size());
    }

private:
    std::vector<unsigned char> m_bytes;
};
