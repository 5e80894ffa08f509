// The benchmarks on the FVC2002 galleries, distinct and repeated (when the
// shared data folder holds the templates), and on the synthetic ones.
// Report figures as ratios from one run: the machine is shared and noisy.
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench.h"
#include "search/search.h"

namespace velquist {
namespace bench {
namespace {

// The environment setting wins over the built-in default, so the existence check in main and the
// later load look in the same folder.
std::string Data() { return fixtures::Data_Folder(VELQUIST_DEFAULT_DATA); }

// The FVC2002 templates, loaded once.
const std::vector<fixtures::FvcTemplate>* Templates(std::string& error) {
    // Declared before the static it reports on, since the lambda writes to it during that
    // initialisation. Being static itself, it needs no capture and keeps the reason for later
    // calls.
    static std::string failure;
    static const std::unique_ptr<std::vector<fixtures::FvcTemplate>> templates = [] {
        auto t = std::make_unique<std::vector<fixtures::FvcTemplate>>();
        // A failed load leaves a null pointer that is kept for the life of the process; the files
        // are not tried again.
        if (!fixtures::Load_Fvc2002(Data(), *t, failure)) t.reset();
        return t;
    }();
    // Copied on every call, not just the first, so each workload built on these templates can pass
    // on the same reason.
    error = failure;
    return templates.get();
}

const fixtures::Workload* Repeated(std::string& error) {
    static std::string failure;
    static const std::unique_ptr<fixtures::Workload> workload = [] {
        auto w = std::make_unique<fixtures::Workload>();
        // On failure this fills the local reason with the loader's text; otherwise Fvc_Workload
        // may write its own into the same string. Either way one message reaches the caller.
        const std::vector<fixtures::FvcTemplate>* templates = Templates(failure);
        if (!templates ||
            !fixtures::Fvc_Workload(*templates, fixtures::DEFAULT_FVC_PROBE, fixtures::INDEXED_GALLERY, *w, failure))
            w.reset();
        return w;
    }();
    error = failure;
    return workload.get();
}

const fixtures::Workload* Distinct(std::string& error) {
    static std::string failure;
    static const std::unique_ptr<fixtures::Workload> workload = [] {
        auto w = std::make_unique<fixtures::Workload>();
        const std::vector<fixtures::FvcTemplate>* templates = Templates(failure);
        std::string note;
        // The null test comes first, so the templates are dereferenced only after a complete load.
        if (!templates ||
            !fixtures::Distinct_Fvc_Workload(*templates, fixtures::DEFAULT_FVC_PROBE, fixtures::INDEXED_GALLERY,
                                             fixtures::Cache_Folder(VELQUIST_DEFAULT_BENCH_CACHE), *w, note,
                                             failure))
            w.reset();
        else
            std::fprintf(stderr, "%s gallery: %s\n", fixtures::DISTINCT, note.c_str());
        return w;
    }();
    error = failure;
    return workload.get();
}

// Generation reports no failure, so the parameter goes unused; it is there to fit WorkloadSource.
const fixtures::Workload* Synthetic(std::string&) {
    static const fixtures::Workload workload = fixtures::Synthetic_Workload(fixtures::INDEXED_GALLERY);
    return &workload;
}

}  // namespace

// After SkipWithError the benchmark must still return by itself: callers read the workload right
// after this call, and null would be dereferenced.
const fixtures::Workload* Use_Workload(benchmark::State& state, WorkloadSource source) {
    std::string error;
    const fixtures::Workload* w = source(error);
    if (!w) state.SkipWithError(error.c_str());
    return w;
}

bool Ran_To_The_End(benchmark::State& state, int32_t status, int32_t count) {
    // Reaching the limit counts as a failure even with an OK status, because a scan that filled
    // its result list may have stopped early and its time would not cover the whole gallery.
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
    // Has to follow Initialize, which takes the library's own flags out of argv; whatever is left
    // is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::string data = bench::Data();
    // The distinct gallery first: the headline; the repeated one beside it.
    if (fixtures::Have_Fvc2002(data)) {
        // Only function pointers are registered here. A gallery is built when the first benchmark
        // that uses it runs, so a filter that leaves out a workload also saves building it.
        for (const auto& w : {std::make_pair(fixtures::DISTINCT, bench::Distinct),
                              std::make_pair(fixtures::REPEATED, bench::Repeated)}) {
            bench::Register_Comparison_Benchmarks(w.first, w.second);
            bench::Register_Scan_Benchmarks(w.first, w.second);
            bench::Register_Parallel_Benchmarks(w.first, w.second);
            bench::Register_Kernel_Benchmarks(w.first, w.second);
        }
    } else {
        // Missing templates are no error: the synthetic benchmarks still run and the exit code
        // stays 0.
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
