#include "device_lock.h"

#include <map>
#include <mutex>

#include "process_mutex.h"

namespace {
const int kNotOpen = 4;  // CProcessMutex's code for a lock that is not open
}

struct CDeviceLock::Shared {
    std::string name;
    std::mutex guard;  // orders the users' opens and closes
    int openUsers = 0;
    CProcessMutex mutex;
};

std::shared_ptr<CDeviceLock::Shared> CDeviceLock::im_SharedFor(const std::string& linkName)
{
    // Never freed: a driver may be destroyed after the statics at exit.
    static auto* guard = new std::mutex();
    static auto* registry = new std::map<std::string, std::weak_ptr<Shared>>();
    std::lock_guard<std::mutex> hold(*guard);
    for (auto it = registry->begin(); it != registry->end();) {
        if (it->second.expired())
            it = registry->erase(it);
        else
            ++it;
    }
    std::weak_ptr<Shared>& entry = (*registry)[linkName];
    std::shared_ptr<Shared> shared = entry.lock();
    if (!shared) {
        shared = std::make_shared<Shared>();
        shared->name = linkName;
        entry = shared;
    }
    return shared;
}

CDeviceLock::CDeviceLock(const std::string& linkName)
    : m_shared(im_SharedFor(linkName)), m_bOpen(false)
{
}

CDeviceLock::~CDeviceLock() { Close(); }

int CDeviceLock::Open()
{
    if (m_bOpen)
        return 0;
    std::lock_guard<std::mutex> hold(m_shared->guard);
    if (m_shared->openUsers == 0) {
        int rc = m_shared->mutex.OpenOrCreate(m_shared->name.c_str());
        if (rc != 0)
            return rc;
    }
    ++m_shared->openUsers;
    m_bOpen = true;
    return 0;
}

int CDeviceLock::Close()
{
    if (!m_bOpen)
        return 0;
    std::lock_guard<std::mutex> hold(m_shared->guard);
    int rc = 0;
    if (m_shared->openUsers == 1) {
        rc = m_shared->mutex.Close();
        if (rc != 0)
            return rc;  // still open; a later Close may finish it
    }
    --m_shared->openUsers;
    m_bOpen = false;
    return rc;
}

int CDeviceLock::Lock() { return m_bOpen ? m_shared->mutex.Lock() : kNotOpen; }

int CDeviceLock::Unlock() { return m_bOpen ? m_shared->mutex.Unlock() : kNotOpen; }
