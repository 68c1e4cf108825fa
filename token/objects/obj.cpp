/*
 * Holds a PKCS#11 object's attributes and converts them to and from the token's object block.
 * CP11ObjAttr owns one value in a buffer that only grows and is wiped whenever it shrinks or is
 * freed. CP11ObjBase keeps stored attributes and never-stored attributes in two maps keyed by the
 * low 32 bits of the type, searching the stored map first. After each change it re-derives its
 * private and on-token flags. A block is a two-byte little-endian id followed by records, each a
 * little-endian 32-bit type, a 32-bit length and the value bytes. Loading walks a block once to
 * validate it before taking anything from it. SetAttributeValue checks every entry, snapshots the
 * old values, then applies the entries, restoring the snapshot if one fails.
 */
#include "obj.h"

#include "message_logger.h"
#include "slot_services.h"
#include "zr_pkcs11_vendor.h"

#include <mbedtls/platform_util.h>

#include <cstring>
#include <new>

namespace {

// Types are compared only in their low 32 bits, the width a block record stores, so a type read
// back from a block matches the type it was written from.
CK_ULONG TypeKey(CK_ATTRIBUTE_TYPE type) { return static_cast<uint32_t>(type); }

// Blocks are little-endian regardless of host order: bytes 78 56 34 12 read as 0x12345678.
uint32_t ReadLE32(const CK_BYTE* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void WriteLE32(CK_BYTE* p, uint32_t v)
{
    p[0] = static_cast<CK_BYTE>(v);
    p[1] = static_cast<CK_BYTE>(v >> 8);
    p[2] = static_cast<CK_BYTE>(v >> 16);
    p[3] = static_cast<CK_BYTE>(v >> 24);
}

// Types whose value is one CK_BBOOL.
bool IsBoolAttr(CK_ULONG type)
{
    switch (type) {
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_TRUSTED:
    case CKA_SENSITIVE:
    case CKA_EXTRACTABLE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE:
    case CKA_LOCAL:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED:
        return true;
    default:
        return false;
    }
}

// Only a first byte of exactly 1 counts as true, so a stored 2 reads as false. A missing or empty
// attribute gives the caller's default.
CK_BBOOL FirstByteIsTrue(const CP11ObjAttr* a, CK_BBOOL absent)
{
    if (a == nullptr || a->Length() == 0)
        return absent;
    return a->BYTEValue() == 1 ? CK_TRUE : CK_FALSE;
}

// Walks the records of a block body. Every record header and value must lie
// inside the data: the blocks come from the token and from other processes.
// 'visit' returns false to stop the walk early.
template <typename Visit>
bool WalkRecords(const CK_BYTE* p, CK_ULONG size, Visit visit)
{
    CK_ULONG off = 0;
    while (off < size) {
        // Comparing against size - off rather than adding to off cannot overflow, because off
        // never exceeds size inside the loop.
        if (size - off < OBJBLOCK_RECORD_HEADER)
            return false;
        uint32_t type = ReadLE32(p + off);
        CK_ULONG len = ReadLE32(p + off + 4);
        off += OBJBLOCK_RECORD_HEADER;
        // A length near 2^32 is refused here instead of wrapping off. A truncated header or value
        // makes the whole walk report malformed.
        if (len > size - off)
            return false;
        // An early stop reports success even though the records after it were never checked;
        // callers that need the whole block validated first walk it with a visitor that never
        // stops.
        if (!visit(type, p + off, len))
            return true;
        off += len;
    }
    return true;
}

}  // namespace

CPath::~CPath() = default;

// Saved values may be key material, so each is wiped before the snapshot's vectors free it.
CP11AttrSnapshot::~CP11AttrSnapshot()
{
    for (auto& v : m_values)
        if (!v.second.empty())
            mbedtls_platform_zeroize(v.second.data(), v.second.size());
}

// The first byte is the least significant and at most maxBytes bytes are read. Bytes 01 02 give
// 0x0201; an 8-byte value read with maxBytes 4 keeps only its low four bytes. A zero length gives
// 0.
CK_ULONG obj_ReadNumber(const CK_BYTE* p, CK_ULONG len, CK_ULONG maxBytes)
{
    CK_ULONG n = len < maxBytes ? len : maxBytes;
    CK_ULONG v = 0;
    for (CK_ULONG i = n; i > 0; --i)
        v = (v << 8) | p[i - 1];
    return v;
}

// A block stores each of these types as a four-byte number, while a template carries it as a
// CK_ULONG.
bool obj_IsNumberAttr(CK_ATTRIBUTE_TYPE type)
{
    switch (TypeKey(type)) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_ATTR_TYPES:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_PRIME_BITS:
    case CKA_SUB_PRIME_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_MECHANISM_TYPE:
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------- CP11ObjAttr

CP11ObjAttr::CP11ObjAttr() : CP11ObjAttr(nullptr) {}

// Type -1 marks an attribute that has no type yet; the value starts empty with no buffer.
CP11ObjAttr::CP11ObjAttr(CP11ObjBase* pOwner)
    : m_type(static_cast<CK_ATTRIBUTE_TYPE>(-1)),
      m_ulValueLen(0),
      m_pValue(nullptr),
      m_ulBufSize(0),
      m_pOwner(pOwner)
{
}

CP11ObjAttr::CP11ObjAttr(CP11ObjBase* pOwner, const CK_ATTRIBUTE* pAttr) : CP11ObjAttr(pOwner)
{
    // A value that cannot be taken leaves the type with an empty value.
    Initialize(pAttr);
}

CP11ObjAttr::CP11ObjAttr(CP11ObjBase* pOwner, CK_ATTRIBUTE_TYPE type, const void* pValue,
                         CK_ULONG ulLen)
    : CP11ObjAttr(pOwner)
{
    m_type = type;
    SetValue(static_cast<const CK_BYTE*>(pValue), ulLen);
}

// The whole buffer is wiped, not just the current value, because bytes past a shortened value may
// once have held key material.
CP11ObjAttr::~CP11ObjAttr()
{
    if (m_pValue != nullptr) {
        mbedtls_platform_zeroize(m_pValue, m_ulBufSize);
        delete[] m_pValue;
    }
    m_pValue = nullptr;
    m_ulBufSize = 0;
    m_ulValueLen = 0;
    m_type = static_cast<CK_ATTRIBUTE_TYPE>(-1);
}

CK_RV CP11ObjAttr::Initialize(const CK_ATTRIBUTE* pAttr)
{
    // A null attribute leaves the type and value untouched.
    if (pAttr == nullptr)
        return CKR_ARGUMENTS_BAD;
    m_type = pAttr->type;
    return SetValue(static_cast<const CK_BYTE*>(pAttr->pValue), pAttr->ulValueLen);
}

// The buffer is replaced only when the new value is longer, and it is never shrunk. memmove
// tolerates a source that lies inside the attribute's own buffer.
CK_RV CP11ObjAttr::SetValue(const CK_BYTE* pValue, CK_ULONG ulLen)
{
    // Values may be key material: what a shorter or empty value no longer
    // covers is wiped, and a buffer is wiped before it is freed.
    if (ulLen == 0) {
        // An empty value keeps its buffer for reuse; a null pointer is accepted for it.
        if (m_pValue != nullptr)
            mbedtls_platform_zeroize(m_pValue, m_ulValueLen);
        m_ulValueLen = 0;
        return CKR_OK;
    }
    if (pValue == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (m_ulBufSize < ulLen) {
        // The new buffer is allocated before the old one is freed, so on allocation failure the
        // old value stays intact.
        CK_BYTE* p = new (std::nothrow) CK_BYTE[ulLen];
        if (p == nullptr)
            return CKR_HOST_MEMORY;
        if (m_pValue != nullptr) {
            mbedtls_platform_zeroize(m_pValue, m_ulBufSize);
            delete[] m_pValue;
        }
        m_pValue = p;
        m_ulBufSize = ulLen;
    }
    std::memmove(m_pValue, pValue, ulLen);
    // When a 16-byte value is replaced by 8 bytes, bytes 8 to 15 are wiped and the buffer stays 16
    // bytes.
    if (ulLen < m_ulValueLen)
        mbedtls_platform_zeroize(m_pValue + ulLen, m_ulValueLen - ulLen);
    m_ulValueLen = ulLen;
    return CKR_OK;
}

CK_RV CP11ObjAttr::SetBYTEValue(CK_BYTE value) { return SetValue(&value, 1); }

// Lengths may differ in one case only: the template holds 8 bytes, the attribute holds 4, and the
// type is not CKA_SERIAL_NUMBER. Then only the first four bytes are compared, which are the low
// bytes of a little-endian CK_ULONG.
bool CP11ObjAttr::Compare(const CP11ObjAttr& templateAttr) const
{
    if (TypeKey(m_type) != TypeKey(templateAttr.m_type))
        return false;
    CK_ULONG n = m_ulValueLen;
    if (templateAttr.m_ulValueLen != m_ulValueLen) {
        // A CK_ULONG template value matches a number read back from a block,
        // which holds only its low four bytes.
        if (TypeKey(m_type) == CKA_SERIAL_NUMBER || templateAttr.m_ulValueLen != 8 ||
            m_ulValueLen != 4)
            return false;
    }
    return n == 0 || std::memcmp(m_pValue, templateAttr.m_pValue, n) == 0;
}

CK_ULONG CP11ObjAttr::ULONGValue() const
{
    // At most four bytes are read, matching a number as a block stores it.
    return m_pValue == nullptr ? 0 : obj_ReadNumber(m_pValue, m_ulValueLen, 4);
}

CK_BYTE CP11ObjAttr::BYTEValue() const
{
    return m_pValue == nullptr || m_ulValueLen == 0 ? 0 : m_pValue[0];
}

// ---------------------------------------------------------------- CP11ObjBase

CP11ObjBase::CP11ObjBase(CK_SLOT_ID slotId)
    : m_ulObjId(0),
      m_bPrivate(CK_TRUE),
      m_bOnToken(CK_FALSE),
      m_ulSlotId(slotId),
      m_strObjName("Obj_base"),
      m_pPath(nullptr),
      m_hSession(0)
{
}

// A slot already held by the current call is reused when it is this object's slot; otherwise the
// slot is looked up by id.
CSlotServices* CP11ObjBase::im_Slot() const
{
    CSlotServices* held = HeldSlotOfThisCall();
    if (held != nullptr && held->GetSlotId() == m_ulSlotId)
        return held;
    return FindSlotServices(m_ulSlotId);
}

CP11ObjBase::~CP11ObjBase()
{
    // Clear frees the stored attributes and the path. The never-stored attributes are freed here,
    // and the cached block is wiped.
    Clear();
    for (auto& e : m_nonStoredAttrs)
        delete e.second;
    m_nonStoredAttrs.clear();
    if (!m_block.empty())
        mbedtls_platform_zeroize(m_block.data(), m_block.size());
}

// The base class has no default template to load.
CK_RV CP11ObjBase::LoadDefaultTemplate() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CP11ObjBase::ReplaceAttrs(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    // Clear also drops the path, so the object loses its place in the store.
    Clear();
    return AddAttrs(pTemplate, ulCount);
}

// A type that repeats within the template, or that already exists, fails with CKR_GENERAL_ERROR.
// Entries added before the failure stay in the map.
CK_RV CP11ObjBase::im_AddTo(AttrMap& map, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    if (pTemplate == nullptr || ulCount == 0)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CP11ObjAttr* a = new (std::nothrow) CP11ObjAttr(this, &pTemplate[i]);
        if (a == nullptr)
            return CKR_HOST_MEMORY;
        if (!map.emplace(TypeKey(pTemplate[i].type), a).second) {
            delete a;
            return CKR_GENERAL_ERROR;
        }
    }
    return CKR_OK;
}

CK_RV CP11ObjBase::AddAttrs(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    CK_RV rv = im_AddTo(m_attrs, pTemplate, ulCount);
    // Flags are refreshed even after a partial add, because earlier entries may already have set
    // CKA_TOKEN or CKA_PRIVATE.
    if (rv != CKR_ARGUMENTS_BAD)
        RefreshFlags();
    return rv;
}

CK_RV CP11ObjBase::AddNonStoredAttrs(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    return im_AddTo(m_nonStoredAttrs, pTemplate, ulCount);
}

void CP11ObjBase::Clear()
{
    for (auto& e : m_attrs)
        delete e.second;
    m_attrs.clear();
    delete m_pPath;
    m_pPath = nullptr;
}

CP11ObjAttr* CP11ObjBase::FindAttr(CK_ATTRIBUTE_TYPE type) const
{
    // A stored attribute shadows a never-stored one of the same type.
    auto it = m_attrs.find(TypeKey(type));
    if (it != m_attrs.end())
        return it->second;
    it = m_nonStoredAttrs.find(TypeKey(type));
    return it != m_nonStoredAttrs.end() ? it->second : nullptr;
}

void CP11ObjBase::RefreshFlags()
{
    // An empty flag attribute says nothing; the flag keeps its value.
    auto it = m_attrs.find(CKA_PRIVATE);
    if (it != m_attrs.end())
        m_bPrivate = FirstByteIsTrue(it->second, m_bPrivate);
    it = m_attrs.find(CKA_TOKEN);
    if (it != m_attrs.end())
        m_bOnToken = FirstByteIsTrue(it->second, m_bOnToken);
}

// Every template attribute must exist here and compare equal, so an empty template matches any
// object.
bool CP11ObjBase::Match(const CP11ObjBase& templateObj) const
{
    for (const auto& e : templateObj.m_attrs) {
        auto it = m_attrs.find(e.first);
        if (it == m_attrs.end() || !it->second->Compare(*e.second))
            return false;
    }
    return true;
}

CK_RV CP11ObjBase::ModifyObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    // An object with no attributes cannot be modified at all.
    if (m_attrs.empty())
        return CKR_TEMPLATE_INCOMPLETE;
    if (pTemplate == nullptr && ulCount != 0)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ULONG key = TypeKey(pTemplate[i].type);
        // Entries are applied one by one with no rollback; on failure the earlier entries keep
        // their new values.
        auto it = m_attrs.find(key);
        CK_RV rv;
        if (it != m_attrs.end()) {
            rv = it->second->Initialize(&pTemplate[i]);
        } else if (key > 0x7FFFFFFFUL || m_nonStoredAttrs.count(key) != 0) {
            // Vendor types and the class's never-stored types become stored.
            rv = im_AddTo(m_attrs, &pTemplate[i], 1);
        } else {
            ZR_LOG_ERR("pTemplate[i].type = [%08X]", static_cast<unsigned>(key));
            rv = CKR_TEMPLATE_INCONSISTENT;
        }
        if (rv != CKR_OK) {
            RefreshFlags();
            return rv;
        }
    }
    RefreshFlags();
    return CKR_OK;
}

// An on-token object's handle must fit the block's id range, because a block keeps only the id's
// low two bytes.
CK_RV CP11ObjBase::SetObjId(CK_OBJECT_HANDLE hObject)
{
    if (m_attrs.empty())
        return CKR_GENERAL_ERROR;
    if (m_bOnToken && hObject > OBJBLOCK_MAX_ID)
        return CKR_ARGUMENTS_BAD;
    m_ulObjId = hObject;
    return CKR_OK;
}

CK_RV CP11ObjBase::SetAttr(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLen)
{
    CP11ObjAttr* a = FindAttr(type);
    if (a == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    // Only an existing attribute can be set. Flags are refreshed even when the set fails.
    CK_RV rv = a->SetValue(static_cast<const CK_BYTE*>(pValue), ulLen);
    RefreshFlags();
    return rv;
}

CK_RV CP11ObjBase::im_CheckChange(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const
{
    // Entry by entry, the first refusal is the answer.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& t = pTemplate[i];
        const CK_ULONG key = TypeKey(t.type);
        // CKA_CERTIFICATE_CATEGORY is refused even when the object does not have it.
        if (key == CKA_CERTIFICATE_CATEGORY)
            return CKR_ATTRIBUTE_READ_ONLY;
        if (FindAttr(t.type) == nullptr)
            return CKR_TEMPLATE_INCOMPLETE;
        if (t.pValue == nullptr && t.ulValueLen != 0)
            return CKR_ARGUMENTS_BAD;
        // This check guarantees that CKA_TOKEN and CKA_PRIVATE are exactly one byte long, and with
        // the null check above, that the byte read below exists.
        if (IsBoolAttr(key) && t.ulValueLen != sizeof(CK_BBOOL))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        // The two flags say where the object is kept (session or token,
        // public or private file, and its handle's range): they stay.
        if (key == CKA_TOKEN || key == CKA_PRIVATE) {
            const CK_BBOOL now = key == CKA_TOKEN ? m_bOnToken : m_bPrivate;
            const CK_BBOOL asked = *static_cast<const CK_BYTE*>(t.pValue) == 1 ? CK_TRUE : CK_FALSE;
            if (asked != now)
                return CKR_ATTRIBUTE_READ_ONLY;
        }
        // What the object is and where its key came from are fixed once it
        // exists; the same value again is no change.
        if (im_IsFixedAttr(key) && !im_HoldsValue(t))
            return CKR_ATTRIBUTE_READ_ONLY;
    }
    // What the token cannot hold is refused before a byte is copied, however
    // long the caller says the value is.
    if (m_bOnToken && !im_FitsBlock(pTemplate, ulCount))
        return CKR_DEVICE_MEMORY;
    return CKR_OK;
}

// CKA_CLASS and CKA_CERTIFICATE_TYPE are fixed for every object. The key attributes below are
// fixed only for key classes; a missing or empty class counts as a data object, which has none
// fixed.
bool CP11ObjBase::im_IsFixedAttr(CK_ULONG key) const
{
    switch (key) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
        return true;
    default:
        break;
    }
    const CP11ObjAttr* cls = FindAttr(CKA_CLASS);
    const CK_ULONG c = cls != nullptr && cls->Length() != 0 ? cls->ULONGValue() : CKO_DATA;
    if (c != CKO_PUBLIC_KEY && c != CKO_PRIVATE_KEY && c != CKO_SECRET_KEY)
        return false;
    switch (key) {
    case CKA_KEY_TYPE:
    case CKA_LOCAL:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_MODULUS:
    case CKA_MODULUS_BITS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
    case CKA_VALUE:
    case CKA_VALUE_LEN:
    case CKA_CONTAINER_KEY_INDEX:  // names the key's place on the token
        return true;
    default:
        return false;
    }
}

bool CP11ObjBase::im_IsDataObject() const
{
    const CP11ObjAttr* cls = FindAttr(CKA_CLASS);
    return cls != nullptr && cls->Length() != 0 && cls->ULONGValue() == CKO_DATA;
}

// Numbers are compared by value: a stored 04 00 00 00 equals a template CK_ULONG of 4. The
// template must be exactly sizeof(CK_ULONG) and the stored value non-empty. Other types need equal
// length and equal bytes.
bool CP11ObjBase::im_HoldsValue(const CK_ATTRIBUTE& t) const
{
    const CP11ObjAttr* a = FindAttr(t.type);
    if (a == nullptr)
        return false;
    const CK_ULONG key = TypeKey(t.type);
    if (obj_IsNumberAttr(key))
        return t.ulValueLen == sizeof(CK_ULONG) && a->Length() != 0 &&
               obj_ReadNumber(a->Value(), a->Length(), 8) ==
                   obj_ReadNumber(static_cast<const CK_BYTE*>(t.pValue), t.ulValueLen, 8);
    return a->Length() == t.ulValueLen &&
           (t.ulValueLen == 0 || std::memcmp(a->Value(), t.pValue, t.ulValueLen) == 0);
}

// A type repeated in the template is saved once, with its value before any change. Types the
// object lacks are skipped. On allocation failure m_bTaken stays false, so restoring from the
// snapshot does nothing.
CK_RV CP11ObjBase::im_Save(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                           CP11AttrSnapshot* pSaved) const
{
    pSaved->m_bTaken = false;
    pSaved->m_values.clear();
    pSaved->m_bPrivate = m_bPrivate;
    pSaved->m_bOnToken = m_bOnToken;
    try {
        for (CK_ULONG i = 0; i < ulCount; ++i) {
            const CK_ULONG key = TypeKey(pTemplate[i].type);
            bool seen = false;
            for (const auto& v : pSaved->m_values)
                seen = seen || v.first == key;
            const CP11ObjAttr* a = FindAttr(pTemplate[i].type);
            if (seen || a == nullptr)
                continue;
            pSaved->m_values.emplace_back(
                key, std::vector<CK_BYTE>(a->Value(), a->Value() + a->Length()));
        }
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    pSaved->m_bTaken = true;
    return CKR_OK;
}

CK_RV CP11ObjBase::SetAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                     CP11AttrSnapshot* pSaved)
{
    ZR_TRACE("CP11ObjBase_SetAttributeValue");
    if (pTemplate == nullptr || ulCount == 0)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = im_CheckChange(pTemplate, ulCount);
    if (rv != CKR_OK)
        return rv;
    CP11AttrSnapshot own;
    // A snapshot the caller passes stays filled after success, so the caller can still undo the
    // whole change with RestoreAttrs.
    CP11AttrSnapshot* saved = pSaved != nullptr ? pSaved : &own;
    rv = im_Save(pTemplate, ulCount, saved);
    if (rv != CKR_OK)
        return rv;
    // Checked as it is, only memory can still fail a value: the values taken
    // before it go back.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        rv = SetAttr(pTemplate[i].type, pTemplate[i].pValue, pTemplate[i].ulValueLen);
        if (rv != CKR_OK) {
            RestoreAttrs(*saved);
            return rv;
        }
    }
    return CKR_OK;
}

// The flags come back from the snapshot directly rather than through RefreshFlags, so they match
// their state before the change even if no flag attribute was saved.
void CP11ObjBase::RestoreAttrs(const CP11AttrSnapshot& saved)
{
    if (!saved.m_bTaken)
        return;
    for (const auto& v : saved.m_values) {
        CP11ObjAttr* a = FindAttr(v.first);
        if (a != nullptr && a->SetValue(v.second.data(), v.second.size()) != CKR_OK)
            ZR_LOG_ERR("attribute [%08X] not restored", static_cast<unsigned>(v.first));
    }
    m_bPrivate = saved.m_bPrivate;
    m_bOnToken = saved.m_bOnToken;
}

// Every entry is processed even after an error. The result then ranks an invalid type first, then
// a sensitive value, then a small buffer. A null pValue only asks for the length.
CK_RV CP11ObjBase::GetAttrVal(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    ZR_TRACE("CP11ObjBase_GetAttrVal");
    if (pTemplate == nullptr && ulCount != 0)
        return CKR_ARGUMENTS_BAD;
    // An absent CKA_EXTRACTABLE counts as extractable and an absent CKA_SENSITIVE as not
    // sensitive, so a key with neither attribute reveals its CKA_VALUE.
    CK_BBOOL extractable = FirstByteIsTrue(FindAttr(CKA_EXTRACTABLE), CK_TRUE);
    CK_BBOOL sensitive = FirstByteIsTrue(FindAttr(CKA_SENSITIVE), CK_FALSE);
    bool invalid = false, isSensitive = false, tooSmall = false;

    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE& t = pTemplate[i];
        CK_ULONG key = TypeKey(t.type);
        const CP11ObjAttr* a = FindAttr(t.type);
        if (key == CKA_CONTAINER_NAME) {
            if (a != nullptr)
                ZR_LOG("CKA_CONTAINER_NAME!!!!:   length:%d,value:%.*s",
                       static_cast<int>(a->Length()), static_cast<int>(a->Length()),
                       a->Length() != 0 ? reinterpret_cast<const char*>(a->Value()) : "");
            else
                ZR_LOG("CKA_CONTAINER_NAME!!!!:   not exist!");
        }
        // A data object's length is only there for the files that set it.
        if (a != nullptr && key == CKA_VALUE_LEN && a->Length() == 0 && im_IsDataObject())
            a = nullptr;
        if (a == nullptr) {
            ZR_LOG("Invalid attribute ID[0x%08X]", static_cast<unsigned>(key));
            t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            invalid = true;
        } else if (obj_IsNumberAttr(key)) {
            // A buffer too small learns nothing: its length says so, as for
            // an attribute it cannot have.
            if (t.pValue != nullptr && t.ulValueLen < sizeof(CK_ULONG)) {
                tooSmall = true;
                t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                continue;
            }
            if (t.pValue != nullptr) {
                // A number is widened to a full CK_ULONG from up to eight stored bytes; an empty
                // number reads as 0.
                CK_ULONG v = a->Length() == 0 ? 0 : obj_ReadNumber(a->Value(), a->Length(), 8);
                std::memcpy(t.pValue, &v, sizeof(v));
            }
            t.ulValueLen = sizeof(CK_ULONG);
        } else if ((key == CKA_VALUE && (sensitive || !extractable)) ||
                   (key >= CKA_PRIVATE_EXPONENT && key <= CKA_COEFFICIENT)) {
            // CKA_VALUE is withheld when the key is sensitive or not extractable. The types from
            // CKA_PRIVATE_EXPONENT through CKA_COEFFICIENT are always withheld.
            t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            isSensitive = true;
        } else {
            // The buffer must hold the whole value, or nothing is copied.
            if (t.pValue != nullptr && t.ulValueLen < a->Length()) {
                tooSmall = true;
                t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                continue;
            }
            if (t.pValue != nullptr && a->Length() != 0)
                std::memcpy(t.pValue, a->Value(), a->Length());
            t.ulValueLen = a->Length();
        }
    }
    if (invalid)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (isSensitive)
        return CKR_ATTRIBUTE_SENSITIVE;
    if (tooSmall)
        return CKR_BUFFER_TOO_SMALL;
    return CKR_OK;
}

// A class or certificate type must be four bytes, the width a block stores, and the four flags
// must be exactly one byte. Other types are not checked.
bool CP11ObjBase::CheckAttrLen(const CK_ATTRIBUTE& attr)
{
    switch (TypeKey(attr.type)) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
        return attr.ulValueLen == 4;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_TRUSTED:
    case CKA_MODIFIABLE:
        return attr.ulValueLen == 1;
    default:
        return true;
    }
}

// The object takes ownership of the path. Passing the current path again keeps it instead of
// freeing it.
void CP11ObjBase::SetPath(CPath* pPath)
{
    if (pPath != m_pPath)
        delete m_pPath;
    m_pPath = pPath;
}

// CKA_TOKEN and CKA_PRIVATE are never written into a block; on load they come from where the block
// was found.
bool CP11ObjBase::IsStoredAttr(CK_ATTRIBUTE_TYPE type)
{
    CK_ULONG key = TypeKey(type);
    return key != CKA_TOKEN && key != CKA_PRIVATE;
}

// The result is an upper bound: empty attributes and the two flags are counted although they are
// not written, and numbers count at their stored length. Each length is tested alone before it is
// added, so a huge length cannot wrap the sum.
bool CP11ObjBase::im_FitsBlock(const CK_ATTRIBUTE* pChanges, CK_ULONG ulCount) const
{
    if (m_attrs.size() > OBJBLOCK_MAX_ATTRS)
        return false;
    CK_ULONG bound = OBJBLOCK_ID_SIZE;
    for (const auto& e : m_attrs) {
        CK_ULONG len = e.second->Length();
        // The last entry of a type is the value it keeps.
        for (CK_ULONG i = 0; i < ulCount; ++i)
            if (TypeKey(pChanges[i].type) == e.first)
                len = pChanges[i].ulValueLen;
        if (len > OBJBLOCK_MAX_SIZE)
            return false;
        bound += OBJBLOCK_RECORD_HEADER + len;
        if (bound > OBJBLOCK_MAX_SIZE)
            return false;
    }
    return true;
}

bool CP11ObjBase::im_WriteBlock(bool bStopAtValue, CK_ULONG* pulWritten, CK_ULONG* pulValueOffset,
                                CK_ULONG* pulValueLen, const std::function<bool(CK_ULONG)>& omit)
{
    // A block is only written for an on-token object with a non-zero id in range whose attributes
    // fit.
    if (!m_bOnToken || m_ulObjId == 0 || m_ulObjId > OBJBLOCK_MAX_ID || !im_FitsBlock(nullptr, 0))
        return false;
    CK_ULONG bound = OBJBLOCK_ID_SIZE;
    for (const auto& e : m_attrs)
        bound += OBJBLOCK_RECORD_HEADER + e.second->Length();

    // The previous block may hold key values: wipe it before it is reused or
    // moved by the resize.
    if (!m_block.empty())
        mbedtls_platform_zeroize(m_block.data(), m_block.size());
    // The block is sized to the upper bound; the bytes actually used are reported through
    // pulWritten.
    m_block.assign(bound, 0);
    CK_BYTE* p = m_block.data();
    // The id's low two bytes are written little-endian, as obj_GetObjId reads them back.
    p[0] = static_cast<CK_BYTE>(m_ulObjId);
    p[1] = static_cast<CK_BYTE>(m_ulObjId >> 8);
    CK_ULONG off = OBJBLOCK_ID_SIZE;
    for (const auto& e : m_attrs) {
        const CP11ObjAttr* a = e.second;
        if (e.first == CKA_TOKEN || e.first == CKA_PRIVATE || a->Length() == 0 ||
            (omit && omit(e.first)))
            continue;
        WriteLE32(p + off, static_cast<uint32_t>(e.first));
        // In this mode the block ends just after CKA_VALUE's type. The offset where its length
        // field goes and the value's length are reported, and the value's bytes are not copied.
        if (bStopAtValue && e.first == CKA_VALUE) {
            *pulValueOffset = off + 4;
            *pulValueLen = a->Length();
            *pulWritten = off + 4;
            return true;
        }
        // A number is always written as four bytes holding its low 32 bits, the only form a load
        // accepts.
        if (obj_IsNumberAttr(e.first)) {
            WriteLE32(p + off + 4, 4);
            WriteLE32(p + off + 8,
                      static_cast<uint32_t>(obj_ReadNumber(a->Value(), a->Length(), 4)));
            off += OBJBLOCK_RECORD_HEADER + 4;
        } else {
            WriteLE32(p + off + 4, static_cast<uint32_t>(a->Length()));
            std::memcpy(p + off + OBJBLOCK_RECORD_HEADER, a->Value(), a->Length());
            off += OBJBLOCK_RECORD_HEADER + a->Length();
        }
    }
    *pulWritten = off;
    return true;
}

// The pointer refers to the object's own block, which stays valid only until the next block write
// or the object's destruction. The flags argument is ignored.
bool CP11ObjBase::GetObjBlock(CK_BYTE** ppBlock, CK_ULONG* pulSize, CK_ULONG /*ulFlags*/)
{
    if (ppBlock == nullptr || pulSize == nullptr)
        return false;
    CK_ULONG written = 0, unusedOffset = 0, unusedLen = 0;
    if (!im_WriteBlock(false, &written, &unusedOffset, &unusedLen))
        return false;
    *ppBlock = m_block.data();
    *pulSize = written;
    return true;
}

bool CP11ObjBase::GetObjBlock_ext(CK_ULONG* pulOffset, CK_ULONG* pulLen)
{
    if (pulOffset == nullptr || pulLen == nullptr)
        return false;
    CK_ULONG written = 0;
    return im_WriteBlock(true, &written, pulOffset, pulLen);
}

// What is loaded from the token is on the token; its private flag comes from
// the file it was read from, or stays when privateFlag is negative.
CK_RV CP11ObjBase::im_SetLoadFlags(int privateFlag)
{
    // Both flag attributes must already exist on the object; the load fails without them.
    CP11ObjAttr* token = FindAttr(CKA_TOKEN);
    if (token == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    CK_RV rv = token->SetBYTEValue(CK_TRUE);
    if (rv != CKR_OK)
        return rv;
    CP11ObjAttr* priv = FindAttr(CKA_PRIVATE);
    if (priv == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    return privateFlag < 0 ? CKR_OK : priv->SetBYTEValue(static_cast<CK_BYTE>(privateFlag));
}

// The first walk checks every record, including that each number is exactly four bytes, before any
// attribute changes. A malformed block therefore leaves the object as it was.
CK_RV CP11ObjBase::LoadUpdateObject(bool bPublic, const CK_BYTE* pBlock, CK_ULONG ulSize)
{
    ZR_TRACE("CP11ObjBase_LoadUpdateObject");
    if (pBlock == nullptr || ulSize == 0)
        return CKR_ARGUMENTS_BAD;
    // The whole block is checked before anything is taken from it, so a
    // malformed block changes nothing.
    if (ulSize < OBJBLOCK_ID_SIZE) {
        ZR_LOG_ERR("malformed object block refused, size %lu", ulSize);
        return CKR_GENERAL_ERROR;
    }
    const CK_BYTE* body = pBlock + OBJBLOCK_ID_SIZE;
    CK_ULONG bodySize = ulSize - OBJBLOCK_ID_SIZE;
    bool numbersOk = true;
    bool wellFormed = WalkRecords(body, bodySize, [&](uint32_t type, const CK_BYTE*, CK_ULONG len) {
        if (obj_IsNumberAttr(type) && len != 4)
            numbersOk = false;
        return numbersOk;
    });
    if (!wellFormed || !numbersOk) {
        ZR_LOG_ERR("malformed object block refused, size %lu", ulSize);
        return CKR_GENERAL_ERROR;
    }

    CK_ULONG id = 0;
    // This cannot fail here, since the size was checked above.
    obj_GetObjId(pBlock, ulSize, &id);
    // A block read from the public file becomes a public object and any other block a private one.
    CK_RV rv = im_SetLoadFlags(bPublic ? CK_FALSE : CK_TRUE);
    if (rv != CKR_OK)
        return rv;

    // Known types are overwritten and unknown types are added as stored attributes. A failure
    // stops the walk, leaving the values taken before it in place.
    WalkRecords(body, bodySize, [&](uint32_t type, const CK_BYTE* value, CK_ULONG len) {
        CP11ObjAttr* a = FindAttr(type);
        if (a != nullptr) {
            rv = a->SetValue(value, len);
        } else {
            CK_ATTRIBUTE attr = {type, const_cast<CK_BYTE*>(value), len};
            rv = im_AddTo(m_attrs, &attr, 1);
        }
        return rv == CKR_OK;
    });
    if (rv != CKR_OK)
        return rv;
    RefreshFlags();
    // The id read from the block becomes the handle, subject to SetObjId's range check.
    return SetObjId(id);
}

// The data has no id prefix, and the private flag is left unchanged. Only types the object already
// has are accepted: an unknown type stops the walk with CKR_TEMPLATE_INCONSISTENT and keeps the
// values taken before it.
CK_RV CP11ObjBase::TlvToAttr(const CK_BYTE* pData, CK_ULONG ulSize)
{
    if (pData == nullptr || ulSize == 0)
        return CKR_ARGUMENTS_BAD;
    if (!WalkRecords(pData, ulSize, [](uint32_t, const CK_BYTE*, CK_ULONG) { return true; }))
        return CKR_GENERAL_ERROR;
    CK_RV rv = im_SetLoadFlags(-1);
    if (rv != CKR_OK)
        return rv;

    WalkRecords(pData, ulSize, [&](uint32_t type, const CK_BYTE* value, CK_ULONG len) {
        CP11ObjAttr* a = FindAttr(type);
        rv = a == nullptr ? CKR_TEMPLATE_INCONSISTENT : a->SetValue(value, len);
        return rv == CKR_OK;
    });
    RefreshFlags();
    return rv;
}

// ---------------------------------------------------------------- blocks and templates

bool obj_GetAttr(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type,
                 CK_ATTRIBUTE* pAttr)
{
    if (pTemplate == nullptr || ulCount == 0 || pAttr == nullptr)
        return false;
    // The first entry of the type wins; later duplicates are ignored.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        if (pTemplate[i].type == type) {
            // The length travels with the pointer so that readers never
            // read past the caller's value.
            pAttr->type = type;
            pAttr->pValue = pTemplate[i].pValue;
            pAttr->ulValueLen = pTemplate[i].ulValueLen;
            return true;
        }
    }
    return false;
}

// On success pAttr points into the caller's block, so it is valid only while that block lives. An
// empty value comes back as a null pointer with length 0.
bool obj_GetAttr(const CK_BYTE* pObjBlock, CK_ULONG ulSize, CK_ATTRIBUTE_TYPE type,
                 CK_ATTRIBUTE* pAttr)
{
    if (pAttr == nullptr)
        return false;
    pAttr->type = 0;
    pAttr->pValue = nullptr;
    pAttr->ulValueLen = 0;
    if (pObjBlock == nullptr || ulSize < OBJBLOCK_ID_SIZE)
        return false;
    bool found = false;
    bool wellFormed = WalkRecords(pObjBlock + OBJBLOCK_ID_SIZE, ulSize - OBJBLOCK_ID_SIZE,
                                  [&](uint32_t t, const CK_BYTE* value, CK_ULONG len) {
                                      if (t != TypeKey(type))
                                          return true;
                                      pAttr->type = t;
                                      pAttr->pValue =
                                          len == 0 ? nullptr : const_cast<CK_BYTE*>(value);
                                      pAttr->ulValueLen = len;
                                      found = true;
                                      return false;
                                  });
    // A malformed record before the match, or no match at all, leaves pAttr cleared.
    if (!wellFormed || !found) {
        pAttr->type = 0;
        pAttr->pValue = nullptr;
        pAttr->ulValueLen = 0;
        return false;
    }
    return true;
}

// Every boolean-type entry must be exactly one byte. An empty template passes.
bool obj_BoolLengthsOk(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    for (CK_ULONG i = 0; i < ulCount; ++i)
        if (IsBoolAttr(TypeKey(pTemplate[i].type)) && pTemplate[i].ulValueLen != sizeof(CK_BBOOL))
            return false;
    return true;
}

// The id is the first two bytes, little-endian: 34 12 gives 0x1234.
bool obj_GetObjId(const CK_BYTE* pObjBlock, CK_ULONG ulSize, CK_ULONG* pId)
{
    if (pObjBlock == nullptr || ulSize < OBJBLOCK_ID_SIZE || pId == nullptr)
        return false;
    *pId = static_cast<CK_ULONG>(pObjBlock[0]) | (static_cast<CK_ULONG>(pObjBlock[1]) << 8);
    return true;
}
