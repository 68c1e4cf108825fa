// Three-key triple-DES secret key, computed on the host; the drivers also use
// it as a bare triple-DES engine through SetKey (24-byte key).
#pragma once

#include "obj_des.h"

struct Des3Cipher {
    typedef mbedtls_des3_context Context;
    enum : CK_ULONG { KEY_LEN = 3 * MBEDTLS_DES_KEY_SIZE };
    static void Init(Context* c) { mbedtls_des3_init(c); }
    static void Free(Context* c) { mbedtls_des3_free(c); }
    static void SetKeys(Context* enc, Context* dec, const CK_BYTE* key)
    {
        mbedtls_des3_set3key_enc(enc, key);
        mbedtls_des3_set3key_dec(dec, key);
    }
    static void Ecb(Context* c, const CK_BYTE* in, CK_BYTE* out)
    {
        mbedtls_des3_crypt_ecb(c, in, out);
    }
    static void Cbc(Context* c, int mode, CK_ULONG len, CK_BYTE* iv, const CK_BYTE* in,
                    CK_BYTE* out)
    {
        mbedtls_des3_crypt_cbc(c, mode, len, iv, in, out);
    }
};

class C3DESKeyObj : public CDESFamilyKeyObj<Des3Cipher> {
public:
    explicit C3DESKeyObj(CK_SLOT_ID slotId);

    CK_RV LoadDefaultTemplate() override;
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize) override;
};
