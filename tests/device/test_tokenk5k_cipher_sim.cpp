// The second driver's SCB2 on the simulated token with a display, checked
// against OpenSSL's SM4 under the simulator's stand-in key schedule (SM4
// keyed with the first 16 bytes of SHA-256 of "SCB2 stand-in" and the key).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "oracle.h"
#include "sim_harness.h"
#include "sim_tokenk5k_fixture.h"
#include "tokenk5k_access.h"
#include "zr_pkcs11_vendor.h"

using oracle::Bytes;
using oracle::H;

namespace {

Bytes StandInSm4(const Bytes& key, const Bytes& iv, const Bytes& in, bool cbc)
{
    // SHA-256 of the label followed by the key. EVP_sm4 uses only the first 16 digest bytes as its
    // key.
    const std::string label = "SCB2 stand-in";
    Bytes material = oracle::Cat({Bytes(label.begin(), label.end()), key});
    Bytes digest(32);
    unsigned int n = 0;
    EVP_Digest(material.data(), material.size(), digest.data(), &n, EVP_sha256(), nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // 16 spare bytes give room for whatever EncryptFinal could add.
    Bytes out(in.size() + 16);
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, digest.data(),
                       cbc ? iv.data() : nullptr);
    // With padding off, whole-block input yields the same number of output bytes, and the resize
    // trims the spare room.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(len + fin);
    return out;
}

// The base fixture supplies the simulated token as token.
class Tokenk5kCipherSimTest : public devsim::SimTokenk5kTest {
protected:
    const Bytes key = H("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    const Bytes iv = H("0F 0E 0D 0C 0B 0A 09 08 07 06 05 04 03 02 01 00");
};

TEST_F(Tokenk5kCipherSimTest, ProbesFindScb2Only)
{
    EXPECT_EQ(token->TestSCB2(), CKR_OK);
    // The simulator answers the SCB2 probe but refuses SSF33. The table therefore gains SCB2 rows
    // only.
    EXPECT_EQ(token->TestSSF33(), CKR_KEY_FUNCTION_NOT_PERMITTED);
    ASSERT_EQ(token->TestGuoMiMechanism(), CKR_OK);
    EXPECT_TRUE(token->Mechanisms().count(CKM_SCB2_CBC));
    EXPECT_FALSE(token->Mechanisms().count(CKM_SSF33_ECB));
}

TEST_F(Tokenk5kCipherSimTest, EcbAgreesWithTheOracleBothWays)
{
    // Without the probe the table lacks SCB2, and the command would be refused as an invalid
    // mechanism.
    ASSERT_EQ(token->TestGuoMiMechanism(), CKR_OK);
    Bytes plain(64);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = CK_BYTE(i * 7);
    Bytes cipher(64), back(64);
    ASSERT_EQ(
        token->cmd_SCB2_ECB_OP(11, key.data(), 16, plain.data(), cipher.data(), 64, CK_TRUE, 0),
        CKR_OK);
    // 64 bytes are four blocks, and each must match SM4 under the derived key.
    EXPECT_EQ(cipher, StandInSm4(key, iv, plain, false));
    ASSERT_EQ(
        token->cmd_SCB2_ECB_OP(11, key.data(), 16, cipher.data(), back.data(), 64, CK_FALSE, 0),
        CKR_OK);
    // Decrypting with CK_FALSE must return the original plaintext.
    EXPECT_EQ(back, plain);
}

TEST_F(Tokenk5kCipherSimTest, CbcRoundTripLeavesTheIvAtTheLastCipherBlock)
{
    ASSERT_EQ(token->TestGuoMiMechanism(), CKR_OK);
    Bytes plain(48);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = CK_BYTE(0xC0 ^ i);
    Bytes cipher(48), back(48);
    Bytes v = iv;
    ASSERT_EQ(
        token->cmd_SCB2_CBC_Encrypt(11, key.data(), 16, v.data(), plain.data(), cipher.data(), 48),
        CKR_OK);
    EXPECT_EQ(cipher, StandInSm4(key, iv, plain, true));
    // Encryption leaves v at the last cipher block, ready to chain a following call.
    EXPECT_EQ(v, Bytes(cipher.end() - 16, cipher.end()));
    Bytes w = iv;
    ASSERT_EQ(
        token->cmd_SCB2_CBC_Decrypt(11, key.data(), 16, w.data(), cipher.data(), back.data(), 48),
        CKR_OK);
    EXPECT_EQ(back, plain);
    // w starts from the original IV, yet ends equal to v, because decryption also takes the last
    // ciphertext block.
    EXPECT_EQ(w, v);
}

}  // namespace
