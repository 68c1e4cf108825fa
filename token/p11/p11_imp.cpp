// The internal bodies of initialisation, library, slot, token, slot-event and
// mechanism functions. Each runs the frame's checks in its order and then
// hands the work to the slot manager, the slot, the driver or the store.
#include "p11_imp.h"
#include "p11_imp_frame.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "TokenBase.h"
#include "cbuddy.h"
#include "message_logger.h"
#include "p11_env.h"
#include "obj.h"
#include "p11_names.h"
#include "p11_session.h"
#include "pin_encryption.h"
#include "pin_sentinel.h"
#include "process_mutex.h"
#include "product_profile.h"
#include "slot.h"
#include "slot_event.h"
#include "slot_mgr.h"
#include "thread_mutex.h"
#include "ui.h"

namespace {

// Guards the argument check of the first C_Initialize of the process. The
// check is kept per environment: a forked child builds its own environment,
// and its first C_Initialize checks the child's arguments.
ForkSafeThreadMutex argsMutex;
const CP11Env* argsValidatedFor = nullptr;

bool Initialized(HVCSP11Env* env) { return env->GetP11Env()->IsInitialized(); }

// The frame's init and slot steps for a caller's slot id.
CK_RV CallerSlot(CK_SLOT_ID slotId, CSlot** slot)
{
    HVCSP11Env* env = GetHVCSP11Env();
    if (!Initialized(env))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    *slot = EngineSlot(slotId);
    return *slot ? CKR_OK : CKR_SLOT_ID_INVALID;
}

// CallerSlot for a call about the token: a present token whose device
// another holds past the bound at its first use is busy, not absent.
CK_RV CallerTokenSlot(CK_SLOT_ID slotId, CSlot** slot)
{
    const CK_RV rv = CallerSlot(slotId, slot);
    if (rv == CKR_OK && (*slot)->IsBindingBusy())
        return CKR_DEVICE_ERROR;
    return rv;
}

// Init, slot and the token step of the mechanism queries. They take no slot
// lock: the slot keeps its driver while they read it.
CK_RV MechanismSlot(CK_SLOT_ID slotId, CSlot** slot)
{
    CK_RV rv = CallerTokenSlot(slotId, slot);
    if (rv != CKR_OK)
        return rv;
    // The slot answers CKR_TOKEN_NOT_PRESENT itself when it has no driver.
    if (!(*slot)->IsTokenPresent() || !(*slot)->IsTokenRecognized())
        return CKR_TOKEN_NOT_PRESENT;
    return CKR_OK;
}

}  // namespace

// The session and its slot; CKR_SESSION_HANDLE_INVALID for an unknown
// session, missingSlot when its slot is gone. The session may be read only
// once LockSessionSlot has found it again under the slot lock.
CK_RV SessionSlot(CK_SESSION_HANDLE hSession, CK_RV missingSlot, CP11Session** session,
                  CSlot** slot)
{
    HVCSP11Env* env = GetHVCSP11Env();
    CK_SLOT_ID slotId = 0;
    CSlot* known = nullptr;
    *session = env->GetSessionManager()->GetSession(hSession, &slotId, &known);
    if (!*session)
        return CKR_SESSION_HANDLE_INVALID;
    // The slot the session was opened in: slots live as long as the engine.
    *slot = known ? known : EngineSlot(slotId);
    if (known)
        known->BindIfPending();
    return *slot ? CKR_OK : missingSlot;
}

// The lock step of a session body. Another thread may have closed the
// session before the lock was had (closing takes the slot lock too): it is
// looked up again under the lock. On CKR_OK the caller holds the slot lock.
CK_RV LockSessionSlot(CK_SESSION_HANDLE hSession, CP11Session* session, CSlot* slot, bool local)
{
    return LockSessionSlot(hSession, session, slot, local ? SlotHold::local : SlotHold::whole);
}

CK_RV LockSessionSlot(CK_SESSION_HANDLE hSession, CP11Session* session, CSlot* slot,
                      SlotHold how)
{
    CK_RV rv = how == SlotHold::whole   ? slot->Lock()
               : how == SlotHold::local ? slot->LockLocal()
                                        : slot->LockHostWork();
    if (rv != CKR_OK)
        return rv;
    // Removing a token closes every session with it: a session whose token
    // left is closed, also before the removal has come to close it.
    if (GetHVCSP11Env()->GetSessionManager()->GetSession(hSession) != session ||
        !slot->IsTokenPresent()) {
        slot->Unlock();
        return CKR_SESSION_HANDLE_INVALID;
    }
    slot->NoteHoldingSession(hSession);
    session->EndDueOperations();
    return CKR_OK;
}

CK_RV SessionCallAnswer(CK_SESSION_HANDLE hSession, CP11Session* session, CSlot* slot, CK_RV rv)
{
    // A token that left closed the sessions itself: its answer stands.
    const CK_RV answer = DeviceAnswer(slot, rv);
    if (answer != CKR_DEVICE_REMOVED && slot->IsTokenPresent() &&
        GetHVCSP11Env()->GetSessionManager()->GetSession(hSession) != session)
        return CKR_SESSION_CLOSED;
    return answer;
}

CK_RV LockSlotToClose(CSlot* slot, CK_SESSION_HANDLE hSession)
{
    CK_RV rv = slot->LockHostWork();
    if (rv == CKR_OK && slot->IsBesideParkedHolder() && !slot->IsSessionHolding(hSession) &&
        !slot->IsBesideKeptHold() &&
        GetHVCSP11Env()->GetSessionManager()->GetSessionCount(slot->GetSlotId()) <= 1) {
        slot->Unlock();
        rv = slot->LockLocal();
    }
    return rv;
}

bool AsksTokenObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    for (CK_ULONG i = 0; tmpl && i < count; ++i)
        if (tmpl[i].type == CKA_TOKEN && tmpl[i].pValue &&
            tmpl[i].ulValueLen == sizeof(CK_BBOOL) &&
            *static_cast<const CK_BBOOL*>(tmpl[i].pValue) != CK_FALSE)
            return true;
    return false;
}

bool ObjectNeedsToken(CSlot* slot, CK_OBJECT_HANDLE id)
{
    CP11ObjBase* obj = id ? slot->FindObject(id) : nullptr;
    return !obj || obj->IsOnToken();
}

bool IsRsaPublicKey(CP11ObjBase* obj)
{
    CP11ObjAttr* cls = obj ? obj->FindAttr(CKA_CLASS) : nullptr;
    CP11ObjAttr* type = obj ? obj->FindAttr(CKA_KEY_TYPE) : nullptr;
    return cls && type && cls->ULONGValue() == CKO_PUBLIC_KEY && type->ULONGValue() == CKK_RSA;
}

bool IsSessionRsaKey(CP11ObjBase* obj)
{
    if (!obj || obj->IsOnToken())
        return false;
    CP11ObjAttr* type = obj->FindAttr(CKA_KEY_TYPE);
    CK_KEY_TYPE value = 0;
    if (!type || type->Length() != sizeof value || !type->Value())
        return false;
    memcpy(&value, type->Value(), sizeof value);
    return value == CKK_RSA;
}

CK_RV EndingOnLockFailure(CK_SESSION_HANDLE hSession, CK_ULONG opFlag, CK_RV rv)
{
    if (opFlag == 0)
        return rv;
    CP11SessionManager::HostHold hold(GetHVCSP11Env()->GetSessionManager(), hSession);
    if (hold.Session())
        hold.Session()->EndAtNextCall(opFlag);
    return rv;
}

CK_RV DeviceAnswer(CSlot* slot, CK_RV rv)
{
    if (rv != CKR_DEVICE_ERROR && rv != CKR_TOKEN_NOT_PRESENT)
        return rv;
    if (!slot->IsTokenPresent())
        return CKR_DEVICE_REMOVED;
    CTokenBase* token = slot->GetToken();
    if (!token || !token->IsDeviceGone())
        return rv;
    // Found gone: every later call of this process sees it at once, not only
    // once the removal comes.
    slot->NoteDeviceGone();
    return CKR_DEVICE_REMOVED;
}

CK_RV LockSessionSlotUpdated(CK_SESSION_HANDLE hSession, CP11Session* session, CSlot* slot)
{
    CK_RV rv = LockSessionSlot(hSession, session, slot);
    if (rv != CKR_OK)
        return rv;
    rv = slot->CheckUpdate();
    if (rv != CKR_OK) {
        // A refresh that finds the device gone closes the sessions while
        // the slot is still held.
        rv = DeviceAnswer(slot, rv);
        slot->Unlock();
    }
    return rv;
}

CK_RV LockSession(CK_SESSION_HANDLE hSession, CK_RV missingSlot, CP11Session** session,
                  CSlot** slot, bool local)
{
    CK_RV rv = SessionSlot(hSession, missingSlot, session, slot);
    return rv == CKR_OK ? LockSessionSlot(hSession, *session, *slot, local) : rv;
}

CK_RV SessionState(CSlot* slot, CK_SESSION_HANDLE hSession, CK_STATE* state)
{
    CK_SESSION_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV rv = slot->GetSessionInfo(hSession, &info);
    *state = info.state;
    return rv;
}

CK_RV CheckPrivateKeyState(CSlot* slot, CK_SESSION_HANDLE hSession)
{
    CK_STATE state = 0;
    CK_RV rv = SessionState(slot, hSession, &state);
    if (rv != CKR_OK)
        return rv;
    if (state == CKS_RW_SO_FUNCTIONS)
        return CKR_USER_TYPE_INVALID;
    return IsPublicState(state) ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
}

CK_RV CheckKeyUser(CP11Session* session, CSlot* slot, CK_SESSION_HANDLE hSession,
                   CK_OBJECT_HANDLE hKey)
{
    CK_BBOOL onToken = CK_FALSE;
    CK_RV rv = session->GetObjectBoolAttr(hKey, CKA_TOKEN, &onToken);
    // An Init names a key: a handle that reaches nothing is no key handle.
    if (rv == CKR_OBJECT_HANDLE_INVALID)
        return CKR_KEY_HANDLE_INVALID;
    if (rv != CKR_OK)
        return rv;
    // A session key needs no login; the SO is refused all the same.
    rv = CheckPrivateKeyState(slot, hSession);
    return rv == CKR_USER_NOT_LOGGED_IN && !onToken ? CKR_OK : rv;
}

namespace {

// Session, slot and state steps of the PIN bodies.
CK_RV SessionSlotState(CK_SESSION_HANDLE hSession, CP11Session** session, CSlot** slot,
                       CK_STATE* state)
{
    CK_RV rv = SessionSlot(hSession, CKR_SLOT_ID_INVALID, session, slot);
    return rv == CKR_OK ? SessionState(*slot, hSession, state) : rv;
}

// The store of a locked slot and its token information.
CK_RV LockedTokenInfo(CSlot* slot, CStoreBase** store, CK_TOKEN_INFO* info)
{
    *store = slot->GetStore();
    if (!*store)
        return CKR_TOKEN_NOT_RECOGNIZED;
    memset(info, 0, sizeof *info);
    return (*store)->GetTokenInfo(info);
}

// The lock, refresh, token and token-information steps of the PIN bodies:
// the token information comes from a header that was read. On CKR_OK the
// caller holds the slot lock.
CK_RV LockPinFrame(CK_SESSION_HANDLE hSession, CP11Session* session, CSlot* slot,
                   CTokenBase** token, CStoreBase** store, CK_TOKEN_INFO* info)
{
    CK_RV rv = LockSessionSlot(hSession, session, slot);
    if (rv != CKR_OK)
        return rv;
    rv = slot->CheckUpdate();
    if (rv != CKR_OK) {
        rv = DeviceAnswer(slot, rv);
        slot->Unlock();
        return rv;
    }
    *token = slot->GetToken();
    rv = *token ? LockedTokenInfo(slot, store, info) : CKR_TOKEN_NOT_PRESENT;
    if (rv != CKR_OK)
        slot->Unlock();
    return rv;
}

bool LoggedIn(CK_STATE state)
{
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
}

void AnnouncePinEvent(CK_SLOT_ID slotId, CK_ULONG event)
{
    SlotEventScope once(slotId, event, 0, std::string(), std::string(), 0);
}

const CK_FLAGS kUserPinStateFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                                    CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED;
const CK_FLAGS kSOPinStateFlags =
    CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED | CKF_SO_PIN_TO_BE_CHANGED;

}  // namespace

// Initialisation.

CK_RV _C_Initialize(CK_VOID_PTR pInitArgs)
{
    HVCSP11Env* env = StartHVCSP11Env();
    // A start-up that failed (its reason is logged; a full process registry,
    // say) made nothing to wait for, and is answered here, not by every later call.
    if (!env->IsReady())
        return env->StartFailure();
    CK_RV rv = env->GetSlotManager()->WaitForFirstScan();
    if (rv != CKR_OK)
        return rv;
    {
        ThreadMutexHolder hold(&argsMutex);
        if (argsValidatedFor != env->GetP11Env()) {
            rv = env->GetP11Env()->Initialize(static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs));
            if (rv != CKR_OK)
                return rv;
            argsValidatedFor = env->GetP11Env();
        }
    }
    LockP11EnvHolder hold(env->GetP11Env());
    rv = CP11Env_AddRef(env->GetP11Env());
    // The tokens present now are the state the application starts from, as
    // its slot list shows them: C_WaitForSlotEvent reports changes after it.
    if (rv == CKR_OK)
        env->GetSlotManager()->ForgetSlotChangesSoFar();
    return rv;
}

CK_RV _C_Finalize(CK_VOID_PTR pReserved)
{
    ZR_TRACE("_C_Finalize");
    if (pReserved)
        return CKR_ARGUMENTS_BAD;
    HVCSP11Env* env = GetHVCSP11Env();
    if (!Initialized(env))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    env->GetSlotManager()->CancelWaitForSlotEvent();
    CK_RV rv;
    {
        LockP11EnvHolder hold(env->GetP11Env());
        rv = CP11Env_ReleaseRef(env->GetP11Env());
    }
    // No binder goes on using tokens for a program that is done with them.
    // The monitor and the notification thread stay (README, "What it leaves
    // in the system").
    if (rv == CKR_OK)
        env->GetSlotManager()->FinishBindingAhead();
    return rv;
}

// Library, slots and tokens.

CK_RV _C_GetInfo(CK_INFO_PTR pInfo)
{
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    if (!Initialized(GetHVCSP11Env()))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    const ProductProfile& profile = GetProductProfile();
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->cryptokiVersion.major = 2;
    pInfo->cryptokiVersion.minor = 20;
    CopyBlankPadded(pInfo->manufacturerID, profile.libraryManufacturer,
                    sizeof pInfo->manufacturerID);
    pInfo->flags = 0;
    CopyBlankPadded(pInfo->libraryDescription, profile.libraryDescription,
                    sizeof pInfo->libraryDescription);
    pInfo->libraryVersion.major = 1;
    pInfo->libraryVersion.minor = 20;
    return CKR_OK;
}

CK_RV _C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    HVCSP11Env* env = GetHVCSP11Env();
    if (!Initialized(env))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CSlotManager* manager = env->GetSlotManager();
    manager->CatchUpIfTableChanged();
    CShareMemory* table = manager->GetShareMemory();
    if (table->Lock() != 0)
        return CKR_FUNCTION_FAILED;
    ShareMemoryLockHolder hold(table);
    return manager->GetSlotList(tokenPresent, pSlotList, pulCount);
}

CK_RV _C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    // What this process holds of the slot: no device lock, and beside a
    // holder that waits (CSlot::LockHostWork).
    CSlot* slot = nullptr;
    CK_RV rv = CallerSlot(slotID, &slot);
    if (rv == CKR_OK)
        rv = slot->LockHostWork();
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    return slot->GetInfo(pInfo);
}

bool LocalTokenInfo(CSlot* slot, CK_TOKEN_INFO_PTR pInfo, bool parked, CK_RV* rv)
{
    *rv = CKR_OK;
    if (!slot->GetToken() || !slot->IsTokenPresent()) {
        *rv = CKR_TOKEN_NOT_PRESENT;
        return true;
    }
    // A recognised token whose store could not be built has no information to give.
    CStoreBase* store = slot->GetStore();
    if (!slot->IsTokenRecognized() || !slot->IsReady() || !store) {
        *rv = CKR_TOKEN_NOT_RECOGNIZED;
        return true;
    }
    if (parked) {
        if (!slot->StoreSurelyCurrent())
            return false;
    } else {
        *rv = slot->CheckUpdate();
        if (*rv != CKR_OK)
            return true;
    }
    *rv = store->GetCachedTokenInfo(pInfo);
    if (*rv == CKR_FUNCTION_NOT_SUPPORTED) {
        if (parked)
            return false;
        *rv = slot->LockDeviceToo();
        if (*rv == CKR_OK)
            *rv = store->GetTokenInfo(pInfo);
    }
    if (*rv == CKR_OK) {
        // The sessions the application has open with the token: this process's.
        CP11SessionManager* sessions = GetHVCSP11Env()->GetSessionManager();
        pInfo->ulSessionCount = sessions->GetSessionCount(slot->GetSlotId());
        pInfo->ulRwSessionCount = sessions->GetRWSessionCount(slot->GetSlotId());
    }
    return true;
}

CK_RV _C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    // Mostly answered from what this process holds: the thread lock, and
    // the rest of the slot lock only when the store or the PIN state must be
    // read again (CheckUpdate takes it itself). Another thread of this process
    // that holds the slot while it waits for the token's button is not waited
    // for.
    CSlot* slot = nullptr;
    CK_RV rv = CallerTokenSlot(slotID, &slot);
    if (rv != CKR_OK)
        return rv;
    bool busy = false;
    rv = slot->TryLockLocal(&busy);
    if (busy) {
        CK_RV read = CKR_OK;
        if (slot->ReadBesideParkedHolder([&] { return LocalTokenInfo(slot, pInfo, true, &read); }))
            return read;
        rv = slot->LockLocal();
    }
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    LocalTokenInfo(slot, pInfo, false, &rv);
    return rv;
}

// Slot events.

CK_RV _C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    ZR_LOG("flags = %d", static_cast<int>(flags));
    if (pReserved || !pSlot || (flags != 0 && flags != CKF_DONT_BLOCK))
        return CKR_ARGUMENTS_BAD;
    HVCSP11Env* env = GetHVCSP11Env();
    if (!Initialized(env))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return env->GetSlotManager()->WaitForSlotEvent(flags, pSlot);
}

// Mechanisms.

CK_RV _C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                          CK_ULONG_PTR pulCount)
{
    CSlot* slot = nullptr;
    CK_RV rv = MechanismSlot(slotID, &slot);
    if (rv != CKR_OK)
        return rv;
    if (!pulCount)
        return CKR_ARGUMENTS_BAD;
    return slot->GetMechanismList(pMechanismList, pulCount);
}

CK_RV _C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    CSlot* slot = nullptr;
    CK_RV rv = MechanismSlot(slotID, &slot);
    if (rv != CKR_OK)
        return rv;
    return slot->GetMechanismInfo(type, pInfo);
}

// PINs.

CK_RV _C_InitPIN(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPin, CK_ULONG ulPinLen)
{
    CP11Session* session = nullptr;
    CSlot* slot = nullptr;
    CK_STATE state = 0;
    CK_RV rv = SessionSlotState(hSession, &session, &slot, &state);
    if (rv != CKR_OK)
        return rv;
    if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || !slot->GetToken())
        return CKR_TOKEN_NOT_PRESENT;
    CTokenBase* token = nullptr;
    CStoreBase* store = nullptr;
    CK_TOKEN_INFO info;
    rv = LockPinFrame(hSession, session, slot, &token, &store, &info);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    if (state != CKS_RW_SO_FUNCTIONS)
        return CKR_USER_NOT_LOGGED_IN;
    if (ulPinLen < info.ulMinPinLen || ulPinLen > info.ulMaxPinLen)
        return CKR_PIN_LEN_RANGE;
    if (!pPin)
        return CKR_ARGUMENTS_BAD;
    {
        // The new PIN's token form is not kept in memory once sent.
        PinHeldScope held;
        rv = token->ReloadUserPin(slot->GetPinContext(), pPin, ulPinLen);
        token->ForgetCachedPin();
    }
    if (rv != CKR_OK)
        return rv;
    CK_FLAGS flags = (info.flags | CKF_USER_PIN_TO_BE_CHANGED) &
                     ~static_cast<CK_FLAGS>(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                                            CKF_USER_PIN_LOCKED);
    rv = store->SetTokenInfoFlag(flags);
    AnnouncePinEvent(slot->GetSlotId(), HV_EVENT_PIN_CHANGED);
    return rv;
}

CK_RV _C_SetPIN(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOldPin, CK_ULONG ulOldLen,
                CK_BYTE_PTR pNewPin, CK_ULONG ulNewLen)
{
    CP11Session* session = nullptr;
    CSlot* slot = nullptr;
    CK_STATE state = 0;
    CK_RV rv = SessionSlotState(hSession, &session, &slot, &state);
    if (rv != CKR_OK)
        return rv;
    CTokenBase* token = nullptr;
    CStoreBase* store = nullptr;
    CK_TOKEN_INFO info;
    rv = LockPinFrame(hSession, session, slot, &token, &store, &info);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);

    const ProductProfile& profile = GetProductProfile();
    CK_USER_TYPE user;
    CK_ULONG minLen, maxLen;
    if (state == CKS_RW_SO_FUNCTIONS) {
        user = CKU_SO;
        minLen = profile.soPinMinLen;
        maxLen = profile.soPinMaxLen;
    } else if (state == CKS_RW_PUBLIC_SESSION || state == CKS_RW_USER_FUNCTIONS) {
        user = CKU_USER;
        minLen = profile.userPinMinLen;
        maxLen = profile.userPinMaxLen;
    } else {
        return CKR_SESSION_READ_ONLY;
    }
    if (ulOldLen < minLen || ulOldLen > maxLen || ulNewLen < minLen || ulNewLen > maxLen)
        return CKR_PIN_LEN_RANGE;
    if (!pOldPin || !pNewPin)
        return CKR_ARGUMENTS_BAD;
    uint16_t status = 0;
    CK_RV changed;
    {
        PinHeldScope held;
        changed = token->ChangePIN(user, pOldPin, ulOldLen, pNewPin, ulNewLen, &status);
        token->ForgetCachedPin();
    }
    CK_FLAGS tokenFlags = token->GetTokenFlags();
    if (changed == CKR_OK) {
        AnnouncePinEvent(slot->GetSlotId(), HV_EVENT_PIN_CHANGED);
        CK_FLAGS flags = info.flags;
        if (user == CKU_SO)
            flags = (flags & ~kSOPinStateFlags) | CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED;
        else
            flags = (flags & ~kUserPinStateFlags) | CKF_TOKEN_INITIALIZED |
                    CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
        return store->SetTokenInfoFlag(flags);
    }
    // The wrong old PIN that used the last try: the token's answer to it
    // says the PIN is blocked now, and no try is left to count.
    const bool blocked =
        tokenFlags & (user == CKU_SO ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED);
    const CK_FLAGS counted = user == CKU_SO ? CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY
                                            : CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY;
    store->SetTokenInfoFlag((blocked ? info.flags & ~counted : info.flags) | tokenFlags);
    slot->Logoff();
    if (changed == CKR_PIN_INCORRECT && blocked)
        return CKR_PIN_LOCKED;
    return changed;
}

// Random numbers.

CK_RV GenerateRandomOnToken(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                            CK_ULONG ulRandomLen, bool* tokenAsked)
{
    *tokenAsked = false;
    if (!Initialized(GetHVCSP11Env()))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // The token makes random bytes in small pieces, held for the whole
    // request: a request is bounded, so that it ends in time and leaves the
    // token to the others.
    if (ulRandomLen > kMaxRandomRequest)
        return CKR_ARGUMENTS_BAD;
    CP11Session* session = nullptr;
    CSlot* slot = nullptr;
    CK_RV rv = SessionSlot(hSession, CKR_SESSION_HANDLE_INVALID, &session, &slot);
    if (rv != CKR_OK)
        return rv;
    rv = LockSessionSlotUpdated(hSession, session, slot);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    CTokenBase* token = slot->GetToken();
    if (!token || !slot->IsTokenPresent())
        return CKR_TOKEN_NOT_PRESENT;
    if (!slot->IsTokenRecognized())
        return CKR_TOKEN_NOT_RECOGNIZED;
    *tokenAsked = true;
    return DeviceAnswer(slot, token->GenerateRandom(pRandomData, ulRandomLen));
}

// Sessions.

CK_RV _C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR /*pApplication*/,
                     CK_NOTIFY /*Notify*/, CK_SESSION_HANDLE_PTR phSession)
{
    if (!(flags & CKF_SERIAL_SESSION))
        return CKR_ARGUMENTS_BAD;
    // A session lives in this process alone: the thread lock, or beside a
    // holder that waits (CSlot::LockHostWork). A ready store answers nothing
    // the session needs, so its view of the token is checked (the rest of
    // the slot lock when there is something to take in) only while it is not
    // ready, or when the SO's login decides the answer; such an opening waits
    // for the slot as any call of the token does.
    CSlot* slot = nullptr;
    CK_RV rv = CallerTokenSlot(slotID, &slot);
    if (rv != CKR_OK)
        return rv;
    const auto needsView = [slot] {
        CStoreBase* ready = slot->GetStore();
        return !ready || !ready->IsReady() || !slot->IsTokenRecognized() || slot->IsSOLoggedIn();
    };
    rv = slot->LockHostWork();
    if (rv == CKR_OK && slot->IsBesideParkedHolder() && needsView()) {
        slot->Unlock();
        rv = slot->LockLocal();
    }
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    if (needsView()) {
        rv = slot->CheckUpdate();
        if (rv != CKR_OK)
            return rv;
    }
    if (!slot->IsTokenPresent())
        return CKR_TOKEN_NOT_PRESENT;
    if (!slot->IsTokenRecognized())
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (!slot->GetToken())
        return CKR_TOKEN_NOT_PRESENT;
    CStoreBase* store = slot->GetStore();
    if (!store || !store->IsReady())
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (!phSession)
        return CKR_ARGUMENTS_BAD;
    CP11SessionManager* sessions = GetHVCSP11Env()->GetSessionManager();
    if (slot->IsSOLoggedIn() && !(flags & CKF_RW_SESSION) &&
        sessions->GetRWSessionCount(slotID) != 0)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    return sessions->CreateSession(slotID, flags, phSession, slot);
}

CK_RV _C_CloseSession(CK_SESSION_HANDLE hSession)
{
    HVCSP11Env* env = GetHVCSP11Env();
    if (!Initialized(env))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CP11SessionManager* sessions = env->GetSessionManager();
    CK_SLOT_ID slotId = 0;
    CSlot* slot = nullptr;
    if (!sessions->GetSession(hSession, &slotId, &slot))
        return CKR_SESSION_HANDLE_INVALID;
    // The slot lock first, then the session map (the order of opening): no
    // body that has locked the slot is using the session while it goes.
    if (!slot)
        slot = EngineSlot(slotId);
    if (!slot)
        return sessions->CloseSession(hSession);
    CK_RV rv = LockSlotToClose(slot, hSession);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    return sessions->CloseSession(hSession);
}

CK_RV _C_CloseAllSessions(CK_SLOT_ID slotID)
{
    // As C_CloseSession: the sessions are this process's alone. Beside a
    // parked holder that is a call of one of them, that call ends the login
    // as it ends; beside a hold kept between its holder's calls, the login
    // ends at once; beside another holder, the close waits for it.
    CSlot* slot = nullptr;
    CK_RV rv = CallerSlot(slotID, &slot);
    if (rv == CKR_OK)
        rv = slot->LockHostWork();
    if (rv == CKR_OK && slot->IsBesideParkedHolder() && !slot->IsSessionCallHolding() &&
        !slot->IsBesideKeptHold()) {
        slot->Unlock();
        rv = slot->LockLocal();
    }
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    return GetHVCSP11Env()->GetSessionManager()->CloseAllSessions(slotID);
}

CK_RV _C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return GetHVCSP11Env()->GetSessionManager()->GetSessionInfo(hSession, pInfo);
}

// Login.

namespace {

// What the session's state refuses of a login of that user type; CKR_OK
// when it may go on.
CK_RV LoginRefusal(CSlot* slot, CK_STATE state, CK_USER_TYPE userType)
{
    const bool so = state == CKS_RW_SO_FUNCTIONS;
    switch (userType) {
    case CKU_SO:
        if (GetHVCSP11Env()->GetSessionManager()->HasROSession(slot->GetSlotId()))
            return CKR_SESSION_READ_ONLY_EXISTS;
        if (so)
            return CKR_USER_ALREADY_LOGGED_IN;
        return LoggedIn(state) ? CKR_USER_ANOTHER_ALREADY_LOGGED_IN : CKR_OK;
    case CKU_USER:
        if (so)
            return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        return LoggedIn(state) ? CKR_USER_ALREADY_LOGGED_IN : CKR_OK;
    case CKU_CONTEXT_SPECIFIC:
        return CKR_OK;  // the key is looked at under the slot lock
    default:
        return CKR_ARGUMENTS_BAD;
    }
}

}  // namespace

CK_RV _C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_BYTE_PTR pPin,
               CK_ULONG ulPinLen)
{
    CP11Session* session = nullptr;
    CSlot* slot = nullptr;
    CK_RV rv = SessionSlot(hSession, CKR_SESSION_HANDLE_INVALID, &session, &slot);
    if (rv != CKR_OK)
        return rv;
    // The session's token is its slot's driver.
    if (!slot->GetToken())
        return CKR_TOKEN_NOT_PRESENT;
    CK_STATE state = 0;
    rv = SessionState(slot, hSession, &state);
    if (rv != CKR_OK)
        return rv;
    // The user's login may have ended on the token (a wrong PIN of another
    // user's process): the slot lock follows the token's login, and the
    // state is asked again under it before a login is refused.
    const bool userIn = LoggedIn(state);
    rv = LoginRefusal(slot, state, userType);
    if (rv != CKR_OK && !userIn)
        return rv;
    rv = LockSessionSlot(hSession, session, slot);
    if (rv != CKR_OK)
        return rv;
    {
        SlotLockHolder hold(slot);
        if (userIn) {
            rv = SessionState(slot, hSession, &state);
            if (rv == CKR_OK)
                rv = LoginRefusal(slot, state, userType);
            if (rv != CKR_OK)
                return rv;
        }
        if (userType == CKU_CONTEXT_SPECIFIC) {
            if (!session->HasKeyOperation())
                return CKR_OPERATION_NOT_INITIALIZED;
            CP11ObjBase* key = session->GetOperationKey();
            if (!key)
                return CKR_KEY_HANDLE_INVALID;
            if (!key->IsPrivate()) {
                session->SetContextLogin();
                return CKR_OK;
            }
        }
        if (!pPin && ulPinLen != 0)
            return CKR_ARGUMENTS_BAD;
        // The prompt answers for the user PIN only: any other user type is
        // verified with these bytes like any PIN.
        if (userType == CKU_USER && IsPinPromptSentinel(pPin, ulPinLen)) {
            WxDialog dialog(slot->GetSlotId());
            return dialog.verifyUPinUI();
        }
        rv = slot->LoginToToken(userType, pPin, ulPinLen);
    }
    // Other processes log their user out after a failed login.
    if (rv == CKR_PIN_LOCKED)
        AnnouncePinEvent(slot->GetSlotId(), HV_EVENT_PIN_BLOCKED);
    else if (rv != CKR_OK && rv != CKR_TOKEN_NOT_RECOGNIZED && rv != CKR_PIN_LEN_RANGE &&
             rv != CKR_ARGUMENTS_BAD)
        AnnouncePinEvent(slot->GetSlotId(), kSlotEventLoginFailed);
    return rv;
}

CK_RV _C_Logout(CK_SESSION_HANDLE hSession)
{
    CP11Session* session = nullptr;
    CSlot* slot = nullptr;
    CK_RV rv = SessionSlot(hSession, CKR_SESSION_HANDLE_INVALID, &session, &slot);
    if (rv == CKR_SESSION_HANDLE_INVALID && session) {
        ZR_LOG_ERR("Slot id is wrong");
        return rv;
    }
    if (rv != CKR_OK)
        return rv;
    rv = LockSessionSlot(hSession, session, slot);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    CK_STATE state = 0;
    rv = SessionState(slot, hSession, &state);
    if (rv != CKR_OK)
        return rv;
    (void)session->GetToken();
    if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION)
        return CKR_USER_NOT_LOGGED_IN;
    return slot->Logoff();
}
