// One comparison stage by stage, the whole comparison, the probe preparations
// and one pre-score, each over the distinct templates of a workload's
// gallery in turn.
#include <chrono>
#include <memory>
#include <vector>

#include "bench/bench.h"
#include "search/scan.h"
#include "template/decode.h"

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

// One comparison of `record` against the probe side prepared in `work`,
// through the stage functions in the order a comparison runs them, the clock
// read between stages (a read, some 20 ns, is inside every figure). Adds each
// stage's time to elapsed and returns the raw score, as Match_Record would.
int32_t Staged_Comparison(WorkArea& work, const TemplateRecord& record, Clock::duration* elapsed) {
    MatcherState& st = work.matcher.state;
    MatcherScratch& sc = work.matcher.scratch;
    GallerySide& gallery = st.gallery;
    if (st.probe.record_count == 0) return 0;

    Clock::time_point t0 = Clock::now();
    const bool decoded = Decode_Template(record, gallery.minutiae) == 0 &&
                         Bounding_Box_Centre(gallery.minutiae, &gallery.centre_x, &gallery.centre_y);
    Clock::time_point t1 = Clock::now();
    elapsed[DECODE] += t1 - t0;
    if (!decoded) return 0;

    gallery.pair_count = Build_Neighbour_Pairs(gallery.minutiae, gallery.records, GALLERY_LAYOUT, sc.neighbours);
    t0 = Clock::now();
    elapsed[NEIGHBOUR_PAIRS] += t0 - t1;
    if (gallery.pair_count == 0) return 0;

    Match_Pairs(st.probe, gallery, st.matches, sc.rotation_histogram, sc.best);
    t1 = Clock::now();
    elapsed[PAIR_CORRESPONDENCE] += t1 - t0;

    Rotate_Gallery(gallery, Rotation_Peak(sc.rotation_histogram, sc.rotation_circular));
    t0 = Clock::now();
    elapsed[ROTATION] += t0 - t1;

    const VotedBins bins = Translation_Vote(st.matches, st.consistent, sc.shifts);
    const int32_t shift_x = Translation_Peak(sc.shifts.x, bins.x_lo, bins.x_hi);
    const int32_t shift_y = Translation_Peak(sc.shifts.y, bins.y_lo, bins.y_hi);
    for (int j = 0; j < gallery.minutiae.count; ++j) {
        gallery.minutiae.minutiae[j].x += shift_x;
        gallery.minutiae.minutiae[j].y += shift_y;
    }
    t1 = Clock::now();
    elapsed[TRANSLATION] += t1 - t0;

    const int32_t score = Aligned_Score(st);
    elapsed[ALIGNED_SCORE] += Clock::now() - t1;
    return score;
}

// False, failing the benchmark, when the staged comparison no longer gives
// the scan's score for every sample: the stages then do not measure what
// the scan runs.
bool Stages_Agree_With_The_Scan(benchmark::State& state, WorkArea& work, const fixtures::Workload& w) {
    Clock::duration unused[STAGES] = {};
    for (const TemplateRecord& r : w.samples) {
        const int32_t staged = Staged_Comparison(work, r, unused);
        if (staged != Match_Record(work, r)) {
            state.SkipWithError("the staged comparison gives another score than Match_Record: "
                                "bring Staged_Comparison in line with the comparison");
            return false;
        }
    }
    return true;
}

void One_Stage(benchmark::State& state, WorkloadSource source, Stage stage) {
    const fixtures::Workload* w = Use_Workload(state, source);
    if (!w) return;
    auto work = std::make_unique<WorkArea>();
    Prepare_Match_Probe(*work, w->probes[0]);
    if (!Stages_Agree_With_The_Scan(state, *work, *w)) return;
    std::size_t k = 0;
    for (auto _ : state) {
        Clock::duration elapsed[STAGES] = {};
        benchmark::DoNotOptimize(Staged_Comparison(*work, w->samples[k], elapsed));
        state.SetIterationTime(std::chrono::duration<double>(elapsed[stage]).count());
        k = k + 1 < w->samples.size() ? k + 1 : 0;
    }
}

void Comparison(benchmark::State& state, WorkloadSource source) {
    const fixtures::Workload* w = Use_Workload(state, source);
    if (!w) return;
    auto work = std::make_unique<WorkArea>();
    Prepare_Match_Probe(*work, w->probes[0]);
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Match_Record(*work, w->samples[k]));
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
    benchmark::RegisterBenchmark((workload + "/comparison").c_str(), Comparison, source)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((workload + "/prescore_probe_preparation").c_str(), PreScore_Probe_Preparation,
                                 source)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((workload + "/prescore").c_str(), PreScore, source)->Unit(benchmark::kMicrosecond);
}

}  // namespace bench
}  // namespace velquist
