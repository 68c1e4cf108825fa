#include "mylisten.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "prompt_protocol.h"
#include "runtime_dir.h"

namespace {

// Names in the user's runtime directory (runtime_dir.h).
constexpr char ManagerShowFifo[] = "carvellon5300-SKFMgr-ZR-QN";
constexpr char ManagerInstanceKey[] = "SZ8650g4r6-4o6v-09st-0a20-8dk696255jey";
constexpr char kShowWord[] = "show";
constexpr size_t kShowWordLen = 4;
// One read takes at most this much; two requests in one read are no request.
constexpr size_t kReadSize = 20;
constexpr int kReaderPollMs = 20;

}  // namespace

std::string managerShowFifoPath() { return UserRuntimePath(ManagerShowFifo); }

std::string managerInstanceKey() { return ManagerInstanceKey; }

myListen::myListen() : QThread(nullptr)
{
    const std::string path = managerShowFifoPath();
    unlink(path.c_str());
    PromptCreateFifo(path.c_str());
}

void myListen::run()
{
    const std::string path = managerShowFifoPath();
    if (access(path.c_str(), F_OK) != 0)
        return;
    // Held open without blocking: a writer's open finds a reader at once, and
    // the thread can be ended between reads.
    const int fd = PromptOpenFifo(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd == -1)
        return;
    char buf[kReadSize];
    while (!isInterruptionRequested()) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == static_cast<ssize_t>(kShowWordLen) && memcmp(buf, kShowWord, kShowWordLen) == 0) {
            emit notifyMyListenEvent();
            continue;
        }
        msleep(kIdleMs);
    }
    close(fd);
}

void myListen::stop()
{
    requestInterruption();
    wait();
}

bool sendShowRequest(int waitMs)
{
    const std::string path = managerShowFifoPath();
    PromptCreateFifo(path.c_str());
    int fd = -1;
    for (int waited = 0;; waited += kReaderPollMs) {
        fd = PromptOpenFifo(path.c_str(), O_WRONLY | O_NONBLOCK);
        // ENXIO: no reader yet. Anything else (a refused pipe) will not change.
        if (fd != -1 || errno != ENXIO || waited >= waitMs)
            break;
        usleep(kReaderPollMs * 1000);
    }
    if (fd == -1)
        return false;
    // A reader that goes away before the write must not kill this start.
    signal(SIGPIPE, SIG_IGN);
    const ssize_t n = write(fd, kShowWord, kShowWordLen);
    close(fd);
    return n == static_cast<ssize_t>(kShowWordLen);
}
