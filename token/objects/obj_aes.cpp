#include "obj_aes.h"

namespace {
const CK_ULONG kAesBlock = 16;
}

CAESKeyObj::CAESKeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId)
{
    m_strObjName = "AES Object";
    mbedtls_aes_init(&m_encCtx);
    mbedtls_aes_init(&m_decCtx);
}

CAESKeyObj::~CAESKeyObj()
{
    mbedtls_aes_free(&m_encCtx);
    mbedtls_aes_free(&m_decCtx);
}

CK_RV CAESKeyObj::LoadDefaultTemplate()
{
    return im_LoadSecretKeyTemplate(CKK_AES, false);
}

CK_RV CAESKeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMechanism)
{
    if (pMechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    switch (pMechanism->mechanism) {
    case CKM_AES_ECB:
        break;
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
        if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen != kAesBlock)
            return CKR_MECHANISM_INVALID;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    const CP11ObjAttr* value = nullptr;
    CK_RV rv = im_GetKeyValue(pMechanism, &value);
    if (rv != CKR_OK)
        return rv;
    return im_SetSchedules(value->Value(), value->Length());
}

CK_RV CAESKeyObj::GetBlockSize(CK_MECHANISM_PTR /*pMechanism*/, CK_ULONG_PTR pulSize)
{
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = kAesBlock;
    return CKR_OK;
}

CK_RV CAESKeyObj::SetKey(const CK_BYTE* pKey, CK_ULONG ulLen)
{
    if (pKey == nullptr || ulLen != 16)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return im_SetSchedules(pKey, ulLen);
}

CK_RV CAESKeyObj::im_SetSchedules(const CK_BYTE* pKey, CK_ULONG ulLen)
{
    if (ulLen != 16 && ulLen != 24 && ulLen != 32)
        return CKR_KEY_SIZE_RANGE;
    unsigned int bits = static_cast<unsigned int>(ulLen * 8);
    if (mbedtls_aes_setkey_enc(&m_encCtx, pKey, bits) != 0 ||
        mbedtls_aes_setkey_dec(&m_decCtx, pKey, bits) != 0)
        return CKR_KEY_SIZE_RANGE;
    return CKR_OK;
}

void CAESKeyObj::ecb_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
{
    for (CK_ULONG off = 0; ulLen - off >= kAesBlock; off += kAesBlock)
        mbedtls_aes_crypt_ecb(&m_encCtx, MBEDTLS_AES_ENCRYPT, pIn + off, pOut + off);
}

void CAESKeyObj::ecb_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
{
    for (CK_ULONG off = 0; ulLen - off >= kAesBlock; off += kAesBlock)
        mbedtls_aes_crypt_ecb(&m_decCtx, MBEDTLS_AES_DECRYPT, pIn + off, pOut + off);
}

void CAESKeyObj::cbc_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV)
{
    if (ulLen % kAesBlock == 0)
        mbedtls_aes_crypt_cbc(&m_encCtx, MBEDTLS_AES_ENCRYPT, ulLen, pIV, pIn, pOut);
}

void CAESKeyObj::cbc_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV)
{
    if (ulLen % kAesBlock == 0)
        mbedtls_aes_crypt_cbc(&m_decCtx, MBEDTLS_AES_DECRYPT, ulLen, pIV, pIn, pOut);
}
