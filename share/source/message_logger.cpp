#include "message_logger.h"

#include "ipc_util.h"

#include <ctype.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <cxxabi.h>

namespace {

// The log file is /tmp/.quenorlog/.zrbank/Carvellon5300-ZR.log.
const char kLogParent[] = "/tmp/.quenorlog";
const char kLogDir[] = ".zrbank";
const char kLogName[] = "Carvellon5300-ZR.log";
const char kLogDirPath[] = "/tmp/.quenorlog/.zrbank";

const size_t kTextSize = 512;  // line text with its NUL

// Kind and source of the next line, per thread. Plain trivially destructible
// values, so they are usable until the thread ends.
thread_local int64_t t_level = 4096;
thread_local char t_sourceFile[256] = "";
thread_local int64_t t_sourceLine = 0;

// No cancellation while a record is written: a thread cancelled inside the
// writer would leak the descriptor, cut the line, or unwind through a caller
// that cannot let an exception pass.
class NoCancelScope {
public:
    NoCancelScope() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_old); }
    ~NoCancelScope() { pthread_setcancelstate(m_old, nullptr); }

private:
    int m_old;
};

class FdCloser {
public:
    explicit FdCloser(int fd) : m_fd(fd) {}
    ~FdCloser()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// Opens the log file for appending, creating it owner-only. Only a log directory
// that is a real directory, owned by us or root and writable by nobody else, is
// used: anything else could let another user plant a link or read the log.
int OpenLogFile()
{
    FdCloser parent(open(kLogParent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (parent.Get() < 0)
        return -1;
    FdCloser dir(openat(parent.Get(), kLogDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0)
        return -1;
    struct stat st;
    if (fstat(dir.Get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return -1;
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return -1;
    return openat(dir.Get(), kLogName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                  0600);
}

// Whether the log directory is there at all: one system call that stops at
// the first missing part of the path. The safety checks of a directory that
// is there come at the open. errno may change.
bool LookUpLogDirectory()
{
    struct stat st;
    return stat(kLogDirPath, &st) == 0;
}

// The lookup above costs more than a short call's own work when the directory
// is missing (a failing lookup in /tmp, under a kernel lock that threads
// share), and every line makes it. So its answer is kept and looked up again
// only when inotify has queued an event on a part of the path: /tmp, the
// parent and the directory. Names appearing, leaving or changing permissions
// in a watched directory, and a watched directory itself removed or moved,
// all queue an event before the call that made the change returns, so the
// next line after a mkdir, rmdir or rename sees it. Without inotify (no
// instance or no watch to be had) every line looks the directory up.
const char kTmpPath[] = "/tmp";

enum WatchMode { kWatchNotStarted, kWatching, kWatchUnavailable };

const uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                            IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Lines written into the log directory itself must not wake anyone.
const uint32_t kSelfEvents = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct WatchedPart {
    const char* path;
    uint32_t events;
    bool mayBeMissing;
};
const WatchedPart kWatchedParts[] = {{kTmpPath, kDirEvents, false},
                                     {kLogParent, kDirEvents, true},
                                     {kLogDirPath, kSelfEvents, true}};
const size_t kPartCount = sizeof kWatchedParts / sizeof kWatchedParts[0];

// All constant-initialised: a line may be logged before static constructors run.
std::atomic<int> g_watchMode{kWatchNotStarted};
std::atomic<int> g_inotifyFd{-1};
std::atomic<bool> g_dirPresent{false};
// Odd while a look-up runs: a thread that read the queue as empty while
// another was emptying it must not trust the answer from before.
std::atomic<uint32_t> g_generation{0};
// Held by the one thread that looks up and refreshes the watches; the others
// look up for themselves meanwhile.
std::atomic<bool> g_refreshing{false};
int g_watchIds[kPartCount] = {-1, -1, -1};  // only under g_refreshing

// Adds (or keeps) a watch on every part of the path that is there; false when
// a part that is there cannot be watched. Watches on directories that have
// left the path are dropped.
bool WatchPathParts(int fd)
{
    for (size_t i = 0; i < kPartCount; ++i) {
        const WatchedPart& part = kWatchedParts[i];
        int wd = inotify_add_watch(fd, part.path, part.events);
        if (wd < 0 && !(part.mayBeMissing && (errno == ENOENT || errno == ENOTDIR)))
            return false;
        const int old = g_watchIds[i];
        g_watchIds[i] = wd;
        bool stillUsed = false;
        for (size_t j = 0; j < kPartCount; ++j)
            stillUsed = stillUsed || g_watchIds[j] == old;
        if (old >= 0 && !stillUsed)
            inotify_rm_watch(fd, old);  // queues IN_IGNORED: one more look-up later
    }
    return true;
}

void DrainEvents(int fd)
{
    alignas(struct inotify_event) char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

void StopWatching()
{
    g_watchMode.store(kWatchUnavailable);
    const int fd = g_inotifyFd.exchange(-1);
    if (fd >= 0)
        close(fd);
}

// The look-up that refreshes the kept answer. The queue is emptied before the
// watches are renewed and the directory is looked up, so a change made after
// that look-up always leaves an event in the queue.
bool RefreshLogDirectory()
{
    if (g_refreshing.exchange(true, std::memory_order_acquire))
        return LookUpLogDirectory();
    bool present;
    if (g_watchMode.load() == kWatchUnavailable) {
        present = LookUpLogDirectory();
    } else {
        g_generation.fetch_add(1);  // odd
        int fd = g_inotifyFd.load();
        if (fd < 0) {
            fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            g_inotifyFd.store(fd);
        }
        if (fd >= 0)
            DrainEvents(fd);
        if (fd >= 0 && WatchPathParts(fd)) {
            present = LookUpLogDirectory();
            g_dirPresent.store(present);
            g_watchMode.store(kWatching);
        } else {
            StopWatching();
            present = LookUpLogDirectory();
        }
        g_generation.fetch_add(1);  // even
    }
    g_refreshing.store(false, std::memory_order_release);
    return present;
}

// Whether the log directory is there: the kept answer while inotify has
// queued nothing. errno may change.
bool WatchedLogDirectoryPresent()
{
    const int mode = g_watchMode.load();
    if (mode == kWatchUnavailable)
        return LookUpLogDirectory();
    const uint32_t generation = g_generation.load();
    if (mode == kWatchNotStarted || (generation & 1) != 0)
        return RefreshLogDirectory();
    int queued = 0;
    if (ioctl(g_inotifyFd.load(), FIONREAD, &queued) != 0 || queued != 0)
        return RefreshLogDirectory();
    const bool present = g_dirPresent.load();
    if (g_generation.load() != generation)
        return LookUpLogDirectory();  // the queue may have been emptied for a newer answer
    return present;
}

// The exported call this thread is in (depth 0: none) and the answer its
// first line had. Plain values, constant-initialised: usable in any thread
// until it ends.
thread_local uint32_t t_callDepth = 0;
thread_local uint64_t t_callId = 0;
thread_local uint64_t t_answeredCall = 0;
thread_local int64_t t_answeredAtMs = 0;
thread_local bool t_callAnswer = false;

// A call that waits (for an event, a prompt, the token) looks again after
// this long, so that its later lines are not lost to a directory made while
// it waited.
const int64_t kCallAnswerMs = 50;

int64_t CoarseNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Whether the log directory is there: once per exported call (and again in a
// long one), on every line outside one. errno may change.
bool LogDirectoryPresent()
{
    if (t_callDepth == 0)
        return WatchedLogDirectoryPresent();
    const int64_t now = CoarseNowMs();
    if (t_answeredCall != t_callId || now - t_answeredAtMs > kCallAnswerMs) {
        t_callAnswer = WatchedLogDirectoryPresent();
        t_answeredCall = t_callId;
        t_answeredAtMs = now;
    }
    return t_callAnswer;
}

// A forked child must not read the parent's queue: the events it took would
// be missing from the parent's. The child starts again with an instance of
// its own on its first line.
void ForgetWatchInChild()
{
    const int fd = g_inotifyFd.exchange(-1);
    if (fd >= 0)
        close(fd);
    for (int& wd : g_watchIds)
        wd = -1;
    g_refreshing.store(false);
    g_generation.store(0);
    g_dirPresent.store(false);
    g_watchMode.store(kWatchNotStarted);
}

const int g_watchForkHandler = pthread_atfork(nullptr, nullptr, ForgetWatchInChild);

// Gives the instance back when the library is unloaded (the per-user number of
// instances is small). Lines logged after this look the directory up.
struct WatchCloser {
    ~WatchCloser()
    {
        g_watchMode.store(kWatchUnavailable);
        // A refresh running now keeps its descriptor: it may still read it.
        if (!g_refreshing.exchange(true, std::memory_order_acquire))
            StopWatching();
    }
} g_watchCloser;

void AppendRecord(const char* text)
{
    FdCloser file(OpenLogFile());
    if (file.Get() < 0)
        return;

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmv);

    const char* format = "%.2d/%.2d %.2d:%.2d:%.2d %.6d %s\n";
    char fixed[kTextSize + 64];
    int n = snprintf(fixed, sizeof fixed, format, tmv.tm_mday, tmv.tm_mon + 1, tmv.tm_hour,
                     tmv.tm_min, tmv.tm_sec, static_cast<int>(tv.tv_usec), text);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof fixed) {
        WriteFully(file.Get(), fixed, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    snprintf(&big[0], big.size(), format, tmv.tm_mday, tmv.tm_mon + 1, tmv.tm_hour, tmv.tm_min,
             tmv.tm_sec, static_cast<int>(tv.tv_usec), text);
    WriteFully(file.Get(), big.data(), static_cast<size_t>(n));
}

// The process-wide nesting depth of the traces: one atomic step per trace,
// so that threads tracing side by side do not queue for a lock.
std::atomic<int32_t> g_traceDepth{0};

}  // namespace

MessageLoggerCallScope::MessageLoggerCallScope()
{
    // A call made from inside another (a host callback calling back in) is
    // a new call too: it looks again.
    ++t_callDepth;
    ++t_callId;
}

MessageLoggerCallScope::~MessageLoggerCallScope() { --t_callDepth; }

MessageLogger& MessageLogger::GetInstance()
{
    // Never destroyed: the library is still called from its host's exit handlers.
    static MessageLogger& instance = *new MessageLogger;
    return instance;
}

MessageLogger& MessageLogger::SetLevel(int64_t level)
{
    t_level = level;
    return *this;
}

MessageLogger& MessageLogger::SetSource(const char* fileName, int64_t line)
{
    snprintf(t_sourceFile, sizeof t_sourceFile, "%s", fileName ? fileName : "");
    t_sourceLine = line;
    return *this;
}

namespace {

// The line of the current kind: prefix, message, written whole. The caller
// has seen the log directory.
void FormatAndWrite(const char* format, va_list args)
{
    char text[kTextSize];
    long tid = static_cast<long>(pthread_self());
    int pid = static_cast<int>(getpid());
    if (t_level == MessageLogger::kLevelError)
        snprintf(text, sizeof text, "[%d-%ld] %s(%ld) ERR: ", pid, tid, t_sourceFile,
                 static_cast<long>(t_sourceLine));
    else if (t_level == MessageLogger::kLevelWarning)
        snprintf(text, sizeof text, "[%d-%ld] WRN: ", pid, tid);
    else
        snprintf(text, sizeof text, "[%d-%ld] ", pid, tid);

    size_t prefixLen = strlen(text);
    vsnprintf(text + prefixLen, sizeof text - prefixLen, format, args);
    MessageLogger::GetInstance().WriteLine(text);
}

__attribute__((format(printf, 1, 2))) void PlainLineSeen(const char* format, ...)
{
    MessageLogger::GetInstance().SetLevel(MessageLogger::kLevelPlain);
    va_list args;
    va_start(args, format);
    FormatAndWrite(format, args);
    va_end(args);
}

}  // namespace

void MessageLogger::Log(const char* format, ...)
{
    if (!format || !*format)
        return;
    int savedErrno = errno;
    if (LogDirectoryPresent()) {
        va_list args;
        va_start(args, format);
        FormatAndWrite(format, args);
        va_end(args);
    }
    errno = savedErrno;
}

void MessageLogger::WriteLine(const char* text)
{
    if (!text)
        return;
    int savedErrno = errno;
    {
        NoCancelScope noCancel;
        try {
            AppendRecord(text);
        } catch (const abi::__forced_unwind&) {
            throw;  // a thread's cancellation must never be swallowed
        } catch (...) {
            // Logging is best effort: the line is dropped.
        }
    }
    errno = savedErrno;
}

void MessageLogger::LogHex(const char* title, const void* data, size_t length)
{
    int savedErrno = errno;
    if (!LogDirectoryPresent()) {
        errno = savedErrno;
        return;
    }
    WriteLine(title ? title : "");
    try {
        WriteLine(FormatHexDump(data, length).c_str());
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
    errno = savedErrno;
}

std::string MessageLogger::FormatHexDump(const void* data, size_t length)
{
    std::string out;
    if (!data || length == 0)
        return out;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    out.reserve((length / 16 + 1) * 75);
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t pos = 0; pos < length; pos += 16) {
        size_t count = length - pos < 16 ? length - pos : 16;
        out.append(4, ' ');
        for (size_t i = 0; i < count; ++i) {
            out += kHex[bytes[pos + i] >> 4];
            out += kHex[bytes[pos + i] & 0x0F];
            out += ' ';
            if (i == 7 && count > 8)
                out += "- ";
        }
        if (count < 16)
            out.append(count > 8 ? 48 - 3 * count : 50 - 3 * count, ' ');
        out.append(4, ' ');
        for (size_t i = 0; i < count; ++i) {
            unsigned char c = bytes[pos + i];
            out += isprint(c) ? static_cast<char>(c) : '.';
        }
        if (count == 16)
            out += '\n';
    }
    return out;
}

MessageLoggerFuncInOut::MessageLoggerFuncInOut(const char* functionName, bool noCount)
    : m_depth(1), m_noCount(noCount)
{
    int savedErrno = errno;
    m_depth = m_noCount ? g_traceDepth.load() + 1 : g_traceDepth.fetch_add(1) + 1;
    if (m_depth > 4)
        m_depth = 4;
    if (m_depth < 1)
        m_depth = 1;
    if (!functionName || !*functionName)
        functionName = "Function_Name_Not_Define";
    size_t nameLen = strnlen(functionName, sizeof m_name - 1);
    memcpy(m_name, functionName, nameLen);
    m_name[nameLen] = '\0';
    im_Write("->");
    errno = savedErrno;
}

MessageLoggerFuncInOut::~MessageLoggerFuncInOut()
{
    int savedErrno = errno;
    if (!m_noCount)
        g_traceDepth.fetch_sub(1);
    im_Write("<-");
    errno = savedErrno;
}

void MessageLoggerFuncInOut::im_Write(const char* arrow)
{
    if (!LogDirectoryPresent())
        return;  // the callers keep errno
    char indent[16];
    size_t blanks = static_cast<size_t>(m_depth - 1) * 4;
    memset(indent, ' ', blanks);
    indent[blanks] = '\0';
    char text[256];
    snprintf(text, sizeof text, "[%d-%ld] FUNC %s%s %s()\n", static_cast<int>(getpid()),
             static_cast<long>(pthread_self()), indent, arrow, m_name);
    PlainLineSeen("%s", text);  // the directory was just seen: no second look
}
