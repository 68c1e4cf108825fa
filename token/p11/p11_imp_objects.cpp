// The internal bodies of the object and search functions: each finds the
// session and its slot, locks the slot, takes in what other processes changed
// and hands the work to the slot or the session.
#include <cstring>

#include "message_logger.h"
#include "obj.h"
#include "p11_env.h"
#include "p11_imp.h"
#include "p11_imp_frame.h"
#include "p11_names.h"
#include "p11_session.h"
#include "slot.h"
#include "template_once.h"

void TraceTemplate(const char* heading, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    ZR_LOG("%s", heading);
    if (!tmpl)
        return;
    for (CK_ULONG i = 0; i < count; ++i) {
        const char* name = GetCKAName(tmpl[i].type);
        if (tmpl[i].ulValueLen == 0)
            ZR_LOG("%s: ulValueLen == 0", name);
        else if (!IsKeyMaterialAttribute(tmpl[i].type) && tmpl[i].pValue)
            ZR_LOG_HEX(name, tmpl[i].pValue, tmpl[i].ulValueLen);
    }
}

namespace {

// The steps init, session, slot (a missing slot is an invalid session), lock
// and, when asked, update, then op under the lock (OnHostView): a call whose
// objects are this process's alone (session objects, or what it reads of its
// view of the token) takes the thread lock, or runs beside a holder that
// waits; needsToken(session, slot) says when the call is the token's.
template <typename Need, typename Op>
CK_RV OnLockedSession(CK_SESSION_HANDLE hSession, bool init, bool update, Need needsToken, Op op)
{
    if (init && !GetHVCSP11Env()->GetP11Env()->IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return OnHostView(hSession, update, needsToken, op);
}

// What reads the objects needs nothing of the token but its view.
bool ReadsOnly(CP11Session*, CSlot*) { return false; }
bool ChangesToken(CP11Session*, CSlot*) { return true; }

// The full frame with the state step; an SO session is refused, as the
// attribute bodies do.
template <typename Need, typename Op>
CK_RV OnLockedState(CK_SESSION_HANDLE hSession, Need needsToken, Op op)
{
    return OnLockedSession(hSession, true, true, needsToken, [&](CP11Session* session, CSlot* slot) {
        CK_SESSION_INFO info;
        memset(&info, 0, sizeof info);
        CK_RV rv = slot->GetSessionInfo(hSession, &info);
        if (rv != CKR_OK)
            return rv;
        if (info.state == CKS_RW_SO_FUNCTIONS)
            return static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID);
        return op(session, slot, info.state);
    });
}

// A flag of the object, or the default when it cannot be read.
CK_BBOOL BoolAttrOr(CP11Session* session, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type,
                    CK_BBOOL fallback)
{
    CK_BBOOL value = fallback;
    return session->GetObjectBoolAttr(hObject, type, &value) == CKR_OK ? value : fallback;
}

// The certificate types and the attributes each lets a caller change.
bool CertAttrWritable(CK_ULONG certType, CK_ATTRIBUTE_TYPE type)
{
    if (certType == CKC_X_509)
        return type == CKA_ID || type == CKA_ISSUER || type == CKA_SERIAL_NUMBER;
    return type == CKA_AC_ISSUER || type == CKA_ATTR_TYPES || type == CKA_SERIAL_NUMBER;
}

// The checks of an attribute change against the object as it is.
CK_RV CheckAttrChange(CSlot* slot, CP11Session* session, CK_OBJECT_HANDLE hObject,
                      const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    CP11ObjBase* obj = slot->FindObject(hObject);
    CP11ObjAttr* cls = obj ? obj->FindAttr(CKA_CLASS) : nullptr;
    if (!cls)
        return CKR_OBJECT_HANDLE_INVALID;
    const bool cert = cls->ULONGValue() == CKO_CERTIFICATE;
    CK_ULONG certType = 0;
    if (cert) {
        CP11ObjAttr* typeAttr = obj->FindAttr(CKA_CERTIFICATE_TYPE);
        if (!typeAttr)
            return CKR_OBJECT_HANDLE_INVALID;
        certType = typeAttr->ULONGValue();
    }
    if (!tmpl && count != 0)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = tmpl[i];
        const bool setTrue = a.pValue && a.ulValueLen != 0 && *static_cast<CK_BBOOL*>(a.pValue);
        if (a.type == CKA_SENSITIVE && !setTrue &&
            BoolAttrOr(session, hObject, CKA_SENSITIVE, CK_FALSE))
            return CKR_ATTRIBUTE_READ_ONLY;
        if (a.type == CKA_EXTRACTABLE && setTrue &&
            !BoolAttrOr(session, hObject, CKA_EXTRACTABLE, CK_TRUE))
            return CKR_ATTRIBUTE_READ_ONLY;
        if (cert) {
            if (certType != CKC_X_509 && certType != CKC_X_509_ATTR_CERT)
                return CKR_OBJECT_HANDLE_INVALID;
            if (!CertAttrWritable(certType, a.type))
                return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    return CKR_OK;
}

}  // namespace

CK_RV _C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phObject)
{
    TraceTemplate("C_CreateObject(), the template is:", pTemplate, ulCount);
    // A session object is this process's alone: it starts from no view of the
    // token, which beside another process's holder could not be taken in.
    const bool tokenObject = AsksTokenObject(pTemplate, ulCount);
    const auto needsToken = [&](CP11Session*, CSlot*) { return tokenObject; };
    return OnLockedSession(hSession, true, tokenObject, needsToken,
                           [&](CP11Session* session, CSlot* slot) {
                               COnceTemplate once;
                               CK_RV rv = once.Take(pTemplate, ulCount);
                               if (rv != CKR_OK)
                                   return rv;
                               rv = slot->CreateObject(once.Data(), once.Count(), phObject,
                                                       session);
                               if (rv == CKR_OK && phObject)
                                   *phObject = slot->HandleOfId(*phObject);
                               return rv;
                           });
}

CK_RV _C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    ZR_LOG("C_DestroyObject, hObject = %x,hSession = %x", static_cast<unsigned>(hObject),
           static_cast<unsigned>(hSession));
    const auto needsToken = [&](CP11Session*, CSlot* slot) {
        return ObjectNeedsToken(slot, slot->ObjectIdOf(hObject));
    };
    // Only a token object's removal starts from the token's view, as a
    // creation does.
    return OnLockedSession(hSession, true, false, needsToken,
                           [&](CP11Session* session, CSlot* slot) {
                               // The view taken in may name the handle's object anew.
                               if (needsToken(session, slot) && !slot->IsBesideParkedHolder()) {
                                   const CK_RV rv = slot->CheckUpdate();
                                   if (rv != CKR_OK)
                                       return rv;
                               }
                               return slot->DestroyObject(slot->ObjectIdOf(hObject), session);
                           });
}

CK_RV _C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    ZR_LOG("C_GetAttributeValue(), the template is:");
    ZR_LOG(" hObject = %x", static_cast<unsigned>(hObject));
    if (pTemplate)
        for (CK_ULONG i = 0; i < ulCount; ++i)
            ZR_LOG("    %s", GetCKAName(pTemplate[i].type));
    return OnLockedState(hSession, ReadsOnly, [&](CP11Session* session, CSlot* slot, CK_STATE state) {
        hObject = slot->ObjectIdOf(hObject);
        if (IsPublicState(state)) {
            CK_BBOOL priv = CK_FALSE;
            if (session->GetObjectBoolAttr(hObject, CKA_PRIVATE, &priv) == CKR_OK && priv)
                return CKR_USER_NOT_LOGGED_IN;
        }
        return session->GetAttributeValue(hObject, pTemplate, ulCount);
    });
}

CK_RV _C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return OnLockedState(hSession, ChangesToken, [&](CP11Session* session, CSlot* slot,
                                                     CK_STATE state) {
        hObject = slot->ObjectIdOf(hObject);
        if (!BoolAttrOr(session, hObject, CKA_MODIFIABLE, CK_TRUE))
            return CKR_ATTRIBUTE_READ_ONLY;
        if (BoolAttrOr(session, hObject, CKA_TOKEN, CK_FALSE) && !session->IsReadWrite())
            return CKR_SESSION_READ_ONLY;
        if (BoolAttrOr(session, hObject, CKA_PRIVATE, CK_FALSE) && IsPublicState(state))
            return CKR_USER_NOT_LOGGED_IN;
        COnceTemplate once;
        CK_RV rv = once.Take(pTemplate, ulCount);
        if (rv == CKR_OK)
            rv = CheckAttrChange(slot, session, hObject, once.Data(), once.Count());
        if (rv != CKR_OK)
            return rv;
        return session->SetAttributeValue(hObject, once.Data(), once.Count());
    });
}

CK_RV _C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // The session's start takes in what other processes changed.
    return OnLockedSession(
        hSession, true, true, ReadsOnly,
        [&](CP11Session* session, CSlot*) {
            // A caller's search is ended by the caller: starting another over it
            // would silently drop the first one's position.
            if (session->IsFinding())
                return static_cast<CK_RV>(CKR_OPERATION_ACTIVE);
            return session->FindObjectsInit(pTemplate, ulCount);
        });
}

CK_RV _C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                     CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    ZR_TRACE("_C_FindObjects");
    if (!GetHVCSP11Env()->GetP11Env()->IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!phObject || !pulObjectCount)
        return ulMaxObjectCount == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
    return OnLockedSession(
        hSession, false, false, ReadsOnly,
        [&](CP11Session* session, CSlot* slot) {
            CK_RV rv = session->FindObjects(phObject, ulMaxObjectCount, pulObjectCount);
            if (rv == CKR_OK)
                for (CK_ULONG i = 0; i < *pulObjectCount; ++i)
                    phObject[i] = slot->HandleOfId(phObject[i]);
            return rv;
        });
}

// Under the slot lock although ending a search touches only the session:
// closing takes that lock too, so the session cannot be freed meanwhile.
CK_RV _C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return OnLockedSession(
        hSession, true, false, ReadsOnly,
        [](CP11Session* session, CSlot*) {
            if (!session->IsFinding())
                return static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED);
            return session->FindObjectsFinal();
        });
}
