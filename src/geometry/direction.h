// Direction and distance primitives. A direction is an integer 0..239, one
// unit being 1/240 of a turn (1.5 degrees); 0 points along +x, 60 along +y.
// Every primitive is a few integer operations and at most two table reads.
#pragma once

#include <cstdint>

#include "geometry/tables.h"

namespace velquist {

constexpr int DIRECTION_UNITS = 240;
constexpr int HALF_TURN = 120;

constexpr int Direction_Difference(int a, int b) {
    const int d = a - b;
    return d < 0 ? d + DIRECTION_UNITS : d;
}

constexpr int Direction_Distance(int a, int b) {
    const int d = a > b ? a - b : b - a;
    return d > HALF_TURN ? DIRECTION_UNITS - d : d;
}

constexpr int Opposite_Direction(int a) { return a < HALF_TURN ? a + HALF_TURN : a - HALF_TURN; }

constexpr int Add_Directions(int a, int b) {
    const int s = a + b;
    return s >= DIRECTION_UNITS ? s - DIRECTION_UNITS : s;
}

// Rounds v / divisor to the nearest integer, halves away from zero.
// C++ division truncates toward zero, so the half is added by the sign.
constexpr int32_t Round_Half_Away(int32_t v, int32_t divisor) {
    return v >= 0 ? (v + divisor / 2) / divisor : (v - divisor / 2) / divisor;
}

// floor(sqrt(n)) for 0..65,535; 255 for anything larger; -1 for negative n.
constexpr int32_t Integer_Sqrt(int32_t n) {
    if (n < 0) return -1;
    int32_t s = 255;   // 65,536 and above
    if (n < 256)         s = Sqrt_Seed_Table[n];
    else if (n < 1024)   s = Sqrt_Seed_Table[SQRT_SEED_OFFSET_16 + n / 16];
    else if (n < 4096)   s = Sqrt_Seed_Table[SQRT_SEED_OFFSET_32 + n / 32];
    else if (n < 16384)  s = Sqrt_Seed_Table[SQRT_SEED_OFFSET_64 + n / 64];
    else if (n < 65536)  s = Sqrt_Seed_Table[SQRT_SEED_OFFSET_128 + n / 128];
    // Invariant: the seed is floor(sqrt(n)) or one more.
    return Square_Table[s] > n ? s - 1 : s;
}

// Folds the first-quadrant angle e into the quadrant given by the signs.
constexpr int Fold_Quadrant(int e, int32_t dx, int32_t dy) {
    int d = 0;
    if (dx > 0) d = dy >= 0 ? e : DIRECTION_UNITS - e;
    else        d = dy > 0 ? HALF_TURN - e : HALF_TURN + e;
    return d == DIRECTION_UNITS ? 0 : d;
}

constexpr int32_t Abs32(int32_t v) { return v < 0 ? -v : v; }

// Direction of (dx, dy). Magnitudes of 128 or more are scaled by the larger
// one into 0..127, rounding to nearest (halves up). (0, 0) gives 180.
// Precondition: |dx|, |dy| < 2^24, so 127 x |dx| fits.
constexpr uint8_t Vector_Direction(int32_t dx, int32_t dy) {
    int32_t ax = Abs32(dx), ay = Abs32(dy);
    const int32_t m = ax > ay ? ax : ay;
    if (m >= 128) {
        ax = (127 * ax + m / 2) / m;
        ay = (127 * ay + m / 2) / m;
    }
    return uint8_t(Fold_Quadrant(Atan_Table[ay][ax], dx, dy));
}

// Direction of (dx, dy) for neighbour pairs: long vectors are scaled by their
// length, keeping the signs, each quotient truncated toward zero.
// Precondition: dx * dx + dy * dy < 65,536, so the length is exact and the
// scaled components stay inside the table.
constexpr uint8_t Length_Scaled_Direction(int32_t dx, int32_t dy) {
    if (Abs32(dx) >= 128 || Abs32(dy) >= 128) {
        const int32_t length = Integer_Sqrt(dx * dx + dy * dy);
        dx = 127 * dx / length;   // truncates toward zero
        dy = 127 * dy / length;
    }
    return uint8_t(Fold_Quadrant(Atan_Table[Abs32(dy)][Abs32(dx)], dx, dy));
}

// Integer_Sqrt for the squared lengths of neighbour pairs, 64..40,000: the
// seed floor(sqrt(16 floor(n / 16))) is the root or one less, as adding up to
// 15 moves a root of 8 or more by less than one.
constexpr int32_t Pair_Length(int32_t n) {
    const int32_t s = Pair_Sqrt_Table[n >> 4];
    return Square_Table[s + 1] <= n ? s + 1 : s;
}

// Length_Scaled_Direction of a neighbour pair's vector given its length
// (Integer_Sqrt of dx * dx + dy * dy, at most 200): a component of 128 or more
// means a length of 128 or more, and the truncating divisions by it become
// multiplications by Length_Reciprocal_Table.
constexpr uint8_t Pair_Line_Direction(int32_t dx, int32_t dy, int32_t length) {
    if (Abs32(dx) >= 128 || Abs32(dy) >= 128) {
        const uint32_t r = Length_Reciprocal_Table[length - RECIPROCAL_FIRST];
        const int32_t sx = int32_t((uint32_t(127 * Abs32(dx)) * r) >> 24);
        const int32_t sy = int32_t((uint32_t(127 * Abs32(dy)) * r) >> 24);
        dx = dx < 0 ? -sx : sx;
        dy = dy < 0 ? -sy : sy;
    }
    return uint8_t(Fold_Quadrant(Atan_Table[Abs32(dy)][Abs32(dx)], dx, dy));
}

// The angle tolerance of pair correspondence: a probe record is filed under
// the sectors of its angles widened by this much on each side, so that every
// gallery pair finds within its own bucket all the records it may match.
constexpr int PAIR_ANGLE_TOLERANCE = 10;

struct SectorPair {
    uint8_t lower;   // sector of (a - 10) mod 240
    uint8_t upper;   // sector of (a + 10) mod 240; always lower + 1 mod 12
};

constexpr SectorPair Overlap_Sectors(int a) {
    return SectorPair{Sector_Table[Direction_Difference(a, PAIR_ANGLE_TOLERANCE)],
                      Sector_Table[Add_Directions(a, PAIR_ANGLE_TOLERANCE)]};
}

static_assert(Direction_Difference(5, 10) == 235 && Direction_Difference(10, 5) == 5);
static_assert(Direction_Distance(0, 239) == 1 && Direction_Distance(10, 200) == 50);
static_assert(Round_Half_Away(8192, 16384) == 1 && Round_Half_Away(-8192, 16384) == -1);

}  // namespace velquist
