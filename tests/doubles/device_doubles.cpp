#include "device_doubles.h"

namespace zr_test {

PromptCalls& Prompts()
{
    static PromptCalls calls;
    return calls;
}

int PromptDouble::ShowConfirmOnKey()
{
    ++Prompts().confirmScreens;
    return 5;
}

void PromptDouble::CloseScreen() { ++Prompts().closeScreens; }

void ResetDeviceDoubles() { Prompts() = PromptCalls(); }

}  // namespace zr_test
