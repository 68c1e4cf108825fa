// Watches the base pipe of the screens: when the library writes "close" and
// its NUL there, the screen is told and ends the run.
#pragma once

#include <QThread>

class monitor : public QThread {
    Q_OBJECT

public:
    // Poll interval and read size of the pipe watch.
    static constexpr int kPollMs = 100;
    static constexpr int kReadSize = 20;

    // Creates the base pipe (owner-only; an existing one is reused).
    explicit monitor(QObject* parent = nullptr);
    // Stops the watch, so that a screen can be destroyed while it runs.
    ~monitor() override;

signals:
    void notifyTokenEvent();

protected:
    void run() override;
};
