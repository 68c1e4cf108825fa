// The second driver's SSF33 and SCB2 commands at APDU level: the security
// environment that carries the key and IV, the one security operation with
// the data, the status words, the IV chaining of CBC, key import and probes.
#include <gtest/gtest.h>

#include "oracle.h"
#include "scripted_tokenk5k.h"
#include "zr_pkcs11_vendor.h"

using oracle::Bytes;
using oracle::H;

namespace {

// Bytes step by 3 from the start value and wrap at 8 bits.
Bytes Filled(size_t n, CK_BYTE from)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = CK_BYTE(from + 3 * i);
    return b;
}

class Tokenk5kCipherCommandsTest : public ::testing::Test {
protected:
    // Every test starts from a table that holds both cipher families. The two probes go out as ins
    // 0x40 and then ins 0x52, and the sent list is cleared so that each test counts only its own
    // commands.
    void SetUp() override
    {
        // Both probes answer 00: the table gets both ciphers.
        t.script = {{0x9000, H("00")}, {0x9000, H("00")}};
        ASSERT_EQ(t.TestGuoMiMechanism(), CKR_OK);
        ASSERT_EQ(t.sent.size(), 2u);
        EXPECT_EQ(t.sent[0].ins, 0x40u);
        EXPECT_EQ(t.sent[1].ins, 0x52u);
        ASSERT_TRUE(t.Mechanisms().count(CKM_SSF33_CBC));
        ASSERT_TRUE(t.Mechanisms().count(CKM_SCB2_ECB));
        t.sent.clear();
    }
    ScriptedToken t;
    // The key and IV are both 16 bytes, the only key length the commands accept.
    const Bytes key = Filled(16, 0x10);
    const Bytes iv = Filled(16, 0xA0);
};

TEST_F(Tokenk5kCipherCommandsTest, ScbCbcEncryptionCarriesKeyAndIvInTheEnvironment)
{
    const Bytes in = Filled(32, 1);
    const Bytes cipher = Filled(32, 0x77);
    // The environment command gets an empty 9000 answer, and the operation command returns the
    // cipher bytes.
    t.script = {{0x9000, Bytes()}, {0x9000, cipher}};
    Bytes out(32);
    Bytes v = iv;
    ASSERT_EQ(t.cmd_SCB2_CBC_Encrypt(11, key.data(), 16, v.data(), in.data(), out.data(), 32),
              CKR_OK);
    ASSERT_EQ(t.sent.size(), 2u);
    const Sent& mse = t.sent[0];
    EXPECT_EQ(mse.cla, 0x00u);
    EXPECT_EQ(mse.ins, 0x22u);
    EXPECT_EQ(mse.p1, 0x41u);
    EXPECT_EQ(mse.p2, 0xB8u);
    // Tags and values are 5 bytes, the 16-byte IV, 2 tag bytes and the 16-byte key: 5 + 16 + 2 +
    // 16 = 39.
    EXPECT_EQ(mse.data, oracle::Cat({H("80 01 D1 89 10"), iv, H("8A 10"), key}));
    EXPECT_EQ(mse.data.size(), 39u);
    const Sent& pso = t.sent[1];
    EXPECT_EQ(pso.ins, 0x2Au);
    EXPECT_EQ(pso.p1, 0x86u);
    EXPECT_EQ(pso.p2, 0x80u);
    EXPECT_EQ(pso.data, in);
    // The token's answer is copied verbatim into out.
    EXPECT_EQ(out, cipher);
    // The IV is the last cipher block.
    EXPECT_EQ(v, Bytes(cipher.end() - 16, cipher.end()));
}

TEST_F(Tokenk5kCipherCommandsTest, EcbAndDecryptionForms)
{
    const Bytes in = Filled(16, 9);
    Bytes out(16);
    t.script = {{0x9000, Bytes()}, {0x9000, Filled(16, 2)}};
    // With CK_FALSE, the environment p1 is 0x81 instead of 0x41, and the operation's p1 and p2
    // swap to 80 86. The ECB environment carries 80 01 D0 and the key, without an IV tag.
    ASSERT_EQ(t.cmd_SSF33_ECB_OP(10, key.data(), 16, in.data(), out.data(), 16, CK_FALSE, 0),
              CKR_OK);
    EXPECT_EQ(t.sent[0].p1, 0x81u);
    EXPECT_EQ(t.sent[0].data, oracle::Cat({H("80 01 D0 8A 10"), key}));
    EXPECT_EQ(t.sent[1].p1, 0x80u);
    EXPECT_EQ(t.sent[1].p2, 0x86u);
    EXPECT_EQ(t.sent[1].data, in);
    EXPECT_EQ(out, Filled(16, 2));

    // CBC decryption: the IV becomes the last input block.
    t.sent.clear();
    Bytes v = iv;
    const Bytes cin = Filled(48, 0x30);
    Bytes cout(48);
    t.script = {{0x9000, Bytes()}, {0x9000, Filled(48, 5)}};
    ASSERT_EQ(t.cmd_SSF33_CBC_Decrypt(10, key.data(), 16, v.data(), cin.data(), cout.data(), 48),
              CKR_OK);
    EXPECT_EQ(t.sent[0].p1, 0x81u);
    EXPECT_EQ(t.sent[0].data, oracle::Cat({H("80 01 D1 89 10"), iv, H("8A 10"), key}));
    EXPECT_EQ(t.sent[1].data, cin);
    // The IV is updated from the input ciphertext, not from the answer.
    EXPECT_EQ(v, Bytes(cin.end() - 16, cin.end()));
}

TEST_F(Tokenk5kCipherCommandsTest, StatusWordsAndTheIvOnFailure)
{
    const Bytes in = Filled(32, 1);
    Bytes out(32);
    struct Case {
        uint16_t mseSw, psoSw;
        CK_RV expected;
    } cases[] = {
        {0x6A80, 0x9000, CKR_OK},  // the environment's status word is only logged
        {0x9000, 0x6F87, CKR_TOKEN_STATUS_6F87},
        {0x9000, 0x9090, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {0x9000, 0x6A80, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {0x9000, 0xFFFF, CKR_DEVICE_ERROR},  // exchange failed
        {0xFFFF, 0x9000, CKR_DEVICE_ERROR},  // the environment's exchange failed
    };
    for (const Case& c : cases) {
        Bytes v = iv;
        // Only a 9000 answer carries data, 32 bytes matching the input length.
        t.script = {{c.mseSw, Bytes()}, {c.psoSw, c.psoSw == 0x9000 ? Filled(32, 4) : Bytes()}};
        EXPECT_EQ(t.cmd_SCB2_CBC_Encrypt(11, key.data(), 16, v.data(), in.data(), out.data(), 32),
                  c.expected);
        if (c.expected != CKR_OK) {
            // Whatever the failure, the caller's IV stays at its starting value. A failing
            // environment status word alone is not a failure here.
            EXPECT_EQ(v, iv);
        }
    }
}

TEST_F(Tokenk5kCipherCommandsTest, AnAnswerOfAnotherLengthThanTheDataIsRefused)
{
    // The caller's out holds the data's length: a longer answer must not be
    // copied past it, and a shorter one is no result either.
    const Bytes in = Filled(16, 9);
    for (size_t answerLen : {0u, 15u, 17u, 32u, 4096u}) {
        Bytes out(16 + 8, 0xEE);  // guard bytes after the room
        // A 0-, 15-, 17-, 32- or 4096-byte answer to 16 bytes of data is always CKR_DEVICE_ERROR.
        // The guard-filled buffer must stay untouched in all 24 bytes, so nothing is copied, not
        // even a prefix.
        t.script = {{0x9000, Bytes()}, {0x9000, Filled(answerLen, 2)}};
        EXPECT_EQ(t.cmd_SSF33_ECB_OP(10, key.data(), 16, in.data(), out.data(), 16, CK_TRUE, 0),
                  CKR_DEVICE_ERROR)
            << answerLen;
        EXPECT_EQ(out, Bytes(24, 0xEE)) << answerLen;
    }
}

TEST_F(Tokenk5kCipherCommandsTest, ArgumentsAreCheckedBeforeAnythingIsSent)
{
    const Bytes in = Filled(32, 1);
    Bytes out(32);
    Bytes v = iv;
    // These checks refuse an 8-byte key, a data length of 20 (not a whole 16-byte block), a null
    // IV and a null key.
    EXPECT_EQ(t.cmd_SCB2_ECB_OP(11, key.data(), 8, in.data(), out.data(), 16, CK_TRUE, 0),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(t.cmd_SCB2_ECB_OP(11, key.data(), 16, in.data(), out.data(), 20, CK_TRUE, 0),
              CKR_DATA_LEN_RANGE);
    EXPECT_EQ(t.cmd_SSF33_CBC_Encrypt(10, key.data(), 16, nullptr, in.data(), out.data(), 16),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(t.cmd_SSF33_ECB_OP(10, nullptr, 16, in.data(), out.data(), 16, CK_TRUE, 0),
              CKR_ARGUMENTS_BAD);
    // A chained mechanism without room for its IV.
    Bytes joined = oracle::Cat({key, Bytes(8)});
    EXPECT_EQ(t.cmdSymCipher(0xFF, CKM_SCB2_CBC, key.data(), out.data(), 16, CK_TRUE),
              CKR_ARGUMENTS_BAD);
    // A 24-byte buffer for ECB is refused as well.
    EXPECT_EQ(t.cmdSymCipher(0xFF, CKM_SCB2_ECB, joined.data(), out.data(), 24, CK_TRUE),
              CKR_ARGUMENTS_BAD);
    // A mechanism that is not one of the ciphers is refused as invalid rather than as bad
    // arguments.
    EXPECT_EQ(t.cmdSymCipher(0xFF, CKM_RSA_PKCS, joined.data(), out.data(), 16, CK_TRUE),
              CKR_MECHANISM_INVALID);
    // Beyond the 4096-byte answer buffer.
    Bytes big(16 + 4112);
    EXPECT_EQ(t.cmdSymCipher(0xFF, CKM_SCB2_ECB, big.data(), nullptr, big.size(), CK_TRUE),
              CKR_DATA_LEN_RANGE);
    // None of these checks sends anything or touches the IV.
    EXPECT_TRUE(t.sent.empty());
    EXPECT_EQ(v, iv);
}

TEST(Tokenk5kCipherTable, CiphersMissingFromTheTableAreRefused)
{
    ScriptedToken t;
    // The SSF33 probe answered 01: no SSF33 rows.
    t.script = {{0x9000, H("01")}, {0x6E00, Bytes()}};
    ASSERT_EQ(t.TestGuoMiMechanism(), CKR_OK);
    EXPECT_FALSE(t.Mechanisms().count(CKM_SSF33_ECB));
    const Bytes key(16, 1), in(16, 2);
    Bytes out(16);
    t.sent.clear();
    // A mechanism missing from the table is refused before any command is built.
    EXPECT_EQ(t.cmd_SSF33_ECB_OP(10, key.data(), 16, in.data(), out.data(), 16, CK_TRUE, 0),
              CKR_MECHANISM_INVALID);
    EXPECT_TRUE(t.sent.empty());
    t.script = {{0x6F87, Bytes()}};
    EXPECT_EQ(t.TestSSF33(), CKR_TOKEN_STATUS_6F87);
    t.script = {{0xFFFF, Bytes()}};  // exchange failed
    EXPECT_EQ(t.TestSCB2(), CKR_DEVICE_ERROR);
}

TEST(Tokenk5kCipherKeys, WriteSymKeyAndTokenKeyEncryption)
{
    ScriptedToken t;
    const Bytes key = Filled(16, 0x40);
    // Here 12 is an unknown mechanism, an 8-byte key has the wrong size, and ids 17 and 0 are out
    // of range. Nothing is sent for any of them.
    EXPECT_EQ(t.WriteSymKey(0, 12, key.data(), 16), CKR_MECHANISM_INVALID);
    EXPECT_EQ(t.WriteSymKey(0, 10, key.data(), 8), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(t.WriteSymKey(0, 17, key.data(), 16), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(t.WriteSymKey(0, 0, key.data(), 16), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(t.sent.empty());
    ASSERT_EQ(t.WriteSymKey(0, 11, key.data(), 16), CKR_OK);
    ASSERT_FALSE(t.sent.empty());
    // The update's p2 is the key id, and the data is two zero bytes followed by the 16-byte key.
    const Sent& update = t.sent.back();
    EXPECT_EQ(update.cla, 0x84u);
    EXPECT_EQ(update.ins, 0xF4u);
    EXPECT_EQ(update.p1, 0x32u);
    EXPECT_EQ(update.p2, 11u);
    EXPECT_EQ(update.data, oracle::Cat({H("00 00"), key}));

    // 4080 + 32 bytes: a full piece of 255 blocks and a last one of 2.
    t.sent.clear();
    const Bytes in = Filled(4112, 3);
    Bytes out(4112);
    // 4080 bytes are 255 blocks of 16, hence p2 0xFF. The remaining 32 are 2 blocks, hence p2
    // 0x02. The answers are joined in order.
    t.script = {{0x9000, Filled(4080, 1)}, {0x9000, Filled(32, 2)}};
    ASSERT_EQ(t.cmd_SSF33_Encrypt(1, in.data(), out.data(), in.size()), CKR_OK);
    ASSERT_EQ(t.sent.size(), 2u);
    EXPECT_EQ(t.sent[0].p1, 0x05u);
    EXPECT_EQ(t.sent[0].p2, 0xFFu);
    EXPECT_EQ(t.sent[1].p2, 0x02u);
    EXPECT_EQ(t.sent[1].lc, 32u);
    EXPECT_EQ(out, oracle::Cat({Filled(4080, 1), Filled(32, 2)}));
    // A zero length is refused.
    EXPECT_EQ(t.cmd_SSF33_Encrypt(1, in.data(), out.data(), 0), CKR_ARGUMENTS_BAD);
}

}  // namespace
