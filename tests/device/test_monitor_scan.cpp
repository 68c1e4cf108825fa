// The hot-plug monitor's scan thread against the token simulator (through the
// stand-in libusb-0.1): slots and events as tokens are plugged and unplugged, a
// refused token, the run-complete barrier, stopping a waiting monitor, and two
// processes of which one scans and the other takes over.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "message_logger.h"
#include "monitor_test_support.h"
#include "process_mutex.h"
#include "product_profile.h"
#include "sim_harness.h"
#include "sleeps_in.h"

using namespace monitor_test;

namespace {

const int kEventWaitMs = 5000;

std::string IpcName(const char* suffix) { return IpcObjectName(suffix); }

// As the engine's initialisation waits for the first scan: open the barrier,
// retrying while it does not exist yet, then take and give it back.
bool PassBarrier()
{
    CProcessMutex barrier;
    const std::string name = IpcName("hv_monitor_run_complete_mtx");
    int rc = 2;
    for (int i = 0; i < 5000 && (rc = barrier.Open(name.c_str())) == 2; ++i)
        usleep(1000);
    if (rc != 0 || barrier.Lock() != 0)
        return false;
    return barrier.Unlock() == 0;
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

// A first-family token plugged again by its id (a new link name); the id.
std::string Replug(devsim::Daemon& sim, const std::string& id)
{
    EXPECT_EQ(sim.Ctl({"plug", "--family", "15", "--serial", id}), 0);
    return id;
}

class MonitorScan : public MonitorTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(devsim::kOnStandIn) << "not running on the stand-in libusb-0.1";
        ASSERT_TRUE(sim.Up());
        MonitorTest::SetUp();
    }

    // The token's id; the simulator tells its link name.
    std::string Plug()
    {
        std::string id = sim.Plug();
        EXPECT_FALSE(id.empty());
        return id;
    }
    std::string Plug(const std::string& id) { return Replug(sim, id); }
    void Unplug(const std::string& id) { ASSERT_EQ(sim.Ctl({"unplug", id}), 0); }
    std::string Link(const std::string& id) { return sim.LinkName(id); }

    // The next event, after the count seen so far.
    Ev Next()
    {
        size_t want = seen + 1;
        EXPECT_TRUE(zr_test::WaitForMonitorEvents(want, kEventWaitMs)) << "no event " << want;
        std::vector<Ev> events = Events();
        if (events.size() < want)
            return Ev{};
        seen = want;
        return events[want - 1];
    }

    devsim::Daemon sim;
    size_t seen = 0;
};

}  // namespace

// With the log on, an empty bus is told by one warning that says where to
// look; nothing before it is marked as an error, for nothing is wrong.
TEST_F(MonitorScan, AnEmptyBusIsLoggedWithoutAnError)
{
    ASSERT_EQ(system("mkdir -p -m 0700 /tmp/.quenorlog/.zrbank"), 0);
    // The logger looks for a log it found off again after this long.
    std::this_thread::sleep_for(std::chrono::milliseconds(MessageLogger::kTurnedOnWithinMs));
    ASSERT_EQ(monitor->Start(), CKR_OK);
    ASSERT_TRUE(PassBarrier());
    std::ifstream in("/tmp/.quenorlog/.zrbank/Carvellon5300-ZR.log");
    std::vector<std::string> lines;
    bool told = false;
    for (std::string line; !told && std::getline(in, line);) {
        told = line.find("WRN: no token found on the USB bus") != std::string::npos;
        lines.push_back(line);
    }
    EXPECT_TRUE(told);
    for (const std::string& line : lines)
        EXPECT_EQ(line.find(" ERR: "), std::string::npos) << line;
    EXPECT_EQ(system("rm -rf /tmp/.quenorlog"), 0);
}

TEST_F(MonitorScan, FirstPassWithoutTokenLeavesSlotOneEmptyAndFreesTheBarrier)
{
    ASSERT_EQ(monitor->Start(), CKR_OK);
    ASSERT_TRUE(PassBarrier());
    EXPECT_EQ(Paths(), (decltype(Paths()){{1, ""}}));
    EXPECT_TRUE(Events().empty());
    EXPECT_FALSE(OtherProcessCanTake(IpcName("hv_monitor_start_mtx"))) << "the scanner holds it";
}

TEST_F(MonitorScan, ScanCollectsOnlyTheTwoDrivenFamiliesUnderTheirLinkNames)
{
    const uint16_t v = zr_settings::kUsbVendorId;
    FakeBus one("001");
    FakeBus two("002");
    one.bus()->next = two.bus();
    struct usb_device* a = one.Add("007", v, zr_settings::kUsbPidK5KKPWD_A);
    struct usb_device* b = two.Add("003", v, zr_settings::kUsbPidK5KKPWD_B);
    struct usb_device* c = two.Add("004", v, zr_settings::kUsbPid7100);
    for (uint16_t other :
         {zr_settings::kUsbPidK5KMRD, zr_settings::kUsbPidK5KMRDHid, zr_settings::kUsbPidK5KPLM,
          zr_settings::kUsbPid8200VT, zr_settings::kUsbPid8203, zr_settings::kUsbPid8203Auto,
          zr_settings::kUsbPid8200, zr_settings::kUsbPid7100QN11, zr_settings::kUsbPid7101})
        one.Add("010", v, other);
    one.Add("011", static_cast<uint16_t>(v ^ 0x0100), zr_settings::kUsbPid7100);

    // Only a running scan collects: before the start the walk stops at once.
    ScannedDevices devices;
    EXPECT_FALSE(monitor->CollectDevices(one.bus(), devices));
    EXPECT_TRUE(devices.empty());

    ASSERT_EQ(monitor->Start(), CKR_OK);
    ASSERT_TRUE(PassBarrier());
    EXPECT_TRUE(monitor->CollectDevices(one.bus(), devices));
    ScannedDevices want = {{"007:001", CMonitor::GetDeviceType(a)},
                           {"003:002", CMonitor::GetDeviceType(b)},
                           {"004:002", CMonitor::GetDeviceType(c)}};
    EXPECT_EQ(devices, want);
}

TEST_F(MonitorScan, SlotsAndEventsFollowPlugsAndUnplugsInOrder)
{
    ASSERT_EQ(monitor->Start(), CKR_OK);
    ASSERT_TRUE(PassBarrier());

    std::string a = Plug();
    std::string la = Link(a);
    EXPECT_TRUE(std::regex_match(la, std::regex("[0-9]{3}:001"))) << la;
    EXPECT_EQ(Next(), Inserted(1, la));
    std::string b = Plug();
    std::string lb = Link(b);
    EXPECT_EQ(Next(), Inserted(2, lb));

    Unplug(a);
    EXPECT_EQ(Next(), Removed(1, la));
    EXPECT_EQ(Paths(), (decltype(Paths()){{1, ""}, {2, lb}}));

    std::string c = Plug();
    std::string lc = Link(c);
    EXPECT_EQ(Next(), Inserted(1, lc)) << "the emptied slot is reused";

    // Plugged again, a token has a new link name and takes the free slot.
    Unplug(b);
    EXPECT_EQ(Next(), Removed(2, lb));
    Plug(a);
    std::string la2 = Link(a);
    EXPECT_NE(la2, la);
    EXPECT_EQ(Next(), Inserted(2, la2));

    Unplug(c);
    Unplug(a);
    std::vector<Ev> last = {Next(), Next()};
    EXPECT_EQ(last, (std::vector<Ev>{Removed(1, lc), Removed(2, la2)}));
    EXPECT_EQ(Paths(), (decltype(Paths()){{1, ""}, {2, ""}}));
    EXPECT_EQ(Events().size(), seen) << "no other event";
}

TEST_F(MonitorScan, ARefusedTokenIsBoundOnceWhileItStaysPlugged)
{
    CMonitor* m = monitor.get();
    std::mutex lock;
    std::string refused;  // the engine refuses the first token it is given
    int refusals = 0;
    StopMonitorOnExit stop(monitor.get());
    zr_test::SetMonitorEventHook([&](void*, HV_SLOT_EVENT& e) -> CK_RV {
        std::lock_guard<std::mutex> hold(lock);
        if (e.event == HV_EVENT_TOKEN_INSERTED && refused.empty())
            refused = e.devicePath;
        if (e.event == HV_EVENT_TOKEN_INSERTED && e.devicePath == refused) {
            ++refusals;
            m->SetDevicePresent(e.devicePath, 0, e.slotId);
            return CKR_GENERAL_ERROR;
        }
        return CKR_OK;
    });
    ASSERT_EQ(monitor->Start(), CKR_OK);
    ASSERT_TRUE(PassBarrier());

    std::string a = Plug();
    std::string la = Link(a);
    EXPECT_EQ(Next(), Inserted(1, la));
    // Each later event is a later pass that saw the refused token too.
    std::string b = Plug();
    std::string lb = Link(b);
    EXPECT_EQ(Next(), Inserted(1, lb)) << "the refusal emptied slot 1 without a removal";
    std::string c = Plug();
    std::string lc = Link(c);
    EXPECT_EQ(Next(), Inserted(2, lc));
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(refused, la);
        EXPECT_EQ(refusals, 1);
    }

    // Unplugged: forgotten without an event (the next event is the other
    // token's removal); plugged again: bound again.
    Unplug(a);
    Unplug(b);
    EXPECT_EQ(Next(), Removed(1, lb));
    Plug(a);
    EXPECT_EQ(Next(), Inserted(1, Link(a)));
    Unplug(a);
    Unplug(c);
}

TEST_F(MonitorScan, TheBarrierHoldsAWaiterUntilTheFirstScanEnds)
{
    // The first pass is held inside the slot manager's callback.
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    StopMonitorOnExit stop(monitor.get());
    zr_test::SetMonitorEventHook([&](void*, HV_SLOT_EVENT&) -> CK_RV {
        std::unique_lock<std::mutex> hold(lock);
        cv.wait(hold, [&] { return open; });
        return CKR_OK;
    });
    std::string a = Plug();

    // The waiter looks for the barrier before the scanner exists, so that it
    // would find a barrier created free before being taken.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t waiter = fork();
    if (waiter == 0) {
        close(fds[0]);
        char c = PassBarrier() ? 'P' : 'F';
        _exit(write(fds[1], &c, 1) == 1 ? 0 : 1);
    }
    close(fds[1]);
    ASSERT_EQ(monitor->Start(), CKR_OK);
    ASSERT_TRUE(zr_test::WaitForMonitorEvents(1, kEventWaitMs));

    // The waiter has found the barrier and sleeps on it.
    EXPECT_TRUE(zr_test::SleepsIn(waiter, {SYS_semop, SYS_semtimedop}))
        << "the waiter never waited at the barrier";
    struct pollfd p = {fds[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the waiter passed during the first scan";
    {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
    }
    cv.notify_all();
    char c = 0;
    ASSERT_EQ(poll(&p, 1, kEventWaitMs), 1);
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'P');
    close(fds[0]);
    int status = 0;
    waitpid(waiter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Unplug(a);
}

TEST_F(MonitorScan, StopWhileWaitingForTheStartMutexEndsTheWaitWithoutScanning)
{
    // Another scanner holds the start mutex.
    const std::string start = IpcName("hv_monitor_start_mtx");
    CProcessMutex other;
    ASSERT_EQ(other.OpenOrCreate(start.c_str()), 0);
    ASSERT_EQ(other.Lock(), 0);
    std::string a = Plug();

    ASSERT_EQ(monitor->Start(), CKR_OK);
    EXPECT_TRUE(devsim::PollUntil([this] { return monitor->StartMutexRefusals() > 0; }))
        << "the scan thread never found the start mutex held";
    auto before = std::chrono::steady_clock::now();
    monitor->Stop();
    // The other scanner never leaves while the stop runs; a stop waiting
    // for it would take the stop's own limit of minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60))
        << "the stop does not wait for the other scanner";

    // It never scanned and never created the barrier, and after the other
    // scanner leaves nobody holds the start mutex.
    CProcessMutex barrier;
    EXPECT_EQ(barrier.Open(IpcName("hv_monitor_run_complete_mtx").c_str()), 2);
    ASSERT_EQ(other.Unlock(), 0);
    EXPECT_TRUE(OtherProcessCanTake(start));
    // Stop returns once the thread has left its body: a scan it made would
    // already be among the events.
    EXPECT_TRUE(Events().empty());
    Unplug(a);
}

namespace {

// A monitor in a process of its own. It reports every event as a line
// "pid code slot type path" on the shared events pipe, and takes commands
// on its own pipe: "U path slot type" records a device in its table as a
// notification from another process would (answered "A pid").
class MonitorProcess {
public:
    explicit MonitorProcess(int eventsFd)
    {
        int cmd[2];
        if (pipe(cmd) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(cmd[1]);
            _exit(Run(cmd[0], eventsFd));
        }
        close(cmd[0]);
        m_cmd = cmd[1];
    }
    ~MonitorProcess()
    {
        if (m_cmd != -1)
            close(m_cmd);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    void Send(const std::string& line) { (void)!write(m_cmd, line.data(), line.size()); }
    // Closing the command pipe stops the monitor; the exit status.
    int Finish()
    {
        close(m_cmd);
        m_cmd = -1;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Kill()
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    static int Run(int cmdFd, int eventsFd)
    {
        zr_test::ResetDeviceDoubles();
        zr_test::SetMonitorEventHook([eventsFd](void*, HV_SLOT_EVENT& e) -> CK_RV {
            char line[256];
            int n = snprintf(line, sizeof line, "%d %u %u %u %s\n", static_cast<int>(getpid()),
                             e.event, e.slotId, e.deviceType, e.devicePath.c_str());
            return write(eventsFd, line, n) == n ? CKR_OK : CKR_GENERAL_ERROR;
        });
        CMonitor m;
        if (m.Init(&zr_test::RecordMonitorEvent, nullptr) != CKR_OK || m.Start() != CKR_OK)
            return 3;
        FILE* in = fdopen(cmdFd, "r");
        char buf[256];
        while (in && fgets(buf, sizeof buf, in)) {
            char path[128];
            unsigned long slot = 0;
            unsigned long type = 0;
            if (sscanf(buf, "U %127s %lu %lu", path, &slot, &type) == 3) {
                m.UpdateSlotDevice(path, HV_EVENT_TOKEN_INSERTED, slot, type);
                char ack[32];
                int n = snprintf(ack, sizeof ack, "A %d\n", static_cast<int>(getpid()));
                (void)!write(eventsFd, ack, n);
            }
        }
        m.Stop();
        return 0;
    }

    pid_t m_pid = -1;
    int m_cmd = -1;
};

// Lines from a pipe, with a time limit per line.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}
    // "" when no whole line came in time.
    std::string Next(int timeoutMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return line;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            struct pollfd p = {m_fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) != 1)
                return "";
            char chunk[256];
            ssize_t n = read(m_fd, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            m_buf.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int m_fd;
    std::string m_buf;
};

std::string EventLine(pid_t pid, uint32_t code, uint32_t slot, uint32_t type,
                      const std::string& path)
{
    return std::to_string(pid) + " " + std::to_string(code) + " " + std::to_string(slot) + " " +
           std::to_string(type) + " " + path;
}

}  // namespace

TEST(MonitorProcesses, OneProcessScansAndAnotherTakesOverWhenItIsKilled)
{
    ASSERT_TRUE(devsim::kOnStandIn) << "not running on the stand-in libusb-0.1";
    devsim::Daemon sim;
    ASSERT_TRUE(sim.Up());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    LineReader events(fds[0]);
    MonitorProcess first(fds[1]);
    MonitorProcess second(fds[1]);
    close(fds[1]);

    std::string a = sim.Plug();
    std::string pathA = sim.LinkName(a);
    std::string line = events.Next(kEventWaitMs);
    ASSERT_FALSE(line.empty()) << "no process reported the token";
    pid_t scanner = static_cast<pid_t>(std::stol(line));
    ASSERT_TRUE(scanner == first.pid() || scanner == second.pid()) << line;
    EXPECT_EQ(line, EventLine(scanner, 1, 1, 15, pathA));
    EXPECT_EQ(events.Next(4 * CMonitor::kPassPauseMs), "") << "only one process scans";

    MonitorProcess& dying = scanner == first.pid() ? first : second;
    MonitorProcess& heir = scanner == first.pid() ? second : first;
    // The heir learns of the token as the slot manager's notification would tell it.
    heir.Send("U " + pathA + " 1 15\n");
    ASSERT_EQ(events.Next(kEventWaitMs), "A " + std::to_string(heir.pid()));

    dying.Kill();
    // The heir's first pass raises nothing for the token its table holds; a
    // new token takes the next slot, and the first one's removal is seen.
    std::string b = sim.Plug();
    line = events.Next(kEventWaitMs);
    ASSERT_FALSE(line.empty()) << "the other process did not take over";
    EXPECT_EQ(line, EventLine(heir.pid(), 1, 2, 15, sim.LinkName(b)));
    ASSERT_EQ(sim.Ctl({"unplug", a}), 0);
    EXPECT_EQ(events.Next(kEventWaitMs), EventLine(heir.pid(), 2, 1, 0, pathA));

    EXPECT_EQ(heir.Finish(), 0);
    close(fds[0]);
}

TEST_F(MonitorScan, GetAtrOpensAndReleasesTheDeviceByItsType)
{
    std::string a = Plug();
    usb_find_busses();
    usb_find_devices();
    std::vector<struct usb_device*> tokens;
    for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
        for (struct usb_device* d = bus->devices; d; d = d->next)
            tokens.push_back(d);
    ASSERT_EQ(tokens.size(), 1u);
    ASSERT_EQ(monitor_test::Link(tokens[0]), Link(a));
    unsigned char atr[64];
    CK_ULONG len = sizeof atr;
    EXPECT_EQ(monitor->GetAtr(nullptr, atr, &len), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(monitor->GetAtr(tokens[0], atr, &len), CKR_OK) << "type 15: no exchange";
    EXPECT_EQ(len, sizeof atr);

    // The same device taken for other models: a model without an answer is
    // refused; the one that answers over the transport fails on a token that
    // does not speak that exchange. Each time the device is let go again.
    struct usb_device other = *tokens[0];
    other.descriptor.idProduct = 0x0001;
    EXPECT_EQ(monitor->GetAtr(&other, atr, &len), CKR_GENERAL_ERROR);
    other.descriptor.idProduct = zr_settings::kUsbPid8203Auto;
    EXPECT_EQ(monitor->GetAtr(&other, atr, &len), CKR_DEVICE_ERROR);
    EXPECT_EQ(monitor->GetAtr(tokens[0], atr, &len), CKR_OK);
    Unplug(a);
}
