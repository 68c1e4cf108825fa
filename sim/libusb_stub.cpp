// Stand-in for libusb-0.1 (the ABI of usb.h): the bus holds the tokens that
// tokensimd plays, and every transfer is forwarded to it over its socket.
//
// Bus "001" always exists; each plugged token is a device on it with one
// configuration, interface 0 (mass storage, Bulk-Only) and the bulk endpoints
// 0x81 (IN) and 0x02 (OUT). Failures are returned as libusb-0.1 returns them:
// minus an errno value, with errno set and usb_strerror() describing it.
// usb.h has no visibility markup: everything it declares is exported.
#pragma GCC visibility push(default)
#include <usb.h>
#pragma GCC visibility pop

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "wire.h"

#define USBSIM_EXPORT extern "C"

struct usb_bus* usb_busses = nullptr;

struct usb_dev_handle {
    uint32_t id;
    struct usb_device* device;
    int node;  // the device node, open for reading and writing
    // The handle's own connection to the daemon, as each device of a real bus
    // is reached on its own: transfers to different devices go side by side.
    // One transfer at a time on it (mu); made again in a forked child.
    std::string path;
    tokensim::Client conn;
    uint64_t generation = 0;  // g_generation when conn was made
    std::mutex mu;
};

namespace {

using tokensim::ByteReader;
using tokensim::Bytes;
using tokensim::ByteWriter;
using tokensim::Op;

// One device with its descriptors in a single allocation. Devices that left
// the bus are parked, never freed: callers may still hold their pointers.
struct DeviceBox {
    struct usb_device dev;
    usb_config_descriptor config;
    usb_interface iface;
    usb_interface_descriptor alt;
    usb_endpoint_descriptor ep[2];
    uint8_t family;
};

std::mutex g_mu;
usb_bus* g_bus = nullptr;
// Never destroyed, so parked devices stay reachable until the process ends.
std::vector<DeviceBox*>* const g_parked = new std::vector<DeviceBox*>();
// The connection and its path are never destroyed either: a thread of the
// program (a monitor) may still be in a transfer while the process exits and
// runs the destructors of statics, and the connection receives into a buffer
// of its own.
tokensim::Client& g_client = *new tokensim::Client();
// Set in a forked child: the connection it holds is its parent's. (A check of
// the process id at each transfer would cost a system call per transfer.)
bool g_connectionInherited = false;
// The open handles (under g_mu), and the process generation: raised in a
// forked child, whose handles' connections are its parent's.
std::set<usb_dev_handle*>& g_handles = *new std::set<usb_dev_handle*>();
std::atomic<uint64_t> g_generation{1};

// g_mu and every handle's lock are held across a fork, so that a child never
// inherits one from a thread halfway through a transfer or a bus scan (one
// round trip to the daemon; a button is polled, never waited for there).
// Registered when the library is loaded, before its users': their fork
// handlers run first, and none of their locks is taken under these. A
// transfer never takes g_mu, so the handles' locks are had in any order.
void LockAllForFork()
{
    g_mu.lock();
    for (usb_dev_handle* h : g_handles)
        h->mu.lock();
}

void UnlockAllAfterFork()
{
    for (usb_dev_handle* h : g_handles)
        h->mu.unlock();
    g_mu.unlock();
}

const int g_forkWatch = pthread_atfork(LockAllForFork, UnlockAllAfterFork, [] {
    g_connectionInherited = true;
    g_generation.fetch_add(1);
    UnlockAllAfterFork();
});
std::string& g_clientPath = *new std::string();
const tokensim::BusFile* g_busMap = nullptr;
uint64_t g_seenInstance = 0, g_seenGeneration = 0;
thread_local char g_error[160] = "no error";

// The processor time this process spends in the stand-in's calls (the
// simulated bus: its requests to the daemon and the work around them, where
// a real libusb would make a system call), for a benchmark that tells the
// client's own time from
// the bus's: counted only while USBSIM_BUS_CPU names a file, to which the
// total (nanoseconds, one line per process) is added at exit.
const char* const g_busCpuFile = getenv("USBSIM_BUS_CPU");
std::atomic<uint64_t> g_busCpuNs{0};

uint64_t ThreadCpuNs()
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

struct BusCpuReport {
    ~BusCpuReport()
    {
        if (!g_busCpuFile)
            return;
        FILE* f = fopen(g_busCpuFile, "ae");
        if (f) {
            fprintf(f, "%llu\n", static_cast<unsigned long long>(g_busCpuNs.load()));
            fclose(f);
        }
    }
} g_busCpuReport;

// Counts a stand-in call's processor time as the bus's; the outermost one
// of a thread counts.
thread_local int g_busDepth = 0;
class BusTime {
public:
    BusTime() : m_start(g_busCpuFile && g_busDepth++ == 0 ? ThreadCpuNs() : 0) {}
    ~BusTime()
    {
        if (g_busCpuFile && --g_busDepth == 0)
            g_busCpuNs += ThreadCpuNs() - m_start;
    }
    BusTime(const BusTime&) = delete;
    BusTime& operator=(const BusTime&) = delete;

private:
    uint64_t m_start;
};

int Fail(int err, const char* what)
{
    std::snprintf(g_error, sizeof(g_error), "%s: %s", what, std::strerror(err));
    errno = err;
    return -err;
}

// One request on a connection to the daemon at path, connecting first when
// it is not connected (*connected is then called). A connection the daemon
// closed (it restarted) is made again once; the new daemon knows no old
// handle, so nothing runs twice. Returns false when the daemon cannot be
// reached.
template <typename OnConnect>
bool CallOn(tokensim::Client& client, const std::string& path, OnConnect connected,
            const Bytes& request, int32_t* result, Bytes* payload)
{
    Bytes reply;
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
        if (!client.Connected()) {
            if (!client.Connect(path, nullptr))
                return false;
            connected();
        }
        ok = client.Call(request, &reply) && reply.size() >= 4;
        if (!ok)
            client.Close();
    }
    if (!ok)
        return false;
    ByteReader r(reply);
    *result = static_cast<int32_t>(r.U32());
    if (payload)
        *payload = r.Raw(r.Left());
    return true;
}

// One bus request under g_mu; reconnects after a fork, a change of daemon or
// a lost connection.
bool CallLocked(const Bytes& request, int32_t* result, Bytes* payload)
{
    const std::string path = tokensim::DefaultSocketPath();
    if (g_client.Connected() && (g_connectionInherited || g_clientPath != path))
        g_client.Close();
    return CallOn(
        g_client, path,
        [&path] {
            g_connectionInherited = false;
            g_clientPath = path;
        },
        request, result, payload);
}

// One request on the handle's own connection, made again when it is a parent
// process's; under the handle's lock, or before the handle is shared.
bool CallOnHandle(usb_dev_handle* h, const Bytes& request, int32_t* result, Bytes* payload)
{
    const uint64_t generation = g_generation.load();
    if (h->conn.Connected() && h->generation != generation)
        h->conn.Close();
    return CallOn(
        h->conn, h->path, [h, generation] { h->generation = generation; }, request, result,
        payload);
}

// A handle request: a daemon that cannot be reached is a device that is gone.
int HandleCall(usb_dev_handle* h, ByteWriter& w, const char* what, Bytes* payload = nullptr)
{
    int32_t result;
    {
        std::lock_guard<std::mutex> lock(h->mu);
        if (!CallOnHandle(h, w.Data(), &result, payload))
            return Fail(ENODEV, what);
    }
    return result < 0 ? Fail(-result, what) : result;
}

ByteWriter Request(Op op, const usb_dev_handle* h)
{
    ByteWriter w;
    w.U8(static_cast<uint8_t>(op));
    w.U32(h->id);
    return w;
}

DeviceBox* NewDevice(uint8_t devnum, uint16_t vid, uint16_t pid, uint8_t family)
{
    auto* b = new DeviceBox();
    std::snprintf(b->dev.filename, sizeof(b->dev.filename), "%03u", devnum);
    b->dev.bus = g_bus;
    b->dev.devnum = devnum;
    b->family = family;
    usb_device_descriptor& d = b->dev.descriptor;
    d.bLength = USB_DT_DEVICE_SIZE;
    d.bDescriptorType = USB_DT_DEVICE;
    d.bcdUSB = 0x0200;
    d.bMaxPacketSize0 = 64;
    d.idVendor = vid;
    d.idProduct = pid;
    d.bcdDevice = 0x0100;
    d.bNumConfigurations = 1;
    for (int i = 0; i < 2; ++i) {
        usb_endpoint_descriptor& e = b->ep[i];
        e.bLength = USB_DT_ENDPOINT_SIZE;
        e.bDescriptorType = USB_DT_ENDPOINT;
        e.bEndpointAddress = i == 0 ? 0x81 : 0x02;
        e.bmAttributes = USB_ENDPOINT_TYPE_BULK;
        e.wMaxPacketSize = 64;
    }
    usb_interface_descriptor& a = b->alt;
    a.bLength = USB_DT_INTERFACE_SIZE;
    a.bDescriptorType = USB_DT_INTERFACE;
    a.bNumEndpoints = 2;
    a.bInterfaceClass = USB_CLASS_MASS_STORAGE;
    a.bInterfaceSubClass = 0x06;  // SCSI transparent
    a.bInterfaceProtocol = 0x50;  // Bulk-Only
    a.endpoint = b->ep;
    b->iface.altsetting = &b->alt;
    b->iface.num_altsetting = 1;
    usb_config_descriptor& c = b->config;
    c.bLength = USB_DT_CONFIG_SIZE;
    c.bDescriptorType = USB_DT_CONFIG;
    c.wTotalLength = USB_DT_CONFIG_SIZE + USB_DT_INTERFACE_SIZE + 2 * USB_DT_ENDPOINT_SIZE;
    c.bNumInterfaces = 1;
    c.bConfigurationValue = 1;
    c.bmAttributes = 0x80;
    c.MaxPower = 50;
    c.interface = &b->iface;
    b->dev.config = &b->config;
    return b;
}

// Maps the daemon's bus file when it is private to this user, or root's
// shared bus.
void MapBusFileLocked()
{
    if (g_busMap) {
        munmap(const_cast<tokensim::BusFile*>(g_busMap), sizeof(tokensim::BusFile));
        g_busMap = nullptr;
    }
    std::string path = tokensim::BusFilePath(tokensim::DefaultSocketPath());
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    const bool own = known && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
    const bool roots = known && st.st_uid == 0 && (st.st_mode & 022) == 0;  // tokensimd --shared
    if (known && S_ISREG(st.st_mode) && (own || roots) &&
        st.st_size >= static_cast<off_t>(sizeof(tokensim::BusFile))) {
        void* p = mmap(nullptr, sizeof(tokensim::BusFile), PROT_READ, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED)
            g_busMap = static_cast<const tokensim::BusFile*>(p);
    }
    close(fd);
}

bool BusUnchangedLocked()
{
    if (!g_busMap || g_seenInstance == 0)
        return false;
    uint64_t instance = __atomic_load_n(&g_busMap->instance, __ATOMIC_ACQUIRE);
    uint64_t generation = __atomic_load_n(&g_busMap->generation, __ATOMIC_ACQUIRE);
    return instance == g_seenInstance && generation == g_seenGeneration;
}

struct Listed {
    uint8_t devnum;
    uint16_t vid, pid;
    uint8_t family;
};

// Brings the device list of bus 001 in line with the daemon's; returns the
// number of devices that arrived or left.
int SyncDevicesLocked()
{
    if (BusUnchangedLocked())
        return 0;
    if (!g_busMap || __atomic_load_n(&g_busMap->instance, __ATOMIC_ACQUIRE) == 0)
        MapBusFileLocked();
    std::vector<Listed> listed;
    ByteWriter w;
    w.U8(static_cast<uint8_t>(Op::kListDevices));
    int32_t result = -1;
    Bytes payload;
    g_seenInstance = g_seenGeneration = 0;
    const bool reached = CallLocked(w.Data(), &result, &payload);
    if (!reached)
        std::snprintf(g_error, sizeof(g_error), "no token simulator answers at %s",
                      tokensim::DefaultSocketPath().c_str());
    if (reached && result == 0) {
        try {
            ByteReader r(payload);
            g_seenInstance = r.U64();
            g_seenGeneration = r.U64();
            for (uint16_t n = r.U16(); n > 0; --n) {
                Listed l;
                l.devnum = r.U8();
                l.vid = r.U16();
                l.pid = r.U16();
                l.family = r.U8();
                listed.push_back(l);
            }
        } catch (const tokensim::ShortRecord&) {
            listed.clear();
            g_seenInstance = 0;
        }
    }
    int changes = 0;
    // Devices that left.
    for (struct usb_device* d = g_bus->devices; d;) {
        struct usb_device* next = d->next;
        bool present = false;
        for (const Listed& l : listed) {
            present = present || (l.devnum == d->devnum && l.vid == d->descriptor.idVendor &&
                                  l.pid == d->descriptor.idProduct);
        }
        if (!present) {
            if (d->prev)
                d->prev->next = d->next;
            else
                g_bus->devices = d->next;
            if (d->next)
                d->next->prev = d->prev;
            g_parked->push_back(reinterpret_cast<DeviceBox*>(d));
            ++changes;
        }
        d = next;
    }
    // Devices that arrived, appended in the daemon's order.
    for (const Listed& l : listed) {
        struct usb_device* tail = nullptr;
        bool known = false;
        for (struct usb_device* d = g_bus->devices; d; d = d->next) {
            known = known || d->devnum == l.devnum;
            tail = d;
        }
        if (known)
            continue;
        DeviceBox* b = NewDevice(l.devnum, l.vid, l.pid, l.family);
        b->dev.prev = tail;
        if (tail)
            tail->next = &b->dev;
        else
            g_bus->devices = &b->dev;
        ++changes;
    }
    return changes;
}

}  // namespace

// The library finds a device's node as libusb-0.1 does, through
// USB_DEVFS_PATH: point it at the daemon's nodes.
// Follows the daemon in use (a test may start one daemon after another), but
// never overrides a value the caller set itself.
static void PublishDevfsLocked()
{
    static std::string* const published = new std::string();
    const std::string want = tokensim::DevfsPathFor(tokensim::DefaultSocketPath());
    const char* current = getenv("USB_DEVFS_PATH");
    if ((!current || *published == current) && (!current || want != current)) {
        setenv("USB_DEVFS_PATH", want.c_str(), 1);
        *published = want;
    }
}

USBSIM_EXPORT void usb_init(void)
{
    BusTime bus;
    std::lock_guard<std::mutex> lock(g_mu);
    PublishDevfsLocked();
}

USBSIM_EXPORT void usb_set_debug(int) {}

USBSIM_EXPORT int usb_find_busses(void)
{
    BusTime bus;
    std::lock_guard<std::mutex> lock(g_mu);
    PublishDevfsLocked();
    if (g_bus)
        return 0;
    g_bus = new usb_bus();
    std::snprintf(g_bus->dirname, sizeof(g_bus->dirname), "001");
    g_bus->location = 1;
    usb_busses = g_bus;
    return 1;
}

USBSIM_EXPORT int usb_find_devices(void)
{
    BusTime bus;
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_bus)
        return 0;
    return SyncDevicesLocked();
}

USBSIM_EXPORT struct usb_bus* usb_get_busses(void) { return usb_busses; }

USBSIM_EXPORT usb_dev_handle* usb_open(struct usb_device* dev)
{
    BusTime bus;
    if (!dev) {
        Fail(EINVAL, "usb_open");
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_mu);
        PublishDevfsLocked();
    }
    // As the real one, the device is opened through its node: a user the node
    // does not admit for writing cannot use the device.
    const std::string node = tokensim::DeviceNodePath(
        tokensim::DevfsPathFor(tokensim::DefaultSocketPath()), dev->devnum);
    const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1) {
        Fail(errno, "usb_open");
        return nullptr;
    }
    auto* h = new usb_dev_handle();
    h->device = dev;
    h->node = fd;
    h->path = tokensim::DefaultSocketPath();
    ByteWriter w;
    w.U8(static_cast<uint8_t>(Op::kOpen));
    w.U8(dev->devnum);
    int32_t result = -ENODEV;
    if (!CallOnHandle(h, w.Data(), &result, nullptr))
        result = -ENODEV;
    if (result <= 0) {
        close(fd);
        delete h;
        Fail(result < 0 ? -result : ENODEV, "usb_open");
        return nullptr;
    }
    h->id = static_cast<uint32_t>(result);
    std::lock_guard<std::mutex> lock(g_mu);
    g_handles.insert(h);
    return h;
}

USBSIM_EXPORT int usb_close(usb_dev_handle* h)
{
    BusTime bus;
    if (!h)
        return Fail(EINVAL, "usb_close");
    ByteWriter w = Request(Op::kClose, h);
    HandleCall(h, w, "usb_close");
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_handles.erase(h);
    }
    close(h->node);
    delete h;
    return 0;
}

USBSIM_EXPORT struct usb_device* usb_device(usb_dev_handle* h) { return h ? h->device : nullptr; }

static int InterfaceCall(Op op, usb_dev_handle* h, int interface, const char* what)
{
    BusTime bus;
    if (!h)
        return Fail(EINVAL, what);
    ByteWriter w = Request(op, h);
    w.U32(static_cast<uint32_t>(interface));
    return HandleCall(h, w, what);
}

USBSIM_EXPORT int usb_claim_interface(usb_dev_handle* h, int interface)
{
    return InterfaceCall(Op::kClaim, h, interface, "could not claim interface");
}

USBSIM_EXPORT int usb_release_interface(usb_dev_handle* h, int interface)
{
    return InterfaceCall(Op::kRelease, h, interface, "could not release interface");
}

USBSIM_EXPORT int usb_detach_kernel_driver_np(usb_dev_handle* h, int interface)
{
    return InterfaceCall(Op::kDetach, h, interface, "could not detach kernel driver");
}

USBSIM_EXPORT int usb_get_driver_np(usb_dev_handle* h, int, char*, unsigned int)
{
    if (!h)
        return Fail(EINVAL, "could not get bound driver");
    return Fail(ENODATA, "could not get bound driver");
}

USBSIM_EXPORT int usb_set_configuration(usb_dev_handle* h, int configuration)
{
    if (!h || configuration != 1)
        return Fail(EINVAL, "could not set config");
    return 0;
}

USBSIM_EXPORT int usb_set_altinterface(usb_dev_handle* h, int alternate)
{
    if (!h || alternate != 0)
        return Fail(EINVAL, "could not set alt intf");
    return 0;
}

// The exchanges this process began (wrappers of a command sent to the token,
// not those that fetch its answer), for the benchmarks that count what a call
// costs the token; not part of libusb-0.1.
std::atomic<unsigned long> g_exchanges{0};

USBSIM_EXPORT __attribute__((visibility("default"))) unsigned long usb_sim_exchange_count(void)
{
    return g_exchanges.load();
}

USBSIM_EXPORT int usb_bulk_write(usb_dev_handle* h, int ep, const char* bytes, int size, int)
{
    BusTime bus;
    if (!h || size < 0 || (size > 0 && !bytes))
        return Fail(EINVAL, "error writing to bulk endpoint");
    if (size == 31 && memcmp(bytes, "USBC", 4) == 0 && (bytes[12] & USB_ENDPOINT_IN) == 0)
        g_exchanges.fetch_add(1);
    ByteWriter w = Request(Op::kBulkWrite, h);
    w.U8(static_cast<uint8_t>(ep & ~USB_ENDPOINT_IN));
    w.Blob(Bytes(bytes, bytes + size));
    return HandleCall(h, w, "error writing to bulk endpoint");
}

USBSIM_EXPORT int usb_bulk_read(usb_dev_handle* h, int ep, char* bytes, int size, int)
{
    BusTime bus;
    if (!h || size < 0 || (size > 0 && !bytes))
        return Fail(EINVAL, "error reading from bulk endpoint");
    ByteWriter w = Request(Op::kBulkRead, h);
    w.U8(static_cast<uint8_t>(ep | USB_ENDPOINT_IN));
    w.U32(static_cast<uint32_t>(size));
    Bytes payload;
    int n = HandleCall(h, w, "error reading from bulk endpoint", &payload);
    if (n < 0)
        return n;
    try {
        Bytes data = ByteReader(payload).Blob();
        if (data.size() != static_cast<size_t>(n) || n > size)
            return Fail(EIO, "error reading from bulk endpoint");
        if (n > 0)
            std::memcpy(bytes, data.data(), data.size());
    } catch (const tokensim::ShortRecord&) {
        return Fail(EIO, "error reading from bulk endpoint");
    }
    return n;
}

USBSIM_EXPORT int usb_interrupt_write(usb_dev_handle* h, int, const char*, int, int)
{
    (void)h;
    return Fail(EINVAL, "error writing to interrupt endpoint");
}

USBSIM_EXPORT int usb_interrupt_read(usb_dev_handle* h, int, char*, int, int)
{
    (void)h;
    return Fail(EINVAL, "error reading from interrupt endpoint");
}

USBSIM_EXPORT int usb_clear_halt(usb_dev_handle* h, unsigned int ep)
{
    BusTime bus;
    if (!h)
        return Fail(EINVAL, "could not clear halt");
    ByteWriter w = Request(Op::kClearHalt, h);
    w.U8(static_cast<uint8_t>(ep));
    return HandleCall(h, w, "could not clear halt");
}

USBSIM_EXPORT int usb_resetep(usb_dev_handle* h, unsigned int ep) { return usb_clear_halt(h, ep); }

USBSIM_EXPORT int usb_reset(usb_dev_handle* h)
{
    BusTime bus;
    if (!h)
        return Fail(EINVAL, "could not reset");
    ByteWriter w = Request(Op::kReset, h);
    return HandleCall(h, w, "could not reset");
}

// The tokens answer no control requests: every one is stalled.
USBSIM_EXPORT int usb_control_msg(usb_dev_handle* h, int, int, int, int, char*, int, int)
{
    (void)h;
    return Fail(EPIPE, "error sending control message");
}

USBSIM_EXPORT int usb_get_string(usb_dev_handle* h, int, int, char*, size_t)
{
    (void)h;
    return Fail(EPIPE, "error sending control message");
}

USBSIM_EXPORT int usb_get_string_simple(usb_dev_handle* h, int, char*, size_t)
{
    (void)h;
    return Fail(EPIPE, "error sending control message");
}

USBSIM_EXPORT int usb_get_descriptor(usb_dev_handle* h, unsigned char, unsigned char, void*, int)
{
    (void)h;
    return Fail(EPIPE, "error sending control message");
}

USBSIM_EXPORT int usb_get_descriptor_by_endpoint(usb_dev_handle* h, int, unsigned char,
                                                 unsigned char, void*, int)
{
    (void)h;
    return Fail(EPIPE, "error sending control message");
}

USBSIM_EXPORT char* usb_strerror(void) { return g_error; }
