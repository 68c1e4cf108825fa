/*
 * The single-DES key takes its name and secret-key template from shared helpers and reports the
 * block size of each DES mechanism it handles.
 */
#include "obj_des.h"

#include "key_registry.h"

CDESKeyObj::CDESKeyObj(CK_SLOT_ID slotId) : CDESFamilyKeyObj(slotId, KeyTypeObjName(CKK_DES)) {}

CK_RV CDESKeyObj::LoadDefaultTemplate() { return im_LoadSecretKeyTemplate(CKK_DES, false); }

CK_RV CDESKeyObj::GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize)
{
    if (pMechanism == nullptr || pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    // ECB and CBC work on 8-byte blocks; the OFB and CFB modes act as byte streams, so they report
    // 1. Any other mechanism is invalid for this key.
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
