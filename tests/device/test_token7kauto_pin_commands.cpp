// The first driver's PIN commands as APDUs: the status words of an
// authentication as PIN flags and results, the PIN key records of a rewrite,
// which PIN key a change or reload rewrites, the tries left and the PIN
// encryption under the token's public key (checked with OpenSSL).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "scripted_token7kauto.h"
#include "zr_build_settings.h"

using oracle::Bytes;
using oracle::Cat;
using oracle::H;
using oracle::TokenPin;
using scripted::Answer;
using scripted::P;
using scripted::ScriptedToken;

namespace {

const std::string kPin = "12345678";
const std::string kNewPin = "a-new-pin";

// PIN flags, spelt out.
const CK_FLAGS U_LOW = 0x10000, U_FINAL = 0x20000, U_LOCK = 0x40000;
// Each SO flag is the matching user flag shifted left four bits, so a user/SO pair differs only in
// that nibble.
const CK_FLAGS S_LOW = 0x100000, S_FINAL = 0x200000, S_LOCK = 0x400000;
// Used as a starting state, to show which flags a status word clears and which it leaves.
const CK_FLAGS ALL = U_LOW | U_FINAL | U_LOCK | S_LOW | S_FINAL | S_LOCK;

TEST(Token7KAutoPinCommands, UserVerificationSendsTheChallengeCommandUnderTheTokenPin)
{
    ScriptedToken token;
    uint16_t sw = 0;
    ASSERT_EQ(token.VerifyPIN(1, CKU_USER, P(kPin), kPin.size(), &sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    ASSERT_EQ(token.sent.size(), 1u);
    const auto& s = token.sent[0];
    // User verification is 00 82 with P2 00, no data and no answer. The SO form differs only in P2
    // 01.
    EXPECT_EQ(s.Header(), "00820000");
    EXPECT_EQ(s.lc, 0u);
    EXPECT_EQ(s.le, 0u);
    EXPECT_EQ(s.mode, 3u) << "the challenge enciphered under the key";
    EXPECT_EQ(s.key, TokenPin(kPin));
    EXPECT_EQ(token.CachedPin(), TokenPin(kPin)) << "the token PIN, never the PIN itself";

    // With the derive flag clear the bytes are the key itself.
    ScriptedToken raw;
    const Bytes key = H("00112233445566778899AABBCCDDEEFF");
    // With the derive flag 0 the caller passes 16 raw bytes, and they go out unchanged as the MAC
    // key.
    ASSERT_EQ(raw.VerifyPIN(0, CKU_USER, key.data(), key.size(), &sw), CKR_OK);
    EXPECT_EQ(raw.sent[0].key, key);

    ScriptedToken so;
    sw = 0x1234;
    ASSERT_EQ(so.VerifyPIN(1, CKU_SO, P(kPin), kPin.size(), &sw), CKR_OK);
    EXPECT_EQ(so.sent[0].Header(), "00820001");
    EXPECT_EQ(so.sent[0].key, TokenPin(kPin));
    EXPECT_EQ(sw, 0x1234) << "the SO verification reports no status word";
    EXPECT_EQ(so.CachedPin(), Bytes(16, 0)) << "nothing cached for the SO";
}

TEST(Token7KAutoPinCommands, StatusWordsToFlagsAndResults)
{
    // Worked example: 0x63C1 for the user, starting from all flags, gives ALL & ~U_LOCK. Low and
    // final are set, lock is cleared, and every SO flag is kept. 63C0 and 6983 both set lock and
    // clear low and final, but only 6983 returns CKR_PIN_LOCKED. 63C2 and 63CF set low alone.
    const struct {
        uint16_t sw;
        CK_RV rv;
        CK_FLAGS userFromNone, userFromAll, soFromNone, soFromAll;
    } cases[] = {
        {0x6983, CKR_PIN_LOCKED, U_LOCK, ALL & ~(U_LOW | U_FINAL), S_LOCK,
         ALL & ~(S_LOW | S_FINAL)},
        {0x63C0, CKR_PIN_INCORRECT, U_LOCK, ALL & ~(U_LOW | U_FINAL), S_LOCK,
         ALL & ~(S_LOW | S_FINAL)},
        {0x63C1, CKR_PIN_INCORRECT, U_LOW | U_FINAL, ALL & ~U_LOCK, S_LOW | S_FINAL, ALL & ~S_LOCK},
        {0x63C2, CKR_PIN_INCORRECT, U_LOW, ALL & ~(U_LOCK | U_FINAL), S_LOW,
         ALL & ~(S_LOCK | S_FINAL)},
        {0x63CF, CKR_PIN_INCORRECT, U_LOW, ALL & ~(U_LOCK | U_FINAL), S_LOW,
         ALL & ~(S_LOCK | S_FINAL)},
        {0x9000, CKR_OK, 0, ALL & ~(U_LOW | U_FINAL | U_LOCK), 0,
         ALL & ~(S_LOW | S_FINAL | S_LOCK)},
        // Anything but the PIN's own words is the device's failure, never a
        // wrong PIN: a refused command, a lost exchange.
        {0x6985, CKR_DEVICE_ERROR, 0, ALL, 0, ALL},
        {0x6F87, CKR_TOKEN_STATUS_6F87, 0, ALL, 0, ALL},
        {CTokenBase::kSwExchangeFailed, CKR_DEVICE_ERROR, 0, ALL, 0, ALL},
        {CTokenBase::kSwAnswerTooLong, CKR_DEVICE_ERROR, 0, ALL, 0, ALL},
        {CTokenBase::kSwNoSecureForm, CKR_DEVICE_ERROR, 0, ALL, 0, ALL},
    };
    // Each status word runs four times: as user or SO, starting from no flags or from all six. In
    // every row, only the verified type's three flags can change.
    for (const auto& c : cases) {
        for (int so = 0; so < 2; ++so) {
            for (int fromAll = 0; fromAll < 2; ++fromAll) {
                ScriptedToken token;
                // Sets the starting flags directly, without a verification.
                token.SetFlags(fromAll ? ALL : 0);
                token.answers.push_back({c.sw, {}});
                uint16_t sw = 0;
                CK_RV rv = token.VerifyPIN(1, so ? CKU_SO : CKU_USER, P(kPin), kPin.size(), &sw);
                EXPECT_EQ(rv, c.rv) << std::hex << c.sw;
                CK_FLAGS want = so ? (fromAll ? c.soFromAll : c.soFromNone)
                                   : (fromAll ? c.userFromAll : c.userFromNone);
                EXPECT_EQ(token.GetTokenFlags(), want)
                    << std::hex << c.sw << (so ? " SO" : " user") << (fromAll ? " from all" : "");
                if (!so) {
                    EXPECT_EQ(sw, c.sw);
                }
            }
        }
    }
}

// The key update of a PIN key: 84 F4 09 id with counter, 00, token PIN,
// under the key-management key in mode 2.
void ExpectPinKeyUpdate(const scripted::Sent& s, CK_BYTE keyId, CK_BYTE counter,
                        const std::string& pin)
{
    // Eight hex characters plus the terminating zero.
    char header[9];
    snprintf(header, sizeof header, "84F409%02X", keyId);
    EXPECT_EQ(s.Header(), header);
    EXPECT_EQ(s.data, Cat({Bytes{counter, 0x00}, TokenPin(pin)}));
    EXPECT_EQ(s.mode, 2u);
    EXPECT_EQ(s.key, Bytes(zr_settings::kKeyMgmtKey,
                           zr_settings::kKeyMgmtKey + sizeof zr_settings::kKeyMgmtKey));
}

TEST(Token7KAutoPinCommands, ReloadReadsTheCounterAndWritesAFullOne)
{
    ScriptedToken token;
    int user = 1;
    // The counter 0x53 comes back and 0x55 is written: the low nibble takes the value of the high
    // one. Likewise 0xA0 becomes 0xAA below. TriesLeft reads the low nibble as the tries left, so
    // the rewrite restores full tries.
    token.answers = {{0x9000, {0x53}}, {0x9000, {}}};
    ASSERT_EQ(token.ReloadPin(P(kNewPin), kNewPin.size(), &user), CKR_OK);
    ASSERT_EQ(token.sent.size(), 2u);
    // 80 FC 05 reads the counter of the key named in P2; 00 here because *user is 1.
    EXPECT_EQ(token.sent[0].Header(), "80FC0500");
    EXPECT_EQ(token.sent[0].le, 1u);
    EXPECT_EQ(token.sent[0].mode, 0u);
    ExpectPinKeyUpdate(token.sent[1], 0x00, 0x55, kNewPin);

    token.sent.clear();
    token.answers = {{0x9000, {0xA0}}, {0x9000, {}}};
    // With a null user pointer, SO key 01 is read and rewritten.
    ASSERT_EQ(token.ReloadPin(P(kNewPin), kNewPin.size(), nullptr), CKR_OK);
    EXPECT_EQ(token.sent[0].Header(), "80FC0501");
    ExpectPinKeyUpdate(token.sent[1], 0x01, 0xAA, kNewPin);

    // Each case stops at the command that failed. A refused counter read, or an answer without
    // exactly one byte, stops before the rewrite.
    const struct {
        std::vector<Answer> answers;
        CK_RV rv;
        size_t commands;
    } cases[] = {
        {{{0x6A88, {0x53}}}, CKR_DEVICE_ERROR, 1},
        {{{0x9000, {}}}, CKR_DEVICE_ERROR, 1},  // exactly one counter byte
        {{{0x9000, {0x53}}, {0x6988, {}}}, CKR_DEVICE_ERROR, 2},
        {{{0x9000, {0x53}}, {0x6F87, {}}}, CKR_TOKEN_STATUS_6F87, 2},
    };
    for (const auto& c : cases) {
        ScriptedToken t;
        t.answers.assign(c.answers.begin(), c.answers.end());
        EXPECT_EQ(t.ReloadPin(P(kNewPin), kNewPin.size(), &user), c.rv);
        EXPECT_EQ(t.sent.size(), c.commands);
    }
    ScriptedToken none;
    // A null PIN is refused before anything is sent.
    EXPECT_EQ(none.ReloadPin(nullptr, 4, &user), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(none.sent.empty());
}

TEST(Token7KAutoPinCommands, UserChangeAuthenticatesThenRewrites)
{
    ScriptedToken token;
    // Starting from U_LOW | U_FINAL | S_LOCK, success leaves only S_LOCK: the user's flags clear
    // and the SO's are untouched.
    token.SetFlags(U_LOW | U_FINAL | S_LOCK);
    // The answers go to the verification, the counter read and the rewrite. 0x33 is already full,
    // so it is written back as it is.
    token.answers = {{0x9000, {}}, {0x9000, {0x33}}, {0x9000, {}}};
    // Through the driver interface, as the engine and the SKF layer call it.
    CTokenBase* base = &token;
    uint16_t sw = 0;
    ASSERT_EQ(base->ChangePIN(CKU_USER, P(kPin), kPin.size(), P(kNewPin), kNewPin.size(), &sw),
              CKR_OK);
    ASSERT_EQ(token.sent.size(), 3u);
    EXPECT_EQ(token.sent[0].Header(), "00820000");
    EXPECT_EQ(token.sent[0].key, TokenPin(kPin));
    EXPECT_EQ(token.sent[1].Header(), "80FC0500");
    ExpectPinKeyUpdate(token.sent[2], 0x00, 0x33, kNewPin);
    EXPECT_EQ(token.GetTokenFlags(), S_LOCK);
    EXPECT_EQ(token.CachedPin(), TokenPin(kNewPin));

    const struct {
        uint16_t sw;
        CK_RV rv;
        CK_FLAGS flags;
    } refused[] = {
        {0x63C4, CKR_PIN_INCORRECT, U_LOW},
        {0x63C1, CKR_PIN_INCORRECT, U_LOW | U_FINAL},
        {0x6983, CKR_PIN_LOCKED, U_LOCK},
        {0x6A80, CKR_DEVICE_ERROR, 0},
        {CTokenBase::kSwExchangeFailed, CKR_DEVICE_ERROR, 0},
    };
    // Flags start at zero, so they show exactly what the verification's status word set. Only one
    // command is sent before the change ends.
    for (const auto& c : refused) {
        ScriptedToken t;
        t.answers = {{c.sw, {}}};
        EXPECT_EQ(t.ChangePIN(CKU_USER, P(kPin), kPin.size(), P(kNewPin), kNewPin.size()), c.rv);
        EXPECT_EQ(t.sent.size(), 1u) << "nothing rewritten";
        EXPECT_EQ(t.GetTokenFlags(), c.flags);
    }

    // A failed rewrite is the result, and the flags stay.
    ScriptedToken failing;
    failing.SetFlags(U_LOW);
    // The verification answers 9000, which on its own clears U_LOW, yet after the failed rewrite
    // the flags still hold U_LOW.
    failing.answers = {{0x9000, {}}, {0x9000, {0x33}}, {0x6988, {}}};
    EXPECT_EQ(failing.ChangePIN(CKU_USER, P(kPin), kPin.size(), P(kNewPin), kNewPin.size()),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(failing.GetTokenFlags(), U_LOW);
}

TEST(Token7KAutoPinCommands, SoChangeRewritesTheSoKeyOnceThenReloadTakesTheUserKey)
{
    ScriptedToken token;
    token.SetFlags(S_LOW | U_LOW);
    // The SO key's counter 0xAA is already full and is written back unchanged.
    token.answers = {{0x9000, {}}, {0x9000, {0xAA}}, {0x9000, {}}};
    ASSERT_EQ(token.ChangePIN(CKU_SO, P(kPin), kPin.size(), P(kNewPin), kNewPin.size()), CKR_OK);
    ASSERT_EQ(token.sent.size(), 3u);
    EXPECT_EQ(token.sent[0].Header(), "00820001");
    EXPECT_EQ(token.sent[1].Header(), "80FC0501");
    ExpectPinKeyUpdate(token.sent[2], 0x01, 0xAA, kNewPin);
    // The SO verification cleared S_LOW; U_LOW stayed.
    EXPECT_EQ(token.GetTokenFlags(), U_LOW);
    // After an SO change, too, the cache holds the new PIN's token PIN.
    EXPECT_EQ(token.CachedPin(), TokenPin(kNewPin));

    // The same token, after the SO change, now reloads user key 00.
    token.sent.clear();
    token.answers = {{0x9000, {0x55}}, {0x9000, {}}};
    ASSERT_EQ(token.ReloadUserPin(nullptr, P(kPin), kPin.size()), CKR_OK);
    ExpectPinKeyUpdate(token.sent[1], 0x00, 0x55, kPin);

    // A refused SO change leaves the user's key for the next reload.
    ScriptedToken refused;
    // 63C3, starting from no flags, sets only S_LOW.
    refused.answers = {{0x63C3, {}}};
    EXPECT_EQ(refused.ChangePIN(CKU_SO, P(kPin), kPin.size(), P(kNewPin), kNewPin.size()),
              CKR_PIN_INCORRECT);
    EXPECT_EQ(refused.GetTokenFlags(), S_LOW);
    refused.sent.clear();
    refused.answers = {{0x9000, {0x55}}, {0x9000, {}}};
    ASSERT_EQ(refused.ReloadUserPin(nullptr, P(kPin), kPin.size()), CKR_OK);
    EXPECT_EQ(refused.sent[0].Header(), "80FC0500");
    ExpectPinKeyUpdate(refused.sent[1], 0x00, 0x55, kPin);
}

TEST(Token7KAutoPinCommands, UnblockNeedsTheSoPin)
{
    ScriptedToken token;
    token.SetFlags(U_LOCK | S_LOW);
    token.answers = {{0x9000, {}}, {0x9000, {0xAA}}, {0x9000, {}}};
    CTokenBase* base = &token;
    // Takes the SO PIN, then the new user PIN. It verifies as SO (P2 01) with the first, then
    // reads and rewrites user key 00 with the second.
    ASSERT_EQ(base->_ReloadUserPin(P(kPin), kPin.size(), P(kNewPin), kNewPin.size()), CKR_OK);
    ASSERT_EQ(token.sent.size(), 3u);
    EXPECT_EQ(token.sent[0].Header(), "00820001");
    EXPECT_EQ(token.sent[0].key, TokenPin(kPin));
    EXPECT_EQ(token.sent[1].Header(), "80FC0500");
    ExpectPinKeyUpdate(token.sent[2], 0x00, 0xAA, kNewPin);
    // Both starting flags are gone: S_LOW through the SO verification, and U_LOCK after the user
    // key's rewrite.
    EXPECT_EQ(token.GetTokenFlags(), 0u);

    ScriptedToken wrong;
    wrong.answers = {{0x63C2, {}}};
    EXPECT_EQ(wrong._ReloadUserPin(P(kPin), kPin.size(), P(kNewPin), kNewPin.size()),
              CKR_PIN_INCORRECT);
    EXPECT_EQ(wrong.sent.size(), 1u) << "no key written without the SO PIN";
    ScriptedToken locked;
    locked.answers = {{0x6983, {}}};
    EXPECT_EQ(locked._ReloadUserPin(P(kPin), kPin.size(), P(kNewPin), kNewPin.size()),
              CKR_PIN_LOCKED);
    // A locked SO PIN also stops after the verification.
    EXPECT_EQ(locked.sent.size(), 1u);
}

TEST(Token7KAutoPinCommands, TriesLeft)
{
    // The tries left are the low nibble of the single counter byte: 0x6A gives 10, 0xA3 gives 3,
    // 0x50 gives 0. CKU_CONTEXT_SPECIFIC reads P2 00, as the user does. An empty answer still
    // succeeds with 0. An error status returns CKR_GENERAL_ERROR and leaves count at its preset
    // 99.
    const struct {
        CK_USER_TYPE type;
        const char* header;
        Answer answer;
        CK_RV rv;
        CK_ULONG count;
    } cases[] = {
        {CKU_USER, "80FC0400", {0x9000, {0x6A}}, CKR_OK, 10},
        {CKU_SO, "80FC0401", {0x9000, {0xA3}}, CKR_OK, 3},
        {CKU_CONTEXT_SPECIFIC, "80FC0400", {0x9000, {0x50}}, CKR_OK, 0},
        {CKU_USER, "80FC0400", {0x9000, {}}, CKR_OK, 0},
        {CKU_USER, "80FC0400", {0x6A88, {0x6A}}, CKR_GENERAL_ERROR, 99},
        {CKU_SO, "80FC0401", {CTokenBase::kSwExchangeFailed, {}}, CKR_GENERAL_ERROR, 99},
    };
    for (const auto& c : cases) {
        ScriptedToken token;
        token.answers.push_back(c.answer);
        CK_ULONG count = 99;
        EXPECT_EQ(token.GetPinRetryTime(c.type, &count), c.rv);
        EXPECT_EQ(count, c.count);
        ASSERT_EQ(token.sent.size(), 1u);
        EXPECT_EQ(token.sent[0].Header(), c.header);
        EXPECT_EQ(token.sent[0].le, 1u);
        EXPECT_EQ(token.sent[0].room, 1u);
    }
}

// An RSA-1024 key made with OpenSSL and its modulus and exponent big-endian.
struct OracleKey {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    Bytes n, e;

    OracleKey()
    {
        // RSA-1024; the modulus is expected to come out at 128 bytes, which the encryption test
        // asserts.
        key.reset(EVP_RSA_gen(1024));
        // Each BIGNUM from EVP_PKEY_get_bn_param is freed after its big-endian bytes are copied.
        // bn is reset to null so the second call fills a fresh one.
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &bn);
        n.resize(BN_num_bytes(bn));
        BN_bn2bin(bn, n.data());
        BN_free(bn);
        bn = nullptr;
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &bn);
        e.resize(BN_num_bytes(bn));
        BN_bn2bin(bn, e.data());
        BN_free(bn);
    }

    // The raw private operation.
    Bytes Open(const Bytes& c) const
    {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
        // Raw RSA with no padding returns the whole block the token enciphered, padding included.
        // out holds 128 bytes, enough for a 1024-bit key.
        EVP_PKEY_decrypt_init(ctx.get());
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
        Bytes out(128);
        size_t len = out.size();
        EVP_PKEY_decrypt(ctx.get(), out.data(), &len, c.data(), c.size());
        out.resize(len);
        return out;
    }

    // The token's answer: 00 e, the exponent, two bytes, the modulus length
    // big-endian, the modulus; both numbers least significant byte first.
    Bytes Answer() const
    {
        Bytes le(e.rbegin(), e.rend()), ln(n.rbegin(), n.rend());
        // The exponent length takes one byte, so e must be shorter than 256 bytes.
        return Cat({Bytes{0x00, static_cast<uint8_t>(e.size())}, le, Bytes{0x01, 0x02},
                    Bytes{static_cast<uint8_t>(n.size() >> 8), static_cast<uint8_t>(n.size())},
                    ln});
    }
};

TEST(Token7KAutoPinCommands, PinEncryptionUnderTheTokensKey)
{
    OracleKey rsa;
    ASSERT_EQ(rsa.n.size(), 128u);
    const Bytes challenge = H("0102040810204080");
    const std::string pin = "pin-of-11ch";

    ScriptedToken token;
    // The public-key answer, then the 8-byte challenge.
    token.answers = {{0x9000, rsa.Answer()}, {0x9000, challenge}};
    Bytes out(130, 0);
    CK_ULONG outLen = out.size();
    // out has room for 130 bytes, but exactly 128 are produced.
    ASSERT_EQ(token.PelwinPwd(P(pin), pin.size(), out.data(), &outLen), CKR_OK);
    EXPECT_EQ(outLen, 128u);
    ASSERT_EQ(token.sent.size(), 2u);
    // 80 E6 2F 01 reads the public key with no fixed Le and room for 300 bytes. 00 84 then asks
    // for an 8-byte challenge.
    EXPECT_EQ(token.sent[0].Header(), "80E62F01");
    EXPECT_EQ(token.sent[0].le, 0u);
    EXPECT_EQ(token.sent[0].room, 300u);
    EXPECT_EQ(token.sent[1].Header(), "00840000");
    EXPECT_EQ(token.sent[1].le, 8u);

    // Worked example for the 11-byte PIN: 00 01, then 128 - 3 - 11 = 114 bytes of FF, then 00,
    // then 11 bytes where PIN byte i is XORed with challenge byte i mod 8, so PIN bytes 8 to 10
    // reuse challenge bytes 0 to 2. In all, 2 + 114 + 1 + 11 = 128.
    Bytes block = Cat({Bytes{0x00, 0x01}, Bytes(128 - 3 - pin.size(), 0xFF), Bytes{0x00}});
    for (size_t i = 0; i < pin.size(); ++i)
        block.push_back(static_cast<uint8_t>(pin[i]) ^ challenge[i % 8]);
    EXPECT_EQ(rsa.Open(Bytes(out.begin(), out.begin() + 128)), block);

    Bytes small(127);
    outLen = small.size();
    // A 127-byte buffer gets CKR_BUFFER_TOO_SMALL, and outLen is set to the 128 needed.
    EXPECT_EQ(token.PelwinPwd(P(pin), pin.size(), small.data(), &outLen), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, 128u);
}

TEST(Token7KAutoPinCommands, PinEncryptionFailures)
{
    OracleKey rsa;
    const Bytes good = rsa.Answer();
    Bytes out(128);
    const std::string pin = "12345678";
    // A refused key read or challenge gives CKR_DEVICE_ERROR, except 6F87, which keeps its own
    // code. A 4-byte challenge is refused. H("00 FF 01") declares a 255-byte exponent but holds
    // one byte.
    const struct {
        std::vector<Answer> answers;
        CK_RV rv;
    } cases[] = {
        {{{0x6A88, {}}}, CKR_DEVICE_ERROR},
        {{{0x6F87, {}}}, CKR_TOKEN_STATUS_6F87},
        {{{0x9000, {}}}, CKR_DEVICE_ERROR},
        {{{0x9000, good}, {0x6F87, {}}}, CKR_TOKEN_STATUS_6F87},
        {{{0x9000, good}, {0x6985, {}}}, CKR_DEVICE_ERROR},
        {{{0x9000, good}, {0x9000, H("01020304")}}, CKR_DEVICE_ERROR},  // a short challenge
        // Answers that do not hold what their lengths say.
        {{{0x9000, Bytes(good.begin(), good.end() - 1)}}, CKR_ARGUMENTS_BAD},
        {{{0x9000, Bytes(good.begin(), good.begin() + 9)}}, CKR_ARGUMENTS_BAD},
        {{{0x9000, H("00")}}, CKR_ARGUMENTS_BAD},
        {{{0x9000, H("00 FF 01")}}, CKR_ARGUMENTS_BAD},
    };
    for (const auto& c : cases) {
        ScriptedToken token;
        token.answers.assign(c.answers.begin(), c.answers.end());
        CK_ULONG outLen = out.size();
        EXPECT_EQ(token.PelwinPwd(P(pin), pin.size(), out.data(), &outLen), c.rv);
    }

    // Only a 1024-bit modulus fits the PIN block.
    Bytes wide = good;
    // Index 2 + e.size() + 3 is the low byte of the modulus length. It follows 00, the exponent
    // length, the exponent, 01 02 and the high byte. 0x81 declares 129 bytes, and the pushed byte
    // makes the answer hold them, so only the modulus size is out of range.
    wide[2 + rsa.e.size() + 3] = 0x81;  // modulus length 0x0081
    wide.push_back(0x01);
    ScriptedToken token;
    token.answers = {{0x9000, wide}};
    CK_ULONG outLen = out.size();
    EXPECT_EQ(token.PelwinPwd(P(pin), pin.size(), out.data(), &outLen), CKR_ARGUMENTS_BAD);
    // A 118-byte PIN would leave 128 - 3 - 118 = 7 padding bytes, and it is refused.
    EXPECT_EQ(token.PelwinPwd(P(pin), 118, out.data(), &outLen), CKR_ARGUMENTS_BAD);
    // A null PIN is refused as well.
    EXPECT_EQ(token.PelwinPwd(nullptr, 4, out.data(), &outLen), CKR_ARGUMENTS_BAD);
}

}  // namespace
