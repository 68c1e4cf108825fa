// In-process locks: a recursive mutex, its scope holder, a reader/writer lock
// for what is read on every call, and a counting semaphore.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

// What a forked child runs in the fork handlers, before anything else: kept
// together in the library's code, since the child faults in each page of code
// it runs afresh.
#define ZR_IN_FORKED_CHILD __attribute__((section(".text.hot.zr_forked_child")))

// Room for one object of the whole process that is never destroyed (threads
// may still use it while the process exits), in the library's own data
// rather than on the heap: what every fork's handlers write belongs together
// there, since each page written after a fork is copied, in parent and child
// alike. Zero at load, with no constructor to run; Make builds the object
// (again, in a forked child that needs a fresh one).
template <typename T>
class StaticStore {
public:
    template <typename... Args>
    T* Make(Args&&... args)
    {
        return new (m_bytes) T(std::forward<Args>(args)...);
    }

private:
    alignas(T) unsigned char m_bytes[sizeof(T)];
};

// A lock the fork gate (thread.h) holds across every fork: taken before the
// fork, once whoever holds it is done, and given back in parent and child. A
// forked child has only the forking thread; a lock another thread held at the
// fork would stay held there for good, and the data under it halfway changed.
// Only for short holds: a fork waits for the holder.
class ForkHeldLock {
public:
    ForkHeldLock(const ForkHeldLock&) = delete;
    ForkHeldLock& operator=(const ForkHeldLock&) = delete;

    // For the fork gate. HoldAll takes every such lock, all or none at a time,
    // never waiting for one while it holds another (a holder may be about to
    // take a second one); pause(true) before and pause(false) after each
    // wait, so that the gate can let its own lock go meanwhile. ReleaseAll
    // gives them back in the parent; ResetAllInChild makes them free again in
    // the child, where the forking thread has another thread id (a
    // reader/writer lock cannot be unlocked there).
    static void HoldAll(void (*pause)(bool waiting));
    static void ReleaseAll();
    static void ResetAllInChild();

protected:
    ForkHeldLock();
    virtual ~ForkHeldLock();

    // Takes the lock without waiting; true when taken (or already the
    // forking thread's own, which it gives back itself).
    virtual bool im_TryHoldForFork() = 0;
    // Returns once the lock has been free.
    virtual void im_AwaitFree() = 0;
    virtual void im_ReleaseAfterFork() = 0;
    // In the child, only when the gate held it: made free again.
    virtual void im_ResetInChild() = 0;

private:
    static void im_GiveBackAll(void (ForkHeldLock::*giveBack)());

    ForkHeldLock* m_prev = nullptr;
    ForkHeldLock* m_next = nullptr;
    int m_pins = 0;       // waits of the gate on this lock, under the list's lock
    bool m_held = false;  // taken by the gate for the fork under way
};

// Recursive mutex: the owning thread may take it again; each Lock needs its Unlock.
// An Unlock by a thread that does not hold the mutex is ignored.
class ThreadMutex {
public:
    ThreadMutex();
    virtual ~ThreadMutex();

    ThreadMutex(const ThreadMutex&) = delete;
    ThreadMutex& operator=(const ThreadMutex&) = delete;

    void Lock();
    void Unlock();

private:
    bool im_IsOwner() const;

    pthread_mutex_t m_mutex;
    // Read without the mutex to recognise a recursive call, so it must be atomic.
    std::atomic<pthread_t> m_owner;
    std::atomic<bool> m_hasOwner;
    int32_t m_depth;  // touched only by the owner

    friend class ForkSafeThreadMutex;
};

// A ThreadMutex of the whole process that a call may hold: the fork gate holds
// it across every fork (ForkHeldLock). Never held for a device command.
class ForkSafeThreadMutex final : public ThreadMutex, private ForkHeldLock {
public:
    ForkSafeThreadMutex() = default;

private:
    bool im_TryHoldForFork() override;
    void im_AwaitFree() override;
    void im_ReleaseAfterFork() override;
    void im_ResetInChild() override;

    bool m_forkerOwns = false;  // the forking thread held it itself
};

// A std::mutex of the whole process that a call may hold: the fork gate holds
// it across every fork (ForkHeldLock). Never held for a device command.
class ForkSafeMutex final : private ForkHeldLock {
public:
    ForkSafeMutex() = default;

    void lock() { m_mutex.lock(); }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    bool im_TryHoldForFork() override { return m_mutex.try_lock(); }
    void im_AwaitFree() override
    {
        m_mutex.lock();
        m_mutex.unlock();
    }
    void im_ReleaseAfterFork() override { m_mutex.unlock(); }
    // A plain mutex has no owner to check: the forking thread gives it back.
    void im_ResetInChild() override;

    std::mutex m_mutex;
};

// Fills something of the whole process once, on first use, where a
// function-local static would not do: a child forked while another thread is
// inside such a static's first fill keeps it "in progress" for good and waits
// for it at its own first use. The fill runs under a ForkSafeMutex, so a fork
// waits until it is over (with the locks it took inside, OpenSSL's among them),
// and a child forked before it fills on its own. Of static storage only, made
// at load: an object of a namespace, never a function-local static.
class ForkSafeOnce {
public:
    ForkSafeOnce() = default;
    ForkSafeOnce(const ForkSafeOnce&) = delete;
    ForkSafeOnce& operator=(const ForkSafeOnce&) = delete;

    template <typename Fill>
    void Run(Fill fill)
    {
        if (m_done.load(std::memory_order_acquire))
            return;
        std::lock_guard<ForkSafeMutex> hold(m_lock);
        if (m_done.load(std::memory_order_relaxed))
            return;
        fill();
        m_done.store(true, std::memory_order_release);
    }

private:
    ForkSafeMutex m_lock;
    std::atomic<bool> m_done{false};
};
// Holds a ThreadMutex for the lifetime of the scope.
class ThreadMutexHolder {
public:
    explicit ThreadMutexHolder(ThreadMutex* mutex);
    virtual ~ThreadMutexHolder();

    ThreadMutexHolder(const ThreadMutexHolder&) = delete;
    ThreadMutexHolder& operator=(const ThreadMutexHolder&) = delete;

private:
    ThreadMutex* m_mutex;
};

// A reader/writer lock for what every call reads and few calls change: each
// thread reads through a counter of its own cache line (one of kShards, always
// the same for the thread), so readers on different threads never write to a
// line another one reads; a writer marks itself and waits for every shard's
// readers to leave. Without contention a read is two atomic steps and a write
// two (opening and closing a session write), and nobody sleeps; whoever
// waits sleeps in the kernel. A waiting writer keeps new readers out, so a
// reader must not take it again while it holds it. It has the four calls of
// std::shared_mutex, so std::shared_lock, std::unique_lock and std::lock_guard
// hold it. Every one is held across a fork (ForkHeldLock): reads and writes
// under it are short and send no command.
class ReadMostlyLock final : private ForkHeldLock {
public:
    ReadMostlyLock() = default;
    ReadMostlyLock(const ReadMostlyLock&) = delete;
    ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    void unlock_shared() { im_LeaveShard(m_shards[ThreadShard()]); }

    static constexpr size_t kShards = 8;

private:
    struct alignas(64) Shard {
        std::atomic<long> readers{0};
    };

    static size_t ThreadShard();
    void im_LeaveShard(Shard& shard);
    // Wakes whoever sleeps on m_wake; taking m_sleep first makes sure none is
    // between its look at the state and its sleep.
    void im_Wake();
    bool im_NoReaders() const;
    // Sets the writer's mark; false when another writer has it.
    bool im_TakeMark();

    bool im_TryHoldForFork() override { return try_lock(); }
    void im_AwaitFree() override
    {
        lock();
        unlock();
    }
    void im_ReleaseAfterFork() override { unlock(); }
    void im_ResetInChild() override;

    Shard m_shards[kShards];
    alignas(64) std::atomic<bool> m_writer{false};  // a writer holds it or waits for the readers
    std::atomic<int> m_sleepers{0};                 // threads asleep (or going to sleep) on m_wake
    std::mutex m_sleep;
    std::condition_variable m_wake;
};

// Counting semaphore private to the process. Init and Destroy bring it up and down.
// Results: 0 success, 1 busy (Destroy), 4 failure.
class ThreadSemaphore {
public:
    ThreadSemaphore() {}
    ~ThreadSemaphore() {}

    ThreadSemaphore(const ThreadSemaphore&) = delete;
    ThreadSemaphore& operator=(const ThreadSemaphore&) = delete;

    int Init();
    int Destroy();
    int Post();
    int Wait();  // blocks until a Post; a signal does not end the wait

private:
    sem_t m_sem;
};
