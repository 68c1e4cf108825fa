// The second driver at APDU level: the channel set-up, PIN commands and the
// signature: the commands it sends for each
// mechanism and kind of data, and its answers to what the token says, with a
// scripted token in place of the transport.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "oracle.h"
#include "secure_messaging.h"
#include "scripted_tokenk5k.h"
#include "tokenk5k_access.h"
#include "zr_pkcs11_vendor.h"

using oracle::Bytes;
using oracle::H;

namespace {

CK_RV Sign(ScriptedToken& t, CK_MECHANISM_TYPE type, const Bytes& data, CK_ULONG modulusLen,
           CK_BBOOL hashOnHost, Bytes* sig = nullptr, CK_ULONG room = 300)
{
    CK_MECHANISM m = {type, nullptr, 0};
    CK_BYTE buf[300];
    CK_ULONG len = room;
    CK_RV rv = t.RSASign(&m, 0, modulusLen, data.data(), data.size(), buf, &len, hashOnHost);
    if (sig != nullptr)
        sig->assign(buf, buf + (rv == CKR_OK ? len : 0));
    return rv;
}

class Tokenk5kSignCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { zr_test::ResetDeviceDoubles(); }
    ScriptedToken t;
};

TEST_F(Tokenk5kSignCommandsTest, HashValueFromTheHost)
{
    t.script = {{0x9000, {}}, {0x9000, {}}, {0x9000, Bytes(128, 0xAB)}};
    Bytes sig;
    ASSERT_EQ(Sign(t, CKM_SHA1_RSA_PKCS, H("61 62 63"), 128, CK_TRUE, &sig), CKR_OK);
    ASSERT_EQ(t.sent.size(), 3u);
    EXPECT_EQ(t.sent[0].ins, 0x22u);
    EXPECT_EQ(t.sent[0].p1, 0x41u);
    EXPECT_EQ(t.sent[0].p2, 0xB6u);
    EXPECT_EQ(t.sent[0].data, H("80 01 12 84 02 02 23"));
    EXPECT_EQ(t.sent[1].p2, 0x81u);
    EXPECT_EQ(t.sent[1].data, H("A9993E364706816ABA3E25717850C26C9CD0D89D"));
    EXPECT_EQ(t.sent[2].p1, 0x9Eu);
    EXPECT_EQ(t.sent[2].le, 128u);
    EXPECT_EQ(sig, Bytes(128, 0xAB));

    // SHA-256 asks for 256 bytes whatever the caller's modulus; the signature
    // keeps the length the token gave.
    t.sent.clear();
    t.script = {{0x9000, {}}, {0x9000, {}}, {0x9000, Bytes(128, 0xCD)}};
    ASSERT_EQ(Sign(t, CKM_SHA256_RSA_PKCS, H("61 62 63"), 128, CK_TRUE, &sig), CKR_OK);
    EXPECT_EQ(t.sent[0].data[2], 0xF2);
    EXPECT_EQ(t.sent[2].le, 256u);
    EXPECT_EQ(sig.size(), 128u);

    // The 36-byte hash of CKM_RSA_PKCS, and too little room.
    t.sent.clear();
    t.script = {{0x9000, {}}, {0x9000, {}}, {0x9000, Bytes(128, 0xEF)}};
    EXPECT_EQ(Sign(t, CKM_RSA_PKCS, Bytes(36, 7), 128, CK_FALSE, nullptr, 100),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(t.sent[0].data[2], 0x72);
    EXPECT_EQ(t.sent[1].p2, 0x81u);
    EXPECT_EQ(t.sent[1].data, Bytes(36, 7));

    // 6F87 to the environment.
    t.sent.clear();
    t.script = {{0x6F87, {}}};
    EXPECT_EQ(Sign(t, CKM_SHA1_RSA_PKCS, H("61 62 63"), 128, CK_TRUE), CKR_TOKEN_STATUS_6F87);
    EXPECT_EQ(t.sent.size(), 1u);
}

TEST_F(Tokenk5kSignCommandsTest, DocumentsAndSm2DataGoToTheTokenInPieces)
{
    struct Case {
        CK_MECHANISM_TYPE mech;
        size_t size;
        std::vector<size_t> pieces;
    } cases[] = {
        {CKM_SHA1_RSA_PKCS, 2500, {1024, 1024, 452}},
        {CKM_SHA1_RSA_PKCS, 2048, {1024, 1024}},
        {CKM_SHA1_RSA_PKCS, 1024, {1024}},
        {CKM_SM2_SM3_SIGN, 40, {40}},  // not a document: SM2 still sends the data
    };
    for (const Case& c : cases) {
        std::string doc(c.size, ' ');
        if (c.mech != CKM_SM2_SM3_SIGN) {
            const std::string head = "<T><D><M><k>Amount</k><v>1</v></M></D>", tail = "</T>";
            doc.replace(0, head.size(), head);
            doc.replace(c.size - tail.size(), tail.size(), tail);
        }
        t.sent.clear();
        Bytes sig;
        ASSERT_EQ(Sign(t, c.mech, Bytes(doc.begin(), doc.end()), 128, CK_TRUE, &sig), CKR_OK)
            << c.size;
        ASSERT_EQ(t.sent.size(), c.pieces.size() + 2) << c.size;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const Sent& s = t.sent[1 + i];
            EXPECT_EQ(s.cla, i + 1 < c.pieces.size() ? 0x10u : 0x00u) << c.size << " " << i;
            EXPECT_EQ(s.p2, 0x80u);
            EXPECT_EQ(s.lc, c.pieces[i]);
        }
        if (c.mech == CKM_SM2_SM3_SIGN) {
            EXPECT_EQ(t.sent[0].data, H("80 01 52 84 02 02 13"));
            EXPECT_EQ(t.sent.back().le, 64u);
        }
    }
    // An SM2 request without a whole Z value is refused before anything is sent.
    t.sent.clear();
    EXPECT_EQ(Sign(t, CKM_SM2_SM3_SIGN, Bytes(31, 1), 128, CK_TRUE), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(t.sent.empty());
}

TEST_F(Tokenk5kSignCommandsTest, ButtonOutcomes)
{
    const Bytes doc = H("3C 54 3E 3C 2F 54 3E");  // <T></T>
    struct Case {
        std::vector<uint16_t> polls;  // status byte, or 0xFFFF: the exchange fails
        CK_RV rv;
        bool fetch;
    } cases[] = {
        {{0, 0, 1}, CKR_OK, true},
        {{9}, CKR_OK, true},
        {{8}, CKR_CANCEL, false},
        {{0, 4}, CKR_DEVICE_ERROR, false},
        {{2}, CKR_DEVICE_ERROR, false},
        {{0, 0xFFFF}, CKR_DEVICE_ERROR, false},
        {{0, 0x6985}, CKR_DEVICE_ERROR, false},  // a poll the token refuses ends the wait
    };
    int screens = 0;
    for (const Case& c : cases) {
        t.sent.clear();
        t.awaiting.clear();
        t.script = {{0x9000, {}}, {0x9000, {}}, {0x9001, {}}};
        for (uint16_t p : c.polls) {
            if (p == 0xFFFF || p > 0xFF)
                t.script.push_back({p, {}});
            else
                t.script.push_back({0x9000, {static_cast<CK_BYTE>(p), 0x00, 0x00}});
        }
        t.script.push_back({0x9000, Bytes(128, 0x11)});
        Bytes sig;
        EXPECT_EQ(Sign(t, CKM_SHA1_RSA_PKCS, doc, 128, CK_TRUE, &sig), c.rv);
        ++screens;
        EXPECT_EQ(zr_test::Prompts().confirmScreens, screens);
        EXPECT_EQ(zr_test::Prompts().closeScreens, screens);
        EXPECT_FALSE(t.AwaitingButton());
        // Polls (80 36) go out while awaiting the button, and only they.
        size_t polls = 0;
        for (size_t i = 0; i < t.sent.size(); ++i) {
            const bool poll = t.sent[i].ins == 0x36;
            polls += poll;
            EXPECT_EQ(t.awaiting[i], poll);
        }
        EXPECT_EQ(polls, c.polls.size());
        const bool fetched = t.sent.back().cla == 0x80 && t.sent.back().ins == 0x38;
        EXPECT_EQ(fetched, c.fetch);
        if (c.fetch) {
            EXPECT_EQ(sig, Bytes(128, 0x11));
        }
    }
}

// The screen the driver is handed is up exactly while it waits for the
// button: put up before the first poll and taken down after the last, also
// when the wait ends in an error. A driver without a screen waits the same.
TEST(Tokenk5kButtonScreen, UpWhileTheButtonIsPolled)
{
    // How many commands had gone out at each call, '+' up and '-' down.
    struct Screen : CButtonPrompt {
        const std::vector<Sent>* sent = nullptr;
        std::vector<std::pair<char, size_t>> calls;
        int ShowConfirmOnKey() override
        {
            calls.push_back({'+', sent->size()});
            return 5;
        }
        void CloseScreen() override { calls.push_back({'-', sent->size()}); }
    };
    const Bytes doc = H("3C 54 3E 3C 2F 54 3E");  // <T></T>
    struct Case {
        std::vector<uint16_t> polls;  // status byte, or 0xFFFF: the exchange fails
        CK_RV rv;
    } cases[] = {
        {{0, 0, 1}, CKR_OK},
        {{8}, CKR_CANCEL},
        {{0, 0xFFFF}, CKR_DEVICE_ERROR},
    };
    for (const Case& c : cases) {
        Screen* screen = new Screen;
        ScriptedToken t{std::unique_ptr<CButtonPrompt>(screen)};
        screen->sent = &t.sent;
        t.script = {{0x9000, {}}, {0x9000, {}}, {0x9001, {}}};
        for (uint16_t p : c.polls) {
            if (p > 0xFF)
                t.script.push_back({p, {}});
            else
                t.script.push_back({0x9000, {static_cast<CK_BYTE>(p), 0x00, 0x00}});
        }
        t.script.push_back({0x9000, Bytes(128, 0x11)});
        EXPECT_EQ(Sign(t, CKM_SHA1_RSA_PKCS, doc, 128, CK_TRUE), c.rv);
        std::vector<size_t> polls;
        for (size_t i = 0; i < t.sent.size(); ++i) {
            if (t.sent[i].ins == 0x36)
                polls.push_back(i);
        }
        ASSERT_EQ(polls.size(), c.polls.size());
        const std::vector<std::pair<char, size_t>> want = {{'+', polls.front()},
                                                           {'-', polls.back() + 1}};
        EXPECT_EQ(screen->calls, want);
    }

    ScriptedToken bare{std::unique_ptr<CButtonPrompt>()};
    bare.script = {{0x9000, {}},
                   {0x9000, {}},
                   {0x9001, {}},
                   {0x9000, {0x00, 0x00, 0x00}},
                   {0x9000, {0x01, 0x00, 0x00}},
                   {0x9000, Bytes(128, 0x11)}};
    Bytes sig;
    EXPECT_EQ(Sign(bare, CKM_SHA1_RSA_PKCS, doc, 128, CK_TRUE, &sig), CKR_OK);
    EXPECT_EQ(sig, Bytes(128, 0x11));
}

TEST_F(Tokenk5kSignCommandsTest, CommandConfirmationYieldsTheStatusWord)
{
    struct Case {
        std::vector<uint16_t> polls;
        CK_RV rv;
        uint16_t sw;
    } cases[] = {
        {{0, 1}, CKR_OK, 0x9000},        {{8}, CKR_CANCEL, 0},       {{2}, CKR_PIN_INCORRECT, 0},
        {{4}, CKR_PIN_INCORRECT, 0},     {{9}, CKR_DEVICE_ERROR, 0}, {{0x6985}, CKR_OK, 0x6985},
        {{0xFFFF}, CKR_DEVICE_ERROR, 0},
    };
    for (const Case& c : cases) {
        t.script.clear();
        for (uint16_t p : c.polls) {
            if (p > 0xFF)
                t.script.push_back({p, {}});
            else
                t.script.push_back({0x9000, {static_cast<CK_BYTE>(p), 0x00, 0x00}});
        }
        uint16_t sw = 0;
        EXPECT_EQ(t.Confirm(false, &sw), c.rv);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(sw, c.sw);
        }
    }
}

// A holder who never decides: the token answers "still waiting" to every
// poll. The wait ends at the poll limit or the time-out, whichever comes
// first, with the screen closed and nothing fetched.
TEST_F(Tokenk5kSignCommandsTest, AHolderWhoNeverDecidesEndsTheWait)
{
    const Bytes doc = H("3C 54 3E 3C 2F 54 3E");  // <T></T>
    t.idle = {0x9000, H("00 00 00")};
    struct Case {
        const char* what;
        bool signature;
        CK_ULONG maxPolls, timeoutMs;
    } cases[] = {
        {"signature, poll limit", true, 5, 60000}, {"command, poll limit", false, 7, 60000},
        {"signature, time-out", true, ~0ul, 60},   {"command, time-out", false, ~0ul, 60},
        {"no poll allowed", true, 0, 60000},
    };
    int screens = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        t.sent.clear();
        t.awaiting.clear();
        t.SetButtonWait(c.maxPolls, c.timeoutMs);
        const auto start = std::chrono::steady_clock::now();
        uint16_t sw = 0;
        if (c.signature) {
            t.script = {{0x9000, {}}, {0x9000, {}}, {0x9001, {}}};
            EXPECT_EQ(Sign(t, CKM_SHA1_RSA_PKCS, doc, 128, CK_TRUE), CKR_FUNCTION_CANCELED);
        } else {
            EXPECT_EQ(t.Confirm(false, &sw), CKR_FUNCTION_CANCELED);
            EXPECT_EQ(sw, 0u);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        ++screens;
        EXPECT_EQ(zr_test::Prompts().confirmScreens, screens);
        EXPECT_EQ(zr_test::Prompts().closeScreens, screens);
        EXPECT_FALSE(t.AwaitingButton());
        size_t polls = 0;
        for (const Sent& s : t.sent)
            polls += s.ins == 0x36;
        // Nothing after the polls (no fetch); without polls the signature
        // command is the last.
        ASSERT_FALSE(t.sent.empty());
        EXPECT_EQ(t.sent.back().ins, c.maxPolls == 0 ? 0x2Au : 0x36u);
        if (c.maxPolls != ~0ul) {
            EXPECT_EQ(polls, c.maxPolls);
        } else {
            EXPECT_GT(polls, 0u);
            EXPECT_GE(took, std::chrono::milliseconds(c.timeoutMs));
            EXPECT_LT(took, std::chrono::seconds(30));
        }
    }
    // The bound a driver starts with: a few minutes, and at least one poll a
    // millisecond before the poll limit ends it.
    EXPECT_GE(Tokenk5kAccess::kButtonWaitMs, 60000u);
    EXPECT_LE(Tokenk5kAccess::kButtonWaitMs, 600000u);
    EXPECT_GE(Tokenk5kAccess::kMaxButtonPolls, Tokenk5kAccess::kButtonWaitMs);
}

// The status query takes at most the 3 status bytes; a longer answer is an
// error and nothing reaches the caller's buffer.
TEST_F(Tokenk5kSignCommandsTest, StatusQueryTakesAtMostThreeBytes)
{
    struct Case {
        uint16_t sw;
        Bytes answer;
        CK_RV rv;
        size_t copied;
    } cases[] = {
        {0x9000, H("01 00 00"), CKR_OK, 3},
        {0x9000, H("08"), CKR_OK, 1},
        {0x6985, {}, CKR_OK, 0},
        {0x9000, H("01 00 00 00"), CKR_DEVICE_ERROR, 0},
        {0x9000, Bytes(40, 0x5A), CKR_DEVICE_ERROR, 0},
        {CTokenBase::kSwExchangeFailed, {}, CKR_DEVICE_ERROR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.size());
        t.sent.clear();
        t.script = {{c.sw, c.answer}};
        Bytes buffer(64, 0xEE);
        EXPECT_EQ(t.QueryConfirmStatus(buffer.data()), c.rv);
        ASSERT_EQ(t.sent.size(), 1u);
        EXPECT_EQ(t.sent[0].cla, 0x80u);
        EXPECT_EQ(t.sent[0].ins, 0x36u);
        EXPECT_EQ(t.sent[0].le, 3u);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.copied),
                  Bytes(c.answer.begin(), c.answer.begin() + c.copied));
        EXPECT_EQ(Bytes(buffer.begin() + c.copied, buffer.end()), Bytes(64 - c.copied, 0xEE));
        EXPECT_FALSE(t.AwaitingButton());
    }
    // Without a buffer only the exchange counts.
    t.script = {{0x9000, H("01 00 00")}};
    EXPECT_EQ(t.QueryConfirmStatus(nullptr), CKR_OK);
}

TEST_F(Tokenk5kSignCommandsTest, PinCommandsCarryTheEncipheredPinBlock)
{
    PinKey key;
    const Bytes challenge = H("11 22 33 44 55 66 77 88");
    const Bytes pin = H("31 32 33 34 35 36");
    struct Case {
        uint16_t sw;
        CK_RV rv;
        CK_FLAGS set, clear;
    } cases[] = {
        {0x63C1, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY,
         CKF_USER_PIN_LOCKED},
        {0x63C3, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_LOCKED},
        {0x6983, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED, CKF_USER_PIN_COUNT_LOW},
        {0x6400, CKR_PIN_EXPIRED, 0, 0},
        {0x6F87, CKR_TOKEN_STATUS_6F87, 0, 0},
        {0x6A80, CKR_DEVICE_ERROR, 0, 0},
        {CTokenBase::kSwExchangeFailed, CKR_DEVICE_ERROR, 0, 0},
        {0x9000, CKR_OK, 0, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED},
    };
    bool first = true;
    for (const Case& c : cases) {
        t.sent.clear();
        t.script.clear();
        // The PIN-encryption key is read once per driver.
        if (first)
            t.script.push_back({0x9000, key.Answer()});
        t.script.push_back({0x9000, challenge});
        t.script.push_back({c.sw, {}});
        uint16_t sw = 0;
        EXPECT_EQ(t.VerifyPIN(1, CKU_USER, pin.data(), pin.size(), &sw), c.rv) << std::hex << c.sw;
        EXPECT_EQ(sw, c.sw);
        const Sent& v = t.sent.back();
        EXPECT_EQ(v.cla, 0x84u);
        EXPECT_EQ(v.ins, 0x20u);
        EXPECT_EQ(v.p1, 0x0Bu);
        EXPECT_EQ(v.p2, 0x11u);
        ASSERT_EQ(v.data.size(), 128u);
        EXPECT_EQ(key.Open(v.data, challenge, pin.size()), pin);
        EXPECT_EQ(t.GetTokenFlags() & c.set, c.set) << std::hex << c.sw;
        EXPECT_EQ(t.GetTokenFlags() & c.clear, 0u) << std::hex << c.sw;
        first = false;
    }
    CK_BYTE cached[16];
    ASSERT_EQ(t.GetCachedPin(cached), CKR_OK);
    EXPECT_EQ(Bytes(cached, cached + pin.size()), pin);

    // A change: 06 old 08 new, then the holder confirms on the token.
    const Bytes newPin = H("41 42 43 44 45 46 47 48");
    t.sent.clear();
    t.script = {{0x9000, challenge}, {0x9001, {}}, {0x9000, H("01 00 00")}};
    EXPECT_EQ(t.ChangePIN(CKU_USER, pin.data(), pin.size(), newPin.data(), newPin.size(), nullptr),
              CKR_OK);
    ASSERT_EQ(t.sent.size(), 3u);
    EXPECT_EQ(t.sent[1].ins, 0x24u);
    EXPECT_EQ(key.Open(t.sent[1].data, challenge, 16),
              oracle::Cat({H("06"), pin, H("08"), newPin}));
    EXPECT_EQ(t.sent[2].ins, 0x36u);

    // The SO PIN is not verified or changed by this driver: nothing is sent.
    t.sent.clear();
    EXPECT_EQ(t.VerifyPIN(1, CKU_SO, pin.data(), pin.size(), nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(t.ChangePIN(CKU_SO, pin.data(), pin.size(), pin.data(), pin.size(), nullptr),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(t.sent.empty());

    // Tries left of the SO PIN.
    t.script = {{0x9000, H("00 0F")}, {0x9000, H("36")}};
    CK_ULONG tries = 0;
    ASSERT_EQ(t.GetPinRetryTime(CKU_SO, &tries), CKR_OK);
    EXPECT_EQ(tries, 6u);
    EXPECT_EQ(t.sent[0].ins, 0xA4u);
    EXPECT_EQ(t.sent[1].data, H("12 0B"));
}

TEST_F(Tokenk5kSignCommandsTest, PinEncryptionKeyLoadsOnlyWhenValid)
{
    PinKey key;
    t.script = {{0x9000, key.Answer()}};
    ASSERT_EQ(t._InitAuthKey(), CKR_OK);
    EXPECT_EQ(t.AuthModulus(), key.n);
    Bytes bad = key.Answer();
    bad[8] = 0x40;  // a modulus length other than 128
    t.script = {{0x9000, bad}};
    EXPECT_EQ(t._InitAuthKey(), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(t.AuthModulus().empty());
    t.script = {{0x6F87, {}}};
    EXPECT_EQ(t._InitAuthKey(), CKR_TOKEN_STATUS_6F87);
}

TEST_F(Tokenk5kSignCommandsTest, KeyCommands)
{
    // Generation for key index 1 (key id 03).
    ASSERT_EQ(t.RSAGenerateKeyPair(1, 0, 2048, nullptr, 0, nullptr, nullptr), CKR_OK);
    ASSERT_EQ(t.sent.size(), 2u);
    EXPECT_EQ(t.sent[0].p1, 0x01u);
    EXPECT_EQ(t.sent[0].p2, 0xB8u);
    EXPECT_EQ(t.sent[0].data, H("84 02 03 23"));
    EXPECT_EQ(t.sent[1].ins, 0x46u);
    EXPECT_EQ(t.sent[1].data, H("08 00"));
    EXPECT_EQ(t.RSAGenerateKeyPair(1, 0, 512, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(t.sent.size(), 2u);

    // Key-update records: the short form up to 246 bytes, the extended above.
    const Bytes e = H("01 00 01");
    struct Case {
        size_t m;
        size_t len;
        const char* head;
        CK_ULONG mode;
    } cases[] = {
        {128, 139, "00 00 45 03 01 00 01 4E 82 00 80", SM_MODE_ENC_MAC},
        {256, 269, "01 0B 00 00 45 03 01 00 01 4E 82 01 00", SM_MODE_ENC_CHALLENGE},
    };
    for (const Case& c : cases) {
        t.sent.clear();
        Bytes n(c.m, 0xA5);
        n[c.m - 1] = 0x01;
        ASSERT_EQ(t.RSAWritePubKey(0, n.data(), n.size(), e.data(), e.size()), CKR_OK);
        ASSERT_EQ(t.sent.size(), 1u);
        const Sent& u = t.sent[0];
        EXPECT_EQ(u.ins, 0xF4u);
        EXPECT_EQ(u.p1, 0x2Bu);
        EXPECT_EQ(u.p2, 0x02u);
        EXPECT_EQ(u.mode, c.mode);
        EXPECT_EQ(u.keyLen, 16u);
        ASSERT_EQ(u.data.size(), c.len);
        const Bytes head = H(c.head);
        EXPECT_EQ(Bytes(u.data.begin(), u.data.begin() + head.size()), head);
        EXPECT_EQ(u.data.back(), 0xA5);  // the modulus reversed
    }
    t.sent.clear();
    const Bytes part(64, 0x42);
    ASSERT_EQ(t.RSAWritePrvKey(0, e.data(), e.size(), 1024, nullptr, nullptr, part.data(),
                               part.data(), part.data(), part.data(), part.data()),
              CKR_OK);
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(t.sent[0].p1, 0x23u);
    ASSERT_EQ(t.sent[0].data.size(), 333u);
    EXPECT_EQ(Bytes(t.sent[0].data.begin(), t.sent[0].data.begin() + 13),
              H("01 4B 00 00 45 03 01 00 01 E9 82 02 00"));

    // Destruction under a MAC; no such key is no failure.
    t.sent.clear();
    t.script = {{0x6A83, {}}};
    EXPECT_EQ(t.RSADestroyKey(0, 1), CKR_OK);
    EXPECT_EQ(t.sent[0].cla, 0x84u);
    EXPECT_EQ(t.sent[0].ins, 0x40u);
    EXPECT_EQ(t.sent[0].p1, 0x02u);
    EXPECT_EQ(t.sent[0].p2, 0x01u);
    EXPECT_EQ(t.sent[0].mode, SM_MODE_MAC);

    // SM3 in chained pieces of 512 bytes.
    t.sent.clear();
    const Bytes data(1100, 0x61);
    ASSERT_EQ(t.SM3Update(data.data(), data.size()), CKR_OK);
    ASSERT_EQ(t.sent.size(), 3u);
    const size_t pieces[] = {512, 512, 76};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t.sent[i].cla, 0x10u);
        EXPECT_EQ(t.sent[i].ins, 0x2Du);
        EXPECT_EQ(t.sent[i].lc, pieces[i]);
    }
}

TEST_F(Tokenk5kSignCommandsTest, ChannelSetUp)
{
    struct Case {
        uint16_t sw;
        Bytes answer;
        CK_RV rv;
    } cases[] = {
        {0x6D00, {}, CKR_OK},
        {0x6F87, {}, CKR_TOKEN_STATUS_6F87},
        {0x6A86, {}, CKR_DEVICE_ERROR},
        {0x9000, Bytes(64, 1), CKR_DEVICE_ERROR},
        // Not below the channel key's modulus.
        {0x9000, Bytes(128, 0xFF), CKR_DEVICE_ERROR},
        // Unwraps to a block that does not begin with 01 (a small value stays small).
        {0x9000, oracle::Cat({Bytes(127, 0), H("02")}), CKR_DEVICE_ERROR},
    };
    for (const Case& c : cases) {
        t.sent.clear();
        t.script = {{c.sw, c.answer}};
        EXPECT_EQ(t.SetUp(), c.rv) << std::hex << c.sw;
        EXPECT_FALSE(t.ChannelOn());
        ASSERT_EQ(t.sent.size(), 1u);
        EXPECT_EQ(t.sent[0].ins, 0x47u);
        EXPECT_EQ(t.sent[0].p1, 0x47u);
        EXPECT_EQ(t.sent[0].p2, 0x4Bu);
        EXPECT_EQ(t.sent[0].le, 128u);
    }
}

}  // namespace
