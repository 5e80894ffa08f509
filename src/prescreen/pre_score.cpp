#include "prescreen/pre_score.h"

#include <cstring>

#include "geometry/direction.h"
#include "geometry/tables.h"
#include "kernel/vector_intrinsics.h"

namespace velquist {
namespace {

constexpr int SCORE_PER_CONTRIBUTION = 4;
constexpr int FULL_CONTRIBUTION = 12;            // an exact pairing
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

// Where the entries of a descriptor block lie, from its count byte.
struct RecordEntries {   // a record: 7 bytes an entry from byte 2
    static constexpr int FIRST = DESCRIPTOR_ENTRIES_OFFSET;
    static constexpr int STRIDE = PACKED_DESCRIPTOR_BYTES;
    static constexpr int DIRECTION = PACKED_DIRECTION_BYTE;
};
struct PackedEntries {   // a PreScoreBlock: 6 bytes an entry from byte 1
    static constexpr int FIRST = PRESCORE_BLOCK_ENTRIES;
    static constexpr int STRIDE = PRESCORE_BLOCK_ENTRY_BYTES;
    static constexpr int DIRECTION = PRESCORE_BLOCK_DIRECTION_BYTE;
};

template <class Layout>
inline const uint8_t* Entry(const uint8_t* block, int k) {
    return block + Layout::FIRST + Layout::STRIDE * k;
}

// An entry outside the codes that descriptors are made of (directions 30 or
// 31, a minutia direction of 240 or more) is passed over; the others keep
// their own positions k.
inline bool Usable(int e0, int e1, int e2, int minutia_direction) {
    return e0 < DIRECTION_CODES && e1 < DIRECTION_CODES && e2 < DIRECTION_CODES && minutia_direction < DIRECTION_UNITS;
}

inline EntryView View_Of(const uint8_t* e, int word) {   // byte 5 is not read
    return EntryView{{word & 31, (word >> 5) & 31, (word >> 10) & 31}, {e[2] & 15, e[2] >> 4, e[3] & 15},
                     {e[3] >> 4, e[4] & 15, e[4] >> 4}};
}

// Phase 1, portable: every usable entry against the descriptors of its nine
// buckets, keeping the best per entry and per descriptor.
template <class Layout>
void Score_Entries(const uint8_t* block, int m, const DescriptorList& list, const DescriptorBuckets& buckets,
                   PreScoreTables& tables) {
    const BucketTable& b01 = buckets.buckets_01;
    const BucketTable& b02 = buckets.buckets_02;
    const BucketTable& b12 = buckets.buckets_12;

    for (int k = 0; k < m; ++k) {
        const uint8_t* const e = Entry<Layout>(block, k);
        const int word = e[0] | e[1] << 8;   // bit 15 is not read
        const int e0 = word & 31, e1 = (word >> 5) & 31, e2 = (word >> 10) & 31;
        if (!Usable(e0, e1, e2, e[Layout::DIRECTION])) continue;

        const int c01 = Cell(e0, e1), c02 = Cell(e0, e2), c12 = Cell(e1, e2);
        // Cheapest rejection first: the nine buckets of the combinations.
        if ((b01.count[c01] | b02.count[c02] | b12.count[c12] | b02.count[c01] | b12.count[c01] |
             b01.count[c02] | b12.count[c02] | b01.count[c12] | b02.count[c12]) == 0)
            continue;

        const EntryView view = View_Of(e, word);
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

// The mask walk. A pairing I-J (S) of an entry is one mask: the descriptors
// whose slot I agrees with the entry's slot J under shift S. A combination
// accepts exactly the descriptors of its bucket that pass its two key
// pairings and its extra condition (the bucket holds the descriptors whose
// key directions agree, and agreement includes the direction): the AND of its
// two masks, less those of the pairing it is scored only without. The
// accepted descriptors are scored in ascending order, as the bucket lists
// them, so the ties come out as in the bucket walk.
template <int I, int J, int S>
inline uint32_t Agreeing(const AgreementMasks& masks, const EntryView& e) {
    return masks.direction[I][e.direction_code[J]] & masks.distance[I][e.distance_code[J]] &
           masks.bearing[I][Shift_Index(S)][e.bearing_code[J]];
}

inline int Lowest_Bit(uint32_t mask) {   // mask is not zero
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctz(mask);
#else
    int k = 0;
    while (!(mask & 1)) { mask >>= 1; ++k; }
    return k;
#endif
}

// The bests of the mask walk: an entry's best is its walk's own (each entry
// is walked once); a descriptor's counts only once the descriptor is in
// `scored`, so nothing needs clearing first. Ties as in Keep_Best.
struct EntryBest {
    int32_t score;
    int32_t descriptor;
};

inline void Keep_Mask_Best(PreScoreTables& tables, uint32_t& scored, EntryBest& entry, int32_t score, int d, int k) {
    if (score > entry.score) entry = EntryBest{score, d};
    const uint32_t bit = uint32_t(1) << d;
    if (score > ((scored & bit) ? tables.descriptor_score[d] : 0)) {
        tables.descriptor_score[d] = score;
        tables.descriptor_entry[d] = k;
        scored |= bit;
    }
}

template <int I1, int J1, int S1, int I2, int J2, int S2, Extra X>
inline void Score_Accepted(uint32_t accepted, const DescriptorList& list, const EntryView& entry, int k,
                           PreScoreTables& tables, uint32_t& scored, EntryBest& best) {
    for (; accepted; accepted &= accepted - 1) {
        const int d = Lowest_Bit(accepted);
        const LocalDescriptor& probe = list.descriptors[d];
        int sum = Pairing<I1, J1, S1>(probe, entry) + Pairing<I2, J2, S2>(probe, entry);
        if (X == Extra::Third22) sum += Pairing<2, 2, 0>(probe, entry);
        Keep_Mask_Best(tables, scored, best, SCORE_PER_CONTRIBUTION * sum, d, k);
    }
}

// The nine combinations of one usable entry through the masks; adds the
// descriptors that gained a best to `scored`.
inline void Score_Entry_By_Masks(const AgreementMasks& masks, const DescriptorList& list, const EntryView& view,
                                 int k, PreScoreTables& tables, uint32_t& scored) {
    constexpr int P = BEARING_SHIFT, N = -BEARING_SHIFT;
    const uint32_t a00 = Agreeing<0, 0, 0>(masks, view), a11 = Agreeing<1, 1, 0>(masks, view);
    const uint32_t a22 = Agreeing<2, 2, 0>(masks, view), a21p = Agreeing<2, 1, P>(masks, view);
    const uint32_t a10p = Agreeing<1, 0, P>(masks, view), a12n = Agreeing<1, 2, N>(masks, view);
    const uint32_t a01n = Agreeing<0, 1, N>(masks, view);
    const uint32_t c1 = a00 & a11, c2 = a00 & a22 & ~a11, c3 = a11 & a22 & ~a00, c4 = a00 & a21p;
    const uint32_t c5 = a10p & a21p, c6 = a00 & a12n, c7 = a10p & a22, c8 = a01n & a12n, c9 = a01n & a22;
    if ((c1 | c2 | c3 | c4 | c5 | c6 | c7 | c8 | c9) == 0) return;
    EntryBest best{0, 0};
    Score_Accepted<0, 0, 0, 1, 1, 0, Extra::Third22>(c1, list, view, k, tables, scored, best);
    Score_Accepted<0, 0, 0, 2, 2, 0, Extra::None>(c2, list, view, k, tables, scored, best);
    Score_Accepted<1, 1, 0, 2, 2, 0, Extra::None>(c3, list, view, k, tables, scored, best);
    Score_Accepted<0, 0, 0, 2, 1, P, Extra::None>(c4, list, view, k, tables, scored, best);
    Score_Accepted<1, 0, P, 2, 1, P, Extra::None>(c5, list, view, k, tables, scored, best);
    Score_Accepted<0, 0, 0, 1, 2, N, Extra::None>(c6, list, view, k, tables, scored, best);
    Score_Accepted<1, 0, P, 2, 2, 0, Extra::None>(c7, list, view, k, tables, scored, best);
    Score_Accepted<0, 1, N, 1, 2, N, Extra::None>(c8, list, view, k, tables, scored, best);
    Score_Accepted<0, 1, N, 2, 2, 0, Extra::None>(c9, list, view, k, tables, scored, best);
    tables.entry_score[k] = best.score;
    tables.entry_descriptor[k] = best.descriptor;
}

// Phase 2, mutual best: of the descriptors that scored, those whose best
// entry's best descriptor is themselves; as a mask.
uint32_t Mutual_Bests(uint32_t scored, PreScoreTables& tables) {
    uint32_t mutual = scored;
    for (uint32_t rest = scored; rest; rest &= rest - 1) {
        const int d = Lowest_Bit(rest);
        if (tables.entry_descriptor[tables.descriptor_entry[d]] != d) mutual &= ~(uint32_t(1) << d);
    }
    return mutual;
}

// Phase 3: the surviving descriptors gather in clusters of rotation, in
// ascending order; the largest cluster sum is the pre-score.
template <class Layout>
int32_t Largest_Rotation_Cluster(const uint8_t* block, uint32_t survivors, const DescriptorList& list,
                                 PreScoreTables& tables) {
    tables.cluster_count = 0;
    // Ties: a rotation joins the first cluster, in order of creation, whose
    // first member lies within 6 units; a cluster's rotation never moves.
    int32_t best = 0;
    for (; survivors; survivors &= survivors - 1) {
        const int d = Lowest_Bit(survivors);
        const int32_t s = tables.descriptor_score[d];
        const int k = tables.descriptor_entry[d];
        const int entry_direction = Entry<Layout>(block, k)[Layout::DIRECTION];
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

template <class Layout>
int32_t PreScore_Portable(const uint8_t* block, const PreScoreProbe& probe, PreScoreTables& tables) {
    const int m = block[0];
    if (m == 0 || m > MAX_STORED_DESCRIPTORS) return 0;
    std::memset(tables.entry_score, 0, sizeof tables.entry_score);
    std::memset(tables.entry_descriptor, 0, sizeof tables.entry_descriptor);
    std::memset(tables.descriptor_score, 0, sizeof tables.descriptor_score);
    std::memset(tables.descriptor_entry, 0, sizeof tables.descriptor_entry);
    Score_Entries<Layout>(block, m, *probe.list, *probe.buckets, tables);
    uint32_t scored = 0;
    for (int d = 0; d < probe.list->count; ++d) scored |= uint32_t(tables.descriptor_score[d] != 0) << d;
    return Largest_Rotation_Cluster<Layout>(block, Mutual_Bests(scored, tables), *probe.list, tables);
}

// The mask walk of the entries given by a mask of positions (each usable,
// and those not given meet no descriptor), then phases 2 and 3. With no
// descriptor scored, the pre-score is 0.
template <class Layout>
int32_t Finish_By_Masks(const uint8_t* block, uint32_t entries, const PreScoreProbe& probe, PreScoreTables& tables) {
    uint32_t scored = 0;
    for (; entries; entries &= entries - 1) {
        const int k = Lowest_Bit(entries);
        const uint8_t* const e = Entry<Layout>(block, k);
        Score_Entry_By_Masks(*probe.masks, *probe.list, View_Of(e, e[0] | e[1] << 8), k, tables, scored);
    }
    if (scored == 0) return 0;
    return Largest_Rotation_Cluster<Layout>(block, Mutual_Bests(scored, tables), *probe.list, tables);
}

// The usable entries of a block, as a mask of positions.
template <class Layout>
uint32_t Usable_Entries(const uint8_t* block, int m) {
    uint32_t usable = 0;
    for (int k = 0; k < m; ++k) {
        const uint8_t* const e = Entry<Layout>(block, k);
        const int word = e[0] | e[1] << 8;
        usable |= uint32_t(Usable(word & 31, (word >> 5) & 31, (word >> 10) & 31, e[Layout::DIRECTION])) << k;
    }
    return usable;
}

#if defined(VELQUIST_SSE2_FORM)
// SSE2: the mask walk entry by entry; its look-ups are scalar (the form has
// no byte shuffle to look up many at once).
template <class Layout>
int32_t PreScore_Sse2(const uint8_t* block, const PreScoreProbe& probe, PreScoreTables& tables) {
    const int m = block[0];
    if (m == 0 || m > MAX_STORED_DESCRIPTORS) return 0;
    return Finish_By_Masks<Layout>(block, Usable_Entries<Layout>(block, m), probe, tables);
}
#endif

#if defined(VELQUIST_WIDE_FORMS)
// AVX2: the entries one a byte lane, all 19 in one vector. Each entry's two
// words (bytes 0-3 and 3-6) come by gathers of eight, and are turned into
// planes of one byte of every entry; the field codes are masks and shifts
// of the planes, and a pairing is looked up plane by plane of its masks,
// by byte shuffles of 16 codes (two and a blend for the 32 direction codes).
// The lanes whose combinations accept anything are walked after.
VELQUIST_AVX2_TARGET inline __m256i Table_Row(const uint8_t* row) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
}

// Byte plane `plane` of the pairing's mask, for every lane.
template <int I, int S>
VELQUIST_AVX2_TARGET inline __m256i Agreeing_Plane(const AgreementMasks& m, int plane, __m256i direction,
                                                   __m256i upper_codes, __m256i distance, __m256i bearing) {
    const uint8_t* const dr = m.direction_planes[I][plane];
    const __m256i low = _mm256_shuffle_epi8(Table_Row(dr), direction);
    const __m256i high = _mm256_shuffle_epi8(Table_Row(dr + NIBBLE_TABLE), direction);
    const __m256i dd = _mm256_shuffle_epi8(Table_Row(m.distance_planes[I][plane]), distance);
    const __m256i db = _mm256_shuffle_epi8(Table_Row(m.bearing_planes[I][Shift_Index(S)][plane]), bearing);
    return _mm256_and_si256(_mm256_blendv_epi8(low, high, upper_codes), _mm256_and_si256(dd, db));
}

// Planes 0..3 of the 24 entries 8g + lane of three vectors of words: lane k
// of plane j is byte j of entry k's word. Lanes 24..31 are zero.
struct BytePlanes {
    __m256i plane[4];
};
VELQUIST_AVX2_TARGET inline BytePlanes Planes_Of(const __m256i* words) {
    // Within each 128-bit half, byte j of its four words side by side; then
    // the halves' runs of one byte next to each other: 64-bit run j of p[g]
    // holds byte j of entries 8g..8g + 7.
    const __m256i gather_bytes = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12,
                                                  1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i join_halves = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    __m256i p[3];
    for (int g = 0; g < 3; ++g)
        p[g] = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words[g], gather_bytes), join_halves);
    const __m256i even = _mm256_unpacklo_epi64(p[0], p[1]), odd = _mm256_unpackhi_epi64(p[0], p[1]);
    const __m256i even_last = _mm256_unpacklo_epi64(p[2], _mm256_setzero_si256());
    const __m256i odd_last = _mm256_unpackhi_epi64(p[2], _mm256_setzero_si256());
    return BytePlanes{{_mm256_permute2x128_si256(even, even_last, 0x20), _mm256_permute2x128_si256(odd, odd_last, 0x20),
                       _mm256_permute2x128_si256(even, even_last, 0x31),
                       _mm256_permute2x128_si256(odd, odd_last, 0x31)}};
}

template <class Layout>
VELQUIST_AVX2_TARGET uint32_t Meeting_Entries_Avx2(const uint8_t* block, int m, const AgreementMasks& masks) {
    constexpr int P = BEARING_SHIFT, N = -BEARING_SHIFT;
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i x[3], y[3];   // bytes 0-3 and 3-6 of entries 8g + lane
    for (int g = 0; g < 3; ++g) {
        const __m256i entry = _mm256_add_epi32(lanes, _mm256_set1_epi32(8 * g));
        const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(m), entry);
        const __m256i at = _mm256_add_epi32(_mm256_mullo_epi32(entry, _mm256_set1_epi32(Layout::STRIDE)),
                                            _mm256_set1_epi32(Layout::FIRST));
        const int* const base = reinterpret_cast<const int*>(block);
        x[g] = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, at, live, 1);
        y[g] = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, _mm256_add_epi32(at, _mm256_set1_epi32(3)),
                                           live, 1);
    }
    const BytePlanes low = Planes_Of(x), high = Planes_Of(y);   // bytes 0-3, bytes 3-6
    const __m256i five = _mm256_set1_epi8(31), four = _mm256_set1_epi8(15);
    const __m256i d0 = _mm256_and_si256(low.plane[0], five);
    const __m256i d1 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(low.plane[0], 5), _mm256_set1_epi8(7)),
                                       _mm256_and_si256(_mm256_slli_epi16(low.plane[1], 3), _mm256_set1_epi8(24)));
    const __m256i d2 = _mm256_and_si256(_mm256_srli_epi16(low.plane[1], 2), five);
    const __m256i s0 = _mm256_and_si256(low.plane[2], four), s1 = _mm256_and_si256(_mm256_srli_epi16(low.plane[2], 4), four);
    const __m256i s2 = _mm256_and_si256(low.plane[3], four), b0 = _mm256_and_si256(_mm256_srli_epi16(low.plane[3], 4), four);
    const __m256i b1 = _mm256_and_si256(high.plane[1], four), b2 = _mm256_and_si256(_mm256_srli_epi16(high.plane[1], 4), four);
    const __m256i minutia_direction = high.plane[Layout::DIRECTION - 3];
    // Bit 4 of a direction code, moved to bit 7 for the blends.
    const __m256i u0 = _mm256_slli_epi16(d0, 3), u1 = _mm256_slli_epi16(d1, 3), u2 = _mm256_slli_epi16(d2, 3);

    const __m256i codes = _mm256_set1_epi8(DIRECTION_CODES);
    const __m256i byte_lanes = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                                20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    __m256i usable = _mm256_cmpgt_epi8(_mm256_set1_epi8(int8_t(m)), byte_lanes);
    usable = _mm256_and_si256(usable, _mm256_cmpgt_epi8(codes, d0));
    usable = _mm256_and_si256(usable, _mm256_and_si256(_mm256_cmpgt_epi8(codes, d1), _mm256_cmpgt_epi8(codes, d2)));
    const __m256i last_direction = _mm256_set1_epi8(int8_t(DIRECTION_UNITS - 1));
    usable = _mm256_and_si256(
        usable, _mm256_cmpeq_epi8(_mm256_min_epu8(minutia_direction, last_direction), minutia_direction));

    __m256i any = _mm256_setzero_si256();
    for (int plane = 0; plane < MASK_PLANES; ++plane) {
        const __m256i a00 = Agreeing_Plane<0, 0>(masks, plane, d0, u0, s0, b0);
        const __m256i a11 = Agreeing_Plane<1, 0>(masks, plane, d1, u1, s1, b1);
        const __m256i a22 = Agreeing_Plane<2, 0>(masks, plane, d2, u2, s2, b2);
        const __m256i a21p = Agreeing_Plane<2, P>(masks, plane, d1, u1, s1, b1);
        const __m256i a10p = Agreeing_Plane<1, P>(masks, plane, d0, u0, s0, b0);
        const __m256i a12n = Agreeing_Plane<1, N>(masks, plane, d2, u2, s2, b2);
        const __m256i a01n = Agreeing_Plane<0, N>(masks, plane, d1, u1, s1, b1);
        // As in the AVX-512 form: any two of a00, a11, a22 (c1 to c3), then c4 to c9.
        const __m256i two_of_three =
            _mm256_or_si256(_mm256_and_si256(a00, a11), _mm256_and_si256(a22, _mm256_or_si256(a00, a11)));
        const __m256i with_a00 = _mm256_and_si256(a00, _mm256_or_si256(a21p, a12n));
        const __m256i with_a10p = _mm256_and_si256(a10p, _mm256_or_si256(a21p, a22));
        const __m256i with_a01n = _mm256_and_si256(a01n, _mm256_or_si256(a12n, a22));
        any = _mm256_or_si256(any, _mm256_or_si256(_mm256_or_si256(two_of_three, with_a00),
                                                   _mm256_or_si256(with_a10p, with_a01n)));
    }
    const __m256i none = _mm256_cmpeq_epi8(any, _mm256_setzero_si256());
    return uint32_t(_mm256_movemask_epi8(_mm256_andnot_si256(none, usable)));
}

template <class Layout>
VELQUIST_AVX2_TARGET int32_t PreScore_Avx2(const uint8_t* block, const PreScoreProbe& probe, PreScoreTables& tables) {
    const int m = block[0];
    if (m == 0 || m > MAX_STORED_DESCRIPTORS) return 0;
    return Finish_By_Masks<Layout>(block, Meeting_Entries_Avx2<Layout>(block, m, *probe.masks), probe, tables);
}

// AVX-512: sixteen entries a vector, each lane its entry's two words (bytes
// 0-3 and 3-6) by one gather each; every field code is a shift of them, as
// the permutes read only the low bits of their indices (four for the
// 16-entry tables, five for the 32-entry direction tables). A lane's
// pairings and combinations are the scalar ones, on its entry; the lanes
// whose combinations accept anything are walked after.
template <int I, int S>
VELQUIST_AVX512_TARGET inline __m512i Agreeing_Lanes(const AgreementMasks& m, __m512i direction, __m512i distance,
                                                     __m512i bearing) {
    const __m512i dr = _mm512_permutex2var_epi32(_mm512_loadu_si512(m.direction[I]), direction,
                                                 _mm512_loadu_si512(m.direction[I] + 16));
    const __m512i dd = _mm512_permutexvar_epi32(distance, _mm512_loadu_si512(m.distance[I]));
    const __m512i db = _mm512_permutexvar_epi32(bearing, _mm512_loadu_si512(m.bearing[I][Shift_Index(S)]));
    return _mm512_ternarylogic_epi32(dr, dd, db, 0x80);   // a & b & c
}

template <class Layout>
VELQUIST_AVX512_TARGET uint32_t Meeting_Entries_Avx512(const uint8_t* block, int m, const AgreementMasks& masks) {
    constexpr int P = BEARING_SHIFT, N = -BEARING_SHIFT;
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i five_bits = _mm512_set1_epi32(31), codes = _mm512_set1_epi32(DIRECTION_CODES);
    const __m512i directions = _mm512_set1_epi32(DIRECTION_UNITS), byte = _mm512_set1_epi32(255);
    uint32_t meeting = 0;
    for (int first = 0; first < m; first += 16) {
        const __mmask16 live = __mmask16(m - first >= 16 ? 0xFFFFu : (1u << (m - first)) - 1);
        const __m512i at = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_add_epi32(lanes, _mm512_set1_epi32(first)),
                                                               _mm512_set1_epi32(Layout::STRIDE)),
                                            _mm512_set1_epi32(Layout::FIRST));
        const __m512i x = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), live, at, block, 1);   // bytes 0-3
        const __m512i y = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), live,
                                                      _mm512_add_epi32(at, _mm512_set1_epi32(3)), block, 1);
        const __m512i d0 = x, d1 = _mm512_srli_epi32(x, 5), d2 = _mm512_srli_epi32(x, 10);
        const __m512i s0 = _mm512_srli_epi32(x, 16), s1 = _mm512_srli_epi32(x, 20), s2 = _mm512_srli_epi32(x, 24);
        const __m512i b0 = _mm512_srli_epi32(x, 28), b1 = _mm512_srli_epi32(y, 8), b2 = _mm512_srli_epi32(y, 12);
        const __m512i minutia_direction =
            _mm512_and_si512(_mm512_srli_epi32(y, 8 * (Layout::DIRECTION - 3)), byte);
        __mmask16 usable = _mm512_mask_cmplt_epi32_mask(live, _mm512_and_si512(d0, five_bits), codes);
        usable = _mm512_mask_cmplt_epi32_mask(usable, _mm512_and_si512(d1, five_bits), codes);
        usable = _mm512_mask_cmplt_epi32_mask(usable, _mm512_and_si512(d2, five_bits), codes);
        usable = _mm512_mask_cmplt_epi32_mask(usable, minutia_direction, directions);

        const __m512i a00 = Agreeing_Lanes<0, 0>(masks, d0, s0, b0), a11 = Agreeing_Lanes<1, 0>(masks, d1, s1, b1);
        const __m512i a22 = Agreeing_Lanes<2, 0>(masks, d2, s2, b2), a21p = Agreeing_Lanes<2, P>(masks, d1, s1, b1);
        const __m512i a10p = Agreeing_Lanes<1, P>(masks, d0, s0, b0), a12n = Agreeing_Lanes<1, N>(masks, d2, s2, b2);
        const __m512i a01n = Agreeing_Lanes<0, N>(masks, d1, s1, b1);
        // The nine combinations, ORed: c1 | c2 | c3 is any two of a00, a11,
        // a22 (c1 takes a00 & a11 whatever a22 is).
        const __m512i two_of_three = _mm512_ternarylogic_epi32(a00, a11, a22, 0xE8);   // majority
        const __m512i with_a00 = _mm512_and_si512(a00, _mm512_or_si512(a21p, a12n));   // c4, c6
        const __m512i with_a10p = _mm512_and_si512(a10p, _mm512_or_si512(a21p, a22));  // c5, c7
        const __m512i with_a01n = _mm512_and_si512(a01n, _mm512_or_si512(a12n, a22));  // c8, c9
        const __m512i any = _mm512_ternarylogic_epi32(two_of_three, with_a00, _mm512_or_si512(with_a10p, with_a01n),
                                                      0xFE);   // a | b | c
        meeting |= uint32_t(_mm512_mask_test_epi32_mask(usable, any, any)) << first;
    }
    return meeting;
}

template <class Layout>
VELQUIST_AVX512_TARGET int32_t PreScore_Avx512(const uint8_t* block, const PreScoreProbe& probe,
                                               PreScoreTables& tables) {
    const int m = block[0];
    if (m == 0 || m > MAX_STORED_DESCRIPTORS) return 0;
    return Finish_By_Masks<Layout>(block, Meeting_Entries_Avx512<Layout>(block, m, *probe.masks), probe, tables);
}
#endif

template <class Layout>
int32_t PreScore_Of(const uint8_t* block, const PreScoreProbe& probe, PreScoreTables& tables) {
    switch (Kernel_Form()) {
#if defined(VELQUIST_WIDE_FORMS)
        case KERNEL_AVX512: return PreScore_Avx512<Layout>(block, probe, tables);
        case KERNEL_AVX2: return PreScore_Avx2<Layout>(block, probe, tables);
#endif
#if defined(VELQUIST_SSE2_FORM)
        case KERNEL_SSE2: return PreScore_Sse2<Layout>(block, probe, tables);
#endif
        default: return PreScore_Portable<Layout>(block, probe, tables);
    }
}

}  // namespace

int32_t Compute_PreScore(const uint8_t* block, const PreScoreProbe& probe, PreScoreTables& tables) {
    return PreScore_Of<RecordEntries>(block, probe, tables);
}

int32_t Compute_Packed_PreScore(const PreScoreBlock& block, const PreScoreProbe& probe, PreScoreTables& tables) {
    return PreScore_Of<PackedEntries>(block.bytes, probe, tables);
}

void Pack_PreScore_Block(const uint8_t* block, PreScoreBlock& out) {
    std::memset(&out, 0, sizeof out);
    const int m = block[0];
    out.bytes[0] = uint8_t(m);
    const int kept = m < MAX_STORED_DESCRIPTORS ? m : MAX_STORED_DESCRIPTORS;
    for (int k = 0; k < kept; ++k) {
        const uint8_t* const from = Entry<RecordEntries>(block, k);
        uint8_t* const to = out.bytes + PRESCORE_BLOCK_ENTRIES + PRESCORE_BLOCK_ENTRY_BYTES * k;
        for (int j = 0; j < PRESCORE_BLOCK_DIRECTION_BYTE; ++j) to[j] = from[j];
        to[PRESCORE_BLOCK_DIRECTION_BYTE] = from[PACKED_DIRECTION_BYTE];
    }
}

}  // namespace velquist
