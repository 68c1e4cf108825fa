/*
 * Gives the SSF33 key object its cipher operations, all run by the token's driver.
 * UpdateInternalKey checks the mechanism through the shared base preparation and stores the key
 * value, which must be exactly 16 bytes. CipherStep passes each ECB or CBC step, with that key, to
 * the matching driver command. Every step first fetches the driver and, for a private key,
 * requires the user's login.
 */
#include "obj_ssf33.h"

#include "TokenBase.h"
#include "key_registry.h"
#include "message_logger.h"
#include "zr_pkcs11_vendor.h"

namespace {
const CK_ULONG kAlgId = 10;
}

CSSF33KeyObj::CSSF33KeyObj(CK_SLOT_ID slotId)
    : CTokenCipherKeyObj(slotId, KeyTypeObjName(CKK_SSF33))
{
}

CK_RV CSSF33KeyObj::LoadDefaultTemplate() { return im_LoadSecretKeyTemplate(CKK_SSF33, false); }

CK_RV CSSF33KeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMechanism)
{
    const CP11ObjAttr* value = nullptr;
    // Only plain ECB is accepted without an IV, and the CBC forms need a 16-byte parameter. For
    // any of them, the token must offer SSF33 ECB in hardware.
    CK_RV rv = im_CheckMechanism(pMechanism, CKM_SSF33_ECB, {CKM_SSF33_ECB},
                                 {CKM_SSF33_CBC, CKM_SSF33_CBC_PAD}, &value);
    if (rv != CKR_OK)
        return rv;
    // Unlike SCB2, no shorter value is padded: anything but 16 bytes is refused.
    if (value->Length() != KEY_LEN)
        return CKR_KEY_SIZE_RANGE;
    SetKey(value->Value());
    return CKR_OK;
}

CK_RV CSSF33KeyObj::im_Ecb(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BBOOL bEncrypt)
{
    CTokenBase* token = nullptr;
    CK_RV rv = im_GetToken(true, &token);
    if (rv != CKR_OK)
        return rv;
    return token->cmd_SSF33_ECB_OP(kAlgId, m_key, KEY_LEN, pIn, pOut, ulLen, bEncrypt, 1);
}

CK_RV CSSF33KeyObj::ecb_Encrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
{
    ZR_TRACE("ecb_Encrypt");
    return im_Ecb(pIn, pOut, ulLen, CK_TRUE);
}

CK_RV CSSF33KeyObj::ecb_Decrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
{
    ZR_TRACE("ecb_Decrypt");
    return im_Ecb(pIn, pOut, ulLen, CK_FALSE);
}

CK_RV CSSF33KeyObj::cbc_Encrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen,
                                CK_BYTE_PTR pIV)
{
    CTokenBase* token = nullptr;
    CK_RV rv = im_GetToken(true, &token);
    if (rv != CKR_OK)
        return rv;
    return token->cmd_SSF33_CBC_Encrypt(kAlgId, m_key, KEY_LEN, pIV, pIn, pOut, ulLen);
}

CK_RV CSSF33KeyObj::cbc_Decrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen,
                                CK_BYTE_PTR pIV)
{
    CTokenBase* token = nullptr;
    CK_RV rv = im_GetToken(true, &token);
    if (rv != CKR_OK)
        return rv;
    return token->cmd_SSF33_CBC_Decrypt(kAlgId, m_key, KEY_LEN, pIV, pIn, pOut, ulLen);
}

CK_RV CSSF33KeyObj::CipherStep(CipherMode mode, bool bEncrypt, CK_BYTE_PTR pIn, CK_BYTE_PTR pOut,
                               CK_ULONG ulLen, CK_BYTE_PTR pIV)
{
    // Modes other than ECB and CBC give CKR_MECHANISM_INVALID without reaching the token.
    if (mode == CipherMode::kEcb)
        return bEncrypt ? ecb_Encrypt(pIn, pOut, ulLen) : ecb_Decrypt(pIn, pOut, ulLen);
    if (mode == CipherMode::kCbc)
        return bEncrypt ? cbc_Encrypt(pIn, pOut, ulLen, pIV) : cbc_Decrypt(pIn, pOut, ulLen, pIV);
    return CKR_MECHANISM_INVALID;
}
