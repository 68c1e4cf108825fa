// The device monitor against the fake library: a wait that keeps failing
// never makes the thread spin, the monitor comes back when the library
// recovers, and quitting cancels the wait in the library and joins the
// thread before anything is torn down.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <chrono>
#include <future>
#include <string>
#include <QStandardItemModel>

#include "cmonitor.h"
#include "mainwindow.h"
#include "manager_test_support.h"
#include "token_session.h"

using manager_test::App;
using manager_test::Fake;
using manager_test::WaitFor;

namespace {

// The steady clock as the fake library stamps its waits.
uint64_t NowUs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

class Monitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        ASSERT_NE(fake().control, nullptr);
        fake().reset();
        TokenSession::instance().setLastEvent(0);
    }
    Fake& fake() { return Fake::At(); }
    bool InWait() { return fake().Stats().waiting == 1; }
};

TEST_F(Monitor, FailingWaitsBackOffAndTheMonitorRecovers)
{
    MainWindow w;
    ASSERT_TRUE(WaitFor([&] { return InWait(); }));
    const uint32_t before = fake().Stats().waits;
    ASSERT_GE(before, 1u);
    ASSERT_LE(before + 3, 16u);
    const uint64_t failedAt = NowUs();
    fake().Do("failall 0x0A000001");
    // The wait in progress fails, then each new one at once: the pause before
    // each next wait doubles from the first (100, 200, 400 ms), so the waits
    // never come back to back.
    ASSERT_TRUE(WaitFor([&] { return fake().Stats().waits >= before + 3; }, 20000));
    const FakeSkfStats st = fake().Stats();
    uint64_t previous = failedAt;
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const uint64_t began = st.waitStartUs[before + i];
        EXPECT_GE(began - previous, (uint64_t(cMonitor::kFirstBackoffMs) << i) * 1000);
        previous = began;
    }
    fake().reset();
    fake().Do("plug HV SLOT 1|A|SN1|Maker|1.0|ZRAPP|6|0");
    EXPECT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 1; }, 6000));
}

TEST_F(Monitor, ACancelledWaitIsNotRepeatedAtOnce)
{
    MainWindow w;
    ASSERT_TRUE(WaitFor([&] { return InWait(); }));
    const uint32_t before = fake().Stats().waits;
    // What the library answers to a wait after a cancel.
    // The wait in progress (counted already) ends with it.
    ASSERT_LT(before, 16u);
    const uint64_t failedAt = NowUs();
    fake().Do("fail 0x190");
    ASSERT_TRUE(WaitFor([&] { return fake().Stats().waits - before >= 1; }, 10000));
    EXPECT_GE(fake().Stats().waitStartUs[before] - failedAt,
              uint64_t(cMonitor::kFirstBackoffMs) * 1000)
        << "the next wait comes only after a pause";
}

TEST_F(Monitor, StoppingDuringAPauseNeedsNoCancel)
{
    MainWindow w;
    ASSERT_TRUE(WaitFor([&] { return InWait(); }));
    const uint32_t before = fake().Stats().waits;
    fake().Do("failall 0x0A000001");
    // Two failed waits: the monitor is in the pause after the second.
    ASSERT_TRUE(WaitFor([&] { return fake().Stats().waits >= before + 1; }, 10000));
    const uint32_t cancels = fake().Stats().cancels;
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(w.stopThreads());
    EXPECT_LT(t.elapsed(), 500);
    EXPECT_TRUE(w.deviceMonitor()->isFinished());
    EXPECT_LE(fake().Stats().cancels - cancels, 1u);
}

// Last: quitting asks the application to leave its event loop.
TEST_F(Monitor, QuittingCancelsTheWaitAndJoinsTheThread)
{
    MainWindow w;
    ASSERT_TRUE(WaitFor([&] { return InWait(); }));
    QElapsedTimer t;
    t.start();
    w.on_exitAppAction();
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_TRUE(w.deviceMonitor()->isFinished());
    const FakeSkfStats s = fake().Stats();
    EXPECT_GE(s.cancels, 1u);
    EXPECT_EQ(s.cancelledWaits, 1u) << "the wait was ended by the cancel, not left behind";
    EXPECT_EQ(s.waiting, 0u);
}

// The fake's waits as two monitors meet them (a window made before the last
// one is gone): a cancel ends only the waits in progress, each once, and
// leaves nothing behind for a later wait; an event reaches one wait while
// the other stays, and no wait is left blocked holding the fake's lock.
TEST_F(Monitor, TheFakesWaitsNeverTakeEachOthersWakeUps)
{
    ASSERT_EQ(TokenSession::instance().loadLibrary(), 0);
    const auto wait = [] {
        return std::async(std::launch::async, [] {
            char name[64] = {};
            ULONG length = sizeof name, event = 0;
            const ULONG rv = TokenSession::instance().waitForDevEvent(name, &length, &event);
            return rv == SAR_OK ? std::string(name) : "rv " + std::to_string(rv);
        });
    };
    const std::string cancelled = "rv " + std::to_string(0x190);
    const auto ready = [](std::future<std::string>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // One wait, cancelled twice before it wakes.
    std::future<std::string> first = wait();
    ASSERT_TRUE(WaitFor([&] { return InWait(); }));
    TokenSession::instance().cancelWaitForDevEvent();
    TokenSession::instance().cancelWaitForDevEvent();
    ASSERT_TRUE(WaitFor([&] { return ready(first); }));
    EXPECT_EQ(first.get(), cancelled);
    // Two later waits: neither is ended by those cancels.
    std::future<std::string> second = wait();
    std::future<std::string> third = wait();
    ASSERT_TRUE(WaitFor([&] { return fake().Stats().waiting == 2; }));
    fake().Do("plug HV SLOT 7|Seven|SN7|Maker|1.0||6|0");
    ASSERT_TRUE(WaitFor([&] { return ready(second) || ready(third); }));
    ASSERT_TRUE(WaitFor([&] { return fake().Stats().waiting == 1; }));
    std::future<std::string>& taken = ready(second) ? second : third;
    std::future<std::string>& left = ready(second) ? third : second;
    EXPECT_EQ(taken.get(), "HV SLOT 7");
    // The one left is still waiting, and the fake still answers.
    FakeSkfStats stats = fake().Stats();
    EXPECT_FALSE(ready(left));
    TokenSession::instance().cancelWaitForDevEvent();
    ASSERT_TRUE(WaitFor([&] { return ready(left); }));
    EXPECT_EQ(left.get(), cancelled);
    stats = fake().Stats();
    EXPECT_EQ(stats.waiting, 0u);
}

}  // namespace
