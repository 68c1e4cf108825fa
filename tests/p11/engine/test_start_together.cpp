// Applications that start at the same moment while tokens are plugged: each
// must find every token as a present slot when its C_Initialize returns, and
// open a session on it at once. The processes wait on one pipe and are let go
// together, round after round, so that the first bus scan, the binding of
// the slots and the shared slot table meet in every order.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine_worker.h"
#include "p11_imp.h"

namespace {

// What one process saw; written whole into the results pipe (well below
// PIPE_BUF, so that the records of several processes never interleave).
struct Outcome {
    pid_t pid;
    CK_RV init;
    CK_RV list;
    CK_ULONG count;         // slots with a token right after C_Initialize
    CK_ULONG serialsFound;  // of the plugged tokens, how many the slots hold
    CK_RV open;             // the first failing C_OpenSession, or CKR_OK
    CK_RV tokenInfo;        // the first failing C_GetTokenInfo, or CKR_OK
    CK_RV finalize;
};

std::string Serial(const CK_TOKEN_INFO& info)
{
    std::string s(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// The body of one process once it has been let go.
Outcome RunApplication(const std::vector<std::string>& serials)
{
    Outcome o;
    memset(&o, 0, sizeof o);
    o.pid = getpid();
    o.init = _C_Initialize(nullptr);
    CK_SLOT_ID slots[16];
    o.count = 16;
    o.list = _C_GetSlotList(CK_TRUE, slots, &o.count);
    if (o.list != CKR_OK)
        o.count = 0;
    std::set<std::string> found;
    for (CK_ULONG i = 0; i < o.count; ++i) {
        CK_SESSION_HANDLE session = 0;
        CK_RV rv = _C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        if (rv != CKR_OK && o.open == CKR_OK)
            o.open = rv;
        CK_TOKEN_INFO info;
        memset(&info, 0, sizeof info);
        rv = _C_GetTokenInfo(slots[i], &info);
        if (rv != CKR_OK && o.tokenInfo == CKR_OK)
            o.tokenInfo = rv;
        if (rv == CKR_OK &&
            std::find(serials.begin(), serials.end(), Serial(info)) != serials.end())
            found.insert(Serial(info));
        if (session)
            _C_CloseSession(session);
    }
    o.serialsFound = found.size();
    o.finalize = _C_Finalize(nullptr);
    return o;
}

class StartTogether : public enginetest::SimTest {
protected:
    // Starts n processes that block on one pipe until all of them are ready,
    // lets them go at once and gathers what each saw. Each ends as an
    // application does (exit, so the environment is torn down).
    std::vector<Outcome> Round(int n, const std::vector<std::string>& serials)
    {
        int release[2], ready[2], results[2];
        EXPECT_EQ(pipe(release), 0);
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(results), 0);
        std::vector<pid_t> pids;
        for (int i = 0; i < n; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                alarm(60);
                close(release[1]);
                close(ready[0]);
                close(results[0]);
                (void)!write(ready[1], "r", 1);
                char c;
                // The write end closes in the parent: every process wakes at once.
                (void)!read(release[0], &c, 1);
                Outcome o = RunApplication(serials);
                (void)!write(results[1], &o, sizeof o);
                exit(0);
            }
            if (pid > 0)
                pids.push_back(pid);
        }
        close(release[0]);
        close(ready[1]);
        close(results[1]);
        int readyCount = 0;
        char c;
        while (readyCount < static_cast<int>(pids.size()) && read(ready[0], &c, 1) == 1)
            ++readyCount;
        close(release[1]);

        std::vector<Outcome> outcomes;
        for (;;) {
            struct pollfd p = {results[0], POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0)
                break;
            Outcome o;
            if (read(results[0], &o, sizeof o) != static_cast<ssize_t>(sizeof o))
                break;
            outcomes.push_back(o);
        }
        close(ready[0]);
        close(results[0]);
        for (pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "process " << pid << " did not end normally (status " << status << ")";
        }
        EXPECT_EQ(outcomes.size(), pids.size()) << "every process reports";
        return outcomes;
    }

    // Rounds of n processes; every process of every round must see every
    // token and open a session on each.
    void Rounds(int n, int rounds, const std::vector<std::string>& serials)
    {
        int failedRounds = 0;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round + 1) + " of " + std::to_string(n) +
                         " processes");
            int missed = 0;
            for (const Outcome& o : Round(n, serials)) {
                const bool ok = o.init == CKR_OK && o.list == CKR_OK && o.count == serials.size() &&
                                o.serialsFound == serials.size() && o.open == CKR_OK &&
                                o.tokenInfo == CKR_OK && o.finalize == CKR_OK;
                EXPECT_TRUE(ok) << "process " << o.pid << ": C_Initialize 0x" << std::hex << o.init
                                << ", C_GetSlotList 0x" << o.list << std::dec << " with " << o.count
                                << " of " << serials.size() << " tokens, " << o.serialsFound
                                << " serials found, C_OpenSession 0x" << std::hex << o.open
                                << ", C_GetTokenInfo 0x" << o.tokenInfo << ", C_Finalize 0x"
                                << o.finalize;
                missed += ok ? 0 : 1;
            }
            failedRounds += missed ? 1 : 0;
        }
        EXPECT_EQ(failedRounds, 0) << "rounds in which a process missed a token";
    }

    std::vector<std::string> PlugTokens(const std::vector<std::string>& families)
    {
        std::vector<std::string> serials;
        for (const std::string& f : families) {
            serials.push_back(Plug(f));
            EXPECT_FALSE(serials.back().empty());
        }
        return serials;
    }
};

TEST_F(StartTogether, EightProcessesFindTheTokenEveryRound) { Rounds(8, 20, PlugTokens({"15"})); }

TEST_F(StartTogether, SixteenProcessesFindTheTokenEveryRound)
{
    Rounds(16, 20, PlugTokens({"15"}));
}

// Tokens of both families, each a slot of its own that every process binds.
TEST_F(StartTogether, EightProcessesFindTokensOfBothFamiliesEveryRound)
{
    Rounds(8, 10, PlugTokens({"15", "35"}));
}

}  // namespace
