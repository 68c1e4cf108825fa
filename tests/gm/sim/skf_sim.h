// The SKF tests' simulator: one tokensimd for the whole test program with a
// token of each family plugged, in order, so that each family's device name
// is known; the program itself loads the engine and calls the SKF exports.
// The stand-in prompt program answers PIN dialogs as /tmp/standin/answers says.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "sim_harness.h"
#include "zr_skf_functions.h"
#include "tokenk5kPalmoor.h"
#include "zr_pkcs11_vendor.h"

namespace skftest {

const char kUserPin[] = "12345678";
// The holder's time on the display token's button in these tests.
const CK_ULONG kButtonWaitMs = 3000;
const char kSOPin[] = "87654321";

// The names of a multi-string.
inline std::vector<std::string> Names(const char* list, size_t size)
{
    std::vector<std::string> names;
    for (size_t at = 0; at < size && list[at] != '\0';) {
        std::string name(list + at);
        at += name.size() + 1;
        names.push_back(name);
    }
    return names;
}

inline std::vector<std::string> DeviceNames()
{
    ULONG size = 0;
    if (SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK)
        return {};
    std::vector<char> list(size + 1, 0);
    if (SKF_EnumDev(TRUE, list.data(), &size) != SAR_OK)
        return {};
    return Names(list.data(), size);
}

// The device that is listed but not among the known ones, once listed.
inline std::string WaitNewDevice(const std::set<std::string>& known, int ms = 20000)
{
    for (int waited = 0; waited < ms; waited += 20) {
        for (const std::string& n : DeviceNames())
            if (!known.count(n))
                return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string();
}

// The one SM2 private key the PKCS#11 session finds; 0 when it finds none or
// more than one.
inline CK_OBJECT_HANDLE OnlySm2PrivateKey(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session)
{
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_SM2;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
    CK_OBJECT_HANDLE keys[2] = {0, 0};
    CK_ULONG found = 0;
    if (f->C_FindObjectsInit(session, find, 2) != CKR_OK)
        return 0;
    const CK_RV rv = f->C_FindObjects(session, keys, 2, &found);
    f->C_FindObjectsFinal(session);
    return rv == CKR_OK && found == 1 ? keys[0] : 0;
}

// Whether the device has left the list in time.
inline bool WaitGone(const std::string& name, int ms = 20000)
{
    for (int waited = 0; waited < ms; waited += 20) {
        bool listed = false;
        for (const std::string& n : DeviceNames())
            listed = listed || n == name;
        if (!listed)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline void ResetStandIn()
{
    std::error_code ignored;
    std::filesystem::remove_all("/tmp/standin", ignored);
    mkdir("/tmp/standin", 0700);
}

// The prompt program's answers to the next PIN dialogs, one a line.
inline void StandInAnswers(const std::string& lines)
{
    ResetStandIn();
    std::ofstream("/tmp/standin/answers") << lines;
}

// The test client (skf_client) run once as another process with these
// arguments: what it printed, after its exit status when that is not 0.
// With a runtime directory of its own it is a process of another session,
// which shares no mirror with this one.
inline std::string Peer(const std::vector<std::string>& args, const std::string& runDir = "")
{
    const std::string build = devsim::BuildDir();
    std::vector<std::string> command = {build + "/tests/bin/skf_client",
                                        build + "/lib/libZRBankQN.so"};
    if (!runDir.empty())
        command.insert(command.begin(), {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runDir});
    command.insert(command.end(), args.begin(), args.end());
    std::string out;
    int status = devsim::Run(command, &out);
    return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
}

struct Token {
    std::string id;    // the simulator's id of the token
    std::string name;  // its device name
};

class Sim : public ::testing::Environment {
public:
    static Sim*& Instance()
    {
        static Sim* sim = nullptr;
        return sim;
    }

    void SetUp() override
    {
        ASSERT_TRUE(devsim::kOnStandIn) << "the stand-in libusb-0.1 is not loaded";
        // A holder who never presses the button ends the wait in seconds.
        CTokenk5kKPWD::SetButtonWaitMs(kButtonWaitMs);
        ResetStandIn();
        daemon.reset(new devsim::Daemon());
        ASSERT_TRUE(daemon->Up());
        std::set<std::string> known;
        for (const char* family : {"15", "35"}) {
            Token t;
            t.id = daemon->Plug(family);
            ASSERT_FALSE(t.id.empty()) << family;
            t.name = WaitNewDevice(known);
            ASSERT_FALSE(t.name.empty()) << "family " << family << " never listed";
            known.insert(t.name);
            tokens[family] = t;
        }
    }

    void TearDown() override { daemon.reset(); }

    std::unique_ptr<devsim::Daemon> daemon;
    std::map<std::string, Token> tokens;
};

// A token of the family plugged for one test, beside the shared ones, with
// its device handle and the application open; known holds the device names
// listed before it (to find it again once plugged back).
struct OwnToken {
    std::set<std::string> known;
    Token token;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;

    // False when the token never came up or could not be opened.
    bool Plug(const char* family)
    {
        for (const std::string& n : DeviceNames())
            known.insert(n);
        token.id = Sim::Instance()->daemon->Plug(family);
        if (token.id.empty())
            return false;
        token.name = WaitNewDevice(known);
        return !token.name.empty() && Open();
    }

    // Connects anew and opens the application.
    bool Open()
    {
        return SKF_ConnectDev(const_cast<char*>(token.name.c_str()), &dev) == SAR_OK &&
               SKF_OpenApplication(dev, const_cast<char*>("ZRBank_APP"), &app) == SAR_OK;
    }
};

// Registers the environment once per test program.
inline bool RegisterSim()
{
    Sim*& sim = Sim::Instance();
    if (!sim) {
        sim = new Sim();
        ::testing::AddGlobalTestEnvironment(sim);
    }
    return true;
}

// A test on one family's token, with a device handle and the application
// open; the handle is closed at the end.
class FamilyTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Sim::Instance()->tokens.count(GetParam()));
        token = Sim::Instance()->tokens[GetParam()];
        ASSERT_EQ(SKF_ConnectDev(&token.name[0], &dev), SAR_OK);
        ASSERT_EQ(SKF_OpenApplication(dev, const_cast<char*>("ZRBank_APP"), &app), SAR_OK);
    }

    void TearDown() override
    {
        if (dev)
            SKF_DisConnectDev(dev);
    }

    bool Family35() const { return std::string(GetParam()) == "35"; }
    int Ctl(const std::vector<std::string>& args) { return Sim::Instance()->daemon->Ctl(args); }

    ULONG Verify(const char* pin, ULONG* retry = nullptr, ULONG type = USER_TYPE)
    {
        ULONG left = 0;
        return SKF_VerifyPIN(app, type, const_cast<char*>(pin), retry ? retry : &left);
    }

    Token token;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
};

// A family test with the user logged in and a container of the test's own
// (named by the prefix and the test), made anew and deleted at the end; the
// display token's button is left confirmed for whatever waits on it.
class ContainerTest : public FamilyTest {
protected:
    explicit ContainerTest(const char* prefix) : m_prefix(prefix) {}

    void SetUp() override
    {
        FamilyTest::SetUp();
        ASSERT_EQ(Verify(kUserPin), SAR_OK);
        // A leftover container of a failed run goes first.
        name = m_prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/')
                c = '-';
        SKF_DeleteContainer(app, &name[0]);
        ASSERT_EQ(SKF_CreateContainer(app, &name[0], &ctn), SAR_OK);
    }

    void TearDown() override
    {
        if (Family35())
            Ctl({"button", token.id, "confirm"});
        if (ctn) {
            Verify(kUserPin);
            SKF_DeleteContainer(app, &name[0]);
        }
        FamilyTest::TearDown();
    }

    std::string name;
    HCONTAINER ctn = nullptr;

private:
    std::string m_prefix;
};

inline std::string FamilyName(const ::testing::TestParamInfo<const char*>& info)
{
    return std::string("family") + info.param;
}

}  // namespace skftest

#define SKF_FAMILY_TESTS(fixture) \
    INSTANTIATE_TEST_SUITE_P(Families, fixture, ::testing::Values("15", "35"), skftest::FamilyName)
