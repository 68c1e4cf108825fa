// AES secret key, computed on the host.
#pragma once

#include "obj_keybase.h"

#include <openssl/evp.h>

#include <climits>

#include <mbedtls/aes.h>

// OpenSSL's AES cipher of that key length (16, 24 or 32 bytes), ECB or CBC,
// all fetched at the first call; null when the providers in use offer none.
const EVP_CIPHER* HostAesCipher(CK_ULONG keyLen, bool cbc);

class CAESKeyObj : public CSecretKeyObj {
public:
    explicit CAESKeyObj(CK_SLOT_ID slotId);
    ~CAESKeyObj() override;

    CAESKeyObj(const CAESKeyObj&) = delete;
    CAESKeyObj& operator=(const CAESKeyObj&) = delete;

    CK_RV LoadDefaultTemplate() override;
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMechanism) override;
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize) override;
    CK_RV CipherStep(CipherMode mode, bool bEncrypt, CK_BYTE_PTR pIn, CK_BYTE_PTR pOut,
                     CK_ULONG ulLen, CK_BYTE_PTR pIV) override;

    // Whole blocks only; a trailing partial block is left alone.
    void ecb_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
    {
        im_Ecb(true, pIn, pOut, ulLen);
    }
    void ecb_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
    {
        im_Ecb(false, pIn, pOut, ulLen);
    }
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
    // Kept inline: for short inputs the call costs as much as the cipher.
    // EVP takes an int length: anything longer goes to the fallback.
    void im_Ecb(bool encrypt, const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
    {
        const CK_ULONG whole = ulLen / 16 * 16;
        int outLen = 0;
        EVP_CIPHER_CTX* ctx = m_evp[encrypt ? kEcbEnc : kEcbDec];
        if (!m_bEvp || whole > static_cast<CK_ULONG>(INT_MAX) ||
            (encrypt ? EVP_EncryptUpdate(ctx, pOut, &outLen, pIn, static_cast<int>(whole))
                     : EVP_DecryptUpdate(ctx, pOut, &outLen, pIn, static_cast<int>(whole))) != 1)
            im_EcbFallback(encrypt, pIn, pOut, whole);
    }
    void im_EcbFallback(bool encrypt, const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG whole);
    void im_Cbc(int which, const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV);

    mbedtls_aes_context m_encCtx;
    mbedtls_aes_context m_decCtx;
    EVP_CIPHER_CTX* m_evp[kEvpCount];
    bool m_bEvp = false;     // the OpenSSL contexts hold the current key
    CK_BYTE m_cbcIv[2][16];  // chaining value each CBC context holds
};
