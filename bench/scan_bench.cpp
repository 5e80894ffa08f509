// The candidate sort on the pre-scores of a whole indexed gallery, and whole
// calls of Velquist: a linear scan of 29,999 records and an indexed scan of
// 100,000. A call that stopped early (status other than 0, or 200 matches)
// fails its benchmark.
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "search/scan.h"
#include "search/search.h"
#include "sort/sort.h"
#include "velquist.h"

namespace velquist {
namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// The pre-scores of the whole indexed gallery against the probe: the keys
// the candidate sort meets in the indexed call.
std::vector<int32_t> Pre_Scores(const fixtures::Workload& w) {
    auto work = std::make_unique<WorkArea>();
    std::vector<int32_t> scores(w.gallery.size());
    if (Prepare_PreScore_Probe(*work, w.probes[0]) != 0) return scores;
    for (std::size_t k = 0; k < w.gallery.size(); ++k) scores[k] = PreScore_Record(*work, w.gallery[k]);
    return scores;
}

// Order_Candidates, as the indexed call runs it; only the sort is timed, not
// the copy of the pre-scores it starts from.
void Candidate_Sort(benchmark::State& state, WorkloadSource source) {
    const fixtures::Workload* w = Use_Workload(state, source);
    if (!w) return;
    auto work = std::make_unique<WorkArea>();
    const std::vector<int32_t> pre_scores = Pre_Scores(*w);
    std::vector<int32_t> keys(pre_scores.size()), order(pre_scores.size());
    for (auto _ : state) {
        keys = pre_scores;
        const Clock::time_point start = Clock::now();
        Order_Candidates(*work, keys.data(), order.data(), int32_t(keys.size()));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        benchmark::DoNotOptimize(order.data());
    }
    int zero = 0;
    for (int32_t s : pre_scores) zero += s == 0;
    state.counters["zero_share"] = double(zero) / double(pre_scores.size());
}

// The partition rule step by step on the same keys: the reference the fast
// sort is proven against, timed beside it.
void Candidate_Sort_Plain(benchmark::State& state, WorkloadSource source) {
    const fixtures::Workload* w = Use_Workload(state, source);
    if (!w) return;
    SortRangeStack stack;
    const std::vector<int32_t> pre_scores = Pre_Scores(*w);
    std::vector<int32_t> keys(pre_scores.size()), order(pre_scores.size());
    for (auto _ : state) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            keys[k] = -pre_scores[k];
            order[k] = int32_t(k);
        }
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(Sort_Paired_Keys_Plain(keys.data(), order.data(), int32_t(keys.size()), stack));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// The two halves of an indexed call: the pre-scores of the whole gallery,
// and the full comparisons of the 10,000 best-ranked candidates, through the
// scan seam as the call runs them.
void Indexed_PreScores(benchmark::State& state, WorkloadSource source) {
    const fixtures::Workload* w = Use_Workload(state, source);
    if (!w) return;
    std::vector<int32_t> scores;
    for (auto _ : state) scores = Pre_Scores(*w);
    state.counters["pre-scores/s"] =
        benchmark::Counter(double(state.iterations()) * double(scores.size()), benchmark::Counter::kIsRate);
}

void Indexed_Comparisons(benchmark::State& state, WorkloadSource source) {
    const fixtures::Workload* w = Use_Workload(state, source);
    if (!w) return;
    auto work = std::make_unique<WorkArea>();
    std::vector<int32_t> keys = Pre_Scores(*w), order(keys.size());
    Order_Candidates(*work, keys.data(), order.data(), int32_t(keys.size()));
    for (auto _ : state) {
        Prepare_Match_Probe(*work, w->probes[0]);
        for (int32_t i = 0; i < CANDIDATE_LIMIT; ++i)
            benchmark::DoNotOptimize(Match_Record(*work, w->gallery[std::size_t(order[std::size_t(i)])]));
    }
    // A gallery of repeated templates gives few distinct candidates, whose
    // cost then weighs on the whole figure.
    std::set<std::string> distinct;
    for (int32_t i = 0; i < CANDIDATE_LIMIT; ++i) {
        const TemplateRecord& r = w->gallery[std::size_t(order[std::size_t(i)])];
        distinct.insert(std::string(reinterpret_cast<const char*>(r.bytes), sizeof r.bytes));
    }
    state.counters["distinct_candidates"] = double(distinct.size());
    state.counters["comparisons/s"] =
        benchmark::Counter(double(state.iterations()) * CANDIDATE_LIMIT, benchmark::Counter::kIsRate);
}

// Whole calls on the first `n` gallery records; `comparisons` is how many
// full comparisons one call makes.
void Whole_Call(benchmark::State& state, WorkloadSource source, int32_t n, int32_t comparisons) {
    const fixtures::Workload* w = Use_Workload(state, source);
    if (!w) return;
    int32_t found[VELQUIST_MAX_RESULTS];
    int32_t count = 0;
    for (auto _ : state) {
        const int32_t status = Velquist(&w->probes[0], w->gallery.data(), n, fixtures::BENCH_LEVEL, found, &count);
        if (!Ran_To_The_End(state, status, count)) break;
    }
    state.counters["matches"] = count;
    state.counters["comparisons/s"] =
        benchmark::Counter(double(state.iterations()) * comparisons, benchmark::Counter::kIsRate);
}

}  // namespace

void Register_Scan_Benchmarks(const std::string& workload, WorkloadSource source) {
    benchmark::RegisterBenchmark((workload + "/candidate_sort").c_str(), Candidate_Sort, source)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((workload + "/candidate_sort_plain").c_str(), Candidate_Sort_Plain, source)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((workload + "/indexed_prescores/100000").c_str(), Indexed_PreScores, source)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((workload + "/indexed_comparisons/10000").c_str(), Indexed_Comparisons, source)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((workload + "/linear_call/29999").c_str(), Whole_Call, source,
                                 fixtures::LINEAR_GALLERY, fixtures::LINEAR_GALLERY)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((workload + "/indexed_call/100000").c_str(), Whole_Call, source,
                                 fixtures::INDEXED_GALLERY, CANDIDATE_LIMIT)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace bench
}  // namespace velquist
