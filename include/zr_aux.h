// The vendor's auxiliary table that E_GetAuxFunctionList hands out: operations
// PKCS#11 has no place for (low-level initialisation, label, PIN counters, a
// slot-event wait with the event code, erasure, device information, the idle
// time-out, raw APDUs inside a transaction). Include after <p11-kit/pkcs11.h>.
// The records the functions fill (AUX_PIN_INFO 12 bytes, AUX_DEV_INFO 84 bytes,
// AUX_INIT_PARAM 96 bytes) are packed; their layout is the token drivers'.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct AUX_PIN_INFO;
struct AUX_DEV_INFO;
struct AUX_INIT_PARAM;

typedef CK_RV (*E_LowLevelPKIInitToken_t)(CK_SLOT_ID slotID, AUX_INIT_PARAM* pParams);
// The user type, PIN and PIN length are not used.
typedef CK_RV (*E_SetTokenLabel_t)(CK_SLOT_ID slotID, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                                   CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);
typedef CK_RV (*E_GetPinInfo_t)(CK_SLOT_ID slotID, AUX_PIN_INFO* pPinInfo);
typedef CK_RV (*E_WaitForSlotEvent_t)(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_ULONG_PTR pEvent,
                                      CK_ULONG_PTR pParam, CK_VOID_PTR pReserved);
typedef CK_RV (*E_ParseComboCertificate_t)(CK_BYTE_PTR pCombo, CK_ULONG ulComboLen,
                                           CK_BYTE_PTR pSignCert, CK_ULONG_PTR pulSignCertLen,
                                           CK_BYTE_PTR pExchCert, CK_ULONG_PTR pulExchCertLen,
                                           CK_VOID_PTR pReserved);
typedef CK_RV (*E_SetTokenTimeout_t)(CK_SLOT_ID slotID, CK_ULONG ulTimeout);
typedef CK_RV (*E_GetTokenTimeout_t)(CK_SLOT_ID slotID, CK_ULONG_PTR pulTimeout);
// pValue: 8 bytes, host order: 1 the idle time-out passed, 0 not yet, 2 none applies.
typedef CK_RV (*E_GetTokenStat_t)(CK_SLOT_ID slotID, CK_BBOOL bRequest, CK_BYTE_PTR pValue,
                                  CK_ULONG_PTR pulValueLen);
typedef CK_RV (*E_BlankToken_t)(CK_SLOT_ID slotID, CK_BYTE_PTR pPin, CK_ULONG ulPinLen);
typedef CK_RV (*E_GetDevInfo_t)(CK_SLOT_ID slotID, AUX_DEV_INFO* pDevInfo);
typedef CK_RV (*E_BeginTransaction_t)(CK_SLOT_ID slotID);
// smMode: 0 plain, 1 MAC, 2 enciphered and MAC, with the key given.
typedef CK_RV (*E_TransmitAPDU_t)(CK_SLOT_ID slotID, CK_BYTE_PTR pApdu, CK_ULONG ulApduLen,
                                  CK_BYTE_PTR pResponse, CK_ULONG_PTR pulResponseLen,
                                  CK_ULONG smMode, CK_BYTE_PTR pKey, CK_ULONG ulKeyLen);
typedef CK_RV (*E_EndTransaction_t)(CK_SLOT_ID slotID);
typedef CK_RV (*E_AuxNoOp_t)(void);
typedef CK_RV (*E_GetPinRetryTime_t)(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,
                                     CK_ULONG_PTR pulCount);

#pragma pack(push, 1)
// Version 1.0, then twenty function pointers with no padding (so they are not
// 8-byte aligned); the reserved ones are NULL.
struct AUX_FUNCTION_LIST {
    uint8_t major;
    uint8_t minor;
    E_LowLevelPKIInitToken_t E_LowLevelPKIInitToken;
    E_SetTokenLabel_t E_SetTokenLabel;
    E_GetPinInfo_t E_GetPinInfo;
    E_WaitForSlotEvent_t E_WaitForSlotEvent;
    E_ParseComboCertificate_t E_ParseComboCertificate;
    E_SetTokenTimeout_t E_SetTokenTimeout;
    E_GetTokenTimeout_t E_GetTokenTimeout;
    E_GetTokenStat_t E_GetTokenStat;
    E_BlankToken_t E_BlankToken;
    E_GetDevInfo_t E_GetDevInfo;
    void* reserved10;
    void* reserved11;
    void* reserved12;
    void* reserved13;
    E_BeginTransaction_t E_BeginTransaction;
    E_TransmitAPDU_t E_TransmitAPDU;
    E_EndTransaction_t E_EndTransaction;
    E_AuxNoOp_t E_AuxNoOp;
    E_GetPinRetryTime_t E_GetPinRetryTime;
    void* reserved19;
};
#pragma pack(pop)

static_assert(sizeof(AUX_FUNCTION_LIST) == 162,
              "AUX_FUNCTION_LIST crosses the library's interface");
static_assert(offsetof(AUX_FUNCTION_LIST, E_LowLevelPKIInitToken) == 2, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, E_SetTokenLabel) == 10, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, E_GetPinInfo) == 18, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, E_WaitForSlotEvent) == 26, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, E_ParseComboCertificate) == 34, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, E_SetTokenTimeout) == 42, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, E_GetTokenTimeout) == 50, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, E_GetTokenStat) == 58, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, E_BlankToken) == 66, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, E_GetDevInfo) == 74, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, reserved10) == 82, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, reserved13) == 106, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, E_BeginTransaction) == 114, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, E_TransmitAPDU) == 122, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, E_EndTransaction) == 130, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, E_AuxNoOp) == 138, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, E_GetPinRetryTime) == 146, "layout");
static_assert(offsetof(AUX_FUNCTION_LIST, reserved19) == 154, "layout");

typedef AUX_FUNCTION_LIST* AUX_FUNCTION_LIST_PTR;

// The one exported entry: NULL gives CKR_ARGUMENTS_BAD. Works before C_Initialize.
extern "C" CK_RV E_GetAuxFunctionList(AUX_FUNCTION_LIST_PTR* ppFunctionList);
