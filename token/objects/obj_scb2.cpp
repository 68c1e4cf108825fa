/*
 * Gives the SCB2 key object its cipher operations, all run by the token's driver.
 * UpdateInternalKey checks the mechanism through the shared base preparation and copies the key
 * value into the base's 16-byte buffer. CipherStep then sends each ECB or CBC step to the matching
 * driver command together with that buffer. Every operation first asks the base for the slot's
 * driver, which for a private key requires the user's login.
 */
#include "obj_scb2.h"

#include "TokenBase.h"
#include "key_registry.h"
#include "message_logger.h"
#include "zr_pkcs11_vendor.h"

#include <mbedtls/platform_util.h>

#include <cstring>

namespace {
const CK_ULONG kAlgId = 11;
}

CSCB2KeyObj::CSCB2KeyObj(CK_SLOT_ID slotId) : CTokenCipherKeyObj(slotId, KeyTypeObjName(CKK_SCB2))
{
}

CK_RV CSCB2KeyObj::LoadDefaultTemplate() { return im_LoadSecretKeyTemplate(CKK_SCB2, false); }

CK_RV CSCB2KeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMechanism)
{
    const CP11ObjAttr* value = nullptr;
    CK_RV rv = im_CheckMechanism(pMechanism, CKM_SCB2_ECB, {CKM_SCB2_ECB, CKM_SCB2_ECB_PAD},
                                 {CKM_SCB2_CBC, CKM_SCB2_CBC_PAD}, &value);
    if (rv != CKR_OK)
        return rv;
    // Only 16 or 8 bytes are taken, and any other length, say 12, is refused. The buffer starts
    // zeroed, so an 8-byte value leaves its upper half zero.
    if (value->Length() != KEY_LEN && value->Length() != KEY_LEN / 2)
        return CKR_MECHANISM_PARAM_INVALID;
    CK_BYTE key[KEY_LEN] = {0};
    std::memcpy(key, value->Value(), value->Length());
    SetKey(key);
    // The stack copy is wiped once SetKey has copied it into m_key.
    mbedtls_platform_zeroize(key, sizeof key);
    return CKR_OK;
}

CK_RV CSCB2KeyObj::im_Ecb(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BBOOL bEncrypt)
{
    CTokenBase* token = nullptr;
    CK_RV rv = im_GetToken(true, &token);
    if (rv != CKR_OK)
        return rv;
    return token->cmd_SCB2_ECB_OP(kAlgId, m_key, KEY_LEN, pIn, pOut, ulLen, bEncrypt, 1);
}

CK_RV CSCB2KeyObj::ecb_Encrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
{
    ZR_TRACE("ecb_Encrypt");
    // Encryption accepts only a nonzero multiple of 16 bytes. A length of 32 passes, while 0 or 20
    // return CKR_ARGUMENTS_BAD before the driver is reached.
    if (ulLen == 0 || ulLen % 16 != 0)
        return CKR_ARGUMENTS_BAD;
    return im_Ecb(pIn, pOut, ulLen, CK_TRUE);
}

CK_RV CSCB2KeyObj::ecb_Decrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen)
{
    ZR_TRACE("ecb_Decrypt");
    return im_Ecb(pIn, pOut, ulLen, CK_FALSE);
}

// Like the ECB operations, a private key ciphers only for the logged-in user.
CK_RV CSCB2KeyObj::cbc_Encrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen,
                               CK_BYTE_PTR pIV)
{
    ZR_TRACE("cbc_Encrypt");
    CTokenBase* token = nullptr;
    CK_RV rv = im_GetToken(true, &token);
    if (rv != CKR_OK)
        return rv;
    return token->cmd_SCB2_CBC_Encrypt(kAlgId, m_key, KEY_LEN, pIV, pIn, pOut, ulLen);
}

CK_RV CSCB2KeyObj::cbc_Decrypt(const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen,
                               CK_BYTE_PTR pIV)
{
    ZR_TRACE("cbc_Decrypt");
    CTokenBase* token = nullptr;
    CK_RV rv = im_GetToken(true, &token);
    if (rv != CKR_OK)
        return rv;
    return token->cmd_SCB2_CBC_Decrypt(kAlgId, m_key, KEY_LEN, pIV, pIn, pOut, ulLen);
}

CK_RV CSCB2KeyObj::CipherStep(CipherMode mode, bool bEncrypt, CK_BYTE_PTR pIn, CK_BYTE_PTR pOut,
                              CK_ULONG ulLen, CK_BYTE_PTR pIV)
{
    // The driver's result is returned as is, so a failing driver command fails the step.
    if (mode == CipherMode::kEcb)
        return bEncrypt ? ecb_Encrypt(pIn, pOut, ulLen) : ecb_Decrypt(pIn, pOut, ulLen);
    if (mode == CipherMode::kCbc)
        return bEncrypt ? cbc_Encrypt(pIn, pOut, ulLen, pIV) : cbc_Decrypt(pIn, pOut, ulLen, pIV);
    return CKR_MECHANISM_INVALID;
}
