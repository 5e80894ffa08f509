#include "prescreen/pre_score.h"

#include <cstring>

#include "geometry/direction.h"
#include "geometry/tables.h"

namespace velquist {
namespace {

constexpr int SCORE_PER_CONTRIBUTION = 4;
constexpr int FULL_CONTRIBUTION = 12;            // an exact pairing
constexpr int MAX_DIRECTION_DIFFERENCE = 2;      // dr
constexpr int MAX_DISTANCE_DIFFERENCE = 1;       // dd
constexpr int MAX_BEARING_DIFFERENCE = 2;        // db
constexpr int BEARING_SHIFT = 7;                 // adjacent slots: origins 60 units, 7.5 codes apart
constexpr int CLUSTER_REACH = 6;                 // rotations within 6 units of a cluster's first member
constexpr int ABS_DIFF_CENTRE = 16;              // Abs_Diff_Table entry p - q + 16 is abs(p - q)

// The codes of one stored entry, decoded once per entry.
struct EntryView {
    int32_t direction_code[DESCRIPTOR_SLOTS];   // 0..29
    int32_t distance_code[DESCRIPTOR_SLOTS];    // 0..15
    int32_t bearing_code[DESCRIPTOR_SLOTS];     // 0..15
};

// Bits lo..lo + width - 1 of a mask, clipped to bits 0..31.
constexpr uint32_t Bit_Run(int lo, int width) {
    const uint32_t run = (uint32_t(1) << width) - 1;
    return lo >= 0 ? run << lo : run >> -lo;
}

// Quick test of the key pairings, by entry code e (0..15): bit p of
// distance[e] when a probe distance p is within 1 of e, of bearing[s][e] when
// a probe bearing p under shift s (0, +7, -7) is within 2 of e.
struct NearCodeMasks {
    uint32_t distance[16];
    uint32_t bearing[3][16];
};
constexpr NearCodeMasks Make_Near_Code_Masks() {
    NearCodeMasks t{};
    for (int e = 0; e < 16; ++e) {
        t.distance[e] = Bit_Run(e - MAX_DISTANCE_DIFFERENCE, 2 * MAX_DISTANCE_DIFFERENCE + 1);
        // |p + s - e| <= 2: p from e - s - 2 to e - s + 2.
        const int width = 2 * MAX_BEARING_DIFFERENCE + 1;
        t.bearing[0][e] = Bit_Run(e - MAX_BEARING_DIFFERENCE, width);
        t.bearing[1][e] = Bit_Run(e - BEARING_SHIFT - MAX_BEARING_DIFFERENCE, width);
        t.bearing[2][e] = Bit_Run(e + BEARING_SHIFT - MAX_BEARING_DIFFERENCE, width);
    }
    return t;
}
constexpr NearCodeMasks Near_Code_Masks = Make_Near_Code_Masks();

constexpr int Shift_Index(int s) { return s == 0 ? 0 : (s > 0 ? 1 : 2); }

// Contribution 6..12 of a pairing that agrees, 0 for one that does not.
inline int Contribution(int dr, int dd, int db) {
    return dr <= MAX_DIRECTION_DIFFERENCE && dd <= MAX_DISTANCE_DIFFERENCE && db <= MAX_BEARING_DIFFERENCE
               ? FULL_CONTRIBUTION - 2 * dd - dr - db
               : 0;
}

// Pairing I-J (S): probe slot I against entry slot J under bearing shift S.
// Under a shift the bearing difference abs(p + S - e) runs from 0 to 22, past
// the absolute-difference table, so it is computed directly; from 3 on the
// pairing does not agree.
template <int I, int J, int S>
inline int Pairing(const LocalDescriptor& probe, const EntryView& entry) {
    const int dr = Cycle30_Distance_Table[DIRECTION_CODES + probe.neighbour_direction[I] - entry.direction_code[J]];
    const int dd = Abs_Diff_Table[ABS_DIFF_CENTRE + probe.neighbour_distance[I] - entry.distance_code[J]];
    int db = 0;
    if (S == 0) {
        db = Abs_Diff_Table[ABS_DIFF_CENTRE + probe.neighbour_bearing[I] - entry.bearing_code[J]];
    } else {
        const int t = probe.neighbour_bearing[I] + S - entry.bearing_code[J];
        db = t < 0 ? -t : t;
    }
    return Contribution(dr, dd, db);
}

// What a combination does besides its two key pairings.
enum class Extra {
    None,
    Third22,        // 2-2 (0) counts as a third pairing when it agrees
    Unless11,       // scored only when 1-1 (0) does not agree
    Unless00,       // scored only when 0-0 (0) does not agree
};

// Ties: both bests are replaced only by a strictly greater score, so an entry
// keeps its first candidate (in the order of combinations, then of
// descriptors) and a descriptor its lowest-numbered entry.
inline void Keep_Best(PreScoreTables& tables, int32_t score, int d, int k) {
    if (score > tables.entry_score[k]) {
        tables.entry_score[k] = score;
        tables.entry_descriptor[k] = d;
    }
    if (score > tables.descriptor_score[d]) {
        tables.descriptor_score[d] = score;
        tables.descriptor_entry[d] = k;
    }
}

// Scores entry k against the descriptors of one bucket, in ascending order.
// Invariant: the bucket already holds only descriptors whose two key
// directions lie within cyclic distance 2 of the entry's.
// The bucket's invariant already holds the key pairings' direction tests, so
// the masks of the entry view tell at once whether both can agree; most
// candidates fail here, on one predictable branch.
template <int I1, int J1, int S1, int I2, int J2, int S2, Extra X>
inline void Score_Bucket(const BucketTable& table, int cell, const DescriptorList& list,
                         const EntryView& entry, int k, PreScoreTables& tables) {
    const int count = table.count[cell];
    if (count == 0) return;
    const uint8_t* const candidates = table.entries + table.start[cell];
    const uint32_t distance_1 = Near_Code_Masks.distance[entry.distance_code[J1]];
    const uint32_t distance_2 = Near_Code_Masks.distance[entry.distance_code[J2]];
    const uint32_t bearing_1 = Near_Code_Masks.bearing[Shift_Index(S1)][entry.bearing_code[J1]];
    const uint32_t bearing_2 = Near_Code_Masks.bearing[Shift_Index(S2)][entry.bearing_code[J2]];
    const uint32_t* const fields = table.key_fields + table.start[cell];
    for (int c = 0; c < count; ++c) {
        // The table's key slots are the first slots of the two key pairings.
        const uint32_t f = fields[c];
        const uint32_t near = (distance_1 >> (f & 255)) & (bearing_1 >> ((f >> 8) & 255)) &
                              (distance_2 >> ((f >> 16) & 255)) & (bearing_2 >> (f >> 24));
        if (!(near & 1)) continue;
        const int d = candidates[c];
        const LocalDescriptor& probe = list.descriptors[d];
        const int first = Pairing<I1, J1, S1>(probe, entry);
        if (first == 0) continue;
        const int second = Pairing<I2, J2, S2>(probe, entry);
        if (second == 0) continue;
        int sum = first + second;
        if (X == Extra::Third22) sum += Pairing<2, 2, 0>(probe, entry);
        if (X == Extra::Unless11 && Pairing<1, 1, 0>(probe, entry) != 0) continue;
        if (X == Extra::Unless00 && Pairing<0, 0, 0>(probe, entry) != 0) continue;
        Keep_Best(tables, SCORE_PER_CONTRIBUTION * sum, d, k);
    }
}

inline int Cell(int u, int v) { return DIRECTION_CODES * u + v; }

}  // namespace

void Pack_Descriptor(const LocalDescriptor& descriptor, uint8_t* entry) {
    const uint32_t word = uint32_t(descriptor.neighbour_direction[0] & 31u) |
                          uint32_t(descriptor.neighbour_direction[1] & 31u) << 5 |
                          uint32_t(descriptor.neighbour_direction[2] & 31u) << 10;
    entry[0] = uint8_t(word);
    entry[1] = uint8_t(word >> 8);
    entry[2] = uint8_t((descriptor.neighbour_distance[0] & 15u) | (descriptor.neighbour_distance[1] & 15u) << 4);
    entry[3] = uint8_t((descriptor.neighbour_distance[2] & 15u) | (descriptor.neighbour_bearing[0] & 15u) << 4);
    entry[4] = uint8_t((descriptor.neighbour_bearing[1] & 15u) | (descriptor.neighbour_bearing[2] & 15u) << 4);
    entry[5] = 0;
    entry[6] = descriptor.minutia_direction;
}

namespace {

// Phase 1: every usable entry against the descriptors of its nine buckets,
// keeping the best per entry and per descriptor.
void Score_Entries(const uint8_t* block, int m, const DescriptorList& list, const DescriptorBuckets& buckets,
                   PreScoreTables& tables) {
    const BucketTable& b01 = buckets.buckets_01;
    const BucketTable& b02 = buckets.buckets_02;
    const BucketTable& b12 = buckets.buckets_12;

    for (int k = 0; k < m; ++k) {
        const uint8_t* const e = block + DESCRIPTOR_ENTRIES_OFFSET + PACKED_DESCRIPTOR_BYTES * k;
        const int word = e[0] | e[1] << 8;   // bit 15 is not read
        const int e0 = word & 31, e1 = (word >> 5) & 31, e2 = (word >> 10) & 31;
        // An entry outside the codes that descriptors are made of (directions
        // 30 or 31, a minutia direction of 240 or more) is passed over; the
        // others keep their own positions k.
        if (e0 >= DIRECTION_CODES || e1 >= DIRECTION_CODES || e2 >= DIRECTION_CODES ||
            e[PACKED_DIRECTION_BYTE] >= DIRECTION_UNITS)
            continue;

        const int c01 = Cell(e0, e1), c02 = Cell(e0, e2), c12 = Cell(e1, e2);
        // Cheapest rejection first: the nine buckets of the combinations.
        if ((b01.count[c01] | b02.count[c02] | b12.count[c12] | b02.count[c01] | b12.count[c01] |
             b01.count[c02] | b12.count[c02] | b01.count[c12] | b02.count[c12]) == 0)
            continue;

        const EntryView view{{e0, e1, e2}, {e[2] & 15, e[2] >> 4, e[3] & 15},
                             {e[3] >> 4, e[4] & 15, e[4] >> 4}};   // byte 5 is not read

        constexpr int P = BEARING_SHIFT, N = -BEARING_SHIFT;
        //             pairings: key 1   key 2   extra               bucket
        Score_Bucket<0, 0, 0, 1, 1, 0, Extra::Third22>(b01, c01, list, view, k, tables);    // 1
        Score_Bucket<0, 0, 0, 2, 2, 0, Extra::Unless11>(b02, c02, list, view, k, tables);   // 2
        Score_Bucket<1, 1, 0, 2, 2, 0, Extra::Unless00>(b12, c12, list, view, k, tables);   // 3
        Score_Bucket<0, 0, 0, 2, 1, P, Extra::None>(b02, c01, list, view, k, tables);       // 4
        Score_Bucket<1, 0, P, 2, 1, P, Extra::None>(b12, c01, list, view, k, tables);       // 5
        Score_Bucket<0, 0, 0, 1, 2, N, Extra::None>(b01, c02, list, view, k, tables);       // 6
        Score_Bucket<1, 0, P, 2, 2, 0, Extra::None>(b12, c02, list, view, k, tables);       // 7
        Score_Bucket<0, 1, N, 1, 2, N, Extra::None>(b01, c12, list, view, k, tables);       // 8
        Score_Bucket<0, 1, N, 2, 2, 0, Extra::None>(b02, c12, list, view, k, tables);       // 9
    }
}

// Phase 2, mutual best: a descriptor keeps its score only when its best
// entry's best descriptor is itself.
void Keep_Mutual_Bests(const DescriptorList& list, PreScoreTables& tables) {
    for (int d = 0; d < list.count; ++d) {
        if (tables.descriptor_score[d] == 0) continue;
        if (tables.entry_descriptor[tables.descriptor_entry[d]] != d) tables.descriptor_score[d] = 0;
    }
}

// Phase 3: the surviving descriptors gather in clusters of rotation; the
// largest cluster sum is the pre-score.
int32_t Largest_Rotation_Cluster(const uint8_t* block, const DescriptorList& list, PreScoreTables& tables) {
    const int n = list.count;
    tables.cluster_count = 0;
    // Ties: a rotation joins the first cluster, in order of creation, whose
    // first member lies within 6 units; a cluster's rotation never moves.
    int32_t best = 0;
    for (int d = 0; d < n; ++d) {
        const int32_t s = tables.descriptor_score[d];
        if (s == 0) continue;
        const int k = tables.descriptor_entry[d];
        const int entry_direction = block[DESCRIPTOR_ENTRIES_OFFSET + PACKED_DESCRIPTOR_BYTES * k + PACKED_DIRECTION_BYTE];
        const int r = Direction_Difference(list.descriptors[d].minutia_direction, entry_direction);
        int c = 0;
        while (c < tables.cluster_count && Direction_Distance(r, tables.clusters[c].rotation) > CLUSTER_REACH) ++c;
        // Cap: each surviving descriptor has its own entry, so at most 19 clusters open.
        if (c == tables.cluster_count) {
            tables.clusters[c].rotation = r;
            tables.clusters[c].sum = 0;
            ++tables.cluster_count;
        }
        tables.clusters[c].sum += s;
        if (tables.clusters[c].sum > best) best = tables.clusters[c].sum;
    }
    return best;
}

}  // namespace

int32_t Compute_PreScore(const uint8_t* block, const DescriptorList& list, const DescriptorBuckets& buckets,
                         PreScoreTables& tables) {
    const int m = block[0];
    if (m == 0 || m > MAX_STORED_DESCRIPTORS) return 0;
    std::memset(tables.entry_score, 0, sizeof tables.entry_score);
    std::memset(tables.entry_descriptor, 0, sizeof tables.entry_descriptor);
    std::memset(tables.descriptor_score, 0, sizeof tables.descriptor_score);
    std::memset(tables.descriptor_entry, 0, sizeof tables.descriptor_entry);
    Score_Entries(block, m, list, buckets, tables);
    Keep_Mutual_Bests(list, tables);
    return Largest_Rotation_Cluster(block, list, tables);
}

}  // namespace velquist
