/*
 * Turns generated fingers into full records and times the indexed search one phase at a time.
 * Time_Indexed_Phases passes a single WorkArea through probe preparation, pre-scoring, ordering
 * and matching, so the phases must keep this order: each uses what an earlier one left in the work
 * area or in the output vectors.
 */
#include "tools/workloads.h"

#include <chrono>

#include "enrol/record_writer.h"
#include "search/scan.h"
#include "search/search.h"

namespace velquist {
namespace workloads {
namespace {

double Milliseconds_Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Enroller::Enroller() : scratch_(new RecordWriterScratch) {}
// Defined here because the header only forward-declares RecordWriterScratch, and unique_ptr needs
// the complete type to delete it.
Enroller::~Enroller() = default;

TemplateRecord Enroller::Impression(const synth::Finger& finger, synth::Rng& rng, const synth::ImpressionNoise& noise) {
    const std::vector<Minutia> minutiae = synth::Make_Impression(finger, rng, noise);
    TemplateRecord record;
    Write_Record(minutiae.data(), int32_t(minutiae.size()), record, *scratch_);
    return record;
}

bool Time_Indexed_Phases(const TemplateRecord& probe, const std::vector<TemplateRecord>& gallery, IndexedPhases& out) {
    // Through the same seam as the search.
    std::unique_ptr<WorkArea> work(new WorkArea);
    const int32_t n = int32_t(gallery.size());
    // Filled before the probe is checked, so a false return still leaves vectors of gallery size,
    // with every score at -1.
    out.pre_score.assign(gallery.size(), 0);
    out.order.assign(gallery.size(), 0);
    out.score.assign(gallery.size(), -1);
    auto start = std::chrono::steady_clock::now();
    if (Prepare_PreScore_Probe(*work, probe) != 0) return false;
    out.descriptors_ms = Milliseconds_Since(start);
    out.descriptors = PreScore_Probe_Descriptors(*work);
    start = std::chrono::steady_clock::now();
    for (int32_t k = 0; k < n; ++k) out.pre_score[size_t(k)] = PreScore_Record(*work, gallery[size_t(k)]);
    out.prescore_ms = Milliseconds_Since(start);
    start = std::chrono::steady_clock::now();
    // Ordering gets a copy, which keeps out.pre_score indexed by gallery position; making the copy
    // counts towards sort_ms.
    std::vector<int32_t> keys = out.pre_score;
    Order_Candidates(*work, keys.data(), out.order.data(), n);
    out.sort_ms = Milliseconds_Since(start);
    start = std::chrono::steady_clock::now();
    Prepare_Match_Probe(*work, probe);
    for (int32_t i = 0; i < CANDIDATE_LIMIT && i < n; ++i) {
        // i is a rank and k a gallery position: if order starts 7, 2, the first score goes to
        // score[7]. Records ranked past CANDIDATE_LIMIT keep -1.
        const int32_t k = out.order[size_t(i)];
        out.score[size_t(k)] = Match_Record(*work, gallery[size_t(k)]);
    }
    out.compare_ms = Milliseconds_Since(start);
    return true;
}

}  // namespace workloads
}  // namespace velquist
