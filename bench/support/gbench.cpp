/*
 * Runs the registered Google Benchmark cases and collects their medians by name. runInterleaved()
 * puts its default flags ahead of the caller's, then hands the library a reporter that prints the
 * table to stderr and fills the map it returns.
 */
#include "bench/support/gbench.h"

#include <benchmark/benchmark.h>

#include <iostream>
#include <vector>

namespace {

class MedianReporter : public benchmark::ConsoleReporter
{
public:
    explicit MedianReporter(std::map<std::string, BenchmarkMedian> &medians)
        : ConsoleReporter(OO_Tabular), m_medians(medians)
    {
        SetOutputStream(&std::cerr);
        SetErrorStream(&std::cerr);
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // The library also passes other aggregates, such as the mean and the standard
            // deviation; only the median is kept.
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
                continue;
            // The key is built from function name and arguments, without the aggregate's suffix:
            // "BM_Lines" with "1000" becomes "BM_Lines/1000".
            BenchmarkMedian &median = m_medians[run.run_name.function_name
                                                + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)];
            // The adjusted time is per iteration and in the case's own unit, so 1.5 in
            // milliseconds is stored as 1500000 ns.
            median.realNs = run.GetAdjustedRealTime() * multiplierToNs(run.time_unit);
            for (const auto &[name, counter] : run.counters)
                median.counters[name] = counter.value;
        }
    }

private:
    static double multiplierToNs(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        default: return 1;
        }
    }

    std::map<std::string, BenchmarkMedian> &m_medians;
};

} // namespace

std::map<std::string, BenchmarkMedian> runInterleaved(int argc, char **argv, int repetitions)
{
    std::vector<char *> arguments(argv, argv + argc);
    // These strings must outlive Initialize(), since the argument vector holds pointers into their
    // buffers.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    std::string repeat = "--benchmark_repetitions=" + std::to_string(repetitions);
    // Flags given on the command line come later and win.
    arguments.insert(arguments.begin() + 1, {interleave.data(), aggregates.data(), repeat.data()});
    int count = int(arguments.size());
    benchmark::Initialize(&count, arguments.data());

    std::map<std::string, BenchmarkMedian> medians;
    MedianReporter reporter(medians);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return medians;
}
