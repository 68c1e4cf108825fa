// The second family's token (device type 35) as its driver meets it: the
// channel of single DES with chained block keys, PINs enciphered under the
// token's own RSA key, key updates in both secure-messaging forms,
// signatures the holder confirms with the button, SM2, SM3 and the
// symmetric cipher. Oracles: OpenSSL (RSA, SM2, SM3, digests) and the
// hand-written host of sim_host (DES, MACs, the channel).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>

#include "sim_host.h"
#include "sim_oracle.h"
#include "zr_build_settings.h"

using namespace simtest;

namespace {

// Default PINs the fixture plugs the token with; the user PIN is PIN id 11 and the SO PIN is PIN
// id 12 in Verify, Change, Unblock and Counter.
const char kUserPin[] = "246810";
const char kSoPin[] = "13579bdf";

// The bytes of the string without a terminating zero, as PINs and documents go on the wire.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Hashes data with an OpenSSL digest; the buffer starts at the largest digest size and is trimmed
// to the length EVP_Digest reports, so SHA-1 leaves 20 bytes and SHA-256 or SM3 leave 32.
Bytes Digest(const EVP_MD* md, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    out.resize(len);
    return out;
}

// Raises a big-endian number to e modulo n with OpenSSL's big numbers; it serves as the raw RSA
// public operation, both to encipher the PIN block and to undo the token's raw private operation.
Bytes ModExp(const Bytes& in, const Bytes& e, const Bytes& n)
{
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *x = BN_bin2bn(in.data(), static_cast<int>(in.size()), nullptr),
           *be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr),
           *bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr), *y = BN_new();
    Bytes out(n.size());
    BN_mod_exp(y, x, be, bn, ctx);
    // Left-pads the result with zeros to the modulus length, so leading zero bytes of the result
    // survive and the output is always n.size() bytes.
    BN_bn2binpad(y, out.data(), static_cast<int>(out.size()));
    for (BIGNUM* b : {x, be, bn, y})
        BN_free(b);
    BN_CTX_free(ctx);
    return out;
}

// The host's reading of a public-key answer (80 E6 2B kid, 80 E6 2F 01):
// e length at byte 1, e reversed at 2, modulus length at e + 4, modulus
// reversed at e + 6.
struct RsaPublic {
    Bytes n, e;
};
// Returns empty n and e when the answer is too short for its declared lengths; with an exponent of
// 3 bytes the modulus length sits at bytes 7 and 8 and the modulus starts at byte 9.
RsaPublic ParseRsaPublic(const Bytes& a)
{
    RsaPublic k;
    // Checking for e + 6 bytes first keeps the reads of a[e + 4] and a[e + 5] in range.
    if (a.size() < 2 || a.size() < size_t(a[1]) + 6)
        return k;
    size_t e = a[1];
    size_t m = static_cast<size_t>(a[e + 4] << 8 | a[e + 5]);
    if (a.size() < e + 6 + m)
        return k;
    // Reverse turns the token's byte order into the big-endian order that ModExp and VerifyRsa
    // hand to OpenSSL.
    k.e = Reverse(Bytes(a.begin() + 2, a.begin() + 2 + static_cast<long>(e)));
    k.n = Reverse(
        Bytes(a.begin() + static_cast<long>(e + 6), a.begin() + static_cast<long>(e + 6 + m)));
    return k;
}

// Builds an OpenSSL public key from n and e and checks sig over data with the given digest; RSA
// digest verification defaults to PKCS#1 v1.5 padding, so this accepts only signatures in that
// form.
bool VerifyRsa(const RsaPublic& k, const EVP_MD* md, const Bytes& data, const Bytes& sig)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* n = BN_bin2bn(k.n.data(), static_cast<int>(k.n.size()), nullptr);
    BIGNUM* e = BN_bin2bn(k.e.data(), static_cast<int>(k.e.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pk = nullptr;
    // ok short-circuits, so a key that cannot be built never reaches EVP_DigestVerifyInit and the
    // result is false.
    bool ok = EVP_PKEY_fromdata_init(pctx) == 1 &&
              EVP_PKEY_fromdata(pctx, &pk, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    ok = ok && EVP_DigestVerifyInit(mctx, nullptr, md, nullptr, pk) == 1 &&
         EVP_DigestVerify(mctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_free(pk);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return ok;
}

// An RSA key made by OpenSSL for the import tests, numbers big-endian.
// The second driver's key records: the public key (00 00, or its length and
// 00 00 for a 256-byte modulus) and the private key in CRT parts.
Bytes RsaPublicRecord(const RsaPrivate& k)
{
    // For a 1024-bit key with a 3-byte exponent the body is 2 + 3 + 2 + 2 + 128 = 137 bytes, and
    // 00 00 in front makes the 139 the key-update test expects.
    const size_t m = k.n.size();
    Bytes body = Cat({{0x45, static_cast<uint8_t>(k.e.size())},
                      Reverse(k.e),
                      {0x4E, 0x82},
                      {static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)},
                      Reverse(k.n)});
    // A modulus under 256 bytes gets no length prefix, only the two zero bytes.
    if (m < 256)
        return Cat({H("0000"), body});
    // The prefix counts the body and the 00 00 after it; for 2048 bits the body is 265 bytes, l is
    // 267 and the record 269 bytes.
    const size_t l = body.size() + 2;
    return Cat({{static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)}, H("0000"), body});
}
Bytes RsaPrivateRecord(const RsaPrivate& k)
{
    // Half the modulus size in bits, the size of each prime: 512, written 02 00, for a 1024-bit
    // key.
    const size_t bits = k.n.size() * 8 / 2;
    // With each CRT part 64 bytes and a 3-byte exponent, a 1024-bit key gives a body of 2 + 2 + 3
    // + 2 + 2 + 5 * 64 = 331 bytes.
    Bytes body = Cat({H("0000"),
                      {0x45, static_cast<uint8_t>(k.e.size())},
                      Reverse(k.e),
                      {0xE9, 0x82},
                      {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)},
                      Reverse(k.p),
                      Reverse(k.q),
                      Reverse(k.dp),
                      Reverse(k.dq),
                      Reverse(k.qinv)});
    // Unlike the public record, the private record always carries its two-byte length, so the
    // 331-byte body becomes 333 bytes.
    return Cat({{static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())}, body});
}

// DER of the SM2 cipher text and the C1 || C2 || C3 form, both ways.
Bytes DerLength(size_t n)
{
    // Short form below 128; 200 becomes 81 C8 and 300 becomes 82 01 2C.
    if (n < 0x80)
        return {static_cast<uint8_t>(n)};
    if (n < 0x100)
        return {0x81, static_cast<uint8_t>(n)};
    return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}
Bytes Tlv(uint8_t tag, const Bytes& v) { return Cat({{tag}, DerLength(v.size()), v}); }
Bytes DerInteger(Bytes v)
{
    // Drops leading zeros that DER does not need while keeping at least one byte; v must not be
    // empty since v[0] is read.
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80))
        v.erase(v.begin());
    // A set high bit would make the INTEGER negative, so a zero byte is put in front: 9A ...
    // becomes 00 9A ....
    if (v[0] & 0x80)
        v.insert(v.begin(), 0);
    return Tlv(0x02, v);
}
// Reads one TLV of the given tag at *at, short or long length form, and moves *at past its value;
// on a wrong tag or fewer than two bytes left it returns empty and leaves *at alone.
Bytes ReadTlv(const Bytes& d, size_t* at, uint8_t tag)
{
    if (*at + 2 > d.size() || d[*at] != tag)
        return {};
    size_t len = d[*at + 1], p = *at + 2;
    if (len & 0x80) {
        size_t k = len & 0x7F;
        len = 0;
        for (size_t i = 0; i < k; ++i)
            len = len << 8 | d[p + i];
        p += k;
    }
    *at = p + len;
    return Bytes(d.begin() + static_cast<long>(p), d.begin() + static_cast<long>(p + len));
}
Bytes Pad32(Bytes v)
{
    // DER integers may carry a leading 00 sign byte; removing it and padding on the left gives the
    // fixed 32-byte coordinate, so 33 bytes 00 9A ... become 32, and 31 bytes get one zero in
    // front.
    while (v.size() > 32 && v[0] == 0)
        v.erase(v.begin());
    v.insert(v.begin(), 32 - v.size(), 0);
    return v;
}
// Turns the SEQUENCE of x, y, C3 and C2 that OpenSSL's SM2 produces into 04 || x || y || C2 || C3,
// the form sent to the token.
Bytes DerToC1C2C3(const Bytes& der)
{
    size_t at = 0;
    Bytes seq = ReadTlv(der, &at, 0x30);
    // The reads that follow index into the sequence's value, not into der, so the position starts
    // again at zero.
    at = 0;
    Bytes x = ReadTlv(seq, &at, 0x02), y = ReadTlv(seq, &at, 0x02);
    Bytes c3 = ReadTlv(seq, &at, 0x04), c2 = ReadTlv(seq, &at, 0x04);
    return Cat({{0x04}, Pad32(x), Pad32(y), c2, c3});
}
Bytes C1C2C3ToDer(const Bytes& c)
{
    // C1 takes 1 + 32 + 32 bytes and C3 the last 32, so C2 is whatever remains: a 10-byte message
    // gives 107 bytes with C2 at 65 to 75; c must hold at least 97 bytes.
    const size_t n = c.size() - 97;
    Bytes x(c.begin() + 1, c.begin() + 33), y(c.begin() + 33, c.begin() + 65);
    Bytes c2(c.begin() + 65, c.begin() + 65 + static_cast<long>(n)), c3(c.end() - 32, c.end());
    return Tlv(0x30, Cat({DerInteger(x), DerInteger(y), Tlv(0x04, c3), Tlv(0x04, c2)}));
}

// A transaction document of about n bytes: root T, one D, M entries of k and v.
Bytes Document(size_t n)
{
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><T><D>";
    // Entries are added while at least 40 bytes remain below n, leaving room for the closing tags.
    for (int i = 0; s.size() + 40 < n; ++i)
        s += "<M><k>Amount" + std::to_string(i) + "</k><v>100.00</v></M>";
    s += "</D></T>";
    // resize makes the document exactly n bytes, filling with spaces, so a test that asks for 2500
    // bytes gets 2500.
    s.resize(n, ' ');
    return Str(s);
}

Bytes Pad80(Bytes b)
{
    // 80 and then zeros to a multiple of 8; at least one byte is always added, so an 8-byte input
    // becomes 16 bytes.
    b.push_back(0x80);
    while (b.size() % 8)
        b.push_back(0);
    return b;
}

Bytes AppName()
{
    // 14 characters and two zero bytes make the 16 bytes that the selection 00 A4 04 00 with Lc 10
    // and the format secret carry.
    Bytes aid(16, 0);
    std::memcpy(aid.data(), "HALVERDON-HVPK", 14);
    return aid;
}

// Status bytes of the button poll.
constexpr uint8_t kWaiting = 0x00, kConfirmed = 0x01, kFailed = 0x04, kRefused = 0x08;

// Each test starts with a family-35 token plugged with the two known PINs, the channel open and
// the application selected; every Send and Sw goes through host_, so commands are enciphered with
// its session key.
class Family35 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Plug returns the token's id, which the button control and unplug commands name later.
        id_ = daemon_.Plug({"--user-pin", kUserPin, "--so-pin", kSoPin}, "35");
        Connect();
    }
    void Connect()
    {
        std::vector<struct usb_device*> t = ScanTokens();
        // Exactly one token may be visible here; tests that plug a second token build their own
        // Host for it.
        ASSERT_EQ(1u, t.size());
        host_ = std::make_unique<Host>(t[0]);
        // The channel is opened before the selection, so the selection already travels enciphered.
        host_->OpenChannel35();
        ASSERT_EQ(0x9000, Sw(Cat({H("00A40400 10"), AppName()})));
    }

    Bytes Send(const Bytes& c, uint16_t* sw) { return host_->Send(c, sw); }
    uint16_t Sw(const Bytes& c) { return host_->Sw(c); }

    // The PIN encryption: the block XORed piece by piece with a fresh
    // challenge, behind 00 01 FF .. FF 00, raised to the token's public key.
    Bytes PinBlock(const Bytes& plain)
    {
        uint16_t sw;
        // The token's key is read again for each block rather than kept, so a key that changes
        // between plug-ins is followed.
        RsaPublic k = ParseRsaPublic(Send(H("80E62F01"), &sw));
        EXPECT_EQ(0x9000, sw);
        // The padding below assumes a 1024-bit key, a block of exactly 128 bytes.
        EXPECT_EQ(128u, k.n.size());
        // The challenge is good for one command only: the PIN test shows another command in
        // between makes the block stale.
        Bytes challenge = host_->Challenge();
        Bytes masked = plain;
        for (size_t i = 0; i < masked.size(); ++i)
            masked[i] ^= challenge[i % 8];
        Bytes block = {0x00, 0x01};
        // The filler makes 00 01, the FFs, 00 and the masked bytes come to 128; a 6-byte PIN gets
        // 119 FF bytes, and plain may hold at most 125 bytes.
        block.insert(block.end(), 128 - 3 - masked.size(), 0xFF);
        block.push_back(0x00);
        // Textbook RSA with no OpenSSL padding: the block built above is the whole padding.
        return ModExp(Cat({block, masked}), k.e, k.n);
    }
    uint16_t PinCommand(const Bytes& header, const Bytes& plain)
    {
        Bytes enc = PinBlock(plain);
        // The byte 80 is Lc, the 128 bytes of the enciphered block.
        return Sw(Cat({header, {0x80}, enc}));
    }
    static Bytes TwoPins(const std::string& a, const std::string& b)
    {
        // Each PIN goes with its length byte: 246810 and 778899 make 06, six bytes, 06, six bytes.
        return Cat(
            {{static_cast<uint8_t>(a.size())}, Str(a), {static_cast<uint8_t>(b.size())}, Str(b)});
    }
    uint16_t Verify(const std::string& pin) { return PinCommand(H("84200B11"), Str(pin)); }
    uint16_t Change(const std::string& o, const std::string& n)
    {
        return PinCommand(H("84240B11"), TwoPins(o, n));
    }
    uint16_t Unblock(const std::string& so, const std::string& n)
    {
        // Unblock uses class 00 where Verify and Change use 84, yet its PINs are enciphered the
        // same way.
        return PinCommand(H("002C0B11"), TwoPins(so, n));
    }
    // ASSERT in a void helper ends only the helper; the test carries on after a failed login.
    void Login() { ASSERT_EQ(0x9000, Verify(kUserPin)); }
    uint8_t Counter(uint8_t pinId)
    {
        uint16_t sw;
        // Asks for one byte of the counter of pinId; 0B rides along with the PIN id as in the PIN
        // commands' P1.
        Bytes c = Send(Cat({H("80FC0400 02"), {pinId, 0x0B}, H("01")}), &sw);
        EXPECT_EQ(0x9000, sw);
        // 0xFF stands for no answer, so an empty reply cannot match a count such as 0xAA.
        return c.empty() ? 0xFF : c[0];
    }

    // Polls 80 36 until the token reports a decision (or max polls).
    uint8_t Decision(int max, int* polls = nullptr)
    {
        // polls ends as the number of polls sent up to and including the one that brought the
        // decision; a token set to confirm --after 3 gives 4.
        for (int i = 1; i <= max; ++i) {
            uint16_t sw;
            Bytes s = Send(H("80360000 03"), &sw);
            EXPECT_EQ(0x9000, sw);
            EXPECT_EQ(3u, s.size());
            // A failed poll stops at once with 0xFF, which matches none of the four status values.
            if (s.empty() || sw != 0x9000)
                return 0xFF;
            if (polls)
                *polls = i;
            if (s[0] != kWaiting)
                return s[0];
        }
        // Still waiting after max polls; tests use this to show a holder set to never.
        return kWaiting;
    }
    void Button(const std::vector<std::string>& how)
    {
        // The control command is button, the token's id, then the action and options; it may be
        // sent before the waiting command or during the wait.
        std::vector<std::string> args = {"button", id_};
        args.insert(args.end(), how.begin(), how.end());
        ASSERT_EQ(0, daemon_.Ctl(args));
    }

    // The key update as the second driver sends it: short form (the data and
    // the byte after them) up to 256 bytes, extended form above.
    Bytes KeyUpdateCommand(uint8_t usage, uint8_t kid, const Bytes& rec, const Bytes& key,
                           const Bytes& challenge)
    {
        // The public record of a 1024-bit key (139 bytes) takes the short form, the private record
        // (333 bytes) the extended one.
        const bool extended = rec.size() > 256;
        // The short form enciphers the record and one 00 byte, the extended form the record alone;
        // both are padded with 80 and zeros and enciphered under the key in ECB.
        Bytes crypt = DesEcb(key, Pad80(extended ? rec : Cat({rec, {0x00}})), true);
        // Lc counts the cryptogram and 4 more bytes for the MAC appended below: the 139-byte
        // record gives 144 bytes of cryptogram and Lc 94.
        const size_t lc = crypt.size() + 4;
        const Bytes length =
            extended ? Bytes{0x00, static_cast<uint8_t>(lc >> 8), static_cast<uint8_t>(lc)}
                     : Bytes{static_cast<uint8_t>(lc)};
        Bytes c = Cat({{0x84, 0xF4, usage, kid}, length, crypt});
        // The MAC covers the header, the length and the cryptogram and depends on the challenge,
        // so a command is only good once.
        return Cat({c, Mac(key, challenge, c)});
    }
    uint16_t KeyUpdate(uint8_t usage, uint8_t kid, const Bytes& rec,
                       const Bytes& key = KeyMgmtKey())
    {
        // A fresh challenge for each update; the key defaults to the key-management key, and other
        // keys are refused with 6988.
        Bytes c = host_->Challenge();
        return Sw(KeyUpdateCommand(usage, kid, rec, key, c));
    }
    uint16_t Mode1Command(const Bytes& header, const Bytes& data, const Bytes& key)
    {
        Bytes c = host_->Challenge();
        return Sw(Mode1(header, data, key, c));
    }
    RsaPublic ReadRsaPublic(uint8_t kid)
    {
        uint16_t sw;
        // 80 E6 2B and the key id; ParseRsaPublic then yields empty n and e if the answer is
        // short.
        Bytes a = Send(Cat({H("80E62B"), {kid}}), &sw);
        EXPECT_EQ(0x9000, sw);
        return ParseRsaPublic(a);
    }
    // The data go to the token in pieces of 1024 bytes, CLA 10 while more follow.
    void SendPieces(const Bytes& data)
    {
        for (size_t off = 0; off < data.size(); off += 1024) {
            const size_t n = std::min<size_t>(1024, data.size() - off);
            // CLA 10 marks every piece but the last: 2500 bytes go as 1024 and 1024 with CLA 10
            // and 452 with CLA 00; empty data sends nothing.
            const uint8_t cla = off + n < data.size() ? 0x10 : 0x00;
            Bytes piece(data.begin() + static_cast<long>(off),
                        data.begin() + static_cast<long>(off + n));
            ASSERT_EQ(0x9000, Sw(Encode({cla, 0x2A, 0x90, 0x80}, piece, 0)));
        }
    }
    // Environment, data to hash on the token and the signature command.
    uint16_t StartSignature(uint8_t alg, uint8_t kid, uint8_t usage, const Bytes& data, uint32_t le)
    {
        // The environment names the algorithm and the key id with its usage; the token hashes the
        // pieces sent next.
        EXPECT_EQ(0x9000, Sw(Cat({H("002241B6 07 8001"), {alg}, H("8402"), {kid, usage}})));
        SendPieces(data);
        uint16_t sw;
        Bytes answer = Send(Encode(H("002A9E00"), {}, le), &sw);
        // The signature is not in this answer: a waiting signature is fetched with 80 38 after
        // Decision, so the status returned is 9001 while the token waits.
        EXPECT_TRUE(answer.empty());
        return sw;
    }
    uint16_t GenerateRsa(uint8_t kid, int bits)
    {
        // 84 02 names the key id with usage 23, the one the signature tests sign with.
        EXPECT_EQ(0x9000, Sw(Cat({H("002201B8 04 8402"), {kid, 0x23}})));
        return Sw(
            Cat({H("00460000 02"), {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)}}));
    }

    // Runs the simulated tokens and takes the plug, unplug, button and restart commands.
    Daemon daemon_;
    // The serial of the token host_ talks to, as hex; the format test swaps it for the blank
    // token's.
    std::string id_;
    // Holds the channel's session; replaced by Connect and by the format test.
    std::unique_ptr<Host> host_;
};

}  // namespace

TEST_F(Family35, ChannelUsesChainedKeysPadsTo64AndOneKeyPerPlugIn)
{
    uint16_t sw;
    // The serial read with 80 EA is the id the daemon gave at plug-in.
    EXPECT_EQ(H(id_), Send(H("80EA0000 08"), &sw));
    Bytes atr;
    ASSERT_TRUE(host_->Exchange(H("80FC0300 11"), &atr));
    EXPECT_EQ(17u, atr.size()) << "the ATR alone, as the raw command delivers it";

    // The wire: the command padded with 80 and zeros to a multiple of 64,
    // enciphered block by block with the key XORed with the previous cipher
    // block; the answer ends with 80 and zeros within its last block.
    Host raw(ScanTokens()[0]);
    const Bytes key = host_->session();
    auto rawExchange = [&](const Bytes& wire) {
        Bytes answer;
        EXPECT_TRUE(raw.Exchange(wire, &answer));
        return answer;
    };
    // Five command bytes, 80 and 58 zeros make exactly 64 bytes.
    Bytes wire = Cat({H("80EA0000 08 80"), Bytes(58, 0)});
    Bytes answer = rawExchange(ChainedDes(key, wire, true));
    // Eight serial bytes, 90 00, 80 and five zeros fill two 8-byte blocks: the answer is padded to
    // 8 bytes, not to 64.
    ASSERT_EQ(16u, answer.size());
    EXPECT_EQ(Cat({H(id_), H("9000 80 00000000 00")}), ChainedDes(key, answer, false));
    // Padded to 8 bytes only, in clear, or enciphered with the key on every
    // block: refused in clear.
    EXPECT_EQ(H("6F87"), rawExchange(ChainedDes(key, H("80EA0000 08 800000"), true)));
    EXPECT_EQ(H("6F87"), rawExchange(H("80EA0000 08")));
    // ECB under the key alone deciphers to garbage after the first block; pick
    // a command whose garbage does not end like padding by chance.
    Bytes ecb = DesEcb(key, wire, true);
    auto lastPlain = [&] { return ChainedDes(key, ecb, false).back(); };
    // Changing byte 62 changes the ECB cipher text; the loop runs until the chained decipherment
    // of it no longer ends in 80 or 00, so a refusal cannot come from padding found by chance.
    for (uint8_t salt = 1; lastPlain() == 0x80 || lastPlain() == 0; ++salt) {
        wire[62] = salt;
        ecb = DesEcb(key, wire, true);
    }
    EXPECT_EQ(H("6F87"), rawExchange(ecb));
    // A 64-byte command takes a whole block of padding: 128 bytes.
    Bytes big = Cat({H("80D60000 3B"), Bytes(59, 0)});
    EXPECT_EQ(H("6F87"), rawExchange(ChainedDes(key, big, true))) << "no padding";
    answer = rawExchange(ChainedDes(key, Cat({big, {0x80}, Bytes(63, 0)}), true));
    // 69 86 with 80 and five zeros is one padded 8-byte block.
    EXPECT_EQ(H("6986 80 0000000000"), ChainedDes(key, answer, false)) << "taken: no file selected";

    // A second connection sets the channel up again and gets the same key.
    Host second(ScanTokens()[0]);
    second.OpenChannel35();
    // Both connections share the key, and both keep working afterwards: the key belongs to the
    // plug-in, not to the connection.
    EXPECT_EQ(host_->session(), second.session());
    EXPECT_EQ(0x9000, second.Sw(H("80EA0000 08")));
    EXPECT_EQ(0x9000, Sw(H("80EA0000 08")));

    // A new plug-in starts in clear and gets a new key.
    ASSERT_EQ(0, daemon_.Ctl({"unplug", id_}));
    // --serial brings back the same token under the same id.
    daemon_.Plug({"--serial", id_}, "35");
    Host fresh(ScanTokens()[0]);
    // Before its channel is opened the new plug-in takes commands in clear.
    EXPECT_EQ(0x9000, fresh.Sw(H("80EA0000 08")));
    fresh.OpenChannel35();
    EXPECT_NE(key, fresh.session());
    EXPECT_EQ(0x9000, fresh.Sw(H("80EA0000 08")));
}

TEST_F(Family35, PinsTravelEncipheredCountTriesAndUnblockWithTheButton)
{
    // Both counters start at AA, drop by one per wrong try (A9) and return to AA on a right PIN.
    EXPECT_EQ(0xAA, Counter(0x11));
    EXPECT_EQ(0xAA, Counter(0x12));
    EXPECT_EQ(0x63C9, Verify("000000"));
    EXPECT_EQ(0xA9, Counter(0x11));
    EXPECT_EQ(0x9000, Verify(kUserPin));
    EXPECT_EQ(0xAA, Counter(0x11)) << "a right PIN gets all tries back";

    // Without a fresh challenge, or with a block that does not open: refused,
    // no try used.
    Bytes stale = PinBlock(Str(kUserPin));
    EXPECT_EQ(0x9000, Sw(H("80EA0000 08")));
    EXPECT_EQ(0x6985, Sw(Cat({H("84200B11 80"), stale})))
        << "the challenge served the command before";
    Bytes block = PinBlock(Str(kUserPin));
    // Flipping one bit of the enciphered block spoils what the token deciphers; the answer is 6A80
    // and the counter stays at AA.
    block[5] ^= 0x40;
    EXPECT_EQ(0x6A80, Sw(Cat({H("84200B11 80"), block})));
    EXPECT_EQ(0xAA, Counter(0x11));
    EXPECT_EQ(0x6A86, PinCommand(H("84200B12"), Str(kSoPin)))
        << "the SO PIN is not verified on its own";
    EXPECT_EQ(0x6E00, PinCommand(H("00200B11"), Str(kUserPin)))
        << "the class byte 84 is part of the command";

    // Ten tries remain after the right PIN, answered 63C9 down to 63C0, after which even the right
    // PIN gets 6983.
    for (int left = 9; left >= 0; --left)
        EXPECT_EQ(0x63C0 | left, Verify("000000"));
    EXPECT_EQ(0x6983, Verify(kUserPin)) << "locked";

    // Unblocking checks the SO PIN, then waits for the holder.
    EXPECT_EQ(0x63C9, Unblock("wrongSO", "112233"));
    EXPECT_EQ(0xA9, Counter(0x12));
    Button({"refuse"});
    // 9001 means the SO PIN was right and the token now waits for the button; the refusal only
    // shows in the poll.
    EXPECT_EQ(0x9001, Unblock(kSoPin, "112233"));
    EXPECT_EQ(kRefused, Decision(3));
    EXPECT_EQ(0x6983, Verify("112233")) << "refused: still locked";
    EXPECT_EQ(0xAA, Counter(0x12)) << "the SO PIN was right";
    Button({"confirm"});
    EXPECT_EQ(0x9001, Unblock(kSoPin, "112233"));
    // A confirm without --after is decided on the first poll.
    EXPECT_EQ(kConfirmed, Decision(1));
    EXPECT_EQ(0xAA, Counter(0x11));
    EXPECT_EQ(0x9000, Verify("112233"));
    EXPECT_EQ(0x6A80, Unblock(kSoPin, "123")) << "a new PIN of 4 to 16 characters";
}

TEST_F(Family35, PinChangeFollowsTheHolder)
{
    // Each case gives the button's arguments, the status the poll must report and whether the PIN
    // is changed afterwards.
    struct Case {
        std::vector<std::string> button;
        uint8_t status;
        bool changed;
    } cases[] = {
        {{"refuse", "--after", "1"}, kRefused, false},
        {{"fail"}, kFailed, false},
        {{"confirm", "--after", "2"}, kConfirmed, true},
    };
    std::string current = kUserPin;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button[0]);
        Button(c.button);
        ASSERT_EQ(0x9001, Change(current, "778899"));
        int polls = 0;
        EXPECT_EQ(c.status, Decision(10, &polls));
        // With --after N the decision comes on poll N + 1; without it, on the first poll: refuse
        // --after 1 takes 2 polls.
        EXPECT_EQ(c.button.size() == 3 ? std::stoi(c.button[2]) + 1 : 1, polls);
        // After a change the old PIN is wrong (one try used); the right PIN that follows restores
        // the count, so each case starts with all tries.
        EXPECT_EQ(c.changed ? 0x63C9 : 0x9000, Verify(current));
        if (c.changed)
            current = "778899";
        EXPECT_EQ(0x9000, Verify(current));
    }
    EXPECT_EQ(0x63C9, Change("000000", "445566")) << "a wrong old PIN uses a try and does not wait";
    EXPECT_EQ(0x6985, Sw(H("80360000 03"))) << "nothing waits";
}

TEST_F(Family35, SignatureOfADocumentWaitsForTheButton)
{
    Login();
    ASSERT_EQ(0x9000, GenerateRsa(0x03, 1024));
    const RsaPublic pub = ReadRsaPublic(0x03);
    ASSERT_EQ(128u, pub.n.size());
    // 2500 bytes go in three pieces of 1024, 1024 and 452.
    const Bytes doc = Document(2500);

    struct Case {
        std::vector<std::string> button;
        uint8_t status;
        int polls;
    } cases[] = {
        {{}, kConfirmed, 2},  // the holder as plugged: confirms after one poll
        {{"confirm", "--after", "3"}, kConfirmed, 4},
        {{"refuse"}, kRefused, 1},
        {{"fail", "--after", "2"}, kFailed, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button.empty() ? "default" : c.button[0]);
        if (!c.button.empty())
            Button(c.button);
        // Algorithm 12 with key 03 and usage 23; the Le of 128 matches the 1024-bit key.
        ASSERT_EQ(0x9001, StartSignature(0x12, 0x03, 0x23, doc, 128));
        int polls = 0;
        EXPECT_EQ(c.status, Decision(10, &polls));
        EXPECT_EQ(c.polls, polls);
        uint16_t sw;
        // 80 38 fetches the signature once the holder has confirmed; after any other decision
        // nothing waits.
        Bytes sig = Send(H("80380000"), &sw);
        if (c.status == kConfirmed) {
            EXPECT_EQ(0x9000, sw);
            EXPECT_TRUE(VerifyRsa(pub, EVP_sha1(), doc, sig)) << "SHA-1 over the whole document";
        } else {
            EXPECT_EQ(0x6985, sw) << "no signature to fetch";
        }
        EXPECT_EQ(0x6985, Sw(H("80380000"))) << "fetched once";
    }

    // Never: the token keeps waiting until the holder is told otherwise; the
    // change applies to the wait in progress.
    Button({"never"});
    // Algorithm F2 is checked below with SHA-256; its Le of 256 still yields 128 bytes for a
    // 1024-bit key.
    ASSERT_EQ(0x9001, StartSignature(0xF2, 0x03, 0x23, doc, 256));
    // Twenty-five polls all answer waiting under never.
    EXPECT_EQ(kWaiting, Decision(25));
    // The new setting applies to the wait already running: confirm --after 1 decides on its second
    // poll.
    Button({"confirm", "--after", "1"});
    int polls = 0;
    EXPECT_EQ(kConfirmed, Decision(5, &polls));
    EXPECT_EQ(2, polls);
    uint16_t sw;
    Bytes sig = Send(H("80380000"), &sw);
    EXPECT_EQ(0x9000, sw);
    EXPECT_EQ(128u, sig.size()) << "Le 256 for a 1024-bit key";
    EXPECT_TRUE(VerifyRsa(pub, EVP_sha256(), doc, sig));

    // Any other command ends the wait: the holder's chance is gone.
    Button({"never"});
    ASSERT_EQ(0x9001, StartSignature(0x12, 0x03, 0x23, doc, 128));
    // Any command serves; a challenge is one that changes nothing else.
    host_->Challenge();
    EXPECT_EQ(0x6985, Sw(H("80360000 03")));
    EXPECT_EQ(0x6985, Sw(H("80380000")));

    // A hash value from the host: signed at once, nothing to show.
    Button({"never"});
    // P2 81 hands over a ready hash, so the signature that follows is answered 9000 directly,
    // without the 9001 wait.
    ASSERT_EQ(0x9000, Sw(H("002241B6 07 800112 8402 0323")));
    ASSERT_EQ(0x9000, Sw(Cat({H("002A9081 14"), Digest(EVP_sha1(), H("616263"))})));
    sig = Send(H("002A9E00 80"), &sw);
    EXPECT_EQ(0x9000, sw);
    EXPECT_TRUE(VerifyRsa(pub, EVP_sha1(), H("616263"), sig));
    EXPECT_EQ(0x6985, Sw(H("002A9E00 80"))) << "one signature per hash";

    // A chain broken by another command leaves nothing to sign; a short Le.
    ASSERT_EQ(0x9000, Sw(H("002241B6 07 800112 8402 0323")));
    // A chained piece with CLA 10 starts a hash on the token; the challenge that follows breaks
    // the chain.
    ASSERT_EQ(0x9000, Sw(Cat({H("102A9080 10"), Bytes(16, 'a')})));
    host_->Challenge();
    EXPECT_EQ(0x6985, Sw(H("002A9E00 80")));
    ASSERT_EQ(0x9000, Sw(Cat({H("002A9081 14"), Bytes(20, 1)})));
    // Le 40 is too short for 128 bytes; 6C80 gives the right length back.
    EXPECT_EQ(0x6C80, Sw(H("002A9E00 40")));
}

TEST_F(Family35, SignatureNeedsThePinAndAKey)
{
    ASSERT_EQ(0x9000, Sw(H("002241B6 07 800112 8402 0423")));
    ASSERT_EQ(0x9000, Sw(Cat({H("002A9081 14"), Bytes(20, 1)})));
    // A missing key is reported before the missing PIN: no login has happened yet here.
    EXPECT_EQ(0x6A88, Sw(H("002A9E00 80"))) << "no key 04";
    Login();
    ASSERT_EQ(0x9000, GenerateRsa(0x04, 1024));
    ASSERT_EQ(0x9000, Sw(H("002241B6 07 800112 8402 0423")));
    ASSERT_EQ(0x9000, Sw(Cat({H("002A9081 14"), Bytes(20, 1)})));
    // A 16-byte hash for SHA-1 is refused by length alone.
    EXPECT_EQ(0x6700, Sw(Cat({H("002A9081 10"), Bytes(16, 1)}))) << "SHA-1 has 20 bytes";
    ASSERT_EQ(0, daemon_.Ctl({"unplug", id_}));
    daemon_.Plug({"--serial", id_}, "35");
    // A new plug-in needs a new channel and selection; the token keeps the key but not the PIN
    // state.
    Connect();
    ASSERT_EQ(0x9000, Sw(H("002241B6 07 800112 8402 0423")));
    ASSERT_EQ(0x9000, Sw(Cat({H("002A9081 14"), Bytes(20, 1)})));
    EXPECT_EQ(0x6982, Sw(H("002A9E00 80"))) << "the PIN was forgotten at unplug";
    EXPECT_EQ(0x6A80, Sw(H("002241B6 07 800152 8402 0423"))) << "SM2 algorithm with an RSA key";
    EXPECT_EQ(0x6A88, GenerateRsa(0x0A, 1024)) << "key ids 02 to 09";
}

TEST_F(Family35, Sm2SignatureCipherAndVerification)
{
    Sm2Key key;
    // Usage 1B stores the public key of id 05 under tag 51 with 65 bytes, usage 13 the private key
    // under tag 64 with 32 bytes.
    EXPECT_EQ(0x9000, KeyUpdate(0x1B, 0x05, Cat({H("47 0F00 51820041"), key.pub})));
    EXPECT_EQ(0x9000, KeyUpdate(0x13, 0x05, Cat({H("26 0F00 64820020"), key.priv})));
    EXPECT_EQ(0x6A80, KeyUpdate(0x13, 0x06, Cat({H("26 0F00 44820020"), key.priv})))
        << "the first family's tag";
    uint16_t sw;
    // 80 E6 1B 05 returns the public key with its tag and length, as it was written.
    EXPECT_EQ(Cat({H("51820041"), key.pub}), Send(H("80E61B05"), &sw));

    // Signature over Z and the data: the token hashes them with SM3, shows
    // them, and signs once the holder confirms.
    Login();
    const Bytes z(32, 0x5A), msg = Str("not a document");
    // Algorithm 52 with key 05 and usage 13; the token gets Z and the message and hashes them
    // itself.
    ASSERT_EQ(0x9001, StartSignature(0x52, 0x05, 0x13, Cat({z, msg}), 64));
    EXPECT_EQ(kConfirmed, Decision(3));
    Bytes rs = Send(H("80380000"), &sw);
    ASSERT_EQ(0x9000, sw);
    ASSERT_EQ(64u, rs.size());
    // The oracle checks against SM3 of Z || message, so the token adds nothing of its own before
    // hashing.
    EXPECT_TRUE(key.Verify(Digest(EVP_sm3(), Cat({z, msg})), rs));

    // Verification on the token against OpenSSL's signature.
    const Bytes e = Digest(EVP_sm3(), H("0102030405"));
    // Sets up verification with the public reference 83 02 05 1B, hands over the 32-byte hash,
    // then sends 9E 40 and the 64-byte signature; Lc 42 counts those 66 bytes.
    auto verify = [&](const Bytes& d, const Bytes& s) {
        EXPECT_EQ(0x9000, Sw(H("002281B6 07 800152 8302 051B")));
        EXPECT_EQ(0x9000, Sw(Cat({H("002A9081 20"), d})));
        return Sw(Cat({H("002A00A8 42 9E40"), s}));
    };
    Bytes good = key.Sign(e);
    EXPECT_EQ(0x9000, verify(e, good));
    // One flipped bit of the signature turns 9000 into 6300.
    good[40] ^= 1;
    EXPECT_EQ(0x6300, verify(e, good));

    // Encipherment: the token's C1 C2 C3 opens with OpenSSL, and OpenSSL's
    // opens on the token (sent as 04 and the rest); decipherment needs the PIN.
    const Bytes m = Str("a message of some forty-odd bytes, for SM2");
    // Encipherment under the public key of id 05 with algorithm C0.
    ASSERT_EQ(0x9000, Sw(H("002241B8 07 8001C0 8302 051B")));
    Bytes c = Send(Encode(H("002A8680"), m, 0), &sw);
    ASSERT_EQ(0x9000, sw);
    // 97 bytes beyond the message: 65 for C1 and 32 for C3, C2 as long as the message.
    ASSERT_EQ(m.size() + 97, c.size());
    EXPECT_EQ(0x04, c[0]);
    EXPECT_EQ(m, key.DecryptDer(C1C2C3ToDer(c)));
    EXPECT_EQ(0x6700, Sw(Encode(H("002A8680"), Bytes(513, 1), 0))) << "at most 512 bytes";
    // OpenSSL's DER cipher text is turned into 04 || x || y || C2 || C3 for the token.
    Bytes theirs = DerToC1C2C3(key.EncryptDer(m));
    // Decipherment names the private key with 84 02 05 13.
    ASSERT_EQ(0x9000, Sw(H("002281B8 07 8001C0 8402 0513")));
    EXPECT_EQ(m, Send(Encode(H("002A8086"), theirs, 0), &sw));
    EXPECT_EQ(0x9000, sw);
    // The last byte belongs to C3, so the check of C3 fails.
    theirs.back() ^= 1;
    EXPECT_EQ(0x6A80, Sw(Encode(H("002A8086"), theirs, 0))) << "C3 does not match";

    // Generated on the token.
    ASSERT_EQ(0x9000, Sw(H("002201B8 04 8302091B")));
    Bytes generated = Send(H("00460000 02 0100"), &sw);
    ASSERT_EQ(0x9000, sw);
    // 69 bytes: the 4-byte tag and length seen at key 05 and the 65-byte uncompressed point.
    ASSERT_EQ(69u, generated.size());
    EXPECT_EQ(generated, Send(H("80E61B09"), &sw));
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* p = EC_POINT_new(g);
    // The point is read past those four bytes and must lie on the SM2 curve.
    EXPECT_EQ(1, EC_POINT_oct2point(g, p, generated.data() + 4, 65, nullptr));
    EXPECT_EQ(1, EC_POINT_is_on_curve(g, p, nullptr));
    EC_POINT_free(p);
    EC_GROUP_free(g);
}

TEST_F(Family35, KeyUpdatesInBothFormsAndWrongMacsRefused)
{
    // 1024 bits: the public record (139 bytes) in the short form, the private
    // one (333 bytes) in the extended form; 2048 bits: both extended.
    RsaPrivate k1 = NewRsaKey(1024), k2 = NewRsaKey(2048);
    ASSERT_EQ(139u, RsaPublicRecord(k1).size());
    ASSERT_EQ(333u, RsaPrivateRecord(k1).size());
    ASSERT_EQ(269u, RsaPublicRecord(k2).size());
    EXPECT_EQ(0x9000, KeyUpdate(0x2B, 0x02, RsaPublicRecord(k1)));
    EXPECT_EQ(0x9000, KeyUpdate(0x23, 0x02, RsaPrivateRecord(k1)));
    EXPECT_EQ(0x9000, KeyUpdate(0x2B, 0x08, RsaPublicRecord(k2)));
    EXPECT_EQ(0x9000, KeyUpdate(0x23, 0x08, RsaPrivateRecord(k2)));
    EXPECT_EQ(k2.n, ReadRsaPublic(0x08).n);
    EXPECT_EQ(k1.e, ReadRsaPublic(0x02).e);

    // The raw private operation, undone with the public key; without the PIN
    // it waits for 80 5E.
    Bytes block(128, 0x33);
    // A first byte of 01 keeps the block below a 1024-bit modulus, whose first byte is at least
    // 80, so the public operation gives the block back unchanged.
    block[0] = 0x01;
    // Raw private operation with algorithm 80 on key 02, usage 23.
    ASSERT_EQ(0x9000, Sw(H("002281B8 07 800180 8402 0223")));
    EXPECT_EQ(0x6982, Sw(Encode(H("002A8086"), block, 0)));
    EXPECT_EQ(0x6982, Sw(H("805E0000")));
    Login();
    uint16_t sw;
    // After the login 80 5E delivers the result of the command refused before, so the token keeps
    // that input while it waits for the PIN.
    Bytes out = Send(H("805E0000"), &sw);
    EXPECT_EQ(0x9000, sw);
    EXPECT_EQ(block, ModExp(out, k1.e, k1.n));
    EXPECT_EQ(0x6700, Sw(Encode(H("002A8086"), Bytes(127, 1), 0))) << "Lc is the modulus length";
    // The 2048-bit key signs a SHA-256 hash.
    const Bytes data = Str("2048-bit data");
    ASSERT_EQ(0x9000, Sw(H("002241B6 07 8001F2 8402 0823")));
    ASSERT_EQ(0x9000, Sw(Cat({H("002A9081 20"), Digest(EVP_sha256(), data)})));
    // Le 256 for the 2048-bit key's 256-byte signature.
    Bytes sig = Send(Encode(H("002A9E00"), {}, 256), &sw);
    EXPECT_EQ(0x9000, sw);
    EXPECT_TRUE(VerifyRsa({k2.n, k2.e}, EVP_sha256(), data, sig));

    // Wrong MAC, tampered cryptogram, wrong key, replay, no challenge.
    const Bytes rec = RsaPublicRecord(k1);
    Bytes challenge = host_->Challenge();
    // good is built but held back; each sent command below uses up the challenge it was built
    // with.
    Bytes good = KeyUpdateCommand(0x2B, 0x03, rec, KeyMgmtKey(), challenge);
    Bytes bad = good;
    bad.back() ^= 1;
    EXPECT_EQ(0x6988, Sw(bad));
    challenge = host_->Challenge();
    bad = KeyUpdateCommand(0x2B, 0x03, rec, KeyMgmtKey(), challenge);
    // With the 139-byte record in the short form the cryptogram starts at byte 5, so byte 9 is
    // inside it and the MAC no longer matches.
    bad[9] ^= 1;
    EXPECT_EQ(0x6988, Sw(bad));
    EXPECT_EQ(0x6988, KeyUpdate(0x2B, 0x03, rec, FileSystemKey()));
    // good's challenge was used up by the commands before it, so it is refused before its MAC is
    // checked.
    EXPECT_EQ(0x6985, Sw(good)) << "no fresh challenge";
    host_->Challenge();
    // A new challenge makes good's MAC stale: now the MAC check fails.
    EXPECT_EQ(0x6988, Sw(good)) << "replayed after a new challenge";
    EXPECT_EQ(0x6A88, Sw(H("80E62B03"))) << "nothing was written";
    // Records that do not hold together, usages of the first family, ids.
    EXPECT_EQ(0x6A80, KeyUpdate(0x2B, 0x03, Bytes(rec.begin(), rec.end() - 1)));
    EXPECT_EQ(0x6A80, KeyUpdate(0x23, 0x03, Cat({H("0000"), RsaPrivateRecord(k1)})));
    EXPECT_EQ(0x6A86, KeyUpdate(0x2A, 0x03, rec));
    EXPECT_EQ(0x6A88, KeyUpdate(0x2B, 0x0A, rec)) << "key ids 02 to 09";

    // Destruction under the key-management key's MAC.
    EXPECT_EQ(0x6988, Mode1Command(H("84400223"), {}, FileSystemKey()));
    EXPECT_EQ(0x9000, Mode1Command(H("84400223"), {}, KeyMgmtKey()));
    EXPECT_EQ(0x6A83, Mode1Command(H("84400223"), {}, KeyMgmtKey())) << "gone";
    EXPECT_EQ(0x6A86, Mode1Command(H("84400201"), {}, KeyMgmtKey()));
    EXPECT_EQ(0x9000, Sw(H("80E62B02"))) << "the public key stays";
    ASSERT_EQ(0x9000, Sw(H("002281B8 07 800180 8402 0223")));
    // The raw operation on key 02 now finds no private key.
    EXPECT_EQ(0x6A88, Sw(Encode(H("002A8086"), block, 0)));
    EXPECT_EQ(0x6982, Sw(H("80E62302"))) << "private keys are not read";
}

TEST_F(Family35, SymmetricCipherSm3AndProbes)
{
    uint16_t sw;
    EXPECT_EQ(H("00"), Send(H("00520000 01"), &sw));
    EXPECT_EQ(0x6E00, Sw(H("00400000 01")))
        << "SCB2 only: INS 40 is the key destruction of class 84";
    const Bytes key = H("00112233445566778899AABBCCDDEEFF"),
                iv = H("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    const Bytes block = H("000102030405060708090A0B0C0D0E0F");
    // Builds the environment of mode D0 (ECB) or D1 (CBC with its 16-byte initial value) and the
    // 16-byte key, selects encipherment with P1 41 or decipherment with 81, then runs the data.
    auto run = [&](bool encrypt, bool cbc, const Bytes& data) {
        Bytes env = Cat({H("8001"),
                         {static_cast<uint8_t>(cbc ? 0xD1 : 0xD0)},
                         cbc ? Cat({H("8910"), iv}) : Bytes(),
                         H("8A10"),
                         key});
        EXPECT_EQ(0x9000, Sw(Encode({0x00, 0x22, static_cast<uint8_t>(encrypt ? 0x41 : 0x81), 0xB8},
                                    env, 0)));
        Bytes out = Send(Encode(encrypt ? H("002A8680") : H("002A8086"), data, 0), &sw);
        EXPECT_EQ(0x9000, sw);
        return out;
    };
    const Bytes two = Cat({block, block});
    Bytes ecb = run(true, false, two);
    ASSERT_EQ(32u, ecb.size());
    // In ECB the two equal plaintext blocks give two equal cipher blocks.
    EXPECT_EQ(Bytes(ecb.begin(), ecb.begin() + 16), Bytes(ecb.begin() + 16, ecb.end()));
    EXPECT_EQ(two, run(false, false, ecb));
    // CBC from the environment's initial value: C1 = E(P1 ^ IV), C2 = E(P2 ^ C1).
    Bytes cbc = run(true, true, two);
    // CBC is checked by chaining ECB by hand: P1 XOR IV, then P2 XOR C1, each enciphered alone.
    Bytes x1 = block, x2 = block;
    for (int i = 0; i < 16; ++i)
        x1[i] ^= iv[i];
    Bytes c1 = run(true, false, x1);
    EXPECT_EQ(c1, Bytes(cbc.begin(), cbc.begin() + 16));
    for (int i = 0; i < 16; ++i)
        x2[i] ^= c1[i];
    EXPECT_EQ(run(true, false, x2), Bytes(cbc.begin() + 16, cbc.end()));
    EXPECT_EQ(two, run(false, true, cbc));
    // One extra byte after the environment's parts is refused.
    EXPECT_EQ(0x6A80,
              Sw(Encode(H("002241B8"), Cat({H("8001D1 8A10"), key, H("8910"), iv, H("00")}), 0)));
    EXPECT_EQ(0x6A80, Sw(Encode(H("002241B8"), Cat({H("8001D1 8A10"), key}), 0)))
        << "CBC needs its initial value";

    // The first family's SCB2 stand-in gives the same cipher text.
    daemon_.Plug({}, "15");
    for (struct usb_device* d : ScanTokens()) {
        // Only the first family's token is asked; the family-35 token is skipped by its product
        // id.
        if (d->descriptor.idProduct != zr_settings::kUsbPid7100)
            continue;
        Host first(d);
        // The first family's command takes the key followed by the data and must give the ECB
        // cipher text seen above.
        EXPECT_EQ(ecb, first.Send(Encode(H("0042FD02"), Cat({key, two}), 0), &sw));
    }

    // SM3 in pieces of 512 bytes under one environment.
    Bytes data(1100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 31);
    EXPECT_EQ(0x6985, Sw(Encode(H("102D8386"), Bytes(4, 1), 0))) << "no SM3 environment";
    ASSERT_EQ(0x9000, Sw(H("002201AA 03 800152")));
    for (size_t off = 0; off < data.size(); off += 512) {
        Bytes piece(data.begin() + static_cast<long>(off),
                    data.begin() + static_cast<long>(std::min(data.size(), off + 512)));
        // 1100 bytes go in pieces of 512, 512 and 76, all with CLA 10; the final 2A 90 80 ends the
        // hash.
        ASSERT_EQ(0x9000, Sw(Encode(H("102D8386"), piece, 0)));
    }
    Bytes answer;
    // Exchange gives the raw answer with its status bytes, hence the 34 bytes below.
    ASSERT_TRUE(host_->Exchange(H("002A9080 000000"), &answer));
    EXPECT_EQ(Cat({Digest(EVP_sm3(), data), H("9000")}), answer) << "34 bytes: digest and 9000";
    ASSERT_TRUE(host_->Exchange(H("002A9080 000000"), &answer));
    EXPECT_EQ(H("6985"), answer) << "the environment was used up";
}

TEST_F(Family35, IdentityAndSettings)
{
    uint16_t sw;
    const Bytes oem = Setting(zr_settings::kOemId, 4);
    EXPECT_EQ(oem, Send(H("80FC0200 04"), &sw)) << "Le 4: the OEM identifier";
    Bytes info = Send(H("80FC0200 20"), &sw);
    // 32 bytes: the 4-byte OEM id, the 8 serial bytes, four zero bytes and the 16 characters of
    // the serial's hex.
    EXPECT_EQ(Cat({oem, H(id_), H("00000000"), Str(id_)}), info);
    // Le 21 asks one byte too many; 6C20 gives the right length back, as 6C08 does for the 8-byte
    // serial.
    EXPECT_EQ(0x6C20, Sw(H("80FC0200 21")));
    EXPECT_EQ(0x6C08, Sw(H("80EA0000 04")));
    EXPECT_EQ(5u, Send(H("80EA0002 00"), &sw).size());
    EXPECT_EQ(0x9000, Sw(H("80FFFFFF FF")));
    EXPECT_EQ(0x9000, Sw(H("80FC1900 01 04")));
    EXPECT_EQ(0x6A80, Sw(H("80FC1900 01 03")));
    EXPECT_EQ(0x9000, Sw(H("80560500")));
    EXPECT_EQ(0x6A86, Sw(H("80560000")));
    EXPECT_EQ(0x9000, Sw(H("80524D6B 05 0102 02 AABB")));
    EXPECT_EQ(0x6A86, Sw(H("80FC0900 00"))) << "no algorithm list on this family";
    EXPECT_EQ(0x6D00, Sw(H("80FE0000 02 3F00 80"))) << "not the first family's channel";
    EXPECT_EQ(0x6D00, Sw(H("00770000")));
    EXPECT_EQ(0x6E00, Sw(H("80840000 08")));

    // Model b, and a token plugged with another OEM identifier.
    std::string other = daemon_.Plug({"--product", "b", "--oem", "01020304"}, "35");
    for (struct usb_device* d : ScanTokens()) {
        Host h(d);
        h.OpenChannel35();
        Bytes serial = h.Send(H("80EA0000 08"), &sw);
        const bool isOther = serial == H(other);
        EXPECT_EQ(isOther ? zr_settings::kUsbPidK5KKPWD_B : zr_settings::kUsbPidK5KKPWD_A,
                  d->descriptor.idProduct);
        EXPECT_EQ(isOther ? H("01020304") : oem, h.Send(H("80FC0200 04"), &sw));
    }
}

TEST_F(Family35, FormatBuildsWhatAnInitialisedPlugHas)
{
    // The index file of a token plugged as initialised.
    ASSERT_EQ(0x9000, Sw(H("00A40000 02 A001")));
    uint16_t sw;
    // Reads 474 bytes of the index file A001 for comparison with the formatted token.
    Bytes plugged = Send(Encode(H("80B00000"), {}, 474), &sw);
    ASSERT_EQ(0x9000, sw);
    EXPECT_EQ(Str("VIVO"), Bytes(plugged.begin(), plugged.begin() + 4));
    EXPECT_EQ(Str("Carvellon5300   "), Bytes(plugged.begin() + 42, plugged.begin() + 58));
    EXPECT_EQ(8, plugged[96]) << "key pairs 02 to 09";

    // A blank token: no file system and no user PIN until the format.
    const std::string blank = daemon_.Plug({"--blank"}, "35");
    std::unique_ptr<Host> owned;
    // The blank token is found by its serial, read in clear before any channel is opened.
    for (struct usb_device* d : ScanTokens()) {
        auto h = std::make_unique<Host>(d);
        if (h->Send(H("80EA0000 08"), &sw) == H(blank))
            owned = std::move(h);
    }
    ASSERT_TRUE(owned);
    host_ = std::move(owned);  // the fixture's helpers talk to the blank token now
    id_ = blank;
    host_->OpenChannel35();
    EXPECT_EQ(0x6A82, Sw(H("00A40000 02 3F00")));
    // 6A88 where a plugged token returns its count: no user PIN exists yet.
    EXPECT_EQ(0x6A88, Sw(H("80FC0400 02 110B 01")));
    EXPECT_EQ(0xAA, Counter(0x12)) << "the SO PIN comes with the token";

    // The driver's format: application name, 11, the user PIN; refused, then
    // confirmed by the holder.
    const Bytes secret = Cat({AppName(), {0x11, 0x06}, Str("135790")});
    Button({"refuse"});
    ASSERT_EQ(0x9001, PinCommand(H("843E0000"), secret));
    EXPECT_EQ(kRefused, Decision(2));
    EXPECT_EQ(0x6A82, Sw(H("00A40000 02 3F00"))) << "still blank";
    // PIN id 12 in place of 11 is refused.
    EXPECT_EQ(0x6A80, PinCommand(H("843E0000"), Cat({AppName(), {0x12, 0x06}, Str("135790")})));
    Button({"confirm"});
    ASSERT_EQ(0x9001, PinCommand(H("843E0000"), secret));
    EXPECT_EQ(kConfirmed, Decision(2));

    // The rest of the driver's low-level initialisation: the token
    // information's serial into the index header.
    EXPECT_EQ(0x9000, Sw(H("00A40000 02 3F00")));
    EXPECT_EQ(0x9000, Sw(Cat({H("00A40400 10"), AppName()})));
    EXPECT_EQ(0x9000, Sw(H("80E62F01")));
    EXPECT_EQ(0x9000, Sw(H("00A40000 02 A001")));
    Bytes info = Send(H("80FC0200 20"), &sw);
    ASSERT_EQ(32u, info.size());
    // Writes the info's last 16 bytes, the serial as text, at offset 3A (58) of the index file.
    EXPECT_EQ(0x9000, Sw(Cat({H("80D6003A 10"), Bytes(info.begin() + 16, info.end())})));
    Bytes formatted = Send(Encode(H("80B00000"), {}, 474), &sw);
    ASSERT_EQ(0x9000, sw);
    // The serial's 16 bytes are copied over so the comparison covers everything else in the
    // header.
    std::copy(plugged.begin() + 58, plugged.begin() + 74, formatted.begin() + 58);
    EXPECT_EQ(Hex(plugged), Hex(formatted)) << "the same header but for the serial number";
    ASSERT_EQ(0x9000, Sw(H("00A40000 02 A003")));
    EXPECT_EQ(0x6982, Sw(H("80B00000 10"))) << "the private file needs the PIN";
    EXPECT_EQ(0x9000, Verify("135790"));
    EXPECT_EQ(0x9000, Sw(H("80B00000 10")));
    EXPECT_EQ(0x9000, Sw(H("00A40000 02 2001")));

    // Erase under the installation key's MAC leaves it blank again.
    EXPECT_EQ(0x6988, Mode1Command(H("84EE0000"), H("3F00"), KeyMgmtKey()));
    // The erase of 3F00 takes only the installation key's MAC.
    EXPECT_EQ(0x9000, Mode1Command(H("84EE0000"), H("3F00"), InstallKey()));
    EXPECT_EQ(0x6A82, Sw(H("00A40000 02 3F00")));
    // After the erase no user PIN exists, as on the blank token.
    EXPECT_EQ(0x6A88, Verify("135790"));
}

TEST_F(Family35, StateSurvivesUnplugAndRestart)
{
    Login();
    ASSERT_EQ(0x9000, GenerateRsa(0x06, 1024));
    const Bytes modulus = ReadRsaPublic(0x06).n;
    ASSERT_EQ(0x9001, Change(kUserPin, "565656"));
    ASSERT_EQ(kConfirmed, Decision(3));
    ASSERT_EQ(0x63C9, Verify("000000"));
    ASSERT_EQ(0x9000, Sw(H("00A40000 02 A002")));
    const Bytes pattern = H("0102030405060708090A");
    // Writes the pattern at offset 01 00 of file A002, read back after each plug-in.
    ASSERT_EQ(0x9000, Sw(Cat({H("80D60100 0A"), pattern})));
    // A never setting left in place must not survive the unplug or restart: the Change below is
    // decided within three polls.
    Button({"never"});

    // Checks that the counter, the file, the key and the changed PIN outlive the plug-in while the
    // PIN's verified state does not.
    auto expectKept = [&](const char* when) {
        SCOPED_TRACE(when);
        Connect();
        uint16_t sw;
        EXPECT_EQ(0xA9, Counter(0x11)) << "one try used";
        ASSERT_EQ(0x9000, Sw(H("00A40000 02 A002")));
        EXPECT_EQ(pattern, Send(H("80B00100 0A"), &sw));
        EXPECT_EQ(modulus, ReadRsaPublic(0x06).n);
        EXPECT_EQ(0x9000, Sw(H("002241B6 07 800112 8402 0623")));
        EXPECT_EQ(0x9000, Sw(Cat({H("002A9081 14"), Bytes(20, 7)})));
        EXPECT_EQ(0x6982, Sw(H("002A9E00 80"))) << "the PIN is not verified after a plug-in";
        // The holder is back to the default: confirm after one poll.
        EXPECT_EQ(0x9001, Change("565656", "565656"));
        EXPECT_EQ(kConfirmed, Decision(3));
        EXPECT_EQ(0x9000, Verify("565656"));
        // The right PIN above restored the count; this wrong try brings it back to A9, as the
        // second call's first check expects.
        ASSERT_EQ(0x63C9, Verify("000000"));
    };
    ASSERT_EQ(0, daemon_.Ctl({"unplug", id_}));
    EXPECT_EQ(id_, daemon_.Plug({"--serial", id_}, "35"));
    expectKept("after unplug");
    // host_ is dropped before the daemon stops; Connect builds a new one after the restart.
    host_.reset();
    daemon_.Stop();
    daemon_.Start();
    expectKept("after a restart");
    ASSERT_EQ(0, daemon_.Ctl({"unplug", id_}));
    // The serial belongs to a family-35 token, so a plug under family 15, or under another product
    // of family 35, is refused with 1.
    EXPECT_EQ(1, daemon_.Ctl({"plug", "--family", "15", "--serial", id_})) << "of family 35";
    EXPECT_EQ(1, daemon_.Ctl({"plug", "--family", "35", "--serial", id_, "--product", "b"}))
        << "exists";
}

TEST_F(Family35, ButtonControlRefusesWhatItCannotDo)
{
    const std::string first = daemon_.Plug();
    // Exit code 1 refuses a request on a token, 2 refuses the arguments themselves.
    EXPECT_EQ(1, daemon_.Ctl({"button", first, "confirm"})) << "the first family has no button";
    EXPECT_EQ(1, daemon_.Ctl({"button", "0000000000000000", "confirm"}));
    EXPECT_EQ(2, daemon_.Ctl({"button", id_, "press"}));
    // never takes no --after; a non-numeric count and an unknown option are rejected as arguments.
    EXPECT_EQ(2, daemon_.Ctl({"button", id_, "never", "--after", "2"}));
    EXPECT_EQ(2, daemon_.Ctl({"button", id_, "confirm", "--after", "x"}));
    EXPECT_EQ(2, daemon_.Ctl({"button", id_, "confirm", "--count", "1"}));
    // --after 0 is accepted.
    EXPECT_EQ(0, daemon_.Ctl({"button", id_, "fail", "--after", "0"}));
    // A blank token cannot be given a user PIN, since it has none until the format.
    EXPECT_EQ(2, daemon_.Ctl({"plug", "--family", "35", "--blank", "--user-pin", "1234"}));
    EXPECT_EQ(1, daemon_.Ctl({"plug", "--family", "35", "--user-pin", "12"}))
        << "PINs of 4 to 16 characters";
}
