// A child forked while another thread of its parent makes the process's first
// host-hashed signature (the first use of the host's digest table) is a
// process of its own: its C_Initialize and its own first digest end. Each
// round is a fresh process that has never hashed on the host; its fork comes
// a few milliseconds into the signature, at points that follow a fixed seed.
// The same holds for a fork during a thread's first host work that draws
// randomness (an SM2 signature, verification or ciphertext with the caller's
// key, a session RSA key pair): the child starts the library and does the
// same work.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_sim_session.h"
#include "ipc_test_support.h"
#include "sign_keys.h"
#include "slot.h"
#include "slot_mgr.h"
#include "zr_skf_functions.h"

static const pid_t kTestProgramPid = getpid();
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off()
{
    return getpid() != kTestProgramPid;
}

namespace {

using namespace signtest;

const CK_RV kOk = CKR_OK;
const int kRounds = 40;
const int kThreadRounds = 20;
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

// Runs one round in a process of its own (round never returns there): whether
// it ended done, its child included.
::testing::AssertionResult RoundEnds(const std::function<void()>& round, int index,
                                     const char* forkedAt)
{
    const pid_t pid = fork();
    if (pid == 0)
        round();
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return ::testing::AssertionFailure() << "round " << index << " did not run";
    if (!WIFEXITED(status))
        return ::testing::AssertionFailure() << "round " << index << " ended by a signal";
    if (WEXITSTATUS(status) == kChildHung)
        return ::testing::AssertionFailure()
               << "round " << index << ": the child forked at " << forkedAt << " hangs";
    if (WEXITSTATUS(status) != kDone)
        return ::testing::AssertionFailure() << "round " << index << " failed";
    return ::testing::AssertionSuccess();
}

class ForkAtFirstFill : public enginetest::SimSessionTest {
protected:
    // The test program itself never starts the library: every round's
    // process begins with its tables unfilled. A process of its own puts the
    // key on the token.
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        // Every case forks a child that starts threads, which the thread
        // checker cannot follow; the other builds run them.
        GTEST_SKIP() << "the thread checker cannot follow a child that starts threads after a fork";
#endif
        ASSERT_TRUE(devsim::kOnStandIn) << "the stand-in libusb-0.1 is not loaded";
        ASSERT_TRUE(s_sim && s_sim->Up());
        char text[17];
        static unsigned tokens = 0;
        snprintf(text, sizeof text, "%08XF1%02X%04X", static_cast<unsigned>(getpid()),
                 static_cast<unsigned>(GetParam()[0]), ++tokens);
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
        ASSERT_TRUE(RoundEnds([&] { Round(serial, pauseUs); }, round, "the first host hash"));
    }
}

// The SM2 generator's coordinates: the public key of the private key 1.
const BYTE kGx[32] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04,
                      0x46, 0x6A, 0x39, 0xC9, 0x94, 0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66,
                      0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
const BYTE kGy[32] = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE,
                      0xE3, 0x6B, 0x69, 0x21, 0x53, 0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A,
                      0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};
const BYTE kDigest[32] = {0x5A, 0x17};
// An SM2 signature of kDigest (hashed with the public key's Z and the
// default identity) by the private key 1, made apart from the library.
const BYTE kSigR[32] = {0x90, 0xDF, 0x98, 0xE1, 0x44, 0xC6, 0x0C, 0x76, 0x30, 0x00, 0xC7,
                        0xD3, 0x6C, 0x79, 0xF9, 0x7C, 0xB0, 0x9A, 0x8C, 0x50, 0x11, 0x9F,
                        0xAF, 0xEF, 0x2D, 0x6E, 0x3F, 0x09, 0x7B, 0x7C, 0x0E, 0x3C};
const BYTE kSigS[32] = {0x40, 0xAA, 0x5E, 0xCB, 0x25, 0xF2, 0xE0, 0xBC, 0x71, 0x19, 0xC7,
                        0x52, 0x92, 0x18, 0xEA, 0x38, 0xE9, 0xCE, 0xD4, 0xC9, 0xD0, 0x69,
                        0x11, 0x95, 0x9C, 0x41, 0x05, 0xBC, 0x27, 0x82, 0x80, 0x6B};

// What one process's thread works on: a session and a device handle of the
// token's slot, neither of which has drawn any randomness yet.
struct Work {
    CK_SESSION_HANDLE session = 0;
    DEVHANDLE dev = nullptr;
};

ECCPUBLICKEYBLOB PublicOfOne()
{
    ECCPUBLICKEYBLOB pub;
    memset(&pub, 0, sizeof pub);
    pub.BitLen = 256;
    memcpy(pub.XCoordinate + 32, kGx, 32);
    memcpy(pub.YCoordinate + 32, kGy, 32);
    return pub;
}

bool ExtSign(Work& w)
{
    ECCPRIVATEKEYBLOB prv;
    memset(&prv, 0, sizeof prv);
    prv.BitLen = 256;
    prv.PrivateKey[63] = 1;
    ECCSIGNATUREBLOB sig;
    return SKF_ExtECCSign(w.dev, &prv, const_cast<BYTE*>(kDigest), 32, &sig) == SAR_OK;
}

bool ExtVerify(Work& w)
{
    ECCPUBLICKEYBLOB pub = PublicOfOne();
    ECCSIGNATUREBLOB sig;
    memset(&sig, 0, sizeof sig);
    memcpy(sig.r + 32, kSigR, 32);
    memcpy(sig.s + 32, kSigS, 32);
    return SKF_ExtECCVerify(w.dev, &pub, const_cast<BYTE*>(kDigest), 32, &sig) == SAR_OK;
}

bool ExtEncrypt(Work& w)
{
    ECCPUBLICKEYBLOB pub = PublicOfOne();
    std::vector<BYTE> room(sizeof(ECCCIPHERBLOB) + 64);
    ECCCIPHERBLOB* out = reinterpret_cast<ECCCIPHERBLOB*>(room.data());
    out->CipherLen = 64;
    BYTE plain[] = "encrypted at the first draw";
    return SKF_ExtECCEncrypt(w.dev, &pub, plain, sizeof plain - 1, out) == SAR_OK;
}

bool SessionRsaKeyPair(Work& w)
{
    CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL no = CK_FALSE;
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, sizeof no}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &no, sizeof no}, {CKA_PRIVATE, &no, sizeof no}};
    CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
    return _C_GenerateKeyPair(w.session, &m, pub, 2, prv, 2, &hPub, &hPrv) == kOk;
}

struct ThreadFirstWork {
    const char* name;
    bool (*run)(Work&);
    bool login;  // the work needs the user logged in
};

const ThreadFirstWork kThreadFirstWorks[] = {
    {"SM2 signature with the caller's key", ExtSign, false},
    {"SM2 verification with the caller's key", ExtVerify, false},
    {"SM2 ciphertext with the caller's key", ExtEncrypt, false},
    {"session RSA key pair", SessionRsaKeyPair, true},
};

// A library of this process's own, a session (with the user logged in when
// asked) and a device handle on the token's slot; false on any failure.
// Without a login nothing here draws randomness, so the work on the other
// thread is the process's first draw.
bool PrepareWork(const std::string& serial, bool login, Work* w)
{
    const CK_SLOT_ID slot = _C_Initialize(nullptr) == kOk ? enginetest::WaitForSlot(serial) : 0;
    w->session = slot ? OpenOn(slot) : 0;
    CK_BYTE pin[] = "12345678";
    if (login && w->session && _C_Login(w->session, CKU_USER, pin, 8) != kOk)
        return false;
    CSlot* known = w->session ? GetHVCSP11Env()->GetSlotManager()->GetSlot(slot) : nullptr;
    std::string device = known ? known->GetName() : std::string();
    return known && SKF_ConnectDev(&device[0], &w->dev) == SAR_OK;
}

// One round's process: prepares on its main thread, does the work on a
// thread that has never called the library, and forks meanwhile.
[[noreturn]] void ThreadFirstWorkRound(const std::string& serial, const ThreadFirstWork& c,
                                       unsigned pauseUs)
{
    alarm(300);
    Work w;
    if (!PrepareWork(serial, c.login, &w))
        _exit(kFailed);
    bool workedOk = false;
    std::thread worker([&] { workedOk = c.run(w); });
    usleep(pauseUs);
    const pid_t child = fork();
    if (child == 0) {
        Work own;
        _exit(PrepareWork(serial, c.login, &own) && c.run(own) ? kDone : kFailed);
    }
    const int end = child > 0 ? ipc_test::WaitWithin(child, kHangLimitMs) : kFailed;
    worker.join();
    if (end == -1)
        _exit(kChildHung);
    _exit(end == kDone && workedOk ? kDone : kFailed);
}

TEST_P(ForkAtFirstFill, TheChildOfAForkDuringAThreadsFirstHostWorkFinishes)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the checker's allocator is not fork-safe; the other builds run it";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker cannot follow the child; the other builds run it";
#endif
    std::mt19937 pick(7703);
    std::uniform_int_distribution<unsigned> pause(0, 3000);
    for (const ThreadFirstWork& c : kThreadFirstWorks) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < kThreadRounds; ++round) {
            const unsigned pauseUs = pause(pick);
            ASSERT_TRUE(RoundEnds([&] { ThreadFirstWorkRound(serial, c, pauseUs); }, round,
                                  "the thread's first work"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ForkAtFirstFill, ::testing::Values("15", "35"));

}  // namespace
