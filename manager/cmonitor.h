// The device monitor: loads the token library, then follows insertions and
// removals on a thread of its own.
#pragma once

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

class cMonitor : public QThread {
    Q_OBJECT

public:
    // The pause after a failed wait doubles from the first to the last value,
    // so that a library that keeps failing never makes the thread spin.
    static constexpr int kFirstBackoffMs = 100;
    static constexpr int kLastBackoffMs = 2000;
    // How long stop waits for the thread before giving up on it.
    static constexpr int kStopWaitMs = 5000;

    cMonitor();

    // Ends the thread: no further wait starts, the pending one is cancelled in
    // the library, and the thread is joined. False when it did not end in time.
    bool stop();

signals:
    // A device event, or the first look at the devices once the library is loaded.
    void notifyTokenEvent();
    // The library could not be loaded; the program ends.
    void libraryLoadFailed();

protected:
    void run() override;

private:
    // Sleeps up to ms, less when stop is called; false once stopping.
    bool im_Pause(int ms);

    std::atomic<bool> m_stopping{false};
    std::mutex m_lock;
    std::condition_variable m_wake;
};
