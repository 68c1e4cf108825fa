#include "thread_mutex.h"
#include "sleeps_in.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Starts a thread that takes the mutex and reports when it has it.
struct Contender {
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
    ~Contender()
    {
        release = true;
        thread.join();
    }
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
    EXPECT_FALSE(other.AcquiredWithin(100ms)) << what;
    m.Unlock();
    EXPECT_TRUE(other.AcquiredWithin(5s)) << what;
}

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
    long counter = 0;  // deliberately not atomic
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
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

TEST(ThreadMutexHolder, ReleasesOnException)
{
    ThreadMutex m;
    try {
        ThreadMutexHolder hold(&m);
        ThreadMutexHolder again(&m);
        throw std::runtime_error("leave the scope");
    } catch (const std::runtime_error&) {
    }
    Contender other(m);
    EXPECT_TRUE(other.AcquiredWithin(5s));
}

std::atomic<int> g_signals{0};
void CountSignal(int) { ++g_signals; }

TEST(ThreadSemaphore, WaitSurvivesSignalsUntilPost)
{
    struct sigaction sa = {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: sem_wait returns EINTR
    struct sigaction old;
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
    for (int i = 0; i < 1000 && task.load() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    // Each signal lands while the waiter sleeps on the semaphore; after its
    // handler the waiter sleeps on it again.
    const int first = g_signals.load();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(zr_test::SleepsIn(task.load(), {SYS_futex})) << "the waiter does not wait";
        const int before = g_signals.load();
        pthread_kill(waiter.native_handle(), SIGUSR1);
        for (int t = 0; t < 2000 && g_signals.load() == before; ++t)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(g_signals.load(), first + 3);
    EXPECT_TRUE(zr_test::SleepsIn(task.load(), {SYS_futex})) << "a signal ended the wait";
    EXPECT_FALSE(done) << "a signal ended the wait";
    EXPECT_EQ(sem.Post(), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(sem.Destroy(), 0);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(ThreadSemaphore, CountsPosts)
{
    ThreadSemaphore sem;
    ASSERT_EQ(sem.Init(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sem.Post(), 0);
    std::atomic<int> taken{0};
    std::atomic<pid_t> task{0};
    std::thread consumer([&] {
        task = zr_test::TaskId();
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
    sem.Post();
    consumer.join();
    EXPECT_EQ(taken.load(), 4);
    EXPECT_EQ(sem.Destroy(), 0);
}

}  // namespace
