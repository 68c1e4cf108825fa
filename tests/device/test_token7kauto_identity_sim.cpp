// The first driver's identity and PIN-state commands against the simulated
// token: the serial number the token was plugged with, the OEM identifier it
// keeps across a write under the installation key, and the try counters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "oracle.h"
#include "sim_token_fixture.h"
#include "zr_build_settings.h"

using oracle::Bytes;
using oracle::H;

namespace {

class Token7KAutoIdentitySim : public devsim::SimTokenTest {};

TEST_F(Token7KAutoIdentitySim, SerialNumberIsTheTokensId)
{
    CK_BYTE serial[8];
    ASSERT_EQ(token->GetSerialNumber(serial), CKR_OK);
    EXPECT_EQ(oracle::Hex(Bytes(serial, serial + 8)), id);
}

TEST_F(Token7KAutoIdentitySim, OemIdentifierReadAndWritten)
{
    CK_BYTE oem[4];
    ASSERT_EQ(token->GetOEM_ID(oem), CKR_OK);
    EXPECT_EQ(Bytes(oem, oem + 4), Bytes(zr_settings::kOemId, zr_settings::kOemId + 4));

    const Bytes other = H("01020304");
    ASSERT_EQ(token->SetOEM_ID(other.data()), CKR_OK);
    // Another connection sees what the token keeps.
    auto second = Connect();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->GetOEM_ID(oem), CKR_OK);
    EXPECT_EQ(Bytes(oem, oem + 4), other);
}

TEST_F(Token7KAutoIdentitySim, PinInfoFollowsTheTriesLeft)
{
    AUX_PIN_INFO info;
    ASSERT_EQ(token->GetPinInfo(&info), CKR_OK);
    EXPECT_EQ(info.bUserPinMaxRetries, devsim::kSimPinTries);
    EXPECT_EQ(info.bUserPinCurCounter, devsim::kSimPinTries);
    EXPECT_EQ(info.bSOPinMaxRetries, devsim::kSimPinTries);
    EXPECT_EQ(info.bSOPinCurCounter, devsim::kSimPinTries);
    EXPECT_EQ(info.tokenFlags & 0x770000u, 0u);

    const std::string wrong = "wrong-pin";
    uint16_t sw = 0;
    EXPECT_EQ(token->VerifyPIN(1, CKU_USER, reinterpret_cast<const CK_BYTE*>(wrong.data()),
                               wrong.size(), &sw),
              CKR_PIN_INCORRECT);
    // A fresh driver learns the state from the counters alone.
    auto fresh = Connect();
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->GetPinInfo(&info), CKR_OK);
    EXPECT_EQ(info.bUserPinCurCounter, devsim::kSimPinTries - 1);
    EXPECT_EQ(info.tokenFlags & 0x770000u, CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(fresh->GetTokenFlags() & 0x770000u, CKF_USER_PIN_COUNT_LOW);
}

TEST_F(Token7KAutoIdentitySim, VendorRecordIsTaken)
{
    const Bytes tag = H("0102");
    const Bytes value(77, 0x33);
    EXPECT_EQ(token->cmdWriteVendorRecord(tag.data(), value.data(), 77), CKR_OK);
}

}  // namespace
