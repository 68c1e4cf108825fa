// A child forked while another thread of its parent makes the process's first
// host-hashed signature (the first use of the host's digest table) is a
// process of its own: its C_Initialize and its own first digest end. Each
// round is a fresh process that has never hashed on the host; its fork comes
// a few milliseconds into the signature, at points that follow a fixed seed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_sim_session.h"
#include "ipc_test_support.h"
#include "sign_keys.h"

static const pid_t kTestProgramPid = getpid();
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off()
{
    return getpid() != kTestProgramPid;
}

namespace {

using namespace signtest;

const CK_RV kOk = CKR_OK;
const int kRounds = 40;
// Ends tell apart: a child that finishes does so in well under a second; one
// that waits for a fill its parent's thread never finishes waits for good.
const int kHangLimitMs = 30000;
enum RoundEnd { kDone = 0, kFailed = 1, kChildHung = 2 };

CK_SESSION_HANDLE OpenOn(CK_SLOT_ID slot)
{
    CK_SESSION_HANDLE h = 0;
    return _C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) == kOk
               ? h
               : 0;
}

CK_OBJECT_HANDLE FindPrivateKey(CK_SESSION_HANDLE h)
{
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG n = 0;
    if (_C_FindObjectsInit(h, t, 1) != kOk)
        return 0;
    if (_C_FindObjects(h, &found, 1, &n) != kOk || n != 1)
        found = 0;
    _C_FindObjectsFinal(h);
    return found;
}

// A library of this process's own, a session on the token and the user
// logged in on it; 0 on any failure.
CK_SESSION_HANDLE StartAndLogIn(const std::string& serial)
{
    const bool ok = _C_Initialize(nullptr) == kOk;
    const CK_SLOT_ID slot = ok ? enginetest::WaitForSlot(serial) : 0;
    const CK_SESSION_HANDLE h = slot ? OpenOn(slot) : 0;
    CK_BYTE pin[] = "12345678";
    const CK_RV login = h ? _C_Login(h, CKU_USER, pin, 8) : CKR_GENERAL_ERROR;
    return login == kOk || login == CKR_USER_ALREADY_LOGGED_IN ? h : 0;
}

// The grandchild: a library of its own and its first digest.
[[noreturn]] void DigestInChild(const std::string& serial)
{
    bool ok = _C_Initialize(nullptr) == kOk;
    const CK_SLOT_ID slot = ok ? enginetest::WaitForSlot(serial) : 0;
    const CK_SESSION_HANDLE h = slot ? OpenOn(slot) : 0;
    CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
    CK_BYTE data[] = "abc";
    CK_BYTE out[32];
    CK_ULONG len = sizeof out;
    ok = ok && h != 0 && _C_DigestInit(h, &m) == kOk && _C_Digest(h, data, 3, out, &len) == kOk &&
         len == 32 && out[0] == 0xba;
    _exit(ok ? kDone : kFailed);
}

// One round's process: logs in, signs on one thread with a token key hashed on
// the host, and forks on the other after the pause.
[[noreturn]] void Round(const std::string& serial, unsigned pauseUs)
{
    alarm(300);
    const CK_SESSION_HANDLE h = StartAndLogIn(serial);
    const CK_OBJECT_HANDLE key = h ? FindPrivateKey(h) : 0;
    if (key == 0)
        _exit(kFailed);
    bool signedOk = false;
    std::thread signer([&] {
        CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = "first host hash";
        CK_BYTE sig[256];
        CK_ULONG len = sizeof sig;
        signedOk =
            _C_SignInit(h, &m, key) == kOk && _C_Sign(h, data, sizeof data - 1, sig, &len) == kOk;
    });
    usleep(pauseUs);
    const pid_t child = fork();
    if (child == 0)
        DigestInChild(serial);
    const int end = child > 0 ? ipc_test::WaitWithin(child, kHangLimitMs) : kFailed;
    signer.join();
    if (end == -1)
        _exit(kChildHung);
    _exit(end == kDone && signedOk ? kDone : kFailed);
}

class ForkAtFirstFill : public enginetest::SimSessionTest {
protected:
    // The test program itself never starts the library: every round's
    // process begins with its tables unfilled. A process of its own puts the
    // key on the token.
    void SetUp() override
    {
        ASSERT_TRUE(devsim::kOnStandIn) << "the stand-in libusb-0.1 is not loaded";
        ASSERT_TRUE(s_sim && s_sim->Up());
        char text[17];
        snprintf(text, sizeof text, "%08XF1%06X", static_cast<unsigned>(getpid()),
                 static_cast<unsigned>(GetParam()[0]));
        serial = text;
        ASSERT_EQ(s_sim->Ctl({"plug", "--family", GetParam(), "--serial", serial}), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(120);
            const CK_SESSION_HANDLE h = StartAndLogIn(serial);
            Pkey rsa = NewRsaKey(2048);
            std::string error;
            const bool ok = h != 0 && rsa && ImportRsaPair(h, rsa.get(), "first", &error).prv != 0;
            _exit(ok ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        ASSERT_EQ(ipc_test::WaitWithin(pid, 120000), 0) << "the key was not put on the token";
    }
    void TearDown() override {}
};

TEST_P(ForkAtFirstFill, TheChildOfAForkDuringTheFirstHostHashFinishes)
{
#if defined(__SANITIZE_ADDRESS__)
    // The address checker's own allocator is not held across a fork: a child
    // forked while another thread allocates waits for good inside the checker.
    GTEST_SKIP() << "the checker's allocator is not fork-safe; the other builds run it";
#elif defined(__SANITIZE_THREAD__)
    // The thread checker cannot follow a child that starts threads after a
    // fork of a threaded parent.
    GTEST_SKIP() << "the thread checker cannot follow the child; the other builds run it";
#endif
    std::mt19937 pick(6901);
    std::uniform_int_distribution<unsigned> pause(0, 5000);
    for (int round = 0; round < kRounds; ++round) {
        const unsigned pauseUs = pause(pick);
        const pid_t pid = fork();
        if (pid == 0)
            Round(serial, pauseUs);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << " ended by a signal";
        const int end = WEXITSTATUS(status);
        ASSERT_NE(end, static_cast<int>(kChildHung))
            << "round " << round << ": the child forked at the first host hash hangs";
        ASSERT_EQ(end, static_cast<int>(kDone)) << "round " << round << " failed";
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ForkAtFirstFill, ::testing::Values("15", "35"));

}  // namespace
