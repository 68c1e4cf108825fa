/*
 * Implements the SM3 hash and the SM3-based key derivation that SM2 encryption uses. SM3_Init sets
 * the initial chaining value and the output size. SM3_Update keeps partial blocks in the context's
 * buffer and passes full 64-byte blocks to SM3_Compress. SM3_Final pads, appends the bit length,
 * and has SM3_Output write the digest. The context holds the chaining value V, a 64-bit bit count
 * split into count[1] (high) and count[0] (low), and a one-block buffer. SM3_KDF runs one fresh
 * hash over Z and a counter for each 32-byte piece of output.
 */
#include "SM3.h"

#include "be32.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

using namespace softcrypto;

inline uint32_t P0(uint32_t x) { return x ^ RotL32(x, 9) ^ RotL32(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ RotL32(x, 15) ^ RotL32(x, 23); }

// Round constants T_j rotated left by j mod 32.
struct RoundConstants {
    // k[j] is stored already rotated, so a round adds it with no rotation of its own.
    uint32_t k[64];
};

constexpr RoundConstants MakeRoundConstants()
{
    RoundConstants c{};
    for (int j = 0; j < 64; ++j) {
        uint32_t t = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
        unsigned n = static_cast<unsigned>(j % 32);
        // n is 0 at j = 0 and j = 32; those two are kept apart because shifting a 32-bit value by
        // 32 is undefined. At j = 33, n is 1.
        c.k[j] = n ? (t << n) | (t >> (32 - n)) : t;
    }
    return c;
}

// Computed at compile time, so no table is built at run time.
constexpr RoundConstants kK = MakeRoundConstants();

inline uint32_t FF0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// FF1 is the bitwise majority of x, y and z. GG1 takes the bit of y where x is 1 and the bit of z
// where x is 0.
inline uint32_t FF1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }
inline uint32_t GG0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t GG1(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }

// One round with the registers renamed instead of moved: the new A goes to
// D, the new E to H, and the next round takes (D, A, B, C, H, E, F, G).
#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG)                \
    do {                                                            \
        uint32_t a12 = RotL32(A, 12);                               \
        uint32_t ss1 = RotL32(a12 + E + kK.k[j], 7);                \
        uint32_t ss2 = ss1 ^ a12;                                   \
        uint32_t tt1 = FF(A, B, C) + D + ss2 + (W[j] ^ W[(j) + 4]); \
        uint32_t tt2 = GG(E, F, G) + H + ss1 + W[j];                \
        B = RotL32(B, 9);                                           \
        F = RotL32(F, 19);                                          \
        D = tt1;                                                    \
        H = P0(tt2);                                                \
    } while (0)

// W[n] for n >= 16, made just before the round that first needs it: the
// expansion then runs beside the rounds' serial chain.
#define SM3_EXPAND(n) \
    (W[n] = P1(W[(n)-16] ^ W[(n)-9] ^ RotL32(W[(n)-3], 15)) ^ RotL32(W[(n)-13], 7) ^ W[(n)-6])

// Each round renames the registers rather than moving them. After four rounds the names are back
// in A..H order, so every group of four starts from the same layout.
#define SM3_ROUND4(j, FF, GG)                               \
    do {                                                    \
        SM3_ROUND(A, B, C, D, E, F, G, H, (j), FF, GG);     \
        SM3_ROUND(D, A, B, C, H, E, F, G, (j) + 1, FF, GG); \
        SM3_ROUND(C, D, A, B, G, H, E, F, (j) + 2, FF, GG); \
        SM3_ROUND(B, C, D, A, F, G, H, E, (j) + 3, FF, GG); \
    } while (0)

// Round j reads W[j+4], and that word is expanded just before the round. Round 12 is the first to
// need W[16], and round 63 is the last, reading W[67], which is why W holds 68 words.
#define SM3_ROUND4_EXPAND(j, FF, GG)                        \
    do {                                                    \
        SM3_EXPAND((j) + 4);                                \
        SM3_ROUND(A, B, C, D, E, F, G, H, (j), FF, GG);     \
        SM3_EXPAND((j) + 5);                                \
        SM3_ROUND(D, A, B, C, H, E, F, G, (j) + 1, FF, GG); \
        SM3_EXPAND((j) + 6);                                \
        SM3_ROUND(C, D, A, B, G, H, E, F, (j) + 2, FF, GG); \
        SM3_EXPAND((j) + 7);                                \
        SM3_ROUND(B, C, D, A, F, G, H, E, (j) + 3, FF, GG); \
    } while (0)

// Compresses the blocks into V. W is the caller's, wiped once by it.
void SM3_Compress(uint32_t V[8], const unsigned char* data, size_t blocks, uint32_t W[68])
{
    for (; blocks > 0; --blocks, data += 64) {
        // Message words are read big-endian.
        for (int j = 0; j < 16; ++j)
            W[j] = LoadBE32(data + 4 * j);
        uint32_t A = V[0], B = V[1], C = V[2], D = V[3], E = V[4], F = V[5], G = V[6], H = V[7];
        SM3_ROUND4(0, FF0, GG0);
        SM3_ROUND4(4, FF0, GG0);
        SM3_ROUND4(8, FF0, GG0);
        SM3_ROUND4_EXPAND(12, FF0, GG0);
        SM3_ROUND4_EXPAND(16, FF1, GG1);
        SM3_ROUND4_EXPAND(20, FF1, GG1);
        SM3_ROUND4_EXPAND(24, FF1, GG1);
        SM3_ROUND4_EXPAND(28, FF1, GG1);
        SM3_ROUND4_EXPAND(32, FF1, GG1);
        SM3_ROUND4_EXPAND(36, FF1, GG1);
        SM3_ROUND4_EXPAND(40, FF1, GG1);
        SM3_ROUND4_EXPAND(44, FF1, GG1);
        SM3_ROUND4_EXPAND(48, FF1, GG1);
        SM3_ROUND4_EXPAND(52, FF1, GG1);
        SM3_ROUND4_EXPAND(56, FF1, GG1);
        SM3_ROUND4_EXPAND(60, FF1, GG1);
        // Feed-forward: the new V is the old V XOR the registers after round 63. The sixteen
        // groups of four leave every register under its own name.
        V[0] ^= A;
        V[1] ^= B;
        V[2] ^= C;
        V[3] ^= D;
        V[4] ^= E;
        V[5] ^= F;
        V[6] ^= G;
        V[7] ^= H;
    }
}

#undef SM3_ROUND4_EXPAND
#undef SM3_ROUND4
#undef SM3_EXPAND
#undef SM3_ROUND

void SM3_Output(const SM3_CTX* ctx, unsigned char* out)
{
    const uint32_t* V = ctx->V;
    // Output sizes 160 and 192 write 20 and 24 bytes folded from V by XOR. Every other outlen, 256
    // included, writes all 32 bytes.
    if (ctx->outlen == 160) {
        const uint32_t w[5] = {V[0] ^ V[1] ^ V[4], V[1] ^ V[2] ^ V[5], V[2] ^ V[6], V[3] ^ V[7],
                               V[3] ^ V[6]};
        for (int i = 0; i < 5; ++i)
            StoreBE32(out + 4 * i, w[i]);
    } else if (ctx->outlen == 192) {
        const uint32_t w[6] = {V[0] ^ V[1] ^ V[4], V[1] ^ V[5], V[2] ^ V[6],
                               V[3] ^ V[7],        V[2] ^ V[5], V[3] ^ V[6]};
        for (int i = 0; i < 6; ++i)
            StoreBE32(out + 4 * i, w[i]);
    } else {
        for (int i = 0; i < 8; ++i)
            StoreBE32(out + 4 * i, V[i]);
    }
}

}  // namespace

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
    // This is the number of bytes already buffered. The low word of the count is enough because
    // 512 bits divides 2^32.
    size_t fill = (ctx->count[0] >> 3) & 63;
    // The count is raised before any compression, so SM3_Final's length field includes this data.
    uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + uint64_t(len) * 8;
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);

    // The expanded message of the blocks compressed here; wiped once.
    uint32_t W[68];
    bool used = false;
    if (fill) {
        // Example: fill 40 and len 100. take is 24, which completes the block, and the block is
        // compressed. The remaining 76 bytes give one more block, and 12 bytes go to the buffer.
        size_t take = 64 - fill < len ? 64 - fill : len;
        std::memcpy(ctx->buffer + fill, data, take);
        data += take;
        len -= take;
        // The block is still incomplete. W was never written, so there is nothing to wipe.
        if (fill + take < 64)
            return;
        SM3_Compress(ctx->V, ctx->buffer, 1, W);
        used = true;
    }
    if (len >= 64) {
        SM3_Compress(ctx->V, data, len / 64, W);
        data += len / 64 * 64;
        len %= 64;
        used = true;
    }
    if (len)
        std::memcpy(ctx->buffer, data, len);
    if (used)
        OPENSSL_cleanse(W, sizeof W);
}

void SM3_Final(SM3_CTX* ctx, unsigned char* out)
{
    unsigned char pad[120] = {0x80};
    unsigned char lenBytes[8];
    // The length is captured before padding, because padding goes through SM3_Update and would
    // raise the count.
    StoreBE32(lenBytes, ctx->count[1]);
    StoreBE32(lenBytes + 4, ctx->count[0]);
    size_t p = (ctx->count[0] >> 3) & 63;
    // This pads up to 56 bytes into a block so that the 8 length bytes end the block exactly. With
    // p = 10 the pad is 46 bytes. With p = 60 it is 60 bytes, spilling into a further block.
    SM3_Update(ctx, pad, p <= 55 ? 56 - p : 120 - p);
    SM3_Update(ctx, lenBytes, 8);
    SM3_Output(ctx, out);
}

int SM3_KDF(const unsigned char* Z, int zlen, int klen, unsigned char* out)
{
    // klen 0 writes nothing and still returns 1.
    if (!Z || !out || zlen <= 0 || klen < 0)
        return 0;
    unsigned char digest[SM3_DIGEST_LENGTH];
    unsigned char ctBytes[4];
    SM3_CTX ctx;
    uint32_t ct = 1;
    // The counter starts at 1 and is hashed big-endian after Z. Example: klen 40 takes 32 bytes
    // from ct 1 and the first 8 bytes from ct 2.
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
