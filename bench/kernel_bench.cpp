// The hot loops in each form of the vector loops this machine runs: one
// comparison, its two vector stages alone, and one pre-score, over the
// distinct templates of a workload's gallery in turn. Named
// "WORKLOAD/kernel:FORM/what"; the ratios between forms of one run are the
// figures to report.
#include <memory>
#include <string>

#include "bench/bench.h"
#include "kernel/kernel_form.h"
#include "search/scan.h"
#include "template/decode.h"

namespace velquist {
namespace bench {
namespace {

// Forces a form for one benchmark and gives back the one before.
struct FormInUse {
    explicit FormInUse(KernelForm form) : previous(Kernel_Form()) { Force_Kernel_Form(form); }
    ~FormInUse() { Force_Kernel_Form(previous); }
    KernelForm previous;
};

enum Loop : int {
    COMPARISON,            // a record decoded, its side built and scored
    PREPARED_COMPARISON,   // a prepared record unpacked and scored
    NEIGHBOUR_PAIRS,
    PAIR_CORRESPONDENCE,
    PRESCORE,              // from the record
    PACKED_PRESCORE,       // from its packed block
    PRESCORE_SCAN,         // every record of the whole gallery in turn, from the records
    PACKED_PRESCORE_SCAN,  // and from their packed blocks
    LOOPS,
};
const char* const LOOP_NAMES[LOOPS] = {"comparison", "prepared_comparison", "neighbour_pairs", "pair_correspondence",
                                       "prescore", "packed_prescore", "prescore_scan", "packed_prescore_scan"};

void Kernel_Loop(benchmark::State& state, WorkloadSource source, KernelForm form, Loop loop) {
    const fixtures::Workload* w = Use_Workload(state, source);
    if (!w) return;
    const FormInUse use(form);
    auto work = std::make_unique<WorkArea>();
    const std::size_t samples = w->samples.size();
    std::size_t k = 0;
    if (loop == PRESCORE_SCAN || loop == PACKED_PRESCORE_SCAN) {
        // The gallery read from memory as the indexed call reads it, by its
        // scans, a chunk of 256 an iteration (reported per pre-score).
        if (Prepare_PreScore_Probe(*work, w->probes[0]) != 0) {
            state.SkipWithError("the probe has no descriptors");
            return;
        }
        constexpr int32_t CHUNK = 256;
        const int32_t n = int32_t(w->gallery.size()) / CHUNK * CHUNK;
        std::unique_ptr<PreScoreBlock[]> blocks(new PreScoreBlock[std::size_t(n)]);
        for (int32_t s = 0; s < n; ++s) Prepare_PreScore_Block(w->gallery[std::size_t(s)], blocks[std::size_t(s)]);
        std::unique_ptr<int32_t[]> scores(new int32_t[std::size_t(n)]);
        int32_t at = 0;
        for (auto _ : state) {
            if (loop == PRESCORE_SCAN) PreScore_Records(*work, w->gallery.data(), at, at + CHUNK, scores.get());
            else PreScore_Packed_Records(*work, blocks.get(), at, at + CHUNK, scores.get());
            benchmark::DoNotOptimize(scores[std::size_t(at)]);
            at = at + CHUNK < n ? at + CHUNK : 0;
        }
        state.counters["per_second"] =
            benchmark::Counter(double(state.iterations()) * CHUNK, benchmark::Counter::kIsRate);
        return;
    } else if (loop == PRESCORE || loop == PACKED_PRESCORE) {
        if (Prepare_PreScore_Probe(*work, w->probes[0]) != 0) {
            state.SkipWithError("the probe has no descriptors");
            return;
        }
        std::unique_ptr<PreScoreBlock[]> blocks(new PreScoreBlock[samples]);
        for (std::size_t s = 0; s < samples; ++s) Prepare_PreScore_Block(w->samples[s], blocks[s]);
        for (auto _ : state) {
            benchmark::DoNotOptimize(loop == PRESCORE ? PreScore_Record(*work, w->samples[k])
                                                      : PreScore_Packed_Record(*work, blocks[k]));
            k = k + 1 < samples ? k + 1 : 0;
        }
    } else if (loop == PREPARED_COMPARISON) {
        std::unique_ptr<PackedGallerySide[]> prepared(new PackedGallerySide[samples]);
        for (std::size_t s = 0; s < samples; ++s) Prepare_Gallery_Record(*work, w->samples[s], prepared[s]);
        Prepare_Match_Probe(*work, w->probes[0]);
        for (auto _ : state) {
            benchmark::DoNotOptimize(Match_Prepared_Record(*work, prepared[k]));
            k = k + 1 < samples ? k + 1 : 0;
        }
        state.counters["prepared_bytes"] = double(sizeof(PackedGallerySide) + sizeof(PreScoreBlock));
    } else if (loop == COMPARISON) {
        Prepare_Match_Probe(*work, w->probes[0]);
        for (auto _ : state) {
            benchmark::DoNotOptimize(Match_Record(*work, w->samples[k]));
            k = k + 1 < samples ? k + 1 : 0;
        }
    } else {
        // The stage alone on each sample's decoded minutiae; the pair
        // correspondence on the gallery side built beforehand.
        Prepare_Match_Probe(*work, w->probes[0]);
        MatcherTables& t = work->matcher;
        std::unique_ptr<MinutiaSet[]> sets(new MinutiaSet[samples]);
        std::unique_ptr<GallerySide[]> sides(new GallerySide[samples]);
        for (std::size_t s = 0; s < samples; ++s) {
            Decode_Template(w->samples[s], sets[s]);
            sides[s].minutiae = sets[s];
            sides[s].pair_count =
                Build_Neighbour_Pairs(sides[s].minutiae, sides[s].records, GALLERY_LAYOUT, t.scratch.neighbours);
        }
        for (auto _ : state) {
            if (loop == NEIGHBOUR_PAIRS) {
                benchmark::DoNotOptimize(
                    Build_Neighbour_Pairs(sets[k], t.state.gallery.records, GALLERY_LAYOUT, t.scratch.neighbours));
            } else if (sides[k].pair_count > 0) {
                Match_Pairs(t.state.probe, sides[k], t.state.matches, t.scratch.rotation_histogram, t.scratch.best);
                benchmark::DoNotOptimize(t.state.matches.count);
            }
            k = k + 1 < samples ? k + 1 : 0;
        }
    }
    state.counters["per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

void Register_Kernel_Benchmarks(const std::string& workload, WorkloadSource source) {
    for (int f = 0; f < KERNEL_FORMS; ++f) {
        const KernelForm form = KernelForm(f);
        if (!Kernel_Form_Runs(form)) continue;
        for (int l = 0; l < LOOPS; ++l) {
            const std::string name = workload + "/kernel:" + Kernel_Form_Name(form) + "/" + LOOP_NAMES[l];
            benchmark::RegisterBenchmark(name.c_str(), Kernel_Loop, source, form, Loop(l))
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

}  // namespace bench
}  // namespace velquist
