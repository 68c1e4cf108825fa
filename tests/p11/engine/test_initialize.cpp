// C_Initialize and C_Finalize: the argument check, the count of
// initialisations, the library information, and the bodies that answer
// before an initialisation. Each case runs in a process of its own, whose
// environment starts with its first call, as in an application.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <string>

#include "engine_worker.h"
#include "ipc_test_support.h"
#include "obj_digest.h"
#include "p11_imp.h"
#include "process_mutex.h"
#include "product_profile.h"

using enginetest::Field;
using enginetest::Padded;

namespace {

// Runs the body in a new process; its failures fail the test.
void InChild(const std::function<void()>& body)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        body();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see the failures above";
}

CK_RV CreateMutexCb(CK_VOID_PTR_PTR m)
{
    *m = nullptr;
    return CKR_OK;
}
CK_RV MutexCb(CK_VOID_PTR) { return CKR_OK; }

class Initialize : public enginetest::SimTest {};

// One process uses the library; the registry is then filled up to its 500
// places with that live process, as 500 applications would fill it.
class FullRegistry {
public:
    // False when the holder did not start or the page cannot be seen.
    bool Fill()
    {
        m_holder = ipc_test::Fork([this] {
            if (_C_Initialize(nullptr) != CKR_OK)
                return 1;
            m_holderUp.Raise();
            m_holderEnd.Await(120000);
            return _C_Finalize(nullptr) == CKR_OK ? 0 : 2;
        });
        if (!m_holderUp.Await(30000))
            return false;
        // The engine's registry of the processes that use it.
        m_page.reset(new ipc_test::RegistryPage(IpcObjectName("_process_notify") + "_shm"));
        if (!m_page->Ok() || m_page->Count() != 1)
            return false;
        while (m_page->Count() < 500)
            m_page->Add(m_holder);
        return true;
    }
    // A test that stops early still lets the holder end.
    ~FullRegistry() { End(); }
    ipc_test::RegistryPage& Page() { return *m_page; }
    // Frees the places and lets the holder end.
    void End()
    {
        if (m_holder <= 0)
            return;
        if (m_page && m_page->Ok())
            m_page->Count() = 1;
        m_holderEnd.Raise();
        EXPECT_EQ(ipc_test::WaitWithin(m_holder, 60000), 0);
        m_holder = -1;
    }

private:
    ipc_test::Signal m_holderUp, m_holderEnd;
    pid_t m_holder = -1;
    std::unique_ptr<ipc_test::RegistryPage> m_page;
};

TEST_F(Initialize, ArgumentsAreCheckedUntilOneCallPasses)
{
    struct Case {
        const char* what;
        CK_FLAGS flags;
        int callbacks;  // how many of the four mutex callbacks are given
        bool reserved;
        CK_RV rv;
    };
    const Case cases[] = {
        {"all zero", 0, 0, false, CKR_OK},
        {"flags 4", 4, 0, false, CKR_ARGUMENTS_BAD},
        {"flags 5", 5, 0, false, CKR_OK},
        {"flags 2", CKF_OS_LOCKING_OK, 0, false, CKR_OK},
        {"no threads", CKF_LIBRARY_CANT_CREATE_OS_THREADS, 0, false, CKR_OK},
        {"two callbacks", 0, 2, false, CKR_ARGUMENTS_BAD},
        {"four callbacks, flags 0", 0, 4, false, CKR_OK},
        {"four callbacks, OS locking", CKF_OS_LOCKING_OK, 4, false, CKR_OK},
        {"reserved", 0, 0, true, CKR_ARGUMENTS_BAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InChild([&c] {
            int dummy = 0;
            CK_C_INITIALIZE_ARGS args = {};
            args.flags = c.flags;
            if (c.callbacks >= 1)
                args.CreateMutex = CreateMutexCb;
            if (c.callbacks >= 2)
                args.DestroyMutex = MutexCb;
            if (c.callbacks >= 3)
                args.LockMutex = MutexCb;
            if (c.callbacks >= 4)
                args.UnlockMutex = MutexCb;
            args.pReserved = c.reserved ? &dummy : nullptr;
            EXPECT_EQ(_C_Initialize(&args), c.rv);
            CK_ULONG count = 0;
            EXPECT_EQ(_C_GetSlotList(CK_FALSE, nullptr, &count),
                      c.rv == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED)
                << "a refused call is not counted";
            if (c.rv != CKR_OK) {
                // Not validated yet: the next call is checked again.
                EXPECT_EQ(_C_Initialize(&args), c.rv);
                EXPECT_EQ(_C_Initialize(nullptr), CKR_OK);
            }
            // Validated once per process: later arguments are not looked at.
            EXPECT_EQ(_C_Finalize(nullptr), CKR_OK);
            args = {};
            args.pReserved = &dummy;
            args.flags = 4;
            EXPECT_EQ(_C_Initialize(&args), CKR_OK);
        });
    }
}

TEST_F(Initialize, InitialisationsAreCountedAndFinalisationsUndoThem)
{
    InChild([] {
        int dummy = 0;
        EXPECT_EQ(_C_Finalize(&dummy), CKR_ARGUMENTS_BAD) << "even before C_Initialize";
        EXPECT_EQ(_C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(_C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(_C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
        CK_INFO info;
        EXPECT_EQ(_C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(_C_GetInfo(&info), CKR_OK) << "still initialised after one of two";
        EXPECT_EQ(_C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(_C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(_C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(_C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(_C_GetInfo(&info), CKR_OK);
    });
}

TEST_F(Initialize, BodiesBeforeInitializeAndTheLibraryInformation)
{
    InChild([] {
        CK_ULONG count = 0;
        CK_SLOT_ID slots[4];
        CK_INFO info;
        CK_SLOT_INFO slotInfo;
        CK_TOKEN_INFO tokenInfo;
        CK_MECHANISM_INFO mechInfo;
        EXPECT_EQ(_C_GetSlotList(CK_FALSE, slots, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(_C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(_C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(_C_GetSlotInfo(1, nullptr), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(_C_GetSlotInfo(1, &slotInfo), CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(_C_GetTokenInfo(1, nullptr), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(_C_GetTokenInfo(1, &tokenInfo), CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(_C_GetMechanismList(1, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(_C_GetMechanismInfo(1, CKM_RSA_PKCS, &mechInfo), CKR_CRYPTOKI_NOT_INITIALIZED);

        ASSERT_EQ(_C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(_C_GetInfo(&info), CKR_OK);
        EXPECT_EQ(info.cryptokiVersion.major, 2);
        EXPECT_EQ(info.cryptokiVersion.minor, 20);
        EXPECT_EQ(info.libraryVersion.major, 1);
        EXPECT_EQ(info.libraryVersion.minor, 20);
        EXPECT_EQ(info.flags, 0u);
        EXPECT_EQ(Field(info.manufacturerID, 32), Padded("Corvane Technologies Co., Ltd.", 32));
        EXPECT_EQ(Field(info.libraryDescription, 32), Padded("Halverdon PKCS#11 Library.", 32));

        // One slot without a device; a buffer one short is refused with the need.
        EXPECT_EQ(_C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
        count = 0;
        EXPECT_EQ(_C_GetSlotList(CK_FALSE, slots, &count), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(_C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
        EXPECT_EQ(_C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(_C_GetTokenInfo(slots[0], &tokenInfo), CKR_TOKEN_NOT_PRESENT);
        EXPECT_EQ(_C_GetSlotInfo(99, &slotInfo), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(_C_GetTokenInfo(99, &tokenInfo), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(_C_GetMechanismList(99, nullptr, &count), CKR_SLOT_ID_INVALID);
    });
}

TEST_F(Initialize, MechanismsOfATokenAndAnUnknownOne)
{
    Plug("35");
    InChild([] {
        ASSERT_EQ(_C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        ASSERT_EQ(_C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
        ASSERT_EQ(count, 1u);
        CK_ULONG n = 0;
        ASSERT_EQ(_C_GetMechanismList(slot, nullptr, &n), CKR_OK);
        ASSERT_GT(n, 1u);
        std::vector<CK_MECHANISM_TYPE> list(n);
        CK_ULONG shorter = n - 1;
        EXPECT_EQ(_C_GetMechanismList(slot, list.data(), &shorter), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(shorter, n);
        ASSERT_EQ(_C_GetMechanismList(slot, list.data(), &n), CKR_OK);
        EXPECT_EQ(_C_GetMechanismList(slot, list.data(), nullptr), CKR_ARGUMENTS_BAD);
        for (CK_MECHANISM_TYPE m : list) {
            CK_MECHANISM_INFO info;
            EXPECT_EQ(_C_GetMechanismInfo(slot, m, &info), CKR_OK) << m;
            EXPECT_LE(info.ulMinKeySize, info.ulMaxKeySize) << m;
        }
        CK_MECHANISM_INFO info;
        EXPECT_EQ(_C_GetMechanismInfo(slot, 0x7FFFFFF0, &info), CKR_MECHANISM_INVALID);
    });
}

// Finalisations racing past the initialisation test never leave the count
// below zero, where the next C_Initialize would answer CKR_OK and leave the
// library uninitialised.
TEST_F(Initialize, RacingFinalisationsNeverUndoMoreThanWasCounted)
{
    InChild([] {
        CK_INFO info;
        for (int round = 0; round < 300; ++round) {
            ASSERT_EQ(_C_Initialize(nullptr), CKR_OK) << round;
            ASSERT_EQ(_C_GetInfo(&info), CKR_OK) << round;
            std::atomic<int> ready{0};
            CK_RV results[2];
            std::thread racers[2];
            for (int i = 0; i < 2; ++i) {
                racers[i] = std::thread([&ready, &results, i] {
                    ++ready;
                    while (ready.load() < 2) {
                    }
                    results[i] = _C_Finalize(nullptr);
                });
            }
            for (std::thread& t : racers)
                t.join();
            EXPECT_TRUE(results[0] == CKR_OK || results[1] == CKR_OK) << round;
            ASSERT_EQ(_C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED) << round;
        }
        EXPECT_EQ(_C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(_C_GetInfo(&info), CKR_OK);
    });
}

TEST_F(Initialize, AProcessBeyondTheRegistrysLimitIsToldSoAndChangesNothing)
{
    FullRegistry full;
    ASSERT_TRUE(full.Fill());
    ipc_test::RegistryPage& page = full.Page();
    ipc_test::Signal triedOnce, placeFreed;
    // Another process is starting meanwhile and holds the start-up lock:
    // the refused one is told at once, not after every start before it.
    CProcessMutex startup;
    ASSERT_EQ(startup.OpenOrCreate(IpcObjectName("_global_mtx").c_str()), 0);
    ipc_test::Signal startupHeld, startupEnd;
    const pid_t starter = ipc_test::Fork([&] {
        CProcessMutex lock;
        if (lock.Open(IpcObjectName("_global_mtx").c_str()) != 0 || lock.Lock() != 0)
            return 1;
        startupHeld.Raise();
        startupEnd.Await(60000);
        return lock.Unlock() == 0 ? 0 : 2;
    });
    ASSERT_TRUE(startupHeld.Await(30000));

    const pid_t late = ipc_test::Fork([&] {
        // Nothing of it is kept: the next try, once a place is free, starts
        // afresh.
        const CK_RV first = _C_Initialize(nullptr);
        CK_INFO info;
        const CK_RV info1 = _C_GetInfo(&info);
        triedOnce.Raise(static_cast<char>(first == CKR_FUNCTION_FAILED &&
                                          info1 == CKR_CRYPTOKI_NOT_INITIALIZED));
        if (!placeFreed.Await(30000))
            return 3;
        CK_ULONG n = 0;
        if (_C_Initialize(nullptr) != CKR_OK || _C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK)
            return 4;
        return _C_Finalize(nullptr) == CKR_OK ? 0 : 5;
    });
    char refused = 0;
    const bool told = triedOnce.Await(30000, &refused);
    startupEnd.Raise();
    EXPECT_EQ(ipc_test::WaitWithin(starter, 60000), 0);
    ASSERT_TRUE(told) << "the refused process waited for another's start-up";
    EXPECT_EQ(refused, 1) << "C_Initialize beyond the limit answers CKR_FUNCTION_FAILED and "
                             "leaves the library uninitialised";
    EXPECT_EQ(page.Count(), 500u) << "the refused process took a place";
    const std::vector<pid_t> listed = page.Pids();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), late), 0);
    page.Count() = 1;
    placeFreed.Raise();
    EXPECT_EQ(ipc_test::WaitWithin(late, 60000), 0);
    full.End();
}

// A refused start is told before anything starts: OpenSSL, whose start-up
// reads its configuration, is not started by it (a burst of refused
// processes would spend the machine's processors on start-ups thrown away).
// The configuration file's opens are watched; the child's own first digest
// afterwards shows that a start of OpenSSL is seen.
TEST_F(Initialize, ARefusedStartDoesNotStartOpenSsl)
{
    FullRegistry full;
    ASSERT_TRUE(full.Fill());

    char dir[] = "/tmp/openssl-conf-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string conf = std::string(dir) + "/openssl.cnf";
    const int made = open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_NE(made, -1);
    close(made);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_NE(watch, -1);
    ASSERT_NE(inotify_add_watch(watch, conf.c_str(), IN_OPEN), -1);
    // The opens queued so far (events are queued at the open itself).
    auto opens = [watch] {
        int n = 0;
        alignas(struct inotify_event) char buf[4096];
        for (ssize_t got; (got = read(watch, buf, sizeof buf)) > 0;)
            for (char* at = buf; at < buf + got;) {
                const struct inotify_event* e = reinterpret_cast<struct inotify_event*>(at);
                n += (e->mask & IN_OPEN) != 0;
                at += sizeof *e + e->len;
            }
        return n;
    };

    ipc_test::Signal refused, digestGo, digested;
    const pid_t late = ipc_test::Fork([&] {
        setenv("OPENSSL_CONF", conf.c_str(), 1);
        refused.Raise(static_cast<char>(_C_Initialize(nullptr) == CKR_FUNCTION_FAILED));
        if (!digestGo.Await(30000))
            return 3;
        digested.Raise(static_cast<char>(HostDigest(kHostSha256) != nullptr));
        return 0;
    });
    char wasRefused = 0;
    ASSERT_TRUE(refused.Await(30000, &wasRefused));
    EXPECT_EQ(wasRefused, 1) << "C_Initialize beyond the limit answers CKR_FUNCTION_FAILED";
    EXPECT_EQ(opens(), 0) << "the refused start started OpenSSL";
    digestGo.Raise();
    char digestOk = 0;
    ASSERT_TRUE(digested.Await(30000, &digestOk));
    EXPECT_EQ(digestOk, 1);
    EXPECT_GE(opens(), 1) << "OpenSSL started without reading the configuration named for it: "
                             "the watch sees nothing (started before the fork?)";
    EXPECT_EQ(ipc_test::WaitWithin(late, 60000), 0);
    close(watch);
    unlink(conf.c_str());
    rmdir(dir);
    full.End();
}

// A burst of processes onto a full registry: each is told at once, without
// any lock the user's processes share. Another process holds every System V
// semaphore set of the user while the burst starts, and releases them only
// once every refused process has answered.
TEST_F(Initialize, ABurstOntoAFullRegistryIsToldWithoutTheUsersSharedLocks)
{
    FullRegistry full;
    ASSERT_TRUE(full.Fill());

    ipc_test::Signal setsHeld, setsEnd;
    const pid_t sets = ipc_test::Fork([&] {
        struct seminfo info;
        const int last = semctl(0, 0, SEM_INFO, reinterpret_cast<struct semid_ds*>(&info));
        int held = 0;
        for (int i = 0; i <= last; ++i) {
            struct semid_ds ds;
            const int id = semctl(i, 0, SEM_STAT, &ds);
            struct sembuf take = {0, 1, SEM_UNDO};
            if (id >= 0 && semop(id, &take, 1) == 0)
                ++held;
        }
        setsHeld.Raise(static_cast<char>(held));
        setsEnd.Await(120000);
        return 0;
    });
    char held = 0;
    ASSERT_TRUE(setsHeld.Await(30000, &held));
    EXPECT_GE(held, 3) << "the user's start-up, registry and lock guard sets";

    const int kBurst = 24;
    std::vector<pid_t> burst;
    ipc_test::Signal told;
    for (int i = 0; i < kBurst; ++i)
        burst.push_back(ipc_test::Fork([&] {
            told.Raise(static_cast<char>(_C_Initialize(nullptr) == CKR_FUNCTION_FAILED));
            return 0;
        }));
    int refused = 0, answered = 0;
    for (char c = 0; answered < kBurst && told.Await(60000, &c); ++answered)
        refused += c;
    setsEnd.Raise();
    EXPECT_EQ(answered, kBurst) << "refused processes waited for a lock the user's processes share";
    EXPECT_EQ(refused, answered) << "a refused process was not answered CKR_FUNCTION_FAILED";
    for (pid_t pid : burst)
        EXPECT_EQ(ipc_test::WaitWithin(pid, 60000), 0);
    EXPECT_EQ(ipc_test::WaitWithin(sets, 60000), 0);
    full.End();
}

// Of programs that start together onto a registry with room, those beyond
// the limit are told at once, whatever the others are doing: with all places
// but one taken by programs still in their start-up (a stand-in takes them
// from the set of places an earlier program left, and holds the start-up
// lock meanwhile), the next program takes the last
// place and waits for the start-up lock; the one after it is refused while
// that lock is still held and the other still waits, not after it.
TEST_F(Initialize, AStartBeyondTheLimitIsToldWithoutWaitingForTheOthersStartUp)
{
    // A program that used the library and ended: its place is free again.
    InChild([] {
        EXPECT_EQ(_C_Initialize(nullptr), static_cast<CK_RV>(CKR_OK));
        EXPECT_EQ(_C_Finalize(nullptr), static_cast<CK_RV>(CKR_OK));
    });
    const key_t placesKey = ipc_test::KeyOf(IpcObjectName("_process_places"));
    const int places = semget(placesKey, 1, 0600);
    ASSERT_NE(places, -1) << "the library keeps no places";
    EXPECT_EQ(semctl(places, 0, GETVAL), 500) << "the places left, all free";
    ipc_test::Signal othersUp, othersEnd;
    const pid_t others = ipc_test::Fork([&] {
        // 499 starting programs' places, and the start-up lock one of them holds.
        struct sembuf take = {0, -499, SEM_UNDO | IPC_NOWAIT};
        CProcessMutex startup;
        const bool up = semop(places, &take, 1) == 0 &&
                        startup.OpenOrCreate(IpcObjectName("_global_mtx").c_str()) == 0 &&
                        startup.Lock() == 0;
        othersUp.Raise(static_cast<char>(up));
        othersEnd.Await(120000);
        if (up)
            startup.Unlock();
        return up ? 0 : 1;
    });
    char up = 0;
    ASSERT_TRUE(othersUp.Await(30000, &up));
    ASSERT_EQ(up, 1);

    ipc_test::Signal lastAnswered, beyondAnswered;
    const pid_t last = ipc_test::Fork([&] {
        const CK_RV rv = _C_Initialize(nullptr);
        lastAnswered.Raise(static_cast<char>(rv == CKR_OK));
        return rv == CKR_OK && _C_Finalize(nullptr) == CKR_OK ? 0 : 1;
    });
    bool lastPlaceTaken = false;
    for (int i = 0; i < 6000 && !(lastPlaceTaken = semctl(places, 0, GETVAL) == 0); ++i)
        usleep(5000);
    EXPECT_TRUE(lastPlaceTaken) << "the starting program took no place";
    const pid_t beyond = ipc_test::Fork([&] {
        beyondAnswered.Raise(static_cast<char>(_C_Initialize(nullptr) == CKR_FUNCTION_FAILED));
        return 0;
    });
    char refused = 0;
    ASSERT_TRUE(beyondAnswered.Await(60000, &refused));
    EXPECT_EQ(refused, 1) << "the start beyond the limit was not refused";
    EXPECT_FALSE(lastAnswered.Await(0)) << "the refusal waited for the others' start-up";
    othersEnd.Raise();
    char started = 0;
    EXPECT_TRUE(lastAnswered.Await(60000, &started));
    EXPECT_EQ(started, 1) << "the program with the last place did not start once the lock was free";
    EXPECT_EQ(ipc_test::WaitWithin(beyond, 60000), 0);
    EXPECT_EQ(ipc_test::WaitWithin(last, 60000), 0);
    EXPECT_EQ(ipc_test::WaitWithin(others, 60000), 0);
}

}  // namespace
