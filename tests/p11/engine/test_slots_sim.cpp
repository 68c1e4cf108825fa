// Slots, tokens and slot events as applications see them, against the token
// simulator: every process is a worker that loads the engine, as separate
// applications would, so that the shared slot table, the notifications and
// the process-wide locks are the real ones.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_worker.h"
#include "product_profile.h"
#include "sim_harness.h"
#include "slot.h"

using enginetest::OtherOem;
using enginetest::Padded;
using enginetest::Worker;

namespace {

// A "slot" or "token" answer: the result, then fields.
struct Answer {
    std::string rv;
    std::string flags;               // slot answers only
    std::vector<std::string> parts;  // the '|'-separated texts
};

Answer ParseSlot(const std::string& line)
{
    Answer a;
    size_t first = line.find(' ');
    a.rv = line.substr(0, first);
    if (first == std::string::npos)
        return a;
    size_t second = line.find(' ', first + 1);
    a.flags = line.substr(first + 1, second - first - 1);
    std::string rest = second == std::string::npos ? "" : line.substr(second + 1);
    size_t at = 0;
    for (size_t bar; (bar = rest.find('|', at)) != std::string::npos; at = bar + 1)
        a.parts.push_back(rest.substr(at, bar - at));
    a.parts.push_back(rest.substr(at));
    return a;
}

// A token answer has no flags word: its fields follow the result.
Answer ParseToken(const std::string& line)
{
    Answer a = ParseSlot(line);
    size_t first = line.find(' ');
    a.parts.clear();
    if (first == std::string::npos)
        return a;
    std::string rest = line.substr(first + 1);
    size_t at = 0;
    for (size_t bar; (bar = rest.find('|', at)) != std::string::npos; at = bar + 1)
        a.parts.push_back(rest.substr(at, bar - at));
    a.parts.push_back(rest.substr(at));
    return a;
}

std::string Manufacturer() { return Padded(GetProductProfile().tokenManufacturer, 32); }

const char kNotPresent[] = "e0";
const char kNotRecognized[] = "e1";

// The slot's thread lock alone (CSlot::LockLocal): this process's other
// threads wait for it, other processes do not.
bool LocalLockCommand(const std::string& cmd, std::istringstream& words, std::string& answer)
{
    if (cmd != "locallock")
        return false;
    CK_SLOT_ID id = 0;
    words >> id;
    CSlot* slot = EngineSlot(id);
    answer = enginetest::Hex(slot ? slot->LockLocal() : CKR_SLOT_ID_INVALID);
    return true;
}

class EngineSim : public enginetest::SimTest {
protected:
    void Unplug(const std::string& id) { EXPECT_EQ(sim->Ctl({"unplug", id}), 0); }

    // The worker's scan has put a device into the slot and gone on to bind it
    // (which takes the slot lock).
    void ExpectScanReached(Worker& w, const std::string& slot)
    {
        EXPECT_TRUE(w.AskUntil("devpath " + slot, [](const std::string& a) { return a != "0 -"; }))
            << "the scan of worker " << w.Pid() << " never reached slot " << slot;
    }

    // Two tokens, seen by a process that scans and by another one: their
    // serials and the other process's slots of them.
    void TwoTokens(Worker& scanner, Worker& other, std::string* first, std::string* second,
                   CK_SLOT_ID* a, CK_SLOT_ID* b)
    {
        *first = Plug("15");
        *second = Plug("15");
        ASSERT_EQ(scanner.Ask("init"), "0");
        scanner.Drain();
        ASSERT_EQ(other.Ask("init"), "0");
        *a = SlotOfToken(other, *first);
        *b = SlotOfToken(other, *second);
        ASSERT_NE(*a, 0u);
        ASSERT_NE(*b, 0u);
        other.Drain();
    }

    // The slot of the worker whose token has that serial number; 0 when none.
    CK_SLOT_ID SlotOfToken(Worker& w, const std::string& serial)
    {
        for (CK_SLOT_ID id : w.List(true)) {
            Answer t = ParseToken(w.Ask("token " + std::to_string(id)));
            if (t.rv == "0" && !t.parts.empty() && t.parts[0] == serial)
                return id;
        }
        return 0;
    }

    // What a slot with a present, recognised token of that serial reports.
    void ExpectTokenSlot(Worker& w, CK_SLOT_ID id, const std::string& serial)
    {
        SCOPED_TRACE("slot " + std::to_string(id));
        Answer s = ParseSlot(w.Ask("slot " + std::to_string(id)));
        EXPECT_EQ(s.rv, "0");
        EXPECT_EQ(s.flags, "7") << "token present, removable device, hardware slot";
        ASSERT_EQ(s.parts.size(), 4u);
        EXPECT_EQ(s.parts[0], Padded("HV SLOT " + std::to_string(id), 64));
        EXPECT_EQ(s.parts[1], Manufacturer());
        EXPECT_EQ(s.parts[2], "1.0");
        EXPECT_EQ(s.parts[3], "1.0");
        Answer t = ParseToken(w.Ask("token " + std::to_string(id)));
        EXPECT_EQ(t.rv, "0");
        ASSERT_EQ(t.parts.size(), 3u);
        EXPECT_EQ(t.parts[0], serial) << "the simulator's serial number of the token";
        EXPECT_EQ(t.parts[2], Manufacturer());
        std::vector<std::string> m = Worker::Words(w.Ask("mech " + std::to_string(id)));
        ASSERT_EQ(m.size(), 3u);
        EXPECT_EQ(m[0], "0");
        EXPECT_GT(std::stoul(m[1]), 0u);
        EXPECT_EQ(m[2], "0");
    }

    void ExpectEmptySlot(Worker& w, CK_SLOT_ID id)
    {
        SCOPED_TRACE("slot " + std::to_string(id));
        Answer s = ParseSlot(w.Ask("slot " + std::to_string(id)));
        EXPECT_EQ(s.rv, "0");
        EXPECT_EQ(s.flags, "6") << "no token present";
        EXPECT_EQ(ParseToken(w.Ask("token " + std::to_string(id))).rv, kNotPresent);
        EXPECT_EQ(Worker::Words(w.Ask("mech " + std::to_string(id)))[0], kNotPresent);
    }

    // The next slot event of the worker, blocking.
    CK_SLOT_ID WaitEvent(Worker& w)
    {
        std::vector<std::string> e = Worker::Words(w.Ask("wait"));
        EXPECT_EQ(e.size(), 2u);
        if (e.size() != 2)
            return 0;
        EXPECT_EQ(e[0], "0");
        return std::stoul(e[1]);
    }
};

TEST_F(EngineSim, TokensOfBothFamiliesPluggedBeforeStartAreSlots)
{
    const std::string first = Plug("15");
    const std::string second = Plug("35");
    Worker w;
    ASSERT_EQ(w.Ask("init"), "0");
    std::vector<CK_SLOT_ID> present = w.List(true);
    ASSERT_EQ(present.size(), 2u);
    EXPECT_EQ(w.List(false), present);
    CK_SLOT_ID a = SlotOfToken(w, first);
    CK_SLOT_ID b = SlotOfToken(w, second);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    ExpectTokenSlot(w, a, first);
    ExpectTokenSlot(w, b, second);
    EXPECT_EQ(Worker::Words(w.Ask("slot 200"))[0], "3") << "CKR_SLOT_ID_INVALID";
}

// A process that finds its slot taken by another device in the table before
// the removal of the one it held has reached it (a busy process catching up)
// reads the new token, never the copies of the old one's store.
TEST_F(EngineSim, ASlotTakenByAnotherDeviceShowsTheNewTokenNotTheOldOnesCopies)
{
    const std::string first = Plug("15");
    const std::string second = Plug("15");
    Worker w;
    ASSERT_EQ(w.Ask("init"), "0");
    const CK_SLOT_ID a = SlotOfToken(w, first);  // its store read, and shared
    const CK_SLOT_ID b = SlotOfToken(w, second);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_EQ(w.Ask("rebind " + std::to_string(a) + " " + std::to_string(b)), "0");
    ExpectTokenSlot(w, a, second);
}

// The removal of the device a slot held that reaches a process after it took
// the next device from the table leaves that device in the slot.
TEST_F(EngineSim, ALateRemovalOfTheOldDeviceLeavesTheNewOneInItsSlot)
{
    std::string first, second;
    CK_SLOT_ID a = 0, b = 0;
    Worker scanner, other;
    ASSERT_NO_FATAL_FAILURE(TwoTokens(scanner, other, &first, &second, &a, &b));
    ASSERT_EQ(other.Ask("rebind " + std::to_string(a) + " " + std::to_string(b)), "0");
    Unplug(first);
    EXPECT_EQ(WaitEvent(scanner), a);
    EXPECT_EQ(WaitEvent(other), a) << "the removal is still told";
    ExpectEmptySlot(scanner, a);
    ExpectTokenSlot(other, a, second);
}

// The removal of the device a slot held that reaches a process while a
// thread of it holds the slot (the removal waits for it), the slot having
// taken the next device from the table meanwhile: the new device stays.
TEST_F(EngineSim, ARemovalThatWaitedForTheSlotLeavesTheDeviceItTookMeanwhile)
{
    enginetest::ExtraWorkerCommands() = LocalLockCommand;
    std::string first, second;
    CK_SLOT_ID a = 0, b = 0;
    Worker scanner, other;
    ASSERT_NO_FATAL_FAILURE(TwoTokens(scanner, other, &first, &second, &a, &b));
    const std::string slot = std::to_string(a);
    ASSERT_EQ(other.Ask("locallock " + slot), "0");
    Unplug(first);
    // The removal has reached the slot: it shows no token and waits.
    EXPECT_TRUE(other.AskUntil(
        "slot " + slot, [](const std::string& answer) { return ParseSlot(answer).flags == "6"; }));
    ASSERT_EQ(other.Ask("rebind " + slot + " " + std::to_string(b)), "0");
    ASSERT_EQ(other.Ask("unlock " + slot), "0");
    EXPECT_EQ(WaitEvent(other), a) << "the removal is still told";
    ExpectTokenSlot(other, a, second);
}

// Either family, plugged while the process runs and then unplugged.
class EngineSimFamily : public EngineSim, public ::testing::WithParamInterface<const char*> {};

TEST_P(EngineSimFamily, PluggedWhileRunningAppearsAndUnplugClearsTheSlot)
{
    Worker w;
    ASSERT_EQ(w.Ask("init"), "0");
    w.Drain();
    EXPECT_TRUE(w.List(true).empty());
    std::vector<CK_SLOT_ID> all = w.List(false);
    ASSERT_EQ(all.size(), 1u) << "the first slot, without a device";
    ExpectEmptySlot(w, all[0]);

    const std::string id = Plug(GetParam());
    CK_SLOT_ID slot = WaitEvent(w);
    ASSERT_NE(slot, 0u);
    EXPECT_EQ(w.List(true), std::vector<CK_SLOT_ID>{slot});
    ExpectTokenSlot(w, slot, id);

    Unplug(id);
    EXPECT_EQ(WaitEvent(w), slot);
    ExpectEmptySlot(w, slot);
    EXPECT_TRUE(w.List(true).empty());
    EXPECT_EQ(w.List(false).size(), 1u) << "a slot stays once made";
}

// A token already there when C_Initialize returns is part of the slot list
// the application starts from, not an event: C_WaitForSlotEvent reports the
// changes after it, in the process that scans the bus and in another one.
TEST_P(EngineSimFamily, TokensPresentAtInitializeAreNoEvents)
{
    const std::string id = Plug(GetParam());
    Worker scanner, other;
    ASSERT_EQ(scanner.Ask("init"), "0");
    ASSERT_EQ(other.Ask("init"), "0");
    CK_SLOT_ID slot = SlotOfToken(scanner, id);
    ASSERT_NE(slot, 0u);
    EXPECT_EQ(SlotOfToken(other, id), slot);
    EXPECT_EQ(scanner.Ask("poll"), "8 0") << "CKR_NO_EVENT";
    EXPECT_EQ(other.Ask("poll"), "8 0") << "CKR_NO_EVENT";

    Unplug(id);
    EXPECT_EQ(WaitEvent(scanner), slot);
    EXPECT_EQ(WaitEvent(other), slot);
    // A token plugged later is an event.
    const std::string back = Plug(GetParam());
    EXPECT_NE(WaitEvent(other), 0u);
    Unplug(back);
}

INSTANTIATE_TEST_SUITE_P(Families, EngineSimFamily, ::testing::Values("15", "35"));

TEST_F(EngineSim, TokenOfAnotherOemIsPresentButNotRecognisedInEveryProcess)
{
    const std::string id = Plug("15", {"--oem", OtherOem()});
    Worker scanner;
    ASSERT_EQ(scanner.Ask("init"), "0");
    scanner.Drain();
    Worker other;
    ASSERT_EQ(other.Ask("init"), "0");
    for (Worker* w : {&scanner, &other}) {
        std::vector<CK_SLOT_ID> present = w->List(true);
        ASSERT_EQ(present.size(), 1u);
        const std::string slot = std::to_string(present[0]);
        Answer s = ParseSlot(w->Ask("slot " + slot));
        EXPECT_EQ(s.rv, "0");
        EXPECT_EQ(s.flags, "7") << "present";
        EXPECT_EQ(ParseToken(w->Ask("token " + slot)).rv, kNotRecognized);
        EXPECT_EQ(Worker::Words(w->Ask("mech " + slot))[0], kNotPresent);
    }
    // Its removal clears the slot everywhere.
    CK_SLOT_ID slot = scanner.List(true)[0];
    Unplug(id);
    EXPECT_EQ(WaitEvent(scanner), slot);
    EXPECT_EQ(WaitEvent(other), slot);
    for (Worker* w : {&scanner, &other}) {
        EXPECT_TRUE(w->List(true).empty());
        ExpectEmptySlot(*w, slot);
    }
}

TEST_F(EngineSim, TwoProcessesShareTheSlotTableAndBothSeePlugAndUnplug)
{
    const std::string first = Plug("15");
    Worker a;
    ASSERT_EQ(a.Ask("init"), "0");
    a.Drain();
    CK_SLOT_ID slotA = SlotOfToken(a, first);
    ASSERT_NE(slotA, 0u);

    // The second process builds its slots from the shared table.
    Worker b;
    ASSERT_EQ(b.Ask("init"), "0");
    EXPECT_EQ(b.List(false), a.List(false));
    ExpectTokenSlot(b, slotA, first);

    const std::string second = Plug("35");
    CK_SLOT_ID slotB = WaitEvent(a);
    EXPECT_EQ(WaitEvent(b), slotB);
    ExpectTokenSlot(a, slotB, second);
    ExpectTokenSlot(b, slotB, second);

    Unplug(first);
    EXPECT_EQ(WaitEvent(a), slotA);
    EXPECT_EQ(WaitEvent(b), slotA);
    for (Worker* w : {&a, &b}) {
        ExpectEmptySlot(*w, slotA);
        EXPECT_EQ(w->List(true), std::vector<CK_SLOT_ID>{slotB});
    }

    // A process started now sees the same table.
    Worker c;
    ASSERT_EQ(c.Ask("init"), "0");
    EXPECT_EQ(c.List(true), std::vector<CK_SLOT_ID>{slotB});
    ExpectTokenSlot(c, slotB, second);
}

TEST_F(EngineSim, WaitForSlotEventChecksItsArgumentsAndDoesNotBlockWhenAsked)
{
    Worker w;
    struct Case {
        const char* args;
        const char* rv;
    };
    // Before C_Initialize: the arguments are looked at first.
    const Case before[] = {
        {"waitargs 2 0 0", "7"},   {"waitargs 0 1 0", "7"},   {"waitargs 0 0 1", "7"},
        {"waitargs 1 0 0", "190"}, {"waitargs 0 0 0", "190"},
    };
    for (const Case& c : before)
        EXPECT_EQ(w.Ask(c.args), c.rv) << c.args;
    ASSERT_EQ(w.Ask("init"), "0");
    EXPECT_EQ(w.Ask("poll"), "8 0") << "CKR_NO_EVENT";

    // The non-blocking form, asked until an event is there (0: none in time).
    auto pollEvent = [&w] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<std::string> e = Worker::Words(w.Ask("poll"));
            if (e.size() == 2 && e[0] == "0")
                return static_cast<CK_SLOT_ID>(std::stoul(e[1]));
            EXPECT_EQ(e.size() == 2 ? e[0] : std::string(), "8") << "CKR_NO_EVENT meanwhile";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return CK_SLOT_ID(0);
    };
    // An unplug is the slot's event once.
    const std::string id = Plug("15");
    const CK_SLOT_ID slot = pollEvent();
    ASSERT_NE(slot, 0u);
    Unplug(id);
    EXPECT_EQ(pollEvent(), slot);
    EXPECT_EQ(w.Ask("poll"), "8 0");
}

TEST_F(EngineSim, FinalizeFromAnotherThreadEndsEveryBlockedWait)
{
    Worker w;
    ASSERT_EQ(w.Ask("init"), "0");
    w.Drain();
    ASSERT_EQ(w.Ask("waiters 3"), "0 started");
    EXPECT_TRUE(w.AskUntil("blocked", [](const std::string& a) { return a == "0 3"; }))
        << "the three waiters never blocked";
    EXPECT_EQ(w.Ask("fin"), "0");
    EXPECT_EQ(w.Ask("joinwaiters", 5000), "0 190 190 190") << "all three woken";
    // The cancel is for good: a new initialisation still has no waits.
    EXPECT_EQ(w.Ask("init"), "0");
    EXPECT_EQ(w.Ask("poll"), "190 0");
    EXPECT_EQ(w.Ask("wait", 2000), "190 0");
}

TEST_F(EngineSim, HolderKilledWithSigkillDoesNotBlockTheOthers)
{
    const std::string first = Plug("15");
    std::unique_ptr<Worker> holder(new Worker());
    ASSERT_EQ(holder->Ask("init"), "0");
    CK_SLOT_ID slot = SlotOfToken(*holder, first);
    ASSERT_NE(slot, 0u);
    Worker other;
    ASSERT_EQ(other.Ask("init"), "0");

    // The scanning process dies holding the slot and device locks.
    ASSERT_EQ(holder->Ask("lock " + std::to_string(slot)), "0");
    holder->Kill();

    // Locks the dead holder kept would be waited for to their bound and
    // then answered as busy: the token's answers show they were released.
    ExpectTokenSlot(other, slot, first);

    // The survivor takes over the scan, and a newcomer starts at once.
    const std::string second = Plug("35");
    CK_SLOT_ID slotB = WaitEvent(other);
    ExpectTokenSlot(other, slotB, second);
    auto started = std::chrono::steady_clock::now();
    Worker late;
    ASSERT_EQ(late.Ask("init"), "0");
    // Well below the slot's busy bound (10 s), which a wait for the dead
    // holder's locks would take, and far above a start on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    EXPECT_EQ(late.List(true).size(), 2u);
}

TEST_F(EngineSim, ListingSlotsWhileHoldingASlotLockDuringAnUnplugDoesNotDeadlock)
{
    const std::string id = Plug("15");
    Worker w;
    ASSERT_EQ(w.Ask("init"), "0");
    w.Drain();
    CK_SLOT_ID slot = SlotOfToken(w, id);
    ASSERT_NE(slot, 0u);
    ASSERT_EQ(w.Ask("lock " + std::to_string(slot)), "0");
    Unplug(id);
    // The monitor now handles the removal: its table lets the device go just
    // before the slot's event, which waits for the slot lock.
    EXPECT_TRUE(w.AskUntil("devpath " + std::to_string(slot), [](const std::string& a) {
        return a == "0 -";
    })) << "the monitor never saw the removal";
    EXPECT_EQ(w.Ask("list 1", 5000), "0") << "the slot list while holding the slot";
    EXPECT_EQ(w.Ask("unlock " + std::to_string(slot)), "0");
    EXPECT_EQ(WaitEvent(w), slot);
    ExpectEmptySlot(w, slot);
}

// C_Initialize waits for a first bus scan that is held up (its binding waits
// for a slot lock the caller holds) only for a bounded time.
TEST_F(EngineSim, InitializeDoesNotWaitForAFirstScanHeldUpByTheCallersSlotLock)
{
    Worker scanner;
    ASSERT_EQ(scanner.Ask("init"), "0");
    Worker w;
    ASSERT_EQ(w.Ask("init"), "0");
    std::vector<CK_SLOT_ID> slots = w.List(false);
    ASSERT_EQ(slots.size(), 1u);
    const std::string slot = std::to_string(slots[0]);
    ASSERT_EQ(w.Ask("lock " + slot), "0");
    // The scanner's binding of the new token waits for that lock; the scanner
    // dies, and this process's monitor takes over with a first scan that
    // binds the token and so waits for its own caller.
    const std::string id = Plug("15");
    ExpectScanReached(scanner, slot);
    scanner.Kill();
    ExpectScanReached(w, slot);
    // Without its bound the wait would never end: an answer at all is the
    // bound's doing.
    EXPECT_EQ(w.Ask("init", 60000), "191") << "counted, and answered";
    EXPECT_EQ(w.Ask("unlock " + slot), "0");
    EXPECT_EQ(WaitEvent(w), slots[0]);
    ExpectTokenSlot(w, slots[0], id);
}

// A first bus scan held up by another process's slot lock, longer than any
// fixed wait, is waited for: C_Initialize answers only once the scan has
// ended, and then lists the token.
TEST_F(EngineSim, InitializeWaitsForAFirstScanHeldUpByAnotherProcess)
{
    Worker scanner;
    ASSERT_EQ(scanner.Ask("init"), "0");
    Worker holder;
    ASSERT_EQ(holder.Ask("init"), "0");
    std::vector<CK_SLOT_ID> slots = holder.List(false);
    ASSERT_EQ(slots.size(), 1u);
    const std::string slot = std::to_string(slots[0]);
    ASSERT_EQ(holder.Ask("lock " + slot), "0");
    // As above: the scanner's binding waits for the lock, the scanner dies,
    // and the next scanner's first pass waits for the lock too.
    const std::string id = Plug("15");
    ExpectScanReached(scanner, slot);
    scanner.Kill();
    ExpectScanReached(holder, slot);
    Worker w;
    w.Send("init");
    // Held past the two seconds a caller holding the lock would wait.
    EXPECT_EQ(w.Read(2500), "TIMEOUT") << "C_Initialize went on before the first scan ended";
    EXPECT_EQ(holder.Ask("unlock " + slot), "0");
    EXPECT_EQ(w.Read(15000), "0");
    ExpectTokenSlot(w, slots[0], id);
}

// Events one process announces reach the others' queues whole, and the
// slots there act on them: a low-level initialisation elsewhere makes the
// token not ready until it ends.
TEST_F(EngineSim, AnnouncedEventsReachTheOtherProcesses)
{
    const std::string id = Plug("15");
    Worker a;
    ASSERT_EQ(a.Ask("init"), "0");
    CK_SLOT_ID slot = SlotOfToken(a, id);
    ASSERT_NE(slot, 0u);
    Worker b;
    ASSERT_EQ(b.Ask("init"), "0");
    ASSERT_EQ(ParseToken(b.Ask("token " + std::to_string(slot))).rv, "0");
    EXPECT_EQ(a.Ask("queue"), "8");
    EXPECT_EQ(b.Ask("queue"), "8");
    const std::string s = std::to_string(slot);

    struct Case {
        std::string command;
        std::vector<std::string> received;  // what the other process's queue gets
    };
    const Case cases[] = {
        {"announce " + s + " 5 33", {"0 " + s + " 5 33"}},
        {"watched " + s + " 0", {"0 " + s + " 268 1", "0 " + s + " 269 2"}},
        {"watched " + s + " 5", {"0 " + s + " 268 1", "0 " + s + " 270 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(a.Ask(c.command), "0");
        for (const std::string& r : c.received)
            EXPECT_EQ(b.Ask("nextev", 5000), r);
    }
    EXPECT_EQ(a.Ask("queue"), "8") << "a process does not receive its own announcements";

    ASSERT_EQ(a.Ask("announce " + s + " 265 0"), "0");
    EXPECT_EQ(b.Ask("nextev", 5000), "0 " + s + " 265 0");
    EXPECT_EQ(ParseToken(b.Ask("token " + s)).rv, kNotRecognized) << "not ready meanwhile";
    ASSERT_EQ(a.Ask("announce " + s + " 266 0"), "0");
    EXPECT_EQ(b.Ask("nextev", 5000), "0 " + s + " 266 0");
    Answer t = ParseToken(b.Ask("token " + s));
    EXPECT_EQ(t.rv, "0");
    ASSERT_FALSE(t.parts.empty());
    EXPECT_EQ(t.parts[0], id);
}

// An application that ends normally tears its environment down (monitor,
// registration, slot table); those that stay and those that come keep working.
TEST_F(EngineSim, ProcessesThatEndNormallyLeaveTheOthersWorking)
{
    const std::string first = Plug("15");
    std::unique_ptr<Worker> scanner(new Worker());
    ASSERT_EQ(scanner->Ask("init"), "0");
    CK_SLOT_ID slot = SlotOfToken(*scanner, first);
    ASSERT_NE(slot, 0u);
    Worker stays;
    ASSERT_EQ(stays.Ask("init"), "0");
    scanner->Send("quit");
    EXPECT_EQ(scanner->Join(15000), 0) << "the teardown ends, and ends well";

    ExpectTokenSlot(stays, slot, first);
    const std::string second = Plug("35");
    CK_SLOT_ID slotB = WaitEvent(stays);
    ExpectTokenSlot(stays, slotB, second);
    stays.Send("quit");
    EXPECT_EQ(stays.Join(15000), 0);

    // The last one gone, a new process starts afresh and finds both tokens.
    Worker late;
    ASSERT_EQ(late.Ask("init"), "0");
    EXPECT_EQ(late.List(true).size(), 2u);
    EXPECT_NE(SlotOfToken(late, first), 0u);
    EXPECT_NE(SlotOfToken(late, second), 0u);
}

// The first process after a scanner was killed (its first-scan barrier left
// behind) still has the tokens as slots when its C_Initialize returns.
TEST_F(EngineSim, FirstProcessAfterAKilledScannerWaitsForItsOwnFirstScan)
{
    {
        Worker killed;
        ASSERT_EQ(killed.Ask("init"), "0");
        killed.Kill();
    }
    const std::string id = Plug("15");
    Worker w;
    ASSERT_EQ(w.Ask("init"), "0");
    ASSERT_EQ(w.List(true).size(), 1u) << "the token, right after C_Initialize";
    EXPECT_NE(SlotOfToken(w, id), 0u);
}

}  // namespace
