// The probe side of the matcher, prepared once per search call: the probe's
// pairs in the probe layout, filed in 144 buckets by the sectors of their two
// endpoint angles.
#pragma once

#include <cstdint>

#include "matcher/neighbour_pairs.h"

namespace velquist {

constexpr int SECTORS = 12;
constexpr int PAIR_BUCKETS = SECTORS * SECTORS;                     // row x 12 + column
constexpr int BUCKETS_PER_RECORD = 4;
constexpr int MAX_INDEX_ENTRIES = BUCKETS_PER_RECORD * MAX_PROBE_RECORDS;   // 1600

// Bucket row stands for angle_a, column for angle_b. A record with angles
// (a, b) is filed under (a-, b-), (a-, b+), (a+, b-), (a+, b+), where (a-, a+)
// are the Overlap_Sectors of a: every probe record within 10 units of a
// gallery pair on both angles lies in the bucket of the pair's plain sectors.
// Invariant: entries of a bucket are in ascending record position, so their
// lengths never decrease.
//
// Beside each entry's position the index keeps the fields the correspondence
// tests first (length and angles), so a bucket walk reads one run of memory;
// and per bucket, where the entries of each length step begin, so a walk can
// start at the first entry that may be long enough.
constexpr int INDEX_PADDING = 32;   // the widest group: a walk reads a whole group from its start, even at the end
constexpr int LENGTH_STEP_SHIFT = 3;                                   // steps of 8
constexpr int LENGTH_STEPS = (MAX_PAIR_LENGTH >> LENGTH_STEP_SHIFT) + 1;   // 0..25

// What the correspondence reads of an entry's record after its first tests.
struct ProbeEntryDetail {
    uint16_t record;                          // its position
    uint8_t kind_a, kind_b;                   // of its endpoints
    uint8_t lo_a, lo_b;                       // feature_lo of its endpoints
    uint8_t hi_a, hi_b;                       // feature_hi of its endpoints
};

// An entry's first tests in one word: length (15..200) in bits 0-7,
// angle_a in 8-15, angle_b in 16-23.
constexpr uint32_t Entry_Key(int length, int angle_a, int angle_b) {
    return uint32_t(length) | uint32_t(angle_a) << 8 | uint32_t(angle_b) << 16;
}

struct ProbePairIndex {
    int16_t bucket_size[PAIR_BUCKETS];
    int16_t bucket_start[PAIR_BUCKETS];       // runs lie one after another in bucket order
    uint16_t entries[MAX_INDEX_ENTRIES];      // positions of probe records
    uint32_t entry_key[MAX_INDEX_ENTRIES];    // Entry_Key of the record of entries[e]
    // The same three fields side by side, for comparing up to 32 entries at
    // once; the arrays run 32 past the last entry (padding, never used).
    int16_t entry_length[MAX_INDEX_ENTRIES + INDEX_PADDING];
    int16_t entry_angle_a[MAX_INDEX_ENTRIES + INDEX_PADDING];
    int16_t entry_angle_b[MAX_INDEX_ENTRIES + INDEX_PADDING];
    ProbeEntryDetail entry_detail[MAX_INDEX_ENTRIES];
    // First entry of the bucket whose length is at least step << 3, or the
    // bucket's end.
    int16_t step_start[PAIR_BUCKETS][LENGTH_STEPS];
};

struct PreparedProbe {
    MinutiaSet minutiae;                       // the decoded probe; records refer to it
    MinutiaPair records[MAX_PROBE_RECORDS];    // pair at 2s, twin at 2s + 1, ascending length
    int32_t record_count;                      // P, 0..400, always even
    ProbePairIndex index;
};

constexpr int Pair_Bucket(int row_sector, int column_sector) { return row_sector * SECTORS + column_sector; }

// Builds the probe records from the decoded probe minutiae and indexes them.
// Returns 1, or 0 when the probe has no pair (P = 0, index untouched).
int Prepare_Probe(PreparedProbe& probe, NeighbourScratch& scratch);

// Builds the index from the probe records and P; cannot fail.
void Index_Probe_Pairs(PreparedProbe& probe);

}  // namespace velquist
