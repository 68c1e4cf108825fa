#include "obj_keybase.h"

CKeyObject::CKeyObject(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {}

CSecretKeyObj::CSecretKeyObj(CK_SLOT_ID slotId) : CKeyObject(slotId)
{
    CK_BBOOL bFalse = CK_FALSE;
    CK_ATTRIBUTE nonStored[] = {
        {CKA_WRAP_WITH_TRUSTED, &bFalse, sizeof(bFalse)},
        {CKA_UNWRAP_TEMPLATE, nullptr, 0},
        {CKA_WRAP_TEMPLATE, nullptr, 0},
        {CKA_CHECK_VALUE, nullptr, 0},
    };
    AddNonStoredAttrs(nonStored, sizeof(nonStored) / sizeof(nonStored[0]));
}

CK_RV CSecretKeyObj::im_LoadSecretKeyTemplate(CK_KEY_TYPE keyType, bool bDerive)
{
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL bTrue = CK_TRUE, bFalse = CK_FALSE;
    CK_BBOOL derive = bDerive ? CK_TRUE : CK_FALSE;
    CK_BBOOL crypt = bDerive ? CK_FALSE : CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_TOKEN, &bFalse, 1},
        {CKA_PRIVATE, &bTrue, 1},
        {CKA_MODIFIABLE, &bTrue, 1},
        {CKA_LABEL, nullptr, 0},
        {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
        {CKA_ID, nullptr, 0},
        {CKA_START_DATE, nullptr, 0},
        {CKA_END_DATE, nullptr, 0},
        {CKA_DERIVE, &derive, 1},
        {CKA_LOCAL, &bFalse, 1},
        {CKA_SENSITIVE, &bFalse, 1},
        {CKA_ENCRYPT, &crypt, 1},
        {CKA_DECRYPT, &crypt, 1},
        {CKA_SIGN, &bFalse, 1},
        {CKA_VERIFY, &bFalse, 1},
        {CKA_WRAP, &bFalse, 1},
        {CKA_UNWRAP, &bFalse, 1},
        {CKA_EXTRACTABLE, &bTrue, 1},
        {CKA_ALWAYS_SENSITIVE, &bFalse, 1},
        {CKA_NEVER_EXTRACTABLE, &bFalse, 1},
        {CKA_VALUE, nullptr, 0},
        {CKA_VALUE_LEN, nullptr, 0},
    };
    return AddAttrs(tmpl, sizeof(tmpl) / sizeof(tmpl[0]));
}

CK_RV CSecretKeyObj::im_GetKeyValue(CK_MECHANISM_PTR pMechanism, const CP11ObjAttr** ppValue) const
{
    if (pMechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    const CP11ObjAttr* a = FindAttr(CKA_VALUE);
    if (a == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    *ppValue = a;
    return CKR_OK;
}

CDESKeyInterface::CDESKeyInterface(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {}
