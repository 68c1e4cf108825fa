// OpenSSL-made keys for the simulator tests: the oracle on the host side,
// independent of the token code.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "sim_host.h"

namespace simtest {

// Returns a reversed copy. The tests use it to turn the big-endian numbers into the byte order of
// the token's key records.
inline Bytes Reverse(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

// An RSA key made by OpenSSL for the import tests, numbers big-endian.
struct RsaPrivate {
    // Each value is left-padded with zeros to a fixed width, except e, which keeps its natural
    // length.
    Bytes n, e, d, p, q, dp, dq, qinv;
};

inline RsaPrivate NewRsaKey(int bits)
{
    RsaPrivate k;
    EVP_PKEY* pk = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    Bytes* out[] = {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv};
    // For 1024 bits: n and d are 128 bytes, and p, q, dp, dq and qinv are 64 each. A width of 0
    // (for e) means BN_num_bytes.
    const size_t widths[] = {size_t(bits / 8),  0,
                             size_t(bits / 8),  size_t(bits / 16),
                             size_t(bits / 16), size_t(bits / 16),
                             size_t(bits / 16), size_t(bits / 16)};
    // If key generation failed, pk is null, the loop is skipped and every field stays empty.
    for (int i = 0; pk && i < 8; ++i) {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(pk, names[i], &bn);
        size_t w = widths[i] ? widths[i] : static_cast<size_t>(BN_num_bytes(bn));
        out[i]->assign(w, 0);
        // BN_bn2binpad writes big-endian, with leading zeros up to w.
        BN_bn2binpad(bn, out[i]->data(), static_cast<int>(w));
        BN_free(bn);
    }
    EVP_PKEY_free(pk);
    return k;
}

struct Sm2Key {
    // pub is the 65-byte encoded point and priv the 32-byte scalar, zero-padded on the left.
    Bytes priv, pub;
    EVP_PKEY* pk = nullptr;
    Sm2Key()
    {
        pk = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        pub.assign(65, 0);
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(pk, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &len);
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        priv.assign(32, 0);
        BN_bn2binpad(d, priv.data(), 32);
        BN_free(d);
    }
    ~Sm2Key() { EVP_PKEY_free(pk); }
    Sm2Key(const Sm2Key&) = delete;
    Sm2Key& operator=(const Sm2Key&) = delete;

    // rs is r then s, 32 bytes each, converted to DER for OpenSSL. e is passed to EVP_PKEY_verify
    // as the value that was signed.
    bool Verify(const Bytes& e, const Bytes& rs) const
    {
        ECDSA_SIG* sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr),
                       BN_bin2bn(rs.data() + 32, 32, nullptr));
        unsigned char* der = nullptr;
        int len = i2d_ECDSA_SIG(sig, &der);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk, nullptr);
        bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der, static_cast<size_t>(len), e.data(), e.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
        return ok;
    }
    // Returns r then s, each zero-padded to 32 bytes. On a failed sign it returns 64 zero bytes.
    Bytes Sign(const Bytes& e) const
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk, nullptr);
        unsigned char der[128];
        size_t len = sizeof(der);
        Bytes rs(64);
        if (EVP_PKEY_sign_init(ctx) == 1 &&
            EVP_PKEY_sign(ctx, der, &len, e.data(), e.size()) == 1) {
            const unsigned char* p = der;
            ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
            BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
            ECDSA_SIG_free(sig);
        }
        EVP_PKEY_CTX_free(ctx);
        return rs;
    }
    // OpenSSL's SM2 encipherment is DER: SEQUENCE { x, y, C3, C2 }.
    Bytes EncryptDer(const Bytes& m) const
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk, nullptr);
        // The output gets 200 spare bytes for the DER overhead around the message. A failure
        // leaves an empty result.
        Bytes out(m.size() + 200);
        size_t len = out.size();
        if (EVP_PKEY_encrypt_init(ctx) != 1 ||
            EVP_PKEY_encrypt(ctx, out.data(), &len, m.data(), m.size()) != 1)
            len = 0;
        EVP_PKEY_CTX_free(ctx);
        out.resize(len);
        return out;
    }
    Bytes DecryptDer(const Bytes& c) const
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk, nullptr);
        // The plaintext is shorter than the DER cipher text, so c.size() is enough room. A failure
        // gives an empty result.
        Bytes out(c.size());
        size_t len = out.size();
        if (EVP_PKEY_decrypt_init(ctx) != 1 ||
            EVP_PKEY_decrypt(ctx, out.data(), &len, c.data(), c.size()) != 1)
            len = 0;
        EVP_PKEY_CTX_free(ctx);
        out.resize(len);
        return out;
    }
};

}  // namespace simtest
