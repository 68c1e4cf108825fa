// Bytes that may hold key material or data to be signed: wiped when they go.
// Growing the buffer leaves the old one unwiped, so size it before filling.
#pragma once

#include <mbedtls/platform_util.h>

#include <vector>

class WipedBytes : public std::vector<unsigned char> {
public:
    using std::vector<unsigned char>::vector;
    ~WipedBytes()
    {
        if (!empty())
            mbedtls_platform_zeroize(data(), size());
    }

    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
};
