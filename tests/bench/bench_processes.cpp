// Many processes on one token: N = 1, 2, 4 and 8 processes, each forked
// before any module is loaded, load the module themselves, initialise it, open
// a session and then repeat, for a fixed time, one round of a short lookup:
// C_FindObjectsInit, C_FindObjects for one object, C_FindObjectsFinal and
// C_GetAttributeValue of the found token object. The aggregate rate (rounds
// per second over all N processes) is taken for our library on one simulated
// token and for SoftHSMv2 with one token of its own (its own SOFTHSM2_CONF
// under a temporary directory); the two run in turns within each iteration,
// the one going first alternating. The program ends with a table of the
// median rates and their ratio (ours / SoftHSMv2's). The same with host work
// for 1 and 4 processes: each round a C_EncryptInit + C_Encrypt, AES-128-CBC
// of 1 KiB with a session key of the process's own; and for 1, 2, 4 and 8
// processes C_SignInit + C_Sign, the raw RSA-2048 signature (CKM_RSA_X_509)
// of one block with a session key pair each process generated (in a
// read/write session, the user logged in, as a generation asks). Run it
// isolated (the token simulator needs a private /tmp):
//   tests/isolate --keep . -- build/tests/bench/bench_processes
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "bench_start.h"
#include "engine_templates.h"
#include "sim_harness.h"
#include "softhsm_reference.h"

namespace {

const char kLabel[] = "bench-processes";
const unsigned char kValue[16] = {0x62, 0x65, 0x6E, 0x63, 0x68, 0x2D, 0x70, 0x72,
                                  0x6F, 0x63, 0x65, 0x73, 0x73, 0x65, 0x73, 0x21};
// How long each process of a round repeats its lookup.
const double kSeconds = 1.0;

struct Module {
    std::string path;
    std::string userPin;
};

Module g_ours;
Module g_theirs = {softhsm_ref::kModule, "123456"};

typedef std::chrono::steady_clock Clock;

// The module loaded in this (child) process, a session on its first
// initialised token; nullptr on failure.
CK_FUNCTION_LIST* LoadAndOpen(const Module& m, CK_SESSION_HANDLE* session, CK_FLAGS flags)
{
    void* lib = dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    typedef CK_RV (*GetList)(CK_FUNCTION_LIST**);
    GetList getList = lib ? reinterpret_cast<GetList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST* p11 = nullptr;
    if (!getList || getList(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK)
        return nullptr;
    // A token plugged just before may still be binding: a few tries.
    for (int attempt = 0; attempt < 250; ++attempt) {
        CK_SLOT_ID slots[16];
        CK_ULONG count = 16;
        if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK)
            return nullptr;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info;
            if (p11->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
                (info.flags & CKF_TOKEN_INITIALIZED) &&
                p11->C_OpenSession(slots[i], flags, nullptr, nullptr, session) == CKR_OK)
                return p11;
        }
        usleep(20000);
    }
    return nullptr;
}

// One round of the measured lookup; false unless it found the one object and
// read its value whole.
bool LookUp(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_LABEL, const_cast<char*>(kLabel), sizeof kLabel - 1}};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    if (p11->C_FindObjectsInit(s, find, 2) != CKR_OK)
        return false;
    CK_RV rv = p11->C_FindObjects(s, &h, 1, &n);
    if (p11->C_FindObjectsFinal(s) != CKR_OK || rv != CKR_OK || n != 1)
        return false;
    unsigned char value[sizeof kValue];
    CK_ATTRIBUTE get = {CKA_VALUE, value, sizeof value};
    return p11->C_GetAttributeValue(s, h, &get, 1) == CKR_OK && get.ulValueLen == sizeof kValue &&
           memcmp(value, kValue, sizeof kValue) == 0;
}

// One round of host work: AES-128-CBC of 1 KiB with the session key.
bool HostAes(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key)
{
    static const CK_BYTE kIn[1024] = {1, 2, 3};
    CK_BYTE out[sizeof kIn];
    CK_BYTE iv[16] = {0};
    CK_MECHANISM m = {CKM_AES_CBC, iv, sizeof iv};
    CK_ULONG len = sizeof out;
    return p11->C_EncryptInit(s, &m, key) == CKR_OK &&
           p11->C_Encrypt(s, const_cast<CK_BYTE*>(kIn), sizeof kIn, out, &len) == CKR_OK &&
           len == sizeof out;
}

// The measured work of a round.
enum class Work { lookup, hostAes, hostRsa };

// One round of host signing: the raw RSA signature of one block.
bool HostRsa(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key)
{
    static const CK_BYTE kBlock[256] = {0, 1, 2, 3};
    CK_BYTE sig[256];
    CK_MECHANISM m = {CKM_RSA_X_509, nullptr, 0};
    CK_ULONG len = sizeof sig;
    CK_RV rv = p11->C_SignInit(s, &m, key);
    if (rv == CKR_OK)
        rv = p11->C_Sign(s, const_cast<CK_BYTE*>(kBlock), sizeof kBlock, sig, &len);
    if (rv != CKR_OK)
        fprintf(stderr, "C_SignInit + C_Sign 0x%lX\n", static_cast<unsigned long>(rv));
    return rv == CKR_OK && len == sizeof sig;
}

// The private half of an RSA-2048 pair generated in the session (the user
// logged in first, as a generation asks); 0 on failure.
CK_OBJECT_HANDLE SessionRsaKey(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s, std::string pin)
{
    const CK_RV login =
        p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size());
    if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) {
        fprintf(stderr, "C_Login 0x%lX\n", static_cast<unsigned long>(login));
        return 0;
    }
    CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
    const CK_RV rv = enginetest::GenerateSessionRsa(p11->C_GenerateKeyPair, s, 2048, &hPub, &hPrv);
    if (rv != CKR_OK)
        fprintf(stderr, "C_GenerateKeyPair 0x%lX\n", static_cast<unsigned long>(rv));
    return rv == CKR_OK ? hPrv : 0;
}

// A session AES key of the session; 0 on failure.
CK_OBJECT_HANDLE SessionAesKey(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s)
{
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &no, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_ENCRYPT, &yes, 1},
                        {CKA_VALUE, const_cast<unsigned char*>(kValue), sizeof kValue}};
    CK_OBJECT_HANDLE h = 0;
    return p11->C_CreateObject(s, t, sizeof t / sizeof t[0], &h) == CKR_OK ? h : 0;
}

// In a child: the token object the rounds look up, made once per module (a
// public data object, so that the measured sessions need no login).
int MakeObject(const Module& m)
{
    CK_SESSION_HANDLE s = 0;
    CK_FUNCTION_LIST* p11 = LoadAndOpen(m, &s, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    if (!p11)
        return 1;
    if (LookUp(p11, s))
        return p11->C_Finalize(nullptr) == CKR_OK ? 0 : 1;
    std::string pin = m.userPin;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_LABEL, const_cast<char*>(kLabel), sizeof kLabel - 1},
                        {CKA_VALUE, const_cast<unsigned char*>(kValue), sizeof kValue}};
    CK_OBJECT_HANDLE h = 0;
    if (p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size()) != CKR_OK ||
        p11->C_CreateObject(s, t, sizeof t / sizeof t[0], &h) != CKR_OK)
        return 1;
    p11->C_Logout(s);
    return LookUp(p11, s) && p11->C_Finalize(nullptr) == CKR_OK ? 0 : 1;
}

// In a child: set up, report ready, wait for the start (the parent closes
// the start pipe), repeat the lookup for kSeconds, send the round count.
int Worker(const Module& m, Work work, int readyFd, int startFd, int resultFd)
{
    CK_SESSION_HANDLE s = 0;
    // A key pair is generated in a read/write session, even of the session.
    CK_FUNCTION_LIST* p11 = LoadAndOpen(
        m, &s, CKF_SERIAL_SESSION | (work == Work::hostRsa ? CKF_RW_SESSION : 0));
    const CK_OBJECT_HANDLE key = !p11                     ? 0
                                 : work == Work::hostAes ? SessionAesKey(p11, s)
                                 : work == Work::hostRsa ? SessionRsaKey(p11, s, m.userPin)
                                                         : 0;
    auto round = [&] {
        return work == Work::hostAes   ? HostAes(p11, s, key)
               : work == Work::hostRsa ? HostRsa(p11, s, key)
                                       : LookUp(p11, s);
    };
    char ok = p11 && round() ? 'R' : 'E';
    if (write(readyFd, &ok, 1) != 1 || ok != 'R')
        return 1;
    char c;
    while (read(startFd, &c, 1) > 0) {
    }
    uint64_t rounds = 0;
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(kSeconds));
    bool good = true;
    while (good && Clock::now() < end) {
        good = round();
        rounds += good;
    }
    if (!good)
        rounds = 0;
    if (write(resultFd, &rounds, sizeof rounds) != sizeof rounds)
        return 1;
    p11->C_CloseSession(s);
    p11->C_Finalize(nullptr);
    return good ? 0 : 1;
}

// In a child, the module's work ends with _exit: the parent's objects (the
// simulator daemon among them) are not the child's to tear down.
template <typename F>
pid_t Spawn(F body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

bool WaitAll(const std::vector<pid_t>& pids)
{
    bool ok = true;
    for (pid_t p : pids) {
        int status = -1;
        ok = waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    return ok;
}

// N processes on one module; the aggregate rounds per second, or -1.
double Round(const Module& m, int n, Work work)
{
    int ready[2], start[2], result[2];
    if (pipe(ready) != 0 || pipe(start) != 0 || pipe(result) != 0)
        return -1;
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i)
        pids.push_back(Spawn([&] {
            close(ready[0]);
            close(start[1]);
            close(result[0]);
            return Worker(m, work, ready[1], start[0], result[1]);
        }));
    close(ready[1]);
    close(start[0]);
    close(result[1]);
    bool ok = true;
    for (int i = 0; i < n; ++i) {
        char c = 0;
        ok = read(ready[0], &c, 1) == 1 && c == 'R' && ok;
    }
    close(start[1]);  // all start at once
    uint64_t total = 0;
    for (int i = 0; ok && i < n; ++i) {
        uint64_t rounds = 0;
        ok = read(result[0], &rounds, sizeof rounds) == sizeof rounds && rounds != 0;
        total += rounds;
    }
    close(ready[0]);
    close(result[0]);
    if (!ok)
        for (pid_t p : pids)
            kill(p, SIGKILL);
    ok = WaitAll(pids) && ok;
    return ok ? static_cast<double>(total) / kSeconds : -1;
}

void Processes(benchmark::State& st, Work work)
{
    static bool oursFirst = true;
    const int n = static_cast<int>(st.range(0));
    double ours = 0, theirs = 0;
    for (auto _ : st) {
        for (int side = 0; side < 2; ++side) {
            const bool runOurs = (side == 0) == oursFirst;
            (runOurs ? ours : theirs) = Round(runOurs ? g_ours : g_theirs, n, work);
        }
        oursFirst = !oursFirst;
        st.SetIterationTime(2 * kSeconds);
        if (ours < 0 || theirs < 0) {
            st.SkipWithError("a process failed its lookups");
            return;
        }
    }
    st.counters["ours_per_s"] = ours;
    st.counters["softhsm_per_s"] = theirs;
}

// Each case: one round an iteration, five repetitions, in seconds.
void Rounds(benchmark::internal::Benchmark* b)
{
    b->ArgName("processes")
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(5)
        ->Unit(benchmark::kSecond);
}
// 1, 2, 4 and 8 processes.
void UpToEight(benchmark::internal::Benchmark* b)
{
    Rounds(b);
    for (int n = 1; n <= 8; n *= 2)
        b->Arg(n);
}
BENCHMARK_CAPTURE(Processes, lookup, Work::lookup)->Apply(UpToEight);
BENCHMARK_CAPTURE(Processes, host_aes, Work::hostAes)->Apply(Rounds)->Arg(1)->Arg(4);
BENCHMARK_CAPTURE(Processes, host_rsa, Work::hostRsa)->Apply(UpToEight);

// Keeps each repetition's two rates by process count; prints the medians.
class ProcessesReporter : public RatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            auto ours = r.counters.find("ours_per_s"), theirs = r.counters.find("softhsm_per_s");
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && ours != r.counters.end() &&
                theirs != r.counters.end()) {
                // The argument reads "processes:N".
                const std::string& a = r.run_name.args;
                const long n = std::stol(a.substr(a.find(':') + 1));
                const std::string& f = r.run_name.function_name;
                const Work w = f.find("host_aes") != std::string::npos   ? Work::hostAes
                               : f.find("host_rsa") != std::string::npos ? Work::hostRsa
                                                                         : Work::lookup;
                const Key k(w, n);
                m_ours[k].push_back(ours->second.value);
                m_theirs[k].push_back(theirs->second.value);
            }
        }
        RatioReporter::ReportRuns(runs);
    }

    void PrintTable()
    {
        if (m_ours.empty())
            return;
        for (Work w : {Work::lookup, Work::hostAes, Work::hostRsa}) {
            if (std::none_of(m_ours.begin(), m_ours.end(),
                             [w](const auto& e) { return e.first.first == w; }))
                continue;
            printf(w == Work::hostAes ? "\nC_EncryptInit + C_Encrypt AES-128-CBC 1 KiB with a "
                                        "session key, aggregate rounds/s over all processes "
                                        "(medians)\n"
                   : w == Work::hostRsa
                       ? "\nC_SignInit + C_Sign RSA_X_509 2048 with a session key, aggregate "
                         "rounds/s over all processes (medians)\n"
                       : "\nfind one object + C_GetAttributeValue, aggregate rounds/s over all "
                         "processes (medians)\n");
            printf("%9s %12s %12s %7s\n", "processes", "ours", "SoftHSMv2", "ratio");
            for (const auto& e : m_ours) {
                if (e.first.first != w)
                    continue;
                const double ours = Median(e.second), theirs = Median(m_theirs[e.first]);
                printf("%9ld %12.0f %12.0f %7.2f\n", e.first.second, ours, theirs, ours / theirs);
            }
        }
        printf("(ratio: our rate / SoftHSMv2's)\n");
    }

private:
    static double Median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    // (work, process count)
    typedef std::pair<Work, long> Key;
    std::map<Key, std::vector<double>> m_ours, m_theirs;
};

}  // namespace

int main(int argc, char** argv)
{
    g_ours = {devsim::BuildDir() + "/lib/libZRBankQN.so", "12345678"};
    devsim::Daemon sim;
    if (!bench::StartToken(sim))
        return 1;
    const std::string dir = bench::StartReference(g_theirs.userPin.c_str());
    if (dir.empty())
        return 1;
    for (const Module* m : {&g_ours, &g_theirs})
        if (!WaitAll({Spawn([m] { return MakeObject(*m); })})) {
            fprintf(stderr, "no token object could be made with %s\n", m->path.c_str());
            return 1;
        }
    benchmark::Initialize(&argc, argv);
    ProcessesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintTable();
    fflush(stdout);
    benchmark::Shutdown();
    devsim::Run({"/bin/rm", "-rf", dir});
    return 0;
}
