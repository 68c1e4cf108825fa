// The first driver's identity and PIN-state commands as APDUs: serial number,
// OEM identifier read and write, the try counters and the PIN flags that
// follow from them, the mechanism list, the algorithm-list probe and the
// vendor record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "scripted_token7kauto.h"
#include "zr_build_settings.h"

using oracle::Bytes;
using oracle::H;
using scripted::Answer;
using scripted::ScriptedToken;

namespace {

// These are the PKCS#11 bit values for the user and SO PIN flags: count low, final try and locked.
const CK_FLAGS U_LOW = 0x10000, U_FINAL = 0x20000, U_LOCK = 0x40000;
const CK_FLAGS S_LOW = 0x100000, S_FINAL = 0x200000, S_LOCK = 0x400000;

TEST(Token7KAutoIdentityCommands, SerialNumberAndOemIdentifier)
{
    ScriptedToken token;
    // The serial is eight bytes, asked with Le 8 in plain mode 0.
    token.answers = {{0x9000, H("0102030405060708")}};
    CK_BYTE serial[8] = {0};
    ASSERT_EQ(token.GetSerialNumber(serial), CKR_OK);
    EXPECT_EQ(Bytes(serial, serial + 8), H("0102030405060708"));
    EXPECT_EQ(token.sent[0].Header(), "80EA0000");
    EXPECT_EQ(token.sent[0].le, 8u);
    EXPECT_EQ(token.sent[0].mode, 0u);

    // A short serial number is not taken.
    token.answers = {{0x9000, H("0102")}};
    EXPECT_EQ(token.GetSerialNumber(serial), CKR_DEVICE_ERROR);
    token.answers = {{0x6F87, {}}};
    EXPECT_EQ(token.GetSerialNumber(serial), CKR_TOKEN_STATUS_6F87);

    ScriptedToken oem;
    oem.answers = {{0x9000, H("0CD80E91")}};
    CK_BYTE id[4] = {0};
    ASSERT_EQ(oem.GetOEM_ID(id), CKR_OK);
    EXPECT_EQ(Bytes(id, id + 4), H("0CD80E91"));
    EXPECT_EQ(oem.sent[0].Header(), "80FC0200");
    EXPECT_EQ(oem.sent[0].le, 4u);

    // A token that answers 6F87 without data leaves "no identifier".
    oem.answers = {{0x6F87, {}}};
    memset(id, 0, sizeof id);
    EXPECT_EQ(oem.GetOEM_ID(id), CKR_TOKEN_STATUS_6F87);
    EXPECT_EQ(Bytes(id, id + 4), H("FFFFFFFF"));
    // 0xFFFE maps to CKR_ARGUMENTS_BAD, while 0xFFFF and 6A82 map to CKR_DEVICE_ERROR.
    for (uint16_t sw : {uint16_t(0xFFFE), uint16_t(0xFFFF), uint16_t(0x6A82)}) {
        oem.answers = {{sw, {}}};
        EXPECT_EQ(oem.GetOEM_ID(id), sw == 0xFFFE ? CKR_ARGUMENTS_BAD : CKR_DEVICE_ERROR)
            << std::hex << sw;
    }
}

TEST(Token7KAutoIdentityCommands, OemIdentifierWriteGoesUnderTheInstallationKey)
{
    // The write goes with class 84 in mode 1, under the first eight bytes of kInstallKey, with no
    // room for answer data.
    ScriptedToken token;
    const Bytes id = H("11223344");
    ASSERT_EQ(token.SetOEM_ID(id.data()), CKR_OK);
    const auto& s = token.sent[0];
    EXPECT_EQ(s.Header(), "84EC0200");
    EXPECT_EQ(s.data, id);
    EXPECT_EQ(s.le, 4u);
    EXPECT_EQ(s.mode, 1u);
    EXPECT_EQ(s.key, Bytes(zr_settings::kInstallKey, zr_settings::kInstallKey + 8));
    EXPECT_EQ(s.room, 0u);

    // Unlike the read, a write answered with 6F87 gives CKR_DEVICE_ERROR.
    const std::pair<uint16_t, CK_RV> cases[] = {
        {0xFFFE, CKR_ARGUMENTS_BAD}, {0x6F87, CKR_DEVICE_ERROR}, {0x6988, CKR_DEVICE_ERROR}};
    for (const auto& c : cases) {
        token.answers = {{c.first, {}}};
        EXPECT_EQ(token.SetOEM_ID(id.data()), c.second) << std::hex << c.first;
    }
}

// Each counter byte holds the maximum tries in its high nibble and the tries left in its low
// nibble, so 0x53 is 5 and 3. The record puts the SO pair first and then the user pair, so 0x53
// and 0xAA give 0A 0A 05 03.
struct PinCase {
    CK_BYTE user, so;
    CK_FLAGS before, after;
    Bytes record;  // the first four bytes of AUX_PIN_INFO
};

TEST(Token7KAutoIdentityCommands, PinInfoRecordAndFlags)
{
    const PinCase cases[] = {
        // Tries below the maximum set COUNT_LOW; a full SO counter clears the SO bits.
        {0x53, 0xAA, S_LOW | S_FINAL | S_LOCK, U_LOW, H("0A0A0503")},
        // The final try leaves a COUNT_LOW set earlier.
        {0x51, 0xAA, U_LOW, U_LOW | U_FINAL, H("0A0A0501")},
        // No try left: LOCKED alone.
        {0x50, 0xAA, U_LOW | U_FINAL, U_LOCK, H("0A0A0500")},
        {0xAA, 0x50, U_LOCK, S_LOCK, H("05000A0A")},
        {0xAA, 0xA1, 0, S_FINAL, H("0A010A0A")},
    };
    // One try left adds FINAL_TRY but keeps COUNT_LOW only if it was set before, so 0xA1 from no
    // flags gives S_FINAL alone. No try left leaves LOCKED alone, and a full counter clears all
    // three bits of its PIN.
    for (const PinCase& c : cases) {
        ScriptedToken token;
        // CKF_TOKEN_INITIALIZED must survive the update of the PIN bits.
        token.SetFlags(c.before | CKF_TOKEN_INITIALIZED);
        token.answers = {{0x9000, {c.user}}, {0x9000, {c.so}}};
        AUX_PIN_INFO info;
        // The 0xEE fill shows any byte the call fails to set.
        memset(&info, 0xEE, sizeof info);
        ASSERT_EQ(token.GetPinInfo(&info), CKR_OK);
        const CK_BYTE* raw = reinterpret_cast<const CK_BYTE*>(&info);
        EXPECT_EQ(Bytes(raw, raw + 4), c.record) << std::hex << int(c.user) << int(c.so);
        // Copied out first, because EXPECT_EQ binds references and a packed field cannot be bound
        // to one.
        const uint64_t flags = info.tokenFlags;  // a packed field
        EXPECT_EQ(flags, c.after | CKF_TOKEN_INITIALIZED);
        EXPECT_EQ(token.GetTokenFlags(), c.after | CKF_TOKEN_INITIALIZED);
        ASSERT_EQ(token.sent.size(), 2u);
        // The user counter is asked first and the SO counter second, each for one byte.
        EXPECT_EQ(token.sent[0].Header(), "80FC0400");
        EXPECT_EQ(token.sent[1].Header(), "80FC0401");
        EXPECT_EQ(token.sent[0].le, 1u);
    }
}

TEST(Token7KAutoIdentityCommands, PinInfoRefusesBadCountersAndStopsAtTheFirstFailure)
{
    // More tries left than the maximum: the counter is not believed.
    for (Bytes counters : {H("35AA"), H("AA35")}) {
        ScriptedToken token;
        token.SetFlags(U_LOW);
        token.answers = {{0x9000, {counters[0]}}, {0x9000, {counters[1]}}};
        AUX_PIN_INFO info;
        EXPECT_EQ(token.GetPinInfo(&info), CKR_DEVICE_ERROR);
        EXPECT_EQ(token.GetTokenFlags(), U_LOW) << "the flags stay as they were";
    }

    ScriptedToken token;
    token.answers = {{0x6F87, {}}};
    AUX_PIN_INFO info;
    memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(token.GetPinInfo(&info), CKR_TOKEN_STATUS_6F87);
    EXPECT_EQ(token.sent.size(), 1u) << "the SO counter is not asked";
    EXPECT_EQ(info.bUserPinMaxRetries, 0xEE) << "the record is untouched";
    EXPECT_EQ(token.GetPinInfo(nullptr), CKR_ARGUMENTS_BAD);
}

TEST(Token7KAutoIdentityCommands, MechanismListAndInfo)
{
    ScriptedToken token;
    CK_ULONG count = 0;
    // A null list only reports the count. A short buffer gets CKR_BUFFER_TOO_SMALL with the needed
    // count, and a larger one is trimmed to it.
    ASSERT_EQ(token.GetMechanismList(nullptr, &count), CKR_OK);
    ASSERT_GT(count, 1u);
    std::vector<CK_MECHANISM_TYPE> list(count);
    CK_ULONG small = count - 1;
    EXPECT_EQ(token.GetMechanismList(list.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, count);
    CK_ULONG room = count + 3;
    ASSERT_EQ(token.GetMechanismList(list.data(), &room), CKR_OK);
    EXPECT_EQ(room, count);
    for (CK_ULONG i = 1; i < count; ++i)
        EXPECT_LT(list[i - 1], list[i]) << "ascending";
    EXPECT_NE(std::find(list.begin(), list.end(), CKM_SHA256_RSA_PKCS), list.end());

    CK_MECHANISM_INFO info = {0, 0, 0};
    ASSERT_EQ(token.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 2048u);
    EXPECT_TRUE(info.flags & CKF_HW);
    // ScriptedToken never ran the probe, so the cipher mechanisms are absent.
    EXPECT_EQ(token.GetMechanismInfo(CKM_SSF33_ECB, &info), CKR_MECHANISM_INVALID)
        << "the cipher rows come only with a successful probe";
    EXPECT_EQ(token.GetMechanismInfo(CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);

    CK_BYTE model[14];
    memset(model, '#', sizeof model);
    // The model is 13 characters with no terminator, so the fourteenth byte keeps its '#'.
    ASSERT_EQ(token.GetTokenModel(model), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(model), 14), "Oxtan7100Auto#");
    CK_BYTE version[2] = {7, 9};
    // The version bytes stay as the caller set them, and no command is sent for any of these
    // queries.
    EXPECT_EQ(token.GetCOSVersion(version, nullptr, 0), CKR_OK);
    EXPECT_EQ(version[0], 7);
    EXPECT_EQ(version[1], 9);
    EXPECT_TRUE(token.sent.empty());
}

TEST(Token7KAutoIdentityCommands, AlgorithmListAnswer)
{
    // The parser reads 12-byte records followed by a status word. 0x10 comes back for a whole list
    // ending in 9000 that holds a record it takes as RSA. A missing RSA record, a partial record,
    // another status, an empty or one-byte answer, or 26 records give 0.
    auto parse = [](const Bytes& b) {
        return ScriptedToken::ParseAlgorithmList(b.data(), b.size());
    };
    const Bytes other = H("80000024 00800080 00000000");
    const Bytes sha256 = H("00000040 04000800 00000000");
    EXPECT_EQ(parse(oracle::Cat({other, sha256, H("9000")})), 0x10u);
    EXPECT_EQ(parse(oracle::Cat({other, H("9000")})), 0u) << "no RSA type";
    // First words 0, 1 and 6 are each accepted as an RSA record, even with all other fields zero.
    for (const char* rsa : {"00000000", "00000001", "00000006"})
        EXPECT_EQ(parse(oracle::Cat({H(rsa), H("0000000000000000"), H("9000")})), 0x10u) << rsa;
    EXPECT_EQ(parse(oracle::Cat({other, H("000000400000"), H("9000")})), 0u) << "30 bytes";
    EXPECT_EQ(parse(oracle::Cat({other, sha256, H("6A82")})), 0u);
    EXPECT_EQ(parse(H("9000")), 0u) << "no record";
    EXPECT_EQ(parse(H("90")), 0u);
    Bytes many;
    for (int i = 0; i < 26; ++i)
        many = oracle::Cat({many, sha256});
    EXPECT_EQ(parse(oracle::Cat({many, H("9000")})), 0u) << "312 bytes: more than 300";
}

TEST(Token7KAutoIdentityCommands, VendorRecord)
{
    ScriptedToken token;
    // The record's data is the tag, one length byte and the value.
    const Bytes tag = H("A1B2");
    const Bytes value = H("0102030405");
    ASSERT_EQ(token.cmdWriteVendorRecord(tag.data(), value.data(), 5), CKR_OK);
    const auto& s = token.sent[0];
    EXPECT_EQ(s.Header(), "80524D6B");
    EXPECT_EQ(s.data, H("A1B2050102030405"));
    EXPECT_EQ(s.le, 0u);

    Bytes longest(77, 0x5A);
    EXPECT_EQ(token.cmdWriteVendorRecord(tag.data(), longest.data(), 77), CKR_OK);
    // Lc = 2 tag bytes + 1 length byte + 77 = 80, the largest accepted. A 78-byte value is refused
    // without sending, so the count stays at two.
    EXPECT_EQ(token.sent.back().lc, 80u);
    Bytes tooLong(78, 0x5A);
    EXPECT_EQ(token.cmdWriteVendorRecord(tag.data(), tooLong.data(), 78), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.sent.size(), 2u);
    token.answers = {{0x6A80, {}}};
    EXPECT_EQ(token.cmdWriteVendorRecord(tag.data(), value.data(), 5), CKR_DEVICE_ERROR);
}

}  // namespace
