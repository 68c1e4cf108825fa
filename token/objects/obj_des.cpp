#include "obj_des.h"

CDESKeyObj::CDESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId)
{
    m_strObjName = "DES Object";
    mbedtls_des_init(&m_encCtx);
    mbedtls_des_init(&m_decCtx);
}

CDESKeyObj::~CDESKeyObj()
{
    mbedtls_des_free(&m_encCtx);
    mbedtls_des_free(&m_decCtx);
}

CK_RV CDESKeyObj::LoadDefaultTemplate()
{
    return im_LoadSecretKeyTemplate(CKK_DES, false);
}

CK_RV CDESKeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMechanism)
{
    if (pMechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    const CP11ObjAttr* value = nullptr;
    CK_RV rv = im_GetKeyValue(&value);
    if (rv != CKR_OK)
        return rv;
    if (value->Length() != MBEDTLS_DES_KEY_SIZE)
        return CKR_KEY_SIZE_RANGE;
    SetKey(value->Value());
    return CKR_OK;
}

CK_RV CDESKeyObj::GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize)
{
    if (pMechanism == nullptr || pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    switch (pMechanism->mechanism) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
        *pulSize = 8;
        return CKR_OK;
    case CKM_DES_OFB64:
    case CKM_DES_OFB8:
    case CKM_DES_CFB64:
    case CKM_DES_CFB8:
        *pulSize = 1;
        return CKR_OK;
    default:
        return CKR_MECHANISM_INVALID;
    }
}

void CDESKeyObj::SetKey(const CK_BYTE* pKey)
{
    mbedtls_des_setkey_enc(&m_encCtx, pKey);
    mbedtls_des_setkey_dec(&m_decCtx, pKey);
}

void CDESKeyObj::ecb_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
{
    for (CK_ULONG off = 0; ulLen - off >= 8; off += 8)
        mbedtls_des_crypt_ecb(&m_encCtx, pIn + off, pOut + off);
}

void CDESKeyObj::ecb_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
{
    for (CK_ULONG off = 0; ulLen - off >= 8; off += 8)
        mbedtls_des_crypt_ecb(&m_decCtx, pIn + off, pOut + off);
}

CK_RV CDESKeyObj::cbc_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV)
{
    if (ulLen % 8 != 0)
        return CKR_DATA_LEN_RANGE;
    mbedtls_des_crypt_cbc(&m_encCtx, MBEDTLS_DES_ENCRYPT, ulLen, pIV, pIn, pOut);
    return CKR_OK;
}

CK_RV CDESKeyObj::cbc_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV)
{
    if (ulLen % 8 != 0)
        return CKR_DATA_LEN_RANGE;
    mbedtls_des_crypt_cbc(&m_decCtx, MBEDTLS_DES_DECRYPT, ulLen, pIV, pIn, pOut);
    return CKR_OK;
}
