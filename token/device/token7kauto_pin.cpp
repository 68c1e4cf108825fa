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
#include "pin_encryption.h"
#include "secure_messaging.h"
#include "status_words.h"
#include "token7kauto.h"

namespace {

// Verifies, changes, rewrites and counts the tries of the user's and SO's PINs, and enciphers a
// PIN block under the token's public key. Verifications and changes turn the PIN into a key
// (PinKey or GetPKIPin) and prove it through im_PinAuthenticate in SM_MODE_ENC_CHALLENGE. The
// status word then goes with m_tokenInfo.flags to ApplyPinStatus. A change rewrites the key
// through im_RewritePinKey, which queries the key's counter and then writes a key update.
// m_lastUserType is shared: ChangePIN sets it before the change so ReloadUserPin picks the SO's
// key, and both put it back to CKU_USER.
const CK_ULONG kPinTimeoutMs = 100000;
const CK_BYTE kPinKeyUser = 0;  // P2 of the user PIN's commands and key id of its key
// The SO's counterpart: 1 selects the SO's PIN key in authentication, counter queries and key
// updates.
const CK_BYTE kPinKeySo = 1;
const CK_BYTE kUsagePinKey = 0x09;
// Bytes of a token PIN copied into a key-update record; im_RewritePinKey takes exactly this many
// from GetPKIPin.
const CK_ULONG kTokenPinLength = 16;

void Wipe(std::vector<CK_BYTE>& bytes)
{
    // Checked because data() of an empty vector may be null, and there is nothing to wipe.
    if (!bytes.empty())
        mbedtls_platform_zeroize(bytes.data(), bytes.size());
}

// The key of an authentication: the token PIN of the PIN, or the bytes given.
std::vector<CK_BYTE> PinKey(CTokenBase& token, CK_ULONG deriveFlag, const CK_BYTE* pin,
                            CK_ULONG pinLen)
{
    // A nonzero deriveFlag derives the token PIN; zero sends the caller's bytes as the key itself.
    if (deriveFlag != 0)
        return token.GetPKIPin(pin, pinLen);
    // A null pin with a zero flag yields an empty key, which im_PinAuthenticate sends as no key at
    // all.
    if (pin == nullptr)
        return std::vector<CK_BYTE>();
    return std::vector<CK_BYTE>(pin, pin + pinLen);
}

}  // namespace

// ---------------------------------------------------------------------------
// Flags and cache

void Token7KAuto::im_ClearPinFlags(bool so)
{
    // Clears only the low-count, final-try and locked flags of one role; so=true leaves the user's
    // flags as they are.
    m_tokenInfo.flags &=
        so ? ~(CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED)
           : ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
}

CK_RV Token7KAuto::im_ApplyPinStatus(uint16_t sw, bool so)
{
    return ApplyPinStatus(m_tokenInfo.flags, sw, so);
}

void Token7KAuto::im_CachePin(const std::vector<CK_BYTE>& tokenPin)
{
    // Zeroed first so a shorter token PIN leaves no bytes of the one cached before; longer input
    // is cut to the buffer's size.
    mbedtls_platform_zeroize(m_cachedPin, sizeof m_cachedPin);
    if (!tokenPin.empty())
        memcpy(m_cachedPin, tokenPin.data(), std::min(tokenPin.size(), sizeof m_cachedPin));
}

uint16_t Token7KAuto::im_PinAuthenticate(CK_BYTE p2, const std::vector<CK_BYTE>& key)
{
    APDU apdu(0x00, 0x82, 0x00, p2, 0, nullptr, 0);
    // The command carries no data; the key only enciphers the challenge. Its length is masked to
    // one byte, so a 16-byte token PIN passes as 16.
    return Transmit(apdu, nullptr, nullptr, key.empty() ? nullptr : key.data(), key.size() & 0xFF,
                    SM_MODE_ENC_CHALLENGE, kPinTimeoutMs);
}

// ---------------------------------------------------------------------------
// Verification

CK_RV Token7KAuto::VerifyPIN(CK_ULONG deriveFlag, CK_USER_TYPE userType, const CK_BYTE* pin,
                             CK_ULONG pinLen, uint16_t* statusWord)
{
    ZR_TRACE("VerifyPIN");
    PinHeldScope held;
    // Only CKU_USER takes the user path; every other user type verifies the SO's key, and the
    // status word is reported only on the user path.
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
    // The raw status word goes out before mapping, so the caller sees the token's exact answer
    // even when rv is an error.
    if (statusWord != nullptr)
        *statusWord = sw;
    CK_RV rv = im_ApplyPinStatus(sw, false);
    // Flags and cache change only on success; the cache takes a copy, so the key is wiped
    // afterwards either way.
    if (sw == kSwOk) {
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
    // The SO's key is wiped at once and never cached; only the user's token PIN reaches
    // m_cachedPin on verification.
    Wipe(key);
    CK_RV rv = im_ApplyPinStatus(sw, true);
    if (sw == kSwOk)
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
    PinHeldScope held;
    // Must be set before the change: for the SO, im_ChangePin calls ReloadUserPin, which reads it
    // to pick the SO's key.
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
    // Both PINs are derived here; unlike verification there is no raw-key path.
    std::vector<CK_BYTE> oldKey = GetPKIPin(oldPin, oldLen);
    std::vector<CK_BYTE> newKey = GetPKIPin(newPin, newLen);
    // The old key must prove itself first; on failure the rewrite is skipped and the status word
    // goes to ApplyPinStatus.
    uint16_t sw = im_PinAuthenticate(so ? kPinKeySo : kPinKeyUser, oldKey);
    Wipe(oldKey);
    CK_RV rv;
    if (sw == kSwOk) {
        // For the SO, ChangePIN chose the SO's key in m_lastUserType.
        int userFlag = 1;
        // ReloadPin reads only whether userFlag is null, so the value 1 is never used; the rewrite
        // derives the new key again from newPin.
        rv = so ? ReloadUserPin(nullptr, newPin, newLen) : ReloadPin(newPin, newLen, &userFlag);
        if (rv == CKR_OK) {
            im_ClearPinFlags(so);
            // newKey is kept until here only to refresh the cache once the rewrite has succeeded.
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
    PinHeldScope held;
    CK_BYTE p2 = kPinKeyUser;
    // Any type other than CKU_USER chooses the SO's key, and the field is reset at once so a later
    // call rewrites the user's key.
    if (m_lastUserType != CKU_USER) {
        p2 = kPinKeySo;
        m_lastUserType = CKU_USER;
    }
    return im_RewritePinKey(p2, pin, pinLen);
}

CK_RV Token7KAuto::ReloadPin(const CK_BYTE* pin, CK_ULONG pinLen, CK_VOID_PTR userFlag)
{
    ZR_TRACE("ReloadPin");
    PinHeldScope held;
    // A non-null userFlag picks the user's key and null the SO's; the pointee is never read.
    return im_RewritePinKey(userFlag != nullptr ? kPinKeyUser : kPinKeySo, pin, pinLen);
}

CK_RV Token7KAuto::im_RewritePinKey(CK_BYTE p2, const CK_BYTE* pin, CK_ULONG pinLen)
{
    // Without a PIN there is no key to write.
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Reads the key's one-byte counter first; its high nibble fills the record's first byte.
    APDU counterQuery(0x80, 0xFC, 0x05, p2, 0, nullptr, 1);
    CK_BYTE counter = 0;
    CK_ULONG got = 1;
    uint16_t sw = Transmit(counterQuery, &counter, &got, nullptr, 0, SM_MODE_PLAIN, kPinTimeoutMs);
    // Without exactly one byte there is no counter to build the record from, so no update is sent.
    if (sw != kSwOk || got != 1)
        return CKR_DEVICE_ERROR;

    std::vector<CK_BYTE> key = GetPKIPin(pin, pinLen);
    CK_BYTE record[2 + kTokenPinLength];
    // The high nibble is copied into both nibbles: counter 0x5A gives 5 × 0x11 = 0x55.
    record[0] = static_cast<CK_BYTE>((counter >> 4) * 0x11);  // a full counter
    record[1] = 0;
    memcpy(record + 2, key.data(), kTokenPinLength);
    // The record holds its own copy, so the derived key is wiped before the write and the record
    // right after it.
    Wipe(key);
    CK_RV rv = cmdWriteKeyUpdate(p2, kUsagePinKey, record, sizeof record);
    mbedtls_platform_zeroize(record, sizeof record);
    return rv;
}

CK_RV Token7KAuto::_ReloadUserPin(const CK_BYTE* soPin, CK_ULONG soPinLen,
                                  const CK_BYTE* newUserPin, CK_ULONG newUserPinLen)
{
    ZR_TRACE("_ReloadUserPin");
    PinHeldScope held;
    // The user PIN is set anew only under a verified SO PIN.
    CK_RV rv = cmdVerifySOPin(1, soPin, soPinLen);
    if (rv != CKR_OK)
        return rv;
    int userFlag = 1;
    rv = ReloadPin(newUserPin, newUserPinLen, &userFlag);
    // Clearing the user's flags after the rewrite is what drops CKF_USER_PIN_LOCKED from
    // m_tokenInfo.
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
    // Only CKU_SO queries the SO's key; any other type queries the user's.
    APDU apdu(0x80, 0xFC, 0x04, userType == CKU_SO ? kPinKeySo : kPinKeyUser, 0, nullptr, 1);
    CK_BYTE counter = 0;
    CK_ULONG got = 1;
    uint16_t sw = Transmit(apdu, &counter, &got, nullptr, 0, SM_MODE_PLAIN, kPinTimeoutMs);
    if (sw != kSwOk)
        return CKR_GENERAL_ERROR;
    *count = got != 0 ? (counter & 0x0F) : 0;
    return CKR_OK;
}

// ---------------------------------------------------------------------------
// PIN encryption under the token's public key

CK_RV Token7KAuto::cmdReadAuthKey()
{
    ZR_TRACE("cmdReadAuthKey");
    // Reads the key again on each call, overwriting m_authKey.
    return ReadPinEncryptionKey(*this, m_authKey, kPinTimeoutMs);
}

CK_RV Token7KAuto::MakeAuthKey(mbedtls_rsa_context* key)
{
    return LoadPinEncryptionKey(m_authKey, key);
}

CK_RV Token7KAuto::PelwinPwd(const CK_BYTE* pin, CK_ULONG pinLen, CK_BYTE_PTR out,
                             CK_ULONG_PTR outLen)
{
    ZR_TRACE("PelwinPwd");
    PinHeldScope held;
    // The bound keeps the PIN within one block after the block's fixed overhead.
    if (pin == nullptr || out == nullptr || outLen == nullptr ||
        pinLen > kPinBlockLength - kPinBlockOverhead)
        return CKR_ARGUMENTS_BAD;
    // Too small a buffer reports the needed size in *outLen without talking to the token.
    if (*outLen < kPinBlockLength) {
        *outLen = kPinBlockLength;
        return CKR_BUFFER_TOO_SMALL;
    }
    // The key must be read before MakeAuthKey, which builds the RSA context from m_authKey.
    CK_RV rv = cmdReadAuthKey();
    if (rv != CKR_OK)
        return rv;
    RsaContext rsa;
    rv = MakeAuthKey(rsa.Get());
    if (rv != CKR_OK)
        return rv;
    return EncipherPinBlock(*this, rsa.Get(), pin, pinLen, out, outLen, kPinTimeoutMs);
}
