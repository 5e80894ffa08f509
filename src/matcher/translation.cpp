#include "matcher/translation.h"

#include <cstring>

#include "geometry/direction.h"

namespace velquist {
namespace {

constexpr int32_t ENDPOINT_AGREEMENT = 16;
constexpr int32_t SHIFT_LIMIT = 256;   // each endpoint shift must be below it
constexpr int WINDOW_HALF = 5;         // 11-bin windows

}  // namespace

int32_t Line_Agreeing_Weight(const PairMatchList& matches, int rotation) {
    int32_t sum = 0;
    for (int c = 0; c < matches.count; ++c) {
        const PairMatch& match = matches.matches[c];
        const int turned = Add_Directions(match.gallery_pair->line_direction, rotation);
        const bool agree = Direction_Distance(match.probe_pair->line_direction, turned) <= LINE_TOLERANCE;
        sum += agree ? match.weight : 0;
    }
    return sum;
}

VotedBins Translation_Vote(PairMatchList& matches, ConsistentMatches& consistent,
                           ShiftHistograms& h) {
    std::memset(&h, 0, sizeof h);
    VotedBins bins{SHIFT_BINS - 1, 0, SHIFT_BINS - 1, 0};
    consistent.count = 0;
    for (int c = 0; c < matches.count; ++c) {
        const PairMatch& match = matches.matches[c];
        const MinutiaPair& p = *match.probe_pair;
        const MinutiaPair& g = *match.gallery_pair;
        if (Direction_Distance(p.line_direction, g.line_direction) > LINE_TOLERANCE) continue;
        const int32_t ax = p.end_a->x - g.end_a->x, ay = p.end_a->y - g.end_a->y;
        const int32_t bx = p.end_b->x - g.end_b->x, by = p.end_b->y - g.end_b->y;
        if (Abs32(ax - bx) > ENDPOINT_AGREEMENT || Abs32(ay - by) > ENDPOINT_AGREEMENT) continue;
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
        consistent.entries[consistent.count++] = &match;
    }
    matches.count = consistent.count;
    return bins;
}

int32_t Translation_Peak(const int32_t* histogram, int32_t lo, int32_t hi) {
    // Clamp so that every window lies inside bins 0..511.
    if (lo < WINDOW_HALF) lo = WINDOW_HALF;
    if (hi > SHIFT_BINS - 1 - WINDOW_HALF) hi = SHIFT_BINS - 1 - WINDOW_HALF;
    if (hi < lo) return 0;
    int32_t sum = 0;
    for (int k = lo - WINDOW_HALF; k <= lo + WINDOW_HALF; ++k) sum += histogram[k];
    // Ties: strictly greater replaces, so the lowest centre wins.
    int32_t best = sum, best_centre = lo;
    for (int32_t m = lo + 1; m <= hi; ++m) {
        sum += histogram[m + WINDOW_HALF] - histogram[m - WINDOW_HALF - 1];
        if (sum > best) { best = sum; best_centre = m; }
    }
    return best_centre - SHIFT_OFFSET;
}

}  // namespace velquist
