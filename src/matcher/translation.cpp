/*
 * Finds the shift that lays the gallery side over the probe side, one axis at a time.
 * Translation_Vote filters the correspondences, adds the weight of those kept to the histograms at
 * their mean shift, and returns the bounds of the bins it touched; Translation_Peak takes such
 * bounds and slides a window between them. Both pick a form by Kernel_Form() on each call, and the
 * forms have to agree bin for bin, so a change to a tolerance, the rounding or the tie rule
 * belongs in all of them. Line_Agreeing_Weight applies the line test alone and has to run before
 * the gallery is turned and before the vote shortens the list.
 */
#include "matcher/translation.h"

#include <cstddef>
#include <cstring>

#include "geometry/direction.h"
#include "kernel/vector_intrinsics.h"

namespace velquist {
namespace {

// Inclusive and per axis: endpoint shifts of 20 and 36 differ by 16 and pass, 20 and 37 do not.
constexpr int32_t ENDPOINT_AGREEMENT = 16;
constexpr int32_t SHIFT_LIMIT = 256;   // each endpoint shift must be below it
constexpr int WINDOW_HALF = 5;         // 11-bin windows

// The plain forms, the reference of the others.
VotedBins Translation_Vote_Portable(PairMatchList& matches, ConsistentMatches& consistent, ShiftHistograms& h) {
    // The peak search reads up to five bins beyond the voted ones, so bins without a vote must be
    // zero too.
    std::memset(&h, 0, sizeof h);
    // The bounds start inverted so that the first vote sets both ends. With no vote they stay 511
    // and 0, which Translation_Peak takes as an empty range.
    VotedBins bins{SHIFT_BINS - 1, 0, SHIFT_BINS - 1, 0};
    consistent.count = 0;
    for (int c = 0; c < matches.count; ++c) {
        const PairMatch& match = matches.matches[c];
        const MinutiaPair& p = *match.probe_pair;
        const MinutiaPair& g = *match.gallery_pair;
        if (Direction_Distance(p.line_direction, g.line_direction) > LINE_TOLERANCE) continue;
        // Shifts are probe minus gallery, so adding one to a gallery point moves it toward its
        // probe counterpart.
        const int32_t ax = p.end_a->x - g.end_a->x, ay = p.end_a->y - g.end_a->y;
        const int32_t bx = p.end_b->x - g.end_b->x, by = p.end_b->y - g.end_b->y;
        if (Abs32(ax - bx) > ENDPOINT_AGREEMENT || Abs32(ay - by) > ENDPOINT_AGREEMENT) continue;
        // This test also protects the histogram index: with each shift in -255..255 the mean is
        // too, and adding 256 cannot leave the arrays.
        if (Abs32(ax) >= SHIFT_LIMIT || Abs32(bx) >= SHIFT_LIMIT) continue;
        if (Abs32(ay) >= SHIFT_LIMIT || Abs32(by) >= SHIFT_LIMIT) continue;
        // Mean shifts truncate toward zero (-3 / 2 is -1); bins land in 1..511.
        const int32_t kx = (ax + bx) / 2 + SHIFT_OFFSET;
        const int32_t ky = (ay + by) / 2 + SHIFT_OFFSET;
        h.x[kx] += match.weight;
        h.y[ky] += match.weight;
        if (kx < bins.x_lo) bins.x_lo = kx;
        if (kx > bins.x_hi) bins.x_hi = kx;
        if (ky < bins.y_lo) bins.y_lo = ky;
        if (ky > bins.y_hi) bins.y_hi = ky;
        // The entry points into matches.matches, so that array has to stay in place, unchanged,
        // for as long as consistent is used.
        consistent.entries[consistent.count++] = &match;
    }
    // Only the count is cut; the array is not compacted. If entries 0 and 2 of three are kept, the
    // count becomes 2 while matches.matches[1] is still the rejected one, so the kept ones must be
    // read through consistent.entries.
    matches.count = consistent.count;
    return bins;
}

// Needs lo >= 5 and hi <= 506, which the clamp in Translation_Peak provides; otherwise the window
// would run off the histogram. The first window is summed in full and the later ones are derived
// from it.
int32_t Translation_Peak_Portable(const int32_t* histogram, int32_t lo, int32_t hi) {
    int32_t sum = 0;
    for (int k = lo - WINDOW_HALF; k <= lo + WINDOW_HALF; ++k) sum += histogram[k];
    // Ties: strictly greater replaces, so the lowest centre wins.
    int32_t best = sum, best_centre = lo;
    for (int32_t m = lo + 1; m <= hi; ++m) {
        // Moving from centre 10 to 11 adds bin 16 and drops bin 5, so a step costs two reads
        // whatever the window width.
        sum += histogram[m + WINDOW_HALF] - histogram[m - WINDOW_HALF - 1];
        if (sum > best) { best = sum; best_centre = m; }
    }
    return best_centre;
}

// The mean-shift bins of a kept correspondence, x then y.
struct MeanBins {
    int32_t x, y;
};
static_assert(sizeof(MeanBins) == 8, "a vector form writes both bins as one 64-bit lane");

// The votes of the first `kept` entries of consistent, whose bins are
// mean_bins, and the bounds of the bins voted; the lists cut to kept.
inline VotedBins Vote_Kept(const MeanBins* mean_bins, int32_t kept, PairMatchList& matches,
                           ConsistentMatches& consistent, ShiftHistograms& h) {
    // Same inverted start as the portable form, so an empty result looks alike from every form.
    VotedBins bins{SHIFT_BINS - 1, 0, SHIFT_BINS - 1, 0};
    for (int c = 0; c < kept; ++c) {
        // Only entries that passed the tests reach this loop, so the bins need no range check
        // before they index the histograms.
        const int32_t x = mean_bins[c].x, y = mean_bins[c].y, weight = consistent.entries[c]->weight;
        h.x[x] += weight;
        h.y[y] += weight;
        bins.x_lo = x < bins.x_lo ? x : bins.x_lo;
        bins.x_hi = x > bins.x_hi ? x : bins.x_hi;
        bins.y_lo = y < bins.y_lo ? y : bins.y_lo;
        bins.y_hi = y > bins.y_hi ? y : bins.y_hi;
    }
    consistent.count = kept;
    matches.count = kept;
    return bins;
}

// The other forms' vote, on histograms their caller cleared: the same tests
// without a branch on their outcome (which the processor cannot foresee),
// every entry written and the count advanced by the outcome; then the votes
// of the entries kept.
inline VotedBins Translation_Vote_Unbranched(PairMatchList& matches, ConsistentMatches& consistent,
                                             ShiftHistograms& h) {
    // Left uninitialised: Vote_Kept reads just the first `kept` elements, and those have been
    // written by then.
    MeanBins mean_bins[MAX_PAIRS];
    int32_t kept = 0;
    for (int c = 0; c < matches.count; ++c) {
        const PairMatch& match = matches.matches[c];
        const MinutiaPair& p = *match.probe_pair;
        const MinutiaPair& g = *match.gallery_pair;
        const int32_t ax = p.end_a->x - g.end_a->x, ay = p.end_a->y - g.end_a->y;
        const int32_t bx = p.end_b->x - g.end_b->x, by = p.end_b->y - g.end_b->y;
        // Joined with & rather than &&, so all the tests are evaluated each time and none decides
        // a jump. The result is 0 or 1, ready to be added to the count.
        const int32_t agree = int32_t(Direction_Distance(p.line_direction, g.line_direction) <= LINE_TOLERANCE) &
                              int32_t(Abs32(ax - bx) <= ENDPOINT_AGREEMENT) &
                              int32_t(Abs32(ay - by) <= ENDPOINT_AGREEMENT) & int32_t(Abs32(ax) < SHIFT_LIMIT) &
                              int32_t(Abs32(bx) < SHIFT_LIMIT) & int32_t(Abs32(ay) < SHIFT_LIMIT) &
                              int32_t(Abs32(by) < SHIFT_LIMIT);
        // Written before the outcome counts. A rejected entry is overwritten by the next one: with
        // outcomes 1, 0, 1 the third lands in slot 1 over the second, and kept ends at 2. Since
        // kept never exceeds c, the writes stay in bounds as long as matches.count is at most
        // MAX_PAIRS. A slot past the final count may still hold a rejected entry.
        consistent.entries[kept] = &match;
        mean_bins[kept] = MeanBins{(ax + bx) / 2 + SHIFT_OFFSET, (ay + by) / 2 + SHIFT_OFFSET};
        kept += agree;
    }
    return Vote_Kept(mean_bins, kept, matches, consistent, h);
}

// Uses no intrinsics itself; it differs from the portable form only in the loop without branches.
VotedBins Translation_Vote_Sse2(PairMatchList& matches, ConsistentMatches& consistent, ShiftHistograms& h) {
    std::memset(&h, 0, sizeof h);
    return Translation_Vote_Unbranched(matches, consistent, h);
}

#if defined(VELQUIST_WIDE_FORMS)
// The wide forms' vote: the four endpoint shifts of a correspondence (ax, ay,
// bx, by) as the lanes of one vector, tested and halved together; the mean
// bins of every entry written, the count advanced by the outcome.
VELQUIST_AVX2_TARGET inline VotedBins Vote_By_Lanes(PairMatchList& matches, ConsistentMatches& consistent,
                                                    ShiftHistograms& h) {
    // One 64-bit load fetches x and y together, which works only while y directly follows x.
    static_assert(offsetof(Minutia, y) == offsetof(Minutia, x) + 4, "x and y side by side");
    MeanBins mean_bins[MAX_PAIRS];
    const __m128i shift_limit = _mm_set1_epi32(SHIFT_LIMIT);
    // The comparison is strictly greater, so 17 stands for "at most 16". Lanes 2 and 3 hold the
    // same differences as lanes 0 and 1 with the sign turned, so their limit is set to decide
    // nothing.
    const __m128i agreement = _mm_setr_epi32(ENDPOINT_AGREEMENT + 1, ENDPOINT_AGREEMENT + 1, INT32_MAX, INT32_MAX);
    const __m128i offset = _mm_set1_epi32(SHIFT_OFFSET);
    int32_t kept = 0;
    for (int c = 0; c < matches.count; ++c) {
        const PairMatch& match = matches.matches[c];
        const MinutiaPair& p = *match.probe_pair;
        const MinutiaPair& g = *match.gallery_pair;
        const __m128i probe = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&p.end_a->x)),
                                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&p.end_b->x)));
        const __m128i gallery = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&g.end_a->x)),
                                                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&g.end_b->x)));
        const __m128i shifts = _mm_sub_epi32(probe, gallery);              // ax, ay, bx, by
        const __m128i other = _mm_shuffle_epi32(shifts, 0x4E);             // bx, by, ax, ay
        const __m128i inside = _mm_cmpgt_epi32(shift_limit, _mm_abs_epi32(shifts));
        const __m128i agree = _mm_cmpgt_epi32(agreement, _mm_abs_epi32(_mm_sub_epi32(shifts, other)));
        // The mask collects one sign bit per lane; 0xF means that all four lanes passed both
        // tests.
        const int32_t ends = _mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(inside, agree))) == 0xF;
        // Mean shifts truncate toward zero: add the sign bit before halving.
        const __m128i sums = _mm_add_epi32(shifts, other);
        // For a sum of -3 the sign bit adds 1, and -2 shifted right gives -1, as the division in
        // the portable form does; the shift alone would give -2. A sum of 3 gets nothing added and
        // gives 1.
        const __m128i means = _mm_srai_epi32(_mm_add_epi32(sums, _mm_srli_epi32(sums, 31)), 1);
        // Swapping the halves made lanes 2 and 3 repeat lanes 0 and 1, so the low 64 bits already
        // hold the x and y bins.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(mean_bins + kept), _mm_add_epi32(means, offset));
        const int32_t lines = Direction_Distance(p.line_direction, g.line_direction) <= LINE_TOLERANCE;
        consistent.entries[kept] = &match;
        kept += ends & lines;
    }
    return Vote_Kept(mean_bins, kept, matches, consistent, h);
}

VELQUIST_AVX2_TARGET VotedBins Translation_Vote_Avx2(PairMatchList& matches, ConsistentMatches& consistent,
                                                     ShiftHistograms& h) {
    static_assert(sizeof h == 2 * SHIFT_BINS * sizeof(int32_t), "histograms without padding");
    // The pointer runs through x and on into y, 1024 integers in all, which is why the assertion
    // above rules out padding.
    int32_t* const bins = h.x;
    for (int k = 0; k < 2 * SHIFT_BINS; k += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bins + k), _mm256_setzero_si256());
    return Vote_By_Lanes(matches, consistent, h);
}

VELQUIST_AVX512_TARGET VotedBins Translation_Vote_Avx512(PairMatchList& matches, ConsistentMatches& consistent,
                                                         ShiftHistograms& h) {
    int32_t* const bins = h.x;
    // 64 stores of 16 integers cover both histograms; this relies on the layout asserted in the
    // AVX2 form.
    for (int k = 0; k < 2 * SHIFT_BINS; k += 16) _mm512_storeu_si512(bins + k, _mm512_setzero_si512());
    return Vote_By_Lanes(matches, consistent, h);
}

// The window sums of sixteen centres at a time, each lane keeping its
// greatest sum and the first centre reaching it; the lowest centre among the
// lanes holding the overall greatest wins. Loads are masked to the centres
// lo..hi, so only bins lo - 5..hi + 5 are read.
VELQUIST_AVX512_TARGET int32_t Translation_Peak_Avx512(const int32_t* histogram, int32_t lo, int32_t hi) {
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // Lanes that never see a centre keep these values: the lowest sum loses to any real one, and
    // the highest centre loses a tie.
    __m512i best = _mm512_set1_epi32(INT32_MIN), best_centre = _mm512_set1_epi32(INT32_MAX);
    for (int32_t m = lo; m <= hi; m += 16) {
        const int32_t left = hi - m + 1;
        // With 3 centres left the mask is (1 << 3) - 1 = 7, lanes 0 to 2. Full blocks take the
        // constant, because shifting a 32-bit value by 32 or more is undefined.
        const __mmask16 in = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
        // Lane j stands for centre m + j. Adding eleven loads, each one bin further on, gives
        // every lane its own window without a running sum.
        __m512i sum = _mm512_maskz_loadu_epi32(in, histogram + m - WINDOW_HALF);
        for (int k = 1 - WINDOW_HALF; k <= WINDOW_HALF; ++k)
            sum = _mm512_add_epi32(sum, _mm512_maskz_loadu_epi32(in, histogram + m + k));
        // Strictly greater keeps the earlier centre within a lane, and the mask keeps lanes past
        // hi out of the contest.
        const __mmask16 above = _mm512_mask_cmpgt_epi32_mask(in, sum, best);
        best = _mm512_mask_mov_epi32(best, above, sum);
        best_centre = _mm512_mask_mov_epi32(best_centre, above, _mm512_add_epi32(lanes, _mm512_set1_epi32(m)));
    }
    const int32_t top = _mm512_reduce_max_epi32(best);
    const __mmask16 at = _mm512_cmpeq_epi32_mask(best, _mm512_set1_epi32(top));
    // A lane's first centre need not be the lowest overall. With lo = 16, lane 2 may reach the top
    // sum at 34 and lane 5 at 21; the minimum gives 21, as the scalar scan would.
    return _mm512_mask_reduce_min_epi32(at, best_centre);
}

// The same search as the AVX-512 form, eight centres at a time, with vector masks in place of mask
// registers and the final reduction done in scalar code.
VELQUIST_AVX2_TARGET int32_t Translation_Peak_Avx2(const int32_t* histogram, int32_t lo, int32_t hi) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i best = _mm256_set1_epi32(INT32_MIN), best_centre = _mm256_set1_epi32(INT32_MAX);
    for (int32_t m = lo; m <= hi; m += 8) {
        // With 3 centres left, lanes 0 to 2 compare below 3 and are loaded; the others read no
        // memory and count as zero.
        const __m256i in = _mm256_cmpgt_epi32(_mm256_set1_epi32(hi - m + 1), lanes);
        __m256i sum = _mm256_maskload_epi32(histogram + m - WINDOW_HALF, in);
        for (int k = 1 - WINDOW_HALF; k <= WINDOW_HALF; ++k)
            sum = _mm256_add_epi32(sum, _mm256_maskload_epi32(histogram + m + k, in));
        const __m256i above = _mm256_and_si256(in, _mm256_cmpgt_epi32(sum, best));
        best = _mm256_blendv_epi8(best, sum, above);
        best_centre = _mm256_blendv_epi8(best_centre, _mm256_add_epi32(lanes, _mm256_set1_epi32(m)), above);
    }
    alignas(32) int32_t sums[8], centres[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), best);
    _mm256_store_si256(reinterpret_cast<__m256i*>(centres), best_centre);
    int32_t top = sums[0], centre = centres[0];
    for (int k = 1; k < 8; ++k) {
        // Equal sums are settled by the smaller centre, since lane order is not centre order once
        // more than one block has been read. Lane 0 is a sound start because a non-empty range
        // always fills it.
        if (sums[k] > top || (sums[k] == top && centres[k] < centre)) { top = sums[k]; centre = centres[k]; }
    }
    return centre;
}
#endif

}  // namespace

int32_t Line_Agreeing_Weight(const PairMatchList& matches, int rotation) {
    int32_t sum = 0;
    for (int c = 0; c < matches.count; ++c) {
        const PairMatch& match = matches.matches[c];
        // The turn is applied to a copy of the direction. Called after the gallery itself has been
        // turned, this would count the rotation twice.
        const int turned = Add_Directions(match.gallery_pair->line_direction, rotation);
        const bool agree = Direction_Distance(match.probe_pair->line_direction, turned) <= LINE_TOLERANCE;
        sum += agree ? match.weight : 0;
    }
    return sum;
}

VotedBins Translation_Vote(PairMatchList& matches, ConsistentMatches& consistent, ShiftHistograms& h) {
    switch (Kernel_Form()) {
#if defined(VELQUIST_WIDE_FORMS)
        case KERNEL_AVX512: return Translation_Vote_Avx512(matches, consistent, h);
        case KERNEL_AVX2: return Translation_Vote_Avx2(matches, consistent, h);
#endif
        case KERNEL_SSE2: return Translation_Vote_Sse2(matches, consistent, h);
        // Also taken for the wide kernel forms when VELQUIST_WIDE_FORMS is not defined.
        default: return Translation_Vote_Portable(matches, consistent, h);
    }
}

int32_t Translation_Peak(const int32_t* histogram, int32_t lo, int32_t hi) {
    // Clamp so that every window lies inside bins 0..511.
    if (lo < WINDOW_HALF) lo = WINDOW_HALF;
    // The last centre is 506, a shift of 250. Votes in bins 507 to 511 still count through the
    // windows that reach them.
    if (hi > SHIFT_BINS - 1 - WINDOW_HALF) hi = SHIFT_BINS - 1 - WINDOW_HALF;
    // Covers a vote that kept nothing, and bounds lying wholly in the margin: lo = hi = 509
    // becomes hi = 506. The result cannot be told from a true shift of 0.
    if (hi < lo) return 0;
    switch (Kernel_Form()) {
#if defined(VELQUIST_WIDE_FORMS)
        case KERNEL_AVX512: return Translation_Peak_Avx512(histogram, lo, hi) - SHIFT_OFFSET;
        case KERNEL_AVX2: return Translation_Peak_Avx2(histogram, lo, hi) - SHIFT_OFFSET;
#endif
        // The SSE2 form has no peak search of its own and comes here as well.
        default: return Translation_Peak_Portable(histogram, lo, hi) - SHIFT_OFFSET;
    }
}

}  // namespace velquist
