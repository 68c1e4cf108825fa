// Key pairs, signatures, imported keys and random numbers of the first
// driver against the simulated token, through the key objects where the
// engine would use them. OpenSSL checks every signature and public key.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "slot_doubles.h"
#include "obj_digest.h"
#include "obj_rsaprvkey.h"
#include "oracle.h"
#include "rsa_rare_keys.h"
#include "secure_messaging.h"
#include "obj_keybase.h"
#include "sim_harness.h"
#include "store_test_util.h"
#include "token7kauto.h"
#include "message_logger.h"
#include <chrono>
#include <thread>

using oracle::Bytes;
using oracle::Cat;
using oracle::H;
using oracle::Hex;

namespace {

const char kUserPin[] = "12345678";  // the simulator's initialised token
const char kApplication[] = "Halverdon-VX418";
const CK_BYTE kRsaKeyPairs = 6;  // key pairs of the initialised token

// An RSA public key of OpenSSL from big-endian n and e.
class OsslPublicKey {
public:
    OsslPublicKey(const Bytes& n, const Bytes& e)
    {
        BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
        BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_fromdata(ctx, &m_pkey, EVP_PKEY_PUBLIC_KEY, params), 1);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(bn);
        BN_free(be);
    }
    ~OsslPublicKey() { EVP_PKEY_free(m_pkey); }

    // PKCS#1 v1.5: md NULL checks a type-1 block of the data itself.
    bool Verify(const Bytes& sig, const Bytes& hashOrData, const EVP_MD* md) const
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_pkey, nullptr);
        bool ok =
            EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, md) == 1) &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), hashOrData.data(), hashOrData.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        return ok;
    }

private:
    EVP_PKEY* m_pkey = nullptr;
};

Bytes Digest(const EVP_MD* md, const Bytes& data)
{
    Bytes out(EVP_MD_get_size(md));
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    return out;
}

Bytes PrefixOf(CK_MECHANISM_TYPE mech)
{
    const DigestInfoForm* f = FindDigestInfoForm(mech);
    return Bytes(f->prefix, f->prefix + f->prefixLen);
}

Bytes Random(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

class KeySim : public ::testing::Test {
protected:
    static void SetUpTestSuite() { usb_init(); }

    void SetUp() override
    {
        ASSERT_TRUE(devsim::kOnStandIn) << "the stand-in libusb-0.1 is not loaded";
        daemon.reset(new devsim::Daemon());
        ASSERT_TRUE(daemon->Up());
        std::string id = daemon->Plug();
        ASSERT_FALSE(id.empty());
        // The slot as the engine binds it: driver, application, and the
        // store with the token's header.
        slot.reset(new zr_test::SlotDouble(1));
        token.reset(new Token7KAuto(slot.get(), daemon->LinkName(id), false));
        ASSERT_EQ(token->ConnectToken_Linux(), CKR_OK);
        zr_test::StateOf(slot.get()).token = token.get();
        zr_test::RegisterSlot(slot.get());
        ASSERT_EQ(token->SelectPKIApp(reinterpret_cast<const CK_BYTE*>(kApplication),
                                      sizeof kApplication - 1),
                  CKR_OK);
        store.reset(new storetest::HeaderStore(token.get(), slot.get()));
        ASSERT_EQ(store->LoadIndex(1), CKR_OK);
        zr_test::StateOf(slot.get()).store = store.get();
        ASSERT_EQ(token->GetMaxKeyIndex(0), kRsaKeyPairs);
    }

    void TearDown() override
    {
        zr_test::ResetSlotDoubles();
        store.reset();
        token.reset();
        slot.reset();
        daemon.reset();
    }

    void Login()
    {
        Bytes pin = oracle::TokenPin(kUserPin);
        APDU verify(0x00, 0x82, 0x00, 0x00, 0, nullptr, 0);
        ASSERT_EQ(token->Transmit(verify, nullptr, nullptr, pin.data(), pin.size(),
                                  SM_MODE_ENC_CHALLENGE, 100000),
                  0x9000);
    }

    void ReadRsaKey(CK_BYTE index, Bytes* n, Bytes* e)
    {
        n->assign(256, 0);
        e->assign(8, 0);
        CK_ULONG nLen = n->size(), eLen = e->size();
        ASSERT_EQ(token->RSAReadPubKey(index, n->data(), &nLen, e->data(), &eLen, CK_FALSE),
                  CKR_OK);
        n->resize(nLen);
        e->resize(eLen);
    }

    // A public key object as the store loads it: a block naming the key
    // index, refreshed from the token's key slot.
    std::unique_ptr<CP11Obj_RSAPubKey> LoadedPublicKey(CK_BYTE index, CK_KEY_TYPE type)
    {
        CP11Obj_RSAPubKey stored(1, CP11AsymKeyObj::kNoKeyIndex);
        EXPECT_EQ(stored.LoadDefaultTemplate(), CKR_OK);
        CK_BBOOL bTrue = CK_TRUE;
        CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &bTrue, 1}, {CKA_KEY_TYPE, &type, sizeof type}};
        EXPECT_EQ(stored.ModifyObject(tmpl, 2), CKR_OK);
        stored.SetKeyIndex(index);
        EXPECT_EQ(stored.SetObjId(2), CKR_OK);
        CK_BYTE* block = nullptr;
        CK_ULONG size = 0;
        EXPECT_TRUE(stored.GetObjBlock(&block, &size, 0));
        std::unique_ptr<CP11Obj_RSAPubKey> k(new CP11Obj_RSAPubKey(1, 0));
        EXPECT_EQ(k->LoadDefaultTemplate(), CKR_OK);
        EXPECT_EQ(k->LoadUpdateObject(true, block, size), CKR_OK);
        EXPECT_EQ(k->GetKeyIndex(), index);
        return k;
    }

    static Bytes Attr(const CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type)
    {
        const CP11ObjAttr* a = obj.FindAttr(type);
        return a == nullptr || a->Length() == 0 ? Bytes()
                                                : Bytes(a->Value(), a->Value() + a->Length());
    }

    // A private key object on the token with the public part of index.
    std::unique_ptr<CP11Obj_RSAPrvKey> TokenKey(CK_BYTE index, const Bytes& n, const Bytes& e)
    {
        std::unique_ptr<CP11Obj_RSAPrvKey> k(new CP11Obj_RSAPrvKey(1, index));
        EXPECT_EQ(k->LoadDefaultTemplate(), CKR_OK);
        CK_BBOOL bTrue = CK_TRUE;
        CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &bTrue, 1},
                               {CKA_MODULUS, const_cast<CK_BYTE*>(n.data()), n.size()},
                               {CKA_PUBLIC_EXPONENT, const_cast<CK_BYTE*>(e.data()), e.size()}};
        EXPECT_EQ(k->ModifyObject(tmpl, 3), CKR_OK);
        return k;
    }

    // Signs each DigestInfo form the key object recognises for CKM_RSA_PKCS
    // and checks the signature with OpenSSL.
    void SignEveryForm(CP11Obj_RSAPrvKey& key, const Bytes& n, const Bytes& e)
    {
        OsslPublicKey pub(n, e);
        Bytes message = {'p', 'a', 'y', ' ', '4', '2'};
        struct Form {
            const char* what;
            Bytes data;        // what the application signs with CKM_RSA_PKCS
            const EVP_MD* md;  // OpenSSL's check: DigestInfo of md, or NULL for the data itself
            Bytes checked;
        };
        Bytes md5 = Digest(EVP_md5(), message), sha1 = Digest(EVP_sha1(), message);
        Bytes sha256 = Digest(EVP_sha256(), message), sha384 = Digest(EVP_sha384(), message);
        Bytes sha512 = Digest(EVP_sha512(), message);
        Bytes md2Info = Cat({PrefixOf(CKM_MD2_RSA_PKCS), Bytes(16, 0x2D)});
        const Form forms[] = {
            {"MD2 DigestInfo", md2Info, nullptr, md2Info},
            {"MD5 DigestInfo", Cat({PrefixOf(CKM_MD5_RSA_PKCS), md5}), EVP_md5(), md5},
            {"SHA-1 DigestInfo", Cat({PrefixOf(CKM_SHA1_RSA_PKCS), sha1}), EVP_sha1(), sha1},
            {"SHA-256 DigestInfo", Cat({PrefixOf(CKM_SHA256_RSA_PKCS), sha256}), EVP_sha256(),
             sha256},
            {"SHA-384 DigestInfo", Cat({PrefixOf(CKM_SHA384_RSA_PKCS), sha384}), EVP_sha384(),
             sha384},
            {"SHA-512 DigestInfo", Cat({PrefixOf(CKM_SHA512_RSA_PKCS), sha512}), EVP_sha512(),
             sha512},
            {"MD5 and SHA-1 joined", Cat({md5, sha1}), nullptr, Cat({md5, sha1})},
            {"bare SHA-1", sha1, EVP_sha1(), sha1},
            {"bare MD5", md5, EVP_md5(), md5},
        };
        for (const Form& f : forms) {
            SCOPED_TRACE(f.what);
            CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
            Bytes sig(n.size());
            CK_ULONG sigLen = sig.size();
            ASSERT_EQ(CKR_OK, key.Sign_Pad_PKCS(mech, f.data.data(), f.data.size(), sig.data(),
                                                &sigLen, CK_TRUE));
            ASSERT_EQ(sigLen, n.size());
            EXPECT_TRUE(pub.Verify(sig, f.checked, f.md));
        }
        // No form, no signature.
        for (const Bytes& refused : {Cat({PrefixOf(CKM_SHA224_RSA_PKCS), Bytes(28, 1)}), sha256}) {
            CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
            Bytes sig(n.size());
            CK_ULONG sigLen = sig.size();
            EXPECT_NE(CKR_OK, key.Sign_Pad_PKCS(mech, refused.data(), refused.size(), sig.data(),
                                                &sigLen, CK_TRUE))
                << refused.size();
        }
    }

    std::unique_ptr<devsim::Daemon> daemon;
    std::unique_ptr<zr_test::SlotDouble> slot;
    std::unique_ptr<Token7KAuto> token;
    std::unique_ptr<storetest::HeaderStore> store;
};

TEST_F(KeySim, RandomNumbersOfSeveralLengths)
{
    for (CK_ULONG n : {1ul, 7ul, 8ul, 20ul, 33ul}) {
        Bytes a(n + 4, 0xEE), b(n + 4, 0xEE);
        ASSERT_EQ(token->GenerateRandom(a.data(), n), CKR_OK) << n;
        ASSERT_EQ(token->GenerateRandom(b.data(), n), CKR_OK) << n;
        EXPECT_EQ(Bytes(a.end() - 4, a.end()), Bytes(4, 0xEE)) << "written past the length";
        if (n >= 8) {
            EXPECT_NE(a, b) << n;
        }
    }
    CK_BYTE one;
    EXPECT_EQ(token->GenerateRandom(&one, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token->GenerateRandom(nullptr, 8), CKR_ARGUMENTS_BAD);
}

TEST_F(KeySim, RsaKeyPairsSignOnTheToken)
{
    Login();
    for (CK_ULONG bits : {1024ul, 2048ul}) {
        SCOPED_TRACE(bits);
        const CK_BYTE index = bits == 1024 ? 0 : 1;
        Bytes generated(300);
        CK_ULONG generatedLen = generated.size();
        ASSERT_EQ(token->RSAGenerateKeyPair(index, index, bits, H("010001").data(), 3,
                                            generated.data(), &generatedLen),
                  CKR_OK);
        // The public key object loaded from the token: CKA_MODULUS is
        // big-endian (the full length with the top bit set, odd, the
        // generation's answer holding it least significant first, and
        // OpenSSL verifies the token's signatures with it below).
        auto pub = LoadedPublicKey(index, CKK_RSA);
        Bytes n = Attr(*pub, CKA_MODULUS), e = Attr(*pub, CKA_PUBLIC_EXPONENT);
        Bytes readN, readE;
        ReadRsaKey(index, &readN, &readE);
        EXPECT_EQ(readN, n);
        EXPECT_EQ(pub->FindAttr(CKA_MODULUS_BITS)->ULONGValue(), bits);
        ASSERT_EQ(n.size(), bits / 8);
        EXPECT_GE(n[0], 0x80);
        EXPECT_EQ(n.back() & 1, 1);
        generated.resize(generatedLen);
        Bytes tail(generated.end() - static_cast<long>(n.size()), generated.end());
        std::reverse(tail.begin(), tail.end());
        EXPECT_EQ(tail, n);

        auto key = TokenKey(index, n, e);
        SignEveryForm(*key, n, e);

        // The raw private operation against OpenSSL's public one.
        Bytes block = Random(n.size());
        block[0] = 0x00;
        Bytes out(n.size());
        CK_ULONG outLen = out.size();
        ASSERT_EQ(token->RSAPrvRawCipher(index, block.data(), block.size(), out.data(), &outLen),
                  CKR_OK);
        ASSERT_EQ(outLen, n.size());
        EXPECT_EQ(oracle::RsaPublic(n, e, out), block);
        // The same through the key object's raw signature, a short block zero-extended.
        Bytes shortData(n.begin() + 5, n.begin() + 40);
        outLen = out.size();
        ASSERT_EQ(CKR_OK,
                  key->Sign_Pad_None(shortData.data(), shortData.size(), out.data(), &outLen));
        EXPECT_EQ(oracle::RsaPublic(n, e, out),
                  Cat({Bytes(n.size() - shortData.size(), 0), shortData}));
    }
}

TEST_F(KeySim, PrivateOperationNeedsTheUserPin)
{
    Bytes n, e;
    ReadRsaKey(2, &n, &e);
    Bytes block(n.size(), 0x01), out(n.size());
    CK_ULONG outLen = out.size();
    EXPECT_EQ(token->RSAPrvRawCipher(2, block.data(), block.size(), out.data(), &outLen),
              CKR_DEVICE_ERROR);
    Bytes sig(256);
    CK_ULONG sigLen = sig.size();
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    Bytes data(36, 0x11);
    EXPECT_EQ(token->RSAGenerateKeyPair(2, 2, 1024, nullptr, 0, nullptr, nullptr),
              CKR_DEVICE_ERROR);
    Login();
    ASSERT_EQ(token->RSAGenerateKeyPair(2, 2, 1024, nullptr, 0, nullptr, nullptr), CKR_OK);
    EXPECT_EQ(
        token->RSASign(&mech, 2, 128, Bytes(118, 1).data(), 118, sig.data(), &sigLen, CK_FALSE),
        CKR_DEVICE_ERROR);
    EXPECT_EQ(
        token->RSASign(&mech, 2, 128, data.data(), data.size(), sig.data(), &sigLen, CK_FALSE),
        CKR_OK);
}

// Imported keys, written in the form of the token's hardware version: CRT
// parts above version 3, the private exponent alone up to it (a 2048-bit key
// with its length in two bytes). Every valid key must be taken, so besides an
// ordinary key the cases are the rare ones built on purpose: a private
// exponent one or two bytes short of the modulus, a CRT part one byte short
// of half of it. The same keys on every run.
TEST_F(KeySim, ImportedRsaKeysSignOnTheToken)
{
    using rarekeys::Part;
    const struct {
        Part part;
        int by;
    } rare[] = {{Part::kNone, 0}, {Part::kD, 1},  {Part::kD, 2},
                {Part::kDp, 1},   {Part::kDq, 1}, {Part::kQinv, 1}};
    Login();
    int imported = 0;
    for (int bits : {1024, 2048})
        for (const auto& r : rare) {
            const rarekeys::RsaParts k = rarekeys::RsaKeyWithShortPart(bits, r.part, r.by);
            ASSERT_FALSE(k.n.empty());
            ASSERT_EQ(k.Of(r.part).size(), k.UsualLength(r.part) - r.by);
            for (CK_BYTE major : {4, 3}) {
                SCOPED_TRACE(testing::Message()
                             << "hardware " << int(major) << ", " << bits << " bits, "
                             << rarekeys::PartName(r.part) << " " << r.by << " bytes short");
                store->Header().hardwareVersion[0] = major;
                // Key indexes 2 to 5 in turn: a key written again replaces the old.
                const CK_BYTE index = static_cast<CK_BYTE>(2 + imported++ % 4);
                zr_test::StateOf(slot.get()).freeKeyIndex = index;
                CP11Obj_RSAPrvKey key(1, CP11AsymKeyObj::kNoKeyIndex);
                ASSERT_EQ(key.LoadDefaultTemplate(), CKR_OK);
                // The parts with their significant bytes, as OpenSSL hands them out.
                ASSERT_EQ(rarekeys::Import(key, k), CKR_OK);
                EXPECT_EQ(key.GetKeyIndex(), index);

                Bytes readN, readE;
                ReadRsaKey(index, &readN, &readE);
                EXPECT_EQ(readN, k.n);
                SignEveryForm(key, k.n, k.e);
            }
        }
}

// An SM2 key pair made on the token, and one imported from OpenSSL that the
// token then verifies OpenSSL's signatures with.
TEST_F(KeySim, Sm2KeyPairs)
{
    Login();
    Bytes generated(300);
    CK_ULONG generatedLen = generated.size();
    ASSERT_EQ(token->SM2GenerateKeyPair(5, 5, nullptr, generated.data(), &generatedLen), CKR_OK);
    CK_BYTE point[80], second[8];
    CK_ULONG pointLen = sizeof point, secondLen = sizeof second;
    ASSERT_EQ(token->SM2ReadPubKey(5, point, &pointLen, second, &secondLen), CKR_OK);
    ASSERT_EQ(pointLen, 65u);
    EXPECT_EQ(secondLen, 0u);
    EXPECT_EQ(Bytes(generated.begin(), generated.begin() + generatedLen),
              Cat({H("51820041"), Bytes(point, point + 65)}));
    auto generatedKey = LoadedPublicKey(5, CKK_SM2);
    EXPECT_EQ(Attr(*generatedKey, CKA_MODULUS), Bytes(point, point + 65));
    EXPECT_EQ(generatedKey->FindAttr(CKA_MODULUS_BITS)->ULONGValue(), 520u);
    EXPECT_TRUE(Attr(*generatedKey, CKA_PUBLIC_EXPONENT).empty());
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* ecPoint = EC_POINT_new(group);
    EXPECT_EQ(EC_POINT_oct2point(group, ecPoint, point, pointLen, nullptr), 1)
        << "not a point of the curve";
    EC_POINT_free(ecPoint);
    EC_GROUP_free(group);

    // Import.
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(pkey, nullptr);
    Bytes pub(65), scalar(32);
    size_t pubLen = 0;
    BIGNUM* priv = nullptr;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(),
                                              &pubLen),
              1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
    BN_bn2binpad(priv, scalar.data(), 32);
    BN_clear_free(priv);

    zr_test::StateOf(slot.get()).freeKeyIndex = 0;
    CP11Obj_RSAPrvKey key(1, CP11AsymKeyObj::kNoKeyIndex);
    ASSERT_EQ(key.LoadDefaultTemplate(), CKR_OK);
    CK_BBOOL bTrue = CK_TRUE;
    CK_KEY_TYPE sm2 = CKK_SM2;
    CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &bTrue, 1},
                           {CKA_KEY_TYPE, &sm2, sizeof sm2},
                           {CKA_MODULUS, pub.data(), pub.size()},
                           {CKA_PRIVATE_EXPONENT, scalar.data(), scalar.size()}};
    ASSERT_EQ(key.CreateModify(tmpl, 4), CKR_OK);
    pointLen = sizeof point;
    ASSERT_EQ(token->SM2ReadPubKey(0, point, &pointLen, second, &secondLen), CKR_OK);
    EXPECT_EQ(Bytes(point, point + pointLen), pub);

    // OpenSSL signs a digest; the token verifies it with the imported key.
    Bytes digest = Digest(EVP_sha256(), Bytes{'s', 'm', '2'});
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes der(80);
    size_t derLen = der.size();
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_sign(ctx, der.data(), &derLen, digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
    ASSERT_NE(sig, nullptr);
    Bytes rs(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
    EXPECT_EQ(token->SM2Verify(0, digest.data(), digest.size(), rs.data(), rs.size()), CKR_OK);
    rs[40] ^= 1;
    EXPECT_EQ(token->SM2Verify(0, digest.data(), digest.size(), rs.data(), rs.size()),
              CKR_DEVICE_ERROR);
}

// The data to be signed, the padded block and imported key parts stay out
// of the log; the trace lines of the signature are there.
TEST_F(KeySim, SignatureDataAndKeysStayOutOfTheLog)
{
    for (const char* dir : {"/tmp/.quenorlog", "/tmp/.quenorlog/.zrbank"})
        ASSERT_TRUE(mkdir(dir, 0700) == 0 || errno == EEXIST) << dir;
    // The logger looks for a log it found off again after this long.
    std::this_thread::sleep_for(std::chrono::milliseconds(MessageLogger::kTurnedOnWithinMs));
    Login();
    EVP_PKEY* pkey = EVP_RSA_gen(1024);
    ASSERT_NE(pkey, nullptr);
    std::vector<Bytes> parts;
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
          OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        BIGNUM* bn = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1);
        Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, b.data());
        BN_clear_free(bn);
        parts.push_back(b);
    }
    EVP_PKEY_free(pkey);
    zr_test::StateOf(slot.get()).freeKeyIndex = 1;
    CP11Obj_RSAPrvKey key(1, CP11AsymKeyObj::kNoKeyIndex);
    ASSERT_EQ(key.LoadDefaultTemplate(), CKR_OK);
    CK_BBOOL bTrue = CK_TRUE;
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                       CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                       CKA_EXPONENT_2, CKA_COEFFICIENT};
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_TOKEN, &bTrue, 1}};
    for (size_t i = 0; i < parts.size(); ++i)
        tmpl.push_back({types[i], parts[i].data(), parts[i].size()});
    ASSERT_EQ(key.CreateModify(tmpl.data(), tmpl.size()), CKR_OK);

    Bytes data = Cat({PrefixOf(CKM_SHA256_RSA_PKCS), Random(32)});
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    Bytes sig(128);
    CK_ULONG sigLen = sig.size();
    ASSERT_EQ(CKR_OK,
              key.Sign_Pad_PKCS(mech, data.data(), data.size(), sig.data(), &sigLen, CK_TRUE));
    token->DisConnectToken_Linux();

    const std::string log = oracle::ReadFile(oracle::kLogPath);
    EXPECT_NE(log.find("ulSize = 128,ulDataLen = 51"), std::string::npos);
    EXPECT_NE(log.find("nPrvKeyIndex = 1"), std::string::npos);
    // A dump has groups of eight bytes from the start of what it dumps.
    std::vector<Bytes> secrets = {data};
    secrets.insert(secrets.end(), parts.begin() + 2, parts.end());
    for (const Bytes& secret : secrets) {
        for (size_t at = 0; at + 8 <= secret.size(); at += 8) {
            for (const std::string& form :
                 oracle::HexForms(Bytes(secret.begin() + at, secret.begin() + at + 8)))
                EXPECT_EQ(log.find(form), std::string::npos) << form;
        }
    }
}

}  // namespace
