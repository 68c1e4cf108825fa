// The single-instance listener: a later start of the manager asks, over a
// named pipe, for the running manager's window.
#pragma once

#include <QThread>

#include <string>

class myListen : public QThread {
    Q_OBJECT

public:
    // How long the thread rests after a read that brought no request.
    static constexpr int kIdleMs = 100;

    // Removes the pipe if present and creates it afresh, owner-only.
    myListen();

    // Ends the thread and joins it.
    void stop();

signals:
    void notifyMyListenEvent();

protected:
    void run() override;
};

// The user's own single-instance pipe (its path in the user's runtime
// directory, empty without one) and the name of the running mark there, so
// that two users' managers never meet and nobody else can take the names.
std::string managerShowFifoPath();
std::string managerInstanceKey();

// The request of a later start: "show" on the pipe. The pipe must be a
// private pipe of this user; the open never blocks and waits for a reader at
// most waitMs. False when nobody read it or the pipe was refused.
bool sendShowRequest(int waitMs);
