// The second driver's channel step, secure-messaging forms, mechanism table
// and transaction recogniser, checked without a token against OpenSSL.
#include <gtest/gtest.h>

#include <string>

#include "oracle.h"
#include "secure_messaging.h"
#include "tokenk5k_access.h"
#include "zr_pkcs11_vendor.h"

using oracle::Bytes;
using oracle::H;

namespace {

// A single-DES key of 8 bytes, installed as the channel key before every test.
const Bytes kKey = H("01 23 45 67 89 AB CD EF");

// Chained single DES: block i under K XOR the cipher block i - 1.
Bytes ChainDes(const Bytes& key, const Bytes& in, bool encrypt)
{
    Bytes out;
    // k is the running key. It starts as the base key and is re-derived after each block.
    Bytes k = key;
    for (size_t at = 0; at < in.size(); at += 8) {
        Bytes block(in.begin() + at, in.begin() + at + 8);
        Bytes r = oracle::DesEcb(k, block, encrypt);
        // Chaining always uses the cipher-side block: the result when enciphering and the input
        // when deciphering. Both directions therefore walk the same key sequence, and
        // ChainDes(key, ChainDes(key, x, true), false) gives x back.
        const Bytes& cipher = encrypt ? r : block;
        for (int i = 0; i < 8; ++i)
            k[i] = key[i] ^ cipher[i];
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

class Tokenk5kChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resets the shared device doubles so that prompt counters from earlier tests do not leak
        // in.
        zr_test::ResetDeviceDoubles();
        token.reset(new Tokenk5kAccess(nullptr, "001:001", false, zr_test::NewPromptDouble()));
        token->SetChannel(kKey.data());
    }
    std::unique_ptr<Tokenk5kAccess> token;
};

TEST_F(Tokenk5kChannelTest, CommandsArePaddedToWhole64ByteUnitsAndChainEnciphered)
{
    for (size_t n : {5u, 63u, 64u, 200u}) {
        Bytes command(n);
        for (size_t i = 0; i < n; ++i)
            command[i] = static_cast<CK_BYTE>(i * 7 + 1);
        Bytes sent;
        ASSERT_TRUE(token->Outgoing(command, &sent));
        // At least one pad byte (0x80) is always added, so the padded length moves up to the next
        // 64-byte unit. The lengths 5 and 63 become 64, 64 becomes 128, and 200 becomes 256.
        const size_t padded = (n / 64 + 1) * 64;
        ASSERT_EQ(sent.size(), padded) << n;
        Bytes expected = command;
        expected.push_back(0x80);
        expected.resize(padded, 0x00);
        // Deciphering what was sent must give the command, then 0x80, then zeros up to the padded
        // length.
        EXPECT_EQ(ChainDes(kKey, sent, false), expected) << n;
    }
    // The set-up command always goes in clear.
    Bytes setup = H("00 47 47 4B 80");
    Bytes sent;
    ASSERT_TRUE(token->Outgoing(setup, &sent));
    EXPECT_EQ(sent, setup);
}

// Each plain answer is chain-enciphered under the channel key and fed to Incoming. Valid padding
// is stripped back to the last 0x80. An answer whose last non-zero byte is 0x81, or which is all
// zeros, fails.
TEST_F(Tokenk5kChannelTest, AnswersAreDecipheredAndUnpadded)
{
    struct Case {
        const char* plain;
        bool awaiting;
        bool ok;
        const char* result;
    } cases[] = {
        {"90 00 80 00 00 00 00 00", false, true, "90 00"},
        {"01 02 03 04 05 06 07 80 00 00 00 00 00 00 00 00", false, true, "01 02 03 04 05 06 07"},
        {"90 00 81 00 00 00 00 00", false, false, ""},
        {"00 00 00 00 00 00 00 00", false, false, ""},
        // During a button poll: a padded answer (byte 4 is 00) as usual ...
        {"01 90 00 80 00 00 00 00", true, true, "01 90 00"},
        // ... and one that is not taken as "still waiting".
        {"01 02 03 11 22 33 44 55", true, true, "00 90 00 90 00"},
        {"01 02 03 11 22 33 44 55", false, false, ""},
    };
    for (const Case& c : cases) {
        // The awaiting-button state persists on the token, so each case sets it explicitly.
        token->SetAwaitingButton(c.awaiting);
        Bytes got;
        // During a button poll, an answer that fails unpadding is still accepted and gives the
        // fixed result shown. The same bytes outside a poll fail.
        EXPECT_EQ(token->Incoming(ChainDes(kKey, H(c.plain), true), &got), c.ok) << c.plain;
        if (c.ok) {
            EXPECT_EQ(got, H(c.result)) << c.plain;
        }
    }
    // Not a multiple of 8: an error in clear.
    token->SetAwaitingButton(false);
    Bytes got;
    // Two bytes are not a whole DES block, so the answer passes through unchanged.
    ASSERT_TRUE(token->Incoming(H("6A 82"), &got));
    EXPECT_EQ(got, H("6A 82"));
}

TEST(Tokenk5kSecureMessaging, EncipheredFormsWithAMac)
{
    const Bytes key16 = H("00112233445566778899AABBCCDDEEFF");
    const Bytes key8 = H("0011223344556677");
    const Bytes challenge = H("A1 A2 A3 A4 A5 A6 A7 A8");
    const Bytes data6 = H("01 02 03 04 05 06");

    // Mode 2, 16-byte key, no Le: the data and the byte after them (00).
    Bytes out;
    // With a 16-byte key, the 6 data bytes plus the trailing 00 make 7 bytes, which pad to one
    // 8-byte block. The output is 5 header bytes, 8 cryptogram bytes and a 4-byte MAC, 17 in all.
    // Lc is 0x0C, that is 8 + 4.
    ASSERT_EQ(Tokenk5kAccess::Encode(APDU(0x84, 0xF4, 0x2B, 0x02, 6, data6.data(), 0), key16,
                                     challenge, SM_MODE_ENC_MAC, &out),
              CKR_OK);
    ASSERT_EQ(out.size(), 17u);
    EXPECT_EQ(out[4], 0x0C);
    // The MAC covers the header and the cryptogram, chained from the challenge.
    Bytes crypt = oracle::DesEcb(key16, oracle::PadMethod2(oracle::Cat({data6, H("00")})), true);
    EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 13), crypt);
    EXPECT_EQ(Bytes(out.begin() + 13, out.end()),
              oracle::Mac(key16, challenge, Bytes(out.begin(), out.begin() + 13)));

    // Mode 2, 8-byte key: the length byte and the data.
    ASSERT_EQ(Tokenk5kAccess::Encode(APDU(0x84, 0xF4, 0x2B, 0x02, 6, data6.data(), 0), key8,
                                     challenge, SM_MODE_ENC_MAC, &out),
              CKR_OK);
    // With an 8-byte key, the length byte comes before the data instead of a 00 after it. The
    // cryptogram is still one block.
    crypt = oracle::DesEcb(key8, oracle::PadMethod2(oracle::Cat({H("06"), data6})), true);
    EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 13), crypt);
    EXPECT_EQ(Bytes(out.begin() + 13, out.end()),
              oracle::Mac(key8, challenge, Bytes(out.begin(), out.begin() + 13)));

    // Mode 3: the extended form, the data alone.
    Bytes data300(300, 0x5A);
    ASSERT_EQ(Tokenk5kAccess::Encode(APDU(0x84, 0xF4, 0x2B, 0x02, 300, data300.data(), 0), key16,
                                     challenge, SM_MODE_ENC_CHALLENGE, &out),
              CKR_OK);
    // 300 data bytes pad to 304. The extended length 00 01 34 is 308, the cryptogram plus the
    // 4-byte MAC. In total that is 4 + 3 + 304 + 4 = 315 bytes.
    ASSERT_EQ(out.size(), 315u);
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 7), H("00 01 34"));
    EXPECT_EQ(Bytes(out.begin() + 7, out.begin() + 311),
              oracle::DesEcb(key16, oracle::PadMethod2(data300), true));
    EXPECT_EQ(Bytes(out.begin() + 311, out.end()),
              oracle::Mac(key16, challenge, Bytes(out.begin(), out.begin() + 311)));

    // Data of 247 to 255 bytes: the short form's length byte cannot hold their
    // cryptogram and MAC, the extended form carries them.
    for (CK_ULONG lc : {246u, 247u, 251u, 255u}) {
        SCOPED_TRACE(lc);
        const Bytes data(lc, 0x3C);
        const APDU apdu(0x84, 0xF4, 0x2B, 0x02, lc, data.data(), 0);
        // For lc 246, the data plus 00 plus 0x80 fill 248 bytes, and adding the MAC gives 252,
        // which fits one length byte. For 247, padding reaches 256, and 260 does not fit. Mode 2
        // accepts only 246, and mode 3 accepts only the longer lengths.
        const bool shortForm = lc == 246;
        EXPECT_EQ(Tokenk5kAccess::Encode(apdu, key16, challenge, SM_MODE_ENC_MAC, &out),
                  shortForm ? CKR_OK : CKR_ARGUMENTS_BAD);
        ASSERT_EQ(Tokenk5kAccess::Encode(apdu, key16, challenge, SM_MODE_ENC_CHALLENGE, &out),
                  shortForm ? CKR_ARGUMENTS_BAD : CKR_OK);
        if (shortForm)
            continue;
        const Bytes cryptogram = oracle::DesEcb(key16, oracle::PadMethod2(data), true);
        const size_t c = cryptogram.size();
        // Here 11 is 4 header bytes, 3 extended-length bytes and 4 MAC bytes around the
        // cryptogram.
        ASSERT_EQ(out.size(), c + 11);
        EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 7),
                  (Bytes{0x00, static_cast<CK_BYTE>((c + 4) >> 8), static_cast<CK_BYTE>(c + 4)}));
        EXPECT_EQ(Bytes(out.begin() + 7, out.begin() + 7 + c), cryptogram);
        EXPECT_EQ(Bytes(out.begin() + 7 + c, out.end()),
                  oracle::Mac(key16, challenge, Bytes(out.begin(), out.begin() + 7 + c)));
    }

    // Lengths a form cannot carry are refused, never cut.
    Bytes data256(256, 1);
    // The three refusals are 256 bytes in the short form, 300 bytes in the extended form with an
    // 8-byte key, and 6 bytes in the extended form.
    EXPECT_EQ(Tokenk5kAccess::Encode(APDU(0x84, 0xF4, 0x2B, 0x02, 256, data256.data(), 0), key16,
                                     challenge, SM_MODE_ENC_MAC, &out),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Tokenk5kAccess::Encode(APDU(0x84, 0xF4, 0x2B, 0x02, 300, data300.data(), 0), key8,
                                     challenge, SM_MODE_ENC_CHALLENGE, &out),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Tokenk5kAccess::Encode(APDU(0x84, 0xF4, 0x2B, 0x02, 6, data6.data(), 0), key16,
                                     challenge, SM_MODE_ENC_CHALLENGE, &out),
              CKR_ARGUMENTS_BAD);
}

TEST(Tokenk5kMechanisms, RowsWithTheScb2FamilyTheSm2SignatureAndNoProbedRows)
{
    Tokenk5kAccess token(nullptr, "001:001", false, zr_test::NewPromptDouble());
    // The mechanism table is the one a token built without a device starts with, so no probe has
    // added rows yet.
    const MechanismTable& t = token.Mechanisms();
    EXPECT_EQ(t.size(), 50u);
    for (CK_MECHANISM_TYPE m :
         {0x80000029UL, 0x8000002AUL, 0x8000002BUL, 0x8000002CUL, 0x8000002DUL,
          (CK_MECHANISM_TYPE)CKM_RSA_PKCS, (CK_MECHANISM_TYPE)CKM_GENERIC_SECRET_KEY_GEN})
        EXPECT_EQ(t.count(m), 1u) << std::hex << m;
    // The SCB2 generator generates keys of 16 bytes; its ciphers take them.
    EXPECT_EQ(t.at(0x80000029UL).flags, 0x8001UL);
    EXPECT_EQ(t.at(0x8000002DUL).flags, 0x301UL);
    EXPECT_EQ(t.at(0x8000002DUL).ulMinKeySize, 16UL);
    EXPECT_EQ(t.at(0x8000002DUL).ulMaxKeySize, 16UL);
    // This family signs with SM2; its MD2 and SHA-224 signatures only verify.
    EXPECT_EQ(t.at(CKM_SM2_SM3_SIGN).flags, static_cast<CK_FLAGS>(CKF_HW | CKF_SIGN));
    EXPECT_EQ(t.at(CKM_SHA224_RSA_PKCS).flags, static_cast<CK_FLAGS>(CKF_VERIFY));
    // No row exists for 0x80000021, and the type 0 and language 2052 are what such a token
    // reports.
    EXPECT_EQ(t.count(0x80000021UL), 0u);
    EXPECT_EQ(token.GetTokenType(), 0u);
    EXPECT_EQ(token.GetLangID(), 2052u);
}

TEST(Tokenk5kTransaction, RecognisesDocumentsWithTheRootT)
{
    Tokenk5kAccess token(nullptr, "001:001", false, zr_test::NewPromptDouble());
    // Passes the string's bytes and length without a terminator. Kind picks which root element is
    // recognised.
    auto recognise = [&](int kind, const std::string& s) {
        return token.RecogniseTransaction(kind, reinterpret_cast<const CK_BYTE*>(s.data()),
                                          s.size());
    };
    EXPECT_TRUE(recognise(1, "ab<T><D><M><k>Amount</k><v>100.00</v></M></D></T>cd"));
    // Each M inside D gives one line, made of its k text directly followed by its v text.
    EXPECT_EQ(token.TransactionText(), "Amount100.00\n");
    EXPECT_TRUE(recognise(1,
                          "<T><D><M><k>A</k><v></v><x>no</x></M><M><v>2</v></M></D>"
                          "<M><k>outside</k></M></T>"));
    // Here an empty v leaves the key alone, an M with only v gives the value, and the unknown x
    // element adds nothing. The M outside D is ignored.
    EXPECT_EQ(token.TransactionText(), "A\n2\n");
    EXPECT_TRUE(recognise(1, "<T></T>"));
    EXPECT_EQ(token.TransactionText(), "");

    // The rejected inputs are a self-closing root, a mismatched root, plain text, an unclosed D,
    // and a SignData root under kind 1.
    for (const char* no :
         {"<T/>", "<X>a</T></X>", "no markup at all", "<T><D></T>", "<SignData></SignData>"})
        EXPECT_FALSE(recognise(1, no)) << no;
    // A null document with a non-zero length is refused.
    EXPECT_FALSE(token.RecogniseTransaction(1, nullptr, 5));

    // The length argument keeps the embedded NUL and the trailing text. Kind 2 accepts a SignData
    // root followed by them.
    EXPECT_TRUE(recognise(2, std::string("<SignData><a/></SignData>\0trailing", 34)));
    EXPECT_FALSE(recognise(2, "<T></T>"));
    // Kind 2 does not accept the T root, and kind 3 accepts neither root.
    EXPECT_FALSE(recognise(3, "<T></T>"));
}

}  // namespace
