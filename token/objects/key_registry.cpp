/*
 * Describes each symmetric key type and each symmetric cipher mechanism as constant table rows,
 * and answers lookups on them. The lookups scan linearly and return the first row that matches. An
 * object's row is found by comparing its object name with each row's objName. CipherKeyOf joins
 * the two tables: it accepts a key object for a mechanism only when the key's class row has the
 * mechanism's key type and the object really is a CSecretKeyObj.
 */
#include "key_registry.h"

#include "obj_3des.h"
#include "obj_aes.h"
#include "obj_des.h"
#include "obj_generalKey.h"
#include "obj_rc2.h"
#include "obj_rc4.h"
#include "obj_scb2.h"
#include "obj_sm4.h"
#include "obj_ssf33.h"
#include "zr_pkcs11_vendor.h"

namespace {

// One instantiation per key class fills each row's factory pointer; the object comes from plain
// new, so the caller owns it and must delete it.
template <typename Key>
CSecretKeyObj* Make(CK_SLOT_ID slotId)
{
    return new Key(slotId);
}

// Accepts every length.
bool AnyLength(CK_ULONG) { return true; }
// Only the three AES key sizes pass: a request for 20 bytes lies inside the row's 16 to 32 range
// but is refused here.
bool AesLength(CK_ULONG len) { return len == 16 || len == 24 || len == 32; }

using L = MechanismListing;

// clang-format off
const SymmetricKeyType kKeyTypes[] = {
    // key type            object name              factory                 key generation              default min max  lengths    block token  key-gen listing   SKF
    {CKK_GENERIC_SECRET, "General Secret Object", Make<CGenericSKObj>, CKM_GENERIC_SECRET_KEY_GEN,   8,  1, 256, AnyLength, 0,  false, L::kAllTokens,  0},
    {CKK_RC2,            "RC2 Object",            Make<CRC2KeyObj>,    CKM_RC2_KEY_GEN,              8,  1, 128, AnyLength, 8,  false, L::kAllTokens,  0},
    {CKK_RC4,            "RC4 Object",            Make<CRC4KeyObj>,    CKM_RC4_KEY_GEN,              8,  1, 256, AnyLength, 1,  false, L::kAllTokens,  0},
    {CKK_DES,            "DES Object",            Make<CDESKeyObj>,    CKM_DES_KEY_GEN,              8,  8,   8, AnyLength, 8,  false, L::kAllTokens,  0},
    {CKK_DES3,           "3DES Object",           Make<C3DESKeyObj>,   CKM_DES3_KEY_GEN,            24, 24,  24, AnyLength, 8,  false, L::kAllTokens,  0},
    {CKK_AES,            "AES Object",            Make<CAESKeyObj>,    CKM_AES_KEY_GEN,             16, 16,  32, AesLength, 16, false, L::kAllTokens,  0},
    {CKK_SSF33,          "SSF33 Obj",             Make<CSSF33KeyObj>,  CKM_SSF33_KEY_GEN,           16, 16,  16, AnyLength, 16, true,  L::kSsf33Probe, 0x200},
    {CKK_SCB2,           "SCB2 Obj",              Make<CSCB2KeyObj>,   CKM_SCB2_KEY_GEN,            16, 16,  16, AnyLength, 16, true,  L::kScb2Probe,  0x100},
    // SM4 runs on the host: the SKF device authentication needs it on every token.
    {CKK_SM4,            "SM4 Obj",               Make<CSM4KeyObj>,    CKM_SM4_KEY_GEN,             16, 16,  16, AnyLength, 16, false, L::kAllTokens,  0x400},
};

// The RC2 CBC parameter is a CK_ULONG of effective bits followed by an 8-byte IV, so the IV starts
// at sizeof(CK_ULONG): with an 8-byte CK_ULONG the parameter is 16 bytes and the IV sits at offset
// 8.
const CK_ULONG kRc2Param = sizeof(CK_ULONG) + 8;  // effective bits, then the IV

// ECB and stream rows have paramLen 0, so their parameter is not checked. CBC rows need exactly
// one IV of the cipher's block size (8 for DES and 3DES, 16 for AES, SSF33, SCB2 and SM4), or the
// RC2 layout above. No row sets notListedWhy.
const CipherMechanism kMechanisms[] = {
    // mechanism         key type   mode              padded param      IV offset         listing
    {CKM_RC2_ECB,       CKK_RC2,   CipherMode::kEcb,    false, 0,         0,                L::kAllTokens,  nullptr},
    {CKM_RC2_CBC,       CKK_RC2,   CipherMode::kCbc,    false, kRc2Param, sizeof(CK_ULONG), L::kAllTokens,  nullptr},
    {CKM_RC2_CBC_PAD,   CKK_RC2,   CipherMode::kCbc,    true,  kRc2Param, sizeof(CK_ULONG), L::kAllTokens,  nullptr},
    {CKM_RC4,           CKK_RC4,   CipherMode::kStream, false, 0,         0,                L::kAllTokens,  nullptr},
    {CKM_DES_ECB,       CKK_DES,   CipherMode::kEcb,    false, 0,         0,                L::kAllTokens,  nullptr},
    {CKM_DES_CBC,       CKK_DES,   CipherMode::kCbc,    false, 8,         0,                L::kAllTokens,  nullptr},
    {CKM_DES_CBC_PAD,   CKK_DES,   CipherMode::kCbc,    true,  8,         0,                L::kAllTokens,  nullptr},
    {CKM_DES3_ECB,      CKK_DES3,  CipherMode::kEcb,    false, 0,         0,                L::kAllTokens,  nullptr},
    {CKM_DES3_CBC,      CKK_DES3,  CipherMode::kCbc,    false, 8,         0,                L::kAllTokens,  nullptr},
    {CKM_DES3_CBC_PAD,  CKK_DES3,  CipherMode::kCbc,    true,  8,         0,                L::kAllTokens,  nullptr},
    {CKM_AES_ECB,       CKK_AES,   CipherMode::kEcb,    false, 0,         0,                L::kAllTokens,  nullptr},
    {CKM_AES_CBC,       CKK_AES,   CipherMode::kCbc,    false, 16,        0,                L::kAllTokens,  nullptr},
    {CKM_AES_CBC_PAD,   CKK_AES,   CipherMode::kCbc,    true,  16,        0,                L::kAllTokens,  nullptr},
    {CKM_SSF33_ECB,     CKK_SSF33, CipherMode::kEcb,    false, 0,         0,                L::kSsf33Probe, nullptr},
    {CKM_SSF33_CBC,     CKK_SSF33, CipherMode::kCbc,    false, 16,        0,                L::kSsf33Probe, nullptr},
    {CKM_SSF33_CBC_PAD, CKK_SSF33, CipherMode::kCbc,    true,  16,        0,                L::kSsf33Probe, nullptr},
    {CKM_SCB2_ECB,      CKK_SCB2,  CipherMode::kEcb,    false, 0,         0,                L::kScb2Probe,  nullptr},
    // Padded both ways: a mechanism that encrypts must decrypt what it made.
    {CKM_SCB2_ECB_PAD,  CKK_SCB2,  CipherMode::kEcb,    true,  0,         0,                L::kScb2Probe,  nullptr},
    {CKM_SCB2_CBC,      CKK_SCB2,  CipherMode::kCbc,    false, 16,        0,                L::kScb2Probe,  nullptr},
    {CKM_SCB2_CBC_PAD,  CKK_SCB2,  CipherMode::kCbc,    true,  16,        0,                L::kScb2Probe,  nullptr},
    {CKM_SM4_ECB,       CKK_SM4,   CipherMode::kEcb,    false, 0,         0,                L::kAllTokens,  nullptr},
    {CKM_SM4_ECB_PAD,   CKK_SM4,   CipherMode::kEcb,    true,  0,         0,                L::kAllTokens,  nullptr},
    {CKM_SM4_CBC,       CKK_SM4,   CipherMode::kCbc,    false, 16,        0,                L::kAllTokens,  nullptr},
    {CKM_SM4_CBC_PAD,   CKK_SM4,   CipherMode::kCbc,    true,  16,        0,                L::kAllTokens,  nullptr},
};
// clang-format on

}  // namespace

// The caller must pass a non-null count. The returned rows are static and live for the whole
// program.
const SymmetricKeyType* SymmetricKeyTypes(size_t* count)
{
    *count = sizeof kKeyTypes / sizeof kKeyTypes[0];
    return kKeyTypes;
}

const CipherMechanism* CipherMechanisms(size_t* count)
{
    *count = sizeof kMechanisms / sizeof kMechanisms[0];
    return kMechanisms;
}

// Key types are unique across the rows, so the first match is the only one.
const SymmetricKeyType* FindKeyType(CK_KEY_TYPE keyType)
{
    for (const SymmetricKeyType& t : kKeyTypes)
        if (t.keyType == keyType)
            return &t;
    return nullptr;
}

// Each row has its own generating mechanism, so a generate call finds exactly one key type or
// none.
const SymmetricKeyType* FindKeyTypeByKeyGen(CK_MECHANISM_TYPE keyGen)
{
    for (const SymmetricKeyType& t : kKeyTypes)
        if (t.keyGen == keyGen)
            return &t;
    return nullptr;
}

// Rows with skfAlgBase 0 are skipped, so asking for 0 returns nullptr even though several rows
// carry 0.
const SymmetricKeyType* FindKeyTypeBySkfAlg(unsigned long algBase)
{
    for (const SymmetricKeyType& t : kKeyTypes)
        if (t.skfAlgBase != 0 && t.skfAlgBase == algBase)
            return &t;
    return nullptr;
}

const CipherMechanism* FindCipherMechanism(CK_MECHANISM_TYPE mechanism)
{
    for (const CipherMechanism& m : kMechanisms)
        if (m.mechanism == mechanism)
            return &m;
    return nullptr;
}

// A null object, or one whose name matches no row, gives nullptr. Each key class must therefore
// carry exactly its row's objName for the session to recognise it.
const SymmetricKeyType* KeyTypeOfObject(const CP11ObjBase* obj)
{
    if (obj == nullptr)
        return nullptr;
    const std::string name = obj->GetObjName();
    for (const SymmetricKeyType& t : kKeyTypes)
        if (name == t.objName)
            return &t;
    return nullptr;
}

// An unregistered key type gives the empty string, never nullptr.
const char* KeyTypeObjName(CK_KEY_TYPE keyType)
{
    const SymmetricKeyType* t = FindKeyType(keyType);
    return t ? t->objName : "";
}

CSecretKeyObj* CipherKeyOf(CP11ObjBase* obj, const CipherMechanism& mechanism)
{
    const SymmetricKeyType* t = KeyTypeOfObject(obj);
    // Both checks must hold. A DES key offered to CKM_AES_CBC fails the key-type comparison. An
    // object of the right name that is not a CSecretKeyObj fails the dynamic_cast.
    return t && t->keyType == mechanism.keyType ? dynamic_cast<CSecretKeyObj*>(obj) : nullptr;
}
