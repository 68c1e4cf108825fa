// RC4 secret key, computed on the host; the key stream continues across calls.
#pragma once

#include "obj_keybase.h"

#include <openssl/rc4.h>

class CRC4KeyObj : public CSecretKeyObj {
public:
    explicit CRC4KeyObj(CK_SLOT_ID slotId);
    ~CRC4KeyObj() override;

    CRC4KeyObj(const CRC4KeyObj&) = delete;
    CRC4KeyObj& operator=(const CRC4KeyObj&) = delete;

    CK_RV LoadDefaultTemplate() override;
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMechanism) override;
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize) override;
    CK_RV CipherStep(CipherMode mode, bool bEncrypt, CK_BYTE_PTR pIn, CK_BYTE_PTR pOut,
                     CK_ULONG ulLen, CK_BYTE_PTR pIV) override;

    CK_RV Crypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen);
    void SetKey(const CK_BYTE* pKey, CK_ULONG ulLen);

private:
    // OpenSSL's RC4 state (its code is the processor-tuned one).
    RC4_KEY m_key;
};
