#include "slot.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "cbuddy.h"
#include "message_logger.h"
#include "monitor_linux.h"
#include "obj.h"
#include "p11_env.h"
#include "p11_names.h"
#include "p11_session.h"
#include "process_mutex.h"
#include "product_profile.h"
#include "slot_event.h"
#include "token7kauto.h"
#include "token_identity.h"
#include "tokenk5kPalmoor.h"
#include "ui.h"

namespace {

std::atomic<CSlot::IdleClock> g_idleClock{nullptr};

time_t IdleNow()
{
    const CSlot::IdleClock clock = g_idleClock.load();
    return clock ? clock() : time(nullptr);
}

// Applications by which a token's store kind is told, in the order they are tried.
struct StoreApplication {
    CK_BYTE aid[16];
    CK_ULONG storeType;  // SLOT_STORE_NONE: decided by the device type
};

const StoreApplication kStoreApplications[] = {
    {{0xA0, 0x00, 0x00, 0x00, 0x63, 'P', 'K', 'C', 'S', '-', '1', '5', 0, 0, 0, 0},
     SLOT_STORE_PKCS15},
    {{'H', 'A', 'L', 'V', 'E', 'R', 'D', 'O', 'N', '-', 'H', 'V', 'P', 'K', 0, 0},
     SLOT_STORE_BUDDY},
    {{'H', 'a', 'l', 'v', 'e', 'r', 'd', 'o', 'n', '-', 'V', 'X', '4', '1', '8', 0},
     SLOT_STORE_BUDDY},
    {{0xA0, 0x00, 0x00, 0x00, 0x03, 0x86, 0x98, 0x07, 0x03, 0, 0, 0, 0, 0, 0, 0}, SLOT_STORE_NONE},
};

// The file that tells the two stores of the fourth application apart.
const CK_ULONG kNfsMarkerFile = 0xA001;

std::string SlotMutexName(CK_SLOT_ID slotId)
{
    char suffix[32];
    snprintf(suffix, sizeof suffix, "_slot_%d_mtx", static_cast<int>(slotId));
    return IpcObjectName(suffix);
}

}  // namespace

CSlot::CSlot(CK_SLOT_ID slotId, const std::string& name, bool master)
    : m_ulStoreType(SLOT_STORE_NONE),
      m_slotId(slotId),
      m_slotInfo(),
      m_bTokenPresent(false),
      m_bTokenRecognized(false),
      m_bNotReady(false),
      m_pMutex(nullptr),
      m_LoginState(LOGIN_GUEST),
      m_bMaster(master),
      m_ulNextObjId(kFirstSessionObjectId),
      m_pStore(nullptr),
      m_pToken(nullptr),
      m_pinContext(),
      m_bTimeStart(false),
      m_timeStart(0)
{
    Reset(slotId, name, master);
}

CSlot::~CSlot()
{
    ZR_TRACE("Rlease_CSlot");
    if (m_pStore) {
        m_pStore->FreeMirrors();
        delete m_pStore;
        m_pStore = nullptr;
    }
    for (auto& e : m_objs)
        delete e.second;
    m_objs.clear();
    delete m_pToken;
    m_pToken = nullptr;
    if (m_pMutex) {
        m_pMutex->Detach();
        delete m_pMutex;
        m_pMutex = nullptr;
    }
}

void CSlot::Reset(CK_SLOT_ID slotId, const std::string& name, bool master)
{
    // A slot in use is reset under its lock, so that no holder reads it half
    // rewritten. The thread lock comes first, as in Lock.
    std::lock_guard<std::recursive_timed_mutex> local(m_local);
    bool locked = m_pMutex && m_pMutex->Lock() == 0;
    ProcessMutexAutoUnlock hold(locked ? m_pMutex : nullptr);
    m_bMaster = master;
    m_slotId = slotId;
    m_bTokenPresent = false;
    m_bTokenRecognized = false;
    m_bNotReady = false;
    m_LoginState = LOGIN_GUEST;
    m_bTimeStart = false;
    // m_ulNextObjId goes on growing: a handle of a session object the slot
    // held before must not reach one made after.
    m_ulStoreType = SLOT_STORE_NONE;
    m_pStore = nullptr;
    m_bindState = kBindSettled;
    {
        // The name is also read without the slot lock, by a lookup by name.
        std::unique_lock<std::shared_mutex> life(m_tokenLife);
        m_pToken = nullptr;
        m_strSlotName = name;
        m_strDevicePath.clear();
    }

    memset(&m_slotInfo, 0, sizeof m_slotInfo);
    // A name longer than the field is cut rather than left out.
    CopyBlankPadded(m_slotInfo.slotDescription,
                    name.substr(0, sizeof m_slotInfo.slotDescription).c_str(),
                    sizeof m_slotInfo.slotDescription);
    CopyBlankPadded(m_slotInfo.manufacturerID, GetProductProfile().tokenManufacturer,
                    sizeof m_slotInfo.manufacturerID);
    m_slotInfo.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    m_slotInfo.hardwareVersion.major = 1;
    m_slotInfo.hardwareVersion.minor = 0;
    m_slotInfo.firmwareVersion.major = 1;
    m_slotInfo.firmwareVersion.minor = 0;
    m_timeStart = IdleNow();
}

CK_RV CSlot::Initialize(const char* devicePath, CK_ULONG deviceType)
{
    return im_Initialize(devicePath, deviceType, false);
}

CK_RV CSlot::im_Initialize(const char* devicePath, CK_ULONG deviceType, bool forFirstUse)
{
    ZR_TRACE("Initialize");
    const std::string name = SlotMutexName(m_slotId);
    m_bTokenPresent = false;
    m_bTokenRecognized = false;
    m_bNotReady = true;

    std::lock_guard<std::recursive_timed_mutex> local(m_local);
    if (!m_pMutex) {
        CProcessMutex* mutex = new CProcessMutex();
        if (mutex->OpenOrCreate(name.c_str()) != 0) {
            delete mutex;
            return CKR_CANT_LOCK;
        }
        m_pMutex = mutex;
    }
    // A binding left for first use talks to nobody: it waits for no other
    // process of the user (one may hold the slot for minutes, waiting for
    // the token's button). Any other waits within the bound of every wait
    // for the slot; past it, the binding is left for the next use.
    const Deadline deadline = BusyDeadline();
    const CK_RV taken = forFirstUse ? CKR_OK : im_TakeProcessMutex(deadline);
    if (taken != CKR_OK && taken != CKR_DEVICE_ERROR)
        return taken;
    ProcessMutexAutoUnlock hold(forFirstUse || taken != CKR_OK ? nullptr : m_pMutex);

    if (!devicePath || !*devicePath)
        return CKR_OK;

    {
        std::unique_lock<std::shared_mutex> life(m_tokenLife);
        m_strDevicePath = devicePath;
    }
    m_bTokenPresent = true;
    m_pendingType = deviceType;
    if (forFirstUse) {
        m_bindState = kBindPending;
        return CKR_OK;
    }
    bool held = taken != CKR_OK;
    const CK_RV rv = held ? taken : im_Connect(devicePath, deviceType, false, deadline, &held);
    if (held || (rv == CKR_DEVICE_ERROR && !m_pToken)) {
        // The device held past the bound (at the driver's connection too):
        // the token stays present, busy until a binding gets through at a
        // use of the slot, as in BindIfPending.
        m_bindBusy = true;
        m_bindState.store(kBindPending, std::memory_order_release);
    }
    return rv;
}

CK_RV CSlot::im_Connect(const std::string& devicePathText, CK_ULONG deviceType, bool ahead,
                        const Deadline& deadline, bool* held)
{
    const char* devicePath = devicePathText.c_str();
    CTokenBase* token = nullptr;
    if (deviceType == DEVICE_TYPE_7100) {
        token = new Token7KAuto(this, devicePath, m_bMaster);
    } else if (deviceType == DEVICE_TYPE_K5KKPWD) {
        // The button screens are the prompt client's of slot 0; the wait
        // parks this slot's holder.
        std::unique_ptr<WxDialog> screen(new WxDialog(0));
        screen->SetButtonWaitObserver([this](bool waiting) { ParkHolder(waiting); });
        token = new CTokenk5kKPWD(this, devicePath, m_bMaster, std::move(screen));
    } else {
        return CKR_HOST_MEMORY;
    }
    if (token->ConnectToken_Linux() != CKR_OK) {
        delete token;
        m_bindMayPass = true;
        return CKR_DEVICE_ERROR;
    }
    {
        std::unique_lock<std::shared_mutex> life(m_tokenLife);
        m_pToken = token;
    }
    // The binding's exchanges are one operation on the device, as a locked
    // slot's are: the slot's process mutex keeps this user's processes out,
    // the device lock every other user's (their commands would end a
    // challenge or an answer in pieces of ours, and ours theirs).
    bool busy = false;
    const bool deviceHeld = token->LockTokenWithin(MsLeft(deadline), &busy) == CKR_OK;
    if (busy) {
        // Held by another past the bound: nothing is sent, the driver goes.
        if (held)
            *held = true;
        {
            std::unique_lock<std::shared_mutex> life(m_tokenLife);
            m_pToken = nullptr;
        }
        token->DisConnectToken_Linux();
        delete token;
        return CKR_DEVICE_ERROR;
    }
    TokenUnlockGuard holdDevice(deviceHeld ? token : nullptr);
    const CK_RV rv = im_BindDriver(deviceType);
    if (rv == CKR_OK && ahead && m_pStore) {
        // Ahead of its use, the binding also reads what the token's first
        // information asks of it (the PIN counters), in the same hold of the
        // device: the program going through the tokens finds it answered.
        CK_TOKEN_INFO info;
        m_pStore->GetTokenInfo(&info);
    }
    return rv;
}

CK_RV CSlot::im_BindDriver(CK_ULONG deviceType)
{
    CK_BYTE oem[4] = {0};
    const CK_RV oemRead = m_pToken->GetOEM_ID(oem);
    if (oemRead != CKR_OK || memcmp(oem, GetProductProfile().oemId, sizeof oem) != 0) {
        m_bindMayPass = oemRead != CKR_OK;  // another maker's token stays refused
        m_pToken->DisConnectToken_Linux();
        return CKR_DEVICE_ERROR;
    }
    m_bTokenRecognized = true;

    ZR_LOG("begin TestGuoMiMechanism");
    CK_RV rv = m_pToken->TestGuoMiMechanism();
    ZR_LOG("End TestGuoMiMechanism");
    if (rv != CKR_OK) {
        m_bindMayPass = true;
        return rv;
    }

    // The store's mirrors live in the slot's area of the shared segment, and
    // only the first slots have one: a token in any other is not recognised,
    // whatever is asked of it.
    if (m_slotId < 1 || m_slotId > shm_layout::kSlotCount) {
        ZR_LOG_ERR("slot %lu has no shared area: the token is not recognised",
                   static_cast<unsigned long>(m_slotId));
        m_bTokenRecognized = false;
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    m_ulStoreType = GetStoreType(deviceType);
    if (m_ulStoreType != SLOT_STORE_BUDDY) {
        m_bTokenRecognized = false;
        return CKR_TOKEN_NOT_RECOGNIZED;
    }

    m_pStore = new CBuddyStore(m_pToken, this, m_bMaster ? CK_TRUE : CK_FALSE);
    rv = m_pStore->Initialize();
    if (rv != CKR_OK) {
        m_bTokenRecognized = false;
        m_bindMayPass = true;
        return rv;
    }
    m_pStore->OnInitialized();
    m_bNotReady = false;
    return CKR_OK;
}

CK_RV CSlot::Rebind(const std::string& name, bool master, const std::string& devicePath,
                    CK_ULONG deviceType, bool retryRefused, bool* bound)
{
    *bound = false;
    auto holdsIt = [&] {
        return IsBoundTo(devicePath) &&
               (m_bTokenRecognized || !retryRefused || m_bindState.load() == kBindPending);
    };
    // A slot that holds the device already is not waited for (its holder
    // may keep it for minutes, waiting for the token's button).
    if (holdsIt() && !m_rebindLeft.load())
        return CKR_OK;
    // Held from the test to the end of the binding (the locks are recursive,
    // so the steps below take them again), within the bound of every wait
    // for the slot. A slot never bound has no mutex yet and nothing to test:
    // only its creator can reach it.
    const Deadline deadline = BusyDeadline();
    std::unique_lock<std::recursive_timed_mutex> local(m_local, std::defer_lock);
    CK_RV taken = im_TryLocalUntil(deadline) ? CKR_OK : CKR_DEVICE_ERROR;
    if (taken == CKR_OK)
        local = std::unique_lock<std::recursive_timed_mutex>(m_local, std::adopt_lock);
    if (taken == CKR_OK && m_pMutex)
        taken = im_TakeProcessMutex(deadline);
    if (taken == CKR_DEVICE_ERROR) {
        // Left for the slot's next use: this thread goes on with its work.
        ZR_LOG_ERR("slot %d: the binding of %s is left for the slot's next use",
                   static_cast<int>(m_slotId), devicePath.c_str());
        std::lock_guard<std::mutex> hold(m_leftLock);
        m_left = {name, devicePath, master, deviceType, retryRefused};
        m_rebindLeft = true;
        return taken;
    }
    const bool locked = m_pMutex && taken == CKR_OK;
    ProcessMutexAutoUnlock hold(locked ? m_pMutex : nullptr);
    m_rebindLeft = false;  // this rebinding is the latest word on the slot
    if (holdsIt())
        return CKR_OK;
    *bound = true;
    if (m_pMutex) {
        // What the slot holds is released before it is reset. The shared
        // mirrors stay while the slot takes its own device again (other
        // processes may use them). A slot that another device has taken lost
        // the one it held, even when the removal has not reached this process
        // yet: its mirrors go, as at the removal, so that the new token is
        // never read from the old one's.
        bool otherDevice;
        {
            std::shared_lock<std::shared_mutex> life(m_tokenLife);
            otherDevice = !m_strDevicePath.empty() && m_strDevicePath != devicePath;
        }
        _Clear(otherDevice);
        Reset(m_slotId, name, master);
    }
    return im_Initialize(devicePath.c_str(), deviceType, true);
}

CK_RV CSlot::BindIfPending(bool ahead)
{
    if (m_rebindLeft.load() && !ahead) {
        // The rebinding a library thread could not make within the bound.
        LeftRebind left;
        {
            std::lock_guard<std::mutex> hold(m_leftLock);
            left = m_left;
        }
        bool bound = false;
        const CK_RV rv = Rebind(left.name, left.master, left.path, left.deviceType,
                                left.retryRefused, &bound);
        if (rv == CKR_DEVICE_ERROR && m_rebindLeft.load())
            return rv;
    }
    if (m_bindState.load(std::memory_order_acquire) == kBindSettled)
        return CKR_OK;
    // Every thread that finds the binding left waits here until it is made:
    // none goes on with a slot half bound.
    // Within the bound of every wait for the slot: a device held past it
    // is busy (CKR_DEVICE_ERROR), and the binding is left for the next use.
    const Deadline deadline = BusyDeadline();
    // The callers waiting for this binding are woken as the lock below goes.
    struct WakeAtEnd {
        CSlot* slot;
        ~WakeAtEnd() { slot->im_WakeLocalWaiters(); }
    } wake{this};
    std::unique_lock<std::recursive_timed_mutex> local(m_local, std::defer_lock);
    if (!ahead) {
        const CK_RV rv = im_TakeLocal(deadline);
        if (rv != CKR_OK)
            return rv;
        local = std::unique_lock<std::recursive_timed_mutex>(m_local, std::adopt_lock);
    } else if (!local.try_lock()) {
        return CKR_CANT_LOCK;
    }
    if (m_bindState.load() != kBindPending)
        return CKR_OK;  // made meanwhile, or being made by this very thread
    if (!m_pMutex)
        return CKR_CANT_LOCK;
    if (ahead ? m_pMutex->TryLock() != 0 : im_TakeProcessMutex(deadline) != CKR_OK) {
        if (!ahead)
            m_bindBusy = true;
        return ahead ? CKR_CANT_LOCK : CKR_DEVICE_ERROR;  // left for the next use
    }
    ProcessMutexAutoUnlock hold(m_pMutex);
    if (!m_bTokenPresent) {
        // The device left before its first use: nothing to talk to.
        m_bindState = kBindSettled;
        return CKR_OK;
    }
    m_bindState = kBindRunning;
    std::string path;
    {
        std::shared_lock<std::shared_mutex> life(m_tokenLife);
        path = m_strDevicePath;
    }
    m_bindMayPass = false;
    const CK_RV rv = im_Connect(path, m_pendingType, ahead, deadline);
    if (rv == CKR_DEVICE_ERROR && !m_pToken && m_bTokenPresent) {
        // The device stayed held: the token is present, its binding left
        // for the next use.
        m_bindBusy = true;
        m_bindState.store(kBindPending, std::memory_order_release);
        return rv;
    }
    m_bindBusy = false;
    if (rv != CKR_OK && m_bindMayPass) {
        // A failed exchange is no answer about the token: what the binding
        // made goes, and the next use binds again, so that this process
        // follows the token as a fresh one would. The token is still there:
        // the call is answered as for a busy device, not as an absent token.
        im_DropFailedBinding();
        m_bindBusy = true;
        m_bindState.store(kBindPending, std::memory_order_release);
    } else {
        m_bindState.store(kBindSettled, std::memory_order_release);
    }
    ZR_LOG("slot %d: %s bound at its first use, rv 0x%lx", static_cast<int>(m_slotId), path.c_str(),
           static_cast<unsigned long>(rv));
    return rv;
}

void CSlot::im_DropFailedBinding()
{
    // Nothing of the slot reached another thread yet: they wait for the binding.
    delete m_pStore;  // its mirrors stay: other processes may use them
    m_pStore = nullptr;
    CTokenBase* token = nullptr;
    {
        std::unique_lock<std::shared_mutex> life(m_tokenLife);
        token = m_pToken;
        m_pToken = nullptr;
    }
    if (token) {
        token->DisConnectToken_Linux();
        delete token;
    }
    m_bTokenRecognized = false;
    m_bNotReady = true;
}

bool CSlot::IsBoundTo(const std::string& devicePath)
{
    std::shared_lock<std::shared_mutex> life(m_tokenLife);
    return !devicePath.empty() && m_bTokenPresent && m_strDevicePath == devicePath;
}

bool CSlot::HoldsAnotherDevice(const std::string& devicePath)
{
    std::shared_lock<std::shared_mutex> life(m_tokenLife);
    return !devicePath.empty() && m_bTokenPresent && !m_strDevicePath.empty() &&
           m_strDevicePath != devicePath;
}

bool CSlot::IsHeldByCaller()
{
    std::lock_guard<std::mutex> guard(m_heldLock);
    for (const HeldLock& held : m_held)
        if (pthread_equal(held.thread, pthread_self()))
            return true;
    return false;
}

CK_ULONG CSlot::GetStoreType(CK_ULONG deviceType)
{
    ZR_TRACE("GetStoreType");
    if (!m_pToken)
        return SLOT_STORE_NONE;
    for (const StoreApplication& app : kStoreApplications) {
        const CK_RV selected = m_pToken->SelectPKIApp(app.aid, sizeof app.aid);
        if (selected == CKR_DEVICE_ERROR) {
            m_bindMayPass = true;  // no answer: nothing is known of the store
            return SLOT_STORE_NONE;
        }
        if (selected != CKR_OK)
            continue;
        if (app.storeType != SLOT_STORE_NONE)
            return app.storeType;
        if (deviceType != DEVICE_TYPE_7100QN11 && deviceType != DEVICE_TYPE_7101)
            return SLOT_STORE_NFS;
        CK_BYTE marker[5] = {0};
        if (m_pToken->cmdSelectFile(kNfsMarkerFile) != CKR_OK ||
            m_pToken->cmdReadBinary(kNfsMarkerFile, marker, 0, sizeof marker) != CKR_OK) {
            m_bindMayPass = true;
            return SLOT_STORE_NONE;
        }
        return memcmp(marker, "NFS", 3) == 0 ? SLOT_STORE_NFS : SLOT_STORE_BUDDY;
    }
    return SLOT_STORE_NONE;
}

void CSlot::_Clear(bool clearPresent)
{
    CTokenBase* token = nullptr;
    if (Lock() != CKR_OK) {
        // Nobody may start on the token any more; what is bound is released
        // by the next clear that gets the lock.
        if (clearPresent)
            m_bTokenPresent = false;
        m_bTokenRecognized = false;
        ZR_LOG_ERR("_Clear::slot_id=%d cannot lock the slot", static_cast<int>(m_slotId));
        return;
    }
    CK_SLOT_ID clearedId = 0;  // read under the lock: a rebind rewrites the slot
    {
        SlotLockHolder hold(this);
        clearedId = m_slotId;
        if (clearPresent)
            m_bTokenPresent = false;
        m_bTokenRecognized = false;
        // A device left for first use is dropped with the rest.
        if (m_bindState.load() == kBindPending)
            m_bindState = kBindSettled;
        if (m_pStore) {
            if (clearPresent)
                m_pStore->FreeMirrors();
            delete m_pStore;
            m_pStore = nullptr;
        }
        for (auto& e : m_objs)
            delete e.second;
        m_objs.clear();
        m_handles.EndAll();
        m_LoginState = LOGIN_GUEST;
        // Removing a token closes every session with it: none reaches a
        // token put in its place. An environment that has not started (its
        // start is never the work of a clear) has no session.
        HVCSP11Env* env = clearPresent ? StartedHVCSP11Env() : nullptr;
        if (env)
            env->GetSessionManager()->CloseSessionsOf(this);

        // The driver leaves the slot while the lock is held, so no thread can
        // reach it afterwards. The device locks taken on it by the locks this
        // thread holds (this one included) are given back now.
        {
            std::unique_lock<std::shared_mutex> life(m_tokenLife);
            token = m_pToken;
            m_pToken = nullptr;
        }
        if (token) {
            std::lock_guard<std::mutex> guard(m_heldLock);
            for (HeldLock& held : m_held) {
                if (held.token == token) {
                    token->UnlockToken();
                    held.token = nullptr;
                }
            }
        }
    }
    if (token) {
        token->DisConnectToken_Linux();
        delete token;
    }
    ZR_LOG("_Clear::slot_id=%d,m_LoginState = LOGIN_GUEST", static_cast<int>(clearedId));
}

void CSlot::NoteDeviceGone()
{
    m_bTokenPresent = false;
    // A session may be closed only by the slot's holder: no other thread
    // works in one meanwhile. Without the hold, the calls still find the
    // token gone and the removal closes the sessions.
    if (!IsHeldByCaller() || IsBesideParkedHolder())
        return;
    HVCSP11Env* env = StartedHVCSP11Env();
    if (env)
        env->GetSessionManager()->CloseSessionsOf(this);
}

CK_RV CSlot::OnSlotEvent(HV_SLOT_EVENT& event)
{
    switch (event.event) {
    case HV_EVENT_TOKEN_INSERTED:
        ZR_LOG("Token Insert!");
        m_bTokenPresent = true;
        return CKR_OK;
    case HV_EVENT_TOKEN_REMOVED: {
        ZR_LOG("Token Removed!");
        if (HoldsAnotherDevice(event.devicePath))
            return CKR_TOKEN_NOT_RECOGNIZED;
        m_bTokenPresent = false;
        // Waits for whoever works on the token to finish.
        CK_RV rv = Lock();
        if (rv != CKR_OK)
            return rv;
        // The slot may have taken the next device while this waited: the
        // device that left is no longer its own, and nothing of the new one
        // is cleared.
        const bool another = HoldsAnotherDevice(event.devicePath);
        Unlock();
        if (another) {
            ZR_LOG("slot %d: %s left, the slot holds another device",
                   static_cast<int>(m_slotId), event.devicePath.c_str());
            return CKR_TOKEN_NOT_RECOGNIZED;
        }
        ZR_LOG("Token Removed over!");
        return CKR_OK;
    }
    case HV_EVENT_TOKEN_LOWINIT_BEGIN:
    case kSlotEventLowInitBeginAlias: {
        ZR_LOG_WARN("HV_EVENT_TOKEN_LOWINIT_BEGIN");
        // The store is reset under the slot lock, never under a thread that
        // is using it.
        CK_RV rv = Lock();
        if (rv != CKR_OK)
            return rv;
        SlotLockHolder hold(this);
        if (!m_pStore)
            return CKR_OK;
        m_pStore->Reset();
        Logoff();
        m_bNotReady = true;
        return CKR_OK;
    }
    case HV_EVENT_TOKEN_LOWINIT_END: {
        ZR_LOG_ERR("HV_EVENT_TOKEN_LOWINIT_END %x", static_cast<unsigned>(event.event));
        m_bNotReady = false;
        CK_RV rv = Lock();
        if (rv != CKR_OK)
            return rv;
        // A view not read now is read at the slot's next call.
        if (CheckUpdate() != CKR_OK)
            ZR_LOG_ERR("the view of the initialised token was not read");
        Unlock();
        return CKR_OK;
    }
    case HV_EVENT_TOKEN_LOWINIT_ERR: {
        ZR_LOG_ERR("HV_EVENT_TOKEN_LOWINIT_ERR %x", static_cast<unsigned>(event.event));
        CK_RV rv = Lock();
        if (rv != CKR_OK)
            return rv;
        if (CheckUpdate() != CKR_OK)
            ZR_LOG_ERR("the view of the initialised token was not read");
        m_bNotReady = false;
        Unlock();
        return CKR_OK;
    }
    case HV_EVENT_PIN_CHANGED:
    case HV_EVENT_PIN_BLOCKED:
    case kSlotEventLoginFailed: {
        m_LoginState = LOGIN_GUEST;
        // The store is told under the slot lock, as for every other use of it.
        CK_RV rv = Lock();
        if (rv != CKR_OK)
            return rv;
        SlotLockHolder hold(this);
        Logoff();
        return CKR_OK;
    }
    default:
        return CKR_OK;
    }
}

CK_RV CSlot::CloseTokenMutex()
{
    // The monitor thread closes while a caller may be rebinding the slot:
    // the token is read, and kept alive, under the life lock as elsewhere.
    std::shared_lock<std::shared_mutex> life(m_tokenLife);
    return m_pToken ? m_pToken->CloseTokenMutex() : CKR_OK;
}

CK_RV CSlot::GetInfo(CK_SLOT_INFO* info)
{
    *info = m_slotInfo;
    if (m_bTokenPresent)
        info->flags |= CKF_TOKEN_PRESENT;
    else
        info->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
    return CKR_OK;
}

CK_SLOT_ID CSlot::GetSlotId() { return m_slotId; }
std::string CSlot::GetName()
{
    std::shared_lock<std::shared_mutex> life(m_tokenLife);
    return m_strSlotName;
}
CTokenBase* CSlot::GetToken() { return m_pToken; }

CK_RV CSlot::GetMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    std::shared_lock<std::shared_mutex> life(m_tokenLife);
    return m_pToken ? m_pToken->GetMechanismList(list, count) : CKR_TOKEN_NOT_PRESENT;
}

CK_RV CSlot::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    std::shared_lock<std::shared_mutex> life(m_tokenLife);
    return m_pToken ? m_pToken->GetMechanismInfo(type, info) : CKR_TOKEN_NOT_PRESENT;
}

bool CSlot::ListsMechanism(CK_MECHANISM_TYPE type, CK_FLAGS use)
{
    CK_MECHANISM_INFO info = {0, 0, 0};
    return GetMechanismInfo(type, &info) == CKR_OK && (info.flags & use) == use;
}
CStoreBase* CSlot::GetStore() { return m_pStore; }

CK_BYTE CSlot::GetStoreMaxKeyIndex(CK_ULONG kind)
{
    CStoreBase* store = GetStore();
    return store != nullptr ? store->GetMaxKeyIndex(kind) : 0;
}

CK_RV CSlot::GetStoreTokenInfo(CK_TOKEN_INFO* info)
{
    CStoreBase* store = GetStore();
    return store != nullptr ? store->GetTokenInfo(info) : CKR_TOKEN_NOT_RECOGNIZED;
}
CP11ObjMap& CSlot::GetObjectMap() { return m_objs; }

CP11ObjBase* CSlot::FindObject(CK_OBJECT_HANDLE handle)
{
    auto it = m_objs.find(handle);
    return it == m_objs.end() ? nullptr : it->second;
}

CK_OBJECT_HANDLE CSlot::HandleOfId(CK_OBJECT_HANDLE id)
{
    return m_handles.HandleOf(FindObject(id));
}

CK_OBJECT_HANDLE CSlot::ObjectIdOf(CK_OBJECT_HANDLE handle)
{
    return m_handles.IdOf(handle, m_objs);
}

CK_RV CSlot::UpdateObjectInStore(CP11ObjBase* obj)
{
    if (!m_pStore)
        return CKR_TOKEN_NOT_RECOGNIZED;
    return m_pStore->UpdateObj(obj);
}
CK_BYTE_PTR CSlot::GetPinContext() { return m_pinContext; }
bool CSlot::IsUserLoggedIn() { return m_LoginState.load() == LOGIN_USER; }

CK_RV CSlot::TransmitAPDU(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE_PTR response,
                          CK_ULONG_PTR responseLen, CK_ULONG smMode, const CK_BYTE* key,
                          CK_ULONG keyLen)
{
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv =
        m_pToken->TransmitAPDU(command, commandLen, response, responseLen, smMode, key, keyLen);
    // A raw command may have verified or changed a PIN: token information
    // reads the counters again, in every process.
    PinBoardInvalidate(m_slotId);
    return rv;
}

CK_RV CSlot::Logoff()
{
    m_LoginState = LOGIN_GUEST;
    ZR_LOG("Logoff::slot_id=%d,m_LoginState = LOGIN_GUEST", static_cast<int>(m_slotId));
    if (m_pStore)
        m_pStore->OnLogout();
    im_DropPrivateSessionObjects();
    ResetTimeout();
    return CKR_OK;
}

void CSlot::im_DropPrivateSessionObjects()
{
    // The private session objects lived for the login alone: a later login
    // finds none of them, and their handles reach nothing.
    for (auto it = m_objs.begin(); it != m_objs.end();) {
        CP11ObjBase* obj = it->second;
        if (obj && !obj->IsOnToken() && obj->IsPrivate()) {
            m_handles.EndLife(it->first, true);
            delete obj;
            it = m_objs.erase(it);
        } else {
            ++it;
        }
    }
}

CK_RV CSlot::CheckUpdate()
{
    ZR_TRACE("CSLOTCheckUpdate");
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (!m_pStore)
        return CKR_OK;
    if (im_StoreSurelyCurrent())
        return CKR_OK;
    // The store reads the shared mirrors and may ask the token: under the
    // whole slot lock.
    CK_RV rv = im_TakeProcessLock();
    if (rv != CKR_OK)
        return rv;
    rv = m_pStore->CheckUpdate();
    if (rv != CKR_OK && rv != CKR_TOKEN_NOT_PRESENT)
        ZR_LOG_ERR("CSlot::CheckUpdate() failed. got 0x%08X", static_cast<unsigned>(rv));
    return rv;
}

// The idle time-out.

void CSlot::SetIdleClock(IdleClock clock) { g_idleClock = clock; }

void CSlot::ResetTimeout()
{
    if (!m_pStore)
        return;
    if (m_LoginState.load() == LOGIN_GUEST) {
        m_bTimeStart = false;
        ZR_LOG("slot %d m_bTimeStart = FALSE", static_cast<int>(m_slotId));
        return;
    }
    CK_ULONG timeout = 0;
    if (m_pStore->GetTokenTimeout(&timeout) != CKR_OK || timeout == 0)
        return;
    ZR_LOG("slot %d reset timeout", static_cast<int>(m_slotId));
    m_timeStart = IdleNow();
    m_bTimeStart = true;
    ZR_LOG("slot %d m_bTimeStart = TRUE", static_cast<int>(m_slotId));
}

CK_ULONG CSlot::IsTokenTimeout()
{
    if (!m_pStore || !m_pToken)
        return 2;
    CK_ULONG timeout = 0;
    if (m_pStore->GetTokenTimeout(&timeout) != CKR_OK || timeout == 0 || !m_bTimeStart)
        return 2;
    struct tm local;
    localtime_r(&m_timeStart, &local);
    ZR_LOG("Slot =%x time  = %d:%d:%d", static_cast<unsigned>(m_slotId), local.tm_hour,
           local.tm_min, local.tm_sec);
    double elapsed = difftime(IdleNow(), m_timeStart);
    if (elapsed > static_cast<double>(timeout / 1000) || m_LoginState.load() == LOGIN_GUEST)
        return 1;
    ZR_LOG("slot %d timeout remainding: %.2f", static_cast<int>(m_slotId),
           timeout / 1000.0 - elapsed);
    return 0;
}
