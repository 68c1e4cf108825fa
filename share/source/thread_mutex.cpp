#include "thread_mutex.h"

#include <errno.h>
#include <stdlib.h>

#include <condition_variable>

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

// ForkHeldLock

namespace {

// The list of locks the fork gate holds, and its own lock. Never destroyed:
// locks of static storage leave the list while the process exits.
struct ForkHeldList {
    std::mutex lock;
    std::condition_variable unpinned;
    ForkHeldLock* head = nullptr;
};

// Reached from the child's fork handler too.
ZR_IN_FORKED_CHILD ForkHeldList& HeldList()
{
    static StaticStore<ForkHeldList> store;
    static ForkHeldList* const list = store.Make();
    return *list;
}
// Made at load, so that no fork copies a first making on another thread half
// done (the child would wait for it for good).
[[maybe_unused]] const bool g_heldListMade = (HeldList(), true);

}  // namespace

ForkHeldLock::ForkHeldLock()
{
    ForkHeldList& list = HeldList();
    std::lock_guard<std::mutex> hold(list.lock);
    m_next = list.head;
    if (m_next)
        m_next->m_prev = this;
    list.head = this;
}

ForkHeldLock::~ForkHeldLock()
{
    ForkHeldList& list = HeldList();
    std::unique_lock<std::mutex> hold(list.lock);
    // The gate may be waiting for this very lock to come free.
    list.unpinned.wait(hold, [this] { return m_pins == 0; });
    if (m_prev)
        m_prev->m_next = m_next;
    else
        list.head = m_next;
    if (m_next)
        m_next->m_prev = m_prev;
}

void ForkHeldLock::HoldAll(void (*pause)(bool waiting))
{
    ForkHeldList& list = HeldList();
    std::unique_lock<std::mutex> hold(list.lock);
    for (;;) {
        ForkHeldLock* busy = nullptr;
        for (ForkHeldLock* l = list.head; l && !busy; l = l->m_next) {
            if (l->im_TryHoldForFork())
                l->m_held = true;
            else
                busy = l;
        }
        if (!busy) {
            // The list stays as it is until the fork is over (ReleaseAll).
            hold.release();
            return;
        }
        // All or none: a thread that holds the busy lock may be about to take
        // one of those taken so far.
        for (ForkHeldLock* l = list.head; l != busy; l = l->m_next) {
            l->im_ReleaseAfterFork();
            l->m_held = false;
        }
        ++busy->m_pins;
        hold.unlock();
        pause(true);
        busy->im_AwaitFree();
        pause(false);
        hold.lock();
        if (--busy->m_pins == 0)
            list.unpinned.notify_all();
    }
}

void ForkHeldLock::ReleaseAll() { im_GiveBackAll(&ForkHeldLock::im_ReleaseAfterFork); }

ZR_IN_FORKED_CHILD void ForkHeldLock::ResetAllInChild() { im_GiveBackAll(&ForkHeldLock::im_ResetInChild); }

ZR_IN_FORKED_CHILD void ForkHeldLock::im_GiveBackAll(void (ForkHeldLock::*giveBack)())
{
    ForkHeldList& list = HeldList();
    for (ForkHeldLock* l = list.head; l; l = l->m_next) {
        if (l->m_held)
            (l->*giveBack)();
        l->m_held = false;
    }
    // The forking thread holds it; a plain mutex has no owner to check.
    list.lock.unlock();
}

bool ForkSafeThreadMutex::im_TryHoldForFork()
{
    // Held by the forking thread itself (a fork inside its call): it goes on
    // with its call, in both processes, and gives it back then.
    m_forkerOwns = im_IsOwner();
    return m_forkerOwns || pthread_mutex_trylock(&m_mutex) == 0;
}

void ForkSafeThreadMutex::im_AwaitFree()
{
    Lock();
    Unlock();
}

ZR_IN_FORKED_CHILD void ForkSafeMutex::im_ResetInChild() { m_mutex.unlock(); }

ZR_IN_FORKED_CHILD void ForkSafeThreadMutex::im_ReleaseAfterFork()
{
    if (!m_forkerOwns)
        ZR_CHECK_RES(pthread_mutex_unlock(&m_mutex));
    m_forkerOwns = false;
}

ZR_IN_FORKED_CHILD void ForkSafeThreadMutex::im_ResetInChild() { im_ReleaseAfterFork(); }

// ReadMostlyLock

ZR_IN_FORKED_CHILD void ReadMostlyLock::im_ResetInChild()
{
    // The gate held it as the writer; the child has no reader and nobody
    // asleep, whatever the parent's threads were doing at the fork.
    for (Shard& shard : m_shards)
        shard.readers.store(0);
    m_writer.store(false);
    m_sleepers.store(0);
    new (&m_sleep) std::mutex;
    new (&m_wake) std::condition_variable;
}

void ReadMostlyLock::im_Wake()
{
    {
        std::lock_guard<std::mutex> hold(m_sleep);
    }
    m_wake.notify_all();
}

bool ReadMostlyLock::im_NoReaders() const
{
    for (const Shard& shard : m_shards)
        if (shard.readers.load() != 0)
            return false;
    return true;
}

void ReadMostlyLock::im_LeaveShard(Shard& shard)
{
    // The writer marks itself before it counts the readers, and a reader
    // leaves before it looks at the mark: one of the two sees the other.
    if (shard.readers.fetch_sub(1) == 1 && m_writer.load() && m_sleepers.load() != 0)
        im_Wake();
}

void ReadMostlyLock::lock_shared()
{
    Shard& shard = m_shards[ThreadShard()];
    for (;;) {
        shard.readers.fetch_add(1);
        if (!m_writer.load())
            return;
        im_LeaveShard(shard);
        std::unique_lock<std::mutex> hold(m_sleep);
        m_sleepers.fetch_add(1);
        m_wake.wait(hold, [this] { return !m_writer.load(); });
        m_sleepers.fetch_sub(1);
    }
}

bool ReadMostlyLock::im_TakeMark()
{
    bool free = false;
    return m_writer.compare_exchange_strong(free, true);
}

bool ReadMostlyLock::try_lock()
{
    if (!im_TakeMark())
        return false;
    if (im_NoReaders())
        return true;
    unlock();  // readers that saw the mark meanwhile go in again
    return false;
}

void ReadMostlyLock::lock()
{
    if (!im_TakeMark()) {
        // Another writer: asleep until its mark is gone and this one's is set.
        std::unique_lock<std::mutex> hold(m_sleep);
        m_sleepers.fetch_add(1);
        m_wake.wait(hold, [this] { return im_TakeMark(); });
        m_sleepers.fetch_sub(1);
    }
    if (im_NoReaders())
        return;
    std::unique_lock<std::mutex> hold(m_sleep);
    m_sleepers.fetch_add(1);
    m_wake.wait(hold, [this] { return im_NoReaders(); });
    m_sleepers.fetch_sub(1);
}

void ReadMostlyLock::unlock()
{
    m_writer.store(false);
    // Readers and writers sleep only after they counted themselves among the
    // sleepers and saw the mark: one of the two sees the other.
    if (m_sleepers.load() != 0)
        im_Wake();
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
