#include "matcher/pair_correspondence.h"

#include <cstring>

#include "geometry/direction.h"
#include "kernel/kernel_form.h"

#if defined(VELQUIST_SSE2_FORM) || defined(VELQUIST_WIDE_FORMS)
#include <immintrin.h>
#endif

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

// The candidate listing of each form: List appends gallery pair g << 16 | e
// for every entry e of start..end - 1 within the length and angle
// tolerances of the pair, in entry order, and returns the new count. The
// entries of a bucket never get shorter, so the walk may stop at the first
// one too long. The vector forms test a group of entries at once in 16-bit
// lanes and keep a lane mask of the ones that pass; lanes past the end read
// the padding of the index and are dropped, and so are the lanes from the
// first entry too long on.

struct PortableListing {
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
// Sixteen entries at a time.
struct Avx2Listing {
    VELQUIST_AVX2_TARGET static int List(const ProbePairIndex& index, int g, int start, int end, int32_t length,
                                         int angle_a, int angle_b, uint32_t* candidates, int count) {
        const int32_t longest = length + LENGTH_TOLERANCE, shortest = length - LENGTH_TOLERANCE;
        const uint32_t pair_bits = uint32_t(g) << 16;
        const __m256i low = _mm256_set1_epi16(int16_t(shortest - 1)), high = _mm256_set1_epi16(int16_t(longest + 1));
        const __m256i too = _mm256_set1_epi16(int16_t(longest));
        const __m256i ga = _mm256_set1_epi16(int16_t(angle_a)), gb = _mm256_set1_epi16(int16_t(angle_b));
        const __m256i turn = _mm256_set1_epi16(DIRECTION_UNITS), reach = _mm256_set1_epi16(ANGLE_TOLERANCE + 1);
        for (int e = start; e < end; e += 16) {
            const __m256i len = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index.entry_length + e));
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index.entry_angle_a + e));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index.entry_angle_b + e));
            __m256i da = _mm256_abs_epi16(_mm256_sub_epi16(a, ga));
            da = _mm256_min_epi16(da, _mm256_sub_epi16(turn, da));
            __m256i db = _mm256_abs_epi16(_mm256_sub_epi16(b, gb));
            db = _mm256_min_epi16(db, _mm256_sub_epi16(turn, db));
            __m256i pass = _mm256_and_si256(_mm256_cmpgt_epi16(len, low), _mm256_cmpgt_epi16(high, len));
            pass = _mm256_and_si256(pass, _mm256_and_si256(_mm256_cmpgt_epi16(reach, da), _mm256_cmpgt_epi16(reach, db)));
            // Lanes inside the bucket: bits 0..2 (end - e) - 1 of the byte mask.
            const int left = end - e;
            const uint32_t inside = left >= 16 ? 0xFFFFFFFFu : (uint32_t(1) << (2 * left)) - 1;
            const uint32_t long_bits = uint32_t(_mm256_movemask_epi8(_mm256_cmpgt_epi16(len, too))) & inside & 0x55555555u;
            uint32_t bits = uint32_t(_mm256_movemask_epi8(pass)) & inside & 0x55555555u;
            if (long_bits) bits &= (long_bits & (0u - long_bits)) - 1;
            for (; bits; bits &= bits - 1) candidates[count++] = pair_bits | uint32_t(e + int(_tzcnt_u32(bits) >> 1));
            if (long_bits) break;
        }
        return count;
    }
};

// Thirty-two entries at a time, the tests straight into mask registers and
// the passing entries packed into place sixteen at a time (the store runs up
// to 15 past the count, into the slack of the candidate list).
struct Avx512Listing {
    VELQUIST_AVX512_TARGET static int List(const ProbePairIndex& index, int g, int start, int end, int32_t length,
                                           int angle_a, int angle_b, uint32_t* candidates, int count) {
        const int32_t longest = length + LENGTH_TOLERANCE, shortest = length - LENGTH_TOLERANCE;
        const __m512i low = _mm512_set1_epi16(int16_t(shortest)), high = _mm512_set1_epi16(int16_t(longest));
        const __m512i ga = _mm512_set1_epi16(int16_t(angle_a)), gb = _mm512_set1_epi16(int16_t(angle_b));
        const __m512i turn = _mm512_set1_epi16(DIRECTION_UNITS), reach = _mm512_set1_epi16(ANGLE_TOLERANCE);
        const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m512i pair_bits = _mm512_set1_epi32(int32_t(uint32_t(g) << 16));
        for (int e = start; e < end; e += 32) {
            const int left = end - e;
            const __mmask32 inside = left >= 32 ? ~__mmask32(0) : __mmask32((uint32_t(1) << left) - 1);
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
            uint32_t bits = uint32_t(pass) & ~uint32_t(long_bits);
            if (long_bits) bits &= (uint32_t(long_bits) & (0u - uint32_t(long_bits))) - 1;
            const __m512i first = _mm512_or_si512(pair_bits, _mm512_add_epi32(lanes, _mm512_set1_epi32(e)));
            const __m512i second = _mm512_add_epi32(first, _mm512_set1_epi32(16));
            _mm512_storeu_si512(candidates + count, _mm512_maskz_compress_epi32(__mmask16(bits), first));
            count += int(_mm_popcnt_u32(bits & 0xFFFFu));
            if (bits >> 16) {
                _mm512_storeu_si512(candidates + count, _mm512_maskz_compress_epi32(__mmask16(bits >> 16), second));
                count += int(_mm_popcnt_u32(bits >> 16));
            }
            if (long_bits) break;
        }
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
        for (int c = 0; c < count; ++c) {
            const int pair = int(s.candidates[c] >> 16), e = int(s.candidates[c] & 0xFFFF);
            const MinutiaPair& gp = gallery.records[pair];
            const uint32_t key = index.entry_key[e];
            const int32_t dd = Abs_Difference(int32_t(key & 255), gp.length);
            const int32_t da = Angle_Distance(int(key >> 8 & 255), gp.angle_a);
            const int32_t db = Angle_Distance(int(key >> 16), gp.angle_b);
            const ProbeEntryDetail& detail = index.entry_detail[e];
            const int32_t w = Finish_Weight(detail, Fields_Of(gp), dd, da, db);
            if (w == 0) continue;
            // Ties: strict comparisons keep the first candidate met: the
            // earliest record in bucket order, the lowest gallery pair.
            const int p = detail.record;
            if (w > s.gallery_weight[pair]) { s.gallery_weight[pair] = w; s.gallery_partner[pair] = p; }
            if (w > s.probe_weight[p])      { s.probe_weight[p] = w;      s.probe_partner[p] = pair; }
        }
    }

    // Twin filter: at most one orientation of each probe pair keeps a
    // partner; on a tie the record at 2s.
    for (int r = 0; r < P; r += 2) {
        if (s.probe_weight[r] < s.probe_weight[r + 1]) s.probe_partner[r] = -1;
        else                                           s.probe_partner[r + 1] = -1;
    }

    std::memset(rotation_histogram, 0, ROTATION_BINS * sizeof(int32_t));
    matches.count = 0;
    for (int g = 0; g < G; ++g) {
        const int p = s.gallery_partner[g];
        if (p < 0 || s.probe_partner[p] != g) continue;   // mutual bests only
        const MinutiaPair& pp = probe.records[p];
        const MinutiaPair& gp = gallery.records[g];
        const int32_t w = s.probe_weight[p];
        matches.matches[matches.count++] = PairMatch{&pp, &gp, w};
        rotation_histogram[Direction_Difference(pp.end_a->direction, gp.end_a->direction)] += w;
        rotation_histogram[Direction_Difference(pp.end_b->direction, gp.end_b->direction)] += w;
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
