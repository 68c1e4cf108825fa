// Wrapper of one long-running POSIX thread. The owner's entry function is the
// thread's body; it reports its start and end with SetRunning and SetExited.
// Stopping is cooperative first (stop callback, stop-requested flag); the
// thread is cancelled only when that fails.
//
// A forked child has none of its parent's threads: a wrapper whose thread was
// started in another process counts as not running there, and stopping,
// waiting for, cancelling or joining it does nothing.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "thread_mutex.h"

class Thread;

// What the entry function receives as its argument.
struct ThreadStartContext {
    Thread* thread;
    void* userData;
};

// The body: receives a ThreadStartContext*.
typedef void* (*ThreadEntry)(void* startContext);
// Asks the body to end; true when the body is ending by itself.
typedef bool (*ThreadStopCallback)(void* userData);

// Current time of day (microsecond resolution) when clock is 1: returns 1.
// Any other clock: writes nothing and returns 0.
int GetCurrentTimeSpec(int clock, struct timespec* out);

class Thread {
public:
    static const uint32_t kNoLimit = 0xFFFFFFFFu;

    Thread();
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // 0 started, 1 when the thread cannot be created.
    int Start(ThreadEntry entry, ThreadStopCallback stopCallback, void* userData);
    void SetRunning();
    void SetExited(int32_t exitCode);
    void Stop(uint32_t limitMs);
    bool WaitForExit(uint32_t limitMs);
    void Kill();
    // Joins a body that has ended (waiting at most the limit), so that a
    // wrapper that lives on leaves no thread behind; the destructor does it too.
    void Reap(uint32_t limitMs) { im_Reap(limitMs); }
    // 0, or 2 for a null out pointer.
    int GetThreadId(unsigned long* out) const;
    bool IsRunning() const;
    bool IsStopRequested() const;

private:
    void im_Reap(uint32_t limitMs);
    // Whether the thread was started by another process (this one is its
    // forked child); such a wrapper forgets it.
    bool im_ForgetForeign();
    void im_MarkStopped();
    // Runs the body at work (ThreadWorkScope).
    static void* im_Trampoline(void* self);

    mutable ThreadMutex m_lock;  // orders Start against the body's SetExited
    pthread_t m_handle;
    unsigned long m_threadId;
    std::atomic<int32_t> m_exitCode;
    ThreadEntry m_entry;
    ThreadStopCallback m_stopCallback;
    ThreadStartContext m_context;
    std::atomic<bool> m_stopRequested;
    std::atomic<bool> m_running;
    // The created thread, kept until it is joined or detached, so that its
    // handle stays valid for a late cancel.
    pthread_t m_created;
    bool m_unreaped;
    // The process that started the thread; 0 before any start.
    std::atomic<pid_t> m_ownerPid;
    // WaitForExit sleeps on this until running is cleared.
    std::mutex m_exitLock;
    std::condition_variable m_exited;
};

// The work of a library thread, as against its waits. A fork waits (at most
// kForkWaitMs) until no library thread is at work, so that the child does not
// inherit a lock (the logger's, the bus's, a table's) that one of them held
// halfway through its work. A body started by Thread is at work from its start
// to its end except in its waits, which it marks with ThreadIdleScope.
class ThreadWorkScope {
public:
    static constexpr uint32_t kForkWaitMs = 2000;

    ThreadWorkScope();
    ~ThreadWorkScope();

    ThreadWorkScope(const ThreadWorkScope&) = delete;
    ThreadWorkScope& operator=(const ThreadWorkScope&) = delete;
};

class ThreadIdleScope {
public:
    ThreadIdleScope();
    ~ThreadIdleScope();

    ThreadIdleScope(const ThreadIdleScope&) = delete;
    ThreadIdleScope& operator=(const ThreadIdleScope&) = delete;
};

// Fork handlers that hold a lock of their own across a fork run inside the
// gate's: prepare once the gate has closed (its wait for the library's threads
// over), parent and child before it opens again. So every fork takes the
// gate's lock before theirs, never the other way round, and a library thread
// the gate waits for can still take their lock to finish its work. At most
// kMaxForkHandlersInGate sets; false when full.
static const int kMaxForkHandlersInGate = 8;
bool AddForkHandlersInGate(void (*prepare)(), void (*parent)(), void (*child)());
