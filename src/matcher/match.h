// The pairwise matcher's entry operations and the final score.
#pragma once

#include <cstdint>

#include "matcher/rotation.h"
#include "matcher/translation.h"
#include "template/template_record.h"

namespace velquist {

constexpr int MAX_ACCEPTED = 160;   // Aligned_Score stops the walk here

// What a comparison keeps: the probe side for the whole call, the rest
// rebuilt by every comparison.
struct MatcherState {
    PreparedProbe probe;
    GallerySide gallery;
    PairMatchList matches;
    ConsistentMatches consistent;
};

// Scratch of the stages; each clears or overwrites what it uses.
struct MatcherScratch {
    NeighbourScratch neighbours;
    PairMatchScratch best;
    int32_t rotation_histogram[ROTATION_BINS];
    int32_t rotation_circular[ROTATION_CIRCULAR_BINS];
    ShiftHistograms shifts;
    int16_t accepted[MAX_ACCEPTED];   // for a sink only: positions in state.consistent, ascending
};

struct MatcherTables {
    MatcherState state;
    MatcherScratch scratch;
};

// Where a comparison reports the result of each stage, for a caller that
// looks inside it (the stage benchmark, a picture of one match). The plain
// comparison passes no sink, and each stage then tests one null pointer.
//
// Each report shows the state as that stage left it, valid during the call
// only: later stages turn and shift state.gallery.minutiae and cut
// state.matches.count to the consistent count. Endpoints point into
// state.probe.minutiae and state.gallery.minutiae, so an endpoint's minutia
// index is its offset there (the probe record at 2s + 1 is the one at 2s with
// its endpoints swapped). A comparison that ends early (an unusable probe, a
// malformed gallery record or one without a pair) reports the stages it ran
// and scores 0.
class ComparisonSink {
public:
    // state.gallery.minutiae as decoded, and their bounding-box centre.
    virtual void Decoded(const MatcherState&) {}
    // state.gallery.records: the pair_count gallery-layout pairs.
    virtual void Neighbour_Pairs(const MatcherState&) {}
    // state.matches: the mutual-best correspondences, ascending gallery pair,
    // and rotation_votes, the 240 bins of their votes before smoothing.
    virtual void Correspondences(const MatcherState&, const int32_t* /*rotation_votes*/) {}
    // The rotation 0..239, the gallery side turned by it.
    virtual void Rotation(const MatcherState&, int /*rotation*/) {}
    // state.consistent, and both shifts; the gallery minutiae moved by them.
    virtual void Translation(const MatcherState&, int32_t /*shift_x*/, int32_t /*shift_y*/) {}
    // The raw score, and the positions in state.consistent of the entries
    // whose endpoints coincided (those summed), ascending.
    virtual void Scored(const MatcherState&, const int16_t* /*accepted*/, int /*accepted_count*/,
                        int32_t /*raw_score*/) {}

protected:
    ~ComparisonSink() = default;
};

// Clears the matcher state, decodes the probe and prepares its side. Returns
// 1, or 0 when the probe is malformed or has no pair (the probe side is then
// empty and every comparison against it scores 0).
int Prepare_Probe_Side(MatcherTables& tables, const TemplateRecord& probe);

// Compares two records from scratch: Prepare_Probe_Side, then decodes the
// gallery record and scores it. Leaves the
// probe side prepared (or cleared, when the probe is unusable) for later
// Match_Against_Prepared calls. Returns a score of 0 or more, not capped.
int32_t Match_Full(MatcherTables& tables, const TemplateRecord& probe, const TemplateRecord& gallery,
                   ComparisonSink* sink = nullptr);

// Scores the gallery template just decoded into state.gallery.minutiae against
// the prepared probe side. Consumes the decoded minutiae (they are moved).
// Exactly Build_Gallery_Side, then Score_Gallery_Side when it returned 1.
int32_t Match_Against_Prepared(MatcherTables& tables, ComparisonSink* sink = nullptr);

// The gallery side of the template just decoded into state.gallery.minutiae:
// its bounding-box centre and its pairs in the gallery layout. Returns 1, or
// 0 when it has no pair (the comparison then scores 0).
int Build_Gallery_Side(MatcherTables& tables, ComparisonSink* sink = nullptr);

// The rest of a comparison, from the pair correspondence to the score, on the
// gallery side built (or unpacked) into state.gallery, which it consumes.
int32_t Score_Gallery_Side(MatcherTables& tables, ComparisonSink* sink = nullptr);

// For a caller that asks only whether the score exceeds threshold (0 or
// more), as a search does: the score when it exceeds the threshold, and
// otherwise the score or 0, whichever the comparison reaches first (it may
// stop once it shows that the score cannot exceed the threshold).
int32_t Decide_Gallery_Side(MatcherTables& tables, int32_t threshold);

// Score of the consistent correspondences whose endpoints coincide after the
// alignment, normalised by the sizes of both templates.
int32_t Aligned_Score(const MatcherState& state);

// Aligned_Score that also writes the positions in state.consistent of the
// entries it accepted (at most MAX_ACCEPTED) to accepted, and their number.
int32_t Aligned_Score(const MatcherState& state, int16_t* accepted, int* accepted_count);

}  // namespace velquist
