#include "showui_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QVector>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "multilang.h"
#include "prompt_protocol.h"

namespace {

// A small file of /proc read whole through the process's directory; empty
// when it cannot be read.
std::string readProcFile(int dir, const char* name)
{
    const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd == -1)
        return std::string();
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Whether the "Uid:" line of a status file gives our user as real and
// effective user.
bool statusIsOurUser(const std::string& status)
{
    const size_t at = status.find("\nUid:");
    if (at == std::string::npos)
        return false;
    char* end = nullptr;
    const char* text = status.c_str() + at + 5;
    errno = 0;
    const unsigned long real = strtoul(text, &end, 10);
    const unsigned long effective = strtoul(end, &end, 10);
    return errno == 0 && end != text && real == getuid() && effective == getuid();
}

QString printableOnly(const QString& text)
{
    QVector<uint> kept;
    for (const uint c : text.toUcs4())
        if (QChar::isPrint(c))
            kept.push_back(c);
    return QString::fromUcs4(kept.constData(), kept.size()).trimmed();
}

void (*g_endHook)(int) = nullptr;
bool g_ended = false;
int g_endStatus = 0;

}  // namespace

void endProcess(int status)
{
    if (g_endHook) {
        g_endHook(status);
        return;
    }
    if (!g_ended) {
        g_ended = true;
        g_endStatus = status;
    }
    // Leaves every running event loop; loops started afterwards return at once.
    QCoreApplication::exit(status);
}

bool runEnded(int* status)
{
    if (g_ended && status)
        *status = g_endStatus;
    return g_ended;
}

void setEndProcessHook(void (*hook)(int status)) { g_endHook = hook; }

void centreOnScreen(QWidget* window)
{
    QScreen* screen = window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->geometry();
    window->move(area.x() + (area.width() - window->width()) / 2,
                 area.y() + (area.height() - window->height()) / 2);
}

QIcon productIcon()
{
    // The token as the wait screen's picture shows it.
    return QIcon(QPixmap(":/img/waitui.png").copy(kProductIconRect));
}

int fitLabelsToText(QWidget* parent)
{
    QList<QLabel*> labels = parent->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    std::stable_sort(labels.begin(), labels.end(),
                     [](const QLabel* a, const QLabel* b) { return a->y() < b->y(); });
    const QList<QWidget*> children =
        parent->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    int grown = 0;
    for (QLabel* label : labels) {
        if (!label->wordWrap() || label->text().isEmpty())
            continue;
        const QRect at = label->geometry();
        const int need = label->heightForWidth(at.width());
        if (need <= at.height())
            continue;
        const int delta = need - at.height();
        for (QWidget* w : children)
            if (w != label && w->y() >= at.bottom())
                w->move(w->x(), w->y() + delta);
        label->resize(at.width(), need);
        grown += delta;
    }
    return grown;
}

void growWindow(QWidget* window, int height)
{
    if (height <= 0)
        return;
    const QSize size(window->width(), window->height() + height);
    if (window->minimumSize() == window->maximumSize())
        window->setFixedSize(size);
    else
        window->resize(size);
}

QString processProgramName(pid_t pid)
{
    if (pid <= 0)
        return QString();
    // Everything is read through one handle on the process's directory: should
    // the process end and its id be reused, the reads fail rather than name
    // another program.
    const std::string path = "/proc/" + std::to_string(pid);
    const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir == -1)
        return QString();
    QString name;
    if (statusIsOurUser(readProcFile(dir, "status"))) {
        char target[PATH_MAX];
        const ssize_t n = readlinkat(dir, "exe", target, sizeof target - 1);
        if (n > 0) {
            std::string exe(target, static_cast<size_t>(n));
            const std::string deleted = " (deleted)";
            if (exe.size() > deleted.size() &&
                exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
                exe.resize(exe.size() - deleted.size());
            name = printableOnly(QString::fromStdString(exe.substr(exe.rfind('/') + 1)));
        }
        if (name.isEmpty()) {
            std::string comm = readProcFile(dir, "comm");
            if (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            name = printableOnly(QString::fromStdString(comm));
        }
        // Still ours after the reads: an exec in between may have changed it.
        if (!statusIsOurUser(readProcFile(dir, "status")))
            name.clear();
    }
    close(dir);
    return name;
}

bool writeReplyPipe(int32_t slot, const void* data, size_t len)
{
    const std::string path = PromptReplyFifoPath(slot);
    if (path.empty())
        return false;
    const int fd = PromptOpenFifo(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd == -1)
        return false;
    // A reader that goes away before the write must not kill the program: the
    // run still ends with its own status.
    signal(SIGPIPE, SIG_IGN);
    const ssize_t n = write(fd, data, len);
    close(fd);
    return n == static_cast<ssize_t>(len);
}
