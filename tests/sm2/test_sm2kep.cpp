// SM2KEP: both sides of an exchange agree, and the shared point is the one
// the key-exchange equations give, computed here with OpenSSL's arithmetic.
#include "sm2_test_keys.h"

#include "SM2KEP.h"

#include <gtest/gtest.h>

#include <openssl/ecdh.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>
#include <vector>

// Checks the SM2 key exchange with two parties, A and B, each holding a static key and an
// ephemeral pair (point R, scalar t). Derive runs SM2KEP_derive for one side against the other
// side's public key and R, and guards the byte just past the requested length. The tests check
// that both sides agree and rebuild t and the shared point V with OpenSSL's EC arithmetic. They
// also run a caller-supplied KDF, read failures back from the OpenSSL error queue, and swap the
// per-key method table. SetUp must give both keys their ephemeral pair before any derive, since
// derive reads self.t and peer.R.
typedef std::vector<unsigned char> Bytes;

namespace {

// One party of the exchange; R and t start null so the destructor can free them whether or not
// gen_ephemeral ran.
struct Side {
    Sm2Key key;
    EC_POINT* R = nullptr;
    BIGNUM* t = nullptr;
    ~Side()
    {
        EC_POINT_free(R);
        // t is the ephemeral secret scalar, so it is wiped as it is freed.
        BN_clear_free(t);
    }
    const EC_POINT* Pub() const { return EC_KEY_get0_public_key(key.ec.get()); }
};

// x̄ = 2^127 + (x mod 2^127), as GM/T 0003 writes it (w = 127 on this curve).
Bn XBar(const EC_GROUP* group, const EC_POINT* p)
{
    // Trace: x = 3·2^127 + 5 reduces to 5 mod 2^127, then adding 2^127 gives 2^127 + 5, so x̄
    // keeps the low 127 bits of x and always has bit 127 set.
    Bn x(BN_new()), mod(BN_new());
    EC_POINT_get_affine_coordinates(group, p, x.get(), nullptr, nullptr);
    BN_set_bit(mod.get(), 127);
    BN_CTX* ctx = BN_CTX_new();
    BN_nnmod(x.get(), x.get(), mod.get(), ctx);
    BN_add(x.get(), x.get(), mod.get());
    BN_CTX_free(ctx);
    return x;
}

void* Sha256Kdf(const void* in, size_t inLen, void* out, size_t* outLen)
{
    // Fits the SM2KEP_KDF shape: it returns null when fewer than 32 bytes of room are offered,
    // otherwise it hashes the input into out and reports 32 through outLen, so a 40-byte request
    // yields 32 bytes.
    if (*outLen < SHA256_DIGEST_LENGTH)
        return nullptr;
    *outLen = SHA256_DIGEST_LENGTH;
    return SHA256(static_cast<const unsigned char*>(in), inLen, static_cast<unsigned char*>(out));
}

// Returns null on every call, to drive the KDF-failure path.
void* FailingKdf(const void*, size_t, void*, size_t*) { return nullptr; }

class Sm2Kep : public testing::Test {
protected:
    void SetUp() override
    {
        // Registers the library's reason strings so tests can read them back, and empties the
        // queue so each test sees only its own errors.
        ERR_load_SM2KEP_strings();
        ERR_clear_error();
        a.key = NewSm2Key();
        b.key = NewSm2Key();
        ASSERT_TRUE(a.key.ec && b.key.ec);
        ASSERT_EQ(1, SM2KEP_gen_ephemeral(a.key.ec.get(), &a.R, &a.t));
        ASSERT_EQ(1, SM2KEP_gen_ephemeral(b.key.ec.get(), &b.R, &b.t));
        group = EC_KEY_get0_group(a.key.ec.get());
    }
    void TearDown() override { ERR_clear_error(); }

    Bytes Derive(Side& self, const Side& peer, size_t outLen, SM2KEP_KDF kdf = nullptr,
                 int* result = nullptr)
    {
        // One extra byte of 0xEE is placed past the request: with outLen 32 the buffer has 33
        // bytes, and out[32] must still be 0xEE after the call.
        Bytes out(outLen + 1, 0xEE);
        const int n =
            SM2KEP_derive(out.data(), outLen, peer.Pub(), peer.R, self.key.ec.get(), self.t, kdf);
        if (result)
            *result = n;
        EXPECT_EQ(0xEE, out[outLen]);  // nothing written past the length
        // A negative return gives an empty vector; otherwise the buffer is cut to the count
        // written, e.g. 32 when 64 was asked.
        if (n < 0)
            return {};
        out.resize(n);
        return out;
    }

    Side a, b;
    const EC_GROUP* group = nullptr;
};

}  // namespace

TEST_F(Sm2Kep, BothSidesAgree)
{
    const Bytes ka = Derive(a, b, 32);
    const Bytes kb = Derive(b, a, 32);
    ASSERT_EQ(32u, ka.size());
    EXPECT_EQ(ka, kb);
    EXPECT_NE(Bytes(32, 0), ka);

    // Through a KDF, both sides agree too.
    const Bytes ha = Derive(a, b, 40, Sha256Kdf);
    // Sha256Kdf caps the output at 32 bytes even though 40 were asked.
    EXPECT_EQ(32u, ha.size());
    EXPECT_EQ(ha, Derive(b, a, 40, Sha256Kdf));
    Bytes expect(SHA256_DIGEST_LENGTH);
    // The KDF is fed the same 32 bytes that the raw derive returns, so its output is SHA-256 of
    // ka.
    SHA256(ka.data(), ka.size(), expect.data());
    EXPECT_EQ(expect, ha);

    // Another ephemeral point of the peer gives another key.
    Side other;
    ASSERT_EQ(1, SM2KEP_gen_ephemeral(b.key.ec.get(), &other.R, &other.t));
    // A second call on the same Side also returns 1, and the newer point and scalar are the ones
    // kept there.
    EXPECT_EQ(1, SM2KEP_gen_ephemeral(b.key.ec.get(), &other.R, &other.t));  // replaces
    Bytes out(32);
    // Called directly because other has no static key of its own; B's public key is paired with
    // the new R.
    ASSERT_EQ(32, SM2KEP_derive(out.data(), 32, b.Pub(), other.R, a.key.ec.get(), a.t, nullptr));
    EXPECT_NE(ka, out);
}

TEST_F(Sm2Kep, MatchesTheExchangeEquations)
{
    BN_CTX* ctx = BN_CTX_new();
    const BIGNUM* n = EC_GROUP_get0_order(group);
    // [t]G = P + [x̄(R)]R for each side.
    for (const Side* s : {&a, &b}) {
        Point lhs(EC_POINT_new(group)), rhs(EC_POINT_new(group));
        Bn xbar = XBar(group, s->R);
        // lhs = [t]G and rhs = [x̄(R)]R + P; they agree when t = d + x̄·r mod n, with d the static
        // private key and R = [r]G.
        ASSERT_TRUE(EC_POINT_mul(group, lhs.get(), s->t, nullptr, nullptr, ctx));
        ASSERT_TRUE(EC_POINT_mul(group, rhs.get(), nullptr, s->R, xbar.get(), ctx));
        ASSERT_TRUE(EC_POINT_add(group, rhs.get(), rhs.get(), s->Pub(), ctx));
        EXPECT_EQ(0, EC_POINT_cmp(group, lhs.get(), rhs.get(), ctx));
        EXPECT_LT(BN_cmp(s->t, n), 0);
    }
    // V = [tA tB]G (cofactor 1): the key is its x, 32 bytes big-endian.
    Bn tt(BN_new()), x(BN_new());
    Point v(EC_POINT_new(group));
    // Since [tA]G = PA + [x̄A]RA, V = [tA·tB mod n]G is the point each side reaches from the
    // other's public key and R.
    BN_mod_mul(tt.get(), a.t, b.t, n, ctx);
    EC_POINT_mul(group, v.get(), tt.get(), nullptr, nullptr, ctx);
    EC_POINT_get_affine_coordinates(group, v.get(), x.get(), nullptr, ctx);
    Bytes expect(32);
    // Left-pads x to 32 bytes, the fixed big-endian width that derive returns.
    BN_bn2binpad(x.get(), expect.data(), 32);
    EXPECT_EQ(expect, Derive(a, b, 32));

    // Shorter output is the start of x; longer output stops at 32 bytes.
    EXPECT_EQ(Bytes(expect.begin(), expect.begin() + 16), Derive(a, b, 16));
    // With 64 asked, Derive's guard byte sits at out[64] and only 32 bytes come back.
    EXPECT_EQ(expect, Derive(a, b, 64));
    BN_CTX_free(ctx);
}

TEST_F(Sm2Kep, Failures)
{
    int result = 0;
    // The guard-byte check still runs, and the -1 comes back through result.
    Derive(a, b, 16, FailingKdf, &result);
    EXPECT_EQ(-1, result);
    QueuedError e = LastError();
    EXPECT_EQ(ERR_LIB_SM2KEP, e.lib);
    EXPECT_EQ(SM2KEP_R_KDF_FAILED, e.reason);
    EXPECT_EQ("SM2KEP_compute_key", e.func);
    EXPECT_STREQ("KDF failed", ERR_reason_error_string(ERR_peek_last_error()));

    Bytes out(32);
    // A length above INT_MAX is refused, as are a null peer R and a null own t on the next two
    // lines.
    EXPECT_EQ(-1, SM2KEP_derive(out.data(), static_cast<size_t>(INT_MAX) + 1, b.Pub(), b.R,
                                a.key.ec.get(), a.t, nullptr));
    EXPECT_EQ(-1, SM2KEP_derive(out.data(), 32, b.Pub(), nullptr, a.key.ec.get(), a.t, nullptr));
    EXPECT_EQ(-1, SM2KEP_derive(out.data(), 32, b.Pub(), b.R, a.key.ec.get(), nullptr, nullptr));

    Sm2Key pubOnly = NewSm2Key(false);
    ASSERT_TRUE(pubOnly.ec);
    // Empties the queue so LastError reports the derive's error and nothing left by key creation.
    ERR_clear_error();
    EXPECT_EQ(-1, SM2KEP_derive(out.data(), 32, b.Pub(), b.R, pubOnly.ec.get(), a.t, nullptr));
    EXPECT_EQ(SM2KEP_R_NO_PRIVATE_VALUE, LastError().reason);
    EXPECT_STREQ("no private value", ERR_reason_error_string(ERR_peek_last_error()));
    EC_POINT* r = nullptr;
    BIGNUM* t = nullptr;
    // A key without a private value yields no ephemeral pair: the call returns 0 and leaves both
    // outputs null.
    EXPECT_EQ(0, SM2KEP_gen_ephemeral(pubOnly.ec.get(), &r, &t));
    EXPECT_EQ(nullptr, r);
    EXPECT_EQ(nullptr, t);
}

namespace {

int g_customComputes = 0;

int CountingCompute(void* out, size_t outLen, const EC_POINT* pub, const EC_POINT* r, EC_KEY* key,
                    const BIGNUM* t, SM2KEP_KDF kdf)
{
    ++g_customComputes;
    // Delegates to the builtin compute, so the key is unchanged and only the count shows the
    // method was used.
    return SM2KEP_builtin_method()->sm2kep_compute_key(out, outLen, pub, r, key, t, kdf);
}

}  // namespace

TEST_F(Sm2Kep, MethodsAndExtraDataArePerKey)
{
    EXPECT_STREQ("GUOMI SM2KEP method", SM2KEP_builtin_method()->name);
    // Copies the builtin table and replaces one entry; the name and the other entries stay as they
    // were.
    SM2KEP_METHOD custom = *SM2KEP_builtin_method();
    custom.sm2kep_compute_key = CountingCompute;
    ASSERT_EQ(1, SM2KEP_set_method(a.key.ec.get(), &custom));
    const Bytes ka = Derive(a, b, 32);
    EXPECT_EQ(1, g_customComputes);
    // B's key still uses the builtin method, so deriving as B gives the same key and leaves the
    // count at 1.
    EXPECT_EQ(ka, Derive(b, a, 32));
    EXPECT_EQ(1, g_customComputes);

    static int payload;
    // The new slot is set on A only, so B's value at the same index stays null.
    const int idx = SM2KEP_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(1, SM2KEP_set_ex_data(a.key.ec.get(), idx, &payload));
    EXPECT_EQ(&payload, SM2KEP_get_ex_data(a.key.ec.get(), idx));
    EXPECT_EQ(nullptr, SM2KEP_get_ex_data(b.key.ec.get(), idx));

    // OpenSSL's own ECDH on the same keys is untouched by the SM2 data.
    unsigned char ecdhA[32], ecdhB[32];
    ASSERT_EQ(32, ECDH_compute_key(ecdhA, 32, b.Pub(), a.key.ec.get(), nullptr));
    ASSERT_EQ(32, ECDH_compute_key(ecdhB, 32, a.Pub(), b.key.ec.get(), nullptr));
    EXPECT_EQ(0, memcmp(ecdhA, ecdhB, 32));
    // ECDH_compute_key does not pass through the SM2KEP method, so the count stays at 1.
    EXPECT_EQ(1, g_customComputes);
}
