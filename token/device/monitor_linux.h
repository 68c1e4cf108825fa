// The USB hot-plug monitor: finds the tokens on the bus, gives each a slot and
// tells the slot manager when one arrives or leaves. Every process runs a scan
// thread, but only the holder of the start mutex scans; the others learn of
// devices through the slot manager's notifications.
#pragma once

#include <p11-kit/pkcs11.h>
#include <sys/types.h>
#include <usb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "process_mutex.h"
#include "slot_event_codes.h"
#include "thread.h"

// Model code of a device, from its USB vendor and product id (0: no token).
enum DeviceType : uint8_t {
    DEVICE_TYPE_NONE = 0,
    DEVICE_TYPE_7100QN11 = 1,
    DEVICE_TYPE_8200 = 2,
    DEVICE_TYPE_8200VT = 3,
    DEVICE_TYPE_8203 = 4,
    DEVICE_TYPE_7101 = 6,
    DEVICE_TYPE_8203AUTO = 13,
    DEVICE_TYPE_7100 = 15,
    DEVICE_TYPE_K5KPLM = 17,
    DEVICE_TYPE_K5KMRD = 18,
    DEVICE_TYPE_K5KMRD_HID = 34,
    DEVICE_TYPE_K5KKPWD = 35,
};

// One device or object event of a slot.
struct HV_SLOT_EVENT {
    uint32_t slotId = 0;
    uint32_t event = 0;
    uint32_t param = 0;       // per code: an object handle for the object events
    uint32_t deviceType = 0;  // DeviceType
    std::string devicePath;   // link name of the device
    std::string slotName;
};

// Serialised form, as it crosses between processes: slot id, code, parameter
// and device type as host-order u32, then the device path and the slot name,
// each followed by a NUL (18 + path + name bytes).
const size_t kSlotEventFixedSize = 16;
// Returns the serialised length; writes (zero-filled first) only when buffer is
// not NULL and capacity holds the whole length.
size_t SerializeSlotEvent(const HV_SLOT_EVENT& event, void* buffer, size_t capacity);
// Reads an event of at most length bytes: false, with the event unchanged, for
// a NULL source, a length below 18, or a text not terminated within length.
bool DeserializeSlotEvent(HV_SLOT_EVENT& event, const void* source, size_t length);

// One slot of the monitor's table.
struct SlotDeviceRecord {
    static constexpr uint64_t kStateEmpty = 16;     // no device
    static constexpr uint64_t kStateAttached = 32;  // a device is attached

    CK_SLOT_ID slotId = 0;   // 1 to 255
    uint8_t deviceType = 0;  // DeviceType; 0 while the slot never had a device
    uint64_t state = kStateEmpty;
    uint64_t state2 = kStateEmpty;  // always written with state, same value
    std::string slotName;           // "HV SLOT %d"
    std::string devicePath;         // link name while attached, else empty
};

// The process-wide slot table, by ascending slot id.
typedef std::map<CK_SLOT_ID, SlotDeviceRecord> SlotDeviceTable;

// The callback of the slot events the monitor raises (the slot manager's).
typedef CK_RV (*SlotEventCallback)(void* user, HV_SLOT_EVENT& event);

// Devices of one scan, by link name ("%s:%s": device file name, bus directory),
// with their device types. Nothing in it points into libusb's device list,
// which the next usb_find_devices of any thread may free.
typedef std::map<std::string, CK_ULONG> ScannedDevices;

class CMonitor {
public:
    static constexpr CK_SLOT_ID kMaxSlotId = 255;
    // Pause between two scans: short enough that an insertion is seen within
    // a second, long enough that an idle scanner costs next to nothing.
    static constexpr uint32_t kPassPauseMs = 250;
    // Pause between two attempts at the start mutex while another process scans.
    static constexpr uint32_t kStartRetryMs = 50;
    static constexpr uint32_t kStopLimitMs = 300000;
    // Stages of this process's own first pass (FirstPassStage).
    static constexpr int kFirstPassNotScanning = 0;
    static constexpr int kFirstPassRunning = 1;  // the scan thread holds the run-complete mutex
    static constexpr int kFirstPassOver = 2;     // and has let it go

    CMonitor();
    virtual ~CMonitor();

    CMonitor(const CMonitor&) = delete;
    CMonitor& operator=(const CMonitor&) = delete;

    // Stores the callback, opens (or creates) the start mutex, seeds slot 1
    // into an empty table and initialises libusb. CKR_GENERAL_ERROR when the
    // start mutex can be neither opened nor created.
    CK_RV Init(SlotEventCallback callback, void* user);
    // Starts a scan thread; CKR_GENERAL_ERROR when it cannot be started.
    CK_RV Start();
    // Stops every scan thread and returns once they have left.
    void Stop();
    void CloseStartMutex();

    // Brings the table in line with an event another process's monitor raised:
    // mode 1 insertion, 2 removal, any other sets the slot unconditionally.
    void UpdateSlotDevice(const std::string& path, CK_ULONG mode, CK_SLOT_ID slotId,
                          CK_ULONG deviceType);
    // Flag 0 marks a device the slot manager refused and empties its slot; a
    // path this monitor has not seen is ignored.
    void SetDevicePresent(const std::string& path, uint32_t flag, CK_SLOT_ID slotId);

    static CK_ULONG GetDeviceType(struct usb_device* device);
    static CK_RV AllocFreeSlotId(CK_SLOT_ID_PTR slotId);
    static SlotDeviceTable CopySlotTable();

    // The scan's own steps.
    bool AttachDevice(const std::string& path, CK_ULONG deviceType);
    void ScanArrivals(ScannedDevices devices);
    void ScanRemovals(ScannedDevices devices);
    // The supported tokens on the buses; false when a stop came during the walk.
    // The caller holds UsbBusLock().
    bool CollectDevices(struct usb_bus* busses, ScannedDevices& devices);
    static void* _MonitorThreadProc(void* context);
    static bool _MonitorThreadCancel(void* user);

    // Answer-to-reset of a device; nothing in the library calls it.
    CK_RV GetAtr(struct usb_device* device, unsigned char* buffer, CK_ULONG* length);

    // Where this process's scan thread is in its first pass: a waiter on the
    // run-complete mutex in this process goes on as soon as it moves, instead
    // of at its next try.
    int FirstPassStage() const { return m_firstPassStage.load(); }
    // Whether a scan thread of this process is still in its body: until it
    // leaves, some process's scanner will make the run-complete mutex.
    bool ScanThreadActive();
    // Waits until this process's first pass has left the given stage, at
    // most the given time.
    void WaitFirstPassMoved(int stage, std::chrono::steady_clock::duration limit);
    // Tries at the start mutex that found it held by another scanner: read
    // only, for tests that must know the scan thread is waiting for it.
    unsigned StartMutexRefusals() const { return m_startRefusals.load(); }

private:
    void im_Run(Thread* thread);
    bool im_WaitForStartMutex(Thread* thread);
    bool im_LockRunComplete();
    void im_EndFirstPass();  // lets the run-complete mutex go
    void im_SetFirstPassStage(int stage);  // and wakes WaitFirstPassMoved
    void im_Pause();
    // The first pass found no token: the log says which libusb-0.1 looked.
    void im_LogEmptyBus();
    void im_RaiseEvent(HV_SLOT_EVENT& event);
    void im_BodyLeft();
    // In a forked child the scan threads are the parent's: forgets them
    // (true) instead of stopping or waiting for them.
    bool im_ForgetInheritedThreads();

    std::atomic<bool> m_bRunning;
    std::vector<Thread*> m_threads;
    SlotEventCallback m_callback;
    void* m_pUser;
    CProcessMutex m_startMutex;
    CProcessMutex m_runCompleteMutex;
    std::map<std::string, uint32_t> m_presentDevices;  // path -> 1 may attach, 0 refused
    std::atomic<int> m_firstPassStage{kFirstPassNotScanning};
    std::atomic<unsigned> m_startRefusals{0};

    // Wakes a pausing or waiting scan thread on stop, and counts bodies not yet left.
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    int m_activeBodies;
    pid_t m_ownerPid;  // the process whose scan threads m_threads holds
};
