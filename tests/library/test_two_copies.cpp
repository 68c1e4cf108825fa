// Two copies of the built library in one process, loaded from two files as an
// application that bundles a copy beside the installed one does: each copy is
// a library of its own with its own notification channel. The process logs in
// through both and exits, with and without C_Finalize, round after round,
// and never hangs; another process's wrong PIN ends the login of both.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "platform/ipc_test_support.h"
#include "sim_harness.h"

namespace {

const int kRounds = 8;
// A round ends in a second or two; a process that waits for a word another
// copy's receiver took waits for good.
const int kHangLimitMs = 60000;
const int kHung = -1;  // as WaitWithin tells it
const CK_UTF8CHAR kPin[] = "12345678";

// One loaded copy and its functions.
struct Copy {
    void* handle = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = 0;
};

bool Load(const std::string& path, Copy* c)
{
    c->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto getList =
        c->handle ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(c->handle, "C_GetFunctionList"))
                  : nullptr;
    return getList && getList(&c->f) == CKR_OK;
}

// The slot holding the token with that serial number, 0 when none comes.
CK_SLOT_ID SlotOf(CK_FUNCTION_LIST_PTR f, const std::string& serial)
{
    CK_SLOT_ID found = 0;
    devsim::PollUntil(
        [&] {
            CK_SLOT_ID ids[16];
            CK_ULONG n = 16;
            if (f->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK)
                return false;
            for (CK_ULONG k = 0; k < n; ++k) {
                CK_TOKEN_INFO info;
                if (f->C_GetTokenInfo(ids[k], &info) == CKR_OK &&
                    std::string(reinterpret_cast<char*>(info.serialNumber), 16) == serial)
                    found = ids[k];
            }
            return found != 0;
        },
        30000);
    return found;
}

// Starts the copy, opens a session on the token and logs the user in.
bool StartAndLogIn(Copy* c, const std::string& serial)
{
    if (c->f->C_Initialize(nullptr) != CKR_OK)
        return false;
    const CK_SLOT_ID slot = SlotOf(c->f, serial);
    if (slot == 0 || c->f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                         nullptr, &c->session) != CKR_OK)
        return false;
    const CK_RV rv = c->f->C_Login(c->session, CKU_USER, const_cast<CK_UTF8CHAR*>(kPin), 8);
    return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
}

// The notification pipes this process has open (each copy holds both ends
// of its own).
std::set<std::string> OpenPipes()
{
    std::set<std::string> pipes;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code failed;
        const std::string target = std::filesystem::read_symlink(fd.path(), failed).string();
        if (!failed && target.find("/vandrel_fifo/") != std::string::npos)
            pipes.insert(target);
    }
    return pipes;
}

CK_STATE StateOf(const Copy& c)
{
    CK_SESSION_INFO info;
    return c.f->C_GetSessionInfo(c.session, &info) == CKR_OK ? info.state : ~CK_STATE(0);
}

// The child's exit status, or kHung when it was still running at the bound
// (it is killed then).
int WaitBounded(pid_t pid) { return ipc_test::WaitWithin(pid, kHangLimitMs); }

class TwoCopies : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite()
    {
        // The stand-in libusb-0.1 first, for both copies: no real bus is scanned.
        const std::string usb = devsim::BuildDir() + "/lib/sim/libusb-0.1.so.4";
        ASSERT_NE(dlopen(usb.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
        s_original = devsim::BuildDir() + "/lib/libZRBankQN.so";
        char dir[] = "/tmp/zr-two-copies-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        s_copy = std::string(dir) + "/libZRBankQN-bundled.so";
        std::filesystem::copy_file(s_original, s_copy);
    }
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(s_copy).parent_path(), ignored);
    }

    void SetUp() override
    {
        ASSERT_TRUE(devsim::StandInLoaded()) << "the stand-in libusb-0.1 is not loaded";
        ASSERT_TRUE(sim.Up());
        char text[17];
        snprintf(text, sizeof text, "%08XC2%06X", static_cast<unsigned>(getpid()),
                 static_cast<unsigned>(++s_tokens));
        serial = text;
        ASSERT_EQ(sim.Ctl({"plug", "--family", GetParam(), "--serial", serial}), 0);
    }

    // A process with both copies, logged in through both.
    bool LoadBoth(Copy* a, Copy* b)
    {
        return Load(s_original, a) && Load(s_copy, b) && StartAndLogIn(a, serial) &&
               StartAndLogIn(b, serial);
    }

    devsim::Daemon sim;
    std::string serial;
    static inline std::string s_original, s_copy;
    static inline int s_tokens = 0;
};

// Round after round, a process logs in through both copies and exits, with
// C_Finalize of both and without it: it ends every time.
TEST_P(TwoCopies, AProcessWithTwoCopiesExitsEveryTime)
{
    for (bool finalize : {true, false}) {
        SCOPED_TRACE(finalize ? "with C_Finalize" : "without C_Finalize");
        for (int round = 0; round < kRounds; ++round) {
            const pid_t pid = fork();
            if (pid == 0) {
                Copy a, b;
                bool ok = LoadBoth(&a, &b);
                if (OpenPipes().size() != 2)
                    exit(3);  // the copies share a pipe
                if (ok && finalize)
                    ok = a.f->C_Finalize(nullptr) == CKR_OK && b.f->C_Finalize(nullptr) == CKR_OK;
                exit(ok ? 0 : 1);  // the libraries' exit work runs
            }
            ASSERT_GT(pid, 0);
            const int end = WaitBounded(pid);
            ASSERT_NE(end, kHung) << "round " << round << ": the process hangs at its exit";
            ASSERT_NE(end, 3) << "round " << round << ": the two copies share one pipe";
            ASSERT_EQ(end, 0) << "round " << round;
        }
    }
}

// Another process's wrong PIN ends the token's login in both copies of a
// process: each copy's session becomes public.
TEST_P(TwoCopies, AnotherProcesssWrongPinEndsTheLoginOfBothCopies)
{
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        Copy a, b;
        const bool ok = LoadBoth(&a, &b) && StateOf(a) == CKS_RW_USER_FUNCTIONS &&
                        StateOf(b) == CKS_RW_USER_FUNCTIONS;
        char c = ok ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1 || !ok || read(go[0], &c, 1) != 1)
            _exit(1);
        int missed = 0;
        for (const Copy* copy : {&a, &b})
            if (!devsim::PollUntil([copy] { return StateOf(*copy) == CKS_RW_PUBLIC_SESSION; },
                                   20000))
                missed |= copy == &a ? 2 : 4;
        _exit(missed);
    }
    ASSERT_GT(holder, 0);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y') << "the two copies did not log in";

    const pid_t other = fork();
    if (other == 0) {
        Copy one;
        CK_UTF8CHAR wrong[] = "87654321";
        const bool ok = Load(s_original, &one) && one.f->C_Initialize(nullptr) == CKR_OK;
        const CK_SLOT_ID slot = ok ? SlotOf(one.f, serial) : 0;
        CK_SESSION_HANDLE h = 0;
        const bool refused =
            slot != 0 &&
            one.f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK &&
            one.f->C_Login(h, CKU_USER, wrong, 8) == CKR_PIN_INCORRECT;
        one.f->C_Finalize(nullptr);
        exit(refused ? 0 : 1);
    }
    ASSERT_GT(other, 0);
    EXPECT_EQ(WaitBounded(other), 0) << "the other process's wrong PIN";
    ASSERT_EQ(write(go[1], "g", 1), 1);
    const int end = WaitBounded(holder);
    EXPECT_NE(end & 2, 2) << "the first copy still says logged in";
    EXPECT_NE(end & 4, 4) << "the second copy still says logged in";
    EXPECT_EQ(end, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(Families, TwoCopies, ::testing::Values("15", "35"));

}  // namespace
