/*
 * Holds the state and checks shared by the token-computed cipher keys. That is a 16-byte key
 * buffer, zeroed on construction and wiped on destruction, plus a lookup of the slot's driver with
 * an optional login check. It also holds the mechanism check that subclasses run before storing a
 * key.
 */
#include "obj_tokenkey.h"

#include "TokenBase.h"
#include "slot_services.h"

#include <mbedtls/platform_util.h>

#include <cstring>

CTokenCipherKeyObj::CTokenCipherKeyObj(CK_SLOT_ID slotId, const char* name) : CSecretKeyObj(slotId)
{
    m_strObjName = name;
    std::memset(m_key, 0, sizeof m_key);
}

CTokenCipherKeyObj::~CTokenCipherKeyObj() { mbedtls_platform_zeroize(m_key, sizeof m_key); }

CK_RV CTokenCipherKeyObj::GetBlockSize(CK_MECHANISM_PTR /*pMechanism*/, CK_ULONG_PTR pulSize)
{
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = 16;
    return CKR_OK;
}

void CTokenCipherKeyObj::SetKey(const CK_BYTE* pKey) { std::memcpy(m_key, pKey, KEY_LEN); }

CK_RV CTokenCipherKeyObj::im_GetToken(bool bCheckLogin, CTokenBase** ppToken) const
{
    CSlotServices* slot = im_Slot();
    CTokenBase* token = slot != nullptr ? slot->GetToken() : nullptr;
    // Nothing was computed: the caller must not take its output buffer as a result.
    if (token == nullptr)
        return CKR_DEVICE_REMOVED;
    if (bCheckLogin && IsPrivate() && !slot->IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    *ppToken = token;
    return CKR_OK;
}

CK_RV CTokenCipherKeyObj::im_CheckMechanism(CK_MECHANISM_PTR pMechanism, CK_MECHANISM_TYPE hwEcb,
                                            std::initializer_list<CK_MECHANISM_TYPE> plain,
                                            std::initializer_list<CK_MECHANISM_TYPE> withIv,
                                            const CP11ObjAttr** ppValue)
{
    CTokenBase* token = nullptr;
    // Key setup asks for the driver without the login check, while the cipher steps ask with it.
    CK_RV rv = im_GetToken(false, &token);
    if (rv != CKR_OK)
        return rv;
    // This check comes before pMechanism is looked at, so a token lacking the cipher gives
    // CKR_MECHANISM_INVALID even for a null mechanism.
    if (!token->IsHWMechanism(hwEcb))
        return CKR_MECHANISM_INVALID;
    if (pMechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    bool ok = false;
    // ok accumulates across both lists, so a match in either one passes. An IV mechanism with,
    // say, an 8-byte parameter fails unless it is also listed as plain.
    for (CK_MECHANISM_TYPE m : plain)
        ok = ok || pMechanism->mechanism == m;
    for (CK_MECHANISM_TYPE m : withIv)
        ok = ok || (pMechanism->mechanism == m && pMechanism->ulParameterLen == 16);
    if (!ok)
        return CKR_MECHANISM_INVALID;
    return im_GetKeyValue(pMechanism, ppValue);
}
