/*
 * Holds the first family's connection pseudo-commands, its enciphered channel and the path every
 * command takes to the token. Transmit forgets the selected file for any command other than a read
 * or write. It then passes the command to SmTransmit with im_BuildSafeAPDU, which picks one of the
 * four mode encoders. InitSecureChannel switches the channel off and asks the token in clear for a
 * wrapped session key. Once that key unwraps, it fills m_channelKey and sets m_bChannel.
 * PadEncApdu and UnpadDecApdu read that state to encipher bytes or pass them through.
 */
#include "token7kauto.h"

#include <mbedtls/platform_util.h>

#include <cstring>
#include <new>
#include <vector>

#include "apdu_codec.h"
#include "channel_crypto.h"
#include "file_commands.h"
#include "message_logger.h"
#include "rsa_key_sizes.h"
#include "secure_messaging.h"
#include "status_words.h"
#include "zr_build_settings.h"

namespace {

// Default wait for the raw pseudo-command and the channel set-up.
const CK_ULONG kCommandTimeoutMs = 100000;

// FirstFamilyKeepsRsaBits limits RSA keys written to this family to 1024 and 2048 bits.
const DriverFamily kFamily = {
    "Oxtan7100Auto",
    {100, false},  // a busy device: the kernel driver detached again, retried after 100 ms
    false,         // the driver locks around each command itself
    false,         // a quiet device search
    ~0UL,          // key records of any length go in mode 2
    FirstFamilyKeepsRsaBits,
};

// Mode 2: the length of the data enciphered with them, then the MAC. The
// one-byte length field holds the cryptogram and the MAC up to 246 data
// bytes; longer data take the extended form 00 L1 L2 with a two-byte length.
CK_RV EncodeEncMacApdu(const APDU& apdu, CK_BYTE* out, CK_ULONG* outLen, const CK_BYTE* key,
                       CK_ULONG keyLen, const CK_BYTE* challenge)
{
    // Lc may reach 0xFFFF, since the extended plaintext carries a two-byte data length.
    const CK_ULONG lc = apdu.lc;
    if (apdu.data.size() != lc || lc > 0xFFFF)
        return CKR_ARGUMENTS_BAD;
    // The short form holds while the cryptogram of length byte plus data, plus the MAC, fits one
    // byte. 246 data bytes give 247 plaintext, a 248-byte cryptogram and a field of 252. 247 data
    // bytes give 256 + 4 = 260, so they take the extended form.
    const bool extended = lc > kSmShortMaxData || SmCryptogramLength(lc + 1) + kSmMacLength > 0xFF;
    // The plaintext starts with the data length: one byte in the short form, two big-endian bytes
    // in the extended form.
    const CK_ULONG prefix = extended ? 2 : 1;
    std::vector<CK_BYTE> plain;
    // An allocation failure is reported as CKR_HOST_MEMORY instead of as an exception leaving this
    // CK_RV function.
    try {
        plain.resize(lc + prefix);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    if (extended)
        plain[0] = static_cast<CK_BYTE>(lc >> 8);
    plain[prefix - 1] = static_cast<CK_BYTE>(lc);
    if (lc != 0)
        memcpy(plain.data() + prefix, apdu.data.data(), lc);
    CK_RV rv = EncodeEncipheredApdu(apdu, plain.data(), plain.size(), extended, out, outLen, key,
                                    keyLen, challenge);
    // The plaintext copy holds the command data, so it is wiped on success and failure alike.
    mbedtls_platform_zeroize(plain.data(), plain.size());
    return rv;
}

// Mode 3: the data field is the challenge enciphered under the key. Only for
// commands without data and Le.
CK_RV EncodeEncChallengeApdu(const APDU& apdu, CK_BYTE* out, CK_ULONG* outLen, const CK_BYTE* key,
                             CK_ULONG keyLen, const CK_BYTE* challenge)
{
    // Header, one length byte and the 8-byte enciphered challenge make 13 bytes.
    const CK_ULONG total = 5 + kSmChallengeLength;
    // This form cannot carry data or Le, so a command with either is refused.
    if (key == nullptr || challenge == nullptr || !SmKeyLengthValid(keyLen) || apdu.lc != 0 ||
        !apdu.data.empty() || apdu.le != 0 || total > *outLen)
        return CKR_ARGUMENTS_BAD;
    PutApduHeader(apdu, out);
    out[4] = kSmChallengeLength;
    // The challenge is exactly one block, so ECB yields 8 bytes with no padding.
    if (!SmEncipherBlocks(key, keyLen, challenge, kSmChallengeLength, out + 5))
        return CKR_ARGUMENTS_BAD;
    *outLen = total;
    return CKR_OK;
}

}  // namespace

Token7KAuto::Token7KAuto(CDeviceServices* pSlot, const std::string& linkName, bool master)
    : CTokenDriver(pSlot, linkName, master, kFamily), m_bChannel(false)
{
    // The channel starts off with a zeroed key until InitSecureChannel succeeds.
    memset(m_channelKey, 0, sizeof m_channelKey);
    im_InitMechanismTable();
}

Token7KAuto::~Token7KAuto() { Token7KAuto::DisConnectToken_Linux(); }

CK_ULONG Token7KAuto::GetTokenType() { return 15; }

// ---------------------------------------------------------------------------
// Raw pseudo-commands (the connection is common: token_driver.cpp)

CK_RV Token7KAuto::GetAtr(CK_BYTE_PTR atr, CK_ULONG_PTR atrLen)
{
    // Five raw bytes go through RawCommandOut, not as an APDU through Transmit, so neither the
    // channel nor secure messaging applies.
    static const CK_BYTE wrst[5] = {'W', 'R', 'S', 'T', 0x00};
    return m_transport.RawCommandOut(wrst, sizeof wrst, atr, atrLen, kCommandTimeoutMs);
}

uint16_t Token7KAuto::After_claim_interface() { return m_transport.ProbeStatusWord(); }

// ---------------------------------------------------------------------------
// Enciphered channel

CK_RV Token7KAuto::InitSecureChannel()
{
    ZR_TRACE("InitSecureChannel");
    // Switching off first clears any key from an earlier set-up, so the set-up command and its
    // answer go in clear and a failure leaves the channel off.
    im_ChannelOff();  // the set-up itself goes in clear

    static const CK_BYTE setupData[2] = {0x3F, 0x00};
    APDU apdu(0x80, 0xFE, 0x00, 0x00, sizeof setupData, setupData, kChannelBlockLength);
    CK_BYTE wrapped[kChannelBlockLength];
    CK_ULONG len = sizeof wrapped;
    uint16_t sw = Transmit(apdu, wrapped, &len, nullptr, 0, SM_MODE_PLAIN, kCommandTimeoutMs);
    // A token that does not know the command simply runs without a channel, and the connection
    // still succeeds.
    if (sw == kSwInsNotSupported) {
        ZR_LOG("the token has no enciphered channel");
        return CKR_OK;
    }
    // Only a full-length wrapped block can be unwrapped.
    if (sw != kSwOk || len != kChannelBlockLength) {
        ZR_LOG_ERR("InitSecureChannel : status 0x%04X, %lu bytes", sw, len);
        return CKR_DEVICE_ERROR;
    }
    CK_BYTE block[kChannelBlockLength];
    CK_RV rv = ChannelPublicUnwrap(wrapped, block);
    if (rv == CKR_OK) {
        // The 24 key bytes are taken from offset 80 of the unwrapped block, and only then is the
        // channel turned on.
        memcpy(m_channelKey, block + 80, sizeof m_channelKey);
        m_bChannel = true;
    } else {
        ZR_LOG_ERR("InitSecureChannel : the session key does not unwrap, rv = 0x%08lX", rv);
    }
    // Both copies of the key material are wiped on either path.
    mbedtls_platform_zeroize(block, sizeof block);
    mbedtls_platform_zeroize(wrapped, sizeof wrapped);
    return rv;
}

void Token7KAuto::im_ChannelOff()
{
    // The flag goes off and the key is wiped; Clear drops the schedules made from the old key.
    m_bChannel = false;
    mbedtls_platform_zeroize(m_channelKey, sizeof m_channelKey);
    m_channelCipher.Clear();
}

bool Token7KAuto::PadEncApdu(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen)
{
    // With the channel on, method 2 padding turns 13 bytes into 16 and 16 into 24; with it off,
    // the length is unchanged.
    const CK_ULONG padded = m_bChannel ? (len / 8 + 1) * 8 : len;
    if (padded > *outLen)
        return false;
    // memmove lets in and out be the same buffer.
    memmove(out, in, len);
    if (m_bChannel) {
        out[len] = 0x80;
        memset(out + len + 1, 0, padded - len - 1);
        m_channelCipher.Encrypt(m_channelKey, out, out, padded);
    }
    *outLen = padded;
    return true;
}

bool Token7KAuto::UnpadDecApdu(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen)
{
    if (len > *outLen)
        return false;
    // A token may answer an error in clear.
    if (!m_bChannel || len % 8 != 0 || len == 0) {
        memmove(out, in, len);
        *outLen = len;
        return true;
    }
    // The last decrypted byte is taken as the number of bytes to drop: 16 bytes ending in 05 leave
    // 11.
    m_channelCipher.Decrypt(m_channelKey, in, out, len);
    const CK_ULONG pad = out[len - 1];
    // A count past the answer's length is refused, and the decrypted bytes are wiped.
    if (pad > len) {
        mbedtls_platform_zeroize(out, len);
        return false;
    }
    *outLen = len - pad;
    return true;
}

// ---------------------------------------------------------------------------
// Exchanges and secure messaging

uint16_t Token7KAuto::Transmit(const APDU& apdu, CK_BYTE_PTR answer, CK_ULONG_PTR answerLen,
                               const CK_BYTE* key, CK_ULONG keyLen, CK_ULONG mode,
                               CK_ULONG timeoutMs)
{
    // Only reads and writes leave the selected file as it was.
    if (apdu.ins != kInsReadBinary && apdu.ins != kInsUpdateBinary)
        m_ulSelectedFileId = kNoSelectedFile;
    // im_BuildSafeAPDU goes in as a plain function pointer, so it is called without an object and
    // uses no member state.
    return SmTransmit(m_transport, &Token7KAuto::im_BuildSafeAPDU, apdu, answer, answerLen, key,
                      keyLen, mode, timeoutMs);
}

CK_RV Token7KAuto::im_BuildSafeAPDU(const APDU& apdu, CK_BYTE* out, CK_ULONG* outLen,
                                    const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* challenge,
                                    CK_ULONG mode)
{
    if (out == nullptr || outLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Each mode's encoder checks its own key and challenge; mode 0 ignores both.
    switch (mode) {
    case SM_MODE_PLAIN:
        return EncodePlainApdu(apdu, out, outLen);
    case SM_MODE_MAC:
        return EncodeMacApdu(apdu, out, outLen, key, keyLen, challenge);
    case SM_MODE_ENC_MAC:
        return EncodeEncMacApdu(apdu, out, outLen, key, keyLen, challenge);
    case SM_MODE_ENC_CHALLENGE:
        return EncodeEncChallengeApdu(apdu, out, outLen, key, keyLen, challenge);
    // Any other mode is refused, which SmTransmit reports as kSwNoSecureForm.
    default:
        return CKR_ARGUMENTS_BAD;
    }
}
