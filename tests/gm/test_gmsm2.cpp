// Host SM2 with raw keys, checked against OpenSSL's own SM2: signatures both
// ways, and encryption both ways through OpenSSL's DER ciphertext.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "gmsm2.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Deleters let unique_ptr free keys and contexts on every exit, including failed ASSERTs.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PctxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;

// Parsed with BN_hex2bn as n in the range and reduction tests. Its 64 hex digits match the 32-byte
// width of r, s and each coordinate.
const char kN[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

Bytes Random(size_t n)
{
    Bytes b(n);
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
    return b;
}

// An SM2 key made by OpenSSL, with its raw public X || Y and private d.
struct OsslKey {
    Pkey pkey;
    // X || Y without the leading 04 byte of the encoded point.
    unsigned char pub[64];
    // Private scalar, big-endian, padded to 32 bytes.
    unsigned char d[32];

    OsslKey() : pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"))
    {
        unsigned char point[65];
        size_t len = 0;
        BIGNUM* priv = nullptr;
        // The public key must be the 65-byte uncompressed point, 04 || X || Y. Any other length is
        // reported as a non-fatal failure, so a bad key shows up in the checks that follow rather
        // than stopping here.
        if (!pkey ||
            !EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                             sizeof(point), &len) ||
            len != 65 || !EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) ||
            BN_bn2binpad(priv, d, 32) != 32)
            ADD_FAILURE() << "OpenSSL SM2 key";
        // Frees the copied scalar after wiping it; BN_clear_free accepts null.
        BN_clear_free(priv);
        std::memcpy(pub, point + 1, 64);
    }
};

// A fresh context for each operation; the result is null on failure, and every caller tests it.
Pctx Ctx(const OsslKey& k)
{
    return Pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.pkey.get(), nullptr));
}

// r || s as the DER SEQUENCE { r, s } that OpenSSL reads, and back.
Bytes SigToDer(const char* rs)
{
    // The first 32 bytes become r and the next 32 become s, read big-endian. ECDSA_SIG_set0 takes
    // ownership of both. DER drops leading zero bytes, so a short r or s encodes shorter. A failed
    // encoding gives an empty vector.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(rs), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(rs) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// Pads r and s back to 32 bytes each, so a short component keeps its leading zeros. If parsing
// fails, it returns 64 zero bytes and records a failure.
Bytes DerToSig(const Bytes& der)
{
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    Bytes rs(64);
    EXPECT_TRUE(sig);
    if (sig) {
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
        ECDSA_SIG_free(sig);
    }
    return rs;
}

// The 32 bytes go to EVP_PKEY_verify as the signed digest itself, so OpenSSL and the host code
// check the same value with no further hashing.
bool OsslVerify(const OsslKey& k, const Bytes& digest, const char* rs)
{
    Bytes der = SigToDer(rs);
    Pctx ctx = Ctx(k);
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

Bytes OsslSign(const OsslKey& k, const Bytes& digest)
{
    Pctx ctx = Ctx(k);
    size_t len = 0;
    // 128 bytes is above the largest DER form of two 32-byte integers (72 bytes). len is then cut
    // to what was written.
    Bytes der(128);
    len = der.size();
    EXPECT_TRUE(ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
                EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) == 1);
    der.resize(len);
    return DerToSig(der);
}

// OpenSSL's SM2 ciphertext is SEQUENCE { INTEGER x1, INTEGER y1, OCTET
// STRING C3, OCTET STRING C2 }; ours is 04 || x1 || y1 || C2 || C3.
Bytes DerToC1C2C3(const Bytes& der)
{
    // Parses the sequence and rebuilds it as 04 || x1 || y1 || C2 || C3. Each coordinate is padded
    // to 32 bytes, because DER integers drop leading zeros. Any element count other than 4 gives
    // an empty result and a failure.
    const unsigned char* p = der.data();
    STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
    Bytes out;
    if (!seq || sk_ASN1_TYPE_num(seq) != 4) {
        ADD_FAILURE() << "OpenSSL SM2 ciphertext";
        sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
        return out;
    }
    out.push_back(0x04);
    for (int i = 0; i < 2; ++i) {
        BIGNUM* bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
        unsigned char c[32];
        BN_bn2binpad(bn, c, 32);
        BN_free(bn);
        out.insert(out.end(), c, c + 32);
    }
    const ASN1_OCTET_STRING* c3 = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
    const ASN1_OCTET_STRING* c2 = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
    // C2 goes before C3 here, the reverse of their order in the DER sequence.
    out.insert(out.end(), c2->data, c2->data + c2->length);
    out.insert(out.end(), c3->data, c3->data + c3->length);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

Bytes C1C2C3ToDer(const Bytes& c)
{
    STACK_OF(ASN1_TYPE)* seq = sk_ASN1_TYPE_new_null();
    for (int i = 0; i < 2; ++i) {
        BIGNUM* bn = BN_bin2bn(c.data() + 1 + 32 * i, 32, nullptr);
        ASN1_TYPE* t = ASN1_TYPE_new();
        ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn, nullptr));
        BN_free(bn);
        sk_ASN1_TYPE_push(seq, t);
    }
    // The layout is 65 bytes of C1, then C2, then 32 bytes of C3, so C2 is the size minus 97. For
    // a 48-byte message the size is 145, C2 spans offsets 65 to 112, and C3 starts at 113.
    const size_t c2len = c.size() - 97;
    const unsigned char* parts[2] = {c.data() + 65 + c2len, c.data() + 65};  // C3, then C2
    const size_t lens[2] = {32, c2len};
    for (int i = 0; i < 2; ++i) {
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, parts[i], static_cast<int>(lens[i]));
        ASN1_TYPE* t = ASN1_TYPE_new();
        ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, os);
        sk_ASN1_TYPE_push(seq, t);
    }
    unsigned char* der = nullptr;
    int len = i2d_ASN1_SEQUENCE_ANY(seq, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

// Views a byte vector as char* for the host API's char parameters.
char* C(Bytes& b) { return reinterpret_cast<char*>(b.data()); }

}  // namespace

// Each pass signs a new random digest, then flips one bit in digest byte i. The changed digest
// must fail in both verifiers, so neither ignores part of it.
TEST(HostSm2Sign, OurSignaturesVerifyInOpenSslAndOurs)
{
    OsslKey key;
    for (int i = 0; i < 8; ++i) {
        Bytes digest = Random(32);
        char sig[64];
        ASSERT_EQ(_SOFT_SM2Sign(key.d, C(digest), 32, sig), 64);
        EXPECT_TRUE(OsslVerify(key, digest, sig));
        EXPECT_EQ(_SOFT_SM2Verify(key.pub, C(digest), 32, sig), 1);
        digest[i] ^= 0x10;
        EXPECT_EQ(_SOFT_SM2Verify(key.pub, C(digest), 32, sig), 0);
        EXPECT_FALSE(OsslVerify(key, digest, sig));
    }
}

TEST(HostSm2Sign, OpenSslSignaturesVerifyHere)
{
    OsslKey key, other;
    for (int i = 0; i < 8; ++i) {
        Bytes digest = Random(32);
        Bytes sig = OsslSign(key, digest);
        EXPECT_EQ(_SOFT_SM2Verify(key.pub, C(digest), 32, C(sig)), 1);
        EXPECT_EQ(_SOFT_SM2Verify(other.pub, C(digest), 32, C(sig)), 0);
        // Byte 40 lies inside s, which spans bytes 32 to 63.
        sig[40] ^= 1;
        EXPECT_EQ(_SOFT_SM2Verify(key.pub, C(digest), 32, C(sig)), 0);
    }
}

TEST(HostSm2Sign, ShortComponentsArePaddedToFullWidth)
{
    OsslKey key;
    Bytes digest = Random(32);
    char sig[64];
    bool seen = false;
    // About one signature in 128 has r or s below 2^248.
    for (int i = 0; i < 3000 && !seen; ++i) {
        // Signing the same digest over and over gives fresh r and s each time. The loop stops at
        // the first signature whose r or s has a zero top byte. With a 1-in-128 chance per try,
        // 3000 tries miss with odds of about (127/128)^3000, near 6e-11.
        ASSERT_EQ(_SOFT_SM2Sign(key.d, C(digest), 32, sig), 64);
        seen = sig[0] == 0 || sig[32] == 0;
    }
    ASSERT_TRUE(seen);
    EXPECT_TRUE(OsslVerify(key, digest, sig));
    EXPECT_EQ(_SOFT_SM2Verify(key.pub, C(digest), 32, sig), 1);
}

TEST(HostSm2Sign, OutOfRangeComponentsAndKeysAreRefused)
{
    OsslKey key;
    Bytes digest = Random(32);
    Bytes sig = OsslSign(key, digest);
    BIGNUM* n = nullptr;
    // n is parsed from hex, then written as 32 big-endian bytes for the r = n case.
    BN_hex2bn(&n, kN);
    unsigned char nb[32];
    BN_bn2binpad(n, nb, 32);

    // s replaced by n - r: r + s = n, so t = 0.
    Bytes sum = sig;
    // s = n - r, so (r + s) mod n is zero and the verifier must refuse.
    BIGNUM* r = BN_bin2bn(sig.data(), 32, nullptr);
    BIGNUM* s = BN_new();
    BN_sub(s, n, r);
    BN_bn2binpad(s, sum.data() + 32, 32);
    EXPECT_EQ(_SOFT_SM2Verify(key.pub, C(digest), 32, C(sum)), 0);

    // s + n is the same value modulo n but no signature.
    Bytes bigS = sig;
    BIGNUM* s0 = BN_bin2bn(sig.data() + 32, 32, nullptr);
    BN_add(s0, s0, n);
    // s + n fits in 32 bytes only when s < 2^256 - n; otherwise it cannot be written and the case
    // is skipped.
    if (BN_num_bytes(s0) <= 32) {
        BN_bn2binpad(s0, bigS.data() + 32, 32);
        EXPECT_EQ(_SOFT_SM2Verify(key.pub, C(digest), 32, C(bigS)), 0);
    }

    // r = 0 and r = n are both outside 1..n-1. All-FF bytes put both r and s above n.
    Bytes zeroR = sig, nR = sig, ones(64, 0xFF);
    std::memset(zeroR.data(), 0, 32);
    std::memcpy(nR.data(), nb, 32);
    EXPECT_EQ(_SOFT_SM2Verify(key.pub, C(digest), 32, C(zeroR)), 0);
    EXPECT_EQ(_SOFT_SM2Verify(key.pub, C(digest), 32, C(nR)), 0);
    EXPECT_EQ(_SOFT_SM2Verify(key.pub, C(digest), 32, C(ones)), 0);

    // A public key off the curve, a zero private key, missing arguments.
    unsigned char offCurve[64];
    std::memcpy(offCurve, key.pub, 64);
    offCurve[63] ^= 1;
    EXPECT_EQ(_SOFT_SM2Verify(offCurve, C(digest), 32, C(sig)), 0);
    unsigned char zeroD[32] = {};
    char out[64];
    // Signing returns 64 on success and 0 on failure. A zero key and a zero-length digest both get
    // 0; verification returns 0 for a null digest.
    EXPECT_EQ(_SOFT_SM2Sign(zeroD, C(digest), 32, out), 0);
    EXPECT_EQ(_SOFT_SM2Sign(key.d, C(digest), 0, out), 0);
    EXPECT_EQ(_SOFT_SM2Verify(key.pub, nullptr, 32, C(sig)), 0);
    BN_free(n);
    BN_free(r);
    BN_free(s);
    BN_free(s0);
}

TEST(HostSm2Sign, DigestAboveTheOrderIsReducedFully)
{
    // e near 2^256 lies above n; with x1 the sum may reach 2n, which one
    // subtraction of n would leave unreduced.
    BIGNUM *n = nullptr, *a = nullptr;
    BN_hex2bn(&n, kN);
    // Take a = 2^256 - 1 and b = n - 1. Then a + b - n = 2^256 - 2, which is still above n, so a
    // correct result needs a second subtraction, giving 2^256 - 2 - n.
    BN_hex2bn(&a, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    BIGNUM* b = BN_dup(n);
    BN_sub_word(b, 1);
    BIGNUM *sum = BN_new(), *want = BN_new(), *got = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_add(sum, a, b);
    BN_mod(want, sum, n, ctx);
    // Returns 1 on success. The result must match BN_mod and lie below n.
    ASSERT_EQ(_SOFT_SM2ModAdd(got, a, b, n), 1);
    EXPECT_EQ(BN_cmp(got, want), 0);
    EXPECT_LT(BN_cmp(got, n), 0);
    BN_CTX_free(ctx);
    for (BIGNUM* x : {n, a, b, sum, want, got})
        BN_free(x);

    OsslKey key;
    // An all-FF digest lies above n, so the signer takes the reduction path on each of the four
    // runs.
    Bytes digest(32, 0xFF);
    for (int i = 0; i < 4; ++i) {
        char sig[64];
        ASSERT_EQ(_SOFT_SM2Sign(key.d, C(digest), 32, sig), 64);
        EXPECT_TRUE(OsslVerify(key, digest, sig));
        EXPECT_EQ(_SOFT_SM2Verify(key.pub, C(digest), 32, sig), 1);
    }
}

TEST(HostSm2Encrypt, RoundTripAndLengths)
{
    OsslKey key, other;
    // Covers lengths from one byte up to 1024, including 32 and 33 on either side of a 32-byte
    // step.
    for (int len : {1, 16, 32, 33, 100, 1024}) {
        Bytes msg = Random(static_cast<size_t>(len));
        // The ciphertext is the message plus 97 bytes: 65 for C1 and 32 for C3.
        Bytes ct(static_cast<size_t>(len) + 97);
        ASSERT_EQ(_SOFT_SM2Encrypt(key.pub, C(msg), len, ct.data()), len + 97);
        EXPECT_EQ(ct[0], 0x04);
        Bytes pt(ct.size());
        ASSERT_EQ(_SOFT_SM2Decrypt(key.d, C(ct), static_cast<int>(ct.size()), C(pt)), len);
        pt.resize(static_cast<size_t>(len));
        EXPECT_EQ(pt, msg);
        Bytes junk(ct.size());
        // A different private key must give 0, not wrong plaintext.
        EXPECT_EQ(_SOFT_SM2Decrypt(other.d, C(ct), static_cast<int>(ct.size()), C(junk)), 0);
    }
    Bytes msg = Random(16), ct(113);
    // An empty message is refused, with 0 as the result.
    EXPECT_EQ(_SOFT_SM2Encrypt(key.pub, C(msg), 0, ct.data()), 0);
    unsigned char offCurve[64];
    std::memcpy(offCurve, key.pub, 64);
    offCurve[0] ^= 1;
    // Changing one bit of X takes the point off the curve, so encryption returns 0.
    EXPECT_EQ(_SOFT_SM2Encrypt(offCurve, C(msg), 16, ct.data()), 0);
    char out[16];
    // 97 bytes is C1 and C3 with no C2 byte, which must give 0.
    EXPECT_EQ(_SOFT_SM2Decrypt(key.d, C(ct), 97, out), 0);
}

TEST(HostSm2Encrypt, InteroperatesWithOpenSsl)
{
    OsslKey key;
    Bytes msg = Random(48);

    // Ours to OpenSSL.
    Bytes ct(msg.size() + 97);
    // 48 + 97 = 145.
    ASSERT_EQ(_SOFT_SM2Encrypt(key.pub, C(msg), 48, ct.data()), 145);
    // OpenSSL decrypts the host ciphertext only after it is rewritten as its DER sequence.
    Bytes der = C1C2C3ToDer(ct);
    Pctx dctx = Ctx(key);
    Bytes pt(256);
    size_t ptLen = pt.size();
    ASSERT_TRUE(dctx && EVP_PKEY_decrypt_init(dctx.get()) == 1 &&
                EVP_PKEY_decrypt(dctx.get(), pt.data(), &ptLen, der.data(), der.size()) == 1);
    pt.resize(ptLen);
    EXPECT_EQ(pt, msg);

    // OpenSSL's to ours.
    Pctx ectx = Ctx(key);
    Bytes oder(512);
    size_t oderLen = oder.size();
    ASSERT_TRUE(ectx && EVP_PKEY_encrypt_init(ectx.get()) == 1 &&
                EVP_PKEY_encrypt(ectx.get(), oder.data(), &oderLen, msg.data(), msg.size()) == 1);
    oder.resize(oderLen);
    // Turns OpenSSL's output into the host layout, which must again be the message plus 97 bytes.
    Bytes c1c2c3 = DerToC1C2C3(oder);
    ASSERT_EQ(c1c2c3.size(), msg.size() + 97);
    Bytes out(c1c2c3.size());
    ASSERT_EQ(_SOFT_SM2Decrypt(key.d, C(c1c2c3), static_cast<int>(c1c2c3.size()), C(out)), 48);
    out.resize(48);
    EXPECT_EQ(out, msg);

    // The same parts in the order C1 || C3 || C2 are not our layout.
    Bytes c1c3c2(c1c2c3.begin(), c1c2c3.begin() + 65);
    // C1 first, then the final 32 bytes (C3), then the middle (C2).
    c1c3c2.insert(c1c3c2.end(), c1c2c3.end() - 32, c1c2c3.end());
    c1c3c2.insert(c1c3c2.end(), c1c2c3.begin() + 65, c1c2c3.end() - 32);
    EXPECT_EQ(_SOFT_SM2Decrypt(key.d, C(c1c3c2), static_cast<int>(c1c3c2.size()), C(out)), 0);

    // A changed C2 byte fails the C3 check.
    c1c2c3[70] ^= 1;
    // Offset 70 lies inside C2, which spans offsets 65 to 112.
    EXPECT_EQ(_SOFT_SM2Decrypt(key.d, C(c1c2c3), static_cast<int>(c1c2c3.size()), C(out)), 0);
}

TEST(HostSm2Group, BuildsTheNamedCurve)
{
    // EC_GROUP_cmp returns 0 only when the built group matches OpenSSL's named SM2 group.
    EC_GROUP* g = _SOFT_SM2NewGroup(&g_SM2CurveParams);
    ASSERT_TRUE(g);
    EC_GROUP* named = EC_GROUP_new_by_curve_name(NID_sm2);
    ASSERT_TRUE(named);
    EXPECT_EQ(EC_GROUP_cmp(g, named, nullptr), 0);
    EC_GROUP_free(named);
    EC_GROUP_free(g);

    SM2CurveParams wrongField = g_SM2CurveParams;
    // A changed field type makes group building return null.
    wrongField.fieldType = 407;
    EXPECT_EQ(_SOFT_SM2NewGroup(&wrongField), nullptr);
    SM2CurveParams badText = g_SM2CurveParams;
    // Text that does not parse as hex also makes group building return null.
    badText.n = "not hex";
    EXPECT_EQ(_SOFT_SM2NewGroup(&badText), nullptr);
}
