// SKF work that sends the token nothing answers while another thread of the
// program holds the display token waiting for the holder's button: digests,
// a session key set and used both ways, the device information, the
// application listed and opened, a device handle connected and disconnected.
// Each answers as it does while the token is idle, and while the token still
// waits. The same work answers while another thread holds the device with
// SKF_LockDev between its calls, or waits without end for a device another
// user holds, and the slot's last session closes and logs the slot out beside
// that hold. Ending the slot's first session, through which the SKF layer
// works, beside an SKF signature waiting for the button answers at once, the
// signature answering as one whose session went; beside a container call that
// holds the slot while the PIN is typed, the end waits for the call within the
// bound and the session stays. Another process that waited out a marked
// button wait answers busy at once until the wait ends (its SKF_LockDev
// too), and a start held up past the bound is busy, not unstarted.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TokenBase.h"
#include "device_lock.h"
#include "gm_frame.h"
#include "p11_env.h"
#include "p11_session.h"
#include "process_mutex.h"
#include "product_profile.h"
#include "skf_sim.h"
#include "sm2_envelope.h"
#include "slot.h"
#include "slot_mgr.h"

using namespace skftest;

namespace {

const bool kRegistered = RegisterSim();

// A display token of the test's own, plugged once the button wait's own end
// is put far off (a driver takes it when it is made), with a device handle, the
// user logged in and an SM2 pair in a container.
class SkfHostWork : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (std::string(GetParam()) != "35")
            GTEST_SKIP() << "only the display token asks for its button";
        CTokenk5kKPWD::SetButtonWaitMs(120000);
        const std::vector<std::string> names = DeviceNames();
        const std::set<std::string> known(names.begin(), names.end());
        id = Sim::Instance()->daemon->Plug("35");
        ASSERT_FALSE(id.empty());
        name = WaitNewDevice(known);
        ASSERT_FALSE(name.empty());
        ASSERT_EQ(SKF_ConnectDev(&name[0], &dev), SAR_OK);
        ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
        CK_SESSION_INFO info;
        ASSERT_EQ(f->C_GetSessionInfo(reinterpret_cast<CK_SESSION_HANDLE>(dev), &info), CKR_OK);
        slotId = info.slotID;
        ASSERT_EQ(SKF_OpenApplication(dev, const_cast<char*>("ZRBank_APP"), &app), SAR_OK);
        ULONG left = 0;
        ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUserPin), &left), SAR_OK);
        ASSERT_EQ(SKF_CreateContainer(app, const_cast<char*>("host-work"), &ctn), SAR_OK);
        ECCPUBLICKEYBLOB ecc;
        ASSERT_EQ(SKF_GenECCKeyPair(ctn, SGD_SM2_1, &ecc), SAR_OK);
    }

    void TearDown() override
    {
        CTokenk5kKPWD::SetButtonWaitMs(kButtonWaitMs);
        if (!id.empty())
            Ctl({"button", id, "confirm"});
        if (dev)
            SKF_DisConnectDev(dev);
        if (!id.empty()) {
            Ctl({"unplug", id});
            // Gone from the list before the next test plugs its own, which
            // may get the same name.
            WaitGone(name);
        }
    }

    int Ctl(const std::vector<std::string>& args) { return Sim::Instance()->daemon->Ctl(args); }

    bool AwaitingButton() { return Sim::Instance()->daemon->AwaitingButton(id); }

    std::string id, name;
    CK_FUNCTION_LIST_PTR f = nullptr;  // the PKCS#11 functions beside SKF
    CK_SLOT_ID slotId = 0;             // the device's slot
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER ctn = nullptr;
};


// A digest of the message in a handle of its own: the answer and the digest.
std::string DigestAnswer(DEVHANDLE dev, ULONG alg)
{
    HANDLE hash = nullptr;
    BYTE msg[] = "digested beside the button";
    std::vector<BYTE> out(32);
    ULONG len = out.size();
    ULONG rv = SKF_DigestInit(dev, alg, nullptr, nullptr, 0, &hash);
    if (rv == SAR_OK)
        rv = SKF_Digest(hash, msg, sizeof msg - 1, out.data(), &len);
    out.resize(rv == SAR_OK ? len : 0);
    return std::to_string(rv) + " " + devsim::HexOf(out);
}

// An SM4 session key set on the device, one block enciphered and deciphered
// again: the answers and the plaintext that came back.
std::string SessionKeyAnswer(DEVHANDLE dev)
{
    BYTE key[16] = {'s', 'e', 's', 's', 'i', 'o', 'n', ' ', 's', 'm', '4', ' ', 'k', 'e', 'y', '!'};
    BYTE block[16] = {'o', 'n', 'e', ' ', 'b', 'l', 'o', 'c', 'k', ' ', 'o', 'f', ' ', 's', 'm', '4'};
    HANDLE h = nullptr;
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof param);
    BYTE cipher[32], plain[32];
    ULONG cipherLen = sizeof cipher, plainLen = sizeof plain;
    ULONG rv = SKF_SetSymmKey(dev, key, SGD_SM4_ECB, &h);
    if (rv == SAR_OK)
        rv = SKF_EncryptInit(h, param);
    if (rv == SAR_OK)
        rv = SKF_Encrypt(h, block, sizeof block, cipher, &cipherLen);
    if (rv == SAR_OK)
        rv = SKF_DecryptInit(h, param);
    if (rv == SAR_OK)
        rv = SKF_Decrypt(h, cipher, cipherLen, plain, &plainLen);
    if (h)
        SKF_CloseHandle(h);
    return std::to_string(rv) + " " +
           (rv == SAR_OK ? std::string(reinterpret_cast<char*>(plain), plainLen) : "");
}

// The host work of the tests, by name: each gives its answers and what it
// returned, the same whether the token is idle or busy.
struct Call {
    const char* name;
    std::function<std::string()> run;
};

std::vector<Call> HostCalls(DEVHANDLE dev, std::string& name)
{
    return {
        {"SM3 digest", [dev] { return DigestAnswer(dev, SGD_SM3); }},
        {"SHA-256 digest", [dev] { return DigestAnswer(dev, SGD_SHA256); }},
        {"session key", [dev] { return SessionKeyAnswer(dev); }},
        {"applications",
         [dev] {
             char names[64] = {0};
             ULONG size = sizeof names;
             const ULONG rv = SKF_EnumApplication(dev, names, &size);
             return std::to_string(rv) + " " + names;
         }},
        {"application opened",
         [dev] {
             HAPPLICATION opened = nullptr;
             return std::to_string(
                 SKF_OpenApplication(dev, const_cast<char*>("ZRBank_APP"), &opened));
         }},
        {"device connected and disconnected",
         [&name] {
             DEVHANDLE other = nullptr;
             ULONG rv = SKF_ConnectDev(&name[0], &other);
             if (rv == SAR_OK)
                 rv = SKF_DisConnectDev(other);
             return std::to_string(rv);
         }},
        {"device information",
         [dev] {
             DEVINFO info;
             memset(&info, 0, sizeof info);
             const ULONG rv = SKF_GetDevInfo(dev, &info);
             const size_t serial = strnlen(info.SerialNumber, sizeof info.SerialNumber);
             return std::to_string(rv) + " " + std::string(info.SerialNumber, serial) + " " +
                    std::to_string(info.TotalSpace);
         }},
    };
}

// Each call's answer while the token is idle, every one a success.
std::vector<std::string> IdleAnswers(const std::vector<Call>& calls)
{
    std::vector<std::string> idle;
    for (const Call& c : calls) {
        idle.push_back(c.run());
        EXPECT_TRUE(idle.back().compare(0, 2, "0 ") == 0 || idle.back() == "0")
            << c.name << ": " << idle.back();
    }
    return idle;
}

TEST_P(SkfHostWork, HostWorkAnswersWhileTheTokenWaitsForItsButton)
{
    const std::vector<Call> calls = HostCalls(dev, name);
    const std::vector<std::string> idle = IdleAnswers(calls);
    ASSERT_FALSE(HasFailure());

    // A PKCS#11 signature with the pair's private key, in a session of its
    // own on the device's slot, waits for a button the holder does not press
    // until told.
    // Not the slot's first session (the lowest handle), through which the
    // SKF layer works: of two new ones, the higher.
    CK_SESSION_HANDLE two[2] = {0, 0};
    for (CK_SESSION_HANDLE& h : two)
        ASSERT_EQ(f->C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    const CK_SESSION_HANDLE session = std::max(two[0], two[1]);
    const CK_OBJECT_HANDLE key = OnlySm2PrivateKey(f, session);
    ASSERT_NE(key, 0u);
    ASSERT_EQ(Ctl({"button", id, "never"}), 0);
    CK_MECHANISM mech = {CKM_SM2_SM3_SIGN, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(session, &mech, key), CKR_OK);
    auto signer = std::async(std::launch::async, [&] {
        CK_BYTE msg[] = {'b', 'u', 't', 't', 'o', 'n'};
        CK_BYTE sig[64];
        CK_ULONG len = sizeof sig;
        return f->C_Sign(session, msg, sizeof msg, sig, &len);
    });
    const bool waiting = devsim::PollUntil([&] { return AwaitingButton(); }, 30000);
    EXPECT_TRUE(waiting) << "the signature never reached the button";
    for (size_t i = 0; waiting && i < calls.size(); ++i) {
        auto answer = std::async(std::launch::async, calls[i].run);
        const bool answered =
            answer.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
        EXPECT_TRUE(answered) << calls[i].name << " waited for the signature";
        EXPECT_TRUE(AwaitingButton()) << calls[i].name << " answered after the button";
        if (!answered) {
            Ctl({"button", id, "confirm"});
            answer.wait();
            break;
        }
        EXPECT_EQ(answer.get(), idle[i]) << calls[i].name;
    }
    EXPECT_EQ(Ctl({"button", id, "confirm"}), 0);
    EXPECT_EQ(signer.get(), static_cast<CK_RV>(CKR_OK));
}

// A thread that holds the device with SKF_LockDev keeps other threads' token
// commands out, not their host work: each call answers, as while the device
// is free, while the holder still holds it (it lets go only when told). A
// wait without end for the device, which another user holds, keeps nothing
// of the host work either: the calls answer while that wait goes on.
TEST_P(SkfHostWork, HostWorkOfOtherThreadsAnswersBesideADeviceLock)
{
    const std::vector<Call> calls = HostCalls(dev, name);
    const std::vector<std::string> idle = IdleAnswers(calls);
    ASSERT_FALSE(HasFailure());
    DEVHANDLE holderDev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(&name[0], &holderDev), SAR_OK);
    CSlot* slot = GetHVCSP11Env()->GetSlotManager()->GetSlotByName(name);
    ASSERT_TRUE(slot && slot->GetToken());
    const std::string node = CDeviceLock::DeviceNodePath(slot->GetToken()->GetLinkName());

    for (ULONG timeout : {5000UL, 0xFFFFFFFFUL}) {
        // The holder takes the device, twice over, and gives it back once told.
        std::promise<ULONG> locked;
        std::promise<void> letGo;
        std::thread holder([&, timeout] {
            ULONG rv = SKF_LockDev(holderDev, timeout);
            if (rv == SAR_OK)
                rv = SKF_LockDev(holderDev, timeout);
            locked.set_value(rv);
            letGo.get_future().wait();
            SKF_UnlockDev(holderDev);
            SKF_UnlockDev(holderDev);
        });
        const ULONG got = locked.get_future().get();
        EXPECT_EQ(got, SAR_OK) << timeout;
        for (size_t i = 0; got == SAR_OK && i < calls.size(); ++i)
            EXPECT_EQ(calls[i].run(), idle[i]) << calls[i].name << " beside SKF_LockDev(" << timeout << ")";
        letGo.set_value();
        holder.join();
    }

    // Another user's hold of the device: the wait without end goes on past
    // every call.
    devsim::NodeHolder other(node);
    ASSERT_TRUE(other.Held()) << "the holder never held " << node;
    std::atomic<bool> waitEnded{false};
    std::thread waiter([&] {
        const ULONG rv = SKF_LockDev(holderDev, 0xFFFFFFFF);
        waitEnded = true;
        EXPECT_EQ(rv, SAR_OK);
        if (rv == SAR_OK)
            SKF_UnlockDev(holderDev);
    });
    ASSERT_TRUE(devsim::PollUntil([&] {
        bool busy = false;
        if (slot->TryLockLocal(&busy) == CKR_OK)
            slot->Unlock();
        return busy;
    }, 30000)) << "the wait never took the slot";
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].run(), idle[i]) << calls[i].name << " beside a wait without end";
    EXPECT_FALSE(waitEnded.load()) << "the wait ended while another user held the device";
    EXPECT_EQ(other.Release(), 0);
    waiter.join();
    EXPECT_EQ(SKF_DisConnectDev(holderDev), SAR_OK);
}

// The slot's last session closes while another thread holds the device with
// SKF_LockDev, between its calls: the close answers at once, the session is
// gone and the slot logged out while the holder still holds it (it lets go
// only when told). The holder's own handle, closed with it, answers as a
// closed one; once it lets go, the token works.
TEST_P(SkfHostWork, TheLastSessionClosesBesideADeviceLock)
{
    CK_SESSION_INFO info;
    struct Close {
        const char* name;
        std::function<CK_RV(CK_SESSION_HANDLE)> close;
    };
    const Close closes[] = {
        // The holder's handle goes first (its session is the slot's too).
        {"C_CloseSession",
         [&](CK_SESSION_HANDLE h) {
             EXPECT_EQ(SKF_DisConnectDev(dev), SAR_OK);
             return f->C_CloseSession(h);
         }},
        {"C_CloseAllSessions", [&](CK_SESSION_HANDLE) { return f->C_CloseAllSessions(slotId); }},
    };
    for (const Close& c : closes) {
        if (!dev) {
            ASSERT_EQ(SKF_ConnectDev(&name[0], &dev), SAR_OK) << c.name;
            HAPPLICATION opened = nullptr;
            ASSERT_EQ(SKF_OpenApplication(dev, const_cast<char*>("ZRBank_APP"), &opened), SAR_OK);
            ULONG left = 0;
            ASSERT_EQ(SKF_VerifyPIN(opened, USER_TYPE, const_cast<char*>(kUserPin), &left), SAR_OK);
        }
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(f->C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(f->C_GetSessionInfo(session, &info), CKR_OK);
        ASSERT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS)) << c.name;

        const DEVHANDLE held = dev;
        std::promise<ULONG> locked;
        std::promise<void> letGo;
        ULONG heldAnswer = SAR_OK;
        std::thread holder([&] {
            locked.set_value(SKF_LockDev(held, 0xFFFFFFFF));
            letGo.get_future().wait();
            // A call of the holder's through its closed handle, still holding.
            DEVINFO devInfo;
            heldAnswer = SKF_GetDevInfo(held, &devInfo);
            EXPECT_EQ(SKF_UnlockDev(held), SAR_OK) << c.name;
        });
        const ULONG got = locked.get_future().get();
        EXPECT_EQ(got, SAR_OK) << c.name;
        if (got == SAR_OK) {
            EXPECT_EQ(c.close(session), static_cast<CK_RV>(CKR_OK)) << c.name;
            EXPECT_EQ(f->C_GetSessionInfo(session, &info),
                      static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID)) << c.name;
            // Logged out already: a new session beside the hold is public.
            CK_SESSION_HANDLE fresh = 0;
            EXPECT_EQ(f->C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &fresh),
                      CKR_OK);
            EXPECT_EQ(f->C_GetSessionInfo(fresh, &info), CKR_OK);
            EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION)) << c.name;
            EXPECT_EQ(f->C_CloseSession(fresh), CKR_OK) << c.name;
        }
        dev = nullptr;
        letGo.set_value();
        holder.join();

        // The handle answered the holder as the closed one it is, as it
        // answers now; the token works.
        DEVINFO devInfo;
        EXPECT_NE(heldAnswer, SAR_OK) << c.name;
        EXPECT_EQ(SKF_GetDevInfo(held, &devInfo), heldAnswer) << c.name;
        ASSERT_EQ(f->C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        EXPECT_EQ(f->C_GetSessionInfo(session, &info), CKR_OK);
        EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION)) << c.name;
        EXPECT_EQ(f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(
                                 const_cast<char*>(kUserPin)), strlen(kUserPin)),
                  CKR_OK) << c.name;
        EXPECT_NE(OnlySm2PrivateKey(f, session), 0u) << c.name;
        EXPECT_EQ(f->C_CloseSession(session), CKR_OK) << c.name;
    }
}

// The slot's first session, through which the SKF layer works.
CK_SESSION_HANDLE FirstSession(CK_SLOT_ID slotId)
{
    CP11Session* first = GetHVCSP11Env()->GetSessionManager()->GetFirstSession(slotId);
    return first ? first->GetHandle() : 0;
}

// An SKF signature with the container's pair waits for a button the holder
// does not press until told, while another thread ends the slot's first
// session, through which the SKF layer signs (the slot has other sessions
// beside it): each end answers while the token still waits, and the
// signature, once pressed, answers as a signature whose session went; the
// device is used as before afterwards. C_Finalize, which leaves sessions
// open, answers at once too, and the signature is made.
TEST_P(SkfHostWork, EndingTheFirstSessionBesideAnSkfSignatureWaitingForItsButton)
{
    CK_SESSION_INFO info;
    struct End {
        const char* name;
        std::function<ULONG(CK_SESSION_HANDLE)> call;
        bool closes;  // the first session goes at once
        bool all;     // the slot's other sessions go with it
    };
    const End ends[] = {
        {"C_CloseSession", [&](CK_SESSION_HANDLE h) { return f->C_CloseSession(h); }, true, false},
        // A device handle is its session, whichever interface opened it.
        {"SKF_DisConnectDev", [](CK_SESSION_HANDLE h) { return SKF_DisConnectDev(SKF_DevOf(h)); },
         true, false},
        {"C_CloseAllSessions", [&](CK_SESSION_HANDLE) { return f->C_CloseAllSessions(slotId); },
         true, true},
        {"C_Finalize", [&](CK_SESSION_HANDLE) { return f->C_Finalize(nullptr); }, false, false},
    };
    // A device handle of the test's with the user logged in, connected anew
    // when an end took the last one.
    const auto connected = [&] {
        if (f->C_GetSessionInfo(reinterpret_cast<CK_SESSION_HANDLE>(dev), &info) != CKR_OK) {
            dev = nullptr;
            if (SKF_ConnectDev(&name[0], &dev) != SAR_OK ||
                SKF_OpenApplication(dev, const_cast<char*>("ZRBank_APP"), &app) != SAR_OK)
                return false;
        }
        ULONG left = 0;
        return SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUserPin), &left) == SAR_OK;
    };
    BYTE msg[] = {'f', 'i', 'r', 's', 't'};
    for (const End& e : ends) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(connected());
        CK_SESSION_HANDLE two[2] = {0, 0};
        for (CK_SESSION_HANDLE& h : two)
            ASSERT_EQ(f->C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        if (!e.closes) {
            ASSERT_EQ(f->C_Initialize(nullptr), static_cast<CK_RV>(CKR_CRYPTOKI_ALREADY_INITIALIZED));
        }
        const CK_SESSION_HANDLE first = FirstSession(slotId);
        ASSERT_NE(first, 0u);

        ASSERT_EQ(Ctl({"button", id, "never"}), 0);
        StandInAnswers(std::string("pin ") + kUserPin + "\n");
        auto signer = std::async(std::launch::async, [&] {
            ECCSIGNATUREBLOB sig;
            return SKF_ECCSignData(ctn, msg, sizeof msg, &sig);
        });
        const bool waiting = devsim::PollUntil([&] { return AwaitingButton(); }, 30000);
        EXPECT_TRUE(waiting) << "the signature never reached the button";
        if (waiting) {
            EXPECT_EQ(e.call(first), 0u);
            EXPECT_TRUE(AwaitingButton()) << "answered after the button";
            EXPECT_EQ(f->C_GetSessionInfo(first, &info),
                      e.closes ? CKR_SESSION_HANDLE_INVALID : CKR_OK);
            for (CK_SESSION_HANDLE h : two) {
                if (h != first) {
                    EXPECT_EQ(f->C_GetSessionInfo(h, &info),
                              e.all ? CKR_SESSION_HANDLE_INVALID : CKR_OK);
                }
            }
        }
        EXPECT_EQ(Ctl({"button", id, "confirm"}), 0);
        EXPECT_EQ(signer.get(), e.closes ? SAR_FAIL : SAR_OK);

        // The device serves as before: a signature, a session key.
        ASSERT_TRUE(connected());
        StandInAnswers(std::string("pin ") + kUserPin + "\n");
        ECCSIGNATUREBLOB sig;
        EXPECT_EQ(SKF_ECCSignData(ctn, msg, sizeof msg, &sig), SAR_OK);
        EXPECT_EQ(SessionKeyAnswer(dev), "0 one block of sm4");
        for (CK_SESSION_HANDLE h : two)
            f->C_CloseSession(h);
    }
}

// A container call that holds the slot while the holder types the PIN (an
// enveloped pair imported with the slot logged out) works through the slot's
// first session, which the slot's other sessions leave open beside it. Another
// thread that ends that session meanwhile answers busy once the bound of its
// wait for the call has passed, and the session stays: the import, once the
// PIN is typed, goes on with it and is made.
TEST_P(SkfHostWork, AContainerCallTypingThePinKeepsTheFirstSessionFromOtherThreads)
{
    CK_SESSION_INFO info;
    ECCPUBLICKEYBLOB sign;
    ULONG len = sizeof sign;
    ASSERT_EQ(SKF_ExportPublicKey(ctn, TRUE, reinterpret_cast<BYTE*>(&sign), &len), SAR_OK);
    Pkey signKey = Sm2FromBlob(sign);
    ASSERT_TRUE(signKey);
    struct End {
        const char* name;
        std::function<ULONG(CK_SESSION_HANDLE)> call;
        ULONG busy;
    };
    const End ends[] = {
        {"C_CloseSession", [&](CK_SESSION_HANDLE h) { return f->C_CloseSession(h); },
         CKR_DEVICE_ERROR},
        // A device handle is its session, whichever interface opened it.
        {"SKF_DisConnectDev", [](CK_SESSION_HANDLE h) { return SKF_DisConnectDev(SKF_DevOf(h)); },
         SAR_FAIL},
        {"C_CloseAllSessions", [&](CK_SESSION_HANDLE) { return f->C_CloseAllSessions(slotId); },
         CKR_DEVICE_ERROR},
    };
    for (const End& e : ends) {
        SCOPED_TRACE(e.name);
        CK_SESSION_HANDLE two[2] = {0, 0};
        for (CK_SESSION_HANDLE& h : two)
            ASSERT_EQ(f->C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        const CK_SESSION_HANDLE first = FirstSession(slotId);
        ASSERT_NE(first, 0u);
        ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
        Pkey pair = NewSm2();
        Envelope env = MakeEnvelope(signKey.get(), pair.get(), PrivateField(pair.get()));
        StandInAnswers(std::string("pin-on-go ") + kUserPin + "\n");
        auto importer =
            std::async(std::launch::async, [&] { return SKF_ImportECCKeyPair(ctn, env.Blob()); });
        const bool asked = devsim::PollUntil([] {
            std::ifstream calls("/tmp/standin/calls");
            const std::string text((std::istreambuf_iterator<char>(calls)),
                                   std::istreambuf_iterator<char>());
            return text.find(" 2052 ") != std::string::npos;
        });
        EXPECT_TRUE(asked) << "the import never asked for the PIN";
        if (asked) {
            EXPECT_EQ(e.call(first), e.busy);
            EXPECT_EQ(f->C_GetSessionInfo(first, &info), CKR_OK);
        }
        std::ofstream("/tmp/standin/go");
        EXPECT_EQ(importer.get(), SAR_OK);
        ECCPUBLICKEYBLOB exch;
        len = sizeof exch;
        EXPECT_EQ(SKF_ExportPublicKey(ctn, FALSE, reinterpret_cast<BYTE*>(&exch), &len), SAR_OK);
        EXPECT_EQ(0, memcmp(&exch, &env.Blob()->PubKey, sizeof exch))
            << "the enveloped pair is not the container's exchange pair";
        for (CK_SESSION_HANDLE h : two)
            EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
    }
}

// A process of its own, forked, that runs the steps one at a time: each
// step's answer is a line back, and the next step waits for Go.
class StepChild {
public:
    explicit StepChild(std::vector<std::function<std::string()>> steps)
    {
        if (pipe(m_up) != 0 || pipe(m_down) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            alarm(120);
            for (size_t i = 0; i < steps.size(); ++i) {
                char c = 0;
                if (i > 0 && read(m_down[0], &c, 1) != 1)
                    _exit(1);
                const std::string line = steps[i]() + "\n";
                if (write(m_up[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                    _exit(1);
            }
            _exit(0);
        }
        close(m_up[1]);
        close(m_down[0]);
    }
    ~StepChild()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_up[0]);
        close(m_down[1]);
    }
    // The answer of the step under way.
    std::string Answer()
    {
        std::string line;
        char c = 0;
        while (read(m_up[0], &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    void Go() { EXPECT_EQ(write(m_down[1], "g", 1), 1); }

private:
    pid_t m_pid = -1;
    int m_up[2] = {-1, -1};
    int m_down[2] = {-1, -1};
};

// Another process connects the device and reads its information: both answers.
std::string ConnectAndRead(std::string name)
{
    DEVHANDLE mine = nullptr;
    const ULONG connected = SKF_ConnectDev(&name[0], &mine);
    DEVINFO info;
    const ULONG read = connected == SAR_OK ? SKF_GetDevInfo(mine, &info) : SAR_OK;
    return std::to_string(connected) + " " + std::to_string(read);
}

// Another process connects the device, locks it within a second and gives
// it back: both answers.
std::string ConnectAndLock(std::string name)
{
    DEVHANDLE mine = nullptr;
    ULONG rv = SKF_ConnectDev(&name[0], &mine);
    if (rv != SAR_OK)
        return "connect " + std::to_string(rv);
    const ULONG locked = SKF_LockDev(mine, 1000);
    const ULONG unlocked = SKF_UnlockDev(mine);
    SKF_DisConnectDev(mine);
    return std::to_string(locked) + " " + std::to_string(unlocked);
}

// Another process whose first use of the device waited out the bound while
// a button wait was marked on the node answers busy, never
// SAR_DEVICE_REMOVED or SAR_NOTINITIALIZEERR: it connects and reads the
// device information as busy (SAR_UNKNOWNERR), and its SKF_LockDev runs out
// its time-out (SAR_TIMEOUTERR; SKF_UnlockDev then has nothing to give back,
// SAR_FAIL). Its next try answers busy at once while the mark stays, even
// once the device is free (a binding tried again would read the device);
// once the wait ends (its holder gone) it reads and locks the device.
// Stand-ins hold the device and the mark.
TEST_P(SkfHostWork, AnotherProcessToldOfAButtonWaitAnswersBusyUntilItEnds)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker cannot follow a child that starts threads after a fork";
#endif
    const std::string node = CDeviceLock::DeviceNodePath(Sim::Instance()->daemon->LinkName(id));
    ASSERT_FALSE(node.empty());
    const struct {
        const char* what;
        std::string (*step)(std::string);
        std::string busy;
    } cases[] = {
        {"connect and read", ConnectAndRead, "0 " + std::to_string(SAR_UNKNOWNERR)},
        {"connect and lock", ConnectAndLock,
         std::to_string(SAR_TIMEOUTERR) + " " + std::to_string(SAR_FAIL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        devsim::NodeHolder mark(node, CDeviceLock::kMarkBase + 99, 1);
        ASSERT_TRUE(mark.Held());
        devsim::NodeHolder device(node, 0, 1);
        ASSERT_TRUE(device.Held());
        const std::string name = this->name;
        const auto step = c.step;
        StepChild other({[name, step] { return step(name); }, [name, step] { return step(name); },
                         [name, step] { return step(name); }});
        EXPECT_EQ(other.Answer(), c.busy) << "after the bound";
        EXPECT_EQ(device.Release(), 0);
        other.Go();
        EXPECT_EQ(other.Answer(), c.busy) << "the next try went for the device again";
        EXPECT_EQ(mark.Release(), 0);
        other.Go();
        EXPECT_EQ(other.Answer(), "0 0") << "after the wait ended";
    }
}

// A process whose start is held up past the bound by another process of the
// user (which keeps the start-up lock) is told the device is busy
// (SAR_UNKNOWNERR), not that the library was left unstarted; its next call,
// once the other let go, starts it.
TEST_P(SkfHostWork, AStartHeldUpPastTheBoundIsBusy)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker cannot follow a child that starts threads after a fork";
#endif
    const std::string startup = IpcObjectName("_global_mtx");
    static CProcessMutex held;  // the holder's, in the holder's process
    StepChild holder({[startup] {
                          return std::to_string(held.Open(startup.c_str()) == 0 && held.Lock() == 0);
                      },
                      [] { return std::string(held.Unlock() == 0 ? "let go" : "kept"); }});
    ASSERT_EQ(holder.Answer(), "1");
    const std::string name = this->name;
    // The answer of the list, and whether the device is listed (once the
    // started library has seen it).
    const auto list = [name] {
        std::vector<char> names(4096);
        ULONG size = names.size();
        const ULONG rv = SKF_EnumDev(TRUE, names.data(), &size);
        const bool listed = rv == SAR_OK && devsim::PollUntil(
                                                [&] {
                                                    const std::vector<std::string> now =
                                                        DeviceNames();
                                                    return std::find(now.begin(), now.end(),
                                                                     name) != now.end();
                                                },
                                                20000);
        return std::to_string(rv) + " " + std::to_string(listed);
    };
    StepChild late({list, list});
    EXPECT_EQ(late.Answer(), std::to_string(SAR_UNKNOWNERR) + " 0");
    holder.Go();
    EXPECT_EQ(holder.Answer(), "let go");
    late.Go();
    EXPECT_EQ(late.Answer(), "0 1");
}

SKF_FAMILY_TESTS(SkfHostWork);

}  // namespace
