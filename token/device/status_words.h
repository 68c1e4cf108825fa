// Status words the drivers meet, by name (ISO 7816-4 names where the standard
// has one), and the rows every command shares that turn a word into a result.
// A command with its own reading of a word passes its exceptions, which are
// looked at first; each family's exceptions stand beside its commands.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

// Both families.
constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwVendor6F87 = 0x6F87;    // reported as its own result
constexpr uint16_t kSwPinTriesLeft = 0x63C0;  // 63Cx: x tries left
constexpr uint16_t kSwPinTriesMask = 0xFFF0;
constexpr uint16_t kSwPinLastTry = 0x63C1;
constexpr uint16_t kSwSecurityNotSatisfied = 0x6982;
constexpr uint16_t kSwAuthMethodBlocked = 0x6983;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwInsNotSupported = 0x6D00;  // to the channel set-up: no channel
constexpr uint16_t kSwKeyNotPermitted = 0x9090;  // a device cipher refused the key
// The second family.
constexpr uint16_t kSwConfirmOnButton = 0x9001;   // the holder is to press the button
constexpr uint16_t kSwStateUnchanged = 0x6400;    // to a PIN verification: the PIN expired
constexpr uint16_t kSwRecordNotFound = 0x6A83;    // to a key deletion: nothing to delete
constexpr uint16_t kSwCancelledOnToken = 0x6F89;  // the holder cancelled on the token

struct StatusResult {
    uint16_t sw;
    CK_RV rv;
};

// The result of a status word: the exceptions first, then the rows every
// command shares (9000 CKR_OK, 6F87 CKR_TOKEN_STATUS_6F87), else otherwise.
CK_RV CheckStatusWord(uint16_t sw, CK_RV otherwise, const StatusResult* exceptions, size_t count);

inline CK_RV CheckStatusWord(uint16_t sw, CK_RV otherwise)
{
    return CheckStatusWord(sw, otherwise, nullptr, 0);
}

template <size_t N>
CK_RV CheckStatusWord(uint16_t sw, CK_RV otherwise, const StatusResult (&exceptions)[N])
{
    return CheckStatusWord(sw, otherwise, exceptions, N);
}

// 63Cx: whether the word reports the tries left of a PIN.
inline bool IsPinTriesLeft(uint16_t sw) { return (sw & kSwPinTriesMask) == kSwPinTriesLeft; }
