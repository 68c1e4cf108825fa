// Reporters that keep what a program needs to print ratios at its end.

// The console reporter that also keeps each benchmark's time (and its unit)
// by name, so that a program can print ratios of two runs at the end.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
            units[r.benchmark_name()] = benchmark::GetTimeUnitString(r.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, std::string> units;
};

// Two sides of one comparison timed in turns within each iteration, the side
// going first alternating, so that a change of the machine's load hits both
// alike. Each side is a callable bool(int n) that does n operations (false on
// failure); only its own time counts. Use with UseManualTime: the counters
// "ours_ns" and "ref_ns" get each side's mean time per operation within the
// run, so that every repetition of the benchmark gives one pair.
template <class Ours, class Ref>
void TimeInTurns(benchmark::State& st, int batch, Ours ours, Ref ref)
{
    typedef std::chrono::steady_clock Clock;
    double tOurs = 0, tRef = 0;
    bool oursFirst = true;
    for (auto _ : st) {
        double timed = 0;
        for (int side = 0; side < 2; ++side) {
            const bool runOurs = (side == 0) == oursFirst;
            const Clock::time_point t0 = Clock::now();
            const bool ok = runOurs ? ours(batch) : ref(batch);
            const double t = std::chrono::duration<double>(Clock::now() - t0).count();
            if (!ok) {
                st.SkipWithError(runOurs ? "our side failed" : "the reference failed");
                return;
            }
            (runOurs ? tOurs : tRef) += t;
            timed += t;
        }
        st.SetIterationTime(timed);
        oursFirst = !oursFirst;
    }
    const double ops = static_cast<double>(st.iterations()) * batch;
    st.counters["ours_ns"] = 1e9 * tOurs / ops;
    st.counters["ref_ns"] = 1e9 * tRef / ops;
}

// Keeps the "ours_ns" and "ref_ns" pair of every repetition by benchmark name
// (as TimeInTurns sets them) and gives their medians and the median of the
// repetitions' ratios: one repetition disturbed by the machine moves none.
class PairReporter : public benchmark::ConsoleReporter {
public:
    // In colour only on a terminal, so that a saved run reads as text.
    PairReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            auto ours = r.counters.find("ours_ns"), ref = r.counters.find("ref_ns");
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && ours != r.counters.end() &&
                ref != r.counters.end() && ours->second.value > 0 && ref->second.value > 0) {
                const std::string key = r.run_name.function_name +
                                        (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
                m_ours[key].push_back(ours->second.value);
                m_ref[key].push_back(ref->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    struct Pair {
        double oursNs, refNs;  // medians of the repetitions
        double refOverOurs;    // median of the repetitions' ratios (> 1: ours is faster)
        size_t repetitions;
    };
    // By the benchmark's name and its arguments ("name" or "name/4").
    bool Get(const std::string& name, Pair* out) const
    {
        auto ours = m_ours.find(name), ref = m_ref.find(name);
        if (ours == m_ours.end() || ref == m_ref.end())
            return false;
        std::vector<double> ratios;
        for (size_t i = 0; i < ours->second.size(); ++i)
            ratios.push_back(ref->second[i] / ours->second[i]);
        *out = Pair{Median(ours->second), Median(ref->second), Median(ratios), ratios.size()};
        return true;
    }
    static double Median(std::vector<double> v)
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

private:
    std::map<std::string, std::vector<double>> m_ours, m_ref;
};
