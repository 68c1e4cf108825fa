// OpenSSL marks its RC4 functions deprecated; there is no other form of them
// without loading the legacy provider into the host program's context.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "obj_rc4.h"

#include "key_registry.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>

CRC4KeyObj::CRC4KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId)
{
    m_strObjName = KeyTypeObjName(CKK_RC4);
    memset(&m_key, 0, sizeof m_key);
}

CRC4KeyObj::~CRC4KeyObj() { OPENSSL_cleanse(&m_key, sizeof m_key); }

CK_RV CRC4KeyObj::LoadDefaultTemplate() { return im_LoadSecretKeyTemplate(CKK_RC4, false); }

CK_RV CRC4KeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMechanism)
{
    const CP11ObjAttr* value = nullptr;
    CK_RV rv = im_GetKeyValue(pMechanism, &value);
    if (rv != CKR_OK)
        return rv;
    // The key schedule cycles through the key: it cannot be empty.
    if (value->Length() == 0 || value->Length() > UINT_MAX)
        return CKR_KEY_SIZE_RANGE;
    SetKey(value->Value(), value->Length());
    return CKR_OK;
}

CK_RV CRC4KeyObj::GetBlockSize(CK_MECHANISM_PTR /*pMechanism*/, CK_ULONG_PTR pulSize)
{
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = 1;
    return CKR_OK;
}

void CRC4KeyObj::SetKey(const CK_BYTE* pKey, CK_ULONG ulLen)
{
    if (pKey == nullptr || ulLen == 0 || ulLen > UINT_MAX)
        return;
    // The schedule reads key byte i mod length for i below 256: bytes past
    // the 256th never count.
    RC4_set_key(&m_key, static_cast<int>(ulLen < 256 ? ulLen : 256), pKey);
}

CK_RV CRC4KeyObj::Crypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
{
    if (ulLen != 0)
        RC4(&m_key, ulLen, pIn, pOut);
    return CKR_OK;
}

CK_RV CRC4KeyObj::CipherStep(CipherMode mode, bool /*bEncrypt*/, CK_BYTE_PTR pIn, CK_BYTE_PTR pOut,
                             CK_ULONG ulLen, CK_BYTE_PTR /*pIV*/)
{
    return mode == CipherMode::kStream ? Crypt(pIn, pOut, ulLen) : CKR_MECHANISM_INVALID;
}
