/*
 * Tests for ThreadMutex, ThreadMutexHolder, ReadMostlyLock and ThreadSemaphore, each run against
 * real threads. Contender takes a mutex on its own thread and holds it until it is destroyed,
 * which lets a test see whether the current holder has fully let go. The ReadMostlyLock and
 * semaphore tests first publish a blocked thread's kernel task id. They then use SleepsIn to
 * confirm that the thread is really asleep in a futex wait before checking that it has not got in.
 */
#include "thread_mutex.h"
#include "sleeps_in.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Starts a thread that takes the mutex and reports when it has it.
struct Contender {
    // The lambda reads acquired and release, which are declared before thread, so they are already
    // initialised when the thread starts inside this initialiser.
    explicit Contender(ThreadMutex& m)
        : thread([this, &m] {
              m.Lock();
              acquired = true;
              while (!release)
                  std::this_thread::sleep_for(1ms);
              m.Unlock();
          })
    {
    }
    // join blocks until the contender has taken and then released the mutex, so the test must have
    // freed m before a Contender leaves scope.
    ~Contender()
    {
        release = true;
        thread.join();
    }
    // Polls every millisecond until the flag is set or the limit passes, then returns the flag's
    // latest value.
    bool AcquiredWithin(std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!acquired && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return acquired;
    }
    std::atomic<bool> acquired{false};
    std::atomic<bool> release{false};
    std::thread thread;
};

// The calling thread holds m once more: another thread must wait for exactly
// one more Unlock.
void ExpectFreedByOneMoreUnlock(ThreadMutex& m, const char* what)
{
    Contender other(m);
    // Not acquiring within 100 ms is taken as being blocked; the check can only show that no
    // acquisition was seen.
    EXPECT_FALSE(other.AcquiredWithin(100ms)) << what;
    m.Unlock();
    EXPECT_TRUE(other.AcquiredWithin(5s)) << what;
}

// Three Locks and two Unlocks leave a depth of one, so exactly one more Unlock must free the
// mutex.
TEST(ThreadMutex, RecursiveLockNeedsEveryUnlock)
{
    ThreadMutex m;
    m.Lock();
    m.Lock();
    m.Lock();
    m.Unlock();
    m.Unlock();
    ExpectFreedByOneMoreUnlock(m, "free after two of three unlocks");
}

// The owner still holds one level after two Unlocks from a thread that never locked it.
TEST(ThreadMutex, UnlockByNonOwnerChangesNothing)
{
    ThreadMutex m;
    m.Lock();
    std::thread([&] {
        m.Unlock();
        m.Unlock();
    }).join();
    ExpectFreedByOneMoreUnlock(m, "a foreign unlock released the mutex");
}

TEST(ThreadMutex, UnlockOfFreeMutexChangesNothing)
{
    ThreadMutex m;
    m.Unlock();
    m.Unlock();
    // Still usable, and one Lock is one hold (the depth did not go below zero).
    m.Lock();
    ExpectFreedByOneMoreUnlock(m, "the depth went below zero");
    m.Lock();
    m.Unlock();
}

TEST(ThreadMutex, ExcludesOtherThreadsWhileNested)
{
    ThreadMutex m;
    // A lost update from two threads inside at once would leave the total below 8 × 20000 =
    // 160000.
    long counter = 0;  // deliberately not atomic
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // Two holders on one thread in each iteration: the nested take must not deadlock
                // on its own holder.
                ThreadMutexHolder outer(&m);
                ThreadMutexHolder inner(&m);
                long v = counter;
                counter = v + 1;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 8 * 20000);
}

// More readers than shards hold the lock at once; a writer waits for every
// one of them, the last one too, whichever shard it reads through.
TEST(ReadMostlyLock, ReadersShareItAndAWriterWaitsForTheLastOfThem)
{
    ReadMostlyLock lock;
    const size_t readers = ReadMostlyLock::kShards + 2;
    std::atomic<size_t> inside{0};
    // Built at its final size, since atomics cannot be moved when a vector grows.
    std::vector<std::atomic<bool>> release(readers);
    std::vector<std::thread> threads;
    for (size_t r = 0; r < readers; ++r)
        threads.emplace_back([&, r] {
            std::shared_lock<ReadMostlyLock> hold(lock);
            inside.fetch_add(1);
            while (!release[r])
                std::this_thread::sleep_for(1ms);
        });
    for (auto end = std::chrono::steady_clock::now() + 10s;
         inside < readers && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(inside.load(), readers) << "the readers did not hold the lock together";

    std::atomic<pid_t> writerTask{0};
    std::atomic<bool> written{false};
    std::thread writer([&] {
        // The id is published before taking the lock, so the main thread knows which task to check
        // for sleeping.
        writerTask = zr_test::TaskId();
        std::lock_guard<ReadMostlyLock> hold(lock);
        written = true;
    });
    while (writerTask == 0)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(zr_test::SleepsIn(writerTask, {SYS_futex}));
    // Every reader but the last leaves; the writer must stay asleep while that one remains.
    for (size_t r = 0; r + 1 < readers; ++r) {
        release[r] = true;
        threads[r].join();
    }
    EXPECT_TRUE(zr_test::SleepsIn(writerTask, {SYS_futex}));
    EXPECT_FALSE(written) << "the writer went in beside a reader";
    release[readers - 1] = true;
    threads[readers - 1].join();
    writer.join();
    EXPECT_TRUE(written);
}

// A reader that finds a writer inside, and a second writer, sleep until it
// leaves; then both get in, one after the other.
TEST(ReadMostlyLock, ReadersAndWritersFindingAWriterSleepUntilItLeaves)
{
    ReadMostlyLock lock;
    // The write lock is held from the start, so the reader and the second writer both begin
    // blocked.
    std::unique_lock<ReadMostlyLock> writing(lock);
    std::atomic<pid_t> readerTask{0}, writerTask{0};
    std::atomic<bool> read{false}, written{false};
    std::thread reader([&] {
        readerTask = zr_test::TaskId();
        std::shared_lock<ReadMostlyLock> hold(lock);
        read = true;
    });
    std::thread writer([&] {
        writerTask = zr_test::TaskId();
        std::lock_guard<ReadMostlyLock> hold(lock);
        written = true;
    });
    while (readerTask == 0 || writerTask == 0)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(zr_test::SleepsIn(readerTask, {SYS_futex}));
    EXPECT_TRUE(zr_test::SleepsIn(writerTask, {SYS_futex}));
    EXPECT_FALSE(read) << "a reader went in beside the writer";
    EXPECT_FALSE(written) << "two writers were in at once";
    // Releasing lets both in; the test checks only that both finished, not their order.
    writing.unlock();
    reader.join();
    writer.join();
    EXPECT_TRUE(read);
    EXPECT_TRUE(written);
    // Nothing is left held: a try takes it.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

// Writers change two numbers together; readers on every shard must never see
// them apart.
TEST(ReadMostlyLock, AWriterKeepsOutTheReadersOfEveryShard)
{
    ReadMostlyLock lock;
    long first = 0, second = 0;  // deliberately not atomic
    std::atomic<long> torn{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < ReadMostlyLock::kShards + 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                // Each thread writes when (i + t) % 4 == 0, which happens 1250 times in its 5000
                // iterations, so total writes are (kShards + 2) × 1250.
                if ((i + t) % 4 == 0) {
                    std::lock_guard<ReadMostlyLock> hold(lock);
                    ++first;
                    // Widens the gap between the two increments so that a reader admitted wrongly
                    // would see them differ.
                    std::this_thread::yield();  // a window for a reader let in
                    ++second;
                } else {
                    std::shared_lock<ReadMostlyLock> hold(lock);
                    // An unsynchronised read: a mismatch means a reader ran while a writer was
                    // between its increments.
                    if (first != second)
                        torn.fetch_add(1);
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(first, static_cast<long>(ReadMostlyLock::kShards + 2) * 5000 / 4);
    EXPECT_EQ(second, first);
}

TEST(ThreadMutexHolder, ReleasesOnException)
{
    ThreadMutex m;
    try {
        ThreadMutexHolder hold(&m);
        // Unwinding runs both holders' destructors; only if each one unlocks is the depth back to
        // zero for the Contender.
        ThreadMutexHolder again(&m);
        throw std::runtime_error("leave the scope");
    } catch (const std::runtime_error&) {
    }
    Contender other(m);
    EXPECT_TRUE(other.AcquiredWithin(5s));
}

// Counts handler runs; it is atomic because the handler runs on the waiter thread while the main
// thread reads it.
std::atomic<int> g_signals{0};
void CountSignal(int) { ++g_signals; }

TEST(ThreadSemaphore, WaitSurvivesSignalsUntilPost)
{
    struct sigaction sa = {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: sem_wait returns EINTR
    struct sigaction old;
    // The previous action is kept so it can be restored at the end.
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    ThreadSemaphore sem;
    ASSERT_EQ(sem.Init(), 0);
    std::atomic<bool> done{false};
    std::atomic<int> result{-1};
    std::atomic<pid_t> task{0};
    std::thread waiter([&] {
        task = zr_test::TaskId();
        result = sem.Wait();
        done = true;
    });
    // Waits up to about 5 s for the waiter to publish its task id.
    for (int i = 0; i < 1000 && task.load() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    // Each signal lands while the waiter sleeps on the semaphore; after its
    // handler the waiter sleeps on it again.
    const int first = g_signals.load();
    for (int i = 0; i < 3; ++i) {
        // Each round first confirms the waiter is asleep, so the signal interrupts a wait rather
        // than arriving before one.
        EXPECT_TRUE(zr_test::SleepsIn(task.load(), {SYS_futex})) << "the waiter does not wait";
        const int before = g_signals.load();
        // pthread_kill aims the signal at the waiter itself, so its handler interrupts that
        // thread's sem_wait.
        pthread_kill(waiter.native_handle(), SIGUSR1);
        // Waits up to about 10 s for this round's handler to run before sending the next signal.
        for (int t = 0; t < 2000 && g_signals.load() == before; ++t)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(g_signals.load(), first + 3);
    // After three interruptions the waiter is asleep again instead of returning the interruption.
    EXPECT_TRUE(zr_test::SleepsIn(task.load(), {SYS_futex})) << "a signal ended the wait";
    EXPECT_FALSE(done) << "a signal ended the wait";
    EXPECT_EQ(sem.Post(), 0);
    waiter.join();
    // Wait reports 0 once the single Post releases it.
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(sem.Destroy(), 0);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(ThreadSemaphore, CountsPosts)
{
    ThreadSemaphore sem;
    ASSERT_EQ(sem.Init(), 0);
    // Three posts are made before any waiter exists, so the count must hold them.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sem.Post(), 0);
    std::atomic<int> taken{0};
    std::atomic<pid_t> task{0};
    std::thread consumer([&] {
        task = zr_test::TaskId();
        // The first three waits are met by the stored posts; the fourth has nothing left and must
        // sleep.
        for (int i = 0; i < 4; ++i) {
            sem.Wait();
            ++taken;
        }
    });
    auto end = std::chrono::steady_clock::now() + 5s;
    while (taken < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    // The fourth wait sleeps: nothing is left to take.
    EXPECT_TRUE(zr_test::SleepsIn(task.load(), {SYS_futex}));
    EXPECT_EQ(taken.load(), 3) << "three posts must release exactly three waits";
    // This post releases the sleeping fourth wait, letting the consumer finish and be joined.
    sem.Post();
    consumer.join();
    EXPECT_EQ(taken.load(), 4);
    EXPECT_EQ(sem.Destroy(), 0);
}

}  // namespace
