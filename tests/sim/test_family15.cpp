// The first family's token as the driver meets it: enciphered channel,
// secure messaging, PINs, files, keys, signatures, the vendor commands and
// the stand-in block ciphers. Oracles: mbed TLS (DES, RSA, hashes) and
// OpenSSL's SM2, written from the host's side of each exchange.
#include <gtest/gtest.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "sim_host.h"
#include "sim_oracle.h"
#include "zr_build_settings.h"

using namespace simtest;

namespace {

const char kUserPin[] = "246810";
const char kSoPin[] = "13579bdf";

struct RsaPublic {
    Bytes n, e;
};

// The host's reading of 80 E6 2A kid: e length at byte 1, e reversed at 2,
// modulus length at e + 4, modulus reversed at e + 6.
RsaPublic ParseRsaPublic(const Bytes& a)
{
    RsaPublic k;
    if (a.size() < 2)
        return k;
    // Example with a 3-byte e: e is at bytes 2 to 4, the modulus length at bytes 7 and 8
    // (big-endian), and the modulus from byte 9. Any short input returns both fields empty.
    size_t e = a[1];
    if (a.size() < e + 6)
        return k;
    size_t m = static_cast<size_t>(a[e + 4] << 8 | a[e + 5]);
    if (a.size() < e + 6 + m)
        return k;
    k.e = Reverse(Bytes(a.begin() + 2, a.begin() + 2 + static_cast<long>(e)));
    k.n = Reverse(
        Bytes(a.begin() + static_cast<long>(e + 6), a.begin() + static_cast<long>(e + 6 + m)));
    return k;
}

Bytes Sha256(const Bytes& data)
{
    Bytes h(32);
    // The final 0 selects SHA-256, not SHA-224.
    mbedtls_sha256_ret(data.data(), data.size(), h.data(), 0);
    return h;
}

// PKCS#1 v1.5 type 1 block of a SHA-256 DigestInfo, as the host pads it.
Bytes Pkcs1Block(const Bytes& hash, size_t m)
{
    Bytes info = Cat({H("3031300d060960864801650304020105000420"), hash});
    Bytes block = {0x00, 0x01};
    // For m = 128 the DigestInfo is 51 bytes, so 74 FF bytes fill the block to 128: 2 + 74 + 1 +
    // 51.
    block.insert(block.end(), m - 3 - info.size(), 0xFF);
    block.push_back(0x00);
    return Cat({block, info});
}

bool VerifySha256Signature(const RsaPublic& k, const Bytes& hash, const Bytes& sig)
{
    mbedtls_rsa_context ctx;
    mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
    // Only n and e are imported, and the signature must be exactly the modulus length.
    bool ok = mbedtls_rsa_import_raw(&ctx, k.n.data(), k.n.size(), nullptr, 0, nullptr, 0, nullptr,
                                     0, k.e.data(), k.e.size()) == 0 &&
              mbedtls_rsa_complete(&ctx) == 0 && sig.size() == k.n.size() &&
              mbedtls_rsa_pkcs1_verify(&ctx, nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                       MBEDTLS_MD_SHA256, 32, hash.data(), sig.data()) == 0;
    mbedtls_rsa_free(&ctx);
    return ok;
}

Bytes PublicOp(const RsaPublic& k, const Bytes& in)
{
    mbedtls_mpi n, e, x, y;
    for (mbedtls_mpi* v : {&n, &e, &x, &y})
        mbedtls_mpi_init(v);
    mbedtls_mpi_read_binary(&n, k.n.data(), k.n.size());
    mbedtls_mpi_read_binary(&e, k.e.data(), k.e.size());
    mbedtls_mpi_read_binary(&x, in.data(), in.size());
    Bytes out(k.n.size());
    // Raw in^e mod n, written left-padded to the modulus length. A failure gives an empty result.
    if (mbedtls_mpi_exp_mod(&y, &x, &e, &n, nullptr) != 0 ||
        mbedtls_mpi_write_binary(&y, out.data(), out.size())) {
        out.clear();
    }
    for (mbedtls_mpi* v : {&n, &e, &x, &y})
        mbedtls_mpi_free(v);
    return out;
}

// Each test owns a fresh daemon, plugs exactly one token with known user and SO PINs, opens it and
// selects the application before the body runs.
class Family15 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // daemon_ is built before SetUp, so its socket is already up when the token is plugged.
        id_ = daemon_.Plug({"--user-pin", kUserPin, "--so-pin", kSoPin});
        std::vector<struct usb_device*> t = ScanTokens();
        ASSERT_EQ(1u, t.size());
        host_ = std::make_unique<Host>(t[0]);
        ASSERT_EQ(0x9000, host_->SelectApp());
    }

    Bytes Send(const Bytes& c, uint16_t* sw) { return host_->Send(c, sw); }
    uint16_t Sw(const Bytes& c) { return host_->Sw(c); }
    void Login() { ASSERT_EQ(0x9000, host_->VerifyPin(0, kUserPin)); }
    // Sends 84 F4 usage kid under Mode2 with a fresh challenge. The key-management key is the
    // default; other keys are passed to test refusals.
    uint16_t KeyUpdate(uint8_t usage, uint8_t kid, const Bytes& record,
                       const Bytes& key = KeyMgmtKey())
    {
        Bytes c = host_->Challenge();
        return Sw(Mode2({0x84, 0xF4, usage, kid}, record, key, c));
    }
    uint16_t Mode1Command(const Bytes& header, const Bytes& data, const Bytes& key)
    {
        Bytes c = host_->Challenge();
        return Sw(Mode1(header, data, key, c));
    }
    // The signature road: environment, mode byte, PERFORM SECURITY OPERATION,
    // then GET RESPONSE while the token answers 61xx.
    Bytes PrivateOp(uint8_t kid, const Bytes& block, uint16_t* sw, int* pieces = nullptr)
    {
        // Sets the environment for the key: kid followed by 22.
        EXPECT_EQ(0x9000, Sw(Cat({H("002241B8 07 800180 8302"), {kid, 0x22}})));
        EXPECT_EQ(0x9000, Sw(H("80FC0D00 01 01")));
        // Le equals the block size, so the whole result is asked for at once.
        Bytes out = Send(Encode(H("002A8680"), block, static_cast<uint32_t>(block.size())), sw);
        if (pieces)
            *pieces = 1;
        // While the token answers 61xx, GET RESPONSE asks for the xx bytes still waiting. Each
        // reply is appended and counted as one more piece.
        while ((*sw >> 8) == 0x61) {
            Bytes more = Send(Cat({H("00C00000"), {static_cast<uint8_t>(*sw)}}), sw);
            out.insert(out.end(), more.begin(), more.end());
            if (pieces)
                ++*pieces;
        }
        return out;
    }
    RsaPublic ReadRsaPublic(uint8_t kid)
    {
        uint16_t sw;
        // 80 E6 2A kid reads the public key template, parsed with ParseRsaPublic.
        Bytes a = Send(Cat({H("80E62A"), {kid, 0x00}}), &sw);
        EXPECT_EQ(0x9000, sw);
        return ParseRsaPublic(a);
    }

    // Declared before host_, so it is destroyed after it: the device is closed before the daemon
    // is stopped.
    Daemon daemon_;
    std::string id_;
    std::unique_ptr<Host> host_;
};

}  // namespace

TEST_F(Family15, ChannelEnciphersEverythingWithOneKeyPerPlugIn)
{
    host_->OpenChannel();
    uint16_t sw;
    // The 8-byte serial read back equals the id that Plug printed.
    EXPECT_EQ(H(id_), Send(H("80EA0000 08"), &sw));
    EXPECT_EQ(0x9000, sw);
    Bytes atr;
    // A raw 5-byte command, not an APDU; the test expects a 17-byte answer.
    ASSERT_TRUE(host_->Exchange({'W', 'R', 'S', 'T', 0x00}, &atr));
    EXPECT_EQ(17u, atr.size());

    // A second connection sets the channel up again and gets the same key:
    // both keep working.
    Host second(ScanTokens()[0]);
    second.OpenChannel();
    EXPECT_EQ(host_->session(), second.session());
    EXPECT_EQ(0x9000, second.Sw(H("80FC0200 04")));
    EXPECT_EQ(0x9000, host_->Sw(H("80FC0200 04")));

    // Commands in clear, or that do not decipher, are refused in clear.
    Host clear(ScanTokens()[0]);
    Bytes answer;
    ASSERT_TRUE(clear.Exchange(H("80EA0000 08"), &answer));
    // 6F87 is two bytes, not a multiple of 8, so Exchange returns it undeciphered even on a host
    // with no session.
    EXPECT_EQ(H("6F87"), answer);
    // A cryptogram under the session key whose plaintext ends in 0x11: no valid
    // padding, so it cannot decipher (random bytes would now and then pad well).
    ASSERT_TRUE(clear.Exchange(DesEcb(host_->session(), Bytes(16, 0x11), true), &answer));
    EXPECT_EQ(H("6F87"), answer);

    // A new plug-in starts without a channel and gets a new key.
    const Bytes oldKey = host_->session();
    ASSERT_EQ(0, daemon_.Ctl({"unplug", id_}));
    // Replugging with the same serial keeps id_ valid for the checks that follow.
    daemon_.Plug({"--serial", id_});
    Host fresh(ScanTokens()[0]);
    EXPECT_EQ(0x9000, fresh.Sw(H("80EA0000 08")));
    fresh.OpenChannel();
    EXPECT_NE(oldKey, fresh.session());
    EXPECT_EQ(0x9000, fresh.Sw(H("80EA0000 08")));
}

TEST_F(Family15, SecureMessagingRefusesWrongMacsAndReplays)
{
    const Bytes header = H("84EC0200");
    const Bytes oem = H("0A0B0C0D");
    Bytes challenge = host_->Challenge();
    // Built under the install key; the read of 80FC02 below shows the four bytes were stored.
    const Bytes good = Mode1(header, oem, InstallKey(), challenge);
    EXPECT_EQ(0x9000, Sw(good));
    uint16_t sw;
    EXPECT_EQ(oem, Send(H("80FC0200 04"), &sw));
    // The challenge was used by the first command, so a replay is refused with 6985 before the MAC
    // is checked.
    EXPECT_EQ(0x6985, Sw(good)) << "replayed without a challenge";
    host_->Challenge();
    EXPECT_EQ(0x6988, Sw(good)) << "replayed after a new challenge";
    EXPECT_EQ(0x6985, Sw(Mode1(header, oem, InstallKey(), challenge))) << "no fresh challenge";
    // A challenge serves the very next command only.
    challenge = host_->Challenge();
    EXPECT_EQ(0x9000, Sw(H("80EA0000 08")));
    EXPECT_EQ(0x6985, Sw(Mode1(header, oem, InstallKey(), challenge)));
    // Each command is checked with its own key.
    EXPECT_EQ(0x6988, Mode1Command(header, oem, FileSystemKey()));
    EXPECT_EQ(0x6988, Mode1Command(H("84E00200"), H("5001 0010 000010 10FFFF"), InstallKey()));
    EXPECT_EQ(0x6988, KeyUpdate(0x09, 0x00, Cat({H("AA00"), TokenPin("x")}), FileSystemKey()));
    // A tampered cryptogram or MAC.
    challenge = host_->Challenge();
    Bytes update = Mode2(H("84F40900"), Cat({H("AA00"), TokenPin("x")}), KeyMgmtKey(), challenge);
    // The header is 4 bytes and Lc 1, so byte 7 lies inside the cryptogram. The data is 18 bytes,
    // which pads to 24, so the command totals 33 bytes.
    update[7] ^= 1;
    EXPECT_EQ(0x6988, Sw(update));
    challenge = host_->Challenge();
    update = Mode2(H("84F40900"), Cat({H("AA00"), TokenPin("x")}), KeyMgmtKey(), challenge);
    // The last byte is inside the MAC.
    update.back() ^= 1;
    EXPECT_EQ(0x6988, Sw(update));
    EXPECT_EQ(0x9000, host_->VerifyPin(0, kUserPin)) << "the PIN was not changed";
}

TEST_F(Family15, PinTriesCountDownLockAndReload)
{
    uint16_t sw;
    // P2 picks the PIN: 0 for the user PIN and 1 for the SO PIN. A fresh token reads AA for both.
    EXPECT_EQ(H("AA"), Send(H("80FC0400 01"), &sw));
    EXPECT_EQ(H("AA"), Send(H("80FC0401 01"), &sw));
    EXPECT_EQ(0x9000, host_->VerifyPin(0, kUserPin));
    EXPECT_EQ(0x9000, host_->VerifyPin(1, kSoPin));
    EXPECT_EQ(0x6985, Sw(Mode3(H("00820000"), TokenPin(kUserPin), Bytes(8, 0))))
        << "no challenge, no try used";
    // Ten wrong tries count 63C9 down to 63C0, and the tries byte then reads A0, so its low nibble
    // follows the tries left.
    for (int left = 9; left >= 0; --left)
        EXPECT_EQ(0x63C0 | left, host_->VerifyPin(0, "000000"));
    EXPECT_EQ(H("A0"), Send(H("80FC0400 01"), &sw));
    EXPECT_EQ(0x6983, host_->VerifyPin(0, kUserPin)) << "locked";
    EXPECT_EQ(H("AA"), Send(H("80FC0401 01"), &sw)) << "the SO PIN is separate";
    // The PIN rewrite: counter from 80 FC 05, a full counter and the new token PIN.
    Bytes counter = Send(H("80FC0500 01"), &sw);
    ASSERT_EQ(1u, counter.size());
    // The high nibble is repeated into both nibbles; for example, 0xA3 gives 0xAA.
    uint8_t full = static_cast<uint8_t>((counter[0] >> 4) * 0x11);
    EXPECT_EQ(0x9000, KeyUpdate(0x09, 0x00, Cat({{full, 0x00}, TokenPin("135790")})));
    EXPECT_EQ(0x63C9, host_->VerifyPin(0, kUserPin));
    EXPECT_EQ(0x9000, host_->VerifyPin(0, "135790"));
    EXPECT_EQ(H("AA"), Send(H("80FC0400 01"), &sw));
    // High nibble 5 with low nibble A sets more tries left than the maximum.
    EXPECT_EQ(0x6A80, KeyUpdate(0x09, 0x00, Cat({H("5A00"), TokenPin("x")})))
        << "tries left above the maximum";
    EXPECT_EQ(0x6A88, KeyUpdate(0x09, 0x02, Cat({H("AA00"), TokenPin("x")}))) << "no PIN 2";
}

TEST_F(Family15, FilesHaveTheInitialisedLayoutAndAccessRules)
{
    uint16_t sw;
    struct Expect {
        const char* fid;
        uint16_t size;
    } files[] = {{"A001", 474}, {"A002", 15000}, {"A003", 10000}, {"FFFE", 6 * 960 + 87}};
    for (const Expect& f : files) {
        Bytes fci = Send(Cat({H("00A40000 02"), H(f.fid)}), &sw);
        ASSERT_EQ(0x9000, sw) << f.fid;
        ASSERT_GE(fci.size(), 2u);
        // The file size is taken from the last two FCI bytes, big-endian.
        EXPECT_EQ(f.size, fci[fci.size() - 2] << 8 | fci.back()) << f.fid;
    }
    EXPECT_EQ(0x6981, Sw(H("00B00000 10"))) << "the key file cannot be read";
    EXPECT_EQ(0x6A82, Sw(H("00A40000 02 A004")));
    EXPECT_EQ(0x6A82, Sw(H("00A40400 10 48414C564552444F4E2D4856504B0000")))
        << "no such application";

    // The index header, as the low-level initialisation writes it.
    ASSERT_EQ(0x9000, Sw(H("00A40000 02 A001")));
    // 0x72 = 114 bytes of the index header.
    Bytes header = Send(H("00B00000 72"), &sw);
    ASSERT_EQ(0x9000, sw);
    Bytes expect(114, 0);
    std::memcpy(&expect[0], "VIVO\x01\x00", 6);
    std::copy(zr_settings::kOemId, zr_settings::kOemId + 4, expect.begin() + 6);
    std::memcpy(&expect[10], "Carvellon Token                 Oxtan7100Auto   ", 48);
    std::memcpy(&expect[58], id_.data(), 16);
    expect[78] = 16;
    expect[82] = 6;
    // The sizes in the header are little-endian: 15000 is 98 3A.
    expect[86] = 15000 & 0xFF;
    expect[87] = 15000 >> 8;
    expect[90] = 10000 & 0xFF;
    expect[91] = 10000 >> 8;
    expect[94] = 60;
    expect[95] = 30;
    expect[96] = 6;
    // The ATR byte is split into its high and low nibbles, and each nibble is stored twice.
    const uint8_t v = zr_settings::kDefaultAtr[7];
    expect[102] = expect[104] = v >> 4;
    expect[103] = expect[105] = v & 0x0F;
    EXPECT_EQ(Hex(expect), Hex(header));
    // Offset 0x1D0 is 464, and 464 + 16 = 480 runs past the 474 bytes.
    EXPECT_EQ(0x6B00, Sw(H("00B001D0 10"))) << "past the end of the 474 bytes";
    EXPECT_EQ(0x6700, Sw(H("00B00000"))) << "READ BINARY needs Le";

    // Writes in pieces, read back across them.
    ASSERT_EQ(0x9000, Sw(H("00A40000 02 A002")));
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    // P1 P2 3800 is offset 14336; the second piece starts at 38E8 = 14336 + 232.
    EXPECT_EQ(0x9000, Sw(Encode(H("00D63800"), Bytes(data.begin(), data.begin() + 232), 0)));
    EXPECT_EQ(0x9000, Sw(Encode(H("00D638E8"), Bytes(data.begin() + 232, data.end()), 0)));
    // Le 300 forces the extended Le form 00 01 2C.
    EXPECT_EQ(data, Send(Encode(H("00B03800"), {}, 300), &sw));
    // Offset 3A97 is 14999, so 2 bytes would end at 15001.
    EXPECT_EQ(0x6B00, Sw(Encode(H("00D63A97"), Bytes(2, 0), 0))) << "15000 + 1 is past the end";

    // The private object file needs the user PIN, and leaving the application
    // or unplugging forgets it.
    ASSERT_EQ(0x9000, Sw(H("00A40000 02 A003")));
    EXPECT_EQ(0x6982, Sw(H("00B00000 04")));
    EXPECT_EQ(0x6982, Sw(H("00D60000 02 0102")));
    Login();
    ASSERT_EQ(0x9000, Sw(H("00A40000 02 A003")));
    EXPECT_EQ(0x9000, Sw(H("00D60000 02 0102")));
    EXPECT_EQ(H("0102"), Send(H("00B00000 02"), &sw));
    ASSERT_EQ(0x9000, host_->SelectApp()) << "the same application keeps the PIN";
    ASSERT_EQ(0x9000, Sw(H("00A40000 02 A003")));
    EXPECT_EQ(0x9000, Sw(H("00B00000 02")));
    ASSERT_EQ(0x9000, Sw(H("00A40000 02 3F00")));
    ASSERT_EQ(0x9000, Sw(H("00A40000 02 2001")));
    // The selects of 3F00 and then 2001 come in between, and after them A003 needs the PIN again.
    ASSERT_EQ(0x9000, Sw(H("00A40000 02 A003")));
    EXPECT_EQ(0x6982, Sw(H("00B00000 02")));
}

class Family15Rsa : public Family15, public ::testing::WithParamInterface<int> {};

TEST_P(Family15Rsa, GeneratedKeySignsAndPublicKeyReadsBack)
{
    const int bits = GetParam();
    const size_t m = static_cast<size_t>(bits / 8);
    const uint8_t kid = 2;
    // 83 02 02 2A names key 2 with usage 2A, the same usage byte that 80 E6 2A reads.
    ASSERT_EQ(0x9000, Sw(H("002201B8 04 8302022A")));
    Bytes size = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    EXPECT_EQ(0x6982, Sw(Cat({H("00460000 02"), size}))) << "generation needs the user PIN";
    Login();
    ASSERT_EQ(0x9000, Sw(H("002201B8 04 8302022A")));
    uint16_t sw;
    Bytes generated = Send(Cat({H("00460000 02"), size}), &sw);
    ASSERT_EQ(0x9000, sw);
    RsaPublic pub = ReadRsaPublic(kid);
    ASSERT_EQ(m, pub.n.size());
    EXPECT_EQ(H("010001"), Bytes(pub.e.end() - 3, pub.e.end()));
    EXPECT_EQ(pub.n, ParseRsaPublic(generated).n) << "the generation answers the public key";

    const Bytes hash = Sha256(H("48656C6C6F"));
    int pieces = 0;
    Bytes sig = PrivateOp(kid, Pkcs1Block(hash, m), &sw, &pieces);
    EXPECT_EQ(0x9000, sw);
    // A 2048-bit signature is 256 bytes and comes in two pieces; a 1024-bit one is 128 bytes in
    // one.
    EXPECT_EQ(bits == 2048 ? 2 : 1, pieces) << "answers above 128 bytes come with 61xx";
    EXPECT_TRUE(VerifySha256Signature(pub, hash, sig));

    // The raw private operation, checked with the public key.
    Bytes block(m, 0x33);
    // A leading 01 keeps the block below the modulus, since the modulus occupies all m bytes.
    block[0] = 0x01;
    Bytes raw = PrivateOp(kid, block, &sw);
    EXPECT_EQ(0x9000, sw);
    EXPECT_EQ(block, PublicOp(pub, raw));
    Bytes tooBig(m, 0xFF);
    PrivateOp(kid, tooBig, &sw);
    EXPECT_EQ(0x6A80, sw) << "input not below the modulus";
    // One byte short of the modulus length gives 6700.
    PrivateOp(kid, Bytes(m - 1, 0x01), &sw);
    EXPECT_EQ(0x6700, sw);
}

INSTANTIATE_TEST_SUITE_P(Bits, Family15Rsa, ::testing::Values(1024, 2048));

TEST_F(Family15, PrivateOperationWithoutPinWaitsFor805E)
{
    Login();
    // Key 1, 0400 = 1024 bits.
    ASSERT_EQ(0x9000, Sw(H("002201B8 04 8302012A")));
    ASSERT_EQ(0x9000, Sw(H("00460000 02 0400")));
    RsaPublic pub = ReadRsaPublic(1);
    // Unplugged and plugged again: the PIN is no longer verified.
    ASSERT_EQ(0, daemon_.Ctl({"unplug", id_}));
    daemon_.Plug({"--serial", id_});
    host_ = std::make_unique<Host>(ScanTokens()[0]);
    ASSERT_EQ(0x9000, host_->SelectApp());
    const Bytes hash = Sha256(H("00"));
    uint16_t sw;
    PrivateOp(1, Pkcs1Block(hash, 128), &sw);
    EXPECT_EQ(0x6982, sw);
    EXPECT_EQ(0x6982, Sw(H("805E0000 00"))) << "still no PIN";
    Login();
    // After login, 80 5E returns the result of the private operation refused above.
    Bytes sig = Send(H("805E0000 00"), &sw);
    EXPECT_EQ(0x9000, sw);
    EXPECT_TRUE(VerifySha256Signature(pub, hash, sig));
    EXPECT_EQ(0x6985, Sw(H("805E0000 00"))) << "nothing pending any more";
    EXPECT_EQ(0x6985, Sw(H("00C00000 10"))) << "no answer to continue";
}

TEST_F(Family15, KeyGenerationRefusesWhatTheSlotsCannotHold)
{
    Login();
    ASSERT_EQ(0x9000, Sw(H("002201B8 04 8302012A")));
    // 0600 (1536 bits) and 0200 (512 bits) are both refused with 6A80.
    EXPECT_EQ(0x6A80, Sw(H("00460000 02 0600")));
    EXPECT_EQ(0x6A80, Sw(H("00460000 02 0200")));
    ASSERT_EQ(0x9000, Sw(H("002201B8 04 8302072A")));
    EXPECT_EQ(0x6A88, Sw(H("00460000 02 0400"))) << "six key pairs: no slot 7";
    EXPECT_EQ(0x9000, Sw(H("80E62A06 00")));
    EXPECT_EQ(0x6A88, Sw(H("80E62A07 00")));
    EXPECT_EQ(0x6982, Sw(H("80E62206 00"))) << "private keys are not read";
    // An empty slot: its template with a zero modulus of the slot's size.
    uint16_t sw;
    Bytes empty = Send(H("80E62A06 00"), &sw);
    EXPECT_EQ(266u, empty.size());
    // e length 4 with e stored reversed, then tag 4E 82 and length 0100 = 256: 10 + 256 = 266
    // bytes.
    EXPECT_EQ(H("450401000100 4E820100"), Bytes(empty.begin(), empty.begin() + 10));
    ASSERT_EQ(0x9000, Sw(H("002241B8 07 800180 8302 0622")));
    EXPECT_EQ(0x6A88, Sw(Encode(H("002A8680"), Bytes(128, 1), 128))) << "no key in slot 6";
}

TEST_F(Family15, ImportedRsaKeysSignInBothRecordForms)
{
    // 1024 bits in the short forms (d alone), 2048 bits in the long forms (CRT).
    RsaPrivate k1 = NewRsaKey(1024);
    Bytes e3 = Bytes(k1.e.end() - 3, k1.e.end());
    // The short private record has e3 in big-endian order, length 0080 and d reversed. The public
    // record has e reversed, tag 4E and n reversed.
    Bytes shortPrivate = Cat({H("0000 45 03"), e3, H("448200 80"), Reverse(k1.d)});
    Bytes shortPublic = Cat({H("0000 45 03"), Reverse(e3), H("4E8200 80"), Reverse(k1.n)});
    EXPECT_EQ(0x9000, KeyUpdate(0x22, 3, shortPrivate));
    EXPECT_EQ(0x9000, KeyUpdate(0x2A, 3, shortPublic));

    RsaPrivate k2 = NewRsaKey(2048);
    Bytes e4(4, 0);
    // e is right-aligned in 4 bytes, so a 3-byte e gets one leading zero.
    std::copy(k2.e.begin(), k2.e.end(), e4.end() - static_cast<long>(k2.e.size()));
    Bytes longPrivate = Cat({H("9900 45 04"), Reverse(e4), H("E982 0280"), Reverse(k2.p),
                             Reverse(k2.q), Reverse(k2.dp), Reverse(k2.dq), Reverse(k2.qinv)});
    Bytes longPublic = Cat({H("9900 45 04"), Reverse(e4), H("4E82 0100"), Reverse(k2.n)});
    // 4 + 4 + 4 bytes of prefix, tag and length, plus five 128-byte CRT values (0280 = 640), gives
    // 652.
    ASSERT_EQ(652u, longPrivate.size());
    EXPECT_EQ(0x9000, KeyUpdate(0x22, 4, longPrivate));
    EXPECT_EQ(0x9000, KeyUpdate(0x2A, 4, longPublic));

    Login();
    uint16_t sw;
    const Bytes hash = Sha256(H("616263"));
    for (auto kk : {std::make_pair(uint8_t(3), &k1), std::make_pair(uint8_t(4), &k2)}) {
        RsaPublic pub = ReadRsaPublic(kk.first);
        EXPECT_EQ(kk.second->n, pub.n);
        Bytes sig = PrivateOp(kk.first, Pkcs1Block(hash, pub.n.size()), &sw);
        EXPECT_EQ(0x9000, sw);
        EXPECT_TRUE(VerifySha256Signature(pub, hash, sig)) << int(kk.first);
    }

    // Records that do not hold together are refused.
    Bytes cut = longPublic;
    // Drops the last modulus byte, so the stated length of 256 no longer matches.
    cut.pop_back();
    EXPECT_EQ(0x6A80, KeyUpdate(0x2A, 5, cut));
    // The length field reads 00 00 while the 256 bytes of a 2048-bit d follow.
    EXPECT_EQ(0x6A80, KeyUpdate(0x22, 5, Cat({H("0000 45 03"), e3, H("448200 00"), Reverse(k2.d)})))
        << "a 2048-bit length in one byte";
    EXPECT_EQ(0x6A88, KeyUpdate(0x22, 9, shortPrivate)) << "slot 9 was not installed";
    EXPECT_EQ(0x6A86, KeyUpdate(0x23, 1, shortPrivate)) << "the other family's usage";
}

TEST_F(Family15, Sm2KeysAndSignatureVerification)
{
    Sm2Key key;
    // Length 0041 = 65, the encoded public point.
    Bytes record = Cat({H("47 0F00 51820041"), key.pub});
    EXPECT_EQ(0x9000, KeyUpdate(0x1B, 5, record));
    // Length 0020 = 32, the private scalar.
    EXPECT_EQ(0x9000, KeyUpdate(0x13, 5, Cat({H("26 0F00 44820020"), key.priv})));
    EXPECT_EQ(0x6A80, KeyUpdate(0x13, 5, Cat({H("26 0F00 44820020"), Bytes(32, 0)})))
        << "zero private key";
    Bytes offCurve = record;
    // Flips the last bit of y, which the token refuses with 6A80.
    offCurve.back() ^= 1;
    EXPECT_EQ(0x6A80, KeyUpdate(0x1B, 6, offCurve));
    uint16_t sw;
    EXPECT_EQ(Cat({H("51820041"), key.pub}), Send(H("80E61B05 00"), &sw));

    const Bytes digest = Sha256(H("0102030405"));
    const Bytes sig = key.Sign(digest);
    auto verify = [&](const Bytes& d, const Bytes& s) {
        // Each verify sets the environment for key 5, usage 1B, and hands over the 32-byte digest
        // before sending r and s under tag 9E with 40 = 64 bytes.
        EXPECT_EQ(0x9000, Sw(H("002281B8 07 800152 8302 051B")));
        EXPECT_EQ(0x9000, Sw(Cat({H("002A9081 20"), d})));
        return Sw(Cat({H("002A00A8 42 9E40"), s}));
    };
    EXPECT_EQ(0x9000, verify(digest, sig));
    Bytes bad = sig;
    // Byte 40 lies in s, which spans bytes 32 to 63.
    bad[40] ^= 0x10;
    EXPECT_EQ(0x6300, verify(digest, bad));
    EXPECT_EQ(0x6300, verify(Sha256(H("06")), sig));
    // The digest was consumed by the last verify, so a signature without a new 90 81 gets 6985.
    EXPECT_EQ(0x6985, Sw(Cat({H("002A00A8 42 9E40"), sig}))) << "the digest was used up";

    // Generated on the token: the public key is a point of the curve.
    EXPECT_EQ(0x9000, Sw(H("002201B8 04 8302081B")));
    EXPECT_EQ(0x6982, Sw(H("00460000 02 0100")));
    Login();
    ASSERT_EQ(0x9000, Sw(H("002201B8 04 8302081B")));
    Bytes generated = Send(H("00460000 02 0100"), &sw);
    ASSERT_EQ(0x9000, sw);
    // The 4-byte 51820041 prefix plus the 65-byte point.
    ASSERT_EQ(69u, generated.size());
    EXPECT_EQ(generated, Send(H("80E61B08 00"), &sw));
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* p = EC_POINT_new(g);
    // The first 4 bytes are skipped to reach the encoded point.
    EXPECT_EQ(1, EC_POINT_oct2point(g, p, generated.data() + 4, 65, nullptr));
    EXPECT_EQ(1, EC_POINT_is_on_curve(g, p, nullptr));
    EC_POINT_free(p);
    EC_GROUP_free(g);
}

TEST_F(Family15, StandInCiphersRoundTripChainAndCutIntoPieces)
{
    uint16_t sw;
    EXPECT_EQ(H("00"), Send(H("00400000 01"), &sw));
    EXPECT_EQ(H("00"), Send(H("00420000 01"), &sw));
    const Bytes key = H("00112233445566778899AABBCCDDEEFF");
    const Bytes block = H("0F0E0D0C0B0A09080706050403020100");
    // P1 FD enciphers and FE deciphers. P2 is the count of 16-byte blocks, and the data is the
    // 16-byte key followed by the blocks. CLA C0 selects the chained form.
    auto run = [&](uint8_t cla, uint8_t ins, bool encrypt, const Bytes& data) {
        Bytes c = {cla, ins, static_cast<uint8_t>(encrypt ? 0xFD : 0xFE),
                   static_cast<uint8_t>(data.size() / 16)};
        Bytes out = Send(Encode(c, Cat({key, data}), 0), &sw);
        EXPECT_EQ(0x9000, sw);
        return out;
    };
    Bytes two = Cat({block, block});
    Bytes ssf = run(0x00, 0x40, true, two), scb = run(0x00, 0x42, true, two);
    EXPECT_EQ(32u, ssf.size());
    EXPECT_NE(ssf, scb) << "two distinct ciphers";
    EXPECT_NE(ssf, two);
    // Two equal plaintext blocks give equal cipher blocks only without chaining.
    EXPECT_EQ(Bytes(ssf.begin(), ssf.begin() + 16), Bytes(ssf.begin() + 16, ssf.end())) << "ECB";
    EXPECT_EQ(two, run(0x00, 0x40, false, ssf));
    EXPECT_EQ(two, run(0x00, 0x42, false, scb));
    Bytes chained = run(0xC0, 0x40, true, two);
    // Chaining leaves the first block as in ECB and changes the second.
    EXPECT_EQ(Bytes(ssf.begin(), ssf.begin() + 16), Bytes(chained.begin(), chained.begin() + 16));
    EXPECT_NE(Bytes(chained.begin() + 16, chained.end()), Bytes(ssf.begin() + 16, ssf.end()))
        << "chained";

    // The host's chaining across pieces gives what one piece gives.
    for (uint8_t ins : {uint8_t(0x40), uint8_t(0x42)}) {
        Bytes data(64);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 13 + ins);
        Bytes whole = run(0xC0, ins, true, data);
        Bytes first = run(0xC0, ins, true, Bytes(data.begin(), data.begin() + 32));
        Bytes second(data.begin() + 32, data.end());
        // Each 16-byte cipher block is XORed into the next plaintext block, so the host XORs the
        // last cipher block of the first piece into the second piece's first block to continue the
        // chain.
        for (int i = 0; i < 16; ++i)
            second[i] ^= first[16 + i];
        EXPECT_EQ(whole, Cat({first, run(0xC0, ins, true, second)}));
        Bytes back = run(0xC0, ins, false, Bytes(whole.begin() + 32, whole.end()));
        // Deciphering the second half alone needs the same XOR with the cipher block before it.
        for (int i = 0; i < 16; ++i)
            back[i] ^= whole[16 + i];
        EXPECT_EQ(Bytes(data.begin() + 32, data.end()), back);
    }
    // A full piece of 4064 bytes and the empty last piece after it.
    Bytes big(4064, 0x42);
    Bytes cipher = Send(Encode(H("0040FDFE"), Cat({key, big}), 0), &sw);
    EXPECT_EQ(0x9000, sw);
    EXPECT_EQ(4064u, cipher.size());
    // P2 00 with only the key gives an empty answer.
    EXPECT_EQ(Bytes(), Send(Encode(H("0040FD00"), key, 0), &sw));
    EXPECT_EQ(0x9000, sw);
    // P2 says two blocks but one is sent.
    EXPECT_EQ(0x6A86, Sw(Encode(H("0040FD02"), Cat({key, block}), 0))) << "P2 counts the blocks";
    // 15 bytes are not a whole 16-byte block.
    EXPECT_EQ(0x6700, Sw(Encode(H("0040FD01"), Cat({key, Bytes(15, 0)}), 0)));
    // A key written with the key update serves as key 10.
    EXPECT_EQ(0x9000, KeyUpdate(0x30, 0x0A, Cat({H("0000"), key})));
    // Here the key is not sent; the result must equal the first block enciphered under the
    // explicit key.
    EXPECT_EQ(Bytes(ssf.begin(), ssf.begin() + 16), Send(Encode(H("00402901"), block, 16), &sw));
}

TEST_F(Family15, IdentityAndVendorCommands)
{
    uint16_t sw;
    EXPECT_EQ(Setting(zr_settings::kOemId, 4), Send(H("80FC0200 04"), &sw));
    // Le 04 is too short for the 8-byte serial; 6C08 gives the exact length.
    EXPECT_EQ(0x6C08, Sw(H("80EA0000 04"))) << "the serial has 8 bytes";
    Bytes hw = Send(H("80EA0002 00"), &sw);
    EXPECT_EQ(0x9000, sw);
    EXPECT_EQ(5u, hw.size());
    // The algorithm list, sent raw: 12-byte records, RSA types among them.
    Bytes algs = Send(H("80FC0900 00"), &sw);
    EXPECT_EQ(0x9000, sw);
    ASSERT_TRUE(!algs.empty() && algs.size() % 12 == 0 && algs.size() <= 300);
    bool rsa = false;
    // A record counts as RSA when its first 4 bytes are 00000040.
    for (size_t i = 0; i < algs.size(); i += 12)
        rsa = rsa || Bytes(algs.begin() + static_cast<long>(i),
                           algs.begin() + static_cast<long>(i) + 4) == H("00000040");
    EXPECT_TRUE(rsa);
    EXPECT_EQ(0x9000, Sw(H("80FFFFFF FF")));
    EXPECT_EQ(0x9000, Sw(H("80524D6B 05 0102 02 AABB")));
    // Lc 0x51 = 81 = 2 + 1 + 78, one value byte over the limit.
    EXPECT_EQ(0x6700, Sw(Cat({H("80524D6B 51 0102 4E"), Bytes(78, 0)})))
        << "at most 77 value bytes";
    EXPECT_EQ(0x6D00, Sw(H("00770000")));
    // Class 80 is refused for GET CHALLENGE.
    EXPECT_EQ(0x6E00, Sw(H("80840000 08")));
    // Le 9 is refused, while Le 4 below returns 4 bytes.
    EXPECT_EQ(0x6700, Sw(H("00840000 09")));
    EXPECT_EQ(4u, Send(H("00840000 04"), &sw).size());
    EXPECT_EQ(0x6700, Sw(H("00A40000 03 A00100"))) << "wrong length";
    // A different OEM identifier at plug time.
    daemon_.Plug({"--oem", "01020304"});
    std::vector<struct usb_device*> t = ScanTokens();
    ASSERT_EQ(2u, t.size());
    // The test takes the second scanned device as the token just plugged.
    Host second(t[1]);
    EXPECT_EQ(H("01020304"), second.Send(H("80FC0200 04"), &sw));
    // The initialised token carries it where the initialisation puts the
    // identifier: ATR bytes 10 to 13 and the index header.
    Bytes atr;
    ASSERT_TRUE(second.Exchange({'W', 'R', 'S', 'T', 0x00}, &atr));
    ASSERT_EQ(17u, atr.size());
    EXPECT_EQ(H("01020304"), Bytes(atr.begin() + 10, atr.begin() + 14));
    ASSERT_EQ(0x9000, second.SelectApp());
    ASSERT_EQ(0x9000, second.Sw(H("00A40000 02 A001")));
    Bytes header = second.Send(H("00B00000 0A"), &sw);
    ASSERT_EQ(0x9000, sw);
    // The 10-byte read ends with the 4 OEM bytes at offsets 6 to 9.
    EXPECT_EQ(H("01020304"), Bytes(header.begin() + 6, header.end()));
}
