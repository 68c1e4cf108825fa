// A PEM text to DER, with the room the caller gives: the first byte chooses
// the room, the rest is the text.
#include <cstdint>
#include <vector>

#include "EncodingUtils.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1 << 16)
        return 0;
    zrfuzz::Input in(data, size);
    const uint16_t roomChoice = in.U16();
    std::vector<uint8_t> text = in.Rest();
    const int len = static_cast<int>(text.size());
    // Room: as much as the text could decode to, or a smaller caller's buffer.
    const int room = roomChoice & 0x8000 ? (roomChoice & 0x7FFF) % (len + 1) : len;
    std::vector<unsigned char> out(room > 0 ? room : 1);
    const int n = PemToDer(reinterpret_cast<const char*>(text.data()), len, out.data(), room);
    if (n > room)
        __builtin_trap();
    return 0;
}
