#include "monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "prompt_protocol.h"

namespace {

const pid_t kStarter = getppid();

}  // namespace

pid_t monitor::starter() { return kStarter; }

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
        if (getppid() != kStarter)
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
