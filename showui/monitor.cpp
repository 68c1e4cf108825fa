#include "monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "prompt_protocol.h"

namespace {

// The caller the library named, else the parent at the first look.
pid_t starterAtStart()
{
    const char* text = getenv(kPromptCallerEnv);
    if (text && *text) {
        char* end = nullptr;
        errno = 0;
        const long pid = strtol(text, &end, 10);
        if (errno == 0 && *end == '\0' && pid > 0 && pid <= INT_MAX)
            return static_cast<pid_t>(pid);
    }
    return getppid();
}

}  // namespace

pid_t monitor::starter()
{
    static const pid_t starter = starterAtStart();
    return starter;
}

bool monitor::starterGone() { return getppid() != starter(); }

monitor::monitor(QObject* parent) : QThread(parent), m_pipe(PromptCloseFifoPath())
{
    PromptCreateFifo(m_pipe.c_str());
}

monitor::~monitor()
{
    requestInterruption();
    wait();
}

void monitor::run()
{
    struct stat st;
    if (lstat(m_pipe.c_str(), &st) != 0)
        return;
    const int fd = PromptOpenFifo(m_pipe.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd == -1)
        return;
    // Zeroed once: a short read leaves the bytes of earlier ones in place.
    char buffer[24];
    memset(buffer, 0, sizeof buffer);
    bool closed = false;
    for (;;) {
        const ssize_t n = read(fd, buffer, kReadSize);
        if (n > 0 && memcmp(buffer, kPromptCloseWord, kPromptCloseMessageLen) == 0) {
            closed = true;
            break;
        }
        // An orphan: the library that would end the screen is gone.
        if (starterGone())
            break;
        msleep(kPollMs);
        if (isInterruptionRequested()) {
            close(fd);
            return;
        }
    }
    close(fd);
    if (closed)
        unlink(m_pipe.c_str());
    emit notifyTokenEvent();
}
