// What the benchmark files share: the workloads, built once on first use, and
// the registration of each file's benchmarks for one workload.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "tools/bench_fixtures.h"

namespace velquist {
namespace bench {

// A workload built on its first use and shared by every benchmark after it;
// null, with the reason in `error`, when it cannot be built.
using WorkloadSource = const fixtures::Workload* (*)(std::string& error);

// The workload of a benchmark, or null after failing the benchmark with the
// reason.
const fixtures::Workload* Use_Workload(benchmark::State& state, WorkloadSource source);

// Whether a timed call ran to its end: status 0 and fewer than 200 matches.
// Fails the benchmark, saying what the call returned, when it did not.
bool Ran_To_The_End(benchmark::State& state, int32_t status, int32_t count);

// Each registers its benchmarks as "WORKLOAD/what".
void Register_Comparison_Benchmarks(const std::string& workload, WorkloadSource source);
void Register_Scan_Benchmarks(const std::string& workload, WorkloadSource source);
void Register_Parallel_Benchmarks(const std::string& workload, WorkloadSource source);
void Register_Kernel_Benchmarks(const std::string& workload, WorkloadSource source);

}  // namespace bench
}  // namespace velquist
