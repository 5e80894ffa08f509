// Fuzz target over the search and the stages of both scans. The input is a
// level byte, a probe record and up to eight gallery records, read in place
// from the fuzzer's buffer so that any read past it is caught. Prepared
// records must score exactly as the records themselves, and a comparison
// with a stage sink exactly as one without.
//
// The indexed scan needs 30,000 records, too many for one execution, so its
// per-record work (the probe's descriptors and buckets, the pre-score of each
// record) is called directly, as are the full comparisons.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "prescreen/pre_score.h"
#include "search/scan.h"
#include "velquist.h"

using namespace velquist;

namespace {

// Holds every stage report to the state it shows: correspondences and
// accepted entries inside their tables, the reported score the one returned.
class CheckedReports final : public ComparisonSink {
public:
    int32_t scored = -1;

    void Correspondences(const MatcherState& st, const int32_t*) override {
        if (st.matches.count < 0 || st.matches.count > st.gallery.pair_count) std::abort();
        for (int c = 0; c < st.matches.count; ++c) {
            const PairMatch& m = st.matches.matches[c];
            if (m.probe_pair < st.probe.records || m.probe_pair >= st.probe.records + st.probe.record_count) std::abort();
            if (m.gallery_pair < st.gallery.records || m.gallery_pair >= st.gallery.records + st.gallery.pair_count)
                std::abort();
            if (m.weight < 1 || m.weight > 1156) std::abort();
        }
    }
    void Rotation(const MatcherState&, int rotation) override {
        if (rotation < 0 || rotation >= ROTATION_BINS) std::abort();
    }
    void Scored(const MatcherState& st, const int16_t* accepted, int count, int32_t raw) override {
        if (count < 0 || count > MAX_ACCEPTED || count > st.consistent.count) std::abort();
        for (int k = 0; k < count; ++k)
            if (accepted[k] < 0 || accepted[k] >= st.consistent.count || (k && accepted[k] <= accepted[k - 1]))
                std::abort();
        scored = raw;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + sizeof(TemplateRecord)) return 0;
    const uint32_t level = data[0] % 9;   // 8 is out of range on purpose
    const TemplateRecord* probe = reinterpret_cast<const TemplateRecord*>(data + 1);
    size_t n = (size - 1 - sizeof(TemplateRecord)) / sizeof(TemplateRecord);
    if (n > 8) n = 8;
    const TemplateRecord* gallery = probe + 1;

    int32_t indices[VELQUIST_MAX_RESULTS];
    int32_t count = 0;
    if (n > 0) {
        const int32_t status = Velquist(probe, gallery, int32_t(n), level, indices, &count);
        if (status == 0 && (count < 0 || count > int32_t(n))) std::abort();
        if (status != 0 && status != -1) std::abort();
    }

    static WorkArea* work = static_cast<WorkArea*>(std::malloc(sizeof(WorkArea)));
    if (Prepare_PreScore_Probe(*work, *probe) == 0) {
        for (size_t k = 0; k <= n; ++k) {
            const int32_t s = PreScore_Record(*work, probe[k]);
            if (s < 0 || s > MAX_PRESCORE) std::abort();
        }
    }
    // Every record of the input as the probe against the first and the next
    // one, plain and prepared: a prepared record scores exactly as itself.
    static PackedGallerySide* sides = static_cast<PackedGallerySide*>(std::malloc(9 * sizeof(PackedGallerySide)));
    for (size_t k = 0; k <= n; ++k) Prepare_Gallery_Record(*work, probe[k], sides[k]);
    for (size_t k = 0; k <= n; ++k) {
        Prepare_Match_Probe(*work, probe[k]);
        const size_t next = k < n ? k + 1 : 0;
        const int32_t first = Match_Record(*work, *probe);
        if (first < 0 || first != Match_Prepared_Record(*work, sides[0])) std::abort();
        // With a sink the comparison scores the same and reports that score;
        // one that ended before the score scored 0.
        CheckedReports reports;
        if (Match_Record(*work, *probe, &reports) != first) std::abort();
        if (reports.scored == -1 ? first != 0 : reports.scored != first) std::abort();
        if (Match_Record(*work, probe[next]) != Match_Prepared_Record(*work, sides[next])) std::abort();
    }
    return 0;
}
