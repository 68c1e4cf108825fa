// The real prompt program, closed from outside: a moment after its window is
// up, the window gets the close that a window manager's close button or
// Alt+F4 gives it; a refused close is tried again every 200 ms, ten times in
// all, as an impatient user would. What happened is written to
// /tmp/close_probe_report.
#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>

#include "prompt_main.h"

namespace {

void report(const char* text)
{
    if (FILE* f = fopen("/tmp/close_probe_report", "a")) {
        fputs(text, f);
        fclose(f);
    }
}

void closeWhenShown()
{
    QTimer* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(20);
    static int tries = 0;
    QObject::connect(timer, &QTimer::timeout, [timer] {
        QWidget* window = QApplication::activeModalWidget();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (!window && w->isVisible())
                window = w;
        if (!window || !window->isVisible())
            return;
        timer->setInterval(200);
        report("closing\n");
        window->close();
        const bool refused = window->isVisible();
        report(refused ? "refused\n" : "hidden\n");
        if (!refused || ++tries == 10)
            timer->stop();
    });
    timer->start();
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(closeWhenShown)

int main(int argc, char** argv) { return promptMain(argc, argv); }
