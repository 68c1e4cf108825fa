// SM2KEP: the shared-point step of the SM2 key exchange (GM/T 0003.3) on
// OpenSSL EC_KEY objects, with a replaceable method table per key. The full
// exchange (the key from x, y of V and both Z values, the confirmation hashes)
// is the caller's: a KDF given here receives only x of V.
#pragma once

#include <cstddef>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

// Error library of the engine and its reason codes.
#define ERR_LIB_SM2KEP 43
#define SM2KEP_R_NO_PRIVATE_VALUE 100
#define SM2KEP_R_POINT_ARITHMETIC_FAILURE 101
#define SM2KEP_R_KDF_FAILED 102

// Derives outLen bytes from in; non-null on success, outLen may be lowered.
typedef void* (*SM2KEP_KDF)(const void* in, size_t inLen, void* out, size_t* outLen);

struct SM2KEP_METHOD {
    const char* name;
    int (*sm2kep_ephemeral_key)(EC_KEY* eckey, EC_POINT** R, BIGNUM** t);
    int (*sm2kep_compute_key)(void* out, size_t outLen, const EC_POINT* peerPub,
                              const EC_POINT* peerR, EC_KEY* eckey, const BIGNUM* t,
                              SM2KEP_KDF kdf);
    int flags;
    char* app_data;
};

const SM2KEP_METHOD* SM2KEP_builtin_method(void);
void SM2KEP_set_default_method(const SM2KEP_METHOD* meth);
int SM2KEP_set_method(EC_KEY* eckey, const SM2KEP_METHOD* meth);

// New ephemeral point R = [r]G and t = (d + x̄(R) r) mod n, replacing what
// *R and *t held; 1 on success, else 0.
int SM2KEP_gen_ephemeral(EC_KEY* eckey, EC_POINT** R, BIGNUM** t);
// x of V = [h t](P + [x̄(R_peer)] R_peer), through kdf or copied; the number of
// bytes written, -1 on failure.
int SM2KEP_derive(void* out, size_t outLen, const EC_POINT* peerPub, const EC_POINT* peerR,
                  EC_KEY* eckey, const BIGNUM* t, SM2KEP_KDF kdf);

int SM2KEP_get_ex_new_index(long argl, void* argp, CRYPTO_EX_new* newFunc, CRYPTO_EX_dup* dupFunc,
                            CRYPTO_EX_free* freeFunc);
int SM2KEP_set_ex_data(EC_KEY* eckey, int idx, void* arg);
void* SM2KEP_get_ex_data(EC_KEY* eckey, int idx);

void ERR_load_SM2KEP_strings(void);
