// A lock shared by every process that loads the library, found by its name: one
// System V semaphore (0 free, 1 held) keyed by the CRC-32 of the name, changed
// only with SEM_UNDO so that the kernel gives back the lock of a process that
// dies holding it. Recursive per thread. A one-byte companion segment
// "_mutex_shm_" + name stays attached by every open object, so its attach count
// tells how many users the lock has; the last one to close removes both.
//
// Results: 0 done; 1 already open / already exists; 2 does not exist; 3 bad name;
// 4 the lock is not open; 5 a system call failed (or the object belongs to
// another user, or is open to others, and is refused); 6 (kTimedOut) held by
// another past the bound. The steps that create, open and close locks wait
// for a guard of the user's within the same bound (kTimedOut past it).
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

class CProcessMutex {
public:
    CProcessMutex();
    virtual ~CProcessMutex();

    CProcessMutex(const CProcessMutex&) = delete;
    CProcessMutex& operator=(const CProcessMutex&) = delete;

    // Creates the named lock, free, exclusively: 0, 1, 3, 5.
    int Create(const char* name);
    // Opens an existing named lock, never creates: 0 (also when already open), 2, 3, 5.
    int Open(const char* name);
    // Open, and Create when the lock does not exist yet, as one step that no
    // other process can come between. 0, or the code of the failing step.
    int OpenOrCreate(const char* name);
    // Creates the named lock exclusively and takes it in the same guarded
    // step, so that no other process can open it and find it free first:
    // 0 (held by the calling thread), 1, 3, 5.
    int CreateLocked(const char* name);

    // Lock within kWaitBoundMs, or what is left of the call's (CCallBound): a
    // holder of the same user that is stopped or hangs never keeps a caller
    // waiting without end. 0, 4, 5, kTimedOut.
    int Lock();
    // Lock, waiting at most timeoutMs for another holder: kTimedOut when the
    // time ran out (HolderPid then names the holder).
    int LockWithin(unsigned long timeoutMs);
    static constexpr int kTimedOut = 6;
    // The one bound of every wait for another process (a busy device's).
    static constexpr unsigned long kWaitBoundMs = 10000;
    // The process that holds the lock (0 when unknown): for a log line.
    int HolderPid() const;
    int TryLock();  // 0, 4, 5 (5 also when the lock is held elsewhere)
    int Unlock();   // 0, 4, 5; an unlock by a thread that does not hold it is ignored

    // Detaches this object; the last user in all processes removes the lock.
    // A lock this object holds is not given back: holders unlock first.
    int Close();
    int Detach();

    // Removes the named semaphore set and its companion (also while other
    // objects have them open) and closes this object's companion.
    int Remove(const char* name);

    bool IsOpen() const { return m_semId != -1; }

    static const char* const kCompanionPrefix;  // "_mutex_shm_"

private:
    // Lock, until the deadline when one is given.
    int im_Take(const std::chrono::steady_clock::time_point* deadline);
    int im_Create(const char* name);  // under the lifecycle guard
    int im_Open(const char* name);    // under the lifecycle guard
    int CreateCompanionShm(const char* name, size_t size);
    int OpenCompanionShm(const char* name);
    int CloseCompanionShm(bool last);
    bool IsLastAttached() const;
    int im_OpenCompanion(const char* name, bool* missing);
    bool im_IsOwner() const;
    void im_Forget();

    int m_semId;
    // Read before the lock is held to recognise a recursive call, so atomic.
    std::atomic<pthread_t> m_owner;
    std::atomic<bool> m_hasOwner;
    // Touched only by the owner; but ownership passes between threads through
    // the kernel semaphore, an order the thread checker cannot see: atomic.
    std::atomic<uint32_t> m_depth;
    int m_shmId;
    void* m_shmAddr;
};

// One bound for one call: every wait of a call of the library for another
// process's lock (a CProcessMutex, the guard of their lives, a slot's lock)
// takes from one kWaitBoundMs, however many locks the call meets, so that a
// stopped holder costs a call one bound, never one per lock. A mark on the
// stack of an exported function starts the call; marks within it join it.
// Outside a mark each wait has a bound of its own.
class CCallBound {
public:
    CCallBound();
    ~CCallBound();
    CCallBound(const CCallBound&) = delete;
    CCallBound& operator=(const CCallBound&) = delete;

    // What is left of the call's bound for the next wait, at most bound.
    static unsigned long MsLeft(unsigned long bound = CProcessMutex::kWaitBoundMs);
    // A wait of the call took that long; ranOut: it ended at its deadline.
    static void Spent(std::chrono::steady_clock::duration waited, bool ranOut);
    // Whether a wait of the call ran out (the lock held by another past the
    // bound): the call answers as for a busy device.
    static bool RanOut();

    // Waits as long as a caller asks (a lock with its own time-out): what
    // they take is given back to the call's bound at scope end.
    class Apart {
    public:
        Apart();
        ~Apart();
        Apart(const Apart&) = delete;
        Apart& operator=(const Apart&) = delete;

    private:
        std::chrono::steady_clock::duration m_waited;
        bool m_ranOut;
    };
};

// Unlocks the held mutex at scope end; a null pointer holds nothing.
class ProcessMutexAutoUnlock {
public:
    explicit ProcessMutexAutoUnlock(CProcessMutex* mutex) : m_mutex(mutex) {}
    ~ProcessMutexAutoUnlock()
    {
        if (m_mutex)
            m_mutex->Unlock();
    }

    ProcessMutexAutoUnlock(const ProcessMutexAutoUnlock&) = delete;
    ProcessMutexAutoUnlock& operator=(const ProcessMutexAutoUnlock&) = delete;

private:
    CProcessMutex* m_mutex;
};

// Raise or lower a caller's counter by one under the named lock (opened, or
// created when absent); Decrement closes the lock once the counter is 0.
bool ProcessMutexIncrement(const char* name, uint32_t* counter);
bool ProcessMutexDecrement(const char* name, uint32_t* counter);
