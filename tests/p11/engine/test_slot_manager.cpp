// The slot manager on its own, in the test process: notifications of other
// processes fed to its receive callback as the pipe delivers them (the
// envelope written here byte by byte from its documented layout), its event
// queue and its waits, the shared slot table as another process may have left
// it, and slots rebound by repeated insertions.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cbuddy.h"
#include "engine_worker.h"
#include "product_profile.h"
#include "share_memory.h"
#include "sim_harness.h"
#include "slot.h"
#include "slot_mgr.h"

namespace {

void Put32(std::vector<unsigned char>& out, size_t at, uint32_t v) { memcpy(&out[at], &v, 4); }

// One notification: code, length L, then slot id, code, parameter, device
// type, the path and its NUL, the name and its NUL.
std::vector<unsigned char> Envelope(uint32_t slotId, uint32_t code, uint32_t param,
                                    const std::string& path = "", const std::string& name = "",
                                    uint32_t deviceType = 0)
{
    const uint32_t length = 16 + path.size() + 1 + name.size() + 1;
    std::vector<unsigned char> out(8 + length, 0);
    Put32(out, 0, code);
    Put32(out, 4, length);
    Put32(out, 8, slotId);
    Put32(out, 12, code);
    Put32(out, 16, param);
    Put32(out, 20, deviceType);
    memcpy(&out[24], path.data(), path.size());
    memcpy(&out[24 + path.size() + 1], name.data(), name.size());
    return out;
}

void Deliver(CSlotManager& manager, const std::vector<unsigned char>& envelope)
{
    CSlotManager::NotifyCallback(&manager, envelope.data(), static_cast<uint32_t>(envelope.size()));
}

std::string IpcName(const char* suffix)
{
    return IpcObjectName(suffix);
}

struct Event {
    CK_RV rv;
    CK_SLOT_ID slot;
    CK_ULONG code;
    CK_ULONG param;
};

Event Next(CSlotManager& manager, CK_FLAGS flags)
{
    Event e{0, 0, 0, 0};
    e.rv = manager.WaitForSlotEventEx(flags, &e.slot, &e.code, &e.param, nullptr);
    return e;
}

const CK_SLOT_ID kFirstSlot = 1;

class SlotManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(devsim::kOnStandIn) << "the stand-in libusb-0.1 is not loaded";
        manager.reset(new CSlotManager());
    }

    std::unique_ptr<CSlotManager> manager;
};

// At most 500 events of other processes wait for a reader: the one that makes
// 501 drops the queue, and what comes after is kept again.
TEST_F(SlotManagerTest, EventQueueOfOtherProcessesHoldsAtMost500)
{
    struct Case {
        int sent;
        bool firstKept;
    };
    for (const Case& c : {Case{499, true}, Case{500, true}, Case{501, false}, Case{1200, false}}) {
        SCOPED_TRACE(c.sent);
        manager.reset(new CSlotManager());
        ASSERT_EQ(manager->Initialize(), CKR_OK);
        ASSERT_NE(manager->GetSlot(kFirstSlot), nullptr);
        EXPECT_EQ(Next(*manager, CKF_DONT_BLOCK).rv, static_cast<CK_RV>(CKR_NO_EVENT))
            << "the queue starts with this first wait";
        for (int i = 0; i < c.sent; ++i)
            Deliver(*manager, Envelope(kFirstSlot, HV_EVENT_OBJ_UPDATE, 1000 + i));
        Event first = Next(*manager, CKF_DONT_BLOCK);
        if (c.firstKept) {
            EXPECT_EQ(first.rv, static_cast<CK_RV>(CKR_OK));
            EXPECT_EQ(first.param, 1000u);
            EXPECT_EQ(first.code, static_cast<CK_ULONG>(HV_EVENT_OBJ_UPDATE));
            EXPECT_EQ(first.slot, kFirstSlot);
        } else {
            int left = 0;
            for (Event e = first; e.rv == CKR_OK; e = Next(*manager, CKF_DONT_BLOCK))
                ++left;
            EXPECT_LT(left, 500) << "the queue was dropped on overflow";
            Deliver(*manager, Envelope(kFirstSlot, HV_EVENT_OBJ_DELETE, 77));
            Event after = Next(*manager, CKF_DONT_BLOCK);
            EXPECT_EQ(after.rv, static_cast<CK_RV>(CKR_OK));
            EXPECT_EQ(after.code, static_cast<CK_ULONG>(HV_EVENT_OBJ_DELETE));
            EXPECT_EQ(after.param, 77u);
        }
    }
}

TEST_F(SlotManagerTest, MalformedNotificationsAreIgnored)
{
    ASSERT_EQ(manager->Initialize(), CKR_OK);
    Next(*manager, CKF_DONT_BLOCK);
    std::vector<unsigned char> good = Envelope(kFirstSlot, HV_EVENT_OBJ_UPDATE, 5);
    std::vector<std::vector<unsigned char>> bad;
    bad.push_back(std::vector<unsigned char>(good.begin(), good.begin() + 7));  // no length word
    std::vector<unsigned char> shortLength = good;
    Put32(shortLength, 4, 11);
    bad.push_back(shortLength);
    std::vector<unsigned char> longLength = good;
    Put32(longLength, 4, 2041);
    bad.push_back(longLength);
    std::vector<unsigned char> beyond = good;  // claims more than arrived
    Put32(beyond, 4, static_cast<uint32_t>(good.size()));
    bad.push_back(beyond);
    std::vector<unsigned char> unterminated = good;  // the name's NUL is cut off
    unterminated.pop_back();
    Put32(unterminated, 4, static_cast<uint32_t>(unterminated.size() - 8));
    bad.push_back(unterminated);
    for (const auto& e : bad)
        Deliver(*manager, e);
    EXPECT_EQ(Next(*manager, CKF_DONT_BLOCK).rv, static_cast<CK_RV>(CKR_NO_EVENT));
    CSlotManager::NotifyCallback(manager.get(), nullptr, 20);
    CSlotManager::NotifyCallback(nullptr, good.data(), static_cast<uint32_t>(good.size()));
    Deliver(*manager, good);
    EXPECT_EQ(Next(*manager, CKF_DONT_BLOCK).param, 5u);
}

// A cancel wakes every waiter of both waits, and is final.
TEST_F(SlotManagerTest, CancelWakesEveryBlockedWaiter)
{
    ASSERT_EQ(manager->Initialize(), CKR_OK);
    std::vector<std::future<CK_RV>> waits;
    for (int i = 0; i < 3; ++i) {
        waits.push_back(std::async(std::launch::async, [this] {
            CK_SLOT_ID slot = 0;
            return manager->WaitForSlotEvent(0, &slot);
        }));
        waits.push_back(std::async(std::launch::async, [this] { return Next(*manager, 0).rv; }));
    }
    EXPECT_TRUE(devsim::PollUntil([this] { return manager->BlockedWaiters() == 6; }))
        << "the six waiters never blocked";
    for (auto& w : waits)
        EXPECT_EQ(w.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    manager->CancelWaitForSlotEvent();
    for (auto& w : waits) {
        ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "a waiter was left blocked";
        EXPECT_EQ(w.get(), static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED));
    }
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(manager->WaitForSlotEvent(0, &slot),
              static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED));
    EXPECT_EQ(Next(*manager, 0).rv, static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED));
}

// A flood of events from other processes while waiters are blocked: whatever
// the queue drops, the waiters stay on a live semaphore and end on the cancel.
TEST_F(SlotManagerTest, OverflowLeavesBlockedWaitersWakeable)
{
    ASSERT_EQ(manager->Initialize(), CKR_OK);
    std::atomic<int> taken{0};
    std::vector<std::future<CK_RV>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(std::async(std::launch::async, [this, &taken] {
            for (;;) {
                Event e = Next(*manager, 0);
                if (e.rv != CKR_OK)
                    return e.rv;
                ++taken;
            }
        }));
    }
    EXPECT_TRUE(devsim::PollUntil([this] { return manager->BlockedWaiters() == 4; }))
        << "the four waiters never blocked";
    for (int round = 0; round < 5; ++round)
        for (int i = 0; i < 2000; ++i)
            Deliver(*manager, Envelope(kFirstSlot, HV_EVENT_OBJ_CREATE, i));
    // The last event reaches a waiter, whatever was dropped before it.
    const int before = taken.load();
    Deliver(*manager, Envelope(kFirstSlot, HV_EVENT_OBJ_CREATE, 424242));
    EXPECT_TRUE(devsim::PollUntil([&] { return taken.load() > before; }, 5000));
    manager->CancelWaitForSlotEvent();
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(w.get(), static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED));
    }
}

// A notification that arrives while the start-up is still building the slots
// is held until they exist, not dropped.
TEST_F(SlotManagerTest, NotificationDuringStartUpWaitsForTheSlotList)
{
    EXPECT_EQ(Next(*manager, CKF_DONT_BLOCK).rv, static_cast<CK_RV>(CKR_NO_EVENT));
    auto early = std::async(std::launch::async, [this] {
        Deliver(*manager, Envelope(kFirstSlot, HV_EVENT_OBJ_UPDATE, 9));
    });
    EXPECT_TRUE(devsim::PollUntil([this] { return manager->StartupWaiters() == 1; }))
        << "the notification did not wait for the start-up";
    EXPECT_EQ(early.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_EQ(manager->Initialize(), CKR_OK);
    ASSERT_EQ(early.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Event e = Next(*manager, CKF_DONT_BLOCK);
    EXPECT_EQ(e.rv, static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(e.param, 9u);
}

// A table another process filled to the block's end, with a count word that
// says more: this process builds the eleven slots it holds and refuses a
// twelfth rather than writing past the block.
TEST_F(SlotManagerTest, SlotTableHoldsElevenItemsAndAnOversizedCountIsBounded)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "the thread checker stops a child that starts threads after forking a threaded process";
#endif
    ASSERT_EQ(manager->Initialize(), CKR_OK);
    CShareMemory table;
    ASSERT_EQ(CShareMemory_Create(&table, IpcName("_slotmgr").c_str(), CSlotManager::kTableSize),
              0);
    ASSERT_EQ(table.Lock(), 0);
    unsigned char* data = table.GetData();
    ASSERT_NE(data, nullptr);
    memset(data, 0, CSlotManager::kTableSize);
    const uint32_t huge = 0xFFFFFFFF;
    memcpy(data, &huge, 4);
    for (uint32_t i = 0; i < 11; ++i) {
        unsigned char* item = data + 4 + 360 * i;
        uint32_t id = i + 1;
        memcpy(item, &id, 4);
        snprintf(reinterpret_cast<char*>(item + 52), 33, "HV SLOT %u", id);
    }
    table.IncChangeCounter();
    table.Unlock();
    EXPECT_EQ(CSlotManager::kMaxItems, 11u);

    // A process that starts now finds the table there.
    pid_t pid = fork();
    if (pid == 0) {
        CSlotManager second;
        EXPECT_EQ(second.Initialize(), CKR_OK);
        EXPECT_FALSE(second.IsMaster());
        SlotMap slots = second.GetSlotMap();
        EXPECT_EQ(slots.size(), 11u);
        if (!slots.empty()) {
            EXPECT_EQ(slots.begin()->first, 1u);
            EXPECT_EQ(slots.rbegin()->first, 11u);
        }
        EXPECT_EQ(second.GetSlotByName("HV SLOT 11"), slots[11]);
        EXPECT_EQ(second.GetSlotByName("HV SLOT 1"), slots[1]);
        EXPECT_EQ(second.GetSlotByName("HV SLOT"), nullptr) << "a prefix is no name";

        HV_SLOT_EVENT twelfth;
        twelfth.slotId = 12;
        twelfth.event = HV_EVENT_TOKEN_INSERTED;
        twelfth.deviceType = 15;
        twelfth.devicePath = "099:001";
        twelfth.slotName = "HV SLOT 12";
        EXPECT_EQ(CSlotManager::_SlotEventTokenChangeCallback(&second, twelfth),
                  static_cast<CK_RV>(CKR_HOST_MEMORY));
        EXPECT_EQ(second.GetSlot(12), nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see the child's failures above";
    ASSERT_EQ(table.Lock(), 0);
    for (uint32_t at = 4 + 360 * 11; at < CSlotManager::kTableSize; ++at)
        ASSERT_EQ(data[at], 0) << "written past the eleventh item at " << at;
    table.Unlock();
}

// Insertions of other processes for a slot that is bound already: each one
// releases what the slot held before binding again, and the removal clears it.
TEST_F(SlotManagerTest, RepeatedInsertionRebindsAndRemovalClears)
{
    devsim::Daemon sim;
    ASSERT_TRUE(sim.Up());
    const std::string id = sim.Plug("15");
    const std::string link = sim.LinkName(id);
    ASSERT_FALSE(link.empty());
    ASSERT_EQ(manager->Initialize(), CKR_OK);
    const CK_SLOT_ID slotId = 2;
    for (int i = 0; i < 3; ++i) {
        Deliver(*manager, Envelope(slotId, HV_EVENT_TOKEN_INSERTED, 0, link, "HV SLOT 2", 15));
        CSlot* slot = manager->GetSlot(slotId);
        ASSERT_NE(slot, nullptr);
        EXPECT_TRUE(slot->IsTokenPresent());
        EXPECT_TRUE(slot->IsTokenRecognized());
        EXPECT_TRUE(slot->IsReady());
        ASSERT_NE(slot->GetStore(), nullptr);
        CK_TOKEN_INFO info;
        EXPECT_EQ(slot->GetStore()->GetTokenInfo(&info), static_cast<CK_RV>(CKR_OK));
        EXPECT_EQ(enginetest::Field(info.serialNumber, 16), id);
    }
    CK_SLOT_ID reported = 0;
    EXPECT_EQ(manager->WaitForSlotEvent(CKF_DONT_BLOCK, &reported), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(reported, slotId);
    Deliver(*manager, Envelope(slotId, HV_EVENT_TOKEN_REMOVED, 0, link, "", 0));
    CSlot* slot = manager->GetSlot(slotId);
    EXPECT_FALSE(slot->IsTokenPresent());
    EXPECT_EQ(slot->GetToken(), nullptr);
    EXPECT_EQ(slot->GetStore(), nullptr);
    // An insertion without a device for an unknown slot is ignored.
    Deliver(*manager, Envelope(7, HV_EVENT_TOKEN_INSERTED, 0, "", "HV SLOT 7", 15));
    EXPECT_EQ(manager->GetSlot(7), nullptr);
}

// The device of an insertion is left for the slot's first use: until a
// lookup uses the slot, it shows the token present and holds no driver; the
// lookup binds it. One whose device leaves before that is dropped unbound.
TEST_F(SlotManagerTest, AnInsertedTokenIsBoundAtTheSlotsFirstUse)
{
    devsim::Daemon sim;
    ASSERT_TRUE(sim.Up());
    const std::string used = sim.Plug("15"), pulled = sim.Plug("35");
    const std::string usedLink = sim.LinkName(used), pulledLink = sim.LinkName(pulled);
    ASSERT_FALSE(usedLink.empty());
    ASSERT_FALSE(pulledLink.empty());
    ASSERT_EQ(manager->Initialize(), CKR_OK);
    Deliver(*manager, Envelope(2, HV_EVENT_TOKEN_INSERTED, 0, usedLink, "HV SLOT 2", 15));
    Deliver(*manager, Envelope(3, HV_EVENT_TOKEN_INSERTED, 0, pulledLink, "HV SLOT 3", 35));
    SlotMap slots = manager->GetSlotMap();
    ASSERT_EQ(slots.count(2), 1u);
    ASSERT_EQ(slots.count(3), 1u);
    for (CK_SLOT_ID id : {2, 3}) {
        SCOPED_TRACE("slot " + std::to_string(id));
        EXPECT_TRUE(slots[id]->IsBindingPending());
        EXPECT_TRUE(slots[id]->IsTokenPresent());
        EXPECT_EQ(slots[id]->GetToken(), nullptr) << "talked to before its first use";
    }
    CSlot* slot = manager->GetSlot(2);
    ASSERT_EQ(slot, slots[2]);
    EXPECT_FALSE(slot->IsBindingPending());
    EXPECT_TRUE(slot->IsTokenRecognized());
    EXPECT_TRUE(slot->IsReady());
    ASSERT_NE(slot->GetStore(), nullptr);
    CK_TOKEN_INFO info;
    EXPECT_EQ(slot->GetStore()->GetTokenInfo(&info), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(enginetest::Field(info.serialNumber, 16), used);
    // The same insertion again changes nothing of the bound slot.
    CTokenBase* driver = slot->GetToken();
    Deliver(*manager, Envelope(2, HV_EVENT_TOKEN_INSERTED, 0, usedLink, "HV SLOT 2", 15));
    EXPECT_EQ(manager->GetSlot(2)->GetToken(), driver);

    Deliver(*manager, Envelope(3, HV_EVENT_TOKEN_REMOVED, 0, pulledLink, "", 0));
    EXPECT_FALSE(slots[3]->IsBindingPending());
    slot = manager->GetSlot(3);
    ASSERT_NE(slot, nullptr);
    EXPECT_FALSE(slot->IsTokenPresent());
    EXPECT_EQ(slot->GetToken(), nullptr);
    EXPECT_EQ(slot->GetStore(), nullptr);
}

}  // namespace
