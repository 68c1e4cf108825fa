// AES secret key, computed on the host.
#pragma once

#include "obj_keybase.h"

#include <openssl/evp.h>

#include <mbedtls/aes.h>

class CAESKeyObj : public CSecretKeyObj {
public:
    explicit CAESKeyObj(CK_SLOT_ID slotId);
    ~CAESKeyObj() override;

    CAESKeyObj(const CAESKeyObj&) = delete;
    CAESKeyObj& operator=(const CAESKeyObj&) = delete;

    CK_RV LoadDefaultTemplate() override;
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMechanism) override;
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize) override;

    void ecb_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen);
    void ecb_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen);
    // Lengths that are not whole blocks are not processed. pIV is left holding
    // the last cipher block, so that the next call continues the chain.
    void cbc_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV);
    void cbc_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV);

    // AES-128 only.
    CK_RV SetKey(const CK_BYTE* pKey, CK_ULONG ulLen);

private:
    // OpenSSL's contexts, one per mode and direction (its code uses the
    // processor's AES instructions); mbed TLS's schedules when OpenSSL
    // cannot give the cipher.
    enum { kEcbEnc, kEcbDec, kCbcEnc, kCbcDec, kEvpCount };

    CK_RV im_SetSchedules(const CK_BYTE* pKey, CK_ULONG ulLen);
    bool im_SetEvpKeys(const CK_BYTE* pKey, CK_ULONG ulLen);
    void im_Ecb(int which, const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen);
    void im_Cbc(int which, const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV);

    mbedtls_aes_context m_encCtx;
    mbedtls_aes_context m_decCtx;
    EVP_CIPHER_CTX* m_evp[kEvpCount];
    bool m_bEvp = false;       // the OpenSSL contexts hold the current key
    CK_BYTE m_cbcIv[2][16];    // chaining value each CBC context holds
};
