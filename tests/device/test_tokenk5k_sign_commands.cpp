// The second driver's signature at APDU level: the commands it sends for each
// mechanism and kind of data, and its answers to what the token says, with a
// scripted token in place of the transport.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "engine_doubles.h"
#include "oracle.h"
#include "tokenk5k_access.h"
#include "zr_pkcs11_vendor.h"

using oracle::Bytes;
using oracle::H;

namespace {

// Holds one command as the driver sent it. The header fields and the data are copied out of the
// APDU, so the tests can compare them after the driver's own buffers are gone.
struct Sent {
    CK_ULONG cla, ins, p1, p2, lc, le;
    Bytes data;
};

// Records every command and answers from a script (status word and data);
// an empty script answers 9000.
class ScriptedToken : public Tokenk5kAccess {
public:
    // No device stands behind this object. Every exchange the tests drive goes through the
    // Transmit override below, which answers from the script.
    ScriptedToken() : Tokenk5kAccess(nullptr, "001:001", false) {}

    // Logs the command, then hands back the next scripted answer. The last four arguments are
    // ignored. If the scripted data is longer than *answerLen, it returns kSwAnswerTooLong without
    // copying, and that script entry is used up all the same. With a null answerLen the data is
    // dropped, but the status word still comes back.
    uint16_t Transmit(const APDU& apdu, CK_BYTE_PTR answer, CK_ULONG_PTR answerLen,
                      const CK_BYTE*, CK_ULONG, CK_ULONG, CK_ULONG) override
    {
        sent.push_back({apdu.cla, apdu.ins, apdu.p1, apdu.p2, apdu.lc, apdu.le,
                        Bytes(apdu.data.begin(), apdu.data.end())});
        // Taken before the answer is chosen, so awaiting[i] tells whether the driver was waiting
        // for the button when sent[i] went out. The two vectors always grow together.
        awaiting.push_back(AwaitingButton());
        // Once the script runs dry, every further command gets 9000 with no data.
        std::pair<uint16_t, Bytes> next = {0x9000, Bytes()};
        if (!script.empty()) {
            next = script.front();
            script.pop_front();
        }
        if (answerLen != nullptr) {
            // The size check comes before the copy, so a short buffer is never overrun.
            if (next.second.size() > *answerLen)
                return kSwAnswerTooLong;
            if (answer != nullptr && !next.second.empty())
                memcpy(answer, next.second.data(), next.second.size());
            *answerLen = next.second.size();
        }
        // The status word goes back unchanged; turning it into a CK_RV is the driver's job.
        return next.first;
    }

    // Every command the driver sent, in order.
    std::vector<Sent> sent;
    // Whether the driver was waiting for the button at each entry of sent, index for index.
    std::vector<bool> awaiting;
    // Answers still to give, as pairs of status word and data, taken from the front.
    std::deque<std::pair<uint16_t, Bytes>> script;
};

// Signs with a mechanism that has no parameter, under key index 0. room is the length the driver
// is told it may write, and defaults to the size of buf. sig receives the signature on CKR_OK and
// is emptied on any other result.
CK_RV Sign(ScriptedToken& t, CK_MECHANISM_TYPE type, const Bytes& data, CK_ULONG modulusLen,
           CK_BBOOL hashOnHost, Bytes* sig = nullptr, CK_ULONG room = 300)
{
    CK_MECHANISM m = {type, nullptr, 0};
    CK_BYTE buf[300];
    CK_ULONG len = room;
    // Passes modulusLen through unchanged, and hashOnHost says whether the driver should hash data
    // itself.
    CK_RV rv = t.RSASign(&m, 0, modulusLen, data.data(), data.size(), buf, &len, hashOnHost);
    if (sig != nullptr)
        sig->assign(buf, buf + (rv == CKR_OK ? len : 0));
    return rv;
}

class Tokenk5kSignCommandsTest : public ::testing::Test {
protected:
    // Resets the engine doubles before each test. ButtonOutcomes counts screens from zero and
    // compares them with Prompts().
    void SetUp() override { zr_test::ResetEngineDoubles(); }
    // gtest builds the fixture anew for each test, so sent, awaiting and script start empty every
    // time.
    ScriptedToken t;
};

TEST_F(Tokenk5kSignCommandsTest, HashValueFromTheHost)
{
    // Three answers, one per exchange: the first two are plain 9000, and the third carries the
    // 128-byte signature.
    t.script = {{0x9000, {}}, {0x9000, {}}, {0x9000, Bytes(128, 0xAB)}};
    Bytes sig;
    // hashOnHost is CK_TRUE, so the driver hashes the three data bytes itself and sends only the
    // digest.
    ASSERT_EQ(Sign(t, CKM_SHA1_RSA_PKCS, H("61 62 63"), 128, CK_TRUE, &sig), CKR_OK);
    ASSERT_EQ(t.sent.size(), 3u);
    EXPECT_EQ(t.sent[0].ins, 0x22u);
    EXPECT_EQ(t.sent[0].p1, 0x41u);
    EXPECT_EQ(t.sent[0].p2, 0xB6u);
    // The environment data is compared byte for byte.
    EXPECT_EQ(t.sent[0].data, H("80 01 12 84 02 02 23"));
    EXPECT_EQ(t.sent[1].p2, 0x81u);
    // The 20-byte SHA-1 digest of the data, sent with p2 0x81.
    EXPECT_EQ(t.sent[1].data, H("A9993E364706816ABA3E25717850C26C9CD0D89D"));
    EXPECT_EQ(t.sent[2].p1, 0x9Eu);
    // le matches modulusLen, which is 128 here.
    EXPECT_EQ(t.sent[2].le, 128u);
    EXPECT_EQ(sig, Bytes(128, 0xAB));

    // SHA-256 asks for 256 bytes whatever the caller's modulus; the signature
    // keeps the length the token gave.
    t.sent.clear();
    // Same flow as above. Only the third environment byte and le change.
    t.script = {{0x9000, {}}, {0x9000, {}}, {0x9000, Bytes(128, 0xCD)}};
    ASSERT_EQ(Sign(t, CKM_SHA256_RSA_PKCS, H("61 62 63"), 128, CK_TRUE, &sig), CKR_OK);
    EXPECT_EQ(t.sent[0].data[2], 0xF2);
    EXPECT_EQ(t.sent[2].le, 256u);
    // The answer is 128 bytes although le asked for 256, and the driver returns it at that length.
    EXPECT_EQ(sig.size(), 128u);

    // The 36-byte hash of CKM_RSA_PKCS, and too little room.
    t.sent.clear();
    // CKM_RSA_PKCS with hashOnHost CK_FALSE: the 36 bytes are taken as the hash value itself. room
    // is 100, below the 128-byte answer, so the call ends with CKR_BUFFER_TOO_SMALL.
    t.script = {{0x9000, {}}, {0x9000, {}}, {0x9000, Bytes(128, 0xEF)}};
    EXPECT_EQ(Sign(t, CKM_RSA_PKCS, Bytes(36, 7), 128, CK_FALSE, nullptr, 100),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(t.sent[0].data[2], 0x72);
    EXPECT_EQ(t.sent[1].p2, 0x81u);
    // The 36 bytes reach the token unchanged, which shows the buffer check comes only after the
    // hash has gone out.
    EXPECT_EQ(t.sent[1].data, Bytes(36, 7));

    // 6F87 to the environment.
    t.sent.clear();
    // Only the first command gets an answer, and it is 6F87. The driver stops there, so exactly
    // one command is recorded, and it maps that word to the vendor return code.
    t.script = {{0x6F87, {}}};
    EXPECT_EQ(Sign(t, CKM_SHA1_RSA_PKCS, H("61 62 63"), 128, CK_TRUE), CKR_TOKEN_STATUS_6F87);
    EXPECT_EQ(t.sent.size(), 1u);
}

// Data that starts with the document tag goes out in pieces of at most 1024 bytes. Every answer is
// 9000 with no data, and the count expected is pieces + 2: the environment first, then the pieces,
// then one final command. For example, 2500 bytes split into 1024, 1024 and 452.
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
        // The document is filled with spaces, and its head and tail are written over the ends. The
        // length stays exactly c.size. The SM2 case keeps plain spaces.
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
            // Chaining: class byte 0x10 on every piece except the last, which has 0x00.
            EXPECT_EQ(s.cla, i + 1 < c.pieces.size() ? 0x10u : 0x00u) << c.size << " " << i;
            EXPECT_EQ(s.p2, 0x80u);
            EXPECT_EQ(s.lc, c.pieces[i]);
        }
        if (c.mech == CKM_SM2_SM3_SIGN) {
            // For SM2 the environment bytes differ from the RSA ones, and the final command asks
            // for 64 bytes.
            EXPECT_EQ(t.sent[0].data, H("80 01 52 84 02 02 13"));
            EXPECT_EQ(t.sent.back().le, 64u);
        }
    }
    // An SM2 request without a whole Z value is refused before anything is sent.
    t.sent.clear();
    // 31 bytes are refused while the 40 bytes above were accepted. The check comes before any
    // command, so sent stays empty.
    EXPECT_EQ(Sign(t, CKM_SM2_SM3_SIGN, Bytes(31, 1), 128, CK_TRUE), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(t.sent.empty());
}

// A 7-byte document goes as one piece. The third command is answered 9001, which starts the
// polling. The status byte in each poll answer then decides what happens: 0 keeps polling, 1 and 9
// lead to fetching the signature, 8 cancels, 2 and 4 end in CKR_DEVICE_ERROR, and so does a failed
// poll or a poll refused with 6985.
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
            // Values above 0xFF are pushed as a bare status word with no data. This includes
            // 0xFFFF, the failed exchange.
            if (p == 0xFFFF || p > 0xFF)
                t.script.push_back({p, {}});
            else
                t.script.push_back({0x9000, {static_cast<CK_BYTE>(p), 0x00, 0x00}});
        }
        // The signature answer sits at the end of the script and is read only if the driver goes
        // on to fetch.
        t.script.push_back({0x9000, Bytes(128, 0x11)});
        Bytes sig;
        // Each signature opens one confirm screen and closes one, whatever the outcome. After that
        // the awaiting flag is always clear.
        EXPECT_EQ(Sign(t, CKM_SHA1_RSA_PKCS, doc, 128, CK_TRUE, &sig), c.rv);
        ++screens;
        EXPECT_EQ(zr_test::Prompts().confirmScreens, screens);
        EXPECT_EQ(zr_test::Prompts().closeScreens, screens);
        EXPECT_FALSE(t.AwaitingButton());
        // Polls (80 36) go out while awaiting the button, and only they.
        size_t polls = 0;
        // Polls, and only polls, are the commands the driver sent while awaiting the button.
        for (size_t i = 0; i < t.sent.size(); ++i) {
            const bool poll = t.sent[i].ins == 0x36;
            polls += poll;
            EXPECT_EQ(t.awaiting[i], poll);
        }
        EXPECT_EQ(polls, c.polls.size());
        // The fetch is the 80 38 command. It is expected as the last command only for the outcomes
        // that succeed.
        const bool fetched = t.sent.back().cla == 0x80 && t.sent.back().ins == 0x38;
        EXPECT_EQ(fetched, c.fetch);
        if (c.fetch) {
            EXPECT_EQ(sig, Bytes(128, 0x11));
        }
    }
}

// Confirmation for a command other than a signature reads the poll bytes differently. 1 gives
// CKR_OK with sw 9000. 2 and 4 give CKR_PIN_INCORRECT, and 9 gives CKR_DEVICE_ERROR where a
// signature would succeed. A poll refused with 6985 returns CKR_OK and hands 6985 out through sw.
TEST_F(Tokenk5kSignCommandsTest, CommandConfirmationYieldsTheStatusWord)
{
    struct Case {
        std::vector<uint16_t> polls;
        CK_RV rv;
        uint16_t sw;
    } cases[] = {
        {{0, 1}, CKR_OK, 0x9000},     {{8}, CKR_CANCEL, 0},           {{2}, CKR_PIN_INCORRECT, 0},
        {{4}, CKR_PIN_INCORRECT, 0},  {{9}, CKR_DEVICE_ERROR, 0},      {{0x6985}, CKR_OK, 0x6985},
        {{0xFFFF}, CKR_DEVICE_ERROR, 0},
    };
    for (const Case& c : cases) {
        // Cleared so that answers one case leaves unused cannot leak into the next case.
        t.script.clear();
        for (uint16_t p : c.polls) {
            if (p > 0xFF)
                t.script.push_back({p, {}});
            else
                t.script.push_back({0x9000, {static_cast<CK_BYTE>(p), 0x00, 0x00}});
        }
        uint16_t sw = 0;
        EXPECT_EQ(t.Confirm(false, &sw), c.rv);
        // sw is checked only when the result is CKR_OK.
        if (c.rv == CKR_OK) {
            EXPECT_EQ(sw, c.sw);
        }
    }
}

}  // namespace
