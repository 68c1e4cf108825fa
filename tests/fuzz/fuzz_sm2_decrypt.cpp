// SM2 decryption of any C1 || C2 || C3, into a separate buffer and in place.
#include <cstdint>
#include <cstring>
#include <vector>

#include "SM2EA.h"
#include "fuzz_sm2_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 14)
        return 0;
    const int c = static_cast<int>(size);
    EC_KEY* key = zrfuzz::FuzzSm2Key();
    std::vector<unsigned char> in(data, data + size);
    // The message is at most c - 97 bytes; the out buffer is just that.
    std::vector<unsigned char> out(c > 97 ? c - 97 : 1);
    const int m = SM2EA_decrypt(c, in.data(), out.data(), key);
    if (m < 0 || (m > 0 && m != c - 97))
        __builtin_trap();
    // In place: the same result.
    const int m2 = SM2EA_decrypt(c, in.data(), in.data(), key);
    if (m2 != m || (m > 0 && memcmp(in.data(), out.data(), m) != 0))
        __builtin_trap();
    return 0;
}
