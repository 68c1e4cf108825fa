// A token is talked to at the first use of its slot, not when it is found:
// C_Initialize and C_GetSlotList send nothing to any token, and the first
// call that reaches a slot binds it (driver, identity, store) before it
// answers. What the tests watch: every bulk transfer of a worker process, by
// the device it went to (the transfers pass through this program on their way
// to the stand-in libusb-0.1), and the answers. Two threads first-using one
// slot both get the bound slot, bound once; the first use of a second token
// binds the rest ahead, each once, and a program that ends or forks meanwhile
// does so cleanly; a token pulled before its first use is no longer listed and
// is never talked to, and comes back when plugged again; a child forked before
// the first use binds the token for itself, and its parent still binds its own
// at its first use.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_worker.h"
#include "read_all.h"
#include "sim_harness.h"

using enginetest::Hex;
using enginetest::Worker;

namespace {

// The bulk transfers of this process, by link name of the device.
std::mutex g_talkedLock;
std::map<std::string, unsigned long> g_talked;

void CountTransfer(usb_dev_handle* dev)
{
    struct usb_device* device = usb_device(dev);
    std::string link = "?";
    if (device && device->bus)
        link = std::string(device->filename) + ":" + device->bus->dirname;
    std::lock_guard<std::mutex> hold(g_talkedLock);
    ++g_talked[link];
}

}  // namespace

extern "C" int usb_bulk_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout)
{
    using Write = int (*)(usb_dev_handle*, int, const char*, int, int);
    static Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "usb_bulk_write"));
    CountTransfer(dev);
    return next ? next(dev, ep, bytes, size, timeout) : -ENOSYS;
}

extern "C" int usb_bulk_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout)
{
    using Read = int (*)(usb_dev_handle*, int, char*, int, int);
    static Read next = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "usb_bulk_read"));
    CountTransfer(dev);
    return next ? next(dev, ep, bytes, size, timeout) : -ENOSYS;
}

namespace {

std::string TokenAnswer(CK_SLOT_ID slot)
{
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV rv = _C_GetTokenInfo(slot, &info);
    return Hex(rv) + " " + enginetest::Field(info.serialNumber, sizeof info.serialNumber);
}

std::string MechanismAnswer(CK_SLOT_ID slot)
{
    CK_ULONG count = 0;
    CK_RV rv = _C_GetMechanismList(slot, nullptr, &count);
    return Hex(rv) + " " + std::to_string(count);
}

// Commands of this program's workers:
//   talked         "0", then link:transfers for every device this process
//                  sent a bulk transfer to
//   race ID LAG    two threads start together on the slot, one asking the
//                  token information, the other, LAG microseconds later, the
//                  mechanism list: "0", then rv serial of the first, rv count
//                  of the second
//   forkuse ID     a child forked now initialises and asks the token
//                  information of the slot: "0", then its rv serial
bool FirstUseCommands(const std::string& cmd, std::istringstream& words, std::string& answer)
{
    if (cmd == "talked") {
        std::lock_guard<std::mutex> hold(g_talkedLock);
        answer = "0";
        for (const auto& e : g_talked)
            answer += " " + e.first + ":" + std::to_string(e.second);
        return true;
    }
    if (cmd == "race") {
        CK_SLOT_ID slot = 0;
        long lagUs = 0;
        words >> slot >> lagUs;
        std::atomic<int> ready{0};
        std::string first, second;
        auto start = [&ready] {
            ++ready;
            while (ready.load() < 2) {
            }
        };
        std::thread a([&] {
            start();
            first = TokenAnswer(slot);
        });
        std::thread b([&] {
            start();
            std::this_thread::sleep_for(std::chrono::microseconds(lagUs));
            second = MechanismAnswer(slot);
        });
        a.join();
        b.join();
        answer = "0 " + first + " " + second;
        return true;
    }
    if (cmd == "forkuse") {
        CK_SLOT_ID slot = 0;
        words >> slot;
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string said = Hex(_C_Initialize(nullptr));
            said += " " + TokenAnswer(slot) + "\n";
            (void)!write(fds[1], said.data(), said.size());
            _exit(0);
        }
        close(fds[1]);
        std::string said = zr_test::ReadAll(fds[0]);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        while (!said.empty() && said.back() == '\n')
            said.pop_back();
        answer =
            "0 " + said + " " + (WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "-");
        return true;
    }
    return false;
}

class FirstUse : public enginetest::SimTest {
protected:
    void SetUp() override
    {
        enginetest::ExtraWorkerCommands() = FirstUseCommands;
        enginetest::SimTest::SetUp();
    }

    // The devices the worker talked to, with their transfer counts.
    static std::map<std::string, unsigned long> Talked(Worker& w)
    {
        std::vector<std::string> words = Worker::Words(w.Ask("talked"));
        std::map<std::string, unsigned long> talked;
        EXPECT_FALSE(words.empty());
        for (size_t i = 1; i < words.size(); ++i) {
            size_t colon = words[i].rfind(':');
            talked[words[i].substr(0, colon)] = std::stoul(words[i].substr(colon + 1));
        }
        return talked;
    }

    // The worker's slots with a token, once it lists that many.
    static std::vector<CK_SLOT_ID> ListedSlots(Worker& w, size_t count)
    {
        std::vector<CK_SLOT_ID> ids;
        for (int i = 0; i < 500 && ids.size() != count; ++i) {
            ids = w.List(true);
            if (ids.size() != count)
                usleep(20000);
        }
        return ids;
    }

    // The result and the serial number of the worker's token information.
    static std::pair<std::string, std::string> Token(Worker& w, CK_SLOT_ID slot)
    {
        const std::string line = w.Ask("token " + std::to_string(slot));
        const size_t space = line.find(' ');
        if (space == std::string::npos)
            return {line, ""};
        return {line.substr(0, space), line.substr(space + 1, line.find('|') - space - 1)};
    }

    // The slot of the worker whose token has that serial; 0 when none.
    static CK_SLOT_ID SlotOfSerial(Worker& w, const std::vector<CK_SLOT_ID>& ids,
                                   const std::string& serial)
    {
        for (CK_SLOT_ID id : ids)
            if (Token(w, id) == std::make_pair(std::string("0"), serial))
                return id;
        return 0;
    }
};

// The scanning process and one that learns of the tokens from it: neither
// talks to a token before a call reaches its slot, and then only to that one.
TEST_F(FirstUse, OnlyTheTokenOfTheSlotACallReachesIsTalkedTo)
{
    const std::vector<std::string> serials = {Plug("15"), Plug("35")};
    const std::vector<std::string> links = {sim->LinkName(serials[0]), sim->LinkName(serials[1])};
    Worker scanner, other;
    for (Worker* w : {&scanner, &other}) {
        SCOPED_TRACE("worker " + std::to_string(w->Pid()));
        ASSERT_EQ(w->Ask("init"), "0");
        std::vector<CK_SLOT_ID> ids = ListedSlots(*w, 2);
        ASSERT_EQ(ids.size(), 2u);
        EXPECT_TRUE(Talked(*w).empty()) << "a token talked to before any call reached its slot";

        // Which slot holds which token is the slot table's word: the first
        // token asked about is the only one talked to.
        std::pair<std::string, std::string> t = Token(*w, ids[0]);
        EXPECT_EQ(t.first, "0");
        const size_t asked = t.second == serials[0] ? 0 : 1;
        EXPECT_EQ(t.second, serials[asked]);
        std::map<std::string, unsigned long> talked = Talked(*w);
        EXPECT_EQ(talked.size(), 1u);
        EXPECT_GT(talked[links[asked]], 0u);

        // The slot answers as a bound one to every call, the token as it is.
        std::vector<std::string> s = Worker::Words(w->Ask("slot " + std::to_string(ids[1])));
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(s[0], "0");
        EXPECT_EQ(s[1], "7") << "token present, removable device, hardware slot";
        std::vector<std::string> m = Worker::Words(w->Ask("mech " + std::to_string(ids[1])));
        ASSERT_EQ(m.size(), 3u);
        EXPECT_EQ(m[0], "0");
        EXPECT_GT(std::stoul(m[1]), 0u);
        EXPECT_EQ(Token(*w, ids[1]), std::make_pair(std::string("0"), serials[1 - asked]));
        talked = Talked(*w);
        EXPECT_EQ(talked.size(), 2u);
        EXPECT_GT(talked[links[1 - asked]], 0u);
    }
}

// Two threads whose calls are the first to reach a slot, the second at the
// same moment or while the first is binding it: the one that does not bind
// waits for the binding, so neither sees a slot half bound (the mechanism
// list reads the driver without the slot lock), and the token is bound once:
// as many transfers as one thread's first use sends.
TEST_F(FirstUse, TwoThreadsFirstUsingOneSlotBothGetItBoundOnce)
{
    const std::string serial = Plug("15");
    const std::string link = sim->LinkName(serial);
    unsigned long alone = 0;
    {
        Worker w;
        ASSERT_EQ(w.Ask("init"), "0");
        std::vector<CK_SLOT_ID> ids = ListedSlots(w, 1);
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_EQ(Token(w, ids[0]).first, "0");
        EXPECT_EQ(Worker::Words(w.Ask("mech " + std::to_string(ids[0])))[0], "0");
        alone = Talked(w)[link];
        ASSERT_GT(alone, 0u);
    }
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Worker w;
        ASSERT_EQ(w.Ask("init"), "0");
        std::vector<CK_SLOT_ID> ids = ListedSlots(w, 1);
        ASSERT_EQ(ids.size(), 1u);
        const int lagUs = 500 * round;
        std::vector<std::string> r =
            Worker::Words(w.Ask("race " + std::to_string(ids[0]) + " " + std::to_string(lagUs)));
        ASSERT_EQ(r.size(), 5u);
        EXPECT_EQ(r[1], "0") << "token information";
        EXPECT_EQ(r[2], serial);
        EXPECT_EQ(r[3], "0") << "mechanism list";
        EXPECT_GT(std::stoul(r[4]), 0u);
        EXPECT_EQ(Talked(w)[link], alone) << "the token was bound more than once";
    }
}

// A token pulled after it was listed and before any call reached its slot:
// every process stops listing it, answers for its slot as for an empty one,
// and never talks to it; plugged again, it is found and bound at its use.
TEST_F(FirstUse, ATokenPulledBeforeItsFirstUseIsNotTalkedToAndComesBack)
{
    const std::string serial = Plug("15");
    Worker scanner, other;
    std::vector<Worker*> workers = {&scanner, &other};
    CK_SLOT_ID slot = 0;
    for (Worker* w : workers) {
        ASSERT_EQ(w->Ask("init"), "0");
        std::vector<CK_SLOT_ID> ids = ListedSlots(*w, 1);
        ASSERT_EQ(ids.size(), 1u);
        slot = ids[0];
        w->Drain();
    }
    ASSERT_EQ(sim->Ctl({"unplug", serial}), 0);
    for (Worker* w : workers) {
        SCOPED_TRACE("worker " + std::to_string(w->Pid()));
        std::vector<std::string> e = Worker::Words(w->Ask("wait"));
        ASSERT_EQ(e.size(), 2u);
        EXPECT_EQ(e[0], "0");
        EXPECT_EQ(e[1], std::to_string(slot));
        EXPECT_TRUE(ListedSlots(*w, 0).empty()) << "a pulled token still listed";
        EXPECT_EQ(Token(*w, slot).first, "e0");
        std::vector<std::string> s = Worker::Words(w->Ask("slot " + std::to_string(slot)));
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(s[1], "6") << "no token present";
        EXPECT_EQ(Worker::Words(w->Ask("mech " + std::to_string(slot)))[0], "e0");
        EXPECT_TRUE(Talked(*w).empty()) << "a token pulled before its first use was talked to";
    }
    ASSERT_EQ(sim->Ctl({"plug", "--family", "15", "--serial", serial}), 0);
    for (Worker* w : workers) {
        SCOPED_TRACE("worker " + std::to_string(w->Pid()));
        std::vector<CK_SLOT_ID> ids = ListedSlots(*w, 1);
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_EQ(SlotOfSerial(*w, ids, serial), ids[0]);
    }
}

// A program that goes through the tokens: its first token is the only one
// talked to, and the first use of a second one binds every token it has not
// used yet ahead, side by side, each once and with its information (as many
// transfers as one first use of its family sends); then every token answers
// without another transfer.
TEST_F(FirstUse, TheSecondTokenUsedBindsTheRestAheadEachOnce)
{
    // What one first use of each family sends, from processes that use only
    // the first and second token there are (nothing is left to bind ahead).
    std::map<std::string, std::string> familyOf;
    std::map<std::string, unsigned long> single;
    for (const char* family : {"15", "35"}) {
        const std::string serial = Plug(family);
        familyOf[serial] = family;
        Worker ref;
        ASSERT_EQ(ref.Ask("init"), "0");
        for (CK_SLOT_ID id : ListedSlots(ref, familyOf.size()))
            ASSERT_EQ(Token(ref, id).first, "0");
        single[family] = Talked(ref)[sim->LinkName(serial)];
        ASSERT_GT(single[family], 0u);
    }
    for (const char* family : {"15", "35", "15"})
        familyOf[Plug(family)] = family;

    Worker w;
    ASSERT_EQ(w.Ask("init"), "0");
    const std::vector<CK_SLOT_ID> ids = ListedSlots(w, familyOf.size());
    ASSERT_EQ(ids.size(), familyOf.size());
    std::pair<std::string, std::string> first = Token(w, ids[0]);
    ASSERT_EQ(first.first, "0");
    EXPECT_EQ(Talked(w).size(), 1u) << "a second token talked to before its use";
    ASSERT_EQ(Token(w, ids[1]).first, "0");

    // Every token left gets, without a call reaching its slot, what one first
    // use of its family sends (its binding and its information), once.
    auto allAhead = [&] {
        std::map<std::string, unsigned long> talked = Talked(w);
        for (const auto& token : familyOf)
            if (talked[sim->LinkName(token.first)] < single[token.second])
                return false;
        return true;
    };
    ASSERT_TRUE(devsim::PollUntil(allAhead, 20000))
        << "the tokens left were not bound ahead: " << w.Ask("talked");
    const std::map<std::string, unsigned long> bound = Talked(w);
    for (const auto& token : familyOf)
        EXPECT_EQ(bound.at(sim->LinkName(token.first)), single[token.second])
            << "token " << token.first << " of family " << token.second << " bound more than once";

    // Every slot answers for its own token, with nothing more sent.
    std::map<std::string, int> answered;
    for (CK_SLOT_ID id : ids) {
        std::pair<std::string, std::string> t = Token(w, id);
        EXPECT_EQ(t.first, "0");
        ++answered[t.second];
    }
    for (const auto& token : familyOf)
        EXPECT_EQ(answered[token.first], 1) << token.first;
    EXPECT_EQ(Talked(w), bound) << "a token bound ahead was asked again at its use";
}

// A program that ends, or forks, while its tokens are being bound ahead: the
// exit waits for the binders and ends cleanly, and a child forked meanwhile
// binds its tokens for itself.
TEST_F(FirstUse, AProgramEndsOrForksCleanlyWhileTokensAreBoundAhead)
{
    std::vector<std::string> serials;
    for (const char* family : {"15", "35", "15", "35", "15"})
        serials.push_back(Plug(family));
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Worker w;
        ASSERT_EQ(w.Ask("init"), "0");
        const std::vector<CK_SLOT_ID> ids = ListedSlots(w, serials.size());
        ASSERT_EQ(ids.size(), serials.size());
        ASSERT_EQ(Token(w, ids[0]).first, "0");
        ASSERT_EQ(Token(w, ids[1]).first, "0");
#if !defined(__SANITIZE_THREAD__)
        if (round % 2 == 1) {
            // The thread checker stops a child that starts threads after
            // forking a threaded process.
            std::vector<std::string> r =
                Worker::Words(w.Ask("forkuse " + std::to_string(ids[serials.size() - 1])));
            ASSERT_EQ(r.size(), 5u) << "the child said nothing";
            EXPECT_EQ(r[1], "0") << "the child's C_Initialize";
            EXPECT_EQ(r[2], "0") << "the child's token information";
            EXPECT_EQ(r[4], "0") << "the child's exit status";
        }
#endif
        if (round >= 2) {
            EXPECT_EQ(w.Ask("fin"), "0");
        }
        w.Send("quit");
        EXPECT_EQ(w.Join(20000), 0) << "the program did not end cleanly";
    }
    // The tokens are whole for the next program.
    Worker after;
    ASSERT_EQ(after.Ask("init"), "0");
    std::vector<CK_SLOT_ID> ids = ListedSlots(after, serials.size());
    ASSERT_EQ(ids.size(), serials.size());
    for (CK_SLOT_ID id : ids)
        EXPECT_EQ(Token(after, id).first, "0");
}

// A child forked after the parent initialised, before any call reached a
// slot: the child's own library binds the token at the child's first use,
// and the parent's slot is still left for the parent's.
TEST_F(FirstUse, AChildForkedBeforeTheFirstUseBindsForItself)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "the thread checker stops a child that starts threads after forking a threaded process";
#endif
    const std::string serial = Plug("35");
    Worker w;
    ASSERT_EQ(w.Ask("init"), "0");
    std::vector<CK_SLOT_ID> ids = ListedSlots(w, 1);
    ASSERT_EQ(ids.size(), 1u);
    for (int child = 0; child < 2; ++child) {
        std::vector<std::string> r = Worker::Words(w.Ask("forkuse " + std::to_string(ids[0])));
        ASSERT_EQ(r.size(), 5u) << "the child said nothing";
        EXPECT_EQ(r[1], "0") << "the child's C_Initialize";
        EXPECT_EQ(r[2], "0") << "the child's token information";
        EXPECT_EQ(r[3], serial);
        EXPECT_EQ(r[4], "0") << "the child's exit status";
    }
    EXPECT_TRUE(Talked(w).empty()) << "the parent talked to the token through its children";
    EXPECT_EQ(Token(w, ids[0]), std::make_pair(std::string("0"), serial));
}

}  // namespace

// A first use whose binding is cut at any one of its exchanges (the command
// refused): the call that bound is answered with an error or with the
// token's information, never with another token's, and the process's next
// call binds again and answers what a fresh process reads.
TEST_F(FirstUse, ABindingCutAtAnExchangeIsMadeAgainAtTheNextUse)
{
    for (const char* family : {"15", "35"}) {
        SCOPED_TRACE(std::string("family ") + family);
        const std::string serial = Plug(family);
        Worker fresh;
        ASSERT_EQ(fresh.Ask("init"), "0");
        std::vector<CK_SLOT_ID> ids = ListedSlots(fresh, 1);
        ASSERT_EQ(ids.size(), 1u);
        const std::string truth = fresh.Ask("token " + std::to_string(ids[0]));
        ASSERT_EQ(Token(fresh, ids[0]), std::make_pair(std::string("0"), serial));
        int cut = 0;
        for (int skip = 0; skip < 14; ++skip) {
            SCOPED_TRACE("the binding's command " + std::to_string(skip) + " refused");
            Worker w;
            ASSERT_EQ(w.Ask("init"), "0");
            ASSERT_EQ(ListedSlots(w, 1), ids);
            ASSERT_EQ(sim->Ctl({"fault", serial, "bad-status", "--count", "1", "--skip",
                                std::to_string(skip)}),
                      0);
            const std::string first = w.Ask("token " + std::to_string(ids[0]));
            if (first != truth) {
                ++cut;
                // A present token whose exchange failed is a device error,
                // never an absent token.
                EXPECT_EQ(Worker::Words(first)[0], Hex(CKR_DEVICE_ERROR)) << first;
            }
            EXPECT_EQ(w.Ask("token " + std::to_string(ids[0])), truth);
            EXPECT_EQ(fresh.Ask("token " + std::to_string(ids[0])), truth);
        }
        EXPECT_GT(cut, 0) << "no binding was cut";
        ASSERT_EQ(sim->Ctl({"unplug", serial}), 0);
        ListedSlots(fresh, 0);
    }
}
