/*
 * Runs one comparison and copies what each stage of the matcher produced into a flat
 * VelquistExplanation. Explain_Comparison prepares the probe in a fresh work area and passes a
 * Recorder to Match_Record, whose stage reports fill the output. The matcher links its data by
 * pointers into its own state, so the Recorder turns them into array indices, which stay
 * meaningful after the work area is freed. Later stages only set flags on correspondences stored
 * by an earlier one.
 */
#include "enrol/explanation.h"

#include <cstdlib>
#include <cstring>

#include "search/scan.h"
#include "template/decode.h"

namespace velquist {
namespace {

VelquistMinutia Public(const Minutia& m) {
    return VelquistMinutia{m.x, m.y, m.direction, m.kind, int32_t(m.feature_word)};
}

void Copy_Minutiae(const MinutiaSet& set, VelquistMinutia* out, int32_t* count) {
    for (int j = 0; j < set.count; ++j) out[j] = Public(set.minutiae[j]);
    *count = set.count;
}

// Copies each stage's result out as indices and values while the pointers
// of the matcher's state are valid.
struct Recorder final : ComparisonSink {
    VelquistExplanation& out;
    explicit Recorder(VelquistExplanation& o) : out(o) {}

    // Pointer subtraction gives the position, so m must point into the very array that the probe
    // flag selects.
    int Index(const MatcherState& st, const Minutia* m, bool probe) const {
        return int(m - (probe ? st.probe.minutiae.minutiae : st.gallery.minutiae.minutiae));
    }
    int Correspondence_Of(const MatcherState& st, const PairMatch* m) const { return int(m - st.matches.matches); }

    // Has to copy the minutiae now: Translation reads the same set again for the moved positions.
    void Decoded(const MatcherState& st) override {
        Copy_Minutiae(st.gallery.minutiae, out.record, &out.record_count);
        out.centre_x = st.gallery.centre_x;
        out.centre_y = st.gallery.centre_y;
    }
    void Neighbour_Pairs(const MatcherState& st) override {
        out.pair_count = st.gallery.pair_count;
        for (int g = 0; g < st.gallery.pair_count; ++g) {
            const MinutiaPair& p = st.gallery.records[g];
            out.pairs[g] = VelquistPair{Index(st, p.end_a, false), Index(st, p.end_b, false), p.length,
                                        p.line_direction};
        }
    }
    // The two closing zeros are the consistent and accepted flags, which Translation and Scored
    // set later. This stage must therefore come before them, or it would wipe them.
    void Correspondences(const MatcherState& st, const int32_t*) override {
        out.correspondence_count = st.matches.count;
        for (int c = 0; c < st.matches.count; ++c) {
            const PairMatch& m = st.matches.matches[c];
            out.correspondences[c] = VelquistCorrespondence{
                Index(st, m.probe_pair->end_a, true), Index(st, m.probe_pair->end_b, true),
                Index(st, m.gallery_pair->end_a, false), Index(st, m.gallery_pair->end_b, false),
                int32_t(m.gallery_pair - st.gallery.records), m.weight, 0, 0};
        }
    }
    void Rotation(const MatcherState&, int rotation) override { out.rotation = rotation; }
    void Translation(const MatcherState& st, int32_t shift_x, int32_t shift_y) override {
        out.shift_x = shift_x;
        out.shift_y = shift_y;
        int32_t moved = 0;
        Copy_Minutiae(st.gallery.minutiae, out.record_moved, &moved);
        out.consistent_count = st.consistent.count;
        for (int c = 0; c < st.consistent.count; ++c)
            out.correspondences[Correspondence_Of(st, st.consistent.entries[c])].consistent = 1;
    }
    // accepted holds indices into the consistent entries, not into the matches, so each one is
    // followed through its entry to the original correspondence.
    void Scored(const MatcherState& st, const int16_t* accepted, int accepted_count, int32_t raw) override {
        out.reached = VELQUIST_EXPLAIN_SCORED;
        out.raw_score = raw;
        out.accepted_count = accepted_count;
        for (int k = 0; k < accepted_count; ++k)
            out.correspondences[Correspondence_Of(st, st.consistent.entries[accepted[k]])].accepted = 1;
    }
};

}  // namespace

bool Explain_Comparison(const TemplateRecord& probe, const TemplateRecord& record, VelquistExplanation& out) {
    // Fields of stages that are never reported stay zero.
    std::memset(&out, 0, sizeof out);
    WorkArea* const work = static_cast<WorkArea*>(std::calloc(1, WORK_AREA_BYTES));
    if (!work) return false;
    // The comparison of Velquist_Scores' first record: the probe prepared, then the record matched.
    const bool usable = Prepare_Match_Probe(*work, probe) != 0;
    const MatcherState& st = work->matcher.state;
    MinutiaSet decoded;
    if (Decode_Template(probe, decoded) == 0) Copy_Minutiae(decoded, out.probe, &out.probe_count);
    out.probe_records = st.probe.record_count;
    // Assumes the comparison stops early; only Scored raises this to VELQUIST_EXPLAIN_SCORED.
    out.reached = usable ? VELQUIST_EXPLAIN_RECORD_UNUSABLE : VELQUIST_EXPLAIN_PROBE_UNUSABLE;
    Recorder recorder(out);
    const int32_t raw = Match_Record(*work, record, &recorder);
    // From here st dangles. What is still needed, raw and the recorded stages, has been copied
    // out.
    std::free(work);
    out.raw_score = raw;
    out.score = Capped_Score(raw);
    return true;
}

}  // namespace velquist
