#include "gallery/error_rates.h"

#include <algorithm>

#include "velquist.h"

namespace velquist {
namespace gallery {
namespace {

constexpr int32_t SCORE_CEILING = VELQUIST_SCORE_CEILING;

long long At_Or_Below(const std::vector<int32_t>& sorted, int threshold) {
    return std::upper_bound(sorted.begin(), sorted.end(), threshold) - sorted.begin();
}

double Share(long long part, long long whole) { return whole ? double(part) / double(whole) : 0.0; }

// FMR(t) > FNMR(t), compared as fractions in integers: counts of at most a
// few million, so the products stay far below 2^63.
bool Fmr_Above_Fnmr(const RatePoint& p) { return p.false_matches * p.genuine > p.false_non_matches * p.impostors; }
bool Fmr_Equals_Fnmr(const RatePoint& p) { return p.false_matches * p.genuine == p.false_non_matches * p.impostors; }

}  // namespace

std::vector<int32_t> Capped_Sorted(std::vector<int32_t> scores) {
    for (int32_t& s : scores) s = std::min(s, SCORE_CEILING);
    std::sort(scores.begin(), scores.end());
    return scores;
}

RatePoint Rates_At(const std::vector<int32_t>& genuine, const std::vector<int32_t>& impostor, int threshold) {
    RatePoint p;
    p.threshold = threshold;
    p.impostors = (long long)impostor.size();
    p.genuine = (long long)genuine.size();
    p.false_matches = p.impostors - At_Or_Below(impostor, threshold);
    p.false_non_matches = At_Or_Below(genuine, threshold);
    p.fmr = Share(p.false_matches, p.impostors);
    p.fnmr = Share(p.false_non_matches, p.genuine);
    return p;
}

EqualErrorRate Equal_Error_Rate(const std::vector<int32_t>& genuine, const std::vector<int32_t>& impostor) {
    // Invariant: FMR(-1) = 1 > FNMR(-1) = 0 and FMR(2047) = 0 < FNMR(2047) = 1,
    // so the walk stops on a crossing before it passes 2047.
    RatePoint below = Rates_At(genuine, impostor, LOWEST_THRESHOLD);
    RatePoint above = Rates_At(genuine, impostor, LOWEST_THRESHOLD + 1);
    while (Fmr_Above_Fnmr(above) && above.threshold < SCORE_CEILING) {
        below = above;
        above = Rates_At(genuine, impostor, above.threshold + 1);
    }
    if (Fmr_Equals_Fnmr(above)) return EqualErrorRate{above.fmr, double(above.threshold)};
    // FMR - FNMR falls from d0 > 0 at `below` to d1 < 0 at `above`; the
    // straight pieces meet at the share d0 / (d0 - d1) of the step.
    const double d0 = below.fmr - below.fnmr;
    const double d1 = above.fmr - above.fnmr;
    const double along = d0 / (d0 - d1);
    return EqualErrorRate{below.fmr + along * (above.fmr - below.fmr), double(below.threshold) + along};
}

RatePoint Lowest_Fnmr_At_Fmr(const std::vector<int32_t>& genuine, const std::vector<int32_t>& impostor,
                             long long per_million) {
    // FMR only falls as the threshold rises: the first one within the bound
    // has the lowest FNMR. Only thresholds at a score (or -1) change FMR.
    for (const RatePoint& p : Det_Points(genuine, impostor))
        if (p.false_matches * 1000000 <= per_million * p.impostors) return p;
    return Rates_At(genuine, impostor, SCORE_CEILING);
}

std::vector<RatePoint> Det_Points(const std::vector<int32_t>& genuine, const std::vector<int32_t>& impostor) {
    std::vector<int32_t> thresholds(genuine);
    thresholds.insert(thresholds.end(), impostor.begin(), impostor.end());
    std::sort(thresholds.begin(), thresholds.end());
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
    std::vector<RatePoint> points;
    points.reserve(thresholds.size() + 1);
    points.push_back(Rates_At(genuine, impostor, LOWEST_THRESHOLD));
    for (const int32_t t : thresholds) points.push_back(Rates_At(genuine, impostor, t));
    return points;
}

int32_t Percentile(const std::vector<int32_t>& sorted, int percent) {
    const long long n = (long long)sorted.size();
    const long long rank = (percent * n + 99) / 100;   // at least percent x n / 100 scores, rounded up
    return sorted[std::size_t(rank > 0 ? rank - 1 : 0)];
}

}  // namespace gallery
}  // namespace velquist
