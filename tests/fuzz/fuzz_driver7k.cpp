// The first driver (display-less family): its commands against answers from the input.
#include <cstdint>

#include "engine_doubles.h"
#include "fuzz_driver.h"
#include "slot.h"
#include "store_test_util.h"
#include "token7kauto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zrfuzz::Input in(data, size);
    CSlot slot(1, "slot", false);
    FuzzDriver<Token7KAuto> token(&slot, in);
    // The store's header gives the key-index limit and the hardware version.
    storetest::HeaderStore store(&token, &slot);
    StoreTokenInfo& h = store.Header();
    h.pubFileSize = 15000;
    h.prvFileSize = 10000;
    h.rsaKeyCount = 8;
    h.sm2KeyCount = 4;
    h.hardwareVersion[0] = in.U8() % 6;
    zr_test::StateOf(&slot).store = &store;
    zrfuzz::RunDriverCommands(token, in);
    zr_test::ResetEngineDoubles();
    return 0;
}
