// After a login has ended, neither the user PIN nor its token form (the MD5
// of the PIN) is left anywhere in the process's writable memory, and the
// process may dump core again; while a PIN is held it may not.
//
// The memory is read through /proc/self/mem over every writable mapping of
// /proc/self/maps. The test never holds the PIN or its digest in the clear
// outside the login call: both are kept masked and compared masked, and the
// buffer the PIN is given in is wiped as soon as the call returns.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_sim_session.h"
#include "p11_imp.h"
#include "pin_encryption.h"

namespace {

const unsigned char kMask = 0x5A;

// A sanitizer reserves terabytes of writable shadow memory: there the logins
// run (and are checked for memory errors) but the memory is not read.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kScanned = false;
#else
const bool kScanned = true;
#endif

// The PIN the test gives the user (digits in no common table), masked.
const unsigned char kMaskedPin[] = {'7' ^ kMask, '3' ^ kMask, '9' ^ kMask, '1' ^ kMask,
                                    '5' ^ kMask, '8' ^ kMask, '0' ^ kMask, '4' ^ kMask};
// MD5 of it (0a9ca31351a7a767b382586200d0a3e6), the first family's token PIN
// (no byte of it is FF), masked.
const unsigned char kMaskedDigest[] = {0x0a ^ kMask, 0x9c ^ kMask, 0xa3 ^ kMask, 0x13 ^ kMask,
                                       0x51 ^ kMask, 0xa7 ^ kMask, 0xa7 ^ kMask, 0x67 ^ kMask,
                                       0xb3 ^ kMask, 0x82 ^ kMask, 0x58 ^ kMask, 0x62 ^ kMask,
                                       0x00 ^ kMask, 0xd0 ^ kMask, 0xa3 ^ kMask, 0xe6 ^ kMask};

bool MatchesMasked(const unsigned char* at, const unsigned char* masked, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        if ((at[i] ^ kMask) != masked[i])
            return false;
    return true;
}

// Where the masked needle lies in the writable memory of this process, as
// "address mapping" lines; empty when nowhere.
std::string FindInMemory(const unsigned char* masked, size_t len)
{
    std::vector<std::string> maps;
    {
        std::ifstream in("/proc/self/maps");
        std::string line;
        while (std::getline(in, line))
            maps.push_back(line);
    }
    int mem = open("/proc/self/mem", O_RDONLY);
    if (mem < 0)
        return "cannot open /proc/self/mem";
    std::string found;
    std::vector<unsigned char> chunk(1 << 20);
    for (const std::string& line : maps) {
        unsigned long from = 0, to = 0;
        char perms[5] = {0};
        if (sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[1] != 'w')
            continue;
        // The chunks overlap by the needle's length, so no match is cut.
        for (unsigned long at = from; at < to;) {
            const size_t want = std::min<unsigned long>(chunk.size(), to - at);
            const ssize_t got = pread(mem, chunk.data(), want, static_cast<off_t>(at));
            if (got <= 0)
                break;
            for (size_t i = 0; i + len <= static_cast<size_t>(got); ++i) {
                if (MatchesMasked(chunk.data() + i, masked, len)) {
                    char where[32];
                    snprintf(where, sizeof where, "%lx ", at + i);
                    found += where + line + " |";
                    // What lies around it tells whose copy it is.
                    for (size_t k = i >= 24 ? i - 24 : 0; k < i + len + 24 && k < size_t(got); ++k)
                        found += (chunk[k] >= 0x20 && chunk[k] < 0x7F) ? char(chunk[k]) : '.';
                    found += "|\n";
                }
            }
            if (static_cast<size_t>(got) < want || at + got >= to)
                break;
            at += static_cast<unsigned long>(got) - len + 1;
        }
    }
    close(mem);
    memset(chunk.data(), 0, chunk.size());
    return found;
}

class PinMemory : public enginetest::SimSessionTest {
protected:
    // A login with the PIN built here and wiped as soon as the call returns.
    CK_RV LoginOnce(CK_SESSION_HANDLE h)
    {
        unsigned char pin[8];
        for (size_t i = 0; i < sizeof pin; ++i)
            pin[i] = kMaskedPin[i] ^ kMask;
        const CK_RV rv = C_Login(h, CKU_USER, pin, sizeof pin);
        explicit_bzero(pin, sizeof pin);
        return rv;
    }

    void ExpectNoPin(const char* when)
    {
        if (!kScanned)
            return;
        SCOPED_TRACE(when);
        EXPECT_EQ(FindInMemory(kMaskedPin, sizeof kMaskedPin), "") << "the PIN";
        EXPECT_EQ(FindInMemory(kMaskedDigest, sizeof kMaskedDigest), "") << "the PIN's MD5";
    }
};

TEST_P(PinMemory, NoPinFormOutlivesTheLogin)
{
    // The scan finds what it looks for: a copy made here is seen, and gone
    // once wiped.
    if (kScanned) {
        std::vector<unsigned char> copy(sizeof kMaskedDigest);
        for (size_t i = 0; i < copy.size(); ++i)
            copy[i] = kMaskedDigest[i] ^ kMask;
        EXPECT_NE(FindInMemory(kMaskedDigest, sizeof kMaskedDigest), "");
        explicit_bzero(copy.data(), copy.size());
        EXPECT_EQ(FindInMemory(kMaskedDigest, sizeof kMaskedDigest), "");
    }

    ASSERT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
    // The user's PIN becomes the test's own (the simulator's first one is a
    // run of digits that tables in every process hold).
    CK_RV rv = Login(rw);
    ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << enginetest::Hex(rv);
    {
        CK_BYTE old[] = "12345678";
        unsigned char pin[8];
        for (size_t i = 0; i < sizeof pin; ++i)
            pin[i] = kMaskedPin[i] ^ kMask;
        rv = C_SetPIN(rw, old, 8, pin, sizeof pin);
        explicit_bzero(pin, sizeof pin);
        ASSERT_EQ(enginetest::Hex(rv), enginetest::Hex(CKR_OK));
    }
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(enginetest::Hex(LoginOnce(rw)), enginetest::Hex(CKR_OK));
        // Something done as the user, then out again.
        CK_SESSION_INFO info;
        ASSERT_EQ(C_GetSessionInfo(rw, &info), CKR_OK);
        EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
        ASSERT_EQ(C_Logout(rw), CKR_OK);
        EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1) << "dumpable again after the login";
        ExpectNoPin("after C_Logout");
    }
    // A wrong PIN goes the same way.
    {
        unsigned char wrong[8];
        memset(wrong, '0', sizeof wrong);
        EXPECT_EQ(C_Login(rw, CKU_USER, wrong, sizeof wrong),
                  static_cast<CK_RV>(CKR_PIN_INCORRECT));
        ASSERT_EQ(enginetest::Hex(LoginOnce(rw)), enginetest::Hex(CKR_OK));  // tries back
    }
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    s_started = false;
    slot = 0;
    ExpectNoPin("after C_Finalize");
}

INSTANTIATE_TEST_SUITE_P(Families, PinMemory, ::testing::Values("15", "35"));

// The dumpable flag while PINs are held: cleared by the first holder, kept
// while any holder remains, in any thread, given back by the last one.
TEST(PinHeldScope, NoCoreWhileAnyHolderRemains)
{
    ASSERT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
    std::atomic<int> step(0);
    std::thread other;
    {
        PinHeldScope outer;
        EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
        {
            PinHeldScope inner;
            EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
        }
        EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0) << "an inner scope gave it back early";
        // Another thread takes a scope and keeps it after this one ends.
        other = std::thread([&] {
            PinHeldScope held;
            step = 1;
            while (step != 2)
                std::this_thread::yield();
        });
        while (step != 1)
            std::this_thread::yield();
    }
    EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0) << "given back while another thread holds";
    step = 2;
    other.join();
    EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);

    // A process that was not dumpable stays so.
    ASSERT_EQ(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0), 0);
    {
        PinHeldScope held;
    }
    EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
}

}  // namespace
