// File commands of the token with a display: the object files' reads and
// writes in pieces, their sizes and identifiers.
#include "file_commands.h"
#include "message_logger.h"
#include "secure_messaging.h"
#include "status_words.h"
#include "tokenk5kPalmoor.h"
#include "tokenk5kPalmoor_const.h"

namespace {

// Timeout in milliseconds fixed into the type of PlainTransmit, so every plain send in this file
// uses it.
const CK_ULONG kCmdTimeoutMs = 100000;

const PlainSender<kCmdTimeoutMs> PlainTransmit;

}  // namespace

CK_RV CTokenk5kKPWD::cmdGetFileSize(CK_ULONG fileId, CK_ULONG_PTR size)
{
    ZR_TRACE("cmdGetFileSize");
    ZR_LOG("FID = 0x%04X", static_cast<unsigned>(fileId));
    if (size == nullptr)
        return CKR_ARGUMENTS_BAD;
    // FileSelect returns the size through the pointer checked above. Nothing is read here.
    return FileSelect(*this, fileId, size);
}

CK_RV CTokenk5kKPWD::cmdReadBinary(CK_ULONG fileId, CK_BYTE_PTR buffer, CK_ULONG offset,
                                   CK_ULONG size)
{
    ZR_TRACE("cmdReadBinary");
    ZR_LOG("ulOffset = %d, ulSize = %d", static_cast<int>(offset), static_cast<int>(size));
    // The limit test subtracts instead of adding, so offset + size cannot wrap. With offset 10 and
    // a size near the top of CK_ULONG the sum would overflow, but kFilePositionLimit - 10 stays in
    // range and still rejects the size.
    if (buffer == nullptr || size == 0 || offset >= kFilePositionLimit ||
        size > kFilePositionLimit - offset)
        return CKR_ARGUMENTS_BAD;
    // fileId is not passed to the read. It only decides whether the serial patch below runs.
    CK_RV rv = FileReadPieces(*this, 0x80, buffer, offset, size);
    // The serial is patched in only for a successful read of the index file whose size is not a
    // whole number of pieces. Every other read returns as it came.
    if (rv != CKR_OK || fileId != kIndexFile || size % kFilePieceLength == 0)
        return rv;
    // The index header's serial number comes from the token itself.
    CK_BYTE info[32];
    CK_ULONG len = sizeof info;
    uint16_t sw = PlainTransmit(*this, APDU(0x80, 0xFC, 0x02, 0x00, 0, nullptr, 0x20), info, &len);
    if (sw != kSwOk)
        return sw;
    // Only the bytes of the serial field that lie in the caller's range.
    for (CK_ULONG i = 0; i < kSerialLength && kSerialFrom + i < len; ++i) {
        const CK_ULONG at = kSerialAt + i;
        // Example: offset 50 and size 20 cover header places 50 to 69. Serial bytes 0 to 11 land
        // at buffer 8 to 19, and bytes 12 to 15 fall outside and are skipped.
        if (at >= offset && at - offset < size)
            buffer[at - offset] = info[kSerialFrom + i];
    }
    return CKR_OK;
}

CK_RV CTokenk5kKPWD::cmdWriteBinary(CK_ULONG /*fileId*/, CK_ULONG offset, const CK_BYTE* data,
                                    CK_ULONG size)
{
    ZR_TRACE("cmdWriteBinary");
    ZR_LOG("ulOffset = %d, ulSize = %d", static_cast<int>(offset), static_cast<int>(size));
    // Same wrap-proof range test as the read.
    if (data == nullptr || size == 0 || offset >= kFilePositionLimit ||
        size > kFilePositionLimit - offset)
        return CKR_ARGUMENTS_BAD;
    // fileId is unused; the write goes by offset alone.
    return FileWritePieces(*this, 0x80, offset, data, size);
}

// Kinds 0, 1 and 2 map to files A001 to A003, and kind 0 is kIndexFile. Any other kind gives
// 0xFFFF.
CK_ULONG CTokenk5kKPWD::GetObjectFileId(CK_ULONG kind)
{
    switch (kind) {
    case 0:
        return 0xA001;
    case 1:
        return 0xA002;
    case 2:
        return 0xA003;
    default:
        return 0xFFFF;
    }
}
