// The serial number of a DER certificate: measured first, then copied into a
// buffer of exactly that size, and once more into one byte less.
#include <cstdint>
#include <vector>

#include "EncodingUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const int len = static_cast<int>(size);
    // An exact copy of the input, so a read past the certificate is seen.
    std::vector<unsigned char> cert(data, data + size);
    const int need = GetCertSerialNumber(cert.data(), len, nullptr, 0);
    if (need <= 0)
        return 0;
    if (need > len)
        __builtin_trap();
    std::vector<unsigned char> out(need);
    if (GetCertSerialNumber(cert.data(), len, out.data(), need) != need)
        __builtin_trap();
    std::vector<unsigned char> small(need - 1 > 0 ? need - 1 : 1);
    if (GetCertSerialNumber(cert.data(), len, small.data(), need - 1) != 0)
        __builtin_trap();
    return 0;
}
