/*
 * Keeps the process's open sessions in a map from handle to session and answers per-slot questions
 * (counts, read-write state, first session) under a shared lock. Opening a session inserts it
 * under the exclusive lock. Closing first moves the matching sessions out of the map under that
 * lock with im_Take, then frees them outside it in im_CloseTaken, which also drops their session
 * objects and logs the slot out once it has no session left. A session still used by a parked call
 * of its slot is handed to that call to free as it ends. Lookups return raw pointers, kept alive
 * by the caller's slot lock or by a HostHold.
 */
#include "p11_session.h"

#include <new>
#include <vector>

#include "obj.h"
#include "p11_env.h"
#include "slot.h"
#include "slot_mgr.h"

CP11SessionManager::CP11SessionManager() {}

CP11SessionManager::~CP11SessionManager()
{
    // Only the sessions are freed here; their session objects are not dropped and no logout is
    // made, as those steps belong to the close path.
    std::lock_guard<ReadMostlyLock> hold(m_lock);
    for (auto& entry : m_sessions)
        delete entry.second;
    m_sessions.clear();
}

CK_RV CP11SessionManager::Initialize() { return CKR_OK; }

CK_RV CP11SessionManager::CreateSession(CK_SLOT_ID slotId, CK_FLAGS flags,
                                        CK_SESSION_HANDLE* phSession, CSlot* slot)
{
    // The nothrow allocation makes memory exhaustion come back as CKR_HOST_MEMORY rather than as
    // an exception.
    CP11Session* session = new (std::nothrow) CP11Session(slotId);
    if (!session)
        return CKR_HOST_MEMORY;
    if (slot)
        session->KnowSlot(slot);
    session->SetReadWrite((flags & CKF_RW_SESSION) != 0);
    // The handle is derived from the session's address, so it is known before the insert and needs
    // no counter.
    CK_SESSION_HANDLE handle = session->GetHandle();
    {
        std::lock_guard<ReadMostlyLock> hold(m_lock);
        m_sessions[handle] = session;
    }
    *phSession = handle;
    return CKR_OK;
}

CK_RV CP11SessionManager::CloseSession(CK_SESSION_HANDLE hSession)
{
    // Taking the session out first makes its handle unknown to every other lookup before anything
    // is freed.
    const std::map<CK_SESSION_HANDLE, CP11Session*> taken =
        im_Take([hSession](CK_SESSION_HANDLE h, const CP11Session*) { return h == hSession; });
    if (taken.empty())
        return CKR_SESSION_HANDLE_INVALID;
    // The slot id is read from the taken session, which no other thread can reach any more.
    return im_CloseTaken(taken.begin()->second->GetSlotId(), taken);
}

CK_RV CP11SessionManager::CloseAllSessions(CK_SLOT_ID slotId)
{
    // Sessions of the slot id are taken in one pass, whether or not they know their slot.
    return im_CloseTaken(slotId, im_Take([slotId](CK_SESSION_HANDLE, const CP11Session* s) {
                             return s->GetSlotId() == slotId;
                         }));
}

std::map<CK_SESSION_HANDLE, CP11Session*> CP11SessionManager::im_Take(
    const std::function<bool(CK_SESSION_HANDLE, const CP11Session*)>& which)
{
    std::map<CK_SESSION_HANDLE, CP11Session*> taken;
    std::lock_guard<ReadMostlyLock> hold(m_lock);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (which(it->first, it->second)) {
            taken.insert(*it);
            // erase returns the next iterator, so removing entries while walking skips none.
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

CK_RV CP11SessionManager::im_CloseTaken(CK_SLOT_ID slotId,
                                        const std::map<CK_SESSION_HANDLE, CP11Session*>& taken)
{
    CSlot* slot = nullptr;
    // The first taken session that knows its slot supplies it; a lookup by id is the fallback when
    // none does.
    for (const auto& entry : taken) {
        if (!slot)
            slot = entry.second->KnownSlot();
    }
    if (!slot)
        slot = EngineSlot(slotId);
    bool left = false;
    for (const auto& entry : taken) {
        const CK_SESSION_HANDLE h = entry.first;
        CP11Session* session = entry.second;
        // finish captures the session pointer and the slot by value, because it runs after this
        // call has returned, when the parked holder ends.
        const auto finish = [this, slot, slotId, h, session] {
            delete session;
            im_DropSessionObjects(slot, h);
            im_LogoffIfLast(slot, slotId);
        };
        // The session's own call, parked, still uses it: freed as it ends.
        if (slot && slot->LeaveToHoldingCall(h, finish)) {
            // The logout is then left to the finish that runs last, so the return below does not
            // log out now.
            left = true;
            continue;
        }
        // No call holds this session, so it is freed at once together with the objects it made.
        delete session;
        im_DropSessionObjects(slot, h);
    }
    // The count is taken after the sessions left the map: with two sessions on a slot, closing one
    // leaves 1 and no logout, and closing the other leaves 0 and logs out.
    return left ? CKR_OK : im_LogoffIfLast(slot, slotId);
}

void CP11SessionManager::CloseSessionsOf(CSlot* slot)
{
    const std::map<CK_SESSION_HANDLE, CP11Session*> taken =
        im_Take([slot](CK_SESSION_HANDLE, const CP11Session* s) { return s->KnownSlot() == slot; });
    // The slot id comes from the slot itself, since every taken session knows that slot.
    if (!taken.empty())
        im_CloseTaken(slot->GetSlotId(), taken);
}

void CP11SessionManager::im_DropSessionObjects(CSlot* slot, CK_SESSION_HANDLE hSession)
{
    if (!slot)
        return;
    CP11ObjMap& objs = slot->GetObjectMap();
    for (auto it = objs.begin(); it != objs.end();) {
        CP11ObjBase* obj = it->second;
        // Token objects stay, and null entries are stepped over; only the session objects made
        // under this handle are freed.
        if (obj && !obj->IsOnToken() && obj->GetSessionHandle() == hSession) {
            delete obj;
            it = objs.erase(it);
        } else {
            ++it;
        }
    }
}

CK_RV CP11SessionManager::im_LogoffIfLast(CSlot* slot, CK_SLOT_ID slotId)
{
    // A missing slot matters only when no session is left; then it gives CKR_GENERAL_ERROR.
    if (GetSessionCount(slotId) != 0)
        return CKR_OK;
    if (!slot)
        return CKR_GENERAL_ERROR;
    return slot->Logoff();
}

CP11Session* CP11SessionManager::GetSession(CK_SESSION_HANDLE hSession)
{
    // The shared lock covers only the lookup; the returned pointer stays usable only while the
    // caller keeps the session from closing, by the slot lock or a HostHold.
    std::shared_lock<ReadMostlyLock> hold(m_lock);
    auto it = m_sessions.find(hSession);
    return it == m_sessions.end() ? nullptr : it->second;
}

CP11Session* CP11SessionManager::GetSession(CK_SESSION_HANDLE hSession, CK_SLOT_ID* slotId,
                                            CSlot** knownSlot)
{
    std::shared_lock<ReadMostlyLock> hold(m_lock);
    auto it = m_sessions.find(hSession);
    if (it == m_sessions.end())
        return nullptr;
    *slotId = it->second->GetSlotId();
    if (knownSlot)
        *knownSlot = it->second->KnownSlot();
    return it->second;
}

// The shared lock is taken in the initialiser before the lookup and held until the hold is
// destroyed, so any open or close, which needs the exclusive lock, waits for it.
CP11SessionManager::HostHold::HostHold(CP11SessionManager* manager, CK_SESSION_HANDLE hSession)
    : m_hold(manager->m_lock), m_session(nullptr)
{
    auto it = manager->m_sessions.find(hSession);
    if (it != manager->m_sessions.end())
        m_session = it->second;
}

CP11Session* CP11SessionManager::GetFirstSession(CK_SLOT_ID slotId)
{
    std::shared_lock<ReadMostlyLock> hold(m_lock);
    // The map is ordered by handle, so the first match is the slot's session with the lowest
    // handle.
    for (auto& entry : m_sessions)
        if (entry.second->GetSlotId() == slotId)
            return entry.second;
    return nullptr;
}

CK_ULONG CP11SessionManager::GetSessionCount(CK_SLOT_ID slotId)
{
    std::shared_lock<ReadMostlyLock> hold(m_lock);
    CK_ULONG count = 0;
    // Each count walks every session of every slot.
    for (auto& entry : m_sessions)
        if (entry.second->GetSlotId() == slotId)
            ++count;
    return count;
}

CK_ULONG CP11SessionManager::GetRWSessionCount(CK_SLOT_ID slotId)
{
    std::shared_lock<ReadMostlyLock> hold(m_lock);
    CK_ULONG count = 0;
    for (auto& entry : m_sessions)
        if (entry.second->GetSlotId() == slotId && entry.second->IsReadWrite())
            ++count;
    return count;
}

bool CP11SessionManager::HasROSession(CK_SLOT_ID slotId)
{
    std::shared_lock<ReadMostlyLock> hold(m_lock);
    for (auto& entry : m_sessions)
        if (entry.second->GetSlotId() == slotId && !entry.second->IsReadWrite())
            return true;
    return false;
}

CK_RV CP11SessionManager::GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* info)
{
    // The shared lock stays held through GetInfo, so the session cannot be freed while its info is
    // read.
    std::shared_lock<ReadMostlyLock> hold(m_lock);
    auto it = m_sessions.find(hSession);
    if (it == m_sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    // A session whose token left is closed, also before the removal has
    // come to close it, as for every other call on it.
    const CSlot* slot = it->second->KnownSlot();
    if (slot && !slot->IsTokenPresent())
        return CKR_SESSION_HANDLE_INVALID;
    return it->second->GetInfo(info);
}
