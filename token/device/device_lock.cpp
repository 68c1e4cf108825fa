#include "device_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "message_logger.h"
#include "thread.h"

namespace {
const int kNotOpen = 4;
// Tries of a change stamp, a millisecond apart: more than a clock tick.
const int kMarkTries = 50;
const int kFailed = 5;

bool IsDirectory(const char* path)
{
    struct stat st;
    return path && path[0] && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// F_OFD_SETLK (or F_UNLCK, or F_OFD_GETLK) on len bytes from start (0: to
// the end), again after EINTR; what GETLK found is left in *found.
int LockRange(int fd, short type, int cmd, off_t start, off_t len, struct flock* found = nullptr)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    fl.l_pid = 0;
    int rc;
    while ((rc = fcntl(fd, cmd, &fl)) == -1 && errno == EINTR) {
    }
    if (found)
        *found = fl;
    return rc;
}

// The device lock itself: byte 0, apart from the marks.
int LockDevice(int fd, short type) { return LockRange(fd, type, F_OFD_SETLK, 0, 1); }

// The button wait marked on the node behind fd (its offset), or -1: none, or
// a lock over the marks that is no mark (an older holder's lock of the whole
// node) tells nothing.
long long MarkedWait(int fd)
{
    struct flock found;
    if (fd == -1 || LockRange(fd, F_WRLCK, F_OFD_GETLK, CDeviceLock::kMarkBase, 0, &found) != 0 ||
        found.l_type != F_WRLCK || found.l_start < CDeviceLock::kMarkBase || found.l_len != 1)
        return -1;
    return static_cast<long long>(found.l_start);
}

// A number of one button wait's own, below kMarkBase: drawn at random, so
// that no process, whatever its pid namespace, draws it again soon.
long long NewMarkNumber()
{
    uint64_t number = 0;
    if (getrandom(&number, sizeof number, GRND_NONBLOCK) != sizeof number) {
        static std::atomic<uint64_t> counter{0};
        number = (static_cast<uint64_t>(getpid()) << 20) ^ ++counter ^
                 static_cast<uint64_t>(
                     std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return static_cast<long long>(number % static_cast<uint64_t>(CDeviceLock::kMarkBase));
}
}  // namespace

struct CDeviceLock::Shared {
    std::string linkName;
    std::string nodePath;
    std::mutex guard;  // orders the users' opens and closes
    int openUsers = 0;
    int fd = -1;
    // Held by the thread that holds the device lock. A pthread mutex: a child
    // of fork sets it up afresh.
    pthread_mutex_t threads = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> hasOwner{false};
    std::atomic<pthread_t> owner{pthread_t()};
    std::atomic<uint32_t> depth{0};

    bool IsOwner() const { return hasOwner.load() && pthread_equal(owner.load(), pthread_self()); }
};

std::string CDeviceLock::DeviceNodePath(const std::string& linkName)
{
    const size_t colon = linkName.find(':');
    if (colon == std::string::npos)
        return std::string();
    const std::string file = linkName.substr(0, colon);
    const std::string bus = linkName.substr(colon + 1);
    std::string root;
    const char* env = getenv("USB_DEVFS_PATH");
    if (IsDirectory(env))
        root = env;
    else if (IsDirectory("/dev/bus/usb"))
        root = "/dev/bus/usb";
    else
        root = "/proc/bus/usb";
    return root + "/" + bus + "/" + file;
}

namespace {
// Never freed: a driver may be destroyed after the statics at exit.
StaticStore<std::mutex> g_registryGuardStore;
std::mutex* const g_registryGuard = g_registryGuardStore.Make();
std::map<std::string, std::weak_ptr<CDeviceLock::Shared>>* const g_registry =
    new std::map<std::string, std::weak_ptr<CDeviceLock::Shared>>();
ForkSafeOnce g_forkHandlersAdded;
// The button waits that calls of this process gave up on, by link name, and
// whether the busy answers they bring were logged; under the registry's guard.
struct GivenUp {
    long long mark;
    bool told;
};
std::map<std::string, GivenUp>* const g_givenUp = new std::map<std::string, GivenUp>();
std::atomic<size_t> g_givenUpCount{0};  // its size, read without the guard

void Remember(const std::string& linkName, long long mark)
{
    if (mark < 0)
        return;
    std::lock_guard<std::mutex> hold(*g_registryGuard);
    auto it = g_givenUp->find(linkName);
    if (it == g_givenUp->end() || it->second.mark != mark)
        (*g_givenUp)[linkName] = {mark, false};
    g_givenUpCount = g_givenUp->size();
}
}  // namespace

// A child of fork shares its parent's open descriptions, and with them the
// parent's lock: were the parent to die holding it, the child would keep it.
// The child gets descriptions of its own, on the same descriptor numbers, and
// holds nothing: the registry's lock, held across the fork, goes back too.
ZR_IN_FORKED_CHILD void CDeviceLock::im_ReopenInChild()
{
    g_givenUp->clear();  // the child was told nothing yet
    g_givenUpCount = 0;
    for (auto& entry : *g_registry) {
        std::shared_ptr<Shared> s = entry.second.lock();
        if (!s)
            continue;
        // No thread of the child holds the fresh description's lock.
        pthread_mutex_init(&s->threads, nullptr);
        s->hasOwner = false;
        s->depth = 0;
        if (s->fd == -1)
            continue;
        const int fresh = open(s->nodePath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fresh == -1) {
            close(s->fd);
            s->fd = -1;
            continue;
        }
        dup3(fresh, s->fd, O_CLOEXEC);
        close(fresh);
    }
    g_registryGuard->unlock();
}

void CDeviceLock::im_AddForkHandlers()
{
    // The registry is held across a fork, inside the fork gate (thread.h):
    // the gate's lock first, then the registry's, in every fork. A library
    // thread the gate waits for may still need the registry to finish.
    g_forkHandlersAdded.Run([] {
        AddForkHandlersInGate([] { g_registryGuard->lock(); }, [] { g_registryGuard->unlock(); },
                              im_ReopenInChild);
    });
}

std::shared_ptr<CDeviceLock::Shared> CDeviceLock::im_SharedFor(const std::string& linkName)
{
    im_AddForkHandlers();
    std::mutex* guard = g_registryGuard;
    auto* registry = g_registry;
    std::lock_guard<std::mutex> hold(*guard);
    for (auto it = registry->begin(); it != registry->end();) {
        if (it->second.expired())
            it = registry->erase(it);
        else
            ++it;
    }
    std::weak_ptr<Shared>& entry = (*registry)[linkName];
    std::shared_ptr<Shared> shared = entry.lock();
    if (!shared) {
        shared = std::make_shared<Shared>();
        shared->linkName = linkName;
        entry = shared;
    }
    return shared;
}

CDeviceLock::CDeviceLock(const std::string& linkName)
    : m_shared(im_SharedFor(linkName)), m_bOpen(false)
{
}

CDeviceLock::~CDeviceLock() { Close(); }

int CDeviceLock::Open(const std::string& nodePath)
{
    if (m_bOpen)
        return 0;
    std::lock_guard<std::mutex> hold(m_shared->guard);
    if (m_shared->openUsers == 0) {
        const std::string path =
            nodePath.empty() ? DeviceNodePath(m_shared->linkName) : nodePath;
        // Read and write: only a user who may use the device can hold its lock.
        const int fd = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd == -1) {
            ZR_LOG_ERR("device node %s cannot be opened, errno %d", path.c_str(), errno);
            return kFailed;
        }
        m_shared->fd = fd;
        m_shared->nodePath = path;
    }
    ++m_shared->openUsers;
    m_bOpen = true;
    return 0;
}

int CDeviceLock::Close()
{
    if (!m_bOpen)
        return 0;
    std::lock_guard<std::mutex> hold(m_shared->guard);
    if (m_shared->openUsers == 1) {
        // Closing the description gives back a lock still held through it;
        // a hold of the calling thread ends with it, as nobody could give it
        // back afterwards.
        close(m_shared->fd);
        m_shared->fd = -1;
        if (m_shared->IsOwner()) {
            m_shared->hasOwner = false;
            m_shared->depth = 0;
            pthread_mutex_unlock(&m_shared->threads);
        }
    }
    --m_shared->openUsers;
    m_bOpen = false;
    return 0;
}

bool CDeviceLock::MarkChanged()
{
    const int fd = m_bOpen ? m_shared->fd : -1;
    struct stat before, after;
    if (fd == -1 || fstat(fd, &before) != 0)
        return false;
    // The stamp must move: a reader that saw the old one must never see it
    // again after this change. The clock the kernel stamps with may be
    // coarse, so a stamp in the same tick is set again in the next one.
    for (int tries = 0; tries < kMarkTries; ++tries) {
        if (futimens(fd, nullptr) != 0 || fstat(fd, &after) != 0)
            break;
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ZR_LOG_ERR("change stamp of %s not set, errno %d", m_shared->linkName.c_str(), errno);
    return false;
}

bool CDeviceLock::ReadMark(struct timespec* mark)
{
    const int fd = m_bOpen ? m_shared->fd : -1;
    struct stat st;
    if (fd == -1 || !mark || fstat(fd, &st) != 0)
        return false;
    *mark = st.st_ctim;
    return true;
}

bool CDeviceLock::NodeGone()
{
    const int fd = m_bOpen ? m_shared->fd : -1;
    struct stat st;
    return fd != -1 && fstat(fd, &st) == 0 && st.st_nlink == 0;
}


namespace {
// Who holds the lock of the node behind fd, as /proc/locks tells: one line per
// lock record of that device and inode ("POSIX ... READ 1234" gives the
// process; an open file description lock shows no process).
std::string NodeHolders(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "unknown";
    char inode[64];
    snprintf(inode, sizeof inode, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long>(st.st_ino));
    FILE* locks = fopen("/proc/locks", "re");
    if (!locks)
        return "unknown";
    std::string holders;
    char line[256];
    while (fgets(line, sizeof line, locks)) {
        // "N: CLASS MODE TYPE PID MAJ:MIN:INODE START END"; waiters carry "->".
        char cls[16], type[16], where[64];
        long pid = 0;
        if (strstr(line, "->") ||
            sscanf(line, "%*d: %15s %*s %15s %ld %63s", cls, type, &pid, where) != 4 ||
            strcmp(where, inode) != 0)
            continue;
        std::string holder = std::string(cls) + " " + type;
        if (pid > 0) {
            char comm[64] = "";
            const std::string dir = "/proc/" + std::to_string(pid);
            FILE* f = fopen((dir + "/comm").c_str(), "re");
            if (f) {
                if (!fgets(comm, sizeof comm, f))
                    comm[0] = 0;
                fclose(f);
                comm[strcspn(comm, "\n")] = 0;
            }
            struct stat ps;
            const long uid = stat(dir.c_str(), &ps) == 0 ? static_cast<long>(ps.st_uid) : -1;
            holder += " by pid " + std::to_string(pid) + " (" + comm + ", uid " +
                      std::to_string(uid) + ")";
        } else {
            holder += " (process not shown)";
        }
        if (holders.find(holder) == std::string::npos)
            holders += (holders.empty() ? "" : ", ") + holder;
    }
    fclose(locks);
    return holders.empty() ? "unknown" : holders;
}
}  // namespace

int CDeviceLock::Lock() { return LockWithin(kBusyWaitMs); }

int CDeviceLock::LockWithin(unsigned long timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool byNode = false;
    const int rc = im_Take(deadline, &byNode);
    if (rc == kTimedOut && timeoutMs > 0) {
        // Another thread of this process, or a lock record on the node.
        const std::string holders = m_shared->fd == -1 ? "unknown" : NodeHolders(m_shared->fd);
        ZR_LOG_ERR("device %s busy for %lu ms, held: %s", m_shared->linkName.c_str(), timeoutMs,
                   holders.c_str());
        if (byNode)
            Remember(m_shared->linkName, MarkedWait(m_shared->fd));
    }
    return rc;
}

int CDeviceLock::im_Take(const std::chrono::steady_clock::time_point& deadline, bool* byNode)
{
    if (!m_bOpen)
        return kNotOpen;
    Shared& s = *m_shared;
    if (s.IsOwner()) {
        ++s.depth;
        return 0;
    }
    const auto timeLeft = [&deadline] { return std::chrono::steady_clock::now() < deadline; };
    // Both locks are tried until the deadline: the node's lock has no timed
    // wait, and the thread mutex is tried the same way as the slot's.
    while (pthread_mutex_trylock(&s.threads) != 0) {
        if (!timeLeft())
            return kTimedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (LockDevice(s.fd, F_WRLCK) == -1) {
        const int err = errno;
        const bool heldElsewhere = err == EAGAIN || err == EACCES;
        if (!heldElsewhere || !timeLeft()) {
            pthread_mutex_unlock(&s.threads);
            *byNode = heldElsewhere;
            if (heldElsewhere)
                return kTimedOut;
            ZR_LOG_ERR("device lock of %s failed, errno %d", s.linkName.c_str(), err);
            errno = err;
            return kFailed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    s.owner = pthread_self();
    s.hasOwner = true;
    s.depth = 1;
    return 0;
}

int CDeviceLock::Unlock()
{
    if (!m_bOpen)
        return kNotOpen;
    Shared& s = *m_shared;
    if (!s.IsOwner() || s.depth == 0)
        return 0;
    if (--s.depth > 0)
        return 0;
    s.hasOwner = false;
    LockDevice(s.fd, F_UNLCK);
    pthread_mutex_unlock(&s.threads);
    return 0;
}

CDeviceLock::ButtonWaitMark::ButtonWaitMark(CDeviceLock& lock) : m_shared(lock.m_shared), m_at(-1)
{
    if (!lock.m_bOpen)
        return;
    std::lock_guard<std::mutex> hold(m_shared->guard);
    const long long at = kMarkBase + NewMarkNumber();
    if (m_shared->fd != -1 &&
        LockRange(m_shared->fd, F_WRLCK, F_OFD_SETLK, static_cast<off_t>(at), 1) == 0)
        m_at = at;
    else
        ZR_LOG_ERR("button wait on %s not marked, errno %d", m_shared->linkName.c_str(), errno);
}

CDeviceLock::ButtonWaitMark::~ButtonWaitMark()
{
    if (m_at < 0)
        return;
    // A node closed meanwhile took the mark with it.
    std::lock_guard<std::mutex> hold(m_shared->guard);
    if (m_shared->fd != -1)
        LockRange(m_shared->fd, F_UNLCK, F_OFD_SETLK, static_cast<off_t>(m_at), 1);
}

namespace {
// The button wait marked on the node of that link name, seen through a
// description of its own (the process may have none open): -1 when none is,
// or the node cannot be opened.
long long MarkedWaitOf(const std::string& linkName)
{
    const std::string path = CDeviceLock::DeviceNodePath(linkName);
    const int fd = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    const long long mark = MarkedWait(fd);
    if (fd != -1)
        close(fd);
    return mark;
}
}  // namespace

bool CDeviceLock::GaveUpOnRunningButtonWait(const std::string& linkName)
{
    if (g_givenUpCount.load(std::memory_order_acquire) == 0)
        return false;  // the common case: nothing given up on, no lock taken
    long long known;
    {
        std::lock_guard<std::mutex> hold(*g_registryGuard);
        auto it = g_givenUp->find(linkName);
        if (it == g_givenUp->end())
            return false;
        known = it->second.mark;
    }
    const bool running = MarkedWaitOf(linkName) == known;
    bool tell = false;
    {
        std::lock_guard<std::mutex> hold(*g_registryGuard);
        auto it = g_givenUp->find(linkName);
        if (it == g_givenUp->end() || it->second.mark != known)
            return false;  // forgotten or replaced meanwhile: wait as usual
        if (!running) {
            g_givenUp->erase(it);  // over: the next call waits as usual
            g_givenUpCount = g_givenUp->size();
        } else {
            tell = !it->second.told;
            it->second.told = true;
        }
    }
    if (!running)
        ZR_LOG("device %s: the button wait this process gave up on is over", linkName.c_str());
    else if (tell)
        ZR_LOG_ERR("device %s busy: its holder still waits for the token's button; "
                   "calls answer at once until the wait ends",
                   linkName.c_str());
    return running;
}

void CDeviceLock::NoteGaveUp(const std::string& linkName)
{
    im_AddForkHandlers();
    Remember(linkName, MarkedWaitOf(linkName));
}
