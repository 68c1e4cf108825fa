// RSA with caller key blobs, checked against OpenSSL's RSA on the same keys.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "gmrsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Draws n bytes from OpenSSL's random generator. A failed draw is recorded with EXPECT rather than
// ASSERT, so the helper can still return a value and the vector comes back either way.
Bytes Random(size_t n)
{
    Bytes b(n);
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
    return b;
}

// Writes bn big-endian, padded with leading zeros to exactly len bytes, so each value sits
// right-aligned in its field. BN_bn2binpad returns -1 when the value does not fit, which fails the
// ASSERT. That ASSERT only returns from Put, so the test itself carries on.
void Put(const BIGNUM* bn, BYTE* field, int len) { ASSERT_EQ(BN_bn2binpad(bn, field, len), len); }

// One OpenSSL key of 1024 bits for the whole suite, with its blobs.
class ExtRsa : public ::testing::Test {
protected:
    // Key generation is slow, so one key with e = RSA_F4 serves every ExtRsa test. Tests read
    // s_rsa but never change it.
    static void SetUpTestSuite()
    {
        s_rsa = RSA_new();
        BIGNUM* e = BN_new();
        BN_set_word(e, RSA_F4);
        ASSERT_EQ(RSA_generate_key_ex(s_rsa, 1024, e, nullptr), 1);
        BN_free(e);
    }
    static void TearDownTestSuite() { RSA_free(s_rsa); }

    // Zeroing first leaves every unused leading byte at zero. Each value is then written
    // right-aligned: the 128-byte modulus fills the last half of its 256-byte field, and each
    // 64-byte CRT value fills the last half of its 128-byte field. Each test gets fresh blobs from
    // the shared key, so a test that edits a blob cannot affect the others.
    void SetUp() override
    {
        std::memset(&pub, 0, sizeof(pub));
        std::memset(&pri, 0, sizeof(pri));
        pub.AlgID = pri.AlgID = SGD_RSA;
        pub.BitLen = pri.BitLen = 1024;
        Put(RSA_get0_n(s_rsa), pub.Modulus, 256);
        Put(RSA_get0_e(s_rsa), pub.PublicExponent, 4);
        Put(RSA_get0_n(s_rsa), pri.Modulus, 256);
        Put(RSA_get0_e(s_rsa), pri.PublicExponent, 4);
        Put(RSA_get0_d(s_rsa), pri.PrivateExponent, 256);
        Put(RSA_get0_p(s_rsa), pri.Prime1, 128);
        Put(RSA_get0_q(s_rsa), pri.Prime2, 128);
        Put(RSA_get0_dmp1(s_rsa), pri.Prime1Exponent, 128);
        Put(RSA_get0_dmq1(s_rsa), pri.Prime2Exponent, 128);
        Put(RSA_get0_iqmp(s_rsa), pri.Coefficient, 128);
    }

    // The callee gets a copy of the input, so `in` stays as it was whatever the call does with its
    // buffer. The 256-byte output is preset as the available length. On success out is cut to the
    // reported length; on failure it is emptied, so no stale bytes can be compared.
    ULONG PubOp(const Bytes& in, Bytes& out)
    {
        out.assign(256, 0);
        ULONG len = 256;
        Bytes copy = in;
        ULONG rv = _SKF_ExtRSAPubKeyOperation(nullptr, &pub, copy.data(),
                                              static_cast<ULONG>(copy.size()), out.data(), &len);
        out.resize(rv == SAR_OK ? len : 0);
        return rv;
    }
    // Copies the blob as well as the input, so tests can pass edited blobs without touching the
    // fixture's pri.
    ULONG PriOp(const RSAPRIVATEKEYBLOB& blob, const Bytes& in, Bytes& out)
    {
        RSAPRIVATEKEYBLOB b = blob;
        out.assign(256, 0);
        ULONG len = 256;
        Bytes copy = in;
        ULONG rv = _SKF_ExtRSAPriKeyOperation(nullptr, &b, copy.data(),
                                              static_cast<ULONG>(copy.size()), out.data(), &len);
        out.resize(rv == SAR_OK ? len : 0);
        return rv;
    }

    // Owned by the suite and freed in TearDownTestSuite.
    static RSA* s_rsa;
    RSAPUBLICKEYBLOB pub;
    RSAPRIVATEKEYBLOB pri;
};
RSA* ExtRsa::s_rsa = nullptr;

}  // namespace

TEST_F(ExtRsa, PublicEncryptionIsPkcs1Type2BothWays)
{
    Bytes msg = Random(16), ct, pt(128);
    // A 16-byte message gives a 128-byte result, the modulus length. That OpenSSL's PKCS#1
    // decryption accepts it shows the public operation applies type-2 padding.
    ASSERT_EQ(PubOp(msg, ct), SAR_OK);
    ASSERT_EQ(ct.size(), 128u);
    int n = RSA_private_decrypt(128, ct.data(), pt.data(), s_rsa, RSA_PKCS1_PADDING);
    ASSERT_EQ(n, 16);
    pt.resize(16);
    EXPECT_EQ(pt, msg);

    Bytes back;
    // The private operation strips the padding and returns only the 16 message bytes.
    ASSERT_EQ(PriOp(pri, ct, back), SAR_OK);
    EXPECT_EQ(back, msg);

    // OpenSSL's encryption of the longest message deciphered here.
    Bytes longest = Random(128 - 11), oct(128);
    // 117 = 128 - 11: a type-2 block spends 3 fixed bytes plus at least 8 padding bytes.
    ASSERT_EQ(RSA_public_encrypt(117, longest.data(), oct.data(), s_rsa, RSA_PKCS1_PADDING), 128);
    ASSERT_EQ(PriOp(pri, oct, back), SAR_OK);
    EXPECT_EQ(back, longest);

    // One byte too many for the padding.
    EXPECT_EQ(PubOp(Random(118), ct), SAR_INDATAERR);
}

TEST_F(ExtRsa, InputOfModulusLengthIsTheRawOperation)
{
    Bytes block = Random(128), ct, want(128);
    // A zero top byte keeps the value below 2^1016, under any 1024-bit modulus, so the raw
    // operation must accept it.
    block[0] = 0x00;
    ASSERT_EQ(PubOp(block, ct), SAR_OK);
    ASSERT_EQ(RSA_public_encrypt(128, block.data(), want.data(), s_rsa, RSA_NO_PADDING), 128);
    EXPECT_EQ(ct, want);

    // Not below the modulus.
    EXPECT_EQ(PubOp(Bytes(128, 0xFF), ct), SAR_INDATAERR);

    // A raw block that is no type-2 block is refused by the private operation.
    Bytes type1(128, 0xFF);
    // This gives a 00 01 FF.. 00 block. It passes the raw public operation because its top byte is
    // zero, but after the private operation recovers it, the second byte is not 02.
    type1[0] = 0x00;
    type1[1] = 0x01;
    type1[100] = 0x00;
    ASSERT_EQ(PubOp(type1, ct), SAR_OK);
    Bytes out;
    EXPECT_EQ(PriOp(pri, ct, out), SAR_INDATAERR);
}

TEST_F(ExtRsa, LengthQueriesAndShortBuffers)
{
    Bytes msg = Random(16);
    ULONG len = 0;
    EXPECT_EQ(_SKF_ExtRSAPubKeyOperation(nullptr, &pub, msg.data(), 16, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 128u);

    // The length answer needs no usable key.
    RSAPUBLICKEYBLOB empty = pub;
    // Only the modulus is cleared, so the 128 reported below can come only from BitLen. Once an
    // output buffer is given, the zero modulus is refused.
    std::memset(empty.Modulus, 0, sizeof(empty.Modulus));
    len = 0;
    EXPECT_EQ(_SKF_ExtRSAPubKeyOperation(nullptr, &empty, msg.data(), 16, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 128u);
    Bytes out(256);
    len = 256;
    EXPECT_EQ(_SKF_ExtRSAPubKeyOperation(nullptr, &empty, msg.data(), 16, out.data(), &len),
              SAR_INDATAERR);

    // One byte short. The public operation leaves len at the caller's 127 and writes nothing.
    len = 127;
    Bytes untouched(256, 0xAB);
    out = untouched;
    EXPECT_EQ(_SKF_ExtRSAPubKeyOperation(nullptr, &pub, msg.data(), 16, out.data(), &len),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 127u);
    EXPECT_EQ(out, untouched);

    Bytes ct;
    ASSERT_EQ(PubOp(msg, ct), SAR_OK);
    len = 0;
    EXPECT_EQ(_SKF_ExtRSAPriKeyOperation(nullptr, &pri, ct.data(), 128, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 128u);
    // Unlike the public case, the private operation reports 128 in len when the buffer is short,
    // the same as its length query, although the message is only 16 bytes.
    len = 16;
    EXPECT_EQ(_SKF_ExtRSAPriKeyOperation(nullptr, &pri, ct.data(), 128, out.data(), &len),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(out, untouched);
    len = 256;
    // A ciphertext must be exactly the modulus length: one byte fewer or one more is a parameter
    // error.
    EXPECT_EQ(_SKF_ExtRSAPriKeyOperation(nullptr, &pri, ct.data(), 127, out.data(), &len),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(_SKF_ExtRSAPriKeyOperation(nullptr, &pri, ct.data(), 129, out.data(), &len),
              SAR_INVALIDPARAMERR);
}

TEST_F(ExtRsa, NullArgumentsAndBadBitLengthsAreRefused)
{
    Bytes in(128, 1), out(256);
    ULONG len = 256;
    EXPECT_EQ(_SKF_ExtRSAPubKeyOperation(nullptr, nullptr, in.data(), 16, out.data(), &len),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(_SKF_ExtRSAPubKeyOperation(nullptr, &pub, nullptr, 16, out.data(), &len),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(_SKF_ExtRSAPubKeyOperation(nullptr, &pub, in.data(), 16, out.data(), nullptr),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(_SKF_ExtRSAPriKeyOperation(nullptr, nullptr, in.data(), 128, out.data(), &len),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(_SKF_ExtRSAPriKeyOperation(nullptr, &pri, nullptr, 128, out.data(), &len),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(_SKF_ExtRSAPriKeyOperation(nullptr, &pri, in.data(), 128, out.data(), nullptr),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(_SKF_GenExtRSAKey(nullptr, 1024, nullptr), SAR_INVALIDPARAMERR);

    // 1020 is not a whole number of bytes, and 2056 needs one byte more than the 256-byte modulus
    // field. Each value is refused even by a length query.
    for (ULONG bits : {0u, 1020u, 2056u, 4096u, 0x80000000u}) {
        SCOPED_TRACE(bits);
        RSAPUBLICKEYBLOB p = pub;
        RSAPRIVATEKEYBLOB q = pri;
        p.BitLen = q.BitLen = bits;
        len = 0;
        EXPECT_EQ(_SKF_ExtRSAPubKeyOperation(nullptr, &p, in.data(), 16, nullptr, &len),
                  SAR_INVALIDPARAMERR);
        // The input length follows the bit length (1020 gives 127), so the refusal can come only
        // from BitLen.
        EXPECT_EQ(_SKF_ExtRSAPriKeyOperation(nullptr, &q, in.data(), bits / 8, nullptr, &len),
                  SAR_INVALIDPARAMERR);
    }
}

TEST_F(ExtRsa, PrivateBlobsWhoseValuesDoNotBelongTogetherAreRefused)
{
    Bytes msg = Random(16), ct, out;
    ASSERT_EQ(PubOp(msg, ct), SAR_OK);

    struct Case {
        const char* name;
        BYTE* field;
    };
    RSAPRIVATEKEYBLOB b;
    for (size_t i = 0; i < 6; ++i) {
        b = pri;
        // The pointers are taken after b is reset, so each pass edits only field i of an otherwise
        // intact blob.
        Case cases[] = {{"Modulus", b.Modulus},
                        {"Prime1", b.Prime1},
                        {"Prime2", b.Prime2},
                        {"Prime1Exponent", b.Prime1Exponent},
                        {"Prime2Exponent", b.Prime2Exponent},
                        {"Coefficient", b.Coefficient}};
        SCOPED_TRACE(cases[i].name);
        const size_t size = i == 0 ? 256 : 128;
        // Flips bit 1 of the field's last, lowest byte. An odd prime stays odd, so a parity test
        // alone would not catch the change; the values must be checked against each other.
        cases[i].field[size - 1] ^= 0x02;
        EXPECT_EQ(PriOp(b, ct, out), SAR_INVALIDPARAMERR);
    }

    // The private exponent is not read: the CRT values do the work.
    b = pri;
    std::memset(b.PrivateExponent, 0, sizeof(b.PrivateExponent));
    ASSERT_EQ(PriOp(b, ct, out), SAR_OK);
    EXPECT_EQ(out, msg);
}

TEST(ExtRsaGen, GeneratedBlobIsLaidOutAndUsable)
{
    RSAPRIVATEKEYBLOB blob;
    // The 0xEE fill makes any byte the generator skips show up where zeros are expected.
    std::memset(&blob, 0xEE, sizeof(blob));
    ASSERT_EQ(_SKF_GenExtRSAKey(nullptr, 1024, &blob), SAR_OK);
    EXPECT_EQ(blob.AlgID, 0x00010000u);
    EXPECT_EQ(blob.BitLen, 1024u);
    // The exponent must be written big-endian across all four bytes, as SetUp writes RSA_F4.
    const BYTE f4[4] = {0, 1, 0, 1};
    EXPECT_EQ(std::memcmp(blob.PublicExponent, f4, 4), 0);

    // Modulus from byte 136 of the blob on, 128 zero bytes before it; each
    // CRT field in its last 64 bytes.
    const BYTE* raw = reinterpret_cast<const BYTE*>(&blob);
    Bytes zeros(128, 0);
    // Offset 8 follows the two 4-byte header fields. A top byte of at least 0x80 at offset 136
    // means the modulus is a full 1024 bits.
    EXPECT_EQ(std::memcmp(raw + 8, zeros.data(), 128), 0);
    EXPECT_GE(raw[136], 0x80);
    EXPECT_EQ(std::memcmp(blob.PrivateExponent, zeros.data(), 128), 0);
    // Each 512-bit CRT value must be right-aligned with 64 zero bytes before it. The primes' top
    // bits below show both are full length.
    for (const BYTE* f :
         {blob.Prime1, blob.Prime2, blob.Prime1Exponent, blob.Prime2Exponent, blob.Coefficient})
        EXPECT_EQ(std::memcmp(f, zeros.data(), 64), 0);
    EXPECT_GE(blob.Prime1[64], 0x80);
    EXPECT_GE(blob.Prime2[64], 0x80);

    // OpenSSL accepts the whole key, and its encryption comes back here.
    RSA* rsa = RSA_new();
    // The set0 calls take ownership of each BIGNUM, so RSA_free releases them all. Only the
    // right-aligned halves are read.
    RSA_set0_key(rsa, BN_bin2bn(blob.Modulus + 128, 128, nullptr),
                 BN_bin2bn(blob.PublicExponent, 4, nullptr),
                 BN_bin2bn(blob.PrivateExponent + 128, 128, nullptr));
    RSA_set0_factors(rsa, BN_bin2bn(blob.Prime1 + 64, 64, nullptr),
                     BN_bin2bn(blob.Prime2 + 64, 64, nullptr));
    RSA_set0_crt_params(rsa, BN_bin2bn(blob.Prime1Exponent + 64, 64, nullptr),
                        BN_bin2bn(blob.Prime2Exponent + 64, 64, nullptr),
                        BN_bin2bn(blob.Coefficient + 64, 64, nullptr));
    // RSA_check_key checks that the primes, modulus, exponents and CRT values all agree.
    EXPECT_EQ(RSA_check_key(rsa), 1);
    Bytes msg = Random(20), ct(128), out(128);
    ASSERT_EQ(RSA_public_encrypt(20, msg.data(), ct.data(), rsa, RSA_PKCS1_PADDING), 128);
    RSA_free(rsa);
    ULONG len = 128;
    ASSERT_EQ(_SKF_ExtRSAPriKeyOperation(nullptr, &blob, ct.data(), 128, out.data(), &len), SAR_OK);
    out.resize(len);
    EXPECT_EQ(out, msg);
}

TEST(ExtRsaGen, SizesTheBlobCannotHoldAreRefused)
{
    RSAPRIVATEKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof(blob));
    // Copy of the filled blob, so the loop can show that a refused size writes no byte of the
    // blob.
    const RSAPRIVATEKEYBLOB before = blob;
    for (ULONG bits : {0u, 512u, 1000u, 1032u, 2064u, 4096u}) {
        SCOPED_TRACE(bits);
        EXPECT_EQ(_SKF_GenExtRSAKey(nullptr, bits, &blob), SAR_INVALIDPARAMERR);
        EXPECT_EQ(std::memcmp(&blob, &before, sizeof(blob)), 0);
    }
}
