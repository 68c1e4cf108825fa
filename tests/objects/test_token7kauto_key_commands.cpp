// The first driver's key-pair, signature and random commands at the APDU
// level: the bytes of each command, the records of the key writes, the
// parsing of the token's answers and the mechanism table.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>

#include "slot_doubles.h"
#include "obj_digest.h"
#include "scripted_key_token.h"
#include "store_test_util.h"
#include "zr_build_settings.h"

using keytest::ScriptedKeyToken;
using oracle::Bytes;
using oracle::Cat;
using oracle::H;
using oracle::Hex;

namespace {

// An SM2 signature mechanism that the driver's mechanism table leaves out. The signature test
// shows that RSASign still sends exactly the same three commands for it as for CKM_RSA_PKCS.
const CK_MECHANISM_TYPE kSm2Sign = CKM_SM2_SM3_SIGN;

// The PKCS#1 type-1 block, built here independently of the library.
Bytes Type1Block(const Bytes& message, size_t k)
{
    // The block is 00 01, then 0xFF filler, then 00, then the message, and it always comes to k
    // bytes. For example, with k = 128 and a 35-byte SHA-1 DigestInfo, the filler is 128 - 35 - 3
    // = 90 bytes. The count is unsigned, so every caller here passes a message of at most k - 3
    // bytes.
    Bytes block = {0x00, 0x01};
    block.insert(block.end(), k - message.size() - 3, 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), message.begin(), message.end());
    return block;
}

// The key records and public-key answers carry their numbers in the reverse of the given byte
// order. The expected bytes are therefore built from the reversed value.
Bytes Reversed(Bytes b)
{
    std::reverse(b.begin(), b.end());
    return b;
}

// Deterministic filler in which byte i is seed + 7*i modulo 256; for example, Pattern(3, 9) is 09
// 10 17. Different seeds give different first bytes, so a field that is swapped or shifted shows
// up in a comparison.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// The driver bound to slot 1, whose store's header gives the key-index
// limit and the hardware version.
class KeyCommands : public ::testing::Test {
protected:
    // The token and the store take only pointers to the members declared before them, so the
    // declaration order of slot, token and store is also their construction order. A hardware
    // major of 4 selects the long record form, and 3 selects the short one.
    KeyCommands() : slot(1), token(&slot), store(&token, &slot)
    {
        StoreTokenInfo& h = store.Header();
        h.pubFileSize = 15000;
        h.prvFileSize = 10000;
        // GetMaxKeyIndex returns this count; indexes up to and including it are accepted.
        h.rsaKeyCount = 8;
        h.hardwareVersion[0] = 4;
        // Registering the store is how the driver finds the header. With the store cleared,
        // GetMaxKeyIndex returns 0 and RSAWritePubKey refuses with CKR_TOKEN_NOT_RECOGNIZED.
        zr_test::StateOf(&slot).store = &store;
    }
    // Clears the slot doubles' state, so the store registered for this slot does not outlive the
    // fixture that owns it.
    ~KeyCommands() override { zr_test::ResetSlotDoubles(); }

    void SetMaxKeyIndex(CK_BYTE n) { store.Header().rsaKeyCount = n; }
    void SetHardwareMajor(CK_BYTE v) { store.Header().hardwareVersion[0] = v; }

    // Offers modulusLen bytes of room. On success it trims the signature to the returned length,
    // and on failure it empties it. The index defaults to key 0, and hashOnHost defaults to no
    // host hashing.
    CK_RV Sign(CK_MECHANISM_TYPE mech, const Bytes& data, CK_ULONG modulusLen, Bytes* sig,
               CK_BBOOL hashOnHost = CK_FALSE, CK_BYTE index = 0)
    {
        CK_MECHANISM m = {mech, nullptr, 0};
        sig->assign(modulusLen, 0);
        CK_ULONG len = sig->size();
        CK_RV rv = token.RSASign(&m, index, modulusLen, data.data(), data.size(), sig->data(), &len,
                                 hashOnHost);
        sig->resize(rv == CKR_OK ? len : 0);
        return rv;
    }

    zr_test::SlotDouble slot;
    ScriptedKeyToken token;
    storetest::HeaderStore store;
};

// The rows are a subset of the 44 entries, each checked for its minimum size, maximum size and
// flags. The hardware count is taken over the whole table.
TEST_F(KeyCommands, MechanismTableOfTheDriver)
{
    const MechanismTable& table = token.Mechanisms();
    EXPECT_EQ(table.size(), 44u);
    const std::pair<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> rows[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, {1024, 2048, 0x10001}},
        {CKM_RSA_PKCS, {1024, 2048, 0x67B01}},
        {CKM_MD5_RSA_PKCS, {1024, 2048, 0x2801}},
        {CKM_RSA_X_509, {1024, 2048, 0x67B01}},
        {CKM_MD2, {0, 0, 0x400}},
        {CKM_RC4, {8, 2048, 0x300}},
        {CKM_RC2_CBC, {8, 1024, 0x300}},
        {CKM_DES3_ECB, {24, 24, 0x300}},
        {CKM_AES_CBC, {16, 32, 0x300}},
        {CKM_AES_CBC_PAD, {16, 32, 0x300}},
        {CKM_SHA512, {0, 0, 0x400}},
        {CKM_SHA224, {0, 0, 0x400}},
        {CKM_SM3, {0, 0, 0x400}},
        {CKM_DES_KEY_GEN, {8, 8, 0x8000}},
        {CKM_DES3_KEY_GEN, {24, 24, 0x8000}},
        {CKM_AES_KEY_GEN, {16, 32, 0x8000}},
        {CKM_SM4_KEY_GEN, {16, 16, 0x8000}},
        {CKM_SM4_CBC_PAD, {16, 16, 0x300}},
        {CKM_GENERIC_SECRET_KEY_GEN, {8, 2048, 0x8000}},
        {CKM_SHA224_RSA_PKCS, {1024, 2048, 0x2801}},
        {CKM_SHA512_RSA_PKCS, {1024, 2048, 0x2801}},
        {CKM_MD2_RSA_PKCS, {1024, 2048, 0x2801}},
        {CKM_SM2_KEY_PAIR_GEN, {256, 256, 0x10001}},
    };
    // ASSERT_NE ends the test at the first missing mechanism, before the iterator is dereferenced.
    // The mechanism is printed in hex.
    for (const auto& r : rows) {
        auto it = table.find(r.first);
        ASSERT_NE(it, table.end()) << std::hex << r.first;
        EXPECT_EQ(it->second.ulMinKeySize, r.second.ulMinKeySize) << std::hex << r.first;
        EXPECT_EQ(it->second.ulMaxKeySize, r.second.ulMaxKeySize) << std::hex << r.first;
        EXPECT_EQ(it->second.flags, r.second.flags) << std::hex << r.first;
    }
    // Counts the table entries that IsHWMechanism reports as hardware; 12 of the 44 are.
    size_t hw = 0;
    for (const auto& e : table)
        hw += token.IsHWMechanism(e.first) ? 1 : 0;
    EXPECT_EQ(hw, 12u);
    // This family's driver makes no SM2 signature: it is not listed.
    EXPECT_EQ(table.count(CKM_SM2_SM3_SIGN), 0u);
    // IsHWMechanism is asked here about a mechanism that the rows above do not check.
    EXPECT_TRUE(token.IsHWMechanism(CKM_SHA256_RSA_PKCS));
    EXPECT_FALSE(token.IsHWMechanism(CKM_SHA_1));
}

// ssf33, scb2 and cos are the scripted results of the three probes. With ssf33 succeeding, the
// first probe adds four rows (44 to 48).
TEST_F(KeyCommands, MechanismProbeAddsTheCiphersTheTokenHas)
{
    token.ssf33 = CKR_OK;
    EXPECT_EQ(token.TestGuoMiMechanism(), CKR_OK);
    EXPECT_EQ(token.Mechanisms().size(), 48u);
    EXPECT_TRUE(token.IsHWMechanism(CKM_SSF33_ECB));
    EXPECT_EQ(token.Mechanisms()[CKM_SSF33_KEY_GEN].flags, 0x8001u);
    EXPECT_EQ(token.Mechanisms()[CKM_SSF33_KEY_GEN].ulMaxKeySize, 16u);
    // The SSF33 rows carry flags 0x8001 and 0x301, whereas the table's own key-generation and
    // cipher rows above carry 0x8000 and 0x300.
    EXPECT_EQ(token.Mechanisms()[CKM_SSF33_CBC_PAD].flags, 0x301u);
    EXPECT_FALSE(token.IsHWMechanism(CKM_SCB2_ECB));
    // A second probe lists nothing twice; the result is the COS version's.
    token.scb2 = CKR_OK;
    // The second probe adds only the five SCB2 rows (48 to 53), not the SSF33 rows again. It
    // returns the cos result even though rows were added.
    token.cos = CKR_FUNCTION_FAILED;
    EXPECT_EQ(token.TestGuoMiMechanism(), CKR_FUNCTION_FAILED);
    EXPECT_EQ(token.Mechanisms().size(), 53u);
    EXPECT_EQ(token.Mechanisms()[CKM_SCB2_CBC].ulMinKeySize, 16u);
    EXPECT_EQ(token.Mechanisms()[CKM_SCB2_CBC].ulMaxKeySize, 16u);

    // A new token on the same slot starts from the 44-row table. An ssf33 failure ends its probe
    // with that code before any SCB2 row is added, even though scb2 is set to succeed.
    ScriptedKeyToken other(&slot);
    other.ssf33 = CKR_DEVICE_ERROR;
    other.scb2 = CKR_OK;
    EXPECT_EQ(other.TestGuoMiMechanism(), CKR_DEVICE_ERROR);
    EXPECT_EQ(other.Mechanisms().size(), 44u);
    // The probes of the fixture's token record no APDU in sent.
    EXPECT_TRUE(token.sent.empty());
}

// For a 1024-bit key, one signature takes three commands. The scripted answers are consumed in
// order, one per command.
TEST_F(KeyCommands, SignatureCommandsOfA1024BitKey)
{
    // A 15-byte SHA-1 DigestInfo prefix plus a 20-byte digest gives 35 bytes, which Type1Block
    // pads out to 128.
    Bytes digestInfo = Cat({Bytes(FindDigestInfoForm(CKM_SHA1_RSA_PKCS)->prefix,
                                  FindDigestInfoForm(CKM_SHA1_RSA_PKCS)->prefix + 15),
                            Pattern(20, 1)});
    Bytes signature = Pattern(128, 9);
    // The loop clears sent and re-scripts the answers on each pass, so each mechanism's commands
    // are checked alone.
    for (CK_MECHANISM_TYPE mech : {static_cast<CK_MECHANISM_TYPE>(CKM_RSA_PKCS), kSm2Sign}) {
        SCOPED_TRACE(mech);
        token.sent.clear();
        token.Answer(0x9000);
        token.Answer(0x6D00);  // the mode byte's status word is not looked at
        token.Answer(0x9000, signature);
        Bytes sig;
        ASSERT_EQ(Sign(mech, digestInfo, 128, &sig), CKR_OK);
        EXPECT_EQ(sig, signature);
        ASSERT_EQ(token.sent.size(), 3u);
        EXPECT_EQ(Hex(token.sent[0].Header()), "002241B8");
        EXPECT_EQ(Hex(token.sent[0].Data()), "80018083020122");
        EXPECT_EQ(Hex(token.sent[1].Header()), "80FC0D00");
        EXPECT_EQ(Hex(token.sent[1].Data()), "01");
        EXPECT_EQ(Hex(token.sent[2].Header()), "002A8680");
        // Both lengths of the third command equal the modulus length, 0x80 = 128. Its data is the
        // whole padded block, not the DigestInfo.
        EXPECT_EQ(token.sent[2].apdu.lc, 0x80u);
        EXPECT_EQ(token.sent[2].apdu.le, 0x80u);
        EXPECT_EQ(token.sent[2].Data(), Type1Block(digestInfo, 128));
        for (const auto& s : token.sent) {
            EXPECT_EQ(s.mode, SM_MODE_PLAIN);
            EXPECT_EQ(s.timeoutMs, 100000u);
        }
    }

    // Data too long for the padding and key indexes beyond the token's: no command.
    token.sent.clear();
    Bytes sig;
    // 118 bytes would leave only 128 - 118 - 3 = 7 filler bytes, fewer than the eight that PKCS#1
    // type 1 requires. The driver refuses with CKR_DEVICE_ERROR.
    EXPECT_EQ(Sign(CKM_RSA_PKCS, Bytes(118, 1), 128, &sig), CKR_DEVICE_ERROR);
    SetMaxKeyIndex(2);
    // Index 3 is past the store's limit of 2. With the limit raised to 20, index 9 is still
    // refused, so the header's count is not the only bound on the index.
    EXPECT_EQ(Sign(CKM_RSA_PKCS, Bytes(20, 1), 128, &sig, CK_FALSE, 3), CKR_ARGUMENTS_BAD);
    SetMaxKeyIndex(20);
    EXPECT_EQ(Sign(CKM_RSA_PKCS, Bytes(20, 1), 128, &sig, CK_FALSE, 9), CKR_ARGUMENTS_BAD);
    // None of the refused calls sent a command.
    EXPECT_TRUE(token.sent.empty());
}

// A hash-and-sign mechanism signs the DigestInfo of its hash, so that the
// signature is a standard PKCS#1 v1.5 one.
TEST_F(KeyCommands, HashMechanismsSignTheDigestInfo)
{
    // The prefix and its length come from the library's DigestInfo table. The digest is computed
    // independently with OpenSSL.
    const DigestInfoForm* sha256 = FindDigestInfoForm(CKM_SHA256_RSA_PKCS);
    Bytes prefix(sha256->prefix, sha256->prefix + sha256->prefixLen);
    Bytes message = {'a', 'b', 'c'};
    Bytes hash(32);
    SHA256(message.data(), message.size(), hash.data());

    // Each case gives the input and the host-hashing flag, together with the message that must
    // appear inside the padded block.
    struct Case {
        const char* what;
        CK_MECHANISM_TYPE mech;
        Bytes data;
        CK_BBOOL hashOnHost;
        Bytes signedMessage;
    } cases[] = {
        {"bare hash", CKM_SHA256_RSA_PKCS, hash, CK_FALSE, Cat({prefix, hash})},
        {"data hashed on the host", CKM_SHA256_RSA_PKCS, message, CK_TRUE, Cat({prefix, hash})},
        {"whole MD2 DigestInfo", CKM_MD2_RSA_PKCS, Pattern(34, 3), CK_FALSE, Pattern(34, 3)},
        {"CKM_RSA_PKCS as given", CKM_RSA_PKCS, hash, CK_TRUE, hash},
    };
    // Each case scripts three answers. Only the third command's data, the padded block, is
    // compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        token.sent.clear();
        token.Answer(0x9000);
        token.Answer(0x9000);
        token.Answer(0x9000, Bytes(128, 5));
        Bytes sig;
        ASSERT_EQ(Sign(c.mech, c.data, 128, &sig, c.hashOnHost), CKR_OK);
        ASSERT_EQ(token.sent.size(), 3u);
        EXPECT_EQ(Hex(token.sent[2].Data()), Hex(Type1Block(c.signedMessage, 128)));
    }
}

// The third answer, 0x6982, to the operation command is not a failure. The driver sends a fourth
// command with no data and no expected length, and it takes the result from that command's answer.
TEST_F(KeyCommands, PrivateOperationWaitingForThePin)
{
    token.Answer(0x9000);
    token.Answer(0x9000);
    token.Answer(0x6982);
    token.Answer(0x9000, Pattern(128, 2));
    Bytes in = Pattern(128, 1);
    Bytes out(200);
    CK_ULONG outLen = out.size();
    ASSERT_EQ(token.RSAPrvRawCipher(1, in.data(), in.size(), out.data(), &outLen), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), Pattern(128, 2));
    // The first three commands match the signing sequence. Here the data is the 128-byte input
    // itself, not a padded block.
    ASSERT_EQ(token.sent.size(), 4u);
    EXPECT_EQ(Hex(token.sent[0].Data()), "80018083020222");
    EXPECT_EQ(Hex(token.sent[1].Data()), "01");
    EXPECT_EQ(token.sent[2].Data(), in);
    EXPECT_EQ(Hex(token.sent[3].Header()), "805E0000");
    EXPECT_EQ(token.sent[3].apdu.lc, 0u);
    EXPECT_EQ(token.sent[3].apdu.le, 0u);

    // A result larger than the room given is not copied.
    token.sent.clear();
    token.Answer(0x9000);
    token.Answer(0x9000);
    token.Answer(0x9000, Pattern(128, 2));
    // 100 bytes of room for a 128-byte result gives CKR_BUFFER_TOO_SMALL, and the needed 128 is
    // written back to outLen.
    outLen = 100;
    EXPECT_EQ(token.RSAPrvRawCipher(1, in.data(), in.size(), out.data(), &outLen),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, 128u);
    // Failures: a refused environment, a refused operation, a short input.
    token.Answer(0x6A88);
    // With 0x6A88 as the first answer, the call fails with CKR_DEVICE_ERROR. Only one answer was
    // scripted for it.
    EXPECT_EQ(token.RSAPrvRawCipher(1, in.data(), in.size(), out.data(), &outLen),
              CKR_DEVICE_ERROR);
    token.Answer(0x9000);
    token.Answer(0x9000);
    // 0x6A80 on the operation command is a plain failure. Unlike 0x6982, no further command
    // follows.
    token.Answer(0x6A80);
    // Reset because the call that was too small left outLen at 128.
    outLen = out.size();
    EXPECT_EQ(token.RSAPrvRawCipher(1, in.data(), in.size(), out.data(), &outLen),
              CKR_DEVICE_ERROR);
    token.sent.clear();
    // A 63-byte input is refused before any command is sent.
    EXPECT_EQ(token.RSAPrvRawCipher(1, in.data(), 63, out.data(), &outLen), CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(token.sent.empty());
}

// Generation takes two commands and returns the public-key answer, 138 bytes here, as it came.
TEST_F(KeyCommands, KeyPairGeneration)
{
    Bytes pub = Pattern(138, 4);
    token.Answer(0x9000);
    token.Answer(0x9000, pub);
    Bytes out(300);
    CK_ULONG outLen = out.size();
    ASSERT_EQ(token.RSAGenerateKeyPair(2, 2, 2048, nullptr, 0, out.data(), &outLen), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), pub);
    ASSERT_EQ(token.sent.size(), 2u);
    EXPECT_EQ(Hex(token.sent[0].Header()), "002201B8");
    EXPECT_EQ(Hex(token.sent[0].Data()), "8302032A");
    EXPECT_EQ(Hex(token.sent[1].Header()), "00460000");
    EXPECT_EQ(Hex(token.sent[1].Data()), "0800");
    EXPECT_EQ(token.sent[1].apdu.le, 0u);
    // Generation waits 120000 ms, longer than the 100000 ms used for signing.
    EXPECT_EQ(token.sent[1].timeoutMs, 120000u);

    // The room and length rules of the answer.
    token.Answer(0x9000);
    // Each call consumes two answers, so the script is refilled before every call.
    token.Answer(0x9000, pub);
    outLen = 100;
    EXPECT_EQ(token.RSAGenerateKeyPair(0, 0, 1024, nullptr, 0, out.data(), &outLen),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, 138u);
    token.Answer(0x9000);
    token.Answer(0x9000, pub);
    // With a null output buffer the call still succeeds and reports the needed length. With both
    // pointers null, the key is generated and its answer is dropped.
    outLen = 0;
    EXPECT_EQ(token.RSAGenerateKeyPair(0, 0, 1024, nullptr, 0, nullptr, &outLen), CKR_OK);
    EXPECT_EQ(outLen, 138u);
    token.Answer(0x9000);
    token.Answer(0x9000, pub);
    EXPECT_EQ(token.RSAGenerateKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr), CKR_OK);

    // Refusals before and by the token.
    token.sent.clear();
    // 512 and 0x10400 bits are refused before any command, while 1024 and 2048 bits are accepted.
    EXPECT_EQ(token.RSAGenerateKeyPair(0, 0, 512, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.RSAGenerateKeyPair(0, 0, 0x10400, nullptr, 0, nullptr, nullptr),
              CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(token.sent.empty());
    // 0x6F87 on the first command has its own return code. 0x6982 on the second command becomes
    // CKR_DEVICE_ERROR.
    token.Answer(0x6F87);
    EXPECT_EQ(token.RSAGenerateKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr),
              CKR_TOKEN_STATUS_6F87);
    token.Answer(0x9000);
    token.Answer(0x6982);
    EXPECT_EQ(token.RSAGenerateKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr), CKR_DEVICE_ERROR);

    // SM2: its own template and data; 6F87 is not told apart.
    token.sent.clear();
    // For SM2, the same 0x6F87 gives CKR_DEVICE_ERROR. The failed call sent one command, so the
    // successful call's two commands are entries 1 and 2.
    token.Answer(0x6F87);
    EXPECT_EQ(token.SM2GenerateKeyPair(4, 4, nullptr, nullptr, nullptr), CKR_DEVICE_ERROR);
    token.Answer(0x9000);
    token.Answer(0x9000, Pattern(69, 1));
    // The 69-byte answer is accepted even though every output pointer is null.
    EXPECT_EQ(token.SM2GenerateKeyPair(4, 4, nullptr, nullptr, nullptr), CKR_OK);
    ASSERT_EQ(token.sent.size(), 3u);
    EXPECT_EQ(Hex(token.sent[1].Data()), "8302051B");
    EXPECT_EQ(Hex(token.sent[2].Data()), "0100");
}

TEST_F(KeyCommands, PublicKeyAnswersAreParsedWithEveryLengthChecked)
{
    Bytes n = Pattern(128, 0x81);
    // Setting the top bit makes the first byte non-zero, so exactly 128 modulus bytes are expected
    // back.
    n[0] |= 0x80;
    Bytes e = {0x01, 0x00, 0x01};
    // The length 03 covers the three exponent bytes, and 0080 covers the 128 modulus bytes. The
    // driver returns both numbers in big-endian order.
    Bytes answer = Cat({H("4503"), Reversed(e), H("4E820080"), Reversed(n)});
    CK_BYTE mod[256], exp[8];
    CK_ULONG modLen = sizeof mod, expLen = sizeof exp;

    token.Answer(0x9000, answer);
    ASSERT_EQ(token.RSAReadPubKey(5, mod, &modLen, exp, &expLen, CK_FALSE), CKR_OK);
    EXPECT_EQ(Bytes(mod, mod + modLen), n);
    EXPECT_EQ(Bytes(exp, exp + expLen), e);
    ASSERT_EQ(token.sent.size(), 1u);
    EXPECT_EQ(Hex(token.sent[0].Header()), "80E62A06");
    EXPECT_EQ(token.sent[0].apdu.lc, 0u);
    EXPECT_EQ(token.sent[0].apdu.le, 0u);

    // Room for the exponent too small: both needed lengths come back.
    token.Answer(0x9000, answer);
    // The exponent's room of 2 is less than 3. Both needed lengths, 3 and 128, are written back.
    expLen = 2;
    modLen = sizeof mod;
    EXPECT_EQ(token.RSAReadPubKey(5, mod, &modLen, exp, &expLen, CK_FALSE), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(expLen, 3u);
    EXPECT_EQ(modLen, 128u);

    // Answers whose lengths point past their end.
    const Bytes bad[] = {
        H("45"),
        Cat({H("4503"), Reversed(e), H("4E82")}),
        Cat({H("4503"), Reversed(e), H("4E820081"), Reversed(n)}),
        Cat({H("45FF"), Reversed(e)}),
    };
    // Each answer is cut short: a tag with no length, a two-byte length that stops after its first
    // byte, a modulus length of 129 over 128 bytes, and an exponent length of 0xFF over 3 bytes.
    // Every one is refused.
    for (const Bytes& b : bad) {
        token.Answer(0x9000, b);
        modLen = sizeof mod;
        expLen = sizeof exp;
        EXPECT_EQ(token.RSAReadPubKey(5, mod, &modLen, exp, &expLen, CK_FALSE), CKR_DEVICE_ERROR)
            << Hex(b);
    }
    // Reading an RSA public key passes 0x6F87 on as its own code. 0x6A88 becomes CKR_DEVICE_ERROR.
    token.Answer(0x6F87);
    EXPECT_EQ(token.RSAReadPubKey(5, mod, &modLen, exp, &expLen, CK_FALSE), CKR_TOKEN_STATUS_6F87);
    token.Answer(0x6A88);
    EXPECT_EQ(token.RSAReadPubKey(5, mod, &modLen, exp, &expLen, CK_FALSE), CKR_DEVICE_ERROR);
}

TEST_F(KeyCommands, Sm2PublicKeyAnswers)
{
    Bytes point = Cat({H("04"), Pattern(64, 3)});
    CK_BYTE out[80];
    CK_ULONG outLen = sizeof out, second = 99;
    // The length 0041 = 65 matches the point's 0x04 byte plus 64 bytes. The second output is null,
    // so its length is set to 0.
    token.Answer(0x9000, Cat({H("51820041"), point}));
    ASSERT_EQ(token.SM2ReadPubKey(0, out, &outLen, nullptr, &second), CKR_OK);
    EXPECT_EQ(Bytes(out, out + outLen), point);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(Hex(token.sent[0].Header()), "80E61B01");

    // Too little room is told, not passed over in silence.
    token.Answer(0x9000, Cat({H("51820041"), point}));
    // 64 bytes of room for a 65-byte point is refused, and 65 is written back.
    outLen = 64;
    EXPECT_EQ(token.SM2ReadPubKey(0, out, &outLen, nullptr, &second), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, 65u);
    // The declared length must match the bytes present exactly. One answer carries one byte more
    // than it declares, and the other carries one byte less.
    for (const Bytes& b : {Cat({H("51820040"), point}),
                           Cat({H("51820041"), Bytes(point.begin(), point.end() - 1)})}) {
        token.Answer(0x9000, b);
        outLen = sizeof out;
        EXPECT_EQ(token.SM2ReadPubKey(0, out, &outLen, nullptr, &second), CKR_DEVICE_ERROR);
    }
    // Unlike the RSA read, the SM2 read turns 0x6F87 into CKR_DEVICE_ERROR.
    token.Answer(0x6F87);
    EXPECT_EQ(token.SM2ReadPubKey(0, out, &outLen, nullptr, &second), CKR_DEVICE_ERROR);
}

TEST_F(KeyCommands, Sm2VerificationCommands)
{
    Bytes digest = Pattern(32, 1), sig = Pattern(64, 2);
    // No answer is scripted, yet the call succeeds. An empty script answers every command in a way
    // the driver accepts.
    ASSERT_EQ(token.SM2Verify(2, digest.data(), digest.size(), sig.data(), sig.size()), CKR_OK);
    ASSERT_EQ(token.sent.size(), 3u);
    EXPECT_EQ(Hex(token.sent[0].Header()), "002281B8");
    EXPECT_EQ(Hex(token.sent[0].Data()),
              "800152830203"
              "1B");
    EXPECT_EQ(Hex(token.sent[1].Header()), "002A9081");
    EXPECT_EQ(token.sent[1].Data(), digest);
    EXPECT_EQ(Hex(token.sent[2].Header()), "002A00A8");
    // The signature follows 9E 40, and 0x40 is its 64-byte length.
    EXPECT_EQ(token.sent[2].Data(), Cat({H("9E40"), sig}));
    // In each round, a different one of the three commands is answered 0x6300, and any single
    // failure fails the verification.
    for (int failing = 0; failing < 3; ++failing) {
        for (int i = 0; i < 3; ++i)
            token.Answer(i == failing ? 0x6300 : 0x9000);
        EXPECT_EQ(token.SM2Verify(2, digest.data(), digest.size(), sig.data(), sig.size()),
                  CKR_DEVICE_ERROR);
        // Drops the answers that a failed call did not consume, so the next round starts from its
        // own script.
        token.answers.clear();
    }
}

TEST_F(KeyCommands, ApplicationSelectionAndKeyCapacity)
{
    const Bytes name = {'H', 'a', 'l', 'v', 'e', 'r', 'd', 'o', 'n'};
    EXPECT_EQ(token.SelectPKIApp(name.data(), name.size()), CKR_OK);
    EXPECT_EQ(Hex(token.sent[0].Header()), "00A40400");
    EXPECT_EQ(token.sent[0].Data(), name);
    EXPECT_EQ(token.sent[0].apdu.le, 0u);
    // 0x6F87 keeps its own code, and 0x6A82 becomes CKR_TOKEN_NOT_RECOGNIZED.
    token.Answer(0x6F87);
    EXPECT_EQ(token.SelectPKIApp(name.data(), name.size()), CKR_TOKEN_STATUS_6F87);
    token.Answer(0x6A82);
    EXPECT_EQ(token.SelectPKIApp(name.data(), name.size()), CKR_TOKEN_NOT_RECOGNIZED);
    // A failed exchange says nothing of the application: no refusal of it.
    token.Answer(CTokenBase::kSwExchangeFailed);
    // A failed exchange is reported as CKR_DEVICE_ERROR rather than as an unrecognized token.
    EXPECT_EQ(token.SelectPKIApp(name.data(), name.size()), CKR_DEVICE_ERROR);

    // Answers of 0x6A88 and 0x6F87 give capacities of 0 and 0x87. A 10-byte answer gives 9.
    token.sent.clear();
    token.Answer(0x6A88);
    EXPECT_EQ(token.ProbeKeyCapacity(), 0);
    token.Answer(0x6F87);
    EXPECT_EQ(token.ProbeKeyCapacity(), 0x87);
    token.Answer(0x9000, Pattern(10, 1));
    EXPECT_EQ(token.ProbeKeyCapacity(), 9);
    // Four calls record only three commands. After a 10-byte answer, a later call sends nothing
    // and returns the same 9.
    EXPECT_EQ(token.ProbeKeyCapacity(), 9);
    ASSERT_EQ(token.sent.size(), 3u);
    EXPECT_EQ(Hex(token.sent[2].Header()), "80E62A09");
    // SeedRandom is not supported by this driver.
    EXPECT_EQ(token.SeedRandom(nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(KeyCommands, Sm2RecordsAndTheirLengths)
{
    Bytes point = Cat({H("04"), Pattern(64, 5)});
    Bytes scalar = Pattern(32, 6);
    // Both writes are encrypted and MAC-protected with the build's key-management key. Each
    // record's header states its key's length: 0x41 = 65 for the point and 0x20 = 32 for the
    // scalar.
    ASSERT_EQ(token.SM2WritePubKey(3, point.data(), point.size()), CKR_OK);
    ASSERT_EQ(token.SM2WritePrvKey(3, scalar.data(), scalar.size()), CKR_OK);
    ASSERT_EQ(token.sent.size(), 2u);
    EXPECT_EQ(Hex(token.sent[0].Header()), "84F41B04");
    EXPECT_EQ(token.sent[0].Data(), Cat({H("470F00518200"
                                           "41"),
                                         point}));
    EXPECT_EQ(token.sent[0].mode, SM_MODE_ENC_MAC);
    EXPECT_EQ(token.sent[0].key, Bytes(zr_settings::kKeyMgmtKey, zr_settings::kKeyMgmtKey + 16));
    EXPECT_EQ(Hex(token.sent[1].Header()), "84F41304");
    EXPECT_EQ(token.sent[1].Data(), Cat({H("260F00448200"
                                           "20"),
                                         scalar}));
    // A record's header names its key's length: other lengths are refused.
    EXPECT_EQ(token.SM2WritePubKey(3, point.data(), 64), CKR_ARGUMENTS_BAD);
    // Both wrong lengths are refused before sending, so sent still holds only the first two
    // writes.
    EXPECT_EQ(token.SM2WritePrvKey(3, scalar.data(), 33), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.sent.size(), 2u);
    // A write answered 0x6F87 returns its own code.
    token.Answer(0x6F87);
    EXPECT_EQ(token.SM2WritePrvKey(3, scalar.data(), scalar.size()), CKR_TOKEN_STATUS_6F87);
}

// RSA key records: the form follows the token's hardware version.
TEST_F(KeyCommands, RsaPublicKeyRecords)
{
    // Each case sets the hardware major and compares the whole record: the head, then the modulus
    // reversed.
    Bytes n = Pattern(256, 0x80);
    Bytes e = H("010001");
    struct Case {
        const char* what;
        CK_BYTE major;
        Bytes modulus;
        Bytes head;  // before the reversed modulus
    } cases[] = {
        {"long form, 2048 bits", 4, n, H("99004504010001004E820100")},
        {"short form, 1024 bits", 3, Bytes(n.begin(), n.begin() + 128),
         H("000045030100014E820080")},
        // The short form's one length byte cannot hold 256: the length goes
        // in two bytes, never cut.
        {"short form, 2048 bits", 3, n, H("000045030100014E820100")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        token.sent.clear();
        SetHardwareMajor(c.major);
        ASSERT_EQ(token.RSAWritePubKey(1, c.modulus.data(), c.modulus.size(), e.data(), e.size()),
                  CKR_OK);
        ASSERT_EQ(token.sent.size(), 1u);
        EXPECT_EQ(Hex(token.sent[0].Header()), "84F42A02");
        EXPECT_EQ(token.sent[0].mode, SM_MODE_ENC_MAC);
        EXPECT_EQ(token.sent[0].key,
                  Bytes(zr_settings::kKeyMgmtKey, zr_settings::kKeyMgmtKey + 16));
        EXPECT_EQ(Hex(token.sent[0].Data()), Hex(Cat({c.head, Reversed(c.modulus)})));
    }
    // After the loop, sent holds only the last case's record, the short form at 2048 bits: 11 +
    // 256 = 267 bytes. The long form is 12 + 256 = 268.
    EXPECT_EQ(token.sent[0].Data().size(), 267u);
    SetHardwareMajor(4);
    token.sent.clear();
    ASSERT_EQ(token.RSAWritePubKey(1, n.data(), n.size(), e.data(), e.size()), CKR_OK);
    EXPECT_EQ(token.sent[0].Data().size(), 268u);

    // The long form's exponent field holds four bytes: a longer exponent is
    // refused, leading zero bytes do not count.
    token.sent.clear();
    // 0100000001 has five significant bytes, one more than the long form's four-byte field holds.
    Bytes longE = H("0100000001");
    EXPECT_EQ(token.RSAWritePubKey(1, n.data(), n.size(), longE.data(), longE.size()),
              CKR_ARGUMENTS_BAD);
    Bytes paddedE = H("0000010001");
    ASSERT_EQ(token.RSAWritePubKey(1, n.data(), n.size(), paddedE.data(), paddedE.size()), CKR_OK);
    Bytes record = token.sent[0].Data();
    EXPECT_EQ(Hex(Bytes(record.begin(), record.begin() + 12)), "99004504010001004E820100");
    // Without a store there is no hardware version to choose the form by.
    zr_test::StateOf(&slot).store = nullptr;
    // This call fails before any index or record check can matter.
    EXPECT_EQ(token.RSAWritePubKey(0, n.data(), n.size(), e.data(), e.size()),
              CKR_TOKEN_NOT_RECOGNIZED);
}

TEST_F(KeyCommands, RsaPrivateKeyRecords)
{
    // Each CRT part is 64 bytes: half of the 128-byte modulus.
    Bytes n = Pattern(128, 0x90), d = Pattern(128, 0x11), e = H("010001");
    Bytes p = Pattern(64, 1), q = Pattern(64, 2), dp = Pattern(64, 3), dq = Pattern(64, 4),
          qinv = Pattern(64, 5);

    // Long form: the five CRT parts, then the public key.
    ASSERT_EQ(token.RSAWritePrvKey(0, e.data(), e.size(), 1024, n.data(), d.data(), p.data(),
                                   q.data(), dp.data(), dq.data(), qinv.data()),
              CKR_OK);
    // The private record goes first, then the public record with the same head as an RSA public
    // key write.
    ASSERT_EQ(token.sent.size(), 2u);
    EXPECT_EQ(Hex(token.sent[0].Header()), "84F42201");
    EXPECT_EQ(Hex(token.sent[0].Data()),
              Hex(Cat({H("9900450401000100E9820140"), Reversed(p), Reversed(q), Reversed(dp),
                       Reversed(dq), Reversed(qinv)})));
    // Twelve head bytes plus five 64-byte parts make 332. The head's length 0140 is 320, the five
    // parts together.
    EXPECT_EQ(token.sent[0].Data().size(), 332u);
    EXPECT_EQ(Hex(token.sent[1].Header()), "84F42A01");
    EXPECT_EQ(Hex(token.sent[1].Data()), Hex(Cat({H("99004504010001004E820080"), Reversed(n)})));
    token.sent.clear();
    // A missing CRT part is refused with CKR_DATA_INVALID before anything is sent.
    EXPECT_EQ(token.RSAWritePrvKey(0, e.data(), e.size(), 1024, n.data(), d.data(), p.data(),
                                   q.data(), nullptr, dq.data(), qinv.data()),
              CKR_DATA_INVALID);
    EXPECT_TRUE(token.sent.empty());

    // Short form: the private exponent alone, the exponent as given.
    SetHardwareMajor(3);
    // With a two-byte exponent, the private record holds 0103 in the given order. The public
    // record that follows holds it reversed, as 0301.
    Bytes e2 = H("0103");
    ASSERT_EQ(token.RSAWritePrvKey(0, e2.data(), e2.size(), 1024, n.data(), d.data(), nullptr,
                                   nullptr, nullptr, nullptr, nullptr),
              CKR_OK);
    ASSERT_EQ(token.sent.size(), 2u);
    EXPECT_EQ(Hex(token.sent[0].Data()), Hex(Cat({H("00004502010344820080"), Reversed(d)})));
    EXPECT_EQ(Hex(token.sent[1].Data()),
              Hex(Cat({H("00004502"), H("0301"), H("4E820080"), Reversed(n)})));
    Bytes n2 = Pattern(256, 0x91), d2 = Pattern(256, 0x12);
    token.sent.clear();
    // For 2048 bits in the short form, d's length is written in two bytes, 0100: 11 head bytes
    // plus 256 make 267.
    ASSERT_EQ(token.RSAWritePrvKey(0, e.data(), e.size(), 2048, n2.data(), d2.data(), nullptr,
                                   nullptr, nullptr, nullptr, nullptr),
              CKR_OK);
    EXPECT_EQ(Hex(token.sent[0].Data()), Hex(Cat({H("0000450301000144820100"), Reversed(d2)})));
    EXPECT_EQ(token.sent[0].Data().size(), 267u);
    token.sent.clear();
    // The short form needs d; without it the call is refused.
    EXPECT_EQ(token.RSAWritePrvKey(0, e.data(), e.size(), 1024, n.data(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr),
              CKR_DATA_INVALID);
    // A refused private key leaves the public one unwritten.
    token.Answer(0x6A80);
    // With the private write refused, only one command is recorded, so the public record is never
    // sent.
    EXPECT_EQ(token.RSAWritePrvKey(0, e.data(), e.size(), 1024, n.data(), d.data(), nullptr,
                                   nullptr, nullptr, nullptr, nullptr),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(token.sent.size(), 1u);
}

TEST_F(KeyCommands, KeyIndexLimitComesFromTheStore)
{
    // The limit is the store header's count, 8 as the fixture sets it, and it follows any change
    // to the header.
    EXPECT_EQ(token.GetMaxKeyIndex(0), 8);
    SetMaxKeyIndex(3);
    EXPECT_EQ(token.GetMaxKeyIndex(0), 3);
    Bytes n(128, 0xC1), e = H("03");
    // Index 4 is past the limit of 3 and is refused. Index 3, equal to the limit, is written.
    EXPECT_EQ(token.RSAWritePubKey(4, n.data(), n.size(), e.data(), e.size()), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.RSAWritePubKey(3, n.data(), n.size(), e.data(), e.size()), CKR_OK);
    // Without a store, the limit falls to 0.
    zr_test::StateOf(&slot).store = nullptr;
    EXPECT_EQ(token.GetMaxKeyIndex(0), 0);
}

TEST_F(KeyCommands, Sm2CipherCommands)
{
    Bytes plain = Pattern(32, 1), out(300);
    // 127 bytes of room is refused with CKR_BUFFER_TOO_SMALL before any command is sent. A null
    // second argument instead gives CKR_ARGUMENTS_BAD.
    CK_ULONG outLen = 127;
    int required = 1;
    EXPECT_EQ(token.im_SM2Encrypt(0, &required, plain.data(), plain.size(), out.data(), &outLen),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(token.im_SM2Encrypt(0, nullptr, plain.data(), plain.size(), out.data(), &outLen),
              CKR_ARGUMENTS_BAD);
    outLen = 1000;
    // A 201-byte plaintext is refused with CKR_DATA_LEN_RANGE. None of these three calls sent a
    // command.
    Bytes big(201, 1);
    EXPECT_EQ(token.im_SM2Encrypt(0, &required, big.data(), big.size(), out.data(), &outLen),
              CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(token.sent.empty());
    // The answer's leading byte is dropped, so the caller gets the 129 bytes after it.
    token.Answer(0x9000);
    token.Answer(0x9000, Cat({H("00"), Pattern(129, 2)}));
    outLen = out.size();
    ASSERT_EQ(token.im_SM2Encrypt(0, &required, plain.data(), plain.size(), out.data(), &outLen),
              CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), Pattern(129, 2));
    EXPECT_EQ(Hex(token.sent[0].Data()), "8001C08302011B");
    EXPECT_EQ(Hex(token.sent[1].Header()), "002A8680");

    token.sent.clear();
    // The 129-byte ciphertext is sent as 04 followed by the ciphertext from its fourth byte on, so
    // its first three bytes are replaced by the single 04.
    Bytes cipher = Pattern(129, 7);
    token.Answer(0x9000);
    token.Answer(0x9000, Pattern(33, 8));
    outLen = out.size();
    ASSERT_EQ(token.im_SM2Decrypt(1, cipher.data(), cipher.size(), out.data(), &outLen), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), Pattern(33, 8));
    EXPECT_EQ(Hex(token.sent[0].Data()), "8001C084020213");
    EXPECT_EQ(Hex(token.sent[1].Header()), "002A8086");
    EXPECT_EQ(token.sent[1].Data(), Cat({H("04"), Bytes(cipher.begin() + 3, cipher.end())}));
    // Unlike RSAPrvRawCipher, SM2 decryption does not retry on 0x6982. It returns
    // CKR_USER_NOT_LOGGED_IN, and 0x6A80 becomes CKR_ARGUMENTS_BAD.
    token.Answer(0x9000);
    token.Answer(0x6982);
    EXPECT_EQ(token.im_SM2Decrypt(1, cipher.data(), cipher.size(), out.data(), &outLen),
              CKR_USER_NOT_LOGGED_IN);
    token.Answer(0x9000);
    token.Answer(0x6A80);
    EXPECT_EQ(token.im_SM2Decrypt(1, cipher.data(), cipher.size(), out.data(), &outLen),
              CKR_ARGUMENTS_BAD);
    // A 96-byte ciphertext is refused with CKR_DATA_LEN_RANGE.
    Bytes tiny(96, 1);
    EXPECT_EQ(token.im_SM2Decrypt(1, tiny.data(), tiny.size(), out.data(), &outLen),
              CKR_DATA_LEN_RANGE);
}

}  // namespace
