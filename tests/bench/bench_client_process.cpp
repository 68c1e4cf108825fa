// A whole short client process, started afresh each time: it loads the
// module, initialises it, lists the slots with a token, reads the token's
// information, finalises and exits (tests/bench/p11_client); with eleven
// tokens, once reading the first token only and once every token. Our library, on
// one simulated token, against SoftHSMv2 with one initialised token of its
// own (its own SOFTHSM2_CONF and token directory under a temporary
// directory). The two run in turns within each iteration, the one going
// first alternating, so that a change of the machine's load hits both alike;
// each process is timed from its start to its end, and the program ends with
// the medians of all the processes' times on each side and their ratio (ours /
// SoftHSMv2's): a process that the machine held up now and then moves a
// median less than a mean, on either side. Run it isolated (the token
// simulator needs a private /tmp):
//   tests/isolate --keep . -- build/tests/bench/bench_client_process
// The eleven tokens mix both families: six of the first (device type 15)
// and five of the second (35, with a display). Only ten slots have a share
// of the shared memory, so one of them has no store: its information
// answers CKR_TOKEN_NOT_RECOGNIZED after its binding, and the client counts
// that as read. SoftHSMv2's side has eleven tokens of its own, and no device
// to talk to. The processor time of each side's processes is given
// too (medians): a client's whole time (user and system), within it the time
// of the simulated bus (the stand-in libusb's calls: its socket requests and
// the work around them, where a real libusb makes a system call), the rest,
// which is the client's own, and the simulator's (tokensimd's) time
// per client process. What a token's first use sends, and how much of it is
// the simulator's (each bulk transfer a round trip to tokensimd, whose time
// depends on how idle the other CPUs are): docs/architecture.md, "What a
// token's first use costs".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_start.h"
#include "sim_harness.h"
#include "softhsm_reference.h"

extern char** environ;

namespace {

std::string g_client;
std::string g_ours;

typedef std::chrono::steady_clock Clock;

// Runs the client against a module with its output discarded; false when it
// did not end with status 0. *seconds gets the process's whole time, *cpuMs
// (when given) its processor time.
bool g_everyToken = false;

bool RunClient(const std::string& module, double* seconds, double* cpuMs = nullptr)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = {const_cast<char*>(g_client.c_str()),
                               const_cast<char*>(module.c_str()), nullptr, nullptr};
    if (g_everyToken)
        argv[2] = const_cast<char*>("-a");
    const Clock::time_point t0 = Clock::now();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    int status = -1;
    struct rusage usage = {};
    if (rc == 0)
        wait4(pid, &status, 0, &usage);
    *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (cpuMs)
        *cpuMs = 1000.0 * (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every process's time, by benchmark and side; and the processor times:
// each process's whole, the share of its requests to the simulated bus (ours
// only), and the simulator's per process of ours (the whole run's over the
// run's processes).
struct Times {
    std::vector<double> ours, theirs;
    std::vector<double> oursCpu, oursBus, theirsCpu;
    double simMs = 0;
    size_t simProcesses = 0;
};
std::map<std::string, Times> g_times;

// The file the stand-in libusb adds each process's bus time to.
std::string g_busCpuFile;
pid_t g_simPid = -1;

// The simulator's processor time so far, in milliseconds (all its threads).
double SimulatorCpuMs()
{
    std::ifstream stat("/proc/" + std::to_string(g_simPid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stod(field);
    return 1000.0 * ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The bus time the last client process reported, in milliseconds (0 when
// none), the file emptied for the next one.
double TakeBusMs()
{
    std::ifstream in(g_busCpuFile);
    double total = 0, ns = 0;
    while (in >> ns)
        total += ns;
    in.close();
    std::ofstream(g_busCpuFile, std::ios::trunc);
    return total / 1e6;
}

void ClientProcess(benchmark::State& st, const char* name)
{
    Times& all = g_times[name];
    TakeBusMs();  // what earlier processes left
    double tOurs = 0, tTheirs = 0, t = 0;
    bool oursFirst = true, ok = true;
    for (auto _ : st) {
        double timed = 0;
        for (int side = 0; ok && side < 2; ++side) {
            const bool runOurs = (side == 0) == oursFirst;
            double cpu = 0;
            const double simBefore = runOurs ? SimulatorCpuMs() : 0;
            ok = RunClient(runOurs ? g_ours : softhsm_ref::kModule, &t, &cpu);
            (runOurs ? tOurs : tTheirs) += t;
            (runOurs ? all.ours : all.theirs).push_back(1000 * t);
            (runOurs ? all.oursCpu : all.theirsCpu).push_back(cpu);
            if (runOurs) {
                all.oursBus.push_back(TakeBusMs());
                all.simMs += SimulatorCpuMs() - simBefore;
                ++all.simProcesses;
            }
            timed += t;
        }
        st.SetIterationTime(timed);
        if (!ok) {
            st.SkipWithError("a client process failed");
            return;
        }
        oursFirst = !oursFirst;
    }
    const double runs = static_cast<double>(st.iterations());
    st.counters["ours_ms"] = 1000 * tOurs / runs;
    st.counters["softhsm_ms"] = 1000 * tTheirs / runs;
}
BENCHMARK_CAPTURE(ClientProcess, one, "client_process")
    ->Name("client_process")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);

// Ten more tokens on each side: the start-up finds every one of them, and the
// client's calls reach the first slot only.
devsim::Daemon* g_sim = nullptr;
bool AddTokens(int count);

// Added once for both benchmarks of eleven tokens.
bool TenMoreTokens()
{
    static const bool added = AddTokens(10);
    return added;
}

void ClientProcessManyTokens(benchmark::State& st)
{
    if (!TenMoreTokens()) {
        st.SkipWithError("the ten more tokens could not be added");
        for (auto _ : st) {
        }
        return;
    }
    ClientProcess(st, "client_process_11_tokens");
}
BENCHMARK(ClientProcessManyTokens)
    ->Name("client_process_11_tokens")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);

// The same eleven tokens, each one's information read by the client.
void ClientProcessEveryToken(benchmark::State& st)
{
    if (!TenMoreTokens()) {
        st.SkipWithError("the ten more tokens could not be added");
        for (auto _ : st) {
        }
        return;
    }
    g_everyToken = true;
    ClientProcess(st, "client_process_11_tokens_all_read");
    g_everyToken = false;
}
BENCHMARK(ClientProcessEveryToken)
    ->Name("client_process_11_tokens_all_read")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);

// The console table as usual (each repetition's means), then the medians of
// every process's time and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // In colour only on a terminal, so that a saved run reads as text.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void PrintRatio()
    {
        printf("\n");
        for (const auto& entry : g_times) {
            if (entry.second.ours.empty() || entry.second.theirs.empty())
                continue;
            const double ours = Median(entry.second.ours), theirs = Median(entry.second.theirs);
            // Eleven tokens may cost more than one, not eleven times as much.
            const char* goal = entry.first == "client_process_11_tokens" ? "2" : "1.5";
            printf(
                "%s: ours %.2f ms, SoftHSMv2 %.2f ms (medians of %zu processes each), ratio %.2f "
                "(our time / SoftHSMv2's; goal at most %s)\n",
                entry.first.c_str(), ours, theirs, entry.second.ours.size(), ours / theirs, goal);
        }
        printf("\nprocessor time per client process, ms (medians; the simulator's a mean)\n");
        printf("%-36s %8s %8s %8s %10s %10s %7s\n", "benchmark", "ours", "bus", "own",
               "SoftHSMv2", "tokensimd", "ratio");
        std::vector<std::pair<std::string, double>> ownRatios;
        for (const auto& entry : g_times) {
            const Times& t = entry.second;
            if (t.oursCpu.empty() || t.theirsCpu.empty())
                continue;
            std::vector<double> own;
            for (size_t i = 0; i < t.oursCpu.size() && i < t.oursBus.size(); ++i)
                own.push_back(t.oursCpu[i] - t.oursBus[i]);
            const double theirs = Median(t.theirsCpu);
            printf("%-36s %8.2f %8.2f %8.2f %10.2f %10.2f %7.2f\n", entry.first.c_str(),
                   Median(t.oursCpu), Median(t.oursBus), Median(own), theirs,
                   t.simProcesses ? t.simMs / static_cast<double>(t.simProcesses) : 0.0,
                   Median(own) / theirs);
            ownRatios.push_back({entry.first, Median(own) / theirs});
        }
        printf("(ours: the client process's whole processor time; bus: its calls of the "
               "stand-in libusb;\n own: ours less bus; tokensimd: the simulator's per client "
               "process; ratio: own / SoftHSMv2's\n whole process, goal at most 1.0)\n");
        for (const auto& r : ownRatios)
            bench::PrintGoal((r.first + ": own processor time / SoftHSMv2's").c_str(), r.second,
                             1.0);
    }

private:
    static double Median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

bool AddTokens(int count)
{
    for (int i = 0; i < count; ++i)
        if (g_sim->Plug(i % 2 ? "35" : "15").empty() || !softhsm_ref::InitToken("123456"))
            return false;
    // Each client must see them all: the first one waits for the last binding.
    double t = 0;
    return RunClient(g_ours, &t);
}

}  // namespace

int main(int argc, char** argv)
{
    g_client = devsim::BuildDir() + "/tests/bench/p11_client";
    g_ours = devsim::BuildDir() + "/lib/libZRBankQN.so";
    devsim::Daemon sim;
    g_sim = &sim;
    g_simPid = sim.Pid();
    // Only the stand-in libusb reads it: SoftHSMv2's side has no bus.
    g_busCpuFile = "/tmp/bench-client-bus-cpu";
    setenv("USBSIM_BUS_CPU", g_busCpuFile.c_str(), 1);
    if (!bench::StartToken(sim))
        return 1;
    const std::string dir = bench::StartReference("123456");
    if (dir.empty())
        return 1;
    double t = 0;
    if (!RunClient(g_ours, &t) || !RunClient(softhsm_ref::kModule, &t)) {
        fprintf(stderr, "a first client process failed (run %s MODULE by hand to see why)\n",
                g_client.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    fflush(stdout);
    benchmark::Shutdown();
    devsim::Run({"/bin/rm", "-rf", dir});
    return 0;
}
