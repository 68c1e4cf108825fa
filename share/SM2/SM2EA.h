// SM2 public-key encryption (GM/T 0003 part 4) on OpenSSL's curve arithmetic.
// Ciphertext layout (SM2Ciphertext): C1 || C2 || C3 with
//   C1 = 04 || x1 || y1   (the point [k]G, 2f + 1 bytes, f = 32 on sm2p256v1)
//   C2 = message XOR SM3_KDF(x2 || y2, m)
//   C3 = SM3(x2 || message || y2), 32 bytes
// so m + 2f + 33 bytes in all (m + 97 on the 256-bit curve).
#ifndef ZR_SM2EA_H
#define ZR_SM2EA_H

#include <openssl/types.h>

// Part sizes of an SM2Ciphertext on the 256-bit curve sm2p256v1.
struct SM2Ciphertext {
    static constexpr int C1_LEN = 65;
    static constexpr int C3_LEN = 32;
    static constexpr int OVERHEAD = C1_LEN + C3_LEN;
};

// m + 2f + 33, f the byte length of the key's group order; 0 when the key or
// its group is missing, the order cannot be read or m is negative.
int SM2EA_ciphertext_size(int m, const EC_KEY* key);

// Encrypts m >= 1 bytes to the key's public point. out must hold
// SM2EA_ciphertext_size(m, key) bytes. Returns the ciphertext length, or 0.
int SM2EA_encrypt(int m, const unsigned char* msg, unsigned char* out, const EC_KEY* key);

// Decrypts c bytes of C1 || C2 || C3 with the key's private number and writes
// the c - 2f - 33 message bytes to out, which may be the ciphertext buffer
// itself. Returns the message length, or 0 on any failure (too short, C1 not
// an uncompressed point of the curve, all-zero key stream, C3 mismatch), in
// which case out is untouched.
int SM2EA_decrypt(int c, const unsigned char* in, unsigned char* out, const EC_KEY* key);

#endif
