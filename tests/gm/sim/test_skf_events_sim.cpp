// Device events against the simulator: a plug and an unplug seen by
// SKF_WaitForDevEvent, other processes' object events not handed on, a name
// buffer one byte short, and the end of every wait by SKF_CancelWaitForDevEvent.
#include <chrono>
#include <future>
#include <set>

#include "skf_sim.h"

using namespace skftest;

namespace {

struct Event {
    ULONG rv = 0;
    ULONG event = 0;
    ULONG len = 0;
    std::string name;
};

std::future<Event> Wait(ULONG room = 64)
{
    return std::async(std::launch::async, [room] {
        Event e;
        char name[64] = {0};
        e.len = room;
        e.rv = SKF_WaitForDevEvent(name, &e.len, &e.event);
        e.name = name;
        return e;
    });
}

class SkfEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(devsim::kOnStandIn);
        ResetStandIn();
        sim.reset(new devsim::Daemon());
        ASSERT_TRUE(sim->Up());
    }
    void TearDown() override { sim.reset(); }
    std::unique_ptr<devsim::Daemon> sim;
};

}  // namespace

// One test: a cancel ends the waits of the process for good.
TEST_F(SkfEvents, PlugUnplugOtherEventsShortBufferAndCancel)
{
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    ULONG len = 0, event = 0;
    EXPECT_EQ(SKF_WaitForDevEvent(nullptr, &len, &event), SAR_INVALIDPARAMERR);

    auto inserted = Wait();
    const std::string id = sim->Plug("15");
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(inserted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    Event e = inserted.get();
    EXPECT_EQ(e.rv, SAR_OK);
    EXPECT_EQ(e.event, 1u);
    EXPECT_EQ(e.name.compare(0, 8, "HV SLOT "), 0) << e.name;
    EXPECT_EQ(e.len, e.name.size() + 1);
    const std::string name = e.name;
    ASSERT_EQ(WaitNewDevice({}), name);

    // Another process writes to the token: its object events reach this
    // process's queue, but they are no device events.
    auto removed = Wait();
    const std::string build = devsim::BuildDir();
    std::string out;
    ASSERT_EQ(devsim::Run({build + "/tests/bin/skf_client", build + "/lib/libZRBankQN.so",
                           "createfile", name, "evfile", "8"},
                          &out),
              0)
        << out;
    EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
        << "an object event was handed on as a device event";
    ASSERT_EQ(sim->Ctl({"unplug", id}), 0);
    ASSERT_EQ(removed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    e = removed.get();
    EXPECT_EQ(e.rv, SAR_OK);
    EXPECT_EQ(e.event, 2u);
    EXPECT_EQ(e.name, name);

    // Room for the name but not its NUL: the size with the NUL, the event gone.
    auto shortRoom = Wait(static_cast<ULONG>(name.size()));
    ASSERT_EQ(sim->Ctl({"plug", "--family", "35"}, &out), 0);
    ASSERT_EQ(shortRoom.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    e = shortRoom.get();
    EXPECT_EQ(e.rv, SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(e.event, 1u);
    EXPECT_EQ(e.len, name.size() + 1);

    auto cancelled = Wait();
    EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the plug's event was handed out twice";
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(cancelled.get().rv, SAR_NOTINITIALIZEERR);
}
