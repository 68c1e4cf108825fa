// The auxiliary table and token initialisation against the token simulator,
// both families: every vendor function reached through E_GetAuxFunctionList,
// C_InitToken and the events it announces, each seen from other processes.
// The engine runs in forked processes (one environment each, as applications
// have); the test program itself only reads the table's layout.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TokenBase.h"
#include "engine_worker.h"
#include "p11_env.h"
#include "p11_imp.h"
#include "sim_harness.h"
#include "slot.h"
#include "slot_mgr.h"
#include "zr_aux.h"

using enginetest::Hex;
using enginetest::Padded;
using enginetest::Worker;

namespace {

std::string ToHex(const CK_BYTE* p, size_t n)
{
    std::string text;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02X", p[i]);
        text += two;
    }
    return text;
}

std::vector<CK_BYTE> FromHex(const std::string& text)
{
    std::vector<CK_BYTE> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<CK_BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

AUX_FUNCTION_LIST* Table()
{
    AUX_FUNCTION_LIST* table = nullptr;
    return E_GetAuxFunctionList(&table) == CKR_OK ? table : nullptr;
}

// The label of the token information without the blanks or zero bytes that
// pad its field.
std::string LabelOf(CK_SLOT_ID slot, CK_RV* rv)
{
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    *rv = _C_GetTokenInfo(slot, &info);
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    while (!label.empty() && (label.back() == ' ' || label.back() == '\0'))
        label.pop_back();
    return label;
}

// A 64-bit value as 16 hex digits.
std::string Hex64(uint64_t v)
{
    char text[17];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// A low-level parameter block with fixed simulator test values.
AUX_INIT_PARAM LowInitBlock(CK_BYTE high, CK_BYTE low, const char* soPin, const char* userPin,
                            const char* label)
{
    AUX_INIT_PARAM p;
    memset(&p, 0, sizeof p);
    p.versionHigh = high;
    p.versionLow = low;
    p.label = label;
    p.soPin = soPin;
    p.userPin = userPin;
    p.soPinMaxTries = 7;
    p.userPinMaxTries = 5;
    p.rsaKeyPairs = 2;
    p.sm2KeyPairs = 0;
    p.pubFileSize = 8000;
    p.prvFileSize = 6000;
    p.storeType = 0x20001;
    return p;
}

// One answer line of the child for each command line. The commands (S a slot id):
//   init | first                  _C_Initialize | the first slot with a token present
//   label S                       rv, label of _C_GetTokenInfo
//   setlabel S TEXT | setlabel0 S E_SetTokenLabel with TEXT | a NULL label
//   pininfo S                     E_GetPinInfo into a record filled with A5: rv, the four
//                                 counters, the flags word; then the token flags
//   settimeout S V | gettimeout S
//   stat S REQ MODE               E_GetTokenStat; MODE novalue, short, full, nolen: rv len value
//   devinfo S | devinfo0 S        E_GetDevInfo: rv hardware byte, value, serial; NULL record
//   evwait F | evargs F N R       E_WaitForSlotEvent: rv slot code param; argument checks
//   blank S PIN                   E_BlankToken
//   blankargs S CASE              E_BlankToken with nullpin or a zero length
//   lowinitnull S                 E_LowLevelPKIInitToken without a block
//   begin S | end S | lock S | unlock S   transactions; CSlot::Lock/Unlock of this thread
//   tbegin S | tend S             a second thread begins and holds; tend lets it end
//   othend S                      E_EndTransaction from a thread that began nothing
//   apdu S HEX                    E_TransmitAPDU in clear: rv response
//   apdubad S CASE                nullapdu, nullkey, nolen
//   lowinit S H L SO USER LABEL   E_LowLevelPKIInitToken ("-" for a NULL PIN)
//   lowinitkind S H L KIND LABEL  the same with PINs 87654321 and 12345678, asking
//                                 for that store kind
//   lowinitlong S                 a SO PIN with no end before an unreadable page
//   inittoken S SO LABEL          _C_InitToken, the label blank-padded to 32
//   initargs S CASE                 _C_InitToken: nullpin, zerolen, nulllabel, badslot
//   open S | close H              _C_OpenSession (read/write): rv handle | _C_CloseSession
//   login H TYPE PIN              _C_Login
//   retry H TYPE | retrynull H    E_GetPinRetryTime: rv tries | without a result pointer
std::string Serve(const std::string& cmd, std::istringstream& in)
{
    static std::thread holder;
    static std::promise<void> release;
    static std::promise<CK_RV> begun;
    static std::future<CK_RV> held;
    AUX_FUNCTION_LIST* t = Table();
    CK_SLOT_ID s = 0;
    if (cmd == "init")
        return Hex(_C_Initialize(nullptr));
    if (cmd == "first") {
        CK_SLOT_ID ids[8];
        CK_ULONG n = 8;
        CK_RV rv = _C_GetSlotList(CK_TRUE, ids, &n);
        return rv != CKR_OK || n == 0 ? "none" : std::to_string(ids[0]);
    }
    in >> s;
    if (cmd == "label") {
        CK_RV rv;
        std::string label = LabelOf(s, &rv);
        return Hex(rv) + " " + label;
    }
    if (cmd == "setlabel") {
        std::string text;
        std::getline(in >> std::ws, text);
        return Hex(
            t->E_SetTokenLabel(s, 1, nullptr, 0, reinterpret_cast<CK_UTF8CHAR_PTR>(&text[0])));
    }
    if (cmd == "setlabel0")
        return Hex(t->E_SetTokenLabel(s, 1, nullptr, 0, nullptr));
    if (cmd == "pininfo") {
        AUX_PIN_INFO info;
        memset(&info, 0xA5, sizeof info);
        CK_RV rv = t->E_GetPinInfo(s, &info);
        CK_TOKEN_INFO ti;
        CK_RV tiRv = _C_GetTokenInfo(s, &ti);
        const uint64_t flags = info.tokenFlags;
        return Hex(rv) + " " + std::to_string(info.bSOPinMaxRetries) + " " +
               std::to_string(info.bSOPinCurCounter) + " " +
               std::to_string(info.bUserPinMaxRetries) + " " +
               std::to_string(info.bUserPinCurCounter) + " " + Hex64(flags) + " " +
               (tiRv == CKR_OK ? Hex64(ti.flags) : "none");
    }
    if (cmd == "settimeout") {
        CK_ULONG v = 0;
        in >> v;
        return Hex(t->E_SetTokenTimeout(s, v));
    }
    if (cmd == "gettimeout") {
        CK_ULONG v = 12345;
        CK_RV rv = t->E_GetTokenTimeout(s, &v);
        return Hex(rv) + " " + std::to_string(v);
    }
    if (cmd == "stat") {
        int request = 0;
        std::string mode;
        in >> request >> mode;
        CK_BYTE value[8];
        memset(value, 0xEE, sizeof value);
        CK_ULONG len = mode == "short" ? 4 : 8;
        CK_RV rv =
            t->E_GetTokenStat(s, request ? CK_TRUE : CK_FALSE, mode == "novalue" ? nullptr : value,
                              mode == "nolen" ? nullptr : &len);
        uint64_t v = 0;
        memcpy(&v, value, sizeof v);
        return Hex(rv) + " " + std::to_string(len) + " " + Hex64(v);
    }
    if (cmd == "devinfo" || cmd == "devinfo0") {
        AUX_DEV_INFO info;
        memset(&info, 0, sizeof info);
        CK_RV rv = t->E_GetDevInfo(s, cmd == "devinfo" ? &info : nullptr);
        const uint64_t value = info.hardwareValue;
        const uint64_t serialLen = info.serialNumberLen;
        return Hex(rv) + " " + Hex(info.hardwareByte) + " " + Hex(value) + " " +
               ToHex(info.serialNumber, serialLen <= 16 ? serialLen : 0);
    }
    if (cmd == "evwait") {
        CK_ULONG code = 0, param = 0;
        CK_SLOT_ID slot = 0;
        CK_RV rv = t->E_WaitForSlotEvent(s, &slot, &code, &param, nullptr);
        return Hex(rv) + " " + std::to_string(slot) + " " + std::to_string(code) + " " +
               std::to_string(param);
    }
    if (cmd == "evargs") {
        int nullSlot = 0, reserved = 0;
        in >> nullSlot >> reserved;
        CK_ULONG code = 0, param = 0;
        CK_SLOT_ID slot = 0;
        return Hex(t->E_WaitForSlotEvent(s, nullSlot ? nullptr : &slot, &code, &param,
                                         reserved ? &code : nullptr));
    }
    if (cmd == "blank") {
        std::string pin;
        in >> pin;
        return Hex(t->E_BlankToken(s, reinterpret_cast<CK_BYTE_PTR>(&pin[0]), pin.size()));
    }
    if (cmd == "blankargs") {
        std::string kind;
        in >> kind;
        CK_BYTE pin[] = "87654321";
        return Hex(kind == "nullpin" ? t->E_BlankToken(s, nullptr, 8) : t->E_BlankToken(s, pin, 0));
    }
    if (cmd == "lowinitnull")
        return Hex(t->E_LowLevelPKIInitToken(s, nullptr));
    if (cmd == "begin")
        return Hex(t->E_BeginTransaction(s));
    if (cmd == "end")
        return Hex(t->E_EndTransaction(s));
    if (cmd == "lock" || cmd == "unlock") {
        CSlot* slot = EngineSlot(s);
        return Hex(cmd == "lock" ? slot->Lock() : slot->Unlock());
    }
    if (cmd == "tbegin") {
        begun = std::promise<CK_RV>();
        std::future<CK_RV> begunResult = begun.get_future();
        release = std::promise<void>();
        std::packaged_task<CK_RV()> task([t, s] {
            begun.set_value(t->E_BeginTransaction(s));
            release.get_future().wait();
            return t->E_EndTransaction(s);
        });
        held = task.get_future();
        holder = std::thread(std::move(task));
        return Hex(begunResult.get());
    }
    if (cmd == "tend") {
        release.set_value();
        holder.join();
        return Hex(held.get());
    }
    if (cmd == "othend") {
        CK_RV rv = CKR_GENERAL_ERROR;
        std::thread([&] { rv = t->E_EndTransaction(s); }).join();
        return Hex(rv);
    }
    if (cmd == "apdu") {
        std::string hex;
        in >> hex;
        std::vector<CK_BYTE> apdu = FromHex(hex);
        CK_BYTE response[300];
        CK_ULONG len = sizeof response;
        CK_RV rv = t->E_TransmitAPDU(s, apdu.data(), apdu.size(), response, &len, 0, nullptr, 0);
        return Hex(rv) + " " + (rv == CKR_OK ? ToHex(response, len) : "-");
    }
    if (cmd == "apdubad") {
        std::string kind;
        in >> kind;
        CK_BYTE apdu[6] = {0x80, 0xEA, 0x00, 0x00, 0x00, 0x08};
        CK_BYTE response[64];
        CK_ULONG len = sizeof response;
        if (kind == "nullapdu")
            return Hex(t->E_TransmitAPDU(s, nullptr, 6, response, &len, 0, nullptr, 0));
        if (kind == "nullkey")
            return Hex(t->E_TransmitAPDU(s, apdu, 6, response, &len, 1, nullptr, 16));
        return Hex(t->E_TransmitAPDU(s, apdu, 6, response, nullptr, 0, nullptr, 0));
    }
    if (cmd == "lowinit") {
        int high = 0, low = 0;
        std::string so, user, label;
        in >> high >> low >> so >> user;
        std::getline(in >> std::ws, label);
        AUX_INIT_PARAM p = LowInitBlock(static_cast<CK_BYTE>(high), static_cast<CK_BYTE>(low),
                                        so == "-" ? nullptr : so.c_str(),
                                        user == "-" ? nullptr : user.c_str(), label.c_str());
        return Hex(t->E_LowLevelPKIInitToken(s, &p));
    }
    if (cmd == "lowinitkind") {
        int high = 0, low = 0;
        unsigned long kind = 0;
        std::string label;
        in >> high >> low >> kind;
        std::getline(in >> std::ws, label);
        AUX_INIT_PARAM p = LowInitBlock(static_cast<CK_BYTE>(high), static_cast<CK_BYTE>(low),
                                        "87654321", "12345678", label.c_str());
        p.storeType = kind;
        return Hex(t->E_LowLevelPKIInitToken(s, &p));
    }
    if (cmd == "lowinitlong") {
        // 17 PIN characters end exactly where an unreadable page begins.
        const long page = sysconf(_SC_PAGESIZE);
        char* area = static_cast<char*>(
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(area + page, page, PROT_NONE);
        char* pin = area + page - 17;
        memset(pin, '7', 17);
        AUX_INIT_PARAM p = LowInitBlock(1, 1, pin, "12345678", "Long");
        CK_RV rv = t->E_LowLevelPKIInitToken(s, &p);
        munmap(area, 2 * page);
        return Hex(rv);
    }
    if (cmd == "inittoken") {
        std::string so, label;
        in >> so;
        std::getline(in >> std::ws, label);
        std::string padded = Padded(label, 32);
        return Hex(_C_InitToken(s, reinterpret_cast<CK_BYTE_PTR>(&so[0]), so.size(),
                                reinterpret_cast<CK_BYTE_PTR>(&padded[0])));
    }
    if (cmd == "initargs") {
        std::string kind;
        in >> kind;
        CK_BYTE pin[] = "87654321";
        CK_BYTE label[33] = "                                ";
        if (kind == "nullpin")
            return Hex(_C_InitToken(s, nullptr, 8, label));
        if (kind == "zerolen")
            return Hex(_C_InitToken(s, pin, 0, label));
        if (kind == "nulllabel")
            return Hex(_C_InitToken(s, pin, 8, nullptr));
        return Hex(_C_InitToken(s, pin, 8, label));
    }
    if (cmd == "open") {
        CK_SESSION_HANDLE h = 0;
        CK_RV rv = _C_OpenSession(s, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
        return Hex(rv) + " " + std::to_string(h);
    }
    if (cmd == "close")
        return Hex(_C_CloseSession(s));
    if (cmd == "login") {
        CK_USER_TYPE type = 0;
        std::string pin;
        in >> type >> pin;
        return Hex(_C_Login(s, type, reinterpret_cast<CK_BYTE_PTR>(&pin[0]), pin.size()));
    }
    if (cmd == "retry") {
        CK_USER_TYPE type = 0;
        in >> type;
        CK_ULONG tries = 0xA5;
        CK_RV rv = t->E_GetPinRetryTime(s, type, &tries);
        return Hex(rv) + " " + std::to_string(tries);
    }
    if (cmd == "retrynull")
        return Hex(t->E_GetPinRetryTime(s, CKU_USER, nullptr));
    return "unknown " + cmd;
}

// A process that runs Serve on command, over one socket pair.
class AuxProcess {
public:
    AuxProcess()
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(pair[0]);
            alarm(240);
            FILE* io = fdopen(pair[1], "r+");
            char line[1024];
            while (fgets(line, sizeof line, io)) {
                std::istringstream in(line);
                std::string cmd;
                in >> cmd;
                fprintf(io, "%s\n", Serve(cmd, in).c_str());
                fflush(io);
            }
            _exit(0);
        }
        close(pair[1]);
        m_fd = pair[0];
    }

    ~AuxProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0)
            close(m_fd);
    }

    AuxProcess(const AuxProcess&) = delete;
    AuxProcess& operator=(const AuxProcess&) = delete;

    // The answer line; "TIMEOUT" when none came in time, "GONE" when the
    // process ended (a crash among them).
    std::string Ask(const std::string& command, int timeoutMs = 30000)
    {
        return Send(command) ? Read(timeoutMs) : "GONE";
    }

    bool Send(const std::string& command)
    {
        std::string out = command + "\n";
        return write(m_fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    }

    // The next answer line, as Ask.
    std::string Read(int timeoutMs = 30000)
    {
        std::string answer;
        char c = 0;
        struct pollfd p = {m_fd, POLLIN, 0};
        while (poll(&p, 1, timeoutMs) > 0) {
            if (read(m_fd, &c, 1) != 1)
                return "GONE";
            if (c == '\n')
                return answer;
            answer += c;
        }
        return "TIMEOUT";
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
};

std::vector<std::string> Words(const std::string& line) { return Worker::Words(line); }

// A read/write session of the process on slot s; its handle, "" on failure.
std::string OpenSession(AuxProcess& a, const std::string& s)
{
    std::vector<std::string> open = Words(a.Ask("open " + s));
    return open.size() == 2 && open[0] == "0" ? open[1] : std::string();
}

// The watcher's slot-event queue, started and emptied.
void StartQueue(Worker& w)
{
    ASSERT_EQ(w.Ask("init"), "0");
    for (int i = 0; i < 100 && w.Ask("queue") == "0"; ++i) {
    }
}

// The next event the watcher receives: "code param".
std::string NextEvent(Worker& w, const std::string& slot)
{
    std::vector<std::string> e = Words(w.Ask("nextev"));
    if (e.size() != 4 || e[0] != "0")
        return "none";
    EXPECT_EQ(e[1], slot);
    return e[2] + " " + e[3];
}

const char kLabelPad[] = "Carvellon Token";

class AuxSim : public enginetest::SimTest {
protected:
    // Plugs a token and starts a process on it; the slot id as text.
    std::string Start(AuxProcess& a, const std::string& family,
                      const std::vector<std::string>& extra = {})
    {
        m_serial = Plug(family, extra);
        EXPECT_EQ(a.Ask("init"), "0");
        return a.Ask("first");
    }

    std::string m_serial;
};

class AuxFamily : public AuxSim, public ::testing::WithParamInterface<const char*> {
protected:
    bool First() const { return std::string(GetParam()) == "15"; }
};

// The table itself: read in the test program, which starts no environment.
TEST(AuxTable, LayoutVersionAndTheFunctionsThatNeedNoToken)
{
    EXPECT_EQ(E_GetAuxFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    AUX_FUNCTION_LIST* table = Table();
    ASSERT_NE(table, nullptr);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(table);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 0);
    std::set<void*> seen;
    for (int slot = 0; slot < 20; ++slot) {
        void* p = nullptr;
        memcpy(&p, bytes + 2 + 8 * slot, sizeof p);
        if ((slot >= 10 && slot <= 13) || slot == 19) {
            EXPECT_EQ(p, nullptr) << "slot " << slot;
        } else {
            EXPECT_NE(p, nullptr) << "slot " << slot;
            EXPECT_TRUE(seen.insert(p).second) << "slot " << slot << " repeats a function";
        }
    }
    void* label = nullptr;
    memcpy(&label, bytes + 10, sizeof label);
    EXPECT_EQ(label, reinterpret_cast<void*>(table->E_SetTokenLabel));
    void* retry = nullptr;
    memcpy(&retry, bytes + 146, sizeof retry);
    EXPECT_EQ(retry, reinterpret_cast<void*>(table->E_GetPinRetryTime));

    // Every call rewrites the one table.
    memset(reinterpret_cast<unsigned char*>(table), 0x5A, sizeof *table);
    EXPECT_EQ(Table(), table);
    EXPECT_EQ(bytes[0], 1);
    // The pointers are not aligned: read by value, never bound to a reference.
    const E_GetDevInfo_t devInfo = table->E_GetDevInfo;
    EXPECT_NE(reinterpret_cast<void*>(devInfo), nullptr);

    EXPECT_EQ(table->E_AuxNoOp(), CKR_OK);
    EXPECT_EQ(
        table->E_ParseComboCertificate(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
        CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_P(AuxFamily, LabelPinInfoTimeOutTokenStatAndDeviceInfo)
{
    AuxProcess a;
    const std::string s = Start(a, GetParam());
    ASSERT_NE(s, "none");

    // The label, seen by this process and by one started afterwards.
    EXPECT_EQ(a.Ask("setlabel " + s + " Aux Label " + GetParam()), "0");
    EXPECT_EQ(a.Ask("label " + s), std::string("0 Aux Label ") + GetParam());
    {
        AuxProcess b;
        EXPECT_EQ(b.Ask("init"), "0");
        EXPECT_EQ(b.Ask("label " + s), std::string("0 Aux Label ") + GetParam());
    }
    EXPECT_EQ(a.Ask("setlabel0 " + s), "7");
    EXPECT_EQ(a.Ask("setlabel0 999"), "7") << "a NULL label is refused before the slot";
    EXPECT_EQ(a.Ask("setlabel 999 x"), "3");

    // PIN counters: the simulator's tokens keep 10 tries for both PINs; the
    // flags word is the token information's.
    std::vector<std::string> pin = Words(a.Ask("pininfo " + s));
    ASSERT_EQ(pin.size(), 7u);
    EXPECT_EQ(pin[0], "0");
    EXPECT_EQ(pin[3], "10") << "user PIN maximum tries";
    EXPECT_EQ(pin[4], "10") << "user PIN tries left";
    EXPECT_EQ(pin[5], pin[6]) << "the flags word of the token information";
    EXPECT_NE(pin[5], "a5a5a5a5a5a5a5a5");
    EXPECT_NE(pin[5], "0000000000000000") << "an initialised token has flags";
    EXPECT_EQ(a.Ask("pininfo 999").substr(0, 2), "3 ");

    // The idle time-out, kept in the token header for every process.
    EXPECT_EQ(a.Ask("gettimeout " + s), "0 0");
    EXPECT_EQ(a.Ask("settimeout " + s + " 300000"), "0");
    EXPECT_EQ(a.Ask("gettimeout " + s), "0 300000");
    {
        AuxProcess b;
        EXPECT_EQ(b.Ask("init"), "0");
        EXPECT_EQ(b.Ask("gettimeout " + s), "0 300000");
    }
    EXPECT_EQ(a.Ask("settimeout 999 1"), "3");
    EXPECT_EQ(a.Ask("gettimeout 999"), "3 12345");

    // The token state: nobody is logged in, so no time-out applies (2).
    struct StatCase {
        std::string args;
        std::string answer;
    };
    const StatCase stats[] = {
        {s + " 0 full", "7 8 eeeeeeeeeeeeeeee"},    {"999 1 full", "3 8 eeeeeeeeeeeeeeee"},
        {s + " 1 novalue", "0 8 eeeeeeeeeeeeeeee"}, {s + " 1 short", "150 8 eeeeeeeeeeeeeeee"},
        {s + " 1 full", "0 8 0000000000000002"},
    };
    for (const StatCase& c : stats)
        EXPECT_EQ(a.Ask("stat " + c.args), c.answer) << c.args;

    // Device information as the simulator answers it: hardware byte and value
    // of the family, the serial number in the record.
    std::vector<std::string> dev = Words(a.Ask("devinfo " + s));
    ASSERT_EQ(dev.size(), 4u);
    EXPECT_EQ(dev[0], "0");
    EXPECT_EQ(dev[1], First() ? "f" : "23");
    EXPECT_EQ(dev[2], First() ? "10001" : "10000");
    EXPECT_EQ(dev[3].substr(0, 16), m_serial);
    EXPECT_EQ(a.Ask("devinfo0 " + s), "7 0 0 ");
    EXPECT_EQ(a.Ask("devinfo 999").substr(0, 2), "3 ");
}

TEST_P(AuxFamily, SlotEventWaitHandsOutTheCodeAndParameter)
{
    AuxProcess a;
    const std::string s = Start(a, GetParam());
    ASSERT_NE(s, "none");
    for (int i = 0; i < 100 && Words(a.Ask("evwait 1"))[0] == "0"; ++i) {
    }
    EXPECT_EQ(a.Ask("evwait 1"), "8 0 0 0") << "CKR_NO_EVENT without blocking";

    Worker other;
    ASSERT_EQ(other.Ask("init"), "0");
    ASSERT_EQ(other.Ask("announce " + s + " 1000 77"), "0");
    EXPECT_EQ(a.Ask("evwait 0"), "0 " + s + " 1000 77");
    ASSERT_EQ(other.Ask("announce " + s + " 1001 4294967295"), "0");
    // The event reaches this process through its notification pipe a moment
    // after the announce: ask without blocking until it is queued.
    std::string queued = a.Ask("evwait 1");
    for (int i = 0; i < 300 && queued == "8 0 0 0"; ++i) {
        usleep(10000);
        queued = a.Ask("evwait 1");
    }
    EXPECT_EQ(queued, "0 " + s + " 1001 4294967295");

    struct ArgCase {
        std::string args;
        const char* why;
    };
    const ArgCase args[] = {
        {"2 0 0", "flags neither 0 nor CKF_DONT_BLOCK"},
        {"0 1 0", "no slot pointer"},
        {"1 0 1", "a reserved pointer"},
    };
    for (const ArgCase& c : args)
        EXPECT_EQ(a.Ask("evargs " + c.args), "7") << c.why;
}

TEST_P(AuxFamily, TransactionHoldsTheSlotAcrossRawApdus)
{
    AuxProcess a;
    const std::string s = Start(a, GetParam());
    ASSERT_NE(s, "none");
    Worker other;
    ASSERT_EQ(other.Ask("init"), "0");

    EXPECT_EQ(a.Ask("begin " + s), "0");
    // 80 EA 00 00, Le 8: the serial number, in clear through either family's channel.
    EXPECT_EQ(a.Ask("apdu " + s + " 80EA00000008"), "0 " + m_serial);
    EXPECT_EQ(a.Ask("apdu " + s + " 80EA00000008"), "0 " + m_serial);
    other.Send("lock " + s);
    EXPECT_EQ(other.Read(1500), "TIMEOUT") << "the transaction keeps other processes out";
    EXPECT_EQ(a.Ask("end " + s), "0");
    EXPECT_EQ(other.Read(), "0") << "the end lets them in";
    EXPECT_EQ(other.Ask("unlock " + s), "0");

    EXPECT_EQ(a.Ask("begin 999"), "e0");
    EXPECT_EQ(a.Ask("end 999"), "e0");
    EXPECT_EQ(a.Ask("apdu 999 80EA00000008"), "e0 -");
    EXPECT_EQ(a.Ask("end " + s), "0") << "an end without a transaction is CKR_OK";
}

// An end that began nothing (another thread's, a second one, or one while
// this thread holds the slot for other work) keeps CKR_OK and releases nothing.
TEST_F(AuxSim, EndTransactionReleasesOnlyItsOwnBegin)
{
    AuxProcess a;
    const std::string s = Start(a, "15");
    ASSERT_NE(s, "none");
    Worker other;
    ASSERT_EQ(other.Ask("init"), "0");

    struct Case {
        const char* name;
        std::vector<std::string> hold;  // then: an end that must release nothing
        std::string strayEnd;
        std::vector<std::string> release;  // then the slot is free
    };
    const Case cases[] = {
        {"the slot locked for other work", {"lock"}, "end", {"unlock"}},
        {"another thread's transaction", {"tbegin"}, "othend", {"tend"}},
        {"another thread's transaction, ended here", {"tbegin"}, "end", {"tend"}},
        {"two begins, one end", {"begin", "begin"}, "end", {"end"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& h : c.hold)
            ASSERT_EQ(a.Ask(h + " " + s), "0");
        EXPECT_EQ(a.Ask(c.strayEnd + " " + s), "0");
        other.Send("lock " + s);
        EXPECT_EQ(other.Read(1500), "TIMEOUT") << "the holder's lock was released";
        for (const std::string& r : c.release)
            EXPECT_EQ(a.Ask(r + " " + s), "0");
        EXPECT_EQ(other.Read(), "0");
        EXPECT_EQ(other.Ask("unlock " + s), "0");
    }
}

// Lengths without their bytes: refused, never read.
TEST_F(AuxSim, CallerPointersWithLengthsAreCheckedBeforeUse)
{
    AuxProcess a;
    const std::string s = Start(a, "15");
    ASSERT_NE(s, "none");
    EXPECT_EQ(a.Ask("stat " + s + " 1 nolen"), "7 8 eeeeeeeeeeeeeeee");
    EXPECT_EQ(a.Ask("apdubad " + s + " nullapdu"), "7");
    EXPECT_EQ(a.Ask("apdubad " + s + " nullkey"), "7");
    EXPECT_EQ(a.Ask("apdubad " + s + " nolen"), "7");
    EXPECT_EQ(a.Ask("lowinitlong " + s), "a2") << "CKR_PIN_LEN_RANGE, no read past the PIN";
    EXPECT_EQ(a.Ask("lowinitnull " + s), "7");
    EXPECT_EQ(a.Ask("blankargs " + s + " nullpin"), "7");
    EXPECT_EQ(a.Ask("blankargs " + s + " zerolen"), "7");
    // Nothing was changed on the token.
    EXPECT_EQ(a.Ask("label " + s), std::string("0 ") + kLabelPad);
}

TEST_P(AuxFamily, LowLevelInitialisationOfABlankToken)
{
    Worker watcher;
    AuxProcess a;
    const std::string s = Start(a, GetParam(), {"--blank"});
    ASSERT_NE(s, "none");
    StartQueue(watcher);
    EXPECT_EQ(a.Ask("label " + s).substr(0, 3), "e1 ") << "a blank token is not recognised";

    EXPECT_EQ(a.Ask("lowinit " + s + " 0 255 87654321 12345678 Low"), "7") << "version 0.255";
    EXPECT_EQ(a.Ask("lowinit 999 1 1 87654321 12345678 Low"), "e0");
    EXPECT_EQ(NextEvent(watcher, s), "265 0");
    EXPECT_EQ(NextEvent(watcher, s), "267 0") << "the refused block ends in the error event";

    const std::string label = std::string("Low Level ") + GetParam();
    EXPECT_EQ(a.Ask("lowinit " + s + " 1 1 87654321 24681357 " + label), "0");
    EXPECT_EQ(NextEvent(watcher, s), "265 0");
    EXPECT_EQ(NextEvent(watcher, s), "266 0");

    // The first family writes the block's label and tries; the second builds
    // its own layout with its own label and ten tries.
    const std::string expected = First() ? label : std::string(kLabelPad);
    EXPECT_EQ(a.Ask("label " + s), "0 " + expected);
    std::vector<std::string> pin = Words(a.Ask("pininfo " + s));
    ASSERT_EQ(pin.size(), 7u);
    EXPECT_EQ(pin[0], "0");
    EXPECT_EQ(pin[3], First() ? "5" : "10");
    AuxProcess b;
    EXPECT_EQ(b.Ask("init"), "0");
    EXPECT_EQ(b.Ask("label " + s), "0 " + expected);
}

TEST_P(AuxFamily, InitTokenAnnouncesItsEventsToOtherProcesses)
{
    Worker watcher;
    AuxProcess a;
    const std::string s = Start(a, GetParam());
    ASSERT_NE(s, "none");
    StartQueue(watcher);

    struct ArgCase {
        const char* kind;
        const char* rv;
    };
    const ArgCase args[] = {
        {"nullpin", "7"}, {"zerolen", "7"}, {"nulllabel", "7"}, {"badslot", "3"}};
    for (const ArgCase& c : args)
        EXPECT_EQ(a.Ask(std::string("initargs ") + (c.kind[0] == 'b' ? "999 " : s + " ") + c.kind),
                  c.rv)
            << c.kind;

    if (First()) {
        EXPECT_EQ(a.Ask("inittoken " + s + " 11111111 Refused"), "a0");
        EXPECT_EQ(NextEvent(watcher, s), "268 0");
        EXPECT_EQ(NextEvent(watcher, s), "270 0");
        EXPECT_EQ(a.Ask("label " + s), std::string("0 ") + kLabelPad);
        EXPECT_EQ(a.Ask("inittoken " + s + " 87654321 Initialised"), "0");
        EXPECT_EQ(NextEvent(watcher, s), "268 0");
        EXPECT_EQ(NextEvent(watcher, s), "269 0");
        EXPECT_EQ(a.Ask("label " + s), "0 Initialised");
        const std::string seen = watcher.Ask("token " + s);
        EXPECT_EQ(seen.substr(0, 2), "0 ");
        EXPECT_NE(seen.find("|Initialised "), std::string::npos) << "a running process: " << seen;
        AuxProcess b;
        EXPECT_EQ(b.Ask("init"), "0");
        EXPECT_EQ(b.Ask("label " + s), "0 Initialised");
    } else {
        // The second family does not verify its SO PIN this way: refused,
        // the token as it was.
        EXPECT_EQ(a.Ask("inittoken " + s + " 87654321 Initialised"), "54");
        EXPECT_EQ(NextEvent(watcher, s), "268 0");
        EXPECT_EQ(NextEvent(watcher, s), "270 0");
        EXPECT_EQ(a.Ask("label " + s), std::string("0 ") + kLabelPad);
    }
}

// A session of this process on the slot keeps the token from being
// initialised; sessions of other processes are not this process's to count.
TEST_P(AuxFamily, InitTokenRefusedWhileThisProcessHasASession)
{
    AuxProcess a;
    const std::string s = Start(a, GetParam());
    ASSERT_NE(s, "none");
    const std::string h = OpenSession(a, s);
    ASSERT_NE(h, "");
    EXPECT_EQ(a.Ask("inittoken " + s + " 87654321 Initialised"), "b6");
    EXPECT_EQ(a.Ask("label " + s), std::string("0 ") + kLabelPad) << "the token as it was";
    EXPECT_EQ(a.Ask("close " + h), "0");

    AuxProcess b;
    EXPECT_EQ(b.Ask("init"), "0");
    EXPECT_NE(OpenSession(b, s), "");
    // Only the first family verifies its SO PIN this way (see above).
    EXPECT_EQ(a.Ask("inittoken " + s + " 87654321 Initialised"), First() ? "0" : "54");
}

TEST_P(AuxFamily, BlankTokenErasesItAndAnnouncesIt)
{
    Worker watcher;
    AuxProcess a;
    const std::string s = Start(a, GetParam());
    ASSERT_NE(s, "none");
    StartQueue(watcher);
    EXPECT_EQ(a.Ask("blank " + s + " 87654321"), "0");
    EXPECT_EQ(NextEvent(watcher, s), "271 0");
    EXPECT_EQ(NextEvent(watcher, s), "272 0");
    // A process started now finds no application on the token.
    AuxProcess b;
    EXPECT_EQ(b.Ask("init"), "0");
    EXPECT_EQ(b.Ask("label " + s).substr(0, 3), "e1 ");
    EXPECT_EQ(b.Ask("blank 999 87654321"), "3");
}

// The tries left agree with the PIN counters of E_GetPinInfo, follow a wrong
// login, and are asked under the slot lock: another holder keeps the query out.
TEST_P(AuxFamily, PinRetryTimeOfASessionsTokenUnderTheSlotLock)
{
    AuxProcess a;
    const std::string s = Start(a, GetParam());
    ASSERT_NE(s, "none");
    const std::string h = OpenSession(a, s);
    ASSERT_NE(h, "");

    std::vector<std::string> pin = Words(a.Ask("pininfo " + s));
    ASSERT_EQ(pin.size(), 7u);
    // The simulator's tokens keep 10 tries for the SO PIN too.
    EXPECT_EQ(a.Ask("retry " + h + " 0"), "0 10") << "SO tries left";
    EXPECT_EQ(a.Ask("retry " + h + " 1"), "0 " + pin[4]) << "user tries left";

    EXPECT_EQ(a.Ask("login " + h + " 1 00000000"), "a0");
    pin = Words(a.Ask("pininfo " + s));
    ASSERT_EQ(pin.size(), 7u);
    EXPECT_EQ(pin[4], "9") << "the wrong PIN cost a try";
    EXPECT_EQ(a.Ask("retry " + h + " 1"), "0 9");
    EXPECT_EQ(a.Ask("retrynull " + h), "7");

    Worker other;
    ASSERT_EQ(other.Ask("init"), "0");
    ASSERT_EQ(other.Ask("lock " + s), "0");
    ASSERT_TRUE(a.Send("retry " + h + " 1"));
    EXPECT_EQ(a.Read(1500), "TIMEOUT") << "the query waits for the slot";
    EXPECT_EQ(other.Ask("unlock " + s), "0");
    EXPECT_EQ(a.Read(), "0 9");

    EXPECT_EQ(a.Ask("close " + h), "0");
    EXPECT_EQ(a.Ask("retry " + h + " 1"), "b3 165") << "a closed session";
    EXPECT_EQ(a.Ask("retry 12345 1"), "b3 165") << "a handle never given out";
}

INSTANTIATE_TEST_SUITE_P(Families, AuxFamily, ::testing::Values("15", "35"));

}  // namespace

namespace {

// A block that asks for another kind of store releases the slot's store and
// is refused: the token information cannot be had then. The PIN counters
// still come from the token, and the flags word holds only what the driver
// put there (PIN-state bits, none of the user PIN's with all its tries left),
// never a made-up token-information word.
TEST_P(AuxFamily, PinInfoKeepsTheCallersFlagsWhenTheTokenInformationFails)
{
    AuxProcess a;
    const std::string s = Start(a, GetParam());
    ASSERT_NE(s, "none");
    EXPECT_EQ(a.Ask("lowinitkind " + s + " 1 1 196608 Kind"), "2")
        << "CKR_HOST_MEMORY: no store left";
    std::vector<std::string> pin = Words(a.Ask("pininfo " + s));
    ASSERT_EQ(pin.size(), 7u);
    EXPECT_EQ(pin[6], "none") << "the token information is not to be had";
    EXPECT_EQ(pin[0], "0");
    EXPECT_EQ(pin[3], "10");
    EXPECT_EQ(pin[4], "10");
    const uint64_t flags = std::stoull(pin[5], nullptr, 16);
    const uint64_t pinStateBits = 0xFF0000;  // CKF_USER_PIN_* and CKF_SO_PIN_*
    const uint64_t userBits = 0x070000;      // count low, final try, locked
    EXPECT_EQ(flags & ~pinStateBits, 0u) << pin[5];
    EXPECT_EQ(flags & userBits, 0u) << pin[5];
    EXPECT_EQ(Words(a.Ask("pininfo " + s)), pin) << "the same word on every call";
}

}  // namespace

namespace {

// A block of version 1.0 has its store kind ignored: the present store is
// used. Another process that knows the token drops its view at the begin
// event and reads the new header after the end event.
TEST_F(AuxSim, LowLevelInitialisationOfAnInitialisedTokenReachesOtherProcesses)
{
    AuxProcess a;
    const std::string s = Start(a, "15");
    ASSERT_NE(s, "none");
    Worker other;
    StartQueue(other);
    ASSERT_NE(other.Ask("token " + s).find(kLabelPad), std::string::npos);

    EXPECT_EQ(a.Ask("lowinitkind " + s + " 1 0 196608 Formatted Again"), "0");
    EXPECT_EQ(NextEvent(other, s), "265 0");
    EXPECT_EQ(NextEvent(other, s), "266 0");
    EXPECT_EQ(a.Ask("label " + s), "0 Formatted Again");
    const std::string seen = other.Ask("token " + s);
    EXPECT_EQ(seen.substr(0, 2), "0 ");
    EXPECT_NE(seen.find("|Formatted Again"), std::string::npos) << seen;
    std::vector<std::string> pin = Words(a.Ask("pininfo " + s));
    ASSERT_EQ(pin.size(), 7u);
    EXPECT_EQ(pin[3], "5") << "the block's user PIN tries";
}

}  // namespace
