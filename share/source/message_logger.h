// The library's diagnostic log: one text file, written only when its directory
// exists. Every subsystem logs through the macros at the end of this file.
// Log texts are kept word for word: log readers and support tools search for them.
#pragma once

#include <errno.h>

#include <cstddef>
#include <cstdint>
#include <string>

class MessageLogger {
public:
    static const int64_t kLevelPlain = 1;
    static const int64_t kLevelWarning = 16;
    static const int64_t kLevelError = 256;
    // A log directory made (or made usable) while the program runs gets the
    // lines logged this long after the change; a removed one ends the log at
    // once.
    static constexpr int64_t kTurnedOnWithinMs = 20;

    static MessageLogger& GetInstance();

    // False while the log is known to be off: the statements below then do
    // nothing else, not even set their kind.
    static bool MayLog();

    // Kind and source of the next line. They are kept per thread, so that a
    // statement's kind and source cannot be taken over by another thread's.
    MessageLogger& SetLevel(int64_t level);
    MessageLogger& SetSource(const char* fileName, int64_t line);

    // One line of the current kind; printf-style. An empty format writes nothing.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The title as one record, then the hex dump of the bytes as a second record.
    void LogHex(const char* title, const void* data, size_t length);
    // Appends one record: the time stamp, the text and a line feed.
    void WriteLine(const char* text);

    static std::string FormatHexDump(const void* data, size_t length);

    virtual ~MessageLogger() {}

private:
    MessageLogger() {}
    MessageLogger(const MessageLogger&) = delete;
    MessageLogger& operator=(const MessageLogger&) = delete;
};

// Writes an entry line when built and an exit line when the scope ends,
// indented by the process-wide nesting depth (capped at 4). A scope entered
// while the log is off is not counted and writes neither line.
class MessageLoggerFuncInOut {
public:
    MessageLoggerFuncInOut(const char* functionName, bool noCount);
    virtual ~MessageLoggerFuncInOut();

    MessageLoggerFuncInOut(const MessageLoggerFuncInOut&) = delete;
    MessageLoggerFuncInOut& operator=(const MessageLoggerFuncInOut&) = delete;

private:
    void im_Write(const char* arrow);

    char m_name[128];
    int64_t m_depth;
    bool m_noCount;
    // The log was on at entry: the depth was counted and the exit is written.
    bool m_entered;
};

namespace zr_log_detail {
// Base name of a path, for the source shown in error lines.
constexpr const char* BaseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/')
            base = p + 1;
    return base;
}
}  // namespace zr_log_detail

#define ZR_LOG_CAT2_(a, b) a##b
#define ZR_LOG_CAT_(a, b) ZR_LOG_CAT2_(a, b)

// Runs one log statement, unless the log is off, with errno kept unchanged.
#define ZR_LOG_KEEP_ERRNO_(statement)         \
    do {                                      \
        if (MessageLogger::MayLog()) {        \
            int zr_log_errno_ = errno;        \
            statement;                        \
            errno = zr_log_errno_;            \
        }                                     \
    } while (0)

// Each statement sets its own kind (and source) and keeps errno unchanged.
#define ZR_LOG(fmt, ...) \
    ZR_LOG_KEEP_ERRNO_(  \
        MessageLogger::GetInstance().SetLevel(MessageLogger::kLevelPlain).Log(fmt, ##__VA_ARGS__))

#define ZR_LOG_WARN(fmt, ...)                                      \
    ZR_LOG_KEEP_ERRNO_(MessageLogger::GetInstance()                \
                           .SetLevel(MessageLogger::kLevelWarning) \
                           .Log(fmt, ##__VA_ARGS__))

#define ZR_LOG_ERR(fmt, ...)                                                       \
    ZR_LOG_KEEP_ERRNO_(MessageLogger::GetInstance()                                \
                           .SetLevel(MessageLogger::kLevelError)                   \
                           .SetSource(zr_log_detail::BaseName(__FILE__), __LINE__) \
                           .Log(fmt, ##__VA_ARGS__))

#define ZR_LOG_HEX(title, data, len) \
    ZR_LOG_KEEP_ERRNO_(MessageLogger::GetInstance().LogHex((title), (data), (len)))

// Traces the enclosing scope's entry and exit under the given name.
#define ZR_TRACE(name) \
    MessageLoggerFuncInOut ZR_LOG_CAT_(zr_trace_scope_, __COUNTER__)((name), false)
