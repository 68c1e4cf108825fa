#include "tokenk5kPalmoor.h"

#include <mbedtls/platform_util.h>

#include <cstring>
#include <utility>
#include <vector>

#include "apdu_codec.h"
#include "channel_crypto.h"
#include "mechanism_rows.h"
#include "message_logger.h"
#include "rsa_key_sizes.h"
#include "secure_messaging.h"
#include "status_words.h"

namespace {

const CK_ULONG kCommandTimeoutMs = 100000;
const CK_ULONG kAtrTimeoutMs = 20000;
const CK_ULONG kChannelKeyLength = 8;
const CK_ULONG kChannelPadding = 64;  // enciphered commands are whole multiples of it
const CK_ULONG kShortFormMaxData = 255;
// Longest data of mode 2 with a two-key triple-DES key: the cryptogram of the
// data and the byte after them, and the MAC, fill the one-byte length.
const CK_ULONG kShortFormMaxEnciphered = 246;

// The channel's set-up command, which always travels in clear.
const CK_BYTE kChannelSetup[5] = {0x00, 0x47, 0x47, 0x4B, 0x80};

const DriverFamily kFamily = {
    "Carvellon5300",
    {1000, true},  // a busy device: driver detached, interface claimed again, retried after 1 s
    true,          // every exchange takes the device lock itself
    true,          // the device search is logged
    kShortFormMaxEnciphered,  // a longer key record goes in mode 3
    DisplayFamilyKeepsRsaBits,
};

// Mode 2: the data enciphered, then the MAC, in the short form only. With a
// DES key the plaintext is the length byte and the data; with a two-key
// triple-DES key it is the data and the byte after them (Le, or 00).
CK_RV EncodeEncMacApdu(const APDU& apdu, CK_BYTE* out, CK_ULONG* outLen, const CK_BYTE* key,
                       CK_ULONG keyLen, const CK_BYTE* challenge)
{
    const CK_ULONG lc = apdu.lc;
    if (apdu.data.size() != lc || lc > kShortFormMaxData || !SmKeyLengthValid(keyLen))
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_BYTE> plain;
    plain.reserve(lc + 1);
    if (keyLen == 8) {
        plain.push_back(static_cast<CK_BYTE>(lc != 0 ? lc : apdu.le));
        plain.insert(plain.end(), apdu.data.begin(), apdu.data.end());
    } else {
        plain.insert(plain.end(), apdu.data.begin(), apdu.data.end());
        plain.push_back(static_cast<CK_BYTE>(apdu.le));
    }
    CK_RV rv = EncodeEncipheredApdu(apdu, plain.data(), plain.size(), false, out, outLen, key,
                                    keyLen, challenge);
    mbedtls_platform_zeroize(plain.data(), plain.size());
    return rv;
}

// Mode 3: the extended form of mode 2 for data longer than the short form
// holds, under a two-key triple-DES key; the plaintext is the data alone.
// Data of 247 to 255 bytes fit the short form's data field but not its
// enciphered length: they take this form too.
CK_RV EncodeExtendedEncMacApdu(const APDU& apdu, CK_BYTE* out, CK_ULONG* outLen, const CK_BYTE* key,
                               CK_ULONG keyLen, const CK_BYTE* challenge)
{
    if (apdu.data.size() != apdu.lc || apdu.lc <= kShortFormMaxEnciphered || keyLen != 16)
        return CKR_ARGUMENTS_BAD;
    return EncodeEncipheredApdu(apdu, apdu.data.data(), apdu.lc, true, out, outLen, key, keyLen,
                                challenge);
}

std::atomic<CK_ULONG> g_buttonWaitMs{CTokenk5kKPWD::kButtonWaitMs};

}  // namespace

void CTokenk5kKPWD::SetButtonWaitMs(CK_ULONG timeoutMs)
{
    g_buttonWaitMs = timeoutMs;
}

CTokenk5kKPWD::CTokenk5kKPWD(CDeviceServices* pSlot, const std::string& linkName, bool master,
                             std::unique_ptr<CButtonPrompt> prompt)
    : CTokenDriver(pSlot, linkName, master, kFamily),
      m_buttonWait{kMaxButtonPolls, g_buttonWaitMs.load()},
      m_bChannel(false),
      m_pPrompt(std::move(prompt)),
      m_bAwaitingButton(false)
{
    memset(m_channelKey, 0, sizeof m_channelKey);
    InsertK5kBaseRows(m_mechanisms);
}

CTokenk5kKPWD::~CTokenk5kKPWD()
{
    CTokenk5kKPWD::DisConnectToken_Linux();
    mbedtls_platform_zeroize(&m_strTransactionText[0], m_strTransactionText.size());
}

// ---------------------------------------------------------------------------
// Raw pseudo-commands (the connection is common: token_driver.cpp)

CK_RV CTokenk5kKPWD::GetAtr(CK_BYTE_PTR atr, CK_ULONG_PTR atrLen)
{
    static const CK_BYTE getAtr[5] = {0x80, 0xFC, 0x03, 0x00, 0x11};
    return m_transport.RawCommandOut(getAtr, sizeof getAtr, atr, atrLen, kAtrTimeoutMs);
}

uint16_t CTokenk5kKPWD::After_claim_interface() { return m_transport.ProbeStatusWord(); }

// ---------------------------------------------------------------------------
// Enciphered channel

CK_RV CTokenk5kKPWD::InitSecureChannel()
{
    ZR_TRACE("InitSecureChannel");
    m_bShortStatusWait = true;
    // The outgoing step never enciphers the set-up command itself.
    APDU apdu(kChannelSetup[0], kChannelSetup[1], kChannelSetup[2], kChannelSetup[3], 0, nullptr,
              kChannelBlockLength);
    CK_BYTE wrapped[kChannelBlockLength];
    CK_ULONG len = sizeof wrapped;
    uint16_t sw = Transmit(apdu, wrapped, &len, nullptr, 0, SM_MODE_PLAIN, kCommandTimeoutMs);
    if (sw == kSwVendor6F87)
        return CKR_TOKEN_STATUS_6F87;
    if (sw == kSwInsNotSupported) {
        ZR_LOG("the token has no enciphered channel");
        return CKR_OK;
    }
    if (sw != kSwOk || len != kChannelBlockLength) {
        ZR_LOG_ERR("InitSecureChannel : status 0x%04X, %lu bytes", sw, len);
        return CKR_DEVICE_ERROR;
    }
    CK_BYTE block[kChannelBlockLength];
    CK_RV rv = ChannelPublicUnwrap(wrapped, block);
    if (rv == CKR_OK && block[0] != 0x01)
        rv = CKR_DEVICE_ERROR;
    if (rv == CKR_OK) {
        memcpy(m_channelKey, block, kChannelKeyLength);
        m_bChannel = true;
    } else {
        ZR_LOG_ERR("InitSecureChannel : the channel key does not unwrap, rv = 0x%08lX", rv);
    }
    mbedtls_platform_zeroize(block, sizeof block);
    mbedtls_platform_zeroize(wrapped, sizeof wrapped);
    return rv;
}

void CTokenk5kKPWD::im_ChannelOff()
{
    m_bChannel = false;
    mbedtls_platform_zeroize(m_channelKey, sizeof m_channelKey);
}

bool CTokenk5kKPWD::PadEncApdu(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen)
{
    const bool clear =
        !m_bChannel || (len >= sizeof kChannelSetup && memcmp(in, kChannelSetup, 5) == 0);
    // 80 and zeros: 1 to 64 bytes are always added.
    const CK_ULONG padded = clear ? len : (len / kChannelPadding + 1) * kChannelPadding;
    if (padded > *outLen)
        return false;
    memmove(out, in, len);
    if (!clear) {
        out[len] = 0x80;
        memset(out + len + 1, 0, padded - len - 1);
        if (!DesChainEncrypt(m_channelKey, out, out, padded))
            return false;
    }
    *outLen = padded;
    return true;
}

bool CTokenk5kKPWD::UnpadDecApdu(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen)
{
    if (len > *outLen)
        return false;
    // A token may answer an error in clear.
    if (!m_bChannel || len % 8 != 0 || len == 0) {
        memmove(out, in, len);
        *outLen = len;
        return true;
    }
    if (!DesChainDecrypt(m_channelKey, in, out, len))
        return false;
    // While the holder decides, an answer that is no padded status is taken
    // as "still waiting".
    if (m_bAwaitingButton && out[3] != 0x90 && out[4] != 0x00 && out[5] != 0x80) {
        static const CK_BYTE waiting[5] = {0x00, 0x90, 0x00, 0x90, 0x00};
        mbedtls_platform_zeroize(out, len);
        memcpy(out, waiting, sizeof waiting);
        *outLen = sizeof waiting;
        return true;
    }
    CK_ULONG end = len;
    while (end > 0 && out[end - 1] == 0x00)
        --end;
    if (end == 0 || out[end - 1] != 0x80) {
        mbedtls_platform_zeroize(out, len);
        return false;
    }
    mbedtls_platform_zeroize(out + end - 1, len - end + 1);
    *outLen = end - 1;
    return true;
}

// ---------------------------------------------------------------------------
// Exchanges and secure messaging

uint16_t CTokenk5kKPWD::Transmit(const APDU& apdu, CK_BYTE_PTR answer, CK_ULONG_PTR answerLen,
                                 const CK_BYTE* key, CK_ULONG keyLen, CK_ULONG mode,
                                 CK_ULONG timeoutMs)
{
    return SmTransmit(m_transport, &CTokenk5kKPWD::im_BuildSafeAPDU, apdu, answer, answerLen, key,
                      keyLen, mode, timeoutMs);
}

CK_RV CTokenk5kKPWD::im_BuildSafeAPDU(const APDU& apdu, CK_BYTE* out, CK_ULONG* outLen,
                                      const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* challenge,
                                      CK_ULONG mode)
{
    if (out == nullptr || outLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    switch (mode) {
    case SM_MODE_PLAIN:
        return EncodePlainApdu(apdu, out, outLen);
    case SM_MODE_MAC:
        return EncodeMacApdu(apdu, out, outLen, key, keyLen, challenge);
    case SM_MODE_ENC_MAC:
        return EncodeEncMacApdu(apdu, out, outLen, key, keyLen, challenge);
    case SM_MODE_ENC_CHALLENGE:
        return EncodeExtendedEncMacApdu(apdu, out, outLen, key, keyLen, challenge);
    default:
        return CKR_ARGUMENTS_BAD;
    }
}

// ---------------------------------------------------------------------------
// Mechanisms, language and character set

CK_RV CTokenk5kKPWD::TestGuoMiMechanism()
{
    CK_RV rv = AddGuoMiRows(
        m_mechanisms, [this] { return TestSSF33(); }, [this] { return TestSCB2(); });
    if (rv != CKR_OK)
        return rv;
    return GetCOSVersion(m_cosVersion, nullptr, 0);
}

CK_ULONG CTokenk5kKPWD::GetLangID()
{
    m_langId = 2052;
    return m_langId;
}

CK_ULONG CTokenk5kKPWD::GetCharSet() { return m_charSet; }

// ---------------------------------------------------------------------------
// The rest of the command set

// Nothing to ask: the token reports no COS version of its own.
CK_RV CTokenk5kKPWD::GetCOSVersion(CK_BYTE_PTR, const CK_BYTE*, CK_ULONG) { return CKR_OK; }

// This family has no OEM identifier write.
CK_RV CTokenk5kKPWD::SetOEM_ID(const CK_BYTE*)
{
    ZR_TRACE("SetOEM_ID");
    return CKR_DEVICE_ERROR;
}
