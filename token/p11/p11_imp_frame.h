// The session steps shared by the bodies that work on a session's slot.
#pragma once

#include <p11-kit/pkcs11.h>

class CP11Session;
class CSlot;

// The session and its slot; CKR_SESSION_HANDLE_INVALID for an unknown
// session, missingSlot when its slot is gone. The session may be read only
// once LockSessionSlot has found it again under the slot lock.
CK_RV SessionSlot(CK_SESSION_HANDLE hSession, CK_RV missingSlot, CP11Session** session,
                  CSlot** slot);

// Locks the slot and finds the session again under the lock; on CKR_OK the
// caller holds the slot lock.
CK_RV LockSessionSlot(CK_SESSION_HANDLE hSession, CP11Session* session, CSlot* slot);

// SessionSlot, then LockSessionSlot; on CKR_OK the caller holds the slot lock
// and keeps it with a SlotLockHolder.
CK_RV LockSession(CK_SESSION_HANDLE hSession, CK_RV missingSlot, CP11Session** session,
                  CSlot** slot);
