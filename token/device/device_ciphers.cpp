/*
 * Shared helpers for the SSF33 and SCB2 ciphers: entry checks, joining the key to the data for
 * cmdSymCipher, a one-byte probe, mapping a key kind to its import usage, and SSF33 encryption in
 * pieces under a key held by the token. Token commands go through PlainTransmit with a 100000 ms
 * timeout, and each status word is mapped to a CK_RV.
 */
#include "device_ciphers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "secure_messaging.h"
#include "status_words.h"
#include "wiped_bytes.h"

namespace {

const CK_ULONG kCipherTimeoutMs = 100000;
const CK_ULONG kTokenKeyPiece = 4080;
const CK_ULONG kProbeRoom = 256;
const CK_BYTE kIndexKeyInCommand = 0xFF;  // P1 names no key of the token
const CK_ULONG kSsf33KeyKind = 10;
const CK_ULONG kScb2KeyKind = 11;

const PlainSender<kCipherTimeoutMs> PlainTransmit;

}  // namespace

CK_RV CheckCipherArgs(const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* in, const CK_BYTE* out,
                      CK_ULONG len)
{
    if (key == nullptr || in == nullptr || out == nullptr || keyLen < kDeviceCipherBlock)
        return CKR_ARGUMENTS_BAD;
    // Pointers and key length are checked before the data length, so a null pointer with a bad
    // length gives CKR_ARGUMENTS_BAD. A len of 0 passes.
    return len % kDeviceCipherBlock != 0 ? CKR_DATA_LEN_RANGE : CKR_OK;
}

CK_RV JoinKeyAndCipher(CTokenBase& token, CK_MECHANISM_TYPE mechanism, const CK_BYTE* key,
                       CK_ULONG keyLen, const CK_BYTE* data, CK_BYTE_PTR out, CK_ULONG dataLen,
                       CK_BBOOL encrypt)
{
    // Null data is accepted only with dataLen 0; joined then holds just the 16 key bytes.
    if (key == nullptr || keyLen < kDeviceCipherBlock || (data == nullptr && dataLen != 0))
        return CKR_ARGUMENTS_BAD;
    // The token takes 16 key bytes: a longer key's tail must not pass for data.
    WipedBytes joined;
    // resize may throw; the exception is turned into CKR_HOST_MEMORY so it does not cross the
    // PKCS#11 boundary.
    try {
        joined.resize(kDeviceCipherBlock + dataLen);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    memcpy(joined.data(), key, kDeviceCipherBlock);
    if (dataLen != 0)
        memcpy(joined.data() + kDeviceCipherBlock, data, dataLen);
    return token.cmdSymCipher(kIndexKeyInCommand, mechanism, joined.data(), out, joined.size(),
                              encrypt);
}

CK_RV ProbeCipher(CTokenBase& token, CK_BYTE ins)
{
    APDU apdu(0x00, ins, 0x00, 0x00, 0, nullptr, 1);
    // The room is larger than the one byte asked for, so a longer answer arrives intact and then
    // fails the got == 1 test.
    CK_BYTE answer[kProbeRoom];
    CK_ULONG got = sizeof answer;
    uint16_t sw = PlainTransmit(token, apdu, answer, &got);
    if (sw == kSwVendor6F87)
        return CKR_TOKEN_STATUS_6F87;
    if (sw == CTokenBase::kSwExchangeFailed)
        return CKR_DEVICE_ERROR;
    return sw == kSwOk && got == 1 && answer[0] == 0x00 ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}

CK_RV SymKeyUsage(CK_ULONG kind, const CK_BYTE* key, CK_ULONG keyLen, CK_BYTE* usage)
{
    // Range first: kind 0 or 17 gives CKR_ARGUMENTS_BAD, kind 12 gives CKR_MECHANISM_INVALID. The
    // size test comes before the null test, so a null key of the wrong length gives
    // CKR_KEY_SIZE_RANGE.
    if (kind == 0 || kind > 16)
        return CKR_ARGUMENTS_BAD;
    if (kind == kSsf33KeyKind)
        *usage = 0x30;
    else if (kind == kScb2KeyKind)
        *usage = 0x32;
    else
        return CKR_MECHANISM_INVALID;
    if (keyLen != kDeviceCipherBlock)
        return CKR_KEY_SIZE_RANGE;
    return key == nullptr ? CKR_ARGUMENTS_BAD : CKR_OK;
}

CK_RV TokenKeySsf33Encrypt(CTokenBase& token, CK_ULONG index, const CK_BYTE* in, CK_BYTE_PTR out,
                           CK_ULONG len)
{
    if (in == nullptr || len == 0 || len % kDeviceCipherBlock != 0)
        return CKR_ARGUMENTS_BAD;
    // For example, index 2 gives P1 9.
    const CK_BYTE p1 = static_cast<CK_BYTE>(index * 4 + 1);
    WipedBytes answer(kTokenKeyPiece);
    for (CK_ULONG done = 0; done < len;) {
        // For example, 8192 bytes go as pieces of 4080, 4080 and 32, with P2 (the block count)
        // 255, 255 and 2.
        const CK_ULONG piece = std::min(kTokenKeyPiece, len - done);
        APDU apdu(0x00, 0x40, p1, static_cast<CK_BYTE>(piece / kDeviceCipherBlock), piece,
                  in + done, piece);
        CK_ULONG got = piece;
        uint16_t sw = PlainTransmit(token, apdu, answer.data(), &got);
        // The command's copy of the plaintext is wiped after each exchange, whatever the status.
        mbedtls_platform_zeroize(apdu.data.data(), apdu.data.size());
        if (sw == kSwVendor6F87)
            return CKR_TOKEN_STATUS_6F87;
        if (sw == kSwKeyNotPermitted)
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        if (sw != kSwOk || got != piece)
            return CKR_DEVICE_ERROR;
        // With out null the token still enciphers, and the result is dropped.
        if (out != nullptr)
            memcpy(out + done, answer.data(), piece);
        done += piece;
    }
    return CKR_OK;
}
