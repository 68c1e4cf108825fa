/*
 * Turns APDU records into plain command bytes, parses raw command bytes back into records, maps
 * status words to CK_RV values, and drives GET RESPONSE rounds over a CBulkOnlyTransport.
 * EncodePlainApdu and ParseRawApdu share one length-field rule: one byte up to 255, three bytes
 * above, most significant first. CollectGetResponses appends each round's data after what the
 * caller already holds. It relies on TransmitForStatus returning -3 when a round's data would
 * outgrow the space left.
 */
#include "apdu_codec.h"

#include <cstring>

#include "bulk_only.h"
#include "message_logger.h"
#include "status_words.h"

namespace {

// Bytes of a length field or an Le field for a value: none, one, or three.
CK_ULONG FieldBytes(CK_ULONG value) { return value == 0 ? 0 : (value <= 255 ? 1 : 3); }

// Callers size the output with FieldBytes and call this only for nonzero values, since a zero
// would still write one 00 byte. Above 255 the three bytes go high first: 256 gives 00 01 00 and
// 300 gives 00 01 2C. Returns the position just past the last byte written.
CK_BYTE* PutField(CK_BYTE* p, CK_ULONG value)
{
    if (value > 255) {
        *p++ = static_cast<CK_BYTE>(value >> 16);
        *p++ = static_cast<CK_BYTE>(value >> 8);
    }
    *p++ = static_cast<CK_BYTE>(value);
    return p;
}

}  // namespace

void PutApduHeader(const APDU& apdu, CK_BYTE* out)
{
    out[0] = static_cast<CK_BYTE>(apdu.cla);
    out[1] = static_cast<CK_BYTE>(apdu.ins);
    out[2] = static_cast<CK_BYTE>(apdu.p1);
    out[3] = static_cast<CK_BYTE>(apdu.p2);
}

CK_RV EncodePlainApdu(const APDU& apdu, CK_BYTE* out, CK_ULONG* outLen)
{
    // The three-byte field holds at most 24 bits, hence the 0xFFFFFF limit on both Lc and Le.
    if (out == nullptr || outLen == nullptr || apdu.data.size() != apdu.lc || apdu.lc > 0xFFFFFF ||
        apdu.le > 0xFFFFFF)
        return CKR_ARGUMENTS_BAD;
    // Example: lc 300 and le 256 give 4 + 3 + 300 + 3 = 310 bytes.
    CK_ULONG total = 4 + FieldBytes(apdu.lc) + apdu.lc + FieldBytes(apdu.le);
    // A header alone still needs P3, so the smallest command is 5 bytes, and the 00 is written
    // below.
    if (total == 4)
        total = 5;
    // The room check comes before any write, so out is left untouched on failure.
    if (total > *outLen)
        return CKR_ARGUMENTS_BAD;

    PutApduHeader(apdu, out);
    CK_BYTE* p = out + 4;
    if (apdu.lc != 0) {
        p = PutField(p, apdu.lc);
        memcpy(p, apdu.data.data(), apdu.lc);
        p += apdu.lc;
    }
    if (apdu.le != 0)
        p = PutField(p, apdu.le);
    // If p has not moved, neither field was written, and the lone P3 = 00 matches the total of 5.
    if (p == out + 4)
        *p++ = 0x00;
    *outLen = total;
    return CKR_OK;
}

CK_RV ParseRawApdu(const CK_BYTE* c, CK_ULONG n, APDU* apdu)
{
    // Exactly four bytes is a bare header: lc and le stay 0 and at = n leaves no rest.
    if (c == nullptr || n < 4 || apdu == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG lc = 0;
    CK_ULONG at = n;
    if (n > 4) {
        // A command that expects answer data is given as header, 00 and Le.
        if (n == 5 && c[4] != 0)
            return CKR_ARGUMENTS_BAD;
        // A short command is at most 5 + c[4] + 3 bytes, so a total above c[4] + 10 cannot be the
        // short form and is read as a three-byte Lc. Example: 00 CA 00 00 00 10 (n = 6) is short,
        // with lc 0 and Le 0x10.
        if (static_cast<CK_ULONG>(c[4]) + 10 < n) {
            lc = c[4] * 256UL + c[5];
            // The upper two length bytes are checked against n before the third is shifted in; the
            // exact bound on the data follows.
            if (lc + 10 >= n)
                return CKR_ARGUMENTS_BAD;
            lc = lc * 256 + c[6];
            at = 7;
        } else {
            lc = c[4];
            at = 5;
        }
        if (lc > n - at)
            return CKR_ARGUMENTS_BAD;
    }
    // Whatever follows the data can only be Le, read big-endian from up to three bytes: 01 00
    // gives 256.
    const CK_ULONG rest = n - at - lc;
    if (rest > 3)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG le = 0;
    for (CK_ULONG i = 0; i < rest; ++i)
        le = le << 8 | c[at + lc + i];
    apdu->Set(c[0], c[1], c[2], c[3], lc, lc != 0 ? c + at : nullptr, le);
    return CKR_OK;
}

// Follows the PKCS#11 length convention: with a null out only *outLen is set, and on success it
// holds len.
CK_RV CopyRawAnswerOut(const CK_BYTE* answer, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen)
{
    if (outLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (out != nullptr) {
        if (len > *outLen) {
            *outLen = len;
            return CKR_BUFFER_TOO_SMALL;
        }
        memcpy(out, answer, len);
    }
    *outLen = len;
    return CKR_OK;
}

uint16_t TrailingStatusWord(const CK_BYTE* answer, CK_ULONG len)
{
    if (len < 2)
        return CTokenBase::kSwExchangeFailed;
    // Example: an answer ending 6A 82 gives 0x6A82.
    return static_cast<uint16_t>((answer[len - 2] << 8) | answer[len - 1]);
}

CK_RV StatusWordToRv(uint16_t sw) { return CheckStatusWord(sw, CKR_DEVICE_ERROR); }

CK_RV PassThroughResultToRv(uint16_t sw)
{
    return sw == CTokenBase::kSwNoSecureForm ? CKR_ARGUMENTS_BAD : StatusWordToRv(sw);
}

uint16_t CollectGetResponses(CBulkOnlyTransport& transport, uint16_t sw, CK_BYTE* buffer,
                             CK_ULONG room, CK_ULONG* len, CK_ULONG timeoutMs)
{
    // A *len above room would make room - *len wrap around, so it is refused first.
    if (buffer == nullptr || len == nullptr || *len > room)
        return CTokenBase::kSwExchangeFailed;
    // SW1 0x61 means more data is waiting, and SW2 is the count the token announced. For example,
    // 61 10 leads to a GET RESPONSE with Le 0x10; after 16 bytes are appended, a final 90 00 ends
    // the loop.
    for (int round = 0; (sw >> 8) == 0x61; ++round) {
        if (round == kMaxGetResponses) {
            ZR_LOG_ERR("GET RESPONSE : still 61xx after %d rounds", round);
            return CTokenBase::kSwExchangeFailed;
        }
        const CK_BYTE getResponse[5] = {0x00, 0xC0, 0x00, 0x00, static_cast<CK_BYTE>(sw)};
        // got goes in as the space still free and comes out as the data length. On -3 it holds the
        // length the token needed, which is what gets logged.
        CK_ULONG got = room - *len;
        int rc = transport.TransmitForStatus(getResponse, sizeof getResponse, buffer + *len, &got,
                                             timeoutMs);
        if (rc == -3) {
            ZR_LOG_ERR("GET RESPONSE : %lu more bytes exceed the room of %lu", got, room);
            return CTokenBase::kSwAnswerTooLong;
        }
        if (rc < 0)
            return CTokenBase::kSwExchangeFailed;
        *len += got;
        // Any nonnegative rc is the status word of that round, which decides whether the loop goes
        // on.
        sw = static_cast<uint16_t>(rc);
    }
    return sw;
}
