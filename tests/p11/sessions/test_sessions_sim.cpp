// Sessions, login, PIN changes and the PIN prompt as applications see them,
// against the token simulator: each process is a worker that loads the
// engine; the prompt program is the stand-in bound at its installed path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_worker.h"
#include "obj.h"
#include "p11_aux.h"
#include "p11_imp.h"
#include "pin_sentinel.h"
#include "prompt_protocol.h"
#include "session.h"
#include "sleeps_in.h"
#include "ui.h"

using enginetest::Hex;
using enginetest::Worker;

namespace {

const char kUserPin[] = "12345678";
const char kSOPin[] = "87654321";

CK_BYTE* Bytes(std::string& text) { return reinterpret_cast<CK_BYTE*>(&text[0]); }

// A session with an encryption running under a key of the slot.
class EncryptingSession : public CSession {
public:
    EncryptingSession(CK_SLOT_ID slotId, CK_OBJECT_HANDLE key) : CSession(slotId)
    {
        m_ulOpFlags = SESSION_OP_ENCRYPT;
        m_hCipherKey = key;
    }
};

CSlot* SlotOf(CK_ULONG id) { return EngineSlot(id); }

// What the workers of this test do beyond the engine's common commands.
//   open S F           _C_OpenSession: rv handle
//   close H | closeall S | logout H
//   sinfo H            _C_GetSessionInfo: rv state flags
//   login H T PIN      _C_Login with the PIN text
//   loginnull H T LEN  _C_Login with no PIN buffer but a length
//   sentinel H T       _C_Login with the PIN-prompt sentinel
//   setpin H OLD NEW | setpinnull H OLDLEN NEWLEN
//   initpin H PIN | initpinnull H LEN
//   tflags S           _C_GetTokenInfo: rv flags
//   bound MS           the prompt's answer bound
//   idle S MS          _E_SetTokenTimeout: rv
//   clock T            the idle time-out's clock reads T seconds from now on
//   random H N         C_GenerateRandom of N bytes: rv hex
//   keyobj S OBJ P     a session object OBJ (private when P is 1) in the slot's map
//   dropobj S OBJ      destroys it, as another path of the slot would
//   opstart S OBJ      an encryption under OBJ starts in a session of the slot
//   boolattr S OBJ T   that session's CSession::GetObjectBoolAttr of OBJ and type T: rv value
//   opkey S            that session's key, looked up under the slot lock:
//                      "0 private", "0 public" or "0 none"
//   race S N           one thread opens and closes N sessions of the slot while
//                      another uses each as it appears: "0" and the results
//                      other than 0, b3, 101 and a2, if any
//   closebg H          _C_CloseSession on a thread of its own; closedone: "0 done" or
//                      "0 pending"; closejoin: its result; closeasleep: "0 asleep"
//                      while that thread sleeps on a lock (a futex wait), else "0 awake"
bool SessionCommands(const std::string& cmd, std::istringstream& words, std::string& answer)
{
    static std::thread closer;
    static std::atomic<bool> closed{false};
    static std::atomic<CK_RV> closeRv{0};
    static std::atomic<pid_t> closerTid{0};
    static std::unique_ptr<EncryptingSession> encrypting;
    CK_ULONG h = 0, type = 0, len = 0, len2 = 0;
    std::string a, b;
    if (cmd == "open") {
        CK_FLAGS flags = 0;
        words >> h >> flags;
        CK_SESSION_HANDLE session = 0;
        CK_RV rv = _C_OpenSession(h, flags, nullptr, nullptr, &session);
        answer = Hex(rv) + " " + std::to_string(session);
    } else if (cmd == "close") {
        words >> h;
        answer = Hex(_C_CloseSession(h));
    } else if (cmd == "closeall") {
        words >> h;
        answer = Hex(_C_CloseAllSessions(h));
    } else if (cmd == "logout") {
        words >> h;
        answer = Hex(_C_Logout(h));
    } else if (cmd == "sinfo") {
        words >> h;
        CK_SESSION_INFO info;
        memset(&info, 0, sizeof info);
        CK_RV rv = _C_GetSessionInfo(h, &info);
        answer = Hex(rv) + " " + std::to_string(info.state) + " " + std::to_string(info.flags);
    } else if (cmd == "login") {
        words >> h >> type >> a;
        answer = Hex(_C_Login(h, type, Bytes(a), a.size()));
    } else if (cmd == "loginnull") {
        words >> h >> type >> len;
        answer = Hex(_C_Login(h, type, nullptr, len));
    } else if (cmd == "sentinel") {
        words >> h >> type;
        CK_BYTE pin[kPinPromptSentinelSize];
        memcpy(pin, PinPromptSentinel(), sizeof pin);
        answer = Hex(_C_Login(h, type, pin, sizeof pin));
    } else if (cmd == "setpin") {
        words >> h >> a >> b;
        answer = Hex(_C_SetPIN(h, Bytes(a), a.size(), Bytes(b), b.size()));
    } else if (cmd == "setpinnull") {
        words >> h >> len >> len2;
        answer = Hex(_C_SetPIN(h, nullptr, len, nullptr, len2));
    } else if (cmd == "initpin") {
        words >> h >> a;
        answer = Hex(_C_InitPIN(h, Bytes(a), a.size()));
    } else if (cmd == "initpinnull") {
        words >> h >> len;
        answer = Hex(_C_InitPIN(h, nullptr, len));
    } else if (cmd == "tflags") {
        words >> h;
        CK_TOKEN_INFO info;
        memset(&info, 0, sizeof info);
        CK_RV rv = _C_GetTokenInfo(h, &info);
        answer = Hex(rv) + " " + Hex(info.flags);
    } else if (cmd == "random") {
        words >> h >> len;
        std::vector<CK_BYTE> data(len);
        CK_RV rv = C_GenerateRandom(h, data.data(), len);
        answer = Hex(rv) + " ";
        for (CK_BYTE byte : data) {
            char two[3];
            snprintf(two, sizeof two, "%02x", byte);
            answer += two;
        }
    } else if (cmd == "race") {
        words >> h >> len;
        std::atomic<CK_SESSION_HANDLE> current{0};
        std::atomic<bool> done{false};
        std::string odd;
        std::thread user([&] {
            while (!done) {
                CK_SESSION_HANDLE s = current;
                CK_SESSION_INFO info;
                CK_BYTE pin[4] = {'1', '2', '3', '4'};
                for (CK_RV rv : {_C_GetSessionInfo(s, &info), _C_Logout(s),
                                 _C_SetPIN(s, pin, sizeof pin, pin, sizeof pin)})
                    if (rv != CKR_OK && rv != CKR_SESSION_HANDLE_INVALID &&
                        rv != CKR_USER_NOT_LOGGED_IN && rv != CKR_PIN_LEN_RANGE)
                        odd += " " + Hex(rv);
            }
        });
        for (CK_ULONG i = 0; i < len; ++i) {
            CK_SESSION_HANDLE s = 0;
            if (_C_OpenSession(h, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) !=
                CKR_OK)
                continue;
            current = s;
            std::this_thread::yield();
            _C_CloseSession(s);
        }
        done = true;
        user.join();
        answer = "0" + odd;
    } else if (cmd == "opstart") {
        CK_ULONG obj = 0;
        words >> h >> obj;
        encrypting.reset(new EncryptingSession(h, obj));
        answer = "0";
    } else if (cmd == "keyobj" || cmd == "dropobj" || cmd == "opkey" || cmd == "boolattr") {
        CK_ULONG obj = 0, priv = 0;
        words >> h >> obj >> priv;
        CSlot* slot = SlotOf(h);
        if (!slot || slot->Lock() != CKR_OK) {
            answer = "5";
            return true;
        }
        SlotLockHolder hold(slot);
        CP11ObjMap& objects = slot->GetObjectMap();
        answer = "0";
        if (cmd == "keyobj") {
            CP11ObjBase* key = new CP11ObjBase(h);
            CK_BBOOL flag = priv ? CK_TRUE : CK_FALSE;
            CK_ATTRIBUTE attr = {CKA_PRIVATE, &flag, sizeof flag};
            if (key->AddAttrs(&attr, 1) != CKR_OK)
                answer = "5";
            key->SetObjId(obj);
            objects[obj] = key;
        } else if (cmd == "dropobj") {
            auto it = objects.find(obj);
            if (it != objects.end()) {
                delete it->second;
                objects.erase(it);
            }
        } else if (cmd == "boolattr") {
            CK_BBOOL value = 9;
            CK_RV rv =
                encrypting ? encrypting->GetObjectBoolAttr(obj, priv, &value) : CKR_GENERAL_ERROR;
            answer = Hex(rv) + " " + std::to_string(value);
        } else {
            CP11ObjBase* key = encrypting && encrypting->HasKeyOperation()
                                   ? encrypting->GetOperationKey()
                                   : nullptr;
            answer += !key ? " none" : key->IsPrivate() ? " private" : " public";
        }
    } else if (cmd == "idle") {
        words >> h >> len;
        answer = Hex(_E_SetTokenTimeout(h, len));
    } else if (cmd == "clock") {
        static std::atomic<time_t> now{0};
        long long t = 0;
        words >> t;
        now = static_cast<time_t>(t);
        CSlot::SetIdleClock([] { return now.load(); });
        answer = "0";
    } else if (cmd == "bound") {
        long ms = 0;
        words >> ms;
        WxDialog::SetAnswerBound(std::chrono::milliseconds(ms));
        answer = "0";
    } else if (cmd == "closebg") {
        words >> h;
        closed = false;
        closerTid = 0;
        closer = std::thread([h] {
            closerTid = zr_test::TaskId();
            closeRv = _C_CloseSession(h);
            closed = true;
        });
        answer = "0 started";
    } else if (cmd == "closedone") {
        answer = closed ? "0 done" : "0 pending";
    } else if (cmd == "closeasleep") {
        const pid_t tid = static_cast<pid_t>(closerTid.load());
        answer =
            tid != 0 && !closed && zr_test::SleepsIn(tid, {SYS_futex}, 0) ? "0 asleep" : "0 awake";
    } else if (cmd == "closejoin") {
        closer.join();
        answer = Hex(closeRv);
    } else {
        return false;
    }
    return true;
}

const bool kCommandsSet = (enginetest::ExtraWorkerCommands() = SessionCommands, true);

std::vector<std::string> Words(const std::string& line) { return Worker::Words(line); }

class Sessions : public enginetest::SimTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kCommandsSet);
        enginetest::SimTest::SetUp();
        EXPECT_EQ(system(("rm -rf /tmp/standin /tmp/K5300ZR_QN* " + PromptCloseFifoPath() + "*").c_str()), 0);
        mkdir("/tmp/standin", 0700);
        // No display of the caller's: the prompt gets the fallback one.
        unsetenv("DISPLAY");
    }

    bool Family35() const { return std::string(GetParam()) == "35"; }

    // A worker with the token plugged and the library initialised; the token's slot.
    CK_SLOT_ID Start(Worker& w)
    {
        EXPECT_EQ(w.Ask("init"), "0");
        std::vector<CK_SLOT_ID> present = w.List(true);
        EXPECT_EQ(present.size(), 1u);
        return present.empty() ? 0 : present[0];
    }

    // Plugs a token of the family and starts the worker on it.
    CK_SLOT_ID PlugAndStart(Worker& w)
    {
        id = Plug(GetParam());
        return Start(w);
    }

    // Opens a session: its handle as text.
    std::string Open(Worker& w, CK_SLOT_ID slot, bool rw)
    {
        std::vector<std::string> r =
            Words(w.Ask("open " + std::to_string(slot) + " " + std::to_string(rw ? 6 : 4)));
        EXPECT_EQ(r.size(), 2u);
        if (r.size() != 2)
            return "0";
        EXPECT_EQ(r[0], "0");
        return r[1];
    }

    std::string State(Worker& w, const std::string& h) { return w.Ask("sinfo " + h); }

    // The second family has no SO PIN login (its driver answers
    // CKR_FUNCTION_NOT_SUPPORTED, and its token shows the SO PIN as locked).
    std::string SOLogin() const { return Family35() ? "54" : "0"; }

    // The token's user-PIN flags (count-low, final-try, locked, to-be-changed).
    unsigned long PinFlags(Worker& w, CK_SLOT_ID slot)
    {
        std::vector<std::string> r = Words(w.Ask("tflags " + std::to_string(slot)));
        EXPECT_EQ(r.size(), 2u);
        if (r.size() != 2)
            return ~0ul;
        EXPECT_EQ(r[0], "0");
        return std::stoul(r[1], nullptr, 16) & 0x0F0000ul;
    }

    // A family-35 token asks its holder before a PIN changes: the holder agrees.
    void HolderConfirms()
    {
        if (Family35()) {
            EXPECT_EQ(sim->Ctl({"button", id, "confirm"}), 0);
        }
    }

    // Polls a session's state until it is the expected one or time is up.
    bool StateBecomes(Worker& w, const std::string& h, const std::string& want)
    {
        for (int i = 0; i < 250; ++i) {
            if (State(w, h) == want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string id;
};

// States as "rv state flags".
const char kRoPublic[] = "0 0 4";
const char kRoUser[] = "0 1 4";
const char kRwPublic[] = "0 2 6";
const char kRwUser[] = "0 3 6";
const char kRwSO[] = "0 4 6";

TEST_P(Sessions, OpenAndCloseSessionsAndTheirStates)
{
    Worker w;
    CK_SLOT_ID slot = PlugAndStart(w);
    ASSERT_NE(slot, 0u);
    const std::string s = std::to_string(slot);

    EXPECT_EQ(Words(w.Ask("open " + s + " 2"))[0], "7") << "no CKF_SERIAL_SESSION";
    EXPECT_EQ(Words(w.Ask("open 200 4"))[0], "3") << "no such slot";

    std::string ro = Open(w, slot, false);
    std::string rw = Open(w, slot, true);
    EXPECT_NE(ro, rw);
    EXPECT_EQ(State(w, ro), kRoPublic);
    EXPECT_EQ(State(w, rw), kRwPublic);

    ASSERT_EQ(w.Ask("login " + rw + " 1 " + kUserPin), "0");
    EXPECT_EQ(State(w, ro), kRoUser) << "every session of the slot shows its login";
    EXPECT_EQ(State(w, rw), kRwUser);

    // Closing one of two sessions keeps the login; the last logs the slot out.
    EXPECT_EQ(w.Ask("close " + ro), "0");
    EXPECT_EQ(Words(State(w, ro))[0], "b3");
    EXPECT_EQ(w.Ask("close " + ro), "b3") << "closed twice";
    EXPECT_EQ(State(w, rw), kRwUser);
    EXPECT_EQ(w.Ask("close " + rw), "0");
    std::string again = Open(w, slot, true);
    EXPECT_EQ(State(w, again), kRwPublic);

    // All sessions of the slot go at once.
    std::string second = Open(w, slot, false);
    EXPECT_EQ(w.Ask("login " + second + " 1 " + kUserPin), "0");
    EXPECT_EQ(w.Ask("closeall " + s), "0");
    EXPECT_EQ(Words(State(w, again))[0], "b3");
    EXPECT_EQ(Words(State(w, second))[0], "b3");
    std::string third = Open(w, slot, false);
    EXPECT_EQ(State(w, third), kRoPublic) << "closing them all logged the slot out";
    EXPECT_EQ(w.Ask("fin"), "0");
    EXPECT_EQ(w.Ask("close " + third), "190") << "not initialised";
}

TEST_P(Sessions, LoginAndLogoutAsUserAndSO)
{
    Worker w;
    CK_SLOT_ID slot = PlugAndStart(w);
    ASSERT_NE(slot, 0u);
    std::string ro = Open(w, slot, false);
    std::string rw = Open(w, slot, true);

    struct Step {
        std::string command;
        std::string want;
    };
    std::vector<Step> steps = {
        {"logout " + rw, "101"},                   // nobody logged in
        {"login " + rw + " 3 " + kUserPin, "7"},   // unknown user type
        {"login " + rw + " 2 " + kUserPin, "91"},  // no key operation
        {"login " + rw + " 1 " + kUserPin, "0"},
        {"login " + ro + " 1 " + kUserPin, "100"},  // already
        {"login " + rw + " 0 " + kSOPin, "b7"},     // a read-only session exists
        {"logout " + ro, "0"},
        {"logout " + rw, "101"},
        {"close " + ro, "0"},
    };
    if (Family35()) {
        steps.push_back({"login " + rw + " 0 " + kSOPin, "54"});
        steps.push_back({"sinfo " + rw, kRwPublic});
    } else {
        steps.insert(steps.end(),
                     {
                         {"login " + rw + " 0 " + kSOPin, "0"},
                         {"sinfo " + rw, kRwSO},
                         {"login " + rw + " 0 " + kSOPin, "100"},
                         {"login " + rw + " 1 " + kUserPin, "104"},      // the SO is in
                         {"open " + std::to_string(slot) + " 4", "b8"},  // read-only beside the SO
                         {"logout " + rw, "0"},
                         {"sinfo " + rw, kRwPublic},
                     });
    }
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        std::string got = w.Ask(step.command);
        if (step.command.compare(0, 5, "open ") == 0)
            got = Words(got)[0];
        EXPECT_EQ(got, step.want);
    }
}

// Wrong user PINs count down to the lock; the token information shows the
// count-low, final-try and locked flags as the token reports them, a right
// PIN clears them, and a locked PIN stays locked for the right PIN too.
TEST_P(Sessions, WrongPinCountsDownToTheLock)
{
    Worker w;
    CK_SLOT_ID slot = PlugAndStart(w);
    ASSERT_NE(slot, 0u);
    std::string h = Open(w, slot, true);
    EXPECT_EQ(PinFlags(w, slot), 0u);

    EXPECT_EQ(w.Ask("login " + std::string(h) + " 1 00000000"), "a0");
    EXPECT_EQ(PinFlags(w, slot), static_cast<unsigned long>(CKF_USER_PIN_COUNT_LOW));
    EXPECT_EQ(w.Ask("login " + h + " 1 " + kUserPin), "0");
    EXPECT_EQ(PinFlags(w, slot), 0u) << "a right PIN clears the user's flags";
    EXPECT_EQ(w.Ask("logout " + h), "0");

    // Ten tries: nine wrong ones leave one.
    for (int i = 1; i <= 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w.Ask("login " + h + " 1 00000000"), "a0");
        EXPECT_EQ(PinFlags(w, slot), i < 9 ? static_cast<unsigned long>(CKF_USER_PIN_COUNT_LOW)
                                           : static_cast<unsigned long>(CKF_USER_PIN_COUNT_LOW |
                                                                        CKF_USER_PIN_FINAL_TRY));
    }
    EXPECT_EQ(w.Ask("login " + h + " 1 00000000"), "a4") << "the last try blocks: CKR_PIN_LOCKED";
    EXPECT_EQ(PinFlags(w, slot), static_cast<unsigned long>(CKF_USER_PIN_LOCKED));
    EXPECT_EQ(w.Ask("login " + h + " 1 " + kUserPin), "a4");
    EXPECT_EQ(State(w, h), kRwPublic);
    // The SO's PIN is another counter.
    EXPECT_EQ(w.Ask("login " + h + " 0 " + kSOPin), SOLogin());
    EXPECT_EQ(PinFlags(w, slot), static_cast<unsigned long>(CKF_USER_PIN_LOCKED));
}

// A wrong old PIN given to C_SetPIN counts down the same tries; the one
// that uses the last try answers CKR_PIN_LOCKED.
TEST_P(Sessions, SetPinWithWrongOldPinsCountsDownToTheLock)
{
    Worker w;
    CK_SLOT_ID slot = PlugAndStart(w);
    ASSERT_NE(slot, 0u);
    std::string h = Open(w, slot, true);
    for (int i = 1; i <= 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w.Ask("setpin " + h + " 00000000 11112222"), "a0");
    }
    EXPECT_EQ(w.Ask("setpin " + h + " 00000000 11112222"), "a4")
        << "the last try blocks: CKR_PIN_LOCKED";
    EXPECT_EQ(PinFlags(w, slot), static_cast<unsigned long>(CKF_USER_PIN_LOCKED));
    EXPECT_EQ(w.Ask("login " + h + " 1 " + kUserPin), "a4");
}

// A PIN buffer that is missing while its length is not zero is refused
// before anything reads it, and costs no try.
TEST_P(Sessions, MissingPinBuffersWithLengthsAreRefused)
{
    Worker w;
    CK_SLOT_ID slot = PlugAndStart(w);
    ASSERT_NE(slot, 0u);
    std::string h = Open(w, slot, true);
    for (const char* type : {"0", "1"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(w.Ask("loginnull " + h + " " + type + " 11"), "7");
        EXPECT_EQ(w.Ask("loginnull " + h + " " + type + " 8"), "7");
    }
    EXPECT_EQ(PinFlags(w, slot), 0u) << "no try used";
    EXPECT_EQ(w.Ask("setpinnull " + h + " 8 8"), "7");
    EXPECT_EQ(w.Ask("setpinnull " + h + " 5 8"), "a2") << "the length is checked first";
    ASSERT_EQ(w.Ask("login " + h + " 0 " + kSOPin), SOLogin());
    if (!Family35()) {
        EXPECT_EQ(w.Ask("initpinnull " + h + " 8"), "7");
        EXPECT_EQ(w.Ask("setpinnull " + h + " 8 8"), "7");
    }
    EXPECT_EQ(PinFlags(w, slot), 0u);
}

TEST_P(Sessions, InitPinAndSetPin)
{
    Worker w;
    CK_SLOT_ID slot = PlugAndStart(w);
    ASSERT_NE(slot, 0u);
    std::string ro = Open(w, slot, false);
    std::string rw = Open(w, slot, true);

    EXPECT_EQ(w.Ask("setpin " + ro + " " + kUserPin + " 11112222"), "b5") << "read-only";
    EXPECT_EQ(w.Ask("setpin " + rw + " " + kUserPin + " 11111"), "a2") << "5 characters";
    EXPECT_EQ(w.Ask("login " + rw + " 1 " + kUserPin), "0");
    EXPECT_EQ(w.Ask("initpin " + rw + " 11112222"), "101") << "the user is no SO";
    EXPECT_EQ(w.Ask("logout " + rw), "0");
    EXPECT_EQ(w.Ask("close " + ro), "0");

    // The SO sets a new user PIN, which then has to be changed.
    std::string pin = kUserPin;
    ASSERT_EQ(w.Ask("login " + rw + " 0 " + kSOPin), SOLogin());
    if (Family35()) {
        EXPECT_EQ(w.Ask("initpin " + rw + " 11112222"), "101") << "no SO session";
    } else {
        EXPECT_EQ(w.Ask("initpin " + rw + " 11112222"), "0");
        EXPECT_EQ(PinFlags(w, slot), static_cast<unsigned long>(CKF_USER_PIN_TO_BE_CHANGED));
        EXPECT_EQ(w.Ask("logout " + rw), "0");
        EXPECT_EQ(w.Ask("login " + rw + " 1 " + kUserPin), "a0") << "the old PIN is gone";
        EXPECT_EQ(w.Ask("login " + rw + " 1 11112222"), "0");
        pin = "11112222";
    }
    if (Family35()) {
        EXPECT_EQ(w.Ask("login " + rw + " 1 " + pin), "0");
    }

    // The user changes it.
    HolderConfirms();
    EXPECT_EQ(w.Ask("setpin " + rw + " " + pin + " 33334444"), "0");
    EXPECT_EQ(PinFlags(w, slot), 0u) << "changed: not to be changed, no count low";
    EXPECT_EQ(w.Ask("logout " + rw), "0");
    EXPECT_EQ(w.Ask("login " + rw + " 1 " + pin), "a0");
    EXPECT_EQ(w.Ask("login " + rw + " 1 33334444"), "0");

    // A failed change logs the slot out.
    EXPECT_EQ(w.Ask("setpin " + rw + " 99998888 55556666"), "a0");
    EXPECT_EQ(State(w, rw), kRwPublic);
    EXPECT_EQ(w.Ask("login " + rw + " 1 33334444"), "0");
}

// Another process's PIN change and failed login log this process's user out.
TEST_P(Sessions, OtherProcessesAreLoggedOutAfterAPinChangeOrAFailedLogin)
{
    id = Plug(GetParam());
    Worker a;
    CK_SLOT_ID slot = Start(a);
    ASSERT_NE(slot, 0u);
    Worker b;
    ASSERT_EQ(Start(b), slot);
    std::string ha = Open(a, slot, true);
    std::string hb = Open(b, slot, true);

    ASSERT_EQ(a.Ask("login " + ha + " 1 " + kUserPin), "0");
    EXPECT_EQ(b.Ask("login " + hb + " 1 00000000"), "a0");
    EXPECT_TRUE(StateBecomes(a, ha, kRwPublic)) << "a failed login elsewhere logs out";

    ASSERT_EQ(a.Ask("login " + ha + " 1 " + kUserPin), "0");
    ASSERT_EQ(b.Ask("login " + hb + " 1 " + kUserPin), "0");
    HolderConfirms();
    EXPECT_EQ(b.Ask("setpin " + hb + " " + kUserPin + " 11112222"), "0");
    EXPECT_TRUE(StateBecomes(a, ha, kRwPublic)) << "a PIN change elsewhere logs out";
    EXPECT_EQ(State(b, hb), kRwUser) << "the process that changed it stays in";
    EXPECT_EQ(a.Ask("login " + ha + " 1 11112222"), "0");
}

std::vector<std::string> StandinCalls()
{
    std::vector<std::string> lines;
    std::ifstream in("/tmp/standin/calls");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The PIN-prompt sentinel has the PIN typed into the prompt program, for
// the user only; a cancel, or a program that neither answers nor ends, logs
// nobody in.
TEST_P(Sessions, SentinelLoginThroughThePromptProgram)
{
    Worker w;
    CK_SLOT_ID slot = PlugAndStart(w);
    ASSERT_NE(slot, 0u);
    std::string h = Open(w, slot, true);
    const std::string dialog = std::to_string(slot) + " 2052 :0";

    // The sentinel as an SO PIN is just a wrong SO PIN: no prompt, no user.
    EXPECT_EQ(w.Ask("sentinel " + h + " 0"), Family35() ? "54" : "a0");
    EXPECT_EQ(State(w, h), kRwPublic);
    EXPECT_TRUE(StandinCalls().empty());
    if (!Family35()) {
        EXPECT_EQ(w.Ask("login " + h + " 0 " + kSOPin), "0") << "the try counter is the SO's";
        EXPECT_EQ(w.Ask("logout " + h), "0");
    }

    std::ofstream("/tmp/standin/answers") << "close\npin " << kUserPin << "\nhang\n";
    EXPECT_EQ(w.Ask("sentinel " + h + " 1"), "81000801") << "cancelled";
    EXPECT_EQ(State(w, h), kRwPublic);
    EXPECT_EQ(w.Ask("sentinel " + h + " 1", 30000), "0");
    EXPECT_EQ(State(w, h), kRwUser);
    EXPECT_EQ(StandinCalls(), (std::vector<std::string>{dialog, dialog}));
    struct stat st;
    EXPECT_NE(lstat(PromptReplyFifoPath(static_cast<int64_t>(slot)).c_str(), &st), 0)
        << "the reply pipe goes after a login";
    EXPECT_EQ(w.Ask("logout " + h), "0");

    // A hung prompt program holds the slot only until the bound.
    EXPECT_EQ(w.Ask("bound 600"), "0");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(w.Ask("sentinel " + h + " 1"), "81000801");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
    EXPECT_EQ(State(w, h), kRwPublic);
    EXPECT_EQ(w.Ask("login " + h + " 1 " + kUserPin), "0") << "the slot is free again";
}

// Sessions that close while another thread uses them: every use answers as
// for a live or an unknown session (and a sanitizer build sees no freed
// memory read).
TEST_P(Sessions, SessionsClosedWhileAnotherThreadUsesThem)
{
    Worker w;
    CK_SLOT_ID slot = PlugAndStart(w);
    ASSERT_NE(slot, 0u);
    EXPECT_EQ(w.Ask("race " + std::to_string(slot) + " 300", 60000), "0");
}

// Closing a session waits for whoever holds the slot lock: the session is
// never destroyed under a body that is using it.
TEST_P(Sessions, CloseSessionWaitsForTheSlotLock)
{
    Worker w;
    CK_SLOT_ID slot = PlugAndStart(w);
    ASSERT_NE(slot, 0u);
    const std::string s = std::to_string(slot);
    std::string h = Open(w, slot, true);
    ASSERT_EQ(w.Ask("login " + h + " 1 " + kUserPin), "0");
    ASSERT_EQ(w.Ask("lock " + s), "0");
    EXPECT_EQ(w.Ask("closebg " + h), "0 started");
    // The close has come to a lock it sleeps on: the slot lock this thread holds.
    EXPECT_TRUE(w.AskUntil("closeasleep", [](const std::string& a) { return a == "0 asleep"; }))
        << "the close never waited";
    EXPECT_EQ(w.Ask("closedone"), "0 pending");
    EXPECT_EQ(State(w, h), kRwUser) << "still open and logged in while the lock is held";
    ASSERT_EQ(w.Ask("unlock " + s), "0");
    EXPECT_EQ(w.Ask("closejoin"), "0");
    EXPECT_EQ(Words(State(w, h))[0], "b3");
}

// Random numbers come from the token of the session's slot.
TEST_P(Sessions, RandomNumbersFromTheSessionsToken)
{
    Worker w;
    CK_SLOT_ID slot = PlugAndStart(w);
    ASSERT_NE(slot, 0u);
    std::string h = Open(w, slot, false);
    std::vector<std::string> first = Words(w.Ask("random " + h + " 32"));
    std::vector<std::string> second = Words(w.Ask("random " + h + " 32"));
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[0], "0");
    EXPECT_EQ(second[0], "0");
    EXPECT_EQ(first[1].size(), 64u);
    EXPECT_NE(first[1], second[1]) << "two draws of 256 bits do not repeat";
    EXPECT_NE(first[1], std::string(64, '0'));
    EXPECT_EQ(Words(w.Ask("random 12345 8"))[0], "b3") << "no such session";
    EXPECT_EQ(w.Ask("close " + h), "0");
    EXPECT_EQ(Words(w.Ask("random " + h + " 8"))[0], "b3") << "closed";
    EXPECT_EQ(w.Ask("fin"), "0");
    EXPECT_EQ(Words(w.Ask("random " + h + " 8"))[0], "190");
}

// A session keeps the handle of its operation's key and looks the key up
// again each time: once another path of the slot has destroyed the object,
// the session finds none instead of using freed memory.
TEST_P(Sessions, OperationKeysAreFoundByHandleAndGoneOnceDestroyed)
{
    Worker w;
    CK_SLOT_ID slot = PlugAndStart(w);
    ASSERT_NE(slot, 0u);
    const std::string s = std::to_string(slot);
    ASSERT_EQ(w.Ask("opstart " + s + " 1610613000"), "0");
    EXPECT_EQ(w.Ask("opkey " + s), "0 none");
    ASSERT_EQ(w.Ask("keyobj " + s + " 1610613000 0"), "0");
    ASSERT_EQ(w.Ask("keyobj " + s + " 1610613001 1"), "0");
    EXPECT_EQ(w.Ask("opkey " + s), "0 public");
    ASSERT_EQ(w.Ask("opstart " + s + " 1610613001"), "0");
    EXPECT_EQ(w.Ask("opkey " + s), "0 private");
    // The key goes while the operation runs.
    ASSERT_EQ(w.Ask("dropobj " + s + " 1610613001"), "0");
    EXPECT_EQ(w.Ask("opkey " + s), "0 none");
    ASSERT_EQ(w.Ask("opstart " + s + " 1610613000"), "0");
    EXPECT_EQ(w.Ask("opkey " + s), "0 public") << "the other key stays";

    // Flag attributes of the slot's objects, as the session reads them.
    EXPECT_EQ(w.Ask("boolattr " + s + " 1610613000 2"), "0 0") << "CKA_PRIVATE false";
    EXPECT_EQ(w.Ask("boolattr " + s + " 1610613000 1"), "12 9") << "no CKA_TOKEN";
    EXPECT_EQ(w.Ask("boolattr " + s + " 1610613001 2"), "82 9") << "destroyed";
    ASSERT_EQ(w.Ask("keyobj " + s + " 1610613002 1"), "0");
    EXPECT_EQ(w.Ask("boolattr " + s + " 1610613002 2"), "0 1") << "CKA_PRIVATE true";
}

// The token's idle time-out logs the user out at the first locked call after
// it has passed; calls within it keep the user in.
TEST_P(Sessions, IdleTimeOutLogsTheUserOut)
{
    Worker w;
    CK_SLOT_ID slot = PlugAndStart(w);
    ASSERT_NE(slot, 0u);
    const std::string s = std::to_string(slot);
    std::string rw = Open(w, slot, true);
    long long now = 1000000;
    auto setClock = [&](long long t) { ASSERT_EQ(w.Ask("clock " + std::to_string(t)), "0"); };
    setClock(now);
    ASSERT_EQ(w.Ask("idle " + s + " 1000"), "0");
    ASSERT_EQ(w.Ask("login " + rw + " 1 " + kUserPin), "0");

    // The timer counts whole seconds: a call every second for 10 s (each
    // second idle, never past it), the user stays.
    for (int i = 0; i < 10; ++i) {
        setClock(++now);
        EXPECT_EQ(Words(w.Ask("random " + rw + " 8"))[0], "0");
    }
    EXPECT_EQ(State(w, rw), kRwUser);

    // Idle past the time-out: the next locked call finds the user gone.
    now += 2;
    setClock(now);
    EXPECT_EQ(State(w, rw), kRwUser) << "the session information takes no lock";
    EXPECT_EQ(Words(w.Ask("random " + rw + " 8"))[0], "0");
    EXPECT_EQ(State(w, rw), kRwPublic);
    EXPECT_EQ(w.Ask("logout " + rw), "101");

    // No time-out: idle time keeps the login.
    ASSERT_EQ(w.Ask("idle " + s + " 0"), "0");
    ASSERT_EQ(w.Ask("login " + rw + " 1 " + kUserPin), "0");
    now += 3600;
    setClock(now);
    EXPECT_EQ(Words(w.Ask("random " + rw + " 8"))[0], "0");
    EXPECT_EQ(State(w, rw), kRwUser);
}

INSTANTIATE_TEST_SUITE_P(Families, Sessions, ::testing::Values("15", "35"));

}  // namespace
