// One comparison stage by stage, the whole comparison, the probe preparations
// and one pre-score, each over the distinct templates of a workload's
// gallery in turn.
#include <chrono>
#include <memory>
#include <vector>

#include "bench/bench.h"
#include "search/scan.h"

namespace velquist {
namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// The stages of a comparison after the probe side is prepared, in the order
// they run.
enum Stage : int {
    DECODE,                // the record's minutiae and their bounding-box centre
    NEIGHBOUR_PAIRS,       // the gallery layout
    PAIR_CORRESPONDENCE,   // with the rotation votes
    ROTATION,              // the smoothed peak and the turn
    TRANSLATION,           // the consistent correspondences, both shifts and the move
    ALIGNED_SCORE,
    STAGES,
};

const char* const STAGE_NAMES[STAGES] = {"decode", "neighbour_pairs", "pair_correspondence",
                                         "rotation", "translation", "aligned_score"};

// Timed stages are short next to a whole comparison, so each stage benchmark
// runs this many comparisons (a few hundred rounds of the distinct templates)
// rather than until its own time reaches the minimum.
constexpr benchmark::IterationCount STAGED_COMPARISONS = 30000;

// Reads the clock at every stage's report and adds the time since the last
// read to that stage (a read, some 20 ns, is inside every figure).
class StageClock final : public ComparisonSink {
public:
    explicit StageClock(Clock::duration* elapsed) : elapsed_(elapsed), last_(Clock::now()) {}
    void Decoded(const MatcherState&) override { Lap(DECODE); }
    void Neighbour_Pairs(const MatcherState&) override { Lap(NEIGHBOUR_PAIRS); }
    void Correspondences(const MatcherState&, const int32_t*) override { Lap(PAIR_CORRESPONDENCE); }
    void Rotation(const MatcherState&, int) override { Lap(ROTATION); }
    void Translation(const MatcherState&, int32_t, int32_t) override { Lap(TRANSLATION); }
    void Scored(const MatcherState&, const int16_t*, int, int32_t) override { Lap(ALIGNED_SCORE); }

private:
    void Lap(Stage stage) {
        const Clock::time_point now = Clock::now();
        elapsed_[stage] += now - last_;
        last_ = now;
    }
    Clock::duration* elapsed_;
    Clock::time_point last_;
};

// One comparison of `record` against the probe side prepared in `work`, the
// scan's own, each stage's time added to elapsed. Returns the raw score.
int32_t Staged_Comparison(WorkArea& work, const TemplateRecord& record, Clock::duration* elapsed) {
    StageClock clock(elapsed);
    return Match_Record(work, record, &clock);
}

void One_Stage(benchmark::State& state, WorkloadSource source, Stage stage) {
    const fixtures::Workload* w = Use_Workload(state, source);
    if (!w) return;
    auto work = std::make_unique<WorkArea>();
    Prepare_Match_Probe(*work, w->probes[0]);
    std::size_t k = 0;
    for (auto _ : state) {
        Clock::duration elapsed[STAGES] = {};
        benchmark::DoNotOptimize(Staged_Comparison(*work, w->samples[k], elapsed));
        state.SetIterationTime(std::chrono::duration<double>(elapsed[stage]).count());
        k = k + 1 < w->samples.size() ? k + 1 : 0;
    }
}

// A sink that takes every report and does nothing with it: what looking
// inside a comparison costs beyond the sink's own work.
class EmptySink final : public ComparisonSink {};

// A whole comparison, without a sink (as every scan runs it) or with one.
void Comparison(benchmark::State& state, WorkloadSource source, bool with_sink) {
    const fixtures::Workload* w = Use_Workload(state, source);
    if (!w) return;
    auto work = std::make_unique<WorkArea>();
    Prepare_Match_Probe(*work, w->probes[0]);
    EmptySink empty;
    ComparisonSink* const sink = with_sink ? &empty : nullptr;
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Match_Record(*work, w->samples[k], sink));
        k = k + 1 < w->samples.size() ? k + 1 : 0;
    }
    state.counters["comparisons/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void Probe_Preparation(benchmark::State& state, WorkloadSource source) {
    const fixtures::Workload* w = Use_Workload(state, source);
    if (!w) return;
    auto work = std::make_unique<WorkArea>();
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Prepare_Match_Probe(*work, w->probes[k]));
        k = k + 1 < w->probes.size() ? k + 1 : 0;
    }
}

void PreScore_Probe_Preparation(benchmark::State& state, WorkloadSource source) {
    const fixtures::Workload* w = Use_Workload(state, source);
    if (!w) return;
    auto work = std::make_unique<WorkArea>();
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Prepare_PreScore_Probe(*work, w->probes[k]));
        k = k + 1 < w->probes.size() ? k + 1 : 0;
    }
}

void PreScore(benchmark::State& state, WorkloadSource source) {
    const fixtures::Workload* w = Use_Workload(state, source);
    if (!w) return;
    auto work = std::make_unique<WorkArea>();
    if (Prepare_PreScore_Probe(*work, w->probes[0]) != 0) {
        state.SkipWithError("the probe has no descriptors");
        return;
    }
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(PreScore_Record(*work, w->samples[k]));
        k = k + 1 < w->samples.size() ? k + 1 : 0;
    }
    state.counters["pre-scores/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

void Register_Comparison_Benchmarks(const std::string& workload, WorkloadSource source) {
    for (int s = 0; s < STAGES; ++s) {
        benchmark::RegisterBenchmark((workload + "/stage/" + STAGE_NAMES[s]).c_str(), One_Stage, source, Stage(s))
            ->UseManualTime()
            ->Iterations(STAGED_COMPARISONS)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark((workload + "/stage/probe_preparation").c_str(), Probe_Preparation, source)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((workload + "/comparison").c_str(), Comparison, source, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((workload + "/comparison_empty_sink").c_str(), Comparison, source, true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((workload + "/prescore_probe_preparation").c_str(), PreScore_Probe_Preparation,
                                 source)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((workload + "/prescore").c_str(), PreScore, source)->Unit(benchmark::kMicrosecond);
}

}  // namespace bench
}  // namespace velquist
