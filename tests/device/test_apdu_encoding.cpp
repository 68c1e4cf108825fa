// The bytes the first driver puts on the wire, as tables against OpenSSL:
// plain APDU encoding, the three secure-messaging forms, raw-command parsing,
// the Bulk-Only wrapper, the status mapping and the channel cryptography.
#include <gtest/gtest.h>

#include "apdu_codec.h"
#include "bulk_only.h"
#include "channel_crypto.h"
#include "oracle.h"
#include "secure_messaging.h"
#include "token7kauto_access.h"
#include "zr_build_settings.h"

using oracle::Bytes;
using oracle::Cat;
using oracle::H;
using oracle::Hex;

namespace {

// The MAC oracle takes kChallenge as its starting chaining value, and Build hands the same bytes
// to the encoder, so every expected MAC here depends on both seeing one challenge; kKey8 exercises
// single DES and kKey16 the K1 K2 K1 retail form.
const Bytes kKey8 = H("0123456789ABCDEF");
const Bytes kKey16 = H("0123456789ABCDEF FEDCBA9876543210");
const Bytes kChallenge = H("1122334455667788");

// Gives distinct, mostly nonzero bytes: i*7+1 truncated to a byte, so 01 08 0F 16 …, wrapping
// after 256 values; a length mix-up then shows as a byte mismatch and not only as a size mismatch.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

// Lc is taken from the data's size, and empty data is passed as a null pointer, which matches the
// APDU a caller builds for a command without a body.
APDU Apdu(const Bytes& header, const Bytes& data, CK_ULONG le = 0)
{
    return APDU(header[0], header[1], header[2], header[3], data.size(),
                data.empty() ? nullptr : data.data(), le);
}

// The encoder's result: the command bytes, or "rv=<hex>" when refused.
std::string Build(const APDU& apdu, CK_ULONG mode, const Bytes& key = {},
                  CK_ULONG room = kSmCommandBufferSize)
{
    // The buffer is exactly room bytes, so a room smaller than the encoded command must make the
    // encoder refuse instead of writing past it.
    Bytes out(room);
    CK_ULONG len = out.size();
    // The result is kept only up to len, which the encoder sets to the length it actually wrote.
    CK_RV rv = Token7KAutoAccess::im_BuildSafeAPDU(apdu, out.data(), &len,
                                                   key.empty() ? nullptr : key.data(), key.size(),
                                                   kChallenge.data(), mode);
    // A refusal comes back as the decimal PKCS#11 code, so "rv=7" is CKR_ARGUMENTS_BAD.
    if (rv != CKR_OK)
        return "rv=" + std::to_string(rv);
    return Hex(Bytes(out.begin(), out.begin() + len));
}

// Big-endian two bytes for extended length fields, e.g. 300 gives 01 2C.
Bytes Be16(size_t v) { return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

TEST(PlainApdu, LengthFieldsAndLe)
{
    // expectedHead holds header and length bytes but not the data; leBytes says how Le follows the
    // data: 0 when there is none or it already sits in expectedHead, 1 for a short Le byte, 3 for
    // the extended form 00 hi lo.
    struct Case {
        Bytes header;
        size_t lc;
        CK_ULONG le;
        Bytes expectedHead;  // everything but the data
        size_t leBytes;
    };
    const Bytes select = H("00A40000");
    // With neither data nor Le a single 00 still follows the header; 256 in Lc or Le switches to
    // the extended 00 hi lo form; once Lc is extended (300 = 00 01 2C), Le 8 is still expected as
    // one byte.
    const Case cases[] = {
        {H("80EA0002"), 0, 0, H("80EA0002 00"), 0},
        {H("00840000"), 0, 8, H("00840000 08"), 0},
        {H("00840000"), 0, 255, H("00840000 FF"), 0},
        {H("00840000"), 0, 256, H("00840000 000100"), 0},
        {select, 2, 0, H("00A40000 02"), 0},
        {select, 255, 0, H("00A40000 FF"), 0},
        {select, 256, 0, H("00A40000 000100"), 0},
        {select, 300, 0, H("00A40000 00012C"), 0},
        {select, 5, 256, H("00A40000 05"), 3},
        {select, 300, 8, H("00A40000 00012C"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.expectedHead) + " lc " + std::to_string(c.lc));
        const Bytes data = Pattern(c.lc);
        Bytes tail;
        if (c.leBytes == 1)
            tail = Bytes{static_cast<uint8_t>(c.le)};
        else if (c.leBytes == 3)
            tail = Cat({Bytes{0}, Be16(c.le)});
        // Each case compares the whole command in mode 0 without a key: head, then the Pattern
        // data, then the tail.
        EXPECT_EQ(Hex(Cat({c.expectedHead, data, tail})), Build(Apdu(c.header, data, c.le), 0));
    }
    // The channel set-up as it goes out.
    EXPECT_EQ("80FE0000023F0080", Build(Apdu(H("80FE0000"), H("3F00"), 0x80), 0));
}

TEST(PlainApdu, RefusesWhatItCannotEncodeWhole)
{
    // Claims four data bytes but carries no pointer; every mode must refuse this instead of
    // reading absent data.
    APDU lying(0x00, 0xD6, 0x00, 0x00, 4, nullptr, 0);  // lc without its data
    for (CK_ULONG mode : {0ul, 1ul, 2ul})
        EXPECT_EQ("rv=7", Build(lying, mode, kKey16)) << mode;
    // Header, Lc and ten data bytes need 15 bytes: room 14 is refused, 15 is exactly enough.
    EXPECT_EQ("rv=7", Build(Apdu(H("00D60000"), Pattern(10)), 0, {}, 14));
    EXPECT_EQ("00D600000A" + Hex(Pattern(10)), Build(Apdu(H("00D60000"), Pattern(10)), 0, {}, 15));
}

// Mode 1 as the token checks it: Lc + 4, the data, and the MAC of all that.
Bytes MacForm(const Bytes& header, const Bytes& data, const Bytes& key)
{
    // The length byte counts the data plus the 4 MAC bytes, and the MAC covers header, that byte
    // and the data; for Lc 4 the byte is 08 and the command has 4+1+4+4 = 13 bytes.
    const Bytes body = Cat({header, Bytes{static_cast<uint8_t>(data.size() + 4)}, data});
    return Cat({body, oracle::Mac(key, kChallenge, body)});
}

TEST(SecureMessaging, MacForm)
{
    const Bytes header = H("84EC0200");
    for (const Bytes& key : {kKey8, kKey16}) {
        SCOPED_TRACE(key.size());
        // 251 is the largest Lc whose length byte, 251+4 = 255, still fits one byte; 252 would
        // need 256 and is refused below.
        for (size_t lc : {0u, 4u, 8u, 200u, 251u}) {
            const std::string built = Build(Apdu(header, Pattern(lc)), SM_MODE_MAC, key);
            EXPECT_EQ(Hex(MacForm(header, Pattern(lc), key)), built) << lc;
            // Hex doubles lengths: 4 header, 1 length, lc data and 4 MAC bytes make lc+9 bytes.
            EXPECT_EQ((lc + 9) * 2, built.size());
        }
        // Lc 4: 13 bytes, B[4] = 08.
        EXPECT_EQ("84EC020008", Build(Apdu(header, Pattern(4)), SM_MODE_MAC, key).substr(0, 10));
        // The one-byte length field cannot hold more.
        EXPECT_EQ("rv=7", Build(Apdu(header, Pattern(252)), SM_MODE_MAC, key));
        // Le is not sent in a protected command.
        EXPECT_EQ(Hex(MacForm(H("84400102"), {}, key)), Build(Apdu(H("84400102"), {}, 8), 1, key));
    }
}

// Mode 2 as the token deciphers it: the length field enciphered with the
// data, the cryptogram's length (with the MAC's 4) in clear, then the MAC.
Bytes EncMacForm(const Bytes& header, const Bytes& data, const Bytes& key, bool extended)
{
    // Method 2 padding always adds at least the 80 byte. Lc 6: 1+6 = 7 pads to 8, field 8+4 = 12
    // (0C), 17 bytes in all. Lc 7: 1+7 = 8 pads to 16, field 20 (14), 25 bytes.
    const Bytes lengthField =
        extended ? Be16(data.size()) : Bytes{static_cast<uint8_t>(data.size())};
    const Bytes cryptogram =
        oracle::DesEcb(key, oracle::PadMethod2(Cat({lengthField, data})), true);
    const size_t field = cryptogram.size() + 4;
    const Bytes body = extended ? Cat({header, Bytes{0}, Be16(field), cryptogram})
                                : Cat({header, Bytes{static_cast<uint8_t>(field)}, cryptogram});
    return Cat({body, oracle::Mac(key, kChallenge, body)});
}

TEST(SecureMessaging, EncipheredDataAndMacForm)
{
    struct Case {
        size_t lc;
        bool extended;
        size_t total;
        std::string lengthBytes;  // B[4], or B[4..6]
    };
    // Lc 247 in one-byte form would pad 248 bytes to 256 and need a field of 260, so the extended
    // form is expected: 2+247 = 249 pads to 256, field 260 = 01 04, 4+3+256+4 = 267 bytes. Lc 652:
    // 654 pads to 656, field 660 = 02 94, 667 bytes.
    const Case cases[] = {
        {6, false, 17, "0C"},
        {7, false, 25, "14"},
        {246, false, 257, "FC"},
        // From 247 data bytes on the cryptogram and MAC outgrow one length byte.
        {247, true, 267, "000104"},
        {251, true, 267, "000104"},
        {252, true, 267, "000104"},
        {300, true, 315, "000134"},
        // The long private-key record of a 2048-bit key pair.
        {652, true, 667, "000294"},
    };
    const Bytes header = H("84F40901");
    for (const Bytes& key : {kKey8, kKey16}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(key.size()) + "-byte key, lc " + std::to_string(c.lc));
            const std::string built = Build(Apdu(header, Pattern(c.lc)), SM_MODE_ENC_MAC, key);
            EXPECT_EQ(Hex(EncMacForm(header, Pattern(c.lc), key, c.extended)), built);
            EXPECT_EQ(c.total * 2, built.size());
            // Hex character 8 is byte 4, the first byte after CLA INS P1 P2.
            EXPECT_EQ(c.lengthBytes, built.substr(8, c.lengthBytes.size()));
        }
    }
    // A length its field cannot hold is refused, never wrapped.
    const Bytes plain = Pattern(248);
    Bytes out(400);
    CK_ULONG len = out.size();
    // With the short form forced, 248 bytes plus one length byte pad to 256, and 256+4 cannot fit
    // one byte, so the encoder must return CKR_ARGUMENTS_BAD.
    EXPECT_EQ(CKR_ARGUMENTS_BAD,
              EncodeEncipheredApdu(Apdu(header, {}), plain.data(), plain.size(), false, out.data(),
                                   &len, kKey16.data(), 16, kChallenge.data()));
    // A command that does not fit the command buffer is refused, never cut.
    EXPECT_EQ(4099u * 2, Build(Apdu(header, Pattern(4085)), SM_MODE_ENC_MAC, kKey16).size());
    // 4086 data bytes plus two length bytes make 4088, which pads to 4096 since method 2 adds a
    // whole block, giving 4+3+4096+4 = 4107 bytes, beyond the buffer; 4085 bytes gives 4099, which
    // fits.
    EXPECT_EQ("rv=7", Build(Apdu(header, Pattern(4086)), SM_MODE_ENC_MAC, kKey16));
}

// This form replaces the command body with the challenge enciphered by the key under the length
// byte 08.
TEST(SecureMessaging, EncipheredChallengeForm)
{
    for (const Bytes& key : {kKey8, kKey16}) {
        EXPECT_EQ("0082000008" + Hex(oracle::DesEcb(key, kChallenge, true)),
                  Build(Apdu(H("00820000"), {}), SM_MODE_ENC_CHALLENGE, key));
    }
    // Only for commands without data and Le.
    EXPECT_EQ("rv=7", Build(Apdu(H("00820000"), Pattern(3)), SM_MODE_ENC_CHALLENGE, kKey16));
    // Le 8 on this form is refused just as data is.
    EXPECT_EQ("rv=7", Build(Apdu(H("00820000"), {}, 8), SM_MODE_ENC_CHALLENGE, kKey16));
}

TEST(SecureMessaging, UnknownModesAndKeysAreRefused)
{
    const APDU apdu = Apdu(H("84EC0200"), Pattern(4));
    // Mode 4 is outside the three secure-messaging forms.
    EXPECT_EQ("rv=7", Build(apdu, 4, kKey16));
    for (CK_ULONG mode : {1ul, 2ul, 3ul}) {
        // A 24-byte key is refused in modes 1 to 3, and so is no key at all.
        EXPECT_EQ("rv=7", Build(Apdu(H("00820000"), {}), mode,
                                H("00112233445566778899AABBCCDDEEFF0011223344556677")));
        EXPECT_EQ("rv=7", Build(Apdu(H("00820000"), {}), mode, {}));
    }
    // Mode 0 ignores a key.
    EXPECT_EQ("84EC020004" + Hex(Pattern(4)), Build(apdu, 0, kKey16));
}

TEST(SecureMessaging, CryptoOfAnyLengthMatchesOpenSsl)
{
    for (const Bytes& key : {kKey8, kKey16}) {
        // Zero bytes still MAC one padded block; 7/8 and 247/248 bracket padding edges, 663 and
        // 1000 cover multi-hundred-byte runs.
        for (size_t n : {0u, 7u, 8u, 247u, 248u, 255u, 256u, 263u, 500u, 663u, 1000u}) {
            SCOPED_TRACE(std::to_string(key.size()) + "-byte key, " + std::to_string(n) + " bytes");
            const Bytes data = Pattern(n);
            CK_BYTE mac[4];
            ASSERT_TRUE(SmMac(key.data(), key.size(), kChallenge.data(), data.data(), n, mac));
            EXPECT_EQ(Hex(oracle::Mac(key, kChallenge, data)), Hex(Bytes(mac, mac + 4)));

            // n+8 is always enough, since padding brings n up to (n/8+1)*8 bytes.
            Bytes out(n + 8);
            CK_ULONG len = out.size();
            ASSERT_EQ(CKR_OK,
                      SmEncipherPadded(key.data(), key.size(), data.data(), n, out.data(), &len));
            EXPECT_EQ(Hex(oracle::DesEcb(key, oracle::PadMethod2(data), true)),
                      Hex(Bytes(out.begin(), out.begin() + len)));
            // One byte short of the padded length, e.g. 15 for n = 8, must be refused and not
            // written partially.
            len = (n / 8 + 1) * 8 - 1;
            EXPECT_EQ(CKR_ARGUMENTS_BAD,
                      SmEncipherPadded(key.data(), key.size(), data.data(), n, out.data(), &len));
        }
    }
    CK_BYTE mac[4];
    // The MAC routine takes no 24-byte key; the block encipherer takes no length that is not a
    // multiple of 8.
    EXPECT_FALSE(SmMac(kKey8.data(), 24, kChallenge.data(), kChallenge.data(), 8, mac));
    Bytes out(16);
    EXPECT_FALSE(SmEncipherBlocks(kKey16.data(), 16, kChallenge.data(), 7, out.data()));
}

TEST(RawCommand, ParsesTheForms)
{
    struct Case {
        std::string command;
        CK_RV rv;
        CK_ULONG lc;
        CK_ULONG le;
        std::string encoded = "";  // when it differs from the command
    };
    const std::string data300 = Hex(Pattern(300));
    // A lone fifth byte is read as Lc: "0084000000" is valid, but "0084000008" promises eight
    // missing bytes, while "008400000008" is Lc 0 then Le 8. Trailing bytes that form no Le, a
    // data field shorter than Lc, and a header under four bytes are all refused.
    const Case cases[] = {
        {"00A40000", CKR_OK, 0, 0, "00A4000000"},
        {"0084000000", CKR_OK, 0, 0},
        {"0084000008", CKR_ARGUMENTS_BAD, 0, 0},
        {"008400000008", CKR_OK, 0, 8, "0084000008"},
        {"00B00000000100", CKR_OK, 0, 256},
        {"00A40000023F00", CKR_OK, 2, 0},
        {"00A40000023F0080", CKR_OK, 2, 0x80},
        {"00A40000023F00000100", CKR_OK, 2, 256},
        {"00D6000000012C" + data300, CKR_OK, 300, 0},
        {"00D6000000012C" + data300 + "000100", CKR_OK, 300, 256},
        {"00A40000053F00", CKR_ARGUMENTS_BAD, 0, 0},
        {"00A40000023F0001020304", CKR_ARGUMENTS_BAD, 0, 0},
        {"00D6000000012C" + data300.substr(2), CKR_ARGUMENTS_BAD, 0, 0},
        {"00A400", CKR_ARGUMENTS_BAD, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.substr(0, 20));
        const Bytes raw = H(c.command);
        APDU apdu;
        // Only accepted commands go on to field checks; the encoded form must reproduce the raw
        // bytes, except that a bare header gains its 00 and an explicit Lc 00 is dropped.
        ASSERT_EQ(c.rv, ParseRawApdu(raw.data(), raw.size(), &apdu));
        if (c.rv != CKR_OK)
            continue;
        EXPECT_EQ(raw[0], apdu.cla);
        EXPECT_EQ(raw[3], apdu.p2);
        EXPECT_EQ(c.lc, apdu.lc);
        EXPECT_EQ(c.le, apdu.le);
        ASSERT_EQ(c.lc, apdu.data.size());
        // Parsed and encoded again, a command gives back its bytes.
        EXPECT_EQ(c.encoded.empty() ? c.command : c.encoded, Build(apdu, 0));
    }
    APDU apdu;
    // A null buffer is refused even with a nonzero length.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, ParseRawApdu(nullptr, 6, &apdu));
}

TEST(BulkOnly, WrappersAndOutPhaseLengths)
{
    CBW cbw;
    // In the Bulk-Only wrapper the transfer length is little-endian (65 = 41 00 00 00, 4160 = 40
    // 10 00 00), and the direction flag byte changes from 00 to 80 when the last argument is true.
    CBulkOnlyTransport::BuildWrapper(&cbw, 65, false);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&cbw);
    EXPECT_EQ("55534243443322114100000000000AFF4F5854414E00000055000000000000",
              Hex(Bytes(b, b + sizeof cbw)));
    CBulkOnlyTransport::BuildWrapper(&cbw, 4160, true);
    EXPECT_EQ("55534243443322114010000080000AFF4F5854414E00000055000000000000",
              Hex(Bytes(b, b + sizeof cbw)));
    // The status wrapper the transport accepts as good is 13 bytes: its signature, the same tag,
    // zero residue and zero status.
    EXPECT_EQ("55534253443322110000000000", Hex(Bytes(GoodStatusWrapper, GoodStatusWrapper + 13)));

    // Lengths up to 64 are kept; longer ones round up to a multiple of 64, e.g. 65 to 128 and 129
    // to 192.
    const std::pair<CK_ULONG, CK_ULONG> lengths[] = {
        {1, 1},     {10, 10},   {63, 63},   {64, 64},     {65, 128},
        {127, 128}, {128, 128}, {129, 192}, {4095, 4096}, {4096, 4096}};
    for (const auto& l : lengths)
        EXPECT_EQ(l.second, CBulkOnlyTransport::OutPhaseLength(l.first)) << l.first;
}

TEST(StatusWords, MapToResults)
{
    // The two mappings agree except on FFFE, which StatusWordToRv turns into CKR_DEVICE_ERROR but
    // the pass-through mapping into CKR_ARGUMENTS_BAD; 6F87 keeps its own code in both.
    const std::tuple<uint16_t, CK_RV, CK_RV> table[] = {
        {0x9000, CKR_OK, CKR_OK},
        {0x6F87, CKR_TOKEN_STATUS_6F87, CKR_TOKEN_STATUS_6F87},
        {0x6A82, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {0x9001, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {0xFFFF, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {0xFFFD, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {0xFFFE, CKR_DEVICE_ERROR, CKR_ARGUMENTS_BAD},
    };
    for (const auto& t : table) {
        EXPECT_EQ(std::get<1>(t), StatusWordToRv(std::get<0>(t))) << std::hex << std::get<0>(t);
        EXPECT_EQ(std::get<2>(t), PassThroughResultToRv(std::get<0>(t)))
            << std::hex << std::get<0>(t);
    }
}

TEST(ChannelCrypto, PublicUnwrapIsTheRawRsaOperation)
{
    const Bytes modulus(zr_settings::kChannelModulus, zr_settings::kChannelModulus + 128);
    const Bytes exponent(zr_settings::kChannelExponent, zr_settings::kChannelExponent + 4);
    Bytes wrapped = Pattern(128);
    // The test's input has a zero first byte; the unwrap must equal OpenSSL's input^e mod n with
    // the build's channel modulus and exponent, and the modulus itself is refused.
    wrapped[0] = 0x00;
    Bytes block(128);
    ASSERT_EQ(CKR_OK, ChannelPublicUnwrap(wrapped.data(), block.data()));
    EXPECT_EQ(Hex(oracle::RsaPublic(modulus, exponent, wrapped)), Hex(block));
    // A block not below the modulus is no wrapped key.
    EXPECT_EQ(CKR_DEVICE_ERROR, ChannelPublicUnwrap(modulus.data(), block.data()));
}

// The first block is enciphered under the start key; each later block uses the start key XORed
// with the previous cipher block, as the loop rebuilds it.
TEST(ChannelCrypto, ChainedDesKeysEachBlockByThePreviousCipherBlock)
{
    const Bytes start = kKey8;
    const Bytes plain = Pattern(32);
    Bytes cipher(32);
    ASSERT_TRUE(DesChainEncrypt(start.data(), plain.data(), cipher.data(), plain.size()));
    Bytes key = start;
    for (size_t off = 0; off < plain.size(); off += 8) {
        const Bytes block(plain.begin() + off, plain.begin() + off + 8);
        const Bytes c(cipher.begin() + off, cipher.begin() + off + 8);
        EXPECT_EQ(Hex(oracle::DesEcb(key, block, true)), Hex(c)) << off;
        for (int i = 0; i < 8; ++i)
            key[i] = start[i] ^ c[i];
    }
    Bytes back(32);
    ASSERT_TRUE(DesChainDecrypt(start.data(), cipher.data(), back.data(), cipher.size()));
    EXPECT_EQ(Hex(plain), Hex(back));
    // In place, too.
    ASSERT_TRUE(DesChainDecrypt(start.data(), cipher.data(), cipher.data(), cipher.size()));
    EXPECT_EQ(Hex(plain), Hex(cipher));
    // Twelve bytes is not a whole number of 8-byte blocks and is refused.
    EXPECT_FALSE(DesChainEncrypt(start.data(), plain.data(), cipher.data(), 12));
}

}  // namespace
