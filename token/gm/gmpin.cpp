// PIN functions: verification through the slot's login (or the prompt
// program), change, unblock and the counters through the token driver.
#include <cstring>

#include "TokenBase.h"
#include "cbuddy.h"
#include "gm_export.h"
#include "gm_frame.h"
#include "gm_imp.h"
#include "p11_session.h"
#include "pin_encryption.h"
#include "product_profile.h"
#include "slot.h"
#include "ui.h"

namespace {

const size_t kMaxPin = 16;
const SkfRoad kPinRoad = {CKR_SESSION_HANDLE_INVALID, SAR_DEVICE_REMOVED, false, 0};

size_t MinPin() { return GetProductProfile().userPinMinLen; }

bool PinTooShort(const char* pin) { return SKF_BoundedLen(pin, kMaxPin) < MinPin(); }

bool PinTooLong(const char* pin) { return SKF_BoundedLen(pin, kMaxPin) > kMaxPin; }

CK_ULONG PinLen(const char* pin) { return static_cast<CK_ULONG>(strlen(pin)); }

// A fresh read of the counters, zero when it fails.
AUX_PIN_INFO Counters(CTokenBase* token, CK_RV* rv = nullptr)
{
    AUX_PIN_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV got = token->GetPinInfo(&info);
    if (got != CKR_OK)
        memset(&info, 0, sizeof info);
    if (rv)
        *rv = got;
    return info;
}

// The tries left of the type as the token tells them now; a read that fails
// gives no number: an unread counter is unknown, never 0 ("locked").
ULONG RetriesRead(CTokenBase* token, ULONG pinType)
{
    CK_RV rv = CKR_OK;
    const AUX_PIN_INFO info = Counters(token, &rv);
    return rv == CKR_OK ? SKF_RetriesLeft(info, pinType) : ZR_RETRY_COUNT_UNKNOWN;
}

// What a failed change or unblock of the PIN type tells the caller. A wrong
// PIN that used the last try is blocked, as the token's answer to it says:
// answerFlags are the driver's PIN flags taken right after that answer, never
// after a read of the counters.
ULONG PinFailure(CK_RV rv, CK_FLAGS answerFlags, ULONG pinType)
{
    const CK_FLAGS locked = pinType == ADMIN_TYPE ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
    switch (rv) {
    case CKR_PIN_INCORRECT:
        return (answerFlags & locked) ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
    case CKR_PIN_LOCKED:
        return SAR_PIN_LOCKED;
    case CKR_PIN_INVALID:
        return SAR_PIN_INVALID;
    case CKR_CANCEL:
        return SAR_USER_CANCEL;
    default:
        return SAR_UNKNOWNERR;
    }
}

// What a failed login other than a wrong or locked PIN tells the caller.
ULONG LoginFailure(CK_RV rv)
{
    switch (rv) {
    case CKR_PIN_LEN_RANGE:
        return SAR_PIN_LEN_RANGE;
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_DEVICE_REMOVED:
        return SAR_DEVICE_REMOVED;
    default:
        return SAR_FAIL;
    }
}

// The application's slot locked and its token driver (SAR_DEVICE_REMOVED without one).
ULONG OpenPin(HAPPLICATION hApplication, const SkfRoad& road, SkfSessionCall* call,
              CTokenBase** token)
{
    ULONG rv = call->Open(hApplication, road);
    if (rv != SAR_OK)
        return rv;
    *token = call->slot->GetToken();
    return *token ? SAR_OK : SAR_DEVICE_REMOVED;
}

}  // namespace

ULONG _SKF_ClearSecureState(HAPPLICATION hApplication)
{
    if (!hApplication)
        return SAR_INVALIDPARAMERR;
    SkfSessionCall call;
    ULONG rv = call.Open(hApplication, kPinRoad);
    if (rv != SAR_OK)
        return rv;
    return static_cast<ULONG>(call.slot->Logoff());
}

ULONG _SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount)
{
    if (!hApplication)
        return SAR_INVALIDHANDLEERR;
    if (!szPIN || !pulRetryCount)
        return SAR_INVALIDPARAMERR;
    if (PinTooShort(szPIN) || PinTooLong(szPIN))
        return SAR_PIN_LEN_RANGE;
    SkfSessionCall call;
    CTokenBase* token = nullptr;
    ULONG rv = OpenPin(hApplication, {SAR_OBJERR, SAR_DEVICE_REMOVED, false, 0}, &call, &token);
    if (rv != SAR_OK)
        return rv;
    if (SKF_IsPinSentinel(szPIN)) {
        WxDialog dialog(call.slot->GetSlotId());
        CK_RV crv = dialog.verifyUPinUI();
        if (crv != CKR_OK)
            return static_cast<ULONG>(crv);
    } else {
        CK_RV crv =
            call.slot->LoginToToken(ulPINType, reinterpret_cast<CK_CHAR*>(szPIN), PinLen(szPIN));
        if (crv == CKR_PIN_LOCKED) {
            *pulRetryCount = 0;
            return SAR_PIN_LOCKED;
        }
        // Only a wrong PIN is a wrong PIN: a token that failed or went away
        // must not count as one against the holder. The token said this one
        // is wrong, whether or not its counter can be read afterwards.
        if (crv == CKR_PIN_INCORRECT) {
            *pulRetryCount = RetriesRead(token, ulPINType);
            return SAR_PIN_INCORRECT;
        }
        if (crv != CKR_OK)
            return LoginFailure(crv);
    }
    call.session->SetReadWrite(ulPINType == USER_TYPE);
    // The login holds whether or not the counter can be read after it.
    *pulRetryCount = RetriesRead(token, ulPINType);
    return SAR_OK;
}

ULONG _SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                      ULONG* pulRetryCount)
{
    if (!szAdminPIN || !szNewUserPIN || !pulRetryCount)
        return SAR_INVALIDPARAMERR;
    // Too long is refused as in the other PIN functions: the lengths go to the
    // token whole.
    if (PinTooShort(szAdminPIN) || PinTooShort(szNewUserPIN) || PinTooLong(szAdminPIN) ||
        PinTooLong(szNewUserPIN))
        return SAR_PIN_LEN_RANGE;
    if (!hApplication)
        return SAR_INVALIDPARAMERR;
    SkfSessionCall call;
    CTokenBase* token = nullptr;
    ULONG rv = OpenPin(hApplication, kPinRoad, &call, &token);
    if (rv != SAR_OK)
        return rv;
    CK_RV crv = CKR_OK;
    CK_FLAGS answerFlags = 0;
    {
        PinHeldScope held;
        crv = token->_ReloadUserPin(reinterpret_cast<CK_BYTE*>(szAdminPIN), PinLen(szAdminPIN),
                                    reinterpret_cast<CK_BYTE*>(szNewUserPIN), PinLen(szNewUserPIN));
        answerFlags = token->GetTokenFlags();
        token->ForgetCachedPin();
    }
    *pulRetryCount = RetriesRead(token, ADMIN_TYPE);
    if (crv != CKR_OK)
        return crv == CKR_CANCEL ? SAR_UNKNOWNERR : PinFailure(crv, answerFlags, ADMIN_TYPE);
    call.session->SetReadWrite(true);
    return SAR_OK;
}

ULONG _SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                     ULONG* pulRetryCount)
{
    if (!hApplication || !szOldPin || !szNewPin || !pulRetryCount)
        return SAR_INVALIDPARAMERR;
    if (PinTooShort(szOldPin) || PinTooShort(szNewPin) || PinTooLong(szOldPin) ||
        PinTooLong(szNewPin))
        return SAR_PIN_LEN_RANGE;
    SkfSessionCall call;
    CTokenBase* token = nullptr;
    ULONG rv = OpenPin(hApplication, kPinRoad, &call, &token);
    if (rv != SAR_OK)
        return rv;
    uint16_t statusWord = 0;
    CK_RV crv = CKR_OK;
    CK_FLAGS answerFlags = 0;
    {
        PinHeldScope held;
        crv = token->ChangePIN(ulPINType, reinterpret_cast<CK_BYTE*>(szOldPin), PinLen(szOldPin),
                               reinterpret_cast<CK_BYTE*>(szNewPin), PinLen(szNewPin), &statusWord);
        answerFlags = token->GetTokenFlags();
        // The driver keeps the new PIN; nothing reads it back.
        token->ForgetCachedPin();
    }
    if (crv != CKR_OK) {
        // A wrong old PIN ended the token's login, as every wrong PIN does:
        // every session of every user hears of it, this process's too.
        call.slot->EndLoginAfterRefusedPin();
    }
    *pulRetryCount = RetriesRead(token, ulPINType);
    if (crv != CKR_OK)
        return PinFailure(crv, answerFlags, ulPINType);
    // The PIN is changed: what follows is bookkeeping, and its failure must
    // not tell the caller that the old PIN still holds.
    if (CStoreBase* store = call.slot->GetStore()) {
        CK_TOKEN_INFO info;
        memset(&info, 0, sizeof info);
        if (store->GetTokenInfo(&info) == CKR_OK) {
            const CK_FLAGS flag =
                ulPINType == USER_TYPE ? CKF_USER_PIN_TO_BE_CHANGED : CKF_SO_PIN_TO_BE_CHANGED;
            if (info.flags & flag)
                store->SetTokenInfoFlag(info.flags & ~flag);
        }
    }
    call.session->SetReadWrite(true);
    return SAR_OK;
}

ULONG _SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                      ULONG* pulRemainRetryCount, BOOL* pbDefaultPin)
{
    if (!hApplication || !pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin)
        return SAR_INVALIDPARAMERR;
    SkfSessionCall call;
    CTokenBase* token = nullptr;
    ULONG rv = OpenPin(hApplication, kPinRoad, &call, &token);
    if (rv != SAR_OK)
        return rv;
    CK_RV readRv = CKR_OK;
    AUX_PIN_INFO counters = Counters(token, &readRv);
    if (readRv != CKR_OK)
        return SAR_UNKNOWNERR;
    // Without the store the default-PIN flag is unknown: no answer is better
    // than a made-up one.
    CStoreBase* store = call.slot->GetStore();
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    if (!store || store->GetTokenInfo(&info) != CKR_OK)
        return SAR_UNKNOWNERR;
    if (ulPINType == ADMIN_TYPE) {
        *pulMaxRetryCount = counters.bSOPinMaxRetries;
        *pulRemainRetryCount = counters.bSOPinCurCounter;
        *pbDefaultPin = (info.flags & CKF_SO_PIN_TO_BE_CHANGED) ? TRUE : FALSE;
    } else {
        *pulMaxRetryCount = counters.bUserPinMaxRetries;
        *pulRemainRetryCount = counters.bUserPinCurCounter;
        *pbDefaultPin = (info.flags & CKF_USER_PIN_TO_BE_CHANGED) ? TRUE : FALSE;
    }
    return SAR_OK;
}

SKF_SHELL(ClearSecureState)
SKF_SHELL(UnblockPIN)

// A PIN type (the second argument, ulPINType) other than the two is refused
// before the body runs.
#define SKF_PIN_TYPED_ROW(name, params, args)                  \
    ZR_EXPORT ULONG SKF_##name params                          \
    try {                                                      \
        ZR_TRACE("SKF_" #name);                                \
        if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) \
            return SAR_INVALIDPARAMERR;                        \
        SKF_RETURN("SKF_" #name, _SKF_##name args);            \
    } catch (...) {                                            \
        return SkfCaught("SKF_" #name);                        \
    }
#define SKF_PIN_TYPED(name) ZR_SKF_ROW(name, SKF_PIN_TYPED_ROW)

SKF_PIN_TYPED(VerifyPIN)
SKF_PIN_TYPED(ChangePIN)
SKF_PIN_TYPED(GetPINInfo)
