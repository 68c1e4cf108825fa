// Key generation through the PKCS#11 bodies on simulated tokens of both
// families: RSA and SM2 key pairs on the token, RSA session pairs and secret
// keys on the host, the token's key indexes, the removal of uncertified pairs,
// the events other processes see and the store after the token comes back.
// Public keys are checked with OpenSSL; that a pair is whole is checked by the
// token's raw private operation against OpenSSL's public one.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TokenBase.h"
#include "engine_sim_session.h"
#include "engine_worker.h"
#include "obj_keybase.h"
#include "obj_rsaprvkey.h"
#include "p11_aux.h"
#include "p11_env.h"
#include "p11_imp.h"
#include "sim_harness.h"
#include "slot.h"
#include "slot_event.h"
#include "slot_mgr.h"
#include "zr_pkcs11_vendor.h"

namespace {

using namespace enginetest;
typedef std::vector<CK_BYTE> Bytes;
typedef std::vector<CK_OBJECT_HANDLE> Handles;

const CK_RV OK = CKR_OK;
const CK_MECHANISM_TYPE kSm2PairGenAlt = CKM_SM2_KEY_PAIR_GEN_ALT;

// The key indexes of the plugged tokens: 6 RSA pairs on the first family, 8 on
// the second (the simulator's initialised tokens).
CK_ULONG MaxKeyIndex(const std::string& family) { return family == "15" ? 6 : 8; }

// An identifier of a pair: a prefix and the two bytes that tell the pairs of
// one family of identifiers apart.
Bytes Id(const std::string& prefix, int n)
{
    Bytes id = B(prefix);
    id.push_back(static_cast<CK_BYTE>(n >> 8));
    id.push_back(static_cast<CK_BYTE>(n));
    return id;
}

struct Pair {
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE prv = 0;
};

// Public and private templates of a pair.
struct PairTemplates {
    Tmpl pub;
    Tmpl prv;
};

PairTemplates RsaTemplates(bool token, CK_ULONG bits, const Bytes& id)
{
    PairTemplates t;
    t.pub.Bool(CKA_TOKEN, token).ULong(CKA_MODULUS_BITS, bits).Raw(CKA_LABEL, B("kg"));
    t.prv.Bool(CKA_TOKEN, token).Bool(CKA_PRIVATE, true).Raw(CKA_LABEL, B("kg"));
    if (!id.empty()) {
        t.pub.Raw(CKA_ID, id);
        t.prv.Raw(CKA_ID, id);
    }
    return t;
}

PairTemplates Sm2Templates(bool token, const Bytes& id)
{
    PairTemplates t;
    t.pub.Bool(CKA_TOKEN, token).Raw(CKA_LABEL, B("kg-sm2"));
    t.prv.Bool(CKA_TOKEN, token).Bool(CKA_PRIVATE, true).Raw(CKA_LABEL, B("kg-sm2"));
    if (!id.empty()) {
        t.pub.Raw(CKA_ID, id);
        t.prv.Raw(CKA_ID, id);
    }
    return t;
}

typedef std::unique_ptr<BIGNUM, decltype(&BN_free)> Bn;

Bn ToBn(const Bytes& b)
{
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr), BN_free);
}

// OpenSSL's own RSA public key from the modulus and exponent.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> RsaPublicKey(const Bytes& n, const Bytes& e)
{
    Bn bn = ToBn(n), be = ToBn(e);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>(key, EVP_PKEY_free);
}

// The point lies on the SM2 curve, as OpenSSL reads it.
bool OnSm2Curve(const Bytes& point)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* p = group ? EC_POINT_new(group) : nullptr;
    bool ok = p != nullptr &&
              EC_POINT_oct2point(group, p, point.data(), point.size(), nullptr) == 1 &&
              EC_POINT_is_on_curve(group, p, nullptr) == 1 && !EC_POINT_is_at_infinity(group, p);
    EC_POINT_free(p);
    EC_GROUP_free(group);
    return ok;
}

// A certificate of the public key, issued by a throwaway RSA authority, as a
// client enrols it after the token made the pair.
Bytes CertOf(EVP_PKEY* subject, const std::string& cn)
{
    EVP_PKEY* ca = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 11);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, subject);
    Bytes der;
    if (ca != nullptr && X509_sign(x, ca, EVP_sha256()) > 0) {
        der.resize(static_cast<size_t>(i2d_X509(x, nullptr)));
        unsigned char* p = der.data();
        i2d_X509(x, &p);
    }
    X509_free(x);
    EVP_PKEY_free(ca);
    return der;
}

class KeyGen : public SimSessionTest {
protected:
    static void SetUpTestSuite()
    {
        SimSessionTest::SetUpTestSuite();
        // Forked before this process starts its own engine: it sees the
        // events that this process announces to the others.
        s_watcher.reset(new Worker());
        ASSERT_EQ(s_watcher->Ask("init"), "0");
        for (int i = 0; i < 100 && s_watcher->Ask("queue") == "0"; ++i) {
        }
    }
    static void TearDownTestSuite()
    {
        s_watcher.reset();
        SimSessionTest::TearDownTestSuite();
    }

    void SetUp() override
    {
        SimSessionTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(Login(rw), OK);
        DropKeys();
    }

    static std::string NewSerial()
    {
        static unsigned n = 0;
        char text[17];
        snprintf(text, sizeof text, "%08X%08X", static_cast<unsigned>(getpid()), 0x4B470000u + ++n);
        return text;
    }

    // The serial number of the test's token, asked once per slot: a token
    // that refuses every command gives no information.
    std::string Serial()
    {
        if (m_serialSlot != slot || m_serial.empty()) {
            CK_TOKEN_INFO info;
            EXPECT_EQ(_C_GetTokenInfo(slot, &info), OK);
            m_serial = Field(info.serialNumber, 16);
            m_serialSlot = slot;
        }
        return m_serial;
    }
    CK_SLOT_ID m_serialSlot = 0;
    std::string m_serial;

    // The slot of the token and a logged-in read/write session on it.
    void Attach(const std::string& serial)
    {
        slot = WaitForSlot(serial);
        m_serial = serial;
        m_serialSlot = slot;
        ASSERT_NE(slot, 0u);
        ASSERT_EQ(Open(true, &rw), OK);
        ASSERT_EQ(Login(rw), OK);
    }

    bool First() const { return std::string(GetParam()) == "15"; }

    CK_RV LoginWith(CK_SESSION_HANDLE h, const char* pin)
    {
        return _C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)),
                        strlen(pin));
    }

    Handles Find(CK_SESSION_HANDLE h, Tmpl t)
    {
        Handles all;
        EXPECT_EQ(_C_FindObjectsInit(h, t.Get(), t.Count()), OK);
        CK_OBJECT_HANDLE got[16];
        CK_ULONG n = 0;
        while (_C_FindObjects(h, got, 16, &n) == CKR_OK && n != 0)
            all.insert(all.end(), got, got + n);
        EXPECT_EQ(_C_FindObjectsFinal(h), OK);
        return all;
    }

    // Every key this process sees goes, so that each test starts from a token
    // without keys.
    void DropKeys()
    {
        for (CK_ULONG cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_SECRET_KEY, CKO_CERTIFICATE})
            for (CK_OBJECT_HANDLE h : Find(rw, Tmpl().ULong(CKA_CLASS, cls)))
                EXPECT_EQ(_C_DestroyObject(rw, h), OK) << "class " << cls << " object " << h;
    }

    CK_RV Read(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, Bytes* value)
    {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        CK_RV rv = _C_GetAttributeValue(rw, obj, &a, 1);
        if (rv != CKR_OK)
            return rv;
        value->assign(a.ulValueLen, 0);
        a.pValue = value->data();
        return _C_GetAttributeValue(rw, obj, &a, 1);
    }

    Bytes Value(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type)
    {
        Bytes v;
        EXPECT_EQ(Read(obj, type, &v), OK) << "attribute 0x" << std::hex << type;
        return v;
    }

    CK_ULONG ULongValue(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type)
    {
        Bytes v = Value(obj, type);
        CK_ULONG n = 0;
        memcpy(&n, v.data(), std::min(v.size(), sizeof n));
        return n;
    }

    bool Exists(CK_OBJECT_HANDLE obj)
    {
        Bytes v;
        return Read(obj, CKA_CLASS, &v) == CKR_OK;
    }

    // How many keys carry the identifier: 2 while its pair is there. Handles
    // of removed objects are given again, so a pair is known by its identifier.
    size_t KeysWithId(const Bytes& id)
    {
        size_t n = 0;
        for (CK_ULONG cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
            n += Find(rw, Tmpl().ULong(CKA_CLASS, cls).Raw(CKA_ID, id)).size();
        return n;
    }

    CK_RV GenerateIn(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE mech, PairTemplates t, Pair* pair)
    {
        CK_MECHANISM m = {mech, nullptr, 0};
        return _C_GenerateKeyPair(h, &m, t.pub.Get(), t.pub.Count(), t.prv.Get(), t.prv.Count(),
                                  &pair->pub, &pair->prv);
    }

    CK_RV Generate(CK_MECHANISM_TYPE mech, PairTemplates t, Pair* pair)
    {
        return GenerateIn(rw, mech, t, pair);
    }

    // The key object's token index, read under the slot lock.
    CK_BYTE KeyIndex(CK_OBJECT_HANDLE h)
    {
        CSlot* s = EngineSlot(slot);
        CK_BYTE index = 0xEE;
        if (s == nullptr || s->Lock() != CKR_OK)
            return index;
        CP11AsymKeyObj* key = dynamic_cast<CP11AsymKeyObj*>(s->FindObject(s->ObjectIdOf(h)));
        if (key != nullptr)
            index = key->GetKeyIndex();
        s->Unlock();
        return index;
    }

    // The private key's raw operation (on the token for a token key) over a
    // random block below the modulus, undone by OpenSSL's public operation.
    void ExpectPairIsWhole(const Pair& pair, const Bytes& n, const Bytes& e)
    {
        Bytes x(n.size());
        ASSERT_EQ(RAND_bytes(x.data(), static_cast<int>(x.size())), 1);
        x[0] = 0;
        Bytes y(n.size());
        CK_ULONG len = y.size();
        CSlot* s = EngineSlot(slot);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->Lock(), OK);
        CP11Obj_RSAPrvKey* key =
            dynamic_cast<CP11Obj_RSAPrvKey*>(s->FindObject(s->ObjectIdOf(pair.prv)));
        const bool signed_ =
            key != nullptr && key->Sign_Pad_None(x.data(), x.size(), y.data(), &len) == CKR_OK;
        s->Unlock();
        ASSERT_TRUE(signed_) << "the raw private operation";
        ASSERT_EQ(len, n.size());
        Bn bn = ToBn(n), be = ToBn(e), by = ToBn(y), back(BN_new(), BN_free);
        BN_CTX* ctx = BN_CTX_new();
        ASSERT_EQ(BN_mod_exp(back.get(), by.get(), be.get(), bn.get(), ctx), 1);
        BN_CTX_free(ctx);
        Bytes got(n.size());
        ASSERT_EQ(BN_bn2binpad(back.get(), got.data(), static_cast<int>(got.size())),
                  static_cast<int>(got.size()));
        EXPECT_EQ(got, x) << "y^e mod n gives the block back";
    }

    // Announces a marker event and returns the codes the watcher saw up to it.
    std::vector<CK_ULONG> EventsSoFar(std::vector<CK_ULONG>* params = nullptr)
    {
        static CK_ULONG marker = 0x7000;
        const CK_ULONG code = ++marker;
        {
            SlotEventScope announce(slot, code, 0, std::string(), std::string(), 0);
        }
        std::vector<CK_ULONG> codes;
        for (int i = 0; i < 400; ++i) {
            std::vector<std::string> e = Worker::Words(s_watcher->Ask("nextev"));
            if (e.size() != 4 || e[0] != "0") {
                ADD_FAILURE() << "no event from the watcher";
                break;
            }
            const CK_ULONG c = std::stoul(e[2]);
            if (c == code)
                break;
            codes.push_back(c);
            if (params)
                params->push_back(std::stoul(e[3]));
        }
        return codes;
    }

    static bool Has(const std::vector<CK_ULONG>& codes, CK_ULONG code)
    {
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    }

    static inline std::unique_ptr<Worker> s_watcher;
};

// Pairs on the token: the public key is OpenSSL's to use, both halves carry
// it, the same index and the attributes of a generated key, and the token's
// private half belongs to it. Every generation is announced to the others.
TEST_P(KeyGen, RsaPairsOnTheTokenAreWholeAndAnnounced)
{
    EventsSoFar();
    std::set<CK_BYTE> indexes;
    for (CK_ULONG bits : {1024ul, 2048ul}) {
        SCOPED_TRACE(bits);
        Pair p;
        // No exponent in the template: the token's 65537.
        ASSERT_EQ(
            Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, bits, Id("RSA", bits)), &p), OK);
        ASSERT_NE(p.pub, 0u);
        ASSERT_NE(p.prv, 0u);
        const std::vector<CK_ULONG> events = EventsSoFar();
        auto begin = std::find(events.begin(), events.end(), HV_EVENT_GEN_KEYPAIR_BEGIN);
        ASSERT_NE(begin, events.end());
        EXPECT_NE(std::find(begin, events.end(), HV_EVENT_GEN_KEYPAIR_END), events.end());
        EXPECT_FALSE(Has(events, HV_EVENT_GEN_KEYPAIR_ERR));

        const Bytes n = Value(p.pub, CKA_MODULUS);
        const Bytes e = Value(p.pub, CKA_PUBLIC_EXPONENT);
        auto key = RsaPublicKey(n, e);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), static_cast<int>(bits));
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
        EXPECT_EQ(EVP_PKEY_public_check(check), 1);
        EVP_PKEY_CTX_free(check);
        BIGNUM* exponent = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
        EXPECT_EQ(BN_get_word(exponent), 65537u);
        BN_free(exponent);

        EXPECT_EQ(Value(p.prv, CKA_MODULUS), n);
        for (CK_OBJECT_HANDLE h : {p.pub, p.prv}) {
            EXPECT_EQ(Value(h, CKA_LOCAL), Bytes{1});
            EXPECT_EQ(Value(h, CKA_TOKEN), Bytes{1});
            EXPECT_EQ(ULongValue(h, CKA_KEY_TYPE), static_cast<CK_ULONG>(CKK_RSA));
            EXPECT_EQ(Value(h, CKA_ID), Id("RSA", bits));
        }
        EXPECT_EQ(ULongValue(p.pub, CKA_CLASS), static_cast<CK_ULONG>(CKO_PUBLIC_KEY));
        EXPECT_EQ(ULongValue(p.prv, CKA_CLASS), static_cast<CK_ULONG>(CKO_PRIVATE_KEY));
        const Bytes name = Value(p.pub, CKA_CONTAINER_NAME);
        EXPECT_GT(name.size(), 1u);
        EXPECT_EQ(Value(p.prv, CKA_CONTAINER_NAME), name);
        EXPECT_EQ(KeyIndex(p.pub), KeyIndex(p.prv));
        EXPECT_EQ(Value(p.pub, CKA_CONTAINER_KEY_INDEX), Bytes{KeyIndex(p.pub)});
        EXPECT_TRUE(indexes.insert(KeyIndex(p.pub)).second) << "a new index for each pair";
        ExpectPairIsWhole(p, n, e);
    }
}

// SM2 pairs under both mechanism numbers: a point of the SM2 curve in both
// halves, the vendor key type, a key index of its own.
TEST_P(KeyGen, Sm2PairsOnTheTokenCarryAPointOfTheCurve)
{
    std::set<CK_BYTE> indexes;
    int n = 0;
    for (CK_MECHANISM_TYPE mech :
         {static_cast<CK_MECHANISM_TYPE>(CKM_SM2_KEY_PAIR_GEN), kSm2PairGenAlt}) {
        SCOPED_TRACE(mech);
        Pair p;
        ASSERT_EQ(Generate(mech, Sm2Templates(true, Id("SM2", ++n)), &p), OK);
        const Bytes point = Value(p.pub, CKA_MODULUS);
        ASSERT_EQ(point.size(), 65u);
        EXPECT_EQ(point[0], 0x04);
        EXPECT_TRUE(OnSm2Curve(point));
        EXPECT_EQ(Value(p.prv, CKA_MODULUS), point);
        for (CK_OBJECT_HANDLE h : {p.pub, p.prv}) {
            EXPECT_EQ(ULongValue(h, CKA_KEY_TYPE), static_cast<CK_ULONG>(CKK_SM2));
            EXPECT_EQ(Value(h, CKA_LOCAL), Bytes{1});
        }
        EXPECT_EQ(KeyIndex(p.pub), KeyIndex(p.prv));
        EXPECT_TRUE(indexes.insert(KeyIndex(p.pub)).second);
    }
    // RSA and SM2 keys share one index space.
    Pair r;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("SM2", 9)), &r), OK);
    EXPECT_EQ(indexes.count(KeyIndex(r.pub)), 0u);
}

// A session pair comes from the host: the template's exponent, the primes
// multiply to the modulus (OpenSSL's arithmetic), no token index, and the
// pair goes with its session.
TEST_P(KeyGen, RsaSessionPairsComeFromTheHost)
{
    CK_SESSION_HANDLE other = 0;
    ASSERT_EQ(Open(true, &other), OK);
    PairTemplates t = RsaTemplates(false, 1024, Id("HOST", 1));
    t.pub.Raw(CKA_PUBLIC_EXPONENT, Bytes{0x03});
    Pair p;
    ASSERT_EQ(GenerateIn(other, CKM_RSA_PKCS_KEY_PAIR_GEN, t, &p), OK);
    const Bytes n = Value(p.pub, CKA_MODULUS);
    EXPECT_EQ(n.size(), 128u);
    EXPECT_EQ(Value(p.pub, CKA_PUBLIC_EXPONENT), Bytes{0x03});
    EXPECT_EQ(Value(p.prv, CKA_MODULUS), n);
    EXPECT_EQ(Value(p.prv, CKA_LOCAL), Bytes{1});
    EXPECT_EQ(Value(p.prv, CKA_TOKEN), Bytes{0});
    EXPECT_EQ(KeyIndex(p.pub), 0xFF);
    EXPECT_EQ(KeyIndex(p.prv), 0xFF);

    // The private parts, read from the object itself: sensitive keys do not
    // give them to callers.
    CSlot* s = EngineSlot(slot);
    ASSERT_EQ(s->Lock(), OK);
    Bytes pb, qb;
    CP11ObjBase* key = s->FindObject(s->ObjectIdOf(p.prv));
    if (key != nullptr) {
        CP11ObjAttr* a = key->FindAttr(CKA_PRIME_1);
        CP11ObjAttr* b = key->FindAttr(CKA_PRIME_2);
        if (a && b) {
            pb.assign(a->Value(), a->Value() + a->Length());
            qb.assign(b->Value(), b->Value() + b->Length());
        }
    }
    s->Unlock();
    ASSERT_FALSE(pb.empty());
    Bn bp = ToBn(pb), bq = ToBn(qb), product(BN_new(), BN_free);
    BN_CTX* ctx = BN_CTX_new();
    ASSERT_EQ(BN_mul(product.get(), bp.get(), bq.get(), ctx), 1);
    BN_CTX_free(ctx);
    EXPECT_EQ(BN_cmp(product.get(), ToBn(n).get()), 0) << "P * Q is the modulus";
    ExpectPairIsWhole(p, n, Bytes{0x03});

    ASSERT_EQ(_C_CloseSession(other), OK);
    EXPECT_EQ(KeysWithId(Id("HOST", 1)), 0u);
}

// Every index below the last one once, then CKR_DEVICE_MEMORY without a
// generation; a destroyed pair's index is handed out again.
TEST_P(KeyGen, IndexesAreHandedOutOnceUntilNoneIsLeft)
{
    const CK_ULONG max = MaxKeyIndex(GetParam());
    std::vector<Pair> pairs;
    std::set<CK_BYTE> indexes;
    for (CK_ULONG i = 0; i + 1 < max; ++i) {
        Pair p;
        ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("IDX", i)), &p),
                  OK)
            << "pair " << i;
        pairs.push_back(p);
        const CK_BYTE index = KeyIndex(p.pub);
        EXPECT_LT(index, max - 1);
        EXPECT_TRUE(indexes.insert(index).second) << "index " << int(index) << " twice";
    }
    EventsSoFar();
    Pair none;
    EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("IDX", 99)), &none),
              static_cast<CK_RV>(CKR_DEVICE_MEMORY));
    EXPECT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, Sm2Templates(true, Id("IDX", 98)), &none),
              static_cast<CK_RV>(CKR_DEVICE_MEMORY));
    EXPECT_FALSE(Has(EventsSoFar(), HV_EVENT_GEN_KEYPAIR_BEGIN)) << "the token was never asked";
    EXPECT_EQ(Find(rw, Tmpl().ULong(CKA_CLASS, CKO_PRIVATE_KEY)).size(), pairs.size());

    const CK_BYTE freed = KeyIndex(pairs[1].pub);
    ASSERT_EQ(_C_DestroyObject(rw, pairs[1].pub), OK);
    ASSERT_EQ(_C_DestroyObject(rw, pairs[1].prv), OK);
    Pair again;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("IDX", 50)), &again),
              OK);
    EXPECT_EQ(KeyIndex(again.pub), freed);
}

// Pairs of other containers without a certificate go once a new pair is on
// the token (never for a generation that fails); pairs whose identifier
// differs from the new one only in its last two bytes, pairs with a
// certificate and pairs without an identifier to compare stay.
TEST_P(KeyGen, UncertifiedPairsOfOtherContainersGoOnceTheNewPairIsMade)
{
    Pair a, b, c, d, shortId;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("AAAA", 1)), &a), OK);
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Bytes{0x07}), &shortId),
              OK);
    EXPECT_EQ(KeysWithId(Id("AAAA", 1)), 0u) << "the short identifier's pair removed the first";
    EventsSoFar();

    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("BBBB", 1)), &b), OK);
    const std::vector<CK_ULONG> events = EventsSoFar();
    EXPECT_EQ(KeysWithId(Bytes{0x07}), 2u) << "an identifier under two bytes";

    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("BBBB", 2)), &c), OK);
    EXPECT_EQ(KeysWithId(Id("BBBB", 1)), 2u) << "same identifier but for the last two bytes";

    // A certificate in b's container keeps b.
    const Bytes name = Value(b.pub, CKA_CONTAINER_NAME);
    std::string text(name.begin(), std::find(name.begin(), name.end(), 0));
    Tmpl cert;
    cert.ULong(CKA_CLASS, CKO_CERTIFICATE)
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bool(CKA_TOKEN, true)
        .Raw(CKA_CONTAINER_NAME, name)
        .Raw(CKA_ID, B(text + "1"))
        .Raw(CKA_VALUE, SelfSigned());
    CK_OBJECT_HANDLE certHandle = 0;
    ASSERT_EQ(_C_CreateObject(rw, cert.Get(), cert.Count(), &certHandle), OK);

    // A generation that fails removes nothing.
    PairTemplates bad = RsaTemplates(true, 1024, Id("DDDD", 1));
    bad.pub = Tmpl();
    bad.pub.Bool(CKA_TOKEN, true)
        .Raw(CKA_ID, Id("DDDD", 1))
        .Raw(CKA_MODULUS_BITS, Bytes{0, 4, 0, 0});
    EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, bad, &d),
              static_cast<CK_RV>(CKR_TEMPLATE_INCONSISTENT));
    EXPECT_EQ(KeysWithId(Id("BBBB", 2)), 2u) << "c stays for a failed generation";
    EXPECT_EQ(KeysWithId(Id("DDDD", 1)), 0u);

    // The next pair that is made removes c.
    Pair e;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("EEEE", 1)), &e), OK);
    EXPECT_EQ(KeysWithId(Id("BBBB", 1)), 2u) << "b has its certificate";
    EXPECT_EQ(KeysWithId(Id("BBBB", 2)), 0u) << "c's container has none";
    EXPECT_EQ(KeysWithId(Bytes{0x07}), 2u);
    EXPECT_EQ(KeysWithId(Id("EEEE", 1)), 2u);
    EXPECT_TRUE(Exists(certHandle));

    // When b was made, a was gone already and the short identifier's pair
    // stayed: the others saw a generation and no removal.
    EXPECT_TRUE(Has(events, HV_EVENT_GEN_KEYPAIR_BEGIN));
    EXPECT_FALSE(Has(events, HV_EVENT_OBJ_DELETE)) << "nothing was removed for b";
}

// The new pair's identifier is compared as the zero-filled buffer it is kept
// in: bytes past its end, and a whole identifier the template does not give,
// read as zeros. Each step's earlier pairs are uncertified.
TEST_P(KeyGen, ANewIdentifierReadsAsZerosPastItsEnd)
{
    const Bytes zz{'Z', 'Z', 0, 0, 0, 1}, zzShort{'Z', 'Z'}, zeros{0, 0, 0, 7};
    auto generate = [&](const Bytes& id, const char* label) {
        PairTemplates t = RsaTemplates(true, 1024, id);
        t.pub.Replace(CKA_LABEL, B(label));
        t.prv.Replace(CKA_LABEL, B(label));
        Pair p;
        ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, t, &p), OK) << label;
    };
    auto keysLabelled = [&](const char* label) {
        size_t n = 0;
        for (CK_ULONG cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
            n += Find(rw, Tmpl().ULong(CKA_CLASS, cls).Raw(CKA_LABEL, B(label))).size();
        return n;
    };
    ASSERT_NO_FATAL_FAILURE(generate(zz, "zz"));
    ASSERT_NO_FATAL_FAILURE(generate(zzShort, "zz-short"));
    EXPECT_EQ(KeysWithId(zz), 2u) << "\"ZZ\" and two zeros begin \"ZZ\" read as zeros past its end";
    ASSERT_NO_FATAL_FAILURE(generate(zeros, "zeros"));
    EXPECT_EQ(KeysWithId(zz), 0u);
    EXPECT_EQ(KeysWithId(zzShort), 2u) << "an identifier of two bytes has nothing to compare";
    ASSERT_NO_FATAL_FAILURE(generate({}, "no id"));
    EXPECT_EQ(KeysWithId(zeros), 2u) << "two zero bytes begin an identifier the template lacks";
    ASSERT_NO_FATAL_FAILURE(generate(Bytes{'Y', 'Y', 0, 1}, "yy"));
    EXPECT_EQ(KeysWithId(zeros), 0u);
    EXPECT_EQ(keysLabelled("no id"), 2u) << "a pair without an identifier stays";
    EXPECT_EQ(KeysWithId(zzShort), 2u);
}

// Two enrolments one after the other, as a PKCS#11 client makes them: a pair,
// then its certificate under the pair's CKA_ID; then the next pair and its
// certificate. The next generation keeps the first pair, which has its
// certificate. The next certificate supersedes the first credential, keys and
// certificate, only when it lies in another container and its CKA_ID differs
// before the first pair's last two bytes; the client may name no container
// (its own identifiers, or identifiers in the token's container form) or name
// them itself.
TEST_P(KeyGen, ASecondEnrolmentKeepsTheFirstUntilItsCertificateSupersedesIt)
{
    struct Case {
        const char* name;
        Bytes idA, idB;
        Bytes containerA, containerB;  // empty: none in the templates
        bool superseded;
    };
    const Bytes a4{0x4B, 0x47, 0x00, 0x01};
    // The token's own form: container name, usage digit, NUL.
    const Bytes ctnIdA = B(std::string("EnrolA1", 8)), ctnIdB = B(std::string("EnrolB1", 8));
    const Bytes ctnA = B(std::string("EnrolA", 7)), ctnB = B(std::string("EnrolB", 7));
    const Case cases[] = {
        {"client identifiers of 4 bytes", a4, Bytes{0x4C, 0x47, 0x00, 0x01}, {}, {}, true},
        {"client identifiers of 20 bytes", Bytes(20, 0xA1), Bytes(20, 0xB2), {}, {}, true},
        {"one family of client identifiers", a4, Bytes{0x4B, 0x47, 0x00, 0x02}, {}, {}, false},
        {"client identifiers of 1 byte", Bytes{0x01}, Bytes{0x02}, {}, {}, false},
        {"container-form identifiers", ctnIdA, ctnIdB, {}, {}, true},
        {"container-form identifiers without their NUL", B("EnrolA1"), B("EnrolB1"), {}, {}, false},
        {"named containers", ctnIdA, ctnIdB, ctnA, ctnB, true},
    };
    auto generate = [&](const Bytes& id, const Bytes& container, Pair* pair) {
        PairTemplates t = RsaTemplates(true, 1024, id);
        if (!container.empty()) {
            t.pub.Raw(CKA_CONTAINER_NAME, container);
            t.prv.Raw(CKA_CONTAINER_NAME, container);
        }
        ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, t, pair), OK);
    };
    auto certify = [&](const Bytes& id, const Bytes& container, const std::string& cn,
                       const Pair& pair, CK_OBJECT_HANDLE* cert) {
        auto key = RsaPublicKey(Value(pair.pub, CKA_MODULUS), Value(pair.pub, CKA_PUBLIC_EXPONENT));
        ASSERT_TRUE(key);
        Tmpl ct;
        ct.ULong(CKA_CLASS, CKO_CERTIFICATE)
            .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .Bool(CKA_TOKEN, true)
            .Raw(CKA_ID, id)
            .Raw(CKA_LABEL, B(cn))
            .Raw(CKA_VALUE, CertOf(key.get(), cn));
        if (!container.empty())
            ct.Raw(CKA_CONTAINER_NAME, container);
        ASSERT_EQ(_C_CreateObject(rw, ct.Get(), ct.Count(), cert), OK) << cn;
    };
    auto certsWithId = [&](const Bytes& id) {
        return Find(rw, Tmpl().ULong(CKA_CLASS, CKO_CERTIFICATE).Raw(CKA_ID, id)).size();
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair a, b;
        CK_OBJECT_HANDLE certA = 0, certB = 0;
        ASSERT_NO_FATAL_FAILURE(generate(c.idA, c.containerA, &a));
        ASSERT_NO_FATAL_FAILURE(certify(c.idA, c.containerA, "enrolment A", a, &certA));
        ASSERT_EQ(KeysWithId(c.idA), 2u);
        ASSERT_EQ(certsWithId(c.idA), 1u);

        ASSERT_NO_FATAL_FAILURE(generate(c.idB, c.containerB, &b));
        EXPECT_EQ(KeysWithId(c.idA), 2u) << "A's pair has its certificate";
        EXPECT_EQ(certsWithId(c.idA), 1u);

        EventsSoFar();
        ASSERT_NO_FATAL_FAILURE(certify(c.idB, c.containerB, "enrolment B", b, &certB));
        std::vector<CK_ULONG> params;
        const std::vector<CK_ULONG> codes = EventsSoFar(&params);
        std::set<CK_ULONG> deleted;
        for (size_t i = 0; i < codes.size(); ++i)
            if (codes[i] == HV_EVENT_OBJ_DELETE &&
                (params[i] == a.pub || params[i] == a.prv || params[i] == certA))
                deleted.insert(params[i]);
        const size_t left = c.superseded ? 0 : 1;
        EXPECT_EQ(KeysWithId(c.idA), 2 * left) << "A's pair after B's certificate";
        EXPECT_EQ(certsWithId(c.idA), left) << "A's certificate after B's certificate";
        const std::set<CK_ULONG> removedA{a.pub, a.prv, certA};
        EXPECT_EQ(deleted, c.superseded ? removedA : std::set<CK_ULONG>())
            << "each removal is announced";
        EXPECT_EQ(KeysWithId(c.idB), 2u);
        EXPECT_EQ(certsWithId(c.idB), 1u);
        EXPECT_NE(certB, 0u);
        DropKeys();
        EventsSoFar();
    }
}

// The removals announce each removed key to the other processes, after the
// new pair is on the token.
TEST_P(KeyGen, RemovalsAreAnnouncedAfterTheNewPairIsStored)
{
    Pair a, b;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("EVA", 1)), &a), OK);
    EventsSoFar();
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("EVB", 1)), &b), OK);
    std::vector<CK_ULONG> params;
    const std::vector<CK_ULONG> codes = EventsSoFar(&params);
    std::set<CK_ULONG> deleted;
    size_t firstDelete = codes.size();
    size_t lastCreate = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == HV_EVENT_OBJ_DELETE) {
            deleted.insert(params[i]);
            firstDelete = std::min(firstDelete, i);
        }
        if (codes[i] == HV_EVENT_OBJ_CREATE && (params[i] == b.pub || params[i] == b.prv))
            lastCreate = i;
    }
    EXPECT_EQ(deleted, (std::set<CK_ULONG>{a.pub, a.prv}));
    ASSERT_NE(std::find(codes.begin(), codes.end(), HV_EVENT_GEN_KEYPAIR_END), codes.end());
    ASSERT_GT(lastCreate, 0u) << "the new pair's creation is announced";
    EXPECT_GT(firstDelete, lastCreate);
}

// Identifiers longer than any fixed buffer are kept and compared whole.
TEST_P(KeyGen, LongIdentifiersAreKeptAndComparedWhole)
{
    Bytes prefix(148);
    for (size_t i = 0; i < prefix.size(); ++i)
        prefix[i] = static_cast<CK_BYTE>('a' + i % 26);
    auto id = [&](int n, bool changed) {
        Bytes v = prefix;
        if (changed)
            v[120] ^= 0x20;
        v.push_back(0);
        v.push_back(static_cast<CK_BYTE>(n));
        return v;
    };
    Pair e, f, g;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, id(1, false)), &e), OK);
    EXPECT_EQ(Value(e.pub, CKA_ID), id(1, false));
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, id(2, false)), &f), OK);
    EXPECT_EQ(KeysWithId(id(1, false)), 2u) << "the same 148 bytes";
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, id(3, true)), &g), OK);
    EXPECT_EQ(KeysWithId(id(1, false)), 0u) << "byte 120 differs";
    EXPECT_EQ(KeysWithId(id(2, false)), 0u);
    EXPECT_EQ(KeysWithId(id(3, true)), 2u);
}

// Refusals: nothing made, no index taken.
TEST_P(KeyGen, RefusedPairsLeaveNoObjects)
{
    CK_SESSION_HANDLE ro = 0, pub = 0;
    ASSERT_EQ(Open(false, &ro), OK);
    PairTemplates noBits = RsaTemplates(true, 1024, Id("ERR", 1));
    noBits.pub = Tmpl();
    noBits.pub.Bool(CKA_TOKEN, true).Raw(CKA_ID, Id("ERR", 1));
    PairTemplates unknownAttr = RsaTemplates(true, 1024, Id("ERR", 1));
    unknownAttr.pub.ULong(CKA_VALUE_LEN, 16);

    struct Case {
        const char* name;
        CK_SESSION_HANDLE session;
        CK_MECHANISM_TYPE mech;
        PairTemplates tmpl;
        CK_RV rv;
    };
    Case cases[] = {
        {"read-only session", ro, CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("ERR", 1)),
         CKR_SESSION_READ_ONLY},
        {"unknown session", 0x5EED, CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, {}),
         CKR_SESSION_HANDLE_INVALID},
        {"no modulus size", rw, CKM_RSA_PKCS_KEY_PAIR_GEN, noBits, CKR_TEMPLATE_INCOMPLETE},
        {"attribute a public key has not", rw, CKM_RSA_PKCS_KEY_PAIR_GEN, unknownAttr,
         CKR_TEMPLATE_INCONSISTENT},
        {"SM2 session pair", rw, CKM_SM2_KEY_PAIR_GEN, Sm2Templates(false, Id("ERR", 1)),
         CKR_FUNCTION_NOT_SUPPORTED},
        {"EC mechanism", rw, CKM_EC_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("ERR", 1)),
         CKR_MECHANISM_INVALID},
        {"size the token cannot make", rw, CKM_RSA_PKCS_KEY_PAIR_GEN,
         RsaTemplates(true, 4096, Id("ERR", 1)), CKR_KEY_SIZE_RANGE},
    };
    for (Case& c : cases) {
        Pair p;
        EXPECT_EQ(GenerateIn(c.session, c.mech, c.tmpl, &p), c.rv) << c.name;
    }
    CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    PairTemplates t = RsaTemplates(true, 1024, Id("ERR", 1));
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(_C_GenerateKeyPair(rw, &m, t.pub.Get(), t.pub.Count(), t.prv.Get(), t.prv.Count(), &h,
                                 nullptr),
              static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
    EXPECT_EQ(_C_GenerateKeyPair(rw, nullptr, t.pub.Get(), t.pub.Count(), t.prv.Get(),
                                 t.prv.Count(), &h, &h),
              static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
    EXPECT_TRUE(Find(rw, Tmpl().ULong(CKA_CLASS, CKO_PUBLIC_KEY)).empty());
    EXPECT_TRUE(Find(rw, Tmpl().ULong(CKA_CLASS, CKO_PRIVATE_KEY)).empty());

    // Logged out: the user must be logged in, whichever session asks.
    ASSERT_EQ(_C_Logout(rw), OK);
    Pair p;
    EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(false, 1024, {}), &p),
              static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));
    ASSERT_EQ(Open(true, &pub), OK);
    EXPECT_EQ(GenerateIn(pub, CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(false, 1024, {}), &p),
              static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));
    ASSERT_EQ(Login(rw), OK);

    // The failed generation on the token took no index.
    Pair first;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("ERR", 2)), &first),
              OK);
    EXPECT_EQ(KeyIndex(first.pub), 0);
}

// A token that failed the generation announces the error event.
TEST_P(KeyGen, AFailedGenerationAnnouncesTheErrorEvent)
{
    EventsSoFar();
    Pair p;
    const std::string never = "1000000";
    ASSERT_EQ(s_sim->Ctl({"fault", Serial(), "bad-status", "--skip", "0", "--count", never}), 0);
    const CK_RV rv =
        Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("FAIL", 1)), &p);
    ASSERT_EQ(s_sim->Ctl({"fault", Serial(), "bad-status", "--skip", never}), 0);
    EXPECT_NE(rv, OK);
    const std::vector<CK_ULONG> codes = EventsSoFar();
    auto begin = std::find(codes.begin(), codes.end(), HV_EVENT_GEN_KEYPAIR_BEGIN);
    ASSERT_NE(begin, codes.end());
    EXPECT_NE(std::find(begin, codes.end(), HV_EVENT_GEN_KEYPAIR_ERR), codes.end());
    EXPECT_FALSE(Has(codes, HV_EVENT_GEN_KEYPAIR_END));
}

// Each command of a generation on the token refused in turn (the first K pass,
// all later ones are refused): the call fails and leaves neither key of the
// pair, and the others learn which step failed. The token's generation and the
// read-back of the new public key are one step, so a refused read-back sends
// the error event, never "generation ended"; after that event only the store's
// write can still fail, and it announces its own error.
TEST_P(KeyGen, EachRefusedCommandOfAGenerationLeavesNoHalfPair)
{
    struct Kind {
        const char* name;
        CK_MECHANISM_TYPE mech;
        PairTemplates (*tmpl)(const Bytes& id);
    };
    const Kind kinds[] = {
        {"RSA", CKM_RSA_PKCS_KEY_PAIR_GEN,
         [](const Bytes& id) { return RsaTemplates(true, 1024, id); }},
        {"SM2", CKM_SM2_KEY_PAIR_GEN, [](const Bytes& id) { return Sm2Templates(true, id); }},
    };
    const std::string never = "1000000";
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // No earlier pair for the generation to remove first, so that each table
        // counts the generation's commands alone. One pass does not always
        // leave the token empty on the first family.
        for (int pass = 0; pass < 3 && !Find(rw, Tmpl()).empty(); ++pass)
            DropKeys();
        ASSERT_TRUE(Find(rw, Tmpl()).empty());
        int generationRefused = 0;
        bool succeeded = false;
        for (int skip = 0; skip < 60 && !succeeded; ++skip) {
            SCOPED_TRACE("commands let through: " + std::to_string(skip));
            // Every command past the first skip is refused, so that no retry
            // gets through either.
            ASSERT_EQ(s_sim->Ctl({"fault", Serial(), "bad-status", "--skip", std::to_string(skip),
                                  "--count", never}),
                      0);
            EventsSoFar();
            const Bytes id = Id(kind.name, 100 + skip);
            Pair p;
            const CK_RV rv = Generate(kind.mech, kind.tmpl(id), &p);
            ASSERT_EQ(s_sim->Ctl({"fault", Serial(), "bad-status", "--skip", never}), 0);
            const std::vector<CK_ULONG> codes = EventsSoFar();
            auto begin = std::find(codes.begin(), codes.end(), HV_EVENT_GEN_KEYPAIR_BEGIN);
            ASSERT_NE(begin, codes.end());
            auto ended = std::find(begin, codes.end(), HV_EVENT_GEN_KEYPAIR_END);
            const bool generationFailed = Has(codes, HV_EVENT_GEN_KEYPAIR_ERR);
            if (rv == OK) {
                succeeded = true;
                EXPECT_NE(ended, codes.end());
                EXPECT_FALSE(generationFailed);
                EXPECT_FALSE(Has(codes, HV_EVENT_WRITE_ERR));
                EXPECT_EQ(KeysWithId(id), 2u) << "the whole pair";
                continue;
            }
            // In doubt, the token may hold any part of the change, and this
            // process's next call shows what it holds.
            if (rv != CKR_DEVICE_REMOVED) {
                EXPECT_EQ(KeysWithId(id), 0u) << "no half pair after rv 0x" << std::hex << rv;
            }
            if (generationFailed) {
                ++generationRefused;
                EXPECT_EQ(ended, codes.end()) << "rv 0x" << std::hex << rv;
                EXPECT_FALSE(Has(codes, HV_EVENT_WRITE_BEGIN)) << "nothing stored";
            } else {
                ASSERT_NE(ended, codes.end()) << "the generation's end is announced";
                EXPECT_NE(std::find(ended, codes.end(), HV_EVENT_WRITE_ERR), codes.end())
                    << "a failure after the generation ended is the store's, and announced; rv 0x"
                    << std::hex << rv;
            }
        }
        EXPECT_TRUE(succeeded) << "the generation has only so many commands";
        EXPECT_GE(generationRefused, 2) << "the token's generation and the read-back";
    }
}

// Sizes from 512 to 4096 bits on the token: the pair is made exactly for the
// sizes the token makes (the smallest and largest of the mechanism's
// information, and only those); any other size is CKR_KEY_SIZE_RANGE before
// the token is asked, with the token's objects as they were, an uncertified
// pair of another container included.
TEST_P(KeyGen, SizesTheTokenCannotMakeAreRefusedAndChangeNothing)
{
    CK_MECHANISM_INFO info;
    ASSERT_EQ(_C_GetMechanismInfo(slot, CKM_RSA_PKCS_KEY_PAIR_GEN, &info), OK);
    const std::set<CK_ULONG> makes{info.ulMinKeySize, info.ulMaxKeySize};
    EXPECT_EQ(makes, (std::set<CK_ULONG>{1024, 2048}));

    // Every object of the token, handle and identifier.
    auto objects = [&] {
        std::set<std::pair<CK_OBJECT_HANDLE, Bytes>> all;
        for (CK_OBJECT_HANDLE h : Find(rw, Tmpl())) {
            Bytes id;
            Read(h, CKA_ID, &id);
            all.insert({h, id});
        }
        return all;
    };
    int victims = 0;
    Bytes victim;
    for (CK_ULONG bits : {512ul, 768ul, 1000ul, 1016ul, 1024ul, 1032ul, 1536ul, 2040ul, 2048ul,
                          2056ul, 3072ul, 4096ul}) {
        SCOPED_TRACE(bits);
        if (victim.empty() || KeysWithId(victim) == 0) {
            victim = Id("VICTIM", ++victims);
            Pair v;
            ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, victim), &v),
                      OK);
        }
        const auto before = objects();
        EventsSoFar();
        Pair p;
        const Bytes id = Id("SIZE", static_cast<int>(bits));
        const CK_RV rv = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, bits, id), &p);
        const std::vector<CK_ULONG> events = EventsSoFar();
        if (makes.count(bits)) {
            ASSERT_EQ(rv, OK);
            EXPECT_EQ(Value(p.pub, CKA_MODULUS).size(), bits / 8);
            EXPECT_EQ(KeysWithId(victim), 0u) << "the superseded pair goes after the new one";
            continue;
        }
        EXPECT_EQ(rv, static_cast<CK_RV>(CKR_KEY_SIZE_RANGE));
        EXPECT_EQ(p.pub, 0u);
        EXPECT_EQ(p.prv, 0u);
        EXPECT_EQ(objects(), before) << "the token's objects are as they were";
        EXPECT_EQ(KeysWithId(victim), 2u);
        EXPECT_FALSE(Has(events, HV_EVENT_GEN_KEYPAIR_BEGIN)) << "the token was never asked";
        EXPECT_FALSE(Has(events, HV_EVENT_OBJ_DELETE));
    }
    // The same on the host, in whole bytes within the mechanism's sizes.
    for (CK_ULONG bits : {512ul, 1016ul, 2056ul, 4096ul}) {
        Pair p;
        EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(false, bits, {}), &p),
                  static_cast<CK_RV>(CKR_KEY_SIZE_RANGE))
            << bits;
    }
}

// A generation that fails anywhere (each command in turn refused, from the
// first on) removes nothing: the uncertified pair of another container stays
// until a new pair is on the token.
TEST_P(KeyGen, AGenerationThatFailsAnywhereRemovesNothing)
{
    const Bytes victim = Id("KEEP", 1);
    Pair v;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, victim), &v), OK);
    const std::string never = "1000000";
    bool made = false;
    int failed = 0;
    for (int skip = 0; skip < 80 && !made; ++skip) {
        SCOPED_TRACE("commands let through: " + std::to_string(skip));
        ASSERT_EQ(s_sim->Ctl({"fault", Serial(), "bad-status", "--skip", std::to_string(skip),
                              "--count", never}),
                  0);
        const Bytes id = Id("NEXT", skip);
        Pair p;
        const CK_RV rv = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, id), &p);
        ASSERT_EQ(s_sim->Ctl({"fault", Serial(), "bad-status", "--skip", never}), 0);
        if (rv == OK) {
            // Made; the removal after it may have met the fault and left the
            // old pair, never half of it.
            made = true;
            EXPECT_EQ(KeysWithId(id), 2u);
            EXPECT_NE(KeysWithId(victim), 1u);
            continue;
        }
        ++failed;
        EXPECT_EQ(KeysWithId(victim), 2u)
            << "a failed generation removed the pair; rv 0x" << std::hex << rv;
        // In doubt, the token may hold any part of the new pair.
        if (rv != CKR_DEVICE_REMOVED) {
            EXPECT_EQ(KeysWithId(id), 0u) << "rv 0x" << std::hex << rv;
        }
    }
    EXPECT_TRUE(made) << "the generation has only so many commands";
    EXPECT_GE(failed, 3) << "the generation, its read-back and the store's write";
    // Without a fault the next pair removes it.
    Pair last;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("LAST", 1)), &last),
              OK);
    EXPECT_EQ(KeysWithId(victim), 0u);
}

// Secret keys on the host: each mechanism's key type and length; a length
// the cipher cannot take is refused rather than filled short or long.
TEST_P(KeyGen, SecretKeysTakeOnlyTheirCiphersLengths)
{
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mech;
        CK_ULONG valueLen;  // kNone: none in the template
        CK_RV rv;
        CK_ULONG keyType;
        CK_ULONG length;
    };
    const CK_ULONG kNone = ~0ul;
    const bool ssf33 = First();  // the second family's token has no SSF33
    const Case cases[] = {
        {"DES default", CKM_DES_KEY_GEN, kNone, CKR_OK, CKK_DES, 8},
        {"DES 8", CKM_DES_KEY_GEN, 8, CKR_OK, CKK_DES, 8},
        {"DES 16", CKM_DES_KEY_GEN, 16, CKR_TEMPLATE_INCONSISTENT, 0, 0},
        {"3DES default", CKM_DES3_KEY_GEN, kNone, CKR_OK, CKK_DES3, 24},
        {"3DES 16", CKM_DES3_KEY_GEN, 16, CKR_TEMPLATE_INCONSISTENT, 0, 0},
        {"3DES 32", CKM_DES3_KEY_GEN, 32, CKR_TEMPLATE_INCONSISTENT, 0, 0},
        {"double DES", CKM_DES2_KEY_GEN, kNone, CKR_ATTRIBUTE_TYPE_INVALID, 0, 0},
        {"AES default", CKM_AES_KEY_GEN, kNone, CKR_OK, CKK_AES, 16},
        {"AES 24", CKM_AES_KEY_GEN, 24, CKR_OK, CKK_AES, 24},
        {"AES 32", CKM_AES_KEY_GEN, 32, CKR_OK, CKK_AES, 32},
        {"AES 20", CKM_AES_KEY_GEN, 20, CKR_TEMPLATE_INCONSISTENT, 0, 0},
        {"AES 64", CKM_AES_KEY_GEN, 64, CKR_TEMPLATE_INCONSISTENT, 0, 0},
        {"RC2 default", CKM_RC2_KEY_GEN, kNone, CKR_OK, CKK_RC2, 8},
        {"RC2 128", CKM_RC2_KEY_GEN, 128, CKR_OK, CKK_RC2, 128},
        {"RC2 129", CKM_RC2_KEY_GEN, 129, CKR_TEMPLATE_INCONSISTENT, 0, 0},
        {"RC4 256", CKM_RC4_KEY_GEN, 256, CKR_OK, CKK_RC4, 256},
        {"RC4 0", CKM_RC4_KEY_GEN, 0, CKR_TEMPLATE_INCONSISTENT, 0, 0},
        {"generic 1", CKM_GENERIC_SECRET_KEY_GEN, 1, CKR_OK, CKK_GENERIC_SECRET, 1},
        {"generic 1 MiB", CKM_GENERIC_SECRET_KEY_GEN, 1 << 20, CKR_TEMPLATE_INCONSISTENT, 0, 0},
        {"SCB2 default", CKM_SCB2_KEY_GEN, kNone, CKR_OK, CKK_SCB2, 16},
        {"SCB2 8", CKM_SCB2_KEY_GEN, 8, CKR_TEMPLATE_INCONSISTENT, 0, 0},
        {"SSF33 default", CKM_SSF33_KEY_GEN, kNone, ssf33 ? CKR_OK : CKR_MECHANISM_INVALID,
         CKK_SSF33, 16},
        {"SSF33 24", CKM_SSF33_KEY_GEN, 24,
         ssf33 ? CKR_TEMPLATE_INCONSISTENT : CKR_MECHANISM_INVALID, 0, 0},
        {"an RSA mechanism", CKM_RSA_PKCS_KEY_PAIR_GEN, kNone, CKR_MECHANISM_INVALID, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> values;
        for (int round = 0; round < 2; ++round) {
            Tmpl t;
            t.ULong(CKA_CLASS, CKO_SECRET_KEY).Bool(CKA_TOKEN, false);
            if (c.valueLen != kNone)
                t.ULong(CKA_VALUE_LEN, c.valueLen);
            CK_MECHANISM m = {c.mech, nullptr, 0};
            CK_OBJECT_HANDLE h = 0;
            ASSERT_EQ(_C_GenerateKey(rw, &m, t.Get(), t.Count(), &h), c.rv);
            if (c.rv != CKR_OK)
                break;
            EXPECT_EQ(ULongValue(h, CKA_KEY_TYPE), c.keyType);
            EXPECT_EQ(ULongValue(h, CKA_CLASS), static_cast<CK_ULONG>(CKO_SECRET_KEY));
            values.push_back(Value(h, CKA_VALUE));
            ASSERT_EQ(values.back().size(), c.length);
            // All the bytes are random: no run of eight zero bytes.
            const Bytes zeros(8, 0);
            EXPECT_EQ(
                std::search(values.back().begin(), values.back().end(), zeros.begin(), zeros.end()),
                values.back().end());
        }
        if (values.size() == 2 && c.length >= 8) {
            EXPECT_NE(values[0], values[1]) << "two keys alike";
        }
    }
}

// Secret keys: where they live and who may make them.
TEST_P(KeyGen, SecretKeysOnTheTokenAndTheirRefusals)
{
    CK_MECHANISM aes = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE h = 0;
    Tmpl token;
    token.ULong(CKA_CLASS, CKO_SECRET_KEY).Bool(CKA_TOKEN, true).Raw(CKA_LABEL, B("kg-aes"));
    ASSERT_EQ(_C_GenerateKey(rw, &aes, token.Get(), token.Count(), &h), OK);
    EXPECT_EQ(Value(h, CKA_TOKEN), Bytes{1});
    EXPECT_EQ(Find(rw, Tmpl().Raw(CKA_LABEL, B("kg-aes"))), Handles{h});

    CK_SESSION_HANDLE ro = 0;
    ASSERT_EQ(Open(false, &ro), OK);
    EXPECT_EQ(_C_GenerateKey(ro, &aes, token.Get(), token.Count(), &h),
              static_cast<CK_RV>(CKR_SESSION_READ_ONLY));
    Tmpl session;
    session.ULong(CKA_CLASS, CKO_SECRET_KEY).Bool(CKA_TOKEN, false);
    EXPECT_EQ(_C_GenerateKey(ro, &aes, session.Get(), session.Count(), &h), OK)
        << "a session key in a read-only session";
    EXPECT_EQ(_C_GenerateKey(rw, nullptr, session.Get(), session.Count(), &h),
              static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
    EXPECT_EQ(_C_GenerateKey(rw, &aes, session.Get(), session.Count(), nullptr),
              static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
    EXPECT_EQ(_C_GenerateKey(0x5EED, &aes, session.Get(), session.Count(), &h),
              static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));

    // Secret keys are private unless the template says otherwise.
    ASSERT_EQ(_C_Logout(rw), OK);
    EXPECT_EQ(_C_GenerateKey(rw, &aes, session.Get(), session.Count(), &h),
              static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));
    session.Bool(CKA_PRIVATE, false);
    EXPECT_EQ(_C_GenerateKey(rw, &aes, session.Get(), session.Count(), &h), OK);
    ASSERT_EQ(Login(rw), OK);
}

// A read-only session makes, generates and destroys session objects; only
// what would be on the token needs a read/write session.
TEST_P(KeyGen, ReadOnlySessionsWorkOnSessionObjectsOnly)
{
    CK_SESSION_HANDLE ro = 0;
    ASSERT_EQ(Open(false, &ro), OK);
    PairTemplates mixed = RsaTemplates(false, 1024, Id("RO", 3));
    mixed.prv.Bool(CKA_TOKEN, true);
    auto pair = [&](PairTemplates t) {
        Pair p;
        return GenerateIn(ro, CKM_RSA_PKCS_KEY_PAIR_GEN, t, &p);
    };
    auto secret = [&](bool token) {
        CK_MECHANISM aes = {CKM_AES_KEY_GEN, nullptr, 0};
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_SECRET_KEY).Bool(CKA_TOKEN, token).ULong(CKA_VALUE_LEN, 16);
        CK_OBJECT_HANDLE h = 0;
        return _C_GenerateKey(ro, &aes, t.Get(), t.Count(), &h);
    };
    auto data = [&](bool token, bool destroy) {
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, token).Raw(CKA_LABEL, B("ro-data"));
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = _C_CreateObject(destroy ? rw : ro, t.Get(), t.Count(), &h);
        if (rv == CKR_OK && destroy)
            rv = _C_DestroyObject(ro, h);
        if (rv != CKR_OK && destroy)
            _C_DestroyObject(rw, h);
        return rv;
    };
    struct Case {
        const char* name;
        std::function<CK_RV()> call;
        CK_RV rv;
    };
    const Case cases[] = {
        {"session RSA pair", [&] { return pair(RsaTemplates(false, 1024, Id("RO", 1))); }, CKR_OK},
        {"token RSA pair", [&] { return pair(RsaTemplates(true, 1024, Id("RO", 2))); },
         CKR_SESSION_READ_ONLY},
        {"pair with a token private key", [&] { return pair(mixed); }, CKR_SESSION_READ_ONLY},
        {"session secret key", [&] { return secret(false); }, CKR_OK},
        {"token secret key", [&] { return secret(true); }, CKR_SESSION_READ_ONLY},
        {"session data object made", [&] { return data(false, false); }, CKR_OK},
        {"token data object made", [&] { return data(true, false); }, CKR_SESSION_READ_ONLY},
        {"session data object destroyed", [&] { return data(false, true); }, CKR_OK},
        {"token data object destroyed", [&] { return data(true, true); }, CKR_SESSION_READ_ONLY},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.rv) << c.name;
    // Nothing reached the token.
    EXPECT_EQ(KeysWithId(Id("RO", 2)), 0u);
    EXPECT_EQ(KeysWithId(Id("RO", 3)), 0u);
    EXPECT_TRUE(Find(rw, Tmpl().Bool(CKA_TOKEN, true).Raw(CKA_LABEL, B("ro-data"))).empty());
}

// The token gone and back: its generated pairs and keys are read again from
// the store with their values and indexes, and still work.
TEST_P(KeyGen, GeneratedKeysSurviveTheTokenComingBack)
{
    Pair rsa, sm2;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("BACK", 1)), &rsa),
              OK);
    ASSERT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, Sm2Templates(true, Id("BACK", 2)), &sm2), OK);
    CK_MECHANISM des3 = {CKM_DES3_KEY_GEN, nullptr, 0};
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_SECRET_KEY).Bool(CKA_TOKEN, true).Raw(CKA_LABEL, B("kg-back"));
    CK_OBJECT_HANDLE secret = 0;
    ASSERT_EQ(_C_GenerateKey(rw, &des3, t.Get(), t.Count(), &secret), OK);
    CK_MECHANISM generic = {CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
    Tmpl g;
    g.ULong(CKA_CLASS, CKO_SECRET_KEY)
        .Bool(CKA_TOKEN, true)
        .Raw(CKA_LABEL, B("kg-generic"))
        .ULong(CKA_VALUE_LEN, 48);
    CK_OBJECT_HANDLE genericKey = 0;
    ASSERT_EQ(_C_GenerateKey(rw, &generic, g.Get(), g.Count(), &genericKey), OK);
    const Bytes genericValue = Value(genericKey, CKA_VALUE);
    ASSERT_EQ(genericValue.size(), 48u);

    // A pair whose public key goes: the token keeps the private half alone.
    Pair half;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("BACK", 4)), &half),
              OK);
    const Bytes halfN = Value(half.pub, CKA_MODULUS), halfE = Value(half.pub, CKA_PUBLIC_EXPONENT);
    ASSERT_EQ(_C_DestroyObject(rw, half.pub), OK);

    const Bytes n = Value(rsa.pub, CKA_MODULUS), e = Value(rsa.pub, CKA_PUBLIC_EXPONENT);
    const Bytes point = Value(sm2.pub, CKA_MODULUS);
    const Bytes key = Value(secret, CKA_VALUE);
    const CK_BYTE rsaIndex = KeyIndex(rsa.pub), sm2Index = KeyIndex(sm2.pub);

    const std::string serial = Serial();
    ASSERT_EQ(s_sim->Ctl({"unplug", serial}), 0);
    CK_TOKEN_INFO info;
    for (int i = 0; i < 500 && _C_GetTokenInfo(slot, &info) == CKR_OK; ++i)
        usleep(20000);
    ASSERT_NE(_C_GetTokenInfo(slot, &info), OK) << "the token did not go";
    ASSERT_EQ(s_sim->Ctl({"plug", "--family", GetParam(), "--serial", serial}), 0);
    ASSERT_NO_FATAL_FAILURE(Attach(serial));

    Handles pubs = Find(rw, Tmpl().ULong(CKA_CLASS, CKO_PUBLIC_KEY).Raw(CKA_ID, Id("BACK", 1)));
    Handles prvs = Find(rw, Tmpl().ULong(CKA_CLASS, CKO_PRIVATE_KEY).Raw(CKA_ID, Id("BACK", 1)));
    ASSERT_EQ(pubs.size(), 1u);
    ASSERT_EQ(prvs.size(), 1u);
    Pair back{pubs[0], prvs[0]};
    EXPECT_EQ(Value(back.pub, CKA_MODULUS), n);
    EXPECT_EQ(Value(back.prv, CKA_MODULUS), n);
    EXPECT_EQ(KeyIndex(back.pub), rsaIndex);
    EXPECT_EQ(KeyIndex(back.prv), rsaIndex);
    EXPECT_EQ(Value(back.prv, CKA_LOCAL), Bytes{1});
    ExpectPairIsWhole(back, n, e);

    Handles sm2Pubs = Find(rw, Tmpl().ULong(CKA_CLASS, CKO_PUBLIC_KEY).Raw(CKA_ID, Id("BACK", 2)));
    ASSERT_EQ(sm2Pubs.size(), 1u);
    EXPECT_EQ(Value(sm2Pubs[0], CKA_MODULUS), point);
    EXPECT_EQ(KeyIndex(sm2Pubs[0]), sm2Index);

    Handles secrets = Find(rw, Tmpl().Raw(CKA_LABEL, B("kg-back")));
    ASSERT_EQ(secrets.size(), 1u);
    EXPECT_EQ(Value(secrets[0], CKA_VALUE), key);
    Handles generics = Find(rw, Tmpl().Raw(CKA_LABEL, B("kg-generic")));
    ASSERT_EQ(generics.size(), 1u) << "a generic secret key comes back too";
    EXPECT_EQ(Value(generics[0], CKA_VALUE), genericValue);
    EXPECT_EQ(ULongValue(generics[0], CKA_KEY_TYPE), static_cast<CK_ULONG>(CKK_GENERIC_SECRET));

    // The private half alone is read back with its public values, and the
    // token's other objects with it.
    Handles alone = Find(rw, Tmpl().ULong(CKA_CLASS, CKO_PRIVATE_KEY).Raw(CKA_ID, Id("BACK", 4)));
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(Value(alone[0], CKA_MODULUS), halfN);
    EXPECT_EQ(Value(alone[0], CKA_PUBLIC_EXPONENT), halfE);
    EXPECT_TRUE(
        Find(rw, Tmpl().ULong(CKA_CLASS, CKO_PUBLIC_KEY).Raw(CKA_ID, Id("BACK", 4))).empty());
    ExpectPairIsWhole(Pair{0, alone[0]}, halfN, halfE);

    // The indexes in use stay in use.
    Pair next;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("BACK", 3)), &next),
              OK);
    EXPECT_NE(KeyIndex(next.pub), rsaIndex);
    EXPECT_NE(KeyIndex(next.pub), sm2Index);
}

// A token formatted with fewer than two key indexes has none to give; with
// two, exactly one.
TEST_P(KeyGen, TokensWithFewKeyIndexes)
{
    if (!First())
        GTEST_SKIP() << "the second family formats its own layout of eight pairs";
    for (CK_BYTE pairs : {0, 1, 2}) {
        SCOPED_TRACE(int(pairs));
        const std::string serial = NewSerial();
        ASSERT_EQ(s_sim->Ctl({"plug", "--family", "15", "--serial", serial}), 0);
        const CK_SLOT_ID own = WaitForSlot(serial);
        ASSERT_NE(own, 0u);
        AUX_INIT_PARAM p;
        memset(&p, 0, sizeof p);
        p.versionHigh = 1;
        p.versionLow = 1;
        p.label = "few";
        p.soPin = "87654321";
        p.userPin = "24681357";
        p.soPinMaxTries = 5;
        p.userPinMaxTries = 5;
        p.rsaKeyPairs = pairs;
        p.pubFileSize = 8000;
        p.prvFileSize = 6000;
        p.storeType = 0x20001;
        ASSERT_EQ(_E_LowLevelPKIInitToken(own, &p), OK);
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(_C_OpenSession(own, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
                  OK);
        ASSERT_EQ(LoginWith(h, "24681357"), OK);
        Pair made;
        const CK_RV first =
            GenerateIn(h, CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("FEW", 1)), &made);
        EXPECT_EQ(first, pairs == 2 ? OK : static_cast<CK_RV>(CKR_DEVICE_MEMORY));
        EXPECT_EQ(
            GenerateIn(h, CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTemplates(true, 1024, Id("FEW", 2)), &made),
            static_cast<CK_RV>(CKR_DEVICE_MEMORY));
        _C_CloseAllSessions(own);
        ASSERT_EQ(s_sim->Ctl({"unplug", serial}), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, KeyGen, ::testing::Values("15", "35"));

}  // namespace
