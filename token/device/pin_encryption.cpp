#include "pin_encryption.h"

#include <mbedtls/platform_util.h>
#include <sys/prctl.h>

#include <cstring>
#include <mutex>

#include "general.h"
#include "secure_messaging.h"
#include "status_words.h"

namespace {
const CK_ULONG kAuthKeyAnswerRoom = 300;

// The dumpable flag belongs to the process: one count for all threads.
struct DumpGuard {
    std::mutex lock;
    unsigned holders = 0;
    int saved = 1;
};

DumpGuard& TheDumpGuard()
{
    static DumpGuard* guard = new DumpGuard();  // outlives every static destructor
    return *guard;
}
// Made at load, so that no fork copies a first making on another thread half
// done (the child would wait for it for good).
[[maybe_unused]] const bool g_dumpGuardMade = (TheDumpGuard(), true);
}  // namespace

PinHeldScope::PinHeldScope()
{
    DumpGuard& g = TheDumpGuard();
    std::lock_guard<std::mutex> hold(g.lock);
    if (g.holders++ == 0) {
        g.saved = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        if (g.saved != 0)
            prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
}

PinHeldScope::~PinHeldScope()
{
    DumpGuard& g = TheDumpGuard();
    std::lock_guard<std::mutex> hold(g.lock);
    if (--g.holders == 0 && g.saved > 0)
        prctl(PR_SET_DUMPABLE, g.saved, 0, 0, 0);
}

void CTokenBase::ForgetCachedPin() { mbedtls_platform_zeroize(m_cachedPin, sizeof m_cachedPin); }

CK_RV ReadPinEncryptionKey(CTokenBase& token, std::vector<CK_BYTE>& authKey, CK_ULONG timeoutMs)
{
    APDU apdu(0x80, 0xE6, 0x2F, 0x01, 0, nullptr, 0);
    CK_BYTE answer[kAuthKeyAnswerRoom];
    CK_ULONG len = sizeof answer;
    uint16_t sw = token.Transmit(apdu, answer, &len, nullptr, 0, SM_MODE_PLAIN, timeoutMs);
    if (sw == kSwVendor6F87)
        return CKR_TOKEN_STATUS_6F87;
    if (sw != kSwOk || len == 0)
        return CKR_DEVICE_ERROR;
    authKey.assign(answer, answer + len);
    return CKR_OK;
}

CK_RV LoadPinEncryptionKey(const std::vector<CK_BYTE>& a, mbedtls_rsa_context* key)
{
    // Every part must lie in the answer.
    if (key == nullptr || a.size() < 2)
        return CKR_ARGUMENTS_BAD;
    const size_t e = a[1];
    if (e == 0 || e + 6 > a.size())
        return CKR_ARGUMENTS_BAD;
    const size_t m = (size_t(a[e + 4]) << 8) | a[e + 5];
    // The PIN block is exactly one 1024-bit modulus long.
    if (m != kPinBlockLength || e + 6 + m > a.size())
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_BYTE> exponent(a.begin() + 2, a.begin() + 2 + e);
    std::vector<CK_BYTE> modulus(a.begin() + e + 6, a.begin() + e + 6 + m);
    ReverseBytes(exponent.data(), exponent.size());
    ReverseBytes(modulus.data(), modulus.size());
    if (mbedtls_rsa_import_raw(key, modulus.data(), modulus.size(), nullptr, 0, nullptr, 0, nullptr,
                               0, exponent.data(), exponent.size()) != 0 ||
        mbedtls_rsa_complete(key) != 0 || mbedtls_rsa_check_pubkey(key) != 0)
        return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

CK_RV EncipherPinBlock(CTokenBase& token, mbedtls_rsa_context* key, const CK_BYTE* pin,
                       CK_ULONG pinLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen, CK_ULONG timeoutMs)
{
    if (key == nullptr || pin == nullptr || out == nullptr || outLen == nullptr ||
        pinLen > kPinBlockLength - kPinBlockOverhead)
        return CKR_ARGUMENTS_BAD;
    if (*outLen < kPinBlockLength) {
        *outLen = kPinBlockLength;
        return CKR_BUFFER_TOO_SMALL;
    }
    APDU getChallenge(0x00, 0x84, 0x00, 0x00, 0, nullptr, kSmChallengeLength);
    CK_BYTE challenge[kSmChallengeLength];
    CK_ULONG got = sizeof challenge;
    uint16_t sw =
        token.Transmit(getChallenge, challenge, &got, nullptr, 0, SM_MODE_PLAIN, timeoutMs);
    if (sw == kSwVendor6F87)
        return CKR_TOKEN_STATUS_6F87;
    if (sw != kSwOk || got != sizeof challenge)
        return CKR_DEVICE_ERROR;

    // 00 01 FF .. FF 00, then the PIN block masked with the challenge at the end.
    CK_BYTE block[kPinBlockLength];
    const CK_ULONG at = kPinBlockLength - pinLen;
    block[0] = 0x00;
    block[1] = 0x01;
    memset(block + 2, 0xFF, at - 3);
    block[at - 1] = 0x00;
    for (CK_ULONG i = 0; i < pinLen; ++i)
        block[at + i] = pin[i] ^ challenge[i % sizeof challenge];
    CK_RV rv = mbedtls_rsa_public(key, block, out) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
    mbedtls_platform_zeroize(block, sizeof block);
    mbedtls_platform_zeroize(challenge, sizeof challenge);
    if (rv == CKR_OK)
        *outLen = kPinBlockLength;
    return rv;
}

CK_RV ApplyPinStatus(CK_FLAGS& flags, uint16_t sw, bool so)
{
    const CK_FLAGS countLow = so ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
    const CK_FLAGS finalTry = so ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
    const CK_FLAGS locked = so ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
    if (sw == kSwOk)
        return CKR_OK;
    if (sw == kSwAuthMethodBlocked || sw == kSwPinTriesLeft) {
        flags &= ~(countLow | finalTry);
        flags |= locked;
        return sw == kSwAuthMethodBlocked ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
    }
    if (sw == kSwPinLastTry) {
        flags &= ~locked;
        flags |= countLow | finalTry;
        return CKR_PIN_INCORRECT;
    }
    if (IsPinTriesLeft(sw)) {
        // More than one try left: a final-try flag of an earlier count is stale.
        flags &= ~(locked | finalTry);
        flags |= countLow;
        return CKR_PIN_INCORRECT;
    }
    // Only the words above are the token saying the PIN is wrong. A lost
    // exchange (the pseudo status words), or a command the token refused
    // before it looked at the PIN (its challenge lost with an exchange), says
    // nothing about the PIN: the holder must not be told it was wrong.
    if (sw == kSwVendor6F87)
        return CKR_TOKEN_STATUS_6F87;
    return CKR_DEVICE_ERROR;
}
