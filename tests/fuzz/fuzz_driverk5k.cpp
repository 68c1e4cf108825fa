// The second driver: its commands against answers from the input.
#include <cstdint>

#include "fuzz_driver.h"
#include "tokenk5kPalmoor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return zrfuzz::RunDriver<CTokenk5kKPWD>(data, size);
}
