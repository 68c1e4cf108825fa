// The device lock: one named process mutex per USB device, recursive per
// thread, shared by every driver of the device in a process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_token.h"
#include "process_mutex.h"

namespace {

using zr_test::CFakeToken;

// Whether a fresh lock object on the name (as another process's driver has)
// can take the lock at once; run in a child process.
bool OtherProcessCanLock(const char* name)
{
    pid_t pid = fork();
    if (pid == 0) {
        CProcessMutex m;
        if (m.Open(name) != 0)
            _exit(2);
        int rc = m.TryLock();
        if (rc == 0)
            m.Unlock();
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "lock " << name << " does not exist";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Takes the lock through a driver on a thread of its own, then gives it back.
class LockAttempt {
public:
    explicit LockAttempt(CTokenBase& token)
        : m_thread([this, &token] {
              EXPECT_EQ(token.LockToken(), CKR_OK);
              m_acquired = true;
              token.UnlockToken();
          })
    {
    }
    ~LockAttempt() { Join(); }
    bool Acquired() const { return m_acquired; }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_acquired{false};
    std::thread m_thread;  // after the flag: it starts last
};

// A child process that takes the named lock with a lock object of its own, as
// another process's driver would, writes a byte to ready, and gives the lock
// back once release is readable; with release -1 it holds until killed.
pid_t ForkHolder(const char* name, int ready, int release)
{
    pid_t pid = fork();
    if (pid == 0) {
        CProcessMutex m;
        if (m.Open(name) != 0 || m.Lock() != 0)
            _exit(2);
        char c = 'L';
        if (write(ready, &c, 1) != 1)
            _exit(3);
        if (release < 0)
            pause();
        if (read(release, &c, 1) != 1)
            _exit(3);
        m.Unlock();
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

TEST(DeviceLock, SecondThreadWaitsForTheHolder)
{
    CFakeToken a(nullptr, "005:001");
    CFakeToken b(nullptr, "005:001");
    ASSERT_EQ(a.ConnectToken_Linux(), CKR_OK);
    ASSERT_EQ(b.ConnectToken_Linux(), CKR_OK);

    ASSERT_EQ(a.LockToken(), CKR_OK);
    ASSERT_EQ(a.LockToken(), CKR_OK);
    LockAttempt other(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(other.Acquired());
    a.UnlockToken();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(other.Acquired());  // one level is still held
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
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
    }  // b's destructor closes the last share

    CProcessMutex probe;
    EXPECT_EQ(probe.Open(name), 2);  // the named lock is gone

    // Reconnecting opens it again.
    ASSERT_EQ(a.ConnectToken_Linux(), CKR_OK);
    EXPECT_EQ(a.LockToken(), CKR_OK);
    EXPECT_FALSE(OtherProcessCanLock(name));
    a.UnlockToken();
    a.DisConnectToken_Linux();
}

}  // namespace
