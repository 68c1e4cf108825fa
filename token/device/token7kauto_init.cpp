// Low-level initialisation of a first-family token: erase, then the master
// file, the ATR file, the application directory, the key file with empty RSA
// slots, the key-management key, the two PINs and the three files of the
// object store, whose index header is built here. Every creation travels
// under a MAC: the master file's under the installation key, the rest under
// the file-system key installed with it. No key or PIN is logged.
#include <cstring>

#include "general.h"
#include "message_logger.h"
#include "product_profile.h"
#include "secure_messaging.h"
#include "status_words.h"
#include "token7kauto.h"
#include "token_commands.h"
#include "wiped_bytes.h"
#include "zr_build_settings.h"

namespace {

const CK_ULONG kInitTimeoutMs = 100000;
const CK_ULONG kAtrLength = 17;
const CK_ULONG kHeaderLength = 114;
const CK_ULONG kIndexFileSize = 474;
const CK_ULONG kMaxRsaKeyPairs = 9;  // entries of the key-id table
const CK_BYTE kMaxPinTries = 15;     // the token keeps the tries in four bits
const uint64_t kDefaultStoreType = 0x20001;

const CK_BYTE kCreateMaster = 0x00;
const CK_BYTE kCreateDirectory = 0x01;
const CK_BYTE kCreateFile = 0x02;

const char kMasterName[] = "1PAY.SYS.DDF01";
const char kApplicationName[] = "Halverdon-VX418";
const char kModel[] = "Oxtan7100Auto";

// Index header offsets.
const CK_ULONG kHdrVersion = 4, kHdrOem = 6, kHdrLabel = 10, kHdrModel = 42, kHdrSerial = 58,
               kHdrPinMax = 78, kHdrPinMin = 82, kHdrPubSize = 86, kHdrPrvSize = 90,
               kHdrPubEntries = 94, kHdrPrvEntries = 95, kHdrRsaPairs = 96, kHdrSm2Pairs = 97,
               kHdrHardware = 102, kHdrFirmware = 104;

void PutU32(CK_BYTE* at, uint32_t v)
{
    memcpy(at, &v, sizeof v);  // host order
}

// Text padded with spaces to width, cut at width.
void PutPadded(CK_BYTE* at, const char* text, CK_ULONG width)
{
    memset(at, ' ', width);
    if (text != nullptr)
        memcpy(at, text, strnlen(text, width));
}

// A directory record: id, attributes, 16-byte name, the file-system key.
void DirectoryRecord(WipedBytes& r, CK_BYTE id0, CK_BYTE id1, CK_BYTE a0, CK_BYTE a1,
                     const char* name)
{
    r.assign(36, 0);
    r[0] = id0;
    r[1] = id1;
    r[2] = a0;
    r[3] = a1;
    memcpy(r.data() + 4, name, strlen(name));
    memcpy(r.data() + 20, zr_settings::kFileSystemKey, 16);
}

// A file record: id, 16-bit size, six attribute bytes.
std::vector<CK_BYTE> FileRecord(uint16_t id, CK_ULONG size, const CK_BYTE attrs[6])
{
    std::vector<CK_BYTE> r(10);
    r[0] = static_cast<CK_BYTE>(id >> 8);
    r[1] = static_cast<CK_BYTE>(id);
    r[2] = static_cast<CK_BYTE>(size >> 8);
    r[3] = static_cast<CK_BYTE>(size);
    memcpy(r.data() + 4, attrs, 6);
    return r;
}

}  // namespace

CK_RV Token7KAuto::FormatToken(CK_VOID_PTR, CK_BBOOL reset)
{
    ZR_TRACE("FormatToken");
    SelectMasterFile(*this, kInitTimeoutMs);
    uint16_t sw = EraseMasterFile(*this, kInitTimeoutMs);
    if (sw == kSwNoSecureForm)
        return CKR_ARGUMENTS_BAD;
    if (sw == kSwExchangeFailed)
        return CKR_DEVICE_ERROR;
    // Any answer of the token counts: a blank token has nothing to erase.
    if (sw != kSwOk)
        ZR_LOG("FormatToken : erase answered 0x%04X", sw);
    if (!reset)
        return CKR_OK;
    static const CK_BYTE noIdentifier[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    return SetOEM_ID(noIdentifier);
}

CK_RV Token7KAuto::im_InitCommand(CK_BYTE ins, CK_BYTE p1, CK_BYTE p2, const CK_BYTE* data,
                                  CK_ULONG len, bool installKey)
{
    APDU apdu(0x84, ins, p1, p2, len, data, 0);
    const CK_BYTE* key = installKey ? zr_settings::kInstallKey : zr_settings::kFileSystemKey;
    const CK_ULONG keyLen =
        installKey ? sizeof zr_settings::kInstallKey : sizeof zr_settings::kFileSystemKey;
    uint16_t sw = Transmit(apdu, nullptr, nullptr, key, keyLen, SM_MODE_MAC, kInitTimeoutMs);
    mbedtls_platform_zeroize(apdu.data.data(), apdu.data.size());
    if (sw != kSwOk) {
        ZR_LOG_ERR("LowLevelPKIInit : 84 %02X %02X %02X answered 0x%04X", ins, p1, p2, sw);
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV Token7KAuto::im_InstallPin(CK_BYTE p2, CK_BYTE attr4, CK_BYTE attr5, CK_BYTE tries,
                                 const char* pin)
{
    std::vector<CK_BYTE> tokenPin =
        GetPKIPin(reinterpret_cast<const CK_BYTE*>(pin), static_cast<CK_ULONG>(strlen(pin)));
    WipedBytes record = {
        0x00, 0x10, 0x09, 0x10, attr4, attr5, 0x01, static_cast<CK_BYTE>(tries * 0x11), 0x00};
    record.resize(9 + 16, 0);
    memcpy(record.data() + 9, tokenPin.data(), 16);
    mbedtls_platform_zeroize(tokenPin.data(), tokenPin.size());
    return im_InitCommand(0xF0, 0x00, p2, record.data(), record.size(), false);
}

CK_RV Token7KAuto::LowLevelPKIInit(AUX_INIT_PARAM* params, CK_BYTE_PTR header)
{
    ZR_TRACE("LowLevelPKIInit");
    if (params == nullptr || header == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Checked before anything is erased: the key-id table has nine entries,
    // the token keeps PIN tries in four bits and file sizes in sixteen, and
    // the PIN keys need both PINs.
    if (params->rsaKeyPairs > kMaxRsaKeyPairs || params->soPin == nullptr ||
        params->userPin == nullptr || params->soPinMaxTries == 0 ||
        params->soPinMaxTries > kMaxPinTries || params->userPinMaxTries == 0 ||
        params->userPinMaxTries > kMaxPinTries || params->pubFileSize == 0 ||
        params->pubFileSize > 0xFFFF || params->prvFileSize == 0 || params->prvFileSize > 0xFFFF)
        return CKR_ARGUMENTS_BAD;
    if (params->storeType == 0)
        params->storeType = kDefaultStoreType;

    FormatToken(nullptr, FALSE);

    // The token must report the identifier this library accepts afterwards.
    const ProductProfile& profile = GetProductProfile();
    CK_RV rv = SetOEM_ID(profile.oemId);
    if (rv != CKR_OK)
        return rv;

    CK_BYTE atr[kAtrLength];
    memcpy(atr, zr_settings::kDefaultAtr, kAtrLength);
    CK_ULONG atrLen = kAtrLength;

    memset(header, 0, kHeaderLength);
    memcpy(header, "VIVO", 4);
    header[kHdrVersion] = static_cast<CK_BYTE>(profile.version >> 8);
    header[kHdrVersion + 1] = static_cast<CK_BYTE>(profile.version);
    memcpy(header + kHdrOem, profile.oemId, 4);
    PutPadded(header + kHdrLabel, params->label, 32);
    PutPadded(header + kHdrModel, kModel, 16);
    PutU32(header + kHdrPinMax, profile.userPinMaxLen);
    PutU32(header + kHdrPinMin, profile.userPinMinLen);
    PutU32(header + kHdrPubSize, static_cast<uint32_t>(params->pubFileSize));
    PutU32(header + kHdrPrvSize, static_cast<uint32_t>(params->prvFileSize));
    header[kHdrPubEntries] = 60;
    header[kHdrPrvEntries] = 30;
    header[kHdrRsaPairs] = params->rsaKeyPairs;
    header[kHdrSm2Pairs] = params->sm2KeyPairs;
    CK_BYTE serial[8];
    rv = GetSerialNumber(serial);
    if (rv != CKR_OK)
        return rv;
    char hex[17];
    unsigned long hexLen = 16;
    if (!BinToHexStr(serial, sizeof serial, hex, &hexLen) || hexLen != 16)
        return CKR_ARGUMENTS_BAD;
    memcpy(header + kHdrSerial, hex, 16);

    // The ATR file holds the ATR from its third byte on.
    if (GetAtr(atr, &atrLen) != CKR_OK || atrLen < 3)
        return CKR_DEVICE_ERROR;
    header[kHdrHardware] = header[kHdrFirmware] = atr[7] >> 4;
    header[kHdrHardware + 1] = header[kHdrFirmware + 1] = atr[7] & 0x0F;
    // ATR bytes 10 to 13 carry the OEM identifier written above.
    memcpy(atr + 10, profile.oemId, 4);

    WipedBytes master;
    DirectoryRecord(master, 0x3F, 0x00, 0x10, 0x10, kMasterName);
    rv = im_InitCommand(0xE0, kCreateMaster, 0x00, master.data(), master.size(), true);
    if (rv != CKR_OK)
        return rv;
    static const CK_BYTE atrAttrs[6] = {0x00, 0x00, 0x10, 0x14, 0xFF, 0xFF};
    std::vector<CK_BYTE> record = FileRecord(0x2F01, 15, atrAttrs);
    rv = im_InitCommand(0xE0, kCreateFile, 0x00, record.data(), record.size(), false);
    if (rv != CKR_OK)
        return rv;
    rv = cmdWriteBinary(0x2F01, 0, atr + 2, atrLen - 2);
    if (rv != CKR_OK)
        return rv;
    WipedBytes application;
    DirectoryRecord(application, 0x20, 0x01, 0x10, 0xC0, kApplicationName);
    rv =
        im_InitCommand(0xE0, kCreateDirectory, 0x00, application.data(), application.size(), false);
    if (rv != CKR_OK)
        return rv;
    if (cmdSelectFile(0x2001) != CKR_OK)
        return CKR_DEVICE_ERROR;

    // 2048-bit key slots when the token lists RSA, 1024-bit ones otherwise.
    const bool longSlots = (cmdSupportAlgs() & kAlgFlagRsa) != 0;
    const CK_ULONG pairs = params->rsaKeyPairs;
    const CK_ULONG keyFileSize = (pairs * (longSlots ? 960 : 484) + 87) & 0xFFFF;
    static const CK_BYTE keyFileAttrs[6] = {0x80, 0x00, 0x10, 0x10, 0xFF, 0xFF};
    record = FileRecord(0xFFFE, keyFileSize, keyFileAttrs);
    rv = im_InitCommand(0xE0, kCreateFile, 0x00, record.data(), record.size(), false);
    if (rv != CKR_OK)
        return rv;
    const CK_BYTE l1 = longSlots ? 0x01 : 0x00, l0 = longSlots ? 0x0A : 0x8A;
    const CK_BYTE m1 = longSlots ? 0x01 : 0x00, m0 = longSlots ? 0x00 : 0x80;
    for (CK_ULONG i = 0; i < pairs; ++i) {
        const CK_BYTE keyId = static_cast<CK_BYTE>(i + 1);
        const CK_BYTE prv[19] = {l1,   l0,   0x22, 0x34, 0x04, 0x34, 0x40, 0x00, 0x00, 0x45,
                                 0x04, 0x01, 0x00, 0x01, 0x00, 0x44, 0x82, m1,   m0};
        const CK_BYTE pub[19] = {l1,   l0,   0x2A, 0x10, 0x04, 0x10, 0x40, 0x00, 0x00, 0x45,
                                 0x04, 0x01, 0x00, 0x01, 0x00, 0x4E, 0x82, m1,   m0};
        rv = im_InitCommand(0xF0, 0x00, keyId, prv, sizeof prv, false);
        if (rv == CKR_OK)
            rv = im_InitCommand(0xF0, 0x00, keyId, pub, sizeof pub, false);
        if (rv != CKR_OK)
            return rv;
    }

    WipedBytes kmk = {0x00, 0x10, 0x03, 0x10, 0x10, 0xC0, 0x01, 0x00, 0x00};
    kmk.resize(9 + 16, 0);
    memcpy(kmk.data() + 9, zr_settings::kKeyMgmtKey, 16);
    rv = im_InitCommand(0xF0, 0x00, 0x00, kmk.data(), kmk.size(), false);
    if (rv == CKR_OK)
        rv = im_InstallPin(0x00, 0x04, 0x14, params->userPinMaxTries, params->userPin);
    if (rv == CKR_OK)
        rv = im_InstallPin(0x01, 0x08, 0x18, params->soPinMaxTries, params->soPin);
    if (rv != CKR_OK)
        return rv;

    static const CK_BYTE indexAttrs[6] = {0x00, 0x00, 0x10, 0x10, 0xFF, 0xFF};
    record = FileRecord(0xA001, kIndexFileSize, indexAttrs);
    rv = im_InitCommand(0xE0, kCreateFile, 0x00, record.data(), record.size(), false);
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_BYTE> index(kIndexFileSize, 0);
    memcpy(index.data(), header, kHeaderLength);
    rv = cmdWriteBinary(0xA001, 0, index.data(), index.size());
    if (rv != CKR_OK)
        return rv;
    static const CK_BYTE pubAttrs[6] = {0x00, 0x00, 0x10, 0x10, 0xFF, 0xFF};
    static const CK_BYTE prvAttrs[6] = {0x00, 0x00, 0x34, 0x34, 0xFF, 0xFF};
    record = FileRecord(0xA002, params->pubFileSize, pubAttrs);
    rv = im_InitCommand(0xE0, kCreateFile, 0x00, record.data(), record.size(), false);
    if (rv != CKR_OK)
        return rv;
    record = FileRecord(0xA003, params->prvFileSize, prvAttrs);
    return im_InitCommand(0xE0, kCreateFile, 0x00, record.data(), record.size(), false);
}
