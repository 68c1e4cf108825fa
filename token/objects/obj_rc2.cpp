#include "obj_rc2.h"

#include <openssl/crypto.h>

CRC2KeyObj::CRC2KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId), rc2_key_st()
{
    m_strObjName = "RC2 Object";
}

CRC2KeyObj::~CRC2KeyObj() { OPENSSL_cleanse(static_cast<rc2_key_st*>(this), sizeof(rc2_key_st)); }

CK_RV CRC2KeyObj::LoadDefaultTemplate() { return im_LoadSecretKeyTemplate(CKK_RC2, false); }

CK_RV CRC2KeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMechanism)
{
    const CP11ObjAttr* value = nullptr;
    CK_RV rv = im_GetKeyValue(pMechanism, &value);
    if (rv != CKR_OK)
        return rv;
    if (pMechanism->pParameter == nullptr)
        return CKR_MECHANISM_PARAM_INVALID;
    switch (pMechanism->mechanism) {
    case CKM_RC2_ECB:
        if (pMechanism->ulParameterLen < 8)
            return CKR_MECHANISM_PARAM_INVALID;
        break;
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD:
        if (pMechanism->ulParameterLen != 16)
            return CKR_MECHANISM_PARAM_INVALID;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    // RC2 keys are 1 to 128 bytes; OpenSSL reads before the key when it is empty.
    if (value->Length() == 0 || value->Length() > 128)
        return CKR_KEY_SIZE_RANGE;
    const CK_BYTE* p = static_cast<const CK_BYTE*>(pMechanism->pParameter);
    uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                    (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    RC2_set_key(this, static_cast<int>(value->Length()), value->Value(), static_cast<int>(bits));
    return CKR_OK;
}

CK_RV CRC2KeyObj::GetBlockSize(CK_MECHANISM_PTR /*pMechanism*/, CK_ULONG_PTR pulSize)
{
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = 8;
    return CKR_OK;
}
