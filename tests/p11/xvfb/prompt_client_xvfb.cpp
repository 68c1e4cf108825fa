// The prompt client with the real prompt program under Xvfb: the PIN typed
// into the dialog reaches the login whole; the dialog closed through a real
// window manager is a cancel.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>

#include "engine_doubles.h"
#include "slot.h"
#include "ui.h"

namespace {

using zr_test::StateOf;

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

class PromptUnderX : public ::testing::Test {
protected:
    PromptUnderX() : slot(3, "slot 3", true)
    {
        zr_test::ResetEngineDoubles();
        zr_test::RegisterSlot(&slot);
        setenv("LANG", "en_US.UTF-8", 1);
        unsetenv("QT_QPA_PLATFORM");
        m_x = fork();
        if (m_x == 0) {
            // -noreset: a client that leaves must not reset the server under the
            // window manager.
            execl("/usr/bin/Xvfb", "Xvfb", ":0", "-noreset", "-nolisten", "tcp", "-screen", "0",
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
            up = Shell("DISPLAY=:0 xdpyinfo >/dev/null 2>&1 && echo up") == "up";
            if (!up)
                usleep(10000);
        }
        m_wm = fork();
        if (m_wm == 0) {
            setenv("DISPLAY", ":0", 1);
            execl("/usr/bin/openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            if (Shell("DISPLAY=:0 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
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
            if (stat("/tmp/.X11-unix/X0", &st) == 0)
                return true;
            usleep(10000);
        }
        return false;
    }
    // The PIN dialog's window, once it is up.
    std::string Dialog()
    {
        return Shell(
            "DISPLAY=:0 timeout 10 xdotool search --sync --onlyvisible --name "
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
        Shell("DISPLAY=:0 xdotool windowactivate --sync " + window);
        Shell("DISPLAY=:0 xdotool type --delay 20 " + typed);
        Shell("DISPLAY=:0 xdotool key " + key);
        return login;
    }

    CSlot slot;
    pid_t m_x = -1;
    pid_t m_wm = -1;
};

TEST_F(PromptUnderX, TypedPinLogsIn)
{
    ASSERT_TRUE(Ready());
    WxDialog dialog(3);

    StateOf(&slot).loginResults = {CKR_OK};
    auto login = LoginTyping(&dialog, "13572468", "Return");
    ASSERT_EQ(std::future_status::ready, login.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(CKR_OK, login.get());
    ASSERT_EQ(1u, StateOf(&slot).logins.size());
    EXPECT_EQ("13572468", StateOf(&slot).logins[0].second);
}

TEST_F(PromptUnderX, DialogClosedThroughTheWindowManagerCancelsTheLogin)
{
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(StartWindowManager());
    WxDialog dialog(3);

    auto login = LoginTyping(&dialog, "1357", "alt+F4");
    ASSERT_EQ(std::future_status::ready, login.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(kPromptLoginCanceled, login.get());
    EXPECT_TRUE(StateOf(&slot).logins.empty());
}

}  // namespace
