#include "matcher/neighbour_pairs.h"

#include <cstring>

#include "geometry/direction.h"

namespace velquist {
namespace {

constexpr int32_t MIN_SQUARED = MIN_PAIR_LENGTH * MIN_PAIR_LENGTH;   // 225
constexpr int32_t MAX_SQUARED = MAX_PAIR_LENGTH * MAX_PAIR_LENGTH;   // 40,000
// Rows with fewer neighbours than this drop their farthest by repeated
// maximum search; longer rows are cut through the length histogram.
constexpr int HISTOGRAM_PRUNING_FROM = 20;

// Rule 1: drop the farthest neighbours by exact squared distance, one at a
// time. Ties: strictly greater replaces, so the lowest position among equally
// far neighbours is dropped first.
void Prune_By_Distance(int i, int count, NeighbourScratch& s) {
    for (int drop = count - KEPT_NEIGHBOURS; drop > 0; --drop) {
        int worst = 0;
        for (int t = 1; t < count; ++t)
            if (s.row_distance[t] > s.row_distance[worst]) worst = t;
        s.distance[i][s.row_position[worst]] = -1;
        s.row_distance[worst] = 0;   // below every real squared distance (>= 225)
    }
}

// Rule 2: neighbours longer than the cut-off length go; of those exactly at
// it, the highest positions go first until 10 remain. Lengths are floored
// roots, so different squared distances of one length count as equally far.
void Prune_By_Length(int i, int count, NeighbourScratch& s) {
    std::memset(s.length_histogram, 0, sizeof s.length_histogram);
    int shortest = MAX_PAIR_LENGTH;
    for (int t = 0; t < count; ++t) {
        const int length = Integer_Sqrt(s.row_distance[t]);
        s.row_distance[t] = length;
        ++s.length_histogram[length];
        shortest = length < shortest ? length : shortest;
    }
    // The bins below the shortest length are empty, so the running sum from
    // 15 up first grows there.
    int cutoff = shortest, within = s.length_histogram[shortest];
    while (within < KEPT_NEIGHBOURS) within += s.length_histogram[++cutoff];
    for (int t = 0; t < count; ++t)
        if (s.row_distance[t] > cutoff) s.distance[i][s.row_position[t]] = -1;
    for (int t = count - 1; t >= 0 && within > KEPT_NEIGHBOURS; --t) {
        if (s.row_distance[t] != cutoff) continue;
        s.distance[i][s.row_position[t]] = -1;
        --within;
    }
}

MinutiaPair Make_Pair(const Minutia& a, const Minutia& b, int32_t squared) {
    MinutiaPair p;
    p.end_a = &a;
    p.end_b = &b;
    p.length = Integer_Sqrt(squared);
    const int line = Length_Scaled_Direction(b.x - a.x, b.y - a.y);
    p.line_direction = uint8_t(line);
    p.angle_a = uint8_t(Direction_Difference(line, a.direction));
    p.angle_b = uint8_t(Direction_Difference(Add_Directions(line, HALF_TURN), b.direction));
    return p;
}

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

}  // namespace

int Build_Neighbour_Pairs(const MinutiaSet& set, MinutiaPair* out, PairLayout layout,
                          NeighbourScratch& s) {
    const bool probe_layout = layout == PROBE_LAYOUT;
    const int n = set.count;
    const Minutia* const m = set.minutiae;

    // 1. Neighbour table: axis tests before any multiplication. Row lists
    // come out ascending: row k receives every i < k before its own k < j.
    std::memset(s.neighbour_count, 0, sizeof s.neighbour_count);
    for (int i = 0; i < n; ++i) {
        for (int k = i + 1; k < n; ++k) {
            const int32_t dx = m[k].x - m[i].x, dy = m[k].y - m[i].y;
            if (dx < -MAX_PAIR_LENGTH || dx > MAX_PAIR_LENGTH) continue;
            if (dy < -MAX_PAIR_LENGTH || dy > MAX_PAIR_LENGTH) continue;
            const int32_t q = dx * dx + dy * dy;
            if (q < MIN_SQUARED || q > MAX_SQUARED) continue;
            s.distance[i][k] = q;
            s.distance[k][i] = q;
            s.neighbours[i][s.neighbour_count[i]++] = uint8_t(k);
            s.neighbours[k][s.neighbour_count[k]++] = uint8_t(i);
        }
    }

    // 2. Pruning: only row i changes, so each row's result is independent of
    // the order of the visits.
    for (int i = 0; i < n; ++i) {
        const int count = s.neighbour_count[i];
        if (count <= KEPT_NEIGHBOURS) continue;
        for (int t = 0; t < count; ++t) {
            const int k = s.neighbours[i][t];
            s.row_distance[t] = s.distance[i][k];
            s.row_position[t] = k;
        }
        if (count < HISTOGRAM_PRUNING_FROM) Prune_By_Distance(i, count, s);
        else                                Prune_By_Length(i, count, s);
    }

    // 3. Emission in scan order; the entry from the other end is cleared so
    // that two minutiae give one pair. Cap: 200 pairs, later ones dropped.
    MinutiaPair* const emitted = probe_layout ? s.pending : out;
    int pairs = 0;
    for (int i = 0; i < n && pairs < MAX_PAIRS; ++i) {
        for (int t = 0; t < s.neighbour_count[i]; ++t) {
            const int k = s.neighbours[i][t];
            if (s.distance[i][k] < 0) continue;   // dropped by i, or emitted from k already
            emitted[pairs++] = Make_Pair(m[i], m[k], s.distance[i][k]);
            s.distance[k][i] = -1;
            if (pairs == MAX_PAIRS) break;
        }
    }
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

}  // namespace velquist
