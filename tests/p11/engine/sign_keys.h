// Key pairs made by OpenSSL and put on a simulated token through
// C_CreateObject, for the signature tests and benchmarks.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_templates.h"
#include "p11_imp.h"
#include "zr_pkcs11_vendor.h"

namespace signtest {

typedef std::vector<CK_BYTE> Bytes;
using enginetest::Tmpl;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
typedef std::unique_ptr<EVP_PKEY, PkeyFree> Pkey;

// A number of the key, big-endian, zero-extended to len bytes (0: its own length).
inline Bytes KeyNumber(EVP_PKEY* key, const char* name, size_t len = 0)
{
    BIGNUM* bn = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return out;
    out.resize(len ? len : static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
    BN_clear_free(bn);
    return out;
}

// The uncompressed public point 04 X Y of an SM2 key.
inline Bytes Sm2Point(EVP_PKEY* key)
{
    Bytes point(65);
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                        &len) != 1)
        len = 0;
    point.resize(len);
    return point;
}

inline Pkey NewRsaKey(unsigned bits)
{
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

inline Pkey NewSm2Key() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

struct KeyPair {
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE prv = 0;
};

// The common head of a key's template.
inline Tmpl KeyHead(CK_OBJECT_CLASS cls, CK_KEY_TYPE type, const std::string& name)
{
    Tmpl t;
    t.ULong(CKA_CLASS, cls)
        .ULong(CKA_KEY_TYPE, type)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, cls == CKO_PRIVATE_KEY)
        .Raw(CKA_ID, B(name))
        .Raw(CKA_LABEL, B(name))
        .Raw(CKA_CONTAINER_NAME, B(name));
    return t;
}

// Creates the private half, then the public one.
inline KeyPair ImportPair(CK_SESSION_HANDLE h, Tmpl pub, Tmpl prv, std::string* error)
{
    KeyPair pair;
    CK_RV rv = _C_CreateObject(h, prv.Get(), prv.Count(), &pair.prv);
    if (rv == CKR_OK)
        rv = _C_CreateObject(h, pub.Get(), pub.Count(), &pair.pub);
    if (rv == CKR_OK)
        return pair;
    *error = "C_CreateObject: " + std::to_string(rv);
    return KeyPair();
}

// The templates of OpenSSL's RSA key on the token (see KeyHead).
inline void RsaPairTemplates(EVP_PKEY* key, const std::string& name, Tmpl* pubOut, Tmpl* prvOut)
{
    const Bytes n = KeyNumber(key, OSSL_PKEY_PARAM_RSA_N);
    const Bytes e = KeyNumber(key, OSSL_PKEY_PARAM_RSA_E);
    const size_t m = n.size();
    const Bytes d = KeyNumber(key, OSSL_PKEY_PARAM_RSA_D, m);
    const Bytes p = KeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1, m / 2);
    const Bytes q = KeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2, m / 2);
    const Bytes dp = KeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, m / 2);
    const Bytes dq = KeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, m / 2);
    const Bytes qinv = KeyNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, m / 2);

    Tmpl pub = KeyHead(CKO_PUBLIC_KEY, CKK_RSA, name);
    pub.Bool(CKA_VERIFY, true).Raw(CKA_MODULUS, n).Raw(CKA_PUBLIC_EXPONENT, e);
    Tmpl prv = KeyHead(CKO_PRIVATE_KEY, CKK_RSA, name);
    prv.Bool(CKA_SIGN, true)
        .Raw(CKA_MODULUS, n)
        .Raw(CKA_PUBLIC_EXPONENT, e)
        .Raw(CKA_PRIVATE_EXPONENT, d)
        .Raw(CKA_PRIME_1, p)
        .Raw(CKA_PRIME_2, q)
        .Raw(CKA_EXPONENT_1, dp)
        .Raw(CKA_EXPONENT_2, dq)
        .Raw(CKA_COEFFICIENT, qinv);
    *pubOut = pub;
    *prvOut = prv;
}

// An RSA pair of OpenSSL's key, on the token or, token false, of the session.
inline KeyPair ImportRsaPair(CK_SESSION_HANDLE h, EVP_PKEY* key, const std::string& name,
                             std::string* error, bool token = true)
{
    Tmpl pub, prv;
    RsaPairTemplates(key, name, &pub, &prv);
    if (!token) {
        pub.Replace(CKA_TOKEN, {CK_FALSE});
        prv.Replace(CKA_TOKEN, {CK_FALSE});
    }
    return ImportPair(h, pub, prv, error);
}

// An SM2 pair of OpenSSL's key (its point in CKA_MODULUS).
inline KeyPair ImportSm2Pair(CK_SESSION_HANDLE h, EVP_PKEY* key, const std::string& name,
                             std::string* error)
{
    const Bytes point = Sm2Point(key);
    const Bytes d = KeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    Tmpl pub = KeyHead(CKO_PUBLIC_KEY, CKK_SM2, name);
    pub.Bool(CKA_VERIFY, true).Raw(CKA_MODULUS, point);
    Tmpl prv = KeyHead(CKO_PRIVATE_KEY, CKK_SM2, name);
    prv.Bool(CKA_SIGN, true).Raw(CKA_MODULUS, point).Raw(CKA_PRIVATE_EXPONENT, d);
    return ImportPair(h, pub, prv, error);
}

}  // namespace signtest
