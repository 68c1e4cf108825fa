// Single-DES secret key, computed on the host; the drivers also use it as a
// bare DES engine through SetKey.
#pragma once

#include "obj_keybase.h"

#include <mbedtls/des.h>

class CDESKeyObj : public CDESKeyInterface {
public:
    explicit CDESKeyObj(CK_SLOT_ID slotId);
    ~CDESKeyObj() override;

    CK_RV LoadDefaultTemplate() override;
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMechanism) override;
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize) override;

    void ecb_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen) override;
    void ecb_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen) override;
    CK_RV cbc_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV) override;
    CK_RV cbc_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV) override;

    // Builds both schedules from an 8-byte key.
    void SetKey(const CK_BYTE* pKey);

private:
    mbedtls_des_context m_encCtx;
    mbedtls_des_context m_decCtx;
};
