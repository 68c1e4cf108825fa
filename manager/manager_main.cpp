#include "manager_main.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopWidget>
#include <QGuiApplication>

#include <cerrno>
#include <cstdio>
#include <string>

#include "mainwindow.h"
#include "mylisten.h"
#include "runtime_dir.h"
#include "skfapi.h"

namespace {

constexpr int kHighestClosedFd = 255;

// Descriptors 0 to 2 on /dev/null, so that nothing opened later takes their
// place and receives what is written to standard output or error.
void reopenStandardOnDevNull()
{
    const int fd = open("/dev/null", O_RDWR);
    if (fd == -1)
        return;
    for (int std = 0; std <= 2; ++std)
        if (fd != std)
            dup2(fd, std);
    if (fd > 2)
        close(fd);
}

}  // namespace

int daemonize(int keepFd)
{
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        _exit(0);
    setsid();
    pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        _exit(0);
    for (int fd = 0; fd <= kHighestClosedFd; ++fd)
        if (fd != keepFd)
            close(fd);
    reopenStandardOnDevNull();
    if (chdir("/") != 0) {
        // Nothing to do: the working directory only keeps a mount busy.
    }
    // Exported certificates and the files the library writes are the user's alone.
    umask(077);
    return 0;
}

bool libraryLoads(const char* path)
{
    const pid_t pid = fork();
    if (pid < 0)
        return true;  // no probe: the monitor thread still reports a failure
    if (pid == 0) {
        if (SkfApi::openLibrary(path))
            _exit(0);
        const char* error = dlerror();
        fprintf(stderr, "%s\n", error ? error : path);
        fflush(stderr);
        _exit(1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where the probe's messages go: the parent reads them.
int probeMessages = -1;

// Qt's own reasons reach the parent; its fatal line, which suggests
// reinstalling the program, ends the probe instead of being printed.
void probeMessage(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtFatalMsg)
        _exit(1);
    const QByteArray line = text.toLocal8Bit() + '\n';
    if (write(probeMessages, line.constData(), static_cast<size_t>(line.size())) < 0)
        _exit(1);
}

// Whether Qt's platform starts; what it said on the way in *why.
bool displayOpens(int argc, char** argv, std::string* why)
{
    int fds[2];
    if (pipe(fds) != 0)
        return true;  // no probe: the start goes on as before
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return true;
    }
    if (pid == 0) {
        close(fds[0]);
        probeMessages = fds[1];
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        qInstallMessageHandler(probeMessage);
        QGuiApplication probe(argc, argv);
        _exit(0);
    }
    close(fds[1]);
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            why->append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ManagerInstance acquireManagerInstance(int* markFd, std::string* why)
{
    *markFd = AcquireRunningMark(managerInstanceKey().c_str(), why);
    if (*markFd != -1)
        return kInstanceTaken;
    return why->empty() ? kInstanceRunning : kInstanceFailed;
}

int managerMain(int argc, char** argv)
{
    // A missing library, another manager, or a mark that cannot be had is
    // told on the terminal, with a failure status, before the manager goes
    // to the background.
    if (!libraryLoads(kSkfLibraryPath))
        return kExitNoLibrary;
    // Without a display the background process could only die at once.
    std::string qtSaid;
    if (!displayOpens(argc, argv, &qtSaid)) {
        fprintf(stderr, "ukeymgr: cannot show its window: no display can be opened\n%s",
                qtSaid.c_str());
        return kExitNoDisplay;
    }
    int mark = -1;
    std::string why;
    switch (acquireManagerInstance(&mark, &why)) {
    case kInstanceRunning:
        sendShowRequest(kShowRequestWaitMs);
        return 1;
    case kInstanceFailed:
        fprintf(stderr, "ukeymgr: cannot start its single instance: %s\n", why.c_str());
        return kExitNoInstance;
    case kInstanceTaken:
        break;
    }
    daemonize(mark);

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    // The window titles itself in the holder's language.
    MainWindow window;
    window.setWindowIcon(QIcon(":/bank/ZR/logo.png"));
    // Without a tray to find it in, the window is shown at once.
    if (argc > 1 || !MainWindow::trayAvailable())
        window.show();
    const QRect desktop = QApplication::desktop()->geometry();
    window.move((desktop.width() - window.width()) / 2, (desktop.height() - window.height()) / 2);
    return app.exec();
}
