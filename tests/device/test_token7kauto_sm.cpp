// The first driver against the simulated token: connection with the
// enciphered channel, every secure-messaging mode, the key update (the token
// checks the MAC and deciphers the record) and the raw pass-through.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include "apdu_codec.h"
#include "oracle.h"
#include "secure_messaging.h"
#include "sim_harness.h"
#include "token7kauto_access.h"
#include "zr_build_settings.h"
#include "message_logger.h"
#include <chrono>
#include <thread>

using oracle::Bytes;
using oracle::Cat;
using oracle::H;
using oracle::Hex;

namespace {

// By value: gtest's comparisons would bind the class constants by reference.
const uint16_t kSwExchangeFailed = CTokenBase::kSwExchangeFailed;
const uint16_t kSwAnswerTooLong = CTokenBase::kSwAnswerTooLong;
const uint16_t kSwNoSecureForm = CTokenBase::kSwNoSecureForm;

const char kUserPin[] = "12345678";  // the simulator's initialised token
const char kSoPin[] = "87654321";

Bytes Setting(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

APDU Apdu(const Bytes& header, const Bytes& data = {}, CK_ULONG le = 0)
{
    return APDU(header[0], header[1], header[2], header[3], data.size(),
                data.empty() ? nullptr : data.data(), le);
}

class Token7KAutoSim : public ::testing::Test {
protected:
    static void SetUpTestSuite() { usb_init(); }

    void SetUp() override
    {
        ASSERT_TRUE(devsim::kOnStandIn) << "the stand-in libusb-0.1 is not loaded";
        daemon.reset(new devsim::Daemon());
        ASSERT_TRUE(daemon->Up());
        id = daemon->Plug();
        ASSERT_FALSE(id.empty());
        link = daemon->LinkName(id);
        ASSERT_FALSE(link.empty());
        token.reset(new Token7KAutoAccess(link));
        ASSERT_EQ(CKR_OK, token->ConnectToken_Linux());
    }

    void TearDown() override
    {
        token.reset();
        daemon.reset();
    }

    // One command through Transmit; the answer data in *data.
    uint16_t Send(const APDU& apdu, Bytes* data = nullptr, const Bytes& key = {},
                  CK_ULONG mode = SM_MODE_PLAIN)
    {
        Bytes answer(4096);
        CK_ULONG len = answer.size();
        uint16_t sw = token->Transmit(apdu, answer.data(), &len, key.empty() ? nullptr : key.data(),
                                      key.size(), mode, 100000);
        answer.resize(len);
        if (data != nullptr)
            *data = answer;
        return sw;
    }

    uint16_t SelectApplication() { return Send(Apdu(H("00A40000"), H("2001"))); }

    uint16_t VerifyPin(int which, const std::string& pin)
    {
        return Send(Apdu(Bytes{0x00, 0x82, 0x00, static_cast<uint8_t>(which)}), nullptr,
                    oracle::TokenPin(pin), SM_MODE_ENC_CHALLENGE);
    }

    std::unique_ptr<devsim::Daemon> daemon;
    std::string id;
    std::string link;
    std::unique_ptr<Token7KAutoAccess> token;
};

bool AllZero(const CK_BYTE* p, size_t n)
{
    return std::all_of(p, p + n, [](CK_BYTE b) { return b == 0; });
}

TEST_F(Token7KAutoSim, ConnectionSetsUpTheChannelAndDisconnectionForgetsIt)
{
    EXPECT_EQ(15u, token->GetTokenType());
    EXPECT_TRUE(token->ChannelOn());
    EXPECT_FALSE(AllZero(token->ChannelKey(), 24));
    // Once the token's channel is on it refuses every command in clear, so an
    // answered challenge shows that commands and answers are enciphered.
    Bytes challenge;
    EXPECT_EQ(0x9000, Send(Apdu(H("00840000"), {}, 8), &challenge));
    EXPECT_EQ(8u, challenge.size());
    EXPECT_EQ(CKR_OK, token->ConnectToken_Linux()) << "already connected";

    EXPECT_EQ(CKR_OK, token->DisConnectToken_Linux());
    EXPECT_FALSE(token->Connected());
    EXPECT_FALSE(token->ChannelOn());
    EXPECT_TRUE(AllZero(token->ChannelKey(), 24));
    EXPECT_EQ(kSwExchangeFailed, Send(Apdu(H("00840000"), {}, 8)));

    ASSERT_EQ(CKR_OK, token->ConnectToken_Linux());
    EXPECT_TRUE(token->ChannelOn());
    EXPECT_EQ(0x9000, SelectApplication());

    // The ATR is a raw pseudo-command: no status word is split off.
    CK_BYTE atr[32];
    CK_ULONG atrLen = sizeof atr;
    ASSERT_EQ(CKR_OK, token->GetAtr(atr, &atrLen));
    ASSERT_EQ(17u, atrLen);
    EXPECT_EQ(Hex(Setting(zr_settings::kDefaultAtr, 2)), Hex(Bytes(atr, atr + 2)));
    atrLen = 16;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, token->GetAtr(atr, &atrLen));
    EXPECT_EQ(17u, atrLen);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, token->GetAtr(atr, nullptr));
    EXPECT_EQ(0x9000, token->After_claim_interface());
}

TEST_F(Token7KAutoSim, EveryModeRoundTrips)
{
    const Bytes installKey = Setting(zr_settings::kInstallKey, 8);
    const Bytes fileSystemKey = Setting(zr_settings::kFileSystemKey, 16);

    // Mode 1 with the 8-byte installation key (CBC-MAC).
    Bytes oem;
    EXPECT_EQ(0x9000, Send(Apdu(H("84EC0200"), H("11223344")), nullptr, installKey, SM_MODE_MAC));
    EXPECT_EQ(0x9000, Send(Apdu(H("80FC0200"), {}, 4), &oem));
    EXPECT_EQ("11223344", Hex(oem));

    // Mode 0, then mode 1 with the 16-byte file-system key (retail MAC).
    Bytes fci;
    ASSERT_EQ(0x9000, SelectApplication());
    EXPECT_EQ(0x9000, Send(Apdu(H("84E00200"), H("B001 0020 0000 1010 FFFF")), nullptr,
                           fileSystemKey, SM_MODE_MAC));
    EXPECT_EQ(0x9000, Send(Apdu(H("00A40000"), H("B001")), &fci));
    EXPECT_EQ("0020", Hex(Bytes(fci.end() - 2, fci.end())));

    // Mode 2: the key update installs a new SO PIN key; mode 3 proves it.
    const Bytes record = Cat({H("AA00"), oracle::TokenPin("new SO PIN")});
    EXPECT_EQ(CKR_OK, token->cmdWriteKeyUpdate(0x01, 0x09, record.data(), record.size()));
    EXPECT_EQ(0x63C9, VerifyPin(1, kSoPin));
    EXPECT_EQ(0x9000, VerifyPin(1, "new SO PIN"));
    EXPECT_EQ(0x9000, VerifyPin(0, kUserPin));

    // The token checks the MAC: a wrong key is refused.
    EXPECT_EQ(0x6988, Send(Apdu(H("84EC0200"), H("55667788")), nullptr, H("0102030405060708"),
                           SM_MODE_MAC));
    // A form that cannot be built is never sent.
    EXPECT_EQ(kSwNoSecureForm, Send(Apdu(H("84EC0200"), H("55667788")), nullptr, installKey, 4));
    EXPECT_EQ(kSwNoSecureForm,
              Send(Apdu(H("84EC0200"), H("55667788")), nullptr, Bytes(24, 1), SM_MODE_MAC));
    EXPECT_EQ(0x9000, Send(Apdu(H("80FC0200"), {}, 4), &oem));
    EXPECT_EQ("11223344", Hex(oem));
}

TEST_F(Token7KAutoSim, KeyUpdateFailuresMapToResults)
{
    ASSERT_EQ(0x9000, SelectApplication());
    const Bytes record = Cat({H("AA00"), oracle::TokenPin("x")});
    // No such PIN key on the token: a refusal.
    EXPECT_EQ(CKR_DEVICE_ERROR, token->cmdWriteKeyUpdate(0x07, 0x09, record.data(), record.size()));
    // A record shorter than it claims is never sent.
    EXPECT_EQ(CKR_DEVICE_ERROR, token->cmdWriteKeyUpdate(0x01, 0x09, nullptr, record.size()));
    // A token that cannot decipher the channel answers 6F87 to the challenge.
    // The token's channel key is random, so a wrong key deciphers to a valid
    // padding about once in 256 commands; the token then refuses the garbled
    // command, which is a device error. Several wrong keys make 6F87 certain.
    bool saw6F87 = false;
    for (CK_BYTE fill = 0x5A; fill < 0x5A + 4; ++fill) {
        CK_BYTE wrongKey[24];
        memset(wrongKey, fill, sizeof wrongKey);
        token->SetChannel(wrongKey);
        const CK_RV rv = token->cmdWriteKeyUpdate(0x01, 0x09, record.data(), record.size());
        EXPECT_TRUE(rv == CKR_TOKEN_STATUS_6F87 || rv == CKR_DEVICE_ERROR) << std::hex << rv;
        saw6F87 = saw6F87 || rv == CKR_TOKEN_STATUS_6F87;
    }
    EXPECT_TRUE(saw6F87);
}

// The private half of a 2048-bit key as the first family's long record takes
// it: 99 00, the exponent, E9 82 02 80 and the five CRT parts, each
// little-endian.
struct RsaKey {
    Bytes n, e, p, q, dp, dq, qinv;
};

Bytes Param(EVP_PKEY* pkey, const char* name, size_t width)
{
    BIGNUM* bn = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, name, &bn));
    Bytes out(width);
    BN_bn2binpad(bn, out.data(), static_cast<int>(width));
    BN_free(bn);
    return out;
}

Bytes Reversed(Bytes b)
{
    std::reverse(b.begin(), b.end());
    return b;
}

TEST_F(Token7KAutoSim, LongKeyRecordsReachTheTokenAndTheKeySigns)
{
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    ASSERT_NE(nullptr, pkey);
    RsaKey k;
    k.n = Param(pkey, OSSL_PKEY_PARAM_RSA_N, 256);
    k.e = Param(pkey, OSSL_PKEY_PARAM_RSA_E, 4);
    k.p = Param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, 128);
    k.q = Param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, 128);
    k.dp = Param(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, 128);
    k.dq = Param(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, 128);
    k.qinv = Param(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128);
    EVP_PKEY_free(pkey);

    const Bytes privateRecord =
        Cat({H("9900 4504"), Reversed(k.e), H("E982 0280"), Reversed(k.p), Reversed(k.q),
             Reversed(k.dp), Reversed(k.dq), Reversed(k.qinv)});
    const Bytes publicRecord = Cat({H("9900 4504"), Reversed(k.e), H("4E82 0100"), Reversed(k.n)});
    ASSERT_EQ(652u, privateRecord.size());
    ASSERT_EQ(268u, publicRecord.size());

    ASSERT_EQ(0x9000, SelectApplication());
    EXPECT_EQ(CKR_OK,
              token->cmdWriteKeyUpdate(0x01, 0x22, privateRecord.data(), privateRecord.size()));
    EXPECT_EQ(CKR_OK,
              token->cmdWriteKeyUpdate(0x01, 0x2A, publicRecord.data(), publicRecord.size()));

    // The token signs with the key it received: its answer comes in two
    // pieces, the second fetched with GET RESPONSE.
    ASSERT_EQ(0x9000, VerifyPin(0, kUserPin));
    ASSERT_EQ(0x9000, Send(Apdu(H("002241B8"), H("800180 83020122"))));
    Bytes block(256, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[255 - 20] = 0x00;
    Bytes answer(300);
    CK_ULONG len = answer.size();
    uint16_t sw = token->Transmit(Apdu(H("002A8680"), block, 256), answer.data(), &len, nullptr, 0,
                                  SM_MODE_PLAIN, 100000);
    ASSERT_EQ(0x61, sw >> 8);
    EXPECT_EQ(128u, len);
    sw = CollectGetResponses(token->Transport(), sw, answer.data(), answer.size(), &len, 100000);
    ASSERT_EQ(0x9000, sw);
    ASSERT_EQ(256u, len);

    const Bytes recovered =
        oracle::RsaPublic(k.n, k.e, Bytes(answer.begin(), answer.begin() + 256));
    EXPECT_EQ(Hex(block), Hex(recovered));

    // A total beyond the caller's room is refused, not cut.
    len = 200;
    sw = token->Transmit(Apdu(H("002A8680"), block, 256), answer.data(), &len, nullptr, 0,
                         SM_MODE_PLAIN, 100000);
    ASSERT_EQ(0x6180, sw);
    EXPECT_EQ(kSwAnswerTooLong,
              CollectGetResponses(token->Transport(), sw, answer.data(), 200, &len, 100000));
    EXPECT_EQ(128u, len);
}

TEST_F(Token7KAutoSim, RawCommandsPassThrough)
{
    Bytes answer(64);
    CK_ULONG len = answer.size();
    EXPECT_EQ(CKR_OK, token->TransmitAPDU(H("008400000008").data(), 6, answer.data(), &len,
                                          SM_MODE_PLAIN, nullptr, 0));
    EXPECT_EQ(8u, len);
    len = answer.size();
    EXPECT_EQ(CKR_ARGUMENTS_BAD, token->TransmitAPDU(H("0084000008").data(), 5, answer.data(), &len,
                                                     SM_MODE_PLAIN, nullptr, 0));
    const Bytes installKey = Setting(zr_settings::kInstallKey, 8);
    const Bytes set = H("84EC020004 CAFEBABE");
    EXPECT_EQ(CKR_ARGUMENTS_BAD, token->TransmitAPDU(set.data(), set.size(), nullptr, nullptr,
                                                     SM_MODE_ENC_CHALLENGE, installKey.data(), 8));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, token->TransmitAPDU(set.data(), set.size(), nullptr, nullptr,
                                                     SM_MODE_MAC, nullptr, 8));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, token->TransmitAPDU(set.data(), set.size(), nullptr, nullptr,
                                                     SM_MODE_MAC, installKey.data(), 24));
    EXPECT_EQ(CKR_OK, token->TransmitAPDU(set.data(), set.size(), nullptr, nullptr, SM_MODE_MAC,
                                          installKey.data(), 8));
    len = answer.size();
    EXPECT_EQ(CKR_OK, token->TransmitAPDU(H("80FC02000004").data(), 6, answer.data(), &len,
                                          SM_MODE_PLAIN, nullptr, 0));
    EXPECT_EQ("CAFEBABE", Hex(Bytes(answer.begin(), answer.begin() + len)));

    // Mode 2 with the caller's key: a new user PIN key.
    const Bytes keyMgmt = Setting(zr_settings::kKeyMgmtKey, 16);
    ASSERT_EQ(0x9000, SelectApplication());
    const Bytes update = Cat({H("84F4090012 AA00"), oracle::TokenPin("4711")});
    EXPECT_EQ(CKR_OK, token->TransmitAPDU(update.data(), update.size(), nullptr, nullptr,
                                          SM_MODE_ENC_MAC, keyMgmt.data(), keyMgmt.size()));
    EXPECT_EQ(0x9000, VerifyPin(0, "4711"));

    // Refusals and answers that do not fit the caller's room.
    EXPECT_EQ(CKR_DEVICE_ERROR, token->TransmitAPDU(H("00A4000002 9999").data(), 7, nullptr,
                                                    nullptr, SM_MODE_PLAIN, nullptr, 0));
    len = 4;
    EXPECT_EQ(CKR_DEVICE_ERROR, token->TransmitAPDU(H("008400000008").data(), 6, answer.data(),
                                                    &len, SM_MODE_PLAIN, nullptr, 0));
    EXPECT_EQ(8u, len);
}

TEST_F(Token7KAutoSim, KeyUpdateLogsItsHeaderButNoKey)
{
    // The log is written only where its directory exists.
    for (const char* dir : {"/tmp/.quenorlog", "/tmp/.quenorlog/.zrbank"})
        ASSERT_TRUE(mkdir(dir, 0700) == 0 || errno == EEXIST) << dir;
    // The logger looks for a log it found off again after this long.
    std::this_thread::sleep_for(std::chrono::milliseconds(MessageLogger::kTurnedOnWithinMs));
    ASSERT_EQ(0x9000, SelectApplication());
    const Bytes tokenPin = oracle::TokenPin("secret PIN");
    const Bytes record = Cat({H("AA00"), tokenPin});
    ASSERT_EQ(CKR_OK, token->cmdWriteKeyUpdate(0x01, 0x09, record.data(), record.size()));
    const Bytes channelKey(token->ChannelKey(), token->ChannelKey() + 24);
    token->DisConnectToken_Linux();

    const std::string log = oracle::ReadFile(oracle::kLogPath);
    EXPECT_NE(std::string::npos,
              log.find("bKeyID = 0x00000001 ,nUsage = 0x00000009,nKeyLen = 0x00000012"));
    for (const Bytes& secret : {tokenPin, Setting(zr_settings::kKeyMgmtKey, 16), channelKey,
                                Bytes(channelKey.begin(), channelKey.begin() + 8)}) {
        for (const std::string& form : oracle::HexForms(Bytes(secret.begin(), secret.begin() + 8)))
            EXPECT_EQ(std::string::npos, log.find(form)) << form;
    }
}

}  // namespace
