// OpenSSL marks its RC2 functions deprecated; the object is their schedule.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "obj_rc2.h"

#include "key_registry.h"

#include <openssl/crypto.h>

// The rc2_key_st base is value-initialised, so the schedule is all zeros until UpdateInternalKey
// sets it.
CRC2KeyObj::CRC2KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId), rc2_key_st()
{
    m_strObjName = KeyTypeObjName(CKK_RC2);
}

// Only the rc2_key_st base subobject is wiped, which is the schedule built by RC2_set_key.
CRC2KeyObj::~CRC2KeyObj() { OPENSSL_cleanse(static_cast<rc2_key_st*>(this), sizeof(rc2_key_st)); }

CK_RV CRC2KeyObj::LoadDefaultTemplate() { return im_LoadSecretKeyTemplate(CKK_RC2, false); }

CK_RV CRC2KeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMechanism)
{
    const CP11ObjAttr* value = nullptr;
    CK_RV rv = im_GetKeyValue(pMechanism, &value);
    if (rv != CKR_OK)
        return rv;
    // Both RC2 mechanisms read the effective key bits from the parameter, so a missing parameter
    // is refused before any length check.
    if (pMechanism->pParameter == nullptr)
        return CKR_MECHANISM_PARAM_INVALID;
    switch (pMechanism->mechanism) {
    case CKM_RC2_ECB:
        if (pMechanism->ulParameterLen < 8)
            return CKR_MECHANISM_PARAM_INVALID;
        break;
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD:
        // The CBC forms take an exact parameter length, while ECB accepts 8 bytes or more.
        if (pMechanism->ulParameterLen != 16)
            return CKR_MECHANISM_PARAM_INVALID;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    // RC2 keys are 1 to 128 bytes; OpenSSL reads before the key when it is empty.
    if (value->Length() == 0 || value->Length() > 128)
        return CKR_KEY_SIZE_RANGE;
    const CK_BYTE* p = static_cast<const CK_BYTE*>(pMechanism->pParameter);
    // The first four parameter bytes, least significant first, form the effective bit count; bytes
    // 00 04 00 00 give 1024.
    uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                    (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    RC2_set_key(this, static_cast<int>(value->Length()), value->Value(), static_cast<int>(bits));
    return CKR_OK;
}

// RC2 works on 8-byte blocks whatever the mechanism.
CK_RV CRC2KeyObj::GetBlockSize(CK_MECHANISM_PTR /*pMechanism*/, CK_ULONG_PTR pulSize)
{
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = 8;
    return CKR_OK;
}

// The object is the schedule OpenSSL's RC2 functions run on.
CK_RV CRC2KeyObj::CipherStep(CipherMode mode, bool bEncrypt, CK_BYTE_PTR pIn, CK_BYTE_PTR pOut,
                             CK_ULONG ulLen, CK_BYTE_PTR pIV)
{
    const int enc = bEncrypt ? RC2_ENCRYPT : RC2_DECRYPT;
    if (mode == CipherMode::kEcb) {
        // Only whole 8-byte blocks are processed: with ulLen 20, blocks start at 0 and 8 and the
        // last 4 bytes are left untouched.
        for (CK_ULONG off = 0; ulLen - off >= 8; off += 8)
            RC2_ecb_encrypt(pIn + off, pOut + off, this, enc);
        return CKR_OK;
    }
    if (mode == CipherMode::kCbc) {
        // OpenSSL writes the last chaining block back into pIV, so a following call continues the
        // same chain.
        RC2_cbc_encrypt(pIn, pOut, static_cast<long>(ulLen), this, pIV, enc);
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}
