// PKCS#11 attributes, the object base and the object block (the serialised
// form of a token object in the token's object files and their mirrors).
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class CP11ObjBase;
class CSlotServices;

// Place of an object in a store; the store derives its own kind.
class CPath {
public:
    virtual ~CPath();
};

// Block layout: a 16-bit object id, then records of 32-bit type, 32-bit
// length and the value bytes, little-endian, ascending by type.
enum : CK_ULONG {
    OBJBLOCK_ID_SIZE = 2,
    OBJBLOCK_RECORD_HEADER = 8,
    OBJBLOCK_MAX_ID = 0xFFFE,
    OBJBLOCK_MAX_SIZE = 0xFFFF,
    OBJBLOCK_MAX_ATTRS = 254,
};

// Types that hold a CK_ULONG; blocks carry them as 4 bytes.
bool obj_IsNumberAttr(CK_ATTRIBUTE_TYPE type);

// At most maxBytes of a value, little-endian, zero-extended.
CK_ULONG obj_ReadNumber(const CK_BYTE* p, CK_ULONG len, CK_ULONG maxBytes);

class CP11ObjAttr {
public:
    CP11ObjAttr();
    explicit CP11ObjAttr(CP11ObjBase* pOwner);
    CP11ObjAttr(CP11ObjBase* pOwner, const CK_ATTRIBUTE* pAttr);
    CP11ObjAttr(CP11ObjBase* pOwner, CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLen);
    virtual ~CP11ObjAttr();

    CP11ObjAttr(const CP11ObjAttr&) = delete;
    CP11ObjAttr& operator=(const CP11ObjAttr&) = delete;

    CK_RV Initialize(const CK_ATTRIBUTE* pAttr);
    CK_RV SetValue(const CK_BYTE* pValue, CK_ULONG ulLen);
    CK_RV SetBYTEValue(CK_BYTE value);
    bool Compare(const CP11ObjAttr& templateAttr) const;

    CK_ATTRIBUTE_TYPE Type() const { return m_type; }
    CK_ULONG Length() const { return m_ulValueLen; }
    CK_BYTE* Value() const { return m_pValue; }
    CK_ULONG ULONGValue() const;
    CK_BYTE BYTEValue() const;

private:
    CK_ATTRIBUTE_TYPE m_type;
    CK_ULONG m_ulValueLen;
    CK_BYTE* m_pValue;
    CK_ULONG m_ulBufSize;
    CP11ObjBase* m_pOwner;
};

// The values of the attributes a change names and the object's flags, as
// they were before it, so that a change the token refused can be put back.
// The values may be key material: they are wiped when the copy goes.
class CP11AttrSnapshot {
public:
    CP11AttrSnapshot() = default;
    ~CP11AttrSnapshot();

    CP11AttrSnapshot(const CP11AttrSnapshot&) = delete;
    CP11AttrSnapshot& operator=(const CP11AttrSnapshot&) = delete;

private:
    friend class CP11ObjBase;
    bool m_bTaken = false;  // nothing to put back until a change was made
    std::vector<std::pair<CK_ULONG, std::vector<CK_BYTE>>> m_values;
    CK_BBOOL m_bPrivate = CK_TRUE;
    CK_BBOOL m_bOnToken = CK_FALSE;
};

class CP11ObjBase {
public:
    typedef std::map<CK_ULONG, CP11ObjAttr*> AttrMap;

    explicit CP11ObjBase(CK_SLOT_ID slotId);
    virtual ~CP11ObjBase();

    CP11ObjBase(const CP11ObjBase&) = delete;
    CP11ObjBase& operator=(const CP11ObjBase&) = delete;

    virtual CK_RV LoadDefaultTemplate();
    virtual CK_RV ReplaceAttrs(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    virtual CK_RV ModifyObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    virtual bool GetObjBlock(CK_BYTE** ppBlock, CK_ULONG* pulSize, CK_ULONG ulFlags);
    virtual bool GetObjBlock_ext(CK_ULONG* pulOffset, CK_ULONG* pulLen);
    virtual CK_RV LoadUpdateObject(bool bPublic, const CK_BYTE* pBlock, CK_ULONG ulSize);
    virtual CK_RV TlvToAttr(const CK_BYTE* pData, CK_ULONG ulSize);
    virtual bool IsStoredAttr(CK_ATTRIBUTE_TYPE type);

    CK_RV AddAttrs(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    CK_RV AddNonStoredAttrs(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    void Clear();
    CP11ObjAttr* FindAttr(CK_ATTRIBUTE_TYPE type) const;
    void RefreshFlags();
    bool Match(const CP11ObjBase& templateObj) const;
    CK_RV SetObjId(CK_OBJECT_HANDLE hObject);
    CK_RV GetAttrVal(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    // All or nothing: the whole template is checked before any value is
    // taken. When pSaved is given it receives the values the change replaced,
    // for RestoreAttrs should the token refuse the changed object.
    CK_RV SetAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                            CP11AttrSnapshot* pSaved = nullptr);
    // Puts back what SetAttributeValue saved. It takes no memory (a value's
    // buffer never shrinks), so it cannot fail.
    void RestoreAttrs(const CP11AttrSnapshot& saved);
    CK_RV SetAttr(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLen);
    static bool CheckAttrLen(const CK_ATTRIBUTE& attr);

    CK_OBJECT_HANDLE GetHandle() const { return m_ulObjId; }
    // What tells this object from another that had or will have its id
    // (the store's mark of its entry); 0 when nothing does.
    void SetLife(uint64_t life) { m_ulLife = life; }
    uint64_t GetLife() const { return m_ulLife; }
    CK_BBOOL IsPrivate() const { return m_bPrivate; }
    CK_BBOOL IsOnToken() const { return m_bOnToken; }
    void SetPath(CPath* pPath);
    CPath* GetPath() const { return m_pPath; }
    void SetSessionHandle(CK_SESSION_HANDLE hSession) { m_hSession = hSession; }
    CK_SESSION_HANDLE GetSessionHandle() const { return m_hSession; }
    std::string GetObjName() const { return m_strObjName; }

protected:
    // Serialises the stored attributes into m_block. Beside CKA_TOKEN,
    // CKA_PRIVATE and empty values, the types for which omit answers true stay
    // out of the block (they still count towards its bound).
    bool im_WriteBlock(bool bStopAtValue, CK_ULONG* pulWritten, CK_ULONG* pulValueOffset,
                       CK_ULONG* pulValueLen, const std::function<bool(CK_ULONG)>& omit = nullptr);
    // The object's slot: the one the call holds when it is this object's,
    // else looked up by id; NULL when the slot directory has none.
    CSlotServices* im_Slot() const;

    CK_OBJECT_HANDLE m_ulObjId;
    CK_BBOOL m_bPrivate;
    CK_BBOOL m_bOnToken;
    std::vector<CK_BYTE> m_block;
    AttrMap m_attrs;
    CK_SLOT_ID m_ulSlotId;
    std::string m_strObjName;
    CPath* m_pPath;
    AttrMap m_nonStoredAttrs;
    CK_SESSION_HANDLE m_hSession;
    uint64_t m_ulLife = 0;

private:
    CK_RV im_SetLoadFlags(int privateFlag);
    CK_RV im_CheckChange(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const;
    // An attribute no change may touch once the object exists.
    bool im_IsFixedAttr(CK_ULONG key) const;
    // Whether the object already holds the template entry's value.
    bool im_HoldsValue(const CK_ATTRIBUTE& t) const;
    bool im_IsDataObject() const;
    CK_RV im_Save(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CP11AttrSnapshot* pSaved) const;
    // Whether the block of this object, with the stored values the template
    // names at their new lengths, stays within the bounds of a block.
    bool im_FitsBlock(const CK_ATTRIBUTE* pChanges, CK_ULONG ulCount) const;
    CK_RV im_AddTo(AttrMap& map, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
};

// Reads of a caller template or of a stored block without building an object.
bool obj_GetAttr(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type,
                 CK_ATTRIBUTE* pAttr);
bool obj_GetAttr(const CK_BYTE* pObjBlock, CK_ULONG ulSize, CK_ATTRIBUTE_TYPE type,
                 CK_ATTRIBUTE* pAttr);
bool obj_GetObjId(const CK_BYTE* pObjBlock, CK_ULONG ulSize, CK_ULONG* pId);
// Whether every flag attribute (CK_BBOOL) of a caller template is one byte long.
bool obj_BoolLengthsOk(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);

// The value of one attribute of a block or a template as a CK_ULONG or a
// CK_BYTE: at most sizeof(T) of its bytes, little-endian, zero-extended.
template <typename Buffer, typename T>
bool obj_GetAttrValue(Buffer* pBuffer, CK_ULONG ulSize, CK_ATTRIBUTE_TYPE type, T* pRet)
{
    static_assert(sizeof(T) <= sizeof(CK_ULONG), "CK_ULONG or CK_BYTE results only");
    CK_ATTRIBUTE attr;
    if (pRet == nullptr || !obj_GetAttr(pBuffer, ulSize, type, &attr) || attr.pValue == nullptr ||
        attr.ulValueLen == 0)
        return false;
    *pRet = static_cast<T>(
        obj_ReadNumber(static_cast<const CK_BYTE*>(attr.pValue), attr.ulValueLen, sizeof(T)));
    return true;
}
