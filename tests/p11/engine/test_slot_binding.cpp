// One slot bound to simulated tokens: what a binding leaves for each family,
// device type and OEM identifier; the slot lock against the device lock as
// another process sees it; the store's reset and the driver's release against
// a thread that holds the slot.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "device_lock.h"
#include "TokenBase.h"
#include "cbuddy.h"
#include "engine_worker.h"
#include "monitor_linux.h"
#include "process_mutex.h"
#include "product_profile.h"
#include "sim_harness.h"
#include "slot.h"
#include "tokenk5kPalmoor.h"
#include "ui.h"

using enginetest::Field;
using enginetest::OtherOem;
using enginetest::Padded;

namespace {

const CK_SLOT_ID kSlot = 3;

// Whether another process can take the device lock of that link name at once.
bool OtherProcessCanTake(const std::string& name)
{
    // The device lock is a write lock on the device's node: another process
    // with a description of its own tries it without waiting.
    const std::string node = CDeviceLock::DeviceNodePath(name);
    pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd == -1)
            _exit(2);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        _exit(fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

HV_SLOT_EVENT EventOf(CK_ULONG code)
{
    HV_SLOT_EVENT e;
    e.slotId = kSlot;
    e.event = static_cast<uint32_t>(code);
    return e;
}

class SlotBinding : public enginetest::SimTest {
protected:
    void TearDown() override
    {
        slot.reset();
        SimTest::TearDown();
    }

    // Plugs a token and binds a new slot to it; the binding's result.
    CK_RV Bind(const std::string& family, CK_ULONG deviceType,
               const std::vector<std::string>& extra = {})
    {
        id = Plug(family, extra);
        link = sim->LinkName(id);
        EXPECT_FALSE(link.empty());
        slot.reset(new CSlot(kSlot, "HV SLOT 3", true));
        return slot->Initialize(link.c_str(), deviceType);
    }

    std::unique_ptr<CSlot> slot;
    std::string id;
    std::string link;
};

TEST_F(SlotBinding, WhatABindingLeavesByFamilyTypeAndOem)
{
    struct Case {
        const char* what;
        const char* family;
        CK_ULONG deviceType;
        const char* plugOption;  // "--oem" (another OEM), "--blank", or none
        CK_RV rv;
        bool recognized;
        bool driver;
    };
    const Case cases[] = {
        {"first family", "15", DEVICE_TYPE_7100, "", CKR_OK, true, true},
        {"second family", "35", DEVICE_TYPE_K5KKPWD, "", CKR_OK, true, true},
        {"another OEM", "15", DEVICE_TYPE_7100, "--oem", CKR_DEVICE_ERROR, false, true},
        {"another OEM, second family", "35", DEVICE_TYPE_K5KKPWD, "--oem", CKR_DEVICE_ERROR, false,
         true},
        {"a blank token (no store)", "15", DEVICE_TYPE_7100, "--blank", CKR_TOKEN_NOT_RECOGNIZED,
         false, true},
        {"a type without a driver", "15", DEVICE_TYPE_K5KPLM, "", CKR_HOST_MEMORY, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> extra;
        if (std::string(c.plugOption) == "--oem")
            extra = {"--oem", OtherOem()};
        else if (*c.plugOption)
            extra = {c.plugOption};
        EXPECT_EQ(Bind(c.family, c.deviceType, extra), c.rv);
        EXPECT_TRUE(slot->IsTokenPresent());
        EXPECT_EQ(slot->IsTokenRecognized(), c.recognized);
        EXPECT_EQ(slot->IsReady(), c.rv == CKR_OK);
        EXPECT_EQ(slot->GetToken() != nullptr, c.driver);
        EXPECT_EQ(slot->GetStore() != nullptr, c.rv == CKR_OK);
        CK_SLOT_INFO info;
        EXPECT_EQ(slot->GetInfo(&info), static_cast<CK_RV>(CKR_OK));
        EXPECT_EQ(info.flags,
                  static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT));
        EXPECT_EQ(Field(info.slotDescription, 64), Padded("HV SLOT 3", 64));
        EXPECT_EQ(Field(info.manufacturerID, 32),
                  Padded(GetProductProfile().tokenManufacturer, 32));
        if (c.rv == CKR_OK) {
            EXPECT_EQ(slot->GetStoreType(c.deviceType), static_cast<CK_ULONG>(SLOT_STORE_BUDDY));
            CK_TOKEN_INFO token;
            ASSERT_EQ(slot->GetStore()->GetTokenInfo(&token), static_cast<CK_RV>(CKR_OK));
            EXPECT_EQ(Field(token.serialNumber, 16), id);
        } else {
            // Where a store is needed, a slot without one answers so.
            EXPECT_EQ(slot->UpdateObjectInStore(nullptr),
                      static_cast<CK_RV>(CKR_TOKEN_NOT_RECOGNIZED));
        }
        // The lock works whatever the binding left.
        ASSERT_EQ(slot->Lock(), static_cast<CK_RV>(CKR_OK));
        EXPECT_EQ(slot->Unlock(), static_cast<CK_RV>(CKR_OK));
        slot->_Clear(true);
        EXPECT_FALSE(slot->IsTokenPresent());
        EXPECT_EQ(slot->GetToken(), nullptr);
        EXPECT_EQ(slot->GetStore(), nullptr);
        EXPECT_EQ(sim->Ctl({"unplug", id}), 0);
    }
}

// The second family's driver gets a screen of the prompt client, the one of
// slot 0 (the screens'), whatever slot binds it.
TEST_F(SlotBinding, TheSecondFamilysButtonScreenIsThePromptClientOfSlotZero)
{
    ASSERT_EQ(Bind("35", DEVICE_TYPE_K5KKPWD), static_cast<CK_RV>(CKR_OK));
    auto* driver = dynamic_cast<CTokenk5kKPWD*>(slot->GetToken());
    ASSERT_NE(driver, nullptr);
    auto* screen = dynamic_cast<WxDialog*>(driver->GetButtonPrompt());
    ASSERT_NE(screen, nullptr) << "no prompt client handed to the driver";
    EXPECT_EQ(screen->GetSlotId(), 0u);
}

TEST_F(SlotBinding, NoDeviceBindsNothing)
{
    slot.reset(new CSlot(kSlot, "HV SLOT 3", false));
    EXPECT_EQ(slot->Initialize("", DEVICE_TYPE_7100), static_cast<CK_RV>(CKR_OK));
    EXPECT_FALSE(slot->IsTokenPresent());
    EXPECT_EQ(slot->GetToken(), nullptr);
    EXPECT_EQ(slot->IsTokenTimeout(), 2u);
    ASSERT_EQ(slot->Lock(), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(slot->Unlock(), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(slot->Unlock(), static_cast<CK_RV>(CKR_CANT_LOCK)) << "nothing left to give back";
    CK_SLOT_INFO info;
    slot->GetInfo(&info);
    EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT));
}

// A lock taken while the token was present holds the device lock until its
// own unlock, also when the token goes (and is locked and unlocked again) in
// between; another process sees the device lock held throughout.
TEST_F(SlotBinding, UnlockGivesBackOnlyWhatItsLockTook)
{
    ASSERT_EQ(Bind("15", DEVICE_TYPE_7100), static_cast<CK_RV>(CKR_OK));
    EXPECT_TRUE(OtherProcessCanTake(link));
    ASSERT_EQ(slot->Lock(), static_cast<CK_RV>(CKR_OK));
    EXPECT_FALSE(OtherProcessCanTake(link)) << "the device is locked with the slot";
    HV_SLOT_EVENT removed = EventOf(HV_EVENT_TOKEN_REMOVED);
    EXPECT_EQ(slot->OnSlotEvent(removed), static_cast<CK_RV>(CKR_OK));
    EXPECT_FALSE(slot->IsTokenPresent());
    EXPECT_FALSE(OtherProcessCanTake(link)) << "the inner unlock gave back a lock it did not take";
    EXPECT_EQ(slot->Unlock(), static_cast<CK_RV>(CKR_OK));
    EXPECT_TRUE(OtherProcessCanTake(link));
}

// A binding whose device another process holds past the bound sends nothing
// without the device lock: the token stays present with its binding left,
// busy, and the slot's next use binds it once the device is free.
TEST_F(SlotBinding, ABindingWhoseDeviceIsHeldIsLeftForTheNextUse)
{
    id = Plug("15");
    link = sim->LinkName(id);
    ASSERT_FALSE(link.empty());
    usb_init();  // the device nodes are found where the stand-in says
    devsim::NodeHolder holder(CDeviceLock::DeviceNodePath(link));
    ASSERT_TRUE(holder.Held());
    slot.reset(new CSlot(kSlot, "HV SLOT 3", true));
    EXPECT_EQ(slot->Initialize(link.c_str(), DEVICE_TYPE_7100),
              static_cast<CK_RV>(CKR_DEVICE_ERROR));
    EXPECT_TRUE(slot->IsTokenPresent());
    EXPECT_TRUE(slot->IsBindingBusy()) << "the binding went on without the device lock";
    EXPECT_EQ(slot->GetToken(), nullptr);
    EXPECT_EQ(slot->GetStore(), nullptr);

    EXPECT_EQ(holder.Release(), 0);
    ASSERT_EQ(slot->BindIfPending(), static_cast<CK_RV>(CKR_OK));
    EXPECT_FALSE(slot->IsBindingPending());
    ASSERT_NE(slot->GetStore(), nullptr);
    CK_TOKEN_INFO token;
    ASSERT_EQ(slot->GetStore()->GetTokenInfo(&token), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(Field(token.serialNumber, 16), id);
}

// Another process of the user keeps the slot (as during a wait for the
// token's button) while a library thread rebinds the slot to a new device:
// the rebinding gives up within the bound, leaving the slot as it was, and
// the slot's next use makes it once the slot is free.
TEST_F(SlotBinding, ARebindingPastTheBoundIsLeftForTheNextUse)
{
    ASSERT_EQ(Bind("15", DEVICE_TYPE_7100), static_cast<CK_RV>(CKR_OK));
    const std::string next = Plug("15");
    const std::string nextLink = sim->LinkName(next);
    ASSERT_FALSE(nextLink.empty());

    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        CProcessMutex mutex;
        char c = 'h';
        if (mutex.Open(IpcObjectName("_slot_3_mtx").c_str()) != 0 || mutex.Lock() != 0 ||
            write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) != 1)
            _exit(2);
        mutex.Unlock();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other process never held the slot";
    auto rebind = std::async(std::launch::async, [&] {
        bool bound = true;
        const CK_RV rv = slot->Rebind("HV SLOT 3", true, nextLink, DEVICE_TYPE_7100, true, &bound);
        return std::make_pair(rv, bound);
    });
    const bool gaveUp = rebind.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(gaveUp) << "the rebinding waited past the bound";
    EXPECT_EQ(write(release[1], "u", 1), 1);
    int status = -1;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::pair<CK_RV, bool> result = rebind.get();
    if (gaveUp) {
        EXPECT_EQ(result.first, static_cast<CK_RV>(CKR_DEVICE_ERROR));
        EXPECT_FALSE(result.second);
        EXPECT_TRUE(slot->IsBoundTo(link)) << "the slot changed without its locks";
    }

    EXPECT_EQ(slot->BindIfPending(), static_cast<CK_RV>(CKR_OK));
    EXPECT_TRUE(slot->IsBoundTo(nextLink));
    ASSERT_NE(slot->GetStore(), nullptr);
    CK_TOKEN_INFO token;
    ASSERT_EQ(slot->GetStore()->GetTokenInfo(&token), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(Field(token.serialNumber, 16), next);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);
}

// The reset of the store at the start of a low-level initialisation in
// another process waits until the thread working on the slot is done.
TEST_F(SlotBinding, StoreResetOfAnInitialisationEventWaitsForTheSlotLock)
{
    ASSERT_EQ(Bind("15", DEVICE_TYPE_7100), static_cast<CK_RV>(CKR_OK));
    ASSERT_EQ(slot->Lock(), static_cast<CK_RV>(CKR_OK));
    auto event = std::async(std::launch::async, [this] {
        HV_SLOT_EVENT begin = EventOf(HV_EVENT_TOKEN_LOWINIT_BEGIN);
        return slot->OnSlotEvent(begin);
    });
    EXPECT_EQ(event.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    EXPECT_TRUE(slot->IsReady());
    EXPECT_TRUE(slot->GetStore()->IsReady()) << "the store was reset under the lock holder";
    EXPECT_EQ(slot->Unlock(), static_cast<CK_RV>(CKR_OK));
    ASSERT_EQ(event.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(event.get(), static_cast<CK_RV>(CKR_OK));
    EXPECT_FALSE(slot->IsReady());
    EXPECT_FALSE(slot->GetStore()->IsReady());

    HV_SLOT_EVENT end = EventOf(HV_EVENT_TOKEN_LOWINIT_END);
    EXPECT_EQ(slot->OnSlotEvent(end), static_cast<CK_RV>(CKR_OK));
    EXPECT_TRUE(slot->IsReady());
    EXPECT_TRUE(slot->GetStore()->IsReady()) << "the end event reads the store back";
}

// Threads that use the driver under the slot lock, and the mechanism queries
// that take none, while the slot is cleared: none of them ever reaches a
// driver that is being released.
TEST_F(SlotBinding, ClearReleasesTheDriverOnlyWhereNoLockHolderSeesIt)
{
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        if (round == 0) {
            ASSERT_EQ(Bind("15", DEVICE_TYPE_7100), static_cast<CK_RV>(CKR_OK));
        } else {
            slot->Reset(kSlot, "HV SLOT 3", true);
            ASSERT_EQ(slot->Initialize(link.c_str(), DEVICE_TYPE_7100), static_cast<CK_RV>(CKR_OK));
        }
        std::atomic<bool> stop{false};
        std::atomic<int> uses{0};
        std::vector<std::thread> users;
        for (int t = 0; t < 3; ++t) {
            users.emplace_back([this, &stop, &uses] {
                while (!stop) {
                    if (slot->Lock() != CKR_OK)
                        continue;
                    CTokenBase* token = slot->GetToken();
                    if (token) {
                        CK_ULONG count = 0;
                        token->GetMechanismList(nullptr, &count);
                        ++uses;
                    }
                    slot->Unlock();
                }
            });
        }
        // The mechanism queries read the driver without the slot lock.
        users.emplace_back([this, &stop] {
            while (!stop) {
                CK_ULONG count = 0;
                CK_RV rv = slot->GetMechanismList(nullptr, &count);
                EXPECT_TRUE(rv == CKR_OK || rv == CKR_TOKEN_NOT_PRESENT) << rv;
            }
        });
        while (uses.load() < 20)
            std::this_thread::yield();
        slot->_Clear(false);
        EXPECT_EQ(slot->GetToken(), nullptr);
        stop = true;
        for (std::thread& t : users)
            t.join();
        EXPECT_TRUE(OtherProcessCanTake(link)) << "every device lock was given back";
    }
}

}  // namespace
