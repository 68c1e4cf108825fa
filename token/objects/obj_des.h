// Single-DES secret key, computed on the host; the drivers also use it as a
// bare DES engine through SetKey. Triple DES (obj_3des) shares the code.
#pragma once

#include "obj_keybase.h"

#include <mbedtls/des.h>

// DES and triple DES differ only in their key schedules; Cipher names the
// library calls of one of them.
template <class Cipher>
class CDESFamilyKeyObj : public CDESKeyInterface {
public:
    // Both schedules belong to the object and are freed here, matching the Init calls in the
    // constructor.
    ~CDESFamilyKeyObj() override
    {
        Cipher::Free(&m_encCtx);
        Cipher::Free(&m_decCtx);
    }

    // The value must have exactly Cipher::KEY_LEN bytes, 8 for single DES, before both schedules
    // are rebuilt. A null mechanism or a missing value fails in im_GetKeyValue first.
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMechanism) override
    {
        const CP11ObjAttr* value = nullptr;
        CK_RV rv = im_GetKeyValue(pMechanism, &value);
        if (rv != CKR_OK)
            return rv;
        if (value->Length() != Cipher::KEY_LEN)
            return CKR_KEY_SIZE_RANGE;
        SetKey(value->Value());
        return CKR_OK;
    }

    void ecb_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen) override
    {
        // Only whole 8-byte blocks are processed, and the test is written as ulLen - off so that
        // off + 8 cannot wrap. For example, 20 bytes give blocks at 0 and 8, and the last 4 output
        // bytes are not written.
        for (CK_ULONG off = 0; ulLen - off >= 8; off += 8)
            Cipher::Ecb(&m_encCtx, pIn + off, pOut + off);
    }

    void ecb_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen) override
    {
        for (CK_ULONG off = 0; ulLen - off >= 8; off += 8)
            Cipher::Ecb(&m_decCtx, pIn + off, pOut + off);
    }

    CK_RV cbc_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV) override
    {
        // CBC takes whole blocks only. mbed TLS updates pIV in place, so a following call with the
        // same IV buffer continues the chain.
        if (ulLen % 8 != 0)
            return CKR_DATA_LEN_RANGE;
        Cipher::Cbc(&m_encCtx, MBEDTLS_DES_ENCRYPT, ulLen, pIV, pIn, pOut);
        return CKR_OK;
    }

    CK_RV cbc_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV) override
    {
        if (ulLen % 8 != 0)
            return CKR_DATA_LEN_RANGE;
        Cipher::Cbc(&m_decCtx, MBEDTLS_DES_DECRYPT, ulLen, pIV, pIn, pOut);
        return CKR_OK;
    }

    CK_RV CipherStep(CipherMode mode, bool bEncrypt, CK_BYTE_PTR pIn, CK_BYTE_PTR pOut,
                     CK_ULONG ulLen, CK_BYTE_PTR pIV) override
    {
        // Only ECB and CBC are handled here; other modes are refused.
        switch (mode) {
        case CipherMode::kEcb:
            if (bEncrypt)
                ecb_Encrypt(pIn, pOut, ulLen);
            else
                ecb_Decrypt(pIn, pOut, ulLen);
            return CKR_OK;
        case CipherMode::kCbc:
            return bEncrypt ? cbc_Encrypt(pIn, pOut, ulLen, pIV)
                            : cbc_Decrypt(pIn, pOut, ulLen, pIV);
        default:
            return CKR_MECHANISM_INVALID;
        }
    }

    // Builds both schedules from a raw key of Cipher::KEY_LEN bytes.
    void SetKey(const CK_BYTE* pKey) { Cipher::SetKeys(&m_encCtx, &m_decCtx, pKey); }

protected:
    // Protected, so only concrete key classes such as CDESKeyObj build it. Both contexts are
    // initialised before any key is set.
    CDESFamilyKeyObj(CK_SLOT_ID slotId, const char* name) : CDESKeyInterface(slotId)
    {
        m_strObjName = name;
        Cipher::Init(&m_encCtx);
        Cipher::Init(&m_decCtx);
    }

private:
    typename Cipher::Context m_encCtx;
    typename Cipher::Context m_decCtx;
};

// Maps the template's calls onto mbed TLS single DES.
struct DesCipher {
    typedef mbedtls_des_context Context;
    // MBEDTLS_DES_KEY_SIZE is 8 bytes, parity bits included.
    enum : CK_ULONG { KEY_LEN = MBEDTLS_DES_KEY_SIZE };
    static void Init(Context* c) { mbedtls_des_init(c); }
    static void Free(Context* c) { mbedtls_des_free(c); }
    // mbed TLS keeps separate encryption and decryption schedules, which is why the object holds
    // two contexts.
    static void SetKeys(Context* enc, Context* dec, const CK_BYTE* key)
    {
        mbedtls_des_setkey_enc(enc, key);
        mbedtls_des_setkey_dec(dec, key);
    }
    static void Ecb(Context* c, const CK_BYTE* in, CK_BYTE* out)
    {
        mbedtls_des_crypt_ecb(c, in, out);
    }
    static void Cbc(Context* c, int mode, CK_ULONG len, CK_BYTE* iv, const CK_BYTE* in,
                    CK_BYTE* out)
    {
        mbedtls_des_crypt_cbc(c, mode, len, iv, in, out);
    }
};

class CDESKeyObj : public CDESFamilyKeyObj<DesCipher> {
public:
    explicit CDESKeyObj(CK_SLOT_ID slotId);

    CK_RV LoadDefaultTemplate() override;
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize) override;
};
