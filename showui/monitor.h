// Watches the base pipe of the screens: when the library writes "close" and
// its NUL there, or the program that started the screen is gone (nothing
// could end it any more, and it would keep every later prompt from
// starting), the screen is told and ends the run.
#pragma once

#include <QThread>

#include <sys/types.h>

#include <string>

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

    // The process that started the run: the caller the library names in
    // kPromptCallerEnv, else the parent when first asked (at the start).
    static pid_t starter();
    // Whether the run has another parent than its starter: the starter is
    // gone, from whatever moment, even before the run first looked.
    static bool starterGone();

signals:
    void notifyTokenEvent();

protected:
    void run() override;

private:
    const std::string m_pipe;
};
