// Slot lists while tokens are pulled and put back in quick succession: every
// list any process gets shows each token at most once, and a token put back
// is listed, exactly once, by every process within a stated time.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine_worker.h"

using enginetest::Hex;
using enginetest::Worker;

namespace {

// How long after its plug a token may be missing from a process's list.
const auto kListedWithin = std::chrono::seconds(10);

// serials: the serial numbers of the slots of one list with a token, read
// twice so that a slot rebound between the list and its token information
// does not pass for a doubled token: "0 serial..." or "unstable".
// The serial numbers of one list's slots with a token, read twice so that a
// slot rebound between the list and its token information does not pass for
// a doubled token; false when the two reads differ.
bool ReadSerials(std::vector<std::string>* serials)
{
    auto read = [](std::vector<std::string>* out) {
        CK_SLOT_ID ids[32];
        CK_ULONG count = 32;
        if (_C_GetSlotList(CK_TRUE, ids, &count) != CKR_OK)
            return false;
        out->clear();
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info;
            if (_C_GetTokenInfo(ids[i], &info) == CKR_OK)
                out->push_back(enginetest::Field(info.serialNumber, 16));
            else
                out->push_back("-");
        }
        return true;
    };
    std::vector<std::string> again;
    return read(serials) && read(&again) && *serials == again;
}

bool HasDouble(const std::vector<std::string>& serials)
{
    std::map<std::string, int> count;
    for (const std::string& s : serials)
        if (s != "-" && ++count[s] > 1)
            return true;
    return false;
}

// open ID: C_OpenSession on the slot: rv.
// watch MS: lists taken one after the other for MS milliseconds: "0 lists
// doubled", doubled counting the lists that showed a token twice.
bool StormCommands(const std::string& cmd, std::istringstream& words, std::string& answer)
{
    if (cmd == "watch") {
        long ms = 0;
        words >> ms;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int lists = 0, doubled = 0;
        while (std::chrono::steady_clock::now() < end) {
            std::vector<std::string> serials;
            if (!ReadSerials(&serials))
                continue;
            ++lists;
            if (HasDouble(serials))
                ++doubled;
        }
        answer = "0 " + std::to_string(lists) + " " + std::to_string(doubled);
        return true;
    }
    if (cmd == "open") {
        CK_SLOT_ID id = 0;
        words >> id;
        CK_SESSION_HANDLE h = 0;
        answer = Hex(_C_OpenSession(id, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
        return true;
    }
    if (cmd != "serials")
        return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::vector<std::string> serials;
        if (ReadSerials(&serials)) {
            answer = "0";
            for (const std::string& s : serials)
                answer += " " + s;
            return true;
        }
    }
    answer = "unstable";
    return true;
}

class SlotStorm : public enginetest::SimTest {
protected:
    void SetUp() override
    {
        enginetest::ExtraWorkerCommands() = StormCommands;
        enginetest::SimTest::SetUp();
    }

    // A list of the worker; a serial listed twice fails the test at once.
    std::map<std::string, int> Listed(Worker& w, bool* stable)
    {
        std::vector<std::string> words = Worker::Words(w.Ask("serials", 30000));
        std::map<std::string, int> count;
        *stable = !words.empty() && words[0] == "0";
        for (size_t i = 1; *stable && i < words.size(); ++i)
            if (words[i] != "-")
                ++count[words[i]];
        for (const auto& c : count)
            EXPECT_EQ(c.second, 1) << "token " << c.first << " listed twice by worker " << w.Pid();
        return count;
    }

    // Asks every worker until each lists exactly the given tokens (each once);
    // false when one does not within kListedWithin.
    bool AllList(std::vector<Worker*>& workers, const std::vector<std::string>& serials)
    {
        const auto deadline = std::chrono::steady_clock::now() + kListedWithin;
        for (Worker* w : workers) {
            for (;;) {
                bool stable = false;
                std::map<std::string, int> listed = Listed(*w, &stable);
                bool all = stable && listed.size() == serials.size();
                for (const std::string& s : serials)
                    all = all && listed.count(s) == 1;
                if (all)
                    break;
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                usleep(20000);
            }
        }
        return true;
    }
};

TEST_F(SlotStorm, EveryListShowsEachTokenOnceAndAReplugWithinTheBound)
{
    const std::vector<std::string> families = {"15", "35", "15"};
    std::vector<std::string> serials;
    for (const std::string& f : families)
        serials.push_back(Plug(f));
    Worker w1, w2, w3;
    std::vector<Worker*> workers = {&w1, &w2, &w3};
    for (Worker* w : workers)
        ASSERT_EQ(w->Ask("init"), "0");
    ASSERT_TRUE(AllList(workers, serials)) << "the tokens plugged at the start";

    // The workers take lists while the tokens are pulled and put back, each
    // at once, as fast as the simulator takes it, for a few seconds.
    const int watchMs = 6000;
    for (Worker* w : workers)
        w->Send("watch " + std::to_string(watchMs));
    std::mt19937 rng(11);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(watchMs - 500);
    int replugs = 0;
    while (std::chrono::steady_clock::now() < end) {
        const size_t i = rng() % serials.size();
        ASSERT_EQ(sim->Ctl({"unplug", serials[i]}), 0);
        ASSERT_EQ(sim->Ctl({"plug", "--family", families[i], "--serial", serials[i]}), 0);
        ++replugs;
        usleep(1000 * (rng() % 300));
    }
    for (Worker* w : workers) {
        std::vector<std::string> r = Worker::Words(w->Read(watchMs + 30000));
        ASSERT_EQ(r.size(), 3u);
        EXPECT_GT(std::stoi(r[1]), 0) << "worker " << w->Pid() << " took no list";
        EXPECT_EQ(r[2], "0") << "lists of worker " << w->Pid() << " showing a token twice, of "
                             << r[1] << ", " << replugs << " replugs";
    }
    ASSERT_TRUE(AllList(workers, serials)) << "a token put back is not listed by every process";
    // A process started now builds the same list from the shared table.
    Worker fresh;
    ASSERT_EQ(fresh.Ask("init"), "0");
    std::vector<Worker*> one = {&fresh};
    EXPECT_TRUE(AllList(one, serials));
}

// Only ten slots have an area in the shared segment: a token in another is
// listed, and every question about it answers CKR_TOKEN_NOT_RECOGNIZED.
TEST_F(SlotStorm, ATokenBeyondTheTenSlotAreasIsNotRecognisedEverywhere)
{
    std::vector<std::string> serials;
    for (int i = 0; i < 11; ++i)
        serials.push_back(Plug("15"));
    Worker w;
    ASSERT_EQ(w.Ask("init"), "0");
    std::vector<CK_SLOT_ID> ids;
    for (int i = 0; i < 1500 && ids.size() < 11; ++i) {
        ids = w.List(true);
        if (ids.size() < 11)
            usleep(20000);
    }
    ASSERT_EQ(ids.size(), 11u);
    int beyond = 0;
    for (CK_SLOT_ID id : ids) {
        SCOPED_TRACE("slot " + std::to_string(id));
        const std::string token = Worker::Words(w.Ask("token " + std::to_string(id)))[0];
        const std::string open = w.Ask("open " + std::to_string(id));
        if (id > 10) {
            ++beyond;
            EXPECT_EQ(token, "e1");
            EXPECT_EQ(open, "e1");
        } else {
            EXPECT_EQ(token, "0");
            EXPECT_EQ(open, "0");
        }
    }
    EXPECT_EQ(beyond, 1);
}

}  // namespace
