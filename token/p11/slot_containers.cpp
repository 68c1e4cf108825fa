// The slot's key containers: creation, deletion and lookup by handle or name.
#include <cctype>
#include <cstring>
#include <memory>

#include "cbuddy.h"
#include "message_logger.h"
#include "obj_container.h"
#include "slot.h"
#include "zr_pkcs11_vendor.h"

namespace {

// Bytes a name may take with its NUL: CreateContainer accepts at most 269 characters, so a
// 270-character name, needing 271 bytes, gets CKR_DATA_LEN_RANGE.
const size_t kMaxContainerName = 270;  // NUL included

// A null object, or a class attribute that is missing or empty, counts as no container; only the
// class CKO_CONTAINER passes.
bool IsContainer(const CP11ObjBase* obj)
{
    const CP11ObjAttr* cls = obj ? obj->FindAttr(CKA_CLASS) : nullptr;
    return cls != nullptr && cls->Length() != 0 && cls->ULONGValue() == CKO_CONTAINER;
}

// The container's name up to its NUL.
std::string ContainerName(const CP11ObjBase* obj)
{
    // The stored value holds the NUL that CreateContainer writes. strnlen is bounded by the
    // attribute length, so a value without a NUL ends at its length: the 4-byte "abc\0" gives
    // "abc".
    const CP11ObjAttr* name = obj->FindAttr(CKA_CONTAINER_NAME);
    if (name == nullptr || name->Value() == nullptr)
        return std::string();
    const char* text = reinterpret_cast<const char*>(name->Value());
    return std::string(text, strnlen(text, name->Length()));
}

// Names of different lengths never match. Each byte goes through unsigned char before toupper,
// because toupper is undefined for negative char values.
bool SameNameIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// The container data objects belong to another store kind; this system's
// store keeps containers as objects of their own, so these have nothing to do.
CK_RV CSlot::_CreateContainerDataObj(const std::string& /*name*/) { return CKR_OK; }

// Always returns CKR_OK, so the error branch in GetContainer(name) is never taken.
CK_RV CSlot::_GetContainerFromeDataObj()
{
    ZR_TRACE("_GetContainerFromeDataObj");
    return CKR_OK;
}

CK_RV CSlot::ClearDataFlagGenedByNewKeySet(const std::string& /*name*/) { return CKR_OK; }

// *container is cleared before any check, so the caller gets null on every failure. The object is
// handed out only after it is both in the slot's list and in the store.
CK_RV CSlot::CreateContainer(const std::string& name, CP11Obj_Container** container)
{
    if (container == nullptr)
        return CKR_ARGUMENTS_BAD;
    *container = nullptr;
    if (name.size() >= kMaxContainerName)
        return CKR_DATA_LEN_RANGE;
    // A name containing a backslash is refused with CKR_ARGUMENTS_BAD.
    if (name.find('\\') != std::string::npos)
        return CKR_ARGUMENTS_BAD;
    // Also refused: a token still marked recognised whose present flag has been cleared.
    if (m_pToken == nullptr || (!IsTokenPresent() && IsTokenRecognized()))
        return CKR_TOKEN_NOT_PRESENT;
    if (m_pStore == nullptr)
        return CKR_GENERAL_ERROR;

    std::unique_ptr<CP11Obj_Container> obj(new CP11Obj_Container(m_slotId));
    CK_RV rv = obj->LoadDefaultTemplate();
    const CK_BYTE empty[CONTAINER_VALUE_LEN] = {0};
    if (rv == CKR_OK)
        rv = obj->SetAttr(CKA_VALUE, empty, sizeof empty);
    if (rv == CKR_OK)
        rv = obj->SetAttr(CKA_CONTAINER_NAME, name.c_str(), name.size() + 1);
    if (rv == CKR_OK)
        rv = _CreateContainerDataObj(name);
    if (rv != CKR_OK)
        return rv;
    if (!_AddObjToList(obj.get()))
        return CKR_GENERAL_ERROR;
    rv = m_pStore->PutNewObj(obj.get());
    if (rv != CKR_OK)
        return rv;
    *container = obj.release();
    return CKR_OK;
}

// The result of ClearDataFlagGenedByNewKeySet is ignored. The name alone selects what the store
// destroys, and m_objs is not touched here.
CK_RV CSlot::DeleteContainer(const std::string& name)
{
    if (m_pStore == nullptr)
        return CKR_GENERAL_ERROR;
    ClearDataFlagGenedByNewKeySet(name);
    return m_pStore->DestroyContainer(name.c_str(), "");
}

// Gives the first container, in m_objs order, whose GetCtnObjIndex for the handle is not
// RSA_INVALID_OBJ_INDEX_INCTN; nullptr if none.
CP11Obj_Container* CSlot::GetContainer(CK_ULONG handle)
{
    ZR_TRACE("CSlot_GetContainer_ulObjID");
    for (const auto& e : m_objs) {
        if (!IsContainer(e.second))
            continue;
        CP11Obj_Container* c = static_cast<CP11Obj_Container*>(e.second);
        if (c->GetCtnObjIndex(handle) != RSA_INVALID_OBJ_INDEX_INCTN)
            return c;
    }
    return nullptr;
}

// Names match ignoring case, and the first match in m_objs order wins. An empty name returns
// nullptr, but only after the data-object step has run.
CP11Obj_Container* CSlot::GetContainer(const std::string& name)
{
    ZR_TRACE("CSlot_GetContainer_strName");
    if (m_pStore == nullptr || m_pToken == nullptr)
        return nullptr;
    CK_RV rv = _GetContainerFromeDataObj();
    if (rv != CKR_OK) {
        ZR_LOG_ERR("_GetContainerFromeDataObj ret 0x%08X", static_cast<unsigned>(rv));
        return nullptr;
    }
    if (name.empty())
        return nullptr;
    for (const auto& e : m_objs)
        if (IsContainer(e.second) && SameNameIgnoringCase(ContainerName(e.second), name))
            return static_cast<CP11Obj_Container*>(e.second);
    return nullptr;
}

// The map's keys are case-sensitive, so "Ab" and "AB" are both listed, although GetContainer("ab")
// finds only one of them.
std::map<std::string, CP11Obj_Container*> CSlot::GetContainerList()
{
    std::map<std::string, CP11Obj_Container*> list;
    // Of two containers with the same exact name, the first in handle order is listed.
    for (const auto& e : m_objs)
        if (IsContainer(e.second))
            list.emplace(ContainerName(e.second), static_cast<CP11Obj_Container*>(e.second));
    return list;
}
