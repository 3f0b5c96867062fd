#pragma once

// Runs this program's Google Benchmark cases as interleaved repetitions (the machine is shared
// and noisy, so cases measured side by side are compared by their medians). The usual table goes
// to stderr; stdout is kept for the figure lines.

#include <map>
#include <string>

struct BenchmarkMedian
{
    double realNs = 0;                      // per iteration
    std::map<std::string, double> counters; // the medians of the case's user counters
};

// name is the case's name as registered, e.g. "BM_Floor" or "BM_Lines/1000".
std::map<std::string, BenchmarkMedian> runInterleaved(int argc, char **argv, int repetitions);
