// The second way of writing RSA keys that both token families offer: MANAGE
// SECURITY ENVIRONMENT (00 22 01 B8) followed by PUT KEY DATA (00 46), the
// numbers least significant byte first. Nothing in the library calls it.
#pragma once

#include "TokenBase.h"

// The modulus (at most 256 bytes, sent as 64 + 192) and the exponent (at most
// 4 bytes) of the key keyId; the second environment names the key with
// exponentUsage. With report6F87 a first command answered 6F87 gives
// CKR_TOKEN_STATUS_6F87; every other refusal CKR_DEVICE_ERROR.
CK_RV AuxWriteRsaPublic(CTokenBase& token, CK_BYTE keyId, const CK_BYTE* modulus,
                        CK_ULONG modulusLen, const CK_BYTE* exponent, CK_ULONG exponentLen,
                        CK_BYTE exponentUsage, bool report6F87);

// One 128-byte private component (item 1 to 5) of a 2048-bit key.
CK_RV AuxWriteRsaItem(CTokenBase& token, CK_BYTE keyId, CK_BYTE item, const CK_BYTE* component,
                      CK_ULONG len, bool report6F87);

// The five private components of a key as items 1 to 5, in order, each through
// writeItem(item, component); the first refusal stops the writes.
template <class WriteItem>
CK_RV AuxWriteRsaItems(const CK_BYTE* item1, const CK_BYTE* item2, const CK_BYTE* item3,
                       const CK_BYTE* item4, const CK_BYTE* item5, WriteItem writeItem)
{
    const CK_BYTE* items[5] = {item1, item2, item3, item4, item5};
    for (CK_BYTE t = 1; t <= 5; ++t) {
        CK_RV rv = writeItem(t, items[t - 1]);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}
