#include "session.h"

#include <cstdint>

#include "obj.h"
#include "p11_env.h"
#include "slot.h"
#include "slot_mgr.h"

CSession::CSession(CK_SLOT_ID slotId)
    : m_hCipherKey(0),
      m_hSignKey(0),
      m_hVerifyKey(0),
      m_bContextLogin(false),
      m_slotId(slotId),
      m_bRWSession(false),
      m_ulOpFlags(0)
{
}

CSession::~CSession() {}

CK_SESSION_HANDLE CSession::GetHandle() const
{
    return static_cast<CK_SESSION_HANDLE>(reinterpret_cast<uintptr_t>(this)) ^ kSessionHandleMask;
}

CSlot* CSession::im_GetSlot()
{
    return GetHVCSP11Env()->GetSlotManager()->GetSlot(m_slotId);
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
    if (!slot)
        return CKR_TOKEN_NOT_PRESENT;
    info->slotID = m_slotId;
    info->ulDeviceError = 0;
    info->flags = CKF_SERIAL_SESSION;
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
    return m_ulOpFlags == SESSION_OP_ENCRYPT || m_ulOpFlags == SESSION_OP_DECRYPT ||
           m_ulOpFlags == SESSION_OP_SIGN;
}

CP11ObjBase* CSession::GetOperationKey()
{
    CK_OBJECT_HANDLE key = 0;
    if (m_ulOpFlags == SESSION_OP_ENCRYPT || m_ulOpFlags == SESSION_OP_DECRYPT)
        key = m_hCipherKey;
    else if (m_ulOpFlags == SESSION_OP_SIGN)
        key = m_hSignKey;
    if (key == 0)
        return nullptr;
    CSlot* slot = im_GetSlot();
    return slot ? slot->FindObject(key) : nullptr;
}

CK_RV CSession::GetObjectBoolAttr(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type,
                                  CK_BBOOL* value)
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
    if (value)
        *value = attr->Value()[0];
    return CKR_OK;
}
