// The first driver's SSF33 and SCB2 against the simulated token, whose
// stand-in ciphers are computed here with OpenSSL: pieces, chaining across
// pieces, the IV, round trips and a key imported into the token.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "oracle.h"
#include "sim_token_fixture.h"

using oracle::Bytes;
using oracle::H;

namespace {

// The token key: StandIn derives its cipher key from it and the tests pass the same bytes to the
// token commands, so the two sides agree only while both use it.
const Bytes kKey = H("8899AABBCCDDEEFF0011223344556677");

// The simulator's stand-in: AES-128 (SSF33) or SM4 (SCB2) keyed with the first
// 16 bytes of SHA-256 over the label and the token key.
Bytes StandIn(bool ssf33, bool cbc, const Bytes& iv, const Bytes& in, bool encrypt)
{
    // A distinct label per cipher makes the one token key yield a different derived key for AES
    // and for SM4.
    const std::string label = ssf33 ? "SSF33 stand-in" : "SCB2 stand-in";
    Bytes seed(label.begin(), label.end());
    seed.insert(seed.end(), kKey.begin(), kKey.end());
    unsigned char digest[32];
    unsigned len = 0;
    // Only the first 16 of the 32 digest bytes take effect, since EVP_CipherInit_ex reads as many
    // key bytes as the 128-bit cipher needs.
    EVP_Digest(seed.data(), seed.size(), digest, &len, EVP_sha256(), nullptr);
    const EVP_CIPHER* cipher = ssf33 ? (cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb())
                                     : (cbc ? EVP_sm4_cbc() : EVP_sm4_ecb());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // With padding off, input must be a whole number of 16-byte blocks. Every length used here is
    // (16, 4064, 4144, 8192, 8240), so n + m equals the input size and the 16 spare bytes are
    // trimmed again.
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    // ECB takes no IV, so one is passed only for CBC.
    EVP_CipherInit_ex(ctx, cipher, nullptr, digest, cbc ? iv.data() : nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + m);
    return out;
}

// i * 13 repeats every 256 bytes. The i >> 8 term shifts each run, so with seed 3 byte 0 is 3 but
// byte 256 is 4, and pieces at different offsets hold different data.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return b;
}

class Token7KAutoCipherSim : public devsim::SimTokenTest {
protected:
    void SetUp() override
    {
        devsim::SimTokenTest::SetUp();
        // A fatal failure here skips the test body. The cipher mechanisms are reported only after
        // this probe succeeds.
        ASSERT_EQ(token->TestGuoMiMechanism(), CKR_OK);
    }
};

TEST_F(Token7KAutoCipherSim, ProbesFindBothCiphers)
{
    CK_MECHANISM_INFO info;
    for (CK_MECHANISM_TYPE m : {CKM_SSF33_ECB, CKM_SSF33_CBC, CKM_SCB2_ECB, CKM_SCB2_CBC})
        EXPECT_EQ(token->GetMechanismInfo(m, &info), CKR_OK) << std::hex << m;
}

TEST_F(Token7KAutoCipherSim, EcbOverSeveralPieces)
{
    for (bool ssf33 : {true, false}) {
        // From one block up to 8192 bytes, so the larger lengths cross the piece boundaries the
        // test is named for.
        for (size_t len : {size_t(16), size_t(4064), size_t(8192)}) {
            const Bytes in = Pattern(len, 3);
            Bytes out(len), back(len);
            // The two ciphers use different key slots. len is captured by reference, so each call
            // gets the current length.
            auto op = [&](const Bytes& src, Bytes& dst, CK_BBOOL enc) {
                return ssf33 ? token->cmd_SSF33_ECB_OP(10, kKey.data(), 16, src.data(), dst.data(),
                                                       len, enc, 0)
                             : token->cmd_SCB2_ECB_OP(11, kKey.data(), 16, src.data(), dst.data(),
                                                      len, enc, 0);
            };
            ASSERT_EQ(op(in, out, TRUE), CKR_OK) << ssf33 << " " << len;
            EXPECT_EQ(out, StandIn(ssf33, false, {}, in, true)) << ssf33 << " " << len;
            // Decrypting the token's own output must return the input exactly.
            ASSERT_EQ(op(out, back, FALSE), CKR_OK);
            EXPECT_EQ(back, in);
        }
    }
}

TEST_F(Token7KAutoCipherSim, CbcChainsAcrossPiecesAndCarriesTheIv)
{
    for (bool ssf33 : {true, false}) {
        // 8240 bytes, split below at 4096, so the second call carries 4144 bytes.
        const Bytes in = Pattern(8192 + 48, 7);
        const Bytes iv0 = Pattern(16, 0x5C);
        Bytes iv = iv0;
        Bytes cipher(in.size());
        auto enc = ssf33 ? &CTokenBase::cmd_SSF33_CBC_Encrypt : &CTokenBase::cmd_SCB2_CBC_Encrypt;
        auto dec = ssf33 ? &CTokenBase::cmd_SSF33_CBC_Decrypt : &CTokenBase::cmd_SCB2_CBC_Decrypt;
        CTokenBase* base = token.get();
        // Two calls: the IV carries the chain from the first to the second.
        ASSERT_EQ((base->*enc)(0, kKey.data(), 16, iv.data(), in.data(), cipher.data(), 4096),
                  CKR_OK);
        ASSERT_EQ((base->*enc)(0, kKey.data(), 16, iv.data(), in.data() + 4096,
                               cipher.data() + 4096, in.size() - 4096),
                  CKR_OK);
        EXPECT_EQ(cipher, StandIn(ssf33, true, iv0, in, true)) << ssf33;
        // After encryption the IV holds the last cipher block, ready to continue the chain.
        EXPECT_EQ(iv, Bytes(cipher.end() - 16, cipher.end()));

        // Source and destination are the same buffer, so the driver must keep each cipher block it
        // still needs before overwriting it.
        Bytes plain = cipher;  // in place
        iv = iv0;
        ASSERT_EQ(
            (base->*dec)(0, kKey.data(), 16, iv.data(), plain.data(), plain.data(), plain.size()),
            CKR_OK);
        EXPECT_EQ(plain, in) << ssf33;
        // Compared against cipher, not plain, because plain was overwritten in place.
        EXPECT_EQ(iv, Bytes(cipher.end() - 16, cipher.end()));
    }
}

// Makes cmd_SSF33_Encrypt callable from the test and keeps the Token7KAuto constructors.
class CipherDriver : public Token7KAuto {
public:
    using Token7KAuto::cmd_SSF33_Encrypt;
    using Token7KAuto::Token7KAuto;
};

TEST_F(Token7KAutoCipherSim, EncryptionWithAnImportedKey)
{
    // The key goes into slot 10. The encrypt call below names that slot instead of passing key
    // bytes.
    ASSERT_EQ(token->WriteSymKey(0, 10, kKey.data(), 16), CKR_OK);
    // A second driver on the same link must connect and select the application directory before it
    // can use the stored key.
    CipherDriver driver(nullptr, link, false);
    ASSERT_EQ(driver.ConnectToken_Linux(), CKR_OK);
    ASSERT_EQ(driver.cmdSelectFile(devsim::kApplicationDir), CKR_OK);
    const Bytes in = Pattern(4080 + 64, 9);
    Bytes out(in.size());
    ASSERT_EQ(driver.cmd_SSF33_Encrypt(10, in.data(), out.data(), in.size()), CKR_OK);
    EXPECT_EQ(out, StandIn(true, false, {}, in, true));
}

}  // namespace
