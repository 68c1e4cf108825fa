// A process that loads the engine and runs its bodies on command: the engine's
// tests start several of them against one simulator, as several applications
// would, steer them line by line and kill them where a test needs a holder
// that dies. A worker's environment starts with its first command that needs
// it, never in the test program itself.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p11_env.h"
#include "p11_imp.h"
#include "product_profile.h"
#include "sim_harness.h"
#include "slot.h"
#include "slot_event.h"
#include "slot_mgr.h"

namespace enginetest {

inline std::string Hex(CK_RV rv)
{
    char text[24];
    snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(rv));
    return text;
}

inline std::string Field(const CK_UTF8CHAR* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

inline std::string Padded(const std::string& text, size_t width)
{
    return text + std::string(width - text.size(), ' ');
}

// An OEM identifier, as the simulator takes it, that differs from the
// configured one in its last byte only.
inline std::string OtherOem()
{
    const uint8_t* oem = GetProductProfile().oemId;
    char text[9];
    snprintf(text, sizeof text, "%02x%02x%02x%02x", oem[0], oem[1], oem[2], oem[3] ^ 0x01);
    return text;
}

// A test with a simulator of its own, in which it plugs tokens.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(devsim::kOnStandIn) << "the stand-in libusb-0.1 is not loaded";
        sim.reset(new devsim::Daemon());
        ASSERT_TRUE(sim->Up());
    }

    void TearDown() override { sim.reset(); }

    // Plugs a token of the family; its id (the serial number the simulator gave it).
    std::string Plug(const std::string& family, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"plug", "--family", family};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string out;
        EXPECT_EQ(sim->Ctl(args, &out), 0);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    std::unique_ptr<devsim::Daemon> sim;
};

// A worker's command "become UID RUNDIR HOME PASSWD": this worker's user and
// session from now on, before it loads the engine (RUNDIR - : no runtime
// directory), with PASSWD as the user database unless it is -. "0", or "5"
// when a step is refused.
inline std::string BecomeUser(std::istringstream& words)
{
    unsigned long uid = 0;
    std::string run, home, passwd;
    words >> uid >> run >> home >> passwd;
    if (run == "-")
        unsetenv("XDG_RUNTIME_DIR");
    else
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    bool ok = true;
    if (passwd != "-") {
        // The user's home as the user database gives it, in this worker's
        // own view of the files only.
        ok = unshare(CLONE_NEWNS) == 0 &&
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
    }
    ok = ok && setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(uid)) == 0 &&
         setuid(static_cast<uid_t>(uid)) == 0;
    return ok ? "0" : "5";
}

// Commands that a test program adds to the ones below: set before the first
// Worker starts; answers false for a command it does not know.
using WorkerCommands = bool (*)(const std::string& cmd, std::istringstream& words,
                                std::string& answer);
inline WorkerCommands& ExtraWorkerCommands()
{
    static WorkerCommands extra = nullptr;
    return extra;
}

// The commands, one line each; the answer is one line, its first word the
// CK_RV in hex.
//   init | fin                   _C_Initialize(NULL) | _C_Finalize(NULL)
//   list P                       _C_GetSlotList(P): rv, then the slot ids
//   slot ID                      _C_GetSlotInfo: rv flags description|manufacturer
//   token ID                     _C_GetTokenInfo: rv serial|label|manufacturer
//   mech ID                      _C_GetMechanismList: rv count, then _C_GetMechanismInfo
//                                of the first: rv
//   wait | poll                  _C_WaitForSlotEvent blocking | CKF_DONT_BLOCK: rv slot
//   waitargs F N R               _C_WaitForSlotEvent with flags F, a NULL slot pointer
//                                when N is 1, a non-NULL reserved pointer when R is 1
//   waiters N                    N threads block in _C_WaitForSlotEvent; "0 started"
//   joinwaiters                  their results
//   quit                         ends the process with exit(0) (exit leaves by _exit)
//   lock ID | unlock ID          CSlot::Lock | CSlot::Unlock of the slot
//   queue                        the event queue's first wait, CKF_DONT_BLOCK: rv
//   nextev                       the next whole event, blocking: rv slot code param
//   announce S C P               a one-shot SlotEventScope of slot S, code C, parameter P
//   watched S RV                 a watched SlotEventScope (268 1, then 269 2 when RV is
//                                0, else 270 3) around a result RV
//   blocked                      threads blocked in the slot manager's waits: 0 count
//   rebind S T                   slot S bound to the device the monitor's table shows
//                                in slot T, as a catch-up with the table does: rv
//   devpath S                    the device the monitor's table shows in slot S, as
//                                the scan sets it just before the slot's event: 0 path,
//                                0 - when none
class Worker {
public:
    Worker()
    {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            alarm(240);  // a worker never outlives its test for long
            Serve(toChild[0], fromChild[1]);
            _exit(0);
        }
        close(toChild[0]);
        close(fromChild[1]);
        m_out = toChild[1];
        m_in = fromChild[0];
    }

    ~Worker() { Kill(); }

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    pid_t Pid() const { return m_pid; }

    void Send(const std::string& command)
    {
        std::string line = command + "\n";
        ASSERT_EQ(write(m_out, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The next answer line; "TIMEOUT" when none came in time.
    std::string Read(int timeoutMs = 15000)
    {
        for (;;) {
            size_t eol = m_buffer.find('\n');
            if (eol != std::string::npos) {
                std::string line = m_buffer.substr(0, eol);
                m_buffer.erase(0, eol + 1);
                return line;
            }
            struct pollfd p = {m_in, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                return "TIMEOUT";
            char chunk[512];
            ssize_t n = read(m_in, chunk, sizeof chunk);
            if (n <= 0)
                return "TIMEOUT";
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    std::string Ask(const std::string& command, int timeoutMs = 15000)
    {
        Send(command);
        return Read(timeoutMs);
    }

    // The words of an answer.
    static std::vector<std::string> Words(const std::string& line)
    {
        std::istringstream in(line);
        std::vector<std::string> words;
        std::string w;
        while (in >> w)
            words.push_back(w);
        return words;
    }

    // Slot ids of a "list" answer whose result was CKR_OK.
    std::vector<CK_SLOT_ID> List(bool present)
    {
        std::vector<std::string> w = Words(Ask(present ? "list 1" : "list 0"));
        std::vector<CK_SLOT_ID> ids;
        EXPECT_FALSE(w.empty());
        if (w.empty())
            return ids;
        EXPECT_EQ(w[0], "0");
        for (size_t i = 1; i < w.size(); ++i)
            ids.push_back(std::stoul(w[i]));
        return ids;
    }

    // Asks the command until its answer satisfies the test; false when none
    // did within ms.
    bool AskUntil(const std::string& command, const std::function<bool(const std::string&)>& ok,
                  int ms = 10000)
    {
        return devsim::PollUntil([&] { return ok(Ask(command)); }, ms);
    }

    // Drains the slots reported since the start, non-blocking.
    void Drain()
    {
        for (int i = 0; i < 300 && Words(Ask("poll"))[0] == "0"; ++i) {
        }
    }

    // Waits for the worker to end by itself; its exit status, -1 when it was
    // still running at the limit (it is killed then) or ended by a signal.
    int Join(int limitMs)
    {
        for (int waited = 0; m_pid > 0 && waited <= limitMs; waited += 20) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(20000);
        }
        Kill();
        return -1;
    }

    void Kill()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_out >= 0)
            close(m_out);
        if (m_in >= 0)
            close(m_in);
        m_out = m_in = -1;
    }

private:
    static void Serve(int in, int out)
    {
        FILE* commands = fdopen(in, "r");
        char line[512];
        std::vector<std::thread> waiters;
        std::vector<CK_RV> results;
        std::mutex resultsLock;
        while (fgets(line, sizeof line, commands)) {
            std::istringstream words(line);
            std::string cmd;
            words >> cmd;
            std::string answer;
            if (cmd == "exit")
                break;
            if (cmd == "quit")
                exit(0);  // as an application ends: the environment is torn down
            if (cmd == "init") {
                answer = Hex(_C_Initialize(nullptr));
            } else if (cmd == "fin") {
                answer = Hex(_C_Finalize(nullptr));
            } else if (cmd == "list") {
                int present = 0;
                words >> present;
                CK_ULONG count = 0;
                CK_RV rv = _C_GetSlotList(present ? CK_TRUE : CK_FALSE, nullptr, &count);
                std::vector<CK_SLOT_ID> ids(count + 1);
                if (rv == CKR_OK)
                    rv = _C_GetSlotList(present ? CK_TRUE : CK_FALSE, ids.data(), &count);
                answer = Hex(rv);
                for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i)
                    answer += " " + std::to_string(ids[i]);
            } else if (cmd == "slot") {
                CK_SLOT_ID id = 0;
                words >> id;
                CK_SLOT_INFO info;
                memset(&info, 0, sizeof info);
                CK_RV rv = _C_GetSlotInfo(id, &info);
                answer = Hex(rv) + " " + Hex(info.flags) + " " +
                         Field(info.slotDescription, sizeof info.slotDescription) + "|" +
                         Field(info.manufacturerID, sizeof info.manufacturerID) + "|" +
                         std::to_string(info.hardwareVersion.major) + "." +
                         std::to_string(info.hardwareVersion.minor) + "|" +
                         std::to_string(info.firmwareVersion.major) + "." +
                         std::to_string(info.firmwareVersion.minor);
            } else if (cmd == "token") {
                CK_SLOT_ID id = 0;
                words >> id;
                CK_TOKEN_INFO info;
                memset(&info, 0, sizeof info);
                CK_RV rv = _C_GetTokenInfo(id, &info);
                answer = Hex(rv) + " " + Field(info.serialNumber, sizeof info.serialNumber) + "|" +
                         Field(info.label, sizeof info.label) + "|" +
                         Field(info.manufacturerID, sizeof info.manufacturerID);
            } else if (cmd == "mech") {
                CK_SLOT_ID id = 0;
                words >> id;
                CK_ULONG count = 0;
                CK_RV rv = _C_GetMechanismList(id, nullptr, &count);
                answer = Hex(rv) + " " + std::to_string(count);
                if (rv == CKR_OK && count > 0) {
                    std::vector<CK_MECHANISM_TYPE> list(count);
                    rv = _C_GetMechanismList(id, list.data(), &count);
                    CK_MECHANISM_INFO info;
                    if (rv == CKR_OK)
                        rv = _C_GetMechanismInfo(id, list[0], &info);
                    answer += " " + Hex(rv);
                }
            } else if (cmd == "wait" || cmd == "poll") {
                CK_SLOT_ID slot = 0;
                CK_RV rv = _C_WaitForSlotEvent(cmd == "poll" ? CKF_DONT_BLOCK : 0, &slot, nullptr);
                answer = Hex(rv) + " " + std::to_string(slot);
            } else if (cmd == "waitargs") {
                CK_FLAGS flags = 0;
                int nullSlot = 0, reserved = 0;
                words >> flags >> nullSlot >> reserved;
                CK_SLOT_ID slot = 0;
                int dummy = 0;
                answer = Hex(_C_WaitForSlotEvent(flags, nullSlot ? nullptr : &slot,
                                                 reserved ? &dummy : nullptr));
            } else if (cmd == "waiters") {
                int n = 0;
                words >> n;
                for (int i = 0; i < n; ++i) {
                    waiters.emplace_back([&results, &resultsLock] {
                        CK_SLOT_ID slot = 0;
                        CK_RV rv = _C_WaitForSlotEvent(0, &slot, nullptr);
                        std::lock_guard<std::mutex> hold(resultsLock);
                        results.push_back(rv);
                    });
                }
                answer = "0 started";
            } else if (cmd == "joinwaiters") {
                for (std::thread& t : waiters)
                    t.join();
                waiters.clear();
                answer = "0";
                for (CK_RV rv : results)
                    answer += " " + Hex(rv);
                results.clear();
            } else if (cmd == "lock" || cmd == "unlock") {
                CK_SLOT_ID id = 0;
                words >> id;
                CSlot* slot = EngineSlot(id);
                CK_RV rv = CKR_SLOT_ID_INVALID;
                if (slot)
                    rv = cmd == "lock" ? slot->Lock() : slot->Unlock();
                answer = Hex(rv);
            } else if (cmd == "queue" || cmd == "nextev") {
                CK_SLOT_ID slot = 0;
                CK_ULONG code = 0, param = 0;
                CK_RV rv = GetHVCSP11Env()->GetSlotManager()->WaitForSlotEventEx(
                    cmd == "queue" ? CKF_DONT_BLOCK : 0, &slot, &code, &param, nullptr);
                answer = Hex(rv);
                if (cmd == "nextev")
                    answer += " " + std::to_string(slot) + " " + std::to_string(code) + " " +
                              std::to_string(param);
            } else if (cmd == "announce") {
                CK_ULONG slot = 0, code = 0, param = 0;
                words >> slot >> code >> param;
                SlotEventScope once(slot, code, param, std::string(), std::string(), 0);
                answer = "0";
            } else if (cmd == "watched") {
                CK_ULONG slot = 0;
                CK_RV result = 0;
                words >> slot >> result;
                {
                    SlotEventScope scope(slot, HV_EVENT_TOKEN_INIT_BEGIN, 1, &result,
                                         HV_EVENT_TOKEN_INIT_END, 2, HV_EVENT_TOKEN_INIT_ERR, 3,
                                         std::string(), std::string(), 0);
                }
                answer = "0";
            } else if (cmd == "blocked") {
                answer = "0 " + std::to_string(GetHVCSP11Env()->GetSlotManager()->BlockedWaiters());
            } else if (cmd == "rebind") {
                CK_SLOT_ID id = 0, from = 0;
                words >> id >> from;
                CSlot* slot = EngineSlot(id);
                SlotDeviceTable table = CMonitor::CopySlotTable();
                auto it = table.find(from);
                CK_RV rv = CKR_SLOT_ID_INVALID;
                bool bound = false;
                if (slot && it != table.end())
                    rv = slot->Rebind(slot->GetName(), false, it->second.devicePath,
                                      it->second.deviceType, false, &bound);
                answer = Hex(rv);
            } else if (cmd == "devpath") {
                CK_SLOT_ID id = 0;
                words >> id;
                SlotDeviceTable table = CMonitor::CopySlotTable();
                auto it = table.find(id);
                answer = it == table.end() || it->second.devicePath.empty()
                             ? "0 -"
                             : "0 " + it->second.devicePath;
            } else if (!ExtraWorkerCommands() || !ExtraWorkerCommands()(cmd, words, answer)) {
                answer = "unknown " + cmd;
            }
            answer += "\n";
            if (write(out, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
                break;
        }
        // Threads still waiting are left behind: the process ends without them.
        _exit(0);
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    std::string m_buffer;
};

}  // namespace enginetest
