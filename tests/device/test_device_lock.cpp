// The device lock: a write lock on the USB device's node, recursive per
// thread, shared by every driver of the device in a process, and by every
// process of every user who may open the node.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "device_lock.h"
#include "fake_token.h"
#include "sleeps_in.h"

namespace {

using zr_test::CFakeToken;

// Whether another process, with a description of the node of its own as
// another process's driver has, can take the lock at once.
bool OtherProcessCanLock(const char* name)
{
    const std::string node = CFakeToken::FakeNodePath(name);
    pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd == -1)
            _exit(2);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        _exit(fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "node of " << name << " does not exist";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether this process has the node open.
bool NodeOpenHere(const std::string& node)
{
    for (int fd = 0; fd < 1024; ++fd) {
        char link[4096];
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == node)
            return true;
    }
    return false;
}

// Takes the lock through a driver on a thread of its own, then gives it back.
class LockAttempt {
public:
    explicit LockAttempt(CTokenBase& token)
        : m_thread([this, &token] {
              m_task = zr_test::TaskId();
              EXPECT_EQ(token.LockToken(), CKR_OK);
              m_acquired = true;
              token.UnlockToken();
          })
    {
    }
    ~LockAttempt() { Join(); }
    bool Acquired() const { return m_acquired; }
    // Whether the attempt has come to sleep on a lock (the thread's or the
    // node's, which is tried again after short sleeps until the bound).
    bool Waits() const
    {
        for (int i = 0; i < 2000 && m_task.load() == 0; ++i)
            usleep(5000);
        return m_task.load() != 0 &&
               zr_test::SleepsIn(m_task.load(), {SYS_futex, SYS_fcntl, SYS_clock_nanosleep});
    }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_acquired{false};
    std::atomic<pid_t> m_task{0};
    std::thread m_thread;  // after the flag: it starts last
};

// A child process that takes the lock on the device's node with a lock of its
// own, as another process's driver would (a forked child shares this
// process's lock of the link name), writes a byte to ready, and gives the lock
// back once release is readable; with release -1 it holds until killed. With
// a user id it first becomes that user. Exit status 2: the node could not be
// opened; 3: the lock could not be taken.
pid_t ForkHolder(const char* name, int ready, int release, int uid = -1)
{
    const std::string node = CFakeToken::FakeNodePath(name);
    pid_t pid = fork();
    if (pid == 0) {
        const bool drop = uid >= 0;
        if (drop && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0))
            _exit(8);
        CDeviceLock other(std::string("holder ") + name);
        if (other.Open(node) != 0)
            _exit(2);
        if (other.Lock() != 0)
            _exit(3);
        char c = 'L';
        if (write(ready, &c, 1) != 1)
            _exit(4);
        if (release < 0)
            pause();
        if (read(release, &c, 1) != 1)
            _exit(4);
        other.Unlock();
        _exit(0);
    }
    return pid;
}

TEST(DeviceLock, RecursiveForTheHoldingThread)
{
    CFakeToken token(nullptr, "003:001");
    // Not connected: the lock is not open.
    EXPECT_EQ(token.LockToken(), CKR_CANT_LOCK);
    EXPECT_EQ(token.UnlockToken(), CKR_CANT_LOCK);
    EXPECT_EQ(token.LockCount(), 0u);

    ASSERT_EQ(token.ConnectToken_Linux(), CKR_OK);
    token.UnlockToken();  // an unlock that holds nothing changes nothing
    EXPECT_EQ(token.LockToken(), CKR_OK);
    EXPECT_EQ(token.LockToken(), CKR_OK);
    EXPECT_EQ(token.UnlockToken(), CKR_OK);
    EXPECT_FALSE(OtherProcessCanLock("003:001"));  // still held once
    EXPECT_EQ(token.UnlockToken(), CKR_OK);
    EXPECT_TRUE(OtherProcessCanLock("003:001"));
    // Every unlock is counted, a failed lock is not.
    EXPECT_EQ(token.LockCount(), 2u);
    EXPECT_EQ(token.UnlockCount(), 4u);

    // TokenUnlockGuard gives it back at the end of its scope.
    {
        ASSERT_EQ(token.LockToken(), CKR_OK);
        TokenUnlockGuard guard(&token);
        EXPECT_FALSE(OtherProcessCanLock("003:001"));
    }
    EXPECT_TRUE(OtherProcessCanLock("003:001"));
}

TEST(DeviceLock, TwoDriversOfOneDeviceShareTheLock)
{
    // One thread that takes the lock through both drivers must not wait on
    // itself. Run in a child so that a deadlock ends in the alarm, not a hang.
    pid_t pid = fork();
    if (pid == 0) {
        alarm(5);
        CFakeToken a(nullptr, "004:001");
        CFakeToken b(nullptr, "004:001");
        if (a.ConnectToken_Linux() != CKR_OK || b.ConnectToken_Linux() != CKR_OK)
            _exit(2);
        if (a.LockToken() != CKR_OK || b.LockToken() != CKR_OK)
            _exit(3);
        b.UnlockToken();
        a.UnlockToken();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "nested lock through two drivers deadlocked";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The last driver closing the lock while its thread holds it (a binding that
// gives up on the token) gives the hold back: the next driver of the device in
// this process takes it from any thread. In a child, so that a hold left
// behind ends in the alarm, not a hang.
TEST(DeviceLock, ClosingWhileHeldGivesTheHoldBack)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(5);
        CFakeToken a(nullptr, "009:001");
        if (a.ConnectToken_Linux() != CKR_OK || a.LockToken() != CKR_OK)
            _exit(2);
        a.DisConnectToken_Linux();
        a.UnlockToken();  // after the close: changes nothing
        CFakeToken b(nullptr, "009:001");
        if (b.ConnectToken_Linux() != CKR_OK)
            _exit(3);
        bool taken = false;
        std::thread other([&] {
            taken = b.LockToken() == CKR_OK;
            b.UnlockToken();
        });
        other.join();
        _exit(taken ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the closed lock's hold was kept";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DeviceLock, SecondThreadWaitsForTheHolder)
{
    CFakeToken a(nullptr, "005:001");
    CFakeToken b(nullptr, "005:001");
    ASSERT_EQ(a.ConnectToken_Linux(), CKR_OK);
    ASSERT_EQ(b.ConnectToken_Linux(), CKR_OK);

    ASSERT_EQ(a.LockToken(), CKR_OK);
    ASSERT_EQ(a.LockToken(), CKR_OK);
    LockAttempt other(b);
    EXPECT_TRUE(other.Waits());
    EXPECT_FALSE(other.Acquired());
    a.UnlockToken();
    // One level is still held: the node's lock too, not only this thread's.
    EXPECT_FALSE(OtherProcessCanLock("005:001"));
    EXPECT_TRUE(other.Waits()) << "the second thread still waits";
    EXPECT_FALSE(other.Acquired());
    a.UnlockToken();
    other.Join();
    EXPECT_TRUE(other.Acquired());
}

TEST(DeviceLock, AcrossProcesses)
{
    const char* name = "006:001";
    CFakeToken token(nullptr, name);
    ASSERT_EQ(token.ConnectToken_Linux(), CKR_OK);

    // The other process holds it: this driver waits until it lets go.
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t pid = ForkHolder(name, toParent[1], toChild[0]);
    char c;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    LockAttempt waiter(token);
    EXPECT_TRUE(waiter.Waits());
    EXPECT_FALSE(waiter.Acquired());
    ASSERT_EQ(write(toChild[1], "u", 1), 1);
    waiter.Join();
    EXPECT_TRUE(waiter.Acquired());
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // This driver holds it: the other process cannot take it until unlocked.
    ASSERT_EQ(token.LockToken(), CKR_OK);
    EXPECT_FALSE(OtherProcessCanLock(name));
    token.UnlockToken();
    EXPECT_TRUE(OtherProcessCanLock(name));

    // A holder killed while holding gives the lock back.
    pid = ForkHolder(name, toParent[1], -1);
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    EXPECT_FALSE(OtherProcessCanLock(name));
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    EXPECT_EQ(token.LockToken(), CKR_OK);
    token.UnlockToken();
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        close(fd);
}

TEST(DeviceLock, TheProcessesLastDriverClosesIt)
{
    const char* name = "007:001";
    CFakeToken a(nullptr, name);
    {
        CFakeToken b(nullptr, name);
        ASSERT_EQ(a.ConnectToken_Linux(), CKR_OK);
        ASSERT_EQ(b.ConnectToken_Linux(), CKR_OK);

        // One driver closing leaves the other's lock working.
        EXPECT_EQ(a.CloseTokenMutex(), CKR_OK);
        EXPECT_EQ(a.LockToken(), CKR_CANT_LOCK);
        EXPECT_EQ(b.LockToken(), CKR_OK);
        EXPECT_FALSE(OtherProcessCanLock(name));
        EXPECT_EQ(b.UnlockToken(), CKR_OK);
        EXPECT_TRUE(NodeOpenHere(CFakeToken::FakeNodePath(name)));
    }  // b's destructor closes the last share

    EXPECT_FALSE(NodeOpenHere(CFakeToken::FakeNodePath(name)));  // the node is closed

    // Reconnecting opens it again.
    ASSERT_EQ(a.ConnectToken_Linux(), CKR_OK);
    EXPECT_EQ(a.LockToken(), CKR_OK);
    EXPECT_FALSE(OtherProcessCanLock(name));
    a.UnlockToken();
    a.DisConnectToken_Linux();
}

// The lock is the node's: another user who may open the device (the node
// open to it, as the udev rule makes it for the seat's user) waits for it and
// holds it in turn; a user who may not cannot hold it at all, and a holder of
// either user that is killed leaves it free.
TEST(DeviceLock, SharedByEveryUserWhoMayOpenTheNodeAndNoOneElse)
{
    const char* name = "008:001";
    const std::string node = CFakeToken::FakeNodePath(name);
    const auto canDrop = [] {
        pid_t pid = fork();
        if (pid == 0)
            _exit(setgid(65534) == 0 && setuid(65534) == 0 ? 0 : 1);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    if (!canDrop()) {
        const char* strict = getenv("ZR_STRICT");
        if (strict && std::string(strict) == "1")
            FAIL() << "cannot switch to user nobody here: run as root (ZR_STRICT=0 skips)";
        GTEST_SKIP() << "cannot switch to user nobody here";
    }
    // The other user's driver in a child (ForkHolder's exit codes).
    const auto otherUser = [&](int ready, int release) {
        return ForkHolder(name, ready, release, 65534);
    };
    // The nodes' directory open to the other user, as /dev/bus/usb is.
    ASSERT_EQ(chmod(node.substr(0, node.rfind('/')).c_str(), 0755), 0);
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    CFakeToken token(nullptr, name);
    ASSERT_EQ(token.ConnectToken_Linux(), CKR_OK);

    // Readable by all, writable by its owner only, as the kernel makes a node:
    // the other user cannot hold the lock, not even while nobody holds it.
    ASSERT_EQ(chmod(node.c_str(), 0644), 0);
    int status = 0;
    pid_t pid = otherUser(toParent[1], toChild[0]);
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;

    // Open to the other user: while this user holds the lock the other waits;
    // then the other holds it and this user waits.
    ASSERT_EQ(chmod(node.c_str(), 0666), 0);
    ASSERT_EQ(token.LockToken(), CKR_OK);
    pid = otherUser(toParent[1], toChild[0]);
    char c;
    EXPECT_TRUE(zr_test::SleepsIn(pid, {SYS_fcntl, SYS_clock_nanosleep})) << "the other user never waited";
    struct pollfd none = {toParent[0], POLLIN, 0};
    EXPECT_EQ(poll(&none, 1, 0), 0) << "the other user took a held lock";
    token.UnlockToken();
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    EXPECT_FALSE(OtherProcessCanLock(name));
    {
        LockAttempt waiter(token);
        EXPECT_TRUE(waiter.Waits());
        EXPECT_FALSE(waiter.Acquired());
        ASSERT_EQ(write(toChild[1], "u", 1), 1);
        waiter.Join();
        EXPECT_TRUE(waiter.Acquired());
    }
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The other user's holder killed while holding leaves the lock free.
    pid = otherUser(toParent[1], -1);
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    EXPECT_FALSE(OtherProcessCanLock(name));
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    EXPECT_EQ(token.LockToken(), CKR_OK);
    token.UnlockToken();
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        close(fd);
}

}  // namespace

// Anyone who can read the node can put a read lock on it: the device is then
// busy, and a driver's lock ends its wait with CKR_DEVICE_ERROR rather than
// waiting for good; once the reader lets go, the lock is taken again.
TEST(DeviceLock, AReadersLockEndsTheWaitAsABusyDevice)
{
    const char* name = "006:003";
    CFakeToken token(nullptr, name);
    ASSERT_EQ(token.ConnectToken_Linux(), CKR_OK);
    const std::string node = CFakeToken::FakeNodePath(name);
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock fl = {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        char c = 'r';
        if (fd == -1 || fcntl(fd, F_SETLK, &fl) != 0 || write(toParent[1], &c, 1) != 1)
            _exit(2);
        _exit(read(toChild[0], &c, 1) == 1 ? 0 : 3);
    }
    char c;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    EXPECT_EQ(token.LockToken(), static_cast<CK_RV>(CKR_DEVICE_ERROR));
    ASSERT_EQ(write(toChild[1], "u", 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(token.LockToken(), CKR_OK);
    token.UnlockToken();
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        close(fd);
}
