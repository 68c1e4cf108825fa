// PIN commands of the token with a display. PIN blocks travel enciphered under
// the token's PIN-encryption key; PIN changes and unblocking wait for the
// holder's button. No PIN, PIN block or key is written to the log.
#include <mbedtls/platform_util.h>

#include <cstring>
#include <vector>

#include "message_logger.h"
#include "pin_encryption.h"
#include "secure_messaging.h"
#include "status_words.h"
#include "tokenk5kPalmoor.h"
#include "tokenk5kPalmoor_const.h"

namespace {

const CK_ULONG kCmdTimeoutMs = 100000;
const CK_BYTE kPinP1 = 0x0B;
const CK_ULONG kApplicationDir = 0x2001;

const PlainSender<kCmdTimeoutMs> PlainTransmit;

// length, first, length, second: the PIN block of a change or an unblocking.
std::vector<CK_BYTE> TwoPinBlock(const CK_BYTE* first, CK_ULONG firstLen, const CK_BYTE* second,
                                 CK_ULONG secondLen)
{
    // Builds length, first, length, second; each length is cut to one byte, so callers keep both
    // at 0xFF or below. For example, a 4-byte old PIN and a 6-byte new PIN give 04, the four
    // bytes, 06, the six bytes: 12 bytes in all.
    std::vector<CK_BYTE> block;
    block.reserve(firstLen + secondLen + 2);
    block.push_back(static_cast<CK_BYTE>(firstLen));
    block.insert(block.end(), first, first + firstLen);
    block.push_back(static_cast<CK_BYTE>(secondLen));
    block.insert(block.end(), second, second + secondLen);
    return block;
}

void Wipe(std::vector<CK_BYTE>& bytes)
{
    // Zeroes the PIN bytes before the vector frees them. An empty vector is skipped because its
    // data() may be null.
    if (!bytes.empty())
        mbedtls_platform_zeroize(bytes.data(), bytes.size());
}

}  // namespace

// ---------------------------------------------------------------------------
// PIN encryption

CK_RV CTokenk5kKPWD::cmdReadAuthKey()
{
    ZR_TRACE("cmdReadAuthKey");
    return ReadPinEncryptionKey(*this, m_authKey, kCmdTimeoutMs);
}

CK_RV CTokenk5kKPWD::_InitAuthKey()
{
    ZR_TRACE("_InitAuthKey");
    // Cleared first, so any failure below leaves no stale public key from an earlier token.
    m_authPubKey.modulus.clear();
    m_authPubKey.exponent.clear();
    CK_RV rv = cmdReadAuthKey();
    if (rv != CKR_OK)
        return rv;
    RsaContext rsa;
    rv = LoadPinEncryptionKey(m_authKey, rsa.Get());
    if (rv != CKR_OK)
        return rv;
    // The modulus takes the key's byte length. The exponent gets a fixed 4 bytes, which the export
    // fills big-endian with leading zeros (65537 becomes 00 01 00 01).
    m_authPubKey.modulus.resize(mbedtls_rsa_get_len(rsa.Get()));
    m_authPubKey.exponent.resize(4);
    if (mbedtls_rsa_export_raw(rsa.Get(), m_authPubKey.modulus.data(), m_authPubKey.modulus.size(),
                               nullptr, 0, nullptr, 0, nullptr, 0, m_authPubKey.exponent.data(),
                               m_authPubKey.exponent.size()) != 0) {
        // Both parts are emptied again on failure, so callers never see a half-exported key.
        m_authPubKey.modulus.clear();
        m_authPubKey.exponent.clear();
        return CKR_ARGUMENTS_BAD;
    }
    return CKR_OK;
}

CK_RV CTokenk5kKPWD::PelwinPwd(const CK_BYTE* block, CK_ULONG len, CK_BYTE_PTR out,
                               CK_ULONG_PTR outLen)
{
    ZR_TRACE("PelwinPwd");
    // The key is read from the token only once; later calls rebuild the RSA context from the
    // stored bytes.
    if (m_authKey.empty()) {
        CK_RV rv = cmdReadAuthKey();
        if (rv != CKR_OK)
            return rv;
    }
    RsaContext rsa;
    CK_RV rv = LoadPinEncryptionKey(m_authKey, rsa.Get());
    if (rv != CKR_OK)
        return rv;
    return EncipherPinBlock(*this, rsa.Get(), block, len, out, outLen, kCmdTimeoutMs);
}

CK_RV CTokenk5kKPWD::im_SendPinCommand(CK_BYTE cla, CK_BYTE ins, const std::vector<CK_BYTE>& block,
                                       uint16_t* sw)
{
    CK_BYTE enciphered[kPinBlockLength];
    CK_ULONG len = sizeof enciphered;
    // len goes in as the room of the buffer and comes back as the enciphered block's length, which
    // is the Lc of the command.
    CK_RV rv = PelwinPwd(block.data(), block.size(), enciphered, &len);
    if (rv != CKR_OK)
        return rv;
    *sw = PlainTransmit(*this, APDU(cla, ins, kPinP1, kUserPinId, len, enciphered, 0), nullptr,
                        nullptr);
    // The token waits for the holder. im_ConfirmOnButton polls and then replaces *sw: with kSwOk
    // on a confirmation, or with the poll's own word when a poll fails. A refusal or failed
    // decision comes back as its rv.
    if (*sw == kSwConfirmOnButton) {
        GetLangID();
        return im_ConfirmOnButton(kConfirmCommand, sw);
    }
    // CKR_OK only means the exchange took place; callers judge the PIN from *sw.
    return CKR_OK;
}

// ---------------------------------------------------------------------------
// Verification, change and unblocking

CK_RV CTokenk5kKPWD::VerifyPIN(CK_ULONG /*deriveFlag*/, CK_USER_TYPE userType, const CK_BYTE* pin,
                               CK_ULONG pinLen, uint16_t* statusWord)
{
    ZR_TRACE("VerifyPIN");
    // The key is read even for the SO, whose path then answers not supported.
    if (m_authKey.empty()) {
        CK_RV rv = cmdReadAuthKey();
        if (rv != CKR_OK)
            return rv;
    }
    if (userType != CKU_USER)
        return cmdVerifySOPin(pin, pinLen);
    return cmdVerifyUserPIN(pin, pinLen, statusWord);
}

CK_RV CTokenk5kKPWD::cmdVerifyUserPIN(const CK_BYTE* pin, CK_ULONG pinLen, uint16_t* statusWord)
{
    ZR_TRACE("cmdVerifyUserPIN");
    GetLangID();
    // The cache holds 16 bytes: a longer PIN could not be given back whole.
    if (pin == nullptr || pinLen > sizeof m_cachedPin)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_BYTE> block(pin, pin + pinLen);
    uint16_t sw = 0;
    CK_RV rv = im_SendPinCommand(0x84, 0x20, block, &sw);
    // The copy is wiped whatever the outcome of the exchange.
    Wipe(block);
    if (rv != CKR_OK)
        return rv;
    if (statusWord != nullptr)
        *statusWord = sw;
    // The family's exceptions end here; every other word is the PIN's state.
    rv = CheckStatusWord(sw, CKR_OK, kVerifyPinResults);
    if (rv != CKR_OK)
        return rv;
    // false selects the user PIN's flags; its result is the call's answer.
    rv = ApplyPinStatus(m_tokenInfo.flags, sw, false);
    if (sw == kSwOk) {
        m_tokenInfo.flags &=
            ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
        // The whole cache is zeroed before the copy, so a 6-byte PIN after an 8-byte one leaves
        // bytes 6 to 15 zero, not the old PIN's tail.
        mbedtls_platform_zeroize(m_cachedPin, sizeof m_cachedPin);
        memcpy(m_cachedPin, pin, pinLen);
    } else if (!IsPinTriesLeft(sw) && sw != kSwAuthMethodBlocked) {
        ZR_LOG_ERR("wRet is %4x", sw);
    }
    return rv;
}

CK_RV CTokenk5kKPWD::cmdVerifySOPin(const CK_BYTE*, CK_ULONG)
{
    ZR_TRACE("cmdVerifySOPin");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenk5kKPWD::ChangePIN(CK_USER_TYPE userType, const CK_BYTE* oldPin, CK_ULONG oldLen,
                               const CK_BYTE* newPin, CK_ULONG newLen, uint16_t* statusWord)
{
    ZR_TRACE("ChangePIN");
    if (m_authKey.empty()) {
        CK_RV rv = cmdReadAuthKey();
        if (rv != CKR_OK)
            return rv;
    }
    if (userType != CKU_USER) {
        ZR_TRACE("cmdChangeSOPIN");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    ZR_TRACE("cmdChangeUserPIN");
    GetLangID();
    // Each length must fit the single length byte of TwoPinBlock.
    if (oldPin == nullptr || newPin == nullptr || oldLen > 0xFF || newLen > 0xFF)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_BYTE> block = TwoPinBlock(oldPin, oldLen, newPin, newLen);
    uint16_t sw = 0;
    CK_RV rv = im_SendPinCommand(0x84, 0x24, block, &sw);
    Wipe(block);
    if (rv != CKR_OK)
        return rv;
    if (statusWord != nullptr)
        *statusWord = sw;
    // This vendor word is answered before the PIN flags are touched.
    if (sw == kSwVendor6F87)
        return CKR_TOKEN_STATUS_6F87;
    rv = ApplyPinStatus(m_tokenInfo.flags, sw, false);
    // Only a success clears the user PIN's low, final-try and locked flags.
    if (sw == kSwOk)
        m_tokenInfo.flags &=
            ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    return rv;
}

CK_RV CTokenk5kKPWD::ReloadUserPin(CK_BYTE_PTR, const CK_BYTE*, CK_ULONG)
{
    ZR_TRACE("ReloadUserPin");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenk5kKPWD::_ReloadUserPin(const CK_BYTE* soPin, CK_ULONG soPinLen,
                                    const CK_BYTE* newUserPin, CK_ULONG newUserPinLen)
{
    ZR_TRACE("_ReloadUserPin");
    // The same one-byte limit holds for both lengths.
    if (soPin == nullptr || newUserPin == nullptr || soPinLen > 0xFF || newUserPinLen > 0xFF)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_BYTE> block = TwoPinBlock(soPin, soPinLen, newUserPin, newUserPinLen);
    uint16_t sw = 0;
    // This command gives its status word to no caller; only the flags carry it.
    CK_RV rv = im_SendPinCommand(0x00, 0x2C, block, &sw);
    Wipe(block);
    if (rv != CKR_OK)
        return rv;
    // true selects the SO PIN's flags, which a success then clears.
    rv = ApplyPinStatus(m_tokenInfo.flags, sw, true);
    if (sw == kSwOk)
        m_tokenInfo.flags &= ~(CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED);
    return rv;
}

CK_RV CTokenk5kKPWD::GetPinRetryTime(CK_USER_TYPE userType, CK_ULONG_PTR count)
{
    ZR_TRACE("GetPinRetryTime");
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The query is sent only after the application directory is selected.
    CK_RV rv = cmdSelectFile(kApplicationDir);
    if (rv != CKR_OK)
        return rv;
    // CKU_SO picks the SO PIN; any other user type queries the user PIN.
    const CK_BYTE data[2] = {userType == CKU_SO ? kSoPinId : kUserPinId, kPinP1};
    CK_BYTE answer[3];
    CK_ULONG len = sizeof answer;
    uint16_t sw =
        PlainTransmit(*this, APDU(0x80, 0xFC, 0x04, 0x00, sizeof data, data, 0), answer, &len);
    // A zero length is refused so that answer[0] is never read unfilled.
    if (sw != kSwOk || len == 0)
        return CKR_GENERAL_ERROR;
    *count = answer[0] & 0x0F;
    return CKR_OK;
}
