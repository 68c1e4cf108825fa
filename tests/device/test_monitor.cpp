// The hot-plug monitor's own steps on devices built by hand: device types,
// slot allocation, the events raised, a refused
// device, the table updates forwarded from other processes, and the
// serialised slot event.
#include <gtest/gtest.h>

#include <cstring>

#include "monitor_test_support.h"
#include "zr_build_settings.h"

using namespace monitor_test;

namespace {

// Builds the map one monitor pass receives: each device's link name mapped to the type
// GetDeviceType gives it. A device listed twice is stored once, under its link name.
ScannedDevices Scan(std::initializer_list<struct usb_device*> devices)
{
    ScannedDevices out;
    for (struct usb_device* d : devices)
        out[Link(d)] = CMonitor::GetDeviceType(d);
    return out;
}

using MonitorSteps = MonitorTest;

}  // namespace

// Each configured product under the configured vendor maps to its own type code. An unknown
// product under that vendor, a known product under another vendor, and a null device all give 0.
TEST(MonitorDeviceType, TypesFollowTheConfiguredVendorAndProducts)
{
    const uint16_t v = zr_settings::kUsbVendorId;
    struct Case {
        uint16_t vendor, product;
        CK_ULONG type;
    } cases[] = {
        {v, zr_settings::kUsbPidK5KKPWD_A, 35},
        {v, zr_settings::kUsbPidK5KKPWD_B, 35},
        {v, zr_settings::kUsbPid7100, 15},
        {v, zr_settings::kUsbPidK5KMRD, 18},
        {v, zr_settings::kUsbPidK5KMRDHid, 34},
        {v, zr_settings::kUsbPidK5KPLM, 17},
        {v, zr_settings::kUsbPid8200VT, 3},
        {v, zr_settings::kUsbPid8203, 4},
        {v, zr_settings::kUsbPid8203Auto, 13},
        {v, zr_settings::kUsbPid8200, 2},
        {v, zr_settings::kUsbPid7100QN11, 1},
        {v, zr_settings::kUsbPid7101, 6},
        {v, 0x0001, 0},
        {static_cast<uint16_t>(v + 1), zr_settings::kUsbPid7100, 0},
    };
    FakeBus bus("001");
    for (const Case& c : cases) {
        struct usb_device* d = bus.Add("002", c.vendor, c.product);
        EXPECT_EQ(CMonitor::GetDeviceType(d), c.type) << std::hex << c.vendor << ":" << c.product;
    }
    EXPECT_EQ(CMonitor::GetDeviceType(nullptr), 0u);
}

// The fixture's monitor has already run Init, so the table holds one seeded record for slot 1 with
// an empty path. A second Init after slot 1 is filled must leave the table as it is. Resetting the
// fixture's monitor then empties the table even while the second monitor still exists.
TEST_F(MonitorSteps, InitSeedsSlotOneOnceAndTheMonitorsEndEmptiesTheTable)
{
    SlotDeviceTable table = CMonitor::CopySlotTable();
    ASSERT_EQ(table.size(), 1u);
    const SlotDeviceRecord& first = table.at(1);
    EXPECT_EQ(first.slotId, 1u);
    EXPECT_EQ(first.deviceType, 0);
    EXPECT_EQ(first.state, 16u);
    EXPECT_EQ(first.state2, 16u);
    EXPECT_EQ(first.slotName, "HV SLOT 1");
    EXPECT_EQ(first.devicePath, "");

    monitor->UpdateSlotDevice("002:001", HV_EVENT_TOKEN_INSERTED, 1, 15);
    CMonitor second;
    ASSERT_EQ(second.Init(&zr_test::RecordMonitorEvent, User()), CKR_OK);
    EXPECT_EQ(CMonitor::CopySlotTable().at(1).devicePath, "002:001") << "a filled table stays";

    monitor.reset();
    EXPECT_TRUE(CMonitor::CopySlotTable().empty());
    CK_SLOT_ID id = 77;
    // 77 is preset so that any write to id would show: on an empty table AllocFreeSlotId returns
    // CKR_CANCEL and leaves it alone.
    EXPECT_EQ(CMonitor::AllocFreeSlotId(&id), CKR_CANCEL);
    EXPECT_EQ(id, 77u) << "nothing written for an empty table";
}

TEST_F(MonitorSteps, ArrivalsTakeEmptySlotsInLinkNameOrderAndRemovalsKeepTheSlot)
{
    FakeBus bus("001");
    // b is created before a, yet a gets slot 1. Arrivals are taken in link name order, "004:001"
    // before "005:001", and a second token in the same pass gets a new slot 2 once slot 1 is
    // taken.
    struct usb_device* b = bus.Token("005");
    struct usb_device* a = bus.Token("004");

    // Two tokens in one pass while only slot 1 is empty.
    monitor->ScanArrivals(Scan({a, b}));
    monitor->ScanRemovals(Scan({a, b}));
    EXPECT_EQ(Events(), (std::vector<Ev>{Inserted(1, "004:001"), Inserted(2, "005:001")}));

    // A pass that sees the same devices raises nothing.
    monitor->ScanArrivals(Scan({a, b}));
    monitor->ScanRemovals(Scan({a, b}));
    EXPECT_EQ(Events().size(), 2u);

    // Removal of the first: code 2, no name, no type; the slot stays, emptied.
    monitor->ScanArrivals(Scan({b}));
    monitor->ScanRemovals(Scan({b}));
    // Removal is found by ScanRemovals because the pass no longer lists "004:001".
    EXPECT_EQ(Events().back(), Removed(1, "004:001"));
    SlotDeviceTable table = CMonitor::CopySlotTable();
    EXPECT_EQ(table.at(1).deviceType, 15) << "the type stays with the emptied slot";
    EXPECT_EQ(Paths(), (decltype(Paths()){{1, ""}, {2, "005:001"}}));

    // The next arrival reuses it.
    struct usb_device* c = bus.Token("006");
    monitor->ScanArrivals(Scan({b, c}));
    monitor->ScanRemovals(Scan({b, c}));
    EXPECT_EQ(Events().back(), Inserted(1, "006:001"));

    // A token replugged between two passes has a new link name: its arrival
    // comes before the removal of the old name, so it takes a new slot.
    struct usb_device* b2 = bus.Token("007");
    monitor->ScanArrivals(Scan({b2, c}));
    monitor->ScanRemovals(Scan({b2, c}));
    std::vector<Ev> events = Events();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[4], Inserted(3, "007:001"));
    EXPECT_EQ(events[5], Removed(2, "005:001"));
    EXPECT_EQ(Paths(), (decltype(Paths()){{1, "006:001"}, {2, ""}, {3, "007:001"}}));
}

// Slots run from 1 to 255. The 256 tokens are named "000:001" to "255:001", and in link name order
// the first 255 fill every slot. "255:001" is left without a slot, and AllocFreeSlotId reports
// CKR_GENERAL_ERROR.
TEST_F(MonitorSteps, TheTwoHundredFiftySixthTokenGetsNoSlot)
{
    FakeBus bus("001");
    ScannedDevices all;
    for (int i = 0; i < 256; ++i) {
        char name[8];
        snprintf(name, sizeof name, "%03d", i);
        struct usb_device* d = bus.Token(name);
        all[Link(d)] = CMonitor::GetDeviceType(d);
    }
    monitor->ScanArrivals(all);
    std::vector<Ev> events = Events();
    ASSERT_EQ(events.size(), 255u);
    for (size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i].slot, i + 1);
    EXPECT_EQ(events.back().path, "254:001");
    CK_SLOT_ID id = 0;
    EXPECT_EQ(CMonitor::AllocFreeSlotId(&id), CKR_GENERAL_ERROR);

    // Once one leaves, the waiting token gets its slot at the next pass.
    all.erase("000:001");
    monitor->ScanArrivals(all);
    monitor->ScanRemovals(all);
    monitor->ScanArrivals(all);
    events = Events();
    ASSERT_EQ(events.size(), 257u);
    EXPECT_EQ(events[255], Removed(1, "000:001"));
    EXPECT_EQ(events[256], Inserted(1, "255:001"));
    EXPECT_EQ(CMonitor::CopySlotTable().size(), 255u);
}

TEST_F(MonitorSteps, ARefusedDeviceIsNotAttachedAgainUntilItLeavesTheBus)
{
    FakeBus bus("001");
    struct usb_device* a = bus.Token("002");
    struct usb_device* b = bus.Token("003");
    bool refuse = true;
    CMonitor* m = monitor.get();
    // The hook stands in for a binding that refuses "002:001": it marks the device not present and
    // returns CKR_DEVICE_ERROR. The refused arrival is still recorded once.
    zr_test::SetMonitorEventHook([&](void* user, HV_SLOT_EVENT& e) -> CK_RV {
        EXPECT_EQ(user, User());
        if (refuse && e.devicePath == "002:001") {
            m->SetDevicePresent(e.devicePath, 0, e.slotId);
            return CKR_DEVICE_ERROR;
        }
        return CKR_OK;
    });

    // Three passes show that the refused device is not offered again while it stays on the bus.
    // Its slot goes straight to "003:001" with no removal event.
    for (int pass = 0; pass < 3; ++pass) {
        monitor->ScanArrivals(Scan({a, b}));
        monitor->ScanRemovals(Scan({a, b}));
    }
    // Refused once, and its slot went to the next token without a removal.
    EXPECT_EQ(Events(), (std::vector<Ev>{Inserted(1, "002:001"), Inserted(1, "003:001")}));
    EXPECT_EQ(Paths(), (decltype(Paths()){{1, "003:001"}}));

    // Gone from the bus: forgotten without an event; back: attached again.
    monitor->ScanArrivals(Scan({b}));
    monitor->ScanRemovals(Scan({b}));
    EXPECT_EQ(Events().size(), 2u);
    refuse = false;
    monitor->ScanArrivals(Scan({a, b}));
    monitor->ScanRemovals(Scan({a, b}));
    EXPECT_EQ(Events().back(), Inserted(2, "002:001"));
}

TEST_F(MonitorSteps, ForwardedEventsKeepTheTableCurrent)
{
    struct Step {
        const char* path;
        CK_ULONG mode;
        CK_SLOT_ID slot;
        std::vector<std::pair<CK_SLOT_ID, std::string>> after;
    } steps[] = {
        {"002:001", 1, 1, {{1, "002:001"}}},
        {"002:001", 1, 4, {{1, "002:001"}}},                  // held already: nothing
        {"003:001", 1, 4, {{1, "002:001"}, {4, "003:001"}}},  // a new slot
        {"009:001", 2, 4, {{1, "002:001"}, {4, "003:001"}}},  // unknown path: nothing
        {"002:001", 2, 9, {{1, ""}, {4, "003:001"}}},         // by path, whatever the id
        {"005:001", 1, 0, {{1, ""}, {4, "003:001"}}},         // ids outside 1..255 are
        {"005:001", 1, 256, {{1, ""}, {4, "003:001"}}},       // refused
        {"005:001", 7, 1, {{1, "005:001"}, {4, "003:001"}}},  // other modes set the slot
    };
    // Every step passes device type 35, so slot 4, set at the third step, keeps that type at the
    // end. Mode 2 empties a slot by its path and ignores the given id. Slot ids 0 and 256 are
    // refused.
    for (const Step& s : steps) {
        monitor->UpdateSlotDevice(s.path, s.mode, s.slot, 35);
        EXPECT_EQ(Paths(), s.after) << s.path << " mode " << s.mode << " slot " << s.slot;
    }
    EXPECT_EQ(CMonitor::CopySlotTable().at(4).deviceType, 35);

    // A path this monitor never saw is ignored by SetDevicePresent.
    monitor->SetDevicePresent("003:001", 0, 4);
    EXPECT_EQ(CMonitor::CopySlotTable().at(4).devicePath, "003:001");
    EXPECT_TRUE(Events().empty());
}

TEST(SlotEventForm, SerialisedLayoutAndRoundTrip)
{
    HV_SLOT_EVENT e;
    e.slotId = 0x01020304;
    e.event = HV_EVENT_TOKEN_INSERTED;
    e.param = 0xA0B0C0D0;
    e.deviceType = 35;
    e.devicePath = "003:001";
    e.slotName = "HV SLOT 3";
    // The layout is four 32-bit little-endian numbers (slotId, event, param, deviceType), then the
    // NUL-terminated path, then the NUL-terminated name. Here that is 16 + 8 + 10 = 34 bytes.
    const unsigned char want[] = {0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0xD0,
                                  0xC0, 0xB0, 0xA0, 0x23, 0x00, 0x00, 0x00, '0',  '0',
                                  '3',  ':',  '0',  '0',  '1',  0,    'H',  'V',  ' ',
                                  'S',  'L',  'O',  'T',  ' ',  '3',  0};
    // With a null buffer the call only reports the size needed.
    ASSERT_EQ(SerializeSlotEvent(e, nullptr, 0), sizeof want);
    unsigned char buf[64];
    // The 0xEE fill shows any byte the calls write. A buffer one byte short gets the size back and
    // no writes.
    memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(SerializeSlotEvent(e, buf, sizeof want - 1), sizeof want);
    EXPECT_EQ(buf[0], 0xEE) << "too little room: nothing written";
    ASSERT_EQ(SerializeSlotEvent(e, buf, sizeof buf), sizeof want);
    EXPECT_EQ(0, memcmp(buf, want, sizeof want));
    EXPECT_EQ(buf[sizeof want], 0xEE) << "nothing written past the length";

    HV_SLOT_EVENT back;
    ASSERT_TRUE(DeserializeSlotEvent(back, buf, sizeof want));
    EXPECT_EQ(back.slotId, e.slotId);
    EXPECT_EQ(back.event, e.event);
    EXPECT_EQ(back.param, e.param);
    EXPECT_EQ(back.deviceType, e.deviceType);
    EXPECT_EQ(back.devicePath, e.devicePath);
    EXPECT_EQ(back.slotName, e.slotName);

    // Empty texts: the 18-byte minimum.
    HV_SLOT_EVENT empty;
    // With both texts empty, 16 bytes of numbers plus two NULs give 18.
    EXPECT_EQ(SerializeSlotEvent(empty, buf, sizeof buf), 18u);
    ASSERT_TRUE(DeserializeSlotEvent(back, buf, 18));
    EXPECT_EQ(back.devicePath, "");
    EXPECT_EQ(back.slotName, "");
}

TEST(SlotEventForm, MalformedInputIsRefusedAndLeavesTheEventAlone)
{
    HV_SLOT_EVENT e;
    e.devicePath = "003:001";
    e.slotName = "HV SLOT 3";
    unsigned char buf[64];
    size_t n = SerializeSlotEvent(e, buf, sizeof buf);
    struct Case {
        const char* what;
        const void* src;
        size_t len;
    } cases[] = {
        {"no source", nullptr, n},
        {"shorter than the numbers and two NULs", buf, 17},
        {"path not terminated within the length", buf, 16 + 7},
        {"no name after the path", buf, 16 + 8},
        {"name not terminated within the length", buf, n - 1},
    };
    for (const Case& c : cases) {
        HV_SLOT_EVENT out;
        // The preset slotId and path must survive each failure, which shows that
        // DeserializeSlotEvent writes to the event only on success.
        out.slotId = 9;
        out.devicePath = "kept";
        EXPECT_FALSE(DeserializeSlotEvent(out, c.src, c.len)) << c.what;
        EXPECT_EQ(out.slotId, 9u) << c.what;
        EXPECT_EQ(out.devicePath, "kept") << c.what;
    }
}
