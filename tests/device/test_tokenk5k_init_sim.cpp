// The second driver's low-level initialisation on a blank simulated token
// with a display: the holder confirms or refuses the format on the token's
// button; after it the user PIN works, the index header carries the serial
// number the driver wrote and the OEM identifier the library accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "oracle.h"
#include "sim_harness.h"
#include "sim_tokenk5k_fixture.h"
#include "tokenk5k_access.h"
#include "zr_build_settings.h"

using oracle::Bytes;

namespace {

const char kNewPin[] = "13572468";

class Tokenk5kInitSimTest : public devsim::SimTokenk5kTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SimTokenk5kTest::SetUp());
        memset(&params, 0, sizeof params);
        params.label = "Carvellon Token";
        params.userPin = kNewPin;
        params.soPin = "87654321";
    }

    // A blank token, to be initialised.
    std::string PlugToken() override
    {
        std::string out;
        if (daemon->Ctl({"plug", "--family", "35", "--blank"}, &out) != 0)
            return std::string();
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    AUX_INIT_PARAM params;
};

TEST_F(Tokenk5kInitSimTest, ConfirmedFormatLeavesAWorkingToken)
{
    ASSERT_EQ(daemon->Ctl({"button", id, "confirm", "--after", "1"}), 0);
    ASSERT_EQ(token->LowLevelPKIInit(&params, nullptr), CKR_OK);
    EXPECT_EQ(zr_test::Prompts().confirmScreens, 1);
    EXPECT_EQ(zr_test::Prompts().closeScreens, 1);

    AUX_PIN_INFO info;
    ASSERT_EQ(token->GetPinInfo(&info), CKR_OK);
    EXPECT_EQ(info.bUserPinMaxRetries, 10);
    EXPECT_EQ(info.bUserPinCurCounter, 10);
    const CK_BYTE* pin = reinterpret_cast<const CK_BYTE*>(kNewPin);
    EXPECT_EQ(token->VerifyPIN(1, CKU_USER, pin, strlen(kNewPin), nullptr), CKR_OK);

    // The header: "VIVO", version, the OEM identifier, and the serial number
    // in hexadecimal at byte 58.
    ASSERT_EQ(token->cmdSelectFile(0xA001), CKR_OK);
    CK_BYTE header[80];
    ASSERT_EQ(token->cmdReadBinary(0xA001, header, 0, sizeof header), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header), 4), "VIVO");
    EXPECT_EQ(Bytes(header + 6, header + 10), Bytes(zr_settings::kOemId, zr_settings::kOemId + 4));
    std::string serialHex(reinterpret_cast<char*>(header + 58), 16);
    for (char& c : serialHex)
        c = static_cast<char>(tolower(c));
    std::string idLower = id;
    for (char& c : idLower)
        c = static_cast<char>(tolower(c));
    EXPECT_EQ(serialHex, idLower);
    EXPECT_EQ(uint64_t(params.storeType), 0x20001u);  // a copy: the record is packed
}

TEST_F(Tokenk5kInitSimTest, RefusedFormatLeavesTheTokenBlank)
{
    ASSERT_EQ(daemon->Ctl({"button", id, "refuse"}), 0);
    EXPECT_EQ(token->LowLevelPKIInit(&params, nullptr), CKR_CANCEL);
    EXPECT_EQ(zr_test::Prompts().closeScreens, 1);
    AUX_PIN_INFO info;
    EXPECT_EQ(token->GetPinInfo(&info), CKR_DEVICE_ERROR);
}

TEST_F(Tokenk5kInitSimTest, SettingsAndErase)
{
    EXPECT_EQ(token->SetCharset("GBK"), CKR_OK);
    EXPECT_EQ(token->GetCharSet(), 1u);
    EXPECT_EQ(token->SetCOSTimeout(60), CKR_OK);
    EXPECT_EQ(token->EraseFileSystem(nullptr, 0), CKR_OK);
}

}  // namespace
