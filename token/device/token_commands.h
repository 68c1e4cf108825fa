// Commands both token families take in the same form.
#pragma once

#include "TokenBase.h"

class CBulkOnlyTransport;

// Random bytes from GET CHALLENGE (00 84 00 00 n) in pieces of 8, sent raw.
// 6F87 gives CKR_TOKEN_STATUS_6F87; any other failure or a short piece
// CKR_DEVICE_ERROR.
CK_RV ChallengeRandom(CBulkOnlyTransport& transport, CK_BYTE_PTR buffer, CK_ULONG len,
                      CK_ULONG timeoutMs);

// SELECT by name (00 A4 04 00) of the PKI application. 6F87 gives
// CKR_TOKEN_STATUS_6F87, any other failure CKR_TOKEN_NOT_RECOGNIZED.
CK_RV SelectApplication(CTokenBase& token, const CK_BYTE* aid, CK_ULONG aidLen, CK_ULONG timeoutMs);

// SELECT of the master file (00 A4 00 00, 3F 00), plain; its status word.
uint16_t SelectMasterFile(CTokenBase& token, CK_ULONG timeoutMs);

// Erase of the whole file system (84 EE 00 00, 3F 00, Le 2) under the MAC of
// the installation key; its status word.
uint16_t EraseMasterFile(CTokenBase& token, CK_ULONG timeoutMs);

// The master file selected, then erased: 6F87 to the selection gives
// CKR_TOKEN_STATUS_6F87 and nothing more is sent; an erase not answered
// 9000 gives CKR_GENERAL_ERROR.
CK_RV EraseWholeFileSystem(CTokenBase& token, CK_ULONG timeoutMs);
