// The first driver's RSA key writes through MANAGE SECURITY ENVIRONMENT and
// 00 46, and the slots that answer without a key write: as APDUs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "scripted_token7kauto.h"

using oracle::Bytes;
using oracle::Cat;
using oracle::H;
using scripted::Answer;
using scripted::ScriptedToken;

namespace {

// Lifts four protected members of Token7KAuto into the public interface so the tests can call them
// directly; the scripted answers and the recorded sent commands come from ScriptedToken.
class AuxToken : public ScriptedToken {
public:
    using Token7KAuto::im_RSAPrvRawCipher_Aux;
    using Token7KAuto::im_RSAWritePrvKey_Aux;
    using Token7KAuto::im_RSAWritePrvKey_Item;
    using Token7KAuto::im_RSAWritePubKey_Aux;
};

// Bytes start, start+1 and so on, wrapping through the uint8_t cast, so Counting(3, 0xFF) is FF 00
// 01; distinct bytes make any reordering or cut visible.
Bytes Counting(size_t n, uint8_t start)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(start + i);
    return b;
}

// Takes its argument by value, so the caller's vector is left as it was.
Bytes Reversed(Bytes b)
{
    std::reverse(b.begin(), b.end());
    return b;
}

TEST(Token7KAutoAuxCommands, PublicKeyWriteInFourCommands)
{
    AuxToken token;
    const Bytes n = Counting(256, 1);
    const Bytes e = H("010001");
    ASSERT_EQ(token.im_RSAWritePubKey_Aux(0, n.data(), n.size(), e.data(), e.size()), CKR_OK);
    ASSERT_EQ(token.sent.size(), 4u);
    const Bytes rev = Reversed(n);
    EXPECT_EQ(token.sent[0].Header(), "002201B8");
    // The first MANAGE SECURITY ENVIRONMENT carries 83 02 01 2B and a tag 89 of length 0x40, so it
    // holds only the first 64 of the 256 reversed modulus bytes; the 00 46 after it takes the
    // other 192.
    EXPECT_EQ(token.sent[0].data, Cat({H("830201 2B 8940"), Bytes(rev.begin(), rev.begin() + 64)}));
    EXPECT_EQ(token.sent[1].Header(), "00460B00");
    EXPECT_EQ(token.sent[1].data, Bytes(rev.begin() + 64, rev.end()));
    EXPECT_EQ(token.sent[2].Header(), "002201B8");
    // The exponent goes in a second pair of commands, after the reference 83 02 01 2A.
    EXPECT_EQ(token.sent[2].data, H("8302012A"));
    EXPECT_EQ(token.sent[3].Header(), "00460D00");
    EXPECT_EQ(token.sent[3].data, H("010001"));
    for (const auto& s : token.sent)
        EXPECT_EQ(s.mode, 0u);

    // A refused command ends the sequence.
    AuxToken refused;
    // The first command is accepted and the second, the first 00 46, answers 6A80, so exactly two
    // commands go out and nothing follows.
    refused.answers = {{0x9000, {}}, {0x6A80, {}}};
    EXPECT_EQ(refused.im_RSAWritePubKey_Aux(0, n.data(), n.size(), e.data(), e.size()),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(refused.sent.size(), 2u);

    // More than the commands hold, or a key index beyond the store's limit.
    const Bytes big(257, 1);
    // None of these three refusals sends anything: the count stays at the four commands of the
    // first write.
    EXPECT_EQ(token.im_RSAWritePubKey_Aux(0, big.data(), big.size(), e.data(), e.size()),
              CKR_ARGUMENTS_BAD);
    const Bytes e5 = H("0100000001");
    EXPECT_EQ(token.im_RSAWritePubKey_Aux(0, n.data(), n.size(), e5.data(), e5.size()),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.im_RSAWritePubKey_Aux(1, n.data(), n.size(), e.data(), e.size()),
              CKR_ARGUMENTS_BAD)
        << "without a store the limit is index 0";
    EXPECT_EQ(token.sent.size(), 4u);
}

TEST(Token7KAutoAuxCommands, PrivateKeyItems)
{
    AuxToken token;
    const Bytes p = Counting(128, 0x10), q = Counting(128, 0x20), dp = Counting(128, 0x30),
                dq = Counting(128, 0x40), qi = Counting(128, 0x50);
    ASSERT_EQ(token.im_RSAWritePrvKey_Aux(0, 2048, nullptr, nullptr, p.data(), q.data(), dp.data(),
                                          dq.data(), qi.data()),
              CKR_OK);
    // Five components, p, q, dp, dq and qi, each written as a pair of commands.
    ASSERT_EQ(token.sent.size(), 10u);
    const Bytes* items[5] = {&p, &q, &dp, &dq, &qi};
    for (int t = 0; t < 5; ++t) {
        EXPECT_EQ(token.sent[2 * t].Header(), "002201B8");
        EXPECT_EQ(token.sent[2 * t].data, H("84020123"));
        // P1 numbers the component from 1, so qi at t = 4 goes with 00 46 05 00; each component
        // travels reversed.
        EXPECT_EQ(token.sent[2 * t + 1].Header(), "00460" + std::to_string(t + 1) + "00");
        EXPECT_EQ(token.sent[2 * t + 1].data, Reversed(*items[t]));
    }

    // A 64-byte component is refused before any command.
    AuxToken small;
    const Bytes half(64, 7);
    // With 1024 bits each component would be 64 bytes, which the item write refuses, so the whole
    // write fails before its first command.
    EXPECT_EQ(small.im_RSAWritePrvKey_Item(0, 1, half.data(), half.size()), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(small.im_RSAWritePrvKey_Aux(0, 1024, nullptr, nullptr, p.data(), q.data(), dp.data(),
                                          dq.data(), qi.data()),
              CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(small.sent.empty());

    // The first refused item ends the write.
    AuxToken refused;
    // Two answers are accepted (the reference and p), then 6982 refuses the reference for q: three
    // commands, and q is never written.
    refused.answers = {{0x9000, {}}, {0x9000, {}}, {0x6982, {}}};
    EXPECT_EQ(refused.im_RSAWritePrvKey_Aux(0, 2048, nullptr, nullptr, p.data(), q.data(),
                                            dp.data(), dq.data(), qi.data()),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(refused.sent.size(), 3u);
}

TEST(Token7KAutoAuxCommands, SlotsWithoutACommand)
{
    AuxToken token;
    CK_BYTE digest[32];
    memset(digest, 0x5A, sizeof digest);
    // These slots answer CKR_OK without sending a command; the digest is not written, its first
    // byte still 0x5A.
    EXPECT_EQ(token.SM3Init(), CKR_OK);
    EXPECT_EQ(token.SM3Update(digest, 4), CKR_OK);
    EXPECT_EQ(token.SM3Final(digest, sizeof digest), CKR_OK);
    EXPECT_EQ(digest[0], 0x5A);
    EXPECT_EQ(token.ReservedRSAKeyOp(0, nullptr, nullptr, nullptr, nullptr), CKR_OK);
    EXPECT_EQ(token.ReservedDeviceOp(), CKR_OK);
    EXPECT_EQ(token.ReservedTokenOp(), CKR_OK);
    // Its result is not checked; the test only asks that no command goes out.
    token.im_RSAPrvRawCipher_Aux(0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(token.sent.empty());
}

TEST(Token7KAutoAuxCommands, Sm2DecryptionSlotAsksTheToken)
{
    // A token that does not decipher: a failure, never the ciphertext as done.
    AuxToken token;
    Bytes data = Counting(97 + 16, 3);
    const Bytes before = data;
    CK_ULONG outLen = 12345;
    token.answers = {{0x9000, {}}, {0x6A81, {}}};
    // 97 + 16 bytes of data; the second answer, 6A81, refuses the decipher, and neither the length
    // nor the data may change.
    EXPECT_EQ(token.SM2Decrypt(0, data.data(), data.size(), &outLen), CKR_DEVICE_ERROR);
    EXPECT_EQ(outLen, 12345u);
    EXPECT_EQ(data, before);
    ASSERT_EQ(token.sent.size(), 2u);
    // The first command sets the environment with 80 01 C0 and the reference 84 02 01 13; the
    // second is 00 2A 80 86.
    EXPECT_EQ(token.sent[0].data, H("8001C0 840201 13"));
    EXPECT_EQ(token.sent[1].Header(), "002A8086");

    // Deciphered: the plaintext over the data, its length out.
    AuxToken ok;
    ok.answers = {{0x9000, {}}, {0x9000, H("41424344")}};
    ASSERT_EQ(ok.SM2Decrypt(0, data.data(), data.size(), &outLen), CKR_OK);
    EXPECT_EQ(outLen, 4u);
    // The four plaintext bytes land at the start of the caller's buffer and the length is set to
    // 4.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), H("41424344"));
}

}  // namespace
