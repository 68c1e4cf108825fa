#include "showui_common.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cstdlib>

#include "multilang.h"
#include "prompt_protocol.h"

namespace {

void (*g_endHook)(int) = nullptr;

}  // namespace

void endProcess(int status)
{
    if (g_endHook) {
        g_endHook(status);
        return;
    }
    exit(status);
}

void setEndProcessHook(void (*hook)(int status))
{
    g_endHook = hook;
}

QString langText(unsigned long id, const char* def)
{
    return QString::fromStdString(oxtan::LoadLangString(id, def));
}

std::string fillNumbers(const std::string& text, std::initializer_list<long> numbers)
{
    std::string out;
    auto next = numbers.begin();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            if (text[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (text[i + 1] == 'd' && next != numbers.end()) {
                out += std::to_string(*next++);
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string cutUtf8(const std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    size_t end = maxBytes;
    // Back up over continuation bytes to the start of the character that was cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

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
