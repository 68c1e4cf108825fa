// Cryptography of the enciphered USB channels: the session key comes wrapped
// under the device's RSA-1024 channel key, whose public half is a build
// setting; the chained single-DES cipher enciphers block i under the start
// key XOR the previous cipher block.
#pragma once

#include <p11-kit/pkcs11.h>

#include "SoftDES.h"

const CK_ULONG kChannelBlockLength = 128;

// The raw RSA public operation of the channel key on a 128-byte block (no
// padding removed). CKR_ARGUMENTS_BAD when the built-in key fails its check,
// CKR_DEVICE_ERROR when the block is not a valid input.
CK_RV ChannelPublicUnwrap(const CK_BYTE wrapped[128], CK_BYTE block[128]);

// Chained single DES over len bytes (a multiple of 8; false otherwise): block
// 0 under start, block i under start XOR the cipher block i - 1 (the output
// block when enciphering, the input block when deciphering). out may be in.
bool DesChainEncrypt(const CK_BYTE start[8], const CK_BYTE* in, CK_BYTE* out, CK_ULONG len);
bool DesChainDecrypt(const CK_BYTE start[8], const CK_BYTE* in, CK_BYTE* out, CK_ULONG len);

// Three-key triple DES in ECB mode under a channel's session key. The
// schedules are made when the key is first used and kept until the key
// changes or Clear, so a session pays for them once, not per command.
class CChannelCipher {
public:
    CChannelCipher();
    ~CChannelCipher();

    CChannelCipher(const CChannelCipher&) = delete;
    CChannelCipher& operator=(const CChannelCipher&) = delete;

    // len bytes, whole blocks only (a trailing partial block is left alone);
    // out may be in.
    void Encrypt(const CK_BYTE key[24], const CK_BYTE* in, CK_BYTE* out, CK_ULONG len);
    void Decrypt(const CK_BYTE key[24], const CK_BYTE* in, CK_BYTE* out, CK_ULONG len);
    // Wipes the key and its schedules.
    void Clear();

private:
    void im_Use(const CK_BYTE key[24]);

    bool m_bKeyed;
    CK_BYTE m_key[24];
    SoftDES_TripleKey m_schedules;
};
