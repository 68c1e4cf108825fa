// Identity and PIN state of the first driver: serial number, OEM identifier,
// PIN try counters and the flags that follow from them, model, mechanism list
// and the probe of the token's algorithm list.
#include <cstring>

#include "apdu_codec.h"
#include "message_logger.h"
#include "secure_messaging.h"
#include "token7kauto.h"
#include "zr_build_settings.h"

namespace {

const CK_ULONG kIdentityTimeoutMs = 100000;
const CK_ULONG kAlgListTimeoutMs = 500;
const CK_ULONG kAlgListRoom = 304;
const CK_ULONG kAlgRecordLength = 12;
const CK_ULONG kAlgListMaxData = 300;
const CK_ULONG kVendorRecordRoom = 80;
const CK_ULONG kVendorValueMax = kVendorRecordRoom - 3;

const char kModel[] = "Oxtan7100Auto";

uint16_t PlainTransmit(CTokenBase& token, const APDU& apdu, CK_BYTE* answer, CK_ULONG* answerLen)
{
    return token.Transmit(apdu, answer, answerLen, nullptr, 0, SM_MODE_PLAIN, kIdentityTimeoutMs);
}

// The six PIN bits of one PIN from its tries left and maximum.
void UpdatePinFlags(CK_FLAGS& flags, CK_BYTE cur, CK_BYTE max, CK_FLAGS countLow,
                    CK_FLAGS finalTry, CK_FLAGS locked)
{
    if (cur == 0) {
        flags |= locked;
        flags &= ~(countLow | finalTry);
    } else if (cur == max) {
        flags &= ~(countLow | finalTry | locked);
    } else if (cur == 1) {
        flags |= finalTry;
    } else {
        flags |= countLow;
    }
}

}  // namespace

CK_FLAGS Token7KAuto::ParseAlgorithmList(const CK_BYTE* answer, CK_ULONG len)
{
    if (answer == nullptr || len < 2 || answer[len - 2] != 0x90 || answer[len - 1] != 0x00)
        return 0;
    const CK_ULONG data = len - 2;
    if (data == 0 || data > kAlgListMaxData || data % kAlgRecordLength != 0)
        return 0;
    CK_FLAGS flags = 0;
    for (CK_ULONG at = 0; at < data; at += kAlgRecordLength) {
        const uint32_t type = (static_cast<uint32_t>(answer[at]) << 24) |
                              (static_cast<uint32_t>(answer[at + 1]) << 16) |
                              (static_cast<uint32_t>(answer[at + 2]) << 8) | answer[at + 3];
        // RSA key-pair generation, PKCS #1, SHA-1 and SHA-256 with RSA.
        if (type == CKM_RSA_PKCS_KEY_PAIR_GEN || type == CKM_RSA_PKCS ||
            type == CKM_SHA1_RSA_PKCS || type == CKM_SHA256_RSA_PKCS)
            flags |= kAlgFlagRsa;
    }
    return flags;
}

CK_FLAGS Token7KAuto::cmdSupportAlgs()
{
    ZR_TRACE("cmdSupportAlgs");
    static const CK_BYTE command[5] = {0x80, 0xFC, 0x09, 0x00, 0x00};
    CK_BYTE answer[kAlgListRoom];
    CK_ULONG len = sizeof answer;
    if (im_TxAPDU(command, sizeof command, answer, &len, kAlgListTimeoutMs) != CKR_OK)
        return 0;
    return ParseAlgorithmList(answer, len);
}

CK_RV Token7KAuto::GetSerialNumber(CK_BYTE_PTR serial8)
{
    ZR_TRACE("GetSerialNumber");
    if (serial8 == nullptr)
        return CKR_ARGUMENTS_BAD;
    APDU apdu(0x80, 0xEA, 0x00, 0x00, 0, nullptr, 8);
    CK_ULONG len = 8;
    uint16_t sw = PlainTransmit(*this, apdu, serial8, &len);
    // A short serial number would leave bytes of the caller's buffer unset.
    if (sw == 0x9000 && len != 8)
        return CKR_DEVICE_ERROR;
    return StatusWordToRv(sw);
}

CK_RV Token7KAuto::GetOEM_ID(CK_BYTE_PTR oemId4)
{
    ZR_TRACE("GetOEM_ID");
    if (oemId4 == nullptr)
        return CKR_ARGUMENTS_BAD;
    memset(oemId4, 0xFF, 4);
    APDU apdu(0x80, 0xFC, 0x02, 0x00, 0, nullptr, 4);
    CK_ULONG len = 4;
    return PassThroughResultToRv(PlainTransmit(*this, apdu, oemId4, &len));
}

CK_RV Token7KAuto::SetOEM_ID(const CK_BYTE* oemId4)
{
    ZR_TRACE("SetOEM_ID");
    if (oemId4 == nullptr)
        return CKR_ARGUMENTS_BAD;
    APDU apdu(0x84, 0xEC, 0x02, 0x00, 4, oemId4, 4);
    uint16_t sw = Transmit(apdu, nullptr, nullptr, zr_settings::kInstallKey,
                           sizeof zr_settings::kInstallKey, SM_MODE_MAC, kIdentityTimeoutMs);
    if (sw == kSwNoSecureForm)
        return CKR_ARGUMENTS_BAD;
    return sw == 0x9000 ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV Token7KAuto::cmdGetPinErrCount(CK_ULONG pinIndex, CK_BYTE_PTR counter)
{
    ZR_TRACE("cmdGetPinErrCount");
    if (counter == nullptr || pinIndex > 1)
        return CKR_ARGUMENTS_BAD;
    APDU apdu(0x80, 0xFC, 0x04, pinIndex, 0, nullptr, 1);
    CK_ULONG len = 1;
    return StatusWordToRv(PlainTransmit(*this, apdu, counter, &len));
}

CK_RV Token7KAuto::GetPinInfo(AUX_PIN_INFO* info)
{
    ZR_TRACE("GetPinInfo");
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_BYTE user = 0;
    CK_BYTE so = 0;
    CK_RV rv = cmdGetPinErrCount(0, &user);
    if (rv == CKR_OK)
        rv = cmdGetPinErrCount(1, &so);
    if (rv != CKR_OK)
        return rv;
    info->bSOPinMaxRetries = so >> 4;
    info->bSOPinCurCounter = so & 0x0F;
    info->bUserPinMaxRetries = user >> 4;
    info->bUserPinCurCounter = user & 0x0F;
    info->tokenFlags = m_tokenInfo.flags;
    // More tries left than allowed: the counter cannot be trusted.
    if (info->bUserPinCurCounter > info->bUserPinMaxRetries ||
        info->bSOPinCurCounter > info->bSOPinMaxRetries)
        return CKR_DEVICE_ERROR;
    CK_FLAGS flags = m_tokenInfo.flags;
    UpdatePinFlags(flags, info->bUserPinCurCounter, info->bUserPinMaxRetries,
                   CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED);
    UpdatePinFlags(flags, info->bSOPinCurCounter, info->bSOPinMaxRetries, CKF_SO_PIN_COUNT_LOW,
                   CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
    m_tokenInfo.flags = flags;
    info->tokenFlags = flags;
    return CKR_OK;
}

CK_RV Token7KAuto::GetMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG entries = m_mechanisms.size();
    if (list == nullptr) {
        *count = entries;
        return CKR_OK;
    }
    if (*count < entries) {
        *count = entries;
        return CKR_BUFFER_TOO_SMALL;
    }
    *count = entries;
    for (const auto& entry : m_mechanisms)
        *list++ = entry.first;
    return CKR_OK;
}

CK_RV Token7KAuto::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    auto entry = m_mechanisms.find(type);
    if (entry == m_mechanisms.end())
        return CKR_MECHANISM_INVALID;
    *info = entry->second;
    return CKR_OK;
}

CK_RV Token7KAuto::GetTokenModel(CK_BYTE_PTR model13)
{
    if (model13 == nullptr)
        return CKR_ARGUMENTS_BAD;
    memcpy(model13, kModel, sizeof kModel - 1);
    return CKR_OK;
}

CK_RV Token7KAuto::GetCOSVersion(CK_BYTE_PTR, const CK_BYTE*, CK_ULONG)
{
    // The token tells no version; callers keep the bytes they passed.
    return CKR_OK;
}

CK_RV Token7KAuto::cmdWriteVendorRecord(const CK_BYTE* tag2, const CK_BYTE* value,
                                        CK_BYTE valueLen)
{
    // The command data hold the tag, the length and at most 77 value bytes.
    if (tag2 == nullptr || (value == nullptr && valueLen != 0) || valueLen > kVendorValueMax)
        return CKR_ARGUMENTS_BAD;
    CK_BYTE data[kVendorRecordRoom] = {0};
    data[0] = tag2[0];
    data[1] = tag2[1];
    data[2] = valueLen;
    if (valueLen != 0)
        memcpy(data + 3, value, valueLen);
    APDU apdu(0x80, 0x52, 0x4D, 0x6B, valueLen + 3u, data, 0);
    return StatusWordToRv(PlainTransmit(*this, apdu, nullptr, nullptr));
}
