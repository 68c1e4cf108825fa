/*
 * Implements DES and triple DES on top of a table-driven engine whose S-box, permutation and key
 * tables are all derived at compile time from the FIPS 46 tables, with a static_assert checking
 * the bit exchanges against them. Public calls build key schedules in SingleKey or DoubleKey
 * objects that wipe them at scope end, then go through DesBlocks or Des3Blocks to CryptBlocks,
 * CryptGroup, Rounds and Feistel. On that path sit ECB with ISO 9797 method 2 padding, CBC-MAC and
 * a three-step final MAC, CBC chaining, key diversification and two key-chaining modes. Bit-array
 * versions of the key schedule and round function are kept separately, with PKCS padding and byte,
 * hex and digit helpers.
 */
#include "SoftDES.h"

#include "be32.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

namespace {

using softcrypto::RotL32;

// FIPS 46 tables (1-based bit positions).
constexpr unsigned char kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                   62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                   57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                   61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr unsigned char kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                                   38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                                   36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                                   34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr unsigned char kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                  12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                  22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Per-round left rotations of C and D; they add up to 28, so both halves are back at their start
// after round 16.
constexpr unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is four rows of sixteen, read as kS[box][row * 16 + col].
constexpr unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// The fast engine works on 32-bit halves. Its tables are derived at compile
// time from the FIPS tables above, so they cannot drift from them.
//
// After the initial permutation both halves are kept rotated left by one bit:
// then the expansion's eight 6-bit groups of R are whole 6-bit fields of
// rotl(R, 4) (groups 0 6 4 2 at bits 0 8 16 24) and of R itself (groups 7 5 3
// 1), and each round is eight lookups in the combined S-box and P tables.
struct SpTables {
    uint32_t sp[8][64];  // S-box b then P, output rotated left by one
};

// The row comes from the outer bits of the 6-bit input (bit 5 and bit 0) and the column from bits
// 4 to 1. For example, x = 33 (binary 100001) gives row 3 and column 0. P is then applied bit by
// bit: output bit j takes S-output bit kP[j] - 1, which belongs to box (kP[j] - 1) / 4.
constexpr SpTables MakeSpTables()
{
    SpTables t{};
    for (int box = 0; box < 8; ++box)
        for (int x = 0; x < 64; ++x) {
            int row = ((x >> 4) & 2) | (x & 1);
            int col = (x >> 1) & 15;
            unsigned v = kS[box][row * 16 + col];
            uint32_t word = 0;
            for (int j = 0; j < 32; ++j) {
                int s = kP[j] - 1;  // S-output bit feeding output bit j
                if (s / 4 == box && ((v >> (3 - s % 4)) & 1))
                    word |= 1u << (31 - j);
            }
            // Rotated to match the halves, which are kept rotated left by one.
            t.sp[box][x] = RotL32(word, 1);
        }
    return t;
}

// Round keys are two words per round: groups 0 6 4 2 (XORed into rotl(R, 4))
// and groups 7 5 3 1 (into R) at bytes 0 1 2 3, packed as first << 32 | second.
constexpr int kGroupByte[8] = {0, 3, 3, 2, 2, 1, 1, 0};

// Subkey bit j is bit 5 - j % 6 of its group's 6-bit field, so the first bit of a group lands at
// bit 5, where the sp tables expect the row's high bit. For example, bit 0 (group 0) goes to 32 +
// 0 + 5 = 37, and bit 6 (group 1, odd) goes to 0 + 24 + 5 = 29 in the second word.
constexpr uint64_t GroupBit(int subkeyBit)
{
    int group = subkeyBit / 6;
    int bit = 5 - subkeyBit % 6;
    // Even groups go to the upper 32 bits (the first round-key word), odd groups to the lower.
    return uint64_t(1) << ((group % 2 ? 0 : 32) + 8 * kGroupByte[group] + bit);
}

struct KeyTables {
    uint64_t pc1[16][16];   // key nibble n -> C (bits 55..28) and D (bits 27..0)
    uint64_t pc2c[4][128];  // 7-bit piece m of C -> round-key bits
    uint64_t pc2d[4][128];  // 7-bit piece m of D -> round-key bits
};

// Nibble n = 0 is the high nibble of key byte 0. Key bits that kPC1 never names (the low bit of
// each byte) set nothing, so they do not affect the schedule. The pc2 tables split each 28-bit
// half into four 7-bit pieces, piece 0 being bits 27 to 21.
constexpr KeyTables MakeKeyTables()
{
    KeyTables t{};
    for (int n = 0; n < 16; ++n)
        for (int v = 0; v < 16; ++v) {
            uint64_t cd = 0;
            for (int i = 0; i < 56; ++i) {
                int keyBit = kPC1[i] - 1;
                if (keyBit / 4 == n && ((v >> (3 - keyBit % 4)) & 1))
                    cd |= uint64_t(1) << (55 - i);
            }
            t.pc1[n][v] = cd;
        }
    for (int m = 0; m < 4; ++m)
        for (int v = 0; v < 128; ++v) {
            uint64_t c = 0, d = 0;
            for (int j = 0; j < 48; ++j) {
                int src = kPC2[j] - 1;  // 0..27 from C, 28..55 from D
                int half = src / 28, pos = src % 28;
                // Skips PC2 entries whose source bit is outside piece m or clear in v.
                if (pos / 7 != m || !((v >> (6 - pos % 7)) & 1))
                    continue;
                (half ? d : c) |= GroupBit(j);
            }
            t.pc2c[m][v] = c;
            t.pc2d[m][v] = d;
        }
    return t;
}

constexpr SpTables kSp = MakeSpTables();
constexpr KeyTables kKeyTables = MakeKeyTables();

// Round keys of one DES key, in encryption order: k[2r], k[2r + 1].
struct DesSchedule {
    uint32_t k[32];
};

void MakeSchedule(const unsigned char key[8], uint32_t* rk)
{
    uint64_t cd = 0;
    // Sixteen nibble lookups ORed together give the 56-bit PC1 result without a bit loop.
    for (int i = 0; i < 8; ++i)
        cd |= kKeyTables.pc1[2 * i][key[i] >> 4] | kKeyTables.pc1[2 * i + 1][key[i] & 15];
    // C is the top 28 of the 56 bits, D the bottom 28.
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
    for (int r = 0; r < 16; ++r) {
        int n = kShifts[r];
        c = ((c << n) | (c >> (28 - n))) & 0x0FFFFFFF;
        d = ((d << n) | (d >> (28 - n))) & 0x0FFFFFFF;
        // Eight 7-bit lookups build the 48 bits of round r, already split into the two words
        // Feistel expects.
        uint64_t k = kKeyTables.pc2c[0][c >> 21] | kKeyTables.pc2c[1][(c >> 14) & 127] |
                     kKeyTables.pc2c[2][(c >> 7) & 127] | kKeyTables.pc2c[3][c & 127] |
                     kKeyTables.pc2d[0][d >> 21] | kKeyTables.pc2d[1][(d >> 14) & 127] |
                     kKeyTables.pc2d[2][(d >> 7) & 127] | kKeyTables.pc2d[3][d & 127];
        // rk[2r] holds groups 0 6 4 2, XORed with rotl(R, 4); rk[2r + 1] holds groups 7 5 3 1,
        // XORed with R.
        rk[2 * r] = static_cast<uint32_t>(k >> 32);
        rk[2 * r + 1] = static_cast<uint32_t>(k);
    }
}

void MakeSchedule(const unsigned char key[8], DesSchedule* s) { MakeSchedule(key, s->k); }

// The byte index of each lookup follows kGroupByte: group 6 is in byte 1 of a, hence sp[6][(a >>
// 8) & 63], and group 1 is in byte 3 of b. Only the low six bits of each byte are used, as the
// other two belong to neighbouring groups.
inline uint32_t Feistel(uint32_t r, uint32_t k0, uint32_t k1)
{
    uint32_t a = RotL32(r, 4) ^ k0;
    uint32_t b = r ^ k1;
    return kSp.sp[0][a & 63] ^ kSp.sp[6][(a >> 8) & 63] ^ kSp.sp[4][(a >> 16) & 63] ^
           kSp.sp[2][(a >> 24) & 63] ^ kSp.sp[7][b & 63] ^ kSp.sp[5][(b >> 8) & 63] ^
           kSp.sp[3][(b >> 16) & 63] ^ kSp.sp[1][(b >> 24) & 63];
}

// Sixteen rounds on N blocks' rotated halves at once (their rounds are
// independent, so the processor works on them side by side); l and r come
// out as L16 and R16.
template <int N>
inline void Rounds(uint32_t (&l)[N], uint32_t (&r)[N], const uint32_t* k, bool decrypt)
{
    // Each pass does two rounds, updating l and then r in place, so the halves never need
    // swapping; after sixteen rounds l holds L16 and r holds R16.
    if (!decrypt) {
        for (int i = 0; i < 32; i += 4) {
#pragma GCC unroll 4
            for (int j = 0; j < N; ++j)
                l[j] ^= Feistel(r[j], k[i], k[i + 1]);
#pragma GCC unroll 4
            for (int j = 0; j < N; ++j)
                r[j] ^= Feistel(l[j], k[i + 2], k[i + 3]);
        }
    } else {
        // Decryption walks the key pairs backwards: i = 30 applies round 16's pair (k[30], k[31])
        // to l, then round 15's (k[28], k[29]) to r.
        for (int i = 30; i >= 0; i -= 4) {
#pragma GCC unroll 4
            for (int j = 0; j < N; ++j)
                l[j] ^= Feistel(r[j], k[i], k[i + 1]);
#pragma GCC unroll 4
            for (int j = 0; j < N; ++j)
                r[j] ^= Feistel(l[j], k[i - 2], k[i - 1]);
        }
    }
}

// The initial permutation as five exchanges of bit groups between the
// halves; x and y come out as rotl(L0, 1) and rotl(R0, 1).
constexpr void InitialSwaps(uint32_t& x, uint32_t& y)
{
    uint32_t t = 0;
    t = ((x >> 4) ^ y) & 0x0F0F0F0F;
    y ^= t;
    x ^= t << 4;
    t = ((x >> 16) ^ y) & 0x0000FFFF;
    y ^= t;
    x ^= t << 16;
    t = ((y >> 2) ^ x) & 0x33333333;
    x ^= t;
    y ^= t << 2;
    t = ((y >> 8) ^ x) & 0x00FF00FF;
    x ^= t;
    y ^= t << 8;
    y = RotL32(y, 1);
    t = (x ^ y) & 0xAAAAAAAA;
    y ^= t;
    x ^= t;
    x = RotL32(x, 1);
}

// Its inverse, from the rotated pre-output R16 || L16.
constexpr void FinalSwaps(uint32_t& x, uint32_t& y)
{
    uint32_t t = 0;
    x = RotL32(x, 31);
    t = (x ^ y) & 0xAAAAAAAA;
    x ^= t;
    y ^= t;
    y = RotL32(y, 31);
    t = ((y >> 8) ^ x) & 0x00FF00FF;
    x ^= t;
    y ^= t << 8;
    t = ((y >> 2) ^ x) & 0x33333333;
    x ^= t;
    y ^= t << 2;
    t = ((x >> 16) ^ y) & 0x0000FFFF;
    y ^= t;
    x ^= t << 16;
    t = ((x >> 4) ^ y) & 0x0F0F0F0F;
    y ^= t;
    x ^= t << 4;
}

// The exchanges against the tables, one input bit at a time (the
// permutations are linear), and the expansion groups of the round against E.
constexpr bool SwapsMatchTables()
{
    // The permutations move bits one-to-one, so pushing each of the 64 single-bit inputs through
    // is a complete check: output bit j must be set exactly when the table names input bit i
    // there.
    for (int i = 0; i < 64; ++i) {
        uint32_t x = i < 32 ? 0x80000000u >> i : 0, y = i < 32 ? 0 : 0x80000000u >> (i - 32);
        InitialSwaps(x, y);
        uint64_t got = uint64_t(RotL32(x, 31)) << 32 | RotL32(y, 31);
        for (int j = 0; j < 64; ++j)
            if (((got >> (63 - j)) & 1) != (kIP[j] - 1 == i ? 1u : 0u))
                return false;
        // FinalSwaps takes rotated halves, so the test bit is rotated in before the call.
        x = i < 32 ? RotL32(0x80000000u >> i, 1) : 0;
        y = i < 32 ? 0 : RotL32(0x80000000u >> (i - 32), 1);
        FinalSwaps(x, y);
        got = uint64_t(x) << 32 | y;
        for (int j = 0; j < 64; ++j)
            if (((got >> (63 - j)) & 1) != (kFP[j] - 1 == i ? 1u : 0u))
                return false;
    }
    // For each bit of R, the 48 expansion positions read from rotl(R, 4) and R at the kGroupByte
    // bytes must match kE.
    for (int b = 0; b < 32; ++b) {
        uint32_t r = RotL32(0x80000000u >> b, 1);  // R bit b + 1, rotated
        uint32_t words[2] = {RotL32(r, 4), r};
        for (int j = 0; j < 48; ++j) {
            int g = j / 6;
            uint32_t field = (words[g % 2] >> (8 * kGroupByte[g])) & 63;
            if (((field >> (5 - j % 6)) & 1) != (kE[j] - 1 == b ? 1u : 0u))
                return false;
        }
    }
    return true;
}
// Runs at compile time; if the exchanges, kGroupByte and the tables ever disagree, the file does
// not build.
static_assert(SwapsMatchTables(), "the permutation exchanges and expansion groups follow FIPS 46");

inline void InitialPermutation(const unsigned char in[8], uint32_t& x, uint32_t& y)
{
    x = softcrypto::LoadBE32(in);
    y = softcrypto::LoadBE32(in + 4);
    InitialSwaps(x, y);
}

inline void FinalPermutation(uint32_t x, uint32_t y, unsigned char out[8])
{
    FinalSwaps(x, y);
    softcrypto::StoreBE32(out, x);
    softcrypto::StoreBE32(out + 4, y);
}

// DES (one stage) or triple DES (three stages, the middle one the other way)
// over N blocks, with one pair of permutations per block: the final
// permutation of a stage and the initial one of the next cancel out.
template <int N>
void CryptGroup(const uint32_t* const stages[], int count, bool decrypt, const unsigned char* in,
                unsigned char* out)
{
    // Each block is loaded and permuted once; the stages in between pass the rotated halves
    // straight on.
    uint32_t l[N], r[N];
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j)
        InitialPermutation(in + 8 * j, l[j], r[j]);
    // Stage output is R16 || L16, which becomes the next stage's input once the permutations
    // cancel, so odd stages swap the roles of l and r and run the other way, giving E D E (or D E
    // D).
    for (int s = 0; s < count; ++s) {
        if (s % 2 == 0)
            Rounds<N>(l, r, stages[s], decrypt);
        else
            Rounds<N>(r, l, stages[s], !decrypt);
    }
#pragma GCC unroll 4
    // Arguments are (r, l) because the cipher's output puts R16 first.
    for (int j = 0; j < N; ++j)
        FinalPermutation(r[j], l[j], out + 8 * j);
}

// Four blocks at a time, then the rest one by one.
void CryptBlocks(const uint32_t* const stages[], int count, bool decrypt, const unsigned char* in,
                 unsigned char* out, size_t blocks)
{
    // Groups of four first, then single blocks; for example, 11 blocks run as two groups and three
    // singles.
    for (; blocks >= 4; blocks -= 4, in += 32, out += 32)
        CryptGroup<4>(stages, count, decrypt, in, out);
    for (; blocks > 0; --blocks, in += 8, out += 8)
        CryptGroup<1>(stages, count, decrypt, in, out);
}

void DesBlocks(const uint32_t* k, bool decrypt, const unsigned char* in, unsigned char* out,
               size_t blocks)
{
    const uint32_t* const stages[1] = {k};
    CryptBlocks(stages, 1, decrypt, in, out, blocks);
}

void DesCrypt(const DesSchedule& s, bool decrypt, const unsigned char in[8], unsigned char out[8])
{
    DesBlocks(s.k, decrypt, in, out, 1);
}

// EDE with keys a b c; DED with c b a to decipher.
void Des3Blocks(const uint32_t* a, const uint32_t* b, const uint32_t* c, bool decrypt,
                const unsigned char* in, unsigned char* out, size_t blocks)
{
    // Encryption runs E with a, D with b, E with c; decryption runs D with c, E with b, D with a,
    // since CryptGroup flips the middle stage's direction.
    const uint32_t* const stages[3] = {decrypt ? c : a, b, decrypt ? a : c};
    CryptBlocks(stages, 3, decrypt, in, out, blocks);
}

// CBC chaining under one key: state = E(state XOR block) for each block. The
// state stays permuted between blocks: the initial permutation is linear, so
// IP(s XOR d) = IP(s) XOR IP(d), and a block's final permutation and the
// next one's initial permutation cancel out.
void ChainBlocks(const uint32_t* k, unsigned char state[8], const unsigned char* data,
                 size_t blocks)
{
    uint32_t l[1], r[1];
    // The running state is kept in permuted form; each data block is permuted and XORed in, which
    // equals permuting their XOR.
    InitialPermutation(state, l[0], r[0]);
    for (; blocks > 0; --blocks, data += 8) {
        uint32_t dl, dr;
        InitialPermutation(data, dl, dr);
        l[0] ^= dl;
        r[0] ^= dr;
        Rounds<1>(l, r, k, false);
        uint32_t t = l[0];  // the output R16 || L16 is the next input, permuted
        l[0] = r[0];
        r[0] = t;
    }
    // After the swap l holds R16, so this writes R16 || L16, the last block's output, back into
    // state.
    FinalPermutation(l[0], r[0], state);
}

// The schedules of a call, wiped when it ends.
struct SingleKey {
    // key must point to 8 readable bytes. Copying is deleted, so the schedule is wiped exactly
    // once, by the destructor.
    explicit SingleKey(const unsigned char* key) { MakeSchedule(key, &s); }
    ~SingleKey() { OPENSSL_cleanse(&s, sizeof s); }
    SingleKey(const SingleKey&) = delete;
    SingleKey& operator=(const SingleKey&) = delete;
    void Crypt(const unsigned char* in, unsigned char* out, bool decrypt) const
    {
        DesCrypt(s, decrypt, in, out);
    }
    void CryptBlocks(const unsigned char* in, unsigned char* out, size_t blocks, bool decrypt) const
    {
        DesBlocks(s.k, decrypt, in, out, blocks);
    }
    // Read directly by macChain and SoftDES_ChainBlocks.
    DesSchedule s;
};

// A 16-byte key as K1 = bytes 0 to 7 and K2 = bytes 8 to 15, used as the three-key form K1 K2 K1.
struct DoubleKey {
    explicit DoubleKey(const unsigned char* key)
    {
        MakeSchedule(key, &k1);
        MakeSchedule(key + 8, &k2);
    }
    ~DoubleKey()
    {
        OPENSSL_cleanse(&k1, sizeof k1);
        OPENSSL_cleanse(&k2, sizeof k2);
    }
    DoubleKey(const DoubleKey&) = delete;
    DoubleKey& operator=(const DoubleKey&) = delete;
    void Crypt(const unsigned char* in, unsigned char* out, bool decrypt) const
    {
        CryptBlocks(in, out, 1, decrypt);
    }
    void CryptBlocks(const unsigned char* in, unsigned char* out, size_t blocks, bool decrypt) const
    {
        // Passing k1 for both outer stages means Des3Blocks's swap of a and c on decryption
        // changes nothing.
        Des3Blocks(k1.k, k2.k, k1.k, decrypt, in, out, blocks);
    }
    DesSchedule k1, k2;
};

// Runs the cipher over every whole block, then over the last partial block
// padded with method 2. Inputs whose padded length exceeds the limit are
// refused. Each block is read whole before it is written, so out may be in.
template <class Key>
int ecb(unsigned char* out, const unsigned char* in, int len, const unsigned char* key,
        int maxPadded, bool decrypt)
{
    // Returns -1 for bad arguments, and in and out may be null only when len is 0.
    if (len < 0 || !key || (len > 0 && (!in || !out)))
        return -1;
    // Only a partial last block gets padding; aligned data is not extended. For example, len 13
    // gives 16 and len 16 stays 16.
    int padded = (len % 8) ? (len / 8 + 1) * 8 : len;
    if (padded > maxPadded)
        return -1;
    if (len == 0)
        return 0;
    // The schedule is built only after every check has passed, and is wiped when k leaves scope.
    Key k(key);
    int whole = len / 8 * 8;
    k.CryptBlocks(in, out, static_cast<size_t>(whole / 8), decrypt);
    // For len 13: whole is 8, n is 5, and the last block is the five bytes followed by 0x80 and
    // two zeros. The padded block goes through the cipher in whichever direction was asked, and
    // out must have room for the full padded length.
    if (whole < len) {
        unsigned char last[8];
        int n = len - whole;
        std::memcpy(last, in + whole, n);
        SoftDES_PadISO9797M2(last, &n);
        k.Crypt(last, out + whole, decrypt);
        OPENSSL_cleanse(last, sizeof last);
    }
    // The number of bytes written to out.
    return padded;
}

// CBC under K1 over all but the last block of the padded data, starting from
// iv; the last block is handed back for the MAC's own final step.
bool macChain(const SingleKey& k1, const unsigned char* iv, const unsigned char* data, int len,
              unsigned char state[8], unsigned char lastBlock[8])
{
    // state and lastBlock must each hold 8 bytes.
    std::memcpy(state, iv, 8);
    int whole = len / 8 * 8;  // padding always adds a block part
    ChainBlocks(k1.s.k, state, data, static_cast<size_t>(whole / 8));
    int n = len - whole;
    // When len is a multiple of 8, nothing is copied and the padding alone makes the last block:
    // 0x80 and seven zeros. For len 20, two blocks are chained and the last block is four data
    // bytes, 0x80 and three zeros.
    if (n)
        std::memcpy(lastBlock, data + whole, n);
    SoftDES_PadISO9797M2(lastBlock, &n);
    return true;
}

bool macArgsValid(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
                  int len)
{
    // len is bounded by SOFTDES_MAC_DATA_MAX, and data may be null only for len 0.
    return key && iv && len >= 0 && len <= SOFTDES_MAC_DATA_MAX && (len == 0 || data);
}

void chainEncrypt(const unsigned char* in, unsigned char* out, const unsigned char start[8],
                  int len, bool byOutput)
{
    // A non-positive len or any null pointer makes this return with nothing written.
    if (!in || !out || !start || len <= 0)
        return;
    unsigned char key[8], blk[8], res[8];
    std::memcpy(key, start, 8);
    DesSchedule s;
    // A partial last block is zero-filled to 8 bytes and all 8 encrypted bytes are written, so out
    // needs len rounded up to a multiple of 8. For example, len 10 writes 16 bytes.
    for (int off = 0; off < len; off += 8) {
        int n = len - off < 8 ? len - off : 8;
        std::memset(blk, 0, 8);
        std::memcpy(blk, in + off, n);
        // The key changes after each block, so every block needs a new schedule.
        MakeSchedule(key, &s);
        DesCrypt(s, false, blk, res);
        std::memcpy(out + off, res, 8);
        // The next key is this block's ciphertext (by output) or its zero-filled plaintext (by
        // input), XORed with start.
        std::memcpy(key, byOutput ? res : blk, 8);
        XorBytes(key, start, 8);
    }
    OPENSSL_cleanse(&s, sizeof s);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(blk, sizeof blk);
    OPENSSL_cleanse(res, sizeof res);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// Most significant bit first: bits[0] is the top bit of bytes[0].
void SoftDES_BytesToBits(const unsigned char bytes[8], unsigned char bits[64])
{
    for (int i = 0; i < 64; ++i)
        bits[i] = (bytes[i / 8] >> (7 - i % 8)) & 1;
}

// Only the low bit of each entry is used.
void SoftDES_BitsToBytes(const unsigned char bits[64], unsigned char bytes[8])
{
    for (int i = 0; i < 8; ++i) {
        unsigned char b = 0;
        for (int j = 0; j < 8; ++j)
            b = static_cast<unsigned char>((b << 1) | (bits[i * 8 + j] & 1));
        bytes[i] = b;
    }
}

// Bit-array form of the same schedule as MakeSchedule: roundKeys[r][j] is bit j of round r's
// 48-bit key in FIPS order, one byte per bit.
void SoftDES_KeySchedule(const unsigned char key[8], unsigned char roundKeys[16][48])
{
    unsigned char kb[64], cd[56];
    SoftDES_BytesToBits(key, kb);
    for (int i = 0; i < 56; ++i)
        cd[i] = kb[kPC1[i] - 1];
    for (int r = 0; r < 16; ++r) {
        // Rotates the C half (cd[0..27]) and the D half (cd[28..55]) separately, one bit per step,
        // with each half's first bit moving to its end.
        for (int s = 0; s < kShifts[r]; ++s) {
            unsigned char c0 = cd[0], d0 = cd[28];
            std::memmove(cd, cd + 1, 27);
            cd[27] = c0;
            std::memmove(cd + 28, cd + 29, 27);
            cd[55] = d0;
        }
        for (int j = 0; j < 48; ++j)
            roundKeys[r][j] = cd[kPC2[j] - 1];
    }
    OPENSSL_cleanse(kb, sizeof kb);
    OPENSSL_cleanse(cd, sizeof cd);
}

// in48 is the expanded half already XORed with the round key, one bit per byte; out32 is the S-box
// output after P, in the same form.
void SoftDES_Feistel(const unsigned char in48[48], unsigned char out32[32])
{
    unsigned char s[32];
    for (int box = 0; box < 8; ++box) {
        const unsigned char* b = in48 + 6 * box;
        // The row is the outer bits of each 6-bit group, the column the middle four, as in
        // MakeSpTables.
        int row = (b[0] << 1) | b[5];
        int col = (b[1] << 3) | (b[2] << 2) | (b[3] << 1) | b[4];
        unsigned char v = kS[box][row * 16 + col];
        for (int j = 0; j < 4; ++j)
            s[4 * box + j] = (v >> (3 - j)) & 1;
    }
    for (int j = 0; j < 32; ++j)
        out32[j] = s[kP[j] - 1];
    OPENSSL_cleanse(s, sizeof s);
}

void SoftDES_EncryptBlock(const unsigned char in[8], const unsigned char key[8],
                          unsigned char out[8])
{
    // The temporary schedule is wiped at the end of the full expression.
    SingleKey(key).Crypt(in, out, false);
}

void SoftDES_DecryptBlock(const unsigned char in[8], const unsigned char key[8],
                          unsigned char out[8])
{
    SingleKey(key).Crypt(in, out, true);
}

// Always adds 1 to 8 bytes: 0x80, then zeros up to the next multiple of 8. For len 5 it writes
// 0x80 and two zeros, giving 8; for len 8 it writes 0x80 and seven zeros, giving 16. buf must have
// room for those bytes.
int SoftDES_PadISO9797M2(unsigned char* buf, int* len)
{
    int n = *len;
    buf[n++] = 0x80;
    while (n % 8)
        buf[n++] = 0x00;
    *len = n;
    return 0;
}

int SoftDES_EncryptECB(unsigned char* out, const unsigned char* in, int len,
                       const unsigned char key[8])
{
    return ecb<SingleKey>(out, in, len, key, SOFTDES_ECB_MAX, false);
}

int SoftDES_DecryptECB(unsigned char* out, const unsigned char* in, int len,
                       const unsigned char key[8])
{
    return ecb<SingleKey>(out, in, len, key, SOFTDES_ECB_MAX, true);
}

int SoftDES_TripleEncryptECB(unsigned char* out, const unsigned char* in, int len,
                             const unsigned char key[16])
{
    return ecb<DoubleKey>(out, in, len, key, SOFTDES_TRIPLE_ECB_MAX, false);
}

int SoftDES_TripleDecryptECB(unsigned char* out, const unsigned char* in, int len,
                             const unsigned char key[16])
{
    return ecb<DoubleKey>(out, in, len, key, SOFTDES_TRIPLE_ECB_MAX, true);
}

int SoftDES_CBCMAC(const unsigned char key[8], const unsigned char iv[8], const unsigned char* data,
                   unsigned char mac[4], int len)
{
    // Returns 0 with mac untouched if any check fails, and 1 otherwise; mac receives 4 bytes.
    if (!mac || !macArgsValid(key, iv, data, len))
        return 0;
    unsigned char state[8], last[8];
    SingleKey k1(key);
    macChain(k1, iv, data, len, state, last);
    // The padded last block is chained in here rather than in macChain, so each MAC picks its own
    // final encryption.
    XorBytes(state, last, 8);
    k1.Crypt(state, state, false);
    std::memcpy(mac, state, 4);
    OPENSSL_cleanse(state, sizeof state);
    OPENSSL_cleanse(last, sizeof last);
    return 1;
}

int SoftDES_RetailMAC(const unsigned char key[16], const unsigned char iv[8],
                      const unsigned char* data, unsigned char mac[4], int len)
{
    if (!mac || !macArgsValid(key, iv, data, len))
        return 0;
    unsigned char state[8], last[8];
    SingleKey k1(key);
    macChain(k1, iv, data, len, state, last);
    XorBytes(state, last, 8);
    k1.Crypt(state, state, false);
    // After the ordinary final encryption under K1, the state is decrypted under K2 and encrypted
    // again under K1. K2 is bytes 8 to 15 of key.
    SingleKey(key + 8).Crypt(state, state, true);
    k1.Crypt(state, state, false);
    std::memcpy(mac, state, 4);
    OPENSSL_cleanse(state, sizeof state);
    OPENSSL_cleanse(last, sizeof last);
    return 1;
}

int SoftDES_ChainBlocks(const unsigned char key[8], unsigned char state[8],
                        const unsigned char* data, int len)
{
    // len must be a whole number of 8-byte blocks, and state is updated in place; len 0 returns 1
    // and leaves state as it was.
    if (!key || !state || len < 0 || len % 8 != 0 || (len > 0 && !data))
        return 0;
    if (len == 0)
        return 1;
    SingleKey k(key);
    ChainBlocks(k.s.k, state, data, static_cast<size_t>(len / 8));
    return 1;
}

// Three separate 8-byte keys fill the three schedules in k; they stay in k until
// SoftDES_TripleKeyClear wipes them.
void SoftDES_TripleKeySet(SoftDES_TripleKey* k, const unsigned char key[24])
{
    for (int i = 0; i < 3; ++i)
        MakeSchedule(key + 8 * i, k->rk[i]);
}

void SoftDES_TripleKeyClear(SoftDES_TripleKey* k)
{
    if (k)
        OPENSSL_cleanse(k, sizeof *k);
}

void SoftDES_TripleKeyECB(const SoftDES_TripleKey* k, int decrypt, const unsigned char* in,
                          unsigned char* out, size_t len)
{
    // Only whole 8-byte blocks are processed: for len 20, two blocks are done and the last 4 bytes
    // of out are not written. A non-zero decrypt selects decryption.
    if (k && in && out)
        Des3Blocks(k->rk[0], k->rk[1], k->rk[2], decrypt != 0, in, out, len / 8);
}

int SoftDES_DiversifyKey(const unsigned char key[16], const unsigned char data[8],
                         unsigned char out[16])
{
    unsigned char inv[8];
    // The right half of the result comes from the bitwise complement of data.
    for (int i = 0; i < 8; ++i)
        inv[i] = static_cast<unsigned char>(~data[i]);
    // out[0..7] is the EDE encryption of data under the 16-byte key, and out[8..15] that of its
    // complement.
    DoubleKey k(key);
    k.Crypt(data, out, false);
    k.Crypt(inv, out + 8, false);
    OPENSSL_cleanse(inv, sizeof inv);
    return 1;
}

void SoftDES_ChainEncryptByOutput(const unsigned char* in, unsigned char* out,
                                  const unsigned char start[8], int len)
{
    chainEncrypt(in, out, start, len, true);
}

void SoftDES_ChainEncryptByInput(const unsigned char* in, unsigned char* out,
                                 const unsigned char start[8], int len)
{
    chainEncrypt(in, out, start, len, false);
}

// end points just past the data and bufSize is the total capacity; returns 1 once the bytes are
// written, 0 otherwise.
int PKCS5_Pad(unsigned char* end, int blockSize, int dataLen, int bufSize)
{
    if (!end || blockSize < 1 || blockSize > 255 || dataLen < 0)
        return 0;
    if (bufSize < dataLen || bufSize < blockSize)
        return 0;
    // Between 1 and blockSize, so aligned data still gains a full block. For example, blockSize 8
    // and dataLen 13 give three bytes of value 3; dataLen 16 gives eight bytes of value 8.
    int n = blockSize - dataLen % blockSize;
    if (n > bufSize - dataLen)
        return 0;
    std::memset(end, n, n);
    return 1;
}

int PKCS5_Unpad(const unsigned char* data, int blockSize, int len, int* outLen)
{
    if (!data || !outLen || blockSize < 1 || len <= 0 || len < blockSize)
        return 0;
    // Only the last byte is read; for len 16 ending in 3, *outLen becomes 13.
    int last = data[len - 1];
    if (last == 0 || last > blockSize)
        return 0;
    *outLen = len - last;
    return 1;
}

void XorBytes(unsigned char* target, const unsigned char* source, int count)
{
    for (int i = 0; i < count; ++i)
        target[i] ^= source[i];
}

void XorKeyHalves(const unsigned char key[16], unsigned char out[8])
{
    for (int i = 0; i < 8; ++i)
        out[i] = key[i] ^ key[8 + i];
}

// Big-endian: {0x12, 0x34} gives 0x1234. When count is larger than an unsigned long, the earliest
// bytes are shifted out.
unsigned long BytesToULong(const unsigned char* bytes, int count)
{
    unsigned long v = 0;
    for (int i = 0; i < count; ++i)
        v = (v << 8) | bytes[i];
    return v;
}

// Big-endian, the reverse of BytesToULong; when count is larger than an unsigned long, the leading
// bytes come out zero.
void ULongToBytes(unsigned long value, unsigned char* out, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

int BytesEqual(const unsigned char* a, const unsigned char* b, int count)
{
    // A count of zero or less counts as equal.
    return count <= 0 || std::memcmp(a, b, count) == 0 ? 1 : 0;
}

// Uppercase digits; text needs 2 * count + 1 bytes for the terminator, and the return value is 2 *
// count.
int BytesToHexText(const unsigned char* bytes, char* text, int count)
{
    static const char digits[] = "0123456789ABCDEF";
    int n = 0;
    for (int i = 0; i < count; ++i) {
        text[n++] = digits[bytes[i] >> 4];
        text[n++] = digits[bytes[i] & 0x0F];
    }
    text[n] = '\0';
    return n;
}

int HexTextToBytes(const char* text, unsigned char* out, int textLen)
{
    // Decodes pairs, ignoring an odd final character. At the first non-hex character it returns 0,
    // leaving the bytes already decoded in out.
    for (int i = 0; i + 1 < textLen; i += 2) {
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return 0;
        out[i / 2] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return textLen >= 2 ? out[0] : 0;
}

void ReverseBlocks(unsigned char* data, int len, int blockSize)
{
    if (!data || blockSize <= 0 || len <= 0)
        return;
    // Only whole blocks change place: with len 10 and blockSize 4, blocks 0 and 1 swap, and bytes
    // 8 and 9 stay where they are.
    int blocks = len / blockSize;
    for (int i = 0, j = blocks - 1; i < j; ++i, --j) {
        unsigned char* a = data + i * blockSize;
        unsigned char* b = data + j * blockSize;
        for (int k = 0; k < blockSize; ++k) {
            unsigned char t = a[k];
            a[k] = b[k];
            b[k] = t;
        }
    }
}

void IntToDigits(unsigned long value, unsigned char* out, int count, int base, int flag)
{
    if (!out || count <= 0 || base < 2)
        return;
    // Least significant digit first; digits beyond count are dropped. For example, 300 in base 10
    // with count 4 gives 0 0 3 0.
    for (int i = 0; i < count; ++i) {
        out[i] = static_cast<unsigned char>(value % static_cast<unsigned long>(base));
        value /= static_cast<unsigned long>(base);
    }
    // A non-zero flag reverses the digits to most significant first, giving 0 3 0 0 in the
    // example.
    if (flag)
        for (int i = 0, j = count - 1; i < j; ++i, --j) {
            unsigned char t = out[i];
            out[i] = out[j];
            out[j] = t;
        }
}

unsigned long DigitsToInt(const unsigned char* digits, int count, int base, int flag)
{
    unsigned long v = 0;
    // With a non-zero flag digits[0] is the most significant, as IntToDigits writes it with that
    // flag; with flag 0 digits[count - 1] is. For example, 0 3 0 0 in base 10 with flag 1 gives
    // 300.
    for (int i = 0; i < count; ++i)
        v = v * static_cast<unsigned long>(base) + digits[flag ? i : count - 1 - i];
    return v;
}
