// Generic secret key: key material for derivation, no cipher of its own.
#pragma once

#include "obj_keybase.h"

class CGenericSKObj : public CSecretKeyObj {
public:
    explicit CGenericSKObj(CK_SLOT_ID slotId);

    CK_RV LoadDefaultTemplate() override;
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMechanism) override;
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize) override;
};
