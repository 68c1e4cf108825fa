// Test doubles of the services the device layer is handed from above, for
// the drivers' tests: the tests hand these to the drivers they make.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "button_prompt.h"
#include "device_services.h"
#include "monitor_linux.h"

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

// A driver's slot without a store: answers the slot id and store kind the
// test sets and records the device types the store kind was asked for.
class DeviceServicesDouble : public CDeviceServices {
public:
    CK_SLOT_ID slotId = 0;
    CK_ULONG storeType = 0;
    std::vector<CK_ULONG> storeTypeQueries;

    CK_SLOT_ID GetSlotId() override { return slotId; }
    CK_ULONG GetStoreType(CK_ULONG deviceType) override
    {
        storeTypeQueries.push_back(deviceType);
        return storeType;
    }
    CK_BYTE GetStoreMaxKeyIndex(CK_ULONG) override { return 0; }
    CK_RV GetStoreTokenInfo(CK_TOKEN_INFO*) override { return CKR_TOKEN_NOT_RECOGNIZED; }
};

// A monitor callback (CMonitor::Init) that records every event it is given,
// in order; it runs on the scan thread.
CK_RV RecordMonitorEvent(void* user, HV_SLOT_EVENT& event);
std::vector<HV_SLOT_EVENT> MonitorEvents();
// Waits until at least count events were recorded; false at the time limit.
bool WaitForMonitorEvents(size_t count, int timeoutMs);
// Runs in the callback after the event is recorded, as the slot manager's own
// work would (it may refuse the device through CMonitor::SetDevicePresent); its
// result is the callback's. No hook: CKR_OK.
typedef std::function<CK_RV(void* user, HV_SLOT_EVENT& event)> MonitorEventHook;
void SetMonitorEventHook(MonitorEventHook hook);

// Forgets what the device doubles recorded, and the monitor's hook.
void ResetDeviceDoubles();

}  // namespace zr_test
