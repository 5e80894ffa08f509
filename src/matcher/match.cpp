#include "matcher/match.h"

#include <cstring>

#include "template/decode.h"

namespace velquist {
namespace {

constexpr int32_t ENDPOINT_AXIS_SQUARED = 256;   // each coordinate within 16
constexpr int32_t ENDPOINT_SQUARED = 361;        // the two points at most 19 apart
constexpr int32_t PROBE_RECORDS_UNSCALED = 100;  // 50 pairs, two records each
constexpr int32_t GALLERY_PAIRS_UNSCALED = 50;
// The score is (tp + tg) x 36 / 1024, rounded to nearest: about 3.5 % of the
// two normalised weight sums.
constexpr int32_t SCORE_FACTOR = 36;
constexpr int32_t SCORE_SCALE = 1024;

inline bool Endpoints_Coincide(const Minutia& probe, const Minutia& gallery) {
    const int32_t ex = probe.x - gallery.x, ey = probe.y - gallery.y;
    const int32_t ex2 = ex * ex, ey2 = ey * ey;   // |ex|, |ey| < 2^12: no overflow
    return ex2 <= ENDPOINT_AXIS_SQUARED && ey2 <= ENDPOINT_AXIS_SQUARED && ex2 + ey2 <= ENDPOINT_SQUARED;
}

// The score of the summed weights, normalised by the sizes of the two
// templates. It never falls as the sum grows.
inline int32_t Normalised_Score(int32_t sum, int32_t P, int32_t G) {
    // sum x 100 < 2^25; quotients truncate.
    const int32_t tp = P <= PROBE_RECORDS_UNSCALED ? sum : sum * PROBE_RECORDS_UNSCALED / P;
    const int32_t tg = G <= GALLERY_PAIRS_UNSCALED ? sum : sum * GALLERY_PAIRS_UNSCALED / G;
    return ((tp + tg) * SCORE_FACTOR + SCORE_SCALE / 2) / SCORE_SCALE;
}

// The walk of Aligned_Score; ACCEPTED adds the positions it accepted.
template <bool ACCEPTED>
int32_t Aligned_Walk(const MatcherState& state, int16_t* accepted, int* accepted_count) {
    int32_t count = 0, sum = 0;
    for (int c = 0; c < state.consistent.count; ++c) {
        if (count == MAX_ACCEPTED) break;   // Cap: the rest is never examined
        const PairMatch& match = *state.consistent.entries[c];
        const MinutiaPair& p = *match.probe_pair;
        const MinutiaPair& g = *match.gallery_pair;
        if (!Endpoints_Coincide(*p.end_a, *g.end_a) || !Endpoints_Coincide(*p.end_b, *g.end_b)) continue;
        if (ACCEPTED) accepted[count] = int16_t(c);
        ++count;
        sum += match.weight;   // at most 160 x 1156 = 184,960
    }
    if (ACCEPTED) *accepted_count = count;
    return Normalised_Score(sum, state.probe.record_count, state.gallery.pair_count);
}

// The stages of a comparison, written once for both forms: REPORT tells the
// sink each stage's result; without it the reports fold away.
template <bool REPORT>
int Build_Side(MatcherTables& tables, ComparisonSink* sink) {
    GallerySide& gallery = tables.state.gallery;
    if (!Bounding_Box_Centre(gallery.minutiae, &gallery.centre_x, &gallery.centre_y)) return 0;
    if (REPORT) sink->Decoded(tables.state);
    gallery.pair_count =
        Build_Neighbour_Pairs(gallery.minutiae, gallery.records, GALLERY_LAYOUT, tables.scratch.neighbours);
    if (REPORT) sink->Neighbour_Pairs(tables.state);
    return gallery.pair_count != 0;
}

// DECIDE: the caller asks only whether the score exceeds threshold, and the
// comparison ends with 0 once it shows that it cannot.
template <bool REPORT, bool DECIDE = false>
int32_t Score_Side(MatcherTables& tables, ComparisonSink* sink, int32_t threshold = 0) {
    MatcherState& st = tables.state;
    MatcherScratch& sc = tables.scratch;
    GallerySide& gallery = st.gallery;

    Match_Pairs(st.probe, gallery, st.matches, sc.rotation_histogram, sc.best);
    if (REPORT) sink->Correspondences(st, sc.rotation_histogram);
    const int r = Rotation_Peak(sc.rotation_histogram, sc.rotation_circular);
    // Only correspondences whose line directions agree after the turn can be
    // summed: if even all of them leave the score at or below the threshold,
    // so does the rest of the comparison.
    if (DECIDE && Normalised_Score(Line_Agreeing_Weight(st.matches, r), st.probe.record_count, gallery.pair_count) <=
                      threshold)
        return 0;
    Rotate_Gallery(gallery, r);
    if (REPORT) sink->Rotation(st, r);

    const VotedBins bins = Translation_Vote(st.matches, st.consistent, sc.shifts);
    const int32_t shift_x = Translation_Peak(sc.shifts.x, bins.x_lo, bins.x_hi);
    const int32_t shift_y = Translation_Peak(sc.shifts.y, bins.y_lo, bins.y_hi);
    for (int j = 0; j < gallery.minutiae.count; ++j) {
        gallery.minutiae.minutiae[j].x += shift_x;
        gallery.minutiae.minutiae[j].y += shift_y;
    }
    if (!REPORT) return Aligned_Walk<false>(st, nullptr, nullptr);
    sink->Translation(st, shift_x, shift_y);
    int accepted_count = 0;
    const int32_t score = Aligned_Walk<true>(st, sc.accepted, &accepted_count);
    sink->Scored(st, sc.accepted, accepted_count, score);
    return score;
}

}  // namespace

int32_t Aligned_Score(const MatcherState& state) { return Aligned_Walk<false>(state, nullptr, nullptr); }

int32_t Aligned_Score(const MatcherState& state, int16_t* accepted, int* accepted_count) {
    return Aligned_Walk<true>(state, accepted, accepted_count);
}

int Build_Gallery_Side(MatcherTables& tables, ComparisonSink* sink) {
    return sink ? Build_Side<true>(tables, sink) : Build_Side<false>(tables, nullptr);
}

int32_t Score_Gallery_Side(MatcherTables& tables, ComparisonSink* sink) {
    return sink ? Score_Side<true>(tables, sink) : Score_Side<false>(tables, nullptr);
}

int32_t Decide_Gallery_Side(MatcherTables& tables, int32_t threshold) {
    return Score_Side<false, true>(tables, nullptr, threshold);
}

int32_t Match_Against_Prepared(MatcherTables& tables, ComparisonSink* sink) {
    if (!Build_Gallery_Side(tables, sink)) return 0;
    return Score_Gallery_Side(tables, sink);
}

int Prepare_Probe_Side(MatcherTables& tables, const TemplateRecord& probe) {
    MatcherState& st = tables.state;
    // From here on P is 0 and every bucket empty until the probe is prepared.
    std::memset(&st, 0, sizeof st);
    if (Decode_Template(probe, st.probe.minutiae) != 0) return 0;
    return Prepare_Probe(st.probe, tables.scratch.neighbours);
}

int32_t Match_Full(MatcherTables& tables, const TemplateRecord& probe, const TemplateRecord& gallery,
                   ComparisonSink* sink) {
    if (!Prepare_Probe_Side(tables, probe)) return 0;
    if (Decode_Template(gallery, tables.state.gallery.minutiae) != 0) return 0;   // probe stays prepared
    return Match_Against_Prepared(tables, sink);
}

}  // namespace velquist
