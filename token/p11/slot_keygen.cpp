// Key generation: RSA and SM2 key pairs on the token (RSA session pairs on the
// host), secret keys on the host, and the token's key indexes that generated
// and imported keys take.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "TokenBase.h"
#include "cbuddy.h"
#include "key_registry.h"
#include "message_logger.h"
#include "obj.h"
#include "obj_attr_read.h"
#include "obj_keybase.h"
#include "obj_rsaprvkey.h"
#include "p11_names.h"
#include "p11_session.h"
#include "pkcs1.h"
#include "rsa_key_sizes.h"
#include "slot.h"
#include "slot_event.h"
#include "slot_event_codes.h"
#include "wiped_bytes.h"
#include "zr_pkcs11_vendor.h"

namespace {

// The second SM2 key-pair mechanism number that applications use.
const CK_MECHANISM_TYPE kMechSM2KeyPairGenAlt = CKM_SM2_KEY_PAIR_GEN_ALT;
// The room for a public value read back from the token.
const CK_ULONG kPubValueRoom = 256;
const CK_BYTE kDefaultExponent[] = {0x01, 0x00, 0x01};

bool IsKeyClass(const CP11ObjBase* obj)
{
    const CP11ObjAttr* cls = obj->FindAttr(CKA_CLASS);
    if (cls == nullptr || cls->Length() == 0)
        return false;
    const CK_ULONG c = cls->ULONGValue();
    return c == CKO_PUBLIC_KEY || c == CKO_PRIVATE_KEY;
}

// A CK_ULONG the object carries as exactly eight bytes, as a caller gives it.
bool ULongOf(const CP11ObjBase* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG* out)
{
    const CP11ObjAttr* a = obj->FindAttr(type);
    if (a == nullptr || a->Value() == nullptr || a->Length() != sizeof(CK_ULONG))
        return false;
    std::memcpy(out, a->Value(), sizeof(CK_ULONG));
    return true;
}

// A public exponent a pair can have: odd and above 1 (an even one has no
// inverse) and shorter than the modulus.
bool UsableExponent(const CK_BYTE* e, CK_ULONG len, CK_ULONG modulusBits)
{
    CK_ULONG i = 0;
    while (i < len && e[i] == 0)
        ++i;
    if (i == len || (e[len - 1] & 1) == 0 || (i == len - 1 && e[i] == 1))
        return false;
    CK_ULONG bits = (len - i - 1) * 8;
    for (CK_BYTE top = e[i]; top != 0; top >>= 1)
        ++bits;
    return bits < modulusBits;
}

// The modulus size the public template gave: CKR_TEMPLATE_INCOMPLETE when it
// gave none, CKR_TEMPLATE_INCONSISTENT when it is no CK_ULONG.
CK_RV ModulusBits(const CP11ObjBase* pub, CK_ULONG* bits)
{
    const CP11ObjAttr* a = pub->FindAttr(CKA_MODULUS_BITS);
    if (a == nullptr || a->Length() == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    return ULongOf(pub, CKA_MODULUS_BITS, bits) ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

// A key of an earlier pair stays when it has no identifier to compare (under
// two bytes) or when its identifier but for its last two bytes (where the
// pairs of one container differ) begins the new one. The new identifier reads
// as zeros past its end, as the zero-filled buffer it was once kept in; a
// template without one is all zeros.
bool SameIdFamily(const std::vector<CK_BYTE>& keyId, const std::vector<CK_BYTE>& newId)
{
    if (keyId.size() < 2)
        return true;
    for (size_t i = 0; i + 2 < keyId.size(); ++i)
        if (keyId[i] != (i < newId.size() ? newId[i] : 0))
            return false;
    return true;
}

// A new secret key of the mechanism with the template applied and random key
// bytes of the asked length.
CK_RV MakeSecretKey(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl,
                    CK_ULONG count, std::unique_ptr<CP11ObjBase>* out)
{
    if (mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism == CKM_DES2_KEY_GEN)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    const SymmetricKeyType* kind = FindKeyTypeByKeyGen(mechanism->mechanism);
    if (kind == nullptr)
        return CKR_MECHANISM_INVALID;
    std::unique_ptr<CP11ObjBase> key(kind->make(slotId));
    if (key->LoadDefaultTemplate() != CKR_OK || key->ModifyObject(tmpl, count) != CKR_OK)
        return CKR_GENERAL_ERROR;

    // The key classes take only their cipher's key lengths: a length the
    // caller asks for is one of them, never a longer or shorter fill.
    CK_ULONG len = kind->genDefaultLen;
    CK_ULONG asked = 0;
    if (ULongOf(key.get(), CKA_VALUE_LEN, &asked)) {
        if (asked < kind->genMinLen || asked > kind->genMaxLen || !kind->genLenOk(asked))
            return CKR_TEMPLATE_INCONSISTENT;
        len = asked;
    }
    WipedBytes value(len, 0);
    if (FillRandomBytes(value.data(), static_cast<int>(len)) != static_cast<int>(len))
        return CKR_FUNCTION_FAILED;
    if (key->FindAttr(CKA_VALUE) == nullptr)
        return CKR_TEMPLATE_INCONSISTENT;
    CK_RV rv = key->SetAttr(CKA_VALUE, value.data(), len);
    if (rv == CKR_OK)
        rv = static_cast<CKeyObject*>(key.get())->MarkGenerated(mechanism->mechanism);
    if (rv != CKR_OK)
        return rv;
    *out = std::move(key);
    return CKR_OK;
}

// A public value read back from the token, in a buffer of the room the
// drivers fill.
struct PublicValue {
    explicit PublicValue(CK_ATTRIBUTE_TYPE t) : type(t) {}
    CK_ATTRIBUTE_TYPE type;
    CK_BYTE bytes[kPubValueRoom] = {0};
    CK_ULONG len = kPubValueRoom;
};

// Both halves of a pair made on the token take the values read back and the
// key's index; a length the buffer cannot hold is the token's fault.
CK_RV SetTokenPair(CP11AsymKeyObj* pub, CP11AsymKeyObj* prv, CK_BYTE index,
                   std::initializer_list<const PublicValue*> values)
{
    for (const PublicValue* v : values)
        if (v->len == 0 || v->len > sizeof v->bytes)
            return CKR_DEVICE_ERROR;
    for (CP11AsymKeyObj* key : {pub, prv}) {
        for (const PublicValue* v : values) {
            CK_RV rv = key->SetAttr(v->type, v->bytes, v->len);
            if (rv != CKR_OK)
                return rv;
        }
        key->SetKeyIndex(index);
    }
    return CKR_OK;
}

// The private parts of a host-generated RSA key, in the order they are copied.
struct PrivatePart {
    CK_ATTRIBUTE_TYPE type;
    CK_BBOOL (CP11Obj_RSAPrvKey::*get)(WipedBytes&) const;
    CK_BBOOL (CP11Obj_RSAPrvKey::*load)(const CP11ObjAttr*);
};

const PrivatePart kPrivateParts[] = {
    {CKA_PRIVATE_EXPONENT, &CP11Obj_RSAPrvKey::GetPrivateExponent,
     &CP11Obj_RSAPrvKey::SetPrivateExponent},
    {CKA_PRIME_1, &CP11Obj_RSAPrvKey::GetPrime1, &CP11Obj_RSAPrvKey::SetPrime1},
    {CKA_PRIME_2, &CP11Obj_RSAPrvKey::GetPrime2, &CP11Obj_RSAPrvKey::SetPrime2},
    {CKA_EXPONENT_1, &CP11Obj_RSAPrvKey::GetExponent1, &CP11Obj_RSAPrvKey::SetExponent1},
    {CKA_EXPONENT_2, &CP11Obj_RSAPrvKey::GetExponent2, &CP11Obj_RSAPrvKey::SetExponent2},
    {CKA_COEFFICIENT, &CP11Obj_RSAPrvKey::GetCoefficient, &CP11Obj_RSAPrvKey::SetCoefficient},
};

}  // namespace

// ---------------------------------------------------------------- key indexes

CK_RV CSlot::GetFreeRSAKeyIndex(CK_BYTE_PTR index)
{
    ZR_TRACE("GetFreeRSAKeyIndex");
    if (index == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (m_pToken == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    const CK_BYTE max = m_pToken->GetMaxKeyIndex(0);
    std::vector<bool> used(max, false);
    for (const auto& e : m_objs) {
        const CP11ObjBase* obj = e.second;
        if (obj == nullptr || !obj->IsOnToken())
            continue;
        if (obj->FindAttr(CKA_CLASS) == nullptr)
            return CKR_TEMPLATE_INCONSISTENT;
        const CP11AsymKeyObj* key = dynamic_cast<const CP11AsymKeyObj*>(obj);
        if (key != nullptr && IsKeyClass(obj) && key->GetKeyIndex() < max)
            used[key->GetKeyIndex()] = true;
    }
    // The last index stays unused; a token with fewer than two has none to give.
    for (CK_ULONG i = 0; i + 1 < max; ++i) {
        if (!used[i]) {
            *index = static_cast<CK_BYTE>(i);
            ZR_LOG("ucFreeKeyIndex = %d,ucMaxKeyIndex = %d", static_cast<int>(i),
                   static_cast<int>(max));
            return CKR_OK;
        }
    }
    ZR_LOG_ERR("ucFreeKeyIndex >= ucMaxKeyIndex : %d", static_cast<int>(max));
    return CKR_DEVICE_MEMORY;
}

CK_RV CSlot::GetKeyIndexByModulus(const CK_BYTE* modulus, CK_ULONG modulusLen, CK_BYTE_PTR index)
{
    if (modulus == nullptr || modulusLen == 0 || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    CP11ObjBase scratch(m_slotId);
    CK_ATTRIBUTE tmpl = {CKA_MODULUS, const_cast<CK_BYTE*>(modulus), modulusLen};
    if (scratch.ReplaceAttrs(&tmpl, 1) != CKR_OK)
        return CKR_HOST_MEMORY;
    for (const auto& e : m_objs) {
        const CP11ObjBase* obj = e.second;
        if (obj == nullptr || !obj->IsOnToken() || !obj->Match(scratch) || !IsKeyClass(obj))
            continue;
        const CP11ObjAttr* type = obj->FindAttr(CKA_KEY_TYPE);
        const CP11AsymKeyObj* key = dynamic_cast<const CP11AsymKeyObj*>(obj);
        if (key == nullptr || type == nullptr || type->ULONGValue() != CKK_RSA)
            continue;
        *index = key->GetKeyIndex();
        return CKR_OK;
    }
    return CKR_KEY_HANDLE_INVALID;
}

// ---------------------------------------------------------------- key pairs

void CSlot::im_RemoveUncertifiedKeys(const std::vector<CK_BYTE>& newId, const CP11Session* session,
                                     const std::vector<CK_OBJECT_HANDLE>& newPair)
{
    // Destroying a key may drop other entries: each handle is looked up again.
    std::vector<CK_OBJECT_HANDLE> handles;
    for (const auto& e : m_objs)
        if (std::find(newPair.begin(), newPair.end(), e.first) == newPair.end())
            handles.push_back(e.first);
    for (CK_OBJECT_HANDLE h : handles) {
        CP11ObjBase* key = FindObject(h);
        // Containers and their certificates are token objects: a session key
        // belongs to no container the token knows.
        if (key == nullptr || !key->IsOnToken() || !IsKeyClass(key) ||
            !im_MayChangeTokenObject(key, session))
            continue;
        const std::vector<CK_BYTE> id = AttrBytes(key, CKA_ID);
        if (SameIdFamily(id, newId)) {
            ZR_LOG_HEX("CKAID SAME!!!pAttr is ", id.data(), id.size());
            continue;
        }
        const std::vector<CK_BYTE> name = AttrBytes(key, CKA_CONTAINER_NAME);
        if (name.empty())
            continue;
        ZR_LOG_HEX("pCtnAttr is ", name.data(), name.size());
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE tmpl[] = {
            {CKA_CONTAINER_NAME, const_cast<CK_BYTE*>(name.data()),
             static_cast<CK_ULONG>(name.size())},
            {CKA_CLASS, &certClass, sizeof certClass},
        };
        CP11ObjBase scratch(m_slotId);
        if (scratch.ReplaceAttrs(tmpl, 2) != CKR_OK)
            continue;
        bool certified = false;
        for (const auto& e : m_objs)
            if (e.second != nullptr && e.second->IsOnToken() && e.second->Match(scratch)) {
                certified = true;
                break;
            }
        if (certified)
            continue;
        ZR_LOG("keypari Same contain name to del object 0x%lx", h);
        CK_RV rv = im_DestroyTokenObject(h);
        if (rv != CKR_OK)
            ZR_LOG_ERR("uncertified key 0x%lx not removed. got 0x%08X", h,
                       static_cast<unsigned>(rv));
    }
}

CK_RV CSlot::GenerateKeyPair(CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTemplate, CK_ULONG pubCount,
                             CK_ATTRIBUTE* prvTemplate, CK_ULONG prvCount,
                             CK_OBJECT_HANDLE* phPublicKey, CK_OBJECT_HANDLE* phPrivateKey,
                             CP11Session* session)
{
    ZR_TRACE("GenerateKeyPair");
    if (m_pToken == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    if (m_pStore == nullptr)
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (mechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr ||
        (pubTemplate == nullptr && pubCount != 0) || (prvTemplate == nullptr && prvCount != 0))
        return CKR_ARGUMENTS_BAD;
    // Only a pair mechanism the token lists is tried.
    if (!ListsMechanism(mechanism->mechanism, CKF_GENERATE_KEY_PAIR))
        return CKR_MECHANISM_INVALID;
    if (!obj_BoolLengthsOk(pubTemplate, pubCount) || !obj_BoolLengthsOk(prvTemplate, prvCount))
        return CKR_ATTRIBUTE_VALUE_INVALID;

    // The whole identifier is kept, however long the caller made it.
    std::vector<CK_BYTE> newId;
    CK_ATTRIBUTE idAttr;
    if (obj_GetAttr(pubTemplate, pubCount, CKA_ID, &idAttr) && idAttr.pValue != nullptr) {
        const CK_BYTE* v = static_cast<const CK_BYTE*>(idAttr.pValue);
        newId.assign(v, v + idAttr.ulValueLen);
    }
    ZR_LOG_HEX("NEW CtnAttr is ", newId.data(), newId.size());

    CP11Obj_RSAPubKey* pub = nullptr;
    CP11Obj_RSAPrvKey* prv = nullptr;
    CK_RV rv;
    switch (mechanism->mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
        rv = _GenerateRSAKeyPair(pubTemplate, pubCount, prvTemplate, prvCount, &pub, &prv);
        break;
    case kMechSM2KeyPairGenAlt:
    case CKM_SM2_KEY_PAIR_GEN:
        rv = _GenerateSM2KeyPair(pubTemplate, pubCount, prvTemplate, prvCount, &pub, &prv);
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    if (rv != CKR_OK)
        return rv;
    std::unique_ptr<CP11ObjBase> pubHold(pub);
    std::unique_ptr<CP11ObjBase> prvHold(prv);

    const CK_SESSION_HANDLE owner = session != nullptr ? session->GetHandle() : 0;
    if (!pub->IsOnToken())
        pub->SetSessionHandle(owner);
    if (!prv->IsOnToken())
        prv->SetSessionHandle(owner);
    const bool prvListed = _AddObjToList(prv);
    const bool pubListed = prvListed && _AddObjToList(pub);
    if (!pubListed) {
        if (prvListed)
            m_objs.erase(prv->GetHandle());
        return CKR_GENERAL_ERROR;
    }
    *phPublicKey = pub->GetHandle();
    *phPrivateKey = prv->GetHandle();
    if (!pub->IsOnToken() && !prv->IsOnToken()) {
        pubHold.release();
        prvHold.release();
        return CKR_OK;
    }
    rv = m_pStore->PutKeyPair(pub, prv);
    if (rv != CKR_OK) {
        *phPublicKey = 0;
        *phPrivateKey = 0;
        return rv;
    }
    pubHold.release();
    prvHold.release();
    // The pairs the new one supersedes go only now that it is on the token: a
    // generation that fails for any reason removes nothing.
    im_RemoveUncertifiedKeys(newId, session, {*phPublicKey, *phPrivateKey});
    ZR_LOG("hPublicKey = %x,hPrivateKey = %x", static_cast<unsigned>(*phPublicKey),
           static_cast<unsigned>(*phPrivateKey));
    return CKR_OK;
}

CK_RV CSlot::im_MakeKeyPair(bool sm2, CK_ATTRIBUTE* pubTemplate, CK_ULONG pubCount,
                            CK_ATTRIBUTE* prvTemplate, CK_ULONG prvCount, CP11Obj_RSAPubKey** ppPub,
                            CP11Obj_RSAPrvKey** ppPrv)
{
    *ppPub = nullptr;
    *ppPrv = nullptr;
    std::unique_ptr<CP11Obj_RSAPubKey> pub(
        new CP11Obj_RSAPubKey(m_slotId, CP11AsymKeyObj::kNoKeyIndex));
    std::unique_ptr<CP11Obj_RSAPrvKey> prv(
        new CP11Obj_RSAPrvKey(m_slotId, CP11AsymKeyObj::kNoKeyIndex));
    CK_RV rv = pub->LoadDefaultTemplate();
    if (rv == CKR_OK)
        rv = prv->LoadDefaultTemplate();
    if (rv == CKR_OK)
        rv = pub->ModifyObject(pubTemplate, pubCount);
    if (rv == CKR_OK)
        rv = prv->ModifyObject(prvTemplate, prvCount);
    if (rv != CKR_OK)
        return rv;

    CK_BBOOL bTrue = CK_TRUE;
    CP11AsymKeyObj* both[] = {pub.get(), prv.get()};
    const bool onToken = pub->IsOnToken() || prv->IsOnToken();
    const CK_ULONG sm2Type = CKK_SM2;
    for (CP11AsymKeyObj* key : both) {
        rv = key->MarkGenerated(sm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN);
        if (rv == CKR_OK && onToken)
            rv = key->SetAttr(CKA_TOKEN, &bTrue, 1);
        if (rv == CKR_OK && sm2)
            rv = key->SetAttr(CKA_KEY_TYPE, &sm2Type, sizeof sm2Type);
        if (rv != CKR_OK)
            return rv;
    }

    if (onToken) {
        rv = sm2 ? _GenerateSM2KeyPairWithToken(pub.get(), prv.get())
                 : _GenerateRSAKeyPairWithToken(pub.get(), prv.get());
        if (rv == CKR_OK)
            rv = m_pStore->BuildContainer(prv.get());
        if (rv == CKR_OK)
            rv = m_pStore->BuildContainer(pub.get());
    } else {
        rv = sm2 ? static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED)
                 : im_GenerateRSAKeyPairOnHost(pub.get(), prv.get());
    }
    if (rv != CKR_OK)
        return rv;
    *ppPub = pub.release();
    *ppPrv = prv.release();
    return CKR_OK;
}

CK_RV CSlot::_GenerateRSAKeyPair(CK_ATTRIBUTE* pubTemplate, CK_ULONG pubCount,
                                 CK_ATTRIBUTE* prvTemplate, CK_ULONG prvCount,
                                 CP11Obj_RSAPubKey** ppPub, CP11Obj_RSAPrvKey** ppPrv)
{
    ZR_TRACE("_GenerateRSAKeyPair");
    return im_MakeKeyPair(false, pubTemplate, pubCount, prvTemplate, prvCount, ppPub, ppPrv);
}

CK_RV CSlot::_GenerateSM2KeyPair(CK_ATTRIBUTE* pubTemplate, CK_ULONG pubCount,
                                 CK_ATTRIBUTE* prvTemplate, CK_ULONG prvCount,
                                 CP11Obj_RSAPubKey** ppPub, CP11Obj_RSAPrvKey** ppPrv)
{
    ZR_LOG_ERR("_GenerateSM2KeyPair");
    // A size, where the template gives one, is the mechanism information's.
    CK_ATTRIBUTE given;
    if (obj_GetAttr(pubTemplate, pubCount, CKA_MODULUS_BITS, &given)) {
        CK_ULONG bits = 0;
        if (given.pValue == nullptr || given.ulValueLen != sizeof bits)
            return CKR_TEMPLATE_INCONSISTENT;
        std::memcpy(&bits, given.pValue, sizeof bits);
        CK_MECHANISM_INFO info = {};
        if (m_pToken->GetMechanismInfo(CKM_SM2_KEY_PAIR_GEN, &info) != CKR_OK ||
            bits < info.ulMinKeySize || bits > info.ulMaxKeySize)
            return CKR_KEY_SIZE_RANGE;
    }
    return im_MakeKeyPair(true, pubTemplate, pubCount, prvTemplate, prvCount, ppPub, ppPrv);
}

// Key generation is a step the token (and so every process) notes: the begin
// event, then the end or error event by the generation's result.
CK_RV CSlot::im_GenerateOnToken(CK_BYTE index, CK_ULONG modulusBits, const CK_BYTE* exponent,
                                CK_ULONG exponentLen, bool sm2,
                                const std::function<CK_RV()>& readBack)
{
    CK_RV rv = CKR_OK;
    SlotEventScope events(m_slotId, HV_EVENT_GEN_KEYPAIR_BEGIN, 0, &rv, HV_EVENT_GEN_KEYPAIR_END, 0,
                          HV_EVENT_GEN_KEYPAIR_ERR, 0, std::string(), std::string(), 0);
    if (m_pStore == nullptr)
        return rv = CKR_GENERAL_ERROR;
    rv = m_pToken->CheckAccessRight(0x20000);
    if (rv != CKR_OK)
        return rv;
    rv = sm2 ? m_pToken->SM2GenerateKeyPair(index, index, nullptr, nullptr, nullptr)
             : m_pToken->RSAGenerateKeyPair(index, index, modulusBits, exponent, exponentLen,
                                            nullptr, nullptr);
    // The new public key is read within the generation: a generation whose
    // key cannot be read has not ended well.
    if (rv == CKR_OK)
        rv = readBack();
    return rv;
}

CK_RV CSlot::_GenerateRSAKeyPairWithToken(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv)
{
    ZR_TRACE("_GenerateRSAKeyPairWithToken");
    CK_ULONG bits = 0;
    CK_RV rv = ModulusBits(pub, &bits);
    if (rv != CKR_OK)
        return rv;
    // A size the token cannot make is refused before anything is sent.
    if (!TokenMakesRsaBits(bits))
        return CKR_KEY_SIZE_RANGE;
    std::vector<CK_BYTE> exponent = AttrBytes(pub, CKA_PUBLIC_EXPONENT);
    if (exponent.empty())
        exponent.assign(kDefaultExponent, kDefaultExponent + sizeof kDefaultExponent);
    if (!UsableExponent(exponent.data(), exponent.size(), bits))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_BYTE index = CP11AsymKeyObj::kNoKeyIndex;
    rv = GetFreeRSAKeyIndex(&index);
    if (rv != CKR_OK)
        return rv;

    PublicValue modulus(CKA_MODULUS), readExponent(CKA_PUBLIC_EXPONENT);
    rv = im_GenerateOnToken(index, bits, exponent.data(), exponent.size(), false, [&] {
        return m_pToken->RSAReadPubKey(index, modulus.bytes, &modulus.len, readExponent.bytes,
                                       &readExponent.len, CK_FALSE);
    });
    if (rv != CKR_OK)
        return rv;
    return SetTokenPair(pub, prv, index, {&modulus, &readExponent});
}

CK_RV CSlot::_GenerateSM2KeyPairWithToken(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv)
{
    ZR_TRACE("_GenerateSM2KeyPairWithToken");
    CK_BYTE index = CP11AsymKeyObj::kNoKeyIndex;
    CK_RV rv = GetFreeRSAKeyIndex(&index);
    if (rv != CKR_OK)
        return rv;
    PublicValue point(CKA_MODULUS), second(CKA_PUBLIC_EXPONENT);
    rv = im_GenerateOnToken(index, 0, nullptr, 0, true, [&] {
        return m_pToken->SM2ReadPubKey(index, point.bytes, &point.len, second.bytes, &second.len);
    });
    if (rv != CKR_OK)
        return rv;
    return SetTokenPair(pub, prv, index, {&point});
}

CK_RV CSlot::im_GenerateRSAKeyPairOnHost(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv)
{
    CK_ULONG bits = 0;
    CK_RV rv = ModulusBits(pub, &bits);
    if (rv != CKR_OK)
        return rv;
    const CP11ObjAttr* exponent = pub->FindAttr(CKA_PUBLIC_EXPONENT);
    if (exponent == nullptr)
        return CKR_TEMPLATE_INCONSISTENT;
    // The sizes the mechanism information gives (the token's smallest and
    // largest), in whole bytes.
    if (bits < kTokenRsaMinBits || bits > kTokenRsaMaxBits || bits % 8 != 0)
        return CKR_KEY_SIZE_RANGE;
    if (exponent->Length() != 0 && !UsableExponent(exponent->Value(), exponent->Length(), bits))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CP11Obj_RSAPrvKey scratch(m_slotId, CP11AsymKeyObj::kNoKeyIndex);
    if (!scratch.GenerateKeyPair(bits, exponent->Value(), exponent->Length()))
        return CKR_HOST_MEMORY;

    // The public parts go to both keys, attribute and context alike.
    std::vector<CK_BYTE> n, e;
    if (!scratch.GetModulus(n) || !scratch.GetPublicExponent(e))
        return CKR_HOST_MEMORY;
    struct PublicPart {
        CK_ATTRIBUTE_TYPE type;
        const std::vector<CK_BYTE>& bytes;
        CK_BBOOL (CP11AsymKeyObj::*load)(const CP11ObjAttr*);
    } publicParts[] = {
        {CKA_MODULUS, n, &CP11AsymKeyObj::SetModulus},
        {CKA_PUBLIC_EXPONENT, e, &CP11AsymKeyObj::SetPublicExponent},
    };
    CP11AsymKeyObj* both[] = {pub, prv};
    for (const PublicPart& part : publicParts) {
        for (CP11AsymKeyObj* key : both) {
            CK_RV rv = key->SetAttr(part.type, part.bytes.data(), part.bytes.size());
            if (rv != CKR_OK)
                return rv;
        }
        for (CP11AsymKeyObj* key : both)
            if (!(key->*part.load)(key->FindAttr(part.type)))
                return CKR_HOST_MEMORY;
    }
    for (const PrivatePart& part : kPrivateParts) {
        WipedBytes bytes;
        if (!(scratch.*part.get)(bytes))
            return CKR_HOST_MEMORY;
        CK_RV rv = prv->SetAttr(part.type, bytes.data(), bytes.size());
        if (rv != CKR_OK)
            return rv;
        if (!(prv->*part.load)(prv->FindAttr(part.type)))
            return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

// ---------------------------------------------------------------- secret keys

CK_RV CSlot::GenerateKey(CK_MECHANISM* mechanism, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                         CK_OBJECT_HANDLE* phKey, CP11Session* session)
{
    if (mechanism == nullptr || phKey == nullptr || (tmpl == nullptr && count != 0))
        return CKR_ARGUMENTS_BAD;
    if (!obj_BoolLengthsOk(tmpl, count))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    ZR_LOG("GenerateKey->Mechanishm: %s", GetCKMName(mechanism->mechanism));
    if (m_pToken == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    const CK_MECHANISM_TYPE type = mechanism->mechanism;
    // Double DES has a key type but no generator: its answer stays the one
    // applications have always had.
    if (type == CKM_DES2_KEY_GEN)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // Only a key generator the token lists runs (the SSF33 and SCB2 ones
    // where the token has the cipher).
    if (!ListsMechanism(type, CKF_GENERATE))
        return CKR_MECHANISM_INVALID;

    std::unique_ptr<CP11ObjBase> key;
    CK_RV rv = MakeSecretKey(m_slotId, mechanism, tmpl, count, &key);
    if (rv != CKR_OK)
        return rv;
    if (key->IsPrivate() && !IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;

    if (!key->IsOnToken()) {
        key->SetSessionHandle(session != nullptr ? session->GetHandle() : 0);
        if (!_AddObjToList(key.get()))
            return CKR_GENERAL_ERROR;
        *phKey = key.release()->GetHandle();
        return CKR_OK;
    }
    if (session != nullptr && !session->IsReadWrite())
        return CKR_SESSION_READ_ONLY;
    if (m_pStore == nullptr)
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (!_AddObjToList(key.get()))
        return CKR_GENERAL_ERROR;
    const CK_OBJECT_HANDLE handle = key->GetHandle();
    rv = m_pStore->PutNewObj(key.get());
    if (rv != CKR_OK) {
        ZR_LOG_ERR("can not store GenKey.");
        return rv;
    }
    key.release();
    *phKey = handle;
    return CKR_OK;
}
