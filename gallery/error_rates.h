// Error rates of a matcher from its genuine and impostor scores: what
// velquist evaluate reports for every database and for all of them pooled.
//
// Scores are capped at 2047 first, as the search caps them. A comparison is
// a match at threshold t when its score is above t, so with integer
// thresholds t = -1..2047:
//   FMR(t)  = impostor scores above t / impostor scores    (non-increasing)
//   FNMR(t) = genuine scores at or below t / genuine scores (non-decreasing)
// FMR(-1) = 1 and FNMR(-1) = 0, FMR(2047) = 0 and FNMR(2047) = 1.
//
// Equal error rate: where the two curves cross, each taken as straight
// between consecutive integer thresholds. With t the highest threshold at
// which FMR(t) > FNMR(t), the crossing lies on [t, t + 1]; when FMR and FNMR
// are equal at t + 1 it is that value.
#pragma once

#include <cstdint>
#include <vector>

namespace velquist {
namespace gallery {

constexpr int LOWEST_THRESHOLD = -1;   // every comparison matches

// Scores sorted ascending, each capped at 2047.
std::vector<int32_t> Capped_Sorted(std::vector<int32_t> scores);

// The rates at one threshold, with their counts.
struct RatePoint {
    int threshold;                  // -1..2047: a score above it matches
    long long false_matches;        // impostor scores above the threshold
    long long impostors;
    long long false_non_matches;    // genuine scores at or below it
    long long genuine;
    double fmr;                     // false_matches / impostors, 0 when there are none
    double fnmr;                    // false_non_matches / genuine, 0 when there are none
};

// genuine and impostor are sorted ascending and capped (Capped_Sorted).
RatePoint Rates_At(const std::vector<int32_t>& genuine, const std::vector<int32_t>& impostor, int threshold);

struct EqualErrorRate {
    double rate;        // 0..1
    double threshold;   // where on [t, t + 1] the curves cross
};

// Needs at least one score of each kind.
EqualErrorRate Equal_Error_Rate(const std::vector<int32_t>& genuine, const std::vector<int32_t>& impostor);

// The lowest FNMR whose FMR is at most per_million / 10^6: the rates at the
// lowest threshold where FMR(t) <= that bound (FNMR only grows with t): -1
// or a score, since FMR changes only at scores. The bound is compared
// exactly, in integers; the highest score always meets it.
RatePoint Lowest_Fnmr_At_Fmr(const std::vector<int32_t>& genuine, const std::vector<int32_t>& impostor,
                             long long per_million);

// The DET curve: the rates at threshold -1 and at every distinct score, the
// thresholds where a rate changes, ascending.
std::vector<RatePoint> Det_Points(const std::vector<int32_t>& genuine, const std::vector<int32_t>& impostor);

// The nearest-rank percentile (0..100) of sorted scores: the smallest score
// with at least percent x n / 100 scores at or below it, the lowest score for
// 0. Needs at least one score.
int32_t Percentile(const std::vector<int32_t>& sorted, int percent);

}  // namespace gallery
}  // namespace velquist
