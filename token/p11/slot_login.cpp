// The login state of this process on a slot: PIN verification with the
// bookkeeping of the token's PIN flags, and the session states it gives.
#include <cstring>

#include "TokenBase.h"
#include "cbuddy.h"
#include "message_logger.h"
#include "p11_env.h"
#include "p11_session.h"
#include "pin_encryption.h"
#include "slot.h"

namespace {

const CK_FLAGS kUserPinFlags =
    CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
const CK_FLAGS kSOPinFlags = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

}  // namespace

CK_RV CSlot::LoginToToken(CK_USER_TYPE userType, CK_CHAR* pin, CK_ULONG pinLength)
{
    if (!m_pStore || !m_pToken)
        return CKR_TOKEN_NOT_RECOGNIZED;
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV rv = m_pStore->GetTokenInfo(&info);
    if (rv != CKR_OK)
        return rv;
    if (pinLength > info.ulMaxPinLen || pinLength < info.ulMinPinLen)
        return CKR_PIN_LEN_RANGE;
    if (!pin)
        return CKR_ARGUMENTS_BAD;
    CK_FLAGS pinFlags;
    CK_FLAGS lockedFlag;
    uint16_t tries = 0;
    {
        PinHeldScope held;
        if (userType == CKU_USER || userType == CKU_CONTEXT_SPECIFIC) {
            rv = m_pToken->VerifyPIN(1, CKU_USER, pin, pinLength, &tries);
            pinFlags = kUserPinFlags;
            lockedFlag = CKF_USER_PIN_LOCKED;
        } else if (userType == CKU_SO) {
            rv = m_pToken->VerifyPIN(1, CKU_SO, pin, pinLength, &tries);
            pinFlags = kSOPinFlags;
            lockedFlag = CKF_SO_PIN_LOCKED;
        } else {
            return CKR_ARGUMENTS_BAD;
        }
        // The login state is this slot's; nothing needs the verified PIN
        // again, and a dump of the process must not find it.
        m_pToken->ForgetCachedPin();
    }

    // The PIN flags follow every verification, so that the token information
    // shows what the token reported before a failure is returned.
    CK_FLAGS driverFlags = m_pToken->GetTokenFlags();
    // The wrong PIN that used the last try: the token's answer to it (no
    // count read afterwards) says the PIN is blocked now.
    if (rv == CKR_PIN_INCORRECT && (driverFlags & lockedFlag))
        rv = CKR_PIN_LOCKED;
    if (m_pStore->GetTokenInfo(&info) == CKR_OK) {
        CK_FLAGS flags = rv == CKR_OK ? (info.flags & ~pinFlags) : (info.flags | driverFlags);
        if (flags != info.flags)
            m_pStore->SetTokenInfoFlag(flags);
    }
    if (rv != CKR_OK) {
        // The token forgot whatever login it had: every user's sessions hear
        // of it. This slot's own sessions keep the state the failure leaves.
        im_TellWrongPin();
        return rv;
    }
    m_loginMarkKnown = m_pToken->ReadDeviceChangeMark(&m_loginMark);

    if (userType == CKU_SO) {
        m_LoginState = LOGIN_SO;
        ResetTimeout();
        ZR_LOG("LoginToToken::slot_id=%d,m_LoginState = LOGIN_SO", static_cast<int>(m_slotId));
        return CKR_OK;
    }
    if (userType == CKU_USER) {
        m_LoginState = LOGIN_USER;
        ResetTimeout();
    }
    ZR_LOG("LoginToToken::slot_id=%d,m_LoginState = LOGIN_USER", static_cast<int>(m_slotId));
    rv = m_pStore->BuildInfo(CK_FALSE);
    if (rv != CKR_OK) {
        // The private objects could not be read: the login that failed leaves
        // the sessions as they were, and a new one verifies the PIN again.
        Logoff();
    }
    return rv;
}

bool CSlot::im_TellWrongPin()
{
    if (m_pToken->MarkDeviceChanged()) {
        m_loginMarkKnown = m_pToken->ReadDeviceChangeMark(&m_loginMark);
        return true;
    }
    // Other processes were not told: this slot reads the counters again at
    // its next hold, and the failure is logged.
    ZR_LOG_ERR("a wrong PIN was not told to other processes: slot %d", static_cast<int>(m_slotId));
    m_loginMarkKnown = false;
    return false;
}

bool CSlot::EndLoginAfterRefusedPin()
{
    if (!m_pToken)
        return false;
    const bool told = im_TellWrongPin();
    Logoff();
    return told;
}

CK_RV CSlot::GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO* info)
{
    if (!info)
        return CKR_SESSION_HANDLE_INVALID;
    // Read under the session map's lock: callers ask before they lock the
    // slot, while another thread may close the session.
    CK_SESSION_INFO session;
    memset(&session, 0, sizeof session);
    CK_RV rv = GetHVCSP11Env()->GetSessionManager()->GetSessionInfo(handle, &session);
    if (rv != CKR_OK)
        return rv == CKR_TOKEN_NOT_PRESENT ? CKR_SESSION_HANDLE_INVALID : rv;
    if (session.flags & CKF_RW_SESSION) {
        info->flags |= CKF_RW_SESSION;
        if (IsSOLoggedIn())
            info->state = CKS_RW_SO_FUNCTIONS;
        else if (IsUserLoggedIn())
            info->state = CKS_RW_USER_FUNCTIONS;
        else
            info->state = CKS_RW_PUBLIC_SESSION;
    } else {
        info->state = IsUserLoggedIn() ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    }
    return CKR_OK;
}

void CSlot::im_FollowTokenLogin()
{
    if (!m_pToken || m_LoginState.load() != LOGIN_USER)
        return;
    struct timespec mark;
    if (!m_pToken->ReadDeviceChangeMark(&mark))
        return;
    if (m_loginMarkKnown && mark.tv_sec == m_loginMark.tv_sec &&
        mark.tv_nsec == m_loginMark.tv_nsec)
        return;
    AUX_PIN_INFO pin;
    memset(&pin, 0, sizeof pin);
    if (m_pToken->GetPinInfo(&pin) != CKR_OK)
        return;  // asked again at the next hold
    m_loginMark = mark;
    m_loginMarkKnown = true;
    if (pin.bUserPinCurCounter < pin.bUserPinMaxRetries) {
        ZR_LOG("a wrong user PIN elsewhere ended the token's login: slot %d logged off",
               static_cast<int>(m_slotId));
        Logoff();
    }
}
