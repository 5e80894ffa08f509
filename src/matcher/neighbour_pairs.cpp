#include "matcher/neighbour_pairs.h"

#include <cassert>
#include <cstring>

#include "geometry/direction.h"
#include "kernel/vector_intrinsics.h"

namespace velquist {
namespace {

constexpr int32_t MIN_SQUARED = MIN_PAIR_LENGTH * MIN_PAIR_LENGTH;   // 225
constexpr int32_t MAX_SQUARED = MAX_PAIR_LENGTH * MAX_PAIR_LENGTH;   // 40,000
// Rows with fewer neighbours than this drop their farthest by exact squared
// distance (rule 1); longer rows are cut by floored length (rule 2).
constexpr int HISTOGRAM_PRUNING_FROM = 20;
constexpr int BAND_SHIFT = 8;   // bands of 256 squared units

inline uint64_t Bit(int k) { return uint64_t(1) << k; }

inline int Lowest_Bit(uint64_t mask) {   // mask is not zero
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(mask);
#else
    int k = 0;
    while (!(mask & 1)) { mask >>= 1; ++k; }
    return k;
#endif
}

inline int Highest_Bit(uint64_t mask) {   // mask is not zero
#if defined(__GNUC__) || defined(__clang__)
    return 63 - __builtin_clzll(mask);
#else
    int k = 63;
    while (!(mask >> k)) --k;
    return k;
#endif
}

// Set bits of a mask, by halves, nibbles and bytes (no instruction assumed).
inline int Bit_Count(uint64_t mask) {
    mask = mask - ((mask >> 1) & 0x5555555555555555ull);
    mask = (mask & 0x3333333333333333ull) + ((mask >> 2) & 0x3333333333333333ull);
    mask = (mask + (mask >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return int((mask * 0x0101010101010101ull) >> 56);
}

// The row operations of each form. Fill_Rows writes the squared distances of
// every row and its mask of neighbours 15 to 200 apart (step 1 below);
// Below_Mask gives bit k, for k < n, when row[k] < limit; Count gives the
// set bits of a mask. The vector forms read and write whole groups of
// columns up to ROW_COLUMNS, past n only into the row's own storage, and
// drop the bits past n.

// Portable: the matrix is symmetric, so each distance is computed once.
// |dx|, |dy| <= 1023, so q < 2^21; q <= 40,000 already bounds each axis by
// 200.
struct PortableRows {
    static void Fill_Rows(NeighbourScratch& s, int n) {
        std::memset(s.in_range, 0, sizeof s.in_range);
        std::memset(s.row_count, 0, sizeof s.row_count);
        for (int i = 0; i < n; ++i) {
            const int32_t xi = s.x[i], yi = s.y[i];
            uint64_t row = s.in_range[i];   // columns below i are already set
            for (int k = i + 1; k < n; ++k) {
                const int32_t dx = s.x[k] - xi, dy = s.y[k] - yi;
                const int32_t q = dx * dx + dy * dy;
                s.squared[i][k] = q;
                s.squared[k][i] = q;
                const uint64_t near = uint64_t(q >= MIN_SQUARED && q <= MAX_SQUARED);
                row |= near << k;
                s.in_range[k] |= near << i;
                s.row_count[i] += int32_t(near);
                s.row_count[k] += int32_t(near);
            }
            s.in_range[i] = row;
            s.squared[i][i] = 0;
        }
    }
    static uint64_t Below_Mask(const int32_t* row, int n, int32_t limit) {
        uint64_t mask = 0;
        for (int k = 0; k < n; ++k) mask |= uint64_t(row[k] < limit) << k;
        return mask;
    }
    static int Count(uint64_t mask) { return Bit_Count(mask); }
    static void Make_Pairs(const NeighbourScratch& s, const Minutia* m, int pairs, MinutiaPair* out);
};

// The vector forms fill each row whole: dx and dy side by side in 16-bit
// halves of one word per minutia, q by one multiply-add. The coordinate
// table past n is zero.
inline void Pack_Coordinates(NeighbourScratch& s, int n) {
    for (int j = 0; j < n; ++j) s.xy[j] = uint32_t(uint16_t(s.x[j])) | uint32_t(uint16_t(s.y[j])) << 16;
    for (int j = n; j < ROW_COLUMNS; ++j) s.xy[j] = 0;
}

#if defined(VELQUIST_SSE2_FORM)
// Four columns at a time.
struct Sse2Rows {
    static void Fill_Rows(NeighbourScratch& s, int n) {
        Pack_Coordinates(s, n);
        const __m128i low = _mm_set1_epi32(MIN_SQUARED - 1), high = _mm_set1_epi32(MAX_SQUARED + 1);
        for (int i = 0; i < n; ++i) {
            const __m128i own = _mm_set1_epi32(int32_t(s.xy[i]));
            uint64_t row = 0;
            for (int k = 0; k < n; k += 4) {
                const __m128i d = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.xy + k)), own);
                const __m128i q = _mm_madd_epi16(d, d);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(s.squared[i] + k), q);
                const __m128i near = _mm_and_si128(_mm_cmpgt_epi32(q, low), _mm_cmplt_epi32(q, high));
                row |= uint64_t(_mm_movemask_ps(_mm_castsi128_ps(near))) << k;
            }
            row &= Bit(n) - 1;
            s.in_range[i] = row;   // the minutia itself is 0 apart
            s.row_count[i] = Bit_Count(row);
        }
    }
    static uint64_t Below_Mask(const int32_t* row, int n, int32_t limit) {
        uint64_t mask = 0;
        const __m128i l = _mm_set1_epi32(limit);
        for (int k = 0; k < n; k += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
            mask |= uint64_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(v, l)))) << k;
        }
        return mask & (Bit(n) - 1);
    }
    static int Count(uint64_t mask) { return Bit_Count(mask); }
    static void Make_Pairs(const NeighbourScratch& s, const Minutia* m, int pairs, MinutiaPair* out) {
        PortableRows::Make_Pairs(s, m, pairs, out);
    }
};
#endif

#if defined(VELQUIST_WIDE_FORMS)
// Eight columns at a time.
struct Avx2Rows {
    VELQUIST_AVX2_TARGET static void Fill_Rows(NeighbourScratch& s, int n) {
        Pack_Coordinates(s, n);
        const __m256i low = _mm256_set1_epi32(MIN_SQUARED - 1), high = _mm256_set1_epi32(MAX_SQUARED + 1);
        for (int i = 0; i < n; ++i) {
            const __m256i own = _mm256_set1_epi32(int32_t(s.xy[i]));
            uint64_t row = 0;
            for (int k = 0; k < n; k += 8) {
                const __m256i d =
                    _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.xy + k)), own);
                const __m256i q = _mm256_madd_epi16(d, d);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.squared[i] + k), q);
                const __m256i near = _mm256_and_si256(_mm256_cmpgt_epi32(q, low), _mm256_cmpgt_epi32(high, q));
                row |= uint64_t(unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(near)))) << k;
            }
            row &= Bit(n) - 1;
            s.in_range[i] = row;   // the minutia itself is 0 apart
            s.row_count[i] = int(_mm_popcnt_u64(row));
        }
    }
    VELQUIST_AVX2_TARGET static uint64_t Below_Mask(const int32_t* row, int n, int32_t limit) {
        uint64_t mask = 0;
        const __m256i l = _mm256_set1_epi32(limit);
        for (int k = 0; k < n; k += 8) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k));
            mask |= uint64_t(unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(l, v))))) << k;
        }
        return mask & (Bit(n) - 1);
    }
    VELQUIST_AVX2_TARGET static int Count(uint64_t mask) { return int(_mm_popcnt_u64(mask)); }
    VELQUIST_AVX2_TARGET static void Make_Pairs(const NeighbourScratch& s, const Minutia* m, int pairs,
                                                MinutiaPair* out);
};

// Sixteen columns at a time, the comparisons straight into mask registers.
struct Avx512Rows {
    VELQUIST_AVX512_TARGET static void Fill_Rows(NeighbourScratch& s, int n) {
        Pack_Coordinates(s, n);
        const __m512i low = _mm512_set1_epi32(MIN_SQUARED - 1), high = _mm512_set1_epi32(MAX_SQUARED + 1);
        for (int i = 0; i < n; ++i) {
            const __m512i own = _mm512_set1_epi32(int32_t(s.xy[i]));
            uint64_t row = 0;
            for (int k = 0; k < n; k += 16) {
                const __m512i d = _mm512_sub_epi16(_mm512_loadu_si512(s.xy + k), own);
                const __m512i q = _mm512_madd_epi16(d, d);
                _mm512_storeu_si512(s.squared[i] + k, q);
                const __mmask16 near = _mm512_mask_cmplt_epi32_mask(_mm512_cmpgt_epi32_mask(q, low), q, high);
                row |= uint64_t(near) << k;
            }
            row &= Bit(n) - 1;
            s.in_range[i] = row;   // the minutia itself is 0 apart
            s.row_count[i] = int(_mm_popcnt_u64(row));
        }
    }
    VELQUIST_AVX512_TARGET static uint64_t Below_Mask(const int32_t* row, int n, int32_t limit) {
        uint64_t mask = 0;
        const __m512i l = _mm512_set1_epi32(limit);
        for (int k = 0; k < n; k += 16) mask |= uint64_t(_mm512_cmplt_epi32_mask(_mm512_loadu_si512(row + k), l)) << k;
        return mask & (Bit(n) - 1);
    }
    VELQUIST_AVX512_TARGET static int Count(uint64_t mask) { return int(_mm_popcnt_u64(mask)); }
    VELQUIST_AVX512_TARGET static void Make_Pairs(const NeighbourScratch& s, const Minutia* m, int pairs,
                                                  MinutiaPair* out);
};
#endif

// The band (squared distances / 256) of row i's 10th smallest squared
// distance, the row having more than 10 neighbours: the largest band b with
// fewer than 10 neighbours below b x 256, by a binary search of eight fixed
// steps (the 157 bands fit in 256), each counting a compare mask of the row.
template <class Rows>
int Tenth_Band(const NeighbourScratch& s, int i, int n) {
    const int32_t* const q = s.squared[i];
    const uint64_t in_range = s.in_range[i];
    int band = 0;   // invariant: fewer than 10 neighbours below band x 256
    for (int step = 128; step > 0; step >>= 1) {
        const int next = band + step;
        const bool few = Rows::Count(Rows::Below_Mask(q, n, next << BAND_SHIFT) & in_range) < KEPT_NEIGHBOURS;
        band = few ? next : band;
    }
    return band;
}

// The 10th smallest squared distance of row i, known to lie in its band:
// below the band lie fewer than 10 neighbours, so the tenth is the
// (10 - those)-th smallest of the band's.
template <class Rows>
int32_t Tenth_Smallest(const NeighbourScratch& s, int i, int n) {
    const int32_t* const q = s.squared[i];
    const int32_t low = Tenth_Band<Rows>(s, i, n) << BAND_SHIFT;
    const uint64_t below = Rows::Below_Mask(q, n, low) & s.in_range[i];
    const uint64_t band = Rows::Below_Mask(q, n, low + (1 << BAND_SHIFT)) & s.in_range[i] & ~below;
    const int rank = KEPT_NEIGHBOURS - Rows::Count(below);   // 1.. the band's count
    // The rank smallest of the band, ascending, by insertion.
    int32_t smallest[KEPT_NEIGHBOURS];
    int held = 0;
    for (uint64_t rest = band; rest; rest &= rest - 1) {
        const int32_t v = q[Lowest_Bit(rest)];
        if (held == rank && v >= smallest[rank - 1]) continue;
        int at = held < rank ? held++ : rank - 1;
        while (at > 0 && smallest[at - 1] > v) { smallest[at] = smallest[at - 1]; --at; }
        smallest[at] = v;
    }
    return smallest[rank - 1];
}

// The neighbours row i keeps, as a mask of positions. Both rules keep the
// ten nearest and differ only at the boundary:
// rule 1 (11..19 neighbours) drops the farthest by exact squared distance one
// at a time, the lowest position first among equally far ones, so of the
// neighbours at the 10th smallest squared distance the highest positions stay;
// rule 2 (20 or more) compares floored lengths: every neighbour longer than
// the 10th shortest length goes, and of those exactly at it the highest
// positions go first, so the lowest positions stay.
template <class Rows>
uint64_t Kept_Neighbours(const NeighbourScratch& s, int i, int n) {
    const uint64_t in_range = s.in_range[i];
    const int count = s.row_count[i];
    if (count <= KEPT_NEIGHBOURS) return in_range;
    const int32_t tenth = Tenth_Smallest<Rows>(s, i, n);
    const bool by_length = count >= HISTOGRAM_PRUNING_FROM;
    int32_t below = tenth, boundary_end = tenth + 1;   // rule 1: the boundary is the one value
    if (by_length) {
        const int32_t length = Pair_Length(tenth);     // squared distances of that length
        below = length * length;
        boundary_end = (length + 1) * (length + 1);
    }
    const uint64_t nearer = Rows::Below_Mask(s.squared[i], n, below) & in_range;
    uint64_t boundary = Rows::Below_Mask(s.squared[i], n, boundary_end) & in_range & ~nearer;
    const int room = KEPT_NEIGHBOURS - Rows::Count(nearer);
    int extra = Rows::Count(boundary) - room;
    if (by_length) {
        for (; extra > 0; --extra) boundary &= ~Bit(Highest_Bit(boundary));
    } else {
        for (; extra > 0; --extra) boundary &= boundary - 1;
    }
    return nearer | boundary;
}

MinutiaPair Make_Pair(const Minutia& a, const Minutia& b, int32_t squared) {
    MinutiaPair p;
    p.end_a = &a;
    p.end_b = &b;
    p.length = Pair_Length(squared);
    Set_Pair_Line(p, Pair_Line_Direction(b.x - a.x, b.y - a.y, p.length));
    return p;
}

void PortableRows::Make_Pairs(const NeighbourScratch& s, const Minutia* m, int pairs, MinutiaPair* out) {
    for (int p = 0; p < pairs; ++p) {
        const int a = s.emitted_a[p], b = s.emitted_b[p];
        out[p] = Make_Pair(m[a], m[b], s.squared[a][b]);
    }
}

#if defined(VELQUIST_WIDE_FORMS)
// The wide forms make the records of many pairs at once, the steps of
// Make_Pair lane by lane: the length is floor(sqrt(q)), from a single-
// precision root corrected by one either way until s^2 <= q < (s + 1)^2 (so
// it is exact whatever the rounding); the direction as Pair_Line_Direction,
// the arctangent read as the aligned word that holds its byte (no read past
// the table). Then the records are written one by one.
static_assert(sizeof(Atan_Table) % 4 == 0, "the arctangent table is read a word at a time");

struct PairFields {
    alignas(64) int32_t length[16];
    alignas(64) int32_t line[16];
};

inline void Write_Pairs(const NeighbourScratch& s, const Minutia* m, int first, int count, const PairFields& f,
                        MinutiaPair* out) {
    for (int j = 0; j < count; ++j) {
        MinutiaPair& p = out[first + j];
        p.end_a = m + s.emitted_a[first + j];
        p.end_b = m + s.emitted_b[first + j];
        p.length = f.length[j];
        Set_Pair_Line(p, f.line[j]);
    }
}

VELQUIST_AVX2_TARGET void Avx2Rows::Make_Pairs(const NeighbourScratch& s, const Minutia* m, int pairs,
                                               MinutiaPair* out) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i one = _mm256_set1_epi32(1), zero = _mm256_setzero_si256();
    const __m256i near_limit = _mm256_set1_epi32(127);   // 128 or more is scaled
    const int* const xs = s.x;
    const int* const ys = s.y;
    const int* const rows = &s.squared[0][0];
    const int* const reciprocal = reinterpret_cast<const int*>(Length_Reciprocal_Table.data());
    const int* const atan_words = reinterpret_cast<const int*>(&Atan_Table[0][0]);
    PairFields f;
    for (int p = 0; p < pairs; p += 8) {
        const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(pairs - p), lanes);
        const __m256i a = _mm256_maskload_epi32(s.emitted_a + p, live);
        const __m256i b = _mm256_maskload_epi32(s.emitted_b + p, live);
        const __m256i q =
            _mm256_mask_i32gather_epi32(zero, rows, _mm256_add_epi32(_mm256_slli_epi32(a, 6), b), live, 4);
        const __m256i dx = _mm256_sub_epi32(_mm256_mask_i32gather_epi32(zero, xs, b, live, 4),
                                            _mm256_mask_i32gather_epi32(zero, xs, a, live, 4));
        const __m256i dy = _mm256_sub_epi32(_mm256_mask_i32gather_epi32(zero, ys, b, live, 4),
                                            _mm256_mask_i32gather_epi32(zero, ys, a, live, 4));
        __m256i len = _mm256_cvttps_epi32(_mm256_sqrt_ps(_mm256_cvtepi32_ps(q)));
        const __m256i up = _mm256_add_epi32(len, one);
        len = _mm256_blendv_epi8(len, up, _mm256_cmpgt_epi32(_mm256_add_epi32(q, one), _mm256_mullo_epi32(up, up)));
        len = _mm256_add_epi32(len, _mm256_cmpgt_epi32(_mm256_mullo_epi32(len, len), q));   // -1 where s^2 > q
        const __m256i ax = _mm256_abs_epi32(dx), ay = _mm256_abs_epi32(dy);
        const __m256i big = _mm256_and_si256(
            live, _mm256_or_si256(_mm256_cmpgt_epi32(ax, near_limit), _mm256_cmpgt_epi32(ay, near_limit)));
        const __m256i r = _mm256_mask_i32gather_epi32(
            zero, reciprocal, _mm256_sub_epi32(len, _mm256_set1_epi32(RECIPROCAL_FIRST)), big, 4);
        const __m256i scale = _mm256_set1_epi32(127);
        const __m256i sx = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_mullo_epi32(ax, scale), r), 24);
        const __m256i sy = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_mullo_epi32(ay, scale), r), 24);
        const __m256i ux = _mm256_blendv_epi8(ax, sx, big), uy = _mm256_blendv_epi8(ay, sy, big);   // |scaled|
        const __m256i cell = _mm256_add_epi32(_mm256_slli_epi32(uy, 7), ux);
        const __m256i word = _mm256_mask_i32gather_epi32(zero, atan_words, _mm256_srli_epi32(cell, 2), live, 4);
        const __m256i e = _mm256_and_si256(
            _mm256_srlv_epi32(word, _mm256_slli_epi32(_mm256_and_si256(cell, _mm256_set1_epi32(3)), 3)),
            _mm256_set1_epi32(255));
        // Fold_Quadrant on the scaled components: their signs are dx's and
        // dy's, or zero where the scaled magnitude is.
        const __m256i right = _mm256_and_si256(_mm256_cmpgt_epi32(dx, zero), _mm256_cmpgt_epi32(ux, zero));
        const __m256i up_half = _mm256_and_si256(_mm256_cmpgt_epi32(dy, zero), _mm256_cmpgt_epi32(uy, zero));
        const __m256i down_half = _mm256_and_si256(_mm256_cmpgt_epi32(zero, dy), _mm256_cmpgt_epi32(uy, zero));
        const __m256i turn = _mm256_set1_epi32(DIRECTION_UNITS), half = _mm256_set1_epi32(HALF_TURN);
        const __m256i when_right = _mm256_blendv_epi8(e, _mm256_sub_epi32(turn, e), down_half);
        const __m256i when_left = _mm256_blendv_epi8(_mm256_add_epi32(half, e), _mm256_sub_epi32(half, e), up_half);
        __m256i line = _mm256_blendv_epi8(when_left, when_right, right);
        line = _mm256_andnot_si256(_mm256_cmpeq_epi32(line, turn), line);
        _mm256_store_si256(reinterpret_cast<__m256i*>(f.length), len);
        _mm256_store_si256(reinterpret_cast<__m256i*>(f.line), line);
        Write_Pairs(s, m, p, pairs - p < 8 ? pairs - p : 8, f, out);
    }
}

VELQUIST_AVX512_TARGET void Avx512Rows::Make_Pairs(const NeighbourScratch& s, const Minutia* m, int pairs,
                                                   MinutiaPair* out) {
    const __m512i one = _mm512_set1_epi32(1), zero = _mm512_setzero_si512();
    const __m512i near_limit = _mm512_set1_epi32(127);   // 128 or more is scaled
    const __m512i scale = _mm512_set1_epi32(127);
    const __m512i turn = _mm512_set1_epi32(DIRECTION_UNITS), half = _mm512_set1_epi32(HALF_TURN);
    const int* const rows = &s.squared[0][0];
    const void* const atan_words = &Atan_Table[0][0];
    PairFields f;
    for (int p = 0; p < pairs; p += 16) {
        const __mmask16 live = __mmask16(pairs - p >= 16 ? 0xFFFFu : (1u << (pairs - p)) - 1);
        const __m512i a = _mm512_maskz_loadu_epi32(live, s.emitted_a + p);
        const __m512i b = _mm512_maskz_loadu_epi32(live, s.emitted_b + p);
        const __m512i q = _mm512_mask_i32gather_epi32(zero, live, _mm512_add_epi32(_mm512_slli_epi32(a, 6), b), rows, 4);
        const __m512i dx = _mm512_sub_epi32(_mm512_mask_i32gather_epi32(zero, live, b, s.x, 4),
                                            _mm512_mask_i32gather_epi32(zero, live, a, s.x, 4));
        const __m512i dy = _mm512_sub_epi32(_mm512_mask_i32gather_epi32(zero, live, b, s.y, 4),
                                            _mm512_mask_i32gather_epi32(zero, live, a, s.y, 4));
        __m512i len = _mm512_cvttps_epi32(_mm512_sqrt_ps(_mm512_cvtepi32_ps(q)));
        const __m512i up = _mm512_add_epi32(len, one);
        len = _mm512_mask_mov_epi32(len, _mm512_cmple_epi32_mask(_mm512_mullo_epi32(up, up), q), up);
        len = _mm512_mask_sub_epi32(len, _mm512_cmpgt_epi32_mask(_mm512_mullo_epi32(len, len), q), len, one);
        const __m512i ax = _mm512_abs_epi32(dx), ay = _mm512_abs_epi32(dy);
        const __mmask16 big = _mm512_mask_cmpgt_epi32_mask(live, ax, near_limit) |
                              _mm512_mask_cmpgt_epi32_mask(live, ay, near_limit);
        const __m512i r = _mm512_mask_i32gather_epi32(
            zero, big, _mm512_sub_epi32(len, _mm512_set1_epi32(RECIPROCAL_FIRST)), Length_Reciprocal_Table.data(), 4);
        const __m512i ux = _mm512_mask_mov_epi32(
            ax, big, _mm512_srli_epi32(_mm512_mullo_epi32(_mm512_mullo_epi32(ax, scale), r), 24));
        const __m512i uy = _mm512_mask_mov_epi32(
            ay, big, _mm512_srli_epi32(_mm512_mullo_epi32(_mm512_mullo_epi32(ay, scale), r), 24));
        const __m512i cell = _mm512_add_epi32(_mm512_slli_epi32(uy, 7), ux);
        const __m512i word = _mm512_mask_i32gather_epi32(zero, live, _mm512_srli_epi32(cell, 2), atan_words, 4);
        const __m512i e = _mm512_and_si512(
            _mm512_srlv_epi32(word, _mm512_slli_epi32(_mm512_and_si512(cell, _mm512_set1_epi32(3)), 3)),
            _mm512_set1_epi32(255));
        // Fold_Quadrant on the scaled components, as in the AVX2 form.
        const __mmask16 right = _mm512_cmpgt_epi32_mask(dx, zero) & _mm512_cmpgt_epi32_mask(ux, zero);
        const __mmask16 some_y = _mm512_cmpgt_epi32_mask(uy, zero);
        const __mmask16 up_half = _mm512_cmpgt_epi32_mask(dy, zero) & some_y;
        const __mmask16 down_half = _mm512_cmplt_epi32_mask(dy, zero) & some_y;
        const __m512i when_right = _mm512_mask_sub_epi32(e, down_half, turn, e);
        const __m512i when_left = _mm512_mask_sub_epi32(_mm512_add_epi32(half, e), up_half, half, e);
        __m512i line = _mm512_mask_mov_epi32(when_left, right, when_right);
        line = _mm512_mask_mov_epi32(line, _mm512_cmpeq_epi32_mask(line, turn), zero);
        _mm512_store_si512(f.length, len);
        _mm512_store_si512(f.line, line);
        Write_Pairs(s, m, p, pairs - p < 16 ? pairs - p : 16, f, out);
    }
}
#endif

// The record of the same two minutiae seen from end_b.
MinutiaPair Twin_Of(const MinutiaPair& pair) {
    MinutiaPair t;
    t.end_a = pair.end_b;
    t.end_b = pair.end_a;
    t.length = pair.length;
    t.line_direction = uint8_t(Opposite_Direction(pair.line_direction));
    t.angle_a = pair.angle_b;
    t.angle_b = pair.angle_a;
    return t;
}

// The whole build in the rows' form; each form's entry below is compiled
// for its instructions and takes this body in whole.
template <class Rows>
inline int Build_Pairs(const MinutiaSet& set, MinutiaPair* out, PairLayout layout, NeighbourScratch& s) {
    const bool probe_layout = layout == PROBE_LAYOUT;
    const int n = set.count;
    const Minutia* const m = set.minutiae;
    for (int j = 0; j < n; ++j) { s.x[j] = m[j].x; s.y[j] = m[j].y; }

    // 1. Every two minutiae 15 to 200 apart are neighbours of each other.
    Rows::Fill_Rows(s, n);

    // 2. Pruning keeps each row's ten nearest (the rules above); only row i
    // decides what it keeps, so the rows are independent.
    std::memset(s.kept_by, 0, sizeof s.kept_by);
    // Each row's ten marks are made whatever it keeps (those past what it
    // keeps go to row 63, which is never a position), for the reason below.
    for (int i = 0; i < n; ++i) {
        uint64_t rest = Kept_Neighbours<Rows>(s, i, n);
        s.kept[i] = rest;
        assert(Rows::Count(rest) <= KEPT_NEIGHBOURS);
        for (int t = 0; t < KEPT_NEIGHBOURS; ++t) {
            s.kept_by[Lowest_Bit(rest | Bit(63))] |= Bit(i);
            rest &= rest - 1;
        }
    }

    // 3. Emission in scan order, rows ascending and each row's neighbours
    // ascending. Two minutiae give one pair: the lower position emits it when
    // it keeps the other; else the higher one, which then keeps the lower.
    // Cap: 200 pairs, later ones dropped. A row keeps at most ten
    // neighbours, so it emits at most ten pairs: all ten slots are written
    // whatever the row emits (past its count into the slack of the lists, to
    // be written over), so that the loop's trips do not hang on the row.
    static_assert(KEPT_NEIGHBOURS <= 16, "a row's slots fit the slack of the emission lists");
    MinutiaPair* const emitted = probe_layout ? s.pending : out;
    int pairs = 0;
    for (int i = 0; i < n && pairs < MAX_PAIRS; ++i) {
        uint64_t emit = s.kept[i] & ~(s.kept_by[i] & (Bit(i) - 1));
        const int count = Rows::Count(emit);
        assert(count <= KEPT_NEIGHBOURS);
        for (int t = 0; t < KEPT_NEIGHBOURS; ++t) {
            s.emitted_a[pairs + t] = i;
            s.emitted_b[pairs + t] = Lowest_Bit(emit | Bit(63));   // 63 (never a position) once none is left
            emit &= emit - 1;
        }
        pairs = pairs + count < MAX_PAIRS ? pairs + count : MAX_PAIRS;
    }
    Rows::Make_Pairs(s, m, pairs, emitted);
    if (!probe_layout) return pairs;

    // 4. Probe layout: counting sort on length. Slots are handed out from the
    // top of each length's range down, so equal lengths come out in the
    // reverse of their emission order.
    int32_t* const slot = s.length_histogram;
    std::memset(s.length_histogram, 0, sizeof s.length_histogram);
    for (int p = 0; p < pairs; ++p) ++slot[s.pending[p].length];
    slot[MIN_PAIR_LENGTH] -= 1;
    for (int len = MIN_PAIR_LENGTH + 1; len <= MAX_PAIR_LENGTH; ++len) slot[len] += slot[len - 1];
    for (int p = 0; p < pairs; ++p) {
        const int at = slot[s.pending[p].length]--;
        out[2 * at] = s.pending[p];
        out[2 * at + 1] = Twin_Of(s.pending[p]);
    }
    return 2 * pairs;
}

__attribute__((flatten)) int Build_Portable(const MinutiaSet& set, MinutiaPair* out, PairLayout layout,
                                            NeighbourScratch& s) {
    return Build_Pairs<PortableRows>(set, out, layout, s);
}
#if defined(VELQUIST_SSE2_FORM)
__attribute__((flatten)) int Build_Sse2(const MinutiaSet& set, MinutiaPair* out, PairLayout layout,
                                        NeighbourScratch& s) {
    return Build_Pairs<Sse2Rows>(set, out, layout, s);
}
#endif
#if defined(VELQUIST_WIDE_FORMS)
VELQUIST_AVX2_TARGET __attribute__((flatten)) int Build_Avx2(const MinutiaSet& set, MinutiaPair* out,
                                                             PairLayout layout, NeighbourScratch& s) {
    return Build_Pairs<Avx2Rows>(set, out, layout, s);
}
VELQUIST_AVX512_TARGET __attribute__((flatten)) int Build_Avx512(const MinutiaSet& set, MinutiaPair* out,
                                                                 PairLayout layout, NeighbourScratch& s) {
    return Build_Pairs<Avx512Rows>(set, out, layout, s);
}
#endif

}  // namespace

int Build_Neighbour_Pairs(const MinutiaSet& set, MinutiaPair* out, PairLayout layout, NeighbourScratch& s) {
    switch (Kernel_Form()) {
#if defined(VELQUIST_WIDE_FORMS)
        case KERNEL_AVX512: return Build_Avx512(set, out, layout, s);
        case KERNEL_AVX2: return Build_Avx2(set, out, layout, s);
#endif
#if defined(VELQUIST_SSE2_FORM)
        case KERNEL_SSE2: return Build_Sse2(set, out, layout, s);
#endif
        default: return Build_Portable(set, out, layout, s);
    }
}

}  // namespace velquist
