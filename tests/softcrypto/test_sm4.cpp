// SM4 against the GM/T 0002 example and OpenSSL 3's SM4.
#include "SM4.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

Bytes opensslSm4(const Bytes& key, const Bytes& in, bool enc)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr, enc ? 1 : 0), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), in.size()), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + m);
    return out;
}

TEST(SM4, PublishedExampleInBothForms)
{
    const Bytes key = hex("0123456789abcdeffedcba9876543210");
    const Bytes cipher = hex("681edf34d206965e86b3e94f536e4246");
    unsigned char out[16];

    sm4_context ctx;
    sm4_init(&ctx);
    ASSERT_EQ(sm4_setkey_enc(&ctx, key.data()), 0);
    ASSERT_EQ(sm4_crypt_ecb(&ctx, key.data(), out), 0);
    EXPECT_EQ(Bytes(out, out + 16), cipher);
    ASSERT_EQ(sm4_setkey_dec(&ctx, key.data()), 0);
    sm4_crypt_ecb(&ctx, cipher.data(), out);
    EXPECT_EQ(Bytes(out, out + 16), key);
    EXPECT_EQ(ctx.mode, 0);
    sm4_free(&ctx);

    uint32_t rk[32];
    sm4SetKey(key.data(), rk, 0);
    sm4EncryptBlock(key.data(), out, rk);
    EXPECT_EQ(Bytes(out, out + 16), cipher);
    sm4SetKey(key.data(), rk, 1);
    sm4EncryptBlock(cipher.data(), out, rk);
    EXPECT_EQ(Bytes(out, out + 16), key);
}

// The standard's second example: the block enciphered a million times over
// (in place) with the same key, which runs every round through the tables.
TEST(SM4, PublishedMillionFoldExample)
{
    const Bytes key = hex("0123456789abcdeffedcba9876543210");
    sm4_context ctx;
    sm4_init(&ctx);
    sm4_setkey_enc(&ctx, key.data());
    Bytes block = key;
    for (int i = 0; i < 1000000; ++i)
        sm4_crypt_ecb(&ctx, block.data(), block.data());
    EXPECT_EQ(block, hex("595298c7c6fd271f0402f804c33d3f66"));
    sm4_setkey_dec(&ctx, key.data());
    for (int i = 0; i < 1000000; ++i)
        sm4_crypt_ecb(&ctx, block.data(), block.data());
    EXPECT_EQ(block, key);
    sm4_free(&ctx);
}

// Random keys and blocks, both directions, with in-place use.
TEST(SM4, MatchesOpenSsl)
{
    std::mt19937 rng(4);
    for (int round = 0; round < 200; ++round) {
        Bytes key = randomBytes(rng, 16), block = randomBytes(rng, 16);
        sm4_context enc, dec;
        sm4_init(&enc);
        sm4_init(&dec);
        sm4_setkey_enc(&enc, key.data());
        sm4_setkey_dec(&dec, key.data());

        unsigned char out[16];
        sm4_crypt_ecb(&enc, block.data(), out);
        ASSERT_EQ(Bytes(out, out + 16), opensslSm4(key, block, true));
        Bytes inPlace = block;
        sm4_crypt_ecb(&dec, inPlace.data(), inPlace.data());
        ASSERT_EQ(inPlace, opensslSm4(key, block, false));
        sm4_free(&enc);
        sm4_free(&dec);
    }
}

// Many blocks at once (eight at a time where the CPU allows, the rest one by
// one): every count around the groups of eight, both directions, separate
// buffers and in place, against OpenSSL; and the published example in a run
// of blocks.
TEST(SM4, BlocksMatchOpenSsl)
{
    std::mt19937 rng(46);
    for (size_t blocks : {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 33, 4096}) {
        SCOPED_TRACE(blocks);
        Bytes key = randomBytes(rng, 16), data = randomBytes(rng, 16 * blocks);
        sm4_context enc, dec;
        sm4_init(&enc);
        sm4_init(&dec);
        sm4_setkey_enc(&enc, key.data());
        sm4_setkey_dec(&dec, key.data());

        Bytes out(data.size() + 16, 0xA5);
        sm4_crypt_ecb_blocks(&enc, data.data(), out.data(), blocks);
        EXPECT_EQ(Bytes(out.begin(), out.end() - 16), opensslSm4(key, data, true));
        EXPECT_EQ(Bytes(out.end() - 16, out.end()), Bytes(16, 0xA5));  // nothing past the end

        Bytes inPlace = data;
        sm4_crypt_ecb_blocks(&dec, inPlace.data(), inPlace.data(), blocks);
        EXPECT_EQ(inPlace, opensslSm4(key, data, false));
        sm4_crypt_ecb_blocks(&enc, inPlace.data(), inPlace.data(), blocks);
        EXPECT_EQ(inPlace, data);
        sm4_free(&enc);
        sm4_free(&dec);
    }

    const Bytes key = hex("0123456789abcdeffedcba9876543210");
    Bytes run;
    for (int i = 0; i < 11; ++i)
        run.insert(run.end(), key.begin(), key.end());
    sm4_context ctx;
    sm4_init(&ctx);
    sm4_setkey_enc(&ctx, key.data());
    sm4_crypt_ecb_blocks(&ctx, run.data(), run.data(), 11);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(Bytes(run.begin() + 16 * i, run.begin() + 16 * i + 16),
                  hex("681edf34d206965e86b3e94f536e4246"));
    sm4_free(&ctx);
}

TEST(SM4, FreeWipesAndToleratesNull)
{
    sm4_context ctx;
    sm4_init(&ctx);
    sm4_setkey_enc(&ctx, hex("0123456789abcdeffedcba9876543210").data());
    ctx.mode = 7;
    sm4_free(&ctx);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&ctx);
    EXPECT_EQ(Bytes(p, p + sizeof ctx), Bytes(sizeof ctx, 0));
    sm4_free(nullptr);
}

}  // namespace
