// Test doubles of the services the device layer is handed from above, for
// the drivers' tests: they link these in place of the engine.
#pragma once

#include <memory>

#include "button_prompt.h"

namespace zr_test {

// What the prompt doubles were asked, all of them together.
struct PromptCalls {
    int confirmScreens = 0;  // ShowConfirmOnKey
    int closeScreens = 0;    // CloseScreen
};
PromptCalls& Prompts();

// A button screen that only counts, in Prompts().
class PromptDouble : public CButtonPrompt {
public:
    int ShowConfirmOnKey() override;
    void CloseScreen() override;
};
inline std::unique_ptr<CButtonPrompt> NewPromptDouble()
{
    return std::unique_ptr<CButtonPrompt>(new PromptDouble);
}

// Forgets what the device doubles recorded.
void ResetDeviceDoubles();

}  // namespace zr_test
