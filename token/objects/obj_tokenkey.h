// Secret keys of the block ciphers only the token computes (SSF33, SCB2): the
// object keeps the 16-byte key and hands it with the data to the slot's driver
// for every operation; the token does not keep it.
#pragma once

#include "obj_keybase.h"

#include <initializer_list>

class CTokenBase;

class CTokenCipherKeyObj : public CSecretKeyObj {
public:
    static const CK_ULONG KEY_LEN = 16;

    ~CTokenCipherKeyObj() override;

    CK_RV GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize) override;
    // Copies KEY_LEN bytes into the key buffer.
    void SetKey(const CK_BYTE* pKey);

protected:
    CTokenCipherKeyObj(CK_SLOT_ID slotId, const char* name);

    // The driver of the object's slot; CKR_DEVICE_REMOVED when the slot or
    // its driver is gone. With bCheckLogin, a private key needs the user.
    CK_RV im_GetToken(bool bCheckLogin, CTokenBase** ppToken) const;
    // The common preparation: the token must run the cipher (its ECB
    // mechanism in hardware), the mechanism must be one of the plain ones or
    // one of the IV ones with a 16-byte IV, and the key must have a value.
    CK_RV im_CheckMechanism(CK_MECHANISM_PTR pMechanism, CK_MECHANISM_TYPE hwEcb,
                            std::initializer_list<CK_MECHANISM_TYPE> plain,
                            std::initializer_list<CK_MECHANISM_TYPE> withIv,
                            const CP11ObjAttr** ppValue);

    CK_BYTE m_key[KEY_LEN];
};
