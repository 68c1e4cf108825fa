// The lock of one USB device, shared by every process of every user that may
// use the token.
//
// It is a write lock (open file description lock, F_OFD_SETLK) on the
// device's node, which the lock opens for reading and writing. So whoever can
// open the token (root, and the seat's user whom the udev rule gives access;
// the rule's mode 0660 shuts everyone else out) takes and waits for the same
// lock; whoever cannot write the node cannot hold it (a flock would do with a
// read-only open); and the kernel lets go of the lock of a process that dies.
// A wait has an end: a node held past it, even through a read lock of some
// reader, is a busy device. Nothing is created that another user could make
// first or leave behind. The lock is byte 0 of the node; bytes from kMarkBase
// on mark the button waits of its holders (ButtonWaitMark).
//
// Lock records belong to an open file description, not to a thread, so the
// process keeps one per device (one descriptor), shared by every driver of
// the device; a thread mutex beside it keeps other threads out and lets the
// holding thread take the lock again. The process's last user closes it.
#pragma once

#include <time.h>

#include <chrono>
#include <memory>
#include <string>

class CDeviceLock {
public:
    struct Shared;

    // Binds to the process's lock of that link name; opens nothing.
    explicit CDeviceLock(const std::string& linkName);
    // Closes this user's share when it is still open.
    virtual ~CDeviceLock();

    CDeviceLock(const CDeviceLock&) = delete;
    CDeviceLock& operator=(const CDeviceLock&) = delete;

    // Opens this user's share: the process's first user opens the device node
    // (DeviceNodePath of the link name, or nodePath when given) for reading
    // and writing. 0, or 5 when the node cannot be opened so.
    int Open(const std::string& nodePath = std::string());
    // Ends this user's share: the process's last user closes the node. 0.
    int Close();
    bool IsOpen() const { return m_bOpen; }

    // Takes the lock, waiting at most kBusyWaitMs for another holder;
    // recursive per thread. 0; 4 while this user has no share open; 5 when the
    // lock call fails; kTimedOut when the device stayed held (who holds it is
    // logged where /proc/locks tells).
    int Lock();
    // The longest wait for a device another holder keeps: a busy device is
    // tried 10 times, up to a second apart, before it counts as failed.
    static const unsigned long kBusyWaitMs = 10000;
    // Lock, waiting at most timeoutMs milliseconds for another thread's or
    // process's hold (0: tried once); 6 when the time ran out (after a
    // wait, logged with who holds it).
    int LockWithin(unsigned long timeoutMs);
    static const int kTimedOut = 6;
    // Gives it back once; a thread that does not hold it changes nothing. 0, 4.
    int Unlock();

    // The change stamp every user of the device shares: the node's status
    // change time. MarkChanged sets it to now, which only a user who may
    // open the node for writing can do (so nobody else can hide a change or
    // fake one), and returns once it differs from what it was before (at
    // most about one clock tick later); ReadMark reads it. Both false while
    // no share is open or the call fails.
    bool MarkChanged();
    bool ReadMark(struct timespec* mark);
    // The open node was removed: the device left the bus (its node goes with
    // it, and a device put back gets a new one).
    bool NodeGone();

    // A holder that waits for the token's button (which may never be
    // pressed) marks the wait while it lasts: a write lock on one byte of the
    // node, at kMarkBase plus a number of that wait's own, which every user
    // who can open the node sees and the kernel lets go with its process. A
    // process whose call gave up on the device while a wait was marked
    // answers its later calls busy at once until that mark goes: waiting out
    // the bound again could only end the same way.
    static const long long kMarkBase = 1LL << 40;
    class ButtonWaitMark {
    public:
        // Marks a wait on the node of that lock, which its holder holds.
        explicit ButtonWaitMark(CDeviceLock& lock);
        ~ButtonWaitMark();
        ButtonWaitMark(const ButtonWaitMark&) = delete;
        ButtonWaitMark& operator=(const ButtonWaitMark&) = delete;

    private:
        std::shared_ptr<Shared> m_shared;
        long long m_at;  // -1: nothing marked
    };
    // Whether a call of this process gave up on the device of that link name
    // while a button wait was marked, and that wait is still marked: the call
    // then answers busy at once (logged once a wait). False once the wait is
    // over, and while nothing is known.
    static bool GaveUpOnRunningButtonWait(const std::string& linkName);
    // A call that waited the device out past its bound (the device lock, or
    // the process mutex of a holder of this user): the button wait marked
    // now, if any, is remembered for the calls that follow.
    static void NoteGaveUp(const std::string& linkName);

    // The node of a device whose link name is "<file>:<bus>", found as
    // libusb-0.1 finds it: under $USB_DEVFS_PATH when that is set, else
    // /dev/bus/usb, else /proc/bus/usb; "<root>/<bus>/<file>".
    static std::string DeviceNodePath(const std::string& linkName);

private:
    static void im_ReopenInChild();
    static void im_AddForkHandlers();
    // Lock, waiting until the deadline; *byNode set when another description's
    // lock on the node kept it.
    int im_Take(const std::chrono::steady_clock::time_point& deadline, bool* byNode);
    // The process's lock of that link name, made on first use; an entry lives
    // while a driver holds it.
    static std::shared_ptr<Shared> im_SharedFor(const std::string& linkName);

    std::shared_ptr<Shared> m_shared;
    bool m_bOpen;
};
