/*
 * Implements the X.509 certificate object: its default and non-stored attributes, its stored
 * block, and the name of the key container it belongs to. The DER value is decoded with OpenSSL to
 * get key bytes. These are the RSA modulus, or the raw public-key bit string for SM2 keys and keys
 * OpenSSL cannot build, or 512 zero bytes for any other key. Those bytes are hashed into a
 * container name, or the name is taken from CKA_ID. The same bytes are matched against the
 * CKA_MODULUS of the slot's key objects to find the certificate's place in its container and
 * whether a key pair is present. On load, a certificate that a container lists takes that
 * container's name and is marked trusted.
 */
#include "obj_cert.h"

#include "message_logger.h"
#include "obj_container.h"
#include "obj_keybase.h"
#include "slot_services.h"
#include "zr_pkcs11_vendor.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <memory>

namespace {

// Length of the all-zero key im_GetKeyBytes gives for a key that is neither RSA nor SM2. Every
// such certificate therefore hashes to the same container name.
const CK_ULONG kOtherKeyLen = 512;

// Deleter that lets CertPtr free a decoded certificate with X509_free when it leaves scope.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// OpenSSL builds SM2 public keys as keys of the SM2 curve; those are named by
// their point, as a key OpenSSL cannot build at all is.
bool IsSm2Key(EVP_PKEY* pkey)
{
    if (EVP_PKEY_is_a(pkey, "SM2"))
        return true;
    // Only an EC key can still be SM2 here; any other type is not.
    if (!EVP_PKEY_is_a(pkey, "EC"))
        return false;
    char curve[64] = {0};
    size_t len = 0;
    // An EC key counts as SM2 only when its group name maps to the SM2 curve's NID. A failed read
    // of the group name gives false.
    return EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve,
                                          &len) &&
           OBJ_txt2nid(curve) == NID_sm2;
}

typedef std::unique_ptr<X509, X509Free> CertPtr;

// The certificate of a DER value; null when there is none or it does not decode.
CertPtr DecodeCert(const CP11ObjAttr* value)
{
    // A null or empty value yields no certificate, so callers see the same null as for a value
    // that does not decode.
    if (value == nullptr || value->Length() == 0)
        return nullptr;
    // d2i_X509 advances the pointer it is given, so a local copy is passed and the attribute's own
    // pointer is left as it was.
    const unsigned char* p = value->Value();
    // Only the first DER structure is parsed; bytes after it are ignored.
    return CertPtr(d2i_X509(nullptr, &p, static_cast<long>(value->Length())));
}

// The modulus of an RSA key, big-endian without leading zeroes; false for any
// other key.
bool RsaModulus(EVP_PKEY* pkey, std::vector<CK_BYTE>& modulus)
{
    // EVP_PKEY_get_bn_param allocates n, so it is freed once its bytes are copied out.
    BIGNUM* n = nullptr;
    if (pkey == nullptr || !EVP_PKEY_is_a(pkey, "RSA") ||
        !EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n))
        return false;
    // BN_num_bytes is the minimal length. For example, a 2048-bit modulus gives 256 bytes, with no
    // leading zero.
    modulus.assign(BN_num_bytes(n), 0);
    BN_bn2bin(n, modulus.data());
    BN_free(n);
    return true;
}

}  // namespace

// The category (0) and an empty check value are registered through AddNonStoredAttrs rather than
// the template.
CP11Obj_Cert::CP11Obj_Cert(CK_SLOT_ID slotId) : CP11ObjBase(slotId)
{
    m_strObjName = "Certificate Object";
    CK_ULONG category = 0;  // unspecified
    CK_ATTRIBUTE nonStored[] = {
        {CKA_CERTIFICATE_CATEGORY, &category, sizeof(category)},
        {CKA_CHECK_VALUE, nullptr, 0},
    };
    AddNonStoredAttrs(nonStored, sizeof(nonStored) / sizeof(nonStored[0]));
}

// A session (CKA_TOKEN false), public, modifiable and trusted X.509 certificate. Its label,
// subject, ID, issuer, serial number, value and container name start empty and are filled by the
// creation template.
CK_RV CP11Obj_Cert::LoadDefaultTemplate()
{
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL bTrue = CK_TRUE, bFalse = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &bFalse, 1},
        {CKA_PRIVATE, &bFalse, 1},      {CKA_MODIFIABLE, &bTrue, 1},
        {CKA_LABEL, nullptr, 0},        {CKA_CERTIFICATE_TYPE, &type, sizeof(type)},
        {CKA_SUBJECT, nullptr, 0},      {CKA_ID, nullptr, 0},
        {CKA_ISSUER, nullptr, 0},       {CKA_SERIAL_NUMBER, nullptr, 0},
        {CKA_VALUE, nullptr, 0},        {CKA_CONTAINER_NAME, nullptr, 0},
        {CKA_TRUSTED, &bTrue, 1},
    };
    return AddAttrs(tmpl, sizeof(tmpl) / sizeof(tmpl[0]));
}

bool CP11Obj_Cert::IsStoredAttr(CK_ATTRIBUTE_TYPE type)
{
    // CKA_TRUSTED and CKA_CONTAINER_NAME join the base's unstored types because LoadUpdateObject
    // sets both again from the container.
    return CP11ObjBase::IsStoredAttr(type) && type != CKA_TRUSTED && type != CKA_CONTAINER_NAME;
}

// The result points into this object's m_block buffer, which the caller does not own.
bool CP11Obj_Cert::GetObjBlock(CK_BYTE** ppObjBlock, CK_ULONG* pulSize)
{
    if (ppObjBlock == nullptr || pulSize == nullptr)
        return false;
    // The offset and length outputs of im_WriteBlock are not used here. The filter leaves out the
    // same two types that IsStoredAttr excludes.
    CK_ULONG written = 0, unusedOffset = 0, unusedLen = 0;
    if (!im_WriteBlock(false, &written, &unusedOffset, &unusedLen, [](CK_ULONG type) {
            return type == CKA_TRUSTED || type == CKA_CONTAINER_NAME;
        }))
        return false;
    *ppObjBlock = m_block.data();
    *pulSize = written;
    return true;
}

// The RSA case is tried first so that RSA certificates give exactly the bytes an RSA key object
// holds as CKA_MODULUS. A missing or empty value fails at once.
bool CP11Obj_Cert::im_GetKeyBytes(std::vector<CK_BYTE>& key) const
{
    const CP11ObjAttr* value = FindAttr(CKA_VALUE);
    if (value == nullptr || value->Length() == 0)
        return false;
    CertPtr cert = DecodeCert(value);
    if (!cert) {
        ZR_LOG_ERR("certificate value does not decode");
        return false;
    }
    // The key returned by X509_get0_pubkey belongs to the certificate and is not freed here. It is
    // valid only while cert lives.
    EVP_PKEY* pkey = X509_get0_pubkey(cert.get());
    if (pkey != nullptr && EVP_PKEY_is_a(pkey, "RSA")) {
        ZR_LOG("EVP_PKEY_RSA");
        return RsaModulus(pkey, key);
    }
    // A null key means OpenSSL could not build it. Such keys and SM2 keys both fall back to the
    // encoded public-key bits, read straight from the certificate.
    if (pkey == nullptr || IsSm2Key(pkey)) {
        ZR_LOG_ERR("pkey is Null, Maybe it is SM2");
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
        if (bits == nullptr || bits->data == nullptr || bits->length <= 0) {
            ZR_LOG_ERR("Failed to get sm2 cert Modulue--");
            return false;
        }
        key.assign(bits->data, bits->data + bits->length);
        return true;
    }
    // Any other key type still succeeds, with the zero placeholder as its key bytes.
    key.assign(kOtherKeyLen, 0);
    return true;
}

// The template is applied first, so the name and value checked below are the caller's. A name
// longer than 1 byte is kept as given. A 0- or 1-byte name, such as a lone NUL, is replaced by the
// SHA-1 name of the certificate's key bytes.
CK_RV CP11Obj_Cert::CreateModify(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    ZR_TRACE("CreateModify");
    CK_RV rv = ModifyObject(pTemplate, ulCount);
    if (rv != CKR_OK)
        return rv;
    // The slot is checked only after ModifyObject, so a missing slot returns CKR_DEVICE_REMOVED
    // with the template already applied.
    if (im_Slot() == nullptr)
        return CKR_DEVICE_REMOVED;
    const CP11ObjAttr* name = FindAttr(CKA_CONTAINER_NAME);
    if (name == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    if (name->Length() > 1)
        return CKR_OK;
    const CP11ObjAttr* value = FindAttr(CKA_VALUE);
    if (value == nullptr || value->Length() == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    // A value that is no certificate is the caller's.
    std::vector<CK_BYTE> key;
    // A value that does not decode, or an SM2 certificate without key bits, ends creation with
    // CKR_ATTRIBUTE_VALUE_INVALID.
    if (!im_GetKeyBytes(key))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    std::vector<char> text;
    rv = obj_ContainerNameOfKey(key.data(), key.size(), text);
    if (rv != CKR_OK)
        return rv;
    // The name is stored with its NUL, 41 bytes for a key-derived name.
    return SetAttr(CKA_CONTAINER_NAME, text.data(), text.size());
}

// Here only an empty name counts as missing; a 1-byte name is kept, unlike in CreateModify.
CK_RV CP11Obj_Cert::BuildContainer(CK_ULONG mode)
{
    const CP11ObjAttr* name = FindAttr(CKA_CONTAINER_NAME);
    if (name == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    if (name->Length() != 0)
        return CKR_OK;
    // Only modes 0 and 1 are known; any other mode fails.
    if (mode != 0 && mode != 1)
        return CKR_FUNCTION_FAILED;

    std::vector<char> text;
    CK_RV rv;
    // Mode 1 requires CKA_ID to exist. An empty ID then falls back to the modulus, as mode 0 does.
    const CP11ObjAttr* id = mode == 1 ? FindAttr(CKA_ID) : nullptr;
    if (mode == 1 && id == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    if (id != nullptr && id->Length() != 0) {
        rv = obj_ContainerNameOfId(id->Value(), id->Length(), text);
    } else {
        // The stored name of a token certificate comes from its RSA modulus.
        // Decoded as the certificate's creation decodes it (im_GetKeyBytes),
        // so both give a certificate the same name.
        CertPtr cert = DecodeCert(FindAttr(CKA_VALUE));
        std::vector<CK_BYTE> modulus;
        // Only an RSA certificate can be named this way; a certificate with an SM2 or other key
        // gives CKR_TEMPLATE_INCONSISTENT.
        if (!cert || !RsaModulus(X509_get0_pubkey(cert.get()), modulus) || modulus.empty())
            return CKR_TEMPLATE_INCONSISTENT;
        rv = obj_ContainerNameOfKey(modulus.data(), modulus.size(), text);
    }
    if (rv != CKR_OK)
        return rv;
    return SetAttr(CKA_CONTAINER_NAME, text.data(), text.size());
}

// Builds a search object whose template is CKA_MODULUS equal to the key bytes and
// CKA_CONTAINER_NAME equal to the certificate's name. The name is empty when the certificate has
// none. Objects Match accepts are then filtered down to public and private RSA or SM2 keys, in the
// order GetObjectMap yields them.
std::vector<CP11ObjBase*> CP11Obj_Cert::im_MatchingKeys(CSlotServices* pSlot,
                                                        const std::vector<CK_BYTE>& key) const
{
    std::vector<CP11ObjBase*> found;
    const CP11ObjAttr* name = FindAttr(CKA_CONTAINER_NAME);
    CK_ATTRIBUTE tmpl[] = {
        {CKA_MODULUS, const_cast<CK_BYTE*>(key.data()), key.size()},
        {CKA_CONTAINER_NAME, name != nullptr ? name->Value() : nullptr,
         name != nullptr ? name->Length() : 0},
    };
    // Slot 0 is enough: the object is never stored and only serves as the template for Match.
    CP11ObjBase search(0);
    // If the template cannot be built, the result is empty and callers see no keys.
    if (search.ReplaceAttrs(tmpl, sizeof(tmpl) / sizeof(tmpl[0])) != CKR_OK)
        return found;
    for (const auto& e : pSlot->GetObjectMap()) {
        CP11ObjBase* obj = e.second;
        if (obj == nullptr || !obj->Match(search))
            continue;
        const CP11ObjAttr* cls = obj->FindAttr(CKA_CLASS);
        const CP11ObjAttr* type = obj->FindAttr(CKA_KEY_TYPE);
        // Objects without a class or key type, such as certificates and data objects, are passed
        // over.
        if (cls == nullptr || type == nullptr || cls->Length() == 0 || type->Length() == 0)
            continue;
        if (cls->ULONGValue() != CKO_PUBLIC_KEY && cls->ULONGValue() != CKO_PRIVATE_KEY)
            continue;
        if (type->ULONGValue() != CKK_RSA && type->ULONGValue() != CKK_SM2)
            continue;
        found.push_back(obj);
    }
    return found;
}

// The first matching key object reporting an exchange usage (1 or 2) gives place 3, and the first
// with a signature usage (4 or 5) gives place 6. Objects that are not CP11AsymKeyObj count as
// usage 0 and are skipped. For example, an RSA public key with CKA_ENCRYPT true reports usage 1,
// so its certificate takes place 3.
CK_ULONG CP11Obj_Cert::HasKeyInContainer()
{
    std::vector<CK_BYTE> key;
    if (!im_GetKeyBytes(key))
        return 0;
    CSlotServices* slot = im_Slot();
    if (slot == nullptr)
        return 0;
    for (CP11ObjBase* obj : im_MatchingKeys(slot, key)) {
        CP11AsymKeyObj* asym = dynamic_cast<CP11AsymKeyObj*>(obj);
        CK_ULONG usage = asym != nullptr ? asym->GetKeyUsageType() : 0;
        if (usage == RSA_EXCH_PUBKEY_INCTN || usage == RSA_EXCH_PRVKEY_INCTN)
            return RSA_EXCH_CERT_INCTN;
        if (usage == RSA_SIGN_PUBKEY_INCTN || usage == RSA_SIGN_PRVKEY_INCTN)
            return RSA_SIGN_CERT_INCTN;
    }
    return 0;
}

// Counts the matching key objects. Two or more, such as the public and the private half, count as
// a pair; a certificate whose value does not decode has none.
bool CP11Obj_Cert::HasKeyPair()
{
    std::vector<CK_BYTE> key;
    if (!im_GetKeyBytes(key))
        return false;
    CSlotServices* slot = im_Slot();
    return slot != nullptr && im_MatchingKeys(slot, key).size() >= 2;
}

// When a container lists the certificate's handle, the certificate is marked trusted and copies
// that container's name. A certificate no container lists is left as the base load made it.
CK_RV CP11Obj_Cert::LoadUpdateObject(bool bPublic, const CK_BYTE* pBlock, CK_ULONG ulSize)
{
    ZR_TRACE("CP11Obj_Cert_LoadUpdateObject");
    if (CP11ObjBase::LoadUpdateObject(bPublic, pBlock, ulSize) != CKR_OK)
        return CKR_OK;
    CSlotServices* slot = im_Slot();
    if (slot == nullptr)
        return CKR_DEVICE_REMOVED;
    CP11Obj_Container* container = slot->GetContainer(GetHandle());
    if (container == nullptr)
        return CKR_OK;
    CK_BBOOL bTrue = CK_TRUE;
    CK_RV rv = SetAttr(CKA_TRUSTED, &bTrue, 1);
    if (rv != CKR_OK)
        return rv;
    const CP11ObjAttr* ctnName = container->FindAttr(CKA_CONTAINER_NAME);
    // The certificate must already carry CKA_CONTAINER_NAME from its template; the name is then
    // overwritten with the container's, NUL included.
    if (ctnName == nullptr || FindAttr(CKA_CONTAINER_NAME) == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    return SetAttr(CKA_CONTAINER_NAME, ctnName->Value(), ctnName->Length());
}
