// Start-up and single instance: the per-user pipe and mark, a later start's
// request that never blocks, pipes that are not ours refused, the listener
// raising the window, and the real program's background process (standard
// descriptors on /dev/null, mask 077, SIGCHLD not ignored) with a second
// start that ends and leaves one manager.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QElapsedTimer>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "mainwindow.h"
#include "manager_main.h"
#include "manager_test_support.h"
#include "mylisten.h"
#include "runtime_dir.h"

using manager_test::App;
using manager_test::Fake;
using manager_test::ProcessesOf;
using manager_test::Spawn;
using manager_test::WaitChild;
using manager_test::WaitFor;

namespace {

TEST(Instance, NamesLieInTheUsersRuntimeDirectory)
{
    const std::string dir = UserRuntimeDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(managerShowFifoPath(), dir + "/carvellon5300-SKFMgr-ZR-QN");
    EXPECT_EQ(managerInstanceKey(), "SZ8650g4r6-4o6v-09st-0a20-8dk696255jey");
}

TEST(Instance, OneManagerHoldsTheMarkAndAnEndedOneLeavesItFree)
{
    std::string why;
    int first = -1, second = -1;
    EXPECT_EQ(acquireManagerInstance(&first, &why), kInstanceTaken);
    EXPECT_EQ(acquireManagerInstance(&second, &why), kInstanceRunning);
    EXPECT_TRUE(why.empty()) << why;
    close(first);
    // A manager that ended without letting go.
    const pid_t child = fork();
    if (child == 0) {
        int mark = -1;
        std::string childWhy;
        _exit(acquireManagerInstance(&mark, &childWhy) == kInstanceTaken ? 0 : 1);
    }
    ASSERT_EQ(WaitChild(child, 5000), 0);
    int next = -1, another = -1;
    EXPECT_EQ(acquireManagerInstance(&next, &why), kInstanceTaken);
    EXPECT_EQ(acquireManagerInstance(&another, &why), kInstanceRunning);
    close(next);
}

TEST(Instance, ARequestWithoutAReaderDoesNotBlock)
{
    const std::string path = managerShowFifoPath();
    unlink(path.c_str());
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(sendShowRequest(300));
    EXPECT_GE(t.elapsed(), 280);
    EXPECT_LT(t.elapsed(), 1500);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Instance, APipeThatIsNotOursIsRefused)
{
    const std::string path = managerShowFifoPath();
    const char* target = "/tmp/someone-elses-pipe";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a regular file",
         [&] {
             std::ofstream(path) << "x";
             chmod(path.c_str(), 0600);
         }},
        {"a link to a private pipe", [&] { EXPECT_EQ(symlink(target, path.c_str()), 0); }},
        {"a pipe others may write",
         [&] {
             mkfifo(path.c_str(), 0600);
             chmod(path.c_str(), 0666);
         }},
        {"a directory", [&] { mkdir(path.c_str(), 0700); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(target);
        ASSERT_EQ(mkfifo(target, 0600), 0);
        // A reader on the link's target: a followed link would reach it.
        const int reader = open(target, O_RDONLY | O_NONBLOCK);
        ASSERT_NE(reader, -1);
        rmdir(path.c_str());
        unlink(path.c_str());
        c.make();
        EXPECT_FALSE(sendShowRequest(100));
        char buf[8];
        EXPECT_LE(read(reader, buf, sizeof buf), 0) << "nothing reached the target";
        close(reader);
        rmdir(path.c_str());
        unlink(path.c_str());
    }
}

// The bytes written to a pipe that its reader has not taken yet.
int Unread(int fd)
{
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

class Raise : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        ASSERT_NE(Fake::At().control, nullptr);
        Fake::At().reset();
    }
};

TEST_F(Raise, ALaterStartsRequestShowsTheWindow)
{
    MainWindow w;
    EXPECT_FALSE(w.isVisible());
    struct stat st;
    ASSERT_EQ(lstat(managerShowFifoPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const pid_t later = fork();
    if (later == 0)
        _exit(sendShowRequest(kShowRequestWaitMs) ? 0 : 1);
    EXPECT_TRUE(WaitFor([&] { return w.isVisible(); }));
    EXPECT_EQ(WaitChild(later, 5000), 0);
}

TEST_F(Raise, TwoRequestsInOneReadRaiseNothing)
{
    MainWindow w;
    // The listener holds the pipe open; a writer finds it at once.
    int fd = -1;
    ASSERT_TRUE(WaitFor(
        [&] { return (fd = open(managerShowFifoPath().c_str(), O_WRONLY | O_NONBLOCK)) != -1; }));
    ASSERT_EQ(write(fd, "showshow", 8), 8);
    // The listener has read them, then a byte that is no request: having
    // read that, it is done with the pair, and whatever it made of them is
    // among the events posted to this thread.
    ASSERT_TRUE(WaitFor([&] { return Unread(fd) == 0; }));
    ASSERT_EQ(write(fd, "x", 1), 1);
    ASSERT_TRUE(WaitFor([&] { return Unread(fd) == 0; }));
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(w.isVisible());
    ASSERT_EQ(write(fd, "show", 4), 4);
    EXPECT_TRUE(WaitFor([&] { return w.isVisible(); }));
    close(fd);
}

// The fields of /proc/<pid>/status.
std::string StatusField(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) {
            const size_t v = line.find_first_not_of(" \t", name.size() + 1);
            return v == std::string::npos ? std::string() : line.substr(v);
        }
    return std::string();
}

std::string LinkOf(const std::string& path)
{
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

TEST(RealProgram, RunsInTheBackgroundAndASecondStartEnds)
{
    ASSERT_TRUE(ProcessesOf(UKEYMGR_BIN).empty());
    unlink(managerShowFifoPath().c_str());
    const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
    // The start returns at once: the manager lives on in the background.
    EXPECT_EQ(WaitChild(Spawn({UKEYMGR_BIN}, env), 5000), 0);
    std::vector<pid_t> managers;
    ASSERT_TRUE(WaitFor(
        [&] {
            managers = ProcessesOf(UKEYMGR_BIN);
            struct stat st;
            return managers.size() == 1 && lstat(managerShowFifoPath().c_str(), &st) == 0;
        },
        10000));
    const pid_t daemon = managers[0];
    const std::string proc = "/proc/" + std::to_string(daemon);
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(LinkOf(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
    EXPECT_EQ(StatusField(daemon, "Umask"), "0077");
    const unsigned long long ignored = std::stoull(StatusField(daemon, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGCHLD - 1)), 0ull) << "SIGCHLD is not ignored";
    EXPECT_NE(ignored & (1ull << (SIGHUP - 1)), 0ull);
    EXPECT_EQ(LinkOf(proc + "/cwd"), "/");
    EXPECT_NE(getsid(daemon), getsid(0));

    // A second start hands its request over and ends with 1, in the
    // foreground; one manager remains.
    EXPECT_EQ(WaitChild(Spawn({UKEYMGR_BIN}, env), 5000), 1);
    // Whatever the second start wrote has been taken: the manager's listener
    // holds the pipe and has read it empty.
    const int fd = open(managerShowFifoPath().c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_NE(fd, -1) << "the manager holds its pipe open";
    EXPECT_TRUE(WaitFor([&] { return Unread(fd) == 0; }, 10000));
    close(fd);
    EXPECT_TRUE(
        WaitFor([&] { return ProcessesOf(UKEYMGR_BIN) == std::vector<pid_t>{daemon}; }, 10000));
    kill(daemon, SIGKILL);
    // Gone before the next test looks for managers.
    EXPECT_TRUE(WaitFor([] { return ProcessesOf(UKEYMGR_BIN).empty(); }, 10000));
}

TEST(RealProgram, NoDisplayEndsTheStartLoudlyInTheForeground)
{
    ASSERT_TRUE(ProcessesOf(UKEYMGR_BIN).empty());
    const std::string err = "/tmp/ukeymgr-start.err";
    for (const char* display : {"DISPLAY=", "DISPLAY=:97"}) {
        SCOPED_TRACE(display);
        const std::vector<std::string> env = {"QT_QPA_PLATFORM=xcb", display};
        EXPECT_EQ(WaitChild(Spawn({"/bin/sh", "-c", std::string(UKEYMGR_BIN) + " show 2>" + err},
                                  env),
                            10000),
                  kExitNoDisplay);
        std::ifstream in(err);
        const std::string said((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(said.rfind("ukeymgr: cannot show its window: no display can be opened\n", 0),
                  0u)
            << "the manager's own line comes first: " << said;
        // Qt's reasons follow; not its advice to reinstall the program.
        EXPECT_EQ(said.find("Reinstalling"), std::string::npos) << said;
        // Nothing went to the background.
        EXPECT_TRUE(ProcessesOf(UKEYMGR_BIN).empty());
    }
    unlink(err.c_str());
}

TEST(RealProgram, AMarkThatCannotBeHadEndsTheStartLoudlyInTheForeground)
{
    ASSERT_TRUE(ProcessesOf(UKEYMGR_BIN).empty());
    // The mark's file open to others: refused, so no instance can be had.
    const std::string mark = UserRuntimePath(managerInstanceKey().c_str());
    unlink(mark.c_str());
    ASSERT_EQ(mkfifo(mark.c_str(), 0600), 0);
    const std::string err = "/tmp/ukeymgr-start.err";
    const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
    EXPECT_EQ(WaitChild(Spawn({"/bin/sh", "-c", std::string(UKEYMGR_BIN) + " 2>" + err}, env), 5000),
              kExitNoInstance);
    std::ifstream in(err);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("cannot start its single instance"), std::string::npos) << said;
    EXPECT_NE(said.find(mark), std::string::npos) << said;
    // Nothing went to the background.
    EXPECT_TRUE(ProcessesOf(UKEYMGR_BIN).empty());
    unlink(mark.c_str());
    unlink(err.c_str());
}

}  // namespace

namespace {

TEST(Version, TextAndNoticeFromTheBuildDate)
{
    struct Case {
        const char* date;
        const char* time;
        const char* version;
        int year;
    };
    const Case cases[] = {
        {"Dec 14 2026", "11:38:05", "1.0.26.12141138", 26},
        {"Jan  4 2031", "09:05:59", "1.0.31.01040905", 31},
        {"Sep 30 2009", "23:59:00", "1.0.09.09302359", 9},
        {"Foo  1 2026", "00:00:00", "1.0.26.13010000", 26},  // no month of the twelve: 13
    };
    for (const Case& c : cases) {
        char version[MainWindow::kVersionTextSize];
        char notice[MainWindow::kAboutTextSize];
        memset(version, 'x', sizeof version);
        memset(notice, 'x', sizeof notice);
        EXPECT_EQ(buildVersionText(version, notice, c.date, c.time), 0);
        EXPECT_STREQ(version, c.version) << c.date;
        char year[8];
        snprintf(year, sizeof year, "20%02d", c.year);
        EXPECT_NE(std::string(notice).find(year), std::string::npos) << notice;
        EXPECT_LT(strlen(notice), sizeof notice);
    }
}

}  // namespace
