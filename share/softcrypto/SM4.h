// SM4 block cipher (GM/T 0002): 16-byte block and key, 32 rounds. Decryption is
// encryption with the round keys reversed.
#ifndef ZR_SM4_H
#define ZR_SM4_H

#include <cstddef>
#include <cstdint>

struct sm4_context {
    int mode;         // 0 after sm4_init; not otherwise read or set
    uint32_t sk[32];  // round keys in the order they are applied
};

void sm4_init(sm4_context* ctx);                                    // zeroes the context
void sm4_free(sm4_context* ctx);                                    // wipes it; null allowed
int sm4_setkey_enc(sm4_context* ctx, const unsigned char key[16]);  // returns 0
int sm4_setkey_dec(sm4_context* ctx, const unsigned char key[16]);  // returns 0
// One block with the context's round keys; input and output may be the same
// buffer. Returns 0.
int sm4_crypt_ecb(const sm4_context* ctx, const unsigned char input[16], unsigned char output[16]);
// blocks blocks one after another, each as sm4_crypt_ecb does it, several at
// once where the CPU allows; input and output may be the same buffer (not
// otherwise overlapping).
void sm4_crypt_ecb_blocks(const sm4_context* ctx, const unsigned char* input, unsigned char* output,
                          size_t blocks);

// Compact form on a bare array of round keys; decrypt = 1 reverses them.
void sm4SetKey(const unsigned char key[16], uint32_t rk[32], int decrypt);
void sm4EncryptBlock(const unsigned char input[16], unsigned char output[16],
                     const uint32_t rk[32]);

#endif
