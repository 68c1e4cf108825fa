// ISO 7816-4 commands as both token families take them: the plain encoding of
// an APDU record, the parsing of a raw command, the status-word mapping and
// the collection of an answer that the token hands out in GET RESPONSE pieces.
#pragma once

#include <cstdint>

#include "TokenBase.h"

class CBulkOnlyTransport;

// Writes CLA INS P1 P2 (the low byte of each field) to out[0..3].
void PutApduHeader(const APDU& apdu, CK_BYTE* out);

// The plain encoding: header, then the length field (none, one byte, or three
// bytes 00 Lc1 Lc2 above 255), the data, then Le (none, one byte, or three
// bytes above 255, so 256 goes as 00 01 00). A command with neither data nor
// Le gets P3 = 00. *outLen: room in, length out. CKR_ARGUMENTS_BAD when the
// record's data do not have lc bytes or the command does not fit.
CK_RV EncodePlainApdu(const APDU& apdu, CK_BYTE* out, CK_ULONG* outLen);

// A raw command (header, optional length field and data, 0 to 3 Le bytes) as
// an APDU record; CKR_ARGUMENTS_BAD for anything that is not one.
CK_RV ParseRawApdu(const CK_BYTE* command, CK_ULONG len, APDU* apdu);

// 9000 -> CKR_OK, 6F87 -> CKR_TOKEN_STATUS_6F87, anything else (the pseudo
// status words included) -> CKR_DEVICE_ERROR.
CK_RV StatusWordToRv(uint16_t sw);

// The raw pass-through's mapping: as StatusWordToRv, but a command whose
// protected form could not be built is the caller's fault (CKR_ARGUMENTS_BAD).
CK_RV PassThroughResultToRv(uint16_t sw);

// A raw answer out to the caller: a null out asks only for the length, a
// smaller *outLen gets the needed length and CKR_BUFFER_TOO_SMALL.
// CKR_ARGUMENTS_BAD for a null outLen.
CK_RV CopyRawAnswerOut(const CK_BYTE* answer, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen);

// SW1 SW2 from the last two bytes of a raw answer; kSwExchangeFailed when the
// answer is shorter.
uint16_t TrailingStatusWord(const CK_BYTE* answer, CK_ULONG len);

// Most GET RESPONSE rounds one answer may take.
const int kMaxGetResponses = 64;

// While sw is 61xx, fetches the rest of the answer with GET RESPONSE
// (00 C0 00 00 xx) and appends it after the *len bytes already in buffer; the
// total never exceeds room. Returns the last status word, kSwAnswerTooLong
// when the answer outgrows room, kSwExchangeFailed when an exchange fails or
// the token is still not done after kMaxGetResponses rounds.
uint16_t CollectGetResponses(CBulkOnlyTransport& transport, uint16_t sw, CK_BYTE* buffer,
                             CK_ULONG room, CK_ULONG* len, CK_ULONG timeoutMs);
