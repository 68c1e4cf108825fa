// The device functions: events, listing, connection, the device lock, state,
// label and device information.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TokenBase.h"
#include "cbuddy.h"
#include "gm_export.h"
#include "gm_frame.h"
#include "gm_imp.h"
#include "message_logger.h"
#include "p11_aux.h"
#include "p11_env.h"
#include "p11_imp_frame.h"
#include "p11_session.h"
#include "product_profile.h"
#include "slot.h"
#include "slot_event_codes.h"
#include "thread_mutex.h"

namespace {

const CK_ULONG kMaxListedSlots = 1280;
const CK_FLAGS kDevSessionFlags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
const size_t kLabelRoom = 32;
const size_t kCosAtrRoom = 32;

CSlotManager* Slots() { return GetHVCSP11Env()->GetSlotManager(); }

// A device whose first use found it held past the bound is busy, not absent: listed.
bool IsDevice(CSlot* slot)
{
    return slot->IsTokenPresent() && (slot->IsTokenRecognized() || slot->IsBindingUnsettled());
}

// The slots with a token present, in list order.
CK_RV PresentSlots(std::vector<CK_SLOT_ID>* ids)
{
    ids->assign(kMaxListedSlots, 0);
    CK_ULONG count = kMaxListedSlots;
    CK_RV rv = Slots()->GetSlotList(CK_TRUE, ids->data(), &count);
    ids->resize(rv == CKR_OK ? count : 0);
    return rv;
}

// The device locks of SKF_LockDev: the slot lock held across calls, counted
// per device handle and per thread (the slot lock belongs to its thread).
struct HeldDevice {
    CSlot* slot;
    size_t count;
};
ForkSafeMutex g_heldLock;
std::map<std::pair<DEVHANDLE, std::thread::id>, HeldDevice> g_heldDevices;

// Gives back one (or, when all is set, every) lock this thread took with
// SKF_LockDev on the handle; whether it held any.
bool ReleaseDeviceLocks(DEVHANDLE hDev, bool all)
{
    CSlot* slot = nullptr;
    size_t release = 0;
    {
        std::lock_guard<ForkSafeMutex> guard(g_heldLock);
        auto it = g_heldDevices.find({hDev, std::this_thread::get_id()});
        if (it == g_heldDevices.end())
            return false;
        slot = it->second.slot;
        release = all ? it->second.count : 1;
        it->second.count -= release;
        if (it->second.count == 0)
            g_heldDevices.erase(it);
    }
    for (size_t i = 0; i < release; ++i)
        slot->Unlock();
    return true;
}

// The slot of a device handle's session, with its token there: a driver
// bound, or the binding left for first use (the device held by another past
// the bound), which is busy, never removed (*busy).
bool DeviceSlot(DEVHANDLE hDev, CSlot** slot, bool* busy)
{
    *busy = false;
    CK_SLOT_ID slotId = 0;
    if (!GetHVCSP11Env()->GetSessionManager()->GetSession(SKF_SessionOf(hDev), &slotId))
        return false;
    *slot = SKF_FindSlot(slotId);
    if (!*slot)
        return false;
    if ((*slot)->GetToken())
        return true;
    *busy = (*slot)->IsTokenPresent() && (*slot)->IsBindingUnsettled();
    return *busy;
}

// SKF_LockDev's wait for a binding left for first use, within the time-out
// (kLockForever: until it is made): SAR_OK once the slot has its driver, with
// what is left of the time-out in *left.
ULONG AwaitBinding(CSlot* slot, ULONG timeoutMs, ULONG* left)
{
    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs == CSlot::kLockForever;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        slot->BindIfPending();
        if (slot->GetToken())
            break;
        if (!slot->IsTokenPresent() || !slot->IsBindingUnsettled())
            return SAR_DEVICE_REMOVED;
        const Clock::time_point now = Clock::now();
        if (!forever && now >= deadline)
            return SAR_TIMEOUTERR;
        // Tried again shortly: while the holder's button wait lasts, a
        // binding answers busy at once.
        const auto pause = std::chrono::milliseconds(50);
        std::this_thread::sleep_for(forever ? pause
                                            : std::min<Clock::duration>(pause, deadline - now));
    }
    if (!forever) {
        const auto rest =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        *left = static_cast<ULONG>(std::max<long long>(0, rest.count()));
    }
    return SAR_OK;
}

// A text field of DEVINFO: at most keep bytes of the text; the zeroed rest ends it.
void CopyText(char* field, size_t keep, const char* text, size_t textRoom)
{
    memcpy(field, text, strnlen(text, std::min(keep, textRoom)));
}

}  // namespace

ULONG _SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent)
{
    ZR_TRACE("_SKF_WaitForDevEvent");
    if (!szDevName || !pulDevNameLen || !pulEvent)
        return SAR_INVALIDPARAMERR;
    for (;;) {
        CK_SLOT_ID slotId = 0;
        CK_ULONG event = 0;
        CK_ULONG param = 0;
        CK_RV rv = _E_WaitForSlotEvent(0, &slotId, &event, &param, nullptr);
        if (rv != CKR_OK)
            return static_cast<ULONG>(rv);
        // The queue also carries what other processes did to objects and
        // PINs; a device caller is told of insertions and removals only, and
        // only of devices it can name.
        if (event != HV_EVENT_TOKEN_INSERTED && event != HV_EVENT_TOKEN_REMOVED)
            continue;
        CSlot* slot = SKF_FindSlot(slotId);
        if (!slot)
            continue;
        *pulEvent = static_cast<ULONG>(event);
        const std::string name = slot->GetName();
        const ULONG need = static_cast<ULONG>(name.size() + 1);
        const ULONG room = *pulDevNameLen;
        *pulDevNameLen = need;
        if (room < need)
            return SAR_BUFFER_TOO_SMALL;
        memcpy(szDevName, name.c_str(), need);
        return SAR_OK;
    }
}

ULONG _SKF_CancelWaitForDevEvent()
{
    if (!GetHVCSP11Env()->GetP11Env()->IsInitialized()) {
        ZR_LOG("%s---%s---%d--- return CKR_CRYPTOKI_NOT_INITIALIZED",
               zr_log_detail::BaseName(__FILE__), "SKF_CancelWaitForDevEvent", __LINE__);
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    Slots()->CancelWaitForSlotEvent();
    return SAR_OK;
}

ULONG _SKF_EnumDev(BOOL /*bPresent*/, LPSTR szNameList, ULONG* pulSize)
{
    ULONG rv = SKF_InitOnce();
    if (rv != SAR_OK)
        return rv;
    if (!pulSize)
        return SAR_INVALIDPARAMERR;
    std::vector<CK_SLOT_ID> ids;
    CK_RV crv = PresentSlots(&ids);
    if (crv != CKR_OK)
        return static_cast<ULONG>(crv);
    // The names are taken once and measured from what was taken: a device
    // that arrives meanwhile cannot make the list outgrow its size.
    std::string list;
    for (CK_SLOT_ID id : ids) {
        CSlot* slot = SKF_FindSlot(id);
        if (!slot)
            return SAR_UNKNOWNERR;
        if (IsDevice(slot)) {
            list += slot->GetName();
            list += '\0';
        }
    }
    return SKF_PutList(list, szNameList, pulSize, true);
}

ULONG _SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev)
{
    ULONG rv = SKF_InitOnce();
    if (rv != SAR_OK)
        return rv;
    if (!szName)
        return SAR_NAMELENERR;
    if (!phDev)
        return SAR_INVALIDHANDLEERR;
    *phDev = nullptr;
    CSlot* slot = Slots()->GetSlotByName(szName);
    if (!slot || !IsDevice(slot))
        return SAR_DEVICE_REMOVED;
    // Sessions open and close under their slot's lock (the engine's rule); a
    // session is this process's alone: the thread lock, or beside a holder
    // that waits (CSlot::LockHostWork), as C_OpenSession.
    if (slot->LockHostWork() != CKR_OK)
        return SAR_FAIL;
    SlotLockHolder hold(slot);
    // The session knows its slot, as C_OpenSession's do: the token's removal
    // closes it with the others.
    CK_SESSION_HANDLE session = 0;
    if (GetHVCSP11Env()->GetSessionManager()->CreateSession(slot->GetSlotId(), kDevSessionFlags,
                                                            &session, slot) != CKR_OK)
        return SAR_FAIL;
    *phDev = SKF_DevOf(session);
    return SAR_OK;
}

ULONG _SKF_DisConnectDev(DEVHANDLE hDev)
{
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    // A device lock taken through this handle ends with it: nobody could
    // give it back afterwards.
    ReleaseDeviceLocks(hDev, true);
    CP11SessionManager* sessions = GetHVCSP11Env()->GetSessionManager();
    CK_SLOT_ID slotId = 0;
    if (!sessions->GetSession(SKF_SessionOf(hDev), &slotId))
        return SAR_OK;
    CSlot* slot = SKF_FindSlot(slotId);
    if (!slot || LockSlotToClose(slot, SKF_SessionOf(hDev)) != CKR_OK) {
        // A call of this handle, or one that works through it (the slot's
        // first session), that still holds the slot keeps its session: it
        // is not freed under that call.
        if (slot && slot->IsSessionHolding(SKF_SessionOf(hDev)))
            return SAR_FAIL;
        sessions->CloseSession(SKF_SessionOf(hDev));
        return SAR_OK;
    }
    SlotLockHolder hold(slot);
    sessions->CloseSession(SKF_SessionOf(hDev));
    return SAR_OK;
}

ULONG _SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut)
{
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    CSlot* slot = nullptr;
    bool busy = false;
    if (!DeviceSlot(hDev, &slot, &busy))
        return SAR_DEVICE_REMOVED;
    if (busy) {
        const ULONG bound = AwaitBinding(slot, ulTimeOut, &ulTimeOut);
        if (bound != SAR_OK)
            return bound;
    }
    // The slot lock takes the slot's process mutex, then the device lock: the
    // order of every other user of the token, so that no two wait on each other.
    bool timedOut = false;
    CK_RV rv = slot->LockWithin(ulTimeOut, &timedOut);
    if (timedOut)
        return SAR_TIMEOUTERR;
    if (rv != CKR_OK)
        return static_cast<ULONG>(rv);
    std::lock_guard<ForkSafeMutex> guard(g_heldLock);
    auto& held = g_heldDevices[{hDev, std::this_thread::get_id()}];
    held.slot = slot;
    ++held.count;
    return SAR_OK;
}

ULONG _SKF_UnlockDev(DEVHANDLE hDev)
{
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    // A lock this thread holds is given back even when the handle's session
    // has gone meanwhile.
    if (ReleaseDeviceLocks(hDev, false))
        return SAR_OK;
    // Nothing of this thread's to give back: not a success the caller could
    // take for having held the device.
    CSlot* slot = nullptr;
    bool busy = false;
    return DeviceSlot(hDev, &slot, &busy) ? SAR_FAIL : SAR_DEVICE_REMOVED;
}

ULONG _SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState)
{
    ULONG rv = SKF_InitOnce();
    if (rv != SAR_OK)
        return rv;
    if (!szDevName || !pulDevState)
        return SAR_INVALIDPARAMERR;
    std::vector<CK_SLOT_ID> ids;
    CK_RV crv = PresentSlots(&ids);
    if (crv != CKR_OK)
        return static_cast<ULONG>(crv);
    for (CK_SLOT_ID id : ids) {
        CSlot* slot = SKF_FindSlot(id);
        if (!slot || slot->GetName() != szDevName)
            continue;
        // A token that is there but refused (unknown maker, no application)
        // is neither absent nor usable.
        *pulDevState = slot->IsTokenRecognized() ? DEV_PRESENT_STATE : DEV_UNKNOW_STATE;
        return SAR_OK;
    }
    *pulDevState = DEV_ABSENT_STATE;
    return SAR_OK;
}

ULONG _SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel)
{
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    if (!szLabel)
        return SAR_INVALIDPARAMERR;
    const size_t len = SKF_BoundedLen(szLabel, kLabelRoom);
    if (len == 0 || len >= kLabelRoom)
        return SAR_INDATALENERR;
    SkfSessionCall call;
    ULONG rv = call.Open(hDev, {SAR_DEVICE_REMOVED, SAR_DEVICE_REMOVED, false, SAR_UNKNOWNERR});
    if (rv != SAR_OK)
        return rv;
    if (!call.slot->IsTokenPresent())
        return SAR_DEVICE_REMOVED;
    CStoreBase* store = call.slot->GetStore();
    if (!store)
        return SAR_DEVICE_REMOVED;
    char label[kLabelRoom + 1] = {0};
    memcpy(label, szLabel, len);
    const CK_RV labelRv = store->SetTokenLabel(label);
    // A write whose answer was lost may be on the token all the same: the
    // slot's copy of the header takes the token's again, so that the label
    // read next is the token's, not the one from before the write.
    if (labelRv != CKR_OK)
        call.slot->CheckUpdate();
    return static_cast<ULONG>(labelRv);
}

ULONG _SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo)
{
    ULONG rv = SKF_InitOnce();
    if (rv != SAR_OK)
        return rv;
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    if (!pDevInfo)
        return SAR_INVALIDPARAMERR;
    // Answered from what the process holds of the token, as C_GetTokenInfo
    // is: beside a holder that waits or keeps the device between its calls
    // (SKF_LockDev), unless the view must be taken in first.
    SkfSessionCall call;
    rv = call.Open(hDev, {SAR_DEVICE_REMOVED, SAR_DEVICE_REMOVED, false, SAR_UNKNOWNERR, true});
    if (rv != SAR_OK)
        return rv;
    if (!call.slot->IsTokenPresent())
        return SAR_DEVICE_REMOVED;
    memset(pDevInfo, 0, sizeof *pDevInfo);
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV infoRv = CKR_OK;
    // Beside a parked holder, what the process holds, when it is surely
    // current; otherwise the token's own information, read under the slot.
    if (!call.slot->IsBesideParkedHolder() ||
        !LocalTokenInfo(call.slot, &info, true, &infoRv)) {
        rv = call.HoldWhole();
        if (rv != SAR_OK)
            return rv;
        CStoreBase* store = call.slot->GetStore();
        infoRv = store ? store->GetTokenInfo(&info) : CKR_TOKEN_NOT_PRESENT;
    }
    CTokenBase* token = call.slot->GetToken();
    if (infoRv != CKR_OK || !token)
        return SAR_DEVICE_REMOVED;
    // The drivers' query sends nothing and answers without writing a
    // version: it then reads 0.0.
    CK_BYTE version[2] = {0, 0};
    CK_BYTE atr[kCosAtrRoom] = {0};
    if (token->GetCOSVersion(version, atr, sizeof atr) != CKR_OK)
        return SAR_DEVICE_REMOVED;

    const ProductProfile& profile = GetProductProfile();
    pDevInfo->Version.major = 1;
    pDevInfo->Version.minor = 0;
    CopyText(pDevInfo->Manufacturer, 31, profile.tokenManufacturer,
             sizeof profile.tokenManufacturer);
    CopyText(pDevInfo->Issuer, 31, profile.tokenManufacturer, sizeof profile.tokenManufacturer);
    memcpy(pDevInfo->Label, info.label, 31);
    memcpy(pDevInfo->SerialNumber, info.serialNumber, sizeof info.serialNumber);
    pDevInfo->HWVersion.major = info.hardwareVersion.major;
    pDevInfo->HWVersion.minor = info.hardwareVersion.minor;
    pDevInfo->FirmwareVersion.major = version[0];
    pDevInfo->FirmwareVersion.minor = version[1];
    pDevInfo->AlgSymCap = 7;
    pDevInfo->AlgAsymCap = 0x30000;
    pDevInfo->AlgHashCap = 7;
    pDevInfo->DevAuthAlgId = SGD_SM4_ECB;
    pDevInfo->TotalSpace =
        static_cast<ULONG>((info.ulTotalPublicMemory + info.ulTotalPrivateMemory) >> 10);
    pDevInfo->FreeSpace =
        static_cast<ULONG>((info.ulFreePublicMemory + info.ulFreePrivateMemory) >> 10);
    pDevInfo->MaxECCBufferSize = 1024;
    pDevInfo->MaxBufferSize = 1024;
    return SAR_OK;
}

// Device authentication is not performed by this library: any key and any
// authentication data are accepted.
ULONG _SKF_ChangeDevAuthKey(DEVHANDLE, BYTE*, ULONG) { return SAR_OK; }

ULONG _SKF_DevAuth(DEVHANDLE, BYTE*, ULONG) { return SAR_OK; }

SKF_SHELL(WaitForDevEvent)
SKF_TRACED(CancelWaitForDevEvent)
SKF_SHELL(EnumDev)
SKF_SHELL(ConnectDev)
SKF_SHELL(DisConnectDev)
SKF_SHELL(GetDevState)
SKF_SHELL(SetLabel)
SKF_SHELL(GetDevInfo)
SKF_SHELL(LockDev)
SKF_SHELL(UnlockDev)
SKF_TRACED(ChangeDevAuthKey)
SKF_TRACED(DevAuth)
