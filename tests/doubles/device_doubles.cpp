/*
 * Counts prompt screens in one process-wide PromptCalls and collects monitor events under a mutex,
 * so a test thread can wait for the events the scan thread records. The hook lets a test run code
 * in the callback after each event. ResetDeviceDoubles clears the counts and events and drops the
 * hook.
 */
#include "device_doubles.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zr_test {
namespace {

// The monitor callback runs on the scan thread, the test reads on its own.
struct MonitorLog {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<HV_SLOT_EVENT> events;
    MonitorEventHook hook;
};

MonitorLog& Monitor()
{
    static MonitorLog log;
    return log;
}

}  // namespace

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

CK_RV RecordMonitorEvent(void* user, HV_SLOT_EVENT& event)
{
    MonitorEventHook hook;
    {
        std::lock_guard<std::mutex> hold(Monitor().lock);
        Monitor().events.push_back(event);
        // The hook is copied under the lock and called after the lock is released, so a hook may
        // itself call MonitorEvents or SetMonitorEventHook without deadlocking on the
        // non-recursive mutex.
        hook = Monitor().hook;
    }
    Monitor().arrived.notify_all();
    return hook ? hook(user, event) : CKR_OK;
}

std::vector<HV_SLOT_EVENT> MonitorEvents()
{
    std::lock_guard<std::mutex> hold(Monitor().lock);
    return Monitor().events;
}

bool WaitForMonitorEvents(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> hold(Monitor().lock);
    // The predicate makes the wait return at once when enough events were already recorded, and
    // rechecks after spurious wakeups; a count of 0 returns true immediately.
    return Monitor().arrived.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                      [count] { return Monitor().events.size() >= count; });
}

void SetMonitorEventHook(MonitorEventHook hook)
{
    std::lock_guard<std::mutex> hold(Monitor().lock);
    Monitor().hook = std::move(hook);
}

void ResetDeviceDoubles()
{
    Prompts() = PromptCalls();
    std::lock_guard<std::mutex> hold(Monitor().lock);
    Monitor().events.clear();
    Monitor().hook = nullptr;
}

}  // namespace zr_test
