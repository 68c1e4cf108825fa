#include "showui_common.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

#include "multilang.h"
#include "prompt_protocol.h"

namespace {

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
