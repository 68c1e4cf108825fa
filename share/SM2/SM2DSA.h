// SM2DSA: the SM2 digital signature (GM/T 0003.2) over a digest the
// caller has computed, on OpenSSL EC_KEY objects, with a replaceable method
// table per key.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

// Error library of the engine and its reason codes.
#define ERR_LIB_SM2DSA 42
#define SM2DSA_R_BAD_SIGNATURE 100
#define SM2DSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE 101
#define SM2DSA_R_ERR_EC_LIB 102
#define SM2DSA_R_MISSING_PARAMETERS 103
#define SM2DSA_R_RANDOM_NUMBER_GENERATION_FAILED 104
#define SM2DSA_R_SIGNATURE_MALLOC_FAILED 105
#define SM2DSA_R_NEED_NEW_SETUP_VALUES 106

// The signature value; DER form SEQUENCE { r INTEGER, s INTEGER }.
struct SM2DSA_SIG {
    BIGNUM* r;
    BIGNUM* s;
};
DECLARE_ASN1_FUNCTIONS(SM2DSA_SIG)

struct SM2DSA_METHOD {
    const char* name;
    SM2DSA_SIG* (*sm2dsa_do_sign)(const unsigned char* dgst, int dgstLen, const BIGNUM* k,
                                  const BIGNUM* r, EC_KEY* eckey);
    int (*sm2dsa_sign_setup)(EC_KEY* eckey, BN_CTX* ctx, BIGNUM** k, BIGNUM** r);
    int (*sm2dsa_do_verify)(const unsigned char* dgst, int dgstLen, const SM2DSA_SIG* sig,
                            EC_KEY* eckey);
    int flags;
    char* app_data;
};

const SM2DSA_METHOD* SM2DSA_builtin_method(void);
void SM2DSA_set_default_method(const SM2DSA_METHOD* meth);
int SM2DSA_set_method(EC_KEY* eckey, const SM2DSA_METHOD* meth);

SM2DSA_SIG* SM2DSA_sign_digest(const unsigned char* dgst, int dgstLen, EC_KEY* eckey);
// k and r from SM2DSA_setup (both or neither).
SM2DSA_SIG* SM2DSA_sign_digest_ex(const unsigned char* dgst, int dgstLen, const BIGNUM* k,
                                  const BIGNUM* r, EC_KEY* eckey);
// sig must hold SM2DSA_size(eckey) bytes; type is ignored.
int SM2DSA_sign_der(int type, const unsigned char* dgst, int dgstLen, unsigned char* sig,
                    unsigned int* sigLen, EC_KEY* eckey);
int SM2DSA_sign_der_ex(int type, const unsigned char* dgst, int dgstLen, unsigned char* sig,
                       unsigned int* sigLen, const BIGNUM* k, const BIGNUM* r, EC_KEY* eckey);
int SM2DSA_setup(EC_KEY* eckey, BN_CTX* ctx, BIGNUM** k, BIGNUM** r);
// 1 valid, 0 invalid, -1 error.
int SM2DSA_verify_digest(const unsigned char* dgst, int dgstLen, const SM2DSA_SIG* sig,
                         EC_KEY* eckey);
int SM2DSA_verify_der(int type, const unsigned char* dgst, int dgstLen, const unsigned char* sig,
                      int sigLen, EC_KEY* eckey);
int SM2DSA_size(const EC_KEY* eckey);

int SM2DSA_get_ex_new_index(long argl, void* argp, CRYPTO_EX_new* newFunc, CRYPTO_EX_dup* dupFunc,
                            CRYPTO_EX_free* freeFunc);
int SM2DSA_set_ex_data(EC_KEY* eckey, int idx, void* arg);
void* SM2DSA_get_ex_data(EC_KEY* eckey, int idx);

void ERR_load_SM2DSA_strings(void);
