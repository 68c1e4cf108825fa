// The second driver's identity commands on the simulated token with a
// display: the serial number it was plugged with, the configured OEM
// identifier, and the PIN information as the user PIN's tries go.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "oracle.h"
#include "sim_harness.h"
#include "sim_tokenk5k_fixture.h"
#include "tokenk5k_access.h"
#include "zr_build_settings.h"

using oracle::Bytes;

namespace {

// The fixture provides token, a driver over the simulated token, and id, the serial it was plugged
// with as hex text.
typedef devsim::SimTokenk5kTest Tokenk5kIdentitySimTest;

TEST_F(Tokenk5kIdentitySimTest, SerialNumberAndOemIdentifier)
{
    CK_BYTE serial[8];
    ASSERT_EQ(token->GetSerialNumber(serial), CKR_OK);
    EXPECT_EQ(oracle::Hex(Bytes(serial, serial + 8)), id);
    CK_BYTE oem[4];
    ASSERT_EQ(token->GetOEM_ID(oem), CKR_OK);
    // The OEM identifier comes from the build setting kOemId; writing it is refused here too.
    EXPECT_EQ(Bytes(oem, oem + 4), Bytes(zr_settings::kOemId, zr_settings::kOemId + 4));
    EXPECT_EQ(token->SetOEM_ID(oem), CKR_DEVICE_ERROR);
}

TEST_F(Tokenk5kIdentitySimTest, PinInfoFollowsTheUserPinTries)
{
    AUX_PIN_INFO info;
    ASSERT_EQ(token->GetPinInfo(&info), CKR_OK);
    // The simulated user PIN starts with all 10 of 10 tries, so neither count-low nor locked is
    // set, while the SO PIN is locked.
    EXPECT_EQ(info.bUserPinMaxRetries, 10);
    EXPECT_EQ(info.bUserPinCurCounter, 10);
    EXPECT_EQ(info.bSOPinMaxRetries, 0);
    EXPECT_EQ(info.tokenFlags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED), 0u);
    EXPECT_NE(info.tokenFlags & CKF_SO_PIN_LOCKED, 0u);

    const CK_BYTE wrong[] = "00000000";
    // A wrong 8-byte PIN must fail and cost one try, taking the counter to 9 and setting
    // count-low.
    EXPECT_NE(token->VerifyPIN(1, CKU_USER, wrong, 8, nullptr), CKR_OK);
    ASSERT_EQ(token->GetPinInfo(&info), CKR_OK);
    EXPECT_EQ(info.bUserPinCurCounter, 9);
    EXPECT_NE(info.tokenFlags & CKF_USER_PIN_COUNT_LOW, 0u);

    const CK_BYTE right[] = "12345678";
    // The right PIN restores the full 10 tries and clears count-low.
    ASSERT_EQ(token->VerifyPIN(1, CKU_USER, right, 8, nullptr), CKR_OK);
    ASSERT_EQ(token->GetPinInfo(&info), CKR_OK);
    EXPECT_EQ(info.bUserPinCurCounter, 10);
    EXPECT_EQ(info.tokenFlags & CKF_USER_PIN_COUNT_LOW, 0u);
}

TEST_F(Tokenk5kIdentitySimTest, VendorRecordIsTaken)
{
    const CK_BYTE tag[2] = {0x4D, 0x01};
    const CK_BYTE value[3] = {1, 2, 3};
    // The simulated token accepts a three-byte vendor record under the tag used at APDU level.
    EXPECT_EQ(token->cmdWriteVendorRecord(tag, value, sizeof value), CKR_OK);
}

}  // namespace
