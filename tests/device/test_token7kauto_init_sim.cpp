// Low-level initialisation of a blank simulated token by the first driver:
// the token then holds the files, PINs and key slots the store and the PIN
// commands use, reports the OEM identifier this library accepts and gives
// back the index header; erase and format undo it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "oracle.h"
#include "sim_harness.h"
#include "token7kauto.h"
#include "zr_build_settings.h"

using oracle::Bytes;

namespace {

const CK_BYTE* P(const std::string& s) { return reinterpret_cast<const CK_BYTE*>(s.data()); }

class Token7KAutoInitSim : public ::testing::Test {
protected:
    static void SetUpTestSuite() { usb_init(); }

    void SetUp() override
    {
        ASSERT_TRUE(devsim::kOnStandIn);
        daemon.reset(new devsim::Daemon());
        ASSERT_TRUE(daemon->Up());
        std::string out;
        ASSERT_EQ(daemon->Ctl({"plug", "--family", "15", "--blank"}, &out), 0);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        id = out;
        link = daemon->LinkName(id);
        token = Connect();
        ASSERT_TRUE(token);

        memset(&params, 0, sizeof params);
        params.versionHigh = 1;
        params.label = label.c_str();
        params.soPin = soPin.c_str();
        params.userPin = userPin.c_str();
        params.soPinMaxTries = 5;
        params.userPinMaxTries = 10;
        params.rsaKeyPairs = 2;
        params.pubFileSize = 15000;
        params.prvFileSize = 10000;
    }

    std::unique_ptr<Token7KAuto> Connect()
    {
        std::unique_ptr<Token7KAuto> t(new Token7KAuto(nullptr, link, false));
        return t->ConnectToken_Linux() == CKR_OK ? std::move(t) : nullptr;
    }

    std::unique_ptr<devsim::Daemon> daemon;
    std::string id, link;
    std::unique_ptr<Token7KAuto> token;
    std::string label = "A label of forty characters, cut at 32!!";
    std::string soPin = "so-pin-123";
    std::string userPin = "user-pin-456";
    AUX_INIT_PARAM params;
};

TEST_F(Token7KAutoInitSim, InitialisedTokenIsReadyForTheLibrary)
{
    CK_BYTE header[114];
    ASSERT_EQ(token->LowLevelPKIInit(&params, header), CKR_OK);

    // A new connection, as the slot's binding makes it.
    auto t = Connect();
    ASSERT_TRUE(t);
    CK_BYTE oem[4];
    ASSERT_EQ(t->GetOEM_ID(oem), CKR_OK);
    EXPECT_EQ(Bytes(oem, oem + 4), Bytes(zr_settings::kOemId, zr_settings::kOemId + 4))
        << "the engine refuses a token with another identifier";
    ASSERT_EQ(t->cmdSelectFile(0x2001), CKR_OK);

    // The header: the serial number of the token, the label cut at 32.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header) + 58, 16), id);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header) + 10, 32), label.substr(0, 32));
    EXPECT_EQ(Bytes(header + 6, header + 10), Bytes(oem, oem + 4));
    CK_BYTE index[114];
    ASSERT_EQ(t->cmdSelectFile(0xA001), CKR_OK);
    ASSERT_EQ(t->cmdReadBinary(0xA001, index, 0, sizeof index), CKR_OK);
    EXPECT_EQ(Bytes(index, index + 114), Bytes(header, header + 114));

    // Files of the sizes asked; a key file with two 2048-bit slots (the token lists RSA).
    CK_ULONG size = 0;
    ASSERT_EQ(t->cmdGetFileSize(0xA002, &size), CKR_OK);
    EXPECT_EQ(size, 15000u);
    ASSERT_EQ(t->cmdGetFileSize(0xA003, &size), CKR_OK);
    EXPECT_EQ(size, 10000u);
    ASSERT_EQ(t->cmdGetFileSize(0xFFFE, &size), CKR_OK);
    EXPECT_EQ(size, 2007u);

    // The PINs with their tries.
    ASSERT_EQ(t->cmdSelectFile(0x2001), CKR_OK);
    AUX_PIN_INFO info;
    ASSERT_EQ(t->GetPinInfo(&info), CKR_OK);
    EXPECT_EQ(info.bSOPinMaxRetries, 5);
    EXPECT_EQ(info.bSOPinCurCounter, 5);
    EXPECT_EQ(info.bUserPinMaxRetries, 10);
    EXPECT_EQ(info.bUserPinCurCounter, 10);
    uint16_t sw = 0;
    EXPECT_EQ(t->VerifyPIN(1, CKU_USER, P(userPin), userPin.size(), &sw), CKR_OK);
    EXPECT_EQ(t->VerifyPIN(1, CKU_SO, P(soPin), soPin.size(), &sw), CKR_OK);
    // The key-management key works: a PIN key rewritten under it.
    EXPECT_EQ(t->ReloadUserPin(nullptr, P(userPin), userPin.size()), CKR_OK);

    // The ATR now comes from the ATR file: the version nibbles and the identifier.
    CK_BYTE atr[32];
    CK_ULONG atrLen = sizeof atr;
    ASSERT_EQ(t->GetAtr(atr, &atrLen), CKR_OK);
    ASSERT_EQ(atrLen, 17u);
    EXPECT_EQ(header[102], atr[7] >> 4);
    EXPECT_EQ(header[103], atr[7] & 0x0F);
    EXPECT_EQ(Bytes(atr + 10, atr + 14), Bytes(oem, oem + 4));
}

TEST_F(Token7KAutoInitSim, InitialisingAgainEraseAndFormat)
{
    CK_BYTE header[114];
    ASSERT_EQ(token->LowLevelPKIInit(&params, header), CKR_OK);
    params.rsaKeyPairs = 0;
    ASSERT_EQ(token->LowLevelPKIInit(&params, header), CKR_OK) << "the erase clears the way";
    CK_ULONG size = 0;
    ASSERT_EQ(token->cmdGetFileSize(0xFFFE, &size), CKR_OK);
    EXPECT_EQ(size, 87u);

    ASSERT_EQ(token->EraseFileSystem(nullptr, 0), CKR_OK);
    EXPECT_NE(token->cmdSelectFile(0x2001), CKR_OK);

    ASSERT_EQ(token->LowLevelPKIInit(&params, header), CKR_OK);
    ASSERT_EQ(token->FormatToken(nullptr, TRUE), CKR_OK);
    EXPECT_NE(token->cmdSelectFile(0x2001), CKR_OK);
    CK_BYTE oem[4];
    ASSERT_EQ(token->GetOEM_ID(oem), CKR_OK);
    EXPECT_EQ(Bytes(oem, oem + 4), Bytes(4, 0xFF));
}

}  // namespace
