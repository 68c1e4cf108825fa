#include "pin_sentinel.h"

#include <cstring>

#include "zr_build_settings.h"

namespace {

struct Sentinel {
    CK_BYTE bytes[kPinPromptSentinelSize];
    Sentinel()
    {
        bytes[0] = zr_settings::kPinPromptSentinelType;
        bytes[1] = zr_settings::kPinPromptSentinelLen;
        memcpy(bytes + 2, zr_settings::kPinPromptSentinelDigits, 9);
    }
};

}  // namespace

const CK_BYTE* PinPromptSentinel()
{
    static const Sentinel sentinel;
    return sentinel.bytes;
}

namespace {
// Made at load, so that no fork copies a first making on another thread half
// done (the child would wait for it for good).
[[maybe_unused]] const bool g_sentinelMade = (PinPromptSentinel(), true);
}  // namespace

bool IsPinPromptSentinel(const CK_BYTE* pin, CK_ULONG len)
{
    return pin != nullptr && len == kPinPromptSentinelSize &&
           memcmp(pin, PinPromptSentinel(), kPinPromptSentinelSize) == 0;
}
