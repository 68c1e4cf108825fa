#include "runtime_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipc_util.h"
#include "message_logger.h"

namespace {

const char kDirName[] = "zrbankqn";
const char kSecretFile[] = "ipc-key";
const size_t kSecretBytes = 16;

// A base whose entries nobody else can make or replace: $XDG_RUNTIME_DIR only
// when it is the user's own and exactly 0700.
bool IsPrivateBase(const char* path)
{
    struct stat st;
    return path && path[0] == '/' && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

std::string HomeDir()
{
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) != 0 || !found || !pw.pw_dir ||
        pw.pw_dir[0] != '/')
        return std::string();
    return pw.pw_dir;
}

// How a candidate directory turned out.
enum class DirState { kReady, kNoRoom, kRefused };

// mkdir, then a check through a descriptor opened without following a link.
// kNoRoom: the base cannot hold the directory (missing, read-only, not ours);
// kRefused: something is there that is not a private directory of this user.
DirState MakePrivateDir(const std::string& path)
{
    bool created = mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST)
        return DirState::kNoRoom;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        return DirState::kRefused;
    if (created)
        fchmod(fd, 0700);  // exactly owner-only, whatever the umask left
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && StatIsOwnPrivate(st, S_IFDIR);
    close(fd);
    return ok ? DirState::kReady : DirState::kRefused;
}

// The last resort of a user without a private runtime directory or a home
// that can hold one (a service account, nobody, a container): a directory of
// the user's id in /tmp. /tmp must be root's and sticky, so that nobody else
// can remove or rename an entry of ours there; the name anyone can compute,
// so another user may make it first: it is then refused (never used) and the
// user has no runtime directory.
const char kSharedTmp[] = "/tmp";

bool IsStickyRootDir(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & S_ISVTX) != 0;
}

std::string FallbackDir()
{
    return std::string(kSharedTmp) + "/" + kDirName + "-" +
           std::to_string(static_cast<unsigned long>(geteuid()));
}

bool ReadSecret(const std::string& path, std::string* secret)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        return false;
    struct stat st;
    char buf[2 * kSecretBytes];
    bool ok = fstat(fd, &st) == 0 && StatIsOwnPrivate(st, S_IFREG) &&
              read(fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf);
    close(fd);
    if (!ok)
        return false;
    for (char c : buf)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    secret->assign(buf, sizeof buf);
    return true;
}

// Written whole under a name of this process, then linked in place: a reader
// never sees half a secret, and of two first processes one secret wins.
bool MakeSecret(const std::string& dir, const std::string& path)
{
    unsigned char raw[kSecretBytes];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
        return false;
    char hex[2 * kSecretBytes + 1];
    for (size_t i = 0; i < kSecretBytes; ++i)
        snprintf(hex + 2 * i, 3, "%02x", raw[i]);
    const std::string temp = dir + "/." + kSecretFile + "-" + std::to_string(getpid());
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -1)
        return false;
    bool ok = WriteFully(fd, hex, 2 * kSecretBytes);
    close(fd);
    ok = ok && (link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
    unlink(temp.c_str());
    return ok;
}

}  // namespace

std::string UserRuntimeDir()
{
    // The first base that qualifies decides; only a base that cannot hold the
    // directory at all passes on to the next. Every process of the user
    // walks the same list and so meets the others in the same place.
    std::string tried;
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    std::string base;
    if (IsPrivateBase(xdg))
        base = xdg;
    else if (geteuid() == 0)
        base = "/run";
    else
        base = HomeDir();
    if (!base.empty()) {
        const std::string dir = base + "/" + kDirName;
        switch (MakePrivateDir(dir)) {
        case DirState::kReady:
            return dir;
        case DirState::kRefused:
            ZR_LOG_ERR("%s refused: not a private directory of this user", dir.c_str());
            return std::string();
        case DirState::kNoRoom:
            tried = dir + " cannot be made (errno " + std::to_string(errno) + ")";
            break;
        }
    } else {
        tried = "no private $XDG_RUNTIME_DIR and no home";
    }
    const std::string dir = FallbackDir();
    if (!IsStickyRootDir(kSharedTmp)) {
        ZR_LOG_ERR("no runtime directory for user %lu: %s; %s is not root's and sticky",
                   static_cast<unsigned long>(geteuid()), tried.c_str(), kSharedTmp);
        return std::string();
    }
    if (MakePrivateDir(dir) != DirState::kReady) {
        ZR_LOG_ERR("no runtime directory for user %lu: %s; %s refused: not a private directory "
                   "of this user",
                   static_cast<unsigned long>(geteuid()), tried.c_str(), dir.c_str());
        return std::string();
    }
    return dir;
}

std::string UserRuntimePath(const char* name)
{
    const std::string dir = UserRuntimeDir();
    return dir.empty() ? dir : dir + "/" + name;
}

std::string UserIpcSecret()
{
    const std::string dir = UserRuntimeDir();
    if (dir.empty())
        return dir;
    const std::string path = dir + "/" + kSecretFile;
    std::string secret;
    if (ReadSecret(path, &secret) || (MakeSecret(dir, path) && ReadSecret(path, &secret)))
        return secret;
    ZR_LOG_ERR("%s refused or unreadable", path.c_str());
    return std::string();
}

int AcquireRunningMark(const char* name, std::string* why)
{
    why->clear();
    const std::string path = UserRuntimePath(name);
    if (path.empty()) {
        *why = "no private runtime directory (XDG_RUNTIME_DIR, /run, home or /tmp)";
        return -1;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (fd == -1 || fstat(fd, &st) != 0 || !StatIsOwnPrivate(st, S_IFREG)) {
        *why = path + ": not a private file of this user (" +
               (fd == -1 ? std::string(strerror(errno)) : std::string("refused")) + ")";
        if (fd != -1)
            close(fd);
        return -1;
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            *why = path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}
