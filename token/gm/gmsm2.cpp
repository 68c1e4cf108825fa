/*
 * Performs SM2 encryption, decryption, signing and verification on the host with OpenSSL's number
 * and curve arithmetic, for keys passed as raw bytes. Each entry point rebuilds the curve from
 * g_SM2CurveParams through _SOFT_SM2NewGroup. It turns the caller's key bytes into hex text with
 * HexText and builds an EC_KEY from them with _SOFT_SM2NewKey. All objects are released through
 * the unique_ptr deleters before return. Signing draws a nonce and combines _SOFT_SM2ModAdd with
 * _SOFT_SM2SignS, while verification range-checks r and s and then recomputes r through
 * _SOFT_SM2VerifyPoint. Encryption and decryption pass the built key to the SM2EA routines, and
 * every failure is reported as 0 with no detail.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "gmsm2.h"

#include "SM2EA.h"
#include "message_logger.h"
#include "host_openssl.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstdio>
#include <memory>

// The field type must equal kFieldPrime or _SOFT_SM2NewGroup refuses it; the null seed with length
// 0 makes that function skip EC_GROUP_set_seed.
const SM2CurveParams g_SM2CurveParams = {
    406,
    "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF",
    "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
    "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
    "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
    "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0",
    "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123",
    0,
    nullptr,
    0,
};

namespace {

// Compared with SM2CurveParams::fieldType; any other value makes _SOFT_SM2NewGroup return NULL.
const int kFieldPrime = 406;
// Bytes in one coordinate, in d, and in each of r and s; HexText, PublicKey and the signature
// layout all rely on it.
const int kCoordLen = 32;

// BN_clear_free wipes the digits before freeing, so numbers that held d, k or other secrets leave
// nothing behind on every exit path.
struct BnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct CtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct GroupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct KeyFree {
    void operator()(EC_KEY* p) const { EC_KEY_free(p); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Key = std::unique_ptr<EC_KEY, KeyFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Yields an empty Bn for NULL text or when BN_hex2bn parses nothing, so callers test one pointer
// for both cases.
Bn FromHex(const char* text)
{
    BIGNUM* bn = nullptr;
    if (!text || !BN_hex2bn(&bn, text))
        return Bn();
    return Bn(bn);
}

// Two upper-case hex digits per byte of a 32-byte number; wiped when done,
// since it may hold a private value.
class HexText {
public:
    // Each snprintf writes two digits and a NUL, and the next byte overwrites that NUL; for
    // example byte 0x0A becomes "0A". The last NUL lands at index 64, inside the 65-char buffer.
    explicit HexText(const unsigned char* bytes)
    {
        for (int i = 0; i < kCoordLen; ++i)
            std::snprintf(m_text + 2 * i, 3, "%02X", bytes[i]);
    }
    ~HexText() { OPENSSL_cleanse(m_text, sizeof(m_text)); }
    HexText(const HexText&) = delete;
    HexText& operator=(const HexText&) = delete;
    const char* c_str() const { return m_text; }

private:
    char m_text[2 * kCoordLen + 1] = {};
};

// pub is X in its first 32 bytes and Y in the next 32, each big-endian.
Key PublicKey(const EC_GROUP* group, const unsigned char pub[64])
{
    HexText x(pub), y(pub + kCoordLen);
    return Key(_SOFT_SM2NewKey(group, x.c_str(), y.c_str(), nullptr));
}

// Builds a key with only a private value and no public point, which is all that signing and
// decryption read.
Key PrivateKey(const EC_GROUP* group, const unsigned char d[32])
{
    HexText hd(d);
    return Key(_SOFT_SM2NewKey(group, nullptr, nullptr, hd.c_str()));
}

}  // namespace

// Returns a group the caller owns and must free; every failed step returns NULL and the
// unique_ptrs release what was built. The generator is set with order n and cofactor one.
EC_GROUP* _SOFT_SM2NewGroup(const SM2CurveParams* params)
{
    if (!params || params->fieldType != kFieldPrime)
        return nullptr;
    Ctx ctx(BN_CTX_new());
    Bn p = FromHex(params->p), a = FromHex(params->a), b = FromHex(params->b);
    Bn x = FromHex(params->Gx), y = FromHex(params->Gy), n = FromHex(params->n);
    Bn one(BN_new());
    if (!ctx || !p || !a || !b || !x || !y || !n || !one || !BN_one(one.get()))
        return nullptr;
    Group group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()));
    if (!group)
        return nullptr;
    Point g(EC_POINT_new(group.get()));
    if (!g ||
        !EC_POINT_set_affine_coordinates_GFp(group.get(), g.get(), x.get(), y.get(), ctx.get()) ||
        !EC_GROUP_set_generator(group.get(), g.get(), n.get(), one.get()))
        return nullptr;
    if (params->seed && params->seedLen > 0 &&
        !EC_GROUP_set_seed(group.get(), params->seed, static_cast<size_t>(params->seedLen)))
        return nullptr;
    return group.release();
}

// X without Y, or Y without X, sets no public point. A d that does not parse leaves the key
// without a private value, which _SOFT_SM2Sign then rejects.
EC_KEY* _SOFT_SM2NewKey(const EC_GROUP* group, const char* X, const char* Y, const char* d)
{
    if (!group)
        return nullptr;
    Key key(EC_KEY_new());
    if (!key || !EC_KEY_set_group(key.get(), group))
        return nullptr;
    if (X && Y) {
        Point pt(EC_POINT_new(group));
        Bn x = FromHex(X), y = FromHex(Y);
        if (!pt)
            return nullptr;
        // A point that is not on the curve is not set: the key then has no
        // public point and every operation on it fails.
        if (x && y &&
            EC_POINT_set_affine_coordinates_GFp(group, pt.get(), x.get(), y.get(), nullptr))
            EC_KEY_set_public_key(key.get(), pt.get());
    }
    if (d) {
        Bn priv = FromHex(d);
        if (priv)
            EC_KEY_set_private_key(key.get(), priv.get());
    }
    return key.release();
}

int _SOFT_SM2Encrypt(const unsigned char pub[64], const char* in, int inLen, void* out)
{
    const HostDrawScope drawing;
    // The upper bound keeps inLen plus the ciphertext overhead within int, so the sizes computed
    // from inLen cannot overflow.
    if (!pub || !in || !out || inLen <= 0 || inLen > INT_MAX - SM2Ciphertext::OVERHEAD)
        return 0;
    Group group(_SOFT_SM2NewGroup(&g_SM2CurveParams));
    if (!group)
        return 0;
    Key key = PublicKey(group.get(), pub);
    // A zero ciphertext size from SM2EA is taken as a key or length it will not handle.
    if (!key || SM2EA_ciphertext_size(inLen, key.get()) == 0)
        return 0;
    return SM2EA_encrypt(inLen, reinterpret_cast<const unsigned char*>(in),
                         static_cast<unsigned char*>(out), key.get());
}

int _SOFT_SM2Decrypt(const unsigned char d[32], const char* in, int inLen, char* out)
{
    const HostDrawScope drawing;
    // The input must be longer than the overhead, so the decrypted body is at least one byte.
    if (!d || !in || !out || inLen <= SM2Ciphertext::OVERHEAD)
        return 0;
    Group group(_SOFT_SM2NewGroup(&g_SM2CurveParams));
    if (!group)
        return 0;
    Key key = PrivateKey(group.get(), d);
    if (!key)
        return 0;
    return SM2EA_decrypt(inLen, reinterpret_cast<const unsigned char*>(in),
                         reinterpret_cast<unsigned char*>(out), key.get());
}

int _SOFT_SM2ModAdd(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* n)
{
    // A full reduction: a digest may be numerically above n, and then one
    // subtraction of n would not reduce the sum.
    Ctx ctx(BN_CTX_new());
    return ctx && BN_mod_add(r, a, b, n, ctx.get()) ? 1 : 0;
}

// d is raised by one to invert 1 + d and then lowered again. The inversion result is kept in
// inverted until after the decrement, so d is restored even when no inverse exists.
int _SOFT_SM2SignS(BIGNUM* s, const BIGNUM* k, const BIGNUM* r, BIGNUM* d, const BIGNUM* n)
{
    Ctx ctx(BN_CTX_new());
    Bn inv(BN_new()), rd(BN_new()), diff(BN_new());
    if (!ctx || !inv || !rd || !diff)
        return 0;
    if (!BN_add_word(d, 1))
        return 0;
    const bool inverted = BN_mod_inverse(inv.get(), d, n, ctx.get()) != nullptr;
    if (!BN_sub_word(d, 1) || !inverted)
        return 0;
    // BN_mod_sub keeps k - r*d in [0, n), so a negative difference cannot reach the final product.
    if (!BN_mod_mul(rd.get(), r, d, n, ctx.get()) ||
        !BN_mod_sub(diff.get(), k, rd.get(), n, ctx.get()) ||
        !BN_mod_mul(s, inv.get(), diff.get(), n, ctx.get()))
        return 0;
    return 1;
}

// EC_POINT_mul with both scalars gives s times the generator plus t times the point; setting the
// input coordinates fails for a point that OpenSSL does not accept.
int _SOFT_SM2VerifyPoint(const EC_GROUP* group, BIGNUM* x, BIGNUM* y, const BIGNUM* s,
                         const BIGNUM* t)
{
    const HostDrawScope drawing;
    if (!group || !x || !y || !s || !t)
        return 0;
    Ctx ctx(BN_CTX_new());
    Point p(EC_POINT_new(group)), sum(EC_POINT_new(group));
    if (!ctx || !p || !sum ||
        !EC_POINT_set_affine_coordinates_GFp(group, p.get(), x, y, ctx.get()) ||
        !EC_POINT_mul(group, sum.get(), s, p.get(), t, ctx.get()) ||
        !EC_POINT_get_affine_coordinates_GFp(group, sum.get(), x, y, ctx.get()))
        return 0;
    return 1;
}

int _SOFT_SM2Sign(const unsigned char d[32], const char* digest, int digestLen, char* out)
{
    const HostDrawScope drawing;
    if (!d || !digest || digestLen <= 0 || !out)
        return 0;
    // The digest is read as a big-endian number of any length; a 32-byte SM3 digest gives e below
    // 2^256.
    Bn e(BN_bin2bn(reinterpret_cast<const unsigned char*>(digest), digestLen, nullptr));
    if (!e)
        return 0;
    Group group(_SOFT_SM2NewGroup(&g_SM2CurveParams));
    if (!group)
        return 0;
    Key key = PrivateKey(group.get(), d);
    Ctx ctx(BN_CTX_new());
    Bn n(BN_new()), k(BN_new()), r(BN_new()), s(BN_new()), x1(BN_new()), rk(BN_new());
    // A d that failed to parse leaves the key without a private value, and that case stops here.
    if (!key || !ctx || !n || !k || !r || !s || !x1 || !rk || !EC_KEY_get0_private_key(key.get()) ||
        !EC_GROUP_get_order(group.get(), n.get(), ctx.get()))
        return 0;
    // A copy is passed to _SOFT_SM2SignS, which changes its d argument for a moment; the key's own
    // value is never touched.
    Bn dd(BN_dup(EC_KEY_get0_private_key(key.get())));
    if (!dd)
        return 0;
    // d must lie in [1, n - 2]: d = 0 is no key and 1 + d must be invertible.
    Bn limit(BN_dup(n.get()));
    if (!limit || !BN_sub_word(limit.get(), 1) || BN_is_zero(dd.get()) ||
        BN_cmp(dd.get(), limit.get()) >= 0)
        return 0;
    Point kg(EC_POINT_new(group.get()));
    if (!kg)
        return 0;
    // Each pass draws a fresh nonce. r = 0, r + k = n and s = 0 each give an unusable signature
    // and start the pass again.
    for (;;) {
        do {
            // BN_rand_range draws from [0, n), and zero is redrawn, so k lies in [1, n - 1].
            if (!BN_rand_range(k.get(), n.get()))
                return 0;
        } while (BN_is_zero(k.get()));
        // Only x1 of k*G is needed, so no y is asked for.
        if (!EC_POINT_mul(group.get(), kg.get(), k.get(), nullptr, nullptr, ctx.get()) ||
            !EC_POINT_get_affine_coordinates_GFp(group.get(), kg.get(), x1.get(), nullptr,
                                                 ctx.get()) ||
            !_SOFT_SM2ModAdd(r.get(), e.get(), x1.get(), n.get()))
            return 0;
        if (BN_is_zero(r.get()))
            continue;
        if (!BN_mod_add(rk.get(), r.get(), k.get(), n.get(), ctx.get()))
            return 0;
        if (BN_is_zero(rk.get()))
            continue;
        if (!_SOFT_SM2SignS(s.get(), k.get(), r.get(), dd.get(), n.get()))
            return 0;
        if (!BN_is_zero(s.get()))
            break;
    }
    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    // r and s are below n and so fit in 32 bytes; a shorter value is left-padded with zeros, e.g.
    // an r of 31 significant bytes gets one leading 00.
    if (BN_bn2binpad(r.get(), o, kCoordLen) != kCoordLen ||
        BN_bn2binpad(s.get(), o + kCoordLen, kCoordLen) != kCoordLen)
        return 0;
    return 2 * kCoordLen;
}

namespace {

int VerifyBody(const unsigned char pub[64], const char* digest, int digestLen, const char* sig)
{
#define SM2V_FAIL(what)                                                            \
    do {                                                                           \
        ZR_LOG("%s---%s---%d--- " what, "gm/gmpin2", "_SOFT_SM2Verify", __LINE__); \
        return 0;                                                                  \
    } while (0)

    if (!pub || !digest || digestLen <= 0 || !sig)
        SM2V_FAIL("return 0");
    // The signature is read as two 32-byte big-endian numbers, r then s.
    const unsigned char* sb = reinterpret_cast<const unsigned char*>(sig);
    Bn r(BN_bin2bn(sb, kCoordLen, nullptr)), s(BN_bin2bn(sb + kCoordLen, kCoordLen, nullptr));
    Bn e(BN_bin2bn(reinterpret_cast<const unsigned char*>(digest), digestLen, nullptr));
    if (!r || !s || !e)
        SM2V_FAIL("return 0");
    Group group(_SOFT_SM2NewGroup(&g_SM2CurveParams));
    if (!group)
        SM2V_FAIL("goto err");
    Key key = PublicKey(group.get(), pub);
    Ctx ctx(BN_CTX_new());
    Bn n(BN_new()), t(BN_new()), x(BN_new()), y(BN_new()), R(BN_new());
    if (!key || !ctx || !n || !t || !x || !y || !R)
        SM2V_FAIL("goto err");
    const EC_POINT* p = EC_KEY_get0_public_key(key.get());
    if (!p || !EC_GROUP_get_order(group.get(), n.get(), ctx.get()))
        SM2V_FAIL("goto err");
    // r and s outside [1, n - 1] are no signature; s + n would otherwise pass.
    if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n.get()) >= 0 ||
        BN_cmp(s.get(), n.get()) >= 0)
        SM2V_FAIL("goto err");
    // t = (r + s) mod n; a zero t would make the check ignore the public key, so it is refused.
    if (!_SOFT_SM2ModAdd(t.get(), r.get(), s.get(), n.get()))
        SM2V_FAIL("goto err");
    if (BN_is_zero(t.get()))
        SM2V_FAIL("goto err");
    // x and y first hold the public point, are replaced by s*G + t*P, and then x1 gives R = (e +
    // x1) mod n, which must equal r.
    if (!EC_POINT_get_affine_coordinates_GFp(group.get(), p, x.get(), y.get(), ctx.get()) ||
        !_SOFT_SM2VerifyPoint(group.get(), x.get(), y.get(), s.get(), t.get()) ||
        !_SOFT_SM2ModAdd(R.get(), e.get(), x.get(), n.get()))
        SM2V_FAIL("goto err");
    return BN_cmp(R.get(), r.get()) == 0 ? 1 : 0;
#undef SM2V_FAIL
}

}  // namespace

int _SOFT_SM2Verify(const unsigned char pub[64], const char* digest, int digestLen, const char* sig)
{
    const HostDrawScope drawing;
    ZR_TRACE("_SOFT_SM2Verify");
    const int i = VerifyBody(pub, digest, digestLen, sig);
    ZR_LOG("%s---%s---%d--- i = %d", "gm/gmpin2", "_SOFT_SM2Verify", __LINE__, i);
    return i;
}
