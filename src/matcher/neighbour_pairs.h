// Neighbour pairs: every two minutiae 15 to 200 apart, each minutia keeping
// its 10 nearest, in the probe layout (pair and twin, ascending length) or the
// gallery layout (one record per pair, in scan order).
#pragma once

#include <cstdint>

#include "geometry/direction.h"
#include "template/decode.h"

namespace velquist {

struct MinutiaPair {
    const Minutia* end_a;     // into the template's MinutiaSet, never a copy
    const Minutia* end_b;
    int32_t length;           // 15..200: Integer_Sqrt of the squared distance
    uint8_t line_direction;   // 0..239, from end_a towards end_b
    uint8_t angle_a;          // line_direction - end_a direction, mod 240
    uint8_t angle_b;          // line_direction + 120 - end_b direction, mod 240
};

// Sets a pair's line direction (0..239) and the two angles it makes with the
// directions of the pair's ends, which must be set.
inline void Set_Pair_Line(MinutiaPair& p, int line) {
    p.line_direction = uint8_t(line);
    p.angle_a = uint8_t(Direction_Difference(line, p.end_a->direction));
    p.angle_b = uint8_t(Direction_Difference(Add_Directions(line, HALF_TURN), p.end_b->direction));
}

constexpr int MAX_PAIRS = 200;                    // emission stops here
constexpr int MAX_PROBE_RECORDS = 2 * MAX_PAIRS;  // pair and twin
constexpr int MIN_PAIR_LENGTH = 15;
constexpr int MAX_PAIR_LENGTH = 200;
constexpr int KEPT_NEIGHBOURS = 10;

// How Build_Neighbour_Pairs lays out its records.
enum PairLayout : int {
    GALLERY_LAYOUT = 0,   // one record per pair, in scan order
    PROBE_LAYOUT = 1,     // pair and twin side by side, ascending length
};

// Working tables, set up afresh on every call; nothing is read after it.
// The vector forms work on whole groups of up to 16 columns: rows and the
// coordinate table run to column 63, written past n with values whose bits
// are dropped.
constexpr int ROW_COLUMNS = 64;

struct NeighbourScratch {
    int32_t x[MAX_MINUTIAE];                        // positions, side by side for the row loops
    int32_t y[MAX_MINUTIAE];
    uint32_t xy[ROW_COLUMNS];                       // x and y in 16-bit halves, for the vector rows
    int32_t squared[MAX_MINUTIAE][ROW_COLUMNS];     // rows i < n, columns k < n, k != i
    uint64_t in_range[MAX_MINUTIAE];                // row i: bit k when 15..200 apart
    int32_t row_count[MAX_MINUTIAE];                // bits set in in_range[i]
    uint64_t kept[MAX_MINUTIAE];                    // row i: bit k when i keeps neighbour k
    uint64_t kept_by[ROW_COLUMNS];                  // row k: bit i when i keeps k; row 63 unused
    int32_t length_histogram[MAX_PAIR_LENGTH + 2];  // probe layout: bins 0..201, 15..200 used
    MinutiaPair pending[MAX_PAIRS];                 // probe layout: emission order
    // The emitted pairs' ends, in emission order, before their records are
    // made; a group of 16 may read past the last (the rest are padding).
    int32_t emitted_a[MAX_PAIRS + 16];
    int32_t emitted_b[MAX_PAIRS + 16];
};
static_assert(MAX_MINUTIAE <= ROW_COLUMNS && ROW_COLUMNS == 64, "a row's neighbours are one 64-bit mask");

// Writes the set's pairs to out and returns the number of records: twice the
// number of pairs in the probe layout (out has room for 400), the number of
// pairs in the gallery layout (room for 200). set holds 6..60 minutiae with
// directions 0..239. Runs in the Kernel_Form() of the call; every form gives
// the same records.
int Build_Neighbour_Pairs(const MinutiaSet& set, MinutiaPair* out, PairLayout layout,
                          NeighbourScratch& scratch);

}  // namespace velquist
