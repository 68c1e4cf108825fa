// The first driver's SSF33 and SCB2 commands as APDUs: class, instruction and
// P1 P2 of each piece, the cut at 4064 data bytes, the chaining of CBC pieces,
// the status words of full and last pieces, the key import and the probes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "scripted_token7kauto.h"
#include "zr_build_settings.h"

using oracle::Bytes;
using oracle::Cat;
using oracle::H;
using scripted::Answer;
using scripted::ScriptedToken;

namespace {

// Sixteen bytes 00 to 0F, the key length the commands take; it travels in front of every piece's
// data.
const Bytes kKey = H("000102030405060708090A0B0C0D0E0F");

// Bytes seed + 7i, wrapping at 256: Pattern(3, 1) is 01 08 0F.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// XORs up to the shorter length and keeps a's length; the tests use it to rebuild the chaining
// done across pieces.
Bytes Xor(Bytes a, const Bytes& b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        a[i] ^= b[i];
    return a;
}

// A token whose probes succeed, so the cipher rows are in its table.
class CipherToken : public ScriptedToken {
public:
    // Both probes answer 9000 with the single byte 00, which, as KeyImportAndProbes shows, puts
    // SSF33 and SCB2 rows in the mechanism table; the probe commands are then dropped from sent so
    // each test counts only its own.
    CipherToken()
    {
        answers = {{0x9000, H("00")}, {0x9000, H("00")}};
        EXPECT_EQ(TestGuoMiMechanism(), CKR_OK);
        sent.clear();
    }
};

TEST(Token7KAutoCipherCommands, EcbOfOneBlock)
{
    CipherToken token;
    const Bytes in = Pattern(16, 1);
    Bytes out(16);
    token.answers = {{0x9000, Pattern(16, 9)}};
    ASSERT_EQ(token.cmd_SSF33_ECB_OP(10, kKey.data(), 16, in.data(), out.data(), 16, TRUE, 0),
              CKR_OK);
    ASSERT_EQ(token.sent.size(), 1u);
    // P2 is the number of 16-byte blocks in the piece: 01 here, 02 for 32 bytes, 04 for 64, FE for
    // a full piece of 4064 bytes; the class is 00 for ECB and C0 for CBC.
    EXPECT_EQ(token.sent[0].Header(), "0040FD01");
    // Lc 0x20 is the 16-byte key plus the 16-byte block.
    EXPECT_EQ(token.sent[0].lc, 0x20u);
    EXPECT_EQ(token.sent[0].data, Cat({kKey, in}));
    EXPECT_EQ(token.sent[0].le, 0u);
    EXPECT_EQ(token.sent[0].mode, 0u);
    EXPECT_EQ(out, Pattern(16, 9));

    token.answers = {{0x9000, Pattern(16, 9)}};
    ASSERT_EQ(token.cmd_SCB2_ECB_OP(11, kKey.data(), 16, in.data(), out.data(), 16, FALSE, 0),
              CKR_OK);
    // SCB2 uses instruction 42 where SSF33 uses 40, and here P1 FE.
    EXPECT_EQ(token.sent[1].Header(), "0042FE01");

    // A longer key: only its first 16 bytes travel.
    const Bytes longKey = Cat({kKey, Pattern(16, 0x80)});
    token.answers = {{0x9000, Pattern(16, 9)}};
    ASSERT_EQ(token.cmd_SSF33_ECB_OP(10, longKey.data(), 32, in.data(), out.data(), 16, TRUE, 0),
              CKR_OK);
    // With a key length of 32 the data is still kKey then the block; the key's second half is
    // dropped.
    EXPECT_EQ(token.sent[2].data, Cat({kKey, in}));
}

TEST(Token7KAutoCipherCommands, ArgumentsAreCheckedBeforeAnythingIsSent)
{
    CipherToken token;
    Bytes in(32), out(32), iv(16);
    // Each bad argument is refused before a command: a 15-byte key, a null input, a null IV or a
    // null key give CKR_ARGUMENTS_BAD, and 20 bytes, not a whole number of blocks, gives
    // CKR_DATA_LEN_RANGE.
    EXPECT_EQ(token.cmd_SSF33_ECB_OP(10, kKey.data(), 15, in.data(), out.data(), 32, TRUE, 0),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.cmd_SSF33_ECB_OP(10, kKey.data(), 16, nullptr, out.data(), 32, TRUE, 0),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.cmd_SCB2_ECB_OP(11, kKey.data(), 16, in.data(), out.data(), 20, TRUE, 0),
              CKR_DATA_LEN_RANGE);
    EXPECT_EQ(token.cmd_SCB2_CBC_Encrypt(11, kKey.data(), 16, nullptr, in.data(), out.data(), 32),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.cmd_SSF33_CBC_Decrypt(10, nullptr, 16, iv.data(), in.data(), out.data(), 32),
              CKR_ARGUMENTS_BAD);
    // CBC without a block: nothing to do and the IV stays.
    iv = Pattern(16, 3);
    EXPECT_EQ(token.cmd_SSF33_CBC_Encrypt(10, kKey.data(), 16, iv.data(), in.data(), out.data(), 0),
              CKR_OK);
    EXPECT_EQ(iv, Pattern(16, 3));
    EXPECT_TRUE(token.sent.empty());

    // Without a successful probe the ciphers are not in the table.
    ScriptedToken bare;
    // A ScriptedToken that was never probed has no cipher rows, so a well-formed call and the
    // generic cmdSymCipher alike are refused with CKR_MECHANISM_INVALID.
    EXPECT_EQ(bare.cmd_SSF33_ECB_OP(10, kKey.data(), 16, in.data(), out.data(), 16, TRUE, 0),
              CKR_MECHANISM_INVALID);
    EXPECT_EQ(bare.cmdSymCipher(0xFF, CKM_RSA_PKCS, Cat({kKey, in}).data(), out.data(), 48, TRUE),
              CKR_MECHANISM_INVALID);
    EXPECT_TRUE(bare.sent.empty());
}

TEST(Token7KAutoCipherCommands, ChainedPiecesOf8192Bytes)
{
    CipherToken token;
    const Bytes in = Pattern(8192, 5);
    const Bytes a1 = Pattern(4064, 0x11), a2 = Pattern(4064, 0x22), a3 = Pattern(64, 0x33);
    // 8192 bytes are cut as 4064 + 4064 + 64: two full pieces (P2 FE, Lc 0x0FF0 = 16 + 4064) and a
    // last one of four blocks (Lc 0x50 = 16 + 64).
    token.answers = {{0x9000, a1}, {0x9000, a2}, {0x9000, a3}};
    Bytes out(8192);
    ASSERT_EQ(token.cmd_SSF33_CBC_OP(0, kKey.data(), 16, in.data(), out.data(), 8192, TRUE),
              CKR_OK);
    ASSERT_EQ(token.sent.size(), 3u);
    EXPECT_EQ(token.sent[0].Header(), "C040FDFE");
    EXPECT_EQ(token.sent[0].lc, 0x0FF0u);
    EXPECT_EQ(token.sent[0].data, Cat({kKey, Bytes(in.begin(), in.begin() + 4064)}));
    EXPECT_EQ(token.sent[1].Header(), "C040FDFE");
    // The first block of each later piece is chained to the last cipher block.
    Bytes second(in.begin() + 4064, in.begin() + 8128);
    // The token chains only within a piece: before the second piece is sent, its first block is
    // XORed with the last 16 bytes the first piece answered, and the rest is left as it is.
    second = Cat({Xor(Bytes(second.begin(), second.begin() + 16), Bytes(a1.end() - 16, a1.end())),
                  Bytes(second.begin() + 16, second.end())});
    EXPECT_EQ(token.sent[1].data, Cat({kKey, second}));
    EXPECT_EQ(token.sent[2].Header(), "C040FD04");
    EXPECT_EQ(token.sent[2].lc, 0x50u);
    Bytes third(in.begin() + 8128, in.end());
    third = Cat({Xor(Bytes(third.begin(), third.begin() + 16), Bytes(a2.end() - 16, a2.end())),
                 Bytes(third.begin() + 16, third.end())});
    EXPECT_EQ(token.sent[2].data, Cat({kKey, third}));
    EXPECT_EQ(out, Cat({a1, a2, a3}));

    // Decryption chains the answers with the previous input piece's last block.
    CipherToken dec;
    dec.answers = {{0x9000, a1}, {0x9000, a2}, {0x9000, a3}};
    ASSERT_EQ(dec.cmd_SCB2_CBC_OP(0, kKey.data(), 16, in.data(), out.data(), 8192, FALSE), CKR_OK);
    EXPECT_EQ(dec.sent[0].Header(), "C042FEFE");
    EXPECT_EQ(dec.sent[1].data, Cat({kKey, Bytes(in.begin() + 4064, in.begin() + 8128)}));
    const Bytes in1Last(in.begin() + 4048, in.begin() + 4064);
    const Bytes in2Last(in.begin() + 8112, in.begin() + 8128);
    // When decrypting, each piece is sent as it is, and the first block of its answer is XORed
    // afterwards with the last input block of the piece before, bytes 4048 to 4063 for the second
    // piece.
    EXPECT_EQ(Bytes(out.begin() + 4064, out.begin() + 4080),
              Xor(Bytes(a2.begin(), a2.begin() + 16), in1Last));
    EXPECT_EQ(Bytes(out.begin() + 8128, out.begin() + 8144),
              Xor(Bytes(a3.begin(), a3.begin() + 16), in2Last));
}

TEST(Token7KAutoCipherCommands, ExactlyOneFullPieceEndsWithTheKeyAlone)
{
    CipherToken token;
    const Bytes in = Pattern(4064, 5);
    // 4064 bytes fill one full piece exactly, yet a last piece follows with no data blocks (P2 00,
    // the key alone), and its answer must be empty.
    token.answers = {{0x9000, Pattern(4064, 1)}, {0x9000, {}}};
    Bytes out(4064);
    ASSERT_EQ(token.cmd_SSF33_ECB_OP(0, kKey.data(), 16, in.data(), out.data(), 4064, TRUE, 0),
              CKR_OK);
    ASSERT_EQ(token.sent.size(), 2u);
    EXPECT_EQ(token.sent[1].Header(), "0040FD00");
    EXPECT_EQ(token.sent[1].data, kKey);

    // The empty last piece must come back empty: another answer is the
    // device's failure.
    CipherToken extra;
    extra.answers = {{0x9000, Pattern(4064, 1)}, {0x9000, H("00")}};
    // A one-byte answer to the empty last piece fails the whole operation.
    EXPECT_EQ(extra.cmd_SSF33_ECB_OP(0, kKey.data(), 16, in.data(), out.data(), 4064, TRUE, 0),
              CKR_DEVICE_ERROR);
}

TEST(Token7KAutoCipherCommands, StatusWordsOfFullAndLastPieces)
{
    const Bytes in = Pattern(4096, 5);
    Bytes out(4096);
    struct Case {
        std::vector<Answer> answers;
        CK_RV rv;
        size_t sent;
    };
    // 4096 bytes are a full piece and a last piece of 32 bytes; 6A80 means
    // CKR_KEY_FUNCTION_NOT_PERMITTED on the full piece but CKR_GENERAL_ERROR on the last, while
    // 9090 and 6F87 map the same on both.
    const Case cases[] = {
        {{{0x9090, {}}}, CKR_KEY_FUNCTION_NOT_PERMITTED, 1},
        {{{0x9000, Pattern(4064, 1)}, {0x9090, {}}}, CKR_KEY_FUNCTION_NOT_PERMITTED, 2},
        {{{0x6A80, {}}}, CKR_KEY_FUNCTION_NOT_PERMITTED, 1},
        {{{0x9000, Pattern(4064, 1)}, {0x6A80, {}}}, CKR_GENERAL_ERROR, 2},
        {{{0x6F87, {}}}, CKR_TOKEN_STATUS_6F87, 1},
        {{{0x9000, Pattern(4064, 1)}, {0x6F87, {}}}, CKR_TOKEN_STATUS_6F87, 2},
        // A lost exchange or an answer of another length: a device error.
        {{{0xFFFF, {}}}, CKR_DEVICE_ERROR, 1},
        {{{0x9000, Pattern(4064, 1)}, {0xFFFF, {}}}, CKR_DEVICE_ERROR, 2},
        {{{0x9000, Pattern(4000, 1)}}, CKR_DEVICE_ERROR, 1},
        {{{0x9000, Pattern(4064, 1)}, {0x9000, Pattern(16, 1)}}, CKR_DEVICE_ERROR, 2},
    };
    // Each row gives the scripted answers, the result and the command count, so a failure on the
    // first piece shows that the second is never sent.
    for (const Case& c : cases) {
        CipherToken token;
        token.answers.assign(c.answers.begin(), c.answers.end());
        EXPECT_EQ(token.cmd_SSF33_ECB_OP(0, kKey.data(), 16, in.data(), out.data(), 4096, TRUE, 0),
                  c.rv);
        EXPECT_EQ(token.sent.size(), c.sent);
    }

    // A failed CBC operation leaves the IV.
    CipherToken token;
    // Refused on its only piece, the operation leaves the IV buffer unchanged.
    token.answers = {{0x6A80, {}}};
    Bytes iv = Pattern(16, 3);
    EXPECT_NE(token.cmd_SSF33_CBC_Encrypt(0, kKey.data(), 16, iv.data(), in.data(), out.data(), 32),
              CKR_OK);
    EXPECT_EQ(iv, Pattern(16, 3));
}

TEST(Token7KAutoCipherCommands, CbcAppliesTheIvAndKeepsTheInput)
{
    CipherToken token;
    const Bytes in = Pattern(32, 5);
    const Bytes iv0 = Pattern(16, 0x40);
    Bytes iv = iv0;
    const Bytes answer = Pattern(32, 0x70);
    token.answers = {{0x9000, answer}};
    Bytes out(32);
    ASSERT_EQ(token.cmd_SSF33_CBC_Encrypt(0, kKey.data(), 16, iv.data(), in.data(), out.data(), 32),
              CKR_OK);
    EXPECT_EQ(token.sent[0].Header(), "C040FD02");
    // The IV is XORed into the first block only in what is sent; the const input is compared
    // afterwards to show the caller's data is untouched.
    EXPECT_EQ(token.sent[0].data, Cat({kKey, Xor(Bytes(in.begin(), in.begin() + 16), iv0),
                                       Bytes(in.begin() + 16, in.end())}));
    EXPECT_EQ(in, Pattern(32, 5));
    // The new IV is the last cipher block of the answer, ready for a following call.
    EXPECT_EQ(iv, Bytes(answer.end() - 16, answer.end()));

    // Decryption in place: the IV becomes the last cipher block of the input.
    Bytes buf = in;
    iv = iv0;
    token.answers = {{0x9000, answer}};
    // In and out are the same buffer, so the last ciphertext block has to be kept before the
    // plaintext overwrites it; the IV check afterwards shows it was.
    ASSERT_EQ(token.cmd_SCB2_CBC_Decrypt(0, kKey.data(), 16, iv.data(), buf.data(), buf.data(), 32),
              CKR_OK);
    EXPECT_EQ(token.sent[1].Header(), "C042FE02");
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 16),
              Xor(Bytes(answer.begin(), answer.begin() + 16), iv0));
    EXPECT_EQ(iv, Bytes(in.end() - 16, in.end()));
}

TEST(Token7KAutoCipherCommands, KeyImportAndProbes)
{
    ScriptedToken token;
    // By the second argument: 12 is refused as a mechanism, 10 with an 8-byte key as a key size,
    // and 17 and 0 as arguments, all before any command.
    EXPECT_EQ(token.WriteSymKey(0, 12, kKey.data(), 16), CKR_MECHANISM_INVALID);
    EXPECT_EQ(token.WriteSymKey(0, 10, kKey.data(), 8), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(token.WriteSymKey(0, 17, kKey.data(), 16), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.WriteSymKey(0, 0, kKey.data(), 16), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(token.sent.empty());
    ASSERT_EQ(token.WriteSymKey(0, 11, kKey.data(), 16), CKR_OK);
    // P2 0B is the second argument 11; the data is 00 00 then the key, sent in mode 2 under the
    // first 16 bytes of kKeyMgmtKey.
    EXPECT_EQ(token.sent[0].Header(), "84F4320B");
    EXPECT_EQ(token.sent[0].data, Cat({H("0000"), kKey}));
    EXPECT_EQ(token.sent[0].mode, 2u);
    EXPECT_EQ(token.sent[0].key, Bytes(zr_settings::kKeyMgmtKey, zr_settings::kKeyMgmtKey + 16));

    struct Probe {
        Answer ssf33, scb2;
        CK_RV rv;
        bool ssf33Rows, scb2Rows;
    };
    // In these rows a probe yields its cipher rows only for a 9000 answer of the single byte 00;
    // 01, two bytes, 9090 or 6D00 yield none without failing, while FFFF on the first probe fails
    // with CKR_DEVICE_ERROR and neither cipher gets rows.
    const Probe probes[] = {
        {{0x9000, H("00")}, {0x9000, H("01")}, CKR_OK, true, false},
        {{0x9000, H("0000")}, {0x9090, {}}, CKR_OK, false, false},
        {{0x6D00, {}}, {0x9000, H("00")}, CKR_OK, false, true},
        {{0xFFFF, {}}, {0x9000, H("00")}, CKR_DEVICE_ERROR, false, false},
    };
    for (const Probe& p : probes) {
        ScriptedToken t;
        t.answers = {p.ssf33, p.scb2};
        EXPECT_EQ(t.TestGuoMiMechanism(), p.rv);
        EXPECT_EQ(t.sent[0].Header(), "00400000");
        // Each probe asks for one byte into a 256-byte room.
        EXPECT_EQ(t.sent[0].le, 1u);
        EXPECT_EQ(t.sent[0].room, 256u);
        CK_MECHANISM_INFO info;
        EXPECT_EQ(t.GetMechanismInfo(CKM_SSF33_ECB, &info) == CKR_OK, p.ssf33Rows);
        EXPECT_EQ(t.GetMechanismInfo(CKM_SCB2_CBC, &info) == CKR_OK, p.scb2Rows);
        // The second probe is checked only when it was sent.
        if (t.sent.size() > 1) {
            EXPECT_EQ(t.sent[1].Header(), "00420000");
        }
    }
}

TEST(Token7KAutoCipherCommands, EncryptionWithATokenKey)
{
    ScriptedToken token;
    const Bytes in = Pattern(4080 + 32, 5);
    // With the key kept on the token no key travels, so a full piece is 4080 bytes (255 blocks, P2
    // FF) with Lc equal to Le, and the remaining 32 bytes go as P2 02.
    token.answers = {{0x9000, Pattern(4080, 1)}, {0x9000, Pattern(32, 2)}};
    Bytes out(in.size());
    ASSERT_EQ(token.cmd_SSF33_Encrypt(10, in.data(), out.data(), in.size()), CKR_OK);
    ASSERT_EQ(token.sent.size(), 2u);
    EXPECT_EQ(token.sent[0].Header(), "004029FF");
    EXPECT_EQ(token.sent[0].lc, 4080u);
    EXPECT_EQ(token.sent[0].le, 4080u);
    EXPECT_EQ(token.sent[1].Header(), "00402902");
    EXPECT_EQ(token.sent[1].le, 32u);
    EXPECT_EQ(out, Cat({Pattern(4080, 1), Pattern(32, 2)}));

    // Zero bytes and 20 bytes are both refused as arguments; 9090 maps to
    // CKR_KEY_FUNCTION_NOT_PERMITTED, and a 15-byte answer to a 16-byte block maps to
    // CKR_DEVICE_ERROR.
    EXPECT_EQ(token.cmd_SSF33_Encrypt(10, in.data(), out.data(), 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.cmd_SSF33_Encrypt(10, in.data(), out.data(), 20), CKR_ARGUMENTS_BAD);
    token.answers = {{0x9090, {}}};
    EXPECT_EQ(token.cmd_SSF33_Encrypt(10, in.data(), out.data(), 16),
              CKR_KEY_FUNCTION_NOT_PERMITTED);
    token.answers = {{0x9000, Pattern(15, 1)}};
    EXPECT_EQ(token.cmd_SSF33_Encrypt(10, in.data(), out.data(), 16), CKR_DEVICE_ERROR);
}

}  // namespace
