// Byte-string helpers shared by the softcrypto tests.
#ifndef ZR_SOFTCRYPTO_TEST_UTIL_H
#define ZR_SOFTCRYPTO_TEST_UTIL_H

#include <random>
#include <string>
#include <vector>

typedef std::vector<unsigned char> Bytes;

inline Bytes randomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<unsigned char>(rng());
    return b;
}

inline Bytes hex(const std::string& h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

#endif
