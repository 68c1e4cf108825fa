#include "process_mutex.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ipc_test_support.h"
#include "product_profile.h"

using namespace ipc_test;

namespace {

const char kName[] = "zrtest_mtx";
const std::string kCompanion = std::string("_mutex_shm_") + kName;

// Shared between forked children: a plain counter that only the lock protects.
struct SharedCounter {
    SharedCounter()
    {
        void* p =
            mmap(nullptr, sizeof(Data), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        data = static_cast<Data*>(p);
        memset(data, 0, sizeof(Data));
    }
    ~SharedCounter() { munmap(data, sizeof(Data)); }
    struct Data {
        volatile uint32_t value;
        volatile uint32_t inside;   // holders at this moment
        volatile uint32_t overlap;  // times two holders met
        uint32_t plain;             // for the increment helpers
    } * data;
};

// Read, yield, write: without mutual exclusion increments get lost.
void GuardedIncrement(SharedCounter::Data* d)
{
    if (++d->inside > 1)
        ++d->overlap;
    uint32_t v = d->value;
    sched_yield();
    d->value = v + 1;
    --d->inside;
}

// Whether the process has taken (no longer has pending) the signal, polled
// for 5 s.
bool SignalTaken(pid_t pid, int sig)
{
    const unsigned long long bit = 1ULL << (sig - 1);
    for (int i = 0; i < 500; ++i) {
        FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
        if (f == nullptr)
            return false;
        bool pending = false;
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr) {
            unsigned long long mask = 0;
            if ((sscanf(line, "SigPnd: %llx", &mask) == 1 ||
                 sscanf(line, "ShdPnd: %llx", &mask) == 1) &&
                (mask & bit) != 0)
                pending = true;
        }
        fclose(f);
        if (!pending)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int SemMode(const std::string& name)
{
    union SemArgT {
        int val;
        struct semid_ds* buf;
    } arg;
    struct semid_ds ds;
    arg.buf = &ds;
    int id = semget(KeyOf(name), 0, 0);
    return id == -1 || semctl(id, 0, IPC_STAT, arg) == -1 ? -1 : (ds.sem_perm.mode & 0777);
}

int ShmMode(const std::string& name)
{
    struct shmid_ds ds;
    int id = shmget(KeyOf(name), 0, 0);
    return id == -1 || shmctl(id, IPC_STAT, &ds) == -1 ? -1 : (ds.shm_perm.mode & 0777);
}

class ProcessMutexTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        RemoveLock(kName);  // leave no lock behind for the next case
    }
};

TEST_F(ProcessMutexTest, ResultCodesOfCreateOpenAndClosedObject)
{
    CProcessMutex a;
    EXPECT_EQ(a.Lock(), 4);
    EXPECT_EQ(a.Unlock(), 4);
    EXPECT_EQ(a.TryLock(), 4);
    EXPECT_EQ(a.Open(kName), 2);
    errno = EEXIST;  // a stale error number must not decide the result
    EXPECT_EQ(a.Create(kName), 0);
    EXPECT_EQ(a.Create(kName), 1);  // this object is open

    CProcessMutex b;
    EXPECT_EQ(b.Create(kName), 1);
    EXPECT_EQ(b.Open(kName), 0);
    EXPECT_EQ(b.Open(kName), 0);
    EXPECT_EQ(b.Lock(), 0);
    EXPECT_EQ(b.Unlock(), 0);

    // Owner-only objects.
    EXPECT_EQ(SemMode(kName), 0600);
    EXPECT_EQ(ShmMode(kCompanion), 0600);
}

TEST_F(ProcessMutexTest, BadNamesGiveThree)
{
    // Names whose CRC-32 is 0 (IPC_PRIVATE) and 0xFFFFFFFF (the "no key" value).
    const char* crcZero = "bad69J3TR";
    const char* crcOnes = "bad90Cb6>";
    ASSERT_EQ(static_cast<uint32_t>(KeyOf(crcZero)), 0u);
    ASSERT_EQ(static_cast<uint32_t>(KeyOf(crcOnes)), 0xFFFFFFFFu);
    for (const char* name : {"", crcZero, crcOnes}) {
        SCOPED_TRACE(name);
        CProcessMutex m;
        EXPECT_EQ(m.Create(name), 3);
        EXPECT_EQ(m.Open(name), 3);
        EXPECT_EQ(m.Remove(name), 3);
        EXPECT_FALSE(m.IsOpen());
    }
}

TEST_F(ProcessMutexTest, RecursionPerThreadAndOtherProcessWaits)
{
    CProcessMutex m;
    ASSERT_EQ(m.Create(kName), 0);
    ASSERT_EQ(m.Lock(), 0);
    ASSERT_EQ(m.Lock(), 0);
    ASSERT_EQ(m.Unlock(), 0);

    auto childTry = [] {
        return Wait(Fork([] {
            CProcessMutex other;
            if (other.Open(kName) != 0)
                return 10;
            return other.TryLock();
        }));
    };
    EXPECT_EQ(childTry(), 5) << "still held after one of two unlocks";

    // A thread that does not own the lock cannot give it back.
    std::thread([&] { EXPECT_EQ(m.Unlock(), 0); }).join();
    EXPECT_EQ(childTry(), 5);

    ASSERT_EQ(m.Unlock(), 0);
    EXPECT_EQ(childTry(), 0);
    EXPECT_EQ(m.Unlock(), 0) << "unlock of a free lock changes nothing";
    EXPECT_EQ(childTry(), 0);
}

TEST_F(ProcessMutexTest, OtherThreadOfSameObjectWaitsForHolder)
{
    CProcessMutex m;
    ASSERT_EQ(m.Create(kName), 0);
    ASSERT_EQ(m.Lock(), 0);
    std::atomic<bool> got(false);
    std::thread t([&] {
        EXPECT_EQ(m.Lock(), 0);
        got = true;
        EXPECT_EQ(m.Unlock(), 0);
    });
    // The thread sleeps on the semaphore (it would have taken the lock first).
    const int semId = semget(KeyOf(kName), 0, 0);
    EXPECT_NE(semId, -1);
    for (int i = 0; i < 500 && semctl(semId, 0, GETZCNT) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(semctl(semId, 0, GETZCNT), 1) << "the other thread waits for the holder";
    EXPECT_FALSE(got.load());
    ASSERT_EQ(m.Unlock(), 0);
    t.join();
    EXPECT_TRUE(got.load());
}

TEST_F(ProcessMutexTest, MutualExclusionAcrossProcesses)
{
    SharedCounter counter;
    {
        CProcessMutex creator;
        ASSERT_EQ(creator.Create(kName), 0);
        const int kChildren = 4, kRounds = 300;
        std::vector<pid_t> kids;
        for (int c = 0; c < kChildren; ++c) {
            kids.push_back(Fork([&] {
                CProcessMutex m;
                if (m.Open(kName) != 0)
                    return 10;
                for (int i = 0; i < kRounds; ++i) {
                    if (m.Lock() != 0)
                        return 11;
                    GuardedIncrement(counter.data);
                    if (m.Unlock() != 0)
                        return 12;
                }
                return 0;
            }));
        }
        for (pid_t k : kids)
            EXPECT_EQ(Wait(k), 0);
        EXPECT_EQ(counter.data->value, uint32_t(kChildren * kRounds));
        EXPECT_EQ(counter.data->overlap, 0u);
    }
    EXPECT_FALSE(SemExists(kName)) << "the last close removes the lock";
}

TEST_F(ProcessMutexTest, HolderKilledWithSigkillReleasesLock)
{
    CProcessMutex m;
    ASSERT_EQ(m.Create(kName), 0);
    Signal locked;
    pid_t holder = Fork([&] {
        CProcessMutex h;
        if (h.Open(kName) != 0 || h.Lock() != 0)
            return 10;
        locked.Raise();
        for (;;)
            pause();
    });
    ASSERT_TRUE(locked.Await(5000));
    EXPECT_EQ(m.TryLock(), 5);
    kill(holder, SIGKILL);
    EXPECT_EQ(Wait(holder), 128 + SIGKILL);
    EXPECT_EQ(m.TryLock(), 0);
    EXPECT_EQ(m.Unlock(), 0);
}

// A bounded wait ends when its time is up, naming the holding process, and
// takes the lock when the holder lets go within it; recursion needs no wait.
TEST_F(ProcessMutexTest, LockWithinEndsAtItsBoundAndNamesTheHolder)
{
    CProcessMutex m;
    ASSERT_EQ(m.Create(kName), 0);
    Signal locked, release;
    pid_t holder = Fork([&] {
        CProcessMutex h;
        if (h.Open(kName) != 0 || h.Lock() != 0)
            return 10;
        locked.Raise();
        release.Await(30000);
        return h.Unlock() == 0 ? 0 : 11;
    });
    ASSERT_TRUE(locked.Await(5000));
    EXPECT_EQ(m.LockWithin(0), CProcessMutex::kTimedOut);
    EXPECT_EQ(m.LockWithin(50), CProcessMutex::kTimedOut);
    EXPECT_EQ(m.HolderPid(), holder);
    std::thread letGo([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release.Raise();
    });
    EXPECT_EQ(m.LockWithin(20000), 0);
    letGo.join();
    EXPECT_EQ(m.LockWithin(0), 0);  // this thread's own: recursion
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_EQ(Wait(holder), 0);
}

// Processes asleep in Lock: a signal does not end the wait, and a holder
// killed with SIGKILL wakes every one of them to take the lock in turn.
TEST_F(ProcessMutexTest, SleepingWaitersOutlastSignalsAndGetAKilledHoldersLock)
{
    CProcessMutex m;
    ASSERT_EQ(m.Create(kName), 0);
    Signal locked;
    pid_t holder = Fork([&] {
        CProcessMutex h;
        if (h.Open(kName) != 0 || h.Lock() != 0)
            return 10;
        locked.Raise();
        for (;;)
            pause();
    });
    ASSERT_TRUE(locked.Await(5000));

    SharedCounter counter;
    const int kWaiters = 3;
    std::vector<pid_t> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.push_back(Fork([&] {
            struct sigaction sa = {};
            sa.sa_handler = [](int) {};  // no SA_RESTART: the wait sees EINTR
            sigaction(SIGUSR1, &sa, nullptr);
            alarm(20);  // a waiter that never gets the lock fails, not hangs
            CProcessMutex w;
            if (w.Open(kName) != 0)
                return 10;
            if (w.Lock() != 0)
                return 11;
            GuardedIncrement(counter.data);
            return w.Unlock() == 0 ? 0 : 12;
        }));

    const int semId = semget(KeyOf(kName), 0, 0);
    ASSERT_NE(semId, -1);
    for (int i = 0; i < 500 && semctl(semId, 0, GETZCNT) < kWaiters; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(semctl(semId, 0, GETZCNT), kWaiters) << "every waiter sleeps on the lock";
    for (int round = 0; round < 3; ++round) {
        for (pid_t w : waiters)
            kill(w, SIGUSR1);
        // Each waiter has taken its signal, and all are back asleep on the
        // lock: a wait the signal ended would have returned by then.
        for (pid_t w : waiters)
            EXPECT_TRUE(SignalTaken(w, SIGUSR1)) << "waiter " << w;
        for (int i = 0; i < 500 && semctl(semId, 0, GETZCNT) < kWaiters; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(semctl(semId, 0, GETZCNT), kWaiters) << "every waiter sleeps again";
    }
    for (pid_t w : waiters)
        EXPECT_EQ(waitpid(w, nullptr, WNOHANG), 0) << "a signal ended the wait";

    kill(holder, SIGKILL);
    EXPECT_EQ(Wait(holder), 128 + SIGKILL);
    for (pid_t w : waiters)
        EXPECT_EQ(Wait(w), 0);
    EXPECT_EQ(counter.data->value, uint32_t(kWaiters));
    EXPECT_EQ(counter.data->overlap, 0u);
    EXPECT_EQ(m.TryLock(), 0);
    EXPECT_EQ(m.Unlock(), 0);
}

// The holder's unlock finds the semaphore already at 0 (set from outside):
// nothing to give back, and no failure.
TEST_F(ProcessMutexTest, UnlockOfALockFoundFreeSucceeds)
{
    CProcessMutex m;
    ASSERT_EQ(m.Create(kName), 0);
    ASSERT_EQ(m.Lock(), 0);
    const int semId = semget(KeyOf(kName), 0, 0);
    ASSERT_NE(semId, -1);
    union {
        int val;
        struct semid_ds* buf;
    } arg;
    arg.val = 0;
    ASSERT_EQ(semctl(semId, 0, SETVAL, arg), 0);
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_EQ(semctl(semId, 0, GETVAL), 0);
    EXPECT_EQ(m.Lock(), 0) << "the lock is usable again";
    EXPECT_EQ(semctl(semId, 0, GETVAL), 1);
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_EQ(semctl(semId, 0, GETVAL), 0);
}

TEST_F(ProcessMutexTest, LastCloseRemovesSetAndCompanion)
{
    // Forked before the lock exists: a fork also inherits attachments.
    Signal created, opened, closeNow, closed;
    pid_t child = Fork([&] {
        created.Await(5000);
        CProcessMutex c;
        if (c.Open(kName) != 0)
            return 10;
        opened.Raise();
        closeNow.Await(5000);
        int rc = c.Close();
        closed.Raise();
        return rc;
    });
    CProcessMutex m;
    ASSERT_EQ(m.Create(kName), 0);
    created.Raise();
    ASSERT_TRUE(opened.Await(5000));
    EXPECT_EQ(m.Close(), 0);
    EXPECT_FALSE(m.IsOpen());
    EXPECT_TRUE(SemExists(kName)) << "one user is left";
    EXPECT_TRUE(ShmExists(kCompanion));
    closeNow.Raise();
    ASSERT_TRUE(closed.Await(5000));
    EXPECT_EQ(Wait(child), 0);
    EXPECT_FALSE(SemExists(kName));
    EXPECT_FALSE(ShmExists(kCompanion));

    // A process that exits without closing no longer counts as a user.
    Signal go;
    pid_t leaver = Fork([&] {
        go.Await(5000);
        return (new CProcessMutex)->Open(kName);
    });
    ASSERT_EQ(m.Create(kName), 0);
    go.Raise();
    EXPECT_EQ(Wait(leaver), 0);
    EXPECT_EQ(m.Close(), 0);
    EXPECT_FALSE(SemExists(kName));
}

TEST_F(ProcessMutexTest, ConcurrentFirstStartAndChurnLeaveOneUsableLock)
{
    // Processes start together on a name nobody made, and keep opening,
    // locking and closing it: every step must succeed and exclude the others.
    SharedCounter counter;
    Signal go;
    const int kChildren = 8, kRounds = 300;
    std::vector<pid_t> kids;
    for (int c = 0; c < kChildren; ++c) {
        kids.push_back(Fork([&] {
            go.Await(5000);
            for (int i = 0; i < kRounds; ++i) {
                CProcessMutex m;
                if (m.OpenOrCreate(kName) != 0)
                    return 10;
                if (m.Lock() != 0)
                    return 11;
                GuardedIncrement(counter.data);
                if (m.Unlock() != 0)
                    return 12;
                if (m.Close() != 0)
                    return 13;
            }
            return 0;
        }));
    }
    for (int c = 0; c < kChildren; ++c)
        go.Raise();
    for (pid_t k : kids)
        EXPECT_EQ(Wait(k), 0);
    EXPECT_EQ(counter.data->value, uint32_t(kChildren * kRounds));
    EXPECT_EQ(counter.data->overlap, 0u);
    EXPECT_FALSE(SemExists(kName));
    EXPECT_FALSE(ShmExists(kCompanion));
}

TEST_F(ProcessMutexTest, SetLeftWithoutCompanionIsReaped)
{
    // What a creator that died between its two steps leaves behind.
    int id = semget(KeyOf(kName), 1, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(id, -1);
    CProcessMutex m;
    EXPECT_EQ(m.Open(kName), 2);
    EXPECT_FALSE(SemExists(kName));
    EXPECT_EQ(m.OpenOrCreate(kName), 0);
    EXPECT_EQ(m.Lock(), 0);
    EXPECT_EQ(m.Unlock(), 0);
}

TEST_F(ProcessMutexTest, ForeignOrOpenLocksAreRefused)
{
    const bool canDrop = CanBecomeNobody();
    struct Case {
        bool asNobody;
        int mode;
        bool viaClass;  // planted with our own Create (owner-only) or by hand
    } cases[] = {
        {true, 0600, true}, {true, 0666, false}, {false, 0666, false}, {false, 0660, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "nobody=" << c.asNobody << " mode=" << std::oct << c.mode);
        if (c.asNobody && !canDrop)
            continue;
        int rc = Wait(Fork([&] {
            if (c.asNobody && !BecomeNobody())
                return 20;
            if (c.viaClass)
                return (new CProcessMutex)->Create(kName);  // left open on purpose
            int s = semget(KeyOf(kName), 1, IPC_CREAT | IPC_EXCL | c.mode);
            int h = shmget(KeyOf(kCompanion), 1, IPC_CREAT | IPC_EXCL | c.mode);
            struct sembuf mark = {0, 0, IPC_NOWAIT};
            return s != -1 && h != -1 && semop(s, &mark, 1) == 0 ? 0 : 21;
        }));
        ASSERT_EQ(rc, 0);
        CProcessMutex m;
        EXPECT_EQ(m.Open(kName), 5);
        EXPECT_NE(m.OpenOrCreate(kName), 0);
        EXPECT_FALSE(m.IsOpen());
        EXPECT_EQ(m.Lock(), 4);
        EXPECT_TRUE(SemExists(kName)) << "someone else's lock is left alone";
        TearDown();
    }
    IPC_TEST_NEEDS_NOBODY(canDrop);
}

TEST_F(ProcessMutexTest, RemoveByName)
{
    CProcessMutex m;
    EXPECT_EQ(m.Remove(kName), 2);
    ASSERT_EQ(m.Create(kName), 0);
    EXPECT_EQ(m.Remove(kName), 0);
    EXPECT_FALSE(SemExists(kName));
    EXPECT_FALSE(ShmExists(kCompanion));
    EXPECT_FALSE(m.IsOpen());
    EXPECT_EQ(m.Create(kName), 0);
    ASSERT_EQ(m.Close(), 0);

    // Removed while another object still has it open: the lock can be made
    // anew at once, and the old one's close leaves the new one alone.
    CProcessMutex first, other, stale, fresh, opener;
    ASSERT_EQ(first.Create(kName), 0);
    ASSERT_EQ(other.Open(kName), 0);
    ASSERT_EQ(stale.Open(kName), 0);
    EXPECT_EQ(stale.Remove(kName), 0);
    EXPECT_EQ(fresh.CreateLocked(kName), 0);
    EXPECT_EQ(other.Close(), 0);
    EXPECT_EQ(first.Close(), 0);
    EXPECT_TRUE(SemExists(kName));
    ASSERT_EQ(opener.Open(kName), 0);
    EXPECT_EQ(opener.TryLock(), 5) << "the new lock is still held by its creator";
    EXPECT_EQ(fresh.Unlock(), 0);
    EXPECT_EQ(opener.TryLock(), 0);
    EXPECT_EQ(opener.Unlock(), 0);
}

// The guard that orders opening, creating and removal is found once and then
// reused; removed under a running process (as a cleanup of another user's
// objects does), it is found again: opening and closing locks go on working.
TEST_F(ProcessMutexTest, ARemovedGuardIsFoundAgain)
{
    const std::string guard = IpcObjectName("_process_mutex_guard");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        CProcessMutex m;
        ASSERT_EQ(m.OpenOrCreate(kName), 0);
        ASSERT_TRUE(SemExists(guard));
        ASSERT_EQ(semctl(semget(KeyOf(guard), 0, 0), 0, IPC_RMID), 0);
        EXPECT_EQ(m.Close(), 0);
        EXPECT_FALSE(SemExists(kName)) << "the last close removed the lock under a new guard";
        EXPECT_TRUE(SemExists(guard));
        CProcessMutex again;
        EXPECT_EQ(again.Create(kName), 0);
        EXPECT_EQ(again.Lock(), 0);
        EXPECT_EQ(again.Unlock(), 0);
        EXPECT_EQ(again.Close(), 0);
    }
}

TEST_F(ProcessMutexTest, AutoUnlockAndCounterHelpers)
{
    CProcessMutex m;
    ASSERT_EQ(m.Create(kName), 0);
    {
        ASSERT_EQ(m.Lock(), 0);
        ProcessMutexAutoUnlock hold(&m);
        ProcessMutexAutoUnlock nothing(nullptr);
        EXPECT_EQ(Wait(Fork([] {
                      CProcessMutex o;
                      return o.Open(kName) == 0 ? o.TryLock() : 10;
                  })),
                  5);
    }
    EXPECT_EQ(m.TryLock(), 0);
    EXPECT_EQ(m.Unlock(), 0);

    SharedCounter counter;
    std::vector<pid_t> kids;
    for (int c = 0; c < 3; ++c)
        kids.push_back(Fork([&] {
            for (int i = 0; i < 50; ++i)
                if (!ProcessMutexIncrement(kName, &counter.data->plain))
                    return 10;
            return 0;
        }));
    for (pid_t k : kids)
        EXPECT_EQ(Wait(k), 0);
    EXPECT_EQ(counter.data->plain, 150u);
    EXPECT_TRUE(ProcessMutexDecrement(kName, &counter.data->plain));
    EXPECT_EQ(counter.data->plain, 149u);
    EXPECT_FALSE(ProcessMutexIncrement("", &counter.data->plain));
}

TEST_F(ProcessMutexTest, CreateLockedIsNeverSeenFree)
{
    // Openers that look for the lock before it exists find it held as soon
    // as they can open it.
    for (int round = 0; round < 10; ++round) {
        Signal looking;
        pid_t opener = Fork([&] {
            CProcessMutex o;
            looking.Raise();
            while (o.Open(kName) == 2) {
            }
            return o.TryLock();
        });
        ASSERT_TRUE(looking.Await(5000));
        CProcessMutex m;
        ASSERT_EQ(m.CreateLocked(kName), 0);
        EXPECT_EQ(Wait(opener), 5) << "round " << round;
        EXPECT_EQ(m.Lock(), 0) << "recursive for its holder";
        EXPECT_EQ(m.Unlock(), 0);
        EXPECT_EQ(m.Unlock(), 0);
        EXPECT_EQ(Wait(Fork([] {
                      CProcessMutex o;
                      return o.Open(kName) == 0 ? o.TryLock() : 10;
                  })),
                  0);
        EXPECT_EQ(m.Close(), 0);
        EXPECT_FALSE(SemExists(kName));
    }

    // An existing lock is left alone.
    CProcessMutex a;
    ASSERT_EQ(a.Create(kName), 0);
    CProcessMutex b;
    EXPECT_EQ(b.CreateLocked(kName), 1);
    EXPECT_FALSE(b.IsOpen());
    EXPECT_EQ(a.TryLock(), 0);
    EXPECT_EQ(a.Unlock(), 0);
    EXPECT_EQ(SemMode(kName), 0600);
    EXPECT_EQ(b.CreateLocked(""), 3);
}

TEST_F(ProcessMutexTest, CreateLockedHolderKilledReleasesLock)
{
    Signal created;
    pid_t holder = Fork([&] {
        CProcessMutex h;
        if (h.CreateLocked(kName) != 0)
            return 10;
        created.Raise();
        for (;;)
            pause();
    });
    ASSERT_TRUE(created.Await(5000));
    CProcessMutex m;
    ASSERT_EQ(m.Open(kName), 0);
    EXPECT_EQ(m.TryLock(), 5);
    kill(holder, SIGKILL);
    EXPECT_EQ(Wait(holder), 128 + SIGKILL);
    EXPECT_EQ(m.TryLock(), 0);
    EXPECT_EQ(m.Unlock(), 0);
}

}  // namespace
