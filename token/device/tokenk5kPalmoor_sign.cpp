// Signatures of the token with a display, the holder's confirmation on its
// button, and the recognition of transaction documents (XML with the root
// "T") that the token shows before it signs. Data to sign, digests and
// signatures are never logged.
#include <mbedtls/platform_util.h>
#include <openssl/evp.h>
#include <tinyxml.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "SM3.h"
#include "obj_digest.h"
#include "message_logger.h"
#include "secure_messaging.h"
#include "status_words.h"
#include "tokenk5kPalmoor.h"
#include "zr_pkcs11_vendor.h"

namespace {

const CK_ULONG kSignTimeoutMs = 100000;
const CK_ULONG kSignAnswerRoom = 300;
const CK_ULONG kPollAnswerRoom = 3;
const CK_ULONG kHashPiece = 1024;
const CK_ULONG kSm2ZLength = 32;
const CK_ULONG kRawPkcsHashLength = 36;  // MD5 || SHA-1 of the TLS signatures

// Confirmation status bytes of the poll.
const CK_BYTE kStatusWaiting = 0;
const CK_BYTE kStatusConfirmed = 1;
const CK_BYTE kStatusFailed2 = 2;
const CK_BYTE kStatusFailed4 = 4;
const CK_BYTE kStatusRefused = 8;

struct SignParams {
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG digestLen;
    CK_BYTE algorithm;
    CK_BYTE usage;
    CK_ULONG fixedSignatureLen;  // 0: the caller's
};

const SignParams kSignParams[] = {
    {CKM_RSA_PKCS, kRawPkcsHashLength, 0x72, 0x23, 0},
    {CKM_MD5_RSA_PKCS, 16, 0x32, 0x23, 0},
    {CKM_SHA1_RSA_PKCS, 20, 0x12, 0x23, 0},
    {CKM_SHA256_RSA_PKCS, 32, 0xF2, 0x23, 256},
    {CKM_SHA384_RSA_PKCS, 48, 0xC2, 0x23, 0},
    {CKM_SHA512_RSA_PKCS, 64, 0xE2, 0x23, 0},
    {CKM_SM2_SM3_SIGN, 32, 0x52, 0x13, 64},
};

// The host's hash of the data of a hash-and-sign mechanism: OpenSSL's
// digests as the process fetched them once (a fetch of its own would take
// OpenSSL's locks, which a fork may copy held), SM3 from softcrypto. False
// for any other mechanism.
bool HostDigest(CK_MECHANISM_TYPE mechanism, const CK_BYTE* data, CK_ULONG len, CK_BYTE* out)
{
    const EVP_MD* md = nullptr;
    switch (mechanism) {
    case CKM_MD5_RSA_PKCS:
        md = ::HostDigest(kHostMd5);
        break;
    case CKM_SHA1_RSA_PKCS:
        md = ::HostDigest(kHostSha1);
        break;
    case CKM_SHA256_RSA_PKCS:
        md = ::HostDigest(kHostSha256);
        break;
    case CKM_SHA384_RSA_PKCS:
        md = ::HostDigest(kHostSha384);
        break;
    case CKM_SHA512_RSA_PKCS:
        md = ::HostDigest(kHostSha512);
        break;
    case CKM_SM2_SM3_SIGN: {
        SM3_CTX ctx;
        SM3_Init(&ctx, 256);
        SM3_Update(&ctx, data, len);
        SM3_Final(&ctx, out);
        return true;
    }
    default:
        return false;
    }
    unsigned int outLen = 0;
    return EVP_Digest(data, len, out, &outLen, md, nullptr) == 1;
}

const PlainSender<kSignTimeoutMs> PlainTransmit;

// The value of a "k" or "v" element: its first child when that is a
// non-empty text.
const char* ElementText(const TiXmlNode* element)
{
    const TiXmlNode* first = element->FirstChild();
    if (first == nullptr || first->Type() != TiXmlNode::TINYXML_TEXT || first->ToText() == nullptr)
        return nullptr;
    const char* value = first->Value();
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Transaction documents

bool CTokenk5kKPWD::RecogniseTransaction(int kind, const CK_BYTE* data, CK_ULONG len)
{
    if (kind == 1)
        return ParseTransactionDocument(data, len);
    if (kind == 2)
        return ParseSignDataDocument(data, len);
    return false;
}

bool CTokenk5kKPWD::ParseTransactionDocument(const CK_BYTE* data, CK_ULONG len)
{
    if (data == nullptr || len == 0)
        return false;
    m_strTransactionText.clear();
    std::string text(reinterpret_cast<const char*>(data), len);
    // Bytes before the document and after the root's closing tag are ignored.
    const size_t open = text.find('<');
    if (open == std::string::npos)
        return false;
    text.erase(0, open);
    const size_t close = text.find("</T");
    if (close == std::string::npos)
        return false;
    const size_t end = text.find('>', close);
    if (end == std::string::npos)
        return false;
    text.erase(end + 1);

    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error())
        return false;
    const TiXmlElement* root = doc.FirstChildElement();
    if (root == nullptr || strcmp(root->Value(), "T") != 0)
        return false;
    for (const TiXmlNode* d = root->FirstChild(); d != nullptr; d = d->NextSibling()) {
        if (d->Type() != TiXmlNode::TINYXML_ELEMENT || strcmp(d->Value(), "D") != 0)
            continue;
        for (const TiXmlNode* m = d->IterateChildren("M", nullptr); m != nullptr;
             m = d->IterateChildren("M", m)) {
            if (m->Type() != TiXmlNode::TINYXML_ELEMENT)
                continue;
            for (const TiXmlNode* kv = m->IterateChildren(nullptr); kv != nullptr;
                 kv = m->IterateChildren(kv)) {
                if (kv->Type() != TiXmlNode::TINYXML_ELEMENT ||
                    (strcmp(kv->Value(), "k") != 0 && strcmp(kv->Value(), "v") != 0))
                    continue;
                if (const char* value = ElementText(kv))
                    m_strTransactionText += value;
            }
            m_strTransactionText += '\n';
        }
    }
    return true;
}

bool CTokenk5kKPWD::ParseSignDataDocument(const CK_BYTE* data, CK_ULONG len)
{
    if (data == nullptr || len == 0)
        return false;
    // Up to the first NUL, never beyond the data given.
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), len));
    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error())
        return false;
    const TiXmlElement* root = doc.FirstChildElement();
    return root != nullptr && strcmp(root->Value(), "SignData") == 0;
}

// ---------------------------------------------------------------------------
// The holder's button

CK_RV CTokenk5kKPWD::im_ConfirmOnButton(ConfirmForm form, uint16_t* sw)
{
    // Other processes that gave up on the device meanwhile answer busy at
    // once while it lasts, instead of waiting for the button again.
    const CDeviceLock::ButtonWaitMark marked(m_deviceLock);
    if (m_pPrompt)
        m_pPrompt->ShowConfirmOnKey();
    APDU poll(0x80, 0x36, 0x00, 0x00, 0, nullptr, 3);
    CK_BYTE answer[kSignAnswerRoom];
    CK_RV rv = CKR_OK;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(m_buttonWait.timeoutMs);
    for (CK_ULONG polls = 0;; ++polls) {
        if (polls >= m_buttonWait.maxPolls || std::chrono::steady_clock::now() - start >= limit) {
            ZR_LOG_ERR("button poll : no decision after %lu polls", polls);
            rv = CKR_FUNCTION_CANCELED;
            break;
        }
        m_bAwaitingButton = true;
        CK_ULONG len = form == kConfirmSignature ? kSignAnswerRoom : kPollAnswerRoom;
        const uint16_t pollSw = PlainTransmit(*this, poll, answer, &len);
        m_bAwaitingButton = false;
        if (pollSw == kSwExchangeFailed) {
            rv = CKR_DEVICE_ERROR;
            break;
        }
        // A poll the token refuses carries no status: polling on could never end.
        if (pollSw != kSwOk || len == 0) {
            ZR_LOG_ERR("button poll : status 0x%04X, %lu bytes", pollSw, len);
            if (form == kConfirmSignature)
                rv = CKR_DEVICE_ERROR;
            else
                *sw = pollSw;
            break;
        }
        const CK_BYTE status = answer[0];
        if (form == kConfirmSignature) {
            if (status & 0x01)
                break;
            if (status & 0x08) {
                rv = CKR_CANCEL;
                break;
            }
            if (status == kStatusFailed2 || status == kStatusFailed4) {
                rv = CKR_DEVICE_ERROR;
                break;
            }
            continue;
        }
        if (status == kStatusWaiting)
            continue;
        if (status == kStatusConfirmed)
            *sw = kSwOk;
        else if (status == kStatusRefused)
            rv = CKR_CANCEL;
        else if (status == kStatusFailed2 || status == kStatusFailed4)
            rv = CKR_PIN_INCORRECT;
        else  // no decision the token defines: never taken as the command's success
            rv = CKR_DEVICE_ERROR;
        break;
    }
    m_bAwaitingButton = false;
    if (m_pPrompt)
        m_pPrompt->CloseScreen();
    return rv;
}

CK_RV CTokenk5kKPWD::QueryConfirmStatus(CK_BYTE_PTR status)
{
    APDU poll(0x80, 0x36, 0x00, 0x00, 0, nullptr, 3);
    CK_BYTE answer[kPollAnswerRoom];
    CK_ULONG len = sizeof answer;
    const uint16_t sw = PlainTransmit(*this, poll, answer, &len);
    if (sw == kSwExchangeFailed)
        return CKR_DEVICE_ERROR;
    // The status is 3 bytes: a longer answer is no status and must not reach
    // the caller's 3-byte buffer.
    if (sw == kSwAnswerTooLong || len > sizeof answer) {
        ZR_LOG_ERR("QueryConfirmStatus : answer of %lu bytes", len);
        return CKR_DEVICE_ERROR;
    }
    if (status != nullptr)
        memcpy(status, answer, len);
    return CKR_OK;
}

// ---------------------------------------------------------------------------
// Signature

CK_RV CTokenk5kKPWD::RSASign(CK_MECHANISM_PTR mechanism, CK_BYTE keyIndex, CK_ULONG modulusLen,
                             const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE_PTR signature,
                             CK_ULONG_PTR signatureLen, CK_BBOOL hashOnHost)
{
    ZR_TRACE("RSASign");
    GetLangID();
    if (mechanism == nullptr || signatureLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    const SignParams* params = nullptr;
    for (const SignParams& p : kSignParams) {
        if (p.mechanism == mechanism->mechanism)
            params = &p;
    }
    if (params == nullptr)
        return CKR_MECHANISM_INVALID;
    const bool sm2 = params->mechanism == CKM_SM2_SM3_SIGN;
    const bool rawPkcs = params->mechanism == CKM_RSA_PKCS;
    const CK_ULONG sigLen = params->fixedSignatureLen != 0 ? params->fixedSignatureLen : modulusLen;
    CK_BYTE keyId = 0;
    if (keyIndex > GetMaxKeyIndex(0) || !im_KeyId(keyIndex, &keyId) || sigLen == 0 ||
        data == nullptr || dataLen == 0 || (sm2 && dataLen < kSm2ZLength))
        return CKR_ARGUMENTS_BAD;

    // The hash value sent when the token does not hash the data itself.
    CK_BYTE algorithm = params->algorithm;
    std::vector<CK_BYTE> hash;
    if (rawPkcs) {
        if (dataLen == kRawPkcsHashLength)
            hash.assign(data, data + dataLen);
        else
            algorithm = 0x00;
    } else if (!sm2) {
        if (hashOnHost) {
            hash.resize(params->digestLen);
            if (!HostDigest(params->mechanism, data, dataLen, hash.data()))
                return CKR_MECHANISM_INVALID;
        } else {
            if (dataLen < params->digestLen)
                return CKR_ARGUMENTS_BAD;
            hash.assign(data, data + params->digestLen);
        }
    }

    const CK_BYTE env[7] = {0x80, 0x01, algorithm, 0x84, 0x02, keyId, params->usage};
    uint16_t sw =
        PlainTransmit(*this, APDU(0x00, 0x22, 0x41, 0xB6, sizeof env, env, 0), nullptr, nullptr);
    if (sw != kSwOk)
        return CheckStatusWord(sw, CKR_DEVICE_ERROR);

    // The token receives the whole data when it shows a transaction or hashes
    // them itself (SM2 with the Z value in front), and when there is no hash
    // value to send.
    const bool document = sm2 ? RecogniseTransaction(1, data + kSm2ZLength, dataLen - kSm2ZLength)
                              : RecogniseTransaction(1, data, dataLen);
    if (document || sm2 || hash.empty()) {
        for (CK_ULONG at = 0; at < dataLen; at += kHashPiece) {
            const CK_ULONG piece = dataLen - at > kHashPiece ? kHashPiece : dataLen - at;
            const bool last = at + piece == dataLen;
            sw = PlainTransmit(*this,
                               APDU(last ? 0x00 : 0x10, 0x2A, 0x90, 0x80, piece, data + at, 0),
                               nullptr, nullptr);
            if (sw != kSwOk)
                return CKR_DEVICE_ERROR;
        }
    } else {
        APDU hashApdu(0x00, 0x2A, 0x90, 0x81, hash.size(), hash.data(), 0);
        sw = PlainTransmit(*this, hashApdu, nullptr, nullptr);
        mbedtls_platform_zeroize(hash.data(), hash.size());
        if (sw != kSwOk)
            return CKR_DEVICE_ERROR;
    }

    CK_BYTE answer[kSignAnswerRoom];
    CK_ULONG len = sizeof answer;
    sw = PlainTransmit(*this, APDU(0x00, 0x2A, 0x9E, 0x00, 0, nullptr, sigLen), answer, &len);
    if (sw == kSwVendor6F87)
        return CKR_TOKEN_STATUS_6F87;
    if (sw == kSwConfirmOnButton) {
        CK_RV rv = im_ConfirmOnButton(kConfirmSignature, nullptr);
        if (rv != CKR_OK)
            return rv;
        len = sizeof answer;
        sw = PlainTransmit(*this, APDU(0x80, 0x38, 0x00, 0x00, 0, nullptr, 0), answer, &len);
    }
    if (sw != kSwOk)
        return CKR_DEVICE_ERROR;
    // The signature's own length: a token may sign shorter than the Le asked.
    CK_RV rv = CKR_OK;
    if (signature != nullptr) {
        if (*signatureLen < len)
            rv = CKR_BUFFER_TOO_SMALL;
        else
            memcpy(signature, answer, len);
    }
    *signatureLen = len;
    return rv;
}
