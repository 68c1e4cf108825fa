// Key-pair, signature and random commands of the first driver. The token
// names a key pair by its key id (key index + 1) and keeps RSA numbers least
// significant byte first: every number is reversed on its way to the token
// and back. Signature data, padded blocks, keys and answers are never logged.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "apdu_codec.h"
#include "general.h"
#include "mechanism_rows.h"
#include "message_logger.h"
#include "obj_digest.h"
#include "pkcs1.h"
#include "rsa_key_sizes.h"
#include "secure_messaging.h"
#include "status_words.h"
#include "token_commands.h"
#include "token7kauto.h"
#include "wiped_bytes.h"

namespace {

const CK_ULONG kKeyTimeoutMs = 100000;
// Key-pair generation waits 20 seconds longer than the other key commands; im_GenerateKeyPair
// passes it for the 00 46 exchange only.
const CK_ULONG kGenerateTimeoutMs = 120000;
const CK_ULONG kAnswerRoom = 300;      // key generation, public keys, RSA results
const CK_ULONG kSm2AnswerRoom = 1024;  // SM2 cipher results

// Usage bytes name one half of a key pair: they travel as P1 of the public-key read (80 E6), as
// the last byte of the security-environment templates and as the usage handed to
// cmdWriteKeyUpdate.
const CK_BYTE kUsageRsaPublic = 0x2A;
const CK_BYTE kUsageRsaPrivate = 0x22;
const CK_BYTE kUsageSm2Public = 0x1B;
const CK_BYTE kUsageSm2Private = 0x13;

// Key index i is key id i + 1; the RSA and SM2 commands and SM2Verify share it.
const CK_BYTE kKeyIds[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
// Nine entries: im_KeyId refuses any key index from 9 on, whatever the store allows.
const CK_ULONG kKeyIdCount = sizeof kKeyIds;

const CK_ULONG kSm2PointLength = 65;  // 04 X Y
const CK_ULONG kSm2ScalarLength = 32;
// What an SM2 ciphertext adds to its plaintext: encryption asks for output room of input + 96
// bytes, decryption takes only inputs longer than 96 bytes and needs room for input − 96.
const CK_ULONG kSm2CipherOverhead = 96;
const CK_ULONG kSm2MaxEncryptInput = 200;
const CK_ULONG kSm2MaxDecryptInput = 608;
// RSAPrvRawCipher refuses raw inputs shorter than this many bytes.
const CK_ULONG kMinRawInput = 64;

// The sender every command of this file uses, with kKeyTimeoutMs unless a call passes its own
// timeout, as the 00 46 generation does.
const PlainSender<kKeyTimeoutMs> PlainTransmit;

// A big-endian number reversed into out (the token's order).
void PutReversed(std::vector<CK_BYTE>& out, const CK_BYTE* number, CK_ULONG len)
{
    // Walks the number from its last byte: 01 02 03 becomes 03 02 01, and a zero length appends
    // nothing.
    for (CK_ULONG i = len; i > 0; --i)
        out.push_back(number[i - 1]);
}

// The record's public exponent field of the long form: four bytes, least
// significant first. False when the exponent has more significant bytes.
bool PutExponent4(std::vector<CK_BYTE>& out, const CK_BYTE* e, CK_ULONG len)
{
    // Leading zero bytes are dropped first, so 00 00 01 00 01 fits: it becomes 01 00 01 and the
    // field 01 00 01 00. An all-zero exponent yields four zero bytes and true.
    while (len > 0 && e[0] == 0) {
        ++e;
        --len;
    }
    if (len > 4)
        return false;
    CK_BYTE field[4] = {0, 0, 0, 0};
    for (CK_ULONG i = 0; i < len; ++i)
        field[i] = e[len - 1 - i];
    out.insert(out.end(), field, field + 4);
    return true;
}

// An answer into the caller's room; a smaller room gets the needed length.
CK_RV CopyAnswer(const CK_BYTE* answer, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen)
{
    // When the room is short only the needed length is written back and out is untouched; with len
    // 0 out is never written, so it may then be null.
    if (*outLen < len) {
        *outLen = len;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (len != 0)
        memcpy(out, answer, len);
    *outLen = len;
    return CKR_OK;
}

void Put16(std::vector<CK_BYTE>& out, CK_ULONG v)
{
    // Big-endian, low 16 bits only: callers check their lengths against 0xFFFF before.
    out.push_back(static_cast<CK_BYTE>(v >> 8));
    out.push_back(static_cast<CK_BYTE>(v));
}

}  // namespace

// ---------------------------------------------------------------------------
// Mechanisms, key ids and the token's header

void Token7KAuto::im_InitMechanismTable() { Insert7KAutoBaseRows(m_mechanisms); }

CK_BYTE Token7KAuto::GetMaxKeyIndex(CK_ULONG)
{
    ZR_TRACE("GetMaxKeyIndex");
    // The argument is unused; without a slot the maximum is 0, so im_KeyId then accepts key index
    // 0 only.
    return m_pSlot != nullptr ? m_pSlot->GetStoreMaxKeyIndex(0) : 0;
}

// Reads the hardware major version from the store's token info; the RSA key writes use it to
// choose the record form, the four-byte exponent one above 3.
CK_RV Token7KAuto::im_HardwareMajor(CK_BYTE* major)
{
    if (m_pSlot == nullptr)
        return CKR_TOKEN_NOT_RECOGNIZED;
    CK_TOKEN_INFO info;
    CK_RV rv = m_pSlot->GetStoreTokenInfo(&info);
    if (rv == CKR_OK)
        *major = info.hardwareVersion.major;
    return rv;
}

bool Token7KAuto::im_KeyId(CK_BYTE keyIndex, CK_BYTE* keyId)
{
    // Both limits hold: the store's maximum index, inclusive, and the table's nine entries. With a
    // maximum of 4, indices 0 to 4 give key ids 1 to 5.
    if (keyIndex > GetMaxKeyIndex(0) || keyIndex >= kKeyIdCount)
        return false;
    *keyId = kKeyIds[keyIndex];
    return true;
}

CK_RV Token7KAuto::TestGuoMiMechanism()
{
    CK_RV rv = AddGuoMiRows(
        m_mechanisms, [this] { return TestSSF33(); }, [this] { return TestSCB2(); });
    if (rv != CKR_OK)
        return rv;
    CK_BYTE version[2] = {0, 0};
    // GetCOSVersion returns CKR_OK without touching the bytes, so the result is that of
    // AddGuoMiRows.
    return GetCOSVersion(version, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Random numbers and application selection

CK_BYTE Token7KAuto::ProbeKeyCapacity()
{
    // Only a successful probe is cached; after a failure each call asks the token again. A 6F87
    // answer returns the low byte of CKR_TOKEN_STATUS_6F87 rather than 0.
    if (m_keyCapacity != 0)
        return m_keyCapacity;
    // The probe starts at the last entry of the key-id table, so that entry
    // is the only one asked: a token that has its key has the table's size.
    const CK_ULONG last = kKeyIdCount - 1;
    CK_BYTE answer[kAnswerRoom];
    CK_ULONG len = sizeof answer;
    APDU apdu(0x80, 0xE6, kUsageRsaPublic, kKeyIds[last], 0, nullptr, 0);
    uint16_t sw = PlainTransmit(*this, apdu, answer, &len);
    if (sw == kSwOk) {
        m_keyCapacity = static_cast<uint8_t>(last + 1);
        return m_keyCapacity;
    }
    return sw == kSwVendor6F87 ? static_cast<CK_BYTE>(CKR_TOKEN_STATUS_6F87 & 0xFF) : 0;
}

// ---------------------------------------------------------------------------
// Key pairs

uint16_t Token7KAuto::im_SetSecurityEnv(CK_BYTE p1, const CK_BYTE* tmpl, CK_ULONG len)
{
    // MANAGE SECURITY ENVIRONMENT with P2 B8 and no answer data; callers use P1 01 for generation,
    // 41 for the RSA private operation and SM2 encryption, 81 for SM2 verification and decryption.
    // The status word comes back unmapped.
    APDU apdu(0x00, 0x22, p1, 0xB8, len, tmpl, 0);
    return PlainTransmit(*this, apdu, nullptr, nullptr);
}

// Two exchanges: the environment names the key id and usage, then 00 46 carries the two data
// bytes. A null pubKeyLen drops the public key, a null pubKey asks only its length; the answer is
// returned as the token sends it, with no byte reversal.
CK_RV Token7KAuto::im_GenerateKeyPair(CK_BYTE keyIndex, CK_BYTE usage, const CK_BYTE data[2],
                                      CK_BYTE_PTR pubKey, CK_ULONG_PTR pubKeyLen)
{
    CK_BYTE keyId = 0;
    if (!im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    const CK_BYTE tmpl[4] = {0x83, 0x02, keyId, usage};
    uint16_t sw = im_SetSecurityEnv(0x01, tmpl, sizeof tmpl);
    if (sw != kSwOk) {
        // The SM2 generation does not tell 6F87 apart.
        return sw == kSwVendor6F87 && usage == kUsageRsaPublic ? CKR_TOKEN_STATUS_6F87
                                                               : CKR_DEVICE_ERROR;
    }
    CK_BYTE answer[kAnswerRoom];
    CK_ULONG len = sizeof answer;
    APDU generate(0x00, 0x46, 0x00, 0x00, 2, data, 0);
    sw = PlainTransmit(*this, generate, answer, &len, kGenerateTimeoutMs);
    if (sw != kSwOk)
        return CKR_DEVICE_ERROR;
    if (pubKeyLen == nullptr)
        return CKR_OK;
    if (pubKey == nullptr) {
        *pubKeyLen = len;
        return CKR_OK;
    }
    return CopyAnswer(answer, len, pubKey, pubKeyLen);
}

CK_RV Token7KAuto::RSAGenerateKeyPair(CK_BYTE keyIndex, CK_BYTE, CK_ULONG modulusBits,
                                      const CK_BYTE*, CK_ULONG, CK_BYTE_PTR pubKey,
                                      CK_ULONG_PTR pubKeyLen)
{
    // The command carries the size in two bytes: a larger one would be cut.
    if (modulusBits == 512 || modulusBits > 0xFFFF)
        return CKR_ARGUMENTS_BAD;
    if (!TokenMakesRsaBits(modulusBits))
        return CKR_KEY_SIZE_RANGE;
    // A 2048-bit request travels as the bytes 08 00, high byte first.
    const CK_BYTE bits[2] = {static_cast<CK_BYTE>(modulusBits >> 8),
                             static_cast<CK_BYTE>(modulusBits)};
    return im_GenerateKeyPair(keyIndex, kUsageRsaPublic, bits, pubKey, pubKeyLen);
}

CK_RV Token7KAuto::SM2GenerateKeyPair(CK_BYTE keyIndex, CK_BYTE, void*, CK_BYTE_PTR pubKey,
                                      CK_ULONG_PTR pubKeyLen)
{
    // Fixed data bytes 01 00 stand where the RSA generation puts the modulus size.
    const CK_BYTE data[2] = {0x01, 0x00};
    return im_GenerateKeyPair(keyIndex, kUsageSm2Public, data, pubKey, pubKeyLen);
}

// ---------------------------------------------------------------------------
// Key writes

CK_RV Token7KAuto::RSAWritePubKey(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLen,
                                  const CK_BYTE* exponent, CK_ULONG exponentLen)
{
    CK_BYTE keyId = 0;
    if (!im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    // The modulus length must fit Put16 and the exponent length the short form's one length byte.
    if (modulus == nullptr || modulusLen == 0 || modulusLen > 0xFFFF || exponent == nullptr ||
        exponentLen == 0 || exponentLen > 0xFF)
        return CKR_ARGUMENTS_BAD;
    if (!KeepsRsaKeyBits(8 * modulusLen))
        return CKR_KEY_SIZE_RANGE;
    CK_BYTE major = 0;
    CK_RV rv = im_HardwareMajor(&major);
    if (rv != CKR_OK)
        return rv;
    WipedBytes record;
    record.reserve(16 + exponentLen + modulusLen);
    // For a 1024-bit modulus with exponent 01 00 01, the long form is 99 00 45 04 01 00 01 00 4E
    // 82 00 80 and the short form 00 00 45 03 01 00 01 4E 82 00 80, each followed by the 128
    // modulus bytes reversed.
    if (major > 3) {
        record.assign({0x99, 0x00, 0x45, 0x04});
        if (!PutExponent4(record, exponent, exponentLen))
            return CKR_ARGUMENTS_BAD;
    } else {
        record.assign({0x00, 0x00, 0x45, static_cast<CK_BYTE>(exponentLen)});
        PutReversed(record, exponent, exponentLen);
    }
    // The short form's length byte cannot hold 256: both forms take the
    // length as two bytes, which for shorter moduli are the short form's 00 len.
    record.insert(record.end(), {0x4E, 0x82});
    Put16(record, modulusLen);
    PutReversed(record, modulus, modulusLen);
    return cmdWriteKeyUpdate(keyId, kUsageRsaPublic, record.data(), record.size());
}

CK_RV Token7KAuto::RSAWritePrvKey(CK_BYTE keyIndex, const CK_BYTE* exponent, CK_ULONG exponentLen,
                                  CK_ULONG modulusBits, const CK_BYTE* modulus,
                                  const CK_BYTE* prvExponent, const CK_BYTE* p, const CK_BYTE* q,
                                  const CK_BYTE* dp, const CK_BYTE* dq, const CK_BYTE* qinv)
{
    CK_BYTE keyId = 0;
    if (!im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    // From a 2048-bit size: 256 modulus bytes and 128-byte CRT parts; a size that is not a
    // multiple of 16 is cut, 1030 bits giving 128 and 64.
    const CK_ULONG modulusLen = modulusBits / 8;
    const CK_ULONG half = modulusBits / 16;
    if (exponent == nullptr || exponentLen == 0 || exponentLen > 0xFF || half == 0 ||
        modulusLen > 0xFFFF)
        return CKR_ARGUMENTS_BAD;
    if (!KeepsRsaKeyBits(modulusBits))
        return CKR_KEY_SIZE_RANGE;
    CK_BYTE major = 0;
    CK_RV rv = im_HardwareMajor(&major);
    if (rv != CKR_OK)
        return rv;
    // The public key is written after the private one: without a modulus
    // the pair could not be completed.
    if (modulus == nullptr)
        return CKR_DATA_INVALID;

    WipedBytes record;
    record.reserve(16 + exponentLen + 5 * half + modulusLen);
    // Above hardware major 3 the record carries the five CRT parts, each half a modulus long: for
    // 2048 bits 99 00 45 04, the four-byte exponent, E9 82 02 80, then p, q, dp, dq and qinv
    // reversed. Otherwise it carries the private exponent, modulus-long and reversed, after 44 82
    // and its length.
    if (major > 3) {
        const CK_BYTE* parts[5] = {p, q, dp, dq, qinv};
        for (const CK_BYTE* part : parts) {
            if (part == nullptr)
                return CKR_DATA_INVALID;
        }
        record.assign({0x99, 0x00, 0x45, 0x04});
        if (!PutExponent4(record, exponent, exponentLen))
            return CKR_ARGUMENTS_BAD;
        record.insert(record.end(), {0xE9, 0x82});
        Put16(record, 5 * half);
        for (const CK_BYTE* part : parts)
            PutReversed(record, part, half);
    } else {
        if (prvExponent == nullptr)
            return CKR_DATA_INVALID;
        // The exponent goes as the caller gives it.
        record.assign({0x00, 0x00, 0x45, static_cast<CK_BYTE>(exponentLen)});
        record.insert(record.end(), exponent, exponent + exponentLen);
        record.insert(record.end(), {0x44, 0x82});
        Put16(record, modulusLen);
        PutReversed(record, prvExponent, modulusLen);
    }
    rv = cmdWriteKeyUpdate(keyId, kUsageRsaPrivate, record.data(), record.size());
    if (rv != CKR_OK)
        return rv;
    // The private record goes first; when this public write then fails, the private half stays
    // written and the public write's error is returned.
    return RSAWritePubKey(keyIndex, modulus, modulusLen, exponent, exponentLen);
}

// Both SM2 records: L + 6, 0F 00, the tag, 82 00 L, then the L key bytes. The
// header names one length only: other lengths are refused.
CK_RV Token7KAuto::im_WriteSm2Key(CK_BYTE keyIndex, CK_BYTE usage, CK_BYTE tag, const CK_BYTE* key,
                                  CK_ULONG len, CK_ULONG expected)
{
    CK_BYTE keyId = 0;
    if (!im_KeyId(keyIndex, &keyId) || key == nullptr || len != expected)
        return CKR_ARGUMENTS_BAD;
    WipedBytes record;
    record.reserve(len + 7);
    // For a public point: 47 0F 00 51 82 00 41 and the 65 bytes, 72 in all; for a private scalar:
    // 26 0F 00 44 82 00 20 and the 32 bytes.
    record.assign(
        {static_cast<CK_BYTE>(len + 6), 0x0F, 0x00, tag, 0x82, 0x00, static_cast<CK_BYTE>(len)});
    record.insert(record.end(), key, key + len);
    return cmdWriteKeyUpdate(keyId, usage, record.data(), record.size());
}

CK_RV Token7KAuto::SM2WritePubKey(CK_BYTE keyIndex, const CK_BYTE* point, CK_ULONG pointLen)
{
    return im_WriteSm2Key(keyIndex, kUsageSm2Public, 0x51, point, pointLen, kSm2PointLength);
}

CK_RV Token7KAuto::SM2WritePrvKey(CK_BYTE keyIndex, const CK_BYTE* key, CK_ULONG keyLen)
{
    return im_WriteSm2Key(keyIndex, kUsageSm2Private, 0x44, key, keyLen, kSm2ScalarLength);
}

// ---------------------------------------------------------------------------
// Private-key operations

CK_RV Token7KAuto::im_RSAPrivateOp(CK_BYTE keyId, const CK_BYTE* block, CK_ULONG len,
                                   CK_BYTE_PTR out, CK_ULONG_PTR outLen)
{
    // The environment selects the pair's private half by key id; a refusal ends the operation
    // before any data are sent.
    const CK_BYTE tmpl[7] = {0x80, 0x01, 0x80, 0x83, 0x02, keyId, kUsageRsaPrivate};
    if (im_SetSecurityEnv(0x41, tmpl, sizeof tmpl) != kSwOk)
        return CKR_DEVICE_ERROR;
    // The mode byte of the operation: the block is always complete here.
    const CK_BYTE mode = 0x01;
    // The mode command's status is ignored: the operation is sent whatever it answers.
    APDU modeByte(0x80, 0xFC, 0x0D, 0x00, 1, &mode, 0);
    (void)PlainTransmit(*this, modeByte, nullptr, nullptr);

    WipedBytes answer(kAnswerRoom);
    CK_ULONG got = answer.size();
    // The block's length also goes as the expected answer length.
    APDU pso(0x00, 0x2A, 0x86, 0x80, len, block, len);
    uint16_t sw = PlainTransmit(*this, pso, answer.data(), &got);
    ZR_LOG("RSAPrvRawCipher: %x", sw);
    if (sw == kSwSecurityNotSatisfied) {
        // The token kept the operation until the user PIN is verified.
        got = answer.size();
        APDU resume(0x80, 0x5E, 0x00, 0x00, 0, nullptr, 0);
        sw = PlainTransmit(*this, resume, answer.data(), &got);
    }
    // A 61xx status means more answer bytes are waiting (ISO 7816); CollectGetResponses fetches
    // them into the same answer buffer, up to its size.
    if ((sw >> 8) == 0x61)
        sw =
            CollectGetResponses(m_transport, sw, answer.data(), answer.size(), &got, kKeyTimeoutMs);
    // Any status left other than kSwOk, a second security status after the resume included, is a
    // device error.
    if (sw != kSwOk)
        return CKR_DEVICE_ERROR;
    return CopyAnswer(answer.data(), got, out, outLen);
}

CK_RV Token7KAuto::RSASign(CK_MECHANISM_PTR mechanism, CK_BYTE keyIndex, CK_ULONG modulusLen,
                           const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE_PTR signature,
                           CK_ULONG_PTR signatureLen, CK_BBOOL hashOnHost)
{
    ZR_LOG("nPrvKeyIndex = %d", keyIndex);
    ZR_LOG("GetMaxKeyIndex = %d", GetMaxKeyIndex(0));
    CK_BYTE keyId = 0;
    if (data == nullptr || signature == nullptr || signatureLen == nullptr ||
        !im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;

    // The token signs a raw block. A hash-and-sign mechanism signs the
    // DigestInfo of its hash (hashing the data first when they are still to
    // be hashed); any other mechanism signs the data as given.
    const DigestInfoForm* form =
        mechanism != nullptr ? FindDigestInfoForm(mechanism->mechanism) : nullptr;
    WipedBytes message;
    message.reserve(dataLen + 96);
    // The DigestInfo is built when the data are hashed here or already have the hash's length.
    // SHA-256 with 32 given bytes and hashOnHost false signs the prefix and those bytes; 20 given
    // bytes would be signed raw, as would anything under a null mechanism.
    if (form != nullptr && (hashOnHost || dataLen == form->hashLen)) {
        message.assign(form->prefix, form->prefix + form->prefixLen);
        message.resize(form->prefixLen + form->hashLen);
        if (hashOnHost) {
            std::unique_ptr<CDigestObj> digest = NewDigestObjForSignMechanism(mechanism->mechanism);
            digest->Update(data, dataLen);
            digest->Final(message.data() + form->prefixLen);
        } else {
            memcpy(message.data() + form->prefixLen, data, dataLen);
        }
    } else {
        message.assign(data, data + dataLen);
    }

    WipedBytes block(modulusLen);
    // The checks keep both lengths within int for the padding routine; a message too long for the
    // modulus also fails there and is reported as a device error.
    if (modulusLen > 0x7FFFFFFF || message.size() > 0x7FFFFFFF ||
        !PKCS1_PadType1(block.data(), static_cast<int>(modulusLen), message.data(),
                        static_cast<int>(message.size()))) {
        ZR_LOG_ERR("RSA_padding_add_PKCS1_type_1 failed!");
        return CKR_DEVICE_ERROR;
    }
    return im_RSAPrivateOp(keyId, block.data(), modulusLen, signature, signatureLen);
}

CK_RV Token7KAuto::RSAPrvRawCipher(CK_BYTE keyIndex, const CK_BYTE* in, CK_ULONG inLen,
                                   CK_BYTE_PTR out, CK_ULONG_PTR outLen)
{
    CK_BYTE keyId = 0;
    if (in == nullptr || out == nullptr || outLen == nullptr || !im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    // The input is sent as given, unpadded; its length is also the expected answer length.
    if (inLen < kMinRawInput)
        return CKR_DATA_LEN_RANGE;
    return im_RSAPrivateOp(keyId, in, inLen, out, outLen);
}

// ---------------------------------------------------------------------------
// Public keys and SM2 verification

CK_RV Token7KAuto::RSAReadPubKey(CK_BYTE keyIndex, CK_BYTE_PTR modulus, CK_ULONG_PTR modulusLen,
                                 CK_BYTE_PTR exponent, CK_ULONG_PTR exponentLen, CK_BBOOL)
{
    CK_BYTE keyId = 0;
    // Either buffer may be null to learn only its length, but a non-null buffer needs its length
    // pointer.
    if (!im_KeyId(keyIndex, &keyId) || (modulus != nullptr && modulusLen == nullptr) ||
        (exponent != nullptr && exponentLen == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_BYTE answer[kAnswerRoom];
    CK_ULONG len = sizeof answer;
    APDU apdu(0x80, 0xE6, kUsageRsaPublic, keyId, 0, nullptr, 0);
    uint16_t sw = PlainTransmit(*this, apdu, answer, &len);
    if (sw != kSwOk)
        return CheckStatusWord(sw, CKR_DEVICE_ERROR);

    // 45 e-length exponent 4E 82 modulus-length(2) modulus: every length
    // must lie within the answer.
    if (len < 2)
        return CKR_DEVICE_ERROR;
    // Answer layout: 45, e, the exponent at 2, then 4E 82 at e + 2, the two modulus length bytes
    // at e + 4 and the modulus from e + 6. For a three-byte exponent the modulus starts at 9; the
    // tag bytes themselves are not checked.
    const CK_ULONG e = answer[1];
    if (len < e + 6)
        return CKR_DEVICE_ERROR;
    const CK_ULONG n = (static_cast<CK_ULONG>(answer[e + 4]) << 8) | answer[e + 5];
    if (len < e + 6 + n)
        return CKR_DEVICE_ERROR;

    // Both lengths are written back before the size check, so a short buffer still learns what it
    // needs and nothing is copied.
    bool tooSmall =
        (exponent != nullptr && *exponentLen < e) || (modulus != nullptr && *modulusLen < n);
    if (exponentLen != nullptr)
        *exponentLen = e;
    if (modulusLen != nullptr)
        *modulusLen = n;
    if (tooSmall)
        return CKR_BUFFER_TOO_SMALL;
    if (exponent != nullptr) {
        memcpy(exponent, answer + 2, e);
        // Reversed back to big-endian, the order callers gave RSAWritePubKey.
        ReverseBytes(exponent, e);
    }
    if (modulus != nullptr) {
        memcpy(modulus, answer + e + 6, n);
        ReverseBytes(modulus, n);
    }
    return CKR_OK;
}

CK_RV Token7KAuto::SM2ReadPubKey(CK_BYTE keyIndex, CK_BYTE_PTR point, CK_ULONG_PTR pointLen,
                                 CK_BYTE_PTR, CK_ULONG_PTR secondLen)
{
    CK_BYTE keyId = 0;
    if (!im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    CK_BYTE answer[kAnswerRoom];
    CK_ULONG len = sizeof answer;
    APDU apdu(0x80, 0xE6, kUsageSm2Public, keyId, 0, nullptr, 0);
    if (PlainTransmit(*this, apdu, answer, &len) != kSwOk)
        return CKR_DEVICE_ERROR;
    // With no length pointer the read succeeds without the answer being checked.
    if (pointLen == nullptr)
        return CKR_OK;
    // 51 82 00 41, then the 65-byte point 04 X Y.
    static const CK_BYTE kHead[5] = {0x51, 0x82, 0x00, 0x41, 0x04};
    // At least 69 bytes: four header bytes and the point, whose 04 is compared with the header.
    // The second buffer is never filled; only its length is set to 0.
    if (len < 4 + kSm2PointLength || memcmp(answer, kHead, sizeof kHead) != 0)
        return CKR_DEVICE_ERROR;
    if (secondLen != nullptr)
        *secondLen = 0;
    if (point != nullptr && *pointLen < kSm2PointLength) {
        *pointLen = kSm2PointLength;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (point != nullptr)
        memcpy(point, answer + 4, kSm2PointLength);
    *pointLen = kSm2PointLength;
    return CKR_OK;
}

CK_RV Token7KAuto::SM2Verify(CK_BYTE keyIndex, const CK_BYTE* digest, CK_ULONG digestLen,
                             const CK_BYTE* signature, CK_ULONG signatureLen)
{
    CK_BYTE keyId = 0;
    // The signature's length travels in one byte.
    if (!im_KeyId(keyIndex, &keyId) || digest == nullptr || signature == nullptr ||
        signatureLen > 0xFF)
        return CKR_ARGUMENTS_BAD;
    // Three exchanges: the environment names the key's public half, the digest goes with 00 2A 90
    // 81, and the signature, wrapped as 9E, its length and its bytes, with 00 2A 00 A8. Any status
    // other than kSwOk at any step gives CKR_DEVICE_ERROR.
    const CK_BYTE tmpl[7] = {0x80, 0x01, 0x52, 0x83, 0x02, keyId, kUsageSm2Public};
    if (im_SetSecurityEnv(0x81, tmpl, sizeof tmpl) != kSwOk)
        return CKR_DEVICE_ERROR;
    APDU hash(0x00, 0x2A, 0x90, 0x81, digestLen, digest, 0);
    if (PlainTransmit(*this, hash, nullptr, nullptr) != kSwOk)
        return CKR_DEVICE_ERROR;
    std::vector<CK_BYTE> data = {0x9E, static_cast<CK_BYTE>(signatureLen)};
    data.insert(data.end(), signature, signature + signatureLen);
    APDU verify(0x00, 0x2A, 0x00, 0xA8, data.size(), data.data(), 0);
    return PlainTransmit(*this, verify, nullptr, nullptr) == kSwOk ? CKR_OK : CKR_DEVICE_ERROR;
}

// ---------------------------------------------------------------------------
// SM2 cipher on the token

CK_RV Token7KAuto::im_SM2Encrypt(CK_BYTE keyIndex, const void* required, const CK_BYTE* in,
                                 CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen)
{
    CK_BYTE keyId = 0;
    // required only has to be non-null; its contents are not read here.
    if (required == nullptr || in == nullptr || out == nullptr || outLen == nullptr ||
        !im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    if (inLen > kSm2MaxEncryptInput)
        return CKR_DATA_LEN_RANGE;
    // Room is checked before anything is sent: 32 input bytes need 128. The answer lands in its
    // own buffer and is copied only after the exchange, so out may be in itself, as SM2Encrypt
    // passes it.
    if (*outLen < inLen + kSm2CipherOverhead)
        return CKR_BUFFER_TOO_SMALL;
    const CK_BYTE tmpl[7] = {0x80, 0x01, 0xC0, 0x83, 0x02, keyId, kUsageSm2Public};
    if (im_SetSecurityEnv(0x41, tmpl, sizeof tmpl) != kSwOk)
        return CKR_DEVICE_ERROR;
    std::vector<CK_BYTE> answer(kSm2AnswerRoom);
    CK_ULONG got = answer.size();
    APDU pso(0x00, 0x2A, 0x86, 0x80, inLen, in, 0);
    uint16_t sw = PlainTransmit(*this, pso, answer.data(), &got);
    // A wrong-data status is taken as the caller's input, not the device's failure.
    if (sw == kSwWrongData)
        return CKR_ARGUMENTS_BAD;
    // The answer's first byte is not part of the ciphertext.
    if (sw != kSwOk || got < 1)
        return CKR_DEVICE_ERROR;
    return CopyAnswer(answer.data() + 1, got - 1, out, outLen);
}

CK_RV Token7KAuto::im_SM2Decrypt(CK_BYTE keyIndex, const CK_BYTE* in, CK_ULONG inLen,
                                 CK_BYTE_PTR out, CK_ULONG_PTR outLen)
{
    CK_BYTE keyId = 0;
    if (in == nullptr || out == nullptr || outLen == nullptr || !im_KeyId(keyIndex, &keyId))
        return CKR_ARGUMENTS_BAD;
    // Shorter than its overhead, the input is no SM2 ciphertext.
    if (inLen > kSm2MaxDecryptInput || inLen <= kSm2CipherOverhead)
        return CKR_DATA_LEN_RANGE;
    // The range is 97 to 608 input bytes; SM2Decrypt passes the input's length as room, which
    // always passes this check.
    if (*outLen < inLen - kSm2CipherOverhead)
        return CKR_BUFFER_TOO_SMALL;
    const CK_BYTE tmpl[7] = {0x80, 0x01, 0xC0, 0x84, 0x02, keyId, kUsageSm2Private};
    if (im_SetSecurityEnv(0x81, tmpl, sizeof tmpl) != kSwOk)
        return CKR_DEVICE_ERROR;
    WipedBytes data;
    data.reserve(inLen);
    data.push_back(0x04);
    // The input's first three bytes are replaced by one 04, so the command carries inLen − 2
    // bytes: 198 for a 200-byte input.
    data.insert(data.end(), in + 3, in + inLen);
    WipedBytes answer(kSm2AnswerRoom);
    CK_ULONG got = answer.size();
    APDU pso(0x00, 0x2A, 0x80, 0x86, data.size(), data.data(), 0);
    uint16_t sw = PlainTransmit(*this, pso, answer.data(), &got);
    if (sw == kSwWrongData)
        return CKR_ARGUMENTS_BAD;
    if (sw == kSwSecurityNotSatisfied)
        return CKR_USER_NOT_LOGGED_IN;
    if (sw != kSwOk)
        return CKR_DEVICE_ERROR;
    // Unlike encryption, the whole answer is the result.
    return CopyAnswer(answer.data(), got, out, outLen);
}
