/*
 * Implements the SM4 block cipher. The key schedule turns a 16-byte key into 32 round-key words,
 * and each block, in either direction, runs the same 32 rounds with those words in the order they
 * are applied (reversed for decryption). The scalar round uses four compile-time tables that merge
 * the S-box with the linear map L. On x86, sm4_crypt_ecb_blocks first gives whole groups of
 * sixteen blocks (AVX2 with VAES) and then of eight (AVX with AES) to vector code, picked by CPU
 * flags read at load, and finishes the remaining blocks one at a time.
 */
#include "SM4.h"

#include "be32.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

using namespace softcrypto;

// The byte substitution, read by tau for the key schedule and folded into kT for the data rounds.
constexpr unsigned char kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48};

// XORed into the four big-endian key words before the first key round.
const uint32_t kFK[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

// One constant per key round, XORed into that round's input to Tkey.
const uint32_t kCK[32] = {
    0x00070e15, 0x1c232a31, 0x383f464d, 0x545b6269, 0x70777e85, 0x8c939aa1, 0xa8afb6bd, 0xc4cbd2d9,
    0xe0e7eef5, 0xfc030a11, 0x181f262d, 0x343b4249, 0x50575e65, 0x6c737a81, 0x888f969d, 0xa4abb2b9,
    0xc0c7ced5, 0xdce3eaf1, 0xf8ff060d, 0x141b2229, 0x30373e45, 0x4c535a61, 0x686f767d, 0x848b9299,
    0xa0a7aeb5, 0xbcc3cad1, 0xd8dfe6ed, 0xf4fb0209, 0x10171e25, 0x2c333a41, 0x484f565d, 0x646b7279};

// Substitutes each of the four bytes on its own, keeping byte positions: the top byte of a indexes
// the table for the top byte of the result.
inline uint32_t tau(uint32_t a)
{
    return (uint32_t(kSbox[a >> 24]) << 24) | (uint32_t(kSbox[(a >> 16) & 0xFF]) << 16) |
           (uint32_t(kSbox[(a >> 8) & 0xFF]) << 8) | uint32_t(kSbox[a & 0xFF]);
}

// The round transform T = L(tau(x)) as four table lookups, one per byte:
// kT[i][a] = L(S(a) placed at byte i), made at compile time from the S-box.
struct TTables {
    uint32_t t[4][256];
};

// L is linear over GF(2), so L(tau(x)) is the XOR of L applied to each substituted byte in its
// place. Table i holds S(a) shifted to byte i (for example, i = 3 puts it in the low byte, shift
// 0) and then passed through L.
constexpr TTables MakeTTables()
{
    TTables tt{};
    for (int i = 0; i < 4; ++i)
        for (int a = 0; a < 256; ++a) {
            uint32_t b = uint32_t(kSbox[a]) << (24 - 8 * i);
            tt.t[i][a] = b ^ RotL32(b, 2) ^ RotL32(b, 10) ^ RotL32(b, 18) ^ RotL32(b, 24);
        }
    return tt;
}

// Built at compile time so it always matches kSbox; 4 KiB of read-only data.
constexpr TTables kT = MakeTTables();

// Table 0 takes the top byte, table 3 the low byte, matching the shifts MakeTTables used.
inline uint32_t T(uint32_t x)
{
    return kT.t[0][x >> 24] ^ kT.t[1][(x >> 16) & 0xFF] ^ kT.t[2][(x >> 8) & 0xFF] ^
           kT.t[3][x & 0xFF];
}

// The key schedule's transform: the same substitution as the data rounds, with a lighter linear
// map (rotations 13 and 23), so it cannot use kT.
inline uint32_t Tkey(uint32_t x)
{
    uint32_t b = tau(x);
    return b ^ RotL32(b, 13) ^ RotL32(b, 23);
}

// K[0..3] are the key words masked with kFK. Each new word K[i + 4] mixes the four previous words
// and kCK[i], and becomes round key i. The 36-word working array is wiped because it holds
// material derived from the key.
void expandKey(const unsigned char key[16], uint32_t rk[32])
{
    uint32_t K[36];
    for (int i = 0; i < 4; ++i)
        K[i] = LoadBE32(key + 4 * i) ^ kFK[i];
    for (int i = 0; i < 32; ++i) {
        K[i + 4] = K[i] ^ Tkey(K[i + 1] ^ K[i + 2] ^ K[i + 3] ^ kCK[i]);
        rk[i] = K[i + 4];
    }
    OPENSSL_cleanse(K, sizeof K);
}

// Swaps rk[i] with rk[31 - i] for i below 16, so decryption runs the same rounds with the keys
// last to first; a second call restores encryption order.
void reverseKeys(uint32_t rk[32])
{
    for (int i = 0; i < 16; ++i) {
        uint32_t t = rk[i];
        rk[i] = rk[31 - i];
        rk[31 - i] = t;
    }
}

}  // namespace

// Also clears mode, which is only ever set here.
void sm4_init(sm4_context* ctx)
{
    if (ctx)
        std::memset(ctx, 0, sizeof *ctx);
}

void sm4_free(sm4_context* ctx)
{
    if (ctx)
        OPENSSL_cleanse(ctx, sizeof *ctx);
}

// ctx and key are used without checks, so both must be valid. The context then encrypts through
// sm4_crypt_ecb.
int sm4_setkey_enc(sm4_context* ctx, const unsigned char key[16])
{
    expandKey(key, ctx->sk);
    return 0;
}

// Same schedule, stored reversed, so sm4_crypt_ecb decrypts with it.
int sm4_setkey_dec(sm4_context* ctx, const unsigned char key[16])
{
    expandKey(key, ctx->sk);
    reverseKeys(ctx->sk);
    return 0;
}

// Whether this encrypts or decrypts depends only on the order of the round keys in ctx->sk.
int sm4_crypt_ecb(const sm4_context* ctx, const unsigned char input[16], unsigned char output[16])
{
    sm4EncryptBlock(input, output, ctx->sk);
    return 0;
}

// Only decrypt == 1 reverses the keys; any other value, 2 included, leaves encryption order.
void sm4SetKey(const unsigned char key[16], uint32_t rk[32], int decrypt)
{
    expandKey(key, rk);
    if (decrypt == 1)
        reverseKeys(rk);
}

// The loop is unrolled by four so that each word takes the x0 role in turn without moving data.
// All input is read before any output is written, which is why input and output may be the same
// buffer.
void sm4EncryptBlock(const unsigned char input[16], unsigned char output[16], const uint32_t rk[32])
{
    // The state lives in four rotating words, kept in registers: there is
    // no working array left to wipe.
    uint32_t x0 = LoadBE32(input), x1 = LoadBE32(input + 4), x2 = LoadBE32(input + 8),
             x3 = LoadBE32(input + 12);
    // Eight passes of four rounds: word x0 becomes X4, X8 and so on, and after the last pass x3
    // holds X35.
    for (int i = 0; i < 32; i += 4) {
        x0 ^= T(x1 ^ x2 ^ x3 ^ rk[i]);
        x1 ^= T(x2 ^ x3 ^ x0 ^ rk[i + 1]);
        x2 ^= T(x3 ^ x0 ^ x1 ^ rk[i + 2]);
        x3 ^= T(x0 ^ x1 ^ x2 ^ rk[i + 3]);
    }
    // The cipher's output is the last four words in reverse, X35 X34 X33 X32.
    StoreBE32(output, x3);
    StoreBE32(output + 4, x2);
    StoreBE32(output + 8, x1);
    StoreBE32(output + 12, x0);
}

// ---------------------------------------------------------------------------
// Several blocks at once. The S-box is affine-equivalent to the AES S-box
// (both are inversions in GF(2^8), in isomorphic fields), so on x86 the AES
// instruction computes sixteen S-boxes at a time between two affine maps done
// as nibble lookups; four blocks travel together, one word of each per lane.

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

namespace {

// Lets these functions use AVX and AES instructions without building the whole file for them. They
// run only behind the g_hasSimd check.
#define ZR_SM4_SIMD __attribute__((target("avx,aes")))

// x -> A x + c as two 16-entry tables: c folded into the low-nibble table.
alignas(16) const unsigned char kPreLo[16] = {0x3e, 0xb2, 0x0e, 0x82, 0xbb, 0x37, 0x8b, 0x07,
                                              0xa1, 0x2d, 0x91, 0x1d, 0x24, 0xa8, 0x14, 0x98};
alignas(16) const unsigned char kPreHi[16] = {0x00, 0xdc, 0x2e, 0xf2, 0xc5, 0x19, 0xeb, 0x37,
                                              0x08, 0xd4, 0x26, 0xfa, 0xcd, 0x11, 0xe3, 0x3f};
alignas(16) const unsigned char kPostLo[16] = {0x6c, 0xd4, 0xa6, 0x1e, 0x52, 0xea, 0x98, 0x20,
                                               0x0b, 0xb3, 0xc1, 0x79, 0x35, 0x8d, 0xff, 0x47};
alignas(16) const unsigned char kPostHi[16] = {0x00, 0xe0, 0x50, 0xb0, 0x9d, 0x7d, 0xcd, 0x2d,
                                               0xc0, 0x20, 0x90, 0x70, 0x5d, 0xbd, 0x0d, 0xed};

// Loaded once per call and passed by reference to the inlined helpers, so the constants are not
// rebuilt every round.
struct SimdConsts {
    __m128i preLo, preHi, postLo, postHi, nibble, invShiftRows, bswap, rol8, rol16, rol24;
};

ZR_SM4_SIMD inline SimdConsts LoadConsts()
{
    SimdConsts c;
    c.preLo = _mm_load_si128(reinterpret_cast<const __m128i*>(kPreLo));
    c.preHi = _mm_load_si128(reinterpret_cast<const __m128i*>(kPreHi));
    c.postLo = _mm_load_si128(reinterpret_cast<const __m128i*>(kPostLo));
    c.postHi = _mm_load_si128(reinterpret_cast<const __m128i*>(kPostHi));
    c.nibble = _mm_set1_epi8(0x0F);
    // The AES round ends with ShiftRows: the bytes go in moved back.
    c.invShiftRows = _mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3);
    // Reverses the bytes within each 32-bit lane, turning big-endian words into native ones on
    // load and back on store.
    c.bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    // Byte shuffles that rotate each 32-bit lane left by 8, 16 and 24 bits without shifts.
    c.rol8 = _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    c.rol16 = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    c.rol24 = _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
    return c;
}

// Each byte is split into low and high nibbles, each nibble picks from a 16-entry table, and the
// two results are XORed. The 16-bit shift carries bits over from the neighbouring byte, and the
// 0x0F mask removes them.
ZR_SM4_SIMD inline __m128i Affine(__m128i x, __m128i lo, __m128i hi, __m128i nibble)
{
    __m128i l = _mm_and_si128(x, nibble);
    __m128i h = _mm_and_si128(_mm_srli_epi16(x, 4), nibble);
    return _mm_xor_si128(_mm_shuffle_epi8(lo, l), _mm_shuffle_epi8(hi, h));
}

// T = L(tau(x)) on four words.
ZR_SM4_SIMD inline __m128i TVec(__m128i x, const SimdConsts& c)
{
    x = Affine(x, c.preLo, c.preHi, c.nibble);
    // A last AES round with a zero key adds no MixColumns and an XOR with zero, so only SubBytes
    // remains once the ShiftRows is undone beforehand.
    x = _mm_aesenclast_si128(_mm_shuffle_epi8(x, c.invShiftRows), _mm_setzero_si128());
    x = Affine(x, c.postLo, c.postHi, c.nibble);
    // L(b) = b ^ (b <<< 24) ^ ((b ^ (b <<< 8) ^ (b <<< 16)) <<< 2)
    __m128i a =
        _mm_xor_si128(x, _mm_xor_si128(_mm_shuffle_epi8(x, c.rol8), _mm_shuffle_epi8(x, c.rol16)));
    // A 32-bit rotate by 2 has no byte shuffle, so it is done with two shifts.
    a = _mm_or_si128(_mm_slli_epi32(a, 2), _mm_srli_epi32(a, 30));
    return _mm_xor_si128(_mm_xor_si128(x, _mm_shuffle_epi8(x, c.rol24)), a);
}

// Four 4-word rows exchanged into four 4-word columns.
ZR_SM4_SIMD inline void Transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d)
{
    __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
}

// One round on two groups of four blocks: x0 ^= T(x1 ^ x2 ^ x3 ^ rk).
ZR_SM4_SIMD inline void Round(__m128i& a0, __m128i a1, __m128i a2, __m128i a3, __m128i& b0,
                              __m128i b1, __m128i b2, __m128i b3, uint32_t rk, const SimdConsts& c)
{
    // The same round key goes to every lane, because every lane is a different block at the same
    // round.
    const __m128i k = _mm_set1_epi32(static_cast<int>(rk));
    __m128i ta = _mm_xor_si128(_mm_xor_si128(a1, a2), _mm_xor_si128(a3, k));
    __m128i tb = _mm_xor_si128(_mm_xor_si128(b1, b2), _mm_xor_si128(b3, k));
    a0 = _mm_xor_si128(a0, TVec(ta, c));
    b0 = _mm_xor_si128(b0, TVec(tb, c));
}

ZR_SM4_SIMD inline __m128i LoadWords(const unsigned char* p, const SimdConsts& c)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), c.bswap);
}

ZR_SM4_SIMD inline void StoreWords(unsigned char* p, __m128i x, const SimdConsts& c)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi8(x, c.bswap));
}

// Eight blocks: two groups of four, interleaved so that their rounds overlap;
// the state stays in registers.
ZR_SM4_SIMD void CryptEight(const uint32_t rk[32], const unsigned char* in, unsigned char* out,
                            const SimdConsts& c)
{
    __m128i a0 = LoadWords(in, c), a1 = LoadWords(in + 16, c), a2 = LoadWords(in + 32, c),
            a3 = LoadWords(in + 48, c);
    __m128i b0 = LoadWords(in + 64, c), b1 = LoadWords(in + 80, c), b2 = LoadWords(in + 96, c),
            b3 = LoadWords(in + 112, c);
    // Before this step register k holds block k's four words; after it, register k holds word k of
    // four blocks, one block per lane.
    Transpose(a0, a1, a2, a3);
    Transpose(b0, b1, b2, b3);
    // Two independent groups of four give the processor work while each AES instruction is still
    // in flight.
    for (int i = 0; i < 32; i += 4) {
        Round(a0, a1, a2, a3, b0, b1, b2, b3, rk[i], c);
        Round(a1, a2, a3, a0, b1, b2, b3, b0, rk[i + 1], c);
        Round(a2, a3, a0, a1, b2, b3, b0, b1, rk[i + 2], c);
        Round(a3, a0, a1, a2, b3, b0, b1, b2, rk[i + 3], c);
    }
    // Output words X35, X34, X33, X32.
    Transpose(a3, a2, a1, a0);
    // Transposing the registers in reverse order puts each block's words back in the order X35 X34
    // X33 X32. All 128 input bytes are read before the first store, so in and out may be the same
    // buffer.
    Transpose(b3, b2, b1, b0);
    StoreWords(out, a3, c);
    StoreWords(out + 16, a2, c);
    StoreWords(out + 32, a1, c);
    StoreWords(out + 48, a0, c);
    StoreWords(out + 64, b3, c);
    StoreWords(out + 80, b2, c);
    StoreWords(out + 96, b1, c);
    StoreWords(out + 112, b0, c);
}

// The same on 256-bit registers (AES on both halves at once): sixteen blocks,
// a register holding two blocks' words per 128-bit half.
#define ZR_SM4_WIDE __attribute__((target("avx2,aes,vaes")))

// Each 128-bit constant copied to both halves; byte shuffles act within each half, so every half
// behaves like SimdConsts.
struct WideConsts {
    __m256i preLo, preHi, postLo, postHi, nibble, invShiftRows, bswap, rol8, rol16, rol24;
};

ZR_SM4_WIDE inline WideConsts Widen(const SimdConsts& c)
{
    return WideConsts{
        _mm256_broadcastsi128_si256(c.preLo),  _mm256_broadcastsi128_si256(c.preHi),
        _mm256_broadcastsi128_si256(c.postLo), _mm256_broadcastsi128_si256(c.postHi),
        _mm256_broadcastsi128_si256(c.nibble), _mm256_broadcastsi128_si256(c.invShiftRows),
        _mm256_broadcastsi128_si256(c.bswap),  _mm256_broadcastsi128_si256(c.rol8),
        _mm256_broadcastsi128_si256(c.rol16),  _mm256_broadcastsi128_si256(c.rol24)};
}

ZR_SM4_WIDE inline __m256i AffineWide(__m256i x, __m256i lo, __m256i hi, __m256i nibble)
{
    __m256i l = _mm256_and_si256(x, nibble);
    __m256i h = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
    return _mm256_xor_si256(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h));
}

// Same steps as TVec; the 256-bit AES instruction runs one round on each 128-bit half.
ZR_SM4_WIDE inline __m256i TWide(__m256i x, const WideConsts& c)
{
    x = AffineWide(x, c.preLo, c.preHi, c.nibble);
    x = _mm256_aesenclast_epi128(_mm256_shuffle_epi8(x, c.invShiftRows), _mm256_setzero_si256());
    x = AffineWide(x, c.postLo, c.postHi, c.nibble);
    __m256i a = _mm256_xor_si256(
        x, _mm256_xor_si256(_mm256_shuffle_epi8(x, c.rol8), _mm256_shuffle_epi8(x, c.rol16)));
    a = _mm256_or_si256(_mm256_slli_epi32(a, 2), _mm256_srli_epi32(a, 30));
    return _mm256_xor_si256(_mm256_xor_si256(x, _mm256_shuffle_epi8(x, c.rol24)), a);
}

ZR_SM4_WIDE inline void TransposeWide(__m256i& a, __m256i& b, __m256i& c, __m256i& d)
{
    __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpacklo_epi32(c, d);
    __m256i t2 = _mm256_unpackhi_epi32(a, b), t3 = _mm256_unpackhi_epi32(c, d);
    a = _mm256_unpacklo_epi64(t0, t1);
    b = _mm256_unpackhi_epi64(t0, t1);
    c = _mm256_unpacklo_epi64(t2, t3);
    d = _mm256_unpackhi_epi64(t2, t3);
}

ZR_SM4_WIDE inline void RoundWide(__m256i& a0, __m256i a1, __m256i a2, __m256i a3, __m256i& b0,
                                  __m256i b1, __m256i b2, __m256i b3, uint32_t rk,
                                  const WideConsts& c)
{
    const __m256i k = _mm256_set1_epi32(static_cast<int>(rk));
    __m256i ta = _mm256_xor_si256(_mm256_xor_si256(a1, a2), _mm256_xor_si256(a3, k));
    __m256i tb = _mm256_xor_si256(_mm256_xor_si256(b1, b2), _mm256_xor_si256(b3, k));
    a0 = _mm256_xor_si256(a0, TWide(ta, c));
    b0 = _mm256_xor_si256(b0, TWide(tb, c));
}

// Loads two blocks (32 bytes) per register.
ZR_SM4_WIDE inline __m256i LoadWide(const unsigned char* p, const WideConsts& c)
{
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), c.bswap);
}

ZR_SM4_WIDE inline void StoreWide(unsigned char* p, __m256i x, const WideConsts& c)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_shuffle_epi8(x, c.bswap));
}

// Register a0 holds blocks 0 and 1, a1 blocks 2 and 3, and so on. Unpacks also work per half, so
// after TransposeWide the low halves hold blocks 0 2 4 6 and the high halves blocks 1 3 5 7. The
// reverse transpose puts every block back in place, 256 bytes in all.
ZR_SM4_WIDE void CryptSixteen(const uint32_t rk[32], const unsigned char* in, unsigned char* out,
                              const WideConsts& c)
{
    __m256i a0 = LoadWide(in, c), a1 = LoadWide(in + 32, c), a2 = LoadWide(in + 64, c),
            a3 = LoadWide(in + 96, c);
    __m256i b0 = LoadWide(in + 128, c), b1 = LoadWide(in + 160, c), b2 = LoadWide(in + 192, c),
            b3 = LoadWide(in + 224, c);
    TransposeWide(a0, a1, a2, a3);
    TransposeWide(b0, b1, b2, b3);
    for (int i = 0; i < 32; i += 4) {
        RoundWide(a0, a1, a2, a3, b0, b1, b2, b3, rk[i], c);
        RoundWide(a1, a2, a3, a0, b1, b2, b3, b0, rk[i + 1], c);
        RoundWide(a2, a3, a0, a1, b2, b3, b0, b1, rk[i + 2], c);
        RoundWide(a3, a0, a1, a2, b3, b0, b1, b2, rk[i + 3], c);
    }
    TransposeWide(a3, a2, a1, a0);
    TransposeWide(b3, b2, b1, b0);
    StoreWide(out, a3, c);
    StoreWide(out + 32, a2, c);
    StoreWide(out + 64, a1, c);
    StoreWide(out + 96, a0, c);
    StoreWide(out + 128, b3, c);
    StoreWide(out + 160, b2, c);
    StoreWide(out + 192, b1, c);
    StoreWide(out + 224, b0, c);
}

// Returns the number of blocks done, a multiple of 16; for example, 40 blocks give 32, and the
// caller continues at block 32.
ZR_SM4_WIDE size_t CryptWide(const uint32_t rk[32], const unsigned char* in, unsigned char* out,
                             size_t blocks)
{
    const WideConsts c = Widen(LoadConsts());
    size_t done = 0;
    // Written as blocks - done rather than done + 16 <= blocks; done never exceeds blocks, so the
    // subtraction cannot wrap.
    for (; blocks - done >= 16; done += 16)
        CryptSixteen(rk, in + 16 * done, out + 16 * done, c);
    return done;
}

// VAES from the processor's feature leaf: not every compiler's
// __builtin_cpu_supports knows its name. AVX2's check includes the system's
// saving of the wide registers.
bool HasVaes()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 7, subleaf 0; the call returns 0 where the leaf does not exist, and the flag then reads
    // false.
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (c & bit_VAES) != 0;
}

// The processor's features, read at load: a function-local flag is a guarded
// static, which a fork could copy half set, and the child would wait for it
// for good.
const bool g_hasWide = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && HasVaes());
const bool g_hasSimd =
    (__builtin_cpu_init(), __builtin_cpu_supports("avx") && __builtin_cpu_supports("aes"));

ZR_SM4_SIMD size_t CryptSimd(const uint32_t rk[32], const unsigned char* in, unsigned char* out,
                             size_t blocks)
{
    // The wide path runs only from here, so it also needs g_hasSimd.
    size_t done = g_hasWide ? CryptWide(rk, in, out, blocks) : 0;
    const SimdConsts c = LoadConsts();
    // Takes up whole groups of eight after the wide pass. With 37 blocks, the wide pass does 32, 5
    // remain, this loop does none, and 32 is returned for the scalar loop to continue from.
    for (; blocks - done >= 8; done += 8)
        CryptEight(rk, in + 16 * done, out + 16 * done, c);
    return done;
}

// Reads the flag fixed at load, so every call on x86 makes the same choice.
bool HasSimd() { return g_hasSimd; }

}  // namespace

#else

namespace {
// Without x86 vector support CryptSimd does nothing and every block goes through sm4EncryptBlock.
bool HasSimd() { return false; }
size_t CryptSimd(const uint32_t*, const unsigned char*, unsigned char*, size_t) { return 0; }
}  // namespace

#endif

// Encryption or decryption depends on the key order in ctx; zero blocks writes nothing.
void sm4_crypt_ecb_blocks(const sm4_context* ctx, const unsigned char* input, unsigned char* output,
                          size_t blocks)
{
    // The vector code handles a prefix whose length is a multiple of 8; the scalar loop picks up
    // at the first block it left, so each block is done exactly once.
    size_t done = HasSimd() ? CryptSimd(ctx->sk, input, output, blocks) : 0;
    for (; done < blocks; ++done)
        sm4EncryptBlock(input + 16 * done, output + 16 * done, ctx->sk);
}
