/*
 * Writes RSA key material with MANAGE SECURITY ENVIRONMENT (INS 22) and PUT KEY DATA (INS 46)
 * commands, all sent plain with a long timeout. A public key takes four commands: a 6-byte
 * template with the first 64 modulus bytes, PUT KEY DATA with P1 0B for the other 192, a 4-byte
 * template, then the exponent with P1 0D. A private component takes a template and one PUT KEY
 * DATA whose P1 is the item number. Numbers arrive most significant byte first and are reversed
 * before sending. Only the first command's 6F87 may come back as CKR_TOKEN_STATUS_6F87.
 */
#include "aux_key_writes.h"

#include <utility>

#include "secure_messaging.h"
#include "status_words.h"
#include "wiped_bytes.h"

namespace {

const CK_ULONG kAuxTimeoutMs = 100000;
const CK_ULONG kAuxModulusLength = 256;  // the two write commands carry 64 + 192 bytes
const CK_ULONG kAuxModulusFirst = 64;
const CK_ULONG kAuxItemLength = 128;  // half of a 2048-bit modulus

uint16_t SetSecurityEnv(CTokenBase& token, const CK_BYTE* data, CK_ULONG len)
{
    APDU apdu(0x00, 0x22, 0x01, 0xB8, len, data, 0);
    return token.Transmit(apdu, nullptr, nullptr, nullptr, 0, SM_MODE_PLAIN, kAuxTimeoutMs);
}

uint16_t PutKeyData(CTokenBase& token, CK_BYTE p1, const CK_BYTE* data, CK_ULONG len)
{
    APDU apdu(0x00, 0x46, p1, 0x00, len, data, 0);
    return token.Transmit(apdu, nullptr, nullptr, nullptr, 0, SM_MODE_PLAIN, kAuxTimeoutMs);
}

// Used only for the first command of each write, so later refusals are always CKR_DEVICE_ERROR
// regardless of report6F87.
CK_RV FirstCommandRv(uint16_t sw, bool report6F87)
{
    if (sw == kSwOk)
        return CKR_OK;
    return sw == kSwVendor6F87 && report6F87 ? CKR_TOKEN_STATUS_6F87 : CKR_DEVICE_ERROR;
}

}  // namespace

CK_RV AuxWriteRsaPublic(CTokenBase& token, CK_BYTE keyId, const CK_BYTE* modulus,
                        CK_ULONG modulusLen, const CK_BYTE* exponent, CK_ULONG exponentLen,
                        CK_BYTE exponentUsage, bool report6F87)
{
    // The commands carry a 256-byte modulus and a 4-byte exponent field.
    if (modulus == nullptr || exponent == nullptr || modulusLen == 0 ||
        modulusLen > kAuxModulusLength || exponentLen == 0 || exponentLen > 4)
        return CKR_ARGUMENTS_BAD;
    // Bytes past the template start at zero, and the modulus is stored reversed. A modulus shorter
    // than 256 bytes therefore ends in zero high bytes: with 255 bytes, buffer[261] stays 0.
    CK_BYTE buffer[6 + kAuxModulusLength] = {0x83, 0x02, keyId, 0x2B, 0x89, 0x40};
    for (CK_ULONG i = 0; i < modulusLen; ++i)
        buffer[6 + i] = modulus[modulusLen - 1 - i];
    // The first command carries 6 + 64 = 70 bytes, the template followed by the lowest 64 modulus
    // bytes.
    CK_RV rv = FirstCommandRv(SetSecurityEnv(token, buffer, 6 + kAuxModulusFirst), report6F87);
    if (rv != CKR_OK)
        return rv;
    if (PutKeyData(token, 0x0B, buffer + 6 + kAuxModulusFirst,
                   kAuxModulusLength - kAuxModulusFirst) != kSwOk)
        return CKR_DEVICE_ERROR;
    const CK_BYTE tmpl[4] = {0x83, 0x02, keyId, exponentUsage};
    if (SetSecurityEnv(token, tmpl, sizeof tmpl) != kSwOk)
        return CKR_DEVICE_ERROR;
    CK_BYTE field[4] = {0, 0, 0, 0};
    for (CK_ULONG i = 0; i < exponentLen; ++i)
        field[i] = exponent[exponentLen - 1 - i];  // right-aligned, then reversed
    if (PutKeyData(token, 0x0D, field, exponentLen) != kSwOk)
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

CK_RV AuxWriteRsaItem(CTokenBase& token, CK_BYTE keyId, CK_BYTE item, const CK_BYTE* component,
                      CK_ULONG len, bool report6F87)
{
    // Only the components of 2048-bit keys.
    if (component == nullptr || len != kAuxItemLength)
        return CKR_ARGUMENTS_BAD;
    const CK_BYTE tmpl[4] = {0x84, 0x02, keyId, 0x23};
    CK_RV rv = FirstCommandRv(SetSecurityEnv(token, tmpl, sizeof tmpl), report6F87);
    if (rv != CKR_OK)
        return rv;
    // The component pointer is const, so the reversal works on a copy and leaves the caller's
    // bytes unchanged.
    WipedBytes reversed(component, component + len);
    // Swapping each front byte with its mirror reverses the copy; 128 bytes take 64 swaps.
    for (CK_ULONG i = 0; i < len / 2; ++i)
        std::swap(reversed[i], reversed[len - 1 - i]);
    return PutKeyData(token, item, reversed.data(), len) == kSwOk ? CKR_OK : CKR_DEVICE_ERROR;
}
