// Token initialisation: the PKCS#11 one (new label and empty object files
// under the SO PIN) and the low-level one (the token formatted from a
// parameter block). Both leave the slot without objects and logged out.
#include <cstring>

#include "TokenBase.h"
#include "cbuddy.h"
#include "message_logger.h"
#include "p11_env.h"
#include "p11_session.h"
#include "product_profile.h"
#include "slot.h"

namespace {

// The block's version and the store kind it asks for.
const CK_ULONG kLowInitVersion10 = 0x0100;
const CK_ULONG kLowInitVersion11 = 0x0101;
const CK_ULONG kStoreKindMask = 0xFFFF0000;

// A PIN of the block is a C string: it is measured no further than one byte
// past the longest PIN, so an unterminated one is refused rather than read on.
bool PinTooLong(const char* pin, CK_ULONG maxLen)
{
    return pin != nullptr && strnlen(pin, maxLen + 1) > maxLen;
}

}  // namespace

void CSlot::im_DropObjects()
{
    for (auto& e : m_objs)
        delete e.second;
    m_objs.clear();
    m_handles.EndAll();
}

void CSlot::ForgetErasedToken()
{
    im_DropObjects();
    if (m_pStore) {
        m_pStore->FreeMirrors();
        delete m_pStore;
        m_pStore = nullptr;
    }
    m_LoginState = LOGIN_GUEST;
    m_bTokenRecognized = false;
    m_bNotReady = true;
}

CK_RV CSlot::PKIInitToken(CK_CHAR* pin, CK_ULONG pinLength, CK_CHAR* label)
{
    ZR_TRACE("PKIInitToken");
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (!m_pStore)
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (GetHVCSP11Env()->GetSessionManager()->GetSessionCount(m_slotId) != 0)
        return CKR_SESSION_EXISTS;
    // The store verifies the SO PIN on the token: a length outside the
    // token's own limits is refused before it costs a try.
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    if (m_pStore->GetTokenInfo(&info) == CKR_OK && info.ulMaxPinLen != 0 &&
        (pinLength < info.ulMinPinLen || pinLength > info.ulMaxPinLen))
        return CKR_PIN_LEN_RANGE;

    CK_RV rv = m_pStore->InitToken(pin, pinLength, label);
    if (rv != CKR_OK)
        return rv;
    im_DropObjects();
    m_LoginState = LOGIN_GUEST;
    ZR_LOG("PKIInitToken::slot_id=%d,m_LoginState = LOGIN_GUEST", static_cast<int>(m_slotId));
    m_bNotReady = false;
    return CKR_OK;
}

CK_RV CSlot::LowLevelPKIInitToken(LowLevelInitParams* params)
{
    ZR_TRACE("CSlotLowLevelPKIInitToken");
    if (!m_pToken || !m_bTokenPresent)
        return CKR_TOKEN_NOT_PRESENT;
    if (!params)
        return CKR_ARGUMENTS_BAD;

    const CK_ULONG version = params->versionHigh * 256UL + params->versionLow;
    if (version < kLowInitVersion10)
        return CKR_ARGUMENTS_BAD;
    AUX_INIT_PARAM copy;
    memcpy(&copy, params, sizeof copy);
    if (version == kLowInitVersion10) {
        copy.versionHigh = 1;
        copy.versionLow = 1;
        copy.reserved54 = 0;
        copy.oemCheckMode = 0;
        copy.storeType = 0;
    }
    const ProductProfile& profile = GetProductProfile();
    if (PinTooLong(copy.soPin, profile.soPinMaxLen) ||
        PinTooLong(copy.userPin, profile.userPinMaxLen))
        return CKR_PIN_LEN_RANGE;

    const CK_ULONG kind = static_cast<CK_ULONG>(copy.storeType);
    if (m_pStore && kind != 0) {
        const CK_ULONG have = m_pStore->GetStoreType();
        if (have != kind && have != (kind & kStoreKindMask)) {
            m_pStore->FreeMirrors();
            delete m_pStore;
            m_pStore = nullptr;
        }
    }
    if (!m_pStore && m_bNotReady) {
        if ((kind & kStoreKindMask) != SLOT_STORE_BUDDY)
            return CKR_ARGUMENTS_BAD;
        m_pStore = new CBuddyStore(m_pToken, this, CK_TRUE);
    }
    if (!m_pStore)
        return CKR_HOST_MEMORY;

    if (version != kLowInitVersion11) {
        const CK_ULONG type = m_pToken->GetTokenType();
        if (type == 5 || type == 9)
            return CKR_ARGUMENTS_BAD;
        const CK_ULONG have = m_pStore->GetStoreType();
        if (copy.storeType == 0)
            copy.storeType = have;
        else if (have != 0 && copy.storeType != have)
            return CKR_ARGUMENTS_BAD;
    }

    CK_RV rv = m_pStore->LowLevelPKIInitToken(&copy);
    if (rv != CKR_OK)
        return rv;
    im_DropObjects();
    m_LoginState = LOGIN_GUEST;
    ZR_LOG("LowLevelPKIInitToken::slot_id=%d,m_LoginState = LOGIN_GUEST",
           static_cast<int>(m_slotId));
    // A token that was blank has a store now: this process can use it at once
    // instead of reporting it unrecognised until it is plugged again.
    m_ulStoreType = SLOT_STORE_BUDDY;
    m_bTokenRecognized = true;
    m_bNotReady = false;
    ResetTimeout();
    return CKR_OK;
}
