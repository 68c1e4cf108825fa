// The real prompt program under Xvfb: the PIN dialog comes up centred with the
// installed English texts, xdotool types a PIN and presses Enter, and the reply
// pipe carries the PIN block (deciphered with OpenSSL).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "showui_test_support.h"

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

class Xvfb {
public:
    Xvfb() : m_pid(Spawn({"/usr/bin/Xvfb", ":0", "-nolisten", "tcp", "-screen", "0", "1024x768x24"})) {}
    ~Xvfb()
    {
        kill(m_pid, SIGTERM);
        WaitChild(m_pid, 5000);
    }
    bool Ready() const
    {
        struct stat st;
        for (int i = 0; i < 1000; ++i) {
            if (stat("/tmp/.X11-unix/X0", &st) == 0)
                return true;
            usleep(10000);
        }
        return false;
    }

private:
    pid_t m_pid;
};

}  // namespace

TEST(ShowUiUnderX, TypedPinReachesTheReplyPipe)
{
    Xvfb x;
    ASSERT_TRUE(x.Ready());
    setenv("DISPLAY", ":0", 1);

    const char kPipe[] = "/tmp/K5300ZR_QN_3";
    const int reader = showui_test::OpenReplyReader(kPipe);
    ASSERT_GE(reader, 0);
    const pid_t ui = Spawn({SHOWUI_BIN, "3", "2052"}, {"DISPLAY=:0", "LANG=en_US.UTF-8", "QT_QPA_PLATFORM=xcb"});

    const std::string window = Shell("timeout 10 xdotool search --sync --onlyvisible --name 'Verify U Key PIN'");
    ASSERT_FALSE(window.empty()) << "no PIN dialog with the English title";
    EXPECT_EQ(Shell("xdotool getwindowgeometry " + window + " | grep -o 'Position: [0-9]*,[0-9]*'"),
              "Position: 337,259");  // centred: ((1024 - 350) / 2, (768 - 249) / 2)
    Shell("xdotool windowfocus --sync " + window);
    Shell("xdotool type --delay 20 24681357");
    Shell("xdotool key Return");

    std::string block;
    for (int i = 0; i < 1000 && block.size() < 8; ++i) {
        block += showui_test::ReadAll(reader);
        usleep(10000);
    }
    EXPECT_EQ(block.size(), 8u);  // eight characters: one block, no terminator
    EXPECT_EQ(showui_test::Des3Ecb(block, false), "24681357");
    EXPECT_EQ(WaitChild(ui, 5000), 0);
    close(reader);
    unlink(kPipe);
}
