// The constant identity record of this build: object-name prefix, the texts the
// interfaces report, the model of new tokens, PIN limits and the OEM identifier
// a token must report. Readers address it by byte offset, so its layout is
// fixed: packed, little-endian, 2303 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#pragma pack(push, 1)
struct ProductProfile {
    char profileId[40];
    uint32_t recordSize;
    uint16_t version;
    uint8_t reserved1[16];
    char ipcNamePrefix[40];
    char instanceName[60];
    char cspName[270];
    char cspFileName[270];
    uint8_t reserved2[4];
    uint8_t reservedFlag;
    char libraryDescription[33];
    char libraryManufacturer[98];
    char tokenManufacturer[33];
    char tokenLabel[33];
    char tokenModel[17];
    uint32_t userPinMinLen;
    uint32_t userPinMaxLen;
    uint32_t soPinMinLen;
    uint32_t soPinMaxLen;
    uint8_t reserved3[8];
    uint32_t reservedCount;
    uint8_t oemId[4];
    char registryPath[270];
    char languageFileCsp[270];
    char languageFileCertd[270];
    char languageFileMgr[270];
    char configFileName[270];
};
#pragma pack(pop)

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record's numbers are little-endian");
static_assert(sizeof(ProductProfile) == 2303, "ProductProfile size");
static_assert(offsetof(ProductProfile, profileId) == 0x000, "profileId");
static_assert(offsetof(ProductProfile, recordSize) == 0x028, "recordSize");
static_assert(offsetof(ProductProfile, version) == 0x02C, "version");
static_assert(offsetof(ProductProfile, reserved1) == 0x02E, "reserved1");
static_assert(offsetof(ProductProfile, ipcNamePrefix) == 0x03E, "ipcNamePrefix");
static_assert(offsetof(ProductProfile, instanceName) == 0x066, "instanceName");
static_assert(offsetof(ProductProfile, cspName) == 0x0A2, "cspName");
static_assert(offsetof(ProductProfile, cspFileName) == 0x1B0, "cspFileName");
static_assert(offsetof(ProductProfile, reserved2) == 0x2BE, "reserved2");
static_assert(offsetof(ProductProfile, reservedFlag) == 0x2C2, "reservedFlag");
static_assert(offsetof(ProductProfile, libraryDescription) == 0x2C3, "libraryDescription");
static_assert(offsetof(ProductProfile, libraryManufacturer) == 0x2E4, "libraryManufacturer");
static_assert(offsetof(ProductProfile, tokenManufacturer) == 0x346, "tokenManufacturer");
static_assert(offsetof(ProductProfile, tokenLabel) == 0x367, "tokenLabel");
static_assert(offsetof(ProductProfile, tokenModel) == 0x388, "tokenModel");
static_assert(offsetof(ProductProfile, userPinMinLen) == 0x399, "userPinMinLen");
static_assert(offsetof(ProductProfile, userPinMaxLen) == 0x39D, "userPinMaxLen");
static_assert(offsetof(ProductProfile, soPinMinLen) == 0x3A1, "soPinMinLen");
static_assert(offsetof(ProductProfile, soPinMaxLen) == 0x3A5, "soPinMaxLen");
static_assert(offsetof(ProductProfile, reserved3) == 0x3A9, "reserved3");
static_assert(offsetof(ProductProfile, reservedCount) == 0x3B1, "reservedCount");
static_assert(offsetof(ProductProfile, oemId) == 0x3B5, "oemId");
static_assert(offsetof(ProductProfile, registryPath) == 0x3B9, "registryPath");
static_assert(offsetof(ProductProfile, languageFileCsp) == 0x4C7, "languageFileCsp");
static_assert(offsetof(ProductProfile, languageFileCertd) == 0x5D5, "languageFileCertd");
static_assert(offsetof(ProductProfile, languageFileMgr) == 0x6E3, "languageFileMgr");
static_assert(offsetof(ProductProfile, configFileName) == 0x7F1, "configFileName");

// The one record of the library; never written at run time.
const ProductProfile& GetProductProfile();

// The prefix of the library's process-wide object names: the record's prefix
// and the user's secret from the runtime directory (runtime_dir.h), so that
// another local user can neither compute a key to hold first nor meet this
// user's objects.
std::string IpcNamePrefix();

// The name of a process-wide object of the library: the prefix joined
// directly to the suffix.
std::string IpcObjectName(const std::string& suffix);
