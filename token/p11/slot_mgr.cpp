#include "slot_mgr.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "cbuddy.h"
#include "general.h"
#include "ipc_util.h"
#include "message_logger.h"
#include "product_profile.h"
#include "slot.h"

namespace {

const char kGlobalMutexSuffix[] = "_global_mtx";
const char kProcessNotifySuffix[] = "_process_notify";
const char kProcessPlacesSuffix[] = "_process_places";
const char kSlotTableSuffix[] = "_slotmgr";
const char kRunCompleteSuffix[] = "hv_monitor_run_complete_mtx";

// How long a notification waits for this process's start-up to build its slots.
const auto kStartupWaitLimit = std::chrono::seconds(60);

// The first-scan barrier may not exist yet: opened again 1 ms apart, this
// many times at least, and for as long as this process's own scan thread is
// on its way (it or another process's scanner makes the barrier), however
// loaded the machine.
const int kBarrierOpenRetries = 5000;
const auto kBarrierOpenPace = std::chrono::milliseconds(1);
// While another process's scanner holds the barrier it is tried this often
// (this process's own scanner wakes the wait when its first pass ends): a
// lock that waited could not end when the caller holds a slot lock.
const auto kBarrierTryPace = std::chrono::milliseconds(1);
const auto kOwnScanPace = std::chrono::milliseconds(100);
// A scan is waited for until its first pass ends, or its scanner is gone
// (the system frees the barrier of a dead process), within the bound of a
// wait for another process. A caller holding a slot lock, which the scan's
// binding may be waiting for, waits this long at most. Past either it goes
// on with the slots known.
const auto kHeldUpScanWaitLimit = std::chrono::milliseconds(2000);

// A text as a table field of that width holds it: up to its first NUL, at
// most width - 1 characters.
std::string Bounded(const std::string& text, size_t width)
{
    return text.substr(0, std::min(strlen(text.c_str()), width - 1));
}

// Slots outlive their manager: a thread may still hold one while the process
// ends, and a slot's destructor would free store mirrors that other processes
// use. They stay reachable here until the process is gone.
std::vector<CSlot*>& OutlivingSlots()
{
    static std::vector<CSlot*>* slots = new std::vector<CSlot*>();
    return *slots;
}
// Made at load, so that no fork copies a first making on another thread half
// done (the child would wait for it for good).
[[maybe_unused]] const bool g_outlivingSlotsMade = (OutlivingSlots(), true);

// A start refused for a registry full of live processes.
CK_RV RefusedForFullRegistry()
{
    ZR_LOG_WARN("the process registry is full: %u processes use the library",
                static_cast<unsigned>(CProcessNotify::kMaxProcesses));
    return CKR_FUNCTION_FAILED;
}

std::string FieldText(const char* field, size_t width)
{
    return std::string(field, strnlen(field, width));
}

}  // namespace

CSlotManager::CSlotManager()
    : m_monitor(new CMonitor()),
      m_pSlotSem(nullptr),
      m_pSlotEventSem(nullptr),
      m_bCancelWait(false),
      m_bMaster(false),
      m_ulLastShmCounter(0),
      m_bStartupOver(false)
{
}

CSlotManager::~CSlotManager() { Shutdown(); }

void CSlotManager::Shutdown()
{
    if (m_bShutDown.exchange(true))
        return;
    ZR_TRACE("Release_CSlotManager");
    bool locked = m_globalMutex.IsOpen() && m_globalMutex.Lock() == 0;
    m_notify.Unregister(0);
    m_place.GiveBack();
    {
        ThreadMutexHolder hold(&m_slotsMutex);
        for (const auto& e : m_slots)
            OutlivingSlots().push_back(e.second);
        m_slots.clear();
    }
    CancelWaitForSlotEvent();
    {
        ThreadMutexHolder hold(&m_eventMutex);
        // A woken waiter may still be leaving its semaphore: that one is left alone.
        for (WaitSemaphore** sem : {&m_pSlotSem, &m_pSlotEventSem}) {
            if (*sem && (*sem)->waiters == 0) {
                (*sem)->sem.Destroy();
                delete *sem;
            }
            *sem = nullptr;
        }
    }
    if (m_notify.GetProcessCount() > 0)
        m_shm.Close();
    else
        m_monitor->CloseStartMutex();
    if (locked)
        m_globalMutex.Unlock();
}

CK_RV CSlotManager::RefusedStart()
{
    // Before the wait for the start-up lock, which a burst of processes would
    // each take in turn, and before any other lock the user's processes share
    // (the registry's, the guard of their locks).
    if (CProcessNotify::SeenFullOfLiveProcesses(IpcObjectName(kProcessNotifySuffix).c_str()) ||
        m_place.Take(IpcObjectName(kProcessPlacesSuffix).c_str()) == CProcessPlaces::kFull)
        return RefusedForFullRegistry();
    return CKR_OK;
}

CK_RV CSlotManager::Initialize()
{
    // However the start-up ends, notifications stop waiting for it.
    struct StartupOver {
        CSlotManager* manager;
        ~StartupOver() { manager->im_StartupOver(); }
    } over{this};

    m_bMaster = false;
    // A registry seen full of live processes was refused by RefusedStart.
    // The place comes before every lock the starting processes queue for
    // (the registry's, the start-up lock, which each holds for its whole
    // start-up): of many that start together, those beyond the limit are
    // told at once. One filled otherwise is refused under its lock below.
    if (m_place.Take(IpcObjectName(kProcessPlacesSuffix).c_str()) == CProcessPlaces::kFull)
        return RefusedForFullRegistry();
    struct PlaceKept {
        CProcessPlaces& place;
        bool started = false;
        ~PlaceKept()
        {
            if (!started)
                place.GiveBack();  // taken again by the next start-up
        }
    } kept{m_place};
    int rc = CProcessNotify_proc_init(&m_notify, IpcObjectName(kProcessNotifySuffix).c_str());
    if (rc != 0)
        return rc == CProcessNotify::kBusy ? CKR_DEVICE_ERROR : CKR_GENERAL_ERROR;
    if (m_notify.GetProcessCount() >= CProcessNotify::kMaxProcesses) {
        unsigned long live = 0;
        if (m_notify.PruneDeadProcesses(&live) == 0 && live >= CProcessNotify::kMaxProcesses)
            return RefusedForFullRegistry();
    }
    rc = m_globalMutex.OpenOrCreate(IpcObjectName(kGlobalMutexSuffix).c_str());
    if (rc != 0)
        return rc == CProcessMutex::kTimedOut ? CKR_DEVICE_ERROR : CKR_GENERAL_ERROR;
    // A start-up lock held past the bound (a stopped process of the user) is
    // a busy device's answer, as the slot lock's.
    rc = m_globalMutex.Lock();
    if (rc != 0)
        return rc == CProcessMutex::kTimedOut ? CKR_DEVICE_ERROR : CKR_GENERAL_ERROR;
    ProcessMutexAutoUnlock holdGlobal(&m_globalMutex);
    unsigned long live = 0;
    rc = m_notify.PruneDeadProcesses(&live);
    ZR_LOG("CSlotManager::Initialize befor regist Current Process count %d",
           static_cast<int>(live));
    if (rc == 0 && live == 0)
        m_bMaster = true;
    ZR_LOG("CSlotManager::Initialize befor regist Process count %d",
           static_cast<int>(m_notify.GetProcessCount()));

    // Installed before the receiver starts, so that no notification is lost;
    // the callback waits until the slots are built.
    m_notify.SetCallback(NotifyCallback, this);
    rc = m_notify.Register();
    if (rc == 6)
        return RefusedForFullRegistry();
    if (rc != 0 && rc != 1)
        return rc == CProcessNotify::kBusy ? CKR_DEVICE_ERROR : CKR_GENERAL_ERROR;

    if (CShareMemory_Create(&m_shm, IpcObjectName(kSlotTableSuffix).c_str(), kTableSize) != 0)
        return CKR_GENERAL_ERROR;
    ZR_LOG("CSlotManager::Initialize after regist Process count %d",
           static_cast<int>(m_notify.GetProcessCount()));

    CK_RV rv = m_monitor->Init(_SlotEventTokenChangeCallback, this);
    if (rv != CKR_OK)
        return rv;
    if (m_bMaster) {
        m_shm.Reset();
        // A scanner that was killed leaves its first-scan barrier behind, free:
        // C_Initialize would find it so and not wait for this process's own
        // first scan. Nobody else is alive to use it, so it goes, and the
        // monitor makes it afresh, held until its first scan has ended.
        const std::string barrier = IpcObjectName(kRunCompleteSuffix);
        CProcessMutex stale;
        if (stale.Open(barrier.c_str()) == 0)
            stale.Remove(barrier.c_str());
    }

    ZR_LOG("CSlotManager::before _InitSlotList");
    _InitSlotList();
    ZR_LOG("CSlotManager::after _InitSlotList");
    kept.started = true;
    return CKR_OK;
}

CK_RV CSlotManager::StartMonitor() { return m_monitor->Start(); }

void CSlotManager::StopMonitor()
{
    ZR_TRACE("CSlotManager_StopMonitor");
    im_StopBindingAhead();
    // A slot event the monitor is sending to the other processes ends too.
    m_notify.CancelWaits();
    // The receiver of notifications ends beside the monitor's threads: on a
    // busy machine each wait for a woken thread to run is a wait for a CPU.
    m_notify.AskReceiverToEnd();
    m_monitor->Stop();
}

// The first bus scan.

void CSlotManager::im_PauseForBarrier(int stage, std::chrono::steady_clock::duration limit)
{
    // The end of this process's own first pass wakes the wait at once; a
    // scanner in another process is seen at the next try.
    m_monitor->WaitFirstPassMoved(stage, limit);
}

CK_RV CSlotManager::WaitForFirstScan()
{
    const std::string name = IpcObjectName(kRunCompleteSuffix);
    CProcessMutex barrier;
    int stage = m_monitor->FirstPassStage();
    int rc = barrier.Open(name.c_str());
    for (int i = 0; rc == 2 && (i < kBarrierOpenRetries || m_monitor->ScanThreadActive()); ++i) {
        im_PauseForBarrier(stage, kBarrierOpenPace);
        stage = m_monitor->FirstPassStage();
        rc = barrier.Open(name.c_str());
    }
    if (rc != 0) {
        ZR_LOG_ERR("open %s error %s\n", name.c_str(), strerror(errno));
        return CKR_GENERAL_ERROR;
    }
    // A caller holding a slot lock may hold the scan up itself: it waits
    // briefly. Any other waits at most the bound of every wait for another
    // process (a scanner stopped in its first pass holds the barrier).
    const bool mayHoldUp = im_CallerHoldsASlot();
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration limit = std::chrono::milliseconds(CCallBound::MsLeft());
    if (mayHoldUp)
        limit = std::min<std::chrono::steady_clock::duration>(limit, kHeldUpScanWaitLimit);
    const auto deadline = start + limit;
    // The wait takes from the call's one bound.
    struct Spend {
        std::chrono::steady_clock::time_point start;
        ~Spend() { CCallBound::Spent(std::chrono::steady_clock::now() - start, false); }
    } spend{start};
    for (;;) {
        stage = m_monitor->FirstPassStage();
        rc = barrier.TryLock();
        if (rc == 0) {
            barrier.Unlock();
            break;
        }
        if (rc != 5 || errno != EAGAIN) {
            ZR_LOG_ERR("_MonitorThreadProc get lock err");
            return CKR_GENERAL_ERROR;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ZR_LOG_WARN("the first bus scan has not ended, going on with the known slots");
            break;
        }
        // This process's own scanner wakes the wait when its pass ends.
        const std::chrono::steady_clock::duration pace =
            stage == CMonitor::kFirstPassRunning ? kOwnScanPace : kBarrierTryPace;
        im_PauseForBarrier(stage, std::min<std::chrono::steady_clock::duration>(deadline - now, pace));
    }
    im_CatchUpWithTable();
    return CKR_OK;
}

void CSlotManager::CatchUpIfTableChanged()
{
    uint32_t counter = 0;
    {
        if (m_shm.Lock() != 0)
            return;
        ShareMemoryLockHolder holdTable(&m_shm);
        counter = m_shm.GetChangeCounter();
    }
    if (counter == 0 || counter == m_caughtUpCounter.load())
        return;
    im_CatchUpWithTable();
    m_caughtUpCounter = counter;
}

bool CSlotManager::im_CallerHoldsASlot()
{
    for (const auto& e : GetSlotMap())
        if (e.second->IsHeldByCaller())
            return true;
    return false;
}

void CSlotManager::im_CatchUpWithTable()
{
    // The scanner records a device in the table before its first pass ends,
    // but tells this process of it by a notification that the receiver thread
    // may not have handled yet (or that came while the table was being read
    // at start-up). What the table holds is bound now, so that the caller's
    // next call finds it; the notification then finds it bound and keeps it.
    std::vector<Binding> attached;
    {
        if (m_shm.Lock() != 0)
            return;
        ShareMemoryLockHolder holdTable(&m_shm);
        const SLOT_SHM_TABLE* table = reinterpret_cast<SLOT_SHM_TABLE*>(holdTable.GetData());
        if (!table)
            return;
        const uint32_t n = im_ItemCount(table);
        for (uint32_t i = 0; i < n; ++i) {
            const SLOT_SHM_ITEM& item = table->items[i];
            Binding b{item.slotId, FieldText(item.slotName, sizeof item.slotName),
                      FieldText(item.devPath, sizeof item.devPath), item.devType};
            if (item.tokenpresent == 1 && b.slotId != 0 && !b.path.empty())
                attached.push_back(b);
        }
        RememberShmCounter();
    }
    for (const Binding& b : attached) {
        CSlot* slot = im_FindSlot(b.slotId);
        if (slot && slot->IsBoundTo(b.path))
            continue;
        ZR_LOG("slot %d: %s bound from the slot table", static_cast<int>(b.slotId), b.path.c_str());
        bool created = false;
        im_Bind(b, &slot, &created, false, false);
        if (!slot || (created && !im_InsertSlot(slot)))
            continue;
        m_monitor->UpdateSlotDevice(b.path, HV_EVENT_TOKEN_INSERTED, b.slotId, b.deviceType);
    }
}

void CSlotManager::im_StartupOver()
{
    std::lock_guard<std::mutex> hold(m_startupLock);
    m_bStartupOver = true;
    m_startupDone.notify_all();
}

void CSlotManager::im_WaitForStartup()
{
    std::unique_lock<std::mutex> hold(m_startupLock);
    ++m_startupWaiters;
    if (!m_startupDone.wait_for(hold, kStartupWaitLimit, [this] { return m_bStartupOver; }))
        ZR_LOG_ERR("NotifyCallback: the start-up has not ended, going on");
    --m_startupWaiters;
}

size_t CSlotManager::StartupWaiters()
{
    std::lock_guard<std::mutex> hold(m_startupLock);
    return m_startupWaiters;
}

// Slots.

CSlot* CSlotManager::im_FindSlot(CK_SLOT_ID slotId)
{
    ThreadMutexHolder hold(&m_slotsMutex);
    auto it = m_slots.find(slotId);
    return it == m_slots.end() ? nullptr : it->second;
}

CSlot* CSlotManager::GetSlot(CK_SLOT_ID slotId)
{
    CSlot* slot = im_FindSlot(slotId);
    if (slot) {
        im_NoteFirstUse(slot);
        slot->BindIfPending();
    }
    return slot;
}

CSlotServices* CSlotManager::FindSlot(CK_SLOT_ID slotId) { return GetSlot(slotId); }

CSlot* CSlotManager::GetSlotByName(const std::string& name)
{
    CSlot* slot = nullptr;
    {
        ThreadMutexHolder hold(&m_slotsMutex);
        for (const auto& e : m_slots) {
            if (e.second->GetName() == name) {
                slot = e.second;
                break;
            }
        }
    }
    if (slot) {
        im_NoteFirstUse(slot);
        slot->BindIfPending();
    }
    return slot;
}

void CSlotManager::im_NoteFirstUse(CSlot* slot)
{
    if (!slot->IsBindingPending() || m_boundAhead.load(std::memory_order_relaxed))
        return;
    const CK_SLOT_ID id = slot->GetSlotId();
    CK_SLOT_ID first = kNoSlot;
    if (m_firstUsedSlot.compare_exchange_strong(first, id) || first == id)
        return;
    if (!m_boundAhead.exchange(true))
        im_BindAhead(slot);
}

void CSlotManager::im_BindAhead(CSlot* inUse)
{
    std::vector<CSlot*> left;
    {
        ThreadMutexHolder hold(&m_slotsMutex);
        for (const auto& e : m_slots)
            if (e.second != inUse && e.second->IsBindingPending())
                left.push_back(e.second);
    }
    if (left.empty())
        return;
    std::lock_guard<std::mutex> hold(m_aheadLock);
    if (m_aheadStopped)
        return;
    // Taken from the back: the lowest slot ids first, as a program reads them.
    m_toBindAhead.assign(left.rbegin(), left.rend());
    // As few threads as give the same number of rounds as kMaxBinders would:
    // nine tokens go 5 + 4, not 8 + 1. A thread costs its start (a stack and
    // an arena of its own) and the bindings end no later.
    const size_t rounds = (left.size() + kMaxBinders - 1) / kMaxBinders;
    const size_t binders = (left.size() + rounds - 1) / rounds;
    ZR_LOG("binding %d tokens ahead on %d threads", static_cast<int>(left.size()),
           static_cast<int>(binders));
    for (size_t i = 0; i < binders; ++i) {
        std::unique_ptr<Thread> binder(new Thread());
        if (binder->Start(im_BinderBody, nullptr, this) != 0)
            break;  // what is left is bound at its use
        m_binders.push_back(std::move(binder));
    }
}

CSlot* CSlotManager::im_NextToBindAhead()
{
    std::lock_guard<std::mutex> hold(m_aheadLock);
    if (m_aheadStopped || m_toBindAhead.empty())
        return nullptr;
    CSlot* slot = m_toBindAhead.back();
    m_toBindAhead.pop_back();
    return slot;
}

void* CSlotManager::im_BinderBody(void* startContext)
{
    ThreadStartContext* context = static_cast<ThreadStartContext*>(startContext);
    CSlotManager* self = static_cast<CSlotManager*>(context->userData);
    context->thread->SetRunning();
    while (CSlot* slot = self->im_NextToBindAhead())
        slot->BindIfPending(true);
    context->thread->SetExited(0);
    return nullptr;
}

void CSlotManager::im_StopBindingAhead()
{
    std::vector<std::unique_ptr<Thread>> binders;
    {
        std::lock_guard<std::mutex> hold(m_aheadLock);
        m_aheadStopped = true;
        m_toBindAhead.clear();
        binders.swap(m_binders);
    }
    // Each binding has its own bounds (the device lock's wait, the transfers'
    // time-outs): the binders end by themselves.
    for (std::unique_ptr<Thread>& binder : binders)
        binder->WaitForExit(Thread::kNoLimit);
}

void CSlotManager::FinishBindingAhead()
{
    im_StopBindingAhead();
    std::lock_guard<std::mutex> hold(m_aheadLock);
    m_aheadStopped = false;
}

SlotMap CSlotManager::GetSlotMap()
{
    ThreadMutexHolder hold(&m_slotsMutex);
    return m_slots;
}

void CSlotManager::RememberShmCounter() { m_ulLastShmCounter = m_shm.GetChangeCounter(); }

bool CSlotManager::im_InsertSlot(CSlot* slot)
{
    {
        ThreadMutexHolder hold(&m_slotsMutex);
        if (m_slots.emplace(slot->GetSlotId(), slot).second)
            return true;
    }
    ZR_LOG_ERR("new slot insert map error");
    slot->_Clear(false);
    delete slot;
    return false;
}

CK_RV CSlotManager::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList, CK_ULONG_PTR count)
{
    if (m_shm.Lock() != 0)
        return CKR_DEVICE_ERROR;  // busy
    ShareMemoryLockHolder holdTable(&m_shm);
    if (!count)
        return CKR_ARGUMENTS_BAD;
    // The devices the table shows, by slot; without a filled table, the
    // slots' own word.
    std::map<CK_SLOT_ID, std::string> shown;
    const SLOT_SHM_TABLE* table = reinterpret_cast<SLOT_SHM_TABLE*>(holdTable.GetData());
    const bool useTable = table && m_shm.GetChangeCounter() != 0;
    if (useTable) {
        const uint32_t n = im_ItemCount(table);
        for (uint32_t i = 0; i < n; ++i) {
            const SLOT_SHM_ITEM& item = table->items[i];
            if (item.tokenpresent == 1)
                shown[item.slotId] = FieldText(item.devPath, sizeof item.devPath);
        }
    }
    std::vector<CK_SLOT_ID> ids;
    {
        ThreadMutexHolder hold(&m_slotsMutex);
        for (const auto& e : m_slots) {
            bool present = e.second->IsTokenPresent();
            if (present && useTable) {
                auto item = shown.find(e.first);
                present = item != shown.end() && e.second->IsBoundTo(item->second);
            }
            if (!tokenPresent || present)
                ids.push_back(e.first);
        }
    }
    if (!slotList) {
        *count = ids.size();
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), slotList);
    *count = ids.size();
    return CKR_OK;
}

// The shared slot table.

uint32_t CSlotManager::im_ItemCount(const SLOT_SHM_TABLE* table)
{
    uint32_t n = GetUnalignedUInt32(&table->ulSlotCount);
    if (n > kMaxItems) {
        ZR_LOG_ERR("slot table count %u out of range", static_cast<unsigned>(n));
        n = kMaxItems;
    }
    return n;
}

void CSlotManager::im_FillItem(SLOT_SHM_ITEM& item, const Binding& binding)
{
    SLOT_SHM_ITEM fresh;
    memset(&fresh, 0, sizeof fresh);
    fresh.slotId = static_cast<uint32_t>(binding.slotId);
    std::string name = Bounded(binding.name, sizeof fresh.slotName);
    memcpy(fresh.slotName, name.data(), name.size());
    std::string path = Bounded(binding.path, sizeof fresh.devPath);
    memcpy(fresh.devPath, path.data(), path.size());
    fresh.tokenpresent = path.empty() ? 0 : 1;
    fresh.devType = static_cast<uint32_t>(binding.deviceType);
    memcpy(&item, &fresh, sizeof item);
}

CK_RV CSlotManager::_InitSlotList()
{
    std::vector<Binding> bindings;
    {
        if (m_shm.Lock() != 0)
            return CKR_DEVICE_ERROR;  // busy
        ShareMemoryLockHolder holdTable(&m_shm);
        SLOT_SHM_TABLE* table = reinterpret_cast<SLOT_SHM_TABLE*>(holdTable.GetData());
        if (!table)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        SlotDeviceTable devices = CMonitor::CopySlotTable();
        if (devices.empty())
            return CKR_OK;
        if (m_shm.GetChangeCounter() == 0) {
            uint32_t n = 0;
            for (const auto& e : devices) {
                if (n == kMaxItems) {
                    ZR_LOG_ERR("slot table full, slot %d left out", static_cast<int>(e.first));
                    break;
                }
                const SlotDeviceRecord& r = e.second;
                im_FillItem(table->items[n++], {r.slotId, r.slotName, r.devicePath, r.deviceType});
            }
            PutUnalignedUInt32(&table->ulSlotCount, n);
            m_shm.IncChangeCounter();
        }
        // The bindings are read under the table lock and made after it: a
        // binding takes the slot's lock, which its holder may keep while it
        // waits for the table.
        const uint32_t n = im_ItemCount(table);
        for (uint32_t i = 0; i < n; ++i) {
            const SLOT_SHM_ITEM& item = table->items[i];
            Binding b{item.slotId, FieldText(item.slotName, sizeof item.slotName),
                      FieldText(item.devPath, sizeof item.devPath), item.devType};
            bool seen = std::any_of(bindings.begin(), bindings.end(),
                                    [&b](const Binding& o) { return o.slotId == b.slotId; });
            if (b.slotId == 0 || seen) {
                ZR_LOG_ERR("slot table item %u (slot %u) left out", static_cast<unsigned>(i),
                           static_cast<unsigned>(item.slotId));
                continue;
            }
            bindings.push_back(b);
        }
        RememberShmCounter();
    }

    for (const Binding& b : bindings) {
        CSlot* slot = nullptr;
        bool created = false;
        im_Bind(b, &slot, &created, true, true);
        if (!slot)
            continue;
        if (created && !im_InsertSlot(slot))
            continue;
        if (!b.path.empty())
            m_monitor->UpdateSlotDevice(b.path, HV_EVENT_TOKEN_INSERTED, b.slotId, b.deviceType);
    }
    return CKR_OK;
}

bool CSlotManager::im_KeepsRefused(CSlot* slot) { return slot->IsTokenPresent(); }

CK_RV CSlotManager::im_Bind(const Binding& binding, CSlot** slotOut, bool* created,
                            bool tellMonitor, bool retryRefused)
{
    CSlot* slot = im_FindSlot(binding.slotId);
    *created = slot == nullptr;
    if (!slot)
        slot = new CSlot(binding.slotId, binding.name, m_bMaster);
    bool bound = false;
    CK_RV rv = slot->Rebind(binding.name, m_bMaster, binding.path, binding.deviceType, retryRefused,
                            &bound);
    if (bound && rv != CKR_OK && !im_KeepsRefused(slot)) {
        if (tellMonitor)
            m_monitor->SetDevicePresent(binding.path, 0, binding.slotId);
        slot->_Clear(true);
        if (*created) {
            delete slot;
            slot = nullptr;
        }
    }
    *slotOut = slot;
    return rv;
}

// Events of this process's monitor.

CK_RV CSlotManager::_SlotEventTokenChangeCallback(void* user, HV_SLOT_EVENT& event)
{
    ZR_TRACE("_SlotEventTokenChangeCallback");
    CSlotManager* self = static_cast<CSlotManager*>(user);
    if (!self)
        return CKR_ARGUMENTS_BAD;
    self->m_bMaster = true;
    const Binding binding{event.slotId, Bounded(event.slotName, sizeof(SLOT_SHM_ITEM::slotName)),
                          Bounded(event.devicePath, sizeof(SLOT_SHM_ITEM::devPath)),
                          event.deviceType};
    // Binding and clearing take the slot's lock: never while the table lock is held.
    if (event.event == HV_EVENT_TOKEN_INSERTED)
        return self->im_OnTokenInserted(event, binding);
    if (event.event == HV_EVENT_TOKEN_REMOVED)
        return self->im_OnTokenRemoved(event, binding);
    return self->im_OnOtherSlotEvent(event, binding);
}

CK_RV CSlotManager::im_OnTokenInserted(HV_SLOT_EVENT& event, const Binding& binding)
{
    CSlot* slot = im_FindSlot(event.slotId);
    // Only a slot that holds this very device has nothing to do: one still
    // bound to a device that left must take the new one, and the table and
    // the other processes must learn of it.
    if (slot && slot->IsTokenPresent() &&
        (slot->IsTokenRecognized() || slot->IsBindingPending()) &&
        slot->IsBoundTo(binding.path)) {
        ZR_LOG("_SlotEventTokenChangeCallback,pSlot->IsTokenPresent() SlotID[0x%08X]",
               static_cast<unsigned>(event.slotId));
        return CKR_OK;
    }
    if (!slot) {
        CK_RV rv = im_CheckRoomForSlot(event, binding);
        if (rv != CKR_OK)
            return rv;
    }
    bool created = false;
    CK_RV result = im_Bind(binding, &slot, &created, true, true);
    if (!slot || (result != CKR_OK && !im_KeepsRefused(slot))) {
        ZR_LOG_ERR("slot %d: binding of %s refused, rv 0x%lx", static_cast<int>(event.slotId),
                   binding.path.c_str(), static_cast<unsigned long>(result));
        return result;
    }
    // A slot left to bind at its first use has no store yet; any other's
    // store is looked at under the slot's lock only, since a first use on
    // another thread may be building it.
    if (result == CKR_OK && !created && !slot->IsBindingPending()) {
        CK_RV rv = im_ReopenPrvMirror(slot, event, binding);
        if (rv != CKR_OK)
            return rv;
    }
    if (created && !im_InsertSlot(slot))
        return CKR_HOST_MEMORY;

    CK_RV rv = im_ChangeTable(event, [&](SLOT_SHM_TABLE* table, uint32_t n) {
        ZR_LOG("_SlotEventTokenChangeCallback,HV_EVENT_TOKEN_INSERTED ulSlotCount[%d]",
               static_cast<int>(n));
        uint32_t at = n;
        for (uint32_t i = 0; i < n && at == n; ++i)
            if (table->items[i].slotId == event.slotId)
                at = i;
        if (at == n && n < kMaxItems)
            PutUnalignedUInt32(&table->ulSlotCount, ++n);
        if (at < n) {
            im_FillItem(table->items[at], binding);
            m_shm.IncChangeCounter();
        }
        ZR_LOG("pSlotMgr->m_shm.RefreshSessions()");
    });
    if (rv != CKR_OK)
        return rv;
    im_AnnounceEvent(event, binding);
    return result;
}

CK_RV CSlotManager::im_CheckRoomForSlot(const HV_SLOT_EVENT& event, const Binding& binding)
{
    // A new slot needs an item of the table: the block holds kMaxItems.
    if (m_shm.Lock() != 0)
        return CKR_DEVICE_ERROR;  // busy
    ShareMemoryLockHolder holdTable(&m_shm);
    SLOT_SHM_TABLE* table = reinterpret_cast<SLOT_SHM_TABLE*>(holdTable.GetData());
    if (!table)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    const uint32_t n = im_ItemCount(table);
    bool listed = false;
    for (uint32_t i = 0; i < n && !listed; ++i)
        listed = table->items[i].slotId == event.slotId;
    if (!listed && n >= kMaxItems) {
        ZR_LOG_ERR("slot table full, slot %d refused", static_cast<int>(event.slotId));
        m_monitor->SetDevicePresent(binding.path, 0, binding.slotId);
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

CK_RV CSlotManager::im_ReopenPrvMirror(CSlot* slot, const HV_SLOT_EVENT& event,
                                       const Binding& binding)
{
    // The store's mirrors change under the slot's lock only: another thread
    // may be refreshing the slot's objects.
    CK_RV rv = slot->Lock();
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    CStoreBase* store = slot->GetStore();
    // Not a refusal: the private mirror is opened again when the private
    // objects are first read, and the token must still reach the table and
    // the other processes.
    rv = store ? store->OpenPrvMirror() : CKR_OK;
    if (rv != CKR_OK)
        ZR_LOG_ERR("slot %d: private mirror of %s not opened, rv 0x%lx",
                   static_cast<int>(event.slotId), binding.path.c_str(),
                   static_cast<unsigned long>(rv));
    return CKR_OK;
}

CK_RV CSlotManager::im_OnTokenRemoved(HV_SLOT_EVENT& event, const Binding& binding)
{
    CSlot* slot = im_FindSlot(event.slotId);
    if (!slot || (!slot->IsTokenPresent() && !slot->IsTokenRecognized()))
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (slot->OnSlotEvent(event) == CKR_TOKEN_NOT_RECOGNIZED)
        return CKR_TOKEN_NOT_RECOGNIZED;
    slot->CloseTokenMutex();

    CK_RV rv = im_ChangeTable(event, [&](SLOT_SHM_TABLE* table, uint32_t n) {
        ZR_LOG("_SlotEventTokenChangeCallback,HV_EVENT_TOKEN_REMOVED ulSlotCount[%d]",
               static_cast<int>(n));
        for (uint32_t i = 0; i < n; ++i) {
            SLOT_SHM_ITEM& item = table->items[i];
            if (item.slotId != event.slotId)
                continue;
            if (item.tokenpresent == 1 || slot->IsTokenPresent()) {
                item.tokenpresent = 0;
                memset(item.devPath, 0, sizeof item.devPath);
                m_shm.IncChangeCounter();
                break;
            }
            ZR_LOG("pItems.tokenpresent = %d", static_cast<int>(item.tokenpresent));
        }
        ZR_LOG("pSlotMgr->m_shm.RefreshSessions()");
    });
    if (rv != CKR_OK)
        return rv;
    slot->_Clear(true);
    im_AnnounceEvent(event, binding);
    return CKR_OK;
}

CK_RV CSlotManager::im_OnOtherSlotEvent(HV_SLOT_EVENT& event, const Binding& binding)
{
    CSlot* slot = im_FindSlot(event.slotId);
    if (!slot)
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (slot->OnSlotEvent(event) == CKR_TOKEN_NOT_RECOGNIZED)
        return CKR_TOKEN_NOT_RECOGNIZED;
    slot->CloseTokenMutex();
    CK_RV rv = im_ChangeTable(event, [](SLOT_SHM_TABLE*, uint32_t) {});
    if (rv != CKR_OK)
        return rv;
    im_AnnounceEvent(event, binding);
    return CKR_OK;
}

CK_RV CSlotManager::im_ChangeTable(const HV_SLOT_EVENT& event,
                                   const std::function<void(SLOT_SHM_TABLE*, uint32_t)>& change)
{
    if (m_shm.Lock() != 0) {
        ZR_LOG_ERR("slot %d: slot table not locked", static_cast<int>(event.slotId));
        return CKR_DEVICE_ERROR;
    }
    ShareMemoryLockHolder holdTable(&m_shm);
    SLOT_SHM_TABLE* table = reinterpret_cast<SLOT_SHM_TABLE*>(holdTable.GetData());
    if (!table)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    change(table, im_ItemCount(table));
    RememberShmCounter();
    return CKR_OK;
}

void CSlotManager::im_AnnounceEvent(const HV_SLOT_EVENT& event, const Binding& binding)
{
    im_QueueEvent(event, true, false);
    BroadcastSlotEvent(event.slotId, event.event, 0, binding.path, binding.name, event.deviceType);
}

// Events of other processes.

void CSlotManager::BroadcastSlotEvent(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG param,
                                      const std::string& devicePath, const std::string& slotName,
                                      CK_ULONG deviceType)
{
    HV_SLOT_EVENT ev;
    ev.slotId = static_cast<uint32_t>(slotId);
    ev.event = static_cast<uint32_t>(event);
    ev.param = static_cast<uint32_t>(param);
    ev.deviceType = static_cast<uint32_t>(deviceType);
    ev.devicePath = Bounded(devicePath, sizeof(SLOT_SHM_ITEM::devPath));
    ev.slotName = Bounded(slotName, sizeof(SLOT_SHM_ITEM::slotName));
    unsigned char envelope[kEnvelopeSize] = {0};
    size_t length = SerializeSlotEvent(ev, envelope + 8, sizeof envelope - 8);
    PutUnalignedUInt32(envelope, ev.event);
    PutUnalignedUInt32(envelope + 4, static_cast<uint32_t>(length));
    m_notify.Broadcast(0, envelope, static_cast<uint32_t>(8 + length));
}

void CSlotManager::NotifyCallback(void* context, const unsigned char* payload, uint32_t length)
{
    ZR_TRACE("NotifyCallback");
    CSlotManager* self = static_cast<CSlotManager*>(context);
    if (!self || !payload || length < 8)
        return;
    const uint32_t eventLength = GetUnalignedUInt32(payload + 4);
    if (eventLength < 12 || eventLength > kEnvelopeSize - 8 || eventLength > length - 8)
        return;
    HV_SLOT_EVENT event;
    if (!DeserializeSlotEvent(event, payload + 8, eventLength))
        return;
    event.devicePath = Bounded(event.devicePath, sizeof(SLOT_SHM_ITEM::devPath));
    event.slotName = Bounded(event.slotName, sizeof(SLOT_SHM_ITEM::slotName));
    self->im_WaitForStartup();

    ZR_LOG("slotEvent type = %x", static_cast<unsigned>(event.event));
    const bool insertion = event.event == HV_EVENT_TOKEN_INSERTED;
    const bool removal = event.event == HV_EVENT_TOKEN_REMOVED;
    CSlot* slot = self->im_FindSlot(event.slotId);
    bool clearAfter = false;
    if (insertion) {
        if (!slot && event.devicePath.empty())
            return;
        bool created = false;
        // A slot that holds the device already (built from the slot table, or
        // caught up with it by C_Initialize) keeps it: a rebinding would show
        // it without a token meanwhile to the threads that use it.
        CK_RV rv = self->im_Bind({event.slotId, event.slotName, event.devicePath, event.deviceType},
                                 &slot, &created, false, true);
        if (!slot || (rv != CKR_OK && !im_KeepsRefused(slot)))
            return;
        if (created && !self->im_InsertSlot(slot))
            slot = self->im_FindSlot(event.slotId);
    } else if (removal && slot && slot->HoldsAnotherDevice(event.devicePath)) {
        // The slot already took the next device from the table: the device
        // that left is no longer its own, and the slot keeps the one it holds.
        ZR_LOG("slot %d: %s left, the slot holds another device",
               static_cast<int>(event.slotId), event.devicePath.c_str());
        self->m_monitor->UpdateSlotDevice(event.devicePath, event.event, event.slotId,
                                          event.deviceType);
        self->im_QueueEvent(event, true, true);
        return;
    } else if (removal && slot) {
        clearAfter = true;
    }
    if (!slot) {
        ZR_LOG("NotifyCallback return 1");
        return;
    }

    if (slot->OnSlotEvent(event) == CKR_TOKEN_NOT_RECOGNIZED && removal)
        clearAfter = false;  // the slot took another device meanwhile
    if (insertion || removal)
        self->m_monitor->UpdateSlotDevice(event.devicePath, event.event, event.slotId,
                                          event.deviceType);
    if (clearAfter)
        slot->_Clear(true);
    self->im_QueueEvent(event, insertion || removal, true);
    ZR_LOG("NotifyCallback return 2");
}
