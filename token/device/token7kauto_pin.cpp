// PIN commands of the first driver. A PIN never travels to the token: the
// token holds the token PIN (CTokenBase::GetPKIPin) of the user and of the SO
// as PIN keys, a verification proves the key by enciphering the token's fresh
// challenge with it, and a change rewrites the key with a key update.
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <cstring>

#include "general.h"
#include "message_logger.h"
#include "secure_messaging.h"
#include "token7kauto.h"

namespace {

const CK_ULONG kPinTimeoutMs = 100000;
const CK_BYTE kPinKeyUser = 0;  // P2 of the user PIN's commands and key id of its key
const CK_BYTE kPinKeySo = 1;
const CK_BYTE kUsagePinKey = 0x09;
const CK_ULONG kTokenPinLength = 16;
const CK_ULONG kAuthKeyAnswerRoom = 300;
const CK_ULONG kPinBlockLength = 128;
// 00 01, at least eight FF bytes, 00.
const CK_ULONG kPinBlockOverhead = 11;

void Wipe(std::vector<CK_BYTE>& bytes)
{
    if (!bytes.empty())
        mbedtls_platform_zeroize(bytes.data(), bytes.size());
}

// The key of an authentication: the token PIN of the PIN, or the bytes given.
std::vector<CK_BYTE> PinKey(CTokenBase& token, CK_ULONG deriveFlag, const CK_BYTE* pin,
                            CK_ULONG pinLen)
{
    if (deriveFlag != 0)
        return token.GetPKIPin(pin, pinLen);
    if (pin == nullptr)
        return std::vector<CK_BYTE>();
    return std::vector<CK_BYTE>(pin, pin + pinLen);
}

class RsaContext {
public:
    RsaContext() { mbedtls_rsa_init(&m_ctx, MBEDTLS_RSA_PKCS_V15, 0); }
    ~RsaContext() { mbedtls_rsa_free(&m_ctx); }
    RsaContext(const RsaContext&) = delete;
    RsaContext& operator=(const RsaContext&) = delete;
    mbedtls_rsa_context* Get() { return &m_ctx; }

private:
    mbedtls_rsa_context m_ctx;
};

}  // namespace

// ---------------------------------------------------------------------------
// Flags and cache

void Token7KAuto::im_ClearPinFlags(bool so)
{
    m_tokenInfo.flags &= so ? ~(CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED)
                            : ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                                CKF_USER_PIN_LOCKED);
}

CK_RV Token7KAuto::im_ApplyPinStatus(uint16_t sw, bool so)
{
    const CK_FLAGS countLow = so ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
    const CK_FLAGS finalTry = so ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
    const CK_FLAGS locked = so ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
    CK_FLAGS& flags = m_tokenInfo.flags;
    if (sw == 0x9000)
        return CKR_OK;
    if (sw == 0x6983 || sw == 0x63C0) {
        flags &= ~(countLow | finalTry);
        flags |= locked;
        return sw == 0x6983 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
    }
    if (sw == 0x63C1) {
        flags &= ~locked;
        flags |= countLow | finalTry;
        return CKR_PIN_INCORRECT;
    }
    if ((sw & 0xFFF0) == 0x63C0) {
        // More than one try left: a final-try flag of an earlier count is stale.
        flags &= ~(locked | finalTry);
        flags |= countLow;
        return CKR_PIN_INCORRECT;
    }
    return CKR_PIN_INCORRECT;
}

void Token7KAuto::im_CachePin(const std::vector<CK_BYTE>& tokenPin)
{
    mbedtls_platform_zeroize(m_cachedPin, sizeof m_cachedPin);
    if (!tokenPin.empty())
        memcpy(m_cachedPin, tokenPin.data(), std::min(tokenPin.size(), sizeof m_cachedPin));
}

uint16_t Token7KAuto::im_PinAuthenticate(CK_BYTE p2, const std::vector<CK_BYTE>& key)
{
    APDU apdu(0x00, 0x82, 0x00, p2, 0, nullptr, 0);
    return Transmit(apdu, nullptr, nullptr, key.empty() ? nullptr : key.data(), key.size() & 0xFF,
                    SM_MODE_ENC_CHALLENGE, kPinTimeoutMs);
}

// ---------------------------------------------------------------------------
// Verification

CK_RV Token7KAuto::VerifyPIN(CK_ULONG deriveFlag, CK_USER_TYPE userType, const CK_BYTE* pin,
                             CK_ULONG pinLen, uint16_t* statusWord)
{
    ZR_TRACE("VerifyPIN");
    if (userType == CKU_USER)
        return cmdVerifyUserPIN_k7100(deriveFlag, pin, pinLen, statusWord);
    return cmdVerifySOPin(deriveFlag, pin, pinLen);
}

CK_RV Token7KAuto::cmdVerifyUserPIN_k7100(CK_ULONG deriveFlag, const CK_BYTE* pin, CK_ULONG pinLen,
                                          uint16_t* statusWord)
{
    ZR_TRACE("cmdVerifyUserPIN_k7100");
    std::vector<CK_BYTE> key = PinKey(*this, deriveFlag, pin, pinLen);
    uint16_t sw = im_PinAuthenticate(kPinKeyUser, key);
    if (statusWord != nullptr)
        *statusWord = sw;
    CK_RV rv = im_ApplyPinStatus(sw, false);
    if (sw == 0x9000) {
        im_ClearPinFlags(false);
        im_CachePin(key);
    }
    Wipe(key);
    return rv;
}

CK_RV Token7KAuto::cmdVerifySOPin(CK_ULONG deriveFlag, const CK_BYTE* pin, CK_ULONG pinLen)
{
    ZR_TRACE("cmdVerifySOPin");
    std::vector<CK_BYTE> key = PinKey(*this, deriveFlag, pin, pinLen);
    uint16_t sw = im_PinAuthenticate(kPinKeySo, key);
    Wipe(key);
    CK_RV rv = im_ApplyPinStatus(sw, true);
    if (sw == 0x9000)
        im_ClearPinFlags(true);
    return rv;
}

// ---------------------------------------------------------------------------
// Change, rewrite and unblock

CK_RV Token7KAuto::ChangePIN(CK_USER_TYPE userType, const CK_BYTE* oldPin, CK_ULONG oldLen,
                             const CK_BYTE* newPin, CK_ULONG newLen, uint16_t* /*statusWord*/)
{
    ZR_TRACE("ChangePIN");
    // The engine and the SKF layer reach the change through this slot.
    return ChangePIN(userType, oldPin, oldLen, newPin, newLen);
}

CK_RV Token7KAuto::ChangePIN(CK_USER_TYPE userType, const CK_BYTE* oldPin, CK_ULONG oldLen,
                             const CK_BYTE* newPin, CK_ULONG newLen)
{
    ZR_TRACE("Token7KAuto_ChangePIN");
    m_lastUserType = userType;
    CK_RV rv = userType == CKU_USER ? cmdChangeUserPIN(oldPin, oldLen, newPin, newLen)
                                    : cmdChangeSOPIN(oldPin, oldLen, newPin, newLen);
    // A change that failed before its rewrite must not leave the SO's PIN key
    // as the one the next ReloadUserPin rewrites.
    m_lastUserType = CKU_USER;
    return rv;
}

CK_RV Token7KAuto::cmdChangeUserPIN(const CK_BYTE* oldPin, CK_ULONG oldLen, const CK_BYTE* newPin,
                                    CK_ULONG newLen)
{
    ZR_TRACE("cmdChangeUserPIN");
    return im_ChangePin(false, oldPin, oldLen, newPin, newLen);
}

CK_RV Token7KAuto::cmdChangeSOPIN(const CK_BYTE* oldPin, CK_ULONG oldLen, const CK_BYTE* newPin,
                                  CK_ULONG newLen)
{
    ZR_TRACE("cmdChangeSOPIN");
    return im_ChangePin(true, oldPin, oldLen, newPin, newLen);
}

CK_RV Token7KAuto::im_ChangePin(bool so, const CK_BYTE* oldPin, CK_ULONG oldLen,
                                const CK_BYTE* newPin, CK_ULONG newLen)
{
    std::vector<CK_BYTE> oldKey = GetPKIPin(oldPin, oldLen);
    std::vector<CK_BYTE> newKey = GetPKIPin(newPin, newLen);
    uint16_t sw = im_PinAuthenticate(so ? kPinKeySo : kPinKeyUser, oldKey);
    Wipe(oldKey);
    CK_RV rv;
    if (sw == 0x9000) {
        // For the SO, ChangePIN chose the SO's key in m_lastUserType.
        int userFlag = 1;
        rv = so ? ReloadUserPin(nullptr, newPin, newLen) : ReloadPin(newPin, newLen, &userFlag);
        if (rv == CKR_OK) {
            im_ClearPinFlags(so);
            im_CachePin(newKey);
        }
    } else {
        rv = im_ApplyPinStatus(sw, so);
    }
    Wipe(newKey);
    return rv;
}

CK_RV Token7KAuto::ReloadUserPin(CK_BYTE_PTR /*context*/, const CK_BYTE* pin, CK_ULONG pinLen)
{
    ZR_TRACE("ReloadUserPin");
    CK_BYTE p2 = kPinKeyUser;
    if (m_lastUserType != CKU_USER) {
        p2 = kPinKeySo;
        m_lastUserType = CKU_USER;
    }
    return im_RewritePinKey(p2, pin, pinLen);
}

CK_RV Token7KAuto::ReloadPin(const CK_BYTE* pin, CK_ULONG pinLen, CK_VOID_PTR userFlag)
{
    ZR_TRACE("ReloadPin");
    return im_RewritePinKey(userFlag != nullptr ? kPinKeyUser : kPinKeySo, pin, pinLen);
}

CK_RV Token7KAuto::im_RewritePinKey(CK_BYTE p2, const CK_BYTE* pin, CK_ULONG pinLen)
{
    // Without a PIN there is no key to write.
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    APDU counterQuery(0x80, 0xFC, 0x05, p2, 0, nullptr, 1);
    CK_BYTE counter = 0;
    CK_ULONG got = 1;
    uint16_t sw = Transmit(counterQuery, &counter, &got, nullptr, 0, SM_MODE_PLAIN, kPinTimeoutMs);
    if (sw != 0x9000 || got != 1)
        return CKR_DEVICE_ERROR;

    std::vector<CK_BYTE> key = GetPKIPin(pin, pinLen);
    CK_BYTE record[2 + kTokenPinLength];
    record[0] = static_cast<CK_BYTE>((counter >> 4) * 0x11);  // a full counter
    record[1] = 0;
    memcpy(record + 2, key.data(), kTokenPinLength);
    Wipe(key);
    CK_RV rv = cmdWriteKeyUpdate(p2, kUsagePinKey, record, sizeof record);
    mbedtls_platform_zeroize(record, sizeof record);
    return rv;
}

CK_RV Token7KAuto::_ReloadUserPin(const CK_BYTE* soPin, CK_ULONG soPinLen,
                                  const CK_BYTE* newUserPin, CK_ULONG newUserPinLen)
{
    ZR_TRACE("_ReloadUserPin");
    // The user PIN is set anew only under a verified SO PIN.
    CK_RV rv = cmdVerifySOPin(1, soPin, soPinLen);
    if (rv != CKR_OK)
        return rv;
    int userFlag = 1;
    rv = ReloadPin(newUserPin, newUserPinLen, &userFlag);
    if (rv == CKR_OK)
        im_ClearPinFlags(false);
    return rv;
}

// ---------------------------------------------------------------------------
// Tries left

CK_RV Token7KAuto::GetPinRetryTime(CK_USER_TYPE userType, CK_ULONG_PTR count)
{
    ZR_TRACE("GetPinRetryTime");
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    APDU apdu(0x80, 0xFC, 0x04, userType == CKU_SO ? kPinKeySo : kPinKeyUser, 0, nullptr, 1);
    CK_BYTE counter = 0;
    CK_ULONG got = 1;
    uint16_t sw = Transmit(apdu, &counter, &got, nullptr, 0, SM_MODE_PLAIN, kPinTimeoutMs);
    if (sw != 0x9000)
        return CKR_GENERAL_ERROR;
    *count = got != 0 ? (counter & 0x0F) : 0;
    return CKR_OK;
}

// ---------------------------------------------------------------------------
// PIN encryption under the token's public key

CK_RV Token7KAuto::cmdReadAuthKey()
{
    ZR_TRACE("cmdReadAuthKey");
    APDU apdu(0x80, 0xE6, 0x2F, 0x01, 0, nullptr, 0);
    CK_BYTE answer[kAuthKeyAnswerRoom];
    CK_ULONG len = sizeof answer;
    uint16_t sw = Transmit(apdu, answer, &len, nullptr, 0, SM_MODE_PLAIN, kPinTimeoutMs);
    if (sw == 0x6F87)
        return CKR_TOKEN_STATUS_6F87;
    if (sw != 0x9000 || len == 0)
        return CKR_DEVICE_ERROR;
    m_authKey.assign(answer, answer + len);
    return CKR_OK;
}

CK_RV Token7KAuto::MakeAuthKey(mbedtls_rsa_context* key)
{
    // Exponent length at byte 1 and the exponent from byte 2; the modulus
    // length (big-endian) at e + 4 and the modulus from e + 6. Both numbers
    // arrive least significant byte first. Every part must lie in the answer.
    const std::vector<CK_BYTE>& a = m_authKey;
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

CK_RV Token7KAuto::PelwinPwd(const CK_BYTE* pin, CK_ULONG pinLen, CK_BYTE_PTR out,
                             CK_ULONG_PTR outLen)
{
    ZR_TRACE("PelwinPwd");
    if (pin == nullptr || out == nullptr || outLen == nullptr ||
        pinLen > kPinBlockLength - kPinBlockOverhead)
        return CKR_ARGUMENTS_BAD;
    if (*outLen < kPinBlockLength) {
        *outLen = kPinBlockLength;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_RV rv = cmdReadAuthKey();
    if (rv != CKR_OK)
        return rv;
    RsaContext rsa;
    rv = MakeAuthKey(rsa.Get());
    if (rv != CKR_OK)
        return rv;

    APDU getChallenge(0x00, 0x84, 0x00, 0x00, 0, nullptr, kSmChallengeLength);
    CK_BYTE challenge[kSmChallengeLength];
    CK_ULONG got = sizeof challenge;
    uint16_t sw = Transmit(getChallenge, challenge, &got, nullptr, 0, SM_MODE_PLAIN, kPinTimeoutMs);
    if (sw == 0x6F87)
        return CKR_TOKEN_STATUS_6F87;
    if (sw != 0x9000 || got != sizeof challenge)
        return CKR_DEVICE_ERROR;

    // 00 01 FF .. FF 00, then the PIN masked with the challenge at the end.
    CK_BYTE block[kPinBlockLength];
    const CK_ULONG at = kPinBlockLength - pinLen;
    block[0] = 0x00;
    block[1] = 0x01;
    memset(block + 2, 0xFF, at - 3);
    block[at - 1] = 0x00;
    for (CK_ULONG i = 0; i < pinLen; ++i)
        block[at + i] = pin[i] ^ challenge[i % sizeof challenge];
    rv = mbedtls_rsa_public(rsa.Get(), block, out) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
    mbedtls_platform_zeroize(block, sizeof block);
    mbedtls_platform_zeroize(challenge, sizeof challenge);
    if (rv == CKR_OK)
        *outLen = kPinBlockLength;
    return rv;
}
