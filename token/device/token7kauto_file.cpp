// File commands of the first driver: the object store's files are selected,
// sized, read and written through them.
#include "file_commands.h"
#include "message_logger.h"
#include "token7kauto.h"

namespace {

// CLA byte that both cmdReadBinary and cmdWriteBinary hand to the piece-wise file helpers.
const CK_BYTE kClaFile = 0x00;

}  // namespace

// Selects the file through FileSelect and, only when that succeeds, records its id and size;
// im_CheckFileRange then bounds every later read or write of that same id by this size.
CK_RV Token7KAuto::cmdGetFileSize(CK_ULONG fileId, CK_ULONG_PTR size)
{
    ZR_TRACE("cmdGetFileSize");
    ZR_LOG("FID = 0x%04X", static_cast<unsigned>(fileId));
    if (size == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG fileSize = 0;
    CK_RV rv = FileSelect(*this, fileId, &fileSize);
    if (rv != CKR_OK)
        return rv;
    m_ulSelectedFileId = fileId;
    m_ulSelectedFileSize = fileSize;
    *size = fileSize;
    return CKR_OK;
}

CK_RV Token7KAuto::im_CheckFileRange(CK_ULONG fileId, const void* bytes, CK_ULONG offset,
                                     CK_ULONG size) const
{
    ZR_LOG("ulOffset = %d, ulSize = %d", static_cast<int>(offset), static_cast<int>(size));
    if (bytes == nullptr || size == 0)
        return CKR_ARGUMENTS_BAD;
    // Positions go out as 16 bits: a larger one would reach another place.
    if (offset >= kFilePositionLimit || size > kFilePositionLimit - offset)
        return CKR_ARGUMENTS_BAD;
    // Only the file last sized by cmdGetFileSize is checked against its size; any other id passes
    // on the 16-bit limit alone. With a recorded size of 100, offset 90 and size 10 pass while
    // size 11 fails; the subtraction keeps offset + size from overflowing.
    if (fileId == m_ulSelectedFileId &&
        (offset > m_ulSelectedFileSize || size > m_ulSelectedFileSize - offset))
        return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

CK_RV Token7KAuto::cmdReadBinary(CK_ULONG fileId, CK_BYTE_PTR buffer, CK_ULONG offset,
                                 CK_ULONG size)
{
    ZR_TRACE("cmdReadBinary");
    CK_RV rv = im_CheckFileRange(fileId, buffer, offset, size);
    if (rv != CKR_OK)
        return rv;
    return FileReadPieces(*this, kClaFile, buffer, offset, size);
}

CK_RV Token7KAuto::cmdWriteBinary(CK_ULONG fileId, CK_ULONG offset, const CK_BYTE* data,
                                  CK_ULONG size)
{
    ZR_TRACE("cmdWriteBinary");
    CK_RV rv = im_CheckFileRange(fileId, data, offset, size);
    if (rv != CKR_OK)
        return rv;
    return FileWritePieces(*this, kClaFile, offset, data, size);
}

// Kinds 0, 1 and 2 give the index, public and private files that LowLevelPKIInit creates; any
// other kind gives 0xFFFF.
CK_ULONG Token7KAuto::GetObjectFileId(CK_ULONG kind)
{
    static const CK_ULONG kFileIds[] = {0xA001, 0xA002, 0xA003};
    return kind < sizeof kFileIds / sizeof kFileIds[0] ? kFileIds[kind] : 0xFFFF;
}
