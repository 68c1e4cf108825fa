// SM4 secret key, computed on the host with the library's own SM4.
#pragma once

#include "obj_keybase.h"

#include "SM4.h"

class CSM4KeyObj : public CSecretKeyObj {
public:
    static const CK_ULONG KEY_LEN = 16;

    explicit CSM4KeyObj(CK_SLOT_ID slotId);
    ~CSM4KeyObj() override;

    CSM4KeyObj(const CSM4KeyObj&) = delete;
    CSM4KeyObj& operator=(const CSM4KeyObj&) = delete;

    CK_RV LoadDefaultTemplate() override;
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMechanism) override;
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize) override;
    CK_RV CipherStep(CipherMode mode, bool bEncrypt, CK_BYTE_PTR pIn, CK_BYTE_PTR pOut,
                     CK_ULONG ulLen, CK_BYTE_PTR pIV) override;

    // Whole blocks only; a trailing partial block is left alone. The CBC
    // forms leave the last cipher block in pIV, so that the chain continues.
    void ecb_Encrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen);
    void ecb_Decrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen);
    void cbc_Encrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV);
    void cbc_Decrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV);

private:
    sm4_context m_encCtx;
    sm4_context m_decCtx;
};
