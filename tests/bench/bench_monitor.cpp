// Idle cost of the hot-plug monitor: the processor time a process spends per
// second of wall time while its monitor scans a quiet bus (one token plugged,
// nothing changing), or waits for another process's scan. Run it isolated:
//   tests/isolate --keep . -- build/tests/bench/bench_monitor
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "device_doubles.h"
#include "monitor_linux.h"
#include "process_mutex.h"
#include "product_profile.h"
#include "sim_harness.h"

namespace {

double ProcessCpuSeconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string IpcName(const char* suffix) { return IpcObjectName(suffix); }

// Waits as the engine's initialisation does for the first full scan.
void PassBarrier()
{
    CProcessMutex barrier;
    std::string name = IpcName("hv_monitor_run_complete_mtx");
    for (int i = 0; i < 5000 && barrier.Open(name.c_str()) == 2; ++i)
        usleep(1000);
    barrier.Lock();
    barrier.Unlock();
}

// Each iteration: one second of wall time; the counter is the share of one
// processor the whole process used meanwhile, in percent.
void MeasureIdle(benchmark::State& state)
{
    double cpuTotal = 0;
    double wallTotal = 0;
    for (auto _ : state) {
        double cpu0 = ProcessCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = ProcessCpuSeconds() - cpu0;
        state.SetIterationTime(wall);
        cpuTotal += cpu;
        wallTotal += wall;
    }
    state.counters["cpu_percent"] = 100.0 * cpuTotal / wallTotal;
}

void BM_IdleScanner(benchmark::State& state)
{
    devsim::Daemon sim;
    std::string id = sim.Plug();
    if (!devsim::kOnStandIn || id.empty())
        state.SkipWithError("the token simulator is not reachable");
    CMonitor monitor;
    monitor.Init(&zr_test::RecordMonitorEvent, nullptr);
    monitor.Start();
    PassBarrier();
    if (!zr_test::WaitForMonitorEvents(1, 5000))
        state.SkipWithError("the scanner did not see the token");
    MeasureIdle(state);
    monitor.Stop();
    sim.Ctl({"unplug", id});
    zr_test::ResetDeviceDoubles();
}
BENCHMARK(BM_IdleScanner)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_IdleWaiter(benchmark::State& state)
{
    // Another process's scanner holds the start mutex.
    CProcessMutex other;
    other.OpenOrCreate(IpcName("hv_monitor_start_mtx").c_str());
    other.Lock();
    CMonitor monitor;
    monitor.Init(&zr_test::RecordMonitorEvent, nullptr);
    monitor.Start();
    MeasureIdle(state);
    monitor.Stop();
    other.Unlock();
}
BENCHMARK(BM_IdleWaiter)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// One pass's work without the pause (what the scanner would spend per pass if
// passes followed each other directly): rescan, then arrivals and removals.
void BM_ScanPass(benchmark::State& state)
{
    devsim::Daemon sim;
    std::string id = sim.Plug();
    if (!devsim::kOnStandIn || id.empty())
        state.SkipWithError("the token simulator is not reachable");
    CMonitor monitor;
    monitor.Init(&zr_test::RecordMonitorEvent, nullptr);
    for (auto _ : state) {
        usb_find_busses();
        usb_find_devices();
        ScannedDevices devices;
        for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
            for (struct usb_device* d = bus->devices; d; d = d->next)
                if (CMonitor::GetDeviceType(d) != 0)
                    devices[std::string(d->filename) + ":" + bus->dirname] =
                        CMonitor::GetDeviceType(d);
        monitor.ScanArrivals(devices);
        monitor.ScanRemovals(devices);
    }
    sim.Ctl({"unplug", id});
    zr_test::ResetDeviceDoubles();
}
BENCHMARK(BM_ScanPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
