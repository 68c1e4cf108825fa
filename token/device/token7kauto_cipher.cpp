// The first driver's SSF33 and SCB2 ciphers: only the token computes them, so
// the key travels in front of the data in a vendor command, cut into pieces
// of at most 4080 bytes (the 16-byte key and 254 blocks). The driver chains
// the CBC pieces itself. Keys and data are never logged.
#include <algorithm>
#include <cstring>
#include <new>

#include "device_ciphers.h"
#include "message_logger.h"
#include "secure_messaging.h"
#include "status_words.h"
#include "token7kauto.h"
#include "wiped_bytes.h"

namespace {

const CK_ULONG kCipherTimeoutMs = 100000;
const CK_ULONG kBlock = 16;        // block and key length of both ciphers
const CK_ULONG kPieceData = 4064;  // data bytes of a full piece
const CK_ULONG kPieceRoom = 4128;  // command and answer buffers

const PlainSender<kCipherTimeoutMs> PlainTransmit;

void XorBlock(CK_BYTE* target, const CK_BYTE* mask)
{
    for (CK_ULONG i = 0; i < kBlock; ++i)
        target[i] ^= mask[i];
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points

CK_RV Token7KAuto::cmd_SCB2_ECB_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                   const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len,
                                   CK_BBOOL encrypt, CK_ULONG)
{
    return im_CheckedCipher(CKM_SCB2_ECB, index, key, keyLen, in, out, len, encrypt);
}

// ---------------------------------------------------------------------------
// CBC: the driver applies the IV and chains the pieces

CK_RV Token7KAuto::im_CbcEncrypt(bool ssf33, CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                 CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len)
{
    CK_RV rv = CheckCipherArgs(key, keyLen, in, out, len);
    if (rv == CKR_OK && iv == nullptr)
        rv = CKR_ARGUMENTS_BAD;
    // Without a block there is nothing to chain and the IV stays.
    if (rv != CKR_OK || len == 0)
        return rv;
    // The IV goes into a copy: the caller's input stays as it was.
    WipedBytes first(in, in + kBlock);
    XorBlock(first.data(), iv);
    WipedBytes data;
    try {
        data.assign(in, in + len);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    memcpy(data.data(), first.data(), kBlock);
    rv = ssf33 ? cmd_SSF33_CBC_OP(index, key, keyLen, data.data(), out, len, TRUE)
               : cmd_SCB2_CBC_OP(index, key, keyLen, data.data(), out, len, TRUE);
    if (rv == CKR_OK)
        memcpy(iv, out + len - kBlock, kBlock);
    return rv;
}

CK_RV Token7KAuto::im_CbcDecrypt(bool ssf33, CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                 CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len)
{
    CK_RV rv = CheckCipherArgs(key, keyLen, in, out, len);
    if (rv == CKR_OK && iv == nullptr)
        rv = CKR_ARGUMENTS_BAD;
    if (rv != CKR_OK || len == 0)
        return rv;
    // Kept before the output may overwrite an input in the same buffer.
    CK_BYTE lastCipher[kBlock];
    memcpy(lastCipher, in + len - kBlock, kBlock);
    rv = ssf33 ? cmd_SSF33_CBC_OP(index, key, keyLen, in, out, len, FALSE)
               : cmd_SCB2_CBC_OP(index, key, keyLen, in, out, len, FALSE);
    if (rv != CKR_OK)
        return rv;
    XorBlock(out, iv);
    memcpy(iv, lastCipher, kBlock);
    return CKR_OK;
}

CK_RV Token7KAuto::cmd_SSF33_CBC_Encrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                         CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out,
                                         CK_ULONG len)
{
    return im_CbcEncrypt(true, index, key, keyLen, iv, in, out, len);
}

CK_RV Token7KAuto::cmd_SSF33_CBC_Decrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                         CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out,
                                         CK_ULONG len)
{
    return im_CbcDecrypt(true, index, key, keyLen, iv, in, out, len);
}

CK_RV Token7KAuto::cmd_SCB2_CBC_Encrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                        CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out,
                                        CK_ULONG len)
{
    return im_CbcEncrypt(false, index, key, keyLen, iv, in, out, len);
}

CK_RV Token7KAuto::cmd_SCB2_CBC_Decrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                        CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out,
                                        CK_ULONG len)
{
    return im_CbcDecrypt(false, index, key, keyLen, iv, in, out, len);
}

// ---------------------------------------------------------------------------
// The token operation

CK_RV Token7KAuto::cmdSymCipher(CK_ULONG index, CK_MECHANISM_TYPE mechanism,
                                const CK_BYTE* keyAndData, CK_BYTE_PTR out, CK_ULONG len,
                                CK_BBOOL encrypt)
{
    if (m_mechanisms.find(mechanism) == m_mechanisms.end())
        return CKR_MECHANISM_INVALID;
    CK_BYTE cla = 0x00, ins = 0x40;
    bool chained = false;
    switch (mechanism) {
    case CKM_SSF33_CBC:
        cla = 0xC0;
        ins = 0x40;
        chained = true;
        break;
    case CKM_SSF33_ECB:
        cla = 0x00;
        ins = 0x40;
        break;
    case CKM_SCB2_CBC:
        cla = 0xC0;
        ins = 0x42;
        chained = true;
        break;
    case CKM_SCB2_ECB:
        cla = 0x00;
        ins = 0x42;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    if (keyAndData == nullptr || len < kBlock || (len - kBlock) % kBlock != 0)
        return CKR_ARGUMENTS_BAD;
    const CK_BYTE p1 = static_cast<CK_BYTE>(index * 4 + (encrypt ? 1 : 2));
    const CK_BYTE* data = keyAndData + kBlock;
    const CK_ULONG dataLen = len - kBlock;
    const CK_ULONG fullPieces = dataLen / kPieceData;
    const CK_ULONG rest = dataLen - fullPieces * kPieceData;

    WipedBytes command(kPieceRoom);
    WipedBytes answer(kPieceRoom);
    memcpy(command.data(), keyAndData, kBlock);
    CK_BYTE previous[kBlock];  // last answer block (encryption) or input block (decryption)
    for (CK_ULONG i = 0; i <= fullPieces; ++i) {
        const bool last = i == fullPieces;
        const CK_ULONG pieceLen = last ? rest : kPieceData;
        const CK_BYTE* piece = data + i * kPieceData;
        if (pieceLen != 0)
            memcpy(command.data() + kBlock, piece, pieceLen);
        const bool chain = chained && i > 0 && pieceLen != 0;
        if (chain && encrypt)
            XorBlock(command.data() + kBlock, previous);
        const CK_BYTE p2 = last ? static_cast<CK_BYTE>(pieceLen / kBlock) : 0xFE;
        APDU apdu(cla, ins, p1, p2, pieceLen + kBlock, command.data(), 0);
        CK_ULONG got = answer.size();
        uint16_t sw = PlainTransmit(*this, apdu, answer.data(), &got);
        mbedtls_platform_zeroize(apdu.data.data(), apdu.data.size());
        if (sw == kSwVendor6F87)
            return CKR_TOKEN_STATUS_6F87;
        // A lost exchange or an answer of another length is the device's
        // failure, not the key's.
        if (sw == kSwExchangeFailed)
            return CKR_DEVICE_ERROR;
        if (sw != kSwOk) {
            ZR_LOG_ERR("cmdSymCipher : piece %lu, status 0x%04X", i, sw);
            return !last || sw == kSwKeyNotPermitted ? CKR_KEY_FUNCTION_NOT_PERMITTED
                                                     : CKR_GENERAL_ERROR;
        }
        if (got != pieceLen)
            return CKR_DEVICE_ERROR;
        if (chain && !encrypt)
            XorBlock(answer.data(), previous);
        if (pieceLen != 0) {
            memcpy(previous,
                   encrypt ? answer.data() + pieceLen - kBlock : piece + pieceLen - kBlock, kBlock);
            if (out != nullptr) {
                memcpy(out, answer.data(), pieceLen);
                out += pieceLen;
            }
        }
    }
    mbedtls_platform_zeroize(previous, sizeof previous);
    return CKR_OK;
}

// ---------------------------------------------------------------------------
// Keys on the token, probes

CK_RV Token7KAuto::TestSSF33() { return ProbeCipher(*this, 0x40); }

CK_RV Token7KAuto::TestSCB2() { return ProbeCipher(*this, 0x42); }

CK_RV Token7KAuto::cmd_SSF33_Encrypt(CK_ULONG index, const CK_BYTE* in, CK_BYTE_PTR out,
                                     CK_ULONG len)
{
    return TokenKeySsf33Encrypt(*this, index, in, out, len);
}
