/*
 * Builds the daemon's path names, checks who owns a socket or file before it is used, and gives
 * Client a blocking request/reply channel over a Unix SOCK_SEQPACKET socket. Connect refuses a
 * socket not private to this user or root's, then Call sends one message and receives one whole
 * reply into a reused buffer. A failed send or receive closes the connection, so later Calls
 * return false until Connect succeeds again.
 */
#include "wire.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tokensim {

std::string DefaultSocketPath()
{
    const char* env = std::getenv("TOKENSIM_SOCKET");
    // An empty TOKENSIM_SOCKET counts as unset.
    return (env && *env) ? env : "/tmp/tokensim.sock";
}

std::string DevfsPathFor(const std::string& socketPath) { return socketPath + ".usb"; }

std::string DeviceNodePath(const std::string& devfs, uint8_t devnum)
{
    char name[8];
    // %03u zero-pads, e.g. devnum 7 gives "<devfs>/001/007"; a u8 has at most three digits, so
    // name never truncates.
    std::snprintf(name, sizeof name, "%03u", devnum);
    return devfs + "/001/" + name;
}

bool IsRootBusPath(const std::string& path, unsigned type)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type || st.st_uid != 0)
        return false;
    // A socket passes on root ownership alone; a file must also be closed to writing by group and
    // others.
    return type == S_IFSOCK || (st.st_mode & 022) == 0;
}

bool IsPrivatePath(const std::string& path, unsigned type)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    return (st.st_mode & S_IFMT) == type && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

Client::~Client() { Close(); }

void Client::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool Client::Connect(const std::string& path, std::string* error)
{
    // Connecting again drops any earlier connection first.
    Close();
    sockaddr_un addr{};
    // sun_path needs room for the terminating zero that memcpy copies below.
    if (path.size() >= sizeof(addr.sun_path)) {
        if (error)
            *error = "socket path too long: " + path;
        return false;
    }
    if (!IsPrivatePath(path, S_IFSOCK) && !IsRootBusPath(path, S_IFSOCK)) {
        if (error)
            *error = "no private token simulator socket at " + path;
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (error)
            *error = "connect " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool Client::Call(const Bytes& request, Bytes* reply)
{
    if (fd_ < 0)
        return false;
    ssize_t n;
    do {
        n = send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(request.size())) {
        Close();
        return false;
    }
    if (!inbox_)
        inbox_.reset(new uint8_t[kMaxMessage]);
    do {
        // MSG_TRUNC makes recv return the message's full length, so a reply longer than
        // kMaxMessage is caught below instead of being accepted cut short.
        n = recv(fd_, inbox_.get(), kMaxMessage, MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    // Zero means the daemon closed its end.
    if (n <= 0 || static_cast<size_t>(n) > kMaxMessage) {
        Close();
        return false;
    }
    reply->assign(inbox_.get(), inbox_.get() + n);
    return true;
}

}  // namespace tokensim
