// The prompt client with the real prompt program under Xvfb: the PIN typed
// into the dialog reaches the login whole; the dialog closed through a real
// window manager is a cancel; the dialog comes up on the caller's display;
// press-the-button screens closed at once leave nothing behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "prompt_protocol.h"
#include "prompt_slot_double.h"
#include "ui.h"

namespace {

std::string Shell(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The running prompt programs (zombies left out).
std::vector<pid_t> PromptPrograms()
{
    std::vector<pid_t> pids;
    DIR* dir = opendir("/proc");
    if (!dir)
        return pids;
    while (struct dirent* entry = readdir(dir)) {
        const int pid = atoi(entry->d_name);
        if (pid <= 0)
            continue;
        char exe[4096];
        const std::string proc = std::string("/proc/") + entry->d_name;
        const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0)
            continue;
        exe[n] = '\0';
        if (std::string(exe) != kPromptProgramPath)
            continue;
        if (Shell("grep -c '^State:.*Z' " + proc + "/status 2>/dev/null") != "1")
            pids.push_back(pid);
    }
    closedir(dir);
    return pids;
}

class PromptUnderX : public ::testing::Test {
protected:
    explicit PromptUnderX(const char* display = ":0") : lookup(3, &slot), m_display(display)
    {
        setenv("LANG", "en_US.UTF-8", 1);
        unsetenv("QT_QPA_PLATFORM");
        // The prompt comes up on the caller's display.
        setenv("DISPLAY", display, 1);
        m_x = fork();
        if (m_x == 0) {
            // -noreset: a client that leaves must not reset the server under the
            // window manager.
            execl("/usr/bin/Xvfb", "Xvfb", display, "-noreset", "-nolisten", "tcp", "-screen", "0",
                  "1024x768x24", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~PromptUnderX() override
    {
        if (m_wm > 0) {
            kill(m_wm, SIGTERM);
            waitpid(m_wm, nullptr, 0);
        }
        kill(m_x, SIGTERM);
        waitpid(m_x, nullptr, 0);
    }
    // openbox on the display, once the server answers; true when it manages it.
    bool StartWindowManager()
    {
        bool up = false;
        for (int i = 0; i < 500 && !up; ++i) {
            up = Shell("DISPLAY=" + m_display + " xdpyinfo >/dev/null 2>&1 && echo up") == "up";
            if (!up)
                usleep(10000);
        }
        m_wm = fork();
        if (m_wm == 0) {
            setenv("DISPLAY", m_display.c_str(), 1);
            execl("/usr/bin/openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            if (Shell("DISPLAY=" + m_display + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                    .find("window id") != std::string::npos)
                return true;
            usleep(10000);
        }
        return false;
    }
    bool Ready()
    {
        struct stat st;
        for (int i = 0; i < 1000; ++i) {
            if (stat(("/tmp/.X11-unix/X" + m_display.substr(1)).c_str(), &st) == 0)
                return true;
            usleep(10000);
        }
        return false;
    }
    // The PIN dialog's window, once it is up.
    std::string Dialog()
    {
        return Shell("DISPLAY=" + m_display +
                     " timeout 10 xdotool search --sync --onlyvisible --name "
                     "'Verify U Key PIN' | head -1");
    }

    // Starts the login, waits for its PIN dialog, types into it and presses
    // the key; the login's result, once it has one.
    std::future<CK_RV> LoginTyping(WxDialog* dialog, const std::string& typed,
                                   const std::string& key)
    {
        auto login = std::async(std::launch::async, [dialog] { return dialog->verifyUPinUI(); });
        std::string window = Dialog();
        EXPECT_FALSE(window.empty()) << "no PIN dialog";
        Shell("DISPLAY=" + m_display + " xdotool windowactivate --sync " + window);
        Shell("DISPLAY=" + m_display + " xdotool type --delay 20 " + typed);
        Shell("DISPLAY=" + m_display + " xdotool key " + key);
        return login;
    }

    zr_test::CPromptSlotDouble slot;
    zr_test::PromptSlotScope lookup;
    std::string m_display;
    pid_t m_x = -1;
    pid_t m_wm = -1;
};

TEST_F(PromptUnderX, TypedPinLogsIn)
{
    ASSERT_TRUE(Ready());
    WxDialog dialog(3);

    slot.loginResults = {CKR_OK};
    auto login = LoginTyping(&dialog, "13572468", "Return");
    ASSERT_EQ(std::future_status::ready, login.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(CKR_OK, login.get());
    ASSERT_EQ(1u, slot.logins.size());
    EXPECT_EQ("13572468", slot.logins[0].second);
}

TEST_F(PromptUnderX, DialogClosedThroughTheWindowManagerCancelsTheLogin)
{
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(StartWindowManager());
    WxDialog dialog(3);

    auto login = LoginTyping(&dialog, "1357", "alt+F4");
    ASSERT_EQ(std::future_status::ready, login.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(kPromptLoginCanceled, login.get());
    EXPECT_TRUE(slot.logins.empty());
}

TEST_F(PromptUnderX, ScreensClosedAtOnceLeaveNothingBehind)
{
    // The token's button pressed at once: each screen is closed before it is
    // up. None is left running, and the prompts after them come up.
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(StartWindowManager());
    WxDialog screen(0);
    for (int i = 0; i < 3; ++i) {
        screen.ShowConfirmOnKey();
        screen.CloseScreen();
        EXPECT_EQ(PromptPrograms(), std::vector<pid_t>{}) << i;
    }
    WxDialog dialog(3);
    slot.loginResults = {CKR_OK};
    auto login = LoginTyping(&dialog, "13572468", "Return");
    ASSERT_EQ(std::future_status::ready, login.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(CKR_OK, login.get());
}

class PromptOnAnotherDisplay : public PromptUnderX {
protected:
    PromptOnAnotherDisplay() : PromptUnderX(":5") {}
};

TEST_F(PromptOnAnotherDisplay, TheDialogComesUpOnTheCallersDisplay)
{
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(StartWindowManager());
    setenv("DISPLAY", ":5", 1);
    WxDialog dialog(3);
    slot.loginResults = {CKR_OK};
    auto login = LoginTyping(&dialog, "24681357", "Return");
    ASSERT_EQ(std::future_status::ready, login.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(CKR_OK, login.get());
    ASSERT_EQ(1u, slot.logins.size());
    EXPECT_EQ("24681357", slot.logins[0].second);
    unsetenv("DISPLAY");
}

}  // namespace
