// The first driver: its commands against answers from the input.
#include <cstdint>

#include "fuzz_driver.h"
#include "token7kauto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return zrfuzz::RunDriver<Token7KAuto>(data, size);
}
