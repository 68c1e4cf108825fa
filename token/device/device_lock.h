// The lock of one USB device, shared by every process that uses the token.
//
// The process mutex counts its recursion per object, so two objects on one
// name in one process would deadlock a thread that takes both. Every driver of a
// device therefore takes the one CProcessMutex that the process keeps for the
// device's link name; the process's last user closes it.
#pragma once

#include <memory>
#include <string>

class CDeviceLock {
public:
    // Binds to the process's lock of that link name; opens nothing.
    explicit CDeviceLock(const std::string& linkName);
    // Closes this user's share when it is still open.
    virtual ~CDeviceLock();

    CDeviceLock(const CDeviceLock&) = delete;
    CDeviceLock& operator=(const CDeviceLock&) = delete;

    // Opens this user's share: the process's first user opens the named lock, or
    // creates it when absent. 0, or the code of CProcessMutex's failing step.
    int Open();
    // Ends this user's share: the process's last user closes the named lock
    // (CProcessMutex::Close and its result). 0 when this user had nothing open.
    int Close();
    bool IsOpen() const { return m_bOpen; }

    // CProcessMutex::Lock and Unlock; 4 (not open) while this user has no share open.
    int Lock();
    int Unlock();

private:
    struct Shared;
    // The process's lock of that link name, made on first use; an entry lives
    // while a driver holds it.
    static std::shared_ptr<Shared> im_SharedFor(const std::string& linkName);

    std::shared_ptr<Shared> m_shared;
    bool m_bOpen;
};
