#include "cmonitor.h"

#include <algorithm>
#include <chrono>

#include "token_session.h"

namespace {

// Room for the device name that comes with an event.
constexpr ULONG kEventNameSize = 1024;
// How often stop repeats its cancel: a cancel that comes before the thread
// has entered the wait does not end that wait.
constexpr int kCancelRepeatMs = 50;

}  // namespace

cMonitor::cMonitor() : QThread(nullptr) {}

void cMonitor::run()
{
    TokenSession& session = TokenSession::instance();
    if (session.loadLibrary() != 0) {
        emit libraryLoadFailed();
        return;
    }
    // Tokens already present sent their events before anyone waited: look once.
    emit notifyTokenEvent();

    ULONG event = 0;
    int backoff = 0;
    while (!m_stopping.load()) {
        char name[kEventNameSize] = {};
        ULONG length = kEventNameSize;
        const ULONG rv = session.waitForDevEvent(name, &length, &event);
        if (m_stopping.load())
            break;
        if (rv == SAR_OK) {
            backoff = 0;
            session.setLastEvent(static_cast<int>(event));
            emit notifyTokenEvent();
            continue;
        }
        // A failing or cancelled wait answers at once: wait before the next one.
        backoff = backoff ? std::min(backoff * 2, kLastBackoffMs) : kFirstBackoffMs;
        if (!im_Pause(backoff))
            break;
    }
}

bool cMonitor::im_Pause(int ms)
{
    std::unique_lock<std::mutex> hold(m_lock);
    return !m_wake.wait_for(hold, std::chrono::milliseconds(ms),
                            [this] { return m_stopping.load(); });
}

bool cMonitor::stop()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stopping.store(true);
    }
    m_wake.notify_all();
    if (!isRunning())
        return true;
    for (int waited = 0; waited < kStopWaitMs; waited += kCancelRepeatMs) {
        TokenSession::instance().cancelWaitForDevEvent();
        if (wait(kCancelRepeatMs))
            return true;
    }
    return false;
}
