#pragma once

// The defaults under which the benchmark programs compare two sides fairly:
// repetitions interleaved in random order, their aggregates (the median
// among them) reported. Flags given on the command line come after these and
// win.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace VelkorBench {

// benchmark::Initialize with the defaults in front of the command line.
inline void InitializeInterleaved(int argc, char** argv, int repetitions)
{
    static std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
    static std::string interleave = "--benchmark_enable_random_interleaving=true";
    static std::string aggregates = "--benchmark_report_aggregates_only=true";
    static std::vector<char*> args;
    args = {argv[0], reps.data(), interleave.data(), aggregates.data()};
    args.insert(args.end(), argv + 1, argv + argc);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
}

} // namespace VelkorBench
