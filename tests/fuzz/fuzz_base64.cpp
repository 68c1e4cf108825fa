// Base64 decoding of any text, and encoding round trips of any bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "EncodingUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const int len = static_cast<int>(size);
    std::vector<unsigned char> out(size / 4 * 3 + 1);
    Base64Decode(out.data(), text, len);
    for (size_t i = 0; i < size && i < 64; ++i)
        Base64CharValue(text[i]);

    // Encoding any bytes and decoding the text gives the bytes back.
    std::vector<char> enc(4 * ((size + 2) / 3) + 1);
    const int n = Base64Encode(enc.data(), data, len);
    if (n != static_cast<int>(enc.size()) - 1 || enc[n] != '\0')
        __builtin_trap();
    std::vector<unsigned char> dec(n / 4 * 3 + 1);
    const int m = Base64Decode(dec.data(), enc.data(), n);
    if (m != len || memcmp(dec.data(), data, size) != 0)
        __builtin_trap();
    return 0;
}
