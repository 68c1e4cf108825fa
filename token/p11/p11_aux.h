// The internal bodies of the auxiliary table's functions. The table's entries
// (export_aux.cpp) trace and call these; the SKF layer calls them directly.
// None of them tests the library's initialisation count.
#pragma once

#include <p11-kit/pkcs11.h>

struct AUX_PIN_INFO;
struct AUX_DEV_INFO;
struct AUX_INIT_PARAM;

CK_RV _E_LowLevelPKIInitToken(CK_SLOT_ID slotID, AUX_INIT_PARAM* pParams);
CK_RV _E_SetTokenLabel(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pLabel);
CK_RV _E_GetPinInfo(CK_SLOT_ID slotID, AUX_PIN_INFO* pPinInfo);
CK_RV _E_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* pSlot, CK_ULONG* pEvent, CK_ULONG* pParam,
                          CK_VOID_PTR pReserved);
CK_RV _E_SetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG ulTimeout);
CK_RV _E_GetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG_PTR pulTimeout);
CK_RV _E_GetTokenStat(CK_SLOT_ID slotID, CK_BBOOL bRequest, CK_BYTE_PTR pValue,
                      CK_ULONG_PTR pulValueLen);
CK_RV _E_BlankToken(CK_SLOT_ID slotID, CK_BYTE_PTR pPin, CK_ULONG ulPinLen);
CK_RV _E_GetDevInfo(CK_SLOT_ID slotID, AUX_DEV_INFO* pDevInfo);
// A transaction is the slot lock held across calls. Only the thread that
// began one ends it, once per begin; any other end changes nothing.
CK_RV _E_BeginTransaction(CK_SLOT_ID slotID);
CK_RV _E_TransmitAPDU(CK_SLOT_ID slotID, const CK_BYTE* pApdu, CK_ULONG ulApduLen,
                      CK_BYTE_PTR pResponse, CK_ULONG_PTR pulResponseLen, CK_ULONG smMode,
                      const CK_BYTE* pKey, CK_ULONG ulKeyLen);
CK_RV _E_EndTransaction(CK_SLOT_ID slotID);
// The tries left of a PIN, asked of the token of a session's slot under its lock.
CK_RV _E_GetPinRetryTime(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_ULONG_PTR pCount);
