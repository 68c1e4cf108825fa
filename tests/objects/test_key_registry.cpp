// The key registry against the classes it names: every key row's factory
// makes a class that carries the row's name, key type and block size, and
// every mechanism row names a registered key type that runs its mode.
#include "key_registry.h"
#include "zr_pkcs11_vendor.h"

#include <gtest/gtest.h>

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

}  // namespace
