// SM2 on the host with raw caller keys: the curve of GM/T 0003 built on
// OpenSSL's point and number arithmetic. Keys are raw big-endian bytes: a
// public key X || Y (64 bytes), a private key d (32 bytes), a signature r || s.
// Every call builds its group and key afresh and frees them; no shared state.
#ifndef ZR_GMSM2_H
#define ZR_GMSM2_H

#include <openssl/bn.h>
#include <openssl/ec.h>

// A prime curve as text: upper-case hexadecimal numbers.
struct SM2CurveParams {
    int fieldType;  // 406: OpenSSL's prime-field identifier
    const char* p;
    const char* a;
    const char* b;
    const char* Gx;
    const char* Gy;
    const char* n;
    int cofactor;
    const unsigned char* seed;
    int seedLen;
};

// The recommended 256-bit curve sm2p256v1.
extern const SM2CurveParams g_SM2CurveParams;

// A new group of the curve, or NULL.
EC_GROUP* _SOFT_SM2NewGroup(const SM2CurveParams* params);
// A new key on the group: X and Y (both or neither) set the public point, d
// (may be NULL) the private value. NULL only when allocation fails.
EC_KEY* _SOFT_SM2NewKey(const EC_GROUP* group, const char* X, const char* Y, const char* d);

// C1 || C2 || C3 of inLen >= 1 bytes to pub; out needs inLen + 97 bytes.
// Returns inLen + 97, or 0.
int _SOFT_SM2Encrypt(const unsigned char pub[64], const char* in, int inLen, void* out);
// Plaintext of C1 || C2 || C3 with d; returns inLen - 97, or 0.
int _SOFT_SM2Decrypt(const unsigned char d[32], const char* in, int inLen, char* out);
// Signature r || s of the digest e; returns 64, or 0.
int _SOFT_SM2Sign(const unsigned char d[32], const char* digest, int digestLen, char* out);
// 1 when sig (r || s, 64 bytes) is a valid signature of the digest by pub, else 0.
int _SOFT_SM2Verify(const unsigned char pub[64], const char* digest, int digestLen,
                    const char* sig);

// r = (a + b) mod n; 1 on success.
int _SOFT_SM2ModAdd(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* n);
// s = ((1 + d)^-1 * (k - r*d)) mod n; d is left unchanged. 1 on success.
int _SOFT_SM2SignS(BIGNUM* s, const BIGNUM* k, const BIGNUM* r, BIGNUM* d, const BIGNUM* n);
// (x, y) = s*G + t*(x, y); 1 on success.
int _SOFT_SM2VerifyPoint(const EC_GROUP* group, BIGNUM* x, BIGNUM* y, const BIGNUM* s,
                         const BIGNUM* t);

#endif
