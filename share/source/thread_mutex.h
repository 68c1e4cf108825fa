// In-process locks: a recursive mutex, its scope holder, a reader/writer lock
// for what is read on every call, and a counting semaphore.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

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
// thread reads through a lock of its own cache line (one of kShards, always
// the same for the thread), so readers on different threads never write to a
// line another one reads; a writer takes every shard, in order. It has the
// four calls of std::shared_mutex, so std::shared_lock, std::unique_lock and
// std::lock_guard hold it.
class ReadMostlyLock {
public:
    ReadMostlyLock() = default;
    ReadMostlyLock(const ReadMostlyLock&) = delete;
    ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

    void lock();
    void unlock();
    void lock_shared() { m_shards[ThreadShard()].lock.lock_shared(); }
    void unlock_shared() { m_shards[ThreadShard()].lock.unlock_shared(); }

    static constexpr size_t kShards = 8;

private:
    static size_t ThreadShard();

    struct alignas(64) Shard {
        std::shared_mutex lock;
    };
    Shard m_shards[kShards];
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
