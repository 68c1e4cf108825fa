// Every window of the real program closed from outside, as a window manager's
// close does it: the library hears an answer where it waits for one, the run
// ends, and the single-instance mark goes with it. The screens stay while the
// library can still end them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "prompt_protocol.h"
#include "showui_test_support.h"

using showui_test::MarkAttachCounts;
using showui_test::Spawn;
using showui_test::WaitChild;

namespace {

const char kReport[] = "/tmp/close_probe_report";

std::string WaitForReport(const std::string& want)
{
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        text = showui_test::FileText(kReport);
        if (text.find(want) != std::string::npos)
            break;
        usleep(10000);
    }
    return text;
}

// Status of the probe; one still running after ms is killed (-1000).
int EndOf(pid_t probe, int ms)
{
    const int status = WaitChild(probe, ms);
    if (status == -1000) {
        kill(probe, SIGKILL);
        WaitChild(probe, 5000);
    }
    return status;
}

pid_t StartProbe(int slot, int code)
{
    unlink(kReport);
    return Spawn({SHOWUI_CLOSE_PROBE, std::to_string(slot), std::to_string(code)},
                 {"QT_QPA_PLATFORM=offscreen"});
}

// A run that comes up: it takes the mark and stays; then it is stopped.
void ExpectUpThenStop(pid_t run)
{
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
        up = MarkAttachCounts() == std::vector<int>{1};
        if (!up)
            usleep(10000);
    }
    EXPECT_TRUE(up);
    EXPECT_EQ(WaitChild(run, 0), -1000);
    kill(run, SIGKILL);
    WaitChild(run, 5000);
}

}  // namespace

TEST(WindowClose, DialogsAndNoticesEndTheRunWithTheirAnswer)
{
    const struct {
        int code;
        const char* reply;
        int status;
    } cases[] = {
        {2052, "close", 0}, {2053, "close", 0}, {2059, "close", 0},  // PIN dialogs: cancel
        {3, "", 0},         {2048, "", 0},      {12, "", 0},         // notices
        {2058, "", 255},                                             // file chooser: nothing chosen
    };
    for (const auto& c : cases) {
        const int reader = showui_test::OpenReplyReader(PromptReplyFifoPath(4));
        ASSERT_GE(reader, 0);
        const pid_t probe = StartProbe(4, c.code);
        EXPECT_EQ(EndOf(probe, 10000), c.status) << c.code;
        EXPECT_EQ(showui_test::ReadAll(reader), c.reply) << c.code;
        EXPECT_EQ(showui_test::FileText(kReport).substr(0, 8), "closing\n") << c.code;
        EXPECT_EQ(MarkAttachCounts(), std::vector<int>{}) << c.code;  // the mark is gone
        close(reader);
        unlink(PromptReplyFifoPath(4).c_str());
    }
}

TEST(WindowClose, ScreensStayUntilTheLibraryEndsThem)
{
    for (int code : {2054, 2056, 2057}) {
        unlink(PromptCloseFifoPath().c_str());
        const pid_t probe = StartProbe(0, code);
        const std::string tenTimes = [] {
            std::string s;
            for (int i = 0; i < 10; ++i)
                s += "closing\nrefused\n";
            return s;
        }();
        EXPECT_EQ(WaitForReport(tenTimes), tenTimes) << code;
        EXPECT_EQ(WaitChild(probe, 300), -1000) << code;  // still up
        EXPECT_EQ(MarkAttachCounts(), std::vector<int>{1}) << code;

        int fd = -1;
        for (int i = 0; i < 500 && fd < 0; ++i) {
            fd = open(PromptCloseFifoPath().c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                usleep(10000);
        }
        ASSERT_GE(fd, 0) << code;
        ASSERT_EQ(write(fd, "close", 6), 6);
        close(fd);
        EXPECT_EQ(EndOf(probe, 5000), 0) << code;
        EXPECT_EQ(MarkAttachCounts(), std::vector<int>{}) << code;
    }
}

TEST(WindowClose, AScreenWhoseStarterIsGoneGoes)
{
    // The program that started the screen ends without writing "close" (the
    // library's process crashed): nothing could end the screen any more, and
    // it would keep every later prompt from starting, so the run ends.
    unlink(PromptCloseFifoPath().c_str());
    unlink(kReport);
    int ids[2];
    ASSERT_EQ(pipe(ids), 0);
    const pid_t starter = fork();
    if (starter == 0) {
        const pid_t probe = Spawn({SHOWUI_CLOSE_PROBE, "0", "2057"}, {"QT_QPA_PLATFORM=offscreen"});
        if (write(ids[1], &probe, sizeof probe) != sizeof probe)
            _exit(1);
        // Gone once the screen has refused a close while its starter lived.
        _exit(WaitForReport("refused").find("refused") == std::string::npos);
    }
    pid_t probe = -1;
    ASSERT_EQ(read(ids[0], &probe, sizeof probe), static_cast<ssize_t>(sizeof probe));
    close(ids[0]);
    close(ids[1]);
    EXPECT_EQ(WaitChild(starter, 5000), 0);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = kill(probe, 0) != 0;  // reaped by the namespace's first process
        if (!gone)
            usleep(10000);
    }
    EXPECT_TRUE(gone);
    // Refused while the starter lived; gone soon after, well before the
    // probe's ten tries were over.
    const std::string report = showui_test::FileText(kReport);
    EXPECT_EQ(report.compare(0, 16, "closing\nrefused\n"), 0) << report;
    size_t refusals = 0;
    for (size_t at = report.find("refused"); at != std::string::npos;
         at = report.find("refused", at + 1))
        ++refusals;
    EXPECT_LT(refusals, 10u) << report;
    EXPECT_EQ(MarkAttachCounts(), std::vector<int>{});
    if (!gone)
        kill(probe, SIGKILL);
    unlink(PromptCloseFifoPath().c_str());
}

TEST(WindowClose, AScreenNothingCanEndGoesWhenClosed)
{
    // A base pipe that is not ours is never watched: nothing could end the
    // screen but the user, so the close ends the run.
    for (int code : {2054, 2056, 2057}) {
        unlink(PromptCloseFifoPath().c_str());
        ASSERT_EQ(mkfifo(PromptCloseFifoPath().c_str(), 0600), 0);
        chmod(PromptCloseFifoPath().c_str(), 0606);
        const pid_t probe = StartProbe(0, code);
        EXPECT_EQ(EndOf(probe, 10000), 0) << code;
        EXPECT_EQ(showui_test::FileText(kReport).substr(0, 8), "closing\n") << code;
        EXPECT_EQ(MarkAttachCounts(), std::vector<int>{}) << code;
    }
    unlink(PromptCloseFifoPath().c_str());
}

TEST(WindowClose, ADialogWhoseCallerWasKilledGoes)
{
    // The program that asked for the PIN is killed while its dialog (or a
    // notice) is up: nobody reads what would be typed, and the run would
    // keep every later prompt from starting. It ends within a few seconds,
    // and answers nothing on the pipe another caller may read next.
    for (int code : {2052, 2059, 3}) {
        const int reader = showui_test::OpenReplyReader(PromptReplyFifoPath(5));
        ASSERT_GE(reader, 0);
        int ids[2];
        ASSERT_EQ(pipe(ids), 0);
        const pid_t caller = fork();
        if (caller == 0) {
            const pid_t prompt = Spawn({SHOWUI_BIN, "5", std::to_string(code), "1033"},
                                       {"QT_QPA_PLATFORM=offscreen"});
            if (write(ids[1], &prompt, sizeof prompt) != sizeof prompt)
                _exit(1);
            pause();
            _exit(0);
        }
        pid_t prompt = -1;
        ASSERT_EQ(read(ids[0], &prompt, sizeof prompt), static_cast<ssize_t>(sizeof prompt));
        close(ids[0]);
        close(ids[1]);
        // Up: it holds the running mark.
        bool up = false;
        for (int i = 0; i < 1000 && !up; ++i) {
            up = MarkAttachCounts() == std::vector<int>{1};
            if (!up)
                usleep(10000);
        }
        EXPECT_TRUE(up) << code;
        usleep(300000);
        EXPECT_EQ(kill(prompt, 0), 0) << code << ": ended while its caller lived";
        ASSERT_EQ(kill(caller, SIGKILL), 0);
        EXPECT_EQ(WaitChild(caller, 5000), -SIGKILL) << code;
        bool gone = false;
        for (int i = 0; i < 300 && !gone; ++i) {
            gone = kill(prompt, 0) != 0;  // reaped by the namespace's first process
            if (!gone)
                usleep(10000);
        }
        EXPECT_TRUE(gone) << code << ": still up 3 s after its caller was killed";
        if (!gone)
            kill(prompt, SIGKILL);
        EXPECT_EQ(showui_test::ReadAll(reader), "") << code;
        EXPECT_EQ(MarkAttachCounts(), std::vector<int>{}) << code;
        close(reader);
        unlink(PromptReplyFifoPath(5).c_str());
    }
}

TEST(WindowClose, ADialogWhoseCallerDiedBeforeItStartedGoes)
{
    // The caller dies while its child has not even started the program:
    // nobody would read a PIN typed into the dialog, so the run ends at once,
    // shows nothing and leaves the mark to the next caller, whose prompt
    // comes up. Orphans come to this process, which waits for them.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const int reader = showui_test::OpenReplyReader(PromptReplyFifoPath(6));
    ASSERT_GE(reader, 0);
    int ids[2];
    ASSERT_EQ(pipe(ids), 0);
    const pid_t caller = fork();
    if (caller == 0) {
        int gate[2];
        if (pipe(gate) != 0)
            _exit(1);
        const std::string me = std::to_string(getpid());
        const pid_t prompt = fork();
        if (prompt == 0) {
            close(gate[1]);
            close(ids[1]);
            char byte;
            // The end of the pipe: the caller is gone.
            while (read(gate[0], &byte, 1) != 0 && errno == EINTR) {
            }
            setenv(kPromptCallerEnv, me.c_str(), 1);
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            execl(SHOWUI_BIN, SHOWUI_BIN, "6", "2052", "1033", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (write(ids[1], &prompt, sizeof prompt) != sizeof prompt)
            _exit(1);
        _exit(0);
    }
    close(ids[1]);
    pid_t prompt = -1;
    ASSERT_EQ(read(ids[0], &prompt, sizeof prompt), static_cast<ssize_t>(sizeof prompt));
    close(ids[0]);
    EXPECT_EQ(WaitChild(caller, 5000), 0);
    const int status = WaitChild(prompt, 20000);
    EXPECT_EQ(status, 0) << "the dialog stayed";
    if (status == -1000) {
        kill(prompt, SIGKILL);
        WaitChild(prompt, 5000);
    }
    EXPECT_EQ(showui_test::ReadAll(reader), "");
    EXPECT_EQ(MarkAttachCounts(), std::vector<int>{});
    close(reader);
    unlink(PromptReplyFifoPath(6).c_str());

    ExpectUpThenStop(Spawn({SHOWUI_BIN, "6", "12", "1033"}, {"QT_QPA_PLATFORM=offscreen"}));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(WindowClose, ANewPromptWaitsForARunWhoseCallerIsGone)
{
    // The mark held as by a run whose caller died a moment ago: its file
    // names that caller. A new caller's prompt is not refused: it waits for
    // that run to go (it ends by itself) and then comes up.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_EQ(WaitChild(gone, 5000), 0);
    std::string why;
    const int mark = AcquireRunningMark(kPromptInstanceKey, &why);
    ASSERT_NE(mark, -1) << why;
    const std::string caller = std::to_string(gone) + "\n";
    ASSERT_EQ(pwrite(mark, caller.data(), caller.size(), 0), static_cast<ssize_t>(caller.size()));
    // The new run reads the file to see whose the mark is.
    const int looks = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(looks, 0);
    ASSERT_GE(inotify_add_watch(looks, UserRuntimePath(kPromptInstanceKey).c_str(), IN_ACCESS), 0);
    const pid_t prompt = Spawn({SHOWUI_BIN, "0", "12", "1033"}, {"QT_QPA_PLATFORM=offscreen"});
    struct pollfd looked = {looks, POLLIN, 0};
    EXPECT_EQ(poll(&looked, 1, 30000), 1) << "the new run never looked whose the mark is";
    EXPECT_EQ(WaitChild(prompt, 0), -1000) << "refused while the mark was held";
    close(mark);
    ExpectUpThenStop(prompt);
    close(looks);
}
