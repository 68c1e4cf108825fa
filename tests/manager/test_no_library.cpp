// Without the token library: the real program says so on its terminal and
// ends with a failure status before going to the background; a window whose
// monitor cannot load it ends the event loop with that status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QTimer>

#include <string>

#include "cmonitor.h"
#include "mainwindow.h"
#include "manager_test_support.h"
#include "read_all.h"
#include "skfapi.h"

using manager_test::App;
using manager_test::ProcessesOf;
using manager_test::Spawn;
using manager_test::WaitChild;

namespace {

TEST(NoLibrary, TheProgramReportsItAndFails)
{
    ASSERT_NE(access(kSkfLibraryPath, F_OK), 0) << "this test runs without the library";
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = Spawn({UKEYMGR_BIN}, {"QT_QPA_PLATFORM=offscreen"}, err[1]);
    close(err[1]);
    EXPECT_EQ(WaitChild(pid, 10000), kExitNoLibrary);
    const std::string text = zr_test::ReadAll(err[0]);
    close(err[0]);
    EXPECT_NE(text.find("libZRBankQN.so.1.0.0"), std::string::npos) << text;
    EXPECT_TRUE(ProcessesOf(UKEYMGR_BIN).empty()) << "nothing went to the background";
}

TEST(NoLibrary, TheMonitorEndsTheEventLoop)
{
    App();
    MainWindow w;
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QApplication::exec(), kExitNoLibrary);
    EXPECT_TRUE(w.deviceMonitor()->isFinished());
}

}  // namespace
