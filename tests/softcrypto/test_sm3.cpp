// SM3 and its KDF against the GM/T 0004 examples and OpenSSL 3.
#include "SM3.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

Bytes opensslSm3(const Bytes& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &n, EVP_sm3(), nullptr), 1);
    return Bytes(md, md + n);
}

Bytes ourSm3(const Bytes& data, int bits = 256)
{
    SM3_CTX ctx;
    SM3_Init(&ctx, bits);
    SM3_Update(&ctx, data.data(), data.size());
    unsigned char out[32];
    std::memset(out, 0xEE, sizeof out);
    SM3_Final(&ctx, out);
    size_t n = bits == 160 ? 20 : bits == 192 ? 24 : 32;
    for (size_t i = n; i < sizeof out; ++i)
        EXPECT_EQ(out[i], 0xEE) << "digest longer than " << n;
    return Bytes(out, out + n);
}

TEST(SM3, PublishedExamples)
{
    Bytes abc = {'a', 'b', 'c'};
    EXPECT_EQ(ourSm3(abc), hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
    std::string s;
    for (int i = 0; i < 16; ++i)
        s += "abcd";
    EXPECT_EQ(ourSm3(Bytes(s.begin(), s.end())),
              hex("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"));
    // Any output length other than 160 and 192 is the full digest.
    EXPECT_EQ(ourSm3(abc, 128), ourSm3(abc, 256));
}

// Lengths around the padding boundaries (55 / 56 bytes, whole blocks) and beyond.
TEST(SM3, MatchesOpenSslForEveryLength)
{
    std::mt19937 rng(5);
    for (size_t len = 0; len <= 300; ++len) {
        Bytes data = randomBytes(rng, len);
        ASSERT_EQ(ourSm3(data), opensslSm3(data)) << "len " << len;
    }
}

TEST(SM3, SplitUpdatesEqualOneShot)
{
    std::mt19937 rng(9);
    Bytes data = randomBytes(rng, 200);
    Bytes want = opensslSm3(data);
    for (size_t cut = 0; cut <= data.size(); ++cut) {
        SM3_CTX ctx;
        SM3_Init(&ctx, 256);
        SM3_Update(&ctx, data.data(), cut);
        SM3_Update(&ctx, data.data() + cut, data.size() - cut);
        unsigned char out[32];
        SM3_Final(&ctx, out);
        ASSERT_EQ(Bytes(out, out + 32), want) << "cut " << cut;
    }
    for (int round = 0; round < 50; ++round) {
        SM3_CTX ctx;
        SM3_Init(&ctx, 256);
        for (size_t pos = 0; pos < data.size();) {
            size_t n = std::min<size_t>(rng() % 70, data.size() - pos);
            SM3_Update(&ctx, data.data() + pos, n);
            pos += n;
        }
        unsigned char out[32];
        SM3_Final(&ctx, out);
        ASSERT_EQ(Bytes(out, out + 32), want) << "round " << round;
    }
}

// The 160- and 192-bit forms fold the eight words of the full digest.
TEST(SM3, FoldedOutputs)
{
    std::mt19937 rng(1);
    for (size_t len : {0, 3, 64, 100}) {
        Bytes data = randomBytes(rng, len);
        Bytes full = opensslSm3(data);
        uint32_t V[8];
        for (int i = 0; i < 8; ++i)
            V[i] = uint32_t(full[4 * i]) << 24 | uint32_t(full[4 * i + 1]) << 16 |
                   uint32_t(full[4 * i + 2]) << 8 | full[4 * i + 3];
        auto words = [](std::initializer_list<uint32_t> w) {
            Bytes b;
            for (uint32_t x : w)
                for (int s = 24; s >= 0; s -= 8)
                    b.push_back(static_cast<unsigned char>(x >> s));
            return b;
        };
        EXPECT_EQ(ourSm3(data, 160), words({V[0] ^ V[1] ^ V[4], V[1] ^ V[2] ^ V[5], V[2] ^ V[6],
                                            V[3] ^ V[7], V[3] ^ V[6]}));
        EXPECT_EQ(ourSm3(data, 192), words({V[0] ^ V[1] ^ V[4], V[1] ^ V[5], V[2] ^ V[6],
                                            V[3] ^ V[7], V[2] ^ V[5], V[3] ^ V[6]}));
    }
}

// ANSI X9.63 KDF with SM3 is the SM2 KDF.
Bytes opensslKdf(const Bytes& z, size_t klen)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SM3";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_octet_string(
                               OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(z.data()), z.size()),
                           OSSL_PARAM_construct_end()};
    Bytes out(klen);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

TEST(SM3, KdfCounterAndLengths)
{
    std::mt19937 rng(2);
    Bytes z = randomBytes(rng, 64);

    // 33 bytes: all of SM3(Z || 00000001) and the first byte of SM3(Z || 00000002).
    Bytes z1 = z, z2 = z;
    z1.insert(z1.end(), {0, 0, 0, 1});
    z2.insert(z2.end(), {0, 0, 0, 2});
    Bytes want = opensslSm3(z1);
    want.push_back(opensslSm3(z2)[0]);
    Bytes out(40, 0xEE);
    ASSERT_EQ(SM3_KDF(z.data(), z.size(), 33, out.data()), 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 33), want);
    EXPECT_EQ(out[33], 0xEE);

    for (int klen : {1, 31, 32, 64, 65, 200}) {
        Bytes k(klen);
        ASSERT_EQ(SM3_KDF(z.data(), z.size(), klen, k.data()), 1);
        EXPECT_EQ(k, opensslKdf(z, klen)) << "klen " << klen;
    }
}

TEST(SM3, KdfRefusals)
{
    Bytes z(16, 0x11);
    unsigned char out[8];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(SM3_KDF(z.data(), 16, 0, out), 1);  // nothing asked, nothing written
    EXPECT_EQ(SM3_KDF(nullptr, 16, 8, out), 0);
    EXPECT_EQ(SM3_KDF(z.data(), 16, 8, nullptr), 0);
    EXPECT_EQ(SM3_KDF(z.data(), 0, 8, out), 0);
    EXPECT_EQ(SM3_KDF(z.data(), -4, 8, out), 0);
    EXPECT_EQ(SM3_KDF(z.data(), 16, -1, out), 0);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0xEE));
}

}  // namespace
