// The plain search, the search over threads and the prepared gallery, whole
// calls of both scans (linear on 29,999 records, indexed on 100,000), on one
// core and on every core, on galleries that hold no impression of the
// probe's finger, so that every scan runs to its end: FVC2002-based ones
// (skipped with a message when ../shared/data is absent) and synthetic ones.
// A timed call that stopped early (status other than 0, or 200 matches) is
// an error of the benchmark. Report figures as ratios from one run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "enrol/parallel_search.h"
#include "enrol/record_writer.h"
#include "search/scan.h"
#include "template/decode.h"
#include "tools/synthetic.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace {

constexpr int32_t LINEAR = 29999;
constexpr int32_t INDEXED = 100000;

struct Fixture {
    std::string missing;                 // why it cannot be built, or empty
    TemplateRecord probe;
    std::vector<TemplateRecord> gallery;   // INDEXED records; the linear scan uses the first LINEAR
    VelquistGallery* prepared_linear = nullptr;
    VelquistGallery* prepared_indexed = nullptr;
};

void Prepare(Fixture& f) {
    if (Velquist_Gallery_Prepare(f.gallery.data(), LINEAR, 0, &f.prepared_linear) != VELQUIST_ENROL_OK ||
        Velquist_Gallery_Prepare(f.gallery.data(), INDEXED, 0, &f.prepared_indexed) != VELQUIST_ENROL_OK)
        f.missing = "the galleries could not be prepared";
}

std::string Data_Folder() {
    const char* data = std::getenv("VELQUIST_DATA");
    return std::string(data ? data : "../shared/data") + "/fvc2002";
}

// Every template of the four FVC2002 B databases but those of one finger,
// repeated and shuffled; the probe is an impression of that finger.
const Fixture& Fvc() {
    static Fixture f = [] {
        Fixture out;
        const char* const databases[] = {"DB1_B", "DB2_B", "DB3_B", "DB4_B"};
        std::vector<TemplateRecord> pool;
        for (const char* db : databases) {
            for (int finger = 101; finger <= 110; ++finger) {
                for (int impression = 1; impression <= 8; ++impression) {
                    const std::string path = Data_Folder() + "/" + db + "/" + std::to_string(finger) + "_" +
                                             std::to_string(impression) + ".iso";
                    TemplateRecord record[4];
                    int32_t count = 0;
                    if (Velquist_Convert_File(path.c_str(), VELQUIST_FORMAT_ISO, record, 4, &count, nullptr, 0) !=
                            VELQUIST_ENROL_OK || count < 1) {
                        out.missing = "no FVC2002 templates at " + path + " (set VELQUIST_DATA)";
                        return out;
                    }
                    const bool probe_finger = std::string(db) == "DB1_B" && finger == 101;
                    if (probe_finger && impression == 1) out.probe = record[0];
                    if (!probe_finger) pool.push_back(record[0]);
                }
            }
        }
        synth::Rng rng{2002};
        out.gallery.resize(INDEXED);
        for (TemplateRecord& r : out.gallery) r = pool[rng.Next() % pool.size()];
        Prepare(out);
        return out;
    }();
    return f;
}

// Unrelated generated fingers with their descriptor blocks; the probe is one
// more finger.
const Fixture& Synthetic() {
    static Fixture f = [] {
        Fixture out;
        auto scratch = std::make_unique<RecordWriterScratch>();
        synth::Rng rng{404};
        const synth::Finger finger = synth::Make_Finger(rng, 45);
        Write_Record(finger.minutiae.data(), int32_t(finger.minutiae.size()), out.probe, *scratch);
        out.gallery = synth::Make_Gallery(405, INDEXED);
        for (TemplateRecord& r : out.gallery) {
            MinutiaSet set;
            if (Decode_Template(r, set) == 0) Write_Record(set.minutiae, set.count, r, *scratch);
        }
        Prepare(out);
        return out;
    }();
    return f;
}

enum Method { PLAIN, PARALLEL, PREPARED };

// Arguments: gallery (0 FVC2002, 1 synthetic), records, threads (0: every core).
template <Method method>
void BM_Search(benchmark::State& state) {
    const Fixture& f = state.range(0) == 0 ? Fvc() : Synthetic();
    if (!f.missing.empty()) {
        state.SkipWithError(f.missing.c_str());
        return;
    }
    const int32_t n = int32_t(state.range(1));
    const int32_t threads = int32_t(state.range(2));
    const VelquistGallery* prepared = n == LINEAR ? f.prepared_linear : f.prepared_indexed;
    int32_t out[200], count = 0, status = 0;
    for (auto _ : state) {
        switch (method) {
            case PLAIN: status = Velquist(&f.probe, f.gallery.data(), n, 3, out, &count); break;
            case PARALLEL:
                status = Velquist_Search_Parallel(&f.probe, f.gallery.data(), n, 3, out, &count, threads);
                break;
            case PREPARED: status = Velquist_Gallery_Search(prepared, &f.probe, 3, out, &count, threads); break;
        }
        if (status != VELQUIST_OK) {
            state.SkipWithError(("the scan stopped early: status " + std::to_string(status)).c_str());
            return;
        }
    }
    const int32_t comparisons = n < 30000 ? n : 10000;
    state.counters["comparisons/s"] =
        benchmark::Counter(double(comparisons) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["matches"] = count;
    state.counters["threads"] =
        threads == 0 ? double(std::thread::hardware_concurrency()) : double(threads);
}

void Plain_Arguments(benchmark::internal::Benchmark* b) {
    for (int gallery : {0, 1})
        for (int n : {LINEAR, INDEXED}) b->Args({gallery, n, 1});
}

void Threaded_Arguments(benchmark::internal::Benchmark* b) {
    for (int gallery : {0, 1})
        for (int n : {LINEAR, INDEXED})
            for (int threads : {1, 0}) b->Args({gallery, n, threads});
}

// How the indexed call on the FVC2002-based gallery scales.
void Scaling_Arguments(benchmark::internal::Benchmark* b) {
    for (int threads : {2, 4, 8}) b->Args({0, INDEXED, threads});
}

BENCHMARK_TEMPLATE(BM_Search, PLAIN)->Apply(Plain_Arguments)->ArgNames({"gallery", "n", "threads"})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Search, PARALLEL)->Apply(Threaded_Arguments)->ArgNames({"gallery", "n", "threads"})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Search, PREPARED)->Apply(Threaded_Arguments)->ArgNames({"gallery", "n", "threads"})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Search, PARALLEL)->Apply(Scaling_Arguments)->ArgNames({"gallery", "n", "threads"})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Search, PREPARED)->Apply(Scaling_Arguments)->ArgNames({"gallery", "n", "threads"})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The candidate sort over threads, on the FVC2002-based gallery's own
// pre-scores (synthetic ones when the data is absent). Argument: participants.
void BM_CandidateSort(benchmark::State& state) {
    const Fixture& f = Fvc().missing.empty() ? Fvc() : Synthetic();
    auto work = std::make_unique<WorkArea>();
    std::vector<int32_t> pre(INDEXED), keys(INDEXED), order(INDEXED);
    Prepare_PreScore_Probe(*work, f.probe);
    for (int32_t k = 0; k < INDEXED; ++k) pre[size_t(k)] = PreScore_Record(*work, f.gallery[size_t(k)]);
    WorkerPool pool;
    const int32_t participants = int32_t(state.range(0));
    for (auto _ : state) {
        keys = pre;
        Begin_Candidate_Order(keys.data(), order.data(), 0, INDEXED);
        Sort_Candidates_Parallel(keys.data(), order.data(), INDEXED, 10000, participants, pool, *work);
    }
}
BENCHMARK(BM_CandidateSort)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velquist
