// The indexed search on 100,000 generated records with descriptor blocks:
// the whole call and each of its phases.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "enrol/record_writer.h"
#include "search/scan.h"
#include "search/search.h"
#include "sort/sort.h"
#include "template/decode.h"
#include "tools/synthetic.h"
#include "velquist.h"

namespace velquist {
namespace {

constexpr int GALLERY = 100000;

// Rewrites a record with the descriptor block of its own minutiae.
TemplateRecord With_Descriptors(const TemplateRecord& record, RecordWriterScratch& scratch) {
    MinutiaSet set;
    // An undecodable record stays as it was, which keeps the gallery at its full length.
    if (Decode_Template(record, set) != 0) return record;
    TemplateRecord out;
    Write_Record(set.minutiae, set.count, out, scratch);
    return out;
}

struct IndexedFixture {
    TemplateRecord probe;
    std::vector<TemplateRecord> gallery;
};

// Unrelated fingers, with impressions of the probe's finger planted every
// 5,000 records.
const IndexedFixture& Fixture() {
    // Built on first use and then shared read-only by the benchmarks, so all phases work on the
    // same probe and records.
    static const IndexedFixture fixture = [] {
        IndexedFixture f;
        auto scratch = std::make_unique<RecordWriterScratch>();
        // One generator yields the finger, the probe and then the planted impressions in turn, so
        // adding or reordering calls changes the records that follow. The gallery has its own
        // seed.
        synth::Rng rng{404};
        const synth::Finger finger = synth::Make_Finger(rng, 45);
        const synth::ImpressionNoise noise;
        f.probe = With_Descriptors(synth::To_Record(synth::Make_Impression(finger, rng, noise)), *scratch);
        f.gallery = synth::Make_Gallery(405, GALLERY);
        for (int k = 0; k < GALLERY; ++k) {
            // Replaces records 17, 5017 and so on up to 95017, which is 20 in all; the others keep
            // their generated finger and only gain descriptors.
            f.gallery[size_t(k)] = k % 5000 == 17
                ? With_Descriptors(synth::To_Record(synth::Make_Impression(finger, rng, noise)), *scratch)
                : With_Descriptors(f.gallery[size_t(k)], *scratch);
        }
        return f;
    }();
    return fixture;
}

void BM_IndexedSearch(benchmark::State& state) {
    const IndexedFixture& f = Fixture();
    int32_t out[200], count = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Velquist(&f.probe, f.gallery.data(), GALLERY, 3, out, &count));
    // Taken from the last iteration; each one repeats the same search.
    state.counters["matches"] = count;
}
BENCHMARK(BM_IndexedSearch)->Unit(benchmark::kMillisecond);

void BM_PhaseDescriptors(benchmark::State& state) {
    const IndexedFixture& f = Fixture();
    // Allocated once ahead of the loop, so the figure holds the preparation alone.
    auto work = std::make_unique<WorkArea>();
    for (auto _ : state) benchmark::DoNotOptimize(Prepare_PreScore_Probe(*work, f.probe));
}
BENCHMARK(BM_PhaseDescriptors)->Unit(benchmark::kMicrosecond);

// The pre-scores of the whole gallery; also the keys of the sort phase.
std::vector<int32_t> Pre_Scores(WorkArea& work) {
    const IndexedFixture& f = Fixture();
    // Must come before the scoring loop, which compares each record with the probe side held in
    // `work`.
    Prepare_PreScore_Probe(work, f.probe);
    std::vector<int32_t> scores(GALLERY);
    for (int k = 0; k < GALLERY; ++k) scores[size_t(k)] = PreScore_Record(work, f.gallery[size_t(k)]);
    return scores;
}

void BM_PhasePreScores(benchmark::State& state) {
    auto work = std::make_unique<WorkArea>();
    std::vector<int32_t> scores;
    // Each iteration also prepares the probe and allocates the score vector, so both are part of
    // this figure. The last vector is kept for the counter below.
    for (auto _ : state) scores = Pre_Scores(*work);
    int zero = 0;
    for (int32_t s : scores) zero += s == 0;
    // A fraction of the gallery: 25,000 zero scores would give 0.25.
    state.counters["zero_share"] = double(zero) / GALLERY;
}
BENCHMARK(BM_PhasePreScores)->Unit(benchmark::kMillisecond);

void BM_PhaseSort(benchmark::State& state) {
    auto work = std::make_unique<WorkArea>();
    std::vector<int32_t> scores = Pre_Scores(*work), keys(GALLERY), order(GALLERY);
    SortRangeStack stack;
    for (auto _ : state) {
        // Refilled every iteration because sorting rearranges the arrays, and a second pass would
        // otherwise time input already in order; the refill is inside the figure. Negating makes
        // the highest score the smallest key (120 and 40 become -120 and -40), while `order`
        // starts as the gallery indices.
        for (int k = 0; k < GALLERY; ++k) { keys[size_t(k)] = -scores[size_t(k)]; order[size_t(k)] = k; }
        benchmark::DoNotOptimize(Sort_Paired_Keys(keys.data(), order.data(), GALLERY, stack));
    }
}
BENCHMARK(BM_PhaseSort)->Unit(benchmark::kMillisecond);

void BM_PhaseComparisons(benchmark::State& state) {
    const IndexedFixture& f = Fixture();
    auto work = std::make_unique<WorkArea>();
    std::vector<int32_t> keys = Pre_Scores(*work), order(GALLERY);
    // Runs before the timed loop, so ordering is not counted. It gets the scores as they are, not
    // negated, and afterwards only `order` is read.
    Order_Candidates(*work, keys.data(), order.data(), GALLERY);
    for (auto _ : state) {
        // Inside the loop on purpose of the measurement: the phase covers the probe preparation
        // plus CANDIDATE_LIMIT comparisons.
        Prepare_Match_Probe(*work, f.probe);
        int32_t best = 0;
        for (int i = 0; i < CANDIDATE_LIMIT; ++i) {
            const int32_t s = Match_Record(*work, f.gallery[size_t(order[size_t(i)])]);
            // Folding every score into one value that is then consumed keeps the compiler from
            // dropping any comparison's result.
            best = s > best ? s : best;
        }
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_PhaseComparisons)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquist
