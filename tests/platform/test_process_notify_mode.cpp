// The notification pipe's mode: owner read and write whatever the umask, and
// a pipe whose mode cannot be set is not used. This program puts its own
// fchmodat in front of the C library's so that a failure can be injected.
#include "process_notify.h"
#include "runtime_dir.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace {

std::atomic<int> g_chmodError{0};  // errno the next fchmodat fails with; 0: none

}  // namespace

extern "C" int fchmodat(int dirFd, const char* path, mode_t mode, int flags)
{
    if (int err = g_chmodError.load()) {
        errno = err;
        return -1;
    }
    using Real = int (*)(int, const char*, mode_t, int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fchmodat"));
    return real(dirFd, path, mode, flags);
}

namespace {

const char kReg[] = "zrtest_notify_mode";

std::string PipeOf(pid_t pid)
{
    char buf[64];
    snprintf(buf, sizeof buf, "/%s_%08lx", kReg, static_cast<unsigned long>(pid));
    return UserRuntimePath("vandrel_fifo") + buf;
}

TEST(ProcessNotifyPipeMode, OwnerReadWriteWhateverTheUmaskAndRefusedWhenNotSet)
{
    struct Case {
        const char* what;
        mode_t umask;
        int chmodError;
        int registered;  // Register's result
    } cases[] = {
        {"usual umask", 022, 0, 0},
        {"umask without owner access", 0377, 0, 0},
        {"mode cannot be set", 022, EIO, 5},
        {"mode cannot be set, umask without owner access", 0377, EIO, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const mode_t old = umask(c.umask);
        g_chmodError = c.chmodError;
        CProcessNotify n;
        ASSERT_EQ(CProcessNotify_proc_init(&n, kReg), 0);
        EXPECT_EQ(n.Register(), c.registered);
        g_chmodError = 0;
        umask(old);
        struct stat st;
        if (c.registered == 0) {
            ASSERT_EQ(lstat(PipeOf(getpid()).c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(n.GetProcessCount(), 1u);
        } else {
            EXPECT_NE(lstat(PipeOf(getpid()).c_str(), &st), 0) << "no pipe left behind";
            EXPECT_EQ(n.GetProcessCount(), 0u) << "not registered";
        }
        Release_CProcessNotify(&n);
        EXPECT_NE(lstat(PipeOf(getpid()).c_str(), &st), 0);
    }
}

}  // namespace
