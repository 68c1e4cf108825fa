#include "thread_mutex.h"

#include <errno.h>
#include <stdlib.h>

#include "message_logger.h"

// A failing POSIX mutex call means a broken invariant: stop here, whatever the
// build type, rather than run on without the lock. The reason goes to the log
// (which takes no lock), not to the caller's standard error.
#define ZR_CHECK_RES(expr)                                                      \
    do {                                                                        \
        int res = (expr);                                                       \
        if (res != 0) {                                                         \
            ZR_LOG_ERR("%s: Assertion `res == 0' failed (%d).", __func__, res); \
            abort();                                                            \
        }                                                                       \
    } while (0)

ThreadMutex::ThreadMutex() : m_owner(pthread_t()), m_hasOwner(false), m_depth(0)
{
    pthread_mutex_init(&m_mutex, nullptr);
}

ThreadMutex::~ThreadMutex() { pthread_mutex_destroy(&m_mutex); }

bool ThreadMutex::im_IsOwner() const
{
    // Only the owner can find its own identity here: the owner is written under
    // the mutex, and a thread never races with itself.
    return m_hasOwner.load(std::memory_order_acquire) &&
           pthread_equal(m_owner.load(std::memory_order_acquire), pthread_self());
}

void ThreadMutex::Lock()
{
    if (im_IsOwner()) {
        ++m_depth;
        return;
    }
    ZR_CHECK_RES(pthread_mutex_lock(&m_mutex));
    m_owner.store(pthread_self(), std::memory_order_release);
    m_hasOwner.store(true, std::memory_order_release);
    m_depth = 1;
}

void ThreadMutex::Unlock()
{
    if (!im_IsOwner() || m_depth == 0)
        return;
    if (--m_depth > 0)
        return;
    m_hasOwner.store(false, std::memory_order_release);
    m_owner.store(pthread_t(), std::memory_order_release);
    ZR_CHECK_RES(pthread_mutex_unlock(&m_mutex));
}

ThreadMutexHolder::ThreadMutexHolder(ThreadMutex* mutex) : m_mutex(mutex)
{
    if (m_mutex)
        m_mutex->Lock();
}

ThreadMutexHolder::~ThreadMutexHolder()
{
    if (m_mutex)
        m_mutex->Unlock();
}

int ThreadSemaphore::Init() { return sem_init(&m_sem, 0, 0) == 0 ? 0 : 4; }

int ThreadSemaphore::Destroy()
{
    if (sem_destroy(&m_sem) == 0)
        return 0;
    return errno == EBUSY ? 1 : 4;
}

int ThreadSemaphore::Post() { return sem_post(&m_sem) == 0 ? 0 : 4; }

int ThreadSemaphore::Wait()
{
    for (;;) {
        if (sem_wait(&m_sem) == 0)
            return 0;
        if (errno != EINTR)
            return 4;
    }
}

// ReadMostlyLock

void ReadMostlyLock::lock()
{
    for (Shard& shard : m_shards)
        shard.lock.lock();
}

void ReadMostlyLock::unlock()
{
    for (size_t i = kShards; i-- > 0;)
        m_shards[i].lock.unlock();
}

size_t ReadMostlyLock::ThreadShard()
{
    // Handed out in turn as threads first read, 0 meaning none yet.
    static std::atomic<size_t> next{0};
    static thread_local size_t shard = 0;
    if (shard == 0)
        shard = next.fetch_add(1, std::memory_order_relaxed) % kShards + 1;
    return shard - 1;
}
