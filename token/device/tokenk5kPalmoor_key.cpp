// Key slots, key pairs, key writes, the raw private-key operation, SM2 and
// SM3 on the token with a display (its signatures: tokenk5kPalmoor_sign.cpp).
// The token keeps RSA numbers least significant byte first: every number is
// reversed on its way to the token and back. Keys, blocks and answers are
// never logged.
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "apdu_codec.h"
#include "general.h"
#include "message_logger.h"
#include "rsa_key_sizes.h"
#include "secure_messaging.h"
#include "status_words.h"
#include "token_commands.h"
#include "tokenk5kPalmoor.h"
#include "tokenk5kPalmoor_const.h"
#include "zr_build_settings.h"
#include "zr_pkcs11_vendor.h"

namespace {

// Used by this file's plain sends, the answer collection and SM3Final. Key generation overrides it
// with kGenerateTimeoutMs.
const CK_ULONG kKeyTimeoutMs = 100000;
// Room for one plain answer. RSAPrvRawCipher caps its first read at this size even though its
// buffer holds kFetchRoom.
const CK_ULONG kAnswerRoom = 300;
// Size of RSAPrvRawCipher's answer buffer, and the upper bound of its second read.
const CK_ULONG kFetchRoom = 600;
// Answer buffer for SM2 encryption and decryption, and the room given to those sends.
const CK_ULONG kSm2AnswerRoom = 1024;
// Largest piece per SM3 command. 1200 bytes go as 512, 512 and 176.
const CK_ULONG kSm3Piece = 512;
// SM2Encrypt refuses more input than this. Its output needs the input length plus
// kSm2CipherOverhead.
const CK_ULONG kSm2MaxEncryptInput = 512;
// 608 is 512 plus the 96 bytes of overhead, matching the longest ciphertext SM2Encrypt produces.
const CK_ULONG kSm2MaxDecryptInput = 608;
const CK_ULONG kSm2CipherOverhead = 96;
// 1 + 32 + 32 bytes.
const CK_ULONG kSm2PointLength = 65;  // 04 X Y
const CK_ULONG kSm2ScalarLength = 32;
// The short form of the key update holds the cryptogram and MAC in one byte.

const CK_BYTE kUsageRsaPublic = 0x2B;
// kUsageRsaPublic goes as P1 of the 80 E6 key read. The private forms name the key in key-update
// writes and in the private-key environments.
const CK_BYTE kUsageRsaPrivate = 0x23;
const CK_BYTE kUsageSm2Public = 0x1B;
const CK_BYTE kUsageSm2Private = 0x13;

// Key index i names key id i + 2; indexes 8 to 15 name none.
const CK_BYTE kKeyIds[16] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

// Plain sender for this file, with kKeyTimeoutMs fixed in its type.
const PlainSender<kKeyTimeoutMs> PlainTransmit;

// Sends 00 22 with the given P1, P2 and template, and expects no answer. It returns the raw status
// word so each caller chooses its own error.
uint16_t SetEnv(CTokenBase& token, CK_BYTE p1, CK_BYTE p2, const CK_BYTE* data, CK_ULONG len)
{
    return PlainTransmit(token, APDU(0x00, 0x22, p1, p2, len, data, 0), nullptr, nullptr);
}

// Appends a number last byte first, as the token keeps it: {0x12, 0x34} becomes 34 12.
void PutReversed(std::vector<CK_BYTE>& out, const CK_BYTE* number, CK_ULONG len)
{
    for (CK_ULONG i = len; i > 0; --i)
        out.push_back(number[i - 1]);
}

// *outLen: room in, length out; a null buffer asks for the length.
CK_RV CopyOut(const CK_BYTE* data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen)
{
    // out == nullptr asks only for the length and returns CKR_OK.
    CK_RV rv = CKR_OK;
    if (out != nullptr) {
        // The length is set even on failure so the caller can retry. Example: len 70 with room 64
        // gives CKR_BUFFER_TOO_SMALL and *outLen 70.
        if (*outLen < len)
            rv = CKR_BUFFER_TOO_SMALL;
        else
            memcpy(out, data, len);
    }
    *outLen = len;
    return rv;
}

}  // namespace

// ---------------------------------------------------------------------------
// Key slots

bool CTokenk5kKPWD::im_KeyId(CK_BYTE keyIndex, CK_BYTE* keyId)
{
    // Index 3 gives id 0x05. Index 8 finds a zero entry and fails, and 16 or more fails by sizeof.
    if (keyIndex >= sizeof kKeyIds || kKeyIds[keyIndex] == 0)
        return false;
    *keyId = kKeyIds[keyIndex];
    return true;
}

CK_BYTE CTokenk5kKPWD::GetMaxKeyIndex(CK_ULONG kind)
{
    // Without a slot the limit is 0, so every method that compares against it rejects any keyIndex
    // above 0.
    return m_pSlot != nullptr ? m_pSlot->GetStoreMaxKeyIndex(kind) : 0;
}

CK_RV CTokenk5kKPWD::RSADestroyKey(CK_BYTE keyIndex, CK_BYTE usage)
{
    ZR_TRACE("RSADestroyKey");
    CK_BYTE keyId = 0;
    // The destroy is sent with a MAC under kKeyMgmtKey, not in plain.
    if (!im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    // No such key (6A83) is as good as one destroyed.
    uint16_t sw = Transmit(APDU(0x84, 0x40, keyId, usage, 0, nullptr, 0), nullptr, nullptr,
                           zr_settings::kKeyMgmtKey, sizeof zr_settings::kKeyMgmtKey, SM_MODE_MAC,
                           kKeyTimeoutMs);
    // kSwConfirmOnButton also counts as done: the method returns at once and does not wait for the
    // button.
    return (sw == kSwOk || sw == kSwConfirmOnButton || sw == kSwRecordNotFound) ? CKR_OK
                                                                                : CKR_DEVICE_ERROR;
}

// ---------------------------------------------------------------------------
// Capacity

CK_BYTE CTokenk5kKPWD::ProbeKeyCapacity()
{
    // Zero means not probed yet, so a failed probe is tried again on the next call.
    if (m_keyCapacity != 0)
        return m_keyCapacity;
    // The probe's own table gives index i the key id i + 1 up to index 8; the
    // entries after it name no key and are not asked.
    const CK_BYTE lastIndex = 8;
    CK_BYTE answer[kAnswerRoom];
    CK_ULONG len = sizeof answer;
    // Reads the public key with id lastIndex + 1 = 9. If that read succeeds, the capacity is 9.
    uint16_t sw = PlainTransmit(
        *this, APDU(0x80, 0xE6, kUsageRsaPublic, lastIndex + 1, 0, nullptr, 0), answer, &len);
    if (sw == kSwOk) {
        m_keyCapacity = lastIndex + 1;
        return m_keyCapacity;
    }
    // On 6F87 the low byte of the vendor return value comes back instead of a count. Any other
    // status gives 0.
    return sw == kSwVendor6F87 ? static_cast<CK_BYTE>(CKR_TOKEN_STATUS_6F87 & 0xFF) : 0;
}

// ---------------------------------------------------------------------------
// Key pairs and public keys

CK_RV CTokenk5kKPWD::RSAGenerateKeyPair(CK_BYTE keyIndex, CK_BYTE, CK_ULONG modulusBits,
                                        const CK_BYTE*, CK_ULONG, CK_BYTE_PTR pubKey,
                                        CK_ULONG_PTR pubKeyLen)
{
    ZR_TRACE("RSAGenerateKeyPair");
    CK_BYTE keyId = 0;
    // 512 bits is refused here whatever TokenMakesRsaBits says. Sizes above 0xFFFF are refused
    // because the size is sent in two bytes.
    if (modulusBits == 512 || modulusBits > 0xFFFF || !im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    if (!TokenMakesRsaBits(modulusBits))
        return CKR_KEY_SIZE_RANGE;
    // The template carries the key id and 0x23, the same value as kUsageRsaPrivate.
    const CK_BYTE env[4] = {0x84, 0x02, keyId, 0x23};
    uint16_t sw =
        PlainTransmit(*this, APDU(0x00, 0x22, 0x01, 0xB8, sizeof env, env, 0), nullptr, nullptr);
    if (sw != kSwOk)
        return CheckStatusWord(sw, CKR_DEVICE_ERROR);
    // Big-endian size: 2048 bits is sent as 08 00.
    const CK_BYTE bits[2] = {static_cast<CK_BYTE>(modulusBits >> 8),
                             static_cast<CK_BYTE>(modulusBits)};
    CK_BYTE answer[kAnswerRoom];
    CK_ULONG len = sizeof answer;
    sw = PlainTransmit(*this, APDU(0x00, 0x46, 0x00, 0x00, sizeof bits, bits, 0), answer, &len,
                       kGenerateTimeoutMs);
    if (sw != kSwOk)
        return CKR_DEVICE_ERROR;
    // With no length pointer the key is still made, but nothing is returned.
    if (pubKeyLen == nullptr)
        return CKR_OK;
    CK_RV rv = CKR_OK;
    // Same room-in, length-out rule as CopyOut.
    if (pubKey != nullptr) {
        if (*pubKeyLen < len)
            rv = CKR_BUFFER_TOO_SMALL;
        else
            memcpy(pubKey, answer, len);
    }
    *pubKeyLen = len;
    return rv;
}

CK_RV CTokenk5kKPWD::SM2GenerateKeyPair(CK_BYTE keyIndex, CK_BYTE, void*, CK_BYTE_PTR pubKey,
                                        CK_ULONG_PTR pubKeyLen)
{
    ZR_TRACE("SM2GenerateKeyPair");
    CK_BYTE keyId = 0;
    if (!im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    // SM2 uses tag 0x83 with the public usage, where RSA uses 0x84 with the private one.
    const CK_BYTE env[4] = {0x83, 0x02, keyId, kUsageSm2Public};
    if (SetEnv(*this, 0x01, 0xB8, env, sizeof env) != kSwOk)
        return CKR_DEVICE_ERROR;
    // Same two-byte size field as RSA, here 256.
    const CK_BYTE bits[2] = {0x01, 0x00};
    CK_BYTE answer[kAnswerRoom];
    CK_ULONG len = sizeof answer;
    if (PlainTransmit(*this, APDU(0x00, 0x46, 0x00, 0x00, sizeof bits, bits, 0), answer, &len,
                      kGenerateTimeoutMs) != kSwOk)
        return CKR_DEVICE_ERROR;
    // A null pubKeyLen skips the copy and still reports success.
    return pubKeyLen != nullptr ? CopyOut(answer, len, pubKey, pubKeyLen) : CKR_OK;
}

CK_RV CTokenk5kKPWD::RSAReadPubKey(CK_BYTE keyIndex, CK_BYTE_PTR modulus, CK_ULONG_PTR modulusLen,
                                   CK_BYTE_PTR exponent, CK_ULONG_PTR exponentLen, CK_BBOOL)
{
    ZR_TRACE("RSAReadPubKey");
    CK_BYTE keyId = 0;
    if (keyIndex > GetMaxKeyIndex(0) || !im_KeyId(keyIndex, &keyId) || modulusLen == nullptr ||
        exponentLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_BYTE a[kAnswerRoom];
    CK_ULONG len = sizeof a;
    uint16_t sw =
        PlainTransmit(*this, APDU(0x80, 0xE6, kUsageRsaPublic, keyId, 0, nullptr, 0), a, &len);
    if (sw != kSwOk)
        return CheckStatusWord(sw, CKR_DEVICE_ERROR);
    // Every part must lie in the answer.
    if (len < 2 || len < CK_ULONG(a[1]) + 6)
        return CKR_DEVICE_ERROR;
    const CK_ULONG e = a[1];
    const CK_ULONG m = (CK_ULONG(a[e + 4]) << 8) | a[e + 5];
    if (len < e + 6 + m)
        return CKR_DEVICE_ERROR;
    // Both rooms are checked before anything is copied. Both sizes are reported even when a buffer
    // is too small.
    const bool fits =
        (exponent == nullptr || *exponentLen >= e) && (modulus == nullptr || *modulusLen >= m);
    *exponentLen = e;
    *modulusLen = m;
    if (!fits)
        return CKR_BUFFER_TOO_SMALL;
    if (exponent != nullptr) {
        memcpy(exponent, a + 2, e);
        // Reversed back to most significant byte first for the caller.
        ReverseBytes(exponent, e);
    }
    if (modulus != nullptr) {
        memcpy(modulus, a + e + 6, m);
        ReverseBytes(modulus, m);
    }
    return CKR_OK;
}

CK_RV CTokenk5kKPWD::SM2ReadPubKey(CK_BYTE keyIndex, CK_BYTE_PTR point, CK_ULONG_PTR pointLen,
                                   CK_BYTE_PTR, CK_ULONG_PTR secondLen)
{
    ZR_TRACE("SM2ReadPubKey");
    CK_BYTE keyId = 0;
    if (keyIndex > GetMaxKeyIndex(CKM_SM2_KEY_PAIR_GEN) || !im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    CK_BYTE a[kAnswerRoom];
    CK_ULONG len = sizeof a;
    if (PlainTransmit(*this, APDU(0x80, 0xE6, kUsageSm2Public, keyId, 0, nullptr, 0), a, &len) !=
        kSwOk)
        return CKR_DEVICE_ERROR;
    if (pointLen == nullptr)
        return CKR_OK;
    // The answer must start with these five bytes, the last being 04.
    static const CK_BYTE kHead[5] = {0x51, 0x82, 0x00, 0x41, 0x04};
    if (len < sizeof kHead || memcmp(a, kHead, sizeof kHead) != 0)
        return CKR_DEVICE_ERROR;
    // The length counts from the 04 byte: a 69-byte answer gives 65 bytes, 04 X Y. With too little
    // room nothing is copied and *pointLen keeps its value.
    const CK_ULONG keyLen = len - 4;
    if (point != nullptr && *pointLen >= keyLen) {
        memcpy(point, a + 4, keyLen);
        *pointLen = keyLen;
    }
    // SM2 has no second part, so its length is reported as 0.
    if (secondLen != nullptr)
        *secondLen = 0;
    return CKR_OK;
}

// ---------------------------------------------------------------------------
// Key writes

CK_RV CTokenk5kKPWD::RSAWritePubKey(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLen,
                                    const CK_BYTE* exponent, CK_ULONG exponentLen)
{
    ZR_TRACE("RSAWritePubKey");
    // The modulus must be 64 to 256 bytes, that is 512 to 2048 bits.
    if (modulus == nullptr || modulusLen < 64 || modulusLen > 256)
        return CKR_KEY_SIZE_RANGE;
    CK_BYTE keyId = 0;
    if (exponent == nullptr || exponentLen == 0 || exponentLen > 0xFF ||
        keyIndex > GetMaxKeyIndex(0) || !im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_BYTE> r;
    // Four header bytes sit before the exponent and four before the modulus. Only a 256-byte
    // modulus gets a two-byte total in front. Example: e = 3 and m = 256 give total 267 = 0x010B,
    // then 00 00 45 03, the exponent, 4E 82 01 00 and the modulus, 269 bytes in all.
    const CK_ULONG total = exponentLen + modulusLen + 8;
    if (modulusLen == 256) {
        r.push_back(static_cast<CK_BYTE>(total >> 8));
        r.push_back(static_cast<CK_BYTE>(total));
    }
    r.insert(r.end(), {0x00, 0x00, 0x45, static_cast<CK_BYTE>(exponentLen)});
    PutReversed(r, exponent, exponentLen);
    // Shorter moduli fit their length in one byte after 00.
    if (modulusLen == 256)
        r.insert(r.end(), {0x4E, 0x82, 0x01, 0x00});
    else
        r.insert(r.end(), {0x4E, 0x82, 0x00, static_cast<CK_BYTE>(modulusLen)});
    PutReversed(r, modulus, modulusLen);
    return cmdWriteKeyUpdate(keyId, kUsageRsaPublic, r.data(), r.size());
}

CK_RV CTokenk5kKPWD::RSAWritePrvKey(CK_BYTE keyIndex, const CK_BYTE* exponent, CK_ULONG exponentLen,
                                    CK_ULONG modulusBits, const CK_BYTE*, const CK_BYTE*,
                                    const CK_BYTE* p, const CK_BYTE* q, const CK_BYTE* dp,
                                    const CK_BYTE* dq, const CK_BYTE* qinv)
{
    ZR_TRACE("RSAWritePrvKey");
    // KeepsRsaKeyBits decides which sizes can be written.
    if (!KeepsRsaKeyBits(modulusBits))
        return CKR_KEY_SIZE_RANGE;
    CK_BYTE keyId = 0;
    if (exponent == nullptr || exponentLen == 0 || exponentLen > 0xFF || p == nullptr ||
        q == nullptr || dp == nullptr || dq == nullptr || qinv == nullptr ||
        keyIndex > GetMaxKeyIndex(0) || !im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    // h is half the modulus in bytes, and each CRT part is taken as exactly h bytes. For 2048 bits
    // h = 128, and with e = 3 the total is 651 = 0x028B. Two bytes are reserved beyond it for the
    // length prefix.
    const CK_ULONG h = modulusBits / 16;
    const CK_ULONG total = exponentLen + 5 * h + 8;
    std::vector<CK_BYTE> r;
    r.reserve(total + 2);
    r.insert(r.end(), {static_cast<CK_BYTE>(total >> 8), static_cast<CK_BYTE>(total), 0x00, 0x00,
                       0x45, static_cast<CK_BYTE>(exponentLen)});
    PutReversed(r, exponent, exponentLen);
    // This header holds the bit length of one part: 1024 bits is sent as E9 82 04 00.
    const CK_ULONG partBits = modulusBits / 2;
    r.insert(r.end(),
             {0xE9, 0x82, static_cast<CK_BYTE>(partBits >> 8), static_cast<CK_BYTE>(partBits)});
    // Parts go in the order p, q, dp, dq, qinv, each reversed.
    for (const CK_BYTE* part : {p, q, dp, dq, qinv})
        PutReversed(r, part, h);
    CK_RV rv = cmdWriteKeyUpdate(keyId, kUsageRsaPrivate, r.data(), r.size());
    // The private parts are wiped whatever the write returned.
    mbedtls_platform_zeroize(r.data(), r.size());
    return rv;
}

CK_RV CTokenk5kKPWD::SM2WritePubKey(CK_BYTE keyIndex, const CK_BYTE* point, CK_ULONG pointLen)
{
    ZR_TRACE("SM2WritePubKey");
    CK_BYTE keyId = 0;
    if (point == nullptr || pointLen != kSm2PointLength || !im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    // The first byte counts the six header bytes plus the point: 65 + 6 = 71. The 0x41 before the
    // point is its length, 65.
    std::vector<CK_BYTE> r = {
        static_cast<CK_BYTE>(pointLen + 6), 0x0F, 0x00, 0x51, 0x82, 0x00, 0x41};
    r.insert(r.end(), point, point + pointLen);
    return cmdWriteKeyUpdate(keyId, kUsageSm2Public, r.data(), r.size());
}

CK_RV CTokenk5kKPWD::SM2WritePrvKey(CK_BYTE keyIndex, const CK_BYTE* key, CK_ULONG keyLen)
{
    ZR_TRACE("SM2WritePrvKey");
    CK_BYTE keyId = 0;
    if (key == nullptr || keyLen != kSm2ScalarLength || !im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    // Same layout for the scalar: 32 + 6 = 38, and 0x20 is 32.
    std::vector<CK_BYTE> r = {static_cast<CK_BYTE>(keyLen + 6), 0x0F, 0x00, 0x64, 0x82, 0x00, 0x20};
    r.insert(r.end(), key, key + keyLen);
    CK_RV rv = cmdWriteKeyUpdate(keyId, kUsageSm2Private, r.data(), r.size());
    // The scalar copy is wiped whatever the write returned.
    mbedtls_platform_zeroize(r.data(), r.size());
    return rv;
}

// ---------------------------------------------------------------------------
// Private-key operation

CK_RV CTokenk5kKPWD::RSAPrvRawCipher(CK_BYTE keyIndex, const CK_BYTE* in, CK_ULONG inLen,
                                     CK_BYTE_PTR out, CK_ULONG_PTR outLen)
{
    ZR_TRACE("RSAPrvRawCipher");
    CK_BYTE keyId = 0;
    if (in == nullptr || inLen == 0 || outLen == nullptr || !im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    // Template naming the private key for the raw operation.
    const CK_BYTE env[7] = {0x80, 0x01, 0x80, 0x84, 0x02, keyId, kUsageRsaPrivate};
    uint16_t sw = SetEnv(*this, 0x81, 0xB8, env, sizeof env);
    if (sw != kSwOk)
        return CheckStatusWord(sw, CKR_DEVICE_ERROR);

    std::vector<CK_BYTE> answer(kFetchRoom, 0);
    // The first read is capped at kAnswerRoom even though the buffer holds kFetchRoom.
    CK_ULONG got = kAnswerRoom;
    sw = PlainTransmit(*this, APDU(0x00, 0x2A, 0x80, 0x86, inLen, in, 0), answer.data(), &got);
    if (sw == kSwConfirmOnButton) {
        GetLangID();
        // im_ConfirmOnButton replaces sw through the pointer. If it fails, its result is returned.
        CK_RV rv = im_ConfirmOnButton(kConfirmCommand, &sw);
        if (rv != CKR_OK)
            return rv;
    }
    if (sw == kSwSecurityNotSatisfied) {
        // The second send asks for at most min(600, *outLen): room 256 asks for 256.
        got = std::min(kFetchRoom, *outLen);
        sw = PlainTransmit(*this, APDU(0x80, 0x5E, 0x00, 0x00, 0, nullptr, 0), answer.data(), &got);
    }
    // A 61xx status means more bytes wait. CollectGetResponses gathers them into answer, up to its
    // size, and updates got.
    if ((sw >> 8) == 0x61)
        sw =
            CollectGetResponses(m_transport, sw, answer.data(), answer.size(), &got, kKeyTimeoutMs);
    if (sw != kSwOk) {
        ZR_LOG_ERR("CKR_DEVICE_ERROR");
        // The answer is wiped on the failure path as well.
        mbedtls_platform_zeroize(answer.data(), answer.size());
        return CKR_DEVICE_ERROR;
    }
    CK_RV rv = CKR_OK;
    // A null out only reports the length and returns CKR_OK.
    if (out == nullptr) {
        ZR_LOG_ERR(" NULL *pulOutLen is %d, ulRetLen is %d", static_cast<int>(*outLen),
                   static_cast<int>(got));
    } else if (*outLen < got) {
        ZR_LOG_ERR("*pulOutLen is %d, ulRetLen is %d", static_cast<int>(*outLen),
                   static_cast<int>(got));
        rv = CKR_BUFFER_TOO_SMALL;
    } else {
        memcpy(out, answer.data(), got);
    }
    *outLen = got;
    mbedtls_platform_zeroize(answer.data(), answer.size());
    return rv;
}

// ---------------------------------------------------------------------------
// SM2 and SM3 on the token

CK_RV CTokenk5kKPWD::SM2Verify(CK_BYTE keyIndex, const CK_BYTE* digest, CK_ULONG digestLen,
                               const CK_BYTE* signature, CK_ULONG signatureLen)
{
    ZR_TRACE("SM2Verify");
    CK_BYTE keyId = 0;
    // The signature length goes in one byte after tag 9E, so more than 0xFF is refused. The digest
    // length is not bounded here.
    if (keyIndex > GetMaxKeyIndex(CKM_SM2_KEY_PAIR_GEN) || !im_KeyId(keyIndex, &keyId) ||
        digest == nullptr || digestLen == 0 || signature == nullptr || signatureLen > 0xFF)
        return CKR_ARGUMENTS_BAD;
    const CK_BYTE env[7] = {0x80, 0x01, 0x52, 0x83, 0x02, keyId, kUsageSm2Public};
    // Three sends: the environment, the digest, then the signature. Any non-9000 status gives
    // CKR_DEVICE_ERROR, so a signature that does not match also reads as a device error.
    if (SetEnv(*this, 0x81, 0xB6, env, sizeof env) != kSwOk)
        return CKR_DEVICE_ERROR;
    if (PlainTransmit(*this, APDU(0x00, 0x2A, 0x90, 0x81, digestLen, digest, 0), nullptr,
                      nullptr) != kSwOk)
        return CKR_DEVICE_ERROR;
    std::vector<CK_BYTE> data = {0x9E, static_cast<CK_BYTE>(signatureLen)};
    data.insert(data.end(), signature, signature + signatureLen);
    if (PlainTransmit(*this, APDU(0x00, 0x2A, 0x00, 0xA8, data.size(), data.data(), 0), nullptr,
                      nullptr) != kSwOk)
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

CK_RV CTokenk5kKPWD::SM2Encrypt(CK_BYTE keyIndex, const void* required, CK_BYTE_PTR data,
                                CK_ULONG dataLen, CK_ULONG_PTR outLen)
{
    ZR_TRACE("SM2Encrypt");
    CK_BYTE keyId = 0;
    if (data == nullptr || outLen == nullptr || required == nullptr || !im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    if (dataLen > kSm2MaxEncryptInput)
        return CKR_DATA_LEN_RANGE;
    // The room is checked before any send: 100 bytes of input need 196.
    if (*outLen < dataLen + kSm2CipherOverhead)
        return CKR_BUFFER_TOO_SMALL;
    const CK_BYTE env[7] = {0x80, 0x01, 0xC0, 0x83, 0x02, keyId, kUsageSm2Public};
    if (SetEnv(*this, 0x41, 0xB8, env, sizeof env) != kSwOk)
        return CKR_DEVICE_ERROR;
    std::vector<CK_BYTE> answer(kSm2AnswerRoom);
    CK_ULONG got = answer.size();
    uint16_t sw =
        PlainTransmit(*this, APDU(0x00, 0x2A, 0x86, 0x80, dataLen, data, 0), answer.data(), &got);
    if (sw == kSwWrongData)
        return CKR_ARGUMENTS_BAD;
    // The answer without its leading 04 goes over the data: it must fit the
    // room the caller gave.
    if (sw != kSwOk || got == 0 || got - 1 > *outLen)
        return CKR_DEVICE_ERROR;
    // The ciphertext is written over the input buffer in place: a 197-byte answer gives 196 bytes.
    memcpy(data, answer.data() + 1, got - 1);
    *outLen = got - 1;
    return CKR_OK;
}

CK_RV CTokenk5kKPWD::SM2Decrypt(CK_BYTE keyIndex, CK_BYTE_PTR data, CK_ULONG dataLen,
                                CK_ULONG_PTR outLen)
{
    ZR_TRACE("SM2Decrypt");
    CK_BYTE keyId = 0;
    if (data == nullptr || outLen == nullptr || !im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    if (dataLen > kSm2MaxDecryptInput)
        return CKR_DATA_LEN_RANGE;
    const CK_BYTE env[7] = {0x80, 0x01, 0xC0, 0x84, 0x02, keyId, kUsageSm2Private};
    if (SetEnv(*this, 0x81, 0xB8, env, sizeof env) != kSwOk)
        return CKR_DEVICE_ERROR;
    // The leading 04 that SM2Encrypt dropped is put back before sending.
    std::vector<CK_BYTE> in = {0x04};
    in.insert(in.end(), data, data + dataLen);
    std::vector<CK_BYTE> answer(kSm2AnswerRoom);
    CK_ULONG got = answer.size();
    uint16_t sw = PlainTransmit(*this, APDU(0x00, 0x2A, 0x80, 0x86, in.size(), in.data(), 0),
                                answer.data(), &got);
    CK_RV rv = CKR_OK;
    // Wrong data maps to a bad argument, a missing login to CKR_USER_NOT_LOGGED_IN, and anything
    // else to a device error.
    if (sw == kSwWrongData)
        rv = CKR_ARGUMENTS_BAD;
    else if (sw == kSwSecurityNotSatisfied)
        rv = CKR_USER_NOT_LOGGED_IN;
    else if (sw != kSwOk || got > dataLen)  // the plaintext is written over the input
        rv = CKR_DEVICE_ERROR;
    if (rv == CKR_OK) {
        memcpy(data, answer.data(), got);
        *outLen = got;
    }
    // The plaintext copy in answer is wiped on every path after the send.
    mbedtls_platform_zeroize(answer.data(), answer.size());
    return rv;
}

CK_RV CTokenk5kKPWD::SM3Init()
{
    // Opens the hash that SM3Update feeds and SM3Final closes. The status is reduced to OK or
    // device error.
    static const CK_BYTE env[3] = {0x80, 0x01, 0x52};
    return SetEnv(*this, 0x01, 0xAA, env, sizeof env) == kSwOk ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CTokenk5kKPWD::SM3Update(const CK_BYTE* data, CK_ULONG len)
{
    // A null pointer with length 0 sends nothing and succeeds.
    if (data == nullptr && len != 0)
        return CKR_ARGUMENTS_BAD;
    // Every piece chained: SM3Final closes the chain.
    for (CK_ULONG at = 0; at < len; at += kSm3Piece) {
        // The last piece takes what remains: len - at.
        const CK_ULONG piece = std::min(kSm3Piece, len - at);
        if (PlainTransmit(*this, APDU(0x10, 0x2D, 0x83, 0x86, piece, data + at, 0), nullptr,
                          nullptr) != kSwOk)
            return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV CTokenk5kKPWD::SM3Final(CK_BYTE_PTR digest, CK_ULONG room)
{
    // A raw seven-byte command, so the status word comes back inside the answer.
    static const CK_BYTE result[7] = {0x00, 0x2A, 0x90, 0x80, 0x00, 0x00, 0x00};
    CK_BYTE answer[48];
    CK_ULONG len = sizeof answer;
    CK_RV rv = im_TxAPDU(result, sizeof result, answer, &len, kKeyTimeoutMs);
    if (rv != CKR_OK)
        return rv;
    // 34 bytes means a 32-byte digest followed by 90 00.
    if (len != 34 || answer[32] != 0x90 || answer[33] != 0x00)
        return CKR_DEVICE_ERROR;
    // With room below 32 the call still succeeds but copies nothing.
    if (digest != nullptr && room >= 32)
        memcpy(digest, answer, 32);
    return CKR_OK;
}
