#include "matcher/neighbour_pairs.h"

#include <cstring>

#include "geometry/direction.h"

namespace velquist {
namespace {

constexpr int32_t MIN_SQUARED = MIN_PAIR_LENGTH * MIN_PAIR_LENGTH;   // 225
constexpr int32_t MAX_SQUARED = MAX_PAIR_LENGTH * MAX_PAIR_LENGTH;   // 40,000
// Rows with fewer neighbours than this drop their farthest by exact squared
// distance (rule 1); longer rows are cut by floored length (rule 2).
constexpr int HISTOGRAM_PRUNING_FROM = 20;

inline uint64_t Bit(int k) { return uint64_t(1) << k; }

// Lowest set bit's position; mask is not zero.
inline int Lowest_Bit(uint64_t mask) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(mask);
#else
    int k = 0;
    while (!(mask & 1)) { mask >>= 1; ++k; }
    return k;
#endif
}

// The 10th smallest of the row's squared distances (count > 10): the ten
// smallest kept in ascending order by insertion.
int32_t Tenth_Smallest(const int32_t* squared, int count) {
    int32_t best[KEPT_NEIGHBOURS];
    for (int t = 0; t < KEPT_NEIGHBOURS; ++t) {
        const int32_t q = squared[t];
        int at = t;
        while (at > 0 && best[at - 1] > q) { best[at] = best[at - 1]; --at; }
        best[at] = q;
    }
    for (int t = KEPT_NEIGHBOURS; t < count; ++t) {
        const int32_t q = squared[t];
        if (q >= best[KEPT_NEIGHBOURS - 1]) continue;
        int at = KEPT_NEIGHBOURS - 1;
        while (at > 0 && best[at - 1] > q) { best[at] = best[at - 1]; --at; }
        best[at] = q;
    }
    return best[KEPT_NEIGHBOURS - 1];
}

// The neighbours row i keeps, as a mask of positions. Both rules keep the
// ten nearest and differ only at the boundary:
// rule 1 (11..19 neighbours) drops the farthest by exact squared distance one
// at a time, the lowest position first among equally far ones, so of the
// neighbours at the 10th smallest squared distance the highest positions stay;
// rule 2 (20 or more) compares floored lengths: every neighbour longer than
// the 10th shortest length goes, and of those exactly at it the highest
// positions go first, so the lowest positions stay.
uint64_t Kept_Neighbours(const NeighbourScratch& s, int count) {
    const int32_t* const q = s.row_squared;
    const uint8_t* const position = s.row_position;
    uint64_t kept = 0;
    if (count <= KEPT_NEIGHBOURS) {
        for (int t = 0; t < count; ++t) kept |= Bit(position[t]);
        return kept;
    }
    const int32_t tenth = Tenth_Smallest(q, count);
    int32_t below = tenth, boundary_end = tenth + 1;   // rule 1: the boundary is the one value
    if (count >= HISTOGRAM_PRUNING_FROM) {
        const int32_t length = Integer_Sqrt(tenth);      // squared distances of that length
        below = length * length;
        boundary_end = (length + 1) * (length + 1);
    }
    int room = KEPT_NEIGHBOURS;
    for (int t = 0; t < count; ++t) {
        if (q[t] < below) { kept |= Bit(position[t]); --room; }
    }
    if (count >= HISTOGRAM_PRUNING_FROM) {
        for (int t = 0; t < count && room > 0; ++t)
            if (q[t] >= below && q[t] < boundary_end) { kept |= Bit(position[t]); --room; }
    } else {
        for (int t = count - 1; t >= 0 && room > 0; --t)
            if (q[t] == tenth) { kept |= Bit(position[t]); --room; }
    }
    return kept;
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
    for (int j = 0; j < n; ++j) { s.x[j] = m[j].x; s.y[j] = m[j].y; }

    // 1. Each row's neighbours, ascending by position: every other minutia
    // 15 to 200 apart. |dx|, |dy| <= 1023, so q < 2^21; q <= 40,000 already
    // bounds each axis by 200.
    // 2. Pruning keeps each row's ten nearest (the rules above); only row i
    // decides what it keeps, so the rows are independent.
    std::memset(s.kept_by, 0, sizeof s.kept_by);
    for (int i = 0; i < n; ++i) {
        const int32_t xi = s.x[i], yi = s.y[i];
        int count = 0;
        for (int k = 0; k < n; ++k) {
            const int32_t dx = s.x[k] - xi, dy = s.y[k] - yi;
            const int32_t q = dx * dx + dy * dy;
            s.row_squared[count] = q;
            s.row_position[count] = uint8_t(k);
            count += q >= MIN_SQUARED && q <= MAX_SQUARED;   // the minutia itself is 0 apart
        }
        const uint64_t kept = Kept_Neighbours(s, count);
        s.kept[i] = kept;
        for (uint64_t rest = kept; rest; rest &= rest - 1) s.kept_by[Lowest_Bit(rest)] |= Bit(i);
    }

    // 3. Emission in scan order, rows ascending and each row's neighbours
    // ascending. Two minutiae give one pair: the lower position emits it when
    // it keeps the other; else the higher one, which then keeps the lower.
    // Cap: 200 pairs, later ones dropped.
    MinutiaPair* const emitted = probe_layout ? s.pending : out;
    int pairs = 0;
    for (int i = 0; i < n && pairs < MAX_PAIRS; ++i) {
        uint64_t emit = s.kept[i] & ~(s.kept_by[i] & (Bit(i) - 1));
        for (; emit && pairs < MAX_PAIRS; emit &= emit - 1) {
            const int k = Lowest_Bit(emit);
            const int32_t dx = s.x[k] - s.x[i], dy = s.y[k] - s.y[i];
            emitted[pairs++] = Make_Pair(m[i], m[k], dx * dx + dy * dy);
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
