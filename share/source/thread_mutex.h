// In-process locks: a recursive mutex, its scope holder and a counting semaphore.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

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
