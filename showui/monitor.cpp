#include "monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "prompt_protocol.h"

monitor::monitor(QObject* parent) : QThread(parent) { PromptCreateFifo(kPromptCloseFifo); }

monitor::~monitor()
{
    requestInterruption();
    wait();
}

void monitor::run()
{
    struct stat st;
    if (lstat(kPromptCloseFifo, &st) != 0)
        return;
    const int fd = PromptOpenFifo(kPromptCloseFifo, O_RDONLY | O_NONBLOCK);
    if (fd == -1)
        return;
    // Zeroed once: a short read leaves the bytes of earlier ones in place.
    char buffer[24];
    memset(buffer, 0, sizeof buffer);
    for (;;) {
        const ssize_t n = read(fd, buffer, kReadSize);
        if (n > 0 && memcmp(buffer, kPromptCloseWord, kPromptCloseMessageLen) == 0)
            break;
        msleep(kPollMs);
        if (isInterruptionRequested()) {
            close(fd);
            return;
        }
    }
    close(fd);
    unlink(kPromptCloseFifo);
    emit notifyTokenEvent();
}
