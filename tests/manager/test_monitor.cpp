// The device monitor against the fake library: a wait that keeps failing
// never makes the thread spin, the monitor comes back when the library
// recovers, and quitting cancels the wait in the library and joins the
// thread before anything is torn down.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QStandardItemModel>

#include "cmonitor.h"
#include "mainwindow.h"
#include "manager_test_support.h"
#include "token_session.h"

using manager_test::App;
using manager_test::Fake;
using manager_test::WaitFor;

namespace {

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
    fake().Do("failall 0x0A000001");
    QTest::qWait(1500);
    // 100 + 200 + 400 + 800 ms of pauses: a handful of calls, not thousands.
    const uint32_t calls = fake().Stats().waits - before;
    EXPECT_GE(calls, 3u);
    EXPECT_LE(calls, 7u);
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
    QElapsedTimer t;
    t.start();
    fake().Do("fail 0x190");
    QTest::qWait(50);
    EXPECT_EQ(fake().Stats().waits - before, 0u) << "the next wait comes only after a pause";
    EXPECT_TRUE(WaitFor([&] { return fake().Stats().waits - before == 1; }, 1000));
    EXPECT_GE(t.elapsed(), cMonitor::kFirstBackoffMs);
}

TEST_F(Monitor, StoppingDuringAPauseNeedsNoCancel)
{
    MainWindow w;
    ASSERT_TRUE(WaitFor([&] { return InWait(); }));
    fake().Do("failall 0x0A000001");
    QTest::qWait(400);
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

}  // namespace
