// The process's PKCS#11 sessions: the session manager owns them by handle.
#pragma once

#include <p11-kit/pkcs11.h>

#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "session.h"
#include "thread_mutex.h"

class CSlot;

class CP11Session : public CSession {
public:
    explicit CP11Session(CK_SLOT_ID slotId) : CSession(slotId) {}
    ~CP11Session() override {}
};

// Every access to the session map is made under the manager's lock. Whoever
// closes sessions holds the slot lock of their slot first, as whoever opens
// one does, so that a session is never destroyed while a body that locked its
// slot uses it.
class CP11SessionManager {
public:
    CP11SessionManager();
    virtual ~CP11SessionManager();

    CP11SessionManager(const CP11SessionManager&) = delete;
    CP11SessionManager& operator=(const CP11SessionManager&) = delete;

    CK_RV Initialize();
    // slot: the slot the opening call found, kept by the session (may be NULL).
    CK_RV CreateSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE* phSession,
                        CSlot* slot = nullptr);
    // The caller holds the slot lock of the session's slot. Logs the slot out
    // when its last session closes. Beside a parked holder that is a call of
    // the session (CSlot::LeaveToHoldingCall), the handle reaches nothing
    // from now on and that call frees the session, its objects and the login
    // as it ends.
    CK_RV CloseSession(CK_SESSION_HANDLE hSession);
    // The caller holds the slot lock; CloseSession for each session of the slot.
    CK_RV CloseAllSessions(CK_SLOT_ID slotId);
    // Closes the sessions opened in that slot, whose token is gone; the
    // caller holds the slot lock.
    void CloseSessionsOf(CSlot* slot);
    CP11Session* GetSession(CK_SESSION_HANDLE hSession);
    // The session and its slot id (and the slot it knows, NULL when none),
    // read under the map lock: for callers that have not locked the slot yet,
    // and so must not read the session itself.
    CP11Session* GetSession(CK_SESSION_HANDLE hSession, CK_SLOT_ID* slotId,
                            CSlot** knownSlot = nullptr);
    CP11Session* GetFirstSession(CK_SLOT_ID slotId);
    CK_ULONG GetSessionCount(CK_SLOT_ID slotId);
    CK_ULONG GetRWSessionCount(CK_SLOT_ID slotId);
    bool HasROSession(CK_SLOT_ID slotId);
    // CSession::GetInfo under the map lock, for callers that take no slot
    // lock: the session cannot be closed meanwhile. CKR_SESSION_HANDLE_INVALID
    // for an unknown handle.
    CK_RV GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* info);

    // Work on a session that takes no slot lock (a digest, on the host
    // alone): the session found by its handle, kept from closing while the
    // hold lasts. Threads working in sessions of their own share the map's
    // lock without contending; an open or a close waits for the holds.
    class HostHold {
    public:
        HostHold(CP11SessionManager* manager, CK_SESSION_HANDLE hSession);
        HostHold(const HostHold&) = delete;
        HostHold& operator=(const HostHold&) = delete;
        // NULL for an unknown handle.
        CP11Session* Session() const { return m_session; }

    private:
        std::shared_lock<ReadMostlyLock> m_hold;
        CP11Session* m_session;
    };

private:
    // Takes the sessions that match out of the map without freeing them.
    std::map<CK_SESSION_HANDLE, CP11Session*> im_Take(
        const std::function<bool(CK_SESSION_HANDLE, const CP11Session*)>& which);
    // Closes the sessions taken out of the map: each is freed with its
    // objects, now or, when a parked call of it holds the slot, as that call
    // ends; then the login ends with the slot's last session.
    CK_RV im_CloseTaken(CK_SLOT_ID slotId, const std::map<CK_SESSION_HANDLE, CP11Session*>& taken);
    // Frees the session objects the session made; the caller holds the slot lock.
    void im_DropSessionObjects(CSlot* slot, CK_SESSION_HANDLE hSession);
    // Logs the slot out when it has no session left; CKR_GENERAL_ERROR when
    // the slot (found once by the caller) is gone.
    CK_RV im_LogoffIfLast(CSlot* slot, CK_SLOT_ID slotId);

    // Guards m_sessions and keeps a session alive for its host work; the
    // lookups of every call share it.
    ReadMostlyLock m_lock;
    std::map<CK_SESSION_HANDLE, CP11Session*> m_sessions;
};
