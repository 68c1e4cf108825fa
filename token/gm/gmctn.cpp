// Containers of the application: names to packed container handles and back.
#include <cstring>
#include <string>

#include "gm_export.h"
#include "gm_frame.h"
#include "gm_imp.h"
#include "obj.h"
#include "obj_container.h"
#include "p11_session.h"
#include "slot.h"
#include "ui.h"
#include "zr_pkcs11_vendor.h"

namespace {

const size_t kMaxContainerName = 64;
const SkfRoad kContainerRoad = {CKR_SESSION_HANDLE_INVALID, SAR_DEVICE_REMOVED, false, 0};

ULONG NameCheck(const char* name)
{
    const size_t len = SKF_BoundedLen(name, kMaxContainerName);
    return len == 0 || len > kMaxContainerName ? SAR_NAMELENERR : SAR_OK;
}

// The first steps of the functions on a named container: the handle, the
// name and the output (any non-NULL pointer where there is none), the
// name's length, and the application's slot locked.
ULONG OpenNamed(HAPPLICATION hApplication, const char* name, const void* out, SkfSessionCall* call)
{
    if (!hApplication)
        return SAR_INVALIDHANDLEERR;
    if (!name || !out)
        return SAR_INVALIDPARAMERR;
    if (NameCheck(name) != SAR_OK)
        return SAR_NAMELENERR;
    return call->Open(hApplication, kContainerRoad);
}

// The user logged in, the slot's objects fresh: else the user types the PIN
// in the prompt program now.
ULONG LoggedInOrPrompted(CSlot* slot)
{
    if (slot->IsUserLoggedIn())
        return static_cast<ULONG>(slot->CheckUpdate());
    WxDialog dialog(slot->GetSlotId());
    return dialog.verifyUPinUI() == CKR_OK ? SAR_OK : SAR_FAIL;
}

// The packed handle of a container; refused when it cannot be packed.
ULONG HandleOf(CSlot* slot, CP11Obj_Container* container, HCONTAINER* phContainer)
{
    *phContainer = SKF_MakeHandle(slot->GetSlotId(), container->GetHandle());
    if (!*phContainer)
        return SAR_INVALIDHANDLEERR;
    SKF_NoteContainerOpen(*phContainer);
    return SAR_OK;
}

}  // namespace

ULONG _SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                           HCONTAINER* phContainer)
{
    SkfSessionCall call;
    ULONG rv = OpenNamed(hApplication, szContainerName, phContainer, &call);
    if (rv != SAR_OK)
        return rv;
    // Read under the lock: the session may be closed by another thread until then.
    if (!call.session->GetToken())
        return CKR_TOKEN_NOT_PRESENT;
    rv = LoggedInOrPrompted(call.slot);
    if (rv != SAR_OK)
        return rv;
    CP11Obj_Container* container = call.slot->GetContainer(std::string(szContainerName));
    if (container)
        return HandleOf(call.slot, container, phContainer);
    if (call.slot->CreateContainer(szContainerName, &container) != CKR_OK || !container)
        return SAR_FAIL;
    return HandleOf(call.slot, container, phContainer);
}

ULONG _SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize)
{
    if (!hApplication)
        return SAR_INVALIDHANDLEERR;
    if (!pulSize)
        return SAR_INVALIDPARAMERR;
    SkfSessionCall call;
    ULONG rv = call.Open(hApplication, kContainerRoad);
    if (rv != SAR_OK)
        return rv;
    // A view the token did not give lists nothing: a container removed
    // elsewhere would still be named, one made elsewhere not yet.
    rv = static_cast<ULONG>(call.slot->CheckUpdate());
    if (rv != CKR_OK)
        return rv;
    std::string list;
    for (const auto& e : call.slot->GetContainerList()) {
        list += e.second->GetContainerName();
        list += '\0';
    }
    return SKF_PutList(list, szContainerName, pulSize);
}

ULONG _SKF_GetContainerHandle(HAPPLICATION hApplication, LPSTR szContainerName,
                              HCONTAINER* phContainer)
{
    SkfSessionCall call;
    ULONG rv = OpenNamed(hApplication, szContainerName, phContainer, &call);
    if (rv != SAR_OK)
        return rv;
    rv = static_cast<ULONG>(call.slot->CheckUpdate());
    if (rv != CKR_OK)
        return rv;
    CP11Obj_Container* container = call.slot->GetContainer(std::string(szContainerName));
    if (!container) {
        *phContainer = nullptr;
        return SAR_FAIL;
    }
    return HandleOf(call.slot, container, phContainer);
}

ULONG _SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName)
{
    SkfSessionCall call;
    ULONG rv = OpenNamed(hApplication, szContainerName, szContainerName, &call);
    if (rv != SAR_OK)
        return rv;
    rv = LoggedInOrPrompted(call.slot);
    if (rv != SAR_OK)
        return rv;
    if (!call.slot->GetContainer(std::string(szContainerName)))
        return SAR_OBJERR;
    return call.slot->DeleteContainer(szContainerName) == CKR_OK ? SAR_OK : SAR_FAIL;
}

ULONG _SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType)
{
    if (!hContainer || !pulContainerType)
        return SAR_INVALIDPARAMERR;
    SkfPackedCall call;
    CP11Obj_Container* container = nullptr;
    ULONG rv = call.OpenContainer(hContainer, &container);
    if (rv != SAR_OK)
        return rv;
    CK_ULONG key = container->GetCtnObjID(RSA_SIGN_PUBKEY_INCTN);
    if (key == 0)
        key = container->GetCtnObjID(RSA_EXCH_PUBKEY_INCTN);
    if (key == 0) {
        *pulContainerType = 0;
        return SAR_OK;
    }
    CP11ObjBase* obj = call.slot->FindObject(key);
    if (!obj)
        return SAR_INVALIDHANDLEERR;
    const CP11ObjAttr* type = obj->FindAttr(CKA_KEY_TYPE);
    const bool rsa = type && type->Length() != 0 && (type->ULONGValue() & 0xFF) == CKK_RSA;
    *pulContainerType = rsa ? 1 : 2;
    return SAR_OK;
}

SKF_SHELL(CreateContainer)
SKF_SHELL(EnumContainer)
SKF_SHELL(DeleteContainer)

ZR_EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                  HCONTAINER* phContainer)
try {
    ZR_TRACE("SKF_OpenContainer");
    CCallBound skfCall;
    ULONG rv = _SKF_GetContainerHandle(hApplication, szContainerName, phContainer);
    SKF_RETURN("SKF_OpenContainer", rv);
} catch (...) {
    return SkfCaught(__func__);
}

// Asked often by the key manager: no trace.
ZR_EXPORT ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType)
try {
    CCallBound skfCall;
    return SkfAnswer(__func__, _SKF_GetContainerType(hContainer, pulContainerType));
} catch (...) {
    return SkfCaught(__func__);
}

// Closing takes the handle back: the container functions refuse it then.
ZR_EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer)
try {
    ZR_TRACE("SKF_CloseContainer");
    CCallBound skfCall;
    if (!hContainer)
        return SAR_INVALIDHANDLEERR;
    SKF_NoteContainerClosed(hContainer);
    return SAR_OK;
} catch (...) {
    return SkfCaught(__func__);
}
