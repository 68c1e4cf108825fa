#include "obj_rc4.h"

#include <climits>

CRC4KeyObj::CRC4KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId)
{
    m_strObjName = "RC4 Object";
    mbedtls_arc4_init(&m_ctx);
}

CRC4KeyObj::~CRC4KeyObj()
{
    mbedtls_arc4_free(&m_ctx);
}

CK_RV CRC4KeyObj::LoadDefaultTemplate()
{
    return im_LoadSecretKeyTemplate(CKK_RC4, false);
}

CK_RV CRC4KeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMechanism)
{
    const CP11ObjAttr* value = nullptr;
    CK_RV rv = im_GetKeyValue(pMechanism, &value);
    if (rv != CKR_OK)
        return rv;
    // The key schedule cycles through the key: it cannot be empty.
    if (value->Length() == 0 || value->Length() > UINT_MAX)
        return CKR_KEY_SIZE_RANGE;
    SetKey(value->Value(), value->Length());
    return CKR_OK;
}

CK_RV CRC4KeyObj::GetBlockSize(CK_MECHANISM_PTR /*pMechanism*/, CK_ULONG_PTR pulSize)
{
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = 1;
    return CKR_OK;
}

void CRC4KeyObj::SetKey(const CK_BYTE* pKey, CK_ULONG ulLen)
{
    if (pKey == nullptr || ulLen == 0 || ulLen > UINT_MAX)
        return;
    mbedtls_arc4_setup(&m_ctx, pKey, static_cast<unsigned int>(ulLen));
}

CK_RV CRC4KeyObj::Crypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
{
    mbedtls_arc4_crypt(&m_ctx, ulLen, pIn, pOut);
    return CKR_OK;
}
