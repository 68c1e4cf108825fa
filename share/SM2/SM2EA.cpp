#include "SM2EA.h"

#include "SM3.h"
#include "host_openssl.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const int C3_LEN = SM2Ciphertext::C3_LEN;
static_assert(SM2Ciphertext::C3_LEN == SM3_DIGEST_LENGTH, "C3 is one SM3 digest");

// A big-number context for one call; its numbers are cleared before release.
class BnScope {
public:
    BnScope() : m_ctx(BN_CTX_new())
    {
        if (m_ctx)
            BN_CTX_start(m_ctx);
    }
    ~BnScope()
    {
        for (BIGNUM* bn : m_got)
            BN_clear(bn);
        if (m_ctx) {
            BN_CTX_end(m_ctx);
            BN_CTX_free(m_ctx);
        }
    }
    BnScope(const BnScope&) = delete;
    BnScope& operator=(const BnScope&) = delete;
    BN_CTX* ctx() const { return m_ctx; }
    BIGNUM* get()
    {
        BIGNUM* bn = m_ctx ? BN_CTX_get(m_ctx) : nullptr;
        if (bn)
            m_got.push_back(bn);
        return bn;
    }

private:
    BN_CTX* m_ctx;
    std::vector<BIGNUM*> m_got;
};

class Point {
public:
    explicit Point(const EC_GROUP* group) : m_p(EC_POINT_new(group)) {}
    ~Point() { EC_POINT_clear_free(m_p); }
    Point(const Point&) = delete;
    Point& operator=(const Point&) = delete;
    EC_POINT* get() const { return m_p; }

private:
    EC_POINT* m_p;
};

// Working memory that holds secrets (shared point, key stream, plaintext).
class Secret {
public:
    explicit Secret(size_t n) : m_buf(n) {}
    ~Secret()
    {
        if (!m_buf.empty())
            OPENSSL_cleanse(m_buf.data(), m_buf.size());
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    unsigned char* data() { return m_buf.data(); }
    int size() const { return static_cast<int>(m_buf.size()); }

private:
    std::vector<unsigned char> m_buf;
};

// Draws of k before an encryption gives up on a key stream of zeros: each
// draw of a 1-byte stream is zero with odds 1/256.
const int kMaxKDraws = 64;

bool allZero(const unsigned char* p, int n)
{
    unsigned char acc = 0;
    for (int i = 0; i < n; ++i)
        acc |= p[i];
    return acc == 0;
}

// Uncompressed encoding 04 || x || y of a point; false on failure.
bool encodePoint(const EC_GROUP* group, const EC_POINT* p, std::vector<unsigned char>& out,
                 BN_CTX* ctx)
{
    size_t n = EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx);
    if (n < 3 || n % 2 == 0)
        return false;
    out.resize(n);
    return EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), n, ctx) == n;
}

// The shared point [scalar]P as x2 || y2 (uncompressed encoding without 04);
// null on failure or at infinity.
std::unique_ptr<Secret> sharedXY(const EC_GROUP* group, const EC_POINT* p, const BIGNUM* scalar,
                                 BN_CTX* ctx)
{
    Point shared(group);
    std::vector<unsigned char> enc;
    std::unique_ptr<Secret> xy;
    if (shared.get() && EC_POINT_mul(group, shared.get(), nullptr, p, scalar, ctx) &&
        !EC_POINT_is_at_infinity(group, shared.get()) &&
        encodePoint(group, shared.get(), enc, ctx)) {
        xy.reset(new Secret(enc.size() - 1));
        std::memcpy(xy->data(), enc.data() + 1, enc.size() - 1);
    }
    if (!enc.empty())
        OPENSSL_cleanse(enc.data(), enc.size());
    return xy;
}

// C3 / u = SM3(x2 || M || y2).
void hashC3(Secret& xy, const unsigned char* msg, int m, unsigned char out[C3_LEN])
{
    int half = xy.size() / 2;
    SM3_CTX ctx;
    SM3_Init(&ctx, 256);
    SM3_Update(&ctx, xy.data(), half);
    SM3_Update(&ctx, msg, m);
    SM3_Update(&ctx, xy.data() + half, half);
    SM3_Final(&ctx, out);
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

// [h]P must not be the point at infinity. With cofactor 1 (sm2p256v1) [h]P
// is P itself: no multiplication is needed.
bool cofactorCheck(const EC_GROUP* group, const EC_POINT* p, BnScope& bn)
{
    const BIGNUM* cofactor = EC_GROUP_get0_cofactor(group);
    if (cofactor && BN_is_one(cofactor))
        return !EC_POINT_is_at_infinity(group, p);
    BIGNUM* h = bn.get();
    Point s(group);
    return h && s.get() && EC_GROUP_get_cofactor(group, h, bn.ctx()) &&
           EC_POINT_mul(group, s.get(), nullptr, p, h, bn.ctx()) &&
           !EC_POINT_is_at_infinity(group, s.get());
}

}  // namespace

int SM2EA_ciphertext_size(int m, const EC_KEY* key)
{
    if (!key || m < 0)
        return 0;
    const EC_GROUP* group = EC_KEY_get0_group(key);
    if (!group)
        return 0;
    BnScope bn;
    BIGNUM* order = bn.get();
    if (!order || !EC_GROUP_get_order(group, order, bn.ctx()))
        return 0;
    int f = (BN_num_bits(order) + 7) / 8;
    int overhead = 2 * f + 1 + C3_LEN;
    if (f <= 0 || m > INT_MAX - overhead)
        return 0;
    return m + overhead;
}

int SM2EA_encrypt(int m, const unsigned char* msg, unsigned char* out, const EC_KEY* key)
{
    const HostDrawScope drawing;
    if (!key || !msg || !out || m < 1)
        return 0;
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const EC_POINT* pub = group ? EC_KEY_get0_public_key(key) : nullptr;
    int room = SM2EA_ciphertext_size(m, key);
    if (!pub || !room)
        return 0;

    BnScope bn;
    BIGNUM* order = bn.get();
    BIGNUM* k = bn.get();
    if (!k || !EC_GROUP_get_order(group, order, bn.ctx()))
        return 0;
    if (!cofactorCheck(group, pub, bn))
        return 0;

    // A key stream t of all zeros would leave the message in clear: draw a
    // new k, as the algorithm says. For a short message that is no rare event
    // (one 1-byte message in 256), so it must not fail the encryption.
    Point c1(group);
    std::vector<unsigned char> c1Enc;
    std::unique_ptr<Secret> xy;
    Secret c2(m);
    bool drawn = false;
    for (int draw = 0; draw < kMaxKDraws && !drawn; ++draw) {
        do {
            if (!BN_rand_range(k, order))
                return 0;
        } while (BN_is_zero(k));
        if (!c1.get() || !EC_POINT_mul(group, c1.get(), k, nullptr, nullptr, bn.ctx()) ||
            !encodePoint(group, c1.get(), c1Enc, bn.ctx()))
            return 0;
        xy = sharedXY(group, pub, k, bn.ctx());
        if (!xy || !SM3_KDF(xy->data(), xy->size(), m, c2.data()))
            return 0;
        drawn = !allZero(c2.data(), m);
    }
    if (!drawn)
        return 0;

    int total = static_cast<int>(c1Enc.size()) + m + C3_LEN;
    if (total > room)
        return 0;
    unsigned char c3[C3_LEN];
    hashC3(*xy, msg, m, c3);
    for (int i = 0; i < m; ++i)
        c2.data()[i] ^= msg[i];

    // The message is fully read before out is written, so they may overlap.
    std::memcpy(out, c1Enc.data(), c1Enc.size());
    std::memcpy(out + c1Enc.size(), c2.data(), m);
    std::memcpy(out + c1Enc.size() + m, c3, C3_LEN);
    return total;
}

int SM2EA_decrypt(int c, const unsigned char* in, unsigned char* out, const EC_KEY* key)
{
    const HostDrawScope drawing;
    if (!key || !in || !out)
        return 0;
    int overhead = SM2EA_ciphertext_size(0, key);
    if (!overhead || c <= overhead)
        return 0;
    const EC_GROUP* group = EC_KEY_get0_group(key);
    int c1Len = overhead - C3_LEN;
    int m = c - overhead;
    const unsigned char* c2 = in + c1Len;
    const unsigned char* c3 = c2 + m;

    // C1 must be the uncompressed form; other encodings of the same point
    // would let a changed ciphertext pass.
    if (in[0] != POINT_CONVERSION_UNCOMPRESSED)
        return 0;
    BnScope bn;
    if (!bn.ctx())
        return 0;
    Point c1(group);
    if (!c1.get() || !EC_POINT_oct2point(group, c1.get(), in, c1Len, bn.ctx()) ||
        EC_POINT_is_on_curve(group, c1.get(), bn.ctx()) != 1)
        return 0;
    if (!cofactorCheck(group, c1.get(), bn))
        return 0;
    const BIGNUM* d = EC_KEY_get0_private_key(key);
    if (!d)
        return 0;
    std::unique_ptr<Secret> xy = sharedXY(group, c1.get(), d, bn.ctx());
    if (!xy)
        return 0;

    Secret plain(m);
    if (!SM3_KDF(xy->data(), xy->size(), m, plain.data()) || allZero(plain.data(), m))
        return 0;
    for (int i = 0; i < m; ++i)
        plain.data()[i] ^= c2[i];
    unsigned char u[C3_LEN];
    hashC3(*xy, plain.data(), m, u);
    if (CRYPTO_memcmp(u, c3, C3_LEN) != 0)
        return 0;
    std::memcpy(out, plain.data(), m);
    return m;
}
