// Helpers of the monitor tests: a monitor wired to the slot manager's callback
// double, and events compared by their fields.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "device_doubles.h"
#include "monitor_linux.h"
#include "zr_build_settings.h"

namespace monitor_test {

// Buses and devices as libusb-0.1 lists them.
class FakeBus {
public:
    explicit FakeBus(const char* dirname)
    {
        memset(&m_bus, 0, sizeof m_bus);
        snprintf(m_bus.dirname, sizeof m_bus.dirname, "%s", dirname);
    }
    struct usb_device* Add(const char* filename, uint16_t vendor, uint16_t product)
    {
        m_devices.emplace_back();
        struct usb_device* d = &m_devices.back();
        memset(d, 0, sizeof *d);
        snprintf(d->filename, sizeof d->filename, "%s", filename);
        d->bus = &m_bus;
        d->descriptor.idVendor = vendor;
        d->descriptor.idProduct = product;
        d->next = m_bus.devices;
        if (m_bus.devices)
            m_bus.devices->prev = d;
        m_bus.devices = d;
        return d;
    }
    struct usb_device* Token(const char* filename)
    {
        return Add(filename, zr_settings::kUsbVendorId, zr_settings::kUsbPid7100);
    }
    struct usb_bus* bus() { return &m_bus; }

private:
    struct usb_bus m_bus;
    std::deque<struct usb_device> m_devices;  // stable addresses
};

inline std::string Link(struct usb_device* d)
{
    return std::string(d->filename) + ":" + d->bus->dirname;
}

// What a test expects of one event.
struct Ev {
    uint32_t code;
    uint32_t slot;
    std::string path;
    uint32_t type;
    std::string name;
};

inline bool operator==(const Ev& a, const Ev& b)
{
    return a.code == b.code && a.slot == b.slot && a.path == b.path && a.type == b.type &&
           a.name == b.name;
}

inline std::ostream& operator<<(std::ostream& os, const Ev& e)
{
    return os << "{code " << e.code << ", slot " << e.slot << ", path '" << e.path << "', type "
              << e.type << ", name '" << e.name << "'}";
}

inline std::vector<Ev> Events()
{
    std::vector<Ev> out;
    for (const HV_SLOT_EVENT& e : zr_test::MonitorEvents()) {
        EXPECT_EQ(e.param, 0u) << "the monitor leaves the parameter 0";
        out.push_back({e.event, e.slotId, e.devicePath, e.deviceType, e.slotName});
    }
    return out;
}

inline Ev Inserted(uint32_t slot, const std::string& path, uint32_t type = DEVICE_TYPE_7100)
{
    return {HV_EVENT_TOKEN_INSERTED, slot, path, type, "HV SLOT " + std::to_string(slot)};
}

inline Ev Removed(uint32_t slot, const std::string& path)
{
    return {HV_EVENT_TOKEN_REMOVED, slot, path, 0, ""};
}

// Stops a monitor when it leaves scope. A test whose event hook uses the
// test's own locals declares one after them, so that the monitor thread is
// gone before they are (an unplug at the end still calls the hook).
class StopMonitorOnExit {
public:
    explicit StopMonitorOnExit(CMonitor* monitor) : m_monitor(monitor) {}
    ~StopMonitorOnExit() { m_monitor->Stop(); }
    StopMonitorOnExit(const StopMonitorOnExit&) = delete;
    StopMonitorOnExit& operator=(const StopMonitorOnExit&) = delete;

private:
    CMonitor* m_monitor;
};

// A monitor whose callback records its events (zr_test::RecordMonitorEvent).
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zr_test::ResetDeviceDoubles();
        monitor.reset(new CMonitor());
        ASSERT_EQ(monitor->Init(&zr_test::RecordMonitorEvent, User()), CKR_OK);
    }
    void TearDown() override
    {
        if (monitor)
            monitor->Stop();
        monitor.reset();
        zr_test::ResetDeviceDoubles();
    }

    // What the monitor hands its callback back.
    static void* User()
    {
        static int user;
        return &user;
    }

    // Path of each slot, "" for an empty one, in ascending slot id.
    static std::vector<std::pair<CK_SLOT_ID, std::string>> Paths()
    {
        std::vector<std::pair<CK_SLOT_ID, std::string>> out;
        for (const auto& entry : CMonitor::CopySlotTable()) {
            const SlotDeviceRecord& r = entry.second;
            EXPECT_EQ(entry.first, r.slotId);
            EXPECT_EQ(r.slotName, "HV SLOT " + std::to_string(r.slotId));
            uint64_t want = r.devicePath.empty() ? 16 : 32;
            EXPECT_EQ(r.state, want) << "slot " << r.slotId;
            EXPECT_EQ(r.state2, want) << "slot " << r.slotId;
            out.emplace_back(entry.first, r.devicePath);
        }
        return out;
    }

    std::unique_ptr<CMonitor> monitor;
};

}  // namespace monitor_test
