/*
 * Holds the state of one PKCS#11 session: its slot id, the slot found for it on first need, its
 * read-write mode, the operation flag word, and the keys and search state of running operations.
 * Object calls go through im_GetSlot to the slot's object map. A search copies the map's handles
 * in FindObjectsInit, filters them in portions over successive FindObjects calls, and is cleared
 * by FindObjectsFinal. Changes to token objects are written through the slot's store; session
 * objects are changed in place.
 */
#include "session.h"

#include <cstdint>

#include "obj.h"
#include "p11_env.h"
#include "slot.h"
#include "template_once.h"
#include "slot_mgr.h"
#include "cbuddy.h"
#include "zr_pkcs11_vendor.h"

CSession::CSession(CK_SLOT_ID slotId)
    : m_hCipherKey(0),
      m_hSignKey(0),
      m_hVerifyKey(0),
      m_bContextLogin(false),
      m_slotId(slotId),
      m_bRWSession(false),
      m_ulOpFlags(0),
      m_findPos(0)
{
}

CSession::~CSession() {}

CK_SESSION_HANDLE CSession::GetHandle() const
{
    // The handle is the object's address XORed with kSessionHandleMask, so it needs no table to
    // make.
    return static_cast<CK_SESSION_HANDLE>(reinterpret_cast<uintptr_t>(this)) ^ kSessionHandleMask;
}

CSlot* CSession::im_GetSlot()
{
    // The acquire load pairs with the release store, so a slot pointer published by one thread is
    // seen whole by another; a NULL from EngineSlot is stored as NULL and looked up again on the
    // next call.
    CSlot* slot = m_pSlot.load(std::memory_order_acquire);
    if (!slot) {
        slot = EngineSlot(m_slotId);
        m_pSlot.store(slot, std::memory_order_release);
    }
    return slot;
}

CTokenBase* CSession::GetToken()
{
    CSlot* slot = im_GetSlot();
    return slot ? slot->GetToken() : nullptr;
}

CK_RV CSession::GetInfo(CK_SESSION_INFO* info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    CSlot* slot = im_GetSlot();
    // No slot is reported as CKR_TOKEN_NOT_PRESENT rather than as an invalid handle.
    if (!slot)
        return CKR_TOKEN_NOT_PRESENT;
    info->slotID = m_slotId;
    info->ulDeviceError = 0;
    info->flags = CKF_SERIAL_SESSION;
    // SO login is looked at only for read-write sessions; for example, a read-write session with
    // the user logged in gives CKS_RW_USER_FUNCTIONS.
    if (m_bRWSession) {
        info->flags |= CKF_RW_SESSION;
        if (slot->IsSOLoggedIn())
            info->state = CKS_RW_SO_FUNCTIONS;
        else if (slot->IsUserLoggedIn())
            info->state = CKS_RW_USER_FUNCTIONS;
        else
            info->state = CKS_RW_PUBLIC_SESSION;
    } else {
        info->state = slot->IsUserLoggedIn() ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    }
    return CKR_OK;
}

bool CSession::HasKeyOperation() const
{
    // True only when the flag word equals one of these single operation flags.
    return m_ulOpFlags == SESSION_OP_ENCRYPT || m_ulOpFlags == SESSION_OP_DECRYPT ||
           m_ulOpFlags == SESSION_OP_SIGN;
}

CP11ObjBase* CSession::GetOperationKey()
{
    CK_OBJECT_HANDLE key = 0;
    // Encrypt and decrypt share m_hCipherKey; handle 0 means no key, and any other flag word
    // yields NULL.
    if (m_ulOpFlags == SESSION_OP_ENCRYPT || m_ulOpFlags == SESSION_OP_DECRYPT)
        key = m_hCipherKey;
    else if (m_ulOpFlags == SESSION_OP_SIGN)
        key = m_hSignKey;
    if (key == 0)
        return nullptr;
    CSlot* slot = im_GetSlot();
    return slot ? slot->FindObject(key) : nullptr;
}

CK_RV CSession::GetObjectBoolAttr(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type, CK_BBOOL* value)
{
    CSlot* slot = im_GetSlot();
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* obj = slot->FindObject(hObject);
    if (!obj)
        return CKR_OBJECT_HANDLE_INVALID;
    CP11ObjAttr* attr = obj->FindAttr(type);
    // An empty value has no first byte to give.
    if (!attr || attr->Length() == 0 || !attr->Value())
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // value may be NULL, and then only the presence of a non-empty value is checked.
    if (value)
        *value = attr->Value()[0];
    return CKR_OK;
}

namespace {

// Containers and mechanism objects are found only by a search that names a class.
bool HiddenFromPlainSearch(CP11ObjBase* obj)
{
    CP11ObjAttr* cls = obj->FindAttr(CKA_CLASS);
    // An object without CKA_CLASS is never hidden.
    if (!cls)
        return false;
    const CK_ULONG value = cls->ULONGValue();
    return value == CKO_CONTAINER || value == CKO_MECHANISM;
}

// Present, recognised and with its driver.
}  // namespace

CK_RV CSession::FindObjectsInit(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    // Any earlier search is ended first, so a second FindObjectsInit restarts the search; any
    // other operation in the flags still gives CKR_OPERATION_ACTIVE.
    FindObjectsFinal();
    if (m_ulOpFlags != 0)
        return CKR_OPERATION_ACTIVE;
    CSlot* slot = im_GetSlot();
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    if (!pTemplate && ulCount != 0)
        return CKR_ARGUMENTS_BAD;
    // An attribute asked twice with one value is asked once; with two
    // values, no object has both and the search finds nothing.
    COnceTemplate once;
    CK_RV rv = once.Take(pTemplate, ulCount);
    if (rv != CKR_OK && rv != CKR_TEMPLATE_INCONSISTENT)
        return rv;
    // An inconsistent template still starts a search, but with an empty snapshot, so FindObjects
    // returns no handle.
    const bool matchesNone = rv == CKR_TEMPLATE_INCONSISTENT;
    // The template is held as an object of this slot so that Match can compare each candidate
    // against it.
    std::unique_ptr<CP11ObjBase> tmpl(new CP11ObjBase(m_slotId));
    // An empty template matches every object.
    rv = ulCount != 0 && !matchesNone ? tmpl->ReplaceAttrs(once.Data(), once.Count()) : CKR_OK;
    if (rv != CKR_OK)
        return rv;
    // The object map is brought up to date before its handles are copied.
    rv = slot->CheckUpdate();
    if (rv != CKR_OK)
        return rv;
    m_findTemplate = std::move(tmpl);
    // Only handles are copied: objects freed later are skipped in FindObjects, and objects added
    // later are not seen.
    if (!matchesNone)
        for (const auto& entry : slot->GetObjectMap())
            m_findSnapshot.push_back(entry.first);
    m_findPos = 0;
    m_ulOpFlags |= SESSION_OP_FIND;
    return CKR_OK;
}

CK_RV CSession::FindObjects(CK_OBJECT_HANDLE* phObject, CK_ULONG ulMaxObjectCount,
                            CK_ULONG* pulObjectCount)
{
    if (!(m_ulOpFlags & SESSION_OP_FIND) || !m_findTemplate)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (phObject)
        phObject[0] = 0;
    if (pulObjectCount)
        *pulObjectCount = 0;
    if (ulMaxObjectCount == 0)
        return CKR_OK;
    CSlot* slot = im_GetSlot();
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    CK_RV rv = slot->CheckUpdate();
    if (rv != CKR_OK)
        return rv;
    if (!slot->IsTokenUsable())
        return CKR_TOKEN_NOT_PRESENT;
    const bool classAsked = m_findTemplate->FindAttr(CKA_CLASS) != nullptr;
    const bool userIn = slot->IsUserLoggedIn();
    CK_ULONG count = 0;
    // m_findPos carries over between calls: with five handles and ulMaxObjectCount 2, the first
    // call stops after its second match and the next call resumes at the following handle.
    while (m_findPos < m_findSnapshot.size()) {
        const CK_OBJECT_HANDLE handle = m_findSnapshot[m_findPos++];
        // Objects destroyed since the search began are gone from the map.
        CP11ObjBase* obj = slot->FindObject(handle);
        // Private objects are skipped unless the user is logged in.
        if (!obj || (obj->IsPrivate() && !userIn) || !obj->Match(*m_findTemplate))
            continue;
        // Containers and mechanism objects are returned only when the template names a class.
        if (!classAsked && HiddenFromPlainSearch(obj))
            continue;
        if (phObject)
            phObject[count] = handle;
        ++count;
        if (pulObjectCount)
            *pulObjectCount = count;
        if (count == ulMaxObjectCount)
            break;
    }
    return CKR_OK;
}

CK_RV CSession::FindObjectsFinal()
{
    m_findTemplate.reset();
    m_findSnapshot.clear();
    m_findPos = 0;
    m_ulOpFlags &= ~static_cast<CK_ULONG>(SESSION_OP_FIND);
    return CKR_OK;
}

CK_RV CSession::im_FindObject(CK_OBJECT_HANDLE hObject, CSlot** slot, CP11ObjBase** obj)
{
    *slot = im_GetSlot();
    if (!*slot)
        return CKR_SESSION_HANDLE_INVALID;
    *obj = (*slot)->FindObject(hObject);
    // *slot is set even when the object is missing; *obj is then NULL.
    return *obj ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV CSession::GetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                                  CK_ULONG ulCount)
{
    CSlot* slot = nullptr;
    CP11ObjBase* obj = nullptr;
    CK_RV rv = im_FindObject(hObject, &slot, &obj);
    // Reading attributes checks neither the token's usability nor the session's write mode.
    return rv == CKR_OK ? obj->GetAttrVal(pTemplate, ulCount) : rv;
}

CK_RV CSession::SetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                                  CK_ULONG ulCount)
{
    CSlot* slot = nullptr;
    CP11ObjBase* obj = nullptr;
    CK_RV rv = im_FindObject(hObject, &slot, &obj);
    if (rv != CKR_OK)
        return rv;
    // The token must be usable even for changes to a session object.
    if (!slot->IsTokenUsable())
        return CKR_TOKEN_NOT_PRESENT;
    // Session objects are changed in place, in read-only sessions too; only token objects need a
    // read-write session.
    if (!obj->IsOnToken())
        return obj->SetAttributeValue(pTemplate, ulCount);
    if (!m_bRWSession)
        return CKR_SESSION_READ_ONLY;
    // The store writes the change and, when the token does not take it,
    // leaves the object as the token holds it.
    CStoreBase* store = slot->GetStore();
    // Without a store the call gives CKR_TOKEN_NOT_RECOGNIZED.
    return store ? store->ChangeObjAttrs(obj, pTemplate, ulCount) : CKR_TOKEN_NOT_RECOGNIZED;
}
