// The slot manager: owner of every slot of the process and of the hot-plug
// monitor; keeps the slots of all processes in step through the shared slot
// table and the notification pipes.
#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "monitor_linux.h"
#include "process_mutex.h"
#include "process_notify.h"
#include "process_places.h"
#include "share_memory.h"
#include "slot_services.h"
#include "thread.h"
#include "thread_mutex.h"

class CSlot;

#pragma pack(push, 1)
// One slot of the shared slot table.
struct SLOT_SHM_ITEM {
    uint32_t slotId;
    uint8_t tokenpresent;
    uint8_t reserved[47];
    char slotName[33];
    char devPath[271];
    uint32_t devType;
};

// The data of the shared slot table block.
struct SLOT_SHM_TABLE {
    uint32_t ulSlotCount;
    SLOT_SHM_ITEM items[1];  // ulSlotCount of them, at most kMaxItems
};
#pragma pack(pop)

static_assert(sizeof(SLOT_SHM_ITEM) == 360, "SLOT_SHM_ITEM");
static_assert(offsetof(SLOT_SHM_ITEM, tokenpresent) == 4, "layout");
static_assert(offsetof(SLOT_SHM_ITEM, slotName) == 52, "layout");
static_assert(offsetof(SLOT_SHM_ITEM, devPath) == 85, "layout");
static_assert(offsetof(SLOT_SHM_ITEM, devType) == 356, "layout");
static_assert(offsetof(SLOT_SHM_TABLE, items) == 4, "layout");

typedef std::map<CK_SLOT_ID, CSlot*> SlotMap;

// The slots of this process; the directory in which the object layer finds
// them and sends their events.
class CSlotManager : public CSlotDirectory {
public:
    // The table block's data size, and the items that fit in it.
    static constexpr uint32_t kTableSize = 4096;
    static constexpr uint32_t kMaxItems = (kTableSize - 4) / sizeof(SLOT_SHM_ITEM);
    // The event queue of WaitForSlotEventEx holds at most this many events.
    static constexpr size_t kMaxQueuedEvents = 500;
    static constexpr uint32_t kEnvelopeSize = 2048;

    CSlotManager();
    virtual ~CSlotManager();

    CSlotManager(const CSlotManager&) = delete;
    CSlotManager& operator=(const CSlotManager&) = delete;

    // CKR_FUNCTION_FAILED when the user's registry holds its limit of live
    // processes, as read without any lock the user's processes share, or
    // when no place is left among the user's starting and started processes
    // (CProcessPlaces, taken here without waiting); else CKR_OK, the place
    // taken. Asked before anything of a start-up is started: a refused start
    // takes no place and starts nothing.
    CK_RV RefusedStart();
    // Start-up: global mutex, process registry, slot table, monitor and slots.
    CK_RV Initialize();
    CK_RV StartMonitor();
    // Ends the bindings made ahead (each binder finishes the token it is
    // binding, and starts no other), then the monitor.
    void StopMonitor();
    // At C_Finalize: the bindings made ahead end as at StopMonitor (the
    // binders are joined), and a later C_Initialize may start them again.
    void FinishBindingAhead();
    // The wait of C_Initialize for the first bus scan: the scanner holds the
    // run-complete mutex until its first pass has ended. Then takes in what
    // the shared slot table holds and this process does not hold yet, so that
    // every token of that scan is a slot when C_Initialize returns (bound at
    // its first use).
    // CKR_GENERAL_ERROR when the mutex never appears or cannot be taken.
    CK_RV WaitForFirstScan();
    // Leaves the other processes and the shared objects as the destructor
    // does; once only (the destructor and the exit teardown both call it).
    void Shutdown();

    // The slot of that id, or NULL. A slot, once created, stays until the
    // process ends, so the pointer stays valid. This lookup is the slot's
    // use: a device the slot holds but has not talked to yet is bound first
    // (CSlot::BindIfPending), on the calling thread. The first use of a
    // second token (a program going through the tokens) binds every token
    // the process has not used yet ahead, on binder threads (im_BindAhead).
    CSlot* GetSlot(CK_SLOT_ID slotId);
    CSlotServices* FindSlot(CK_SLOT_ID slotId) override;
    // The first slot, by ascending id, whose name is exactly this text; bound
    // as GetSlot binds.
    CSlot* GetSlotByName(const std::string& name);
    // The body of C_GetSlotList. A slot counts as holding a token only while
    // the shared table shows that token's device in it: a binding this
    // process has not yet let go of never lists a token twice.
    CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList, CK_ULONG_PTR count);
    // Before a slot list, without the table's lock: when the table changed
    // since this process last caught up, binds what it shows, so that a token
    // is listed as soon as the scanner has recorded it, notification or not.
    void CatchUpIfTableChanged();
    // The block of the shared slot table (C_GetSlotList takes its lock first).
    CShareMemory* GetShareMemory() { return &m_shm; }
    // A copy of the slot map, taken under its lock.
    SlotMap GetSlotMap();
    void RememberShmCounter();
    bool IsMaster() const { return m_bMaster; }

    CK_RV _InitSlotList();

    // Slot events of this process's monitor, run on its scan thread; user is the
    // slot manager.
    static CK_RV _SlotEventTokenChangeCallback(void* user, HV_SLOT_EVENT& event);
    // Slot events of other processes, run on the notification receiver thread;
    // context is the slot manager, payload one notification's payload.
    static void NotifyCallback(void* context, const unsigned char* payload, uint32_t length);
    // Sends one event to every other registered process.
    void BroadcastSlotEvent(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG param,
                            const std::string& devicePath, const std::string& slotName,
                            CK_ULONG deviceType) override;

    // The next slot with an unreported insertion or removal (C_WaitForSlotEvent).
    CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot);
    // Drops the slots C_WaitForSlotEvent would report so far: at
    // C_Initialize, the tokens its slot list shows are no events.
    void ForgetSlotChangesSoFar();
    // The next whole event of the queue.
    CK_RV WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event, CK_ULONG* param,
                             void* reserved);
    // Ends every present and future wait of the process.
    void CancelWaitForSlotEvent();
    // Threads blocked in the two waits now: read only, for tests that must
    // know a waiter is waiting before they wake it.
    size_t BlockedWaiters();
    // Notifications held until the start-up has built the slots (read only, as above).
    size_t StartupWaiters();

private:
    // A semaphore of the waits and the number of threads waiting on it.
    struct WaitSemaphore {
        ThreadSemaphore sem;
        size_t waiters = 0;
    };

    // What the start-up or an event binds into a slot.
    struct Binding {
        CK_SLOT_ID slotId;
        std::string name;
        std::string path;
        CK_ULONG deviceType;
    };

    // Creates (or, for an existing slot, clears and rebinds) the slot of the
    // binding; an existing slot that holds the device already is left as it
    // is (a refused one too, unless retryRefused). *slot receives the slot,
    // NULL when it was destroyed; *created tells whether it is new (not yet in
    // the map). A refused binding that does not keep its slot is cleared (and
    // the monitor, when told, forgets the device). The binding's result.
    CK_RV im_Bind(const Binding& binding, CSlot** slot, bool* created, bool tellMonitor,
                  bool retryRefused);
    // Whether a failed binding keeps its slot: the device answered and was
    // refused, so the slot shows a present token that is not recognised.
    static bool im_KeepsRefused(CSlot* slot);
    // The monitor's events, one function each (_SlotEventTokenChangeCallback
    // chooses): the slot bound or cleared, then the table, then the event
    // queued and sent to the other processes.
    CK_RV im_OnTokenInserted(HV_SLOT_EVENT& event, const Binding& binding);
    CK_RV im_OnTokenRemoved(HV_SLOT_EVENT& event, const Binding& binding);
    CK_RV im_OnOtherSlotEvent(HV_SLOT_EVENT& event, const Binding& binding);
    // Before a new slot is made for an insertion: CKR_HOST_MEMORY (and the
    // monitor forgets the device) when the table has no item left for it.
    CK_RV im_CheckRoomForSlot(const HV_SLOT_EVENT& event, const Binding& binding);
    // A rebound slot's private mirror opened again under the slot's lock; a
    // mirror that does not open is logged, not refused. The lock's result.
    CK_RV im_ReopenPrvMirror(CSlot* slot, const HV_SLOT_EVENT& event, const Binding& binding);
    // Runs change on the table (and its item count) under the table's lock,
    // then remembers the table's counter.
    CK_RV im_ChangeTable(const HV_SLOT_EVENT& event,
                         const std::function<void(SLOT_SHM_TABLE*, uint32_t)>& change);
    // Queues the event for the waits and sends it to the other processes.
    void im_AnnounceEvent(const HV_SLOT_EVENT& event, const Binding& binding);
    // Inserts a new slot into the map; when its id is taken, logs it and
    // clears and destroys the slot.
    bool im_InsertSlot(CSlot* slot);
    // The count of the table, bounded by what the block can hold.
    static uint32_t im_ItemCount(const SLOT_SHM_TABLE* table);
    static void im_FillItem(SLOT_SHM_ITEM& item, const Binding& binding);
    // Records the event for the two waits (under m_eventMutex).
    void im_QueueEvent(const HV_SLOT_EVENT& event, bool pending, bool bounded);
    // Takes what take finds (its argument tells whether the caller waited),
    // waiting on the semaphore unless flags say not to block.
    CK_RV im_Wait(WaitSemaphore** sem, CK_FLAGS flags, const std::function<bool(bool)>& take);
    void im_StartupOver();
    void im_WaitForStartup();
    // Sleeps at most limit, ending early once this process's own first pass
    // leaves that stage.
    void im_PauseForBarrier(int stage, std::chrono::steady_clock::duration limit);
    bool im_CallerHoldsASlot();
    // The slot of that id as it stands, bound or not: the events and the
    // start-up work on slots without using them.
    CSlot* im_FindSlot(CK_SLOT_ID slotId);
    void im_CatchUpWithTable();
    // The use of a slot whose token is left for its first use (GetSlot,
    // GetSlotByName): the first use of a second token starts im_BindAhead.
    void im_NoteFirstUse(CSlot* slot);
    // Binds every slot left for its first use but this one, on at most
    // kMaxBinders library threads at once, so that the tokens' exchanges go
    // side by side instead of one token after another: a program that reads
    // every token waits for about one token's first use, not for all of them.
    void im_BindAhead(CSlot* inUse);
    // The binders' body, and the next slot for a binder (NULL: none left, or
    // the bindings ahead were stopped).
    static void* im_BinderBody(void* startContext);
    CSlot* im_NextToBindAhead();
    void im_StopBindingAhead();

    SlotMap m_slots;
    // Made with the manager; held by pointer so that the lower layers' test
    // doubles of the manager build without the monitor.
    std::unique_ptr<CMonitor> m_monitor;
    WaitSemaphore* m_pSlotSem;       // C_WaitForSlotEvent
    WaitSemaphore* m_pSlotEventSem;  // the event queue
    std::atomic<bool> m_bCancelWait;
    std::atomic<bool> m_bMaster;
    std::atomic<bool> m_bShutDown{false};
    ThreadMutex m_eventMutex;
    std::map<CK_SLOT_ID, CK_SLOT_ID> m_pendingSlots;
    std::list<HV_SLOT_EVENT> m_slotEvents;
    CShareMemory m_shm;
    CK_ULONG m_ulLastShmCounter;
    std::atomic<uint32_t> m_caughtUpCounter{0};  // the table's counter at the last catch-up
    CProcessNotify m_notify;
    // This process's place among the user's started processes, taken first.
    CProcessPlaces m_place{static_cast<short>(CProcessNotify::kMaxProcesses)};
    CProcessMutex m_globalMutex;
    ThreadMutex m_slotsMutex;  // guards m_slots
    // Notifications wait until the start-up has built the slot list.
    std::mutex m_startupLock;
    std::condition_variable m_startupDone;
    bool m_bStartupOver;
    size_t m_startupWaiters = 0;  // threads in im_WaitForStartup
    // Bindings ahead: the first token used (kNoSlot before any), whether they
    // were started, the slots left for the binders and the binders.
    static constexpr CK_SLOT_ID kNoSlot = ~static_cast<CK_SLOT_ID>(0);
    static constexpr size_t kMaxBinders = 8;
    std::atomic<CK_SLOT_ID> m_firstUsedSlot{kNoSlot};
    std::atomic<bool> m_boundAhead{false};
    std::mutex m_aheadLock;
    bool m_aheadStopped = false;                     // under m_aheadLock
    std::vector<CSlot*> m_toBindAhead;               // under m_aheadLock
    std::vector<std::unique_ptr<Thread>> m_binders;  // under m_aheadLock
};
