// The caller's streams stay the caller's: with no display reachable (the real
// prompt program bound at its installed path, no X server in the test's
// namespaces), a PKCS#11 signature on the display token (whose press-the-button
// screen cannot come up) and SKF signatures (whose PIN prompt cannot come up)
// write nothing to stdout or stderr, neither from the library nor from the
// prompt program it starts; what the library has to say is in its log, and
// SKF answers an SKF code.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "skf_sim.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

namespace {

using namespace skftest;
typedef std::vector<BYTE> Bytes;

const bool kRegistered = RegisterSim();

const char kLog[] = "/tmp/.quenorlog/.zrbank/Carvellon5300-ZR.log";

std::string LogText()
{
    std::ifstream in(kLog);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the log holds the text, waited for up to a deadline: a line of a
// thread of the library may come a little after the call returned.
bool LogHas(const std::string& text, size_t from)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const std::string log = LogText();
        if (log.size() > from && log.find(text, from) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs the work with this process's stdout and stderr on one pipe and returns
// all that reached the pipe. The pipe ends only when every holder of its
// write end has closed it: a prompt program that inherited the caller's
// streams is waited for to its end, and what it wrote is caught too.
std::string Captured(const std::function<void()>& work)
{
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    fflush(stdout);
    fflush(stderr);
    const int out = dup(STDOUT_FILENO), err = dup(STDERR_FILENO);
    dup2(p[1], STDOUT_FILENO);
    dup2(p[1], STDERR_FILENO);
    close(p[1]);
    std::string got;
    std::thread reader([&] {
        char buf[512];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            pollfd pfd = {p[0], POLLIN, 0};
            if (poll(&pfd, 1, 100) > 0) {
                ssize_t n = read(p[0], buf, sizeof buf);
                if (n <= 0)
                    break;  // every writer has gone
                got.append(buf, static_cast<size_t>(n));
            } else if (std::chrono::steady_clock::now() >= end) {
                got += "[the pipe stayed open]";
                break;
            }
        }
    });
    work();
    fflush(stdout);
    fflush(stderr);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    close(out);
    close(err);
    reader.join();
    close(p[0]);
    return got;
}

class NoDisplay : public ContainerTest {
protected:
    NoDisplay() : ContainerTest("streams-") {}

    static void SetUpTestSuite()
    {
        // No display of any kind: the prompt program cannot show anything.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
        mkdir("/tmp/.quenorlog", 0755);
        mkdir("/tmp/.quenorlog/.zrbank", 0700);
    }

    void SetUp() override
    {
        ContainerTest::SetUp();
        if (HasFatalFailure())
            return;
        // The logger notices its new directory within a short while.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (LogText().find("FUNC -> SKF_VerifyPIN()") == std::string::npos &&
               std::chrono::steady_clock::now() < end)
            ASSERT_EQ(Verify(kUserPin), SAR_OK);
        ASSERT_NE(LogText().find("FUNC -> SKF_VerifyPIN()"), std::string::npos) << "no log";
    }
};

// SKF signatures ask the PIN through the prompt program, which cannot come
// up: the call fails with an SKF code, and the caller's streams stay empty.
TEST_P(NoDisplay, SkfSignatureWhosePromptCannotRunWritesNothing)
{
    RSAPUBLICKEYBLOB rsa;
    ECCPUBLICKEYBLOB ecc;
    ASSERT_EQ(SKF_GenRSAKeyPair(ctn, 1024, &rsa), SAR_OK);
    const size_t logAt = LogText().size();
    ULONG rv = SAR_OK;
    const std::string rsaOut = Captured([&] {
        BYTE msg[] = {'r', 's', 'a'};
        BYTE sig[256];
        ULONG len = sizeof sig;
        rv = SKF_RSASignData(ctn, msg, sizeof msg, sig, &len);
    });
    EXPECT_EQ(rsaOut, "");
    EXPECT_EQ(rv, SAR_FAIL) << std::hex << rv;
    EXPECT_TRUE(LogHas("---------ret:", logAt)) << "the library's word is in its log";

    ASSERT_EQ(Verify(kUserPin), SAR_OK);
    ASSERT_EQ(SKF_GenECCKeyPair(ctn, SGD_SM2_1, &ecc), SAR_OK);
    const std::string eccOut = Captured([&] {
        BYTE msg[] = {'s', 'm', '2'};
        ECCSIGNATUREBLOB sig;
        rv = SKF_ECCSignData(ctn, msg, sizeof msg, &sig);
    });
    EXPECT_EQ(eccOut, "");
    EXPECT_EQ(rv, SAR_FAIL) << std::hex << rv;
}

// The display token's SM2 signature: its press-the-button screen cannot come up,
// the holder confirms on the token all the same, and the signature is made;
// the caller's streams hold nothing, and the hint is in the log.
TEST_P(NoDisplay, PressTheButtonScreenThatCannotRunWritesNothing)
{
    if (!Family35())
        GTEST_SKIP() << "only the display token asks for its button";
    ECCPUBLICKEYBLOB ecc;
    ASSERT_EQ(SKF_GenECCKeyPair(ctn, SGD_SM2_1, &ecc), SAR_OK);
    // The device handle is the engine's session on the token's slot.
    const CK_SESSION_HANDLE session = reinterpret_cast<CK_SESSION_HANDLE>(dev);
    CK_FUNCTION_LIST_PTR f = nullptr;
    ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
    const CK_OBJECT_HANDLE key = OnlySm2PrivateKey(f, session);
    ASSERT_NE(key, 0u);
    ASSERT_EQ(Ctl({"button", token.id, "confirm"}), 0);

    const size_t logAt = LogText().size();
    CK_RV rv = CKR_GENERAL_ERROR;
    CK_ULONG len = 0;
    const std::string out = Captured([&] {
        CK_MECHANISM mech = {CKM_SM2_SM3_SIGN, nullptr, 0};
        CK_BYTE msg[] = {'b', 'u', 't', 't', 'o', 'n'};
        CK_BYTE sig[256];
        len = sizeof sig;
        rv = f->C_SignInit(session, &mech, key);
        if (rv == CKR_OK)
            rv = f->C_Sign(session, msg, sizeof msg, sig, &len);
    });
    EXPECT_EQ(rv, static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(out, "") << "the signature's caller got the library's or the program's text";
    EXPECT_TRUE(LogHas("The operation requires you to confirm by pressing", logAt))
        << LogText().substr(logAt);
}

SKF_FAMILY_TESTS(NoDisplay);

}  // namespace
