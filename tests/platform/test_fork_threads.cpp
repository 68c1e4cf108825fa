// Threads and a fork. A forked child has none of its parent's threads: the
// child's Stop, WaitForExit, Kill, Reap and destruction of a parent's Thread
// end at once and leave the parent's thread running; a fork waits (a bounded
// time) until the library threads are between two pieces of work, so that the
// child does not inherit a lock one of them held; and a child that releases
// the parent's registration of the notification channel leaves it alone,
// while it can register itself.
#include "runtime_dir.h"
#include "thread.h"

#include "process_notify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc_test_support.h"

using namespace ipc_test;

// A forked child's leak check sees its parent's threads without their stacks
// and reports what only they hold; the test program's own check covers the rest.
static const pid_t kTestProgramPid = getpid();
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off()
{
    return getpid() != kTestProgramPid;
}
#if defined(__SANITIZE_THREAD__)
// The thread checker cannot follow a child that starts threads after a fork of
// a threaded parent; the other builds run those cases.
const bool kThreadChecker = true;
#else
const bool kThreadChecker = false;
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child ends in milliseconds; the bound only tells an end from a hang.
const int kExitLimitMs = 5000;

// Runs body in a child that ends with exit() and its result.
pid_t ForkExit(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        exit(body());
    }
    return pid;
}

// A body that waits, idle, until it is asked to stop; with workFor it first
// holds `held` at work for that long.
struct Body {
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    std::atomic<bool> began{false};
    std::atomic<bool> working{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> releaseWork{false};
    std::chrono::milliseconds workFor{0};
    bool workUntilReleased = false;
    std::mutex held;

    static void* Entry(void* arg)
    {
        auto* ctx = static_cast<ThreadStartContext*>(arg);
        Body* b = static_cast<Body*>(ctx->userData);
        ctx->thread->SetRunning();
        if (b->workFor.count() > 0 || b->workUntilReleased) {
            std::lock_guard<std::mutex> hold(b->held);
            b->working = true;
            const auto end = Clock::now() + b->workFor;
            while (b->workUntilReleased ? !b->releaseWork.load() : Clock::now() < end)
                std::this_thread::sleep_for(1ms);
            b->working = false;
        }
        b->began = true;
        {
            ThreadIdleScope idle;
            std::unique_lock<std::mutex> hold(b->lock);
            while (!b->stop && !ctx->thread->IsStopRequested())
                b->wake.wait_for(hold, 10ms);
        }
        ctx->thread->SetExited(0);
        b->finished = true;
        return nullptr;
    }

    static bool Cancel(void* user)
    {
        Body* b = static_cast<Body*>(user);
        std::lock_guard<std::mutex> hold(b->lock);
        b->stop = true;
        b->wake.notify_all();
        return true;
    }
};

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms)
{
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ForkedChild, TheParentsThreadsAreNeitherStoppedNorWaitedFor)
{
    struct Case {
        const char* what;
        bool withCallback;
        std::function<void(Thread*)> inChild;
    };
    const Case cases[] = {
        {"Stop, with a stop callback", true, [](Thread* t) { t->Stop(Thread::kNoLimit); }},
        {"Stop, without", false, [](Thread* t) { t->Stop(Thread::kNoLimit); }},
        {"WaitForExit", false, [](Thread* t) { t->WaitForExit(Thread::kNoLimit); }},
        {"Kill and Reap", false,
         [](Thread* t) {
             t->Kill();
             t->Reap(Thread::kNoLimit);
         }},
        {"destruction, with a stop callback", true, [](Thread* t) { delete t; }},
        {"destruction, without", false, [](Thread* t) { delete t; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Body body;
        Thread* t = new Thread();
        ASSERT_EQ(t->Start(Body::Entry, c.withCallback ? Body::Cancel : nullptr, &body), 0);
        ASSERT_TRUE(WaitFor([&] { return body.began.load(); }));
        pid_t pid = ForkExit([&] {
            const bool seenRunning = t->IsRunning();
            unsigned long id = 1;
            t->GetThreadId(&id);
            c.inChild(t);
            // Whatever was done, it did not reach the parent's body.
            return seenRunning || id != 0 ? 1 : 0;
        });
        ASSERT_GT(pid, 0);
        EXPECT_EQ(ipc_test::WaitWithin(pid, kExitLimitMs), 0)
            << "the child waited, or saw a thread";
        EXPECT_TRUE(t->IsRunning()) << "the parent's thread is untouched";
        EXPECT_FALSE(body.finished);
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(body.finished) << "the child stopped the parent's body";
        if (!c.withCallback) {
            std::lock_guard<std::mutex> hold(body.lock);
            body.stop = true;
        }
        t->Stop(Thread::kNoLimit);
        EXPECT_TRUE(WaitFor([&] { return body.finished.load(); }));
        delete t;
    }
}

// A fork made while a library thread holds a lock halfway through its work
// waits until the work is over: the child finds the lock free.
TEST(ForkedChild, AForkWaitsUntilTheLibraryThreadsAreBetweenTwoPiecesOfWork)
{
    Body body;
    body.workFor = 300ms;
    Thread t;
    ASSERT_EQ(t.Start(Body::Entry, Body::Cancel, &body), 0);
    ASSERT_TRUE(WaitFor([&] { return body.working.load(); }));
    pid_t pid = ForkExit([&] {
        if (!body.held.try_lock())
            return 1;  // the child would wait for a thread it does not have
        body.held.unlock();
        return 0;
    });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ipc_test::WaitWithin(pid, kExitLimitMs), 0)
        << "the fork cut through the thread's work";
    t.Stop(Thread::kNoLimit);
    EXPECT_TRUE(WaitFor([&] { return body.finished.load(); }));
}

// A thread that stays at work does not hold a fork up for long, and later
// forks are not held up by the one that waited.
TEST(ForkedChild, AThreadThatStaysAtWorkHoldsAForkUpOnlyForAWhile)
{
    Body body;
    body.workUntilReleased = true;
    Thread t;
    ASSERT_EQ(t.Start(Body::Entry, Body::Cancel, &body), 0);
    ASSERT_TRUE(WaitFor([&] { return body.working.load(); }));
    const auto before = Clock::now();
    pid_t pid = ForkExit([] { return 0; });
    ASSERT_GT(pid, 0);
    EXPECT_LT(Clock::now() - before, 30s) << "the fork waited without an end";
    EXPECT_EQ(ipc_test::WaitWithin(pid, kExitLimitMs), 0);
    body.releaseWork = true;
    ASSERT_TRUE(WaitFor([&] { return body.began.load(); }));
    pid = ForkExit([] { return 0; });
    EXPECT_EQ(ipc_test::WaitWithin(pid, kExitLimitMs), 0);
    t.Stop(Thread::kNoLimit);
    EXPECT_TRUE(WaitFor([&] { return body.finished.load(); }));
}

const char kReg[] = "zrtest_fork_notify";

std::string PipeOf(pid_t pid)
{
    char buf[80];
    snprintf(buf, sizeof buf, "/%s_%08lx", kReg, static_cast<unsigned long>(pid));
    return UserRuntimePath("vandrel_fifo") + buf;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

struct Collector {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> got;

    static void Callback(void* context, const unsigned char* payload, uint32_t length)
    {
        Collector* c = static_cast<Collector*>(context);
        std::lock_guard<std::mutex> hold(c->mutex);
        c->got.emplace_back(reinterpret_cast<const char*>(payload), length);
        c->changed.notify_all();
    }
    bool WaitFor(size_t n, int ms = 5000)
    {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::milliseconds(ms),
                                [&] { return got.size() >= n; });
    }
};

class ForkedNotify : public ::testing::Test {
protected:
    void TearDown() override
    {
        RemoveLock(std::string(kReg) + "_mtx");
        RemoveSysv(std::string(kReg) + "_shm");
        (void)!system(("rm -rf " + UserRuntimePath("vandrel_fifo")).c_str());
    }
};

// The child's copy of the parent's registration: releasing it (as its exit
// would) leaves the parent's entry, pipe and receiver alone; the child can
// register itself with it, send, and leave again.
TEST_F(ForkedNotify, AChildLeavesTheParentsRegistrationAlone)
{
    if (kThreadChecker)
        GTEST_SKIP() << "the child starts a receiver thread after the fork";
    Collector got;
    CProcessNotify n;
    ASSERT_EQ(CProcessNotify_proc_init(&n, kReg), 0);
    n.SetCallback(Collector::Callback, &got);
    ASSERT_EQ(n.Register(), 0);
    const pid_t parent = getpid();

    pid_t pid = ForkExit([&] {
        // Released first without registering: nothing of the parent's goes.
        if (n.Unregister(0) != 0 || n.GetProcessCount() != 1 || !Exists(PipeOf(parent)))
            return 1;
        if (n.Register() != 0 || n.GetProcessCount() != 2 || !Exists(PipeOf(getpid())))
            return 2;
        if (n.Broadcast(0, "from the child", 14) != 0)
            return 3;
        Release_CProcessNotify(&n);
        return Exists(PipeOf(getpid())) ? 4 : 0;
    });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ipc_test::WaitWithin(pid, kExitLimitMs), 0);
    ASSERT_TRUE(got.WaitFor(1));
    EXPECT_EQ(got.got[0], "from the child");
    EXPECT_EQ(n.GetProcessCount(), 1u);
    EXPECT_TRUE(Exists(PipeOf(parent)));
    EXPECT_FALSE(Exists(PipeOf(pid)));

    // A child that only exits (the object's destructor is not run by exit,
    // so release it as a library's exit work would) changes nothing either,
    // and the parent still hears from a newcomer.
    pid = ForkExit([&] {
        Release_CProcessNotify(&n);
        return 0;
    });
    EXPECT_EQ(ipc_test::WaitWithin(pid, kExitLimitMs), 0);
    pid = ForkExit([] {
        CProcessNotify other;
        if (CProcessNotify_proc_init(&other, kReg) != 0 || other.Register() != 0)
            return 1;
        int rc = other.Broadcast(getppid(), "newcomer", 8);
        Release_CProcessNotify(&other);
        return rc;
    });
    EXPECT_EQ(ipc_test::WaitWithin(pid, kExitLimitMs), 0);
    ASSERT_TRUE(got.WaitFor(2));
    EXPECT_EQ(got.got[1], "newcomer");
    EXPECT_EQ(n.GetProcessCount(), 1u);
    Release_CProcessNotify(&n);
    EXPECT_FALSE(Exists(PipeOf(parent)));
}

}  // namespace
