#include "obj_3des.h"

C3DESKeyObj::C3DESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId)
{
    m_strObjName = "3DES Object";
    mbedtls_des3_init(&m_encCtx);
    mbedtls_des3_init(&m_decCtx);
}

C3DESKeyObj::~C3DESKeyObj()
{
    mbedtls_des3_free(&m_encCtx);
    mbedtls_des3_free(&m_decCtx);
}

CK_RV C3DESKeyObj::LoadDefaultTemplate()
{
    return im_LoadSecretKeyTemplate(CKK_DES3, false);
}

CK_RV C3DESKeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMechanism)
{
    if (pMechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    const CP11ObjAttr* value = nullptr;
    CK_RV rv = im_GetKeyValue(&value);
    if (rv != CKR_OK)
        return rv;
    if (value->Length() != 3 * MBEDTLS_DES_KEY_SIZE)
        return CKR_KEY_SIZE_RANGE;
    SetKey(value->Value());
    return CKR_OK;
}

CK_RV C3DESKeyObj::GetBlockSize(CK_MECHANISM_PTR /*pMechanism*/, CK_ULONG_PTR pulSize)
{
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = 8;
    return CKR_OK;
}

void C3DESKeyObj::SetKey(const CK_BYTE* pKey)
{
    mbedtls_des3_set3key_enc(&m_encCtx, pKey);
    mbedtls_des3_set3key_dec(&m_decCtx, pKey);
}

void C3DESKeyObj::ecb_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
{
    for (CK_ULONG off = 0; ulLen - off >= 8; off += 8)
        mbedtls_des3_crypt_ecb(&m_encCtx, pIn + off, pOut + off);
}

void C3DESKeyObj::ecb_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
{
    for (CK_ULONG off = 0; ulLen - off >= 8; off += 8)
        mbedtls_des3_crypt_ecb(&m_decCtx, pIn + off, pOut + off);
}

CK_RV C3DESKeyObj::cbc_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV)
{
    if (ulLen % 8 != 0)
        return CKR_DATA_LEN_RANGE;
    mbedtls_des3_crypt_cbc(&m_encCtx, MBEDTLS_DES_ENCRYPT, ulLen, pIV, pIn, pOut);
    return CKR_OK;
}

CK_RV C3DESKeyObj::cbc_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV)
{
    if (ulLen % 8 != 0)
        return CKR_DATA_LEN_RANGE;
    mbedtls_des3_crypt_cbc(&m_decCtx, MBEDTLS_DES_DECRYPT, ulLen, pIV, pIn, pOut);
    return CKR_OK;
}
