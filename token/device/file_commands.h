// The file commands as both token families take them: SELECT by file id with
// the size from its answer, and READ BINARY / UPDATE BINARY in pieces. The
// families differ in the class byte only. Every command goes through the
// token's Transmit without secure messaging.
#pragma once

#include "TokenBase.h"

const CK_BYTE kInsSelectFile = 0xA4;
const CK_BYTE kInsReadBinary = 0xB0;
const CK_BYTE kInsUpdateBinary = 0xD6;

// Data bytes of one READ BINARY or UPDATE BINARY.
const CK_ULONG kFilePieceLength = 232;
// Commands take 16-bit positions.
const CK_ULONG kFilePositionLimit = 0x10000;

// SELECT 00 A4 00 00 02 fid; the size is the last two answer bytes,
// big-endian. CKR_DEVICE_ERROR for any status word but 9000 and for an answer
// of fewer than two bytes.
CK_RV FileSelect(CTokenBase& token, CK_ULONG fileId, CK_ULONG* size);

// Reads size bytes at offset of the selected file into buffer, in pieces of
// 232 bytes. A last piece r with r + 2 a multiple of 64 goes as 24 and r - 24
// bytes, so that no answer (data and status word) fills whole USB packets.
// Each answer must have the length asked. 6F87 gives CKR_TOKEN_STATUS_6F87
// except on the second half of a split piece; any other failure
// CKR_DEVICE_ERROR. The first failure ends the read.
CK_RV FileReadPieces(CTokenBase& token, CK_BYTE cla, CK_BYTE_PTR buffer, CK_ULONG offset,
                     CK_ULONG size);

// Writes size bytes at offset of the selected file, in pieces of 232 bytes;
// results as for the read.
CK_RV FileWritePieces(CTokenBase& token, CK_BYTE cla, CK_ULONG offset, const CK_BYTE* data,
                      CK_ULONG size);
