// Pair correspondence: each gallery pair looks up the probe records of its
// bucket, weighs the similar ones, and mutual best matches become PairMatches
// that vote for the rotation.
#pragma once

#include <cstdint>

#include "geometry/direction.h"
#include "matcher/probe_pair_index.h"

namespace velquist {

// The gallery half of a comparison, rebuilt by every comparison.
struct GallerySide {
    MinutiaSet minutiae;                 // turned and shifted in place during the comparison
    int32_t centre_x, centre_y;          // bounding-box centre before anything moved
    MinutiaPair records[MAX_PAIRS];      // gallery layout; endpoints refer to minutiae
    int32_t pair_count;                  // G, 1..200 during a comparison
};

struct PairMatch {
    const MinutiaPair* probe_pair;       // the record at 2s or its twin at 2s + 1
    const MinutiaPair* gallery_pair;
    int32_t weight;                      // 1..1156
};

struct PairMatchList {
    int32_t count;                       // correspondence count; later the consistent count
    PairMatch matches[MAX_PAIRS];        // ascending gallery pair, at most one per pair
};

constexpr int ROTATION_BINS = DIRECTION_UNITS;   // one bin per direction difference

// A batch is weighed once it holds this many candidates; one gallery pair adds
// at most a bucket's entries, and a bucket holds each record at most once.
constexpr int CANDIDATE_BATCH = 2048;

// Best candidates so far, per gallery pair and per probe record.
struct PairMatchScratch {
    int32_t gallery_weight[MAX_PAIRS];
    int32_t gallery_partner[MAX_PAIRS];        // probe record position, -1 for none
    int32_t probe_weight[MAX_PROBE_RECORDS];
    int32_t probe_partner[MAX_PROBE_RECORDS];  // gallery pair position, -1 for none
    // Gallery pair << 16 | index entry, for the entries within the length and
    // angle tolerances, weighed in batches; the vector listing stores whole
    // groups of 16, up to 15 past the last candidate.
    uint32_t candidates[CANDIDATE_BATCH + MAX_PROBE_RECORDS + 16];
    // The vector forms' weighing: per gallery pair its length and angles
    // (as an index Entry_Key), its ends' kinds (bits 16-23 and 24-31) and
    // their feature halves (lo_a, lo_b, hi_a, hi_b a byte each), laid out as
    // an entry's key and detail words, so both are compared lane by lane.
    uint32_t gallery_key[MAX_PAIRS];
    uint32_t gallery_kinds[MAX_PAIRS];
    uint32_t gallery_halves[MAX_PAIRS];
};

// Fills matches and the 240-bin rotation histogram (bin r: summed weights of
// the endpoint votes whose probe minus gallery direction is r). Cannot fail.
// Runs in the Kernel_Form() of the call; every form gives the same matches.
void Match_Pairs(const PreparedProbe& probe, const GallerySide& gallery, PairMatchList& matches,
                 int32_t* rotation_histogram, PairMatchScratch& scratch);

}  // namespace velquist
