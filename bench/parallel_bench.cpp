// Whole calls of the search over threads and of the prepared gallery beside
// Velquist's: a linear scan of 29,999 records and an indexed scan of
// 100,000, on one core and on every core. A call that stopped early (status
// other than 0, or 200 matches) fails its benchmark. Also the candidate sort
// over threads, as far as the indexed scan's 10,000 candidates.
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "parallel/parallel_search.h"
#include "search/scan.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace bench {
namespace {

// A workload's galleries prepared once, kept until the program ends.
struct PreparedGalleries {
    VelquistGallery* linear = nullptr;
    VelquistGallery* indexed = nullptr;
};

const PreparedGalleries& Prepared(const fixtures::Workload& w) {
    static std::map<const fixtures::Workload*, PreparedGalleries> made;
    PreparedGalleries& p = made[&w];
    if (!p.linear) {
        Velquist_Gallery_Prepare(w.gallery.data(), fixtures::LINEAR_GALLERY, 0, &p.linear);
        Velquist_Gallery_Prepare(w.gallery.data(), fixtures::INDEXED_GALLERY, 0, &p.indexed);
    }
    return p;
}

enum Method { PARALLEL, PREPARED };

// Whole calls on the first `n` gallery records with `threads` (0: every
// core); `comparisons` is how many full comparisons one call makes.
void Threaded_Call(benchmark::State& state, WorkloadSource source, Method method, int32_t n, int32_t comparisons,
                   int32_t threads) {
    const fixtures::Workload* w = Use_Workload(state, source);
    if (!w) return;
    const PreparedGalleries& prepared = Prepared(*w);
    const VelquistGallery* g = n == fixtures::LINEAR_GALLERY ? prepared.linear : prepared.indexed;
    if (method == PREPARED && !g) {
        state.SkipWithError("the gallery could not be prepared");
        return;
    }
    int32_t found[VELQUIST_MAX_RESULTS];
    int32_t count = 0;
    for (auto _ : state) {
        const int32_t status =
            method == PARALLEL
                ? Velquist_Search_Parallel(&w->probes[0], w->gallery.data(), n, fixtures::BENCH_LEVEL, found, &count,
                                           threads)
                : Velquist_Gallery_Search(g, &w->probes[0], fixtures::BENCH_LEVEL, found, &count, threads);
        if (!Ran_To_The_End(state, status, count)) break;
    }
    state.counters["matches"] = count;
    state.counters["threads"] = threads ? threads : double(std::thread::hardware_concurrency());
    state.counters["comparisons/s"] =
        benchmark::Counter(double(state.iterations()) * comparisons, benchmark::Counter::kIsRate);
}

// The candidate sort as the indexed call over threads runs it: as far as
// the 10,000 candidates it reads, with `participants`.
void Partial_Sort(benchmark::State& state, WorkloadSource source, int32_t participants) {
    const fixtures::Workload* w = Use_Workload(state, source);
    if (!w) return;
    auto work = std::make_unique<WorkArea>();
    std::vector<int32_t> pre_scores(w->gallery.size());
    if (Prepare_PreScore_Probe(*work, w->probes[0]) == 0)
        for (std::size_t k = 0; k < pre_scores.size(); ++k) pre_scores[k] = PreScore_Record(*work, w->gallery[k]);
    const int32_t n = int32_t(pre_scores.size());
    std::vector<int32_t> keys(pre_scores.size()), order(pre_scores.size());
    WorkerPool pool;
    for (auto _ : state) {
        state.PauseTiming();
        keys = pre_scores;
        Begin_Candidate_Order(keys.data(), order.data(), 0, n);
        state.ResumeTiming();
        Sort_Candidates_Parallel(keys.data(), order.data(), n, CANDIDATE_LIMIT, participants, pool, *work);
        benchmark::DoNotOptimize(order.data());
    }
}

}  // namespace

void Register_Parallel_Benchmarks(const std::string& workload, WorkloadSource source) {
    struct Scan { const char* name; int32_t n, comparisons; };
    const Scan scans[] = {{"linear_call/29999", fixtures::LINEAR_GALLERY, fixtures::LINEAR_GALLERY},
                          {"indexed_call/100000", fixtures::INDEXED_GALLERY, CANDIDATE_LIMIT}};
    struct Way { const char* name; Method method; };
    const Way ways[] = {{"parallel", PARALLEL}, {"prepared", PREPARED}};
    for (const Way& way : ways) {
        for (const Scan& scan : scans) {
            for (int32_t threads : {1, 2, 4, 8, 0}) {
                const std::string name = workload + "/" + way.name + "_" + scan.name + "/threads:" +
                                         (threads ? std::to_string(threads) : std::string("all"));
                benchmark::RegisterBenchmark(name.c_str(), Threaded_Call, source, way.method, scan.n,
                                             scan.comparisons, threads)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    for (int32_t participants : {1, 2, 4, 8}) {
        benchmark::RegisterBenchmark((workload + "/partial_candidate_sort/participants:" +
                                      std::to_string(participants)).c_str(),
                                     Partial_Sort, source, participants)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace bench
}  // namespace velquist
