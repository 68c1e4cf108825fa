// Unloading the module: a child process loads it with dlopen, initialises
// it, lists the slots with a token, reads the first token's information and
// finalises; the time from just before its dlclose to the end of the process
// (dlclose, then exit) is what is measured, as an application that is done
// with the module pays it. Our library on one simulated token against
// SoftHSMv2 with one token of its own, in turns within each iteration; once
// alone and once beside a resident process that keeps our library loaded
// (as a desktop's key manager does), which then scans the bus. The program
// ends with the medians and their ratio (ours / SoftHSMv2's). Then forking:
// a process that has loaded and initialised the module and read the first
// token's information (so its threads run) forks, and the child exits at
// once; the time from just before fork() to the parent's waitpid() is taken,
// for our library, for SoftHSMv2, and for the same process with no module
// loaded (a bare fork), in turns, and the medians are printed with the ratio
// of each to the bare fork. Run it isolated (the token simulator needs a
// private /tmp):
//   tests/isolate --keep . -- build/tests/bench/bench_unload
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_start.h"
#include "sim_harness.h"
#include "softhsm_reference.h"

namespace {

std::string g_ours;

double NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// In a child: loads the module, initialises it and reads the first token's
// information; the module's functions, or nullptr (*lib gets the handle).
CK_FUNCTION_LIST* LoadAndRead(const std::string& module, void** lib)
{
    *lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    CK_C_GetFunctionList getList =
        *lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(*lib, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST* p11 = nullptr;
    if (!getList || getList(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK)
        return nullptr;
    CK_SLOT_ID slots[16];
    CK_ULONG count = 0;
    for (int i = 0; i < 500 && count == 0; ++i) {
        count = 16;
        if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK)
            return nullptr;
        if (count == 0)
            usleep(20000);
    }
    CK_TOKEN_INFO info;
    return count != 0 && p11->C_GetTokenInfo(slots[0], &info) == CKR_OK ? p11 : nullptr;
}

// In a child: the module's short life; sends the time just before dlclose.
int Client(const std::string& module, int out)
{
    void* lib = nullptr;
    CK_FUNCTION_LIST* p11 = LoadAndRead(module, &lib);
    if (!p11 || p11->C_Finalize(nullptr) != CKR_OK)
        return 1;
    const double t = NowMs();
    if (write(out, &t, sizeof t) != sizeof t)
        return 1;
    dlclose(lib);
    return 0;
}

// Runs body(out) in a child, which ends with exit as an application ends, or
// with _exit; true when the child sent a value and ended well.
template <typename F>
bool FromChild(F body, bool asApplication, double* value)
{
    int p[2];
    if (pipe(p) != 0)
        return false;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        const int rc = body(p[1]);
        if (asApplication)
            exit(rc);
        _exit(rc);
    }
    close(p[1]);
    const bool got = read(p[0], value, sizeof *value) == sizeof *value;
    close(p[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One child's unload time in ms, or -1.
double UnloadMs(const std::string& module)
{
    double t0 = 0;
    const bool ok = FromChild([&](int out) { return Client(module, out); }, true, &t0);
    const double t1 = NowMs();
    return ok ? t1 - t0 : -1;
}

// A process that keeps our library loaded until killed.
pid_t StartResident()
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        void* lib = dlopen(g_ours.c_str(), RTLD_NOW | RTLD_LOCAL);
        CK_C_GetFunctionList getList =
            lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
        CK_FUNCTION_LIST* p11 = nullptr;
        char ok =
            getList && getList(&p11) == CKR_OK && p11->C_Initialize(nullptr) == CKR_OK ? 'R' : 'E';
        if (write(p[1], &ok, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(p[1]);
    char c = 0;
    const bool ok = read(p[0], &c, 1) == 1 && c == 'R';
    close(p[0]);
    if (!ok) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// In a child: loads the module (none: an empty name), initialises it and
// reads the first token's information, then forks kForks times, each child
// exiting at once; sends the median time of a fork and its wait, in ms.
const int kForks = 15;

int Forker(const std::string& module, int out)
{
    void* lib = nullptr;
    if (!module.empty() && !LoadAndRead(module, &lib))
        return 1;
    std::vector<double> times;
    for (int i = 0; i < kForks; ++i) {
        const double t0 = NowMs();
        const pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            return 1;
        times.push_back(NowMs() - t0);
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    return write(out, &median, sizeof median) == sizeof median ? 0 : 1;
}

// One forking process's median fork time in ms, or -1.
double ForkMs(const std::string& module)
{
    double ms = -1;
    return FromChild([&](int out) { return Forker(module, out); }, false, &ms) ? ms : -1;
}

std::vector<double> g_fork_ms[3];  // ours, SoftHSMv2's, bare

void Fork(benchmark::State& st)
{
    const std::string modules[3] = {g_ours, softhsm_ref::kModule, ""};
    int first = 0;
    for (auto _ : st) {
        double total = 0;
        for (int k = 0; k < 3; ++k) {
            const int side = (first + k) % 3;
            const double ms = ForkMs(modules[side]);
            if (ms < 0) {
                st.SkipWithError("a forking process failed");
                return;
            }
            g_fork_ms[side].push_back(ms);
            total += ms;
        }
        first = (first + 1) % 3;
        st.SetIterationTime(total / 1000);
    }
}
BENCHMARK(Fork)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

std::map<bool, std::vector<double>> g_ours_ms, g_theirs_ms;

void Unload(benchmark::State& st, bool resident)
{
    pid_t keeper = resident ? StartResident() : 0;
    if (keeper < 0) {
        st.SkipWithError("the resident process did not start");
        return;
    }
    bool oursFirst = true;
    for (auto _ : st) {
        double ours = 0, theirs = 0;
        for (int side = 0; side < 2; ++side) {
            const bool runOurs = (side == 0) == oursFirst;
            (runOurs ? ours : theirs) = UnloadMs(runOurs ? g_ours : softhsm_ref::kModule);
        }
        oursFirst = !oursFirst;
        if (ours < 0 || theirs < 0) {
            st.SkipWithError("a client failed");
            break;
        }
        g_ours_ms[resident].push_back(ours);
        g_theirs_ms[resident].push_back(theirs);
        st.SetIterationTime((ours + theirs) / 1000);
    }
    if (keeper > 0) {
        kill(keeper, SIGKILL);
        waitpid(keeper, nullptr, 0);
    }
}
BENCHMARK_CAPTURE(Unload, alone, false)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Unload, beside_resident, true)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    devsim::Daemon sim;
    if (!bench::StartToken(sim))
        return 1;
    const std::string dir = bench::StartReference("123456");
    if (dir.empty())
        return 1;
    g_ours = devsim::BuildDir() + "/lib/libZRBankQN.so";
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printf("\nunload (dlclose and exit after C_Finalize), median ms\n%-16s %8s %10s %7s\n", "case",
           "ours", "SoftHSMv2", "ratio");
    for (bool resident : {false, true}) {
        if (g_ours_ms[resident].empty())
            continue;
        const double ours = Median(g_ours_ms[resident]), theirs = Median(g_theirs_ms[resident]);
        printf("%-16s %8.2f %10.2f %7.2f\n", resident ? "beside resident" : "alone", ours, theirs,
               ours / theirs);
    }
    printf("(ratio: our time / SoftHSMv2's; goals: ours at most 1 ms and at most 1.5 times "
           "SoftHSMv2's)\n");
    for (bool resident : {false, true}) {
        if (g_ours_ms[resident].empty())
            continue;
        const double ours = Median(g_ours_ms[resident]), theirs = Median(g_theirs_ms[resident]);
        const std::string what = std::string("unload ") + (resident ? "beside resident" : "alone");
        bench::PrintGoal((what + ", ms").c_str(), ours, 1.0, " ms");
        bench::PrintGoal((what + ", ours / SoftHSMv2's").c_str(), ours / theirs, 1.5);
    }
    if (!g_fork_ms[2].empty()) {
        const double bare = Median(g_fork_ms[2]);
        printf("\nfork and wait for the child's exit, median ms of each process's %d forks\n"
               "%-16s %8s %7s\n",
               kForks, "process", "ms", "/ bare");
        const char* names[3] = {"ours loaded", "SoftHSMv2 loaded", "bare"};
        for (int side = 0; side < 3; ++side)
            printf("%-16s %8.2f %7.2f\n", names[side], Median(g_fork_ms[side]),
                   Median(g_fork_ms[side]) / bare);
        printf("(goal: ours within 1.2 times the bare fork)\n");
        bench::PrintGoal("fork with our library loaded / a bare fork", Median(g_fork_ms[0]) / bare, 1.2);
    }
    fflush(stdout);
    benchmark::Shutdown();
    devsim::Run({"/bin/rm", "-rf", dir});
    return 0;
}
