/*
 * Ties the DES-family key to CKK_DES3 for its object name and default secret-key template, and
 * reports an 8-byte block for any mechanism.
 */
#include "obj_3des.h"

#include "key_registry.h"

C3DESKeyObj::C3DESKeyObj(CK_SLOT_ID slotId) : CDESFamilyKeyObj(slotId, KeyTypeObjName(CKK_DES3)) {}

CK_RV C3DESKeyObj::LoadDefaultTemplate() { return im_LoadSecretKeyTemplate(CKK_DES3, false); }

CK_RV C3DESKeyObj::GetBlockSize(CK_MECHANISM_PTR /*pMechanism*/, CK_ULONG_PTR pulSize)
{
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = 8;
    return CKR_OK;
}
