// The benchmarks on the FVC2002-based galleries (when the shared data folder
// holds them) and on the synthetic ones. Report figures as ratios from one
// run: the machine is shared and noisy.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "search/search.h"

namespace velquist {
namespace bench {
namespace {

std::string Data() { return fixtures::Data_Folder(VELQUIST_DEFAULT_DATA); }

const fixtures::Workload* Fvc(std::string& error) {
    static std::string failure;
    static const std::unique_ptr<fixtures::Workload> workload = [] {
        std::vector<fixtures::FvcTemplate> templates;
        auto w = std::make_unique<fixtures::Workload>();
        if (!fixtures::Load_Fvc2002(Data(), templates, failure) ||
            !fixtures::Fvc_Workload(templates, fixtures::DEFAULT_FVC_PROBE, fixtures::INDEXED_GALLERY, *w, failure))
            w.reset();
        return w;
    }();
    error = failure;
    return workload.get();
}

const fixtures::Workload* Synthetic(std::string&) {
    static const fixtures::Workload workload = fixtures::Synthetic_Workload(fixtures::INDEXED_GALLERY);
    return &workload;
}

}  // namespace

const fixtures::Workload* Use_Workload(benchmark::State& state, WorkloadSource source) {
    std::string error;
    const fixtures::Workload* w = source(error);
    if (!w) state.SkipWithError(error.c_str());
    return w;
}

bool Ran_To_The_End(benchmark::State& state, int32_t status, int32_t count) {
    if (status == STATUS_OK && count < RESULT_LIMIT) return true;
    const std::string what = "a timed call returned status " + std::to_string(status) + " with " +
                             std::to_string(count) + " matches: the scan did not run to its end";
    state.SkipWithError(what.c_str());
    return false;
}

}  // namespace bench
}  // namespace velquist

int main(int argc, char** argv) {
    using namespace velquist;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::string data = bench::Data();
    if (fixtures::Have_Fvc2002(data)) {
        bench::Register_Comparison_Benchmarks("fvc2002", bench::Fvc);
        bench::Register_Scan_Benchmarks("fvc2002", bench::Fvc);
        bench::Register_Parallel_Benchmarks("fvc2002", bench::Fvc);
        bench::Register_Kernel_Benchmarks("fvc2002", bench::Fvc);
    } else {
        std::fprintf(stderr, "FVC2002-based benchmarks skipped: no templates at %s (set VELQUIST_DATA)\n",
                     fixtures::Fvc2002_Folder(data).c_str());
    }
    bench::Register_Comparison_Benchmarks("synthetic", bench::Synthetic);
    bench::Register_Scan_Benchmarks("synthetic", bench::Synthetic);
    bench::Register_Parallel_Benchmarks("synthetic", bench::Synthetic);
    bench::Register_Kernel_Benchmarks("synthetic", bench::Synthetic);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
