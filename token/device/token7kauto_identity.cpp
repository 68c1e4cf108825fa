// Identity and PIN state of the first driver: the OEM identifier write, PIN
// try counters and the flags that follow from them, and the probe of the
// token's algorithm list. Serial number, model and mechanism list are common
// (token_driver.cpp).
#include <cstring>

#include "apdu_codec.h"
#include "message_logger.h"
#include "secure_messaging.h"
#include "status_words.h"
#include "token7kauto.h"
#include "token_identity.h"
#include "zr_build_settings.h"

namespace {

const CK_ULONG kIdentityTimeoutMs = 100000;
const CK_ULONG kAlgListTimeoutMs = 500;
// Room for the longest accepted list, 300 data bytes, plus the two status bytes that
// ParseAlgorithmList expects at the end of the answer.
const CK_ULONG kAlgListRoom = 304;
const CK_ULONG kAlgRecordLength = 12;
const CK_ULONG kAlgListMaxData = 300;

const PlainSender<kIdentityTimeoutMs> PlainTransmit;

}  // namespace

// Returns 0 for any answer that does not end in 90 00 or whose data are empty, over 300 bytes or
// not whole 12-byte records; otherwise each record's first four bytes, read big-endian, are a
// mechanism type. A 26-byte answer, for example, holds two records, at offsets 0 and 12.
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
    // A failed exchange gives no flags, which LowLevelPKIInit reads as a token without RSA and
    // answers with 1024-bit key slots.
    if (im_TxAPDU(command, sizeof command, answer, &len, kAlgListTimeoutMs) != CKR_OK)
        return 0;
    return ParseAlgorithmList(answer, len);
}

CK_RV Token7KAuto::SetOEM_ID(const CK_BYTE* oemId4)
{
    ZR_TRACE("SetOEM_ID");
    if (oemId4 == nullptr)
        return CKR_ARGUMENTS_BAD;
    APDU apdu(0x84, 0xEC, 0x02, 0x00, 4, oemId4, 4);
    uint16_t sw = Transmit(apdu, nullptr, nullptr, zr_settings::kInstallKey,
                           sizeof zr_settings::kInstallKey, SM_MODE_MAC, kIdentityTimeoutMs);
    // kSwNoSecureForm is reported as bad arguments, any other status but kSwOk as a device error.
    if (sw == kSwNoSecureForm)
        return CKR_ARGUMENTS_BAD;
    return sw == kSwOk ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV Token7KAuto::cmdGetPinErrCount(CK_ULONG pinIndex, CK_BYTE_PTR counter)
{
    ZR_TRACE("cmdGetPinErrCount");
    // Index 0 is the user PIN and 1 the SO PIN, as GetPinInfo asks them; the index travels as P2
    // and the one-byte counter is the whole answer.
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
    // The SO counter is read only after the user counter was; either failure returns before
    // anything is published or m_tokenInfo.flags changes.
    if (rv == CKR_OK)
        rv = cmdGetPinErrCount(1, &so);
    if (rv != CKR_OK)
        return rv;
    PinBoardPublish(PinBoardSlotOf(m_pSlot), user, so);
    return PinInfoFromCounters(user, so, &m_tokenInfo.flags, info);
}

CK_RV Token7KAuto::GetCOSVersion(CK_BYTE_PTR, const CK_BYTE*, CK_ULONG)
{
    // The token tells no version; callers keep the bytes they passed.
    return CKR_OK;
}
