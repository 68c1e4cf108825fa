// Low-level initialisation of the second family: one format command carries
// the user PIN enciphered, the holder confirms it on the token's button, and
// the token builds its own layout; the driver then only writes the serial
// number into the index header. Also the erase and the two settings.
#include <cstring>

#include "message_logger.h"
#include "secure_messaging.h"
#include "status_words.h"
#include "token_commands.h"
#include "tokenk5kPalmoor.h"
#include "tokenk5kPalmoor_const.h"
#include "wiped_bytes.h"

namespace {

const CK_ULONG kInitTimeoutMs = 100000;
const char kAppName[] = "HALVERDON-HVPK";
const CK_ULONG kAppNameField = 16;  // the name and two zero bytes
const CK_ULONG kPinBlockRoom = 128;
const CK_ULONG kMasterFile = 0x3F00;
const CK_ULONG kTokenInfoLength = 32;
const uint64_t kDefaultStoreType = 0x20001;

const PlainSender<kInitTimeoutMs> PlainTransmit;

}  // namespace

CK_RV CTokenk5kKPWD::FormatToken(AUX_INIT_PARAM* params, CK_BBOOL)
{
    ZR_TRACE("FormatToken");
    if (params == nullptr || params->userPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    GetLangID();
    const size_t pinLen = strlen(params->userPin);
    if (pinLen > 0xFF)
        return CKR_ARGUMENTS_BAD;
    WipedBytes secret(kAppNameField + 2 + pinLen, 0);
    memcpy(secret.data(), kAppName, sizeof kAppName - 1);
    secret[kAppNameField] = kUserPinId;
    secret[kAppNameField + 1] = static_cast<CK_BYTE>(pinLen);
    memcpy(secret.data() + kAppNameField + 2, params->userPin, pinLen);
    if (m_authKey.empty()) {
        CK_RV rv = cmdReadAuthKey();
        if (rv != CKR_OK)
            return rv;
    }
    CK_BYTE block[kPinBlockRoom];
    CK_ULONG blockLen = sizeof block;
    CK_RV rv = PelwinPwd(secret.data(), secret.size(), block, &blockLen);
    if (rv != CKR_OK)
        return rv;
    uint16_t sw =
        PlainTransmit(*this, APDU(0x84, 0x3E, 0x00, 0x00, blockLen, block, 0), nullptr, nullptr);
    ZR_LOG("FormatToken : 84 3E answered 0x%04X", sw);
    if (sw != kSwConfirmOnButton)
        return CheckStatusWord(sw, CKR_DEVICE_ERROR, kFormatResults);
    // The token waits for its holder's button; the decision tests the bits.
    return im_ConfirmOnButton(kConfirmSignature, nullptr);
}

CK_RV CTokenk5kKPWD::LowLevelPKIInit(AUX_INIT_PARAM* params, CK_BYTE_PTR)
{
    ZR_TRACE("LowLevelPKIInit");
    if (params == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (params->storeType == 0)
        params->storeType = kDefaultStoreType;
    CK_RV rv = FormatToken(params, CK_FALSE);
    // The format makes a new PIN-encryption key possible: read it again.
    m_authKey.clear();
    if (rv != CKR_OK)
        return rv;
    cmdSelectFile(kMasterFile);
    CK_BYTE aid[kAppNameField] = {0};
    memcpy(aid, kAppName, sizeof kAppName - 1);
    SelectPKIApp(aid, sizeof aid);
    rv = cmdReadAuthKey();
    if (rv != CKR_OK)
        return rv;
    rv = cmdSelectFile(kIndexFile);
    if (rv != CKR_OK)
        return rv;
    CK_BYTE info[kTokenInfoLength];
    CK_ULONG len = sizeof info;
    uint16_t sw = PlainTransmit(*this, APDU(0x80, 0xFC, 0x02, 0x00, 0, nullptr, kTokenInfoLength),
                                info, &len);
    // A short answer would write bytes the token never sent.
    if (sw != kSwOk || len != kTokenInfoLength)
        return CKR_DEVICE_ERROR;
    return cmdWriteBinary(kIndexFile, kSerialAt, info + kSerialFrom, kSerialLength);
}

CK_RV CTokenk5kKPWD::SetCharset(const char* name)
{
    ZR_TRACE("SetCharset");
    CK_BYTE code = 0;
    if (name != nullptr && strcmp(name, "GBK") == 0)
        code = 1;
    else if (name != nullptr && strcmp(name, "GB18030") == 0)
        code = 2;
    else if (name != nullptr && strcmp(name, "UTF-8") == 0)
        code = 4;
    else
        return CKR_ARGUMENTS_BAD;
    uint16_t sw = PlainTransmit(*this, APDU(0x80, 0xFC, 0x19, 0x00, 1, &code, 0), nullptr, nullptr);
    if (sw == kSwOk) {
        m_charSet = code;
        return CKR_OK;
    }
    return sw == kSwWrongData ? CKR_ARGUMENTS_BAD : CKR_DEVICE_ERROR;
}

CK_RV CTokenk5kKPWD::SetCOSTimeout(CK_BYTE t)
{
    ZR_TRACE("SetCOSTimeout");
    if (t == 0)
        return CKR_ARGUMENTS_BAD;
    uint16_t sw = PlainTransmit(*this, APDU(0x80, 0x56, t, 0x00, 0, nullptr, 0), nullptr, nullptr);
    return sw == kSwOk ? CKR_OK : CKR_DEVICE_ERROR;
}
