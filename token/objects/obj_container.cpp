/*
 * Derives container names and implements the container object, whose CKA_VALUE holds one handle
 * per place 1 to 6. Place i occupies bytes 4*(i-1) to 4*(i-1)+3, so the exchange certificate
 * (place 3) sits at bytes 8 to 11. SetCtnObjID writes into the attribute's bytes in place, and the
 * readers go through GetCtnObjID. A value that is not exactly 24 bytes makes every reader answer
 * as if the container were empty. Names come either from the SHA-1 of key bytes in hex or from an
 * identifier.
 */
#include "obj_container.h"

#include "general.h"
#include "obj_digest.h"
#include "slot_services.h"
#include "zr_pkcs11_vendor.h"

#include <cstring>

// 20 digest bytes give 40 hex digits. The 41-byte buffer leaves the final byte as the NUL, and any
// length other than 40 counts as failure. An empty key still hashes and gets a name.
CK_RV obj_ContainerNameOfKey(const CK_BYTE* pKey, CK_ULONG ulLen, std::vector<char>& name)
{
    CK_BYTE digest[20];
    CSHA1Obj sha1;
    sha1.Init();
    sha1.Update(pKey, ulLen);
    sha1.Final(digest);
    name.assign(41, 0);
    unsigned long len = 40;
    if (!BinToHexStr(digest, sizeof digest, name.data(), &len) || len != 40)
        return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

CK_RV obj_ContainerNameOfId(const CK_BYTE* pId, CK_ULONG ulLen, std::vector<char>& name)
{
    // An identifier with a zero byte would be cut short as text, so it is hex-encoded instead. For
    // example, {0x01, 0x00} becomes 4 hex digits and a NUL, and "abc" is copied as 'a', 'b', 'c',
    // 0. An empty identifier gives a lone NUL.
    if (std::memchr(pId, 0, ulLen) != nullptr) {
        // Two digits per byte, plus one byte for the NUL.
        unsigned long len = 2 * ulLen;
        name.assign(len + 1, 0);
        if (!BinToHexStr(pId, ulLen, name.data(), &len))
            return CKR_TEMPLATE_INCOMPLETE;
        return CKR_OK;
    }
    name.assign(pId, pId + ulLen);
    name.push_back(0);
    return CKR_OK;
}

CP11Obj_Container::CP11Obj_Container(CK_SLOT_ID slotId) : CP11ObjBase(slotId)
{
    m_strObjName = "Container Object";
}

// Unlike certificates and keys, containers are token objects (CKA_TOKEN true). The value starts
// empty, so im_Value yields null until a 24-byte value is set.
CK_RV CP11Obj_Container::LoadDefaultTemplate()
{
    CK_OBJECT_CLASS cls = CKO_CONTAINER;
    CK_BBOOL bTrue = CK_TRUE, bFalse = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &bTrue, 1},           {CKA_PRIVATE, &bFalse, 1},
        {CKA_VALUE, nullptr, 0},        {CKA_CONTAINER_NAME, nullptr, 0},
    };
    return AddAttrs(tmpl, sizeof(tmpl) / sizeof(tmpl[0]));
}

// Only a value of exactly 24 bytes is used; a missing value or one of any other length counts as
// absent.
const CP11ObjAttr* CP11Obj_Container::im_Value() const
{
    const CP11ObjAttr* value = FindAttr(CKA_VALUE);
    return value != nullptr && value->Length() == CONTAINER_VALUE_LEN ? value : nullptr;
}

// Writes straight into the attribute's buffer rather than through SetAttr, least significant byte
// first, dropping handle bits above 32. For example, handle 0x1234 at place 2 sets bytes 4 to 7 to
// 34 12 00 00.
CK_RV CP11Obj_Container::SetCtnObjID(RSAObjIndexInCtn ucIndex, CK_ULONG handle)
{
    if (FindAttr(CKA_VALUE) == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    const CP11ObjAttr* value = im_Value();
    if (value == nullptr)
        return CKR_TEMPLATE_INCONSISTENT;
    if (ucIndex < RSA_EXCH_PUBKEY_INCTN || ucIndex > RSA_SIGN_CERT_INCTN)
        return CKR_ARGUMENTS_BAD;
    CK_BYTE* p = value->Value() + 4 * (ucIndex - 1);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<CK_BYTE>(handle >> (8 * i));
    return CKR_OK;
}

// Reads the 4 bytes at the place's offset; places outside 1 to 6 are rejected before any read.
CK_ULONG CP11Obj_Container::GetCtnObjID(RSAObjIndexInCtn ucIndex) const
{
    const CP11ObjAttr* value = im_Value();
    if (value == nullptr || ucIndex < RSA_EXCH_PUBKEY_INCTN || ucIndex > RSA_SIGN_CERT_INCTN)
        return 0;
    return obj_ReadNumber(value->Value() + 4 * (ucIndex - 1), 4, 4);
}

// Handle 0 never matches, so empty places are not reported. A handle listed twice is found at its
// lower place.
RSAObjIndexInCtn CP11Obj_Container::GetCtnObjIndex(CK_ULONG handle) const
{
    for (RSAObjIndexInCtn i = RSA_EXCH_PUBKEY_INCTN; i <= RSA_SIGN_CERT_INCTN; ++i) {
        if (GetCtnObjID(i) == handle && handle != 0)
            return i;
    }
    return RSA_INVALID_OBJ_INDEX_INCTN;
}

// Any non-zero byte means at least one place holds a handle; a value of the wrong length counts as
// holding none.
bool CP11Obj_Container::HasObjects() const
{
    const CP11ObjAttr* value = im_Value();
    if (value == nullptr)
        return false;
    for (CK_ULONG i = 0; i < CONTAINER_VALUE_LEN; ++i) {
        if (value->Value()[i] != 0)
            return true;
    }
    return false;
}

std::string CP11Obj_Container::GetContainerName() const
{
    const CP11ObjAttr* name = FindAttr(CKA_CONTAINER_NAME);
    if (name == nullptr || name->Length() <= 1)
        return std::string();
    // A name without a NUL is taken at its full length.
    const char* text = reinterpret_cast<const char*>(name->Value());
    const void* nul = std::memchr(text, 0, name->Length());
    return std::string(text,
                       nul != nullptr ? static_cast<const char*>(nul) - text : name->Length());
}

// An empty place gives null without asking the slot. Otherwise the result is the slot's lookup,
// which is null when the slot is gone or the handle is not found.
CP11ObjBase* CP11Obj_Container::GetCtnObj(RSAObjIndexInCtn ucIndex) const
{
    CK_ULONG handle = GetCtnObjID(ucIndex);
    if (handle == 0)
        return nullptr;
    CSlotServices* slot = im_Slot();
    return slot != nullptr ? slot->FindObject(handle) : nullptr;
}

// Copies exactly 24 bytes; pOut must hold them, and *pulLen is only written, never read as a
// capacity.
bool CP11Obj_Container::GetCtnValue(CK_BYTE* pOut, CK_ULONG* pulLen) const
{
    const CP11ObjAttr* value = im_Value();
    if (value == nullptr || pOut == nullptr || pulLen == nullptr)
        return false;
    std::memcpy(pOut, value->Value(), CONTAINER_VALUE_LEN);
    *pulLen = CONTAINER_VALUE_LEN;
    return true;
}
