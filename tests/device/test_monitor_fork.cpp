// The hot-plug monitor and a fork: a forked child has none of its parent's
// scan threads, so its copy of the monitor stops and goes at once, without
// signalling or waiting for them; the parent's monitor scans on and keeps the
// start mutex.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "monitor_test_support.h"
#include "process_mutex.h"
#include "product_profile.h"
#include "sim_harness.h"

using namespace monitor_test;

// A forked child's leak check sees its parent's threads without their stacks
// and reports what only they hold; the test program's own check covers the rest.
static const pid_t kTestProgramPid = getpid();
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off()
{
    return getpid() != kTestProgramPid;
}

namespace {

// A child ends in milliseconds; the bound only tells an end from a hang.
const int kExitLimitMs = 5000;
const int kEventWaitMs = 5000;

// The child's exit status once it has ended; -1 when it was still running at
// the limit (it is killed then).
int WaitChild(pid_t pid, int limitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        usleep(5000);
    }
}

// Whether a lock object of another process can take the named lock at once.
bool OtherProcessCanTake(const std::string& name)
{
    pid_t pid = fork();
    if (pid == 0) {
        CProcessMutex m;
        _exit(m.Open(name.c_str()) == 0 && m.TryLock() == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class MonitorFork : public MonitorTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(devsim::kOnStandIn) << "not running on the stand-in libusb-0.1";
        ASSERT_TRUE(sim.Up());
        MonitorTest::SetUp();
    }

    devsim::Daemon sim;
};

}  // namespace

TEST_F(MonitorFork, AChildsCopyStopsAtOnceAndTheParentScansOn)
{
    ASSERT_EQ(monitor->Start(), CKR_OK);
    const std::string a = sim.Plug();
    ASSERT_TRUE(zr_test::WaitForMonitorEvents(1, kEventWaitMs));
    EXPECT_EQ(Events()[0], Inserted(1, sim.LinkName(a)));

    // Stopped, then destroyed, as a child's exit work would; then exit().
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        monitor->Stop();
        monitor.reset();
        exit(0);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitChild(pid, kExitLimitMs), 0) << "the child waited for the parent's thread";

    const std::string b = sim.Plug();
    ASSERT_TRUE(zr_test::WaitForMonitorEvents(2, kEventWaitMs)) << "the parent's scan stopped";
    EXPECT_EQ(Events()[1], Inserted(2, sim.LinkName(b)));
    const std::string start = IpcObjectName("hv_monitor_start_mtx");
    EXPECT_FALSE(OtherProcessCanTake(start)) << "the parent still scans";
    ASSERT_EQ(sim.Ctl({"unplug", a}), 0);
    ASSERT_EQ(sim.Ctl({"unplug", b}), 0);
}
