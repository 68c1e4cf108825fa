// The bodies of the auxiliary functions: label, PIN counters, time-out,
// erasure, device information, low-level initialisation, the slot-event wait
// with its code, and raw APDUs inside a transaction. A failure of the last
// operation is named in the log under the table entry's name; failures of the
// slot, lock and token checks before it are only returned.
#include "p11_aux.h"

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "TokenBase.h"
#include "cbuddy.h"
#include "message_logger.h"
#include "p11_env.h"
#include "p11_imp_frame.h"
#include "p11_names.h"
#include "p11_session.h"
#include "pin_encryption.h"
#include "product_profile.h"
#include "slot.h"
#include "slot_event.h"
#include "slot_event_codes.h"
#include "slot_mgr.h"
#include "thread_mutex.h"

namespace {

// The events around an erasure carry no names.
const CK_ULONG kEventBlankBegin = 271;
const CK_ULONG kEventBlankEnd = 272;
const CK_ULONG kEventBlankErr = 273;

// The token-stat value is an 8-byte number.
const CK_ULONG kTokenStatLen = 8;

CK_RV Named(const char* name, CK_RV rv)
{
    if (rv != CKR_OK)
        ZR_LOG_ERR("%s() return 0x%08X [%s]", name, static_cast<unsigned>(rv), GetCKRName(rv));
    return rv;
}

// An argument the function cannot work with: its error line, CKR_ARGUMENTS_BAD.
CK_RV Refused(const char* message)
{
    ZR_LOG_ERR("%s", message);
    return CKR_ARGUMENTS_BAD;
}

// The token checks: a present, recognised token with its driver (and, for
// what the store answers, its store).
// The open transactions: per slot and thread, how many begins have not been
// ended yet.
ForkSafeMutex transactionsLock;
std::map<std::pair<CK_SLOT_ID, std::thread::id>, CK_ULONG> transactions;

// Finds and locks the slot; missing is the answer for an unknown slot. On
// CKR_OK the caller holds the lock and keeps it with a SlotLockHolder.
CK_RV LockSlot(CK_SLOT_ID slotId, CK_RV missing, CSlot** slot)
{
    *slot = EngineSlot(slotId);
    return *slot ? (*slot)->Lock() : missing;
}

// Locks the slot of a driver command; the driver on success (the token checks
// are the driver's own then).
CK_RV LockDriverSlot(CK_SLOT_ID slotId, CSlot** slot, CTokenBase** token)
{
    CK_RV rv = LockSlot(slotId, CKR_SLOT_ID_INVALID, slot);
    if (rv != CKR_OK)
        return rv;
    *token = (*slot)->GetToken();
    if (!*token) {
        (*slot)->Unlock();
        return CKR_TOKEN_NOT_PRESENT;
    }
    return CKR_OK;
}

// Locks the slot of a store query or setting and runs the token checks; the
// store on success.
CK_RV LockStoreSlot(CK_SLOT_ID slotId, CSlot** slot, CStoreBase** store)
{
    CK_RV rv = LockSlot(slotId, CKR_SLOT_ID_INVALID, slot);
    if (rv != CKR_OK)
        return rv;
    *store = (*slot)->GetStore();
    if (!(*slot)->IsTokenUsable() || !*store) {
        (*slot)->Unlock();
        return CKR_TOKEN_NOT_PRESENT;
    }
    return CKR_OK;
}

// A store setting or query under the slot lock after the token checks; a
// failure of the operation itself is named in the log.
CK_RV OnStore(CK_SLOT_ID slotId, const char* name, const std::function<CK_RV(CStoreBase*)>& op)
{
    CSlot* slot = nullptr;
    CStoreBase* store = nullptr;
    CK_RV rv = LockStoreSlot(slotId, &slot, &store);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    return Named(name, op(store));
}

}  // namespace

CK_RV _E_LowLevelPKIInitToken(CK_SLOT_ID slotID, AUX_INIT_PARAM* pParams)
{
    CSlot* slot = nullptr;
    CK_RV rv = LockSlot(slotID, CKR_TOKEN_NOT_PRESENT, &slot);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    {
        SlotEventScope events(slotID, HV_EVENT_TOKEN_LOWINIT_BEGIN, 0, &rv,
                              HV_EVENT_TOKEN_LOWINIT_END, 0, HV_EVENT_TOKEN_LOWINIT_ERR, 0,
                              std::string(), std::string(), 0);
        rv = slot->LowLevelPKIInitToken(pParams);
    }
    return Named("E_LowLevelPKIInitToken", rv);
}

CK_RV _E_SetTokenLabel(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pLabel)
{
    if (!pLabel)
        return Refused("pLabel error!");
    return OnStore(slotID, "E_SetTokenLabel", [pLabel](CStoreBase* store) {
        return store->SetTokenLabel(reinterpret_cast<const char*>(pLabel));
    });
}

CK_RV _E_GetPinInfo(CK_SLOT_ID slotID, AUX_PIN_INFO* pPinInfo)
{
    if (!pPinInfo)
        return Refused("pPinInfo == NULL!");
    CSlot* slot = nullptr;
    CK_RV rv = LockSlot(slotID, CKR_SLOT_ID_INVALID, &slot);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    // The flags word is the header's: a view that was not read is not told.
    if ((rv = slot->CheckUpdate()) != CKR_OK)
        return DeviceAnswer(slot, rv);
    if (!slot->IsTokenUsable())
        return CKR_TOKEN_NOT_PRESENT;
    rv = slot->GetToken()->GetPinInfo(pPinInfo);
    // The flags word is the token information's; when that cannot be read the
    // caller's word stays as it was rather than taking an undefined one.
    CStoreBase* store = slot->GetStore();
    CK_TOKEN_INFO info;
    if (store && store->GetTokenInfo(&info) == CKR_OK)
        pPinInfo->tokenFlags = info.flags;
    return Named("E_GetPinInfo", rv);
}

CK_RV _E_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* pSlot, CK_ULONG* pEvent, CK_ULONG* pParam,
                          CK_VOID_PTR pReserved)
{
    if (pReserved || !pSlot || (flags != 0 && flags != CKF_DONT_BLOCK))
        return CKR_ARGUMENTS_BAD;
    return GetHVCSP11Env()->GetSlotManager()->WaitForSlotEventEx(flags, pSlot, pEvent, pParam,
                                                                 pReserved);
}

CK_RV _E_SetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG ulTimeout)
{
    // The token keeps 32 bits: a larger value would read back cut.
    return OnStore(slotID, "E_SetTokenTimeout", [ulTimeout](CStoreBase* store) {
        return ulTimeout > 0xFFFFFFFFUL ? CKR_ARGUMENTS_BAD : store->SetTokenTimeout(ulTimeout);
    });
}

CK_RV _E_GetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG_PTR pulTimeout)
{
    return OnStore(slotID, "E_GetTokenTimeout",
                   [pulTimeout](CStoreBase* store) { return store->GetTokenTimeout(pulTimeout); });
}

CK_RV _E_GetTokenStat(CK_SLOT_ID slotID, CK_BBOOL bRequest, CK_BYTE_PTR pValue,
                      CK_ULONG_PTR pulValueLen)
{
    if (!bRequest)
        return CKR_ARGUMENTS_BAD;
    CSlot* slot = EngineSlot(slotID);
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    // The length is both the room and the answer: without it nothing is known
    // of the value's room.
    if (!pulValueLen)
        return CKR_ARGUMENTS_BAD;
    if (!pValue) {
        *pulValueLen = kTokenStatLen;
        return CKR_OK;
    }
    if (*pulValueLen < kTokenStatLen) {
        *pulValueLen = kTokenStatLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!slot->IsTokenPresent() || !slot->IsTokenRecognized())
        return CKR_TOKEN_NOT_PRESENT;
    const uint64_t state = slot->IsTokenTimeout();
    memcpy(pValue, &state, sizeof state);
    return CKR_OK;
}

namespace {

// Erasing destroys every key of the holder: the token's SO PIN must be the
// one given, and a wrong one costs a try as at any login. A token without an
// application has nothing to erase and no PIN to ask; a driver that cannot
// verify the SO PIN leaves the erase as it was.
CK_RV CheckBlankPin(CTokenBase* token, const CK_BYTE* pin, CK_ULONG pinLen)
{
    AUX_DEV_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV rv = token->cmdGetHardwareInfo(&info);
    if (rv != CKR_OK || info.storeKind == 4)
        return rv;
    PinHeldScope held;
    uint16_t sw = 0;
    rv = token->VerifyPIN(1, CKU_SO, pin, pinLen, &sw);
    token->ForgetCachedPin();
    return rv == CKR_FUNCTION_NOT_SUPPORTED ? CKR_OK : rv;
}

}  // namespace

CK_RV _E_BlankToken(CK_SLOT_ID slotID, CK_BYTE_PTR pPin, CK_ULONG ulPinLen)
{
    if (!pPin || ulPinLen == 0)
        return Refused("pPinInfo == NULL!");
    // No SO PIN has such a length: refused before the token spends a try on it.
    const ProductProfile& profile = GetProductProfile();
    if (ulPinLen < profile.soPinMinLen || ulPinLen > profile.soPinMaxLen)
        return Named("E_BlankToken", CKR_PIN_LEN_RANGE);
    CSlot* slot = nullptr;
    CTokenBase* token = nullptr;
    CK_RV rv = LockDriverSlot(slotID, &slot, &token);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    {
        SlotEventScope events(slotID, kEventBlankBegin, 0, &rv, kEventBlankEnd, 0, kEventBlankErr,
                              0, std::string(), std::string(), 0);
        rv = CheckBlankPin(token, pPin, ulPinLen);
        if (rv == CKR_OK)
            rv = token->BlankToken(pPin, ulPinLen);
        // The objects are gone from the token: gone from this process too.
        if (rv == CKR_OK)
            slot->ForgetErasedToken();
    }
    return Named("E_BlankToken", rv);
}

CK_RV _E_GetDevInfo(CK_SLOT_ID slotID, AUX_DEV_INFO* pDevInfo)
{
    if (!pDevInfo)
        return Refused("pDevInfo == NULL!");
    CSlot* slot = nullptr;
    CTokenBase* token = nullptr;
    CK_RV rv = LockDriverSlot(slotID, &slot, &token);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    return Named("E_GetDevInfo", token->cmdGetHardwareInfo(pDevInfo));
}

CK_RV _E_BeginTransaction(CK_SLOT_ID slotID)
{
    CSlot* slot = EngineSlot(slotID);
    if (!slot)
        return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = slot->Lock();
    if (rv == CKR_OK) {
        std::lock_guard<ForkSafeMutex> guard(transactionsLock);
        ++transactions[{slotID, std::this_thread::get_id()}];
    }
    return rv;
}

CK_RV _E_TransmitAPDU(CK_SLOT_ID slotID, const CK_BYTE* pApdu, CK_ULONG ulApduLen,
                      CK_BYTE_PTR pResponse, CK_ULONG_PTR pulResponseLen, CK_ULONG smMode,
                      const CK_BYTE* pKey, CK_ULONG ulKeyLen)
{
    CSlot* slot = EngineSlot(slotID);
    if (!slot)
        return CKR_TOKEN_NOT_PRESENT;
    // A length without its bytes, or a response buffer without its room.
    if ((!pApdu && ulApduLen != 0) || (!pKey && ulKeyLen != 0) || (pResponse && !pulResponseLen))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = slot->Lock();
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    return Named("E_TransmitAPDU", slot->TransmitAPDU(pApdu, ulApduLen, pResponse, pulResponseLen,
                                                      smMode, pKey, ulKeyLen));
}

CK_RV _E_EndTransaction(CK_SLOT_ID slotID)
{
    CSlot* slot = EngineSlot(slotID);
    if (!slot)
        return CKR_TOKEN_NOT_PRESENT;
    {
        // Only an end of this thread's own begin gives the lock back: any other
        // would release a lock that another holder's work relies on.
        std::lock_guard<ForkSafeMutex> guard(transactionsLock);
        auto it = transactions.find({slotID, std::this_thread::get_id()});
        if (it == transactions.end())
            return CKR_OK;
        if (--it->second == 0)
            transactions.erase(it);
    }
    slot->Unlock();
    return CKR_OK;
}

// Under the slot lock, as every other command to the token: without it the
// query's APDUs could fall between another thread's or process's.
CK_RV _E_GetPinRetryTime(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_ULONG_PTR pCount)
{
    // The drivers read any type but the SO's as the user PIN's counter.
    if (userType != CKU_SO && userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC)
        return CKR_ARGUMENTS_BAD;
    CP11Session* session = nullptr;
    CSlot* slot = nullptr;
    CK_RV rv = LockSession(hSession, CKR_SESSION_HANDLE_INVALID, &session, &slot);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    CTokenBase* token = session->GetToken();
    if (!token)
        return CKR_TOKEN_NOT_PRESENT;
    return token->GetPinRetryTime(userType, pCount);
}
