/*
 * A generic secret key is made with derive enabled and encrypt and decrypt disabled. It has no
 * cipher, and its UpdateInternalKey only checks that a value is present.
 */
#include "obj_generalKey.h"

#include "key_registry.h"

CGenericSKObj::CGenericSKObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId)
{
    m_strObjName = KeyTypeObjName(CKK_GENERIC_SECRET);
}

CK_RV CGenericSKObj::LoadDefaultTemplate()
{
    return im_LoadSecretKeyTemplate(CKK_GENERIC_SECRET, true);
}

CK_RV CGenericSKObj::UpdateInternalKey(CK_MECHANISM_PTR pMechanism)
{
    // Unlike the cipher keys, this key takes no mechanism; a non-null one is refused.
    if (pMechanism != nullptr)
        return CKR_ARGUMENTS_BAD;
    return FindAttr(CKA_VALUE) != nullptr ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}

CK_RV CGenericSKObj::GetBlockSize(CK_MECHANISM_PTR /*pMechanism*/, CK_ULONG_PTR /*pulSize*/)
{
    // A key without a cipher has no block size.
    return CKR_GENERAL_ERROR;
}
