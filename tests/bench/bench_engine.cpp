// The engine's initialisation and token information with one simulated token:
// C_Initialize in a fresh process (start-up and the first bus scan: the
// token is found and shown present, its binding left for its first use, so
// nothing is sent to it), C_Initialize + C_Finalize in a started process, and
// C_GetTokenInfo of an unchanged token (no token command: the PIN counters
// are read again only when they may have moved) beside the PIN-information
// command it used to send every time, printed as a ratio. Run it isolated:
//   tests/isolate --keep . -- build/tests/bench/bench_engine
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "TokenBase.h"
#include "p11_env.h"
#include "p11_imp.h"
#include "ratio_reporter.h"
#include "bench_start.h"
#include "sim_harness.h"
#include "slot.h"
#include "slot_mgr.h"

namespace {

CK_SLOT_ID g_slot = 0;

CK_SLOT_ID FirstPresentSlot()
{
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    if (_C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0)
        return 0;
    return slots[0];
}

// Each iteration: a new process's first C_Initialize, timed in that process.
void FirstInitialize(benchmark::State& state)
{
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            auto start = std::chrono::steady_clock::now();
            CK_RV rv = _C_Initialize(nullptr);
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (rv != CKR_OK || FirstPresentSlot() == 0)
                seconds = -1;
            (void)!write(fds[1], &seconds, sizeof seconds);
            _exit(0);
        }
        close(fds[1]);
        double seconds = -1;
        (void)!read(fds[0], &seconds, sizeof seconds);
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        if (seconds < 0) {
            state.SkipWithError("C_Initialize failed or found no token");
            return;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(FirstInitialize)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void InitializeFinalize(benchmark::State& state)
{
    for (auto _ : state) {
        if (_C_Initialize(nullptr) != CKR_OK || _C_Finalize(nullptr) != CKR_OK) {
            state.SkipWithError("C_Initialize or C_Finalize failed");
            return;
        }
    }
}
BENCHMARK(InitializeFinalize)->Unit(benchmark::kMicrosecond);

void GetTokenInfo(benchmark::State& state)
{
    CK_TOKEN_INFO info;
    for (auto _ : state) {
        if (_C_GetTokenInfo(g_slot, &info) != CKR_OK) {
            state.SkipWithError("C_GetTokenInfo failed");
            return;
        }
    }
}
BENCHMARK(GetTokenInfo)->Unit(benchmark::kMicrosecond);

// The reference: the PIN-information command alone, on the slot's driver.
void RawPinInfoCommand(benchmark::State& state)
{
    CSlot* slot = EngineSlot(g_slot);
    AUX_PIN_INFO info;
    for (auto _ : state) {
        if (slot->Lock() != CKR_OK) {
            state.SkipWithError("lock");
            return;
        }
        CK_RV rv = slot->GetToken()->GetPinInfo(&info);
        slot->Unlock();
        if (rv != CKR_OK) {
            state.SkipWithError("GetPinInfo failed");
            return;
        }
    }
}
BENCHMARK(RawPinInfoCommand)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    devsim::Daemon sim;
    if (!bench::StartToken(sim))
        return 1;
    benchmark::Initialize(&argc, argv);
    // The cold starts run first, in child processes; then this process starts.
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter, "FirstInitialize");
    if (_C_Initialize(nullptr) != CKR_OK || (g_slot = FirstPresentSlot()) == 0 ||
        _C_Finalize(nullptr) != CKR_OK) {
        fprintf(stderr, "C_Initialize found no token\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter, "InitializeFinalize");
    if (_C_Initialize(nullptr) != CKR_OK) {
        fprintf(stderr, "C_Initialize failed\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter, "GetTokenInfo|RawPinInfoCommand");
    auto info = reporter.times.find("GetTokenInfo");
    auto raw = reporter.times.find("RawPinInfoCommand");
    if (info != reporter.times.end() && raw != reporter.times.end() && raw->second > 0)
        printf("C_GetTokenInfo / PIN-information command: %.2f\n", info->second / raw->second);
    fflush(stdout);
    benchmark::Shutdown();
    _exit(0);  // the environment's teardown is not part of the measurement
}
