// Translation estimate: consistent correspondences vote their mean shift per
// axis; the peak is the lowest-placed 11-bin window with the largest sum.
#pragma once

#include <cstdint>

#include "matcher/pair_correspondence.h"

namespace velquist {

constexpr int SHIFT_BINS = 512;     // bin k: mean shift k - 256
constexpr int SHIFT_OFFSET = 256;

struct ShiftHistograms {
    int32_t x[SHIFT_BINS];
    int32_t y[SHIFT_BINS];
};

struct ConsistentMatches {
    int32_t count;
    const PairMatch* entries[MAX_PAIRS];   // in the order of the PairMatch list
};

// Bounds of the bins that received a vote: 511 and 0 when none did.
struct VotedBins {
    int32_t x_lo, x_hi, y_lo, y_hi;
};

// Line directions of a correspondence must agree within this once the
// gallery side is turned.
constexpr int LINE_TOLERANCE = 11;

// The summed weights of the correspondences whose line directions agree once
// the gallery side is turned by `rotation` (read before it is turned). Only
// those can be kept by Translation_Vote, so no score sums more.
int32_t Line_Agreeing_Weight(const PairMatchList& matches, int rotation);

// Keeps the correspondences whose line directions agree after the turn and
// whose endpoints agree on the shift, and votes their mean shift. Sets
// matches.count to the number kept.
VotedBins Translation_Vote(PairMatchList& matches, ConsistentMatches& consistent,
                           ShiftHistograms& histograms);

// The shift of one axis, -251..250; 0 when the clamped range is empty.
int32_t Translation_Peak(const int32_t* histogram, int32_t lo, int32_t hi);

}  // namespace velquist
