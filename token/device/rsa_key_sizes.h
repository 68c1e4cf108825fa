// The RSA pairs the tokens make: both families generate 1024- and 2048-bit
// pairs and no other size. A size is checked here before any command, so that
// one the token cannot make is refused (CKR_KEY_SIZE_RANGE) rather than sent,
// and nothing on the token changes for it.
#pragma once

#include <p11-kit/pkcs11.h>

inline constexpr CK_ULONG kTokenRsaMinBits = 1024;
inline constexpr CK_ULONG kTokenRsaMaxBits = 2048;

inline constexpr bool TokenMakesRsaBits(CK_ULONG bits)
{
    return bits == kTokenRsaMinBits || bits == kTokenRsaMaxBits;
}

// The RSA keys a token keeps when they are written to it (imports), by
// modulus size: the first family's token keeps only the two sizes it makes;
// the display family's keeps 512 to 2048 bits in whole bytes (a private key's
// CRT parts, half the modulus each, are checked with the key).
inline constexpr bool FirstFamilyKeepsRsaBits(CK_ULONG bits) { return TokenMakesRsaBits(bits); }
inline constexpr bool DisplayFamilyKeepsRsaBits(CK_ULONG bits)
{
    return bits >= 512 && bits <= kTokenRsaMaxBits && bits % 8 == 0;
}
