// SM2DSA against OpenSSL's own SM2 signature, which signs and verifies a
// digest handed to it as is.
#include "sm2_test_keys.h"

#include "SM2DSA.h"

#include <gtest/gtest.h>

#include <openssl/ecdsa.h>
#include <openssl/rand.h>

#include <atomic>
#include <thread>
#include <vector>

// Holds digests and DER-encoded signatures in this file.
typedef std::vector<unsigned char> Bytes;

namespace {

// Fills n bytes from OpenSSL's random generator. The default of 32 matches the size of the SM2
// group order, and the tests pass 33 to get a digest too large for the key.
Bytes RandomDigest(size_t n = 32)
{
    Bytes d(n);
    RAND_bytes(d.data(), static_cast<int>(n));
    return d;
}

// Returns what EVP_PKEY_verify returns: 1 for a good signature, 0 for a wrong one, and negative on
// other failures. The value -2 marks a context that could not be created or initialised.
int OpenSslVerify(EVP_PKEY* key, const Bytes& digest, const Bytes& sig)
{
    // The function-pointer deleter frees the context on every return path.
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                               EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
        return -2;
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size());
}

// Uses OpenSSL's two-call pattern. The first call, with a null buffer, asks for the maximum
// length; the second signs, and the vector is then cut to the DER length actually written. Returns
// an empty vector on any failure.
Bytes OpenSslSign(EVP_PKEY* key, const Bytes& digest)
{
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                               EVP_PKEY_CTX_free);
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
        return {};
    Bytes sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1)
        return {};
    sig.resize(len);
    return sig;
}

// Signs through SM2DSA_sign_der_ex. k and r are optional precomputed values; null leaves the
// choice to the signer. The buffer starts at SM2DSA_size, the upper bound, and is cut to the
// returned length.
Bytes SignDer(EC_KEY* key, const Bytes& digest, const BIGNUM* k = nullptr,
              const BIGNUM* r = nullptr)
{
    Bytes sig(SM2DSA_size(key));
    // A nonzero sentinel, so that a failed signing must visibly reset the length to zero for the
    // check below to pass.
    unsigned int len = 12345;
    if (!SM2DSA_sign_der_ex(0, digest.data(), static_cast<int>(digest.size()), sig.data(), &len, k,
                            r, key)) {
        EXPECT_EQ(0u, len);
        return {};
    }
    sig.resize(len);
    return sig;
}

// Each test starts with the SM2DSA reason strings loaded, so texts can be compared, an empty error
// queue, and a fresh key that has its private part.
class Sm2Dsa : public testing::Test {
protected:
    void SetUp() override
    {
        ERR_load_SM2DSA_strings();
        ERR_clear_error();
        m_key = NewSm2Key();
        ASSERT_TRUE(m_key.ec);
    }
    void TearDown() override { ERR_clear_error(); }

    Sm2Key m_key;
};

}  // namespace

TEST_F(Sm2Dsa, OurSignaturesVerifyWithOpenSsl)
{
    // The DER bound is a two-byte sequence header plus two INTEGERs, each up to 2 + 33 bytes,
    // where 33 is 32 plus a leading zero: 2 + 2 * 35 = 72.
    EXPECT_EQ(72, SM2DSA_size(m_key.ec.get()));
    for (int i = 0; i < 16; ++i) {
        const Bytes digest = RandomDigest();
        const Bytes sig = SignDer(m_key.ec.get(), digest);
        ASSERT_FALSE(sig.empty());
        EXPECT_LE(sig.size(), 72u);
        EXPECT_EQ(1, OpenSslVerify(m_key.evp.get(), digest, sig));
        Bytes other = digest;
        // A one-bit change to the digest must give 0, a rejection, rather than an error.
        other[31] ^= 1;
        EXPECT_EQ(0, OpenSslVerify(m_key.evp.get(), other, sig));
    }
}

TEST_F(Sm2Dsa, OpenSslSignaturesVerifyWithOurs)
{
    for (int i = 0; i < 16; ++i) {
        const Bytes digest = RandomDigest();
        const Bytes sig = OpenSslSign(m_key.evp.get(), digest);
        ASSERT_FALSE(sig.empty());
        EXPECT_EQ(1, SM2DSA_verify_der(0, digest.data(), 32, sig.data(),
                                       static_cast<int>(sig.size()), m_key.ec.get()));
        Bytes other = digest;
        other[0] ^= 0x80;
        EXPECT_EQ(0, SM2DSA_verify_der(0, other.data(), 32, sig.data(),
                                       static_cast<int>(sig.size()), m_key.ec.get()));
    }
    // Verification needs only the public key.
    Sm2Key pubOnly = NewSm2Key(false);
    // Only the EC_KEY lacks the private part. The EVP key can still sign, so OpenSSL makes the
    // signature and SM2DSA checks it with the public point alone.
    ASSERT_TRUE(pubOnly.ec);
    const Bytes digest = RandomDigest();
    const Bytes sig = OpenSslSign(pubOnly.evp.get(), digest);
    EXPECT_EQ(1, SM2DSA_verify_der(0, digest.data(), 32, sig.data(), static_cast<int>(sig.size()),
                                   pubOnly.ec.get()));
    // Signing with a key that has no private part is expected to yield null.
    EXPECT_EQ(nullptr, SM2DSA_sign_digest(digest.data(), 32, pubOnly.ec.get()));
}

TEST_F(Sm2Dsa, BadSignaturesAndInputs)
{
    const Bytes digest = RandomDigest();
    SM2DSA_SIG* sig = SM2DSA_sign_digest(digest.data(), 32, m_key.ec.get());
    ASSERT_NE(nullptr, sig);
    ASSERT_EQ(1, SM2DSA_verify_digest(digest.data(), 32, sig, m_key.ec.get()));
    // n, the group order, bounds a valid r and s.
    const BIGNUM* n = EC_GROUP_get0_order(EC_KEY_get0_group(m_key.ec.get()));

    // s + 1: a wrong signature.
    Bn savedS(BN_dup(sig->s));
    // Changes s in place inside the signature object.
    BN_add_word(sig->s, 1);
    EXPECT_EQ(0, SM2DSA_verify_digest(digest.data(), 32, sig, m_key.ec.get()));
    // r = 0 and r = n lie outside [1, n - 1].
    for (int which = 0; which < 2; ++which) {
        // s is restored on each round so that only r is out of range.
        BN_copy(sig->s, savedS.get());
        if (which == 0)
            BN_zero(sig->r);
        else
            BN_copy(sig->r, n);
        // Cleared so that LastError reports what this verify call queues.
        ERR_clear_error();
        EXPECT_EQ(0, SM2DSA_verify_digest(digest.data(), 32, sig, m_key.ec.get()));
        const QueuedError e = LastError();
        EXPECT_EQ(ERR_LIB_SM2DSA, e.lib);
        EXPECT_EQ(SM2DSA_R_BAD_SIGNATURE, e.reason);
        EXPECT_EQ("SM2DSA_do_verify", e.func);
        // The reason text comes from the strings loaded in SetUp.
        EXPECT_STREQ("bad signature", ERR_reason_error_string(ERR_peek_last_error()));
    }
    SM2DSA_SIG_free(sig);

    const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01};
    // Malformed DER gives -1, an error, where a well-formed but wrong signature gives 0.
    EXPECT_EQ(-1, SM2DSA_verify_der(0, digest.data(), 32, garbage, sizeof garbage, m_key.ec.get()));

    // Has the SM2 group but no public point.
    EcKey noPublic(EC_KEY_new_by_curve_name(NID_sm2));
    const Bytes good = SignDer(m_key.ec.get(), digest);
    ERR_clear_error();
    EXPECT_EQ(-1, SM2DSA_verify_der(0, digest.data(), 32, good.data(),
                                    static_cast<int>(good.size()), noPublic.get()));
    EXPECT_EQ(SM2DSA_R_MISSING_PARAMETERS, LastError().reason);
    EXPECT_STREQ("missing parameters", ERR_reason_error_string(ERR_peek_last_error()));

    ERR_clear_error();
    // 33 bytes is more than the 32-byte order, so signing is refused inside SM2DSA_do_sign.
    const Bytes tooLong = RandomDigest(33);
    EXPECT_TRUE(SignDer(m_key.ec.get(), tooLong).empty());
    EXPECT_EQ(SM2DSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE, LastError().reason);
    EXPECT_EQ("SM2DSA_do_sign", LastError().func);
    EXPECT_EQ(72, SM2DSA_size(noPublic.get()));  // the group alone gives the size
    // A null key yields size 0.
    EXPECT_EQ(0, SM2DSA_size(nullptr));
}

TEST_F(Sm2Dsa, PrecomputedValues)
{
    BIGNUM* k = nullptr;
    BIGNUM* r = nullptr;
    // k and r come back as new BIGNUMs owned by the caller; kk and rr free them.
    ASSERT_EQ(1, SM2DSA_setup(m_key.ec.get(), nullptr, &k, &r));
    Bn kk(k), rr(r);
    const BIGNUM* n = EC_GROUP_get0_order(EC_KEY_get0_group(m_key.ec.get()));

    // r is x([k]G) mod n: checked with OpenSSL's point arithmetic.
    const EC_GROUP* group = EC_KEY_get0_group(m_key.ec.get());
    Point kG(EC_POINT_new(group));
    Bn x(BN_new());
    // [k]G is computed with OpenSSL so that its x coordinate, reduced mod n, can be compared with
    // r.
    ASSERT_TRUE(EC_POINT_mul(group, kG.get(), k, nullptr, nullptr, nullptr));
    ASSERT_TRUE(EC_POINT_get_affine_coordinates(group, kG.get(), x.get(), nullptr, nullptr));
    BN_CTX* ctx = BN_CTX_new();
    BN_nnmod(x.get(), x.get(), n, ctx);
    EXPECT_EQ(0, BN_cmp(x.get(), r));

    // The same k and r give the same signature, and a valid one.
    const Bytes digest = RandomDigest();
    // With k and r fixed, signing is deterministic, so both signatures must be byte-equal.
    const Bytes a = SignDer(m_key.ec.get(), digest, k, r);
    const Bytes b = SignDer(m_key.ec.get(), digest, k, r);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_EQ(1, OpenSslVerify(m_key.evp.get(), digest, a));

    // Given values that make (e + x1) mod n zero cannot sign: new values are needed.
    Bn e(BN_bin2bn(digest.data(), 32, nullptr));
    Bn badR(BN_new());
    // badR = (n - e) mod n, so (e + badR) mod n is 0.
    BN_mod_sub(badR.get(), n, e.get(), n, ctx);
    ERR_clear_error();
    EXPECT_TRUE(SignDer(m_key.ec.get(), digest, k, badR.get()).empty());
    EXPECT_EQ(SM2DSA_R_NEED_NEW_SETUP_VALUES, LastError().reason);
    EXPECT_STREQ("need new setup values", ERR_reason_error_string(ERR_peek_last_error()));

    // So do values that make r + k = n (s would be -r and the signature refused).
    BN_mod_add(badR.get(), e.get(), k, n, ctx);
    BN_mod_sub(badR.get(), n, badR.get(), n, ctx);
    ERR_clear_error();
    EXPECT_TRUE(SignDer(m_key.ec.get(), digest, k, badR.get()).empty());
    EXPECT_EQ(SM2DSA_R_NEED_NEW_SETUP_VALUES, LastError().reason);
    BN_CTX_free(ctx);
}

namespace {

// Atomic because other tests sign from several threads.
std::atomic<int> g_customSigns{0};

// Counts each call, then hands over to the builtin sign, so the signatures stay valid.
SM2DSA_SIG* CountingSign(const unsigned char* dgst, int len, const BIGNUM* k, const BIGNUM* r,
                         EC_KEY* key)
{
    ++g_customSigns;
    return SM2DSA_builtin_method()->sm2dsa_do_sign(dgst, len, k, r, key);
}

std::atomic<int> g_exNew{0};
std::atomic<int> g_exFreed{0};
// Records the pointer ExFree received, for comparison with the stored payload.
void* g_exFreedPtr = nullptr;

void ExNew(void*, void*, CRYPTO_EX_DATA*, int, long, void*) { ++g_exNew; }
// Counts only the index registered with argl 77 and only a slot that holds a pointer.
void ExFree(void*, void* ptr, CRYPTO_EX_DATA*, int, long argl, void*)
{
    if (argl == 77 && ptr) {
        ++g_exFreed;
        g_exFreedPtr = ptr;
    }
}

}  // namespace

TEST_F(Sm2Dsa, MethodsArePerKeyAndReplaceable)
{
    const SM2DSA_METHOD* builtin = SM2DSA_builtin_method();
    EXPECT_STREQ("GUOMI SM2DSA method", builtin->name);
    // A copy of the builtin method with only the name and the sign function replaced.
    SM2DSA_METHOD custom = *builtin;
    custom.name = "counting";
    custom.sm2dsa_do_sign = CountingSign;

    const Bytes digest = RandomDigest();
    g_customSigns = 0;
    // Sets the method on this key alone.
    ASSERT_EQ(1, SM2DSA_set_method(m_key.ec.get(), &custom));
    const Bytes sig = SignDer(m_key.ec.get(), digest);
    EXPECT_EQ(1, g_customSigns.load());
    EXPECT_EQ(1, OpenSslVerify(m_key.evp.get(), digest, sig));

    // A copied key starts with the default method and data of its own.
    EcKey copy(EC_KEY_dup(m_key.ec.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(1, OpenSslVerify(m_key.evp.get(), digest, SignDer(copy.get(), digest)));
    // Still 1: the copy signed with the default method, not the counting one.
    EXPECT_EQ(1, g_customSigns.load());

    // A new default applies to keys whose data is made afterwards.
    SM2DSA_set_default_method(&custom);
    Sm2Key fresh = NewSm2Key();
    SignDer(fresh.ec.get(), digest);
    // Resets the default, so the key made next signs with the builtin method and the count stays
    // at 2.
    SM2DSA_set_default_method(nullptr);
    EXPECT_EQ(2, g_customSigns.load());
    Sm2Key after = NewSm2Key();
    SignDer(after.ec.get(), digest);
    EXPECT_EQ(2, g_customSigns.load());

    // OpenSSL's own ECDSA on the same key never sees the SM2 method.
    ECDSA_SIG* ecdsa = ECDSA_do_sign(digest.data(), 32, m_key.ec.get());
    ASSERT_NE(nullptr, ecdsa);
    EXPECT_EQ(1, ECDSA_do_verify(digest.data(), 32, ecdsa, m_key.ec.get()));
    ECDSA_SIG_free(ecdsa);
    EXPECT_EQ(2, g_customSigns.load());
}

TEST_F(Sm2Dsa, ExtraDataLivesAndDiesWithTheKey)
{
    // Static, so the address outlives the key's scope and can be compared with g_exFreedPtr.
    static int payload = 5;
    // 77 is handed back to the callbacks as argl, which is how ExFree picks out this index.
    const int idx = SM2DSA_get_ex_new_index(77, nullptr, ExNew, nullptr, ExFree);
    ASSERT_GE(idx, 0);
    g_exNew = g_exFreed = 0;
    {
        Sm2Key key = NewSm2Key();
        EXPECT_EQ(nullptr, SM2DSA_get_ex_data(key.ec.get(), idx));
        // By this point the key's extra data exists, and ExNew has run exactly once.
        EXPECT_EQ(1, g_exNew.load());
        ASSERT_EQ(1, SM2DSA_set_ex_data(key.ec.get(), idx, &payload));
        EXPECT_EQ(&payload, SM2DSA_get_ex_data(key.ec.get(), idx));
        EXPECT_EQ(0, g_exFreed.load());
    }
    // Destroying the key frees its extra data, passing the stored payload pointer to ExFree.
    EXPECT_EQ(1, g_exFreed.load());
    EXPECT_EQ(&payload, g_exFreedPtr);
}

TEST_F(Sm2Dsa, FirstUseFromSeveralThreads)
{
    const Bytes digest = RandomDigest();
    std::vector<Bytes> sigs(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sigs.size(); ++i)
        threads.emplace_back([&, i] { sigs[i] = SignDer(m_key.ec.get(), digest); });
    for (auto& t : threads)
        t.join();
    for (const Bytes& s : sigs)
        EXPECT_EQ(1, OpenSslVerify(m_key.evp.get(), digest, s));
}
