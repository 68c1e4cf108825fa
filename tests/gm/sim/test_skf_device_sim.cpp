// The device functions against the simulator, both families: listing,
// connection, device information, state, label, random numbers, the device
// lock with its time-out, and the frame's handle rules.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "device_lock.h"
#include "gm_frame.h"
#include "p11_env.h"
#include "p11_imp.h"
#include "slot.h"
#include "product_profile.h"
#include "skf_sim.h"
#include "sleeps_in.h"
#include "message_logger.h"

using namespace skftest;

namespace {

const bool kRegistered = RegisterSim();

using Clock = std::chrono::steady_clock;

long Ms(Clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

TEST(SkfHandles, PackAndSplitRoundTrip)
{
    struct Case {
        CK_SLOT_ID slot;
        CK_OBJECT_HANDLE object;
    } cases[] = {{1, 0x60000001}, {1, 0x0001}, {255, 0xFFFF}, {0, 0x8001}, {7, 0x6000FFFF}};
    for (const Case& c : cases) {
        HANDLE h = SKF_MakeHandle(c.slot, c.object);
        ASSERT_NE(h, nullptr) << c.slot << " " << c.object;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(h), (c.slot << 16) | c.object);
        CK_OBJECT_HANDLE object = 0;
        EXPECT_EQ(SKF_SplitHandle(h, &object), c.slot);
        EXPECT_EQ(object, c.object);
        // The upper half of a handle never counts.
        HANDLE high =
            reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(h) | (uintptr_t{0xABCD} << 32));
        EXPECT_EQ(SKF_SplitHandle(high, &object), c.slot);
        EXPECT_EQ(object, c.object);
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(SKF_MakeHandle(1, 0x60000001)) ^ 0x60000001u, 0x10000u);
}

// A pair that cannot be packed would come back as another object: refused.
TEST(SkfHandles, UnpackablePairsAreRefused)
{
    struct Case {
        CK_SLOT_ID slot;
        CK_OBJECT_HANDLE object;
    } cases[] = {{256, 1}, {0x1000, 0x8001}, {1, 0x60010000}, {1, 0x60010001}, {2, 0x00FF0001}};
    for (const Case& c : cases)
        EXPECT_EQ(SKF_MakeHandle(c.slot, c.object), nullptr)
            << c.slot << " " << std::hex << c.object;
}

// A handle of no slot was never given out.
TEST(SkfHandles, UnknownSlotOfAPackedHandle)
{
    ULONG type = 9;
    HCONTAINER h = SKF_MakeHandle(200, 0x0001);
    EXPECT_EQ(SKF_GetContainerType(h, &type), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_GetContainerType(nullptr, &type), SAR_INVALIDPARAMERR);
    EXPECT_EQ(type, 9u);
}

TEST(SkfDevices, EnumDevSizesAndShortBuffers)
{
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    const std::string a = Sim::Instance()->tokens["15"].name;
    const std::string b = Sim::Instance()->tokens["35"].name;
    EXPECT_EQ(size, a.size() + 1 + b.size() + 1 + 1);

    std::vector<char> list(size + 8, 'x');
    ULONG room = size - 1;
    EXPECT_EQ(SKF_EnumDev(TRUE, list.data(), &room), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(room, size);
    EXPECT_EQ(list[0], '\0') << "an empty list in the room there is";
    EXPECT_EQ(std::string(list.data() + 1, list.size() - 1), std::string(list.size() - 1, 'x'))
        << "written past the room";

    list.assign(list.size(), 'x');
    room = 0;  // a room of 0 is a size query
    EXPECT_EQ(SKF_EnumDev(TRUE, list.data(), &room), SAR_OK);
    EXPECT_EQ(room, size);
    EXPECT_EQ(list[0], 'x');

    room = size;
    ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &room), SAR_OK);
    EXPECT_EQ(Names(list.data(), room), (std::vector<std::string>{a, b}));
    EXPECT_EQ(list[size - 1], '\0');
    EXPECT_EQ(list[size], 'x') << "written past the list";

    EXPECT_EQ(SKF_EnumDev(TRUE, list.data(), nullptr), SAR_INVALIDPARAMERR);
}

TEST(SkfDevices, ConnectArguments)
{
    DEVHANDLE dev = reinterpret_cast<DEVHANDLE>(1);
    EXPECT_EQ(SKF_ConnectDev(nullptr, &dev), SAR_NAMELENERR);
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("HV SLOT 1"), nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("HV SLOT 99"), &dev), SAR_DEVICE_REMOVED);
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(SKF_DisConnectDev(nullptr), SAR_INVALIDHANDLEERR);
}

TEST(SkfDevices, DevStateOfListedAndUnknownNames)
{
    for (const auto& t : Sim::Instance()->tokens) {
        ULONG state = 77;
        EXPECT_EQ(SKF_GetDevState(const_cast<char*>(t.second.name.c_str()), &state), SAR_OK);
        EXPECT_EQ(state, DEV_PRESENT_STATE);
    }
    ULONG state = 77;
    EXPECT_EQ(SKF_GetDevState(const_cast<char*>("HV SLOT 99"), &state), SAR_OK);
    EXPECT_EQ(state, DEV_ABSENT_STATE);
    EXPECT_EQ(SKF_GetDevState(nullptr, &state), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GetDevState(const_cast<char*>("HV SLOT 1"), nullptr), SAR_INVALIDPARAMERR);
}

TEST(SkfDevices, UnsupportedFunctions)
{
    EXPECT_EQ(SKF_MacInit(nullptr, nullptr, nullptr), SAR_NOTSUPPORTYETERR);
}

// A token whose maker is refused is there but cannot be used: neither listed
// nor connectable, and its state says so rather than leaving it unset.
TEST(SkfDevices, RefusedTokenIsNeitherListedNorAbsent)
{
    const uint8_t* oem = GetProductProfile().oemId;
    char other[9];
    snprintf(other, sizeof other, "%02x%02x%02x%02x", oem[0], oem[1], oem[2], oem[3] ^ 0x01);
    const std::vector<std::string> before = DeviceNames();
    std::string out;
    ASSERT_EQ(Sim::Instance()->daemon->Ctl({"plug", "--family", "15", "--oem", other}, &out), 0);
    std::string name;
    for (int i = 0; i < 1000 && name.empty(); ++i) {
        CK_SLOT_ID ids[16];
        CK_ULONG n = 16;
        ASSERT_EQ(_C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
        for (CK_ULONG k = 0; k < n; ++k) {
            CSlot* slot = EngineSlot(ids[k]);
            if (slot && slot->IsTokenPresent() && !slot->IsTokenRecognized())
                name = slot->GetName();
        }
        if (name.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(name.empty()) << "the refused token never showed up";
    ULONG state = 77;
    EXPECT_EQ(SKF_GetDevState(&name[0], &state), SAR_OK);
    EXPECT_EQ(state, DEV_UNKNOW_STATE);
    EXPECT_EQ(DeviceNames(), before);
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(SKF_ConnectDev(&name[0], &dev), SAR_DEVICE_REMOVED);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    EXPECT_EQ(Sim::Instance()->daemon->Ctl({"unplug", out}), 0);
}

// The shell of the exports: entry line, the worker, one result line for a
// failure (SKF codes have no PKCS#11 name, passed-on results have theirs),
// exit line; errno as the caller left it.
TEST(SkfFrame, ResultLinesOfTheShell)
{
    mkdir("/tmp/.quenorlog", 0700);
    mkdir("/tmp/.quenorlog/.zrbank", 0700);
    // The logger looks for a log it found off again after this long.
    std::this_thread::sleep_for(std::chrono::milliseconds(MessageLogger::kTurnedOnWithinMs));
    const std::string file = "/tmp/.quenorlog/.zrbank/Carvellon5300-ZR.log";
    auto log = [&file] {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    DEVHANDLE dev = nullptr;
    errno = 1234;
    EXPECT_EQ(SKF_ConnectDev(nullptr, &dev), SAR_NAMELENERR);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(SKF_ClearSecureState(reinterpret_cast<HAPPLICATION>(0x1234)), SAR_INVALIDHANDLEERR);
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(reinterpret_cast<HAPPLICATION>(0x1234), 2, const_cast<char*>(kUserPin),
                            &retry),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_CreateFile(nullptr, nullptr, 0, 0, 0), SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_ConnectDev(&Sim::Instance()->tokens["15"].name[0], &dev), SAR_OK);
    BYTE r[4];
    EXPECT_EQ(SKF_GenRandom(dev, r, sizeof r), SAR_OK);
    SKF_DisConnectDev(dev);
    const std::string text = log();
    EXPECT_EQ(system("rm -rf /tmp/.quenorlog"), 0);

    auto ordered = [&text](std::vector<std::string> parts) {
        size_t at = 0;
        for (const std::string& p : parts) {
            at = text.find(p, at);
            if (at == std::string::npos)
                return ::testing::AssertionFailure() << "missing in order: " << p;
        }
        return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(
        ordered({"FUNC -> SKF_ConnectDev()",
                 "ERR: SKF_ConnectDev() return 0x0A000009 [SAR_NAMELENERR]",
                 "FUNC <- SKF_ConnectDev()"}));
    EXPECT_TRUE(ordered(
        {"FUNC -> SKF_ClearSecureState()",
         "ERR: SKF_ClearSecureState() engine result 0x000000B3 [CKR_SESSION_HANDLE_INVALID] "
         "answered as 0x0A000005",
         "ERR: SKF_ClearSecureState() return 0x0A000005 [SAR_INVALIDHANDLEERR]",
         "FUNC <- SKF_ClearSecureState()"}));
    EXPECT_TRUE(ordered({"FUNC -> SKF_VerifyPIN()", "FUNC <- SKF_VerifyPIN()"}));
    EXPECT_TRUE(ordered({"FUNC -> SKF_CreateFile()", "FUNC <- SKF_CreateFile()"}));
    EXPECT_TRUE(ordered({"FUNC -> SKF_GenRandom()", "FUNC <- SKF_GenRandom()"}));
    for (const char* quiet :
         {"SKF_VerifyPIN() return", "SKF_CreateFile() return", "SKF_GenRandom() return"})
        EXPECT_EQ(text.find(quiet), std::string::npos) << quiet;
}

class SkfDevice : public FamilyTest {};

// Whether SKF_EnumDev lists the device of that name.
bool Enumerated(const std::string& name)
{
    std::vector<char> names(4096);
    ULONG room = names.size();
    return SKF_EnumDev(TRUE, names.data(), &room) == SAR_OK &&
           std::string(names.data(), room).find(name) != std::string::npos;
}

TEST_P(SkfDevice, DisconnectTwiceAndHandlesAreIndependent)
{
    DEVHANDLE second = nullptr;
    ASSERT_EQ(SKF_ConnectDev(&token.name[0], &second), SAR_OK);
    EXPECT_NE(second, dev);
    EXPECT_EQ(SKF_DisConnectDev(second), SAR_OK);
    EXPECT_EQ(SKF_DisConnectDev(second), SAR_OK);
    BYTE r[8];
    EXPECT_EQ(SKF_GenRandom(second, r, sizeof r), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF_GenRandom(dev, r, sizeof r), SAR_OK) << "the other handle lives on";
}

// The packed layout, read byte by byte at the offsets the standard gives.
TEST_P(SkfDevice, DevInfoFields)
{
    DEVINFO info;
    memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
    const BYTE* raw = reinterpret_cast<const BYTE*>(&info);
    auto u32 = [raw](size_t at) {
        return static_cast<ULONG>(raw[at] | raw[at + 1] << 8 | raw[at + 2] << 16 |
                                  raw[at + 3] << 24);
    };
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1], 0);
    const std::string maker(GetProductProfile().tokenManufacturer);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 2)), maker.substr(0, 31));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 66)), maker.substr(0, 31));
    EXPECT_EQ(raw[2 + 31], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 130), 15), "Carvellon Token");
    EXPECT_EQ(raw[130 + 31], 0);
    // The serial number as the simulator gave it: 16 hex digits.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 162), 16), token.id);
    for (size_t i = 16; i < 32; ++i)
        EXPECT_EQ(raw[162 + i], 0) << i;
    EXPECT_EQ(u32(198), 7u);
    EXPECT_EQ(u32(202), 0x30000u);
    EXPECT_EQ(u32(206), 7u);
    EXPECT_EQ(u32(210), 0x401u);
    // The two object files of the simulator's initialised token.
    EXPECT_LE(u32(214), (15000u + 10000u) >> 10);
    EXPECT_GT(u32(214), 0u);
    EXPECT_LE(u32(218), u32(214));
    EXPECT_EQ(u32(222), 1024u);
    EXPECT_EQ(u32(226), 1024u);
    for (size_t i = 230; i < 294; ++i)
        EXPECT_EQ(raw[i], 0) << i;

    EXPECT_EQ(SKF_GetDevInfo(nullptr, &info), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_GetDevInfo(dev, nullptr), SAR_INVALIDPARAMERR);
}

// What a standard caller does to open a device: random bytes from the token,
// then the authentication, which this library accepts with any data.
TEST_P(SkfDevice, RandomAndDeviceAuthentication)
{
    BYTE a[33] = {0}, b[33] = {0};
    ASSERT_EQ(SKF_GenRandom(dev, a, sizeof a), SAR_OK);
    ASSERT_EQ(SKF_GenRandom(dev, b, sizeof b), SAR_OK);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_NE(std::count(a, a + sizeof a, 0), static_cast<long>(sizeof a));
    EXPECT_EQ(SKF_GenRandom(dev, a, 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenRandom(dev, nullptr, 8), SAR_INVALIDPARAMERR);
    // One request is bounded, as C_GenerateRandom's.
    std::vector<BYTE> big(64 * 1024 + 1);
    EXPECT_EQ(SKF_GenRandom(dev, big.data(), static_cast<ULONG>(big.size())), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenRandom(nullptr, a, 8), SAR_INVALIDHANDLEERR);

    BYTE data[16];
    memcpy(data, a, sizeof data);
    EXPECT_EQ(SKF_DevAuth(dev, data, sizeof data), SAR_OK);
    EXPECT_EQ(SKF_DevAuth(dev, nullptr, 0), SAR_OK);
    EXPECT_EQ(SKF_ChangeDevAuthKey(dev, data, sizeof data), SAR_OK);
}

TEST_P(SkfDevice, SetLabelLengths)
{
    const std::string thirtyOne(31, 'L');
    ASSERT_EQ(SKF_SetLabel(dev, const_cast<char*>(thirtyOne.c_str())), SAR_OK);
    DEVINFO info;
    ASSERT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
    EXPECT_EQ(std::string(info.Label, 31), thirtyOne);
    EXPECT_EQ(info.Label[31], '\0');
    const std::string thirtyTwo(32, 'L');
    EXPECT_EQ(SKF_SetLabel(dev, const_cast<char*>(thirtyTwo.c_str())), SAR_INDATALENERR);
    EXPECT_EQ(SKF_SetLabel(dev, const_cast<char*>("")), SAR_INDATALENERR);
    EXPECT_EQ(SKF_SetLabel(dev, nullptr), SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_SetLabel(dev, const_cast<char*>("Carvellon Token")), SAR_OK);
}

// The lock counts per holder: twice locked needs two unlocks before another
// thread gets the device, which waits no longer than it asked.
TEST_P(SkfDevice, LockTwiceUnlockAndTimeOut)
{
    DEVHANDLE other = nullptr;
    ASSERT_EQ(SKF_ConnectDev(&token.name[0], &other), SAR_OK);
    ASSERT_EQ(SKF_LockDev(dev, 1000), SAR_OK);
    ASSERT_EQ(SKF_LockDev(dev, 1000), SAR_OK);
    auto tryOther = [other](ULONG timeout) {
        return std::async(std::launch::async, [other, timeout] {
            Clock::time_point start = Clock::now();
            ULONG rv = SKF_LockDev(other, timeout);
            long took = Ms(start);
            if (rv == SAR_OK)
                SKF_UnlockDev(other);
            return std::make_pair(rv, took);
        });
    };
    auto timed = tryOther(300).get();
    EXPECT_EQ(timed.first, SAR_TIMEOUTERR);
    EXPECT_GE(timed.second, 290);
    EXPECT_LT(timed.second, 5000);
    EXPECT_EQ(tryOther(0).get().first, SAR_TIMEOUTERR);

    ASSERT_EQ(SKF_UnlockDev(dev), SAR_OK);
    EXPECT_EQ(tryOther(100).get().first, SAR_TIMEOUTERR) << "still held once";
    ASSERT_EQ(SKF_UnlockDev(dev), SAR_OK);
    EXPECT_EQ(tryOther(3000).get().first, SAR_OK);

    // Without a time-out the wait lasts until the holder lets go.
    ASSERT_EQ(SKF_LockDev(dev, 0), SAR_OK);
    auto forever = tryOther(0xFFFFFFFF);
    EXPECT_EQ(forever.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    ASSERT_EQ(SKF_UnlockDev(dev), SAR_OK);
    ASSERT_EQ(forever.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(forever.get().first, SAR_OK);

    EXPECT_EQ(SKF_LockDev(nullptr, 0), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_UnlockDev(nullptr), SAR_INVALIDHANDLEERR);
    SKF_DisConnectDev(other);
}

// Disconnecting gives back what the handle locked: nobody could otherwise.
TEST_P(SkfDevice, DisconnectReleasesTheDeviceLock)
{
    DEVHANDLE locker = nullptr, other = nullptr;
    ASSERT_EQ(SKF_ConnectDev(&token.name[0], &locker), SAR_OK);
    ASSERT_EQ(SKF_ConnectDev(&token.name[0], &other), SAR_OK);
    ASSERT_EQ(SKF_LockDev(locker, 0), SAR_OK);
    ASSERT_EQ(SKF_LockDev(locker, 0), SAR_OK);
    ASSERT_EQ(SKF_DisConnectDev(locker), SAR_OK);
    auto got = std::async(std::launch::async, [other] {
        ULONG rv = SKF_LockDev(other, 3000);
        if (rv == SAR_OK)
            SKF_UnlockDev(other);
        return rv;
    });
    EXPECT_EQ(got.get(), SAR_OK);
    SKF_DisConnectDev(other);
}

// The holder of the device lock keeps working while another caller's token
// command waits for the slot: the lock takes the slot first, as every call
// does, so neither waits on the other.
TEST_P(SkfDevice, LockOrderLetsTheHolderWork)
{
    DEVHANDLE other = nullptr;
    ASSERT_EQ(SKF_ConnectDev(&token.name[0], &other), SAR_OK);
    ASSERT_EQ(SKF_LockDev(dev, 0), SAR_OK);
    std::atomic<bool> done{false};
    std::atomic<pid_t> task{0};
    auto waiter = std::async(std::launch::async, [other, &done, &task] {
        task = zr_test::TaskId();
        BYTE random[8];
        ULONG rv = SKF_GenRandom(other, random, sizeof random);
        done = true;
        return rv;
    });
    // The other caller comes to a lock it sleeps on (a thread's or the device's).
    EXPECT_TRUE(devsim::PollUntil([&] { return task.load() != 0; }));
    EXPECT_TRUE(zr_test::SleepsIn(task.load(), {SYS_futex, SYS_fcntl}) || done.load())
        << "the other caller never waited";
    EXPECT_FALSE(done.load()) << "the device lock did not keep the other caller out";
    DEVINFO info;
    BYTE r[8];
    EXPECT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
    EXPECT_EQ(SKF_GenRandom(dev, r, sizeof r), SAR_OK);
    ASSERT_EQ(SKF_UnlockDev(dev), SAR_OK);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), SAR_OK);
    SKF_DisConnectDev(other);
}

// Another process holding the device: the wait ends at the time-out, and a
// longer one gets the device once the holder lets go.
TEST_P(SkfDevice, LockTimeOutAgainstAnotherProcess)
{
    const std::string build = devsim::BuildDir();
    const std::string marker = std::string("/tmp/peer-holds-") + GetParam();
    unlink(marker.c_str());
    auto peer = std::async(std::launch::async, [&] {
        std::string out;
        devsim::Run({build + "/tests/bin/skf_client", build + "/lib/libZRBankQN.so", "lockdev",
                     token.name, "2500", marker},
                    &out);
        return out;
    });
    bool held = false;
    for (int i = 0; i < 1000 && !held; ++i) {
        held = access(marker.c_str(), F_OK) == 0;
        if (!held)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(held) << "the other process never held the device: " << peer.get();
    Clock::time_point start = Clock::now();
    EXPECT_EQ(SKF_LockDev(dev, 300), SAR_TIMEOUTERR);
    EXPECT_GE(Ms(start), 290);
    EXPECT_EQ(SKF_LockDev(dev, 20000), SAR_OK);
    EXPECT_EQ(SKF_UnlockDev(dev), SAR_OK);
    const std::string out = peer.get();
    EXPECT_NE(out.find("ok UnlockDev"), std::string::npos) << out;
}

// A wait asked without end outlasts the bound of a busy device: another
// process holds the device longer than that, and the call answers only once
// it has let go, with the device.
TEST_P(SkfDevice, LockWithoutEndWaitsPastTheBusyBound)
{
    const std::string build = devsim::BuildDir();
    const std::string marker = std::string("/tmp/peer-holds-long-") + GetParam();
    unlink(marker.c_str());
    const std::string holdMs = std::to_string(CSlot::kBusyWaitMs + 3000);
    auto peer = std::async(std::launch::async, [&] {
        std::string out;
        devsim::Run({build + "/tests/bin/skf_client", build + "/lib/libZRBankQN.so", "lockdev",
                     token.name, holdMs, marker},
                    &out);
        return out;
    });
    ASSERT_TRUE(devsim::PollUntil([&] { return access(marker.c_str(), F_OK) == 0; }, 60000))
        << "the other process never held the device: " << peer.get();
    ASSERT_EQ(SKF_LockDev(dev, 0xFFFFFFFF), SAR_OK);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "answered while the other process held it";
    EXPECT_EQ(SKF_UnlockDev(dev), SAR_OK);
    const std::string out = peer.get();
    EXPECT_NE(out.find("ok UnlockDev"), std::string::npos) << out;
}

// Another user's process holding the device: it holds the device's node lock,
// and nothing of this user's slot lock. The wait ends at the time-out with
// SAR_TIMEOUTERR, leaving the slot to this process's other threads, and a
// longer one gets the device once the holder lets go.
TEST_P(SkfDevice, LockTimeOutAgainstAnotherUsersHold)
{
    CSlot* slot = GetHVCSP11Env()->GetSlotManager()->GetSlotByName(token.name);
    ASSERT_TRUE(slot && slot->GetToken());
    const std::string node = CDeviceLock::DeviceNodePath(slot->GetToken()->GetLinkName());
    devsim::NodeHolder holder(node);
    ASSERT_TRUE(holder.Held()) << "the holder never held " << node;
    const auto letGo = [&] { holder.Release(); };
    for (ULONG timeout : {0UL, 300UL}) {
        auto call = std::async(std::launch::async, [this, timeout] {
            Clock::time_point start = Clock::now();
            ULONG rv = SKF_LockDev(dev, timeout);
            const long took = Ms(start);
            if (rv == SAR_OK)  // held by this thread: given back by it
                SKF_UnlockDev(dev);
            return std::make_pair(rv, took);
        });
        if (call.wait_for(std::chrono::milliseconds(timeout + 5000)) != std::future_status::ready) {
            letGo();
            call.wait();
            FAIL() << "SKF_LockDev(" << timeout << ") waited past its time-out";
        }
        const auto got = call.get();
        EXPECT_EQ(got.first, SAR_TIMEOUTERR) << timeout;
        EXPECT_GE(got.second, static_cast<long>(timeout) - 10) << timeout;
    }
    EXPECT_EQ(holder.Release(), 0);
    // The timed-out calls kept nothing: another thread takes the slot and the
    // device at once.
    auto later = std::async(std::launch::async, [this] {
        ULONG rv = SKF_LockDev(dev, 20000);
        if (rv == SAR_OK)
            rv = SKF_UnlockDev(dev);
        return rv;
    });
    EXPECT_EQ(later.get(), SAR_OK);
}

// A forked child starts the library for itself at its first SKF call: it lists
// and connects to the token its parent holds, and the parent's handle keeps
// working while and after the child does.
TEST_P(SkfDevice, AForkedChildStartsItsOwnLibrary)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker cannot follow a child that starts threads after a fork";
#endif
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        close(fds[0]);
        std::string got = Enumerated(token.name) ? "connect" : "list";
        DEVHANDLE mine = nullptr;
        if (got == "connect" && SKF_ConnectDev(&token.name[0], &mine) == SAR_OK) {
            DEVINFO info;
            got = SKF_GetDevInfo(mine, &info) == SAR_OK ? "ok" : "info";
            SKF_DisConnectDev(mine);
        }
        _exit(write(fds[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    close(fds[1]);
    char buf[16] = {0};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "ok") << "the child's first failing step";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    DEVINFO info;
    EXPECT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
}

// A process that starts while another session kind keeps the device past
// the bound still lists the device (its first use is busy, not absent), and
// a connection to it works once the device is free.
TEST_P(SkfDevice, AProcessStartingWhileTheDeviceIsHeldListsIt)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker cannot follow a child that starts threads after a fork";
#endif
    CSlot* slot = GetHVCSP11Env()->GetSlotManager()->GetSlotByName(token.name);
    ASSERT_TRUE(slot && slot->GetToken());
    const std::string node = CDeviceLock::DeviceNodePath(slot->GetToken()->GetLinkName());
    int fds[2], go[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(pipe(go), 0);
    devsim::NodeHolder holder(node);
    ASSERT_TRUE(holder.Held()) << "the holder never held " << node;
    char c = 0;
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(120);
        close(fds[0]);
        std::string got = Enumerated(token.name) ? "listed" : "unlisted";
        // Told of the listing, the parent lets the device go.
        if (write(fds[1], got.data(), got.size()) != static_cast<ssize_t>(got.size()) ||
            read(go[0], &c, 1) != 1)
            _exit(1);
        DEVHANDLE mine = nullptr;
        DEVINFO info;
        got =
            SKF_ConnectDev(&token.name[0], &mine) == SAR_OK && SKF_GetDevInfo(mine, &info) == SAR_OK
                ? " ok"
                : " refused";
        _exit(write(fds[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    close(fds[1]);
    char buf[32] = {0};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    holder.Release();
    if (write(go[1], "g", 1) != 1)
        kill(pid, SIGKILL);
    const ssize_t more = n > 0 ? read(fds[0], buf + n, sizeof buf - 1 - n) : 0;
    n += more > 0 ? more : 0;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "listed ok");
    for (int fd : {go[0], go[1]})
        close(fd);
}

// A process that starts while another user's process keeps the device past
// the bound is told the device is busy, never that it was removed: it
// connects, and its device information and application list (asked side
// by side, one bound) answer SAR_UNKNOWNERR, the code of a device that
// cannot be locked.
TEST_P(SkfDevice, AHeldDeviceIsBusyNotRemovedForAProcessStartingMeanwhile)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker cannot follow a child that starts threads after a fork";
#endif
    // The answers do not depend on the family; each run waits out the bound.
    if (std::string(GetParam()) != "35")
        GTEST_SKIP() << "run on the display token's family";
    CSlot* slot = GetHVCSP11Env()->GetSlotManager()->GetSlotByName(token.name);
    ASSERT_TRUE(slot && slot->GetToken());
    const std::string node = CDeviceLock::DeviceNodePath(slot->GetToken()->GetLinkName());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    devsim::NodeHolder holder(node);
    ASSERT_TRUE(holder.Held()) << "the holder never held " << node;
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(120);
        close(fds[0]);
        std::string got = Enumerated(token.name) ? "listed" : "unlisted";
        DEVHANDLE mine = nullptr;
        got += " " + std::to_string(SKF_ConnectDev(&token.name[0], &mine));
        auto info = std::async(std::launch::async, [mine] {
            DEVINFO devInfo;
            return SKF_GetDevInfo(mine, &devInfo);
        });
        auto apps = std::async(std::launch::async, [mine] {
            char names[256];
            ULONG size = sizeof names;
            return SKF_EnumApplication(mine, names, &size);
        });
        got += " " + std::to_string(info.get()) + " " + std::to_string(apps.get());
        _exit(write(fds[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    close(fds[1]);
    char buf[64] = {0};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    holder.Release();
    waitpid(pid, nullptr, 0);
    const std::string busy = std::to_string(SAR_UNKNOWNERR);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "listed 0 " + busy + " " + busy);
}

SKF_FAMILY_TESTS(SkfDevice);
