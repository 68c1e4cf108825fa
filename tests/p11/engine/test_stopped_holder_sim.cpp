// A process of the same user that holds one of the user's System V semaphore
// sets and is stopped (SIGSTOP: a program in a debugger, a hung one) never
// keeps a new process waiting without end: with the holder stopped all along,
// a new process's start and first calls on the token each answer, whatever
// they answer. One set at a time, every set the library made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine_sim_session.h"
#include "ipc_test_support.h"
#include "process_mutex.h"
#include "zr_skf_functions.h"

static const pid_t kTestProgramPid = getpid();
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off()
{
    return getpid() != kTestProgramPid;
}

namespace {

// Each call ends within the one bound of a wait; this only tells an end from
// a wait without one.
const int kWorkerLimitMs = 240000;

// The ids of every semaphore set of the (private) IPC namespace.
std::vector<int> SemaphoreSets()
{
    std::vector<int> ids;
    struct seminfo info;
    const int last = semctl(0, 0, SEM_INFO, reinterpret_cast<struct semid_ds*>(&info));
    for (int i = 0; i <= last; ++i) {
        struct semid_ds ds;
        const int id = semctl(i, 0, SEM_STAT, &ds);
        if (id >= 0)
            ids.push_back(id);
    }
    return ids;
}

// A process that takes the sets (*ok: 1 when it could take them all) and
// stops, kept stopped until it is killed; -1, the failure told, when it did
// not stop.
pid_t StoppedHolderOf(const std::vector<int>& ids, char* ok)
{
    ipc_test::Signal taken;
    const pid_t holder = fork();
    if (holder == 0) {
        // A process group left without a parent outside it has its stopped
        // members sent SIGHUP and SIGCONT: the holder outlives both and
        // keeps the set until it is killed.
        signal(SIGHUP, SIG_IGN);
        bool all = true;
        for (int id : ids) {
            struct sembuf take = {0, 1, SEM_UNDO};
            all = semop(id, &take, 1) == 0 && all;
        }
        taken.Raise(static_cast<char>(all));
        raise(SIGSTOP);
        for (;;)
            pause();
    }
    int status = 0;
    if (holder > 0 && taken.Await(30000, ok) && waitpid(holder, &status, WUNTRACED) == holder &&
        WIFSTOPPED(status))
        return holder;
    ADD_FAILURE() << "the holder did not take its sets and stop";
    if (holder > 0) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    return -1;
}

// A new process's start and its first calls on the token.
[[noreturn]] void NewProcessCalls()
{
    if (_C_Initialize(nullptr) == CKR_OK) {
        CK_SLOT_ID ids[16];
        CK_ULONG n = 16;
        if (_C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK && n > 0) {
            CK_TOKEN_INFO info;
            _C_GetTokenInfo(ids[0], &info);
            CK_SESSION_HANDLE h = 0;
            if (_C_OpenSession(ids[0], CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK) {
                CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
                CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
                if (_C_FindObjectsInit(h, t, 1) == CKR_OK) {
                    CK_OBJECT_HANDLE found[4];
                    _C_FindObjects(h, found, 4, &n);
                    _C_FindObjectsFinal(h);
                }
                _C_CloseSession(h);
            }
        }
        _C_Finalize(nullptr);
    }
    _exit(0);
}

class StoppedHolder : public enginetest::SimSessionTest {
protected:
    // Every set a process of the user makes: the start, the slot and its
    // store, made by this program's use of the token.
    void LibrarySets(std::vector<int>* sets)
    {
        CK_TOKEN_INFO info;
        ASSERT_EQ(_C_GetTokenInfo(slot, &info), CKR_OK);
        ASSERT_EQ(_C_CloseAllSessions(slot), CKR_OK);
        *sets = SemaphoreSets();
        ASSERT_GE(sets->size(), 8u) << "the library's sets were not made";
    }
};

TEST_P(StoppedHolder, NewProcessesAnswerWhileAStoppedProcessHoldsAnySet)
{
#if defined(__SANITIZE_THREAD__)
    // The thread checker cannot follow a child that starts threads after a
    // fork of a threaded parent.
    GTEST_SKIP() << "the thread checker cannot follow the child; the other builds run it";
#endif
    std::vector<int> sets;
    ASSERT_NO_FATAL_FAILURE(LibrarySets(&sets));
    for (int id : sets) {
        SCOPED_TRACE("set " + std::to_string(id));
        char ok = 0;
        const pid_t holder = StoppedHolderOf({id}, &ok);
        ASSERT_GT(holder, 0);
        if (ok != 1) {  // gone meanwhile (a lock the last user closed)
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
            continue;
        }
        const pid_t worker = fork();
        if (worker == 0)
            NewProcessCalls();
        ASSERT_GT(worker, 0);
        EXPECT_EQ(ipc_test::WaitWithin(worker, kWorkerLimitMs), 0)
            << "a new process waits without end for the stopped holder of the set";
        int status = 0;
        EXPECT_EQ(waitpid(holder, &status, WNOHANG), 0) << "the holder did not keep the set";
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
}

// How long a call took, in bounds of a wait for another process, for the
// checks below: a call waits one bound at most (answered before a bound and
// a half, a generous margin), and a call that has nothing to wait for
// answers before half a bound.
double BoundsOf(const std::function<void()>& call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    return static_cast<double>(ms) / CProcessMutex::kWaitBoundMs;
}

// A child's verdict as its exit code: 0 when every call answered as it
// should within its limit, else 10 + the first late call's number, or 40 +
// the first wrong answer's.
int Verdict(const std::vector<std::pair<double, double>>& bounds, const std::vector<bool>& right)
{
    for (size_t i = 0; i < bounds.size(); ++i)
        if (bounds[i].first >= bounds[i].second)
            return static_cast<int>(10 + i);
    for (size_t i = 0; i < right.size(); ++i)
        if (!right[i])
            return static_cast<int>(40 + i);
    return 0;
}

// A new program's start and first calls through the exports: each within one
// bound; a start that is refused leaves every later call to answer
// CKR_CRYPTOKI_NOT_INITIALIZED at once, and a refusal for a held lock is a
// busy device's (never CKR_GENERAL_ERROR).
int NewProgramCallsTimed()
{
    std::vector<std::pair<double, double>> bounds;
    std::vector<bool> right;
    CK_RV rv = CKR_OK;
    bounds.push_back({BoundsOf([&] { rv = C_Initialize(nullptr); }), 1.5});
    right.push_back(rv == CKR_OK || rv == CKR_DEVICE_ERROR);
    CK_SLOT_ID ids[16];
    CK_ULONG n = 16;
    CK_INFO info;
    CK_TOKEN_INFO tokenInfo;
    if (rv != CKR_OK) {
        const std::function<CK_RV()> later[] = {
            [&] { return C_GetInfo(&info); },
            [&] { return C_GetSlotList(CK_TRUE, ids, &n); },
            [&] { return C_GetTokenInfo(0, &tokenInfo); },
        };
        for (const auto& call : later) {
            CK_RV got = CKR_OK;
            bounds.push_back({BoundsOf([&] { got = call(); }), 0.5});
            right.push_back(got == CKR_CRYPTOKI_NOT_INITIALIZED);
        }
        return Verdict(bounds, right);
    }
    CK_RV listed = CKR_OK;
    bounds.push_back({BoundsOf([&] { listed = C_GetSlotList(CK_TRUE, ids, &n); }), 1.5});
    if (listed == CKR_OK && n > 0) {
        bounds.push_back({BoundsOf([&] { C_GetTokenInfo(ids[0], &tokenInfo); }), 1.5});
        CK_SESSION_HANDLE h = 0;
        CK_RV opened = CKR_OK;
        bounds.push_back({BoundsOf([&] {
                              opened = C_OpenSession(ids[0], CKF_SERIAL_SESSION, nullptr, nullptr,
                                                     &h);
                          }),
                          1.5});
        if (opened == CKR_OK) {
            CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
            bounds.push_back({BoundsOf([&] { C_FindObjectsInit(h, t, 1); }), 1.5});
            CK_OBJECT_HANDLE found[4];
            bounds.push_back({BoundsOf([&] { C_FindObjects(h, found, 4, &n); }), 1.5});
            bounds.push_back({BoundsOf([&] { C_FindObjectsFinal(h); }), 1.5});
            bounds.push_back({BoundsOf([&] { C_CloseSession(h); }), 1.5});
        }
    }
    bounds.push_back({BoundsOf([&] { C_Finalize(nullptr); }), 1.5});
    return Verdict(bounds, right);
}

// A new program whose first call is SKF_EnumDev: one bound at most, and a
// start held up past it is a busy device's answer.
int NewSkfProgramTimed()
{
    std::vector<char> names(4096);
    ULONG size = static_cast<ULONG>(names.size());
    ULONG rv = SAR_OK;
    const double took = BoundsOf([&] { rv = SKF_EnumDev(TRUE, names.data(), &size); });
    return Verdict({{took, 1.5}}, {rv != SAR_NOTINITIALIZEERR});
}

// An SKF program's container "held" (made when the user is logged in).
struct HeldContainer {
    HAPPLICATION app = nullptr;
    HCONTAINER container = nullptr;
};

bool OpenHeldContainer(HeldContainer* held)
{
    std::vector<char> names(4096);
    ULONG size = static_cast<ULONG>(names.size());
    DEVHANDLE dev = nullptr;
    char appName[] = "any name";
    char name[] = "held";
    return SKF_EnumDev(TRUE, names.data(), &size) == SAR_OK && names[0] != '\0' &&
           SKF_ConnectDev(names.data(), &dev) == SAR_OK &&
           SKF_OpenApplication(dev, appName, &held->app) == SAR_OK &&
           (SKF_OpenContainer(held->app, name, &held->container) == SAR_OK ||
            SKF_CreateContainer(held->app, name, &held->container) == SAR_OK);
}

// A long-lived program's calls on a token another process has changed since
// it read it, each timed: PKCS#11's token information, and SKF's container
// calls, whose exports are written out one by one.
std::vector<std::pair<double, double>> LongLivedCallsTimed(CK_SLOT_ID slot,
                                                           const HeldContainer& held)
{
    const HCONTAINER container = held.container;
    std::vector<std::pair<double, double>> bounds;
    CK_TOKEN_INFO info;
    bounds.push_back({BoundsOf([&] { C_GetTokenInfo(slot, &info); }), 1.5});
    HCONTAINER again = nullptr;
    char name[] = "held";
    bounds.push_back({BoundsOf([&] {
                          if (SKF_OpenContainer(held.app, name, &again) ==
                              SAR_OK)
                              SKF_CloseContainer(again);
                      }),
                      1.5});
    ULONG type = 0;
    bounds.push_back({BoundsOf([&] { SKF_GetContainerType(container, &type); }), 1.5});
    BYTE blob[1024];
    ULONG len = sizeof blob;
    bounds.push_back({BoundsOf([&] { SKF_ExportPublicKey(container, TRUE, blob, &len); }), 1.5});
    len = sizeof blob;
    bounds.push_back({BoundsOf([&] { SKF_ExportCertificate(container, TRUE, blob, &len); }), 1.5});
    return bounds;
}

// With a stopped program of the user holding one of the user's sets, one set
// at a time: a new program's every call (the start refused or not, through
// PKCS#11 or SKF) and the C_GetTokenInfo of a long-lived program (whose view
// another process has changed since) each answer within one bound of the
// waits for the holder, however many of the user's locks the call meets;
// after a refused C_Initialize every call answers
// CKR_CRYPTOKI_NOT_INITIALIZED at once.
TEST_P(StoppedHolder, EachCallOfAProgramWaitsOneBoundAtMost)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker cannot follow the child; the other builds run it";
#endif
    {
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(Open(true, &h), static_cast<CK_RV>(CKR_OK));
        ASSERT_EQ(Login(h), static_cast<CK_RV>(CKR_OK));
        HeldContainer made;
        ASSERT_TRUE(OpenHeldContainer(&made)) << "the container was not made";
    }
    std::vector<int> sets;
    ASSERT_NO_FATAL_FAILURE(LibrarySets(&sets));
    const CK_SLOT_ID tokenSlot = slot;
    // Each set alone, then every set at once: a call that meets several
    // held locks still waits one bound in all.
    std::vector<std::vector<int>> rounds;
    for (int id : sets)
        rounds.push_back({id});
    rounds.push_back(sets);
    for (const auto& held : rounds) {
        SCOPED_TRACE(held.size() == 1 ? "set " + std::to_string(held[0]) : "every set");
        // The long-lived program: started, the token read, before the holder.
        ipc_test::Signal ready, go;
        const pid_t longLived = ipc_test::Fork([&] {
            CK_TOKEN_INFO mine;
            const bool p11 = C_Initialize(nullptr) == CKR_OK &&
                             C_GetTokenInfo(tokenSlot, &mine) == CKR_OK;
            HeldContainer container;
            ready.Raise(static_cast<char>(p11 && OpenHeldContainer(&container)));
            if (!go.Await(kWorkerLimitMs))
                return 3;
            return Verdict(LongLivedCallsTimed(tokenSlot, container), {});
        });
        char started = 0;
        ASSERT_TRUE(ready.Await(60000, &started));
        EXPECT_EQ(started, 1) << "the long-lived program did not start";
        // The token changed since it read it: its next read takes the token's
        // objects in again, through the user's locks.
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(Open(true, &h), static_cast<CK_RV>(CKR_OK));
        ASSERT_EQ(Login(h), static_cast<CK_RV>(CKR_OK));
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE value[] = {'c', 'h', 'a', 'n', 'g', 'e', 'd'};
        CK_ATTRIBUTE data[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE obj = 0;
        EXPECT_EQ(_C_CreateObject(h, data, 3, &obj), static_cast<CK_RV>(CKR_OK));
        EXPECT_EQ(_C_DestroyObject(h, obj), static_cast<CK_RV>(CKR_OK));
        EXPECT_EQ(_C_CloseSession(h), static_cast<CK_RV>(CKR_OK));

        char ok = 0;
        const pid_t holder = StoppedHolderOf(held, &ok);
        ASSERT_GT(holder, 0);
        if (ok == 1) {
            go.Raise();
            const pid_t fresh = ipc_test::Fork(NewProgramCallsTimed);
            const pid_t skf = ipc_test::Fork(NewSkfProgramTimed);
            EXPECT_EQ(ipc_test::WaitWithin(fresh, kWorkerLimitMs), 0)
                << "a new program's call (10 + its number) waited more than one bound, or "
                   "answered wrongly (40 + its number)";
            EXPECT_EQ(ipc_test::WaitWithin(skf, kWorkerLimitMs), 0)
                << "SKF_EnumDev waited more than one bound (10) or answered unstarted (40)";
            EXPECT_EQ(ipc_test::WaitWithin(longLived, kWorkerLimitMs), 0)
                << "the long-lived program's call (10 + its number: C_GetTokenInfo, then "
                   "SKF's container calls) waited more than one bound";
        } else {
            kill(longLived, SIGKILL);
            waitpid(longLived, nullptr, 0);
        }
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, StoppedHolder, ::testing::Values("15"));

}  // namespace
