// AES secret key, computed on the host.
#pragma once

#include "obj_keybase.h"

#include <mbedtls/aes.h>

class CAESKeyObj : public CSecretKeyObj {
public:
    explicit CAESKeyObj(CK_SLOT_ID slotId);
    ~CAESKeyObj() override;

    CK_RV LoadDefaultTemplate() override;
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMechanism) override;
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize) override;

    void ecb_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen);
    void ecb_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen);
    // Lengths that are not whole blocks are not processed.
    void cbc_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV);
    void cbc_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV);

    // AES-128 only.
    CK_RV SetKey(const CK_BYTE* pKey, CK_ULONG ulLen);

private:
    CK_RV im_SetSchedules(const CK_BYTE* pKey, CK_ULONG ulLen);

    mbedtls_aes_context m_encCtx;
    mbedtls_aes_context m_decCtx;
};
