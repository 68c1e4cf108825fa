/*
 * Builds and sends secure-messaging commands for both token families. SmTransmit is the single
 * path for a protected exchange. When a key, its length and a non-plain mode are all given, it
 * first fetches an 8-byte challenge with GET CHALLENGE. It then hands the command to the driver's
 * encoder, sends the result through the Bulk-Only transport and wipes the challenge and the
 * encoded bytes. The encoders here rest on SmEncipherPadded and SmMac, which feed the host DES
 * functions in pieces within their limits. SmTransmitCommandBytes parses raw command bytes and
 * sends them through a token's Transmit.
 */
#include "secure_messaging.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "SoftDES.h"
#include "apdu_codec.h"
#include "bulk_only.h"
#include "message_logger.h"
#include "status_words.h"

namespace {

// The challenge fetch always waits this long, whatever time-out the caller gives SmTransmit; the
// caller's time-out applies only to the command itself.
const CK_ULONG kGetChallengeTimeoutMs = 100000;
// Every raw command sent by SmTransmitCommandBytes waits this long; its callers cannot choose
// another.
const CK_ULONG kPassThroughTimeoutMs = 100000;

}  // namespace

bool SmKeyLengthValid(CK_ULONG keyLen) { return keyLen == 8 || keyLen == 16; }

// Padding always adds at least one byte: 0 gives 8, 7 gives 8, 8 gives 16.
CK_ULONG SmCryptogramLength(CK_ULONG plainLen) { return (plainLen / 8 + 1) * 8; }

bool SmEncipherBlocks(const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* in, CK_ULONG len,
                      CK_BYTE* out)
{
    // ECB needs whole blocks, so a partial block is refused before any output is written.
    if (key == nullptr || !SmKeyLengthValid(keyLen) || len % 8 != 0)
        return false;
    // ECB is block by block: pieces within the working buffer of the host
    // function give the same cryptogram as one call over everything.
    const CK_ULONG piece = keyLen == 8 ? SOFTDES_ECB_MAX : SOFTDES_TRIPLE_ECB_MAX;
    // The last piece takes whatever remains, so len need not be a multiple of the piece size.
    for (CK_ULONG off = 0; off < len; off += piece) {
        const int n = static_cast<int>(len - off < piece ? len - off : piece);
        const int done = keyLen == 8 ? SoftDES_EncryptECB(out + off, in + off, n, key)
                                     : SoftDES_TripleEncryptECB(out + off, in + off, n, key);
        // A short count from the host function means the piece was not wholly enciphered, and the
        // whole call then fails.
        if (done != n)
            return false;
    }
    return true;
}

CK_RV SmEncipherPadded(const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* in, CK_ULONG len,
                       CK_BYTE* out, CK_ULONG* outLen)
{
    // in may be null only for an empty plaintext, which still yields one whole padding block.
    if (outLen == nullptr || (in == nullptr && len != 0) || out == nullptr)
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG padded = SmCryptogramLength(len);
    if (!SmKeyLengthValid(keyLen) || key == nullptr || padded > *outLen)
        return CKR_ARGUMENTS_BAD;
    // memmove lets in and out overlap or be the same buffer.
    if (len != 0)
        memmove(out, in, len);
    // Method 2 padding is 0x80 and then zeros to the block end: for len 5, byte 5 becomes 80 and
    // bytes 6 and 7 become 00, giving 8.
    out[len] = 0x80;
    memset(out + len + 1, 0, padded - len - 1);
    // The padded copy is enciphered in place inside out.
    if (!SmEncipherBlocks(key, keyLen, out, padded, out))
        return CKR_ARGUMENTS_BAD;
    *outLen = padded;
    return CKR_OK;
}

bool SmMac(const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE iv[8], const CK_BYTE* data,
           CK_ULONG len, CK_BYTE mac[4])
{
    if (key == nullptr || iv == nullptr || mac == nullptr || (data == nullptr && len != 0) ||
        !SmKeyLengthValid(keyLen))
        return false;
    // The host MACs take at most SOFTDES_MAC_DATA_MAX bytes. Every block but
    // the last is chained under K1 in both MACs, so the leading blocks are
    // chained here and their result is the initial value of the tail.
    CK_BYTE state[8];
    // state starts as the challenge and carries the chaining value from the head into the tail
    // MAC.
    memcpy(state, iv, sizeof state);
    CK_ULONG head = 0;
    // The head is rounded up to whole blocks so the tail stays within SOFTDES_MAC_DATA_MAX. With
    // len 9 bytes above the limit, the head is 16 and the tail is the limit minus 7.
    if (len > SOFTDES_MAC_DATA_MAX)
        head = (len - SOFTDES_MAC_DATA_MAX + 7) / 8 * 8;
    // Pieces keep the length an int; one key schedule per piece.
    const CK_ULONG kPiece = 1ul << 20;
    int ok = 1;
    // The loop stops at the first failed piece, and a failed head skips the tail MAC.
    for (CK_ULONG off = 0; ok == 1 && off < head; off += kPiece) {
        const int n = static_cast<int>(head - off < kPiece ? head - off : kPiece);
        ok = SoftDES_ChainBlocks(key, state, data + off, n);
    }
    // The tail always holds the last block, which the two MACs treat differently, so it always
    // goes to the host MAC function.
    const int tail = static_cast<int>(len - head);
    if (ok == 1)
        ok = keyLen == 8 ? SoftDES_CBCMAC(key, state, data + head, mac, tail)
                         : SoftDES_RetailMAC(key, state, data + head, mac, tail);
    // The chaining value is wiped whether or not the MAC succeeded.
    mbedtls_platform_zeroize(state, sizeof state);
    return ok == 1;
}

CK_RV EncodeMacApdu(const APDU& apdu, CK_BYTE* out, CK_ULONG* outLen, const CK_BYTE* key,
                    CK_ULONG keyLen, const CK_BYTE* challenge)
{
    // Only the short form is built here: Lc must match the data and, with the 4 MAC bytes, fit one
    // length byte (251 + 4 = 255).
    if (out == nullptr || outLen == nullptr || key == nullptr || challenge == nullptr ||
        !SmKeyLengthValid(keyLen) || apdu.data.size() != apdu.lc || apdu.lc > kSmShortMaxData)
        return CKR_ARGUMENTS_BAD;
    // This is 5 header bytes, the data and the 4-byte MAC; Le is never appended.
    const CK_ULONG total = apdu.lc + 9;
    if (total > *outLen)
        return CKR_ARGUMENTS_BAD;
    PutApduHeader(apdu, out);
    // The length byte is set before the MAC is taken, so the MAC covers Lc + 4. For 10 data bytes
    // it is 14, the MAC runs over 15 bytes and the command is 19.
    out[4] = static_cast<CK_BYTE>(apdu.lc + kSmMacLength);
    if (apdu.lc != 0)
        memcpy(out + 5, apdu.data.data(), apdu.lc);
    if (!SmMac(key, keyLen, challenge, out, 5 + apdu.lc, out + 5 + apdu.lc))
        return CKR_ARGUMENTS_BAD;
    *outLen = total;
    return CKR_OK;
}

CK_RV EncodeEncipheredApdu(const APDU& apdu, const CK_BYTE* plain, CK_ULONG plainLen, bool extended,
                           CK_BYTE* out, CK_ULONG* outLen, const CK_BYTE* key, CK_ULONG keyLen,
                           const CK_BYTE* challenge)
{
    if (out == nullptr || outLen == nullptr || key == nullptr || challenge == nullptr ||
        !SmKeyLengthValid(keyLen))
        return CKR_ARGUMENTS_BAD;
    // In the extended form the length field is 00 L1 L2 after the 4 header bytes, so the
    // cryptogram starts at 7; in the short form it starts at 5.
    const CK_ULONG at = extended ? 7 : 5;
    // For 16 plaintext bytes the cryptogram is 24 and the field 28, so a short command is 33
    // bytes.
    const CK_ULONG field = SmCryptogramLength(plainLen) + kSmMacLength;
    if (field > (extended ? 0xFFFFul : 0xFFul) || at + field > *outLen)
        return CKR_ARGUMENTS_BAD;
    // SmEncipherPadded gets all the room after the length field and returns the cryptogram length,
    // which is field minus the MAC.
    CK_ULONG cryptogram = *outLen - at;
    CK_RV rv = SmEncipherPadded(key, keyLen, plain, plainLen, out + at, &cryptogram);
    if (rv != CKR_OK)
        return rv;
    // The header is written after encipherment; the cryptogram lies beyond the header, so neither
    // overwrites the other.
    PutApduHeader(apdu, out);
    if (extended) {
        out[4] = 0x00;
        out[5] = static_cast<CK_BYTE>(field >> 8);
        out[6] = static_cast<CK_BYTE>(field);
    } else {
        out[4] = static_cast<CK_BYTE>(field);
    }
    // The MAC covers the header, the length field and the cryptogram, and lands right after the
    // cryptogram, completing exactly field bytes.
    if (!SmMac(key, keyLen, challenge, out, at + cryptogram, out + at + cryptogram))
        return CKR_ARGUMENTS_BAD;
    *outLen = at + field;
    return CKR_OK;
}

uint16_t SmTransmit(CBulkOnlyTransport& transport, SafeApduEncoder encode, const APDU& apdu,
                    CK_BYTE_PTR answer, CK_ULONG_PTR answerLen, const CK_BYTE* key, CK_ULONG keyLen,
                    CK_ULONG mode, CK_ULONG timeoutMs)
{
    // Zeroed so that encoders in plain mode, which get no fetched challenge, still receive
    // initialised bytes.
    CK_BYTE challenge[kSmChallengeLength] = {0};
    // Neither cleared first nor wiped whole: every encoding writes each byte
    // up to the length it gives, and those bytes are what is wiped (all of
    // the buffer after an encoding that failed part way).
    CK_BYTE command[kSmCommandBufferSize];
    CK_ULONG written = 0;
    uint16_t result;
    // The one-pass loop lets each failure break out to the shared wipe below instead of returning
    // early.
    do {
        // A challenge is fetched only when the key, its length and a protected mode are all
        // present.
        if (key != nullptr && keyLen != 0 && mode != SM_MODE_PLAIN) {
            static const CK_BYTE getChallenge[5] = {0x00, 0x84, 0x00, 0x00, kSmChallengeLength};
            CK_ULONG got = sizeof challenge;
            int sw = transport.TransmitForStatus(getChallenge, sizeof getChallenge, challenge, &got,
                                                 kGetChallengeTimeoutMs);
            // 6F87 is passed up unchanged so callers can map it to its own result.
            if (sw == kSwVendor6F87) {
                result = kSwVendor6F87;
                break;
            }
            // Only a whole fresh challenge may protect the command.
            if (sw != kSwOk || got != sizeof challenge) {
                result = CTokenBase::kSwExchangeFailed;
                break;
            }
        }
        CK_ULONG len = sizeof command;
        // This is set to the whole buffer before encoding, so a failed encoding wipes everything
        // it may have written.
        written = sizeof command;
        if (encode(apdu, command, &len, key, keyLen, challenge, mode) != CKR_OK) {
            ZR_LOG_ERR("secure messaging form of %02lX %02lX refused (mode %lu)", apdu.cla & 0xFF,
                       apdu.ins & 0xFF, mode);
            result = CTokenBase::kSwNoSecureForm;
            break;
        }
        written = len;
        // *answerLen comes in as the room of answer; the transport's -1 and -3 become the driver's
        // own words below.
        int sw = transport.TransmitForStatus(command, len, answer, answerLen, timeoutMs);
        if (sw == -1)
            result = CTokenBase::kSwExchangeFailed;
        else if (sw == -3)
            result = CTokenBase::kSwAnswerTooLong;
        else
            result = static_cast<uint16_t>(sw);
        if (result != kSwOk)
            ZR_LOG_ERR("im_Transmit failed with rv = 0x%04X", result);
    } while (false);
    mbedtls_platform_zeroize(challenge, sizeof challenge);
    mbedtls_platform_zeroize(command, written);
    return result;
}

CK_RV SmTransmitCommandBytes(CTokenBase& token, const CK_BYTE* command, CK_ULONG commandLen,
                             CK_BYTE_PTR answer, CK_ULONG_PTR answerLen, CK_ULONG mode,
                             const CK_BYTE* key, CK_ULONG keyLen)
{
    // At least the four header bytes are needed. Mode 3 is refused, leaving raw callers only
    // plain, MAC and enciphered MAC.
    if (command == nullptr || commandLen < 4 || mode > SM_MODE_ENC_MAC)
        return CKR_ARGUMENTS_BAD;
    // Protected modes need a key; without one, the command is refused before it is parsed.
    if (mode != SM_MODE_PLAIN && (key == nullptr || keyLen == 0))
        return CKR_ARGUMENTS_BAD;
    APDU apdu;
    CK_RV rv = ParseRawApdu(command, commandLen, &apdu);
    if (rv != CKR_OK)
        return rv;
    uint16_t sw = token.Transmit(apdu, answer, answerLen, key, keyLen, mode, kPassThroughTimeoutMs);
    // The parsed copy of the command data is wiped after the exchange; the caller's bytes are left
    // to the caller.
    if (!apdu.data.empty())
        mbedtls_platform_zeroize(apdu.data.data(), apdu.data.size());
    return PassThroughResultToRv(sw);
}
