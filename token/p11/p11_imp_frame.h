// The session steps shared by the bodies that work on a session's slot.
#pragma once

#include <p11-kit/pkcs11.h>

#include "process_mutex.h"
#include "slot.h"

class CP11ObjBase;
class CP11Session;
class CSlot;

// The session and its slot; CKR_SESSION_HANDLE_INVALID for an unknown
// session, missingSlot when its slot is gone. The session may be read only
// once LockSessionSlot has found it again under the slot lock.
CK_RV SessionSlot(CK_SESSION_HANDLE hSession, CK_RV missingSlot, CP11Session** session,
                  CSlot** slot);

// How a session body holds its slot: the whole slot lock, the thread lock
// alone (CSlot::LockLocal), or for host work, beside a parked holder when
// there is one (CSlot::LockHostWork).
enum class SlotHold { whole, local, host };

// Locks the slot and finds the session again under the lock; on CKR_OK the
// caller holds the slot lock (with local set, the thread lock alone:
// CSlot::LockLocal).
CK_RV LockSessionSlot(CK_SESSION_HANDLE hSession, CP11Session* session, CSlot* slot,
                      bool local = false);
CK_RV LockSessionSlot(CK_SESSION_HANDLE hSession, CP11Session* session, CSlot* slot,
                      SlotHold how);

// LockSessionSlot, then the update step (the slot takes in what other
// processes changed); on CKR_OK the caller holds the slot lock.
CK_RV LockSessionSlotUpdated(CK_SESSION_HANDLE hSession, CP11Session* session, CSlot* slot);

// SessionSlot, then LockSessionSlot; on CKR_OK the caller holds the slot lock
// and keeps it with a SlotLockHolder.
CK_RV LockSession(CK_SESSION_HANDLE hSession, CK_RV missingSlot, CP11Session** session,
                  CSlot** slot, bool local = false);

// The plain-level trace of a caller's template: each attribute's value under
// its name, key material left out.
void TraceTemplate(const char* heading, const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// The answer of a call that may have worked on the token: a device failure
// of a token whose device has left the bus meanwhile is CKR_DEVICE_REMOVED.
// The caller holds the slot lock.
CK_RV DeviceAnswer(CSlot* slot, CK_RV rv);

// The answer of a call of the session that ran under the slot lock:
// CKR_SESSION_CLOSED when the session was closed while the call waited
// (the close was left to it) while the token stayed, DeviceAnswer otherwise.
CK_RV SessionCallAnswer(CK_SESSION_HANDLE hSession, CP11Session* session, CSlot* slot, CK_RV rv);

// The answer of a call of a running operation (opFlag; 0: none) whose lock
// step failed with rv: the operation ends as for any failure, at the
// session's next call that holds the slot lock (CSession::EndAtNextCall).
CK_RV EndingOnLockFailure(CK_SESSION_HANDLE hSession, CK_ULONG opFlag, CK_RV rv);

// SessionSlot and LockSessionSlot, then op(session, slot) under the slot
// lock; a failed lock step ends the running operation opFlag.
template <typename Op>
CK_RV OnLockedSessionSlot(CK_SESSION_HANDLE hSession, Op op, CK_ULONG opFlag = 0)
{
    CCallBound bound;  // every wait of the call within one bound
    CP11Session* session = nullptr;
    CSlot* slot = nullptr;
    CK_RV rv = SessionSlot(hSession, CKR_SESSION_HANDLE_INVALID, &session, &slot);
    if (rv != CKR_OK)
        return rv;
    rv = LockSessionSlot(hSession, session, slot);
    if (rv != CKR_OK)
        return EndingOnLockFailure(hSession, opFlag, rv);
    SlotLockHolder hold(slot);
    return SessionCallAnswer(hSession, session, slot, op(session, slot));
}

// OnLockedSessionSlot for a call that may run on the host alone: the slot's
// thread lock, and the whole slot lock (process mutex, device lock) only
// when needsToken(session, slot) says the call sends the token commands.
// Work on session keys then never waits for a token busy with another
// process, nor for another thread of the process that holds the slot while
// it waits (for the button, another process or the device): the call runs
// beside it (CSlot::LockHostWork). A failed lock step ends the running
// operation opFlag (0: the call is no call of a running operation).
template <typename Need, typename Op>
CK_RV OnHostSessionSlot(CK_SESSION_HANDLE hSession, Need needsToken, Op op, CK_ULONG opFlag = 0)
{
    CCallBound bound;  // every wait of the call within one bound
    CP11Session* session = nullptr;
    CSlot* slot = nullptr;
    CK_RV rv = SessionSlot(hSession, CKR_SESSION_HANDLE_INVALID, &session, &slot);
    if (rv != CKR_OK)
        return rv;
    rv = LockSessionSlot(hSession, session, slot, SlotHold::host);
    if (rv != CKR_OK)
        return EndingOnLockFailure(hSession, opFlag, rv);
    if (needsToken(session, slot)) {
        // The call is the token's after all: it holds the slot as one.
        slot->Unlock();
        rv = LockSessionSlot(hSession, session, slot, SlotHold::whole);
        if (rv != CKR_OK)
            return EndingOnLockFailure(hSession, opFlag, DeviceAnswer(slot, rv));
    }
    SlotLockHolder hold(slot);
    return SessionCallAnswer(hSession, session, slot, op(session, slot));
}

// The lock step of a session's close: the session and its objects are this
// process's alone, so the thread lock, or beside a holder that waits
// (CSlot::LockHostWork). When that holder is a call of this session, the
// close is left to it (CP11SessionManager::CloseSession); when it is not and
// the close is the slot's last (it logs the slot out under the holder), the
// close waits for the holder, within the bound, unless the holder is between
// its calls of a hold kept across them (CSlot::IsBesideKeptHold): that one
// uses nothing of the slot, and the logout runs beside it. On CKR_OK the
// caller holds the slot lock.
CK_RV LockSlotToClose(CSlot* slot, CK_SESSION_HANDLE hSession);

// The token information from what this process holds, under LockLocal or
// beside a parked holder (parked): then nothing that needs the rest of the
// slot lock is done, and false says so. *rv is the answer otherwise.
bool LocalTokenInfo(CSlot* slot, CK_TOKEN_INFO_PTR pInfo, bool parked, CK_RV* rv);

// Whether a template asks for a token object (CKA_TOKEN true; objects are
// session objects by default). A malformed value is left to the template's
// own checks.
bool AsksTokenObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// Whether work with the object (an id of the slot) is the token's: a token
// object, or none (the call then answers under the whole slot lock, as it
// always did).
bool ObjectNeedsToken(CSlot* slot, CK_OBJECT_HANDLE id);

// Whether the object is an RSA public key: the host computes with it, a
// token key's too (its value is in the view).
bool IsRsaPublicKey(CP11ObjBase* obj);

// Whether the object is an RSA key of a session: the host computes with it,
// the private half too.
bool IsSessionRsaKey(CP11ObjBase* obj);

// Whether the slot's view of the token must be taken in before a call
// beside a parked holder answers from it: beside one, only a view that is
// surely current is used as it is (taking one in needs the rest of the slot
// lock, which the holder has).
inline bool ViewNeedsToken(CSlot* slot)
{
    return slot->IsBesideParkedHolder() && !slot->StoreSurelyCurrent();
}

// OnHostSessionSlot for a call that works on what this process holds and
// answers from the slot's view of the token: with update, the view is taken
// in first (CSlot::CheckUpdate), and beside a parked holder a view that is
// not surely current makes the call hold the slot as one.
template <typename Need, typename Op>
CK_RV OnHostView(CK_SESSION_HANDLE hSession, bool update, Need needsToken, Op op,
                 CK_ULONG opFlag = 0)
{
    const auto needs = [&](CP11Session* session, CSlot* slot) {
        return needsToken(session, slot) || (update && ViewNeedsToken(slot));
    };
    return OnHostSessionSlot(
        hSession, needs,
        [&](CP11Session* session, CSlot* slot) {
            const CK_RV rv =
                update && !slot->IsBesideParkedHolder() ? slot->CheckUpdate() : CKR_OK;
            return rv != CKR_OK ? rv : op(session, slot);
        },
        opFlag);
}

// The state step: the session's state from the slot's login.
CK_RV SessionState(CSlot* slot, CK_SESSION_HANDLE hSession, CK_STATE* state);

inline bool IsPublicState(CK_STATE state)
{
    return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION;
}

// The state step of a private-key operation (a decryption, a signature): an SO
// may not use one (CKR_USER_TYPE_INVALID), a public session neither
// (CKR_USER_NOT_LOGGED_IN).
CK_RV CheckPrivateKeyState(CSlot* slot, CK_SESSION_HANDLE hSession);

// The key check of a decryption's or signature's Init: the key's CKA_TOKEN
// must be readable; an SO may not use a key, and a token key needs the user.
CK_RV CheckKeyUser(CP11Session* session, CSlot* slot, CK_SESSION_HANDLE hSession,
                   CK_OBJECT_HANDLE hKey);

// A single-part or multi-part call of a digest or cipher operation (opFlag)
// on the session: refused when it mixes with the calls made so far, noted
// when the operation goes on after it.
template <typename Session, typename Op>
CK_RV InCourse(Session* session, CK_ULONG opFlag, typename Session::OpCourse course, Op op)
{
    CK_RV rv = session->CheckCourse(opFlag, course);
    if (rv != CKR_OK)
        return rv;
    rv = op();
    session->NoteCourse(opFlag, course, rv);
    return rv;
}

// A call of a running operation (opFlag): every failure but
// CKR_BUFFER_TOO_SMALL ends the operation, as PKCS#11 has it (a length query
// answers CKR_OK and keeps it), so that a new Init starts afresh.
template <typename Session, typename Op>
CK_RV EndingOnFailure(Session* session, CK_ULONG opFlag, Op op)
{
    const CK_RV rv = op();
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
        session->EndOperation(opFlag);
    return rv;
}
