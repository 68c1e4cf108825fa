// SCB2 secret key, computed on the token (algorithm id 11).
#pragma once

#include "obj_tokenkey.h"

class CSCB2KeyObj : public CTokenCipherKeyObj {
public:
    explicit CSCB2KeyObj(CK_SLOT_ID slotId);

    CK_RV LoadDefaultTemplate() override;
    // An 8-byte value is used as that value followed by 8 zero bytes.
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMechanism) override;
    CK_RV CipherStep(CipherMode mode, bool bEncrypt, CK_BYTE_PTR pIn, CK_BYTE_PTR pOut,
                     CK_ULONG ulLen, CK_BYTE_PTR pIV) override;

    CK_RV ecb_Encrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen);
    CK_RV ecb_Decrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen);
    // The driver advances the IV to the last cipher block.
    CK_RV cbc_Encrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV);
    CK_RV cbc_Decrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV);

private:
    CK_RV im_Ecb(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BBOOL bEncrypt);
};
