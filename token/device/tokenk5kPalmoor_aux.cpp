// The second driver's second way of writing RSA keys (MANAGE SECURITY
// ENVIRONMENT and 00 46, no caller in the library) and its reserved slots.
// Key components are never logged.
#include "aux_key_writes.h"
#include "message_logger.h"
#include "tokenk5kPalmoor.h"

CK_RV CTokenk5kKPWD::im_RSAWritePubKey_Aux(CK_BYTE keyIndex, const CK_BYTE* modulus,
                                           CK_ULONG modulusLen, const CK_BYTE* exponent,
                                           CK_ULONG exponentLen)
{
    CK_BYTE keyId = 0;
    // A key index must be within GetMaxKeyIndex(0) and have an entry for im_KeyId, which gives the
    // key id sent to the token.
    if (keyIndex > GetMaxKeyIndex(0) || !im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    return AuxWriteRsaPublic(*this, keyId, modulus, modulusLen, exponent, exponentLen, 0x2B, true);
}

CK_RV CTokenk5kKPWD::im_RSAWritePrvKey_Aux(CK_BYTE keyIndex, CK_ULONG modulusBits, const CK_BYTE*,
                                           const CK_BYTE*, const CK_BYTE* item1,
                                           const CK_BYTE* item2, const CK_BYTE* item3,
                                           const CK_BYTE* item4, const CK_BYTE* item5)
{
    // Only the upper bound is checked here; the key id lookup happens per item in
    // im_RSAWritePrvKey_Item. The two unnamed component pointers are ignored.
    if (keyIndex > GetMaxKeyIndex(0))
        return CKR_ARGUMENTS_BAD;
    return AuxWriteRsaItems(
        item1, item2, item3, item4, item5, [&](CK_BYTE item, const CK_BYTE* component) {
            // Each private item is given half the modulus in bytes: 2048 bits / 16 = 128 bytes.
            return im_RSAWritePrvKey_Item(keyIndex, item, component, modulusBits / 16);
        });
}

CK_RV CTokenk5kKPWD::im_RSAWritePrvKey_Item(CK_BYTE keyIndex, CK_BYTE item,
                                            const CK_BYTE* component, CK_ULONG len)
{
    CK_BYTE keyId = 0;
    if (keyIndex > GetMaxKeyIndex(0) || !im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    return AuxWriteRsaItem(*this, keyId, item, component, len, true);
}
