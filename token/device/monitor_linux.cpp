#include "monitor_linux.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "bulk_only.h"
#include "general.h"
#include "ipc_util.h"
#include "message_logger.h"
#include "product_profile.h"
#include "thread_mutex.h"
#include "usb_bus_lock.h"
#include "zr_build_settings.h"

namespace {

// Both names get IpcNamePrefix in front, so every process using that prefix shares the same two
// process mutexes.
const char kStartMutexSuffix[] = "hv_monitor_start_mtx";
const char kRunCompleteMutexSuffix[] = "hv_monitor_run_complete_mtx";
// Only its readability is used: a list that cannot be read means plain polling, and a readable one
// makes the cancel callback touch the stop marker.
const char kUsbDevicesList[] = "/proc/bus/usb/devices";
const char kStopMarker[] = "/tmp/vandrel_tmp";

struct DeviceModel {
    uint16_t productId;
    uint8_t type;
    const char* model;  // as the removal log names it
    // Only rows with scanned true are collected by CollectDevices. The other models never get a
    // slot from the scan, though ModelOfProduct knows them and ModelOfType names them.
    bool scanned;       // collected by the scan
};

// Two product ids map to the K5KKPWD type with the same name, so ModelOfType names it whichever id
// was seen.
const DeviceModel kDeviceModels[] = {
    {zr_settings::kUsbPidK5KKPWD_A, DEVICE_TYPE_K5KKPWD, "Carvellon5KKPWD", true},
    {zr_settings::kUsbPidK5KKPWD_B, DEVICE_TYPE_K5KKPWD, "Carvellon5KKPWD", true},
    {zr_settings::kUsbPid7100, DEVICE_TYPE_7100, "Oxtan7100", true},
    {zr_settings::kUsbPidK5KMRD, DEVICE_TYPE_K5KMRD, "Carvellon5KMRD", false},
    {zr_settings::kUsbPidK5KMRDHid, DEVICE_TYPE_K5KMRD_HID, "Carvellon5KMRD HID", false},
    {zr_settings::kUsbPidK5KPLM, DEVICE_TYPE_K5KPLM, "Carvellon5KPLM", false},
    {zr_settings::kUsbPid8200VT, DEVICE_TYPE_8200VT, "Oxtan8200VT", false},
    {zr_settings::kUsbPid8203, DEVICE_TYPE_8203, "Oxtan8203", false},
    {zr_settings::kUsbPid8203Auto, DEVICE_TYPE_8203AUTO, "Oxtan8203Auto", false},
    {zr_settings::kUsbPid8200, DEVICE_TYPE_8200, "Oxtan8200", false},
    {zr_settings::kUsbPid7100QN11, DEVICE_TYPE_7100QN11, "Oxtan7100QN11", false},
    {zr_settings::kUsbPid7101, DEVICE_TYPE_7101, "Oxtan7101", false},
};

// The vendor id must match before any product id is compared. An unknown pair gives nullptr.
const DeviceModel* ModelOfProduct(uint16_t vendorId, uint16_t productId)
{
    if (vendorId != zr_settings::kUsbVendorId)
        return nullptr;
    for (const DeviceModel& m : kDeviceModels)
        if (m.productId == productId)
            return &m;
    return nullptr;
}

const char* ModelOfType(uint8_t type)
{
    for (const DeviceModel& m : kDeviceModels)
        if (m.type == type)
            return m.model;
    return nullptr;
}

// The table and the present-device map of this process, and their one lock.
ForkSafeThreadMutex g_tableLock;
SlotDeviceTable g_slotDeviceTable;

// Slot 3, for example, is named "HV SLOT 3".
std::string SlotName(CK_SLOT_ID slotId)
{
    char name[32];
    snprintf(name, sizeof name, "HV SLOT %d", static_cast<int>(slotId));
    return name;
}

std::string IpcName(const char* suffix) { return IpcNamePrefix() + suffix; }

// Both state fields always move together: an empty path empties the slot and any other path
// attaches it. The slot keeps its id, name and type.
void SetSlotPath(SlotDeviceRecord& record, const std::string& path)
{
    record.devicePath = path;
    record.state = record.state2 =
        path.empty() ? SlotDeviceRecord::kStateEmpty : SlotDeviceRecord::kStateAttached;
}

// The slot holding the path; an empty path finds the first slot without a device.
SlotDeviceTable::iterator FindSlotByPath(const std::string& path)
{
    // The table is keyed by slot id, so the lowest id that matches wins. With an empty path, this
    // gives the lowest-numbered empty slot.
    for (auto it = g_slotDeviceTable.begin(); it != g_slotDeviceTable.end(); ++it)
        if (it->second.devicePath == path)
            return it;
    return g_slotDeviceTable.end();
}

// The file is opened and closed at once; only whether it opens matters, and errno is kept for the
// log.
bool CanReadUsbDevicesList(int* error)
{
    FILE* f = fopen(kUsbDevicesList, "r");
    if (!f) {
        *error = errno;
        return false;
    }
    fclose(f);
    return true;
}

// Writes "tmp" into the stop marker when it exists as this user's private
// regular file; anything else at that fixed name is left alone.
void TouchStopMarker()
{
    // O_NOFOLLOW refuses a symbolic link at that name, and O_NONBLOCK keeps the open from hanging
    // on a special file. Without O_CREAT, nothing is made when the marker is absent.
    int fd = open(kStopMarker, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return;
    struct stat st;
    // The check is made on the open descriptor, so the file checked is the file written.
    if (fstat(fd, &st) == 0 && StatIsOwnPrivate(st, S_IFREG))
        (void)!write(fd, "tmp", 3);
    else
        ZR_LOG_ERR("%s refused: not a private file of this user", kStopMarker);
    close(fd);
}

}  // namespace

// Serialised form.

size_t SerializeSlotEvent(const HV_SLOT_EVENT& event, void* buffer, size_t capacity)
{
    // Texts end at their first NUL, as the reader finds them.
    const size_t p = strlen(event.devicePath.c_str());
    // The layout is four 32-bit fields at offsets 0, 4, 8 and 12, then the path and the name, each
    // followed by a NUL. For example, path "2:1" and name "HV SLOT 1" need kSlotEventFixedSize + 4
    // + 10 bytes.
    const size_t n = strlen(event.slotName.c_str());
    const size_t length = kSlotEventFixedSize + p + 1 + n + 1;
    // A null or too-small buffer makes this a size query: nothing is written and the needed length
    // comes back.
    if (!buffer || capacity < length)
        return length;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    // The zeroing supplies both terminators and any padding of the fixed part.
    memset(out, 0, length);
    PutUnalignedUInt32(out + 0, event.slotId);
    PutUnalignedUInt32(out + 4, event.event);
    PutUnalignedUInt32(out + 8, event.param);
    PutUnalignedUInt32(out + 12, event.deviceType);
    memcpy(out + kSlotEventFixedSize, event.devicePath.data(), p);
    memcpy(out + kSlotEventFixedSize + p + 1, event.slotName.data(), n);
    return length;
}

bool DeserializeSlotEvent(HV_SLOT_EVENT& event, const void* source, size_t length)
{
    // At least the fixed part plus two terminators, one for the path and one for the name.
    if (!source || length < kSlotEventFixedSize + 2)
        return false;
    const char* in = static_cast<const char*>(source);
    const char* path = in + kSlotEventFixedSize;
    const char* end = in + length;
    const char* pathEnd = static_cast<const char*>(memchr(path, 0, end - path));
    // The path's NUL must come before the last byte, so that a name and its NUL, even an empty
    // name, still fit.
    if (!pathEnd || pathEnd + 1 >= end)
        return false;
    const char* name = pathEnd + 1;
    const char* nameEnd = static_cast<const char*>(memchr(name, 0, end - name));
    // The name must end within the length; any bytes after its NUL are ignored.
    if (!nameEnd)
        return false;
    // The fields are written only after both texts are found, so a rejected buffer leaves event as
    // it was.
    event.slotId = GetUnalignedUInt32(in + 0);
    event.event = GetUnalignedUInt32(in + 4);
    event.param = GetUnalignedUInt32(in + 8);
    event.deviceType = GetUnalignedUInt32(in + 12);
    event.devicePath.assign(path, pathEnd);
    event.slotName.assign(name, nameEnd);
    return true;
}

// The monitor.

CMonitor::CMonitor()
    : m_bRunning(false), m_callback(nullptr), m_pUser(nullptr), m_activeBodies(0), m_ownerPid(0)
{
}

// Clears the process-wide slot table as well as this monitor's map, under the same lock.
CMonitor::~CMonitor()
{
    ZR_TRACE("CMonitorDestruct");
    // A scan thread must never outlive the monitor it reports to.
    if (!m_threads.empty())
        Stop();
    {
        ThreadMutexHolder hold(&g_tableLock);
        g_slotDeviceTable.clear();
        m_presentDevices.clear();
    }
    m_startMutex.Close();
}

// A null callback is allowed; events then go nowhere. A failed open of the start mutex returns
// before the table is touched. Slot 1 is made empty on the first Init, since AllocFreeSlotId
// answers an empty table with CKR_CANCEL.
CK_RV CMonitor::Init(SlotEventCallback callback, void* user)
{
    m_callback = callback;
    m_pUser = user;
    std::string name = IpcName(kStartMutexSuffix);
    if (m_startMutex.OpenOrCreate(name.c_str()) != 0)
        return CKR_GENERAL_ERROR;
    {
        ThreadMutexHolder hold(&g_tableLock);
        if (g_slotDeviceTable.empty()) {
            SlotDeviceRecord first;
            first.slotId = 1;
            first.slotName = SlotName(1);
            g_slotDeviceTable[1] = first;
        }
    }
    usb_init();
    return CKR_OK;
}

CK_RV CMonitor::Start()
{
    // In a forked child, threads inherited from the parent are dropped first, so only the new
    // thread is counted.
    im_ForgetInheritedThreads();
    m_bRunning = false;
    // The owner is recorded so that a forked child can tell inherited threads from its own.
    m_ownerPid = getpid();
    Thread* thread = new Thread();
    {
        std::lock_guard<std::mutex> hold(m_wakeLock);
        // The body is counted before the thread runs, so Stop's wait for zero cannot miss it; a
        // failed start takes the count back.
        ++m_activeBodies;
    }
    if (thread->Start(_MonitorThreadProc, _MonitorThreadCancel, this) != 0) {
        im_BodyLeft();
        delete thread;
        ZR_LOG_WARN("to start monitor2");
        return CKR_GENERAL_ERROR;
    }
    m_threads.push_back(thread);
    return CKR_OK;
}

void CMonitor::Stop()
{
    ZR_TRACE("CMonitor_Stop");
    // Cleared first, so a scanning loop ends at its next check even before the stop callback runs.
    m_bRunning = false;
    // A forked child has nothing of its own to stop.
    if (im_ForgetInheritedThreads()) {
        ZR_LOG("CMonitor::Stop thread ok");
        return;
    }
    for (Thread* thread : m_threads) {
        ZR_LOG("CMonitor::Stop thread");
        thread->Stop(kStopLimitMs);
    }
    // The stop callback only asks: wait until every body has left (a waiting
    // or pausing one at once, a scanning one at its next device).
    {
        std::unique_lock<std::mutex> hold(m_wakeLock);
        // The wait is bounded by kStopLimitMs; after it, the wrappers are deleted either way.
        m_wake.wait_for(hold, std::chrono::milliseconds(kStopLimitMs),
                        [this] { return m_activeBodies == 0; });
    }
    for (Thread* thread : m_threads)
        delete thread;
    m_threads.clear();
    ZR_LOG("CMonitor::Stop thread ok");
}

bool CMonitor::im_ForgetInheritedThreads()
{
    if (m_threads.empty() || m_ownerPid == getpid())
        return false;
    // A forked child: the threads, and any lock they held at the fork, exist
    // only in the parent. Its exit must neither signal nor wait for them.
    new (&m_wakeLock) std::mutex;
    new (&m_wake) std::condition_variable;
    m_activeBodies = 0;
    for (Thread* thread : m_threads)
        delete thread;  // the wrapper, too, forgets a thread of another process
    m_threads.clear();
    return true;
}

void CMonitor::CloseStartMutex() { m_startMutex.Close(); }

void CMonitor::UpdateSlotDevice(const std::string& path, CK_ULONG mode, CK_SLOT_ID slotId,
                                CK_ULONG deviceType)
{
    ThreadMutexHolder hold(&g_tableLock);
    auto holder = FindSlotByPath(path);
    // An insertion for a path that already has a slot changes nothing.
    if (holder != g_slotDeviceTable.end() && mode == HV_EVENT_TOKEN_INSERTED)
        return;
    // A removal only empties the slot holding the path, keeping its id, name and type; a path in
    // no slot is ignored.
    if (mode == HV_EVENT_TOKEN_REMOVED) {
        if (holder != g_slotDeviceTable.end())
            SetSlotPath(holder->second, "");
        return;
    }
    // The id may come from another process: keep the table within its range.
    if (slotId == 0 || slotId > kMaxSlotId) {
        ZR_LOG_ERR("slot id %lu out of range", static_cast<unsigned long>(slotId));
        return;
    }
    // operator[] makes the slot when it is missing. An existing slot is overwritten with this
    // path, whatever device it held.
    SlotDeviceRecord& record = g_slotDeviceTable[slotId];
    record.slotId = slotId;
    record.deviceType = static_cast<uint8_t>(deviceType);
    record.slotName = SlotName(slotId);
    SetSlotPath(record, path);
}

// Only paths the scan has already entered are changed. A flag of 0 records a refusal, which
// ScanArrivals keeps to, and also empties the slot.
void CMonitor::SetDevicePresent(const std::string& path, uint32_t flag, CK_SLOT_ID slotId)
{
    ThreadMutexHolder hold(&g_tableLock);
    auto it = m_presentDevices.find(path);
    if (it == m_presentDevices.end())
        return;
    it->second = flag;
    if (flag == 0)
        UpdateSlotDevice(path, HV_EVENT_TOKEN_REMOVED, slotId, 0);
}

// One mutex for the whole process, serialising libusb-0.1's bus list between the scan and any
// other caller of UsbBusLock.
ForkSafeMutex& UsbBusLock()
{
    static StaticStore<ForkSafeMutex> store;
    static ForkSafeMutex* const lock = store.Make();
    return *lock;
}

namespace {
// Made at load, so that no fork copies a first making on another thread half
// done (the child would wait for it for good).
[[maybe_unused]] const bool g_busLockMade = (UsbBusLock(), true);
}  // namespace

CK_ULONG CMonitor::GetDeviceType(struct usb_device* device)
{
    if (!device)
        return DEVICE_TYPE_NONE;
    const DeviceModel* m =
        ModelOfProduct(device->descriptor.idVendor, device->descriptor.idProduct);
    // An unknown vendor or product gives 0.
    return m ? static_cast<CK_ULONG>(m->type) : 0;
}

// An empty slot is reused first, the lowest id first because the map is ordered. Otherwise the
// lowest id in 1..kMaxSlotId missing from the table is taken; with slots 1 and 2 both attached,
// that is 3. When every id is taken, the result is CKR_GENERAL_ERROR.
CK_RV CMonitor::AllocFreeSlotId(CK_SLOT_ID_PTR slotId)
{
    // Works on a copy, so the table lock is held only while copying.
    SlotDeviceTable table = CopySlotTable();
    if (table.empty())
        return CKR_CANCEL;
    for (const auto& entry : table) {
        if (entry.second.state == SlotDeviceRecord::kStateEmpty) {
            ZR_LOG("AllocFreeSlotId empty slot,  %x", static_cast<unsigned>(entry.first));
            *slotId = entry.first;
            return CKR_OK;
        }
    }
    for (CK_SLOT_ID id = 1; id <= kMaxSlotId; ++id) {
        if (table.find(id) == table.end()) {
            *slotId = id;
            return CKR_OK;
        }
    }
    return CKR_GENERAL_ERROR;
}

SlotDeviceTable CMonitor::CopySlotTable()
{
    ThreadMutexHolder hold(&g_tableLock);
    return g_slotDeviceTable;
}

bool CMonitor::AttachDevice(const std::string& path, CK_ULONG deviceType)
{
    if (deviceType == DEVICE_TYPE_NONE)
        return false;

    HV_SLOT_EVENT event;
    {
        ThreadMutexHolder hold(&g_tableLock);
        // A path that already has a slot counts as success and raises no event.
        if (FindSlotByPath(path) != g_slotDeviceTable.end())
            return true;
        // The lowest-id empty slot is reused before a new id is made.
        auto slot = FindSlotByPath("");
        if (slot == g_slotDeviceTable.end()) {
            CK_SLOT_ID id = 0;
            if (AllocFreeSlotId(&id) != CKR_OK)
                return false;
            SlotDeviceRecord record;
            record.slotId = id;
            record.slotName = SlotName(id);
            slot = g_slotDeviceTable.emplace(id, record).first;
        }
        SlotDeviceRecord& record = slot->second;
        record.deviceType = static_cast<uint8_t>(deviceType);
        SetSlotPath(record, path);

        // The event is filled under the lock and raised after the lock is released, so the
        // callback never runs holding g_tableLock.
        event.slotId = static_cast<uint32_t>(record.slotId);
        event.event = HV_EVENT_TOKEN_INSERTED;
        event.deviceType = static_cast<uint32_t>(deviceType);
        event.devicePath = path;
        event.slotName = record.slotName;
    }
    im_RaiseEvent(event);
    return true;
}

void CMonitor::ScanArrivals(ScannedDevices devices)
{
    for (const auto& entry : devices) {
        const std::string& path = entry.first;
        {
            ThreadMutexHolder hold(&g_tableLock);
            // Empty paths and paths that already have a slot are skipped.
            if (path.empty() || FindSlotByPath(path) != g_slotDeviceTable.end())
                continue;
            // Entered before the callback runs, so that a refusal from it sticks.
            auto present = m_presentDevices.emplace(path, 1).first;
            // A path refused through SetDevicePresent stays out until it leaves the bus and
            // ScanRemovals erases its entry.
            if (present->second == 0)
                continue;
        }
        // AttachDevice checks the path again under the lock, so a slot taken in between is not
        // doubled.
        AttachDevice(path, entry.second);
    }
}

void CMonitor::ScanRemovals(ScannedDevices devices)
{
    {
        ThreadMutexHolder hold(&g_tableLock);
        // Entries of devices no longer on the bus are forgotten, so a refusal lasts only as long
        // as the device stays plugged in.
        for (auto it = m_presentDevices.begin(); it != m_presentDevices.end();) {
            if (it->first.empty() || devices.find(it->first) == devices.end())
                it = m_presentDevices.erase(it);
            else
                ++it;
        }
    }
    // The lock is released for each event, so each round starts again with upper_bound past the
    // last slot handled instead of keeping an iterator across the callback.
    CK_SLOT_ID after = 0;
    for (;;) {
        HV_SLOT_EVENT event;
        uint8_t type = 0;
        std::string name;
        {
            ThreadMutexHolder hold(&g_tableLock);
            auto it = g_slotDeviceTable.upper_bound(after);
            // Slots with no device, or whose device is still on the bus, are passed over.
            while (it != g_slotDeviceTable.end() &&
                   (it->second.devicePath.empty() || devices.count(it->second.devicePath) != 0))
                ++it;
            if (it == g_slotDeviceTable.end())
                break;
            SlotDeviceRecord& record = it->second;
            after = record.slotId;
            ZR_LOG("%s is removed.", record.devicePath.c_str());
            event.slotId = static_cast<uint32_t>(record.slotId);
            event.event = HV_EVENT_TOKEN_REMOVED;
            event.devicePath = record.devicePath;
            type = record.deviceType;
            // The slot keeps its name for the model line; the event carries none.
            name = record.slotName;
            // The slot is emptied before the event is raised, so the callback already sees it
            // free.
            SetSlotPath(record, "");
        }
        im_RaiseEvent(event);
        // The model is named from the stored type; a type of 0 or an unknown type gives the
        // unknown-device line.
        const char* model = ModelOfType(type);
        if (model)
            ZR_LOG("%s(%s) removed.", model, name.c_str());
        else
            ZR_LOG("Unknown device removed.");
    }
}

bool CMonitor::CollectDevices(struct usb_bus* busses, ScannedDevices& devices)
{
    // Walks libusb's bus and device lists. File "005" on bus "002", for example, gives the link
    // name "005:002".
    for (struct usb_bus* bus = busses; bus; bus = bus->next) {
        for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
            // A stop seen during the walk returns false, and im_Run then leaves its loop without
            // acting on the partial list.
            if (!m_bRunning)
                return false;
            const DeviceModel* m =
                ModelOfProduct(dev->descriptor.idVendor, dev->descriptor.idProduct);
            if (m && m->scanned)
                devices[std::string(dev->filename) + ":" + bus->dirname] =
                    static_cast<CK_ULONG>(m->type);
        }
    }
    return true;
}

void CMonitor::im_RaiseEvent(HV_SLOT_EVENT& event)
{
    // Runs on the scan thread, without g_tableLock held.
    if (m_callback)
        m_callback(m_pUser, event);
}

// The scan thread.

void* CMonitor::_MonitorThreadProc(void* context)
{
    // The start context carries both the thread wrapper and the monitor.
    ThreadStartContext* start = static_cast<ThreadStartContext*>(context);
    CMonitor* self = static_cast<CMonitor*>(start->userData);
    self->im_Run(start->thread);
    // Runs whichever way im_Run ended; it is the body's last touch of the monitor.
    self->im_BodyLeft();
    return nullptr;
}

bool CMonitor::im_WaitForStartMutex(Thread* thread)
{
    // Tried rather than waited on, so that a stop request ends the wait: the
    // pause between two tries is a wait that the stop callback ends at once.
    for (;;) {
        if (thread->IsStopRequested())
            return false;
        int rc = m_startMutex.TryLock();
        if (rc == 0)
            return true;
        // Only rc 5 with errno EAGAIN counts as held elsewhere and is tried again; anything else
        // ends the thread.
        if (rc != 5 || errno != EAGAIN) {
            ZR_LOG_ERR("_MonitorThreadProc get lock err");
            return false;
        }
        ++m_startRefusals;
        ThreadIdleScope idle;
        std::unique_lock<std::mutex> hold(m_wakeLock);
        // The wait is cut short by a stop request, whose callback notifies m_wake.
        m_wake.wait_for(hold, std::chrono::milliseconds(kStartRetryMs),
                        [thread] { return thread->IsStopRequested(); });
    }
}

bool CMonitor::im_LockRunComplete()
{
    std::string name = IpcName(kRunCompleteMutexSuffix);
    // The scanner alone creates the barrier, and creates it held, so that no
    // waiter can find it free before the first pass. One left by an earlier
    // scanner, whose first pass is done, is opened and taken.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A barrier already open from an earlier run, or a create that answers 1, leads to opening
        // the existing barrier instead.
        int rc = m_runCompleteMutex.IsOpen() ? 1 : m_runCompleteMutex.CreateLocked(name.c_str());
        if (rc == 0) {
            im_SetFirstPassStage(kFirstPassRunning);
            return true;
        }
        if (rc == 1) {
            rc = m_runCompleteMutex.Open(name.c_str());
            if (rc == 2)
                continue;  // its last user closed it meanwhile: create it now
        }
        if (rc != 0) {
            ZR_LOG_ERR("open %s error %s\n", name.c_str(), strerror(errno));
            return false;
        }
        // An existing barrier is taken with a blocking Lock.
        if (m_runCompleteMutex.Lock() != 0) {
            ZR_LOG_ERR("_MonitorThreadProc get lock err");
            return false;
        }
        im_SetFirstPassStage(kFirstPassRunning);
        return true;
    }
    // Reached only when all three tries lost the race between open and create.
    ZR_LOG_ERR("open %s error %s\n", name.c_str(), strerror(errno));
    return false;
}

void CMonitor::im_EndFirstPass()
{
    // Releasing the barrier lets waiters through; the stage then moves to over and wakes
    // WaitFirstPassMoved.
    m_runCompleteMutex.Unlock();
    im_SetFirstPassStage(kFirstPassOver);
}

void CMonitor::im_Run(Thread* thread)
{
    ZR_LOG("_MonitorThreadProc get lock");
    if (!im_WaitForStartMutex(thread)) {
        thread->SetExited(0);
        return;
    }
    // The start mutex is held until im_Run returns, keeping scanners of other processes in their
    // try loop.
    ProcessMutexAutoUnlock holdStart(&m_startMutex);
    ZR_LOG("_MonitorThreadProc get lock ok");
    // m_bRunning becomes true only here, after the start mutex is taken.
    m_bRunning = true;
    thread->SetRunning();
    // Checked after the flag is set: a stop that cleared it before would be lost.
    if (thread->IsStopRequested()) {
        m_bRunning = false;
        thread->SetExited(0);
        return;
    }
    if (!im_LockRunComplete()) {
        thread->SetExited(0);
        return;
    }

    // Most systems have no such list any more: polling is the usual way, no error.
    int error = 0;
    if (!CanReadUsbDevicesList(&error))
        ZR_LOG("open %s error %s, we will run monitor thread in poll method\n", kUsbDevicesList,
               strerror(error));

    bool firstPassDone = false;
    while (m_bRunning) {
        ScannedDevices scanned;
        {
            // The bus lock covers only libusb's refresh and the walk; events are raised after it
            // is released.
            std::lock_guard<ForkSafeMutex> busList(UsbBusLock());
            usb_find_busses();
            usb_find_devices();
            if (!CollectDevices(usb_get_busses(), scanned))
                break;
        }
        // Removals first: a token pulled and put back between two passes
        // leaves its old slot before it takes one, so no slot list shows it
        // twice, and it finds its slot free again.
        ScanRemovals(scanned);
        ScanArrivals(scanned);
        // An empty bus is logged once, on the first pass only.
        if (!firstPassDone && scanned.empty())
            im_LogEmptyBus();
        scanned.clear();
        // The barrier is released only after the first pass's events are raised, so anyone waiting
        // on it finds the tokens present at start already in the slot table.
        if (!firstPassDone) {
            im_EndFirstPass();
            firstPassDone = true;
        }
        im_Pause();
    }
    // A stop before any full pass still releases the barrier and sets the stage to over, so
    // waiters are not left waiting for a pass that never comes.
    if (!firstPassDone)
        im_EndFirstPass();
    thread->SetExited(0);
}

void CMonitor::im_LogEmptyBus()
{
    // Which libusb-0.1 answered, and its last word: a bus without tokens, a
    // missing stand-in or a simulator that is not running look alike to the
    // caller.
    Dl_info where;
    // dladdr names the shared object that holds usb_init.
    const bool found = dladdr(reinterpret_cast<void*>(&usb_init), &where) != 0 && where.dli_fname;
    ZR_LOG_WARN("no token found on the USB bus; libusb-0.1 is %s, its last error: %s",
                found ? where.dli_fname : "unknown", usb_strerror());
}

void CMonitor::im_Pause()
{
    ThreadIdleScope idle;
    std::unique_lock<std::mutex> hold(m_wakeLock);
    // Ends early once m_bRunning is cleared under m_wakeLock and notified, as the cancel callback
    // does.
    m_wake.wait_for(hold, std::chrono::milliseconds(kPassPauseMs), [this] { return !m_bRunning; });
}

void CMonitor::im_BodyLeft()
{
    // Notified under the lock: once the waiter sees the count, this thread
    // touches the monitor no more.
    std::lock_guard<std::mutex> hold(m_wakeLock);
    --m_activeBodies;
    m_wake.notify_all();
}

// Returns once the stage differs from the one given, or when limit runs out; every stage change
// notifies under m_wakeLock.
void CMonitor::WaitFirstPassMoved(int stage, std::chrono::steady_clock::duration limit)
{
    std::unique_lock<std::mutex> hold(m_wakeLock);
    m_wake.wait_for(hold, limit, [this, stage] { return m_firstPassStage.load() != stage; });
}

void CMonitor::im_SetFirstPassStage(int stage)
{
    std::lock_guard<std::mutex> hold(m_wakeLock);
    m_firstPassStage = stage;
    m_wake.notify_all();
}

// True while a body counted by Start has not yet left.
bool CMonitor::ScanThreadActive()
{
    std::lock_guard<std::mutex> hold(m_wakeLock);
    return m_activeBodies > 0;
}

// Runs on the stopping thread. Clearing the flag and notifying under m_wakeLock ends whichever
// wait the body is in.
bool CMonitor::_MonitorThreadCancel(void* user)
{
    CMonitor* self = static_cast<CMonitor*>(user);
    if (!self)
        return false;
    {
        std::lock_guard<std::mutex> hold(self->m_wakeLock);
        self->m_bRunning = false;
        self->m_wake.notify_all();
    }
    int error = 0;
    // The marker is touched only where the USB device list can be read.
    if (CanReadUsbDevicesList(&error))
        TouchStopMarker();
    // No pause here: the thread's waits end on the notification above, and
    // Stop waits for the body itself, so an exit costs no more than that.
    return true;
}

// Answer-to-reset.

namespace {

const uint8_t kTestUnitReady[6] = {0, 0, 0, 0, 0, 0};
const int kAtrTimeoutMs = 10000;

// The bulk endpoints of interface 0; false when the descriptor has none.
bool FindBulkEndpoints(struct usb_device* device, int* in, int* out)
{
    *in = *out = 0;
    // Each count and pointer is checked before it is indexed.
    if (device->descriptor.bNumConfigurations == 0 || !device->config ||
        device->config[0].bNumInterfaces == 0 || !device->config[0].interface)
        return false;
    const struct usb_interface& itf = device->config[0].interface[0];
    if (itf.num_altsetting <= 0 || !itf.altsetting)
        return false;
    const struct usb_interface_descriptor& alt = itf.altsetting[0];
    // An endpoint count above libusb's maximum is refused.
    if (alt.bNumEndpoints > USB_MAXENDPOINTS || !alt.endpoint)
        return false;
    for (unsigned i = 0; i < alt.bNumEndpoints; ++i) {
        uint8_t address = alt.endpoint[i].bEndpointAddress;
        // A set direction bit means IN; when there are several, the last endpoint of each
        // direction wins.
        if (address & USB_ENDPOINT_DIR_MASK)
            *in = address;
        else
            *out = address;
    }
    return *in != 0 && *out != 0;
}

class AtrExchange {
public:
    AtrExchange(usb_dev_handle* handle, int in, int out) : m_h(handle), m_in(in), m_out(out) {}

    // The device's readiness: a test-unit-ready block in place of the vendor one.
    bool TestUnitReady()
    {
        CBW cbw;
        // Zero data length and no data phase; the command block is cleared before the six bytes
        // are copied in.
        CBulkOnlyTransport::BuildWrapper(&cbw, 0, false);
        memset(cbw.cb, 0, sizeof cbw.cb);
        memcpy(cbw.cb, kTestUnitReady, sizeof kTestUnitReady);
        cbw.cbLength = sizeof kTestUnitReady;
        return Write(cbw) && GoodStatus();
    }

    // A raw command: wrapper, data and a good status wrapper.
    bool Command(const char* data, int dataLen)
    {
        CBW cbw;
        CBulkOnlyTransport::BuildWrapper(&cbw, static_cast<uint32_t>(dataLen), false);
        // The wrapper, the full data write and a good status must all succeed; a short write
        // fails.
        return Write(cbw) && usb_bulk_write(m_h, m_out, data, dataLen, kAtrTimeoutMs) == dataLen &&
               GoodStatus();
    }

    // IN wrapper and the answer; the number of bytes read, or -1.
    int Answer(char* buffer, int room)
    {
        CBW cbw;
        CBulkOnlyTransport::BuildWrapper(&cbw, static_cast<uint32_t>(room), true);
        if (!Write(cbw))
            return -1;
        int got = usb_bulk_read(m_h, m_in, buffer, room, kAtrTimeoutMs);
        // Bytes read count only when a good status wrapper follows them.
        if (got < 0 || !GoodStatus())
            return -1;
        return got;
    }

private:
    bool Write(CBW& cbw)
    {
        return usb_bulk_write(m_h, m_out, reinterpret_cast<char*>(&cbw), sizeof cbw,
                              kAtrTimeoutMs) == static_cast<int>(sizeof cbw);
    }

    bool GoodStatus()
    {
        CSW csw;
        // A status wrapper must arrive at full size, carry the USBS signature and report status 0.
        return usb_bulk_read(m_h, m_in, reinterpret_cast<char*>(&csw), sizeof csw, kAtrTimeoutMs) ==
                   static_cast<int>(sizeof csw) &&
               memcmp(csw.signature, "USBS", 4) == 0 && csw.status == 0;
    }

    usb_dev_handle* m_h;
    int m_in;
    int m_out;
};

CK_RV ReadAtrOverBulkOnly(usb_dev_handle* handle, struct usb_device* device, unsigned char* buffer,
                          CK_ULONG* length)
{
    int in = 0;
    int out = 0;
    if (!FindBulkEndpoints(device, &in, &out))
        return CKR_DEVICE_ERROR;
    AtrExchange bot(handle, in, out);
    bool ready = false;
    // Up to eight readiness tries, with no pause between them.
    for (int attempt = 0; attempt < 8 && !ready; ++attempt)
        ready = bot.TestUnitReady();
    static const char kReset[5] = {'W', 'R', 'S', 'T', 0};
    // The command is sent with its trailing NUL, five bytes in all.
    if (!ready || !bot.Command(kReset, sizeof kReset))
        return CKR_DEVICE_ERROR;
    char answer[CBulkOnlyTransport::kBufferSize];
    int got = bot.Answer(answer, sizeof answer);
    if (got < 0)
        return CKR_DEVICE_ERROR;
    // *length is the caller's room on entry and the answer's length on success. A longer answer
    // gives CKR_BUFFER_TOO_SMALL and leaves buffer and *length untouched.
    if (static_cast<CK_ULONG>(got) > *length)
        return CKR_BUFFER_TOO_SMALL;
    memcpy(buffer, answer, got);
    *length = static_cast<CK_ULONG>(got);
    return CKR_OK;
}

}  // namespace

CK_RV CMonitor::GetAtr(struct usb_device* device, unsigned char* buffer, CK_ULONG* length)
{
    if (!device || !buffer || !length)
        return CKR_ARGUMENTS_BAD;
    usb_dev_handle* handle = nullptr;
    // usb_open is retried up to 30 times, 200 ms apart (about six seconds), only while errno
    // reports denied access; any other failure stops at once.
    for (int attempt = 0; attempt < 30 && !handle; ++attempt) {
        handle = usb_open(device);
        if (handle || (errno != EACCES && errno != EPERM))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!handle)
        return CKR_GENERAL_ERROR;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bool claimed = false;
    // Up to 20 claims, 100 ms apart. Each first detaches any kernel driver from interface 0,
    // ignoring the result.
    for (int attempt = 0; attempt < 20 && !claimed; ++attempt) {
        usb_detach_kernel_driver_np(handle, 0);
        claimed = usb_claim_interface(handle, 0) == 0;
        if (!claimed)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    CK_RV rv = CKR_GENERAL_ERROR;
    if (!claimed) {
        rv = CKR_DEVICE_ERROR;
    } else {
        // Only the 8203AUTO reads an answer-to-reset. The other listed types return CKR_OK with
        // buffer and *length unchanged, the K5K types after a one-second pause. Unlisted types
        // keep CKR_GENERAL_ERROR.
        switch (GetDeviceType(device)) {
        case DEVICE_TYPE_8203AUTO:
            rv = ReadAtrOverBulkOnly(handle, device, buffer, length);
            break;
        case DEVICE_TYPE_7100:
        case DEVICE_TYPE_8203:
        case DEVICE_TYPE_K5KPLM:
        case DEVICE_TYPE_7101:
            rv = CKR_OK;
            break;
        case DEVICE_TYPE_K5KKPWD:
        case DEVICE_TYPE_K5KMRD:
        case DEVICE_TYPE_K5KMRD_HID:
            std::this_thread::sleep_for(std::chrono::seconds(1));
            rv = CKR_OK;
            break;
        default:
            break;
        }
        // Only a claimed interface is released; the handle is always closed.
        usb_release_interface(handle, 0);
    }
    usb_close(handle);
    return rv;
}
