// RC2 secret key. The object is itself OpenSSL's RC2 key schedule, on which
// the engine runs OpenSSL's RC2 ECB and CBC functions.
#pragma once

#include "obj_keybase.h"

#include <openssl/rc2.h>

class CRC2KeyObj : public CSecretKeyObj, public rc2_key_st {
public:
    explicit CRC2KeyObj(CK_SLOT_ID slotId);
    ~CRC2KeyObj() override;

    CK_RV LoadDefaultTemplate() override;
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMechanism) override;
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize) override;
    CK_RV CipherStep(CipherMode mode, bool bEncrypt, CK_BYTE_PTR pIn, CK_BYTE_PTR pOut,
                     CK_ULONG ulLen, CK_BYTE_PTR pIV) override;
};
