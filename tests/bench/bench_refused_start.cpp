// A burst of processes onto a full registry: 1,000 processes, forked at once,
// each load the built library and call C_Initialize while the user's registry
// holds 500 live processes; every one is refused (CKR_FUNCTION_FAILED). Each
// process's time from its fork to the answer is kept; the benchmark gives
// their median and longest, and how many were told within 1 s (the goal:
// all, in every burst). The same for 1,500 processes that start together
// onto an empty registry: the 500 that get a place start and hold on, the
// others' times are kept. SoftHSMv2 has no such limit: the same burst of its
// C_Initialize (and C_Finalize) on its own token directory, beside it in the
// same run, is the price of a process's start there. Run it isolated (the
// token simulator and the registry need a private /tmp and IPC namespace):
//   tests/isolate --keep . -- build/tests/bench/bench_refused_start
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_start.h"
#include "ipc_util.h"
#include "process_notify.h"
#include "product_profile.h"
#include "share_memory.h"
#include "sim_harness.h"
#include "softhsm_reference.h"

namespace {

const int kBurst = 1000;
const long long kToldWithinNs = 1000000000LL;

std::string g_ours;

typedef std::chrono::steady_clock Clock;

long long NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The module loaded and its function list; NULL when it cannot be had.
CK_FUNCTION_LIST* LoadModule(const std::string& module)
{
    void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    typedef CK_RV (*GetList)(CK_FUNCTION_LIST**);
    GetList getList = lib ? reinterpret_cast<GetList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST* p11 = nullptr;
    return getList && getList(&p11) == CKR_OK ? p11 : nullptr;
}

// A process that loads the module and calls C_Initialize: its result, and
// C_Finalize after an accepted start.
CK_RV StartOnce(const std::string& module)
{
    CK_FUNCTION_LIST* p11 = LoadModule(module);
    if (!p11)
        return CKR_GENERAL_ERROR;
    const CK_RV rv = p11->C_Initialize(nullptr);
    if (rv == CKR_OK)
        p11->C_Finalize(nullptr);
    return rv;
}

struct Burst {
    std::vector<long long> ns;  // each process's time from its fork to its answer
    int expected = 0;           // processes that got the expected answer
};

// Each burst's figures, per side (0 ours, 1 SoftHSMv2), for the summary.
struct BurstFigures {
    long long within = 0, count = 0;
    double medianMs = 0, longestMs = 0;
};
std::vector<BurstFigures> g_figures[2];

// kBurst processes forked at once; each writes its time into a shared page.
Burst RunBurst(const std::string& module, CK_RV expected)
{
    Burst b;
    struct Slot {
        std::atomic<long long> ns;
        std::atomic<int> ok;
    };
    Slot* shared = static_cast<Slot*>(mmap(nullptr, sizeof(Slot) * kBurst, PROT_READ | PROT_WRITE,
                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED)
        return b;
    std::vector<pid_t> pids;
    for (int i = 0; i < kBurst; ++i) {
        const long long forkedAt = NowNs();
        const pid_t pid = fork();
        if (pid == 0) {
            const CK_RV rv = StartOnce(module);
            shared[i].ns = NowNs() - forkedAt;
            shared[i].ok = rv == expected ? 1 : 0;
            _exit(0);
        }
        if (pid > 0)
            pids.push_back(pid);
    }
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
    for (size_t i = 0; i < pids.size(); ++i) {
        b.ns.push_back(shared[i].ns);
        b.expected += shared[i].ok;
    }
    munmap(shared, sizeof(Slot) * kBurst);
    std::sort(b.ns.begin(), b.ns.end());
    return b;
}

// kStartTogether processes forked at once onto an empty registry, as many
// as the library takes started and holding on until every process has its
// answer: the times of those refused (CKR_FUNCTION_FAILED).
const int kStartTogether = 1500;
Burst RunStartTogether(const std::string& module)
{
    Burst b;
    struct Slot {
        std::atomic<long long> ns;
        std::atomic<int> refused;
    };
    const size_t bytes = sizeof(Slot) * kStartTogether + sizeof(std::atomic<int>);
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return b;
    Slot* shared = static_cast<Slot*>(map);
    std::atomic<int>* answered = reinterpret_cast<std::atomic<int>*>(shared + kStartTogether);
    int hold[2];
    if (pipe(hold) != 0)
        return b;
    std::vector<pid_t> pids;
    for (int i = 0; i < kStartTogether; ++i) {
        const long long forkedAt = NowNs();
        const pid_t pid = fork();
        if (pid == 0) {
            close(hold[1]);
            CK_FUNCTION_LIST* p11 = LoadModule(module);
            const CK_RV rv = p11 ? p11->C_Initialize(nullptr) : CKR_GENERAL_ERROR;
            shared[i].ns = NowNs() - forkedAt;
            shared[i].refused = rv == CKR_FUNCTION_FAILED ? 1 : 0;
            ++*answered;
            if (rv == CKR_OK) {
                char c;
                (void)!read(hold[0], &c, 1);  // until every process has its answer
                p11->C_Finalize(nullptr);
            }
            _exit(0);
        }
        if (pid > 0)
            pids.push_back(pid);
    }
    close(hold[0]);
    for (int i = 0; i < 120000 && answered->load() < static_cast<int>(pids.size()); ++i)
        usleep(1000);
    close(hold[1]);
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
    for (size_t i = 0; i < pids.size(); ++i)
        if (shared[i].refused) {
            b.ns.push_back(shared[i].ns);
            ++b.expected;
        }
    munmap(map, bytes);
    std::sort(b.ns.begin(), b.ns.end());
    return b;
}

void Report(benchmark::State& st, const Burst& b, int side)
{
    if (b.ns.empty()) {
        st.SkipWithError("no process ran");
        return;
    }
    BurstFigures f;
    const long long median = b.ns[b.ns.size() / 2];
    f.medianMs = static_cast<double>(median) / 1e6;
    f.longestMs = static_cast<double>(b.ns.back()) / 1e6;
    f.within =
        std::count_if(b.ns.begin(), b.ns.end(), [](long long ns) { return ns <= kToldWithinNs; });
    f.count = static_cast<long long>(b.ns.size());
    g_figures[side].push_back(f);
    st.SetIterationTime(static_cast<double>(median) / 1e9);
    st.counters["median_ms"] = f.medianMs;
    st.counters["longest_ms"] = f.longestMs;
    st.counters["within_1s"] = static_cast<double>(f.within);
    st.counters["expected_answers"] = b.expected;
}

// Each burst of both sides, then the goal on ours: every refused process of
// every burst told within 1 s.
void PrintSummary()
{
    if (g_figures[0].empty())
        return;
    printf(
        "\nbursts: how many processes were answered within 1 s of how many, the median and the "
        "longest time from fork to answer\n%-22s %16s %10s %11s\n",
        "burst", "within 1 s", "median ms", "longest ms");
    const char* names[2] = {"ours (refused)", "SoftHSMv2 (started)"};
    long long late = 0;
    for (int side = 0; side < 2; ++side)
        for (const BurstFigures& f : g_figures[side]) {
            printf("%-22s %7lld of %5lld %10.1f %11.1f\n", names[side], f.within, f.count,
                   f.medianMs, f.longestMs);
            if (side == 0)
                late = std::max(late, f.count - f.within);
        }
    printf("(goal: every refused process of ours told within 1 s)\n");
    bench::PrintGoal("our refused processes told later than 1 s, the most of one burst",
                     static_cast<double>(late), 0);
}

// Ours: every process of the burst refused, the registry full of one live
// process of the library (the parent's child that holds it).
void BM_RefusedBurstOurs(benchmark::State& st)
{
    int fds[2];
    if (pipe(fds) != 0) {
        st.SkipWithError("no pipe");
        return;
    }
    const pid_t holder = fork();
    if (holder == 0) {
        close(fds[1]);
        CK_FUNCTION_LIST* p11 = LoadModule(g_ours);
        if (p11 && p11->C_Initialize(nullptr) == CKR_OK) {
            char c;
            (void)!read(fds[0], &c, 1);  // until the parent closes its end
            p11->C_Finalize(nullptr);
        }
        _exit(0);
    }
    close(fds[0]);
    CShareMem page;
    const std::string name = IpcObjectName("_process_notify") + "_shm";
    bool opened = false;
    for (int i = 0; i < 3000 && !(opened = page.Open(name.c_str()) == 0); ++i)
        usleep(10000);
    if (opened) {
        // Filled with the holder, as 500 applications would fill it.
        unsigned char* p = static_cast<unsigned char*>(page.GetAddress());
        for (uint32_t i = 0; i < CProcessNotify::kMaxProcesses; ++i)
            PutUnalignedUInt32(p + CProcessNotify::kCountOffset + 4 + 4 * i,
                               static_cast<uint32_t>(holder));
        PutUnalignedUInt32(p + CProcessNotify::kCountOffset, CProcessNotify::kMaxProcesses);
    }
    for (auto _ : st) {
        if (!opened) {
            st.SkipWithError("the holder did not start the library");
            break;
        }
        Report(st, RunBurst(g_ours, CKR_FUNCTION_FAILED), 0);
    }
    if (opened)
        PutUnalignedUInt32(
            static_cast<unsigned char*>(page.GetAddress()) + CProcessNotify::kCountOffset, 1);
    close(fds[1]);
    waitpid(holder, nullptr, 0);
}

// Ours: 1,500 processes start together onto an empty registry; those
// beyond its 500 places are refused, each told within 1 s whatever the
// others are doing (the goal, as for a full registry).
void BM_StartTogetherOurs(benchmark::State& st)
{
    for (auto _ : st)
        Report(st, RunStartTogether(g_ours), 0);
}

// SoftHSMv2: the same burst, each process started (it refuses none).
void BM_RefusedBurstSoftHsm(benchmark::State& st)
{
    for (auto _ : st)
        Report(st, RunBurst(softhsm_ref::kModule, CKR_OK), 1);
}

BENCHMARK(BM_RefusedBurstOurs)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartTogetherOurs)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefusedBurstSoftHsm)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    g_ours = devsim::BuildDir() + "/lib/libZRBankQN.so";
    devsim::Daemon sim;
    if (!bench::StartToken(sim))
        return 1;
    const std::string dir = bench::StartReference("123456");
    if (dir.empty())
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    PrintSummary();
    fflush(stdout);
    benchmark::Shutdown();
    devsim::Run({"/bin/rm", "-rf", dir});
    return 0;
}
