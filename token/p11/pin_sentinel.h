// The reserved PIN value that asks _C_Login to have the user PIN typed into
// the prompt program instead of verifying it.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>

const size_t kPinPromptSentinelSize = 11;

// The 11 bytes: type byte, length byte, eight ASCII digits, NUL.
const CK_BYTE* PinPromptSentinel();
// Exactly the sentinel: 11 bytes, all equal.
bool IsPinPromptSentinel(const CK_BYTE* pin, CK_ULONG len);
