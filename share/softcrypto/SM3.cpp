#include "SM3.h"

#include "be32.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

using namespace softcrypto;

inline uint32_t FF(uint32_t x, uint32_t y, uint32_t z, int j)
{
    return j < 16 ? x ^ y ^ z : (x & y) | (x & z) | (y & z);
}

inline uint32_t GG(uint32_t x, uint32_t y, uint32_t z, int j)
{
    return j < 16 ? x ^ y ^ z : (x & y) | (~x & z);
}

inline uint32_t P0(uint32_t x) { return x ^ RotL32(x, 9) ^ RotL32(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ RotL32(x, 15) ^ RotL32(x, 23); }

void SM3_Expand(const uint32_t B[16], uint32_t W[68], uint32_t W1[64])
{
    for (int j = 0; j < 16; ++j)
        W[j] = B[j];
    for (int j = 16; j < 68; ++j)
        W[j] = P1(W[j - 16] ^ W[j - 9] ^ RotL32(W[j - 3], 15)) ^ RotL32(W[j - 13], 7) ^ W[j - 6];
    for (int j = 0; j < 64; ++j)
        W1[j] = W[j] ^ W[j + 4];
}

void SM3_Compress(uint32_t V[8], const uint32_t B[16])
{
    uint32_t W[68], W1[64];
    SM3_Expand(B, W, W1);
    uint32_t A = V[0], Bv = V[1], C = V[2], D = V[3], E = V[4], F = V[5], G = V[6], H = V[7];
    for (int j = 0; j < 64; ++j) {
        uint32_t T = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
        uint32_t SS1 = RotL32(RotL32(A, 12) + E + RotL32(T, static_cast<unsigned>(j % 32)), 7);
        uint32_t SS2 = SS1 ^ RotL32(A, 12);
        uint32_t TT1 = FF(A, Bv, C, j) + D + SS2 + W1[j];
        uint32_t TT2 = GG(E, F, G, j) + H + SS1 + W[j];
        D = C;
        C = RotL32(Bv, 9);
        Bv = A;
        A = TT1;
        H = G;
        G = RotL32(F, 19);
        F = E;
        E = P0(TT2);
    }
    V[0] ^= A; V[1] ^= Bv; V[2] ^= C; V[3] ^= D;
    V[4] ^= E; V[5] ^= F; V[6] ^= G; V[7] ^= H;
    OPENSSL_cleanse(W, sizeof W);
    OPENSSL_cleanse(W1, sizeof W1);
}

void SM3_ProcessBlock(SM3_CTX* ctx, const unsigned char block[64])
{
    uint32_t B[16];
    for (int i = 0; i < 16; ++i)
        B[i] = LoadBE32(block + 4 * i);
    SM3_Compress(ctx->V, B);
    OPENSSL_cleanse(B, sizeof B);
}

void SM3_Output(const SM3_CTX* ctx, unsigned char* out)
{
    const uint32_t* V = ctx->V;
    if (ctx->outlen == 160) {
        const uint32_t w[5] = {V[0] ^ V[1] ^ V[4], V[1] ^ V[2] ^ V[5], V[2] ^ V[6], V[3] ^ V[7], V[3] ^ V[6]};
        for (int i = 0; i < 5; ++i)
            StoreBE32(out + 4 * i, w[i]);
    } else if (ctx->outlen == 192) {
        const uint32_t w[6] = {V[0] ^ V[1] ^ V[4], V[1] ^ V[5], V[2] ^ V[6], V[3] ^ V[7], V[2] ^ V[5], V[3] ^ V[6]};
        for (int i = 0; i < 6; ++i)
            StoreBE32(out + 4 * i, w[i]);
    } else {
        for (int i = 0; i < 8; ++i)
            StoreBE32(out + 4 * i, V[i]);
    }
}

} // namespace

void SM3_Init(SM3_CTX* ctx, int outBits)
{
    static const uint32_t iv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                   0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
    std::memcpy(ctx->V, iv, sizeof iv);
    ctx->count[0] = ctx->count[1] = 0;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
    ctx->outlen = outBits;
}

void SM3_Update(SM3_CTX* ctx, const unsigned char* data, size_t len)
{
    if (!ctx || !data || len == 0)
        return;
    size_t fill = (ctx->count[0] >> 3) & 63;
    uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + uint64_t(len) * 8;
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);

    if (fill) {
        size_t take = 64 - fill < len ? 64 - fill : len;
        std::memcpy(ctx->buffer + fill, data, take);
        data += take;
        len -= take;
        if (fill + take < 64)
            return;
        SM3_ProcessBlock(ctx, ctx->buffer);
    }
    for (; len >= 64; data += 64, len -= 64)
        SM3_ProcessBlock(ctx, data);
    if (len)
        std::memcpy(ctx->buffer, data, len);
}

void SM3_Final(SM3_CTX* ctx, unsigned char* out)
{
    unsigned char pad[120] = {0x80};
    unsigned char lenBytes[8];
    StoreBE32(lenBytes, ctx->count[1]);
    StoreBE32(lenBytes + 4, ctx->count[0]);
    size_t p = (ctx->count[0] >> 3) & 63;
    SM3_Update(ctx, pad, p <= 55 ? 56 - p : 120 - p);
    SM3_Update(ctx, lenBytes, 8);
    SM3_Output(ctx, out);
}

int SM3_KDF(const unsigned char* Z, int zlen, int klen, unsigned char* out)
{
    if (!Z || !out || zlen <= 0 || klen < 0)
        return 0;
    unsigned char digest[SM3_DIGEST_LENGTH];
    unsigned char ctBytes[4];
    SM3_CTX ctx;
    uint32_t ct = 1;
    for (int r = klen; r > 0; ++ct) {
        int n = r > SM3_DIGEST_LENGTH ? SM3_DIGEST_LENGTH : r;
        StoreBE32(ctBytes, ct);
        SM3_Init(&ctx, 256);
        SM3_Update(&ctx, Z, static_cast<size_t>(zlen));
        SM3_Update(&ctx, ctBytes, 4);
        SM3_Final(&ctx, digest);
        std::memcpy(out, digest, n);
        OPENSSL_cleanse(digest, sizeof digest);
        out += n;
        r -= n;
    }
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return 1;
}
