/*
 * Builds the SELECT, READ BINARY and UPDATE BINARY commands and sends each through the token's
 * Transmit in plain mode with one long timeout. FileSelect takes the file size from the last two
 * bytes of the answer. FileReadPieces and FileWritePieces walk a range in 232-byte pieces, each
 * piece its own command addressed by a 16-bit position split over P1 and P2. A file must be
 * selected before it is read or written.
 */
#include "file_commands.h"

#include "apdu_codec.h"
#include "secure_messaging.h"
#include "status_words.h"

namespace {

// Timeout of every file command, handed to Transmit.
const CK_ULONG kFileTimeoutMs = 100000;
// Room for SELECT's answer; the size is taken from its last two bytes.
const CK_ULONG kSelectAnswerRoom = 100;
// USB packet size: answers of a whole number of packets are avoided.
const CK_ULONG kPacketSize = 64;
// Any rest r with r + 2 a multiple of 64 and below 232 is 62, 126 or 190, so both parts are
// non-empty. For example, 62 goes as 24 and 38, giving answers of 26 and 40 bytes.
const CK_ULONG kSplitFirstPart = 24;

// Only the low 16 bits of a value take part. For example, 0x01E8 gives a high byte of 0x01 and a
// low byte of 0xE8.
CK_BYTE High(CK_ULONG v) { return static_cast<CK_BYTE>(v >> 8); }
CK_BYTE Low(CK_ULONG v) { return static_cast<CK_BYTE>(v); }

// One READ BINARY of len bytes at position into out.
CK_RV ReadPiece(CTokenBase& token, CK_BYTE cla, CK_ULONG position, CK_BYTE_PTR out, CK_ULONG len,
                bool tell6F87)
{
    // Le is len. Even with 9000, an answer of any other length is a device error.
    APDU apdu(cla, kInsReadBinary, High(position), Low(position), 0, nullptr, len);
    CK_ULONG got = len;
    uint16_t sw = token.Transmit(apdu, out, &got, nullptr, 0, SM_MODE_PLAIN, kFileTimeoutMs);
    if (sw == kSwOk)
        return got == len ? CKR_OK : CKR_DEVICE_ERROR;
    // tell6F87 chooses between StatusWordToRv's mapping and a flat CKR_DEVICE_ERROR.
    return tell6F87 ? StatusWordToRv(sw) : CKR_DEVICE_ERROR;
}

CK_RV WritePiece(CTokenBase& token, CK_BYTE cla, CK_ULONG position, const CK_BYTE* data,
                 CK_ULONG len)
{
    APDU apdu(cla, kInsUpdateBinary, High(position), Low(position), len, data, 0);
    // No answer data is expected, so the status word alone decides the result.
    uint16_t sw = token.Transmit(apdu, nullptr, nullptr, nullptr, 0, SM_MODE_PLAIN, kFileTimeoutMs);
    return StatusWordToRv(sw);
}

}  // namespace

CK_RV FileSelect(CTokenBase& token, CK_ULONG fileId, CK_ULONG* size)
{
    const CK_BYTE fid[2] = {High(fileId), Low(fileId)};
    APDU apdu(0x00, kInsSelectFile, 0x00, 0x00, sizeof fid, fid, 0);
    CK_BYTE answer[kSelectAnswerRoom];
    CK_ULONG len = sizeof answer;
    uint16_t sw = token.Transmit(apdu, answer, &len, nullptr, 0, SM_MODE_PLAIN, kFileTimeoutMs);
    // An answer shorter than two bytes carries no size.
    if (sw != kSwOk || len < 2)
        return CKR_DEVICE_ERROR;
    *size = answer[len - 2] * 256UL + answer[len - 1];
    return CKR_OK;
}

CK_RV FileReadPieces(CTokenBase& token, CK_BYTE cla, CK_BYTE_PTR buffer, CK_ULONG offset,
                     CK_ULONG size)
{
    CK_ULONG done = 0;
    // Full pieces go first. With size 500 and offset 0, pieces at 0 and 232 read 232 bytes each
    // and leave a rest of 36; 36 + 2 is not a multiple of 64, so that rest goes as one command.
    for (; size - done >= kFilePieceLength; done += kFilePieceLength) {
        CK_RV rv = ReadPiece(token, cla, offset + done, buffer + done, kFilePieceLength, true);
        if (rv != CKR_OK)
            return rv;
    }
    const CK_ULONG rest = size - done;
    if (rest == 0)
        return CKR_OK;
    // The rest goes whole when its answer, data plus two status bytes, does not fill whole 64-byte
    // packets.
    if ((rest + 2) % kPacketSize != 0)
        return ReadPiece(token, cla, offset + done, buffer + done, rest, true);
    CK_RV rv = ReadPiece(token, cla, offset + done, buffer + done, kSplitFirstPart, true);
    if (rv != CKR_OK)
        return rv;
    // The second part turns any failure into CKR_DEVICE_ERROR.
    return ReadPiece(token, cla, offset + done + kSplitFirstPart, buffer + done + kSplitFirstPart,
                     rest - kSplitFirstPart, false);
}

CK_RV FileWritePieces(CTokenBase& token, CK_BYTE cla, CK_ULONG offset, const CK_BYTE* data,
                      CK_ULONG size)
{
    // 500 bytes go as 232, 232 and 36. A size of 0 sends nothing and returns CKR_OK.
    for (CK_ULONG done = 0; done < size; done += kFilePieceLength) {
        CK_ULONG len = size - done < kFilePieceLength ? size - done : kFilePieceLength;
        CK_RV rv = WritePiece(token, cla, offset + done, data + done, len);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}
