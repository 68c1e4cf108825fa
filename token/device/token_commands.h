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
CK_RV SelectApplication(CTokenBase& token, const CK_BYTE* aid, CK_ULONG aidLen,
                        CK_ULONG timeoutMs);
