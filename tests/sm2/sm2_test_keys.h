// SM2 keys for the engine tests: made by OpenSSL's own SM2 key generation,
// handed to the engines as EC_KEY objects on the same numbers.
#pragma once

// The engines take EC_KEY, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

struct EvpKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct EcKeyFree {
    void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
typedef std::unique_ptr<EVP_PKEY, EvpKeyFree> EvpKey;
typedef std::unique_ptr<EC_KEY, EcKeyFree> EcKey;
typedef std::unique_ptr<BIGNUM, BnFree> Bn;
typedef std::unique_ptr<EC_POINT, PointFree> Point;

struct Sm2Key {
    EvpKey evp;  // OpenSSL's SM2 key
    EcKey ec;    // the same key for the engines
};

inline Sm2Key NewSm2Key(bool withPrivate = true)
{
    Sm2Key k;
    k.evp.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    if (!k.evp)
        return k;
    BIGNUM* priv = nullptr;
    unsigned char pub[65];
    size_t pubLen = 0;
    if (!EVP_PKEY_get_bn_param(k.evp.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) ||
        !EVP_PKEY_get_octet_string_param(k.evp.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub,
                                         &pubLen))
        return k;
    Bn d(priv);
    EcKey ec(EC_KEY_new_by_curve_name(NID_sm2));
    if (ec && EC_KEY_oct2key(ec.get(), pub, pubLen, nullptr) &&
        (!withPrivate || EC_KEY_set_private_key(ec.get(), d.get())))
        k.ec = std::move(ec);
    return k;
}

// The last queued error: library, reason and function text.
struct QueuedError {
    int lib = 0;
    int reason = 0;
    std::string func;
};

inline QueuedError LastError()
{
    QueuedError e;
    const char* func = nullptr;
    const unsigned long code = ERR_peek_last_error_all(nullptr, nullptr, &func, nullptr, nullptr);
    e.lib = ERR_GET_LIB(code);
    e.reason = ERR_GET_REASON(code);
    e.func = func ? func : "";
    return e;
}
