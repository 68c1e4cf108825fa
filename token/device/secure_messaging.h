// Secure messaging shared by both token families: a fresh 8-byte challenge
// from the token, then the command MACed (and its data enciphered) with a key
// the caller gives by role. The MAC is the DES CBC-MAC for an 8-byte key and
// the retail MAC for a 16-byte key, the challenge being the initial value;
// encipherment is ECB with single DES or two-key triple DES. Keys are never
// logged.
#pragma once

#include <cstdint>

#include "TokenBase.h"

class CBulkOnlyTransport;

// Secure-messaging modes of Transmit.
enum : CK_ULONG {
    SM_MODE_PLAIN = 0,
    SM_MODE_MAC = 1,
    SM_MODE_ENC_MAC = 2,
    SM_MODE_ENC_CHALLENGE = 3,
};

const CK_ULONG kSmChallengeLength = 8;
const CK_ULONG kSmMacLength = 4;
// The command buffer of Transmit.
const CK_ULONG kSmCommandBufferSize = 4102;
// Longest data field of the one-byte length form with a MAC.
const CK_ULONG kSmShortMaxData = 251;

// True for the key lengths of secure messaging: 8 (DES) and 16 (two-key
// triple DES, K1 K2 K1).
bool SmKeyLengthValid(CK_ULONG keyLen);

// Bytes of the cryptogram of plainLen bytes: padding method 2 always adds 1
// to 8 bytes.
CK_ULONG SmCryptogramLength(CK_ULONG plainLen);

// ECB encipherment of len bytes (a multiple of 8) into out; any length, the
// host DES functions being fed within their working buffers. False for a bad
// key length or a partial block.
bool SmEncipherBlocks(const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* in, CK_ULONG len,
                      CK_BYTE* out);

// Pads in (ISO/IEC 9797-1 method 2, always: a whole block when already
// aligned) and enciphers it into out. *outLen: room in, cryptogram length out.
// CKR_ARGUMENTS_BAD for a bad key or too little room.
CK_RV SmEncipherPadded(const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* in, CK_ULONG len,
                       CK_BYTE* out, CK_ULONG* outLen);

// The 4-byte MAC of any length of data, padded with method 2, with the
// challenge as initial value. False for a bad key length.
bool SmMac(const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE iv[8], const CK_BYTE* data,
           CK_ULONG len, CK_BYTE mac[4]);

// Mode 1: header, Lc + 4, the data and the MAC over all before it; Le is not
// sent. Short form only: CKR_ARGUMENTS_BAD above kSmShortMaxData data bytes,
// for a bad key, or when the command does not fit *outLen.
CK_RV EncodeMacApdu(const APDU& apdu, CK_BYTE* out, CK_ULONG* outLen, const CK_BYTE* key,
                    CK_ULONG keyLen, const CK_BYTE* challenge);

// The enciphered form with a MAC: header, the length of cryptogram and MAC
// (one byte, or 00 L1 L2 when extended), the padded and enciphered plaintext,
// then the MAC over all before it; Le is not sent. The plaintext is the
// family's own (the data, with or without their length). CKR_ARGUMENTS_BAD
// for a bad key, a length its field cannot hold, or too little room.
CK_RV EncodeEncipheredApdu(const APDU& apdu, const CK_BYTE* plain, CK_ULONG plainLen, bool extended,
                           CK_BYTE* out, CK_ULONG* outLen, const CK_BYTE* key, CK_ULONG keyLen,
                           const CK_BYTE* challenge);

// A driver's encoder of the protected forms (its im_BuildSafeAPDU).
typedef CK_RV (*SafeApduEncoder)(const APDU& apdu, CK_BYTE* out, CK_ULONG* outLen,
                                 const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* challenge,
                                 CK_ULONG mode);

// One command with optional secure messaging: fetches a challenge when key,
// keyLen and mode are all given, encodes, exchanges. Returns SW1 SW2, 6F87
// when the challenge was refused with it, kSwExchangeFailed when the
// challenge or the exchange failed, kSwAnswerTooLong when the answer did not
// fit *answerLen, kSwNoSecureForm when the command could not be encoded.
uint16_t SmTransmit(CBulkOnlyTransport& transport, SafeApduEncoder encode, const APDU& apdu,
                    CK_BYTE_PTR answer, CK_ULONG_PTR answerLen, const CK_BYTE* key, CK_ULONG keyLen,
                    CK_ULONG mode, CK_ULONG timeoutMs);

// The raw pass-through of both drivers: parses the command bytes and sends
// them with the token's Transmit in mode 0, 1 or 2.
CK_RV SmTransmitCommandBytes(CTokenBase& token, const CK_BYTE* command, CK_ULONG commandLen,
                             CK_BYTE_PTR answer, CK_ULONG_PTR answerLen, CK_ULONG mode,
                             const CK_BYTE* key, CK_ULONG keyLen);

// A command sent without secure messaging, waiting DefaultTimeoutMs for the
// answer unless told otherwise. Each driver file names its own as
// `const PlainSender<its time-out> PlainTransmit;`.
template <CK_ULONG DefaultTimeoutMs>
struct PlainSender {
    uint16_t operator()(CTokenBase& token, const APDU& apdu, CK_BYTE* answer, CK_ULONG* answerLen,
                        CK_ULONG timeoutMs = DefaultTimeoutMs) const
    {
        return token.Transmit(apdu, answer, answerLen, nullptr, 0, SM_MODE_PLAIN, timeoutMs);
    }
};
