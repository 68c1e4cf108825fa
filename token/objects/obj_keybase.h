// Key object bases: every key, the secret keys, and the DES-like ciphers
// that the drivers also use as bare engines.
#pragma once

#include "obj.h"

class CKeyObject : public CP11ObjBase {
public:
    explicit CKeyObject(CK_SLOT_ID slotId);

    virtual CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMechanism) = 0;
    virtual CK_RV GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize) = 0;
};

class CSecretKeyObj : public CKeyObject {
public:
    explicit CSecretKeyObj(CK_SLOT_ID slotId);

protected:
    // The stored template every secret-key class shares, with its key type
    // and whether it derives (generic secret) or ciphers (the others).
    CK_RV im_LoadSecretKeyTemplate(CK_KEY_TYPE keyType, bool bDerive);
    // The key material for a mechanism: CKR_ARGUMENTS_BAD without a
    // mechanism, CKR_TEMPLATE_INCOMPLETE when the object has no CKA_VALUE.
    CK_RV im_GetKeyValue(CK_MECHANISM_PTR pMechanism, const CP11ObjAttr** ppValue) const;
};

class CDESKeyInterface : public CSecretKeyObj {
public:
    explicit CDESKeyInterface(CK_SLOT_ID slotId);

    virtual void ecb_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen) = 0;
    virtual void ecb_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen) = 0;
    virtual CK_RV cbc_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV) = 0;
    virtual CK_RV cbc_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV) = 0;
};
