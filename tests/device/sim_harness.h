// Runs a device test program against the token simulator of the build: the
// program starts again on the stand-in libusb-0.1 (build/lib/sim) before its
// tests run, starts its own tokensimd in its private /tmp and plugs tokens
// with the control command. The drivers' code is the library's, unchanged.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../read_all.h"

extern char** environ;

namespace devsim {

// The bytes in lower-case hex.
inline std::string HexOf(const std::vector<unsigned char>& bytes)
{
    std::string text;
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        text += two;
    }
    return text;
}

// Asks until the condition holds; false when it still does not after ms.
inline bool PollUntil(const std::function<bool()>& condition, int ms = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// <build>/tests/bin/<program> lies three levels below the build tree.
inline std::string BuildDir()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string dir(path, n > 0 ? static_cast<size_t>(n) : 0);
    for (int i = 0; i < 3 && dir.rfind('/') != std::string::npos; ++i)
        dir.erase(dir.rfind('/'));
    return dir;
}

inline bool StandInLoaded()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/lib/sim/libusb-0.1.so") != std::string::npos)
            return true;
    }
    return false;
}

// The program is linked with the system's libusb-0.1: it runs itself again
// with the build's stand-in first on the library path.
inline bool RestartOnStandIn()
{
    if (StandInLoaded() || getenv("ZR_DEVICE_TEST_RESTARTED") != nullptr)
        return StandInLoaded();
    std::string libPath = BuildDir() + "/lib/sim";
    if (const char* old = getenv("LD_LIBRARY_PATH"))
        libPath += std::string(":") + old;
    setenv("LD_LIBRARY_PATH", libPath.c_str(), 1);
    setenv("ZR_DEVICE_TEST_RESTARTED", "1", 1);
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(cmdline, arg, '\0'))
        args.push_back(arg);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    return false;
}

inline const bool kOnStandIn = RestartOnStandIn();

// Runs a program and waits for it; its exit status, its output in *out.
inline int Run(const std::vector<std::string>& command, std::string* out = nullptr)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (const std::string& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text = zr_test::ReadAll(fds[0]);
    close(fds[0]);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (out != nullptr)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One tokensimd with its socket and state under a fresh /tmp directory;
// TOKENSIM_SOCKET points the stand-in at it.
class Daemon {
public:
    // extra: more arguments of tokensimd; with --shared the directory is
    // open to every user too.
    explicit Daemon(const std::vector<std::string>& extra = {})
    {
        char tmpl[] = "/tmp/devsim-XXXXXX";
        m_dir = mkdtemp(tmpl);
        m_socket = m_dir + "/sock";
        setenv("TOKENSIM_SOCKET", m_socket.c_str(), 1);
        std::vector<std::string> command = {BuildDir() + "/bin/tokensimd", "--socket", m_socket,
                                            "--state", m_dir + "/state"};
        command.insert(command.end(), extra.begin(), extra.end());
        if (std::find(extra.begin(), extra.end(), "--shared") != extra.end())
            chmod(m_dir.c_str(), 0755);
        std::vector<char*> argv;
        for (const std::string& a : command)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        for (int i = 0; m_pid > 0 && i < 500 && !m_up; ++i) {
            int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            strncpy(addr.sun_path, m_socket.c_str(), sizeof addr.sun_path - 1);
            m_up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            close(fd);
            if (!m_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ~Daemon()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        Run({"/bin/rm", "-rf", m_dir});
    }

    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    bool Up() const { return m_up; }
    pid_t Pid() const { return m_pid; }

    // Whether the token of that id waits for its holder's button now.
    bool AwaitingButton(const std::string& id)
    {
        std::string listing;
        Ctl({"list"}, &listing);
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line))
            if (line.compare(0, id.size(), id) == 0)
                return line.find(" awaiting-button ") != std::string::npos;
        return false;
    }

    // tokensim with the daemon's socket; its exit status.
    int Ctl(std::vector<std::string> args, std::string* out = nullptr)
    {
        args.insert(args.begin(), {BuildDir() + "/bin/tokensim", "--socket", m_socket});
        return Run(args, out);
    }

    // Plugs an initialised token of the family (first family by default);
    // its id, empty on failure.
    std::string Plug(const std::string& family = "15")
    {
        std::string out;
        if (Ctl({"plug", "--family", family}, &out) != 0)
            return std::string();
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // The link name ("%s:%s", device file, bus directory) of a plugged token.
    std::string LinkName(const std::string& id)
    {
        std::string listing;
        Ctl({"list"}, &listing);
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line)) {
            size_t at = line.find(" link ");
            if (line.compare(0, id.size(), id) == 0 && at != std::string::npos)
                return line.substr(at + 6);
        }
        return std::string();
    }

    int Fault(const std::string& id, const std::string& kind, int count)
    {
        return Ctl({"fault", id, kind, "--count", std::to_string(count)});
    }

private:
    std::string m_dir;
    std::string m_socket;
    pid_t m_pid = -1;
    bool m_up = false;
};

// Another process that holds a device node's lock (a write lock on the node,
// as another user's process holds the device lock) from its making until
// Release; Held tells whether it took it. The whole node, or len bytes from
// start (a button wait's mark, the device lock's own byte).
class NodeHolder {
public:
    explicit NodeHolder(const std::string& node, off_t start = 0, off_t len = 0)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(m_release) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
            struct flock fl = {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = start;
            fl.l_len = len;
            if (fd == -1 || fcntl(fd, F_OFD_SETLKW, &fl) != 0)
                _exit(2);
            char c = 'h';
            if (write(ready[1], &c, 1) != 1 || read(m_release[0], &c, 1) != 1)
                _exit(3);
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        m_held = m_pid > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~NodeHolder() { Release(); }

    NodeHolder(const NodeHolder&) = delete;
    NodeHolder& operator=(const NodeHolder&) = delete;

    bool Held() const { return m_held; }

    // Lets go and waits for the holder's end: its exit status (0 when it
    // held the lock until told), -1 when there was none.
    int Release()
    {
        if (m_pid <= 0)
            return -1;
        if (write(m_release[1], "u", 1) != 1)
            kill(m_pid, SIGKILL);
        int status = -1;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        close(m_release[0]);
        close(m_release[1]);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_release[2] = {-1, -1};
    bool m_held = false;
};

}  // namespace devsim
