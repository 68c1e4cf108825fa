// Token information against the token simulator, both families: how many
// commands an unchanged token's C_GetTokenInfo sends, and that PIN state and
// label changed by another process, and a token swapped in the slot, show at
// this process's next call.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <usb.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "TokenBase.h"
#include "engine_worker.h"
#include "p11_aux.h"
#include "p11_env.h"
#include "p11_imp.h"
#include "sim_harness.h"
#include "slot.h"
#include "slot_mgr.h"

using enginetest::Hex;
using enginetest::Worker;

namespace {

// Commands and bulk transfers this process sent to any token. Every command
// starts with an OUT command wrapper; its answer is asked with an IN one.
std::atomic<unsigned long> g_commands{0};
std::atomic<unsigned long> g_transfers{0};

}  // namespace

// The driver's transfers pass through here on their way to the stand-in
// libusb-0.1, unchanged; only counted.
extern "C" int usb_bulk_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout)
{
    using Write = int (*)(usb_dev_handle*, int, const char*, int, int);
    static Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "usb_bulk_write"));
    ++g_transfers;
    if (size == 31 && memcmp(bytes, "USBC", 4) == 0 && (bytes[12] & 0x80) == 0)
        ++g_commands;
    return next ? next(dev, ep, bytes, size, timeout) : -ENOSYS;
}

extern "C" int usb_bulk_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout)
{
    using Read = int (*)(usb_dev_handle*, int, char*, int, int);
    static Read next = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "usb_bulk_read"));
    ++g_transfers;
    return next ? next(dev, ep, bytes, size, timeout) : -ENOSYS;
}

namespace {

const CK_FLAGS kPinBits = 0xFF0000;  // the PIN flags of both PINs, to-be-changed included

std::vector<CK_BYTE> FromHex(const std::string& text)
{
    std::vector<CK_BYTE> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<CK_BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

CK_BYTE_PTR Bytes(std::string& text) { return reinterpret_cast<CK_BYTE_PTR>(&text[0]); }

// The worker commands of these tests (S a slot id, H a session handle):
//   info S                 _C_GetTokenInfo: rv commands transfers flags serial|label, the
//                          commands and bulk transfers it sent to the token
//   open S                 a read/write session: rv handle
//   login H TYPE PIN | logout H | setpin H OLD NEW | initpin H PIN
//   label S TEXT           _E_SetTokenLabel
//   inittoken S SO TEXT    _C_InitToken, the label blank-padded
//   raw S HEX              _E_TransmitAPDU in clear
//   drvverify S TYPE PIN   the driver's verification, then its counters read, under the
//                          slot lock: the way the SKF functions go
//   drvunblock S SO NEW    the driver's unblock with the SO PIN, then its counters read
bool Serve(const std::string& cmd, std::istringstream& in, std::string& answer)
{
    CK_ULONG s = 0;
    in >> s;
    if (cmd == "info") {
        CK_TOKEN_INFO info;
        memset(&info, 0, sizeof info);
        const unsigned long commands = g_commands, transfers = g_transfers;
        CK_RV rv = _C_GetTokenInfo(s, &info);
        answer = Hex(rv) + " " + std::to_string(g_commands - commands) + " " +
                 std::to_string(g_transfers - transfers) + " " + Hex(info.flags) + " " +
                 enginetest::Field(info.serialNumber, sizeof info.serialNumber) + "|" +
                 enginetest::Field(info.label, sizeof info.label);
    } else if (cmd == "open") {
        CK_SESSION_HANDLE h = 0;
        CK_RV rv = _C_OpenSession(s, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
        answer = Hex(rv) + " " + std::to_string(h);
    } else if (cmd == "login") {
        CK_USER_TYPE type = 0;
        std::string pin;
        in >> type >> pin;
        answer = Hex(_C_Login(s, type, Bytes(pin), pin.size()));
    } else if (cmd == "logout") {
        answer = Hex(_C_Logout(s));
    } else if (cmd == "setpin") {
        std::string oldPin, newPin;
        in >> oldPin >> newPin;
        answer = Hex(_C_SetPIN(s, Bytes(oldPin), oldPin.size(), Bytes(newPin), newPin.size()));
    } else if (cmd == "initpin") {
        std::string pin;
        in >> pin;
        answer = Hex(_C_InitPIN(s, Bytes(pin), pin.size()));
    } else if (cmd == "label") {
        std::string text;
        std::getline(in >> std::ws, text);
        answer = Hex(_E_SetTokenLabel(s, Bytes(text)));
    } else if (cmd == "inittoken") {
        std::string so, text;
        in >> so;
        std::getline(in >> std::ws, text);
        std::string padded = enginetest::Padded(text, 32);
        answer = Hex(_C_InitToken(s, Bytes(so), so.size(), Bytes(padded)));
    } else if (cmd == "raw") {
        std::string hex;
        in >> hex;
        std::vector<CK_BYTE> apdu = FromHex(hex);
        CK_BYTE response[300];
        CK_ULONG len = sizeof response;
        answer = Hex(_E_TransmitAPDU(s, apdu.data(), apdu.size(), response, &len, 0, nullptr, 0));
    } else if (cmd == "drvverify" || cmd == "drvunblock") {
        CSlot* slot = EngineSlot(s);
        if (!slot || slot->Lock() != CKR_OK) {
            answer = "nolock";
            return true;
        }
        CTokenBase* token = slot->GetToken();
        CK_RV rv = CKR_TOKEN_NOT_PRESENT;
        if (token && cmd == "drvverify") {
            CK_USER_TYPE type = 0;
            std::string pin;
            in >> type >> pin;
            uint16_t sw = 0;
            rv = token->VerifyPIN(1, type, Bytes(pin), pin.size(), &sw);
        } else if (token) {
            std::string so, pin;
            in >> so >> pin;
            rv = token->_ReloadUserPin(Bytes(so), so.size(), Bytes(pin), pin.size());
        }
        AUX_PIN_INFO counters;
        if (token)
            token->GetPinInfo(&counters);
        slot->Unlock();
        answer = Hex(rv);
    } else {
        return false;
    }
    return true;
}

// An "info" answer.
struct Info {
    std::string rv;
    unsigned long commands = 0;
    unsigned long transfers = 0;
    CK_FLAGS flags = 0;
    std::string serial;
    std::string label;
};

Info ParseInfo(const std::string& line)
{
    Info i;
    std::istringstream in(line);
    std::string flags;
    in >> i.rv >> i.commands >> i.transfers >> flags;
    i.flags = flags.empty() ? 0 : std::stoul(flags, nullptr, 16);
    std::string rest;
    std::getline(in >> std::ws, rest);
    size_t bar = rest.find('|');
    i.serial = rest.substr(0, bar);
    i.label = bar == std::string::npos ? "" : rest.substr(bar + 1);
    return i;
}

class TokenInfoSim : public enginetest::SimTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        enginetest::ExtraWorkerCommands() = Serve;
        enginetest::SimTest::SetUp();
    }

    bool First() const { return std::string(GetParam()) == "15"; }

    // The slot of the worker whose token has that serial number, once the
    // worker has bound it; 0 when it does not come.
    CK_SLOT_ID SlotOf(Worker& w, const std::string& serial)
    {
        for (int i = 0; i < 1500; ++i) {
            for (CK_SLOT_ID id : w.List(true)) {
                Info info = ParseInfo(w.Ask("info " + std::to_string(id)));
                if (info.rv == "0" && info.serial == serial)
                    return id;
            }
            usleep(20000);
        }
        return 0;
    }

    // The worker's token information, asked until the answer has that serial
    // number (a slot being bound again answers otherwise for a while).
    Info InfoWithSerial(Worker& w, CK_SLOT_ID slot, const std::string& serial)
    {
        Info info;
        for (int i = 0; i < 1500; ++i) {
            info = ParseInfo(w.Ask("info " + std::to_string(slot)));
            if (info.rv == "0" && info.serial == serial)
                break;
            usleep(20000);
        }
        return info;
    }
};

// Another process changes the PIN state or the label of the token step by
// step; after each step this process's next token information shows the
// change, and the call after that, of a token nothing changed since, leaves
// the token alone.
TEST_P(TokenInfoSim, ChangesOfAnotherProcessShowAtTheNextCall)
{
    const bool first = First();
    const CK_FLAGS soAlwaysLocked = first ? 0 : CKF_SO_PIN_LOCKED;
    const std::string id = Plug(GetParam());
    Worker a;
    ASSERT_EQ(a.Ask("init"), "0");
    const CK_SLOT_ID slot = SlotOf(a, id);
    ASSERT_NE(slot, 0u);
    const std::string s = std::to_string(slot);
    Info before = ParseInfo(a.Ask("info " + s));
    ASSERT_EQ(before.rv, "0");
    EXPECT_EQ(before.flags & kPinBits, soAlwaysLocked);
    EXPECT_LE(before.transfers, 2u) << "an unchanged token";
    EXPECT_EQ(before.label, enginetest::Padded("Carvellon Token", 32));

    Worker b;
    ASSERT_EQ(b.Ask("init"), "0");
    ASSERT_EQ(SlotOf(b, id), slot);
    std::vector<std::string> opened = Worker::Words(b.Ask("open " + s));
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(opened[0], "0");
    const std::string h = opened[1];

    struct Step {
        const char* what;
        bool firstOnly;                     // the second family has no SO login
        std::vector<std::string> commands;  // "H" and "S" stand for the session and the slot
        std::vector<std::string> results;   // "!0" for any failure
        CK_FLAGS pinFlags;                  // the PIN bits A shows after the step
        const char* label;                  // nullptr: as before
    };
    const std::string wrong = "login H 1 99999999";
    const std::vector<Step> steps = {
        {"a wrong user PIN", false, {wrong}, {"a0"}, CKF_USER_PIN_COUNT_LOW, nullptr},
        {"down to the last try: final try", false, std::vector<std::string>(8, wrong),
         std::vector<std::string>(8, "a0"), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY,
         nullptr},
        {"the last try used: locked", false, {wrong}, {"!0"}, CKF_USER_PIN_LOCKED, nullptr},
        {"unlocked by the SO with C_InitPIN",
         true,
         {"login H 0 87654321", "initpin H 12345678", "logout H"},
         {"0", "0", "0"},
         CKF_USER_PIN_TO_BE_CHANGED,
         nullptr},
        {"unlocked with the SO PIN through the driver, as SKF_UnblockPIN",
         false,
         {"drvunblock S 87654321 12345678"},
         {"0"},
         first ? CKF_USER_PIN_TO_BE_CHANGED : 0,
         nullptr},
        {"a wrong user PIN again",
         false,
         {wrong},
         {"a0"},
         CKF_USER_PIN_COUNT_LOW | (first ? CKF_USER_PIN_TO_BE_CHANGED : 0),
         nullptr},
        {"the right user PIN: all tries back",
         false,
         {"login H 1 12345678"},
         {"0"},
         first ? CKF_USER_PIN_TO_BE_CHANGED : 0,
         nullptr},
        {"the user PIN changed with C_SetPIN",
         false,
         {"setpin H 12345678 11223344", "logout H"},
         {"0", "0"},
         0,
         nullptr},
        {"a wrong SO PIN", true, {"login H 0 99999999"}, {"a0"}, CKF_SO_PIN_COUNT_LOW, nullptr},
        {"a wrong user PIN through the driver, as SKF_VerifyPIN",
         false,
         {"drvverify S 1 99999999"},
         {"!0"},
         CKF_USER_PIN_COUNT_LOW | (first ? CKF_SO_PIN_COUNT_LOW : 0),
         nullptr},
        {"the label set with E_SetTokenLabel",
         false,
         {"label S Relabelled"},
         {"0"},
         CKF_USER_PIN_COUNT_LOW | (first ? CKF_SO_PIN_COUNT_LOW : 0),
         "Relabelled"},
    };
    std::string label = before.label;
    for (const Step& step : steps) {
        if (step.firstOnly && !first)
            continue;
        SCOPED_TRACE(step.what);
        for (size_t i = 0; i < step.commands.size(); ++i) {
            std::string command = step.commands[i];
            size_t at = command.find(" H");
            if (at == std::string::npos)
                at = command.find(" S");
            command.replace(at + 1, 1, command[at + 1] == 'H' ? h : s);
            const std::string rv = b.Ask(command);
            if (step.results[i] == "!0")
                EXPECT_NE(rv, "0") << command;
            else
                EXPECT_EQ(rv, step.results[i]) << command;
        }
        if (step.label)  // the label setter fills the field with zero bytes
            label = step.label + std::string(32 - strlen(step.label), '\0');
        Info changed = ParseInfo(a.Ask("info " + s));
        ASSERT_EQ(changed.rv, "0");
        EXPECT_EQ(changed.flags & kPinBits, step.pinFlags | soAlwaysLocked)
            << std::hex << changed.flags;
        EXPECT_EQ(changed.label, label);
        EXPECT_EQ(changed.serial, id);
        Info again = ParseInfo(a.Ask("info " + s));
        EXPECT_EQ(again.flags, changed.flags);
        EXPECT_EQ(again.label, label);
        EXPECT_LE(again.transfers, 2u)
            << "nothing changed since: " << again.commands << " commands";
    }

    // A raw command may have changed anything: the counters are read again.
    EXPECT_EQ(b.Ask("raw " + s + " 80EA00000008"), "0");
    Info afterRaw = ParseInfo(a.Ask("info " + s));
    EXPECT_GT(afterRaw.commands, 0u) << "the counters read again after a raw command";
    EXPECT_EQ(afterRaw.flags & kPinBits,
              CKF_USER_PIN_COUNT_LOW | (first ? CKF_SO_PIN_COUNT_LOW : 0) | soAlwaysLocked);
}

// Token initialisation by another process (the first family takes its SO PIN
// this way) gives the new label and PIN state; a process started afterwards,
// which has no history of the PIN state, agrees.
// Only the first family takes its SO PIN for C_InitToken.
class TokenInitSim : public TokenInfoSim {};

TEST_P(TokenInitSim, InitTokenOfAnotherProcessShows)
{
    const std::string id = Plug(GetParam());
    Worker a;
    ASSERT_EQ(a.Ask("init"), "0");
    const CK_SLOT_ID slot = SlotOf(a, id);
    ASSERT_NE(slot, 0u);
    const std::string s = std::to_string(slot);
    Worker b;
    ASSERT_EQ(b.Ask("init"), "0");
    ASSERT_EQ(SlotOf(b, id), slot);
    std::vector<std::string> opened = Worker::Words(b.Ask("open " + s));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(b.Ask("login " + opened[1] + " 1 99999999"), "a0");
    EXPECT_EQ(ParseInfo(a.Ask("info " + s)).flags & kPinBits, CKF_USER_PIN_COUNT_LOW);
    ASSERT_EQ(b.Ask("logout " + opened[1]), "101") << "never logged in";
    Worker c;  // without sessions: C_InitToken takes no slot with one
    ASSERT_EQ(c.Ask("init"), "0");
    ASSERT_EQ(SlotOf(c, id), slot);
    ASSERT_EQ(c.Ask("inittoken " + s + " 87654321 Initialised"), "0");

    Info changed = ParseInfo(a.Ask("info " + s));
    ASSERT_EQ(changed.rv, "0");
    EXPECT_EQ(changed.label, enginetest::Padded("Initialised", 32));
    Worker fresh;
    ASSERT_EQ(fresh.Ask("init"), "0");
    ASSERT_EQ(SlotOf(fresh, id), slot);
    Info oracle = ParseInfo(fresh.Ask("info " + s));
    EXPECT_EQ(changed.flags, oracle.flags) << std::hex << changed.flags << " " << oracle.flags;
    EXPECT_EQ(changed.label, oracle.label);
    EXPECT_LE(ParseInfo(a.Ask("info " + s)).transfers, 2u);
}

// The slot forgets what it knew of a token that went: another token bound to
// the same slot shows its own serial number and its own PIN state.
TEST_P(TokenInfoSim, AnotherTokenInTheSameSlotShowsItsOwnIdentity)
{
    const std::string firstId = Plug(GetParam());
    Worker a;
    ASSERT_EQ(a.Ask("init"), "0");
    const CK_SLOT_ID slot = SlotOf(a, firstId);
    ASSERT_NE(slot, 0u);
    const std::string s = std::to_string(slot);
    Worker b;
    ASSERT_EQ(b.Ask("init"), "0");
    ASSERT_EQ(SlotOf(b, firstId), slot);
    std::vector<std::string> opened = Worker::Words(b.Ask("open " + s));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(b.Ask("login " + opened[1] + " 1 99999999"), "a0");
    Info old = ParseInfo(a.Ask("info " + s));
    EXPECT_EQ(old.flags & CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_COUNT_LOW);

    // Each family in turn follows the token of this family in the slot.
    for (const char* family : {"15", "35"}) {
        SCOPED_TRACE(std::string("family ") + family);
        const std::string gone = old.serial;
        EXPECT_EQ(sim->Ctl({"unplug", gone}), 0);
        // Both processes let the slot go before the next token comes.
        for (Worker* w : {&a, &b}) {
            std::string rv;
            for (int i = 0; i < 1500 && rv != "e0"; ++i) {
                rv = ParseInfo(w->Ask("info " + s)).rv;
                if (rv != "e0")
                    usleep(20000);
            }
            ASSERT_EQ(rv, "e0") << "the token went";
        }
        const std::string next =
            Plug(family, {"--serial", family[0] == '1' ? "00000000000000A1" : "00000000000000B2"});
        Info info = InfoWithSerial(a, slot, next);
        ASSERT_EQ(info.rv, "0") << "the next token in slot " << s;
        EXPECT_EQ(info.serial, next);
        EXPECT_GT(info.commands, 0u) << "the PIN state of the new token is read";
        EXPECT_EQ(info.flags & kPinBits, family[0] == '1' ? 0 : CKF_SO_PIN_LOCKED)
            << "nothing of the token before: " << std::hex << info.flags;
        Info again = ParseInfo(a.Ask("info " + s));
        EXPECT_EQ(again.serial, next);
        EXPECT_LE(again.transfers, 2u);
        old = again;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, TokenInfoSim, ::testing::Values("15", "35"));
INSTANTIATE_TEST_SUITE_P(First, TokenInitSim, ::testing::Values("15"));

}  // namespace
