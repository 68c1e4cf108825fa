// The second driver's key commands on the simulated token: key writes in the
// short and the extended key-update forms, public-key reads, the raw private
// operation, SM2 key pairs, signatures, encipherment and SM3 on the token.
// OpenSSL makes the keys and checks the results.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "slot_doubles.h"
#include "obj_rsaprvkey.h"
#include "oracle.h"
#include "rsa_rare_keys.h"
#include "sim_harness.h"
#include "sim_tokenk5k_fixture.h"
#include "store_test_util.h"
#include "tokenk5k_access.h"
#include "zr_pkcs11_vendor.h"

using oracle::Bytes;
using oracle::H;

namespace {

Bytes Num(EVP_PKEY* key, const char* name, size_t width)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes out(width);
    BN_bn2binpad(bn, out.data(), static_cast<int>(width));
    BN_clear_free(bn);
    return out;
}

class Tokenk5kKeySimTest : public devsim::SimTokenk5kTest {
protected:
    // Logged in as the user.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SimTokenk5kTest::SetUp());
        const std::string pin = "12345678";
        ASSERT_EQ(token->VerifyPIN(1, CKU_USER, reinterpret_cast<const CK_BYTE*>(pin.data()),
                                   pin.size(), nullptr),
                  CKR_OK);
    }
};

TEST_F(Tokenk5kKeySimTest, ImportedRsaKeyServesTheRawPrivateOperation)
{
    for (int bits : {1024, 2048}) {
        EVP_PKEY* key = EVP_RSA_gen(bits);
        ASSERT_NE(key, nullptr);
        const size_t m = bits / 8, h = m / 2;
        const Bytes n = Num(key, OSSL_PKEY_PARAM_RSA_N, m);
        const Bytes e = H("01 00 01");
        const Bytes p = Num(key, OSSL_PKEY_PARAM_RSA_FACTOR1, h);
        const Bytes q = Num(key, OSSL_PKEY_PARAM_RSA_FACTOR2, h);
        const Bytes dp = Num(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, h);
        const Bytes dq = Num(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, h);
        const Bytes qinv = Num(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h);
        EVP_PKEY_free(key);

        // Index 0 only: without a store the highest key index is 0.
        ASSERT_EQ(token->RSAWritePubKey(0, n.data(), n.size(), e.data(), e.size()), CKR_OK) << bits;
        ASSERT_EQ(token->RSAWritePrvKey(0, e.data(), e.size(), bits, nullptr, nullptr, p.data(),
                                        q.data(), dp.data(), dq.data(), qinv.data()),
                  CKR_OK)
            << bits;
        CK_BYTE mod[256], exp[4];
        CK_ULONG modLen = sizeof mod, expLen = sizeof exp;
        ASSERT_EQ(token->RSAReadPubKey(0, mod, &modLen, exp, &expLen, CK_FALSE), CKR_OK);
        EXPECT_EQ(Bytes(mod, mod + modLen), n);
        EXPECT_EQ(Bytes(exp, exp + expLen), e);
        expLen = 2;
        EXPECT_EQ(token->RSAReadPubKey(0, mod, &modLen, exp, &expLen, CK_FALSE),
                  CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(expLen, 3u);

        // The raw private operation undoes the public one.
        Bytes message(m, 0x33);
        message[0] = 0x00;
        const Bytes c = oracle::RsaPublic(n, e, message);
        CK_BYTE out[256];
        CK_ULONG outLen = sizeof out;
        ASSERT_EQ(token->RSAPrvRawCipher(0, c.data(), c.size(), out, &outLen), CKR_OK);
        EXPECT_EQ(Bytes(out, out + outLen), message);
        outLen = 10;
        EXPECT_EQ(token->RSAPrvRawCipher(0, c.data(), c.size(), out, &outLen),
                  CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(outLen, m);
    }
    const Bytes small(63, 0xC1);
    EXPECT_EQ(token->RSAWritePubKey(0, small.data(), small.size(), small.data(), 3),
              CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(token->RSADestroyKey(0, 0x23), CKR_OK);
}

// Keys imported through the key object as the engine imports them, with the
// driver bound to a slot and its store: an ordinary key and the rare valid
// ones built on purpose (a private exponent or a CRT part shorter than its
// usual length) are all taken, and the token's private operation and
// signature with each agree with OpenSSL's public operation.
TEST_F(Tokenk5kKeySimTest, ImportedKeysWithShortPartsServeTheToken)
{
    using rarekeys::Part;
    zr_test::SlotDouble slot(1);
    Tokenk5kAccess bound(&slot, daemon->LinkName(id), false, zr_test::NewPromptDouble());
    ASSERT_EQ(bound.ConnectToken_Linux(), CKR_OK);
    zr_test::StateOf(&slot).token = &bound;
    zr_test::RegisterSlot(&slot);
    ASSERT_EQ(bound.cmdSelectFile(0x2001), CKR_OK);
    storetest::HeaderStore store(&bound, &slot);
    ASSERT_EQ(store.LoadIndex(1), CKR_OK);
    zr_test::StateOf(&slot).store = &store;
    ASSERT_GE(bound.GetMaxKeyIndex(0), 1);

    const struct {
        Part part;
        int by;
    } rare[] = {{Part::kNone, 0}, {Part::kD, 1},  {Part::kD, 2},
                {Part::kDp, 1},   {Part::kDq, 1}, {Part::kQinv, 1}};
    int imported = 0;
    for (int bits : {1024, 2048})
        for (const auto& r : rare) {
            SCOPED_TRACE(testing::Message() << bits << " bits, " << rarekeys::PartName(r.part)
                                            << " " << r.by << " bytes short");
            const rarekeys::RsaParts k = rarekeys::RsaKeyWithShortPart(bits, r.part, r.by);
            ASSERT_FALSE(k.n.empty());
            ASSERT_EQ(k.Of(r.part).size(), k.UsualLength(r.part) - r.by);
            const CK_BYTE index = static_cast<CK_BYTE>(imported++ % 2);
            zr_test::StateOf(&slot).freeKeyIndex = index;
            CP11Obj_RSAPrvKey key(1, CP11AsymKeyObj::kNoKeyIndex);
            ASSERT_EQ(key.LoadDefaultTemplate(), CKR_OK);
            ASSERT_EQ(rarekeys::Import(key, k), CKR_OK);
            ASSERT_EQ(key.GetKeyIndex(), index);

            // The raw private operation undoes OpenSSL's public one.
            const size_t m = k.n.size();
            Bytes message(m, 0x5C);
            message[0] = 0x00;
            const Bytes c = oracle::RsaPublic(k.n, k.e, message);
            CK_BYTE out[256];
            CK_ULONG outLen = sizeof out;
            ASSERT_EQ(bound.RSAPrvRawCipher(index, c.data(), c.size(), out, &outLen), CKR_OK);
            EXPECT_EQ(Bytes(out, out + outLen), message);

            // A signature through the key object over MD5 and SHA-1 joined
            // (the token pads, no button), opened with OpenSSL.
            const Bytes joined(36, 0x42);
            CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
            Bytes sig(m);
            CK_ULONG sigLen = sig.size();
            ASSERT_EQ(CKR_OK, key.Sign_Pad_PKCS(mech, joined.data(), joined.size(), sig.data(),
                                                &sigLen, CK_TRUE));
            ASSERT_EQ(sigLen, m);
            Bytes block = {0x00, 0x01};
            block.resize(m - joined.size() - 1, 0xFF);
            block.push_back(0x00);
            block.insert(block.end(), joined.begin(), joined.end());
            EXPECT_EQ(oracle::RsaPublic(k.n, k.e, sig), block);
        }
    zr_test::ResetSlotDoubles();
}

TEST_F(Tokenk5kKeySimTest, Sm2KeyPairSignsEnciphersAndDeciphers)
{
    CK_BYTE pub[300];
    CK_ULONG pubLen = sizeof pub;
    ASSERT_EQ(token->SM2GenerateKeyPair(0, 0, nullptr, pub, &pubLen), CKR_OK);
    CK_BYTE point[65], spare[8];
    CK_ULONG pointLen = sizeof point, spareLen = 8;
    ASSERT_EQ(token->SM2ReadPubKey(0, point, &pointLen, spare, &spareLen), CKR_OK);
    EXPECT_EQ(pointLen, 65u);
    EXPECT_EQ(point[0], 0x04);
    EXPECT_EQ(spareLen, 0u);

    // A signature over Z and data: the whole data go to the token, the holder confirms.
    const std::string msg = "message";
    const Bytes data = oracle::Cat({Bytes(32, 0x5A), Bytes(msg.begin(), msg.end())});  // Z, data
    CK_MECHANISM sm2 = {CKM_SM2_SM3_SIGN, nullptr, 0};
    CK_BYTE sig[300];
    CK_ULONG sigLen = sizeof sig;
    ASSERT_EQ(token->RSASign(&sm2, 0, 128, data.data(), data.size(), sig, &sigLen, CK_TRUE),
              CKR_OK);
    ASSERT_EQ(sigLen, 64u);
    EXPECT_EQ(zr_test::Prompts().confirmScreens, 1);
    Bytes e(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), e.data(), &n, EVP_sm3(), nullptr);
    EXPECT_EQ(token->SM2Verify(0, e.data(), e.size(), sig, sigLen), CKR_OK);
    sig[10] ^= 1;
    EXPECT_EQ(token->SM2Verify(0, e.data(), e.size(), sig, sigLen), CKR_DEVICE_ERROR);

    // Encipherment and decipherment round trip.
    const Bytes plain = H("00112233445566778899AABBCCDDEEFF0011223344556677");
    CK_BYTE buf[1024];
    memcpy(buf, plain.data(), plain.size());
    CK_ULONG outLen = sizeof buf;
    ASSERT_EQ(token->SM2Encrypt(0, buf, buf, plain.size(), &outLen), CKR_OK);
    EXPECT_EQ(outLen, plain.size() + 96);
    CK_ULONG backLen = 0;
    ASSERT_EQ(token->SM2Decrypt(0, buf, outLen, &backLen), CKR_OK);
    EXPECT_EQ(Bytes(buf, buf + backLen), plain);

    outLen = 127;
    EXPECT_EQ(token->SM2Encrypt(0, buf, buf, 32, &outLen), CKR_BUFFER_TOO_SMALL);
    outLen = sizeof buf;
    EXPECT_EQ(token->SM2Encrypt(0, buf, buf, 513, &outLen), CKR_DATA_LEN_RANGE);
}

TEST_F(Tokenk5kKeySimTest, Sm3OnTheToken)
{
    Bytes data(1100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<CK_BYTE>(i * 31);
    ASSERT_EQ(token->SM3Init(), CKR_OK);
    ASSERT_EQ(token->SM3Update(data.data(), data.size()), CKR_OK);
    CK_BYTE digest[32];
    ASSERT_EQ(token->SM3Final(digest, sizeof digest), CKR_OK);
    Bytes expected(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), expected.data(), &n, EVP_sm3(), nullptr);
    EXPECT_EQ(Bytes(digest, digest + 32), expected);

    CK_BYTE random[20] = {0};
    ASSERT_EQ(token->GenerateRandom(random, sizeof random), CKR_OK);
    EXPECT_NE(Bytes(random, random + 20), Bytes(20, 0));
}

}  // namespace
