// The key registry against the pieces that cannot read it or keep their own
// tables: every key row's factory makes a class that carries the row's name,
// key type and block size; every mechanism row names a registered key type
// that runs its mode; the drivers' mechanism rows of each family show each
// mechanism where its row says; the log names it; and a token key of each
// type comes back from the store as its own class.
#include "key_registry.h"
#include "mechanism_rows.h"
#include "p11_names.h"
#include "store_test_util.h"
#include "zr_pkcs11_vendor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// The mechanism rows of one key type.
std::vector<const CipherMechanism*> MechanismsOf(CK_KEY_TYPE type)
{
    size_t n = 0;
    const CipherMechanism* rows = CipherMechanisms(&n);
    std::vector<const CipherMechanism*> out;
    for (size_t i = 0; i < n; ++i)
        if (rows[i].keyType == type)
            out.push_back(&rows[i]);
    return out;
}

TEST(KeyRegistry, EveryKeyRowMakesItsClass)
{
    size_t n = 0;
    const SymmetricKeyType* rows = SymmetricKeyTypes(&n);
    ASSERT_GT(n, 0u);
    std::set<CK_KEY_TYPE> types;
    std::set<CK_MECHANISM_TYPE> keyGens;
    std::set<std::string> names;
    for (size_t i = 0; i < n; ++i) {
        const SymmetricKeyType& row = rows[i];
        SCOPED_TRACE(row.objName);
        EXPECT_TRUE(types.insert(row.keyType).second) << "key type listed twice";
        EXPECT_TRUE(keyGens.insert(row.keyGen).second) << "key generation listed twice";
        EXPECT_TRUE(names.insert(row.objName).second) << "object name listed twice";
        EXPECT_EQ(FindKeyType(row.keyType), &row);
        EXPECT_EQ(FindKeyTypeByKeyGen(row.keyGen), &row);

        std::unique_ptr<CSecretKeyObj> key(row.make(0));
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->GetObjName(), row.objName);
        EXPECT_EQ(KeyTypeOfObject(key.get()), &row);
        ASSERT_EQ(key->LoadDefaultTemplate(), static_cast<CK_RV>(CKR_OK));
        const CP11ObjAttr* type = key->FindAttr(CKA_KEY_TYPE);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->ULONGValue(), row.keyType);
        const CP11ObjAttr* cls = key->FindAttr(CKA_CLASS);
        ASSERT_NE(cls, nullptr);
        EXPECT_EQ(cls->ULONGValue(), static_cast<CK_ULONG>(CKO_SECRET_KEY));

        // Generated lengths are ones the class takes.
        EXPECT_LE(row.genMinLen, row.genDefaultLen);
        EXPECT_LE(row.genDefaultLen, row.genMaxLen);
        EXPECT_TRUE(row.genLenOk(row.genDefaultLen));

        // The block size the session slices by is the class's own for each
        // of its mechanisms; a key without mechanisms has no cipher.
        const std::vector<const CipherMechanism*> mechs = MechanismsOf(row.keyType);
        EXPECT_EQ(mechs.empty(), row.blockSize == 0);
        for (const CipherMechanism* m : mechs) {
            CK_MECHANISM mech = {m->mechanism, nullptr, 0};
            CK_ULONG k = 0;
            EXPECT_EQ(key->GetBlockSize(&mech, &k), static_cast<CK_RV>(CKR_OK)) << m->mechanism;
            EXPECT_EQ(k, row.blockSize) << std::hex << m->mechanism;
        }
    }
    // The generic secret key and the eight cipher keys.
    EXPECT_EQ(n, 9u);
}

TEST(KeyRegistry, EveryMechanismRowIsConsistent)
{
    size_t n = 0;
    const CipherMechanism* rows = CipherMechanisms(&n);
    std::set<CK_MECHANISM_TYPE> seen;
    for (size_t i = 0; i < n; ++i) {
        const CipherMechanism& row = rows[i];
        SCOPED_TRACE(testing::Message() << std::hex << row.mechanism);
        EXPECT_TRUE(seen.insert(row.mechanism).second) << "listed twice";
        EXPECT_EQ(FindCipherMechanism(row.mechanism), &row);
        const SymmetricKeyType* type = FindKeyType(row.keyType);
        ASSERT_NE(type, nullptr) << "its key type has no row";
        // A padded stream makes no sense; an IV is read only by CBC.
        EXPECT_FALSE(row.padded && row.mode == CipherMode::kStream);
        if (row.mode == CipherMode::kCbc) {
            EXPECT_EQ(row.paramLen, row.ivOffset + type->blockSize);
        } else {
            EXPECT_EQ(row.ivOffset, 0u);
        }
        EXPECT_EQ(row.listing == MechanismListing::kNotListed, row.notListedWhy != nullptr);
        EXPECT_EQ(CipherKeyOf(nullptr, row), nullptr);
    }
    EXPECT_EQ(FindCipherMechanism(CKM_RSA_PKCS), nullptr);
    EXPECT_EQ(FindCipherMechanism(CKM_DES_OFB64), nullptr);
}

// Each class runs the modes its mechanisms use and refuses the others
// without touching the data.
TEST(KeyRegistry, CipherStepRefusesOtherModes)
{
    size_t n = 0;
    const SymmetricKeyType* rows = SymmetricKeyTypes(&n);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(rows[i].objName);
        std::set<CipherMode> modes;
        for (const CipherMechanism* m : MechanismsOf(rows[i].keyType))
            modes.insert(m->mode);
        std::unique_ptr<CSecretKeyObj> key(rows[i].make(0));
        for (CipherMode mode : {CipherMode::kEcb, CipherMode::kCbc, CipherMode::kStream}) {
            if (modes.count(mode))
                continue;
            CK_BYTE in[16] = {1}, out[16] = {0}, iv[16] = {0};
            EXPECT_EQ(key->CipherStep(mode, true, in, out, sizeof in, iv),
                      static_cast<CK_RV>(CKR_MECHANISM_INVALID))
                << static_cast<int>(mode);
            EXPECT_EQ(out[0], 0);
        }
    }
}

// The session finds a key's class by its name: a key of another type is no
// key of the mechanism.
TEST(KeyRegistry, CipherKeyOfMatchesTheKeyType)
{
    std::unique_ptr<CSecretKeyObj> aes(FindKeyType(CKK_AES)->make(0));
    std::unique_ptr<CSecretKeyObj> sm4(FindKeyType(CKK_SM4)->make(0));
    const CipherMechanism& aesCbc = *FindCipherMechanism(CKM_AES_CBC);
    EXPECT_EQ(CipherKeyOf(aes.get(), aesCbc), aes.get());
    EXPECT_EQ(CipherKeyOf(sm4.get(), aesCbc), nullptr);
    EXPECT_EQ(CipherKeyOf(aes.get(), *FindCipherMechanism(CKM_SM4_CBC)), nullptr);
}

// One family's mechanism table after its probes: the K5K family or the
// other, with the SSF33 and the SCB2 probe passing or refused.
struct FamilyCase {
    bool k5k;
    bool ssf33Probe;
    bool scb2Probe;
};

MechanismTable FamilyTable(const FamilyCase& c)
{
    MechanismTable table;
    if (c.k5k)
        InsertK5kBaseRows(table);
    else
        Insert7KAutoBaseRows(table);
    const CK_RV refused = CKR_FUNCTION_NOT_SUPPORTED;
    EXPECT_EQ(AddGuoMiRows(
                  table, [&] { return c.ssf33Probe ? CKR_OK : refused; },
                  [&] { return c.scb2Probe ? CKR_OK : refused; }),
              static_cast<CK_RV>(CKR_OK));
    return table;
}

bool ListedBy(MechanismListing where, const FamilyCase& c)
{
    switch (where) {
    case MechanismListing::kAllTokens:
        return true;
    case MechanismListing::kSsf33Probe:
        return c.ssf33Probe;
    case MechanismListing::kScb2Probe:  // the K5K family has them unprobed
        return c.scb2Probe || c.k5k;
    case MechanismListing::kScb2Family:
        return c.k5k;
    case MechanismListing::kNotListed:
        return false;
    }
    return false;
}

// The drivers' tables carry no row the registry does not place: each row is
// a registered key generation or cipher mechanism, or one of these.
const std::set<CK_MECHANISM_TYPE> kNotSymmetric = {
    CKM_RSA_PKCS_KEY_PAIR_GEN,
    CKM_RSA_PKCS,
    CKM_MD5_RSA_PKCS,
    CKM_SHA1_RSA_PKCS,
    CKM_SHA256_RSA_PKCS,
    CKM_SHA384_RSA_PKCS,
    CKM_SHA512_RSA_PKCS,
    CKM_MD2_RSA_PKCS,
    CKM_SHA224_RSA_PKCS,
    CKM_RSA_X_509,
    CKM_SM2_KEY_PAIR_GEN,
    CKM_SM2_KEY_PAIR_GEN_ALT,
    CKM_SM2_SM3_SIGN,
    CKM_MD2,
    CKM_MD5,
    CKM_SHA_1,
    CKM_SHA224,
    CKM_SHA256,
    CKM_SHA384,
    CKM_SHA512,
    CKM_SM3,
};

// PKCS#11 counts RC2, RC4 and generic secret key sizes in bits, the other
// symmetric keys in bytes.
CK_ULONG InfoUnit(CK_KEY_TYPE type)
{
    return type == CKK_RC2 || type == CKK_RC4 || type == CKK_GENERIC_SECRET ? 8 : 1;
}

TEST(KeyRegistry, EachFamilysMechanismRowsShowWhatTheRegistrySays)
{
    size_t nTypes = 0, nMechs = 0;
    const SymmetricKeyType* types = SymmetricKeyTypes(&nTypes);
    const CipherMechanism* mechs = CipherMechanisms(&nMechs);
    for (bool k5k : {false, true}) {
        for (int probes = 0; probes < 4; ++probes) {
            const FamilyCase c = {k5k, (probes & 1) != 0, (probes & 2) != 0};
            SCOPED_TRACE(testing::Message() << (k5k ? "K5K" : "7K") << " family, SSF33 probe "
                                            << c.ssf33Probe << ", SCB2 probe " << c.scb2Probe);
            const MechanismTable table = FamilyTable(c);
            for (size_t i = 0; i < nTypes; ++i) {
                const SymmetricKeyType& t = types[i];
                auto row = table.find(t.keyGen);
                EXPECT_EQ(row != table.end(), ListedBy(t.keyGenListing, c)) << t.objName;
                if (row != table.end()) {
                    // A secret key's generation generates, it makes no pair; its
                    // sizes are the lengths the generation takes.
                    EXPECT_EQ(row->second.flags & ~static_cast<CK_FLAGS>(CKF_HW),
                              static_cast<CK_FLAGS>(CKF_GENERATE))
                        << t.objName;
                    EXPECT_EQ(row->second.ulMinKeySize, t.genMinLen * InfoUnit(t.keyType))
                        << t.objName;
                    EXPECT_EQ(row->second.ulMaxKeySize, t.genMaxLen * InfoUnit(t.keyType))
                        << t.objName;
                }
                // A key only the token computes is made where its generation is listed:
                // its generation shows on some token, and not on every one.
                if (t.tokenCipher) {
                    EXPECT_NE(t.keyGenListing, MechanismListing::kAllTokens) << t.objName;
                    EXPECT_NE(t.keyGenListing, MechanismListing::kNotListed) << t.objName;
                }
            }
            for (size_t i = 0; i < nMechs; ++i) {
                const CipherMechanism& m = mechs[i];
                auto row = table.find(m.mechanism);
                EXPECT_EQ(row != table.end(), ListedBy(m.listing, c))
                    << std::hex << m.mechanism << " " << (m.notListedWhy ? m.notListedWhy : "");
                if (row != table.end()) {
                    // Ciphers, no wrapping (only RSA wraps); the key sizes
                    // of the key type.
                    EXPECT_EQ(row->second.flags & ~static_cast<CK_FLAGS>(CKF_HW),
                              static_cast<CK_FLAGS>(CKF_ENCRYPT | CKF_DECRYPT))
                        << std::hex << m.mechanism;
                    const SymmetricKeyType& t = *FindKeyType(m.keyType);
                    EXPECT_EQ(row->second.ulMinKeySize, t.genMinLen * InfoUnit(t.keyType))
                        << std::hex << m.mechanism;
                    EXPECT_EQ(row->second.ulMaxKeySize, t.genMaxLen * InfoUnit(t.keyType))
                        << std::hex << m.mechanism;
                }
            }
            for (const auto& row : table) {
                const bool placed = FindKeyTypeByKeyGen(row.first) != nullptr ||
                                    FindCipherMechanism(row.first) != nullptr ||
                                    kNotSymmetric.count(row.first) != 0;
                EXPECT_TRUE(placed)
                    << "a driver row the registry does not place: " << std::hex << row.first;
            }
        }
    }
}

// The log names every registered mechanism: a standard one by its own name,
// a vendor one by the vendor range (the name table holds the standard's names
// only).
TEST(KeyRegistry, TheLogNamesEveryMechanism)
{
    std::vector<std::pair<CK_MECHANISM_TYPE, std::string>> all;
    size_t n = 0;
    const SymmetricKeyType* types = SymmetricKeyTypes(&n);
    for (size_t i = 0; i < n; ++i)
        all.push_back({types[i].keyGen, "_KEY_GEN"});
    const CipherMechanism* mechs = CipherMechanisms(&n);
    for (size_t i = 0; i < n; ++i)
        all.push_back({mechs[i].mechanism, mechs[i].mode == CipherMode::kStream ? ""
                                           : mechs[i].mode == CipherMode::kCbc  ? "_CBC"
                                                                                : "_ECB"});
    for (const auto& m : all) {
        const std::string name = GetCKMName(m.first);
        SCOPED_TRACE(testing::Message() << std::hex << m.first << " " << name);
        if (m.first >= CKM_VENDOR_DEFINED) {
            EXPECT_EQ(name, "CKM_VENDOR_DEFINED");
            continue;
        }
        EXPECT_NE(name, "CKM_VENDOR_DEFINED");
        EXPECT_EQ(name.rfind("CKM_", 0), 0u);
        // The name is the mechanism's kind of step, not a neighbour's.
        EXPECT_NE(name.find(m.second), std::string::npos);
    }
}

// A token key of every registered type, written by one process, comes back
// in a fresh load as its own class with its type and value.
class KeyRegistryStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CShareMemory_Create(&mgr, storetest::SlotManagerBlockName().c_str(), 4096), 0);
        token.files[0xA002].resize(0x800);
        token.files[0xA003].resize(0x800);
        storetest::WriteTokenHeader(token.files[0xA001], 0x800, 0x800, 0);
    }
    void TearDown() override
    {
        zr_test::ResetSlotDoubles();
        mgr.Destroy();
    }

    CShareMemory mgr;
    storetest::InitToken token;
};

TEST_F(KeyRegistryStore, EveryKeyTypeComesBackAfterAFreshLoad)
{
    const CK_SLOT_ID slotId = 1;
    size_t n = 0;
    const SymmetricKeyType* types = SymmetricKeyTypes(&n);
    std::vector<std::pair<CK_OBJECT_HANDLE, storetest::Bytes>> made(n);
    {
        storetest::SlotView writer(token, slotId);
        ASSERT_EQ(writer.Load(), CKR_OK);
        for (size_t i = 0; i < n; ++i) {
            const SymmetricKeyType& t = types[i];
            SCOPED_TRACE(t.objName);
            storetest::Bytes value(t.genDefaultLen);
            for (size_t b = 0; b < value.size(); ++b)
                value[b] = static_cast<CK_BYTE>(0x11 * (i + 1) + b);
            CSecretKeyObj* key = storetest::TokenObject(t.make(slotId), i % 2 == 0);
            ASSERT_EQ(key->SetAttr(CKA_VALUE, value.data(), value.size()), CKR_OK);
            ASSERT_TRUE(writer.Listed(key));
            ASSERT_EQ(writer.store->AddObj(key), CKR_OK);
            made[i] = {key->GetHandle(), value};
        }
        writer.store->FreeMirrors();
    }

    storetest::SlotView reader(token, slotId);
    ASSERT_EQ(reader.Load(), CKR_OK);
    for (size_t i = 0; i < n; ++i) {
        const SymmetricKeyType& t = types[i];
        SCOPED_TRACE(t.objName);
        auto it = reader.Objects().find(made[i].first);
        ASSERT_NE(it, reader.Objects().end());
        EXPECT_EQ(KeyTypeOfObject(it->second), &t);
        EXPECT_NE(dynamic_cast<CSecretKeyObj*>(it->second), nullptr);
        const CP11ObjAttr* type = it->second->FindAttr(CKA_KEY_TYPE);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->ULONGValue(), t.keyType);
        const CP11ObjAttr* value = it->second->FindAttr(CKA_VALUE);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(storetest::Bytes(value->Value(), value->Value() + value->Length()),
                  made[i].second);
    }
}

}  // namespace
