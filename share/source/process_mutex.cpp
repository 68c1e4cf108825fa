#include "process_mutex.h"

#include <errno.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "crc32.h"
#include "ipc_util.h"
#include "message_logger.h"
#include "product_profile.h"
#include "sysv_sem.h"

// The kernel semaphore orders the holders, but the thread checker cannot see
// it: under -fsanitize=thread a taken lock acquires, and a given-back one
// releases, a sync point of its semaphore (two objects on one semaphore share
// it).
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
namespace {
char g_semSync[4096];
void* SemSync(int semId) { return &g_semSync[static_cast<unsigned>(semId) % sizeof g_semSync]; }
}  // namespace
#define ZR_SEM_ACQUIRED(id) __tsan_acquire(SemSync(id))
#define ZR_SEM_RELEASING(id) __tsan_release(SemSync(id))
#else
#define ZR_SEM_ACQUIRED(id) ((void)0)
#define ZR_SEM_RELEASING(id) ((void)0)
#endif

const char* const CProcessMutex::kCompanionPrefix = "_mutex_shm_";

namespace {

const int kOwnerOnly = 0600;

// How long a waiter races for a lock before it queues for it.
const std::chrono::milliseconds kQueueAfter(2);

// The guard set as last found: its key in the high half, its id in the low
// one; kNoGuard before the first. One word, read and written without a lock,
// so that a child forked while another thread held a lock can use it at once.
// Looking the set up and checking it is ours costs three system calls, and a
// process opens and closes a dozen locks on its way in and out.
const uint64_t kNoGuard = ~0ULL;
std::atomic<uint64_t> g_guard{kNoGuard};

uint64_t GuardWord(key_t key, int id)
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(key)) << 32) | static_cast<uint32_t>(id);
}

// The guard set of this key, made when absent; -1 (logged) when it cannot be
// had or is not private to this user.
int FindGuard(key_t key)
{
    int id = semget(key, 1, IPC_CREAT | kOwnerOnly);
    if (id == -1) {
        ZR_LOG_ERR("process mutex guard unavailable, errno %d", errno);
        return -1;
    }
    struct semid_ds ds;
    SemArg arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) == -1 || !IpcPermIsOwnPrivate(ds.sem_perm)) {
        ZR_LOG_ERR("process mutex guard refused: not private to this user");
        return -1;
    }
    return id;
}

// The time from now to the deadline as a semtimedop limit.
struct timespec LimitUntil(std::chrono::steady_clock::time_point until)
{
    auto left = until - std::chrono::steady_clock::now();
    if (left < left.zero())
        left = left.zero();
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    struct timespec limit = {static_cast<time_t>(ns / 1000000000LL),
                             static_cast<long>(ns % 1000000000LL)};
    return limit;
}

// The call under way on this thread (CCallBound): how many marks are open,
// and what its waits took.
thread_local int t_callMarks = 0;
thread_local std::chrono::steady_clock::duration t_callWaited{};
thread_local bool t_callRanOut = false;

// Creating, opening and the last-user test with its removal must not interleave
// between processes: an opener that has found the set but not yet attached the
// companion would otherwise look like no user at all, and a closer could remove
// the set under it. One guard semaphore per user (named, like the user's other
// objects, through the user's secret) serialises these short steps
// (never a wait on a lock). It is made with value 0, which is "free", so
// creating it needs no initialisation step that could race.
class LifecycleGuard {
public:
    LifecycleGuard() : m_id(-1)
    {
        std::string name = IpcObjectName("_process_mutex_guard");
        const key_t key = NameToIpcKey(name.c_str());
        // The set found before is taken as it is; when it has been removed
        // since (the take finds no set), it is looked up again once. The word
        // only ever holds a set that a lookup found and checked as this
        // user's own.
        const uint64_t known = g_guard.load(std::memory_order_acquire);
        const bool cached = known != kNoGuard && static_cast<key_t>(known >> 32) == key;
        int id = cached ? static_cast<int>(static_cast<uint32_t>(known)) : FindGuard(key);
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::milliseconds(CCallBound::MsLeft());
        for (bool retried = !cached; id != -1;) {
            struct sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
            struct timespec limit = LimitUntil(deadline);
            if (semtimedop(id, take, 2, &limit) == 0) {
                m_id = id;
                g_guard.store(GuardWord(key, id), std::memory_order_release);
                CCallBound::Spent(std::chrono::steady_clock::now() - start, false);
                return;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                ZR_LOG_ERR("process mutex guard held past %lu ms by process %d",
                           CProcessMutex::kWaitBoundMs, semctl(id, 0, GETPID));
                m_timedOut = true;
                CCallBound::Spent(std::chrono::steady_clock::now() - start, true);
                return;
            }
            if ((errno != EINVAL && errno != EIDRM) || retried) {
                ZR_LOG_ERR("process mutex guard lock failed, errno %d", errno);
                return;
            }
            retried = true;
            id = FindGuard(key);
        }
    }
    ~LifecycleGuard()
    {
        if (m_id != -1) {
            struct sembuf give = {0, -1, SEM_UNDO | IPC_NOWAIT};
            semop(m_id, &give, 1);
        }
    }
    LifecycleGuard(const LifecycleGuard&) = delete;
    LifecycleGuard& operator=(const LifecycleGuard&) = delete;

    bool Held() const { return m_id != -1; }
    // The answer of a step that needs the guard without it: held by another
    // past the bound, as for a lock, or a failed system call.
    int Refused() const { return m_timedOut ? CProcessMutex::kTimedOut : 5; }

private:
    int m_id;
    bool m_timedOut = false;
};

std::string CompanionName(const char* name)
{
    return std::string(CProcessMutex::kCompanionPrefix) + name;
}

}  // namespace

CProcessMutex::CProcessMutex()
    : m_semId(-1),
      m_owner(pthread_t()),
      m_hasOwner(false),
      m_depth(0),
      m_shmId(-1),
      m_shmAddr(nullptr)
{
}

CProcessMutex::~CProcessMutex()
{
    if (m_semId != -1)
        Close();
}

bool CProcessMutex::im_IsOwner() const
{
    return m_hasOwner.load() && pthread_equal(m_owner.load(), pthread_self());
}

void CProcessMutex::im_Forget()
{
    m_semId = -1;
    m_hasOwner = false;
    m_depth = 0;
}

int CProcessMutex::Create(const char* name)
{
    if (m_semId != -1)
        return 1;
    if (NameToIpcKey(name) == -1)
        return 3;
    LifecycleGuard guard;
    return guard.Held() ? im_Create(name) : guard.Refused();
}

int CProcessMutex::im_Create(const char* name)
{
    key_t key = NameToIpcKey(name);
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kOwnerOnly);
    if (id == -1)
        return errno == EEXIST ? 1 : 5;
    m_semId = id;

    unsigned short zero = 0;
    SemArg arg;
    arg.array = &zero;
    int rc = semctl(id, 0, SETALL, arg) == 0 ? CreateCompanionShm(name, 1) : 5;
    if (rc != 0) {
        // A set without its companion cannot count its users; take it back
        // rather than leave a lock that nobody can open.
        semctl(id, 0, IPC_RMID);
        im_Forget();
        return rc;
    }
    // A first operation marks the set as ready for openers that wait on it.
    struct sembuf mark = {0, 0, IPC_NOWAIT};
    semop(id, &mark, 1);
    return 0;
}

int CProcessMutex::CreateCompanionShm(const char* name, size_t size)
{
    if (m_shmAddr)
        return 1;
    key_t key = NameToIpcKey(CompanionName(name).c_str());
    if (key == -1)
        return 3;
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | kOwnerOnly);
    if (id == -1 && errno == EEXIST) {
        // Only a process that died while closing the lock leaves a companion
        // without its set; ours and unattached, it is stale and made anew.
        int old = shmget(key, 0, 0);
        struct shmid_ds ds;
        if (old == -1 || shmctl(old, IPC_STAT, &ds) == -1 || !IpcPermIsOwnPrivate(ds.shm_perm) ||
            ds.shm_nattch != 0 || shmctl(old, IPC_RMID, nullptr) == -1)
            return 1;
        id = shmget(key, size, IPC_CREAT | IPC_EXCL | kOwnerOnly);
    }
    if (id == -1)
        return errno == EEXIST ? 1 : 5;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return 5;
    }
    m_shmId = id;
    m_shmAddr = addr;
    return 0;
}

int CProcessMutex::Open(const char* name)
{
    if (m_semId != -1)
        return 0;
    if (NameToIpcKey(name) == -1)
        return 3;
    LifecycleGuard guard;
    return guard.Held() ? im_Open(name) : guard.Refused();
}

int CProcessMutex::im_Open(const char* name)
{
    key_t key = NameToIpcKey(name);
    int id = semget(key, 1, kOwnerOnly);
    if (id == -1)
        return 2;
    // A set in use is ready already: one status read tells both.
    bool ready = false;
    if (!SysvSemIsOwnSingle(id, &ready)) {
        ZR_LOG_ERR("process lock %s refused: not private to this user", name);
        return 5;
    }
    if (!ready && SysvSemWaitReady(id) != 0)
        return 5;
    m_semId = id;
    bool missing = false;
    int rc = im_OpenCompanion(name, &missing);
    if (rc != 0) {
        if (missing) {
            // Creation and removal run under the guard, so a set without its
            // companion was left by a process that died half-way: reap it.
            semctl(id, 0, IPC_RMID);
            rc = 2;
        }
        im_Forget();
    }
    return rc;
}

int CProcessMutex::OpenCompanionShm(const char* name)
{
    bool missing = false;
    return im_OpenCompanion(name, &missing);
}

int CProcessMutex::im_OpenCompanion(const char* name, bool* missing)
{
    std::string companion = CompanionName(name);
    ZR_LOG("open strName = [%s]", companion.c_str());
    if (m_shmAddr)
        return 1;
    key_t key = NameToIpcKey(companion.c_str());
    if (key == -1)
        return 3;
    int id = shmget(key, 0, kOwnerOnly);
    if (id == -1) {
        *missing = (errno == ENOENT);
        return 5;
    }
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == -1)
        return 5;
    if (!IpcPermIsOwnPrivate(ds.shm_perm)) {
        ZR_LOG_ERR("lock companion %s refused: not private to this user", companion.c_str());
        return 5;
    }
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1))
        return 5;
    m_shmId = id;
    m_shmAddr = addr;
    return 0;
}

int CProcessMutex::OpenOrCreate(const char* name)
{
    if (m_semId != -1)
        return 0;
    if (NameToIpcKey(name) == -1)
        return 3;
    // One guarded step, so that no other process can create or remove the
    // lock between the failed open and the create.
    LifecycleGuard guard;
    if (!guard.Held())
        return guard.Refused();
    int rc = im_Open(name);
    return rc == 2 ? im_Create(name) : rc;
}

int CProcessMutex::CreateLocked(const char* name)
{
    if (m_semId != -1)
        return 1;
    if (NameToIpcKey(name) == -1)
        return 3;
    LifecycleGuard guard;
    if (!guard.Held())
        return guard.Refused();
    int rc = im_Create(name);
    if (rc != 0)
        return rc;
    // Openers wait for the guard, so the new lock is still free and unseen:
    // the attempt cannot meet a holder.
    if (TryLock() != 0) {
        semctl(m_semId, 0, IPC_RMID);
        CloseCompanionShm(true);
        im_Forget();
        return 5;
    }
    return 0;
}

int CProcessMutex::Lock() { return LockWithin(CCallBound::MsLeft()); }

int CProcessMutex::LockWithin(unsigned long timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    const int rc = im_Take(&deadline);
    CCallBound::Spent(std::chrono::steady_clock::now() - start, rc == kTimedOut);
    return rc;
}

CCallBound::CCallBound()
{
    if (t_callMarks++ == 0) {
        t_callWaited = t_callWaited.zero();
        t_callRanOut = false;
    }
}

CCallBound::~CCallBound() { --t_callMarks; }

unsigned long CCallBound::MsLeft(unsigned long bound)
{
    if (t_callMarks == 0)
        return bound;
    const long long waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(t_callWaited).count();
    const long long left = static_cast<long long>(CProcessMutex::kWaitBoundMs) - waited;
    return static_cast<unsigned long>(
        std::max<long long>(0, std::min<long long>(left, static_cast<long long>(bound))));
}

void CCallBound::Spent(std::chrono::steady_clock::duration waited, bool ranOut)
{
    t_callWaited += waited;
    t_callRanOut = t_callRanOut || ranOut;
}

bool CCallBound::RanOut() { return t_callRanOut; }

CCallBound::Apart::Apart() : m_waited(t_callWaited), m_ranOut(t_callRanOut) {}

CCallBound::Apart::~Apart()
{
    t_callWaited = m_waited;
    t_callRanOut = m_ranOut;
}

int CProcessMutex::HolderPid() const
{
    if (m_semId == -1)
        return 0;
    // The last process whose operation on the set went through: while the
    // lock is held, the one that took it (a waiter's operations do not go
    // through until it is free).
    const int pid = semctl(m_semId, 0, GETPID);
    return pid > 0 ? pid : 0;
}

int CProcessMutex::im_Take(const std::chrono::steady_clock::time_point* deadline)
{
    if (m_semId == -1)
        return 4;
    if (im_IsOwner()) {
        ++m_depth;
        return 0;
    }
    // Take the lock when it is free; otherwise sleep, without queueing a
    // take, until it is free and try again. A queued take is done by the
    // kernel on the sleeper's behalf at the unlock, handing the lock to a
    // process that has yet to wake while the running ones wait for it: with
    // several processes every lock would pass through a wake-up. A waiter
    // that keeps losing the race queues its take after kQueueAfter, so that
    // nobody waits for ever. A signal does not end the wait; a deadline does.
    struct sembuf take[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
    struct sembuf queuedTake[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
    struct sembuf waitFree = {0, 0, 0};
    const int callerErrno = errno;  // a wait on the way is no error to report
    const auto queueAt = std::chrono::steady_clock::now() + kQueueAfter;
    for (;;) {
        if (semop(m_semId, take, 2) == 0)
            break;
        int err = errno;
        if (err == EAGAIN) {
            const auto now = std::chrono::steady_clock::now();
            if (deadline && now >= *deadline) {
                errno = callerErrno;
                return kTimedOut;
            }
            if (now >= queueAt) {
                if (!deadline) {
                    if (semop(m_semId, queuedTake, 2) == 0)
                        break;
                } else {
                    struct timespec limit = LimitUntil(*deadline);
                    if (semtimedop(m_semId, queuedTake, 2, &limit) == 0)
                        break;
                }
            } else {
                struct timespec limit =
                    LimitUntil(deadline ? std::min(queueAt, *deadline) : queueAt);
                if (semtimedop(m_semId, &waitFree, 1, &limit) == 0)
                    continue;
            }
            err = errno;
            if (err == EAGAIN)  // a limit passed: queue now, or the deadline is checked
                continue;
        }
        if (err == EINTR)
            continue;
        ZR_LOG_ERR("Lock error-------------------errno:%x \n", err);
        errno = err;
        return 5;
    }
    errno = callerErrno;
    ZR_SEM_ACQUIRED(m_semId);
    m_owner = pthread_self();
    m_hasOwner = true;
    m_depth = 1;
    return 0;
}

int CProcessMutex::TryLock()
{
    if (m_semId == -1)
        return 4;
    if (im_IsOwner()) {
        ++m_depth;
        return 0;
    }
    struct sembuf take[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
    if (semop(m_semId, take, 2) == -1)
        return 5;
    ZR_SEM_ACQUIRED(m_semId);
    m_owner = pthread_self();
    m_hasOwner = true;
    m_depth = 1;
    return 0;
}

int CProcessMutex::Unlock()
{
    if (m_semId == -1)
        return 4;
    if (!im_IsOwner() || m_depth == 0)
        return 0;
    if (--m_depth > 0)
        return 0;
    m_hasOwner = false;
    // One call: a semaphore already at 0 has nothing to give back, which the
    // non-waiting decrement reports as EAGAIN and is no failure. The drop to 0
    // wakes the waiters (a queued take is done for its waiter at once);
    // nothing here waits for them.
    struct sembuf give = {0, -1, SEM_UNDO | IPC_NOWAIT};
    ZR_SEM_RELEASING(m_semId);
    const int callerErrno = errno;
    if (semop(m_semId, &give, 1) == -1) {
        if (errno != EAGAIN)
            return 5;
        errno = callerErrno;
    }
    return 0;
}

bool CProcessMutex::IsLastAttached() const
{
    struct shmid_ds ds;
    if (m_shmId == -1 || shmctl(m_shmId, IPC_STAT, &ds) == -1)
        return false;
    return ds.shm_nattch <= 1;
}

int CProcessMutex::CloseCompanionShm(bool last)
{
    if (m_shmAddr) {
        if (shmdt(m_shmAddr) == -1)
            return 5;
        m_shmAddr = nullptr;
        if (last && shmctl(m_shmId, IPC_RMID, nullptr) == -1) {
            m_shmId = -1;
            return 5;
        }
    }
    m_shmId = -1;
    return 0;
}

int CProcessMutex::Close() { return Detach(); }

int CProcessMutex::Detach()
{
    if (m_semId == -1)
        return 0;
    if (!m_shmAddr) {
        // Never attached (a failed companion step): this object cannot tell
        // whether others use the lock, so it leaves the set alone.
        im_Forget();
        return 0;
    }
    LifecycleGuard guard;
    if (guard.Held() && IsLastAttached()) {
        CloseCompanionShm(true);
        if (semctl(m_semId, 0, IPC_RMID) == -1 && errno != EINVAL && errno != EIDRM)
            return 5;
    } else {
        CloseCompanionShm(false);
    }
    im_Forget();
    return 0;
}

int CProcessMutex::Remove(const char* name)
{
    key_t key = NameToIpcKey(name);
    if (key == -1)
        return 3;
    LifecycleGuard guard;
    if (!guard.Held())
        return guard.Refused();
    int id = semget(key, 1, kOwnerOnly);
    if (id == -1)
        return 2;
    if (!SysvSemIsOwnSingle(id) || semctl(id, 0, IPC_RMID) == -1)
        return 5;
    if (id == m_semId)
        im_Forget();
    // The companion goes with its set even while other objects still have it
    // attached (they only detach it when they close): left under its key, it
    // would keep the lock from being made anew until the last of them closed.
    const key_t companionKey = NameToIpcKey(CompanionName(name).c_str());
    const int companion = companionKey == -1 ? -1 : shmget(companionKey, 0, kOwnerOnly);
    struct shmid_ds ds;
    if (companion != -1 && shmctl(companion, IPC_STAT, &ds) == 0 &&
        IpcPermIsOwnPrivate(ds.shm_perm))
        shmctl(companion, IPC_RMID, nullptr);
    return CloseCompanionShm(false);
}

bool ProcessMutexIncrement(const char* name, uint32_t* counter)
{
    CProcessMutex mutex;
    if (!counter || mutex.OpenOrCreate(name) != 0 || mutex.Lock() != 0)
        return false;
    ++*counter;
    return mutex.Unlock() == 0;
}

bool ProcessMutexDecrement(const char* name, uint32_t* counter)
{
    CProcessMutex mutex;
    if (!counter || mutex.OpenOrCreate(name) != 0 || mutex.Lock() != 0)
        return false;
    --*counter;
    bool ok = mutex.Unlock() == 0;
    if (*counter == 0)
        mutex.Close();
    return ok;
}
