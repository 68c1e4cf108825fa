// Certificate, container, data and mechanism objects: templates, container
// names against OpenSSL-made certificates (SHA-1 and key parts by OpenSSL),
// the container's value layout, a certificate's place beside its keys, and a
// certificate reloaded from its block.
#include "key_test_util.h"
#include "obj_cert.h"
#include "obj_container.h"
#include "obj_data.h"
#include "obj_mech.h"
#include "obj_rsaprvkey.h"

#include <openssl/ec.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

using namespace objtest;

namespace {

typedef std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> PKey;

// A certificate with the subject key, signed by the issuer key.
struct TestCert {
    // The whole certificate in DER, and its subject and issuer names in DER as they go into
    // CKA_SUBJECT and CKA_ISSUER.
    Bytes der, subject, issuer;
};

Bytes DerName(const X509_NAME* name)
{
    unsigned char* p = nullptr;
    // With a null output pointer OpenSSL allocates the buffer, freed below; a failed encoding
    // gives an empty name.
    int len = i2d_X509_NAME(name, &p);
    Bytes out(p, p + (len > 0 ? len : 0));
    OPENSSL_free(p);
    return out;
}

// With criticalOid, the certificate carries a critical extension of that
// private type, which no reader knows.
TestCert MakeCert(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, const char* subjectCn,
                  const char* issuerCn, const char* criticalOid = nullptr)
{
    std::unique_ptr<X509, void (*)(X509*)> x(X509_new(), X509_free);
    // Version 3 and serial 7; valid from now for 3600 seconds.
    X509_set_version(x.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subjectCn), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(issuerCn), -1, -1, 0);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_set_pubkey(x.get(), subjectKey);
    if (criticalOid != nullptr) {
        // The 1 takes the OID only in dotted numeric form.
        std::unique_ptr<ASN1_OBJECT, void (*)(ASN1_OBJECT*)> oid(OBJ_txt2obj(criticalOid, 1),
                                                                 ASN1_OBJECT_free);
        std::unique_ptr<ASN1_OCTET_STRING, void (*)(ASN1_OCTET_STRING*)> data(
            ASN1_OCTET_STRING_new(), ASN1_OCTET_STRING_free);
        // The extension's value is an encoded ASN.1 NULL.
        const unsigned char kNull[] = {0x05, 0x00};
        EXPECT_EQ(ASN1_OCTET_STRING_set(data.get(), kNull, sizeof kNull), 1);
        // The third argument marks the extension critical.
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, data.get());
        EXPECT_NE(ext, nullptr);
        EXPECT_EQ(X509_add_ext(x.get(), ext, -1), 1);
        // X509_add_ext adds a copy, so the local extension is freed here.
        X509_EXTENSION_free(ext);
    }
    // Signed with SHA-256 by the issuer's key, which can differ from the subject's, as with the
    // SM2 certificate below.
    EXPECT_GT(X509_sign(x.get(), issuerKey, EVP_sha256()), 0);
    TestCert c;
    unsigned char* p = nullptr;
    int len = i2d_X509(x.get(), &p);
    c.der.assign(p, p + len);
    OPENSSL_free(p);
    c.subject = DerName(X509_get_subject_name(x.get()));
    c.issuer = DerName(X509_get_issuer_name(x.get()));
    return c;
}

// The oracle of a derived name: upper-case hex SHA-1 of the key bytes and a NUL.
Bytes NameOf(const Bytes& keyBytes)
{
    // A 20-byte digest becomes 40 hex characters and a NUL: 41 bytes.
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(keyBytes.data(), keyBytes.size(), md);
    Bytes name;
    char two[3];
    for (unsigned char b : md) {
        std::snprintf(two, sizeof two, "%02X", b);
        name.push_back(static_cast<CK_BYTE>(two[0]));
        name.push_back(static_cast<CK_BYTE>(two[1]));
    }
    name.push_back(0);
    return name;
}

Bytes BnParam(EVP_PKEY* key, const char* param)
{
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, param, &bn), 1);
    // The minimal big-endian bytes, with no leading zero.
    Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    BN_free(bn);
    return b;
}

Bytes EncodedPoint(EVP_PKEY* key)
{
    // Large enough for the 65-byte uncompressed SM2 point.
    unsigned char buf[128];
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf,
                                              sizeof buf, &len),
              1);
    return Bytes(buf, buf + len);
}

class CertTest : public KeySlotTest {
protected:
    static void SetUpTestSuite()
    {
        // A 1024-bit RSA key and an EC key on the SM2 curve, made once per suite.
        s_rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
        s_sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "SM2");
        ASSERT_NE(s_rsa, nullptr);
        ASSERT_NE(s_sm2, nullptr);
        // A self-signed RSA certificate, an SM2 certificate signed by the RSA key, and the RSA key
        // again with an unknown critical extension.
        s_rsaCert = new TestCert(MakeCert(s_rsa, s_rsa, "Holder One", "Bank Root CA"));
        s_sm2Cert = new TestCert(MakeCert(s_sm2, s_rsa, "Holder Two", "Bank Root CA"));
        s_oddRsaCert = new TestCert(
            MakeCert(s_rsa, s_rsa, "Holder Three", "Bank Root CA", "1.3.6.1.4.1.99999.1"));
    }
    static void TearDownTestSuite()
    {
        EVP_PKEY_free(s_rsa);
        EVP_PKEY_free(s_sm2);
        delete s_rsaCert;
        delete s_sm2Cert;
        delete s_oddRsaCert;
    }

    // A certificate created as the engine creates it, with a name of the given bytes.
    std::unique_ptr<CP11Obj_Cert> NewCert(const TestCert& c, const Bytes& name,
                                          CK_RV expect = CKR_OK, CK_SLOT_ID slotId = 1)
    {
        // slotId lets a test name a slot that does not exist.
        std::unique_ptr<CP11Obj_Cert> cert(new CP11Obj_Cert(slotId));
        EXPECT_EQ(cert->LoadDefaultTemplate(), CKR_OK);
        // The const_casts are only for CK_ATTRIBUTE's pointer type.
        CK_ATTRIBUTE tmpl[] = {
            {CKA_VALUE, const_cast<CK_BYTE*>(c.der.data()), c.der.size()},
            {CKA_SUBJECT, const_cast<CK_BYTE*>(c.subject.data()), c.subject.size()},
            {CKA_ISSUER, const_cast<CK_BYTE*>(c.issuer.data()), c.issuer.size()},
            {CKA_CONTAINER_NAME, const_cast<CK_BYTE*>(name.data()), name.size()},
        };
        // The expected code lets callers test failing creations.
        EXPECT_EQ(cert->CreateModify(tmpl, 4), expect);
        return cert;
    }

    static EVP_PKEY* s_rsa;
    static EVP_PKEY* s_sm2;
    static TestCert* s_rsaCert;
    static TestCert* s_sm2Cert;
    static TestCert* s_oddRsaCert;
};

EVP_PKEY* CertTest::s_rsa = nullptr;
EVP_PKEY* CertTest::s_sm2 = nullptr;
TestCert* CertTest::s_rsaCert = nullptr;
TestCert* CertTest::s_sm2Cert = nullptr;
TestCert* CertTest::s_oddRsaCert = nullptr;

TEST_F(CertTest, TemplatesAndNames)
{
    Exposed<CP11Obj_Cert> cert(1);
    Exposed<CP11Obj_Container> ctn(1);
    Exposed<CP11Obj_Data> data(1);
    Exposed<CP11Obj_Mech> mech(1);
    struct {
        CP11ObjBase* obj;
        size_t stored;
        const char* name;
        Bytes cls, token, priv;
    } cases[] = {
        {&cert, 13, "Certificate Object", Ulong8(CKO_CERTIFICATE), {0}, {0}},
        {&ctn, 5, "Container Object", Ulong8(CKO_CONTAINER), {1}, {0}},
        {&data, 11, "Data Object", Ulong8(CKO_DATA), {0}, {0}},
        {&mech, 1, "Mech Object", {}, {}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.obj->LoadDefaultTemplate(), CKR_OK);
        EXPECT_EQ(c.obj->GetObjName(), c.name);
        EXPECT_EQ(ValueOf(*c.obj, CKA_CLASS), c.cls);
        EXPECT_EQ(ValueOf(*c.obj, CKA_TOKEN), c.token);
        EXPECT_EQ(ValueOf(*c.obj, CKA_PRIVATE), c.priv);
    }
    EXPECT_EQ(cert.StoredCount(), 13u);
    EXPECT_EQ(ctn.StoredCount(), 5u);
    EXPECT_EQ(data.StoredCount(), 11u);
    EXPECT_EQ(mech.StoredCount(), 1u);
    EXPECT_EQ(ValueOf(cert, CKA_CERTIFICATE_TYPE), Ulong8(CKC_X_509));
    EXPECT_EQ(ValueOf(cert, CKA_TRUSTED), Bytes{CK_TRUE});
    // Never stored: the category (unspecified) and the check value.
    EXPECT_EQ(ValueOf(cert, CKA_CERTIFICATE_CATEGORY), Ulong8(0));
    EXPECT_NE(cert.FindAttr(CKA_CHECK_VALUE), nullptr);
    EXPECT_NE(mech.FindAttr(CKA_MECHANISM_TYPE), nullptr);

    // The file rights are data attributes only; a mechanism object has no class.
    CK_ULONG rights = 0x11;
    CK_ATTRIBUTE fileRights[] = {{CKA_FILE_READ_RIGHTS, &rights, 4},
                                 {CKA_FILE_WRITE_RIGHTS, &rights, 4}};
    EXPECT_EQ(data.ModifyObject(fileRights, 2), CKR_OK);
    EXPECT_EQ(ValueOf(data, CKA_FILE_WRITE_RIGHTS), (Bytes{0x11, 0, 0, 0}));
    // A certificate rejects the first file right.
    EXPECT_EQ(cert.ModifyObject(fileRights, 1), CKR_TEMPLATE_INCONSISTENT);
    CK_OBJECT_CLASS mechClass = CKO_MECHANISM;
    CK_MECHANISM_TYPE type = CKM_SHA_1;
    CK_ATTRIBUTE mechTmpl[] = {{CKA_MECHANISM_TYPE, &type, sizeof type},
                               {CKA_CLASS, &mechClass, sizeof mechClass}};
    // The mechanism type alone is accepted; adding CKA_CLASS is refused.
    EXPECT_EQ(mech.ModifyObject(mechTmpl, 1), CKR_OK);
    EXPECT_EQ(mech.ModifyObject(mechTmpl, 2), CKR_TEMPLATE_INCONSISTENT);
}

TEST_F(CertTest, CreateModifyDerivesTheContainerName)
{
    // RSA: SHA-1 of the modulus bytes; the template's subject and issuer stay as given.
    auto rsa = NewCert(*s_rsaCert, {0});
    Bytes expect = NameOf(BnParam(s_rsa, OSSL_PKEY_PARAM_RSA_N));
    EXPECT_EQ(ValueOf(*rsa, CKA_CONTAINER_NAME), expect);
    EXPECT_EQ(ValueOf(*rsa, CKA_SUBJECT), s_rsaCert->subject);
    EXPECT_EQ(ValueOf(*rsa, CKA_ISSUER), s_rsaCert->issuer);
    // With a null value pointer only the length is returned: 41.
    CK_ATTRIBUTE get = {CKA_CONTAINER_NAME, nullptr, 0};
    ASSERT_EQ(rsa->GetAttrVal(&get, 1), CKR_OK);
    EXPECT_EQ(get.ulValueLen, 41u);

    CP11Obj_Container ctn(1);
    ASSERT_EQ(ctn.LoadDefaultTemplate(), CKR_OK);
    ASSERT_EQ(Set(ctn, CKA_CONTAINER_NAME, expect), CKR_OK);
    // GetContainerName drops the trailing NUL.
    EXPECT_EQ(ctn.GetContainerName(), std::string(expect.begin(), expect.end() - 1));

    // SM2 (a key of the SM2 curve): SHA-1 of the 65-byte point.
    auto sm2 = NewCert(*s_sm2Cert, {});
    Bytes point = EncodedPoint(s_sm2);
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(ValueOf(*sm2, CKA_CONTAINER_NAME), NameOf(point));

    // A certificate with an extension no reader knows is named alike.
    EXPECT_EQ(ValueOf(*NewCert(*s_oddRsaCert, {0}), CKA_CONTAINER_NAME), expect);

    // A name of two bytes or more is the caller's.
    auto kept = NewCert(*s_rsaCert, {'A', 0});
    // Two bytes, 'A' and NUL, are kept as given.
    EXPECT_EQ(ValueOf(*kept, CKA_CONTAINER_NAME), (Bytes{'A', 0}));

    // Failures.
    TestCert broken = *s_rsaCert;
    // Half a certificate is an invalid value, no value at all is an incomplete template, and slot
    // 9 does not exist.
    broken.der.resize(broken.der.size() / 2);
    NewCert(broken, {}, CKR_ATTRIBUTE_VALUE_INVALID);
    TestCert empty;
    NewCert(empty, {}, CKR_TEMPLATE_INCOMPLETE);
    NewCert(*s_rsaCert, {}, CKR_DEVICE_REMOVED, 9);  // no slot 9
}

TEST_F(CertTest, BuildContainerByMode)
{
    Bytes rsaName = NameOf(BnParam(s_rsa, OSSL_PKEY_PARAM_RSA_N));
    struct {
        const TestCert* cert;
        Bytes id;
        CK_ULONG mode;
        CK_RV rv;
        Bytes name;
    } cases[] = {
        {s_rsaCert, {}, 0, CKR_OK, rsaName},
        {s_rsaCert, {'1', '2', '3', '4'}, 1, CKR_OK, {'1', '2', '3', '4', 0}},
        {s_rsaCert, {0x01, 0x00, 0xFF}, 1, CKR_OK, {'0', '1', '0', '0', 'F', 'F', 0}},
        {s_rsaCert, {}, 1, CKR_OK, rsaName},  // an empty identifier: as mode 0
        {s_sm2Cert, {}, 0, CKR_TEMPLATE_INCONSISTENT, {}},
        // Named from its modulus as its creation names it, whatever else it carries.
        {s_oddRsaCert, {}, 0, CKR_OK, rsaName},
        {s_rsaCert, {}, 2, CKR_FUNCTION_FAILED, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.mode);
        CP11Obj_Cert cert(1);
        ASSERT_EQ(cert.LoadDefaultTemplate(), CKR_OK);
        ASSERT_EQ(Set(cert, CKA_VALUE, c.cert->der), CKR_OK);
        ASSERT_EQ(Set(cert, CKA_ID, c.id), CKR_OK);
        EXPECT_EQ(cert.BuildContainer(c.mode), c.rv);
        EXPECT_EQ(ValueOf(cert, CKA_CONTAINER_NAME), c.name);
    }
    // Any stored name stands, even one byte.
    CP11Obj_Cert named(1);
    ASSERT_EQ(named.LoadDefaultTemplate(), CKR_OK);
    // One stored byte stands for BuildContainer, though at creation a lone NUL was replaced.
    ASSERT_EQ(Set(named, CKA_CONTAINER_NAME, {'x'}), CKR_OK);
    EXPECT_EQ(named.BuildContainer(0), CKR_OK);
    EXPECT_EQ(ValueOf(named, CKA_CONTAINER_NAME), Bytes{'x'});
}

TEST_F(CertTest, PlaceBesideItsKeysInTheSlot)
{
    auto cert = NewCert(*s_rsaCert, {});
    Bytes modulus = BnParam(s_rsa, OSSL_PKEY_PARAM_RSA_N);
    Bytes name = ValueOf(*cert, CKA_CONTAINER_NAME);
    // No keys in the slot: 0.
    EXPECT_EQ(cert->HasKeyInContainer(), 0u);

    // CKA_DECRYPT on a private key or CKA_ENCRYPT on a public key marks an exchange key.
    auto key = [&](bool priv, bool exchange, const Bytes& keyName) {
        std::unique_ptr<CP11AsymKeyObj> k(
            priv ? static_cast<CP11AsymKeyObj*>(new CP11Obj_RSAPrvKey(1, 0xFF))
                 : new CP11Obj_RSAPubKey(1, 0xFF));
        EXPECT_EQ(k->LoadDefaultTemplate(), CKR_OK);
        EXPECT_EQ(Set(*k, CKA_MODULUS, modulus), CKR_OK);
        EXPECT_EQ(Set(*k, CKA_CONTAINER_NAME, keyName), CKR_OK);
        EXPECT_EQ(SetBool(*k, priv ? CKA_DECRYPT : CKA_ENCRYPT, exchange), CKR_OK);
        return k;
    };
    // A key under another container name is not the certificate's.
    Bytes other = name;
    // Changing the first character makes sure the names differ.
    other[0] = other[0] == 'A' ? 'B' : 'A';
    auto stranger = key(false, true, other);
    // The certificate searches the slot's objects, keyed by handle, for keys under its own
    // container name.
    State().objects[2] = stranger.get();
    EXPECT_EQ(cert->HasKeyInContainer(), 0u);
    EXPECT_FALSE(cert->HasKeyPair());

    auto signPub = key(false, false, name);
    State().objects[3] = signPub.get();
    // A signing public key alone gives 6, and no pair.
    EXPECT_EQ(cert->HasKeyInContainer(), 6u);
    EXPECT_FALSE(cert->HasKeyPair());

    // Only the exchange keys remain: 3, and a pair.
    State().objects.erase(3);
    auto exchPrv = key(true, true, name);
    auto exchPub = key(false, true, name);
    State().objects[4] = exchPrv.get();
    State().objects[5] = exchPub.get();
    EXPECT_EQ(cert->HasKeyInContainer(), 3u);
    EXPECT_TRUE(cert->HasKeyPair());
}

TEST_F(CertTest, ContainerValueLayout)
{
    CP11Obj_Container bare(1);  // no template: no value at all
    // With no template at all there is no CKA_VALUE to change.
    EXPECT_EQ(bare.SetCtnObjID(1, 5), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(bare.GetContainerName(), "");

    CP11Obj_Container ctn(1);
    ASSERT_EQ(ctn.LoadDefaultTemplate(), CKR_OK);
    // Before CKA_VALUE holds 24 bytes, places cannot be set.
    EXPECT_EQ(ctn.SetCtnObjID(1, 5), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(ctn.GetCtnObjID(1), 0u);
    // 24 bytes: six 4-byte handle places.
    ASSERT_EQ(Set(ctn, CKA_VALUE, Bytes(24, 0)), CKR_OK);
    EXPECT_FALSE(ctn.HasObjects());

    // One handle in two places; the index search returns the earlier place.
    ASSERT_EQ(ctn.SetCtnObjID(RSA_EXCH_PRVKEY_INCTN, 0x1008001), CKR_OK);
    ASSERT_EQ(ctn.SetCtnObjID(RSA_SIGN_PRVKEY_INCTN, 0x1008001), CKR_OK);
    ASSERT_EQ(ctn.SetCtnObjID(RSA_SIGN_CERT_INCTN, 0x12), CKR_OK);
    EXPECT_TRUE(ctn.HasObjects());
    EXPECT_EQ(ctn.GetCtnObjIndex(0x1008001), RSA_EXCH_PRVKEY_INCTN);
    EXPECT_EQ(ctn.GetCtnObjIndex(0x12), RSA_SIGN_CERT_INCTN);
    EXPECT_EQ(ctn.GetCtnObjIndex(0x99), RSA_INVALID_OBJ_INDEX_INCTN);
    EXPECT_EQ(ctn.GetCtnObjID(RSA_SIGN_PRVKEY_INCTN), 0x1008001u);
    // Handles are stored little-endian: 0x01008001 as 01 80 00 01 at offsets 4 and 16, and 0x12 at
    // offset 20.
    Bytes expect(24, 0);
    expect[4] = expect[16] = 0x01;
    expect[5] = expect[17] = 0x80;
    expect[6] = expect[18] = 0x00;
    expect[7] = expect[19] = 0x01;
    expect[20] = 0x12;
    EXPECT_EQ(ValueOf(ctn, CKA_VALUE), expect);
    CK_BYTE out[24];
    CK_ULONG len = 0;
    ASSERT_TRUE(ctn.GetCtnValue(out, &len));
    EXPECT_EQ(Bytes(out, out + len), expect);

    // Indexes outside 1 to 6 name no place.
    EXPECT_EQ(ctn.SetCtnObjID(0, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(ctn.SetCtnObjID(7, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(ctn.GetCtnObjID(7), 0u);
    EXPECT_EQ(ValueOf(ctn, CKA_VALUE), expect);

    // The listed objects through the slot.
    CP11Obj_Data listed(1);
    // GetCtnObj looks the handle up among the slot's objects; an empty place and a handle missing
    // from the slot both give null.
    State().objects[0x12] = &listed;
    EXPECT_EQ(ctn.GetCtnObj(RSA_SIGN_CERT_INCTN), &listed);
    EXPECT_EQ(ctn.GetCtnObj(RSA_EXCH_PUBKEY_INCTN), nullptr);
    EXPECT_EQ(ctn.GetCtnObj(RSA_SIGN_PRVKEY_INCTN), nullptr);

    // Emptying every place leaves no objects.
    for (CK_BYTE i = 1; i <= 6; ++i)
        ASSERT_EQ(ctn.SetCtnObjID(i, 0), CKR_OK);
    EXPECT_FALSE(ctn.HasObjects());

    // Names: up to the NUL, none for one byte.
    ASSERT_EQ(Set(ctn, CKA_CONTAINER_NAME, {'A', 'B', 0, 'C'}), CKR_OK);
    EXPECT_EQ(ctn.GetContainerName(), "AB");
    ASSERT_EQ(Set(ctn, CKA_CONTAINER_NAME, {'A', 'B'}), CKR_OK);
    EXPECT_EQ(ctn.GetContainerName(), "AB");
    ASSERT_EQ(Set(ctn, CKA_CONTAINER_NAME, {'A'}), CKR_OK);
    EXPECT_EQ(ctn.GetContainerName(), "");
}

TEST_F(CertTest, ReloadedCertificateTakesItsContainersView)
{
    auto cert = NewCert(*s_rsaCert, {'O', 'W', 'N', 0});
    ASSERT_EQ(SetBool(*cert, CKA_TOKEN, true), CKR_OK);
    ASSERT_EQ(SetBool(*cert, CKA_TRUSTED, false), CKR_OK);
    ASSERT_EQ(cert->SetObjId(0x30), CKR_OK);

    // Its own serialiser leaves trust and name out; the store's keeps them.
    CK_BYTE* p = nullptr;
    CK_ULONG size = 0;
    CK_ATTRIBUTE attr;
    // With no mode the block leaves out trust and name; with mode 0 the name is kept.
    ASSERT_TRUE(cert->GetObjBlock(&p, &size));
    EXPECT_FALSE(obj_GetAttr(p, size, CKA_TRUSTED, &attr));
    EXPECT_FALSE(obj_GetAttr(p, size, CKA_CONTAINER_NAME, &attr));
    EXPECT_TRUE(obj_GetAttr(p, size, CKA_VALUE, &attr));
    ASSERT_TRUE(cert->GetObjBlock(&p, &size, 0));
    EXPECT_TRUE(obj_GetAttr(p, size, CKA_CONTAINER_NAME, &attr));
    Bytes block(p, p + size);

    auto reload = [&](const Bytes& b) {
        std::unique_ptr<CP11Obj_Cert> c(new CP11Obj_Cert(1));
        EXPECT_EQ(c->LoadDefaultTemplate(), CKR_OK);
        EXPECT_EQ(c->LoadUpdateObject(true, b.data(), b.size()), CKR_OK);
        return c;
    };
    // No container lists it: the block's values stand.
    auto alone = reload(block);
    // The handle comes from the block's id, 0x30.
    EXPECT_EQ(alone->GetHandle(), 0x30u);
    EXPECT_EQ(ValueOf(*alone, CKA_TRUSTED), Bytes{CK_FALSE});
    EXPECT_EQ(ValueOf(*alone, CKA_CONTAINER_NAME), (Bytes{'O', 'W', 'N', 0}));

    CP11Obj_Container ctn(1);
    ASSERT_EQ(ctn.LoadDefaultTemplate(), CKR_OK);
    ASSERT_EQ(Set(ctn, CKA_VALUE, Bytes(24, 0)), CKR_OK);
    // The container lists 0x30 in the signing certificate's place; it sits at handle 0x40 in the
    // slot.
    ASSERT_EQ(ctn.SetCtnObjID(RSA_SIGN_CERT_INCTN, 0x30), CKR_OK);
    ASSERT_EQ(Set(ctn, CKA_CONTAINER_NAME, {'C', 'T', 'N', '1', 0}), CKR_OK);
    State().objects[0x40] = &ctn;
    auto listed = reload(block);
    // The listed certificate is trusted and takes the container's name in place of its own.
    EXPECT_EQ(ValueOf(*listed, CKA_TRUSTED), Bytes{CK_TRUE});
    EXPECT_EQ(ValueOf(*listed, CKA_CONTAINER_NAME), (Bytes{'C', 'T', 'N', '1', 0}));

    // A block whose id the base refuses (0xFFFF) is no error; the certificate
    // gets no handle and so nothing from the container.
    Bytes badId = block;
    // The first two bytes hold the object id.
    badId[0] = badId[1] = 0xFF;
    auto refused = reload(badId);
    EXPECT_EQ(refused->GetHandle(), 0u);
    EXPECT_EQ(ValueOf(*refused, CKA_TRUSTED), Bytes{CK_FALSE});
    EXPECT_EQ(ValueOf(*refused, CKA_CONTAINER_NAME), (Bytes{'O', 'W', 'N', 0}));

    // The slot is gone.
    CP11Obj_Cert orphan(9);
    ASSERT_EQ(orphan.LoadDefaultTemplate(), CKR_OK);
    // A certificate of slot 9 finds no slot on load.
    EXPECT_EQ(orphan.LoadUpdateObject(true, block.data(), block.size()), CKR_DEVICE_REMOVED);
}

}  // namespace
