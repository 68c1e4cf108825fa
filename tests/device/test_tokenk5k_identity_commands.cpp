// The second driver's identity commands at APDU level: the serial number,
// OEM identifier, the user PIN counter and the PIN flags that follow from
// it, the model, the mechanism list and the vendor record.
#include <gtest/gtest.h>

#include <algorithm>

#include "oracle.h"
#include "secure_messaging.h"
#include "scripted_tokenk5k.h"
#include "zr_pkcs11_vendor.h"

using oracle::Bytes;
using oracle::H;

namespace {

// Masks that isolate the user-PIN and SO-PIN state bits of the token flags, so each check ignores
// the other PIN and any unrelated flag.
const CK_FLAGS kUserBits = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
const CK_FLAGS kSoBits = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

// The ScriptedToken answers each APDU from the front of its script, a queue of status word and
// data pairs, and records every command it was sent in sent.
class Tokenk5kIdentityCommandsTest : public ::testing::Test {
protected:
    // GetPinInfo over one scripted counter byte; the token flags after it.
    CK_RV PinInfo(CK_BYTE counter, AUX_PIN_INFO* info, CK_FLAGS* flags)
    {
        // Exactly one reply is queued because GetPinInfo sends a single command, the user counter
        // read.
        t.script.push_back({0x9000, Bytes{counter}});
        CK_RV rv = t.GetPinInfo(info);
        *flags = CK_FLAGS(info->tokenFlags);
        return rv;
    }
    ScriptedToken t;
};

TEST_F(Tokenk5kIdentityCommandsTest, PinCounterCommandNamesThePinInItsData)
{
    CK_BYTE counter = 0;
    t.script.push_back({0x9000, Bytes{0xA7}});
    ASSERT_EQ(t.cmdGetPinErrCount(0, &counter), CKR_OK);
    EXPECT_EQ(counter, 0xA7);
    t.script.push_back({0x9000, Bytes{0x55}});
    ASSERT_EQ(t.cmdGetPinErrCount(1, &counter), CKR_OK);
    EXPECT_EQ(counter, 0x55);
    ASSERT_EQ(t.sent.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(t.sent[i].cla, 0x80u);
        EXPECT_EQ(t.sent[i].ins, 0xFCu);
        EXPECT_EQ(t.sent[i].p1, 0x04u);
        EXPECT_EQ(t.sent[i].p2, 0x00u);
        EXPECT_EQ(t.sent[i].le, 1u);
        EXPECT_EQ(t.sent[i].mode, CK_ULONG(SM_MODE_PLAIN));
    }
    // PIN 0 and PIN 1 differ only in the first data byte, 11 for 0 and 12 for 1, each followed by
    // 0B.
    EXPECT_EQ(t.sent[0].data, H("11 0B"));
    EXPECT_EQ(t.sent[1].data, H("12 0B"));
    // Only indexes 0 and 1 are accepted; index 2 returns CKR_ARGUMENTS_BAD with no reply queued
    // for it.
    EXPECT_EQ(t.cmdGetPinErrCount(2, &counter), CKR_ARGUMENTS_BAD);
    t.script.push_back({0x6F87, Bytes()});
    // Status 6F87 keeps a return code of its own, while another error status such as 6A88 becomes
    // CKR_DEVICE_ERROR.
    EXPECT_EQ(t.cmdGetPinErrCount(0, &counter), CKR_TOKEN_STATUS_6F87);
    t.script.push_back({0x6A88, Bytes()});
    EXPECT_EQ(t.cmdGetPinErrCount(0, &counter), CKR_DEVICE_ERROR);
}

TEST_F(Tokenk5kIdentityCommandsTest, PinInfoAsksOnlyTheUserCounterAndLocksTheSoPin)
{
    AUX_PIN_INFO info;
    CK_FLAGS flags = 0;
    // Counter byte 0x53 splits into a maximum of 5 in the high nibble and 3 tries left in the low
    // nibble; fewer tries than the maximum sets count-low only.
    ASSERT_EQ(PinInfo(0x53, &info, &flags), CKR_OK);
    ASSERT_EQ(t.sent.size(), 1u);
    // The data 11 0B is the user PIN's counter read; no SO counter is asked, yet the SO PIN is
    // reported with zero retries and locked.
    EXPECT_EQ(t.sent[0].data, H("11 0B"));
    EXPECT_EQ(info.bSOPinMaxRetries, 0);
    EXPECT_EQ(info.bSOPinCurCounter, 0);
    EXPECT_EQ(info.bUserPinMaxRetries, 5);
    EXPECT_EQ(info.bUserPinCurCounter, 3);
    EXPECT_EQ(flags & kUserBits, CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(flags & kSoBits, CKF_SO_PIN_LOCKED);

    // The final try keeps the count-low bit set earlier.
    ASSERT_EQ(PinInfo(0x51, &info, &flags), CKR_OK);
    EXPECT_EQ(flags & kUserBits, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    // 0x50 leaves no tries, so locked is set alone and both count-low and final-try are cleared.
    ASSERT_EQ(PinInfo(0x50, &info, &flags), CKR_OK);
    EXPECT_EQ(flags & kUserBits, CKF_USER_PIN_LOCKED);
    // 0xAA has all 10 of 10 tries left, so no user bit is set, while the SO PIN stays locked.
    ASSERT_EQ(PinInfo(0xAA, &info, &flags), CKR_OK);
    EXPECT_EQ(flags & kUserBits, 0u);
    EXPECT_EQ(flags & kSoBits, CKF_SO_PIN_LOCKED);
}

TEST_F(Tokenk5kIdentityCommandsTest, PinInfoRefusesBadCountersAndKeepsTheFlags)
{
    AUX_PIN_INFO info;
    CK_FLAGS flags = 0;
    ASSERT_EQ(PinInfo(0x52, &info, &flags), CKR_OK);
    const CK_FLAGS before = flags;
    // More tries left than the maximum.
    t.script.push_back({0x9000, Bytes{0x5A}});
    // 0x5A reads as 10 tries left of a maximum of 5.
    EXPECT_EQ(t.GetPinInfo(&info), CKR_DEVICE_ERROR);
    // A failed read leaves the record as it was.
    memset(&info, 0xEE, sizeof info);
    t.script.push_back({0x6F87, Bytes()});
    EXPECT_EQ(t.GetPinInfo(&info), CKR_TOKEN_STATUS_6F87);
    EXPECT_EQ(info.bUserPinMaxRetries, 0xEE);
    EXPECT_EQ(info.bSOPinMaxRetries, 0xEE);
    t.script.push_back({0x9000, Bytes{0x50}});
    ASSERT_EQ(t.GetPinInfo(&info), CKR_OK);
    // 0x50 locks the user PIN, so the flags must move away from the count-low state read from
    // 0x52.
    EXPECT_NE(CK_FLAGS(info.tokenFlags), before);
    EXPECT_EQ(t.GetPinInfo(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Tokenk5kIdentityCommandsTest, SerialAndOemIdentifier)
{
    CK_BYTE serial[8];
    t.script.push_back({0x9000, H("01 02 03 04 05 06 07 08")});
    ASSERT_EQ(t.GetSerialNumber(serial), CKR_OK);
    EXPECT_EQ(Bytes(serial, serial + 8), H("01 02 03 04 05 06 07 08"));
    // The serial read is INS EA with Le 8, one byte per output byte.
    EXPECT_EQ(t.sent.back().ins, 0xEAu);
    EXPECT_EQ(t.sent.back().le, 8u);

    CK_BYTE oem[4] = {1, 2, 3, 4};
    t.script.push_back({0x6F87, Bytes()});
    EXPECT_EQ(t.GetOEM_ID(oem), CKR_TOKEN_STATUS_6F87);
    // On failure the OEM buffer is overwritten with FF bytes rather than left holding 1 2 3 4.
    EXPECT_EQ(Bytes(oem, oem + 4), H("FF FF FF FF"));
    EXPECT_EQ(t.sent.back().ins, 0xFCu);
    EXPECT_EQ(t.sent.back().p1, 0x02u);
    EXPECT_EQ(t.sent.back().le, 4u);
    t.script.push_back({0x9000, H("00 00 00 2A")});
    ASSERT_EQ(t.GetOEM_ID(oem), CKR_OK);
    EXPECT_EQ(Bytes(oem, oem + 4), H("00 00 00 2A"));

    // This family has no OEM write: nothing is sent.
    const size_t sent = t.sent.size();
    EXPECT_EQ(t.SetOEM_ID(oem), CKR_DEVICE_ERROR);
    EXPECT_EQ(t.sent.size(), sent);
}

TEST_F(Tokenk5kIdentityCommandsTest, ModelAndMechanismTable)
{
    CK_BYTE model[14] = {0};
    ASSERT_EQ(t.GetTokenModel(model), CKR_OK);
    // The 14-byte buffer holds the 13-character model name and its terminator.
    EXPECT_STREQ(reinterpret_cast<char*>(model), "Carvellon5300");

    const MechanismTable& table = t.Mechanisms();
    ASSERT_FALSE(table.empty());
    CK_ULONG count = 0;
    // A null list asks only for the count.
    ASSERT_EQ(t.GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, table.size());
    std::vector<CK_MECHANISM_TYPE> list(count);
    CK_ULONG small = count - 1;
    // One slot short fails with CKR_BUFFER_TOO_SMALL and writes back the size required.
    EXPECT_EQ(t.GetMechanismList(list.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, table.size());
    ASSERT_EQ(t.GetMechanismList(list.data(), &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> expected;
    for (const auto& row : table)
        expected.push_back(row.first);
    EXPECT_EQ(list, expected);
    // The list follows the table's order, which is ascending by mechanism type.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));

    CK_MECHANISM_INFO info;
    ASSERT_EQ(t.GetMechanismInfo(list[0], &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, table.begin()->second.ulMinKeySize);
    EXPECT_EQ(info.flags, table.begin()->second.flags);
    // An unlisted type gives CKR_MECHANISM_INVALID; a null info pointer is checked separately as
    // bad arguments.
    EXPECT_EQ(t.GetMechanismInfo(0x7FFFFFF0, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(t.GetMechanismInfo(list[0], nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Tokenk5kIdentityCommandsTest, VendorRecordLayout)
{
    const CK_BYTE tag[2] = {0x4D, 0x01};
    Bytes value(77, 0x5C);
    ASSERT_EQ(t.cmdWriteVendorRecord(tag, value.data(), 77), CKR_OK);
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(t.sent[0].p1, 0x4Du);
    // P1 is the tag's first byte and P2 is 6B.
    EXPECT_EQ(t.sent[0].p2, 0x6Bu);
    // The three header bytes are 4D 01 4D, so a 77-byte value gives Lc = 3 + 77 = 80.
    EXPECT_EQ(t.sent[0].lc, 80u);
    EXPECT_EQ(t.sent[0].data, oracle::Cat({H("4D 01 4D"), value}));
    value.push_back(0);
    // A 78-byte value is refused before anything is sent, so sent still holds the one earlier
    // command.
    EXPECT_EQ(t.cmdWriteVendorRecord(tag, value.data(), 78), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(t.sent.size(), 1u);
}

}  // namespace
