// What both token families do alike for the SSF33 and SCB2 ciphers that only
// the token computes: the entry checks, joining the key to the data, the
// probes, the key import record and the encryption with a key on the token.
#pragma once

#include "TokenBase.h"

// Block and key length of both ciphers.
const CK_ULONG kDeviceCipherBlock = 16;

// The checks of every entry point, before anything is sent.
CK_RV CheckCipherArgs(const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* in, const CK_BYTE* out,
                      CK_ULONG len);

// The 16 key bytes followed by the data, handed to the token's cmdSymCipher
// with key index 0xFF (the key travels in the command).
CK_RV JoinKeyAndCipher(CTokenBase& token, CK_MECHANISM_TYPE mechanism, const CK_BYTE* key,
                       CK_ULONG keyLen, const CK_BYTE* data, CK_BYTE_PTR out, CK_ULONG dataLen,
                       CK_BBOOL encrypt);

// 00 ins 00 00 Le 01: CKR_OK when the token answers the single byte 00.
CK_RV ProbeCipher(CTokenBase& token, CK_BYTE ins);

// The usage under which a cipher key of this kind (10 SSF33, 11 SCB2) is
// imported, after the checks of the key.
CK_RV SymKeyUsage(CK_ULONG kind, const CK_BYTE* key, CK_ULONG keyLen, CK_BYTE* usage);

// SSF33 encryption with the token's key index, in pieces of 4080 bytes.
CK_RV TokenKeySsf33Encrypt(CTokenBase& token, CK_ULONG index, const CK_BYTE* in, CK_BYTE_PTR out,
                           CK_ULONG len);
