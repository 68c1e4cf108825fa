// Helpers of the cross-process tests: children made with fork, a one-byte
// signal pipe between parent and child, a child that drops to "nobody", and
// System V lookups keyed with zlib's CRC-32 (independent of the code tested).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace ipc_test {

inline key_t KeyOf(const std::string& name)
{
    return static_cast<key_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size())));
}

inline bool SemExists(const std::string& name) { return semget(KeyOf(name), 0, 0) != -1; }

inline bool ShmExists(const std::string& name) { return shmget(KeyOf(name), 0, 0) != -1; }

// Removes whatever semaphore set and segment carry the name.
inline void RemoveSysv(const std::string& name)
{
    int s = semget(KeyOf(name), 0, 0);
    if (s != -1)
        semctl(s, 0, IPC_RMID);
    int m = shmget(KeyOf(name), 0, 0);
    if (m != -1)
        shmctl(m, IPC_RMID, nullptr);
}

// Removes a named process lock with its companion.
inline void RemoveLock(const std::string& name)
{
    RemoveSysv(name);
    RemoveSysv("_mutex_shm_" + name);
}

// Runs body in a child process, which exits with body's result.
inline pid_t Fork(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
        }
        _exit(rc);
    }
    return pid;
}

// The child's exit status, or 128 + signal when a signal ended it.
inline int Wait(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// The child's exit status once it has ended, 128 + the signal that ended it;
// -1 when it was still running at the limit (it is killed then).
inline int WaitWithin(pid_t pid, int limitMs)
{
    for (int waited = 0;; waited += 5) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (waited >= limitMs) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        usleep(5000);
    }
}

// A pipe used to say "done" from one process to another.
class Signal {
public:
    Signal()
    {
        if (pipe(m_fd) != 0)
            m_fd[0] = m_fd[1] = -1;
    }
    ~Signal()
    {
        close(m_fd[0]);
        close(m_fd[1]);
    }
    void Raise(char c = 1) const { (void)!write(m_fd[1], &c, 1); }
    // True when a byte arrived within the time.
    bool Await(int timeoutMs, char* c = nullptr) const
    {
        struct pollfd p = {m_fd[0], POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        char got;
        if (read(m_fd[0], &got, 1) != 1)
            return false;
        if (c)
            *c = got;
        return true;
    }

private:
    int m_fd[2];
};

// A process registry's page as a test sees it: the count at byte 2048, the
// pids after it.
class RegistryPage {
public:
    explicit RegistryPage(const std::string& segment)
    {
        int id = shmget(KeyOf(segment), 0, 0);
        void* p = id == -1 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
        m_base = p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<uint32_t*>(p);
    }
    ~RegistryPage()
    {
        if (m_base)
            shmdt(m_base);
    }
    RegistryPage(const RegistryPage&) = delete;
    RegistryPage& operator=(const RegistryPage&) = delete;
    bool Ok() const { return m_base != nullptr; }
    uint32_t& Count() { return m_base[512]; }
    uint32_t& Pid(uint32_t i) { return m_base[513 + i]; }
    std::vector<pid_t> Pids()
    {
        std::vector<pid_t> v;
        for (uint32_t i = 0; i < Count() && i < 500; ++i)
            v.push_back(static_cast<pid_t>(Pid(i)));
        return v;
    }
    void Add(pid_t pid) { Pid(Count()++) = static_cast<uint32_t>(pid); }

private:
    uint32_t* m_base;
};

// Turns the calling (child) process into user and group "nobody".
inline bool BecomeNobody() { return setgid(65534) == 0 && setuid(65534) == 0; }

// Whether this process can drop to another user at all (root in the test
// namespace); otherwise the foreign-owner tests are skipped.
inline bool CanBecomeNobody()
{
    pid_t pid = Fork([] { return BecomeNobody() ? 0 : 1; });
    return Wait(pid) == 0;
}

// A strict run (ZR_STRICT=1, the test command's default) fails what it cannot
// run instead of skipping it, so that its pass means the refusals were seen.
inline bool StrictRun()
{
    const char* strict = getenv("ZR_STRICT");
    return strict != nullptr && strcmp(strict, "1") == 0;
}

}  // namespace ipc_test

// In a test body: ends the test when this process cannot drop to another user,
// a skip, or a failure on a strict run.
#define IPC_TEST_NEEDS_NOBODY(canDrop)                                                          \
    do {                                                                                        \
        if (!(canDrop)) {                                                                       \
            if (ipc_test::StrictRun())                                                          \
                FAIL() << "cannot switch to user nobody here: run as root (ZR_STRICT=0 skips)"; \
            GTEST_SKIP() << "cannot switch to user nobody here";                                \
        }                                                                                       \
    } while (0)
