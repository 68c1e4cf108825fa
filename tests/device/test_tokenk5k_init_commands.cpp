// The second driver's initialisation at APDU level: the format command with
// the enciphered user PIN, the holder's decision on the token's button, the
// serial number written into the index header, the erase and the settings.
#include <gtest/gtest.h>

#include <string>

#include "oracle.h"
#include "scripted_tokenk5k.h"
#include "zr_pkcs11_vendor.h"

using oracle::Bytes;
using oracle::H;

namespace {

// The six PIN bytes close the secret that the format command carries enciphered.
const char kPin[] = "246810";

// A button-poll answer is the status byte and then two zero bytes; in these tests 0 keeps the
// driver polling, 1 lets it go on, 8 cancels, and 2 or 4 fail.
Bytes Poll(CK_BYTE status) { return Bytes{status, 0x00, 0x00}; }

class Tokenk5kInitCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The device doubles are reset so the prompt counters start at zero in each test.
        zr_test::ResetDeviceDoubles();
        memset(&params, 0, sizeof params);
        params.userPin = kPin;
        // The 32-byte token information runs A0 to BF; only its last 16 bytes end up written to
        // the index file.
        for (CK_ULONG i = 0; i < 32; ++i)
            info.push_back(CK_BYTE(0xA0 + i));
    }
    ScriptedToken t;
    PinKey key;
    AUX_INIT_PARAM params;
    Bytes info;
    const Bytes challenge = H("01 02 03 04 05 06 07 08");
};

TEST_F(Tokenk5kInitCommandsTest, FormatConfirmedOnTheButtonThenTheSerialIsWritten)
{
    // Twelve answers: key, challenge, 9001 for the format, three polls ending in 1, two file
    // answers, key again, two more file answers, the information and the write.
    t.script = {{0x9000, key.Answer()}, {0x9000, challenge}, {0x9001, {}},
                {0x9000, Poll(0)},      {0x9000, Poll(0)},   {0x9000, Poll(1)},
                {0x9000, H("00 10")},   {0x9000, {}},        {0x9000, key.Answer()},
                {0x9000, H("01 DA")},   {0x9000, info},      {0x9000, {}}};
    ASSERT_EQ(t.LowLevelPKIInit(&params, nullptr), CKR_OK);
    EXPECT_EQ(uint64_t(params.storeType), 0x20001u);  // a copy: the record is packed
    ASSERT_EQ(t.sent.size(), 12u);
    EXPECT_EQ(zr_test::Prompts().confirmScreens, 1);
    EXPECT_EQ(zr_test::Prompts().closeScreens, 1);

    const Sent& format = t.sent[2];
    EXPECT_EQ(format.cla, 0x84u);
    EXPECT_EQ(format.ins, 0x3Eu);
    EXPECT_EQ(format.p1, 0x00u);
    EXPECT_EQ(format.p2, 0x00u);
    EXPECT_EQ(format.le, 0u);
    ASSERT_EQ(format.data.size(), 128u);
    const std::string name = "HALVERDON-HVPK";
    const Bytes secret =
        oracle::Cat({Bytes(name.begin(), name.end()), H("00 00 11 06"), Bytes(kPin, kPin + 6)});
    // Deciphering with the challenge from the second answer must give back the 14-byte name, 00 00
    // 11 06 and the 6 PIN bytes, 24 bytes in all.
    EXPECT_EQ(key.Open(format.data, challenge, secret.size()), secret);
    // Commands 3 to 5 are the three button polls, each INS 36.
    for (int i = 3; i < 6; ++i)
        EXPECT_EQ(t.sent[i].ins, 0x36u);
    // The master file, the application by name, the key again, the index file.
    EXPECT_EQ(t.sent[6].data, H("3F 00"));
    EXPECT_EQ(t.sent[7].data, oracle::Cat({Bytes(name.begin(), name.end()), H("00 00")}));
    EXPECT_EQ(t.sent[8].ins, 0xE6u);
    EXPECT_EQ(t.sent[9].data, H("A0 01"));
    // The information read uses INS FC with P1 02, as the OEM read does, but with Le 32.
    EXPECT_EQ(t.sent[10].ins, 0xFCu);
    EXPECT_EQ(t.sent[10].p1, 0x02u);
    EXPECT_EQ(t.sent[10].le, 32u);
    const Sent& write = t.sent[11];
    EXPECT_EQ(write.ins, 0xD6u);
    // The offset is P1 * 256 + P2, here 58, and the data is bytes 16 to 31 of the information.
    EXPECT_EQ(write.p1 * 256 + write.p2, 58u);
    EXPECT_EQ(write.data, Bytes(info.begin() + 16, info.end()));
}

TEST_F(Tokenk5kInitCommandsTest, HolderDecisionsAndFormatAnswers)
{
    struct Case {
        std::vector<std::pair<uint16_t, Bytes>> answers;  // after the format command
        CK_RV rv;
        // One confirm screen and one close screen appear only when the format answers 9001; a
        // direct refusal shows none.
        int screens;
    } cases[] = {
        {{{0x9001, {}}, {0x9000, Poll(8)}}, CKR_CANCEL, 1},
        {{{0x9001, {}}, {0x9000, Poll(4)}}, CKR_DEVICE_ERROR, 1},
        {{{0x9001, {}}, {0x9000, Poll(2)}}, CKR_DEVICE_ERROR, 1},
        {{{0x9001, {}}, {0xFFFF, {}}}, CKR_DEVICE_ERROR, 1},
        {{{0x6F89, {}}}, CKR_CANCEL, 0},
        {{{0x6F87, {}}}, CKR_TOKEN_STATUS_6F87, 0},
        {{{0x6A80, {}}}, CKR_DEVICE_ERROR, 0},
    };
    // Each case uses a fresh token and reset prompt counters, so no counts carry over.
    for (const Case& c : cases) {
        zr_test::ResetDeviceDoubles();
        ScriptedToken u;
        u.script = {{0x9000, key.Answer()}, {0x9000, challenge}};
        u.script.insert(u.script.end(), c.answers.begin(), c.answers.end());
        EXPECT_EQ(u.LowLevelPKIInit(&params, nullptr), c.rv);
        // Nothing is sent after the answer that ends the case: key, challenge, then one command
        // per queued answer.
        EXPECT_EQ(u.sent.size(), 2 + c.answers.size());
        EXPECT_EQ(zr_test::Prompts().confirmScreens, c.screens);
        EXPECT_EQ(zr_test::Prompts().closeScreens, c.screens);
        // Whatever the outcome, the driver must no longer be waiting on the button.
        EXPECT_FALSE(u.AwaitingButton());
    }
    // Null parameters are refused before any command is sent.
    EXPECT_EQ(t.LowLevelPKIInit(nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(t.sent.empty());
}

TEST_F(Tokenk5kInitCommandsTest, TokenInformationRefusedOrShort)
{
    for (const auto& answer :
         {std::make_pair(uint16_t(0x6A82), Bytes()),
          std::make_pair(uint16_t(0x9000), Bytes(info.begin(), info.begin() + 20))}) {
        ScriptedToken u;
        // An empty 9000 answer to the format needs no button, so no polls follow it.
        u.script = {{0x9000, key.Answer()}, {0x9000, challenge},
                    {0x9000, {}},           {0x9000, H("00 10")},
                    {0x9000, {}},           {0x9000, key.Answer()},
                    {0x9000, H("01 DA")},   answer};
        // A refused information read, or one of 20 bytes instead of 32, stops the run after the
        // eighth command with no write.
        EXPECT_EQ(u.LowLevelPKIInit(&params, nullptr), CKR_DEVICE_ERROR);
        EXPECT_EQ(u.sent.size(), 8u);
    }
}

TEST_F(Tokenk5kInitCommandsTest, EraseAndSettings)
{
    // The second command, INS EE on 3F 00 sent in mode 1, is answered 6A82, which gives
    // CKR_GENERAL_ERROR.
    t.script = {{0x9000, {}}, {0x6A82, {}}};
    EXPECT_EQ(t.EraseFileSystem(nullptr, 0), CKR_GENERAL_ERROR);
    ASSERT_EQ(t.sent.size(), 2u);
    EXPECT_EQ(t.sent[1].cla, 0x84u);
    EXPECT_EQ(t.sent[1].ins, 0xEEu);
    EXPECT_EQ(t.sent[1].data, H("3F 00"));
    EXPECT_EQ(t.sent[1].mode, 1u);
    t.script = {{0x6F87, {}}};
    // A 6F87 answer to the first command stops the erase there, taking sent from 2 to 3.
    EXPECT_EQ(t.EraseFileSystem(nullptr, 0), CKR_TOKEN_STATUS_6F87);
    EXPECT_EQ(t.sent.size(), 3u);

    t.sent.clear();
    // Lowercase "utf-8" and a zero timeout are both refused without sending anything.
    EXPECT_EQ(t.SetCharset("utf-8"), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(t.SetCOSTimeout(0), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(t.sent.empty());
    ASSERT_EQ(t.SetCharset("GB18030"), CKR_OK);
    EXPECT_EQ(t.GetCharSet(), 2u);
    // GB18030 becomes charset code 2, sent as the single data byte with P1 19.
    EXPECT_EQ(t.sent.back().data, H("02"));
    EXPECT_EQ(t.sent.back().p1, 0x19u);
    t.script = {{0x6A80, {}}};
    // A 6A80 answer gives bad arguments and leaves the stored charset at 2.
    EXPECT_EQ(t.SetCharset("GBK"), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(t.GetCharSet(), 2u);
    t.script = {{0x6F00, {}}};
    EXPECT_EQ(t.SetCharset("UTF-8"), CKR_DEVICE_ERROR);
    // The timeout is sent in P1 of INS 56, and a refused answer such as 6A86 gives
    // CKR_DEVICE_ERROR.
    ASSERT_EQ(t.SetCOSTimeout(30), CKR_OK);
    EXPECT_EQ(t.sent.back().ins, 0x56u);
    EXPECT_EQ(t.sent.back().p1, 30u);
    t.script = {{0x6A86, {}}};
    EXPECT_EQ(t.SetCOSTimeout(30), CKR_DEVICE_ERROR);
}

}  // namespace
