#include "process_notify.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "general.h"
#include "ipc_util.h"
#include "message_logger.h"
#include "runtime_dir.h"

namespace {

// The directory without its trailing slash, so that O_NOFOLLOW applies to it.
// It lies in the user's runtime directory, where nobody else can make the name
// first.
std::string FifoDirPath()
{
    return UserRuntimePath("vandrel_fifo");  // empty without a runtime directory
}
const int kOpenTries = 10;
const int kOpenPauseMs = 30;
const int kSendWaitMs = 1000;  // a full pipe: its reader is stuck

std::string FifoName(const std::string& name, pid_t pid)
{
    char suffix[32];
    snprintf(suffix, sizeof suffix, "_%08lx", static_cast<unsigned long>(pid));
    return name + suffix;
}

// The pipe of a further loaded instance of the library in the process (a
// copy loaded from another file, with its own receiver): the process's name
// with the instance's own mark after it.
std::string InstanceFifoName(const std::string& name, pid_t pid, const void* instance)
{
    char mark[32];
    snprintf(mark, sizeof mark, "_%lx",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(instance)));
    return FifoName(name, pid) + mark;
}

// Whether entry is a pipe name of process pid: its own, or one of a further instance.
bool IsPipeOf(const std::string& entry, const std::string& processName)
{
    return entry.compare(0, processName.size(), processName) == 0 &&
           (entry.size() == processName.size() || entry[processName.size()] == '_');
}

// The names in the pipe directory that begin with prefix.
std::vector<std::string> ListPipes(int dirFd, const std::string& prefix)
{
    std::vector<std::string> names;
    int listFd = dirFd == -1 ? -1 : dup(dirFd);
    DIR* dir = listFd == -1 ? nullptr : fdopendir(listFd);
    if (!dir) {
        if (listFd != -1)
            close(listFd);
        return names;
    }
    rewinddir(dir);  // the duplicate shares the original's position
    while (struct dirent* e = readdir(dir))
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            names.push_back(e->d_name);
    closedir(dir);
    return names;
}

// Opens the pipe directory, creating it when asked. Used only when it is a real
// directory of the effective user that nobody else can enter.
int OpenFifoDir(bool create)
{
    const std::string dir = FifoDirPath();
    if (dir.empty())
        return -1;
    bool created = false;
    if (create) {
        if (mkdir(dir.c_str(), 0700) == 0)
            created = true;
        else if (errno != EEXIST) {
            ZR_LOG_ERR("cannot create %s, errno %d", dir.c_str(), errno);
            return -1;
        }
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        if (create || errno != ENOENT)
            ZR_LOG_ERR("cannot open %s, errno %d", dir.c_str(), errno);
        return -1;
    }
    struct stat st;
    if (created)
        fchmod(fd, 0700);  // exactly owner-only, whatever the umask left
    if (fstat(fd, &st) == -1 || !StatIsOwnPrivate(st, S_IFDIR)) {
        ZR_LOG_ERR("%s refused: not a private directory of this user", dir.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// Opens a pipe inside the directory; refused unless it is a private pipe of ours.
int OpenFifo(int dirFd, const std::string& name, int flags)
{
    int fd = openat(dirFd, name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == -1 || !StatIsOwnPrivate(st, S_IFIFO)) {
        ZR_LOG_ERR("pipe %s refused: not a private pipe of this user", name.c_str());
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Whether a receiver has the pipe open: a sender's open then finds a reader.
bool HasReader(int dirFd, const std::string& name)
{
    int fd = OpenFifo(dirFd, name, O_WRONLY);
    if (fd == -1)
        return false;
    close(fd);
    return true;
}

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// Writes one whole message. The receiver may vanish at any moment: a broken
// pipe must come back as an error, never as SIGPIPE killing the host program.
bool WriteMessage(int fd, const unsigned char* msg, size_t len)
{
    sigset_t pipeSet, oldSet, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;

    bool ok = false;
    int err = 0;
    for (int waited = 0;;) {
        ssize_t n = write(fd, msg, len);
        if (n == static_cast<ssize_t>(len)) {
            ok = true;
            break;
        }
        err = n < 0 ? errno : EIO;
        if (err == EINTR)
            continue;
        if (err != EAGAIN || waited >= kSendWaitMs)
            break;
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 50);
        waited += 50;
    }
    if (err == EPIPE && !wasPending) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    errno = err;
    return ok;
}

bool ProcessIsGone(pid_t pid) { return pid <= 0 || (kill(pid, 0) == -1 && errno == ESRCH); }

// Keeps the file that holds code loaded until the process ends, whoever
// unloads it: a thread left running there must not find it unmapped.
void KeepCodeLoaded(void* code)
{
    Dl_info where;
    if (dladdr(code, &where) == 0 || !where.dli_fname)
        return;
    // A handle kept for good; NOLOAD: never a second copy.
    if (!dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
        ZR_LOG_ERR("cannot keep %s loaded", where.dli_fname);
}

}  // namespace

std::string CProcessNotify::FifoDir() { return FifoDirPath() + "/"; }

CProcessNotify::CProcessNotify()
    : m_callback(nullptr),
      m_cbContext(nullptr),
      m_readFd(-1),
      m_writeFd(-1),
      m_receiverEnded(true),
      m_pid(getpid()),
      m_pPage(nullptr),
      m_cancel(false),
      m_registered(false)
{
}

CProcessNotify::~CProcessNotify()
{
    if (m_registered || m_pPage || m_lock.IsOpen())
        Release_CProcessNotify(this);
}

int CProcessNotify_proc_init(CProcessNotify* notify, const char* name)
{
    ZR_TRACE("CProcessNotify_proc_init");
    if (!notify || !name)
        return 3;
    return notify->im_Init(name);
}

int CProcessNotify::im_Init(const char* name)
{
    im_ForgetParentRegistration();
    if (m_pPage)
        return 0;
    std::string lockName = std::string(name) + "_mtx";
    int rc = im_Busy(m_lock.OpenOrCreate(lockName.c_str()));
    if (rc != 0)
        return rc;
    rc = im_Busy(m_lock.Lock());
    if (rc != 0) {
        m_lock.Close();
        return rc;
    }
    std::string pageName = std::string(name) + "_shm";
    rc = m_page.Open(pageName.c_str());
    if (rc != 0) {
        // Absent (also when the lock outlived it): a fresh, empty registry.
        int created = m_page.Create(pageName.c_str(), kPageSize);
        if (created == 0)
            memset(m_page.GetAddress(), 0, kPageSize);
        rc = created == 1 ? rc : created;
    }
    if (rc == 0 && m_page.GetSegmentSize() < kPageSize) {
        ZR_LOG_ERR("registry page %s refused: too small", pageName.c_str());
        m_page.Detach();
        rc = 5;
    }
    m_lock.Unlock();
    if (rc != 0) {
        m_lock.Close();
        return rc;
    }
    m_pPage = static_cast<unsigned char*>(m_page.GetAddress());
    m_name = name;
    return 0;
}

void CProcessNotify::SetCallback(ProcessNotifyCallback callback, void* context)
{
    std::lock_guard<std::mutex> hold(m_cbMutex);
    m_callback = callback;
    m_cbContext = context;
}

uint32_t CProcessNotify::im_Count() const
{
    uint32_t n = GetUnalignedUInt32(m_pPage + kCountOffset);
    return n > kMaxProcesses ? kMaxProcesses : n;  // never trust the page past its end
}

pid_t CProcessNotify::im_PidAt(uint32_t i) const
{
    return static_cast<pid_t>(GetUnalignedUInt32(m_pPage + kCountOffset + 4 + 4 * i));
}

void CProcessNotify::im_RemoveAt(uint32_t i)
{
    uint32_t n = im_Count();
    if (i >= n)
        return;
    unsigned char* entries = m_pPage + kCountOffset + 4;
    memmove(entries + 4 * i, entries + 4 * (i + 1), 4 * (n - i - 1));
    PutUnalignedUInt32(entries + 4 * (n - 1), 0);
    PutUnalignedUInt32(m_pPage + kCountOffset, n - 1);
}

void CProcessNotify::im_DropDead(int dirFd, uint32_t i, pid_t pid)
{
    const std::string processName = FifoName(m_name, pid);
    for (const std::string& entry : ListPipes(dirFd, processName))
        if (IsPipeOf(entry, processName))
            unlinkat(dirFd, entry.c_str(), 0);
    im_RemoveAt(i);
}

// Takes the registry lock; 0 only with the lock held and the page attached.
int CProcessNotify::im_Busy(int lockResult)
{
    return lockResult == CProcessMutex::kTimedOut ? kBusy : lockResult;
}

int CProcessNotify::im_LockPage()
{
    int rc = im_Busy(m_lock.Lock());
    if (rc == 0 && !m_pPage) {
        m_lock.Unlock();
        rc = 4;
    }
    return rc;
}

unsigned long CProcessNotify::GetProcessCount()
{
    int rc = im_LockPage();
    if (rc != 0)
        return static_cast<unsigned long>(rc);
    ProcessMutexAutoUnlock hold(&m_lock);
    return im_Count();
}

bool CProcessNotify::SeenFullOfLiveProcesses(const char* name)
{
    CShareMem page;
    if (!name || page.Open((std::string(name) + "_shm").c_str()) != 0 ||
        page.GetSegmentSize() < kPageSize)
        return false;
    const unsigned char* p = static_cast<const unsigned char*>(page.GetAddress());
    if (GetUnalignedUInt32(p + kCountOffset) < kMaxProcesses)
        return false;
    for (uint32_t i = 0; i < kMaxProcesses; ++i)
        if (ProcessIsGone(static_cast<pid_t>(GetUnalignedUInt32(p + kCountOffset + 4 + 4 * i))))
            return false;  // a place to free, under the lock
    return true;
}

int CProcessNotify::PruneDeadProcesses(unsigned long* liveCount)
{
    if (liveCount)
        *liveCount = 0;
    int rc = im_LockPage();
    if (rc != 0)
        return rc;
    ProcessMutexAutoUnlock hold(&m_lock);

    // Only a process that no longer exists is dropped. One whose pipe has no
    // reader at this moment may be registering or between two reads; dropping
    // it would also let a second process believe it is the first.
    int dirFd = OpenFifoDir(false);
    unsigned long live = 0;
    for (uint32_t i = im_Count(); i-- > 0;) {
        pid_t pid = im_PidAt(i);
        if (ProcessIsGone(pid))
            im_DropDead(dirFd, i, pid);
        else
            ++live;
    }
    if (live == 0 && dirFd != -1) {
        // Nobody is left: the pipes of this registry are stale.
        for (const std::string& entry : ListPipes(dirFd, m_name + "_"))
            unlinkat(dirFd, entry.c_str(), 0);
    }
    if (dirFd != -1)
        close(dirFd);
    if (liveCount)
        *liveCount = live;
    return 0;
}

int CProcessNotify::CreateFifo()
{
    int dirFd = OpenFifoDir(true);
    if (dirFd == -1)
        return 5;
    // The process's pipe, unless another loaded instance of the library in
    // this process has it: each instance hears its own words only.
    std::string name = FifoName(m_name, m_pid);
    if (HasReader(dirFd, name))
        name = InstanceFifoName(m_name, m_pid, this);
    int rc = 0;
    bool created = mkfifoat(dirFd, name.c_str(), 0600) == 0;
    if (created) {
        // Exactly owner read and write, whatever the umask left: a pipe the
        // owner cannot open would leave the process deaf to the others.
        if (fchmodat(dirFd, name.c_str(), 0600, 0) != 0) {
            ZR_LOG_ERR("cannot set the mode of pipe %s, errno %d", name.c_str(), errno);
            unlinkat(dirFd, name.c_str(), 0);
            rc = 5;
        }
    } else if (errno != EEXIST) {
        ZR_LOG_ERR("cannot create pipe %s, errno %d", name.c_str(), errno);
        rc = 5;
    }
    if (rc == 0) {
        // Both ends stay open for the life of the registration: a message that
        // arrives between two reads waits in the pipe instead of being lost,
        // and a sender always finds a reader.
        m_readFd = OpenFifo(dirFd, name, O_RDONLY);
        m_writeFd = m_readFd == -1 ? -1 : OpenFifo(dirFd, name, O_WRONLY);
        if (m_writeFd == -1) {
            ZR_LOG_ERR("cannot open pipe %s, errno %d", name.c_str(), errno);
            im_CloseDescriptors();
            if (created)
                unlinkat(dirFd, name.c_str(), 0);
            rc = 5;
        } else {
            m_fifoName = name;
        }
    }
    close(dirFd);
    return rc;
}

void CProcessNotify::im_CloseDescriptors()
{
    if (m_readFd != -1)
        close(m_readFd);
    if (m_writeFd != -1)
        close(m_writeFd);
    m_readFd = m_writeFd = -1;
}

int CProcessNotify::Register()
{
    im_ForgetParentRegistration();
    if (m_registered)
        return 1;
    int rc = im_LockPage();
    if (rc != 0)
        return rc;
    ProcessMutexAutoUnlock hold(&m_lock);
    uint32_t n = im_Count();
    // Listed already: another instance of the library in this process, or a
    // stale entry of a reused pid.
    bool listed = false;
    for (uint32_t i = 0; i < n && !listed; ++i)
        listed = im_PidAt(i) == m_pid;
    if (n >= kMaxProcesses && !listed)
        return 6;
    // A receiver of an earlier registration that never ended still reads
    // the descriptors.
    if (!m_receiverEnded)
        return 5;
    if (CreateFifo() != 0)
        return 5;
    m_cancel = false;
    m_receiverEnded = false;
    if (m_thread.Start(ReceiverThread, CancelReceiver, this) != 0) {
        m_receiverEnded = true;
        im_CloseDescriptors();
        im_UnlinkOwnPipe();
        return 5;
    }
    if (!listed) {
        PutUnalignedUInt32(m_pPage + kCountOffset + 4 + 4 * n, static_cast<uint32_t>(m_pid));
        PutUnalignedUInt32(m_pPage + kCountOffset, n + 1);
    }
    m_registered = true;
    return 0;
}

void* CProcessNotify::ReceiverThread(void* startContext)
{
    ThreadStartContext* start = static_cast<ThreadStartContext*>(startContext);
    if (!start || !start->thread || !start->userData)
        return nullptr;
    CProcessNotify* self = static_cast<CProcessNotify*>(start->userData);
    Thread* thread = start->thread;
    thread->SetRunning();
    self->im_ReceiveLoop();
    ZR_LOG("%d PID Recive Thread exit", static_cast<int>(self->m_pid));
    thread->SetExited(0);
    // The owner may destroy the object as soon as this is seen.
    std::lock_guard<std::mutex> hold(self->m_endLock);
    self->m_receiverEnded = true;
    self->m_ended.notify_all();
    return nullptr;
}

void CProcessNotify::im_ReceiveLoop()
{
    unsigned char payload[kMaxPayload];
    while (!m_cancel) {
        struct pollfd p = {m_readFd, POLLIN, 0};
        int ready;
        {
            // Ended at once by the stop callback's write into the own pipe.
            ThreadIdleScope idle;
            ready = poll(&p, 1, -1);
        }
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            break;
        }
        unsigned char lenBytes[4];
        ssize_t n = read(m_readFd, lenBytes, sizeof lenBytes);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;  // cannot happen while this process keeps a writer open
        if (n < 4)
            continue;  // not a message
        ZR_LOG_HEX("Recv Len:", lenBytes, 4);
        if (m_cancel)
            break;
        uint32_t len = GetUnalignedUInt32(lenBytes);
        if (len == 0 || len > kMaxPayload)
            continue;
        // A message is written at once, so all of it is in the pipe already;
        // whatever is missing was never sent and the message is dropped.
        uint32_t got = 0;
        while (got < len) {
            n = read(m_readFd, payload + got, len - got);
            if (n > 0) {
                ZR_LOG_HEX("Recv Len:", payload + got, static_cast<size_t>(n));
                got += static_cast<uint32_t>(n);
            } else if (!(n < 0 && errno == EINTR)) {
                break;
            }
        }
        if (got < len)
            continue;
        ProcessNotifyCallback callback;
        void* context;
        {
            std::lock_guard<std::mutex> hold(m_cbMutex);
            callback = m_callback;
            context = m_cbContext;
        }
        if (callback)
            callback(context, payload, len);
    }
}

bool CProcessNotify::CancelReceiver(void* object)
{
    CProcessNotify* self = static_cast<CProcessNotify*>(object);
    if (!self)
        return false;
    self->m_cancel = true;
    if (self->m_writeFd != -1)
        WriteMessage(self->m_writeFd, reinterpret_cast<const unsigned char*>("Cancel"), 6);
    return true;
}

bool CProcessNotify::im_StopReceiver()
{
    CancelReceiver(this);
    // The receiver ends at its wake-up; a callback that is still running is
    // waited for, since the descriptors and this object outlive it only so,
    // within the bound of every wait for another's lock, which a callback
    // may be waiting for.
    bool ended;
    {
        std::unique_lock<std::mutex> hold(m_endLock);
        auto isOver = [this] { return m_receiverEnded.load(); };
        ended = m_ended.wait_for(hold, std::chrono::seconds(5), isOver);
        if (!ended) {
            ZR_LOG_WARN("notification receiver of %d is slow to end", static_cast<int>(m_pid));
            ended = m_ended.wait_for(hold, std::chrono::milliseconds(kReceiverEndLimitMs), isOver);
        }
    }
    m_thread.Stop(200);
    if (!ended) {
        // Left running, with its descriptors and this object: the code it
        // runs stays mapped whatever the host unloads later.
        ZR_LOG_ERR("notification receiver of %d did not end; left running",
                   static_cast<int>(m_pid));
        KeepCodeLoaded(reinterpret_cast<void*>(&CProcessNotify::ReceiverThread));
        m_thread.Reap(0);
        return false;
    }
    // It has said its end and waits for nothing more: it is joined whatever
    // the load, since a body still leaving would run in code a later dlclose
    // unmaps.
    m_thread.Reap(Thread::kNoLimit);
    return true;
}

void CProcessNotify::AskReceiverToEnd()
{
    // A forked child's pipe is its parent's: a word on it would end the
    // parent's receiver.
    if (m_pid == getpid() && m_registered)
        CancelReceiver(this);
}

bool CProcessNotify::im_ForgetParentRegistration()
{
    const pid_t self = getpid();
    if (m_pid == self)
        return false;
    // Whatever the parent's threads held at the fork is not held here.
    new (&m_cbMutex) std::mutex;
    new (&m_endLock) std::mutex;
    new (&m_ended) std::condition_variable;
    im_CloseDescriptors();
    m_fifoName.clear();
    m_registered = false;
    m_receiverEnded = true;
    m_cancel = false;
    m_pid = self;
    return true;
}

void CProcessNotify::im_UnlinkOwnPipe()
{
    if (m_fifoName.empty())
        return;
    unlink((FifoDir() + m_fifoName).c_str());
    m_fifoName.clear();
}

bool CProcessNotify::im_OtherInstanceListens()
{
    const int dirFd = OpenFifoDir(false);
    if (dirFd == -1)
        return false;
    const std::string processName = FifoName(m_name, m_pid);
    bool listens = false;
    for (const std::string& entry : ListPipes(dirFd, processName))
        if (entry != m_fifoName && IsPipeOf(entry, processName) && HasReader(dirFd, entry)) {
            listens = true;
            break;
        }
    close(dirFd);
    return listens;
}

int CProcessNotify::Unregister(pid_t pid)
{
    im_ForgetParentRegistration();
    if (!m_registered && pid == 0)
        return 0;
    int rc = im_LockPage();
    if (rc == 0) {
        ProcessMutexAutoUnlock hold(&m_lock);
        // This instance's pipe goes first, under the lock: of two instances
        // of the library in one process that leave together, the second
        // finds no other listening and takes the process's entry away.
        if (pid == 0)
            im_UnlinkOwnPipe();
        if (pid != 0 || !im_OtherInstanceListens()) {
            pid_t target = pid != 0 ? pid : m_pid;
            for (uint32_t i = 0; i < im_Count(); ++i) {
                if (im_PidAt(i) == target) {
                    im_RemoveAt(i);
                    break;
                }
            }
        }
    }
    // Stopped outside the registry lock (a callback that broadcasts takes it),
    // and even without it: nothing may outlive the receiver that it uses.
    if (pid == 0) {
        // A receiver that has not ended keeps its descriptors.
        if (im_StopReceiver())
            im_CloseDescriptors();
        im_UnlinkOwnPipe();
        m_registered = false;
    }
    return rc;
}

int CProcessNotify::Broadcast(pid_t target, const void* data, uint32_t length)
{
    if (!data || length == 0 || length > kMaxPayload || target == m_pid)
        return 3;
    int rc = im_LockPage();
    if (rc != 0)
        return rc;
    ProcessMutexAutoUnlock hold(&m_lock);

    unsigned char message[4 + kMaxPayload];
    PutUnalignedUInt32(message, length);
    memcpy(message + 4, data, length);
    int dirFd = OpenFifoDir(false);
    if (dirFd == -1)
        return 0;
    const std::vector<std::string> pipes = ListPipes(dirFd, m_name + "_");
    for (uint32_t i = im_Count(); i-- > 0;) {
        pid_t pid = im_PidAt(i);
        ZR_LOG("proc send to Pid = %d,curentPid = %d", static_cast<int>(pid),
               static_cast<int>(m_pid));
        if (target != 0 && pid != target)
            continue;
        // Every loaded instance of the library in the process hears it (this
        // process's others too), each on its own pipe.
        const std::string processName = FifoName(m_name, pid);
        std::vector<std::string> names;
        bool made = false;
        for (const std::string& entry : pipes) {
            if (!IsPipeOf(entry, processName))
                continue;
            made = true;
            if (entry != m_fifoName)
                names.push_back(entry);
        }
        if (!made)
            names.push_back(processName);  // registered before its pipe was made
        bool gone = false;
        for (const std::string& name : names) {
            // The process's own pipe may be between two opens of its
            // receiver; a further instance's is open for its whole life.
            const int tries = name == processName ? kOpenTries : 1;
            int fd = -1;
            for (int attempt = 0; attempt < tries; ++attempt) {
                fd = OpenFifo(dirFd, name, O_WRONLY);
                if (fd != -1)
                    break;
                gone = ProcessIsGone(pid);
                if (gone || attempt + 1 == tries || m_cancelWaits.load())
                    break;
                SleepMs(kOpenPauseMs);
            }
            if (gone)
                break;
            if (fd == -1)
                continue;
            if (WriteMessage(fd, message, 4 + length))
                ZR_LOG_HEX("Send ", message, 4 + length);
            else
                ZR_LOG_WARN("notification to %d not delivered, errno %d", static_cast<int>(pid),
                            errno);
            close(fd);
        }
        if (gone) {
            im_DropDead(dirFd, i, pid);
            continue;
        }
        if (target != 0)
            break;
    }
    close(dirFd);
    return 0;
}

void CProcessNotify::Cleanup()
{
    im_ForgetParentRegistration();
    if (m_receiverEnded)
        im_CloseDescriptors();
    im_UnlinkOwnPipe();
    if (m_pPage) {
        // Removed only by the last user, decided under the lock: a process
        // that has the page open but is not registered yet still needs it.
        bool remove = false;
        if (m_lock.Lock() == 0) {
            ProcessMutexAutoUnlock hold(&m_lock);
            remove = im_Count() == 0 && m_page.GetAttachCount() <= 1;
            if (remove)
                m_page.Remove();
            else
                m_page.Detach();
        } else {
            m_page.Detach();
        }
        m_pPage = nullptr;
    }
    m_lock.Close();
}

void Release_CProcessNotify(CProcessNotify* notify)
{
    if (!notify)
        return;
    ZR_TRACE("Release_CProcessNotify");
    notify->Unregister(0);
    notify->Cleanup();
    notify->m_name.clear();
}
