// The auxiliary table: the one exported entry, E_GetAuxFunctionList, hands out
// a packed table of the library's vendor functions, which are not exported by
// name. Each entry traces and calls its internal body (p11_aux.h).
#include <p11-kit/pkcs11.h>

#include <cstring>

#include "TokenBase.h"
#include "message_logger.h"
#include "p11_aux.h"
#include "p11_names.h"
#include "zr_aux.h"
#include "zr_export.h"

namespace {

// No exception leaves the table's functions: an allocation that failed (or
// anything else thrown) answers CKR_HOST_MEMORY, with the error line.
CK_RV AuxCaught(const char* name) noexcept
{
    try {
        ZR_LOG_ERR("%s() return 0x%08X [%s]", name, static_cast<unsigned>(CKR_HOST_MEMORY),
                   GetCKRName(CKR_HOST_MEMORY));
    } catch (...) {
    }
    return CKR_HOST_MEMORY;
}

CK_RV E_LowLevelPKIInitToken(CK_SLOT_ID slotID, AUX_INIT_PARAM* pParams)
try {
    ZR_TRACE("E_LowLevelPKIInitToken");
    return _E_LowLevelPKIInitToken(slotID, pParams);
} catch (...) {
    return AuxCaught(__func__);
}

// Only the slot and the label reach the body; the user type, the PIN and its length are accepted
// for the table's signature and ignored.
CK_RV E_SetTokenLabel(CK_SLOT_ID slotID, CK_USER_TYPE /*userType*/, CK_UTF8CHAR_PTR /*pPin*/,
                      CK_ULONG /*ulPinLen*/, CK_UTF8CHAR_PTR pLabel)
try {
    ZR_TRACE("E_SetTokenLabel");
    return _E_SetTokenLabel(slotID, pLabel);
} catch (...) {
    return AuxCaught(__func__);
}

CK_RV E_GetPinInfo(CK_SLOT_ID slotID, AUX_PIN_INFO* pPinInfo)
try {
    ZR_TRACE("E_GetPinInfo");
    return _E_GetPinInfo(slotID, pPinInfo);
} catch (...) {
    return AuxCaught(__func__);
}

// Unlike the other entries here, this one writes the error line for any non-OK result itself,
// under a literal name. The rest return their body's result without logging it at this level.
CK_RV E_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_ULONG_PTR pEvent,
                         CK_ULONG_PTR pParam, CK_VOID_PTR pReserved)
try {
    ZR_TRACE("E_WaitForSlotEvent");
    CK_RV rv = _E_WaitForSlotEvent(flags, pSlot, pEvent, pParam, pReserved);
    if (rv != CKR_OK)
        ZR_LOG_ERR("%s() return 0x%08X [%s]", "E_WaitForSlotEvent", static_cast<unsigned>(rv),
                   GetCKRName(rv));
    return rv;
} catch (...) {
    return AuxCaught(__func__);
}

// All seven arguments are unnamed and never read. The answer is always CKR_FUNCTION_NOT_SUPPORTED,
// so the try block only guards the trace.
CK_RV E_ParseComboCertificate(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR, CK_BYTE_PTR,
                              CK_ULONG_PTR, CK_VOID_PTR)
try {
    ZR_TRACE("E_ParseComboCertificate");
    return CKR_FUNCTION_NOT_SUPPORTED;
} catch (...) {
    return AuxCaught(__func__);
}

CK_RV E_SetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG ulTimeout)
try {
    ZR_TRACE("E_SetTokenTimeout");
    return _E_SetTokenTimeout(slotID, ulTimeout);
} catch (...) {
    return AuxCaught(__func__);
}

CK_RV E_GetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG_PTR pulTimeout)
try {
    ZR_TRACE("E_GetTokenTimeout");
    return _E_GetTokenTimeout(slotID, pulTimeout);
} catch (...) {
    return AuxCaught(__func__);
}

// Polled: no trace.
CK_RV E_GetTokenStat(CK_SLOT_ID slotID, CK_BBOOL bRequest, CK_BYTE_PTR pValue,
                     CK_ULONG_PTR pulValueLen)
try {
    return _E_GetTokenStat(slotID, bRequest, pValue, pulValueLen);
} catch (...) {
    return AuxCaught(__func__);
}

CK_RV E_BlankToken(CK_SLOT_ID slotID, CK_BYTE_PTR pPin, CK_ULONG ulPinLen)
try {
    ZR_TRACE("E_BlankToken");
    return _E_BlankToken(slotID, pPin, ulPinLen);
} catch (...) {
    return AuxCaught(__func__);
}

CK_RV E_GetDevInfo(CK_SLOT_ID slotID, AUX_DEV_INFO* pDevInfo)
try {
    ZR_TRACE("E_GetDevInfo");
    return _E_GetDevInfo(slotID, pDevInfo);
} catch (...) {
    return AuxCaught(__func__);
}

CK_RV E_BeginTransaction(CK_SLOT_ID slotID)
try {
    ZR_TRACE("E_BeginTransaction");
    return _E_BeginTransaction(slotID);
} catch (...) {
    return AuxCaught(__func__);
}

CK_RV E_TransmitAPDU(CK_SLOT_ID slotID, CK_BYTE_PTR pApdu, CK_ULONG ulApduLen,
                     CK_BYTE_PTR pResponse, CK_ULONG_PTR pulResponseLen, CK_ULONG smMode,
                     CK_BYTE_PTR pKey, CK_ULONG ulKeyLen)
try {
    ZR_TRACE("E_TransmitAPDU");
    return _E_TransmitAPDU(slotID, pApdu, ulApduLen, pResponse, pulResponseLen, smMode, pKey,
                           ulKeyLen);
} catch (...) {
    return AuxCaught(__func__);
}

CK_RV E_EndTransaction(CK_SLOT_ID slotID)
try {
    ZR_TRACE("E_EndTransaction");
    return _E_EndTransaction(slotID);
} catch (...) {
    return AuxCaught(__func__);
}

// This is no try block: it returns a fixed CKR_OK, with no trace and nothing that could throw.
CK_RV E_AuxNoOp() { return CKR_OK; }

// Unlike the slot-based entries, this one is keyed by a session handle, which goes to the body
// unchanged.
CK_RV E_GetPinRetryTime(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_ULONG_PTR pCount)
try {
    ZR_TRACE("E_GetPinRetryTime");
    return _E_GetPinRetryTime(hSession, userType, pCount);
} catch (...) {
    return AuxCaught(__func__);
}

// There is one table with static storage. E_GetAuxFunctionList fills it and hands out its address,
// so every caller holds a pointer to this same object, and a later call rewrites it in place.
AUX_FUNCTION_LIST auxFunctionList;

}  // namespace

ZR_EXPORT CK_RV E_GetAuxFunctionList(AUX_FUNCTION_LIST_PTR* ppFunctionList)
try {
    // A null out-pointer is rejected before the table is touched, and no error line is written for
    // it.
    if (!ppFunctionList)
        return CKR_ARGUMENTS_BAD;
    AUX_FUNCTION_LIST& t = auxFunctionList;
    // The table is zeroed before any member is assigned. Any member not assigned below is
    // therefore null rather than left over from an earlier state.
    memset(&t, 0, sizeof t);
    // Version 1.0 of the table is reported, set afresh on each call along with every function
    // pointer.
    t.major = 1;
    t.minor = 0;
    t.E_LowLevelPKIInitToken = E_LowLevelPKIInitToken;
    t.E_SetTokenLabel = E_SetTokenLabel;
    t.E_GetPinInfo = E_GetPinInfo;
    t.E_WaitForSlotEvent = E_WaitForSlotEvent;
    t.E_ParseComboCertificate = E_ParseComboCertificate;
    t.E_SetTokenTimeout = E_SetTokenTimeout;
    t.E_GetTokenTimeout = E_GetTokenTimeout;
    t.E_GetTokenStat = E_GetTokenStat;
    t.E_BlankToken = E_BlankToken;
    t.E_GetDevInfo = E_GetDevInfo;
    t.E_BeginTransaction = E_BeginTransaction;
    t.E_TransmitAPDU = E_TransmitAPDU;
    t.E_EndTransaction = E_EndTransaction;
    t.E_AuxNoOp = E_AuxNoOp;
    t.E_GetPinRetryTime = E_GetPinRetryTime;
    *ppFunctionList = &t;
    return CKR_OK;
} catch (...) {
    return AuxCaught(__func__);
}
