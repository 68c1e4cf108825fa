// The first driver's second way of writing RSA keys (MANAGE SECURITY
// ENVIRONMENT and 00 46, no caller in the library), and the slots that do
// not reach the token. Key components are never logged.
#include "aux_key_writes.h"
#include "message_logger.h"
#include "token7kauto.h"

CK_RV Token7KAuto::im_RSAWritePubKey_Aux(CK_BYTE keyIndex, const CK_BYTE* modulus,
                                         CK_ULONG modulusLen, const CK_BYTE* exponent,
                                         CK_ULONG exponentLen)
{
    CK_BYTE keyId = 0;
    if (!im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    return AuxWriteRsaPublic(*this, keyId, modulus, modulusLen, exponent, exponentLen, 0x2A, false);
}

CK_RV Token7KAuto::im_RSAWritePrvKey_Aux(CK_BYTE keyIndex, CK_ULONG modulusBits, const CK_BYTE*,
                                         const CK_BYTE*, const CK_BYTE* item1, const CK_BYTE* item2,
                                         const CK_BYTE* item3, const CK_BYTE* item4,
                                         const CK_BYTE* item5)
{
    CK_BYTE keyId = 0;
    if (!im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    return AuxWriteRsaItems(
        item1, item2, item3, item4, item5, [&](CK_BYTE item, const CK_BYTE* component) {
            return im_RSAWritePrvKey_Item(keyIndex, item, component, modulusBits / 16);
        });
}

CK_RV Token7KAuto::im_RSAWritePrvKey_Item(CK_BYTE keyIndex, CK_BYTE item, const CK_BYTE* component,
                                          CK_ULONG len)
{
    CK_BYTE keyId = 0;
    if (!im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    return AuxWriteRsaItem(*this, keyId, item, component, len, false);
}

// The engine's SM2 cipher slots run the token's SM2 commands, so that a token
// without them reports a failure rather than an untouched buffer as done.
CK_RV Token7KAuto::SM2Encrypt(CK_BYTE keyIndex, const void* required, CK_BYTE_PTR data,
                              CK_ULONG dataLen, CK_ULONG_PTR outLen)
{
    ZR_TRACE("SM2Encrypt");
    if (data == nullptr || outLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    // *outLen: the room of the data buffer, which takes the result.
    return im_SM2Encrypt(keyIndex, required, data, dataLen, data, outLen);
}

CK_RV Token7KAuto::SM2Decrypt(CK_BYTE keyIndex, CK_BYTE_PTR data, CK_ULONG dataLen,
                              CK_ULONG_PTR outLen)
{
    ZR_TRACE("SM2Decrypt");
    if (data == nullptr || outLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The plaintext is shorter than the ciphertext: it fits over it.
    CK_ULONG room = dataLen;
    CK_RV rv = im_SM2Decrypt(keyIndex, data, dataLen, data, &room);
    if (rv == CKR_OK)
        *outLen = room;
    return rv;
}

// No caller in the library uses the token's SM3.
CK_RV Token7KAuto::SM3Init()
{
    ZR_TRACE("SM3Init");
    return CKR_OK;
}

CK_RV Token7KAuto::SM3Update(const CK_BYTE*, CK_ULONG)
{
    ZR_TRACE("SM3Update");
    return CKR_OK;
}

CK_RV Token7KAuto::SM3Final(CK_BYTE_PTR, CK_ULONG)
{
    ZR_TRACE("SM3Final");
    return CKR_OK;
}
