#include "matcher/pair_correspondence.h"

#include <cstring>

#include "geometry/direction.h"
#include "kernel/vector_intrinsics.h"

namespace velquist {
namespace {

constexpr int32_t LENGTH_TOLERANCE = 12;
constexpr int ANGLE_TOLERANCE = PAIR_ANGLE_TOLERANCE;   // the buckets are built for it
constexpr int32_t BASE_WEIGHT = 963;
constexpr int32_t LENGTH_PENALTY = 44;   // per unit of length difference
constexpr int32_t ANGLE_PENALTY = 30;    // per unit of angle difference
constexpr int32_t WEIGHT_FLOOR = 165;    // a weight must exceed it
// Kind factors over 1024, rounded to nearest: about +20 % and -17 %.
constexpr int32_t KIND_SCALE = 1024;
constexpr int32_t BOTH_KINDS_EQUAL = 1229;
constexpr int32_t BOTH_KINDS_DIFFERENT = 853;
// Feature halves: the low halves may differ by at most 15 each, each unit
// costing 1/32 of the weight; the high halves by at most 31 each and 39
// together, each unit costing 1/40.
constexpr uint32_t LOW_HALF_LIMIT = 16;
constexpr int32_t LOW_HALF_SCALE = 32;
constexpr uint32_t HIGH_HALF_LIMIT = 32;
constexpr uint32_t HIGH_HALVES_LIMIT = 40;
constexpr int32_t HIGH_HALF_SCALE = 40;

constexpr int32_t Abs_Difference(int32_t a, int32_t b) { return a > b ? a - b : b - a; }

// The gallery pair's fields that its candidates are weighed against.
struct GalleryFields {
    int32_t kind_a, kind_b, lo_a, lo_b, hi_a, hi_b;
};

GalleryFields Fields_Of(const MinutiaPair& g) {
    return GalleryFields{g.end_a->kind, g.end_b->kind,
                         int32_t(Feature_Lo(*g.end_a)), int32_t(Feature_Lo(*g.end_b)),
                         int32_t(Feature_Hi(*g.end_a)), int32_t(Feature_Hi(*g.end_b))};
}

// Steps after the length and angle tests: weight, kinds, feature halves.
// Returns 0 when the candidate is passed over. The tests of the feature
// halves are combined into one outcome and the kind factor is chosen without
// a branch: their outcomes are close to random.
inline int32_t Finish_Weight(const ProbeEntryDetail& p, const GalleryFields& g, int32_t dd, int32_t da,
                             int32_t db) {
    int32_t w = BASE_WEIGHT - LENGTH_PENALTY * dd - ANGLE_PENALTY * (da + db);
    const int32_t va = Abs_Difference(p.lo_a, g.lo_a), vb = Abs_Difference(p.lo_b, g.lo_b);
    const int32_t ua = Abs_Difference(p.hi_a, g.hi_a), ub = Abs_Difference(p.hi_b, g.hi_b);
    const bool passes = (w > WEIGHT_FLOOR) & (va < int32_t(LOW_HALF_LIMIT)) & (vb < int32_t(LOW_HALF_LIMIT)) &
                        (ua < int32_t(HIGH_HALF_LIMIT)) & (ub < int32_t(HIGH_HALF_LIMIT)) &
                        (ua + ub < int32_t(HIGH_HALVES_LIMIT));
    if (!passes) return 0;   // w is now odd and in 173..963

    const bool kind_a = p.kind_a == g.kind_a, kind_b = p.kind_b == g.kind_b;
    static constexpr int32_t KIND_FACTOR[3] = {BOTH_KINDS_DIFFERENT, KIND_SCALE, BOTH_KINDS_EQUAL};
    w = (w * KIND_FACTOR[int(kind_a) + int(kind_b)] + KIND_SCALE / 2) / KIND_SCALE;   // one equal: w stays
    w = (LOW_HALF_SCALE - va - vb) * w / LOW_HALF_SCALE;
    return (HIGH_HALF_SCALE - ua - ub) * w / HIGH_HALF_SCALE;
}

// Direction_Distance(a, b) of two directions 0..239 by their difference.
struct AngleDistanceTable {
    uint8_t by_difference[2 * DIRECTION_UNITS - 1];   // index a - b + 239
};
constexpr AngleDistanceTable Make_Angle_Distance_Table() {
    AngleDistanceTable t{};
    for (int d = -(DIRECTION_UNITS - 1); d < DIRECTION_UNITS; ++d)
        t.by_difference[d + DIRECTION_UNITS - 1] = uint8_t(Direction_Distance(d < 0 ? 0 : d, d < 0 ? -d : 0));
    return t;
}
constexpr AngleDistanceTable Angle_Distance_Table = Make_Angle_Distance_Table();
inline int32_t Angle_Distance(int a, int b) { return Angle_Distance_Table.by_difference[a - b + DIRECTION_UNITS - 1]; }

// Ties: strict comparisons keep the first candidate met: the earliest record
// in bucket order, the lowest gallery pair. Written as selections, not
// branches: whether a candidate is the best so far is close to random.
inline void Keep_Pair_Best(PairMatchScratch& s, int32_t w, int pair, int p) {
    const int32_t gallery_best = s.gallery_weight[pair], gallery_partner = s.gallery_partner[pair];
    const bool better_for_gallery = w > gallery_best;
    s.gallery_weight[pair] = better_for_gallery ? w : gallery_best;
    s.gallery_partner[pair] = better_for_gallery ? p : gallery_partner;
    const int32_t probe_best = s.probe_weight[p], probe_partner = s.probe_partner[p];
    const bool better_for_probe = w > probe_best;
    s.probe_weight[p] = better_for_probe ? w : probe_best;
    s.probe_partner[p] = better_for_probe ? pair : probe_partner;
}

// Weighs the listed candidates one by one, in their order.
inline void Weigh_One_By_One(const ProbePairIndex& index, const GallerySide& gallery, int count, PairMatchScratch& s) {
    for (int c = 0; c < count; ++c) {
        const int pair = int(s.candidates[c] >> 16), e = int(s.candidates[c] & 0xFFFF);
        const MinutiaPair& gp = gallery.records[pair];
        const uint32_t key = index.entry_key[e];
        const int32_t dd = Abs_Difference(int32_t(key & 255), gp.length);
        const int32_t da = Angle_Distance(int(key >> 8 & 255), gp.angle_a);
        const int32_t db = Angle_Distance(int(key >> 16), gp.angle_b);
        const ProbeEntryDetail& detail = index.entry_detail[e];
        const int32_t w = Finish_Weight(detail, Fields_Of(gp), dd, da, db);
        if (w != 0) Keep_Pair_Best(s, w, pair, detail.record);
    }
}

// The candidate listing of each form: List appends gallery pair g << 16 | e
// for every entry e of start..end - 1 within the length and angle
// tolerances of the pair, in entry order, and returns the new count. The
// entries of a bucket never get shorter, so the walk may stop at the first
// one too long. The vector forms test a group of entries at once in 16-bit
// lanes and keep a lane mask of the ones that pass; lanes past the end read
// the padding of the index and are dropped, and so are the lanes from the
// first entry too long on.

struct PortableListing {
    static void Prepare_Gallery(const GallerySide&, PairMatchScratch&) {}
    static void Weigh(const ProbePairIndex& index, const GallerySide& gallery, int count, PairMatchScratch& s) {
        Weigh_One_By_One(index, gallery, count, s);
    }
    static int List(const ProbePairIndex& index, int g, int start, int end, int32_t length, int angle_a,
                    int angle_b, uint32_t* candidates, int count) {
        const int32_t longest = length + LENGTH_TOLERANCE, shortest = length - LENGTH_TOLERANCE;
        const uint32_t pair_bits = uint32_t(g) << 16;
        for (int e = start; e < end; ++e) {
            const uint32_t key = index.entry_key[e];
            const int32_t entry_length = int32_t(key & 255);
            if (entry_length > longest) break;
            const int32_t da = Angle_Distance(int(key >> 8 & 255), angle_a);
            const int32_t db = Angle_Distance(int(key >> 16), angle_b);
            candidates[count] = pair_bits | uint32_t(e);
            count += ((entry_length - shortest) | (ANGLE_TOLERANCE - da) | (ANGLE_TOLERANCE - db)) >= 0;
        }
        return count;
    }
};

#if defined(VELQUIST_SSE2_FORM)
// Eight entries at a time.
struct Sse2Listing {
    static void Prepare_Gallery(const GallerySide&, PairMatchScratch&) {}
    static void Weigh(const ProbePairIndex& index, const GallerySide& gallery, int count, PairMatchScratch& s) {
        Weigh_One_By_One(index, gallery, count, s);
    }
    static int List(const ProbePairIndex& index, int g, int start, int end, int32_t length, int angle_a,
                    int angle_b, uint32_t* candidates, int count) {
        const int32_t longest = length + LENGTH_TOLERANCE, shortest = length - LENGTH_TOLERANCE;
        const uint32_t pair_bits = uint32_t(g) << 16;
        const __m128i low = _mm_set1_epi16(int16_t(shortest - 1)), high = _mm_set1_epi16(int16_t(longest + 1));
        const __m128i ga = _mm_set1_epi16(int16_t(angle_a)), gb = _mm_set1_epi16(int16_t(angle_b));
        const __m128i turn = _mm_set1_epi16(DIRECTION_UNITS), reach = _mm_set1_epi16(ANGLE_TOLERANCE + 1);
        const __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
        const __m128i zero = _mm_setzero_si128();
        for (int e = start; e < end; e += 8) {
            const __m128i len = _mm_loadu_si128(reinterpret_cast<const __m128i*>(index.entry_length + e));
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(index.entry_angle_a + e));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(index.entry_angle_b + e));
            __m128i da = _mm_sub_epi16(a, ga);
            da = _mm_max_epi16(da, _mm_sub_epi16(zero, da));
            da = _mm_min_epi16(da, _mm_sub_epi16(turn, da));
            __m128i db = _mm_sub_epi16(b, gb);
            db = _mm_max_epi16(db, _mm_sub_epi16(zero, db));
            db = _mm_min_epi16(db, _mm_sub_epi16(turn, db));
            const __m128i inside = _mm_cmplt_epi16(lanes, _mm_set1_epi16(int16_t(end - e)));
            const __m128i too_long = _mm_and_si128(_mm_cmpgt_epi16(len, _mm_set1_epi16(int16_t(longest))), inside);
            __m128i pass = _mm_and_si128(_mm_cmpgt_epi16(len, low), _mm_cmplt_epi16(len, high));
            pass = _mm_and_si128(pass, _mm_and_si128(_mm_cmplt_epi16(da, reach), _mm_cmplt_epi16(db, reach)));
            pass = _mm_and_si128(pass, inside);
            const unsigned long_bits = unsigned(_mm_movemask_epi8(too_long)) & 0x5555u;
            unsigned bits = unsigned(_mm_movemask_epi8(pass)) & 0x5555u;
            if (long_bits) bits &= (long_bits & (0u - long_bits)) - 1;
            for (; bits; bits &= bits - 1) candidates[count++] = pair_bits | uint32_t(e + (__builtin_ctz(bits) >> 1));
            if (long_bits) break;
        }
        return count;
    }
};
#endif

#if defined(VELQUIST_WIDE_FORMS)
// The vector forms weigh the listed candidates many at once, in 32-bit
// lanes: the entry's key and detail words and the gallery pair's words by
// gathers, the steps of Finish_Weight lane by lane (every quotient is of a
// non-negative value, so a shift or, for 40, a multiply by 52,429 and a
// shift of 21, exact below 65,536: the product's bound is 40 x 1,183), then
// the lanes that weigh more than 0 kept in candidate order.
constexpr uint32_t BY_40_FACTOR = 52429;
constexpr int BY_40_SHIFT = 21;
constexpr bool Exact_Division_By_40(uint32_t below) {
    for (uint32_t x = 0; x < below; ++x)
        if ((x * BY_40_FACTOR) >> BY_40_SHIFT != x / uint32_t(HIGH_HALF_SCALE)) return false;
    return true;
}
static_assert(HIGH_HALF_SCALE == 40 && Exact_Division_By_40(65536), "x / 40 as a multiply and a shift");
static_assert(uint32_t(HIGH_HALF_SCALE) * ((uint32_t(BASE_WEIGHT) * BOTH_KINDS_EQUAL + KIND_SCALE / 2) / KIND_SCALE) <
                  65536, "the last product stays below 65,536");

void Prepare_Gallery_Words(const GallerySide& gallery, PairMatchScratch& s) {
    for (int g = 0; g < gallery.pair_count; ++g) {
        const MinutiaPair& gp = gallery.records[g];
        const Minutia& a = *gp.end_a;
        const Minutia& b = *gp.end_b;
        s.gallery_key[g] = Entry_Key(gp.length, gp.angle_a, gp.angle_b);
        s.gallery_kinds[g] = uint32_t(a.kind) << 16 | uint32_t(b.kind) << 24;
        s.gallery_halves[g] = Feature_Lo(a) | Feature_Lo(b) << 8 | Feature_Hi(a) << 16 | Feature_Hi(b) << 24;
    }
}
static_assert(sizeof(ProbeEntryDetail) == 8, "an entry's detail is two words: record and kinds, feature halves");

// Eight candidates a vector.
VELQUIST_AVX2_TARGET inline __m256i Angle_Distances_Avx2(__m256i a, __m256i b) {
    const __m256i d = _mm256_abs_epi32(_mm256_sub_epi32(a, b));
    return _mm256_min_epi32(d, _mm256_sub_epi32(_mm256_set1_epi32(DIRECTION_UNITS), d));
}

VELQUIST_AVX2_TARGET void Weigh_Avx2(const ProbePairIndex& index, int count, PairMatchScratch& s) {
    const int* const keys = reinterpret_cast<const int*>(index.entry_key);
    const int* const details = reinterpret_cast<const int*>(index.entry_detail);
    const __m256i byte = _mm256_set1_epi32(255), low16 = _mm256_set1_epi32(0xFFFF);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int c = 0; c < count; c += 8) {
        const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(count - c), lanes);
        const __m256i listed = _mm256_maskload_epi32(reinterpret_cast<const int*>(s.candidates + c), live);
        const __m256i e = _mm256_and_si256(listed, low16), pair = _mm256_srli_epi32(listed, 16);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i key = _mm256_mask_i32gather_epi32(zero, keys, e, live, 4);
        const __m256i kinds = _mm256_mask_i32gather_epi32(zero, details, _mm256_add_epi32(e, e), live, 4);
        const __m256i halves =
            _mm256_mask_i32gather_epi32(zero, details + 1, _mm256_add_epi32(e, e), live, 4);
        const __m256i g_key = _mm256_mask_i32gather_epi32(zero, reinterpret_cast<const int*>(s.gallery_key), pair, live, 4);
        const __m256i g_kinds =
            _mm256_mask_i32gather_epi32(zero, reinterpret_cast<const int*>(s.gallery_kinds), pair, live, 4);
        const __m256i g_halves =
            _mm256_mask_i32gather_epi32(zero, reinterpret_cast<const int*>(s.gallery_halves), pair, live, 4);

        const __m256i dd = _mm256_abs_epi32(_mm256_sub_epi32(_mm256_and_si256(key, byte), _mm256_and_si256(g_key, byte)));
        const __m256i da = Angle_Distances_Avx2(_mm256_and_si256(_mm256_srli_epi32(key, 8), byte),
                                                _mm256_and_si256(_mm256_srli_epi32(g_key, 8), byte));
        const __m256i db = Angle_Distances_Avx2(_mm256_srli_epi32(key, 16), _mm256_srli_epi32(g_key, 16));
        __m256i w = _mm256_sub_epi32(_mm256_set1_epi32(BASE_WEIGHT),
                                     _mm256_add_epi32(_mm256_mullo_epi32(dd, _mm256_set1_epi32(LENGTH_PENALTY)),
                                                      _mm256_mullo_epi32(_mm256_add_epi32(da, db),
                                                                         _mm256_set1_epi32(ANGLE_PENALTY))));
        const __m256i apart = _mm256_or_si256(_mm256_subs_epu8(halves, g_halves), _mm256_subs_epu8(g_halves, halves));
        const __m256i va = _mm256_and_si256(apart, byte), vb = _mm256_and_si256(_mm256_srli_epi32(apart, 8), byte);
        const __m256i ua = _mm256_and_si256(_mm256_srli_epi32(apart, 16), byte), ub = _mm256_srli_epi32(apart, 24);
        __m256i passes = _mm256_and_si256(live, _mm256_cmpgt_epi32(w, _mm256_set1_epi32(WEIGHT_FLOOR)));
        const __m256i low_limit = _mm256_set1_epi32(LOW_HALF_LIMIT), high_limit = _mm256_set1_epi32(HIGH_HALF_LIMIT);
        passes = _mm256_and_si256(passes, _mm256_and_si256(_mm256_cmpgt_epi32(low_limit, va), _mm256_cmpgt_epi32(low_limit, vb)));
        passes = _mm256_and_si256(passes, _mm256_and_si256(_mm256_cmpgt_epi32(high_limit, ua), _mm256_cmpgt_epi32(high_limit, ub)));
        const __m256i high_sum = _mm256_add_epi32(ua, ub);
        passes = _mm256_and_si256(passes, _mm256_cmpgt_epi32(_mm256_set1_epi32(HIGH_HALVES_LIMIT), high_sum));
        const unsigned passing = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(passes)));
        if (passing == 0) continue;

        const __m256i differ = _mm256_xor_si256(kinds, g_kinds);
        const __m256i same_a = _mm256_cmpeq_epi32(_mm256_and_si256(differ, _mm256_set1_epi32(0xFF0000)), zero);
        const __m256i same_b = _mm256_cmpeq_epi32(_mm256_srli_epi32(differ, 24), zero);
        __m256i factor = _mm256_set1_epi32(BOTH_KINDS_DIFFERENT);
        factor = _mm256_blendv_epi8(factor, _mm256_set1_epi32(KIND_SCALE), _mm256_xor_si256(same_a, same_b));
        factor = _mm256_blendv_epi8(factor, _mm256_set1_epi32(BOTH_KINDS_EQUAL), _mm256_and_si256(same_a, same_b));
        w = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(w, factor), _mm256_set1_epi32(KIND_SCALE / 2)), 10);
        w = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(_mm256_set1_epi32(LOW_HALF_SCALE), _mm256_add_epi32(va, vb)), w), 5);
        w = _mm256_mullo_epi32(_mm256_sub_epi32(_mm256_set1_epi32(HIGH_HALF_SCALE), high_sum), w);
        w = _mm256_srli_epi32(_mm256_mullo_epi32(w, _mm256_set1_epi32(int32_t(BY_40_FACTOR))), BY_40_SHIFT);

        alignas(32) int32_t weight[8], record[8], pairs[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(weight), w);
        _mm256_store_si256(reinterpret_cast<__m256i*>(record), _mm256_and_si256(kinds, low16));
        _mm256_store_si256(reinterpret_cast<__m256i*>(pairs), pair);
        for (unsigned rest = passing; rest; rest &= rest - 1) {
            const int lane = int(_tzcnt_u32(rest));
            if (weight[lane] != 0) Keep_Pair_Best(s, weight[lane], pairs[lane], record[lane]);
        }
    }
}

// 44 x dd + 30 x (da + db) of sixteen entries; the weight passes its floor
// when this is below 963 - 165. Lengths and angle distances are at most 255,
// so the sum stays below 32,768.
VELQUIST_AVX2_TARGET inline __m256i Penalty_Avx2(__m256i len, __m256i g_length, __m256i da, __m256i db) {
    const __m256i dd = _mm256_abs_epi16(_mm256_sub_epi16(len, g_length));
    return _mm256_add_epi16(_mm256_mullo_epi16(dd, _mm256_set1_epi16(LENGTH_PENALTY)),
                            _mm256_mullo_epi16(_mm256_add_epi16(da, db), _mm256_set1_epi16(ANGLE_PENALTY)));
}
static_assert(LENGTH_PENALTY * 255 + ANGLE_PENALTY * 2 * 255 < 32768, "the penalty fits 16 bits");

// For each mask of eight lanes, the positions of its set lanes in order, a
// byte each: the permutation that packs them to the front.
struct PackingTable {
    uint64_t lanes[256];
};
constexpr PackingTable Make_Packing_Table() {
    PackingTable t{};
    for (int m = 0; m < 256; ++m) {
        int at = 0;
        for (int lane = 0; lane < 8; ++lane)
            if (m >> lane & 1) t.lanes[m] |= uint64_t(lane) << (8 * at++);
    }
    return t;
}
constexpr PackingTable Packing_Table = Make_Packing_Table();

// Writes the lanes of `words` set in `mask` (eight bits) at out + count, in
// lane order; eight words are stored whatever the mask.
VELQUIST_AVX2_TARGET inline int Pack_Avx2(uint32_t* out, int count, __m256i words, uint32_t mask) {
    const __m256i order = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Packing_Table.lanes + mask)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count), _mm256_permutevar8x32_epi32(words, order));
    return count + int(_mm_popcnt_u32(mask));
}

// Sixteen entries at a time.
struct Avx2Listing {
    static void Prepare_Gallery(const GallerySide& gallery, PairMatchScratch& s) { Prepare_Gallery_Words(gallery, s); }
    VELQUIST_AVX2_TARGET static void Weigh(const ProbePairIndex& index, const GallerySide&, int count,
                                           PairMatchScratch& s) {
        Weigh_Avx2(index, count, s);
    }
    VELQUIST_AVX2_TARGET static int List(const ProbePairIndex& index, int g, int start, int end, int32_t length,
                                         int angle_a, int angle_b, uint32_t* candidates, int count) {
        const int32_t longest = length + LENGTH_TOLERANCE, shortest = length - LENGTH_TOLERANCE;
        const uint32_t pair_bits = uint32_t(g) << 16;
        const __m256i low = _mm256_set1_epi16(int16_t(shortest - 1)), high = _mm256_set1_epi16(int16_t(longest + 1));
        const __m256i too = _mm256_set1_epi16(int16_t(longest));
        const __m256i ga = _mm256_set1_epi16(int16_t(angle_a)), gb = _mm256_set1_epi16(int16_t(angle_b));
        const __m256i turn = _mm256_set1_epi16(DIRECTION_UNITS), reach = _mm256_set1_epi16(ANGLE_TOLERANCE + 1);
        const __m256i g_length = _mm256_set1_epi16(int16_t(length));
        const __m256i floor_room = _mm256_set1_epi16(int16_t(BASE_WEIGHT - WEIGHT_FLOOR));
        const __m256i eight = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        // One group at least (an empty run's lanes are all outside it): most
        // runs fit one group, so the loop's branch is predictable.
        int e = start;
        do {
            const __m256i len = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index.entry_length + e));
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index.entry_angle_a + e));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index.entry_angle_b + e));
            __m256i da = _mm256_abs_epi16(_mm256_sub_epi16(a, ga));
            da = _mm256_min_epi16(da, _mm256_sub_epi16(turn, da));
            __m256i db = _mm256_abs_epi16(_mm256_sub_epi16(b, gb));
            db = _mm256_min_epi16(db, _mm256_sub_epi16(turn, db));
            __m256i pass = _mm256_and_si256(_mm256_cmpgt_epi16(len, low), _mm256_cmpgt_epi16(high, len));
            pass = _mm256_and_si256(pass, _mm256_and_si256(_mm256_cmpgt_epi16(reach, da), _mm256_cmpgt_epi16(reach, db)));
            // The weight's floor too: it needs only these three differences,
            // and about half the entries within the tolerances fail it.
            pass = _mm256_and_si256(pass, _mm256_cmpgt_epi16(floor_room, Penalty_Avx2(len, g_length, da, db)));
            // Lanes inside the bucket: bits 0..2 (end - e) - 1 of the byte mask.
            const int left = end - e;
            const uint32_t inside = _bzhi_u32(~0u, uint32_t(left < 16 ? 2 * left : 32));
            const uint32_t long_bits = uint32_t(_mm256_movemask_epi8(_mm256_cmpgt_epi16(len, too))) & inside & 0x55555555u;
            // The lanes before the first too long; every lane when none is.
            uint32_t bits = uint32_t(_mm256_movemask_epi8(pass)) & inside & 0x55555555u & ((long_bits & (0u - long_bits)) - 1);
            // The passing lanes packed into place eight at a time (the store
            // runs up to 7 past the count, into the slack of the list).
            const uint32_t lanes_passing = _pext_u32(bits, 0x55555555u);
            const __m256i first = _mm256_add_epi32(_mm256_set1_epi32(int32_t(pair_bits | uint32_t(e))), eight);
            const __m256i second = _mm256_add_epi32(first, _mm256_set1_epi32(8));
            count = Pack_Avx2(candidates, count, first, lanes_passing & 0xFF);
            count = Pack_Avx2(candidates, count, second, lanes_passing >> 8);
            // The walk ends at the first too long: e becomes end, without a
            // branch (whether a group holds one is close to random).
            const int next = e + 16;
            e = next + ((end - next) & -int(long_bits != 0));
        } while (e < end);
        return count;
    }
};

// Thirty-two entries at a time, the tests straight into mask registers and
// the passing entries packed into place sixteen at a time (the store runs up
// to 15 past the count, into the slack of the candidate list).
struct Avx512Listing {
    static void Prepare_Gallery(const GallerySide& gallery, PairMatchScratch& s) { Prepare_Gallery_Words(gallery, s); }
    // The weighing of eight lanes a vector: sixteen-lane gathers and their
    // masks measured some 10 % slower on the processors at hand.
    VELQUIST_AVX512_TARGET static void Weigh(const ProbePairIndex& index, const GallerySide&, int count,
                                             PairMatchScratch& s) {
        Weigh_Avx2(index, count, s);
    }
    VELQUIST_AVX512_TARGET static int List(const ProbePairIndex& index, int g, int start, int end, int32_t length,
                                           int angle_a, int angle_b, uint32_t* candidates, int count) {
        const int32_t longest = length + LENGTH_TOLERANCE, shortest = length - LENGTH_TOLERANCE;
        const __m512i low = _mm512_set1_epi16(int16_t(shortest)), high = _mm512_set1_epi16(int16_t(longest));
        const __m512i ga = _mm512_set1_epi16(int16_t(angle_a)), gb = _mm512_set1_epi16(int16_t(angle_b));
        const __m512i turn = _mm512_set1_epi16(DIRECTION_UNITS), reach = _mm512_set1_epi16(ANGLE_TOLERANCE);
        const __m512i g_length = _mm512_set1_epi16(int16_t(length));
        const __m512i floor_room = _mm512_set1_epi16(int16_t(BASE_WEIGHT - WEIGHT_FLOOR));
        const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m512i pair_bits = _mm512_set1_epi32(int32_t(uint32_t(g) << 16));
        int e = start;   // one group at least, as in the AVX2 form
        do {
            const int left = end - e;
            const __mmask32 inside = __mmask32(_bzhi_u32(~0u, uint32_t(left < 32 ? left : 32)));
            const __m512i len = _mm512_loadu_si512(index.entry_length + e);
            const __m512i a = _mm512_loadu_si512(index.entry_angle_a + e);
            const __m512i b = _mm512_loadu_si512(index.entry_angle_b + e);
            __m512i da = _mm512_abs_epi16(_mm512_sub_epi16(a, ga));
            da = _mm512_min_epi16(da, _mm512_sub_epi16(turn, da));
            __m512i db = _mm512_abs_epi16(_mm512_sub_epi16(b, gb));
            db = _mm512_min_epi16(db, _mm512_sub_epi16(turn, db));
            const __mmask32 long_bits = _mm512_mask_cmpgt_epi16_mask(inside, len, high);
            __mmask32 pass = _mm512_mask_cmpge_epi16_mask(inside, len, low);
            pass = _mm512_mask_cmple_epi16_mask(pass, da, reach);
            pass = _mm512_mask_cmple_epi16_mask(pass, db, reach);
            // The weight's floor too, as in the AVX2 form.
            const __m512i dd = _mm512_abs_epi16(_mm512_sub_epi16(len, g_length));
            const __m512i penalty = _mm512_add_epi16(_mm512_mullo_epi16(dd, _mm512_set1_epi16(LENGTH_PENALTY)),
                                                     _mm512_mullo_epi16(_mm512_add_epi16(da, db),
                                                                        _mm512_set1_epi16(ANGLE_PENALTY)));
            pass = _mm512_mask_cmplt_epi16_mask(pass, penalty, floor_room);
            // The lanes before the first too long; every lane when none is.
            const uint32_t bits = uint32_t(pass) & ((uint32_t(long_bits) & (0u - uint32_t(long_bits))) - 1);
            const __m512i first = _mm512_or_si512(pair_bits, _mm512_add_epi32(lanes, _mm512_set1_epi32(e)));
            const __m512i second = _mm512_add_epi32(first, _mm512_set1_epi32(16));
            _mm512_storeu_si512(candidates + count, _mm512_maskz_compress_epi32(__mmask16(bits), first));
            count += int(_mm_popcnt_u32(bits & 0xFFFFu));
            _mm512_storeu_si512(candidates + count, _mm512_maskz_compress_epi32(__mmask16(bits >> 16), second));
            count += int(_mm_popcnt_u32(bits >> 16));
            // The walk ends at the first too long: e becomes end, without a
            // branch (whether a group holds one is close to random).
            const int next = e + 32;
            e = next + ((end - next) & -int(long_bits != 0));
        } while (e < end);
        return count;
    }
};
#endif

// Fills the matches and the histogram with the listing of the form.
template <class Listing>
inline void Match_Pairs_In(const PreparedProbe& probe, const GallerySide& gallery, PairMatchList& matches,
                           int32_t* rotation_histogram, PairMatchScratch& s) {
    const int G = gallery.pair_count;
    const int P = probe.record_count;
    for (int g = 0; g < G; ++g) { s.gallery_weight[g] = 0; s.gallery_partner[g] = -1; }
    for (int p = 0; p < P; ++p) { s.probe_weight[p] = 0; s.probe_partner[p] = -1; }

    // In batches of gallery pairs: first their entries within the length and
    // angle tolerances, listed without a branch on the outcome (about one in
    // four passes, at random); then the listed ones weighed in the same order.
    const ProbePairIndex& index = probe.index;
    Listing::Prepare_Gallery(gallery, s);
    for (int g = 0; g < G;) {
        int count = 0;
        for (; g < G && count < CANDIDATE_BATCH; ++g) {
            const MinutiaPair& gp = gallery.records[g];
            const int bucket = Pair_Bucket(Sector_Table[gp.angle_a], Sector_Table[gp.angle_b]);
            const int32_t shortest = gp.length - LENGTH_TOLERANCE;   // 3 or more
            const int angle_a = gp.angle_a, angle_b = gp.angle_b;
            // Entries before the step of `shortest` are all too short.
            const int start = index.step_start[bucket][shortest >> LENGTH_STEP_SHIFT];
            const int end = index.bucket_start[bucket] + index.bucket_size[bucket];
            count = Listing::List(index, g, start, end, gp.length, angle_a, angle_b, s.candidates, count);
        }
        Listing::Weigh(index, gallery, count, s);
    }

    // Twin filter: at most one orientation of each probe pair keeps a
    // partner; on a tie the record at 2s. Written as selections, as below:
    // the outcomes are close to random.
    for (int r = 0; r < P; r += 2) {
        const int32_t twin_wins = -int32_t(s.probe_weight[r] < s.probe_weight[r + 1]);   // all bits or none
        s.probe_partner[r] |= twin_wins;                                                     // -1 when it lost
        s.probe_partner[r + 1] |= ~twin_wins;
    }

    // Mutual bests only. Each gallery pair is written at the end of the list
    // and kept only if it is one (one that is not refers to probe record 0,
    // which exists once the probe has a pair).
    std::memset(rotation_histogram, 0, ROTATION_BINS * sizeof(int32_t));
    matches.count = 0;
    if (P == 0) return;   // an unusable probe: no partner anywhere
    int count = 0;
    for (int g = 0; g < G; ++g) {
        const int partner = s.gallery_partner[g];
        const int p = partner & ~(partner >> 31);   // 0 for none
        const int32_t mutual = int32_t(partner >= 0) & int32_t(s.probe_partner[p] == g);
        matches.matches[count] = PairMatch{&probe.records[p], &gallery.records[g], s.probe_weight[p]};
        count += mutual;
    }
    matches.count = count;
    // Then the kept ones' votes, two a correspondence (sums: their order
    // does not matter).
    for (int m = 0; m < count; ++m) {
        const PairMatch& match = matches.matches[m];
        const MinutiaPair& pp = *match.probe_pair;
        const MinutiaPair& gp = *match.gallery_pair;
        rotation_histogram[Direction_Difference(pp.end_a->direction, gp.end_a->direction)] += match.weight;
        rotation_histogram[Direction_Difference(pp.end_b->direction, gp.end_b->direction)] += match.weight;
    }
}

__attribute__((flatten)) void Match_Portable(const PreparedProbe& probe, const GallerySide& gallery,
                                             PairMatchList& matches, int32_t* histogram, PairMatchScratch& s) {
    Match_Pairs_In<PortableListing>(probe, gallery, matches, histogram, s);
}
#if defined(VELQUIST_SSE2_FORM)
__attribute__((flatten)) void Match_Sse2(const PreparedProbe& probe, const GallerySide& gallery,
                                         PairMatchList& matches, int32_t* histogram, PairMatchScratch& s) {
    Match_Pairs_In<Sse2Listing>(probe, gallery, matches, histogram, s);
}
#endif
#if defined(VELQUIST_WIDE_FORMS)
VELQUIST_AVX2_TARGET __attribute__((flatten)) void Match_Avx2(const PreparedProbe& probe, const GallerySide& gallery,
                                                              PairMatchList& matches, int32_t* histogram,
                                                              PairMatchScratch& s) {
    Match_Pairs_In<Avx2Listing>(probe, gallery, matches, histogram, s);
}
VELQUIST_AVX512_TARGET __attribute__((flatten)) void Match_Avx512(const PreparedProbe& probe,
                                                                  const GallerySide& gallery, PairMatchList& matches,
                                                                  int32_t* histogram, PairMatchScratch& s) {
    Match_Pairs_In<Avx512Listing>(probe, gallery, matches, histogram, s);
}
#endif

}  // namespace

void Match_Pairs(const PreparedProbe& probe, const GallerySide& gallery, PairMatchList& matches,
                 int32_t* rotation_histogram, PairMatchScratch& s) {
    switch (Kernel_Form()) {
#if defined(VELQUIST_WIDE_FORMS)
        case KERNEL_AVX512: return Match_Avx512(probe, gallery, matches, rotation_histogram, s);
        case KERNEL_AVX2: return Match_Avx2(probe, gallery, matches, rotation_histogram, s);
#endif
#if defined(VELQUIST_SSE2_FORM)
        case KERNEL_SSE2: return Match_Sse2(probe, gallery, matches, rotation_histogram, s);
#endif
        default: return Match_Portable(probe, gallery, matches, rotation_histogram, s);
    }
}

}  // namespace velquist
