// The slot's object map: creation by class, handles, destruction of token
// objects with their keys and certificate bookkeeping, and the certificate
// import policy that removes superseded keys and certificates.
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "TokenBase.h"
#include "cbuddy.h"
#include "key_registry.h"
#include "message_logger.h"
#include "obj.h"
#include "obj_attr_read.h"
#include "obj_cert.h"
#include "obj_data.h"
#include "obj_keybase.h"
#include "obj_mech.h"
#include "obj_rsaprvkey.h"
#include "p11_session.h"
#include "slot.h"
#include "slot_event.h"
#include "slot_event_codes.h"
#include "zr_pkcs11_vendor.h"

namespace {

const char kPubKeyName[] = "RSA Public Key Object";
const char kPrvKeyName[] = "RSA Private Key Object";
const char kCertName[] = "Certificate Object";

const CK_BYTE kNoKeyIndex = 0xFF;

enum class TemplateValue { absent, found, bad };

// A CK_ULONG of a caller template: only a value of exactly that size is one.
TemplateValue TemplateULong(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                            CK_ULONG* out)
{
    CK_ATTRIBUTE attr;
    if (!obj_GetAttr(tmpl, count, type, &attr))
        return TemplateValue::absent;
    if (attr.pValue == nullptr || attr.ulValueLen != sizeof(CK_ULONG))
        return TemplateValue::bad;
    std::memcpy(out, attr.pValue, sizeof(CK_ULONG));
    return TemplateValue::found;
}

// A CK_ULONG the template must carry: CKR_TEMPLATE_INCOMPLETE when absent,
// CKR_ATTRIBUTE_VALUE_INVALID when it is not one.
CK_RV RequiredULong(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG* out)
{
    switch (TemplateULong(tmpl, count, type, out)) {
    case TemplateValue::absent:
        return CKR_TEMPLATE_INCOMPLETE;
    case TemplateValue::bad:
        return CKR_ATTRIBUTE_VALUE_INVALID;
    default:
        return CKR_OK;
    }
}

// Attributes a new object cannot be made without: CKR_TEMPLATE_INCOMPLETE
// when the template lacks one.
CK_RV RequiredAttrs(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                    std::initializer_list<CK_ATTRIBUTE_TYPE> types)
{
    CK_ATTRIBUTE attr;
    for (CK_ATTRIBUTE_TYPE type : types)
        if (!obj_GetAttr(tmpl, count, type, &attr))
            return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

// A key's numbers, each given and none empty: CKR_ATTRIBUTE_VALUE_INVALID
// for one of no bytes, which is no number.
CK_RV RequiredNumbers(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                      std::initializer_list<CK_ATTRIBUTE_TYPE> types)
{
    CK_RV rv = RequiredAttrs(tmpl, count, types);
    CK_ATTRIBUTE attr;
    for (CK_ATTRIBUTE_TYPE type : types)
        if (rv == CKR_OK && obj_GetAttr(tmpl, count, type, &attr) &&
            (attr.pValue == nullptr || attr.ulValueLen == 0))
            rv = CKR_ATTRIBUTE_VALUE_INVALID;
    return rv;
}

// What a public or private key of the type must be made with: the key type,
// and the key's own numbers (an SM2 key has its point in CKA_MODULUS).
CK_RV RequiredKeyParts(const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool isPrivate)
{
    CK_ULONG keyType = 0;
    CK_RV rv = RequiredULong(tmpl, count, CKA_KEY_TYPE, &keyType);
    if (rv != CKR_OK)
        return rv;
    if (keyType == CKK_RSA)
        return isPrivate ? RequiredNumbers(tmpl, count, {CKA_MODULUS, CKA_PRIVATE_EXPONENT})
                         : RequiredNumbers(tmpl, count, {CKA_MODULUS, CKA_PUBLIC_EXPONENT});
    if (keyType == CKK_SM2)
        return isPrivate ? RequiredNumbers(tmpl, count, {CKA_MODULUS, CKA_PRIVATE_EXPONENT})
                         : RequiredNumbers(tmpl, count, {CKA_MODULUS});
    return CKR_OK;
}

// A CK_BBOOL of a caller template: its first byte, when it has one.
TemplateValue TemplateBool(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                           CK_BBOOL* out)
{
    CK_ATTRIBUTE attr;
    if (!obj_GetAttr(tmpl, count, type, &attr))
        return TemplateValue::absent;
    if (attr.pValue == nullptr || attr.ulValueLen == 0)
        return TemplateValue::bad;
    *out = *static_cast<const CK_BYTE*>(attr.pValue);
    return TemplateValue::found;
}

// What the import policy reads of a certificate value: no certificate at all,
// or the type of its real public key. SM2 is an SM2-curve key or a key OpenSSL
// cannot build (as the token's SM2 certificates were once); a certificate of
// any other key supersedes nothing and is superseded by nothing.
enum class CertKind { notCert, rsa, sm2, other };

CertKind CertKindOf(const std::vector<CK_BYTE>& der)
{
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (!cert)
        return CertKind::notCert;
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key == nullptr)
        return CertKind::sm2;
    if (EVP_PKEY_is_a(key, "RSA"))
        return CertKind::rsa;
    bool sm2 = EVP_PKEY_is_a(key, "SM2");
    if (!sm2 && EVP_PKEY_is_a(key, "EC")) {
        char curve[64] = {0};
        size_t len = 0;
        sm2 = EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &len) &&
              OBJ_txt2nid(curve) == NID_sm2;
    }
    return sm2 ? CertKind::sm2 : CertKind::other;
}

// The key type a certificate stands for; false for none.
bool CertKeyType(CertKind kind, CK_ULONG* type)
{
    if (kind == CertKind::rsa)
        *type = CKK_RSA;
    else if (kind == CertKind::sm2)
        *type = CKK_SM2;
    else
        return false;
    return true;
}

std::string HexText(const std::vector<CK_BYTE>& bytes)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (CK_BYTE b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    }
    return text;
}

// The policy's two reasons to keep an object: the certificate's container, or
// the certificate's CKA_ID over the object's CKA_ID length minus 2.
// The container name is compared over the object's name length, the
// certificate's name reading as zeros past its end, as the zero-filled buffer
// it was once copied to: "A" and "A\0" name one container, and an object
// without a name is never told apart. An identifier too short to compare keeps
// the object.
enum class Kinship { sameContainer, sameId, unrelated };

Kinship KinshipOf(const CP11ObjBase* obj, const std::vector<CK_BYTE>& certName,
                  const std::vector<CK_BYTE>& certId, bool isCert)
{
    std::vector<CK_BYTE> name = AttrBytes(obj, CKA_CONTAINER_NAME);
    bool sameName = true;
    for (size_t i = 0; i < name.size() && sameName; ++i)
        sameName = name[i] == (i < certName.size() ? certName[i] : 0);
    if (sameName)
        return Kinship::sameContainer;
    std::vector<CK_BYTE> id = AttrBytes(obj, CKA_ID);
    if (id.size() < 2 || certId.size() < id.size() - 2) {
        ZR_LOG("CKA_ID too short to compare; object 0x%lx kept", obj->GetHandle());
        return Kinship::sameId;
    }
    if (std::equal(id.begin(), id.end() - 2, certId.begin())) {
        if (isCert)
            ZR_LOG_ERR(" Cert CKAID:%s", HexText(id).c_str());
        else
            ZR_LOG_ERR("CKAID=======%s", HexText(id).c_str());
        return Kinship::sameId;
    }
    return Kinship::unrelated;
}

}  // namespace

bool CSlot::_AddObjToList(CP11ObjBase* obj)
{
    if (obj == nullptr)
        return false;
    if (obj->GetHandle() == 0) {
        if (obj->IsOnToken()) {
            if (m_pStore == nullptr || m_pStore->AllocObjId(obj) != CKR_OK)
                return false;
        } else {
            obj->SetObjId(m_ulNextObjId++);
        }
    }
    ZR_LOG("object id = %x\n", static_cast<unsigned>(obj->GetHandle()));
    return m_objs.emplace(obj->GetHandle(), obj).second;
}

namespace {

// A new object of the class: its default template, then the caller's
// template applied; the object only when both succeed.
template <typename Obj, typename Apply>
CK_RV MakeObject(Obj* made, Apply apply, CP11ObjBase** out)
{
    std::unique_ptr<Obj> obj(made);
    *out = nullptr;
    CK_RV rv = obj->LoadDefaultTemplate();
    if (rv == CKR_OK)
        rv = apply(*obj);
    if (rv == CKR_OK)
        *out = obj.release();
    return rv;
}

}  // namespace

CK_RV CSlot::_objCreateData(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out)
{
    return MakeObject(
        new CP11Obj_Data(m_slotId), [&](CP11ObjBase& o) { return o.ModifyObject(tmpl, count); },
        out);
}

CK_RV CSlot::_objCreateCertificate(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out)
{
    *out = nullptr;
    CK_ULONG certType = 0;
    CK_RV rv = RequiredULong(tmpl, count, CKA_CERTIFICATE_TYPE, &certType);
    if (rv != CKR_OK)
        return rv;
    if (certType != CKC_X_509)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    rv = RequiredAttrs(tmpl, count, {CKA_VALUE});
    if (rv != CKR_OK)
        return rv;
    ZR_LOG("create x509 certificate object.");
    return MakeObject(
        new CP11Obj_Cert(m_slotId), [&](CP11Obj_Cert& o) { return o.CreateModify(tmpl, count); },
        out);
}

CK_RV CSlot::_objCreatePublicKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out)
{
    *out = nullptr;
    CK_RV rv = RequiredKeyParts(tmpl, count, false);
    if (rv != CKR_OK)
        return rv;
    return MakeObject(
        new CP11Obj_RSAPubKey(m_slotId, kNoKeyIndex),
        [&](CP11Obj_RSAPubKey& o) {
            CK_RV rv = o.CreateModify(tmpl, count);
            if (rv == CKR_OK)
                rv = o.MarkImported();
            if (rv != CKR_OK)
                return rv;
            const CP11ObjAttr* modulus = o.FindAttr(CKA_MODULUS);
            CK_ULONG bits = 8 * (modulus ? modulus->Length() : 0);
            return o.SetAttr(CKA_MODULUS_BITS, &bits, sizeof bits);
        },
        out);
}

CK_RV CSlot::_objCreatePrivateKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out)
{
    *out = nullptr;
    CK_RV rv = RequiredKeyParts(tmpl, count, true);
    if (rv != CKR_OK)
        return rv;
    return MakeObject(
        new CP11Obj_RSAPrvKey(m_slotId, kNoKeyIndex),
        [&](CP11Obj_RSAPrvKey& o) {
            CK_RV rv = o.CreateModify(tmpl, count);
            return rv == CKR_OK ? o.MarkImported() : rv;
        },
        out);
}

CK_RV CSlot::_objCreateSecretKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out)
{
    *out = nullptr;
    CK_ULONG keyType = 0;
    CK_RV rv = RequiredULong(tmpl, count, CKA_KEY_TYPE, &keyType);
    if (rv != CKR_OK)
        return rv;
    const SymmetricKeyType* type = FindKeyType(keyType);
    if (type == nullptr)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // A key only the token computes needs a token that computes it.
    if (type->tokenCipher && !m_pToken->IsHWMechanism(type->keyGen))
        return CKR_DEVICE_ERROR;
    std::unique_ptr<CKeyObject> obj(type->make(m_slotId));
    rv = RequiredAttrs(tmpl, count, {CKA_VALUE});
    if (rv != CKR_OK)
        return rv;
    // A cipher's key takes only the lengths its cipher has (a generic secret
    // has no cipher and any length).
    CK_ATTRIBUTE value;
    obj_GetAttr(tmpl, count, CKA_VALUE, &value);
    const CK_ULONG len = value.ulValueLen;
    if (type->blockSize != 0 &&
        (len < type->genMinLen || len > type->genMaxLen || !type->genLenOk(len)))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return MakeObject(
        obj.release(),
        [&](CKeyObject& o) {
            CK_RV r = o.ModifyObject(tmpl, count);
            return r == CKR_OK ? o.MarkImported() : r;
        },
        out);
}

CK_RV CSlot::_objCreateMech(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out)
{
    return MakeObject(
        new CP11Obj_Mech(m_slotId), [&](CP11ObjBase& o) { return o.ModifyObject(tmpl, count); },
        out);
}

CK_RV CSlot::im_BuildObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11Session* session,
                            std::unique_ptr<CP11ObjBase>* made, CK_ULONG* madeClass)
{
    if (m_pToken == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    if (m_pStore == nullptr)
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (tmpl == nullptr && count != 0)
        return CKR_ARGUMENTS_BAD;

    CK_ULONG cls = 0;
    CK_RV rv = RequiredULong(tmpl, count, CKA_CLASS, &cls);
    if (rv != CKR_OK)
        return rv;
    if (!obj_BoolLengthsOk(tmpl, count))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_BBOOL onToken = CK_FALSE;
    CK_BBOOL isPrivate = CK_FALSE;
    if (TemplateBool(tmpl, count, CKA_TOKEN, &onToken) == TemplateValue::bad ||
        TemplateBool(tmpl, count, CKA_PRIVATE, &isPrivate) == TemplateValue::bad)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (onToken && !(session == nullptr || session->IsReadWrite()))
        return CKR_SESSION_READ_ONLY;
    if (isPrivate && !IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;

    if (onToken) {
        uint64_t estimate = static_cast<uint64_t>(count) * 24;
        for (CK_ULONG i = 0; i < count; ++i)
            estimate += tmpl[i].ulValueLen;
        CK_TOKEN_INFO info;
        if (m_pStore->GetTokenInfo(&info) != CKR_OK)
            return CKR_DEVICE_ERROR;
        CK_ULONG freeMemory = isPrivate ? info.ulFreePrivateMemory : info.ulFreePublicMemory;
        if (freeMemory < estimate)
            return CKR_DEVICE_MEMORY;
    }

    CP11ObjBase* created = nullptr;
    switch (cls) {
    case CKO_DATA:
        rv = _objCreateData(tmpl, count, &created);
        break;
    case CKO_CERTIFICATE:
        rv = _objCreateCertificate(tmpl, count, &created);
        break;
    case CKO_PUBLIC_KEY:
        rv = _objCreatePublicKey(tmpl, count, &created);
        break;
    case CKO_PRIVATE_KEY:
        rv = _objCreatePrivateKey(tmpl, count, &created);
        break;
    case CKO_SECRET_KEY:
        rv = _objCreateSecretKey(tmpl, count, &created);
        break;
    case CKO_MECHANISM:
        rv = _objCreateMech(tmpl, count, &created);
        break;
    default:
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (rv != CKR_OK)
        return rv;
    made->reset(created);
    *madeClass = cls;
    return CKR_OK;
}

CK_RV CSlot::CreateObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* phObject,
                          CP11Session* session)
{
    if (phObject == nullptr)
        return CKR_ARGUMENTS_BAD;
    *phObject = 0;
    std::unique_ptr<CP11ObjBase> obj;
    CK_ULONG cls = 0;
    CK_RV rv = im_BuildObject(tmpl, count, session, &obj, &cls);
    if (rv != CKR_OK)
        return rv;

    // A session certificate supersedes nothing on the token.
    if (cls == CKO_CERTIFICATE && obj->IsOnToken())
        im_RemoveSupersededObjects(obj.get(), session);

    if (!obj->IsOnToken()) {
        obj->SetSessionHandle(session ? session->GetHandle() : 0);
        if (!_AddObjToList(obj.get()))
            return CKR_GENERAL_ERROR;
        *phObject = obj.release()->GetHandle();
        return CKR_OK;
    }

    if (!_AddObjToList(obj.get()))
        return CKR_GENERAL_ERROR;
    const CK_OBJECT_HANDLE handle = obj->GetHandle();
    rv = m_pStore->PutNewObj(obj.get());
    if (rv != CKR_OK)
        return rv;
    obj.release();
    *phObject = handle;
    return CKR_OK;
}

CK_RV CSlot::CreateKeyPair(CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount, CK_ATTRIBUTE* prvTmpl,
                           CK_ULONG prvCount, CP11Session* session, CK_OBJECT_HANDLE* phPub,
                           CK_OBJECT_HANDLE* phPrv)
{
    if (phPub == nullptr || phPrv == nullptr)
        return CKR_ARGUMENTS_BAD;
    *phPub = 0;
    *phPrv = 0;
    std::unique_ptr<CP11ObjBase> prv, pub;
    CK_ULONG cls = 0;
    CK_RV rv = im_BuildObject(prvTmpl, prvCount, session, &prv, &cls);
    if (rv != CKR_OK)
        return rv;
    if (cls != CKO_PRIVATE_KEY || !prv->IsOnToken())
        return CKR_TEMPLATE_INCONSISTENT;
    // The public key takes the private key's index, found by its modulus
    // among the listed keys.
    if (!_AddObjToList(prv.get()))
        return CKR_GENERAL_ERROR;
    rv = im_BuildObject(pubTmpl, pubCount, session, &pub, &cls);
    if (rv == CKR_OK && (cls != CKO_PUBLIC_KEY || !pub->IsOnToken()))
        rv = CKR_TEMPLATE_INCONSISTENT;
    if (rv == CKR_OK && !_AddObjToList(pub.get()))
        rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK) {
        m_objs.erase(prv->GetHandle());
        return rv;
    }
    // One store change files both keys and the container's entries.
    rv = m_pStore->PutKeyPair(pub.get(), prv.get());
    if (rv != CKR_OK)
        return rv;
    *phPub = pub.release()->GetHandle();
    *phPrv = prv.release()->GetHandle();
    return CKR_OK;
}

bool CSlot::im_MayChangeTokenObject(const CP11ObjBase* obj, const CP11Session* session)
{
    return (session == nullptr || session->IsReadWrite()) &&
           (!obj->IsPrivate() || IsUserLoggedIn());
}

void CSlot::im_RemoveSupersededObjects(CP11ObjBase* cert, const CP11Session* session)
{
    const CertKind certKind = CertKindOf(AttrBytes(cert, CKA_VALUE));
    if (certKind == CertKind::notCert)
        return;
    const std::vector<CK_BYTE> certId = AttrBytes(cert, CKA_ID);
    const std::vector<CK_BYTE> certName = AttrBytes(cert, CKA_CONTAINER_NAME);
    ZR_LOG_HEX("pCKAID is ", certId.data(), certId.size());
    ZR_LOG_HEX("pCtnAttr is ", certName.data(), certName.size());

    CK_ULONG certType = 0;
    const bool supersedes = CertKeyType(certKind, &certType);
    // Destroying an object may free others (its emptied container), so each
    // handle is looked up again. A certificate of another key type than RSA
    // and SM2 supersedes nothing.
    std::vector<CK_OBJECT_HANDLE> handles;
    for (const auto& e : m_objs)
        if (supersedes)
            handles.push_back(e.first);
    for (CK_OBJECT_HANDLE h : handles) {
        CP11ObjBase* o = FindObject(h);
        // Session objects are not in the store: they stay with their session.
        // What the caller's session may not change stays too.
        if (o == nullptr || !o->IsOnToken() || !im_MayChangeTokenObject(o, session))
            continue;
        const std::string name = o->GetObjName();
        const bool isKey = name == kPubKeyName || name == kPrvKeyName;
        CK_ULONG type = 0;
        if (isKey) {
            if (!AttrULong(o, CKA_KEY_TYPE, &type))
                continue;
        } else if (name != kCertName || !CertKeyType(CertKindOf(AttrBytes(o, CKA_VALUE)), &type)) {
            continue;
        }
        if (KinshipOf(o, certName, certId, !isKey) != Kinship::unrelated || type != certType)
            continue;
        if (isKey)
            ZR_LOG("keypari Same contain name to del object 0x%lx", h);
        else
            ZR_LOG("cer Same contain name  and type to del cert 0x%lx", h);
        // An object the store cannot remove stays, on the token and in the map.
        CK_RV rv = im_DestroyTokenObject(h);
        if (rv != CKR_OK)
            ZR_LOG_ERR("superseded object 0x%lx not removed. got 0x%08X", h,
                       static_cast<unsigned>(rv));
    }
    // A view that could not be read stays unconfirmed: the next call reads it.
    if (CheckUpdate() != CKR_OK)
        ZR_LOG_ERR("the view after removing superseded objects was not read");
}

CK_RV CSlot::im_DestroyTokenObject(CK_OBJECT_HANDLE handle, bool withCertRecords)
{
    CP11ObjBase* obj = FindObject(handle);
    if (obj == nullptr)
        return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = m_pStore->RemoveObj(obj, withCertRecords ? CK_TRUE : CK_FALSE);
    if (rv != CKR_OK)
        return rv;
    SlotEventScope deleted(m_slotId, HV_EVENT_OBJ_DELETE, handle, std::string(), std::string(), 0);
    ZR_LOG("m_objs num = %d", static_cast<int>(m_objs.size()));
    // The store may have dropped other entries; this one is looked up again.
    auto it = m_objs.find(handle);
    if (it != m_objs.end()) {
        delete it->second;
        m_objs.erase(it);
    }
    m_handles.EndLife(handle, false);
    return CKR_OK;
}

CK_RV CSlot::DestroyObject(CK_OBJECT_HANDLE handle, CP11Session* session)
{
    if (m_pToken == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    auto it = m_objs.find(handle);
    if (it == m_objs.end())
        return CKR_OBJECT_HANDLE_INVALID;
    CP11ObjBase* obj = it->second;
    if (obj == nullptr) {
        m_objs.erase(it);
        return CKR_OBJECT_HANDLE_INVALID;
    }
    if (obj->IsOnToken() && !(session == nullptr || session->IsReadWrite()))
        return CKR_SESSION_READ_ONLY;
    if (obj->IsPrivate() && !IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;

    if (!obj->IsOnToken()) {
        delete obj;
        m_objs.erase(it);
        m_handles.EndLife(handle, true);
        return CKR_OK;
    }
    if (m_pStore == nullptr)
        return CKR_TOKEN_NOT_RECOGNIZED;

    const std::string name = obj->GetObjName();
    if (name == kPubKeyName || name == kPrvKeyName) {
        CK_ULONG keyType = 0;
        if (!AttrULong(obj, CKA_KEY_TYPE, &keyType))
            return CKR_GENERAL_ERROR;
        const bool pub = name == kPubKeyName;
        CK_BYTE usage;
        if (keyType == CKK_SM2)
            usage = pub ? 0x1B : 0x13;
        else if (keyType == CKK_RSA)
            usage = pub ? 0x2B : 0x23;
        else
            return CKR_GENERAL_ERROR;
        CK_RV rv = m_pToken->RSADestroyKey(static_cast<CP11AsymKeyObj*>(obj)->GetKeyIndex(), usage);
        if (rv != CKR_OK)
            return rv;
    }
    // A certificate's records in the bookkeeping objects go with it.
    return im_DestroyTokenObject(handle, name == kCertName);
}
