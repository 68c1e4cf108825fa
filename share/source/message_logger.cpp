#include "message_logger.h"

#include "ipc_util.h"

#include <ctype.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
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
// that is a real directory, owned by this user and writable by nobody else, is
// used: anything else could let another user plant a link, read the log, or
// (root's or another user's directory) pass one user's log to another.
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
    if (st.st_uid != geteuid())
        return -1;
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return -1;
    return openat(dir.Get(), kLogName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                  0600);
}

// The log is off in the common case (no directory, or one that is not ours),
// and finding that out on every line would cost a short call more than its
// own work. So once the log file could not be opened, lines are dropped
// without a look for kRecheckMs of the coarse monotonic clock (read from the
// vDSO, no system call); the next line after that tries again. While the log
// is on, every line opens the file, as it must. No descriptor is held:
// nothing to close at exit and nothing a forked child shares.
const int64_t kRecheckMs = 5;
// The coarse clock moves in steps of one kernel tick, 10 ms at most.
static_assert(kRecheckMs + 10 <= MessageLogger::kTurnedOnWithinMs, "the promised time holds");
const int64_t kNeverMs = INT64_MIN;

// When the log file last could not be opened; kNeverMs while it could (or
// before the first line). Constant-initialised: a line may be logged before
// static constructors run.
std::atomic<int64_t> g_offSinceMs{kNeverMs};

int64_t CoarseNowMs()
{
    // The clock always exists (Linux 2.6.32 on): errno stays as it was.
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// False while the log is known to be off.
bool LogDirectoryPresent()
{
    const int64_t offSince = g_offSinceMs.load(std::memory_order_relaxed);
    if (offSince == kNeverMs)
        return true;
    return CoarseNowMs() - offSince >= kRecheckMs;
}

// OpenLogFile, and what it found kept for the lines that follow. The time is
// read before the open: a thread held up after a failed open must not keep
// the log off past kRecheckMs after a directory made during that open.
int OpenLogFileNoted()
{
    const int64_t tried = CoarseNowMs();
    const int fd = OpenLogFile();
    g_offSinceMs.store(fd >= 0 ? kNeverMs : tried, std::memory_order_relaxed);
    return fd;
}

// Appends one record to the open log file.
void AppendRecord(int fd, const char* text)
{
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
        WriteFully(fd, fixed, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    snprintf(&big[0], big.size(), format, tmv.tm_mday, tmv.tm_mon + 1, tmv.tm_hour, tmv.tm_min,
             tmv.tm_sec, static_cast<int>(tv.tv_usec), text);
    WriteFully(fd, big.data(), static_cast<size_t>(n));
}

// Opens the log file, and only when it opened makes the records (write is
// given the open file) and appends them: a line that will not be written is
// never formatted, as it would be every kRecheckMs while the log is off.
// Best effort: a failure drops the records.
template <typename Write>
void WithLogFile(Write write)
{
    NoCancelScope noCancel;
    try {
        FdCloser file(OpenLogFileNoted());
        if (file.Get() >= 0)
            write(file.Get());
    } catch (const abi::__forced_unwind&) {
        throw;  // a thread's cancellation must never be swallowed
    } catch (...) {
    }
}

// The process-wide nesting depth of the traces: one atomic step per trace,
// so that threads tracing side by side do not queue for a lock.
std::atomic<int32_t> g_traceDepth{0};

}  // namespace

MessageLogger& MessageLogger::GetInstance()
{
    // Never destroyed: the library is still called from its host's exit handlers.
    static MessageLogger& instance = *new MessageLogger;
    return instance;
}

namespace {
// Made at load, so that no fork copies a first making on another thread half
// done (the child would wait for it for good).
[[maybe_unused]] const bool g_loggerMade = (MessageLogger::GetInstance(), true);
}  // namespace

bool MessageLogger::MayLog() { return LogDirectoryPresent(); }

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
    WithLogFile([&](int fd) {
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
        AppendRecord(fd, text);
    });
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
    WithLogFile([text](int fd) { AppendRecord(fd, text); });
    errno = savedErrno;
}

void MessageLogger::LogHex(const char* title, const void* data, size_t length)
{
    int savedErrno = errno;
    if (!LogDirectoryPresent()) {
        errno = savedErrno;
        return;
    }
    WithLogFile([&](int fd) {
        AppendRecord(fd, title ? title : "");
        AppendRecord(fd, FormatHexDump(data, length).c_str());
    });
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
    : m_depth(1), m_noCount(noCount), m_entered(false)
{
    m_name[0] = '\0';
    // Nothing shared is touched while the log is off: threads tracing side
    // by side do not meet on the depth counter.
    if (!LogDirectoryPresent())
        return;
    int savedErrno = errno;
    m_entered = true;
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
    if (!m_entered)
        return;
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
    t_level = MessageLogger::kLevelPlain;  // a trace line is a plain one
    WithLogFile([&](int fd) {
        char indent[16];
        size_t blanks = static_cast<size_t>(m_depth - 1) * 4;
        memset(indent, ' ', blanks);
        indent[blanks] = '\0';
        char text[256];
        snprintf(text, sizeof text, "[%d-%ld] FUNC %s%s %s()\n", static_cast<int>(getpid()),
                 static_cast<long>(pthread_self()), indent, arrow, m_name);
        // As a plain line: "[pid-tid] " and the text.
        char line[kTextSize];
        snprintf(line, sizeof line, "[%d-%ld] %s", static_cast<int>(getpid()),
                 static_cast<long>(pthread_self()), text);
        AppendRecord(fd, line);
    });
}
