// The real prompt program under Xvfb with a real window manager (openbox), as
// a user meets it: the PIN dialog comes up with the installed English texts
// and the product icon; a typed PIN reaches the reply pipe (deciphered with
// OpenSSL); closing the dialog through the window manager (Alt+F4) answers
// cancel and ends the run; a screen refuses the close a window manager sends
// while the library can still end it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "prompt_protocol.h"
#include "showui_test_support.h"
#include "x11_delivered.h"

using showui_test::Spawn;
using showui_test::WaitChild;

namespace {

// Output of a shell command, trailing line feed removed.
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

class UnderWindowManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("DISPLAY", ":0", 1);
        // -noreset: the probe below is the first client, and its leaving must
        // not reset the server under the window manager.
        m_x = Spawn(
            {"/usr/bin/Xvfb", ":0", "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
        // The socket comes before the server takes connections: wait for an answer.
        bool up = false;
        for (int i = 0; i < 500 && !up; ++i) {
            up = Shell("xdpyinfo >/dev/null 2>&1 && echo up") == "up";
            if (!up)
                usleep(10000);
        }
        ASSERT_TRUE(up) << "no X server";
        m_wm = Spawn({"/usr/bin/openbox", "--sm-disable"});
        bool managed = false;
        for (int i = 0; i < 500 && !managed; ++i) {
            managed = Shell("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") !=
                      std::string::npos;
            if (!managed)
                usleep(10000);
        }
        ASSERT_TRUE(managed) << "openbox did not take the screen";
    }
    void TearDown() override
    {
        for (pid_t pid : {m_ui, m_wm, m_x}) {
            if (pid > 0 && kill(pid, 0) == 0) {  // not reaped yet
                kill(pid, SIGTERM);
                WaitChild(pid, 5000);
            }
        }
        unlink(PromptCloseFifoPath().c_str());
        if (!m_pipe.empty())
            unlink(m_pipe.c_str());
    }

    // The visible window of that title, once it is up and mapped.
    std::string WindowNamed(const std::string& title)
    {
        return Shell("timeout 10 xdotool search --sync --onlyvisible --name '" + title +
                     "' | head -1");
    }
    void Focus(const std::string& window)
    {
        Shell("xdotool windowactivate --sync " + window + " 2>/dev/null");
    }
    bool Visible(const std::string& window)
    {
        return Shell("xwininfo -id " + window + " 2>/dev/null | grep -c IsViewable") == "1";
    }

    pid_t StartPrompt(int slot, int code)
    {
        m_ui = Spawn({SHOWUI_BIN, std::to_string(slot), std::to_string(code)},
                     {"DISPLAY=:0", "LANG=en_US.UTF-8", "QT_QPA_PLATFORM=xcb"});
        return m_ui;
    }

    // The English PIN dialog of the slot, with the library's read end of its
    // reply pipe open in *reader.
    std::string OpenPinDialog(int slot, int* reader)
    {
        m_pipe = PromptReplyFifoPath(slot);
        *reader = showui_test::OpenReplyReader(m_pipe);
        EXPECT_GE(*reader, 0);
        StartPrompt(slot, 2052);
        return WindowNamed("Verify U Key PIN");
    }

    std::string ReadReply(int reader, size_t want)
    {
        std::string got;
        for (int i = 0; i < 1000 && got.size() < want; ++i) {
            got += showui_test::ReadAll(reader);
            usleep(10000);
        }
        return got;
    }

    pid_t m_x = -1, m_wm = -1, m_ui = -1;
    std::string m_pipe;
};

}  // namespace

TEST_F(UnderWindowManager, TypedPinReachesTheReplyPipe)
{
    int reader = -1;
    const std::string window = OpenPinDialog(3, &reader);
    ASSERT_FALSE(window.empty()) << "no PIN dialog with the English title";
    // Centred on the screen: the window's place is its frame's, which the
    // window manager adds around the client.
    std::istringstream info(Shell("xwininfo -id " + window));
    std::string line;
    int x = -1, y = -1, w = 0, h = 0;
    while (std::getline(info, line)) {
        sscanf(line.c_str(), " Absolute upper-left X: %d", &x);
        sscanf(line.c_str(), " Absolute upper-left Y: %d", &y);
        sscanf(line.c_str(), " Width: %d", &w);
        sscanf(line.c_str(), " Height: %d", &h);
    }
    int left = 0, right = 0, top = 0, bottom = 0;
    const std::string extents = Shell("xprop -id " + window + " _NET_FRAME_EXTENTS");
    ASSERT_EQ(sscanf(extents.c_str(), "_NET_FRAME_EXTENTS(CARDINAL) = %d, %d, %d, %d", &left,
                     &right, &top, &bottom),
              4)
        << extents;
    EXPECT_GE(h, 249);  // the form's height, or more when a text needed more lines
    EXPECT_EQ(x - left, (1024 - w) / 2);
    EXPECT_EQ(y - top, (768 - h) / 2);
    // The product icon, not Qt's: a window without one carries no _NET_WM_ICON.
    EXPECT_NE(Shell("xprop -id " + window + " _NET_WM_ICON | head -c 200")
                  .find("_NET_WM_ICON(CARDINAL) ="),
              std::string::npos);

    Focus(window);
    Shell("xdotool type --delay 20 24681357");
    Shell("xdotool key Return");
    const std::string block = ReadReply(reader, 8);
    EXPECT_EQ(block.size(), 8u);  // eight characters: one block, no terminator
    EXPECT_EQ(showui_test::Des3Ecb(block, false), "24681357");
    EXPECT_EQ(WaitChild(m_ui, 5000), 0);
    close(reader);
}

TEST_F(UnderWindowManager, AMinimisedPinDialogComesBackInFront)
{
    // The window manager offers minimise whatever the hints say; with no
    // taskbar the dialog would be lost while the login waits for it.
    int reader = -1;
    const std::string window = OpenPinDialog(4, &reader);
    ASSERT_FALSE(window.empty());
    Focus(window);
    Shell("xdotool windowminimize " + window);
    bool back = false;
    for (int i = 0; i < 500 && !back; ++i) {
        back = Visible(window) && Shell("xdotool getactivewindow 2>/dev/null") == window;
        if (!back)
            usleep(10000);
    }
    ASSERT_TRUE(back) << "the minimised dialog stayed away";
    Shell("xdotool type --delay 20 13572468");
    Shell("xdotool key Return");
    EXPECT_EQ(showui_test::Des3Ecb(ReadReply(reader, 8), false), "13572468");
    EXPECT_EQ(WaitChild(m_ui, 5000), 0);
    close(reader);
}

TEST_F(UnderWindowManager, ClosingThePinDialogThroughTheWindowManagerCancels)
{
    int reader = -1;
    const std::string window = OpenPinDialog(2, &reader);
    ASSERT_FALSE(window.empty());
    const pid_t ui = m_ui;
    Focus(window);
    Shell("xdotool type --delay 20 1234");
    Shell("xdotool key alt+F4");
    EXPECT_EQ(ReadReply(reader, 5), "close");
    EXPECT_EQ(WaitChild(ui, 5000), 0);  // the run ended
    // The single-instance mark went with it: the next prompt comes up.
    const pid_t next = StartPrompt(2, 2052);
    const std::string nextWindow = WindowNamed("Verify U Key PIN");
    ASSERT_FALSE(nextWindow.empty());
    Focus(nextWindow);
    Shell("xdotool key Escape");
    // Escape does not end it either: once the dialog has been given what
    // followed the key, it has had the key and its say.
    x11_test::Witness x;
    ASSERT_TRUE(x.Ok());
    EXPECT_TRUE(x.Delivered(static_cast<uint32_t>(std::stoul(nextWindow)), 10000))
        << "the dialog went, or was not given what followed the key";
    EXPECT_TRUE(Visible(nextWindow));
    EXPECT_EQ(WaitChild(next, 0), -1000);
    close(reader);
}

TEST_F(UnderWindowManager, AScreenStaysThroughTheCloseAWindowManagerSends)
{
    unlink(PromptCloseFifoPath().c_str());
    const pid_t ui = StartPrompt(0, 2057);
    // The wait screen has no title: found by its class once it is mapped.
    const std::string window =
        Shell("timeout 10 xdotool search --sync --onlyvisible --class showUI_ZR | head -1");
    ASSERT_FALSE(window.empty());
    // The close a window manager sends for its close button or Alt+F4, sent
    // from here so that what follows it is known to come after it: once the
    // screen has been given what came next, it has had the close and its say.
    x11_test::Witness x;
    ASSERT_TRUE(x.Ok());
    const uint32_t id = static_cast<uint32_t>(std::stoul(window));
    x.SendProtocol(id, "WM_DELETE_WINDOW");
    const bool delivered = x.Delivered(id, 10000);  // false at once if the window went
    EXPECT_TRUE(Visible(window));
    EXPECT_EQ(WaitChild(ui, 0), -1000);
    ASSERT_TRUE(delivered) << "the screen was not given what followed the close";

    const int fd = open(PromptCloseFifoPath().c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "close", 6), 6);
    close(fd);
    EXPECT_EQ(WaitChild(ui, 5000), 0);
}
