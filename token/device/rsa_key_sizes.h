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
