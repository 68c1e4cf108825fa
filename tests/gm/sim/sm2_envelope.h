// SM2 keys for the SKF tests: OpenSSL keys from the standard's public-key
// blob, and an SM2 exchange pair enveloped for a container as a sender makes
// it, with OpenSSL apart from the library's own code (SM4 aside).
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "SM4.h"
#include "sm2_der.h"
#include "zr_skf_functions.h"

namespace skftest {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An OpenSSL public key of the algorithm from the parameters built; the
// builder is freed.
inline Pkey PublicKeyFrom(const char* alg, OSSL_PARAM_BLD* bld)
{
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) <= 0 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(key);
}

// An OpenSSL SM2 public key from the blob's right-aligned coordinates.
inline Pkey Sm2FromBlob(const ECCPUBLICKEYBLOB& blob)
{
    unsigned char point[65];
    point[0] = 0x04;
    memcpy(point + 1, blob.XCoordinate + 32, 32);
    memcpy(point + 33, blob.YCoordinate + 32, 32);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    return PublicKeyFrom("SM2", bld);
}

// An SM2 exchange key pair enveloped for a container: its symmetric key
// enciphered with OpenSSL's SM2 under the container's signature public key,
// the private value with our SM4 beside 32 zero bytes.
struct Envelope {
    Bytes bytes;
    ENVELOPEDKEYBLOB* Blob() { return reinterpret_cast<ENVELOPEDKEYBLOB*>(bytes.data()); }
};

inline Envelope MakeEnvelope(EVP_PKEY* signKey, EVP_PKEY* pair, const Bytes& plainField)
{
    unsigned char sym[16];
    RAND_bytes(sym, sizeof sym);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(signKey, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    unsigned char der[256];
    size_t derLen = sizeof der;
    EVP_PKEY_encrypt(ctx, der, &derLen, sym, sizeof sym);
    EVP_PKEY_CTX_free(ctx);
    Envelope env;
    env.bytes.assign(sizeof(ENVELOPEDKEYBLOB) + 64, 0);
    ENVELOPEDKEYBLOB* b = env.Blob();
    b->Version = 1;
    b->ulSymmAlgID = SGD_SM4_ECB;
    b->ulBits = 256;
    sm4_context sm4;
    sm4_init(&sm4);
    sm4_setkey_enc(&sm4, sym);
    for (size_t at = 0; at < 64; at += 16)
        sm4_crypt_ecb(&sm4, plainField.data() + at, b->cbEncryptedPriKey + at);
    sm4_free(&sm4);
    b->PubKey.BitLen = 256;
    BIGNUM *x = nullptr, *y = nullptr;
    EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    BN_bn2binpad(x, b->PubKey.XCoordinate + 32, 32);
    BN_bn2binpad(y, b->PubKey.YCoordinate + 32, 32);
    BN_free(x);
    BN_free(y);
    CipherBlob(Bytes(der, der + derLen), &b->ECCCipherBlob);
    return env;
}

// The private value's field as the envelope's sender lays it out: 32 zero
// bytes, then d.
inline Bytes PrivateField(EVP_PKEY* pair)
{
    Bytes field(64, 0);
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    BN_bn2binpad(d, field.data() + 32, 32);
    BN_clear_free(d);
    return field;
}

inline Pkey NewSm2()
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

}  // namespace skftest
