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

#include <string>
#include <vector>

#include "engine_sim_session.h"
#include "ipc_test_support.h"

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

class StoppedHolder : public enginetest::SimSessionTest {};

TEST_P(StoppedHolder, NewProcessesAnswerWhileAStoppedProcessHoldsAnySet)
{
#if defined(__SANITIZE_THREAD__)
    // The thread checker cannot follow a child that starts threads after a
    // fork of a threaded parent.
    GTEST_SKIP() << "the thread checker cannot follow the child; the other builds run it";
#endif
    // Every set a process of the user makes: the start, the slot and its store.
    CK_TOKEN_INFO info;
    ASSERT_EQ(_C_GetTokenInfo(slot, &info), CKR_OK);
    ASSERT_EQ(_C_CloseAllSessions(slot), CKR_OK);
    const std::vector<int> sets = SemaphoreSets();
    ASSERT_GE(sets.size(), 8u) << "the library's sets were not made";
    for (int id : sets) {
        SCOPED_TRACE("set " + std::to_string(id));
        ipc_test::Signal taken;
        const pid_t holder = fork();
        if (holder == 0) {
            // A process group left without a parent outside it has its stopped
            // members sent SIGHUP and SIGCONT: the holder outlives both and
            // keeps the set until it is killed.
            signal(SIGHUP, SIG_IGN);
            struct sembuf take = {0, 1, SEM_UNDO};
            taken.Raise(static_cast<char>(semop(id, &take, 1) == 0));
            raise(SIGSTOP);
            for (;;)
                pause();
        }
        ASSERT_GT(holder, 0);
        char ok = 0;
        ASSERT_TRUE(taken.Await(30000, &ok));
        int status = 0;
        ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
        ASSERT_TRUE(WIFSTOPPED(status));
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
        EXPECT_EQ(waitpid(holder, &status, WNOHANG), 0) << "the holder did not keep the set";
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, StoppedHolder, ::testing::Values("15"));

}  // namespace
