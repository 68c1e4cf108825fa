/*
 * Implements the token side's cryptographic primitives on OpenSSL: random bytes, DES ECB and the
 * padded 4-byte command MAC built on it, PIN hashing, RSA key generation and raw private
 * operations, SM2 keys, signatures and encipherment, digests, the two keyed block ciphers of
 * StandInCipher, and the built-in channel key. Small unique_ptr deleters own every OpenSSL object,
 * so each early return frees what was allocated. Failures of the random generator, digests or DES
 * abort the process, while the RSA, SM2 and StandInCipher calls report failure through false or an
 * empty result. SM2 encipherment uses this file's own SM3 Digest for its key derivation and check
 * value.
 */
#include "simcrypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sim_channel_key.h"
#include "zr_build_settings.h"

namespace tokensim {
namespace crypto {
namespace {

// BN_clear_free zeroes the number's memory before freeing it, so private exponents, primes and
// nonces held in Bn do not linger on the heap.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Reads big-endian bytes and returns null on allocation failure; an empty vector yields the number
// zero, which RsaPrivate rejects through its zero check on n.
Bn ToBn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// Left-pads the number with zeros to exactly len bytes, e.g. 0x01FF with len 4 gives 00 00 01 FF;
// when the number needs more than len bytes BN_bn2binpad fails and the result is empty, which
// callers treat as failure.
Bytes FromBn(const BIGNUM* bn, size_t len)
{
    Bytes out(len);
    if (BN_bn2binpad(bn, out.data(), static_cast<int>(len)) < 0)
        out.clear();
    return out;
}

// Minimal big-endian length: leading zero bytes are dropped and zero becomes an empty vector.
Bytes FromBn(const BIGNUM* bn) { return FromBn(bn, static_cast<size_t>(BN_num_bytes(bn))); }

// Runs one whole-buffer encryption or decryption; iv may be null for ECB. Padding is disabled, so
// in must be a multiple of the block size or EVP_CipherFinal_ex fails and false is returned.
bool RunCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes* iv, const Bytes& in,
               bool encrypt, Bytes* out)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv ? iv->data() : nullptr,
                                  encrypt ? 1 : 0) != 1) {
        return false;
    }
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // 32 bytes of headroom cover any block the cipher holds back between Update and Final; the
    // resize below trims to the bytes actually written.
    out->assign(in.size() + 32, 0);
    int n = 0, m = 0;
    if (EVP_CipherUpdate(ctx.get(), out->data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out->data() + n, &m) != 1) {
        return false;
    }
    out->resize(static_cast<size_t>(n + m));
    return true;
}

// A fresh group per call; each caller owns and frees its own.
Group Sm2Group() { return Group(EC_GROUP_new_by_curve_name(NID_sm2)); }

}  // namespace

// Aborts rather than return bytes the generator failed to fill; n of zero returns an empty vector
// without calling the generator.
Bytes Random(size_t n)
{
    Bytes b(n);
    if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
        std::abort();
    return b;
}

// Expands every key to three-key form so one EDE3 cipher serves all sizes: 8 bytes become K K K,
// which equals single DES because the middle decryption undoes the first encryption, and 16 bytes
// become K1 K2 K1. Any other key size, or input that is not a multiple of 8 bytes, aborts.
Bytes DesEcb(const Bytes& key, const Bytes& in, bool encrypt)
{
    Bytes k3;
    if (key.size() == 8) {
        k3 = key;
        k3.insert(k3.end(), key.begin(), key.end());
        k3.insert(k3.end(), key.begin(), key.end());
    } else if (key.size() == 16) {
        k3 = key;
        k3.insert(k3.end(), key.begin(), key.begin() + 8);
    } else if (key.size() == 24) {
        k3 = key;
    } else {
        std::abort();
    }
    Bytes out;
    if (in.size() % 8 || !RunCipher(EVP_des_ede3_ecb(), k3, nullptr, in, encrypt, &out))
        std::abort();
    // k3 holds a copy of the key material, so it is wiped before the vector is released.
    OPENSSL_cleanse(k3.data(), k3.size());
    return out;
}

void PadMethod2(Bytes* b)
{
    b->push_back(0x80);
    // Example: a 5-byte message gets 0x80 and two zeros to reach 8; an 8-byte message gets a whole
    // extra block of 0x80 and seven zeros.
    while (b->size() % 8)
        b->push_back(0);
}

bool UnpadMethod2(Bytes* b)
{
    size_t i = b->size();
    // Walks back over the trailing zeros; i then points just past the byte that must be 0x80.
    while (i > 0 && (*b)[i - 1] == 0)
        --i;
    // Rejects an empty or all-zero buffer, a last non-zero byte other than 0x80, and padding
    // longer than 8 bytes. Example: 41 80 00 00 00 00 00 00 stops with i at 2, byte 1 is 0x80, the
    // padding spans 7 bytes, and the buffer shrinks to 41.
    if (i == 0 || (*b)[i - 1] != 0x80 || b->size() - (i - 1) > 8)
        return false;
    b->resize(i - 1);
    return true;
}

// iv becomes the running state and is indexed 0 to 7, so it must hold at least 8 bytes, as must
// key.
Bytes CommandMac(const Bytes& key, const Bytes& iv, const uint8_t* data, size_t n)
{
    Bytes msg(data, data + n);
    PadMethod2(&msg);
    Bytes k1(key.begin(), key.begin() + 8);
    Bytes state = iv;
    // CBC-MAC with single DES under the first 8 key bytes: each padded block is XORed into the
    // state and enciphered.
    for (size_t off = 0; off < msg.size(); off += 8) {
        for (int i = 0; i < 8; ++i)
            state[i] ^= msg[off + i];
        state = DesEcb(k1, state, true);
    }
    // For a 16-byte key only the last state is decrypted under K2 and re-encrypted under K1; keys
    // of other sizes keep the plain CBC-MAC result.
    if (key.size() == 16) {
        Bytes k2(key.begin() + 8, key.end());
        state = DesEcb(k1, DesEcb(k2, state, false), true);
    }
    // Only the first 4 bytes of the final block form the MAC.
    state.resize(4);
    return state;
}

Bytes TokenPin(const std::string& pin)
{
    Bytes d(16);
    unsigned len = 0;
    if (EVP_Digest(pin.data(), pin.size(), d.data(), &len, EVP_md5(), nullptr) != 1)
        std::abort();
    // Keeps the 16-byte MD5 output but replaces every 0xFF byte by 0xFE; bytes of all other values
    // pass unchanged.
    for (uint8_t& b : d) {
        if (b == 0xFF)
            b = 0xFE;
    }
    return d;
}

bool RsaGenerate(int bits, RsaKey* key)
{
    std::unique_ptr<EVP_PKEY, PkeyFree> pk(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    if (!pk)
        return false;
    // names and fields are parallel arrays: parameter i is stored into field i, so their order
    // must stay matched.
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    Bytes* fields[] = {&key->n, &key->e, &key->d, &key->p, &key->q, &key->dp, &key->dq, &key->qinv};
    for (size_t i = 0; i < 8; ++i) {
        BIGNUM* bn = nullptr;
        if (EVP_PKEY_get_bn_param(pk.get(), names[i], &bn) != 1)
            return false;
        // Takes ownership so each exported number is cleared and freed on every path, including
        // the early return.
        Bn hold(bn);
        *fields[i] = i == 0 || i == 2 ? FromBn(bn, static_cast<size_t>(bits / 8)) : FromBn(bn);
    }
    return true;
}

// Empty on any allocation or arithmetic failure; the product comes back in minimal big-endian
// form.
Bytes RsaModulusFromPrimes(const Bytes& p, const Bytes& q)
{
    BnCtx ctx(BN_CTX_new());
    Bn n(BN_new()), bp = ToBn(p), bq = ToBn(q);
    if (!ctx || !n || !bp || !bq || !BN_mul(n.get(), bp.get(), bq.get(), ctx.get()))
        return {};
    return FromBn(n.get());
}

// Both paths compute in^d mod n; the output is padded to the byte length of key.n, and false
// results when any step fails or the value cannot fit that length.
bool RsaPrivate(const RsaKey& key, const Bytes& in, Bytes* out)
{
    BnCtx ctx(BN_CTX_new());
    Bn c = ToBn(in), n = ToBn(key.n), m(BN_new());
    // key.n is needed even on the CRT path, since the input range check and the output length come
    // from it; an empty n converts to zero and fails here. in must be numerically below n.
    if (!ctx || !c || !n || !m || BN_is_zero(n.get()) || BN_cmp(c.get(), n.get()) >= 0)
        return false;
    // A non-empty d takes precedence; the CRT components are read only when d is absent.
    if (!key.d.empty()) {
        Bn d = ToBn(key.d);
        if (!d || !BN_mod_exp(m.get(), c.get(), d.get(), n.get(), ctx.get()))
            return false;
    } else {
        // m1 = c^dp mod p, m2 = c^dq mod q, h = qinv (m1 - m2) mod p, m = m2 + h q
        Bn p = ToBn(key.p), q = ToBn(key.q), dp = ToBn(key.dp), dq = ToBn(key.dq),
           qinv = ToBn(key.qinv);
        Bn m1(BN_new()), m2(BN_new()), h(BN_new());
        // Garner's recombination: m1 and m2 are the results mod p and mod q, h lifts their
        // difference back mod p, and m2 + h q is the result below p q. Zero p or q is refused
        // before serving as a modulus.
        if (!p || !q || !dp || !dq || !qinv || !m1 || !m2 || !h || BN_is_zero(p.get()) ||
            BN_is_zero(q.get()) || !BN_mod_exp(m1.get(), c.get(), dp.get(), p.get(), ctx.get()) ||
            !BN_mod_exp(m2.get(), c.get(), dq.get(), q.get(), ctx.get()) ||
            !BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx.get()) ||
            !BN_mod_mul(h.get(), h.get(), qinv.get(), p.get(), ctx.get()) ||
            !BN_mul(m.get(), h.get(), q.get(), ctx.get()) || !BN_add(m.get(), m.get(), m2.get())) {
            return false;
        }
    }
    *out = FromBn(m.get(), key.n.size());
    // An empty out means FromBn could not fit the result into key.n.size() bytes.
    return !out->empty();
}

// Accepts only the 65-byte uncompressed form with leading 0x04 that decodes to a finite point on
// the curve; other encodings fail the size and prefix checks.
bool Sm2ValidPublic(const Bytes& pub)
{
    Group g = Sm2Group();
    Point p(g ? EC_POINT_new(g.get()) : nullptr);
    return p && pub.size() == 65 && pub[0] == 0x04 &&
           EC_POINT_oct2point(g.get(), p.get(), pub.data(), pub.size(), nullptr) == 1 &&
           EC_POINT_is_on_curve(g.get(), p.get(), nullptr) == 1 &&
           !EC_POINT_is_at_infinity(g.get(), p.get());
}

bool Sm2ValidPrivate(const Bytes& priv)
{
    Group g = Sm2Group();
    // limit is the group order minus 1, so the strict comparison below accepts d up to order minus
    // 2; the key must be exactly 32 bytes.
    Bn d = ToBn(priv), limit(BN_dup(g ? EC_GROUP_get0_order(g.get()) : nullptr));
    // 1 <= d <= n - 2
    return g && d && limit && priv.size() == 32 && BN_sub_word(limit.get(), 1) &&
           !BN_is_zero(d.get()) && BN_cmp(d.get(), limit.get()) < 0;
}

bool Sm2Generate(Bytes* priv, Bytes* pub)
{
    Group g = Sm2Group();
    BnCtx ctx(BN_CTX_new());
    if (!g || !ctx)
        return false;
    // range is order minus 1, so BN_priv_rand_range draws from 0 to order minus 2 and the loop
    // redraws zero; the key thus lands in the range Sm2ValidPrivate accepts.
    Bn range(BN_dup(EC_GROUP_get0_order(g.get()))), d(BN_new());
    Point p(EC_POINT_new(g.get()));
    if (!range || !d || !p || !BN_sub_word(range.get(), 1))
        return false;
    do {
        if (!BN_priv_rand_range(d.get(), range.get()))
            return false;
    } while (BN_is_zero(d.get()));
    // The public point is d G, written uncompressed as 04, X, Y in 65 bytes.
    if (!EC_POINT_mul(g.get(), p.get(), d.get(), nullptr, nullptr, ctx.get()))
        return false;
    pub->assign(65, 0);
    if (EC_POINT_point2oct(g.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, pub->data(), 65,
                           ctx.get()) != 65) {
        return false;
    }
    *priv = FromBn(d.get(), 32);
    return true;
}

// The digest is used directly as e; nothing is hashed here.
bool Sm2Verify(const Bytes& pub, const Bytes& digest, const Bytes& sig)
{
    // t = r + s mod n; (x1, y1) = s G + t P; valid when (e + x1) mod n = r.
    if (digest.size() != 32 || sig.size() != 64 || !Sm2ValidPublic(pub))
        return false;
    Group g = Sm2Group();
    BnCtx ctx(BN_CTX_new());
    if (!g || !ctx)
        return false;
    const BIGNUM* order = EC_GROUP_get0_order(g.get());
    // sig splits into two fixed 32-byte halves, r first and s second.
    Bn r(BN_bin2bn(sig.data(), 32, nullptr)), s(BN_bin2bn(sig.data() + 32, 32, nullptr));
    Bn e = ToBn(digest), t(BN_new()), x1(BN_new()), v(BN_new());
    Point p(EC_POINT_new(g.get())), q(EC_POINT_new(g.get()));
    if (!r || !s || !e || !t || !x1 || !v || !p || !q)
        return false;
    // Both halves must lie in 1 to order minus 1.
    if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), order) >= 0 ||
        BN_cmp(s.get(), order) >= 0) {
        return false;
    }
    // A zero t would drop the public key out of the combination, so such a signature is refused.
    if (!BN_mod_add(t.get(), r.get(), s.get(), order, ctx.get()) || BN_is_zero(t.get()))
        return false;
    // EC_POINT_mul with both scalars computes s G + t P in one call; a point at infinity has no x
    // coordinate and is refused.
    if (EC_POINT_oct2point(g.get(), p.get(), pub.data(), pub.size(), ctx.get()) != 1 ||
        !EC_POINT_mul(g.get(), q.get(), s.get(), p.get(), t.get(), ctx.get()) ||
        EC_POINT_is_at_infinity(g.get(), q.get()) ||
        !EC_POINT_get_affine_coordinates(g.get(), q.get(), x1.get(), nullptr, ctx.get()) ||
        !BN_mod_add(v.get(), e.get(), x1.get(), order, ctx.get())) {
        return false;
    }
    return BN_cmp(v.get(), r.get()) == 0;
}

bool Sm2Sign(const Bytes& priv, const Bytes& digest, Bytes* sig)
{
    // k random in [1, n-1]; (x1, y1) = k G; r = (e + x1) mod n;
    // s = (1 + d)^-1 (k - r d) mod n; r, s and r + k must not be 0 or n.
    if (digest.size() != 32 || !Sm2ValidPrivate(priv))
        return false;
    Group g = Sm2Group();
    BnCtx ctx(BN_CTX_new());
    if (!g || !ctx)
        return false;
    const BIGNUM* order = EC_GROUP_get0_order(g.get());
    Bn d = ToBn(priv), e = ToBn(digest), k(BN_new()), x1(BN_new()), r(BN_new()), s(BN_new()),
       t(BN_new()), u(BN_new());
    Point p(EC_POINT_new(g.get()));
    if (!d || !e || !k || !x1 || !r || !s || !t || !u || !p)
        return false;
    // Returns false after 16 draws that each gave a zero k, r, s or an r + k equal to the order;
    // failures of the arithmetic itself return false at once.
    for (int tries = 0; tries < 16; ++tries) {
        if (!BN_priv_rand_range(k.get(), order) || BN_is_zero(k.get()))
            continue;
        if (!EC_POINT_mul(g.get(), p.get(), k.get(), nullptr, nullptr, ctx.get()) ||
            !EC_POINT_get_affine_coordinates(g.get(), p.get(), x1.get(), nullptr, ctx.get()) ||
            !BN_mod_add(r.get(), e.get(), x1.get(), order, ctx.get())) {
            return false;
        }
        // t is the plain, unreduced sum r + k; comparing it with the order detects r + k equal to
        // n.
        if (!BN_add(t.get(), r.get(), k.get()))
            return false;
        if (BN_is_zero(r.get()) || BN_cmp(t.get(), order) == 0)
            continue;
        // s = (1 + d)^-1 (k - r d)
        if (!BN_copy(t.get(), d.get()) || !BN_add_word(t.get(), 1) ||
            !BN_mod_inverse(t.get(), t.get(), order, ctx.get()) ||
            !BN_mod_mul(u.get(), r.get(), d.get(), order, ctx.get()) ||
            !BN_mod_sub(u.get(), k.get(), u.get(), order, ctx.get()) ||
            !BN_mod_mul(s.get(), t.get(), u.get(), order, ctx.get())) {
            return false;
        }
        if (BN_is_zero(s.get()))
            continue;
        // Each half is padded to 32 bytes, so the signature is always 64 bytes even when r or s
        // has a leading zero byte.
        Bytes rb = FromBn(r.get(), 32), sb = FromBn(s.get(), 32);
        *sig = rb;
        sig->insert(sig->end(), sb.begin(), sb.end());
        return true;
    }
    return false;
}

namespace {

// t = SM3(Z || 00000001) || SM3(Z || 00000002) || ..., cut to n bytes.
Bytes Sm2Kdf(const Bytes& z, size_t n)
{
    Bytes t;
    // The counter starts at 1 and is appended as 4 big-endian bytes; each round adds one 32-byte
    // SM3 output. Example: n of 40 runs two rounds, 64 bytes, then cuts to 40; n of 0 runs none
    // and returns empty.
    for (uint32_t ct = 1; t.size() < n; ++ct) {
        Bytes in = z;
        for (int sh = 24; sh >= 0; sh -= 8)
            in.push_back(uint8_t(ct >> sh));
        Bytes h = Digest(Hash::kSm3, in);
        t.insert(t.end(), h.begin(), h.end());
    }
    t.resize(n);
    return t;
}

// x2 || y2 of a point, and the SM2 key stream and check value around a message.
bool Sm2Shared(const EC_GROUP* g, const EC_POINT* point, const BIGNUM* scalar, BN_CTX* ctx,
               Bytes* xy)
{
    // q = scalar times point, refused at infinity; the 65-byte uncompressed encoding minus its
    // 0x04 prefix gives the 64 bytes x2 || y2.
    Point q(EC_POINT_new(g));
    Bytes enc(65);
    if (!q || !EC_POINT_mul(g, q.get(), nullptr, point, scalar, ctx) ||
        EC_POINT_is_at_infinity(g, q.get()) ||
        EC_POINT_point2oct(g, q.get(), POINT_CONVERSION_UNCOMPRESSED, enc.data(), 65, ctx) != 65) {
        return false;
    }
    xy->assign(enc.begin() + 1, enc.end());
    return true;
}

// xy must hold 64 bytes: the check value is SM3 over x2, the message, then y2.
Bytes Sm2Check(const Bytes& xy, const Bytes& msg)
{
    Bytes in(xy.begin(), xy.begin() + 32);
    in.insert(in.end(), msg.begin(), msg.end());
    in.insert(in.end(), xy.begin() + 32, xy.end());
    return Digest(Hash::kSm3, in);
}

}  // namespace

bool Sm2Encrypt(const Bytes& pub, const Bytes& msg, Bytes* out)
{
    // An empty message is refused, since its key stream would be empty.
    if (msg.empty() || !Sm2ValidPublic(pub))
        return false;
    Group g = Sm2Group();
    BnCtx ctx(BN_CTX_new());
    if (!g || !ctx)
        return false;
    Point p(EC_POINT_new(g.get())), c1(EC_POINT_new(g.get()));
    Bn k(BN_new());
    if (!p || !c1 || !k ||
        EC_POINT_oct2point(g.get(), p.get(), pub.data(), pub.size(), ctx.get()) != 1)
        return false;
    // Each attempt draws a non-zero k, giving C1 = k G and the shared point k P.
    for (int tries = 0; tries < 16; ++tries) {
        if (!BN_priv_rand_range(k.get(), EC_GROUP_get0_order(g.get())) || BN_is_zero(k.get()))
            continue;
        Bytes head(65), xy;
        if (!EC_POINT_mul(g.get(), c1.get(), k.get(), nullptr, nullptr, ctx.get()) ||
            EC_POINT_point2oct(g.get(), c1.get(), POINT_CONVERSION_UNCOMPRESSED, head.data(), 65,
                               ctx.get()) != 65 ||
            !Sm2Shared(g.get(), p.get(), k.get(), ctx.get(), &xy)) {
            return false;
        }
        Bytes t = Sm2Kdf(xy, msg.size());
        // An all-zero key stream would leave the message unchanged in C2, so a new k is drawn.
        if (std::all_of(t.begin(), t.end(), [](uint8_t b) { return b == 0; }))
            continue;
        // C2 is the message XORed with the key stream, of the same length.
        for (size_t i = 0; i < msg.size(); ++i)
            t[i] ^= msg[i];
        Bytes c3 = Sm2Check(xy, msg);
        *out = head;
        out->insert(out->end(), t.begin(), t.end());
        out->insert(out->end(), c3.begin(), c3.end());
        // The shared coordinates are wiped once C2 and C3 exist.
        OPENSSL_cleanse(xy.data(), xy.size());
        return true;
    }
    // Reached only after 16 draws that all gave zero k or an all-zero stream.
    return false;
}

bool Sm2Decrypt(const Bytes& priv, const Bytes& cipher, Bytes* msg)
{
    // At least 98 bytes: 65 for C1, 32 for C3 and one message byte.
    if (cipher.size() <= 97 || !Sm2ValidPrivate(priv))
        return false;
    Group g = Sm2Group();
    BnCtx ctx(BN_CTX_new());
    Point c1(g ? EC_POINT_new(g.get()) : nullptr);
    Bn d = ToBn(priv);
    Bytes xy;
    // C1 must start with 0x04 and lie on the curve; the shared point is d C1.
    if (!ctx || !c1 || !d ||
        EC_POINT_oct2point(g.get(), c1.get(), cipher.data(), 65, ctx.get()) != 1 ||
        cipher[0] != 0x04 || EC_POINT_is_on_curve(g.get(), c1.get(), ctx.get()) != 1 ||
        !Sm2Shared(g.get(), c1.get(), d.get(), ctx.get(), &xy)) {
        return false;
    }
    // Example: a 113-byte cipher carries a 16-byte message in bytes 65 to 80 and C3 in bytes 81 to
    // 112.
    const size_t n = cipher.size() - 97;
    Bytes m = Sm2Kdf(xy, n);
    // The all-zero test is taken before the XOR turns the stream into the candidate message, and
    // it fails decryption alongside a wrong C3.
    bool zero = std::all_of(m.begin(), m.end(), [](uint8_t b) { return b == 0; });
    for (size_t i = 0; i < n; ++i)
        m[i] ^= cipher[65 + i];
    Bytes c3 = Sm2Check(xy, m);
    OPENSSL_cleanse(xy.data(), xy.size());
    // CRYPTO_memcmp takes the same time whichever bytes differ; a rejected candidate is wiped so
    // no unchecked plaintext leaves the function.
    if (zero || CRYPTO_memcmp(c3.data(), cipher.data() + 65 + n, 32) != 0) {
        OPENSSL_cleanse(m.data(), m.size());
        return false;
    }
    *msg = std::move(m);
    return true;
}

Bytes Digest(Hash h, const Bytes& data)
{
    // Each enum value picks its algorithm; kSm3, and any value not matched before it, falls to
    // SM3.
    const EVP_MD* md = h == Hash::kMd5      ? EVP_md5()
                       : h == Hash::kSha1   ? EVP_sha1()
                       : h == Hash::kSha256 ? EVP_sha256()
                       : h == Hash::kSha384 ? EVP_sha384()
                       : h == Hash::kSha512 ? EVP_sha512()
                                            : EVP_sm3();
    // Sized for the largest digest, then trimmed to the reported length, e.g. 20 bytes for SHA-1
    // or 32 for SM3.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
        std::abort();
    out.resize(len);
    return out;
}

bool StandInCipher(StandIn which, const Bytes& key, const Bytes& in, bool encrypt, bool chained,
                   Bytes* out, const Bytes* iv)
{
    // Each stand-in keys a standard cipher with a digest of the token key under
    // its own label, so the two never agree with each other or with the plain
    // standard ciphers.
    static const char kSsf33[] = "SSF33 stand-in";
    static const char kScb2[] = "SCB2 stand-in";
    const char* label = which == StandIn::kSsf33 ? kSsf33 : kScb2;
    Bytes seed(label, label + std::strlen(label));
    seed.insert(seed.end(), key.begin(), key.end());
    Bytes digest(32);
    unsigned len = 0;
    // Requires a 16-byte key, input in whole 16-byte blocks and a 16-byte iv when one is given;
    // only then is the label-plus-key seed hashed with SHA-256.
    if (key.size() != 16 || in.size() % 16 || (iv && iv->size() != 16) ||
        EVP_Digest(seed.data(), seed.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
        return false;
    }
    // The first 16 digest bytes become the cipher key.
    digest.resize(16);
    const Bytes zeros(16, 0);
    // kSsf33 runs AES-128 and kScb2 SM4, each in CBC when chained and ECB otherwise.
    const EVP_CIPHER* cipher = which == StandIn::kSsf33
                                   ? (chained ? EVP_aes_128_cbc() : EVP_aes_128_ecb())
                                   : (chained ? EVP_sm4_cbc() : EVP_sm4_ecb());
    // ECB gets no IV; CBC starts from the given iv or from 16 zero bytes.
    const Bytes* start = chained ? (iv ? iv : &zeros) : nullptr;
    bool ok =
        in.empty() ? (out->clear(), true) : RunCipher(cipher, digest, start, in, encrypt, out);
    OPENSSL_cleanse(digest.data(), digest.size());
    OPENSSL_cleanse(seed.data(), seed.size());
    return ok;
}

// Built once on the first call as a function-local static; later calls return the same object.
const RsaKey& ChannelKey()
{
    static const RsaKey key = [] {
        RsaKey k;
        // A length of -1 makes the memory BIO read up to the terminating NUL of the PEM text.
        BIO* bio = BIO_new_mem_buf(kChannelKeyPem, -1);
        std::unique_ptr<EVP_PKEY, PkeyFree> pk(
            bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr);
        BIO_free(bio);
        BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
        if (pk) {
            EVP_PKEY_get_bn_param(pk.get(), OSSL_PKEY_PARAM_RSA_N, &n);
            EVP_PKEY_get_bn_param(pk.get(), OSSL_PKEY_PARAM_RSA_E, &e);
            EVP_PKEY_get_bn_param(pk.get(), OSSL_PKEY_PARAM_RSA_D, &d);
        }
        Bn hn(n), he(e), hd(d);
        // Only n, e and d are filled, so RsaPrivate takes the d path for this key; n and d are
        // padded to 128 bytes and e to 4.
        if (n && e && d) {
            k.n = FromBn(n, 128);
            k.e = FromBn(e, 4);
            k.d = FromBn(d, 128);
        }
        const Bytes wantN(zr_settings::kChannelModulus, zr_settings::kChannelModulus + 128);
        const Bytes wantE(zr_settings::kChannelExponent, zr_settings::kChannelExponent + 4);
        // A key that failed to load leaves n and e empty, so it fails this comparison too and
        // aborts.
        if (k.n != wantN || k.e != wantE) {
            std::fprintf(stderr,
                         "tokensimd: the built-in channel key does not match the build settings\n");
            std::abort();
        }
        return k;
    }();
    return key;
}

}  // namespace crypto
}  // namespace tokensim
