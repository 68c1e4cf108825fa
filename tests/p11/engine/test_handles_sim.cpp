// Object handles belong to the application: once its object is gone, a
// handle reaches nothing, whatever other processes, a replug of the token or
// ids coming round again do. Two worker processes play two applications.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine_worker.h"
#include "object_commands.h"

using enginetest::Hex;
using enginetest::Tmpl;
using enginetest::Worker;

namespace {

using enginetest::HandleCommands;

// Two worker processes play two applications on one simulated token. Each attaches to the token, A
// makes an object and B destroys it through a handle of its own. Then the token hands the same id
// out again, either after a replug or after the store's id mark is set back, and B makes a new
// object with it. A's old handle must answer CKR_OBJECT_HANDLE_INVALID to every call, while
// handles found afresh and those of objects that still live keep working. Sessions do not outlive
// a replug, so Attach is run again after each Replug.
class Handles : public enginetest::SimTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        // Installed before the base SetUp runs. The workers made in each test are then asked the
        // handle commands, such as data, find, destroy, label, setlabel, pair, signinit and
        // nextid.
        enginetest::ExtraWorkerCommands() = HandleCommands;
        enginetest::SimTest::SetUp();
    }

    static std::vector<std::string> W(const std::string& line) { return Worker::Words(line); }

    // The worker's slot of the token and a logged-in read/write session there.
    void Attach(Worker& w, const std::string& serial, std::string* slot, std::string* session)
    {
        // The answer is the return value and the slot, and "0" is CKR_OK. It gets a longer wait
        // than the other asks, since the token may not be listed yet.
        std::vector<std::string> s = W(w.Ask("slotof " + serial, 40000));
        ASSERT_EQ(s.size(), 2u);
        ASSERT_EQ(s[0], "0") << "no slot for " << serial;
        *slot = s[1];
        // The answer is the return value and the new session's handle.
        std::vector<std::string> o = W(w.Ask("open " + *slot));
        ASSERT_EQ(o.size(), 2u);
        ASSERT_EQ(o[0], "0");
        *session = o[1];
    }

    // Pulls the token and puts it back; every worker sees it go first.
    void Replug(const std::string& serial, std::vector<Worker*> workers)
    {
        ASSERT_EQ(sim->Ctl({"unplug", serial}), 0);
        for (Worker* w : workers) {
            bool gone = false;
            // Polls each worker for up to 1500 × 20 ms, which is 30 s, until listing slots with a
            // token answers "0" alone. Each worker has then seen the token go before it comes
            // back.
            for (int i = 0; i < 1500 && !gone; ++i) {
                gone = W(w->Ask("list 1")) == std::vector<std::string>{"0"};
                if (!gone)
                    usleep(20000);
            }
            ASSERT_TRUE(gone) << "a worker still lists the pulled token";
        }
        ASSERT_EQ(sim->Ctl({"plug", "--family", GetParam(), "--serial", serial}), 0);
    }

    static CK_OBJECT_HANDLE Id(const std::string& handle)
    {
        // Only the low 32 bits are kept, so two handles can be compared by the token's id while
        // the full handles differ. For example, "4294967301" & 0xFFFFFFFF gives 5.
        return std::stoul(handle) & 0xFFFFFFFF;
    }
};

const char kInvalid[] = "82";  // CKR_OBJECT_HANDLE_INVALID

TEST_P(Handles, AHandleOfADestroyedObjectReachesNothingAfterAReplug)
{
    const std::string serial = Plug(GetParam());
    Worker a, b;
    ASSERT_EQ(a.Ask("init"), "0");
    ASSERT_EQ(b.Ask("init"), "0");
    std::string slotA, sA, slotB, sB;
    ASSERT_NO_FATAL_FAILURE(Attach(a, serial, &slotA, &sA));
    ASSERT_NO_FATAL_FAILURE(Attach(b, serial, &slotB, &sB));

    std::vector<std::string> made = W(a.Ask("data " + sA + " first"));
    ASSERT_EQ(made.size(), 2u);
    ASSERT_EQ(made[0], "0");
    // This is A's handle. B reaches the same object by its own handle and destroys it, so from
    // here on A's handle names a destroyed object.
    const std::string old = made[1];
    std::vector<std::string> seen = W(b.Ask("find " + sB + " first"));
    ASSERT_EQ(seen.size(), 2u) << "B sees A's object";
    ASSERT_EQ(b.Ask("destroy " + sB + " " + seen[1]), "0");

    ASSERT_NO_FATAL_FAILURE(Replug(serial, {&a, &b}));
    ASSERT_NO_FATAL_FAILURE(Attach(b, serial, &slotB, &sB));
    made = W(b.Ask("data " + sB + " second"));
    ASSERT_EQ(made.size(), 2u);
    ASSERT_EQ(made[0], "0");
    // Reuse of the id is the precondition of what follows. Without it the old handle would prove
    // nothing, so this is an ASSERT and not an EXPECT.
    ASSERT_EQ(Id(made[1]), Id(old)) << "the token gave the id again";

    ASSERT_NO_FATAL_FAILURE(Attach(a, serial, &slotA, &sA));
    // A label answer is the return value, a space and the label. A refused call therefore gives
    // "82 " with nothing after the space.
    EXPECT_EQ(a.Ask("label " + sA + " " + old), std::string(kInvalid) + " ");
    EXPECT_EQ(a.Ask("setlabel " + sA + " " + old + " taken"), kInvalid);
    EXPECT_EQ(a.Ask("destroy " + sA + " " + old), kInvalid);
    // B's object is untouched, and A reaches it by a handle of its own.
    EXPECT_EQ(b.Ask("label " + sB + " " + made[1]), "0 second");
    seen = W(a.Ask("find " + sA + " second"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1], old);
    EXPECT_EQ(a.Ask("label " + sA + " " + seen[1]), "0 second");
}

TEST_P(Handles, AHandleOfADestroyedKeyNeitherSignsNorDeletesTheNextPair)
{
    const std::string serial = Plug(GetParam());
    Worker a, b;
    ASSERT_EQ(a.Ask("init"), "0");
    ASSERT_EQ(b.Ask("init"), "0");
    std::string slotA, sA, slotB, sB;
    ASSERT_NO_FATAL_FAILURE(Attach(a, serial, &slotA, &sA));
    ASSERT_NO_FATAL_FAILURE(Attach(b, serial, &slotB, &sB));

    std::vector<std::string> pairA = W(a.Ask("pair " + sA + " keyA", 60000));
    ASSERT_EQ(pairA.size(), 3u);
    ASSERT_EQ(pairA[0], "0");
    // A's signing operation is started with the private key before B destroys both keys.
    ASSERT_EQ(a.Ask("signinit " + sA + " " + pairA[2]), "0");
    std::vector<std::string> seen = W(b.Ask("find " + sB + " keyA"));
    ASSERT_EQ(seen.size(), 3u) << "B sees both keys";
    ASSERT_EQ(b.Ask("destroy " + sB + " " + seen[1]), "0");
    ASSERT_EQ(b.Ask("destroy " + sB + " " + seen[2]), "0");

    ASSERT_NO_FATAL_FAILURE(Replug(serial, {&a, &b}));
    ASSERT_NO_FATAL_FAILURE(Attach(b, serial, &slotB, &sB));
    std::vector<std::string> pairB = W(b.Ask("pair " + sB + " keyB", 60000));
    ASSERT_EQ(pairB.size(), 3u);
    ASSERT_EQ(pairB[0], "0");
    // The sums are compared, so the pair counts as reused even if the token gives the two ids in
    // the other order.
    ASSERT_EQ(Id(pairB[1]) + Id(pairB[2]), Id(pairA[1]) + Id(pairA[2]))
        << "the token gave the ids again";

    ASSERT_NO_FATAL_FAILURE(Attach(a, serial, &slotA, &sA));
    for (const std::string& key : {pairA[1], pairA[2]}) {
        const std::string rv = a.Ask("signinit " + sA + " " + key);
        // Either refusal is accepted here. Destroying the key must still answer
        // CKR_OBJECT_HANDLE_INVALID.
        EXPECT_TRUE(rv == kInvalid || rv == "60") << rv;  // CKR_KEY_HANDLE_INVALID
        EXPECT_EQ(a.Ask("destroy " + sA + " " + key), kInvalid);
    }
    EXPECT_EQ(b.Ask("signinit " + sB + " " + pairB[2]), "0");
    EXPECT_EQ(b.Ask("label " + sB + " " + pairB[1]), "0 keyB");
    EXPECT_EQ(b.Ask("label " + sB + " " + pairB[2]), "0 keyB");
}

// Without a replug: the store hands out the destroyed object's id again once
// the ids have gone round their range (the worker sets the store's mark to it).
TEST_P(Handles, AHandleOfADestroyedObjectReachesNothingOnceTheIdsWentRound)
{
    const std::string serial = Plug(GetParam());
    Worker a, b;
    ASSERT_EQ(a.Ask("init"), "0");
    ASSERT_EQ(b.Ask("init"), "0");
    std::string slotA, sA, slotB, sB;
    ASSERT_NO_FATAL_FAILURE(Attach(a, serial, &slotA, &sA));
    ASSERT_NO_FATAL_FAILURE(Attach(b, serial, &slotB, &sB));

    // This object lives through the whole test; the last check shows that its handle still works
    // once another id has come round.
    std::vector<std::string> kept = W(a.Ask("data " + sA + " kept"));
    ASSERT_EQ(kept.size(), 2u);
    ASSERT_EQ(kept[0], "0");
    std::vector<std::string> made = W(a.Ask("data " + sA + " first"));
    ASSERT_EQ(made.size(), 2u);
    ASSERT_EQ(made[0], "0");
    const std::string old = made[1];
    ASSERT_EQ(a.Ask("label " + sA + " " + old), "0 first");
    std::vector<std::string> seen = W(b.Ask("find " + sB + " first"));
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(b.Ask("destroy " + sB + " " + seen[1]), "0");
    // Sets slot B's store mark to the destroyed object's id, so the next object B makes takes that
    // id without a replug.
    ASSERT_EQ(b.Ask("nextid " + slotB + " " + std::to_string(Id(old))), "0");
    made = W(b.Ask("data " + sB + " second"));
    ASSERT_EQ(made.size(), 2u);
    ASSERT_EQ(made[0], "0");
    ASSERT_EQ(Id(made[1]), Id(old)) << "the id came round again";

    EXPECT_EQ(a.Ask("label " + sA + " " + old), std::string(kInvalid) + " ");
    EXPECT_EQ(a.Ask("setlabel " + sA + " " + old + " taken"), kInvalid);
    EXPECT_EQ(a.Ask("destroy " + sA + " " + old), kInvalid);
    EXPECT_EQ(b.Ask("label " + sB + " " + made[1]), "0 second");
    seen = W(a.Ask("find " + sA + " second"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1], old) << "the new object has a handle of its own";
    EXPECT_EQ(a.Ask("label " + sA + " " + seen[1]), "0 second");
    // A handle of an object that lives on keeps working.
    EXPECT_EQ(a.Ask("label " + sA + " " + kept[1]), "0 kept");
}

// GetParam is the family that both Plug and Replug use.
INSTANTIATE_TEST_SUITE_P(Families, Handles, ::testing::Values("15", "35"));

}  // namespace
