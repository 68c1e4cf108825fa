/*
 * Gives the SM4 key object its cipher operations, computed on the host. UpdateInternalKey checks
 * the mechanism and the key length, then builds two key schedules, one for encryption and one for
 * decryption. CipherStep uses those schedules for ECB blocks, or for CBC chains run block by block
 * with the IV updated in place. The contexts are set up in the constructor and released in the
 * destructor, so a cipher step uses whatever schedules the last UpdateInternalKey built.
 */
#include "obj_sm4.h"

#include <cstring>

#include "key_registry.h"
#include "zr_pkcs11_vendor.h"

namespace {
const CK_ULONG kSm4Block = 16;
}

CSM4KeyObj::CSM4KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId)
{
    m_strObjName = KeyTypeObjName(CKK_SM4);
    sm4_init(&m_encCtx);
    sm4_init(&m_decCtx);
}

CSM4KeyObj::~CSM4KeyObj()
{
    sm4_free(&m_encCtx);
    sm4_free(&m_decCtx);
}

CK_RV CSM4KeyObj::LoadDefaultTemplate() { return im_LoadSecretKeyTemplate(CKK_SM4, false); }

CK_RV CSM4KeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMechanism)
{
    if (pMechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    switch (pMechanism->mechanism) {
    case CKM_SM4_ECB:
    case CKM_SM4_ECB_PAD:
        break;
    case CKM_SM4_CBC:
    case CKM_SM4_CBC_PAD:
        // The CBC forms carry their IV as the parameter, so it must be exactly one 16-byte block;
        // ECB parameters are not checked.
        if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen != kSm4Block)
            return CKR_MECHANISM_PARAM_INVALID;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    const CP11ObjAttr* value = nullptr;
    CK_RV rv = im_GetKeyValue(pMechanism, &value);
    if (rv != CKR_OK)
        return rv;
    if (value->Length() != KEY_LEN || value->Value() == nullptr)
        return CKR_KEY_SIZE_RANGE;
    // Both schedules come from the same 16-byte value, so one object can serve either direction
    // without another key setup.
    sm4_setkey_enc(&m_encCtx, value->Value());
    sm4_setkey_dec(&m_decCtx, value->Value());
    return CKR_OK;
}

CK_RV CSM4KeyObj::GetBlockSize(CK_MECHANISM_PTR /*pMechanism*/, CK_ULONG_PTR pulSize)
{
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = kSm4Block;
    return CKR_OK;
}

void CSM4KeyObj::ecb_Encrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
{
    sm4_crypt_ecb_blocks(&m_encCtx, pIn, pOut, ulLen / kSm4Block);
}

void CSM4KeyObj::ecb_Decrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
{
    sm4_crypt_ecb_blocks(&m_decCtx, pIn, pOut, ulLen / kSm4Block);
}

void CSM4KeyObj::cbc_Encrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV)
{
    CK_BYTE block[kSm4Block];
    // With ulLen 40 the loop runs at off 0 and 16 and stops at 32, since only 8 bytes remain;
    // those 8 are neither read nor written.
    for (CK_ULONG off = 0; ulLen - off >= kSm4Block; off += kSm4Block) {
        for (CK_ULONG i = 0; i < kSm4Block; ++i)
            block[i] = pIn[off + i] ^ pIV[i];
        // The XOR goes to a stack block first and pIV is refreshed from the output afterwards, so
        // pIn and pOut may be the same buffer.
        sm4_crypt_ecb(&m_encCtx, block, pOut + off);
        memcpy(pIV, pOut + off, kSm4Block);
    }
    memset(block, 0, sizeof block);
}

void CSM4KeyObj::cbc_Decrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV)
{
    // The cipher block is kept before an in-place call overwrites it.
    CK_BYTE cipher[kSm4Block];
    for (CK_ULONG off = 0; ulLen - off >= kSm4Block; off += kSm4Block) {
        memcpy(cipher, pIn + off, kSm4Block);
        sm4_crypt_ecb(&m_decCtx, cipher, pOut + off);
        for (CK_ULONG i = 0; i < kSm4Block; ++i)
            pOut[off + i] ^= pIV[i];
        memcpy(pIV, cipher, kSm4Block);
    }
}

CK_RV CSM4KeyObj::CipherStep(CipherMode mode, bool bEncrypt, CK_BYTE_PTR pIn, CK_BYTE_PTR pOut,
                             CK_ULONG ulLen, CK_BYTE_PTR pIV)
{
    if (mode == CipherMode::kEcb) {
        if (bEncrypt)
            ecb_Encrypt(pIn, pOut, ulLen);
        else
            ecb_Decrypt(pIn, pOut, ulLen);
    } else if (mode == CipherMode::kCbc) {
        if (bEncrypt)
            cbc_Encrypt(pIn, pOut, ulLen, pIV);
        else
            cbc_Decrypt(pIn, pOut, ulLen, pIV);
    } else {
        return CKR_MECHANISM_INVALID;
    }
    return CKR_OK;
}
