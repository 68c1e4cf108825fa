// SM3 hash (GM/T 0004) and the SM2 key-derivation function (GM/T 0003) on it.
#ifndef ZR_SM3_H
#define ZR_SM3_H

#include <cstddef>
#include <cstdint>

enum { SM3_DIGEST_LENGTH = 32, SM3_BLOCK_SIZE = 64 };

// State of one computation; owned by the caller, holds no pointers, copyable.
struct SM3_CTX {
    uint32_t V[8];             // chaining value
    uint32_t count[2];         // message bits absorbed: low word, high word
    unsigned char buffer[64];  // not yet compressed tail
    int outlen;                // output bits: 256, or the folded 160 / 192
};

// outBits: 256 for the standard digest, 160 or 192 for the folded forms (any
// other value gives 256).
void SM3_Init(SM3_CTX* ctx, int outBits);
void SM3_Update(SM3_CTX* ctx, const unsigned char* data, size_t len);
// Writes 32 bytes (20 or 24 for the folded forms). The context is not reset.
void SM3_Final(SM3_CTX* ctx, unsigned char* out);

// GM/T 0003 KDF: klen bytes of SM3(Z || ct) for ct = 1, 2, ... big-endian.
// Returns 1 (also for klen 0, which writes nothing), 0 for a null Z or out,
// a zlen not positive or a negative klen.
int SM3_KDF(const unsigned char* Z, int zlen, int klen, unsigned char* out);

#endif
