/*
 * Drives the Thread wrapper with one entry function whose behaviour a Body selects, then checks
 * how Stop, WaitForExit, Reap and the destructor end the thread. The body reports through atomic
 * flags. began is set after SetRunning, and finished after SetExited. unwound is set when
 * cancellation tears the body down, which an UnwindMark destructor records. A stop callback tells
 * Stop whether to return at once or to wait out its limit and cancel, and the warnings this writes
 * are read back from the log file.
 */
#include "thread.h"

#include "message_logger.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kLogFile = "/tmp/.quenorlog/.zrbank/Carvellon5300-ZR.log";

// What a body does; the test drives it through these flags.
struct Body {
    // kUntilStop polls the stop request for up to 3 s, kForever never returns by itself,
    // kUntilReleased waits for released, and kLogForever logs without end.
    enum Mode { kUntilStop, kForever, kUntilReleased, kLogForever };
    Mode mode = kUntilStop;
    std::atomic<bool> startGate{true};  // the body waits for this before SetRunning
    std::atomic<bool> released{false};
    std::atomic<bool> callbackResult{true};
    std::atomic<int> callbackCalls{0};
    std::atomic<bool> began{false};
    std::atomic<bool> finished{false};  // left normally, after SetExited
    std::atomic<bool> unwound{false};   // left through cancellation
    std::atomic<bool> timedOut{false};
    std::atomic<unsigned long> selfId{0};
    int lingerMs = 0;  // still running this long after SetExited
};

// Sets unwound when destroyed with normal still false, as happens when cancellation unwinds
// Entry's frame.
struct UnwindMark {
    Body* body;
    bool normal = false;
    ~UnwindMark()
    {
        if (!normal)
            body->unwound = true;
    }
};

void* Entry(void* arg)
{
    auto* ctx = static_cast<ThreadStartContext*>(arg);
    auto* body = static_cast<Body*>(ctx->userData);
    UnwindMark mark{body};
    // Holding the body here lets a test call Stop while the thread has started but not yet said it
    // runs.
    while (!body->startGate)
        usleep(1000);
    body->selfId = static_cast<unsigned long>(pthread_self());
    ctx->thread->SetRunning();
    body->began = true;
    auto end = Clock::now() + 3s;
    switch (body->mode) {
    case Body::kUntilStop:
        while (!ctx->thread->IsStopRequested() && Clock::now() < end)
            usleep(1000);
        // True when the 3 s bound, not the stop request, ended the loop.
        body->timedOut = !ctx->thread->IsStopRequested();
        break;
    case Body::kForever:
        for (;;)
            usleep(1000);
    case Body::kUntilReleased:
        while (!body->released)
            usleep(1000);
        break;
    case Body::kLogForever:
        for (int i = 0;; ++i) {
            ZR_TRACE("LoggingBody");
            ZR_LOG("line %d", i);
            ZR_LOG_HEX("hex", "0123456789abcdef", 16);
            // The logger itself is no cancellation point; most of the time is
            // spent inside it, so a cancel arrives there first.
            if (i % 50 == 0)
                pthread_testcancel();
        }
    }
    // SetExited comes before the linger and before finished, so a wait for exit can end while the
    // body is still on its way out.
    ctx->thread->SetExited(7);
    std::this_thread::sleep_for(std::chrono::milliseconds(body->lingerMs));
    mark.normal = true;
    body->finished = true;
    return nullptr;
}

// Counts calls and returns the test's chosen answer: true lets Stop return at once, false makes it
// wait up to its limit and then cancel.
bool StopCallback(void* user)
{
    auto* body = static_cast<Body*>(user);
    ++body->callbackCalls;
    return body->callbackResult;
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5000ms)
{
    // Polls each millisecond until pred holds, and gives false once the limit, 5 s by default, has
    // passed.
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string ReadLog()
{
    std::ifstream in(kLogFile);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One entry per thread of the process, skipping . and ..; used to show no thread is left behind.
int TaskCount()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Starts the body and waits until it has called SetRunning.
void StartRunning(Thread& t, Body& body, ThreadStopCallback stop)
{
    ASSERT_EQ(t.Start(Entry, stop, &body), 0);
    ASSERT_TRUE(WaitFor([&] { return body.began.load(); }));
}

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test reads only the log lines it caused.
        EXPECT_EQ(std::system("rm -rf /tmp/.quenorlog"), 0);
        mkdir("/tmp/.quenorlog", 0755);
        mkdir("/tmp/.quenorlog/.zrbank", 0700);
        // The logger looks for a log it found off again after this long.
        std::this_thread::sleep_for(std::chrono::milliseconds(MessageLogger::kTurnedOnWithinMs));
    }
};

TEST_F(ThreadTest, StopWithoutRunningThreadDoesNothing)
{
    Body body;
    Thread never;
    never.Stop(Thread::kNoLimit);  // would wait forever if it thought a thread ran
    EXPECT_FALSE(never.IsRunning());

    body.mode = Body::kUntilReleased;
    body.released = true;
    Thread done;
    ASSERT_EQ(done.Start(Entry, StopCallback, &body), 0);
    // The body ended by itself, so Stop calls no callback. The id then reads 0, and a null pointer
    // gives 2.
    ASSERT_TRUE(WaitFor([&] { return body.finished.load(); }));
    done.Stop(Thread::kNoLimit);
    EXPECT_EQ(body.callbackCalls.load(), 0);
    EXPECT_FALSE(done.IsRunning());
    unsigned long id = 1;
    EXPECT_EQ(done.GetThreadId(&id), 0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(done.GetThreadId(nullptr), 2);
}

TEST_F(ThreadTest, CallbackTrueReturnsAtOnceWhileBodyFinishes)
{
    Body body;
    body.mode = Body::kUntilReleased;
    Thread t;
    StartRunning(t, body, StopCallback);
    unsigned long id = 0;
    t.GetThreadId(&id);
    EXPECT_EQ(id, body.selfId.load());
    t.Stop(Thread::kNoLimit);  // returns although the body is still blocked
    EXPECT_EQ(body.callbackCalls.load(), 1);
    EXPECT_FALSE(t.IsRunning());
    EXPECT_FALSE(body.finished);
    body.released = true;
    ASSERT_TRUE(WaitFor([&] { return body.finished.load(); }));
    // No cancellation was logged: the callback's true ended the stop.
    EXPECT_EQ(ReadLog().find("kill thread"), std::string::npos);
}

TEST_F(ThreadTest, CallbackFalseCancelsBodyThatIgnoresTheStop)
{
    Body body;
    body.mode = Body::kForever;
    body.callbackResult = false;
    Thread t;
    StartRunning(t, body, StopCallback);
    unsigned long id = 0;
    t.GetThreadId(&id);
    // Set before Stop, so the check below shows Stop leaves errno as it found it.
    errno = EPERM;
    t.Stop(100);
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(t.IsRunning());
    EXPECT_TRUE(WaitFor([&] { return body.unwound.load(); })) << "the thread was not cancelled";
    std::string log = ReadLog();
    EXPECT_NE(log.find("WRN: thread can not cancel by cancel function, now terminate.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WRN: kill thread " + std::to_string(static_cast<long>(id)) + ".\n"),
              std::string::npos)
        << log;
}

TEST_F(ThreadTest, CallbackFalseStillLetsBodyEndCooperatively)
{
    Body body;
    body.mode = Body::kUntilStop;
    body.callbackResult = false;
    {
        Thread t;
        ASSERT_EQ(t.Start(Entry, StopCallback, &body), 0);
        t.Stop(3000);
        EXPECT_FALSE(t.IsRunning());
    }
    EXPECT_TRUE(body.finished);
    EXPECT_FALSE(body.unwound);
    EXPECT_EQ(ReadLog().find("kill thread"), std::string::npos);
}

TEST_F(ThreadTest, StopRightAfterStartIsNotLost)
{
    Body body;
    body.mode = Body::kUntilStop;
    body.startGate = false;  // the body has not reached SetRunning yet
    Thread t;
    ASSERT_EQ(t.Start(Entry, nullptr, &body), 0);
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        body.startGate = true;
    });
    // The stop is requested before SetRunning. The body, released 100 ms later, must still see it
    // rather than poll to its 3 s bound.
    t.Stop(Thread::kNoLimit);
    opener.join();
    // The body marks its end just after SetExited, which ends the stop's wait.
    EXPECT_TRUE(WaitFor([&] { return body.finished.load(); }));
    EXPECT_FALSE(body.timedOut) << "the body never saw the stop request";
    EXPECT_FALSE(t.IsRunning());
}

TEST_F(ThreadTest, WaitForExitLimitAndNoLimit)
{
    Body body;
    body.mode = Body::kUntilReleased;
    Thread t;
    StartRunning(t, body, StopCallback);
    auto start = Clock::now();
    // False because only the 200 ms limit ended the wait.
    EXPECT_FALSE(t.WaitForExit(200));
    // The body runs until released below: only the limit ended the wait.
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_TRUE(t.IsRunning());

    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        body.released = true;
    });
    EXPECT_TRUE(t.WaitForExit(Thread::kNoLimit));
    // finished is set after SetExited, so it may trail the end of the wait; hence the polling.
    EXPECT_TRUE(body.finished || WaitFor([&] { return body.finished.load(); }));
    releaser.join();
}

TEST_F(ThreadTest, NoCallbackWaitsThenCancels)
{
    Body body;
    body.mode = Body::kForever;
    Thread t;
    StartRunning(t, body, nullptr);
    t.Stop(100);
    EXPECT_FALSE(t.IsRunning());
    EXPECT_TRUE(WaitFor([&] { return body.unwound.load(); }));
    EXPECT_NE(ReadLog().find("WRN: kill thread"), std::string::npos);
}

TEST_F(ThreadTest, DestroyingLeavesNothingRunning)
{
    const int before = TaskCount();
    Body ended;
    ended.mode = Body::kUntilReleased;
    ended.released = true;
    Body stopped;
    stopped.mode = Body::kUntilStop;
    {
        // Both destructors end their threads. a has already finished, and b's body leaves through
        // the stop request. The task count then returns to its earlier value.
        Thread a, b;
        ASSERT_EQ(a.Start(Entry, StopCallback, &ended), 0);
        ASSERT_EQ(b.Start(Entry, nullptr, &stopped), 0);
        ASSERT_TRUE(WaitFor([&] { return ended.finished.load() && stopped.began.load(); }));
    }
    EXPECT_TRUE(stopped.finished);
    EXPECT_TRUE(WaitFor([&] { return TaskCount() == before; })) << TaskCount() << " vs " << before;
}

// A body that has said its end may still be leaving (its owner's library
// could be unloaded next): a reap without limit returns only once it is gone.
TEST_F(ThreadTest, ReapWithoutLimitWaitsForABodyStillLeaving)
{
    const int before = TaskCount();
    Body body;
    body.mode = Body::kUntilReleased;
    body.lingerMs = 400;
    Thread t;
    StartRunning(t, body, StopCallback);
    body.released = true;
    // WaitForExit ends at SetExited while the body still lingers 400 ms. finished stays false
    // until Reap has waited for the thread itself.
    ASSERT_TRUE(t.WaitForExit(5000));
    EXPECT_FALSE(body.finished);
    t.Reap(Thread::kNoLimit);
    EXPECT_TRUE(body.finished);
    EXPECT_EQ(TaskCount(), before);
}

// Cancelling a thread in the middle of logging must neither end the process
// nor leave a torn line behind.
TEST_F(ThreadTest, CancelWhileLoggingIsSafe)
{
    Body body;
    body.mode = Body::kLogForever;
    body.callbackResult = false;
    {
        Thread t;
        StartRunning(t, body, StopCallback);
        std::this_thread::sleep_for(50ms);
        t.Stop(50);
    }
    EXPECT_TRUE(body.unwound);
    std::string log = ReadLog();
    ASSERT_FALSE(log.empty());
    // A last character other than a newline would be a line cut off by the cancel.
    EXPECT_EQ(log.back(), '\n');
    std::istringstream lines(log);
    std::string line;
    // Each line must be a timestamped record or the exact dump of the sixteen bytes. An empty line
    // is allowed only right after a FUNC trace line or a dump line, so a torn record fails to
    // match.
    const std::regex record(R"(\d\d/\d\d \d\d:\d\d:\d\d \d{6} .*)");
    const std::regex dumpLine(
        R"(    30 31 32 33 34 35 36 37 - 38 39 61 62 63 64 65 66     0123456789abcdef)");
    bool afterTrace = false;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            EXPECT_TRUE(afterTrace) << "an empty line not after a trace or dump line";
            afterTrace = false;
            continue;
        }
        bool ok = std::regex_match(line, record) || std::regex_match(line, dumpLine);
        EXPECT_TRUE(ok) << line;
        afterTrace = line.find("FUNC ") != std::string::npos ||
                     line.find("0123456789abcdef") != std::string::npos;
    }
}

TEST(GetCurrentTimeSpec, OnlyClockOne)
{
    struct timespec ts = {0, 0};
    // Clock 1 fills ts with the current time, within 1 s of time() and in whole microseconds.
    // Clock 0 returns 0 and leaves ts unchanged.
    EXPECT_EQ(GetCurrentTimeSpec(1, &ts), 1);
    EXPECT_LE(std::llabs(static_cast<long long>(ts.tv_sec) - static_cast<long long>(time(nullptr))),
              1);
    EXPECT_GE(ts.tv_nsec, 0);
    EXPECT_LT(ts.tv_nsec, 1000000000L);
    EXPECT_EQ(ts.tv_nsec % 1000, 0);  // microsecond resolution
    struct timespec untouched = {5, 6};
    EXPECT_EQ(GetCurrentTimeSpec(0, &untouched), 0);
    EXPECT_EQ(untouched.tv_sec, 5);
    EXPECT_EQ(untouched.tv_nsec, 6);
}

TEST(ThreadStart, NoEntryIsRefused)
{
    Thread t;
    // A null entry is refused with 1, and no thread starts.
    EXPECT_EQ(t.Start(nullptr, nullptr, nullptr), 1);
    EXPECT_FALSE(t.IsRunning());
}

}  // namespace
