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
};

struct MatcherTables {
    MatcherState state;
    MatcherScratch scratch;
};

// Clears the matcher state, decodes the probe and prepares its side. Returns
// 1, or 0 when the probe is malformed or has no pair (the probe side is then
// empty and every comparison against it scores 0).
int Prepare_Probe_Side(MatcherTables& tables, const TemplateRecord& probe);

// Compares two records from scratch: Prepare_Probe_Side, then decodes the
// gallery record and scores it. Leaves the
// probe side prepared (or cleared, when the probe is unusable) for later
// Match_Against_Prepared calls. Returns a score of 0 or more, not capped.
int32_t Match_Full(MatcherTables& tables, const TemplateRecord& probe, const TemplateRecord& gallery);

// Scores the gallery template just decoded into state.gallery.minutiae against
// the prepared probe side. Consumes the decoded minutiae (they are moved).
// Exactly Build_Gallery_Side, then Score_Gallery_Side when it returned 1.
int32_t Match_Against_Prepared(MatcherTables& tables);

// The gallery side of the template just decoded into state.gallery.minutiae:
// its bounding-box centre and its pairs in the gallery layout. Returns 1, or
// 0 when it has no pair (the comparison then scores 0).
int Build_Gallery_Side(MatcherTables& tables);

// The rest of a comparison, from the pair correspondence to the score, on the
// gallery side built (or unpacked) into state.gallery, which it consumes.
int32_t Score_Gallery_Side(MatcherTables& tables);

// Score of the consistent correspondences whose endpoints coincide after the
// alignment, normalised by the sizes of both templates.
int32_t Aligned_Score(const MatcherState& state);

}  // namespace velquist
