// A process that has initialised the library forks. The child is a process of
// its own: when it ends with exit() it ends at once, without stopping or
// waiting for the parent's monitor and receiver threads (which it does not
// have) and without taking the parent's registration away; when it calls
// C_Initialize, as PKCS#11 asks of a child, it gets a library of its own that
// finds the tokens, follows new ones and signs. The parent's logged-in session
// signs before, while and after its children come and go; OpenSSL checks every
// signature.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime_dir.h"
#include "engine_sim_session.h"
#include "ipc_test_support.h"
#include "product_profile.h"
#include "sign_keys.h"

// A forked child's leak check sees its parent's threads without their stacks
// and reports what only they hold; the test program's own check covers the rest.
static const pid_t kTestProgramPid = getpid();
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off()
{
    return getpid() != kTestProgramPid;
}
#if defined(__SANITIZE_THREAD__)
// The thread checker cannot follow a child that starts threads after a fork of
// a threaded parent; the other builds run those cases.
const bool kThreadChecker = true;
#else
const bool kThreadChecker = false;
#endif

namespace {

using namespace signtest;

const CK_RV kOk = CKR_OK;
// A child ends in milliseconds; the bound only tells an end from a hang.
const int kExitLimitMs = 5000;

// The notification pipe of a process, as the registry names it.
std::string PipeOf(pid_t pid)
{
    char suffix[32];
    snprintf(suffix, sizeof suffix, "_%08lx", static_cast<unsigned long>(pid));
    return UserRuntimePath("vandrel_fifo") + "/" +
           IpcObjectName("_process_notify") + suffix;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// One byte from a child, within the time.
class Pipe {
public:
    Pipe()
    {
        if (pipe(m_fd) != 0)
            m_fd[0] = m_fd[1] = -1;
    }
    ~Pipe()
    {
        close(m_fd[0]);
        close(m_fd[1]);
    }
    void Say(char c) const { (void)!write(m_fd[1], &c, 1); }
    // The byte, or 0 when none came in time.
    char Hear(int limitMs) const
    {
        struct pollfd p = {m_fd[0], POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, limitMs) != 1 || read(m_fd[0], &c, 1) != 1)
            return 0;
        return c;
    }

private:
    int m_fd[2];
};

class Fork : public enginetest::SimSessionTest {
protected:
    static void SetUpTestSuite()
    {
        SimSessionTest::SetUpTestSuite();
        s_rsa = NewRsaKey(2048);
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_rsa);
        ASSERT_NO_FATAL_FAILURE(SimSessionTest::SetUp());
        const CK_RV rv = Login(rw);
        ASSERT_TRUE(rv == kOk || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
        CK_TOKEN_INFO info;
        ASSERT_EQ(_C_GetTokenInfo(slot, &info), kOk);
        serial = enginetest::Field(info.serialNumber, 16);
        KeyPair& pair = s_pairs[GetParam()];
        if (pair.prv == 0) {
            std::string error;
            pair = ImportRsaPair(rw, s_rsa.get(), "fork", &error);
            ASSERT_NE(pair.prv, 0u) << error;
        }
        key = pair.prv;
    }

    // A signature of the data by the token in the session, checked by
    // OpenSSL: CKR_OK, the failure, or CKR_SIGNATURE_INVALID.
    static CK_RV SignWith(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE prv, const Bytes& data)
    {
        CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_RV rv = _C_SignInit(h, &m, prv);
        if (rv != kOk)
            return rv;
        Bytes sig(256);
        CK_ULONG len = sig.size();
        rv = _C_Sign(h, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &len);
        if (rv != kOk)
            return rv;
        sig.resize(len);
        return OpenSslVerifies(data, sig) ? kOk : CKR_SIGNATURE_INVALID;
    }

    static bool OpenSslVerifies(const Bytes& data, const Bytes& sig)
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok = ctx &&
                  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, s_rsa.get()) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }

    CK_RV ParentSigns(const std::string& what) { return SignWith(rw, key, B(what)); }

    // Ends a child as an application ends, with exit(); the simulator of the
    // test program is the parent's and stays running.
    [[noreturn]] static void ExitChild(int code)
    {
        s_parentsSim = s_sim.release();
        exit(code);
    }

    // The private key of the pair in a session of another process.
    static CK_OBJECT_HANDLE FindKey(CK_SESSION_HANDLE h)
    {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_BYTE label[] = {'f', 'o', 'r', 'k'};
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label}};
        CK_OBJECT_HANDLE found = 0;
        CK_ULONG n = 0;
        if (_C_FindObjectsInit(h, t, 2) != kOk)
            return 0;
        if (_C_FindObjects(h, &found, 1, &n) != kOk || n != 1)
            found = 0;
        _C_FindObjectsFinal(h);
        return found;
    }

    static inline devsim::Daemon* s_parentsSim = nullptr;  // kept, not destroyed, by a child
    static inline Pkey s_rsa;
    static inline std::map<std::string, KeyPair> s_pairs;
    std::string serial;
    CK_OBJECT_HANDLE key = 0;
};

// Children that end with exit() at once after the fork, while another thread
// of the parent signs without a pause: each ends within the bound, none takes
// the parent's registration away, and no signature of the parent fails.
TEST_P(Fork, ChildrenThatExitEndAtOnceWhileTheParentSigns)
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator does not hold its locks across a fork: a
    // child forked while the signing thread is inside malloc waits for ever in
    // its first free. The other builds run this case.
    GTEST_SKIP() << "the sanitizer's allocator is not fork-safe beside a thread that allocates";
#endif
    ASSERT_EQ(ParentSigns("before"), kOk);
    std::atomic<bool> stop{false};
    std::atomic<int> signed_{0};
    std::atomic<CK_RV> failure{kOk};
    std::thread signer([&] {
        for (int i = 0; !stop; ++i) {
            CK_RV rv = ParentSigns("while " + std::to_string(i));
            if (rv != kOk && failure == kOk)
                failure = rv;
            ++signed_;
        }
    });
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("child " + std::to_string(round));
        pid_t pid = fork();
        if (pid == 0)
            ExitChild(0);  // static destructors and exit handlers run
        ASSERT_GT(pid, 0);
        EXPECT_EQ(ipc_test::WaitWithin(pid, kExitLimitMs), 0)
            << "the child's exit waits for something";
    }
    // At least one signature while the children came and went.
    for (int i = 0; i < 500 && signed_ == 0; ++i)
        usleep(10000);
    stop = true;
    signer.join();
    EXPECT_GT(signed_.load(), 0);
    EXPECT_EQ(failure.load(), kOk);
    EXPECT_TRUE(Exists(PipeOf(getpid()))) << "a child removed the parent's pipe";
    EXPECT_EQ(ParentSigns("after"), kOk);
}

// A child that calls C_Initialize gets a library of its own: counted from 0,
// its own slot view with the token, tokens that arrive later (the parent
// scans; the child hears of them), a session that logs in and signs, and a
// C_Finalize; then it ends with exit() at once. Its own registration goes with
// it; the parent's stays, and the parent's session signs throughout.
TEST_P(Fork, AChildThatInitialisesGetsItsOwnLibrary)
{
    if (kThreadChecker)
        GTEST_SKIP() << "the child starts threads after the fork";
    ASSERT_EQ(ParentSigns("before"), kOk);
    char later[17];
    snprintf(later, sizeof later, "%08XF%07X", static_cast<unsigned>(getpid()),
             static_cast<unsigned>(s_pairs.size() + (GetParam()[0] == '3' ? 0x35 : 0x15)));
    const std::string laterSerial = later;
    Pipe status;
    Pipe go;
    const std::string token = serial;
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(120);
        CK_C_INITIALIZE_ARGS bad = {};
        bad.pReserved = &bad;
        EXPECT_EQ(_C_Initialize(&bad), static_cast<CK_RV>(CKR_ARGUMENTS_BAD))
            << "the child's own arguments are checked";
        EXPECT_EQ(_C_Initialize(nullptr), kOk) << "the child's count starts at 0";
        EXPECT_EQ(_C_Initialize(nullptr), static_cast<CK_RV>(CKR_CRYPTOKI_ALREADY_INITIALIZED));
        EXPECT_EQ(_C_Finalize(nullptr), kOk);
        const CK_SLOT_ID own = enginetest::WaitForSlot(token);
        EXPECT_NE(own, 0u);
        status.Say('i');
        go.Hear(60000);  // the parent plugs another token
        EXPECT_NE(enginetest::WaitForSlot(laterSerial), 0u) << "the child's view follows the bus";
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(_C_OpenSession(own, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
                  kOk);
        CK_BYTE pin[] = "12345678";
        const CK_RV login = _C_Login(h, CKU_USER, pin, 8);
        EXPECT_TRUE(login == kOk || login == CKR_USER_ALREADY_LOGGED_IN) << login;
        const CK_OBJECT_HANDLE prv = FindKey(h);
        EXPECT_NE(prv, 0u);
        EXPECT_EQ(SignWith(h, prv, B("by the child")), kOk);
        EXPECT_EQ(_C_CloseSession(h), kOk);
        EXPECT_EQ(_C_Finalize(nullptr), kOk);
        EXPECT_EQ(_C_Finalize(nullptr), static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED));
        status.Say(::testing::Test::HasFailure() ? 'F' : 'd');
        ExitChild(::testing::Test::HasFailure() ? 1 : 0);
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(status.Hear(60000), 'i') << "the child's C_Initialize did not end";
    EXPECT_TRUE(Exists(PipeOf(pid))) << "the child registered itself";
    EXPECT_EQ(ParentSigns("while"), kOk);
    ASSERT_EQ(s_sim->Ctl({"plug", "--family", GetParam(), "--serial", laterSerial}), 0);
    go.Say('g');
    EXPECT_NE(enginetest::WaitForSlot(laterSerial), 0u);
    const char end = status.Hear(60000);
    EXPECT_EQ(end, 'd') << "the child failed or never finished (see above)";
    EXPECT_EQ(ParentSigns("while the child ends"), kOk);
    EXPECT_EQ(ipc_test::WaitWithin(pid, kExitLimitMs), 0) << "the child's exit waits for something";

    EXPECT_FALSE(Exists(PipeOf(pid))) << "the child's exit left its registration";
    EXPECT_TRUE(Exists(PipeOf(getpid()))) << "the child's exit took the parent's";
    CK_SESSION_INFO info;
    ASSERT_EQ(_C_GetSessionInfo(rw, &info), kOk);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
    EXPECT_EQ(ParentSigns("after"), kOk);
}

// A child that starts its environment with another call than C_Initialize,
// and one that initialises without finalising: neither counts as initialised
// before its own C_Initialize, and both end at once with exit().
TEST_P(Fork, ChildrenEndAtOnceWhateverTheyCalled)
{
    if (kThreadChecker)
        GTEST_SKIP() << "the child starts threads after the fork";
    struct Case {
        const char* what;
        bool initialise;
        bool finalise;
    };
    const Case cases[] = {
        {"only a call before C_Initialize", false, false},
        {"C_Initialize without C_Finalize", true, false},
        {"C_Initialize and C_Finalize", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe status;
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(120);
            CK_ULONG count = 0;
            EXPECT_EQ(_C_GetSlotList(CK_TRUE, nullptr, &count),
                      static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED))
                << "the parent's initialisation is not the child's";
            if (c.initialise) {
                EXPECT_EQ(_C_Initialize(nullptr), kOk);
                EXPECT_EQ(_C_GetSlotList(CK_TRUE, nullptr, &count), kOk);
                EXPECT_GE(count, 1u);
            }
            if (c.finalise) {
                EXPECT_EQ(_C_Finalize(nullptr), kOk);
            }
            status.Say(::testing::Test::HasFailure() ? 'F' : 'd');
            ExitChild(::testing::Test::HasFailure() ? 1 : 0);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(status.Hear(60000), 'd') << "see the child's failures above";
        EXPECT_EQ(ipc_test::WaitWithin(pid, kExitLimitMs), 0)
            << "the child's exit waits for something";
        EXPECT_EQ(ParentSigns(c.what), kOk);
    }
    EXPECT_TRUE(Exists(PipeOf(getpid())));
}

// Children forked at any point of the parent's work: while its other threads
// digest, sign, draw random numbers and open and close sessions, each a lock
// of the library or of the bus may be held at the fork. Every child
// initialises, opens a session, logs in, finds the key and signs with it; none
// waits for good on a lock of a thread it does not have. The fork points
// follow a fixed seed.
TEST_P(Fork, ChildrenForkedAmidTheParentsCallsWork)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator is not fork-safe beside a thread that allocates";
#endif
    if (kThreadChecker)
        GTEST_SKIP() << "the child starts threads after the fork";
    const int kRounds = 64;
    std::atomic<bool> stop{false};
    std::atomic<CK_RV> failure{kOk};
    const auto note = [&failure](CK_RV rv) {
        CK_RV none = kOk;
        if (rv != kOk)
            failure.compare_exchange_strong(none, rv);
    };
    // Calls of each kind done so far: a fork comes only once every kind has
    // run again since the last one.
    enum { kDigest, kSign, kRandom, kOpenClose, kKinds };
    std::atomic<long> done[kKinds] = {};
    std::vector<std::thread> workers;
    workers.emplace_back([&] {
        CK_SESSION_HANDLE h = 0;
        note(Open(false, &h));
        CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
        CK_BYTE data[512] = {1, 2, 3};
        while (!stop) {
            CK_BYTE out[32];
            CK_ULONG len = sizeof out;
            note(_C_DigestInit(h, &m));
            note(_C_Digest(h, data, sizeof data, out, &len));
            ++done[kDigest];
        }
    });
    workers.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            note(ParentSigns("amid forks " + std::to_string(i)));
            ++done[kSign];
        }
    });
    workers.emplace_back([&] {
        CK_SESSION_HANDLE h = 0;
        note(Open(false, &h));
        while (!stop) {
            CK_BYTE out[32];
            bool asked = false;
            note(GenerateRandomOnToken(h, out, sizeof out, &asked));
            ++done[kRandom];
        }
    });
    workers.emplace_back([&] {
        while (!stop) {
            CK_SESSION_HANDLE h = 0;
            note(Open(false, &h));
            note(_C_CloseSession(h));
            ++done[kOpenClose];
        }
    });

    std::mt19937 pick(5606);
    std::uniform_int_distribution<int> pause(0, 3000);
    const std::string token = serial;
    long seen[kKinds] = {};
    for (int round = 0; round < kRounds && !HasFatalFailure(); ++round) {
        SCOPED_TRACE("child " + std::to_string(round));
        for (int k = 0; k < kKinds; ++k) {
            for (int i = 0; i < 6000 && done[k] == seen[k]; ++i)
                usleep(10000);
            ASSERT_GT(done[k].load(), seen[k]) << "the parent's work of kind " << k << " stalled";
            seen[k] = done[k];
        }
        usleep(static_cast<useconds_t>(pause(pick)));  // the fork point
        Pipe status;
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(120);
            bool ok = _C_Initialize(nullptr) == kOk;
            const CK_SLOT_ID own = ok ? enginetest::WaitForSlot(token) : 0;
            CK_SESSION_HANDLE h = 0;
            ok = ok && own != 0 &&
                 _C_OpenSession(own, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) ==
                     kOk;
            CK_BYTE pin[] = "12345678";
            const CK_RV login = ok ? _C_Login(h, CKU_USER, pin, 8) : CKR_GENERAL_ERROR;
            ok = ok && (login == kOk || login == CKR_USER_ALREADY_LOGGED_IN);
            const CK_OBJECT_HANDLE prv = ok ? FindKey(h) : 0;
            ok = ok && prv != 0 && SignWith(h, prv, B("by a child")) == kOk;
            ok = ok && _C_Finalize(nullptr) == kOk;
            status.Say(ok ? 'd' : 'F');
            ExitChild(ok ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(status.Hear(60000), 'd') << "the child failed or hangs";
        EXPECT_EQ(ipc_test::WaitWithin(pid, kExitLimitMs), 0);
    }
    stop = true;
    for (std::thread& t : workers)
        t.join();
    EXPECT_EQ(failure.load(), kOk) << "a call of the parent failed";
    EXPECT_EQ(ParentSigns("after"), kOk);
}

INSTANTIATE_TEST_SUITE_P(Families, Fork, ::testing::Values("15", "35"));

}  // namespace
