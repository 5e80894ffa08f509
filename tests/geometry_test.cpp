// Fixed-point geometry: the constant tables recomputed from their definitions
// (floating point only here, in the test), and the direction and distance
// primitives against hand-worked values and independent calculations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "geometry/direction.h"
#include "geometry/tables.h"

namespace velquist {
namespace {

const double PI = std::acos(-1.0);

// Nearest integer of v; also reports how close v came to a tie.
int64_t Nearest(double v, double* distance_from_tie = nullptr) {
    const double r = std::floor(v + 0.5);
    if (distance_from_tie) *distance_from_tie = std::fabs(std::fabs(v - std::floor(v)) - 0.5);
    return int64_t(r);
}

// round(atan2(dy, dx) / 1.5 degrees), mod 240.
int Rounded_Direction(int dx, int dy) {
    const double units = std::atan2(double(dy), double(dx)) * 180.0 / PI / 1.5;
    const int64_t d = Nearest(units);
    return int((d % 240 + 240) % 240);
}

// floor(sqrt(n)) by counting, without the library's tables.
int32_t Floor_Sqrt(int64_t n) {
    int64_t r = int64_t(std::sqrt(double(n)));
    while (r * r > n) --r;
    while ((r + 1) * (r + 1) <= n) ++r;
    return int32_t(r);
}

// Cyclic distance of two directions, 0..120.
int Cyclic_Distance(int a, int b) {
    const int d = ((a - b) % 240 + 240) % 240;
    return d < 240 - d ? d : 240 - d;
}

// ---------------------------------------------------------------------------
// Constant tables

TEST(GeometryTables, AtanEveryEntryIsTheRoundedAngle) {
    for (int row = 0; row < 128; ++row) {
        for (int col = 0; col < 128; ++col) {
            if (row == 0 && col == 0) continue;
            double tie = 0;
            const int64_t want = Nearest(std::atan2(double(row), double(col)) * 180.0 / PI / 1.5, &tie);
            ASSERT_GT(tie, 1e-6) << "entry on a tie at [" << row << "][" << col << "]";
            ASSERT_EQ(int(Atan_Table[row][col]), want) << "[" << row << "][" << col << "]";
        }
    }
    EXPECT_EQ(Atan_Table[0][0], 60);
}

TEST(GeometryTables, AtanTellingRows) {
    for (int j = 1; j < 128; ++j) {
        EXPECT_EQ(Atan_Table[0][j], 0) << j;
        EXPECT_EQ(Atan_Table[j][0], 60) << j;
        EXPECT_EQ(Atan_Table[j][j], 30) << j;
    }
    EXPECT_EQ(Atan_Table[1][2], 18);
    EXPECT_EQ(Atan_Table[2][1], 42);
    EXPECT_EQ(Atan_Table[1][127], 0);
    EXPECT_EQ(Atan_Table[127][1], 60);
}

TEST(GeometryTables, CosAndSinEveryEntryIsTheRoundedValue) {
    for (int k = 0; k < 240; ++k) {
        const double angle = 1.5 * k * PI / 180.0;
        double tie_cos = 0, tie_sin = 0;
        const int64_t want_cos = Nearest(16384.0 * std::cos(angle), &tie_cos);
        const int64_t want_sin = Nearest(16384.0 * std::sin(angle), &tie_sin);
        ASSERT_GT(tie_cos, 1e-6) << k;
        ASSERT_GT(tie_sin, 1e-6) << k;
        EXPECT_EQ(Cos_Table[k], want_cos) << k;
        EXPECT_EQ(Sin_Table[k], want_sin) << k;
    }
}

TEST(GeometryTables, CosAndSinTellingValues) {
    struct Case { int k; int32_t cos, sin; };
    const Case cases[] = {
        {0, 16384, 0}, {1, 16378, 429}, {20, 14189, 8192}, {40, 8192, 14189},
        {60, 0, 16384}, {120, -16384, 0}, {180, 0, -16384}, {239, 16378, -429},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Cos_Table[c.k], c.cos) << c.k;
        EXPECT_EQ(Sin_Table[c.k], c.sin) << c.k;
    }
}

// Entry 240 - r gives the cosine and the negated sine of r.
TEST(GeometryTables, CosAndSinAreExactlySymmetric) {
    for (int r = 1; r < 240; ++r) {
        EXPECT_EQ(Cos_Table[240 - r], Cos_Table[r]) << r;
        EXPECT_EQ(Sin_Table[240 - r], -Sin_Table[r]) << r;
    }
}

// The distance tables against the distances they are read for, worked out
// another way. The square and sector tables are tested through what they are
// for: the square roots and the overlap sectors, for every argument below.
TEST(GeometryTables, DistanceTablesOfCodes) {
    // Read as entry a - b + 30: the distance of codes a, b on a cycle of 30.
    ASSERT_EQ(Cycle30_Distance_Table.size(), 60u);
    for (int a = 0; a < 30; ++a) {
        for (int b = 0; b < 30; ++b) {
            const int d = a > b ? a - b : b - a;
            EXPECT_EQ(Cycle30_Distance_Table[a - b + 30], d < 30 - d ? d : 30 - d) << a << " " << b;
        }
    }
    EXPECT_EQ(Cycle30_Distance_Table[0], 0);
    EXPECT_EQ(Cycle30_Distance_Table[15], 15);
    EXPECT_EQ(Cycle30_Distance_Table[16], 14);

    // Read as entry p - q + 16: abs(p - q) for differences -16..15.
    ASSERT_EQ(Abs_Diff_Table.size(), 32u);
    for (int diff = -16; diff <= 15; ++diff) EXPECT_EQ(Abs_Diff_Table[diff + 16], diff < 0 ? -diff : diff);
}

// The five ranges of the square-root seeds: where each range's entry for
// floor(n / step) lies, and what it holds.
struct SeedRange { int32_t first, last, step, offset; bool clamp; };
const SeedRange SEED_RANGES[] = {
    {0, 255, 1, 0, false},
    {256, 1023, 16, SQRT_SEED_OFFSET_16, false},
    {1024, 4095, 32, SQRT_SEED_OFFSET_32, false},
    {4096, 16383, 64, SQRT_SEED_OFFSET_64, false},
    {16384, 65535, 128, SQRT_SEED_OFFSET_128, true},
};

TEST(GeometryTables, SqrtSeedsAreRoundedRootsOfTheirStep) {
    EXPECT_EQ(Sqrt_Seed_Table.size(), 976u);
    int entries = 0;
    for (const SeedRange& r : SEED_RANGES) {
        for (int32_t i = r.first / r.step; i <= r.last / r.step; ++i, ++entries) {
            double tie = 0;
            int64_t want = Nearest(std::sqrt(double(r.step) * i), &tie);
            ASSERT_GT(tie, 1e-9);
            if (r.clamp && want > 255) want = 255;
            ASSERT_LT(r.offset + i, int(Sqrt_Seed_Table.size()));
            EXPECT_EQ(Sqrt_Seed_Table[r.offset + i], want) << "step " << r.step << " index " << i;
        }
    }
    EXPECT_EQ(entries, 976);
}

TEST(GeometryTables, SqrtSeedIsFloorRootOrOneMoreForEveryArgument) {
    for (const SeedRange& r : SEED_RANGES) {
        for (int32_t n = r.first; n <= r.last; ++n) {
            const int s = Sqrt_Seed_Table[r.offset + n / r.step];
            const int f = Floor_Sqrt(n);
            ASSERT_TRUE(s == f || s == f + 1) << "n " << n << " seed " << s << " floor root " << f;
        }
    }
}

// ---------------------------------------------------------------------------
// Integer_Sqrt

TEST(IntegerSqrt, ListedValues) {
    struct Case { int32_t n, want; };
    const Case cases[] = {
        {-1, -1}, {-5, -1}, {std::numeric_limits<int32_t>::min(), -1},
        {0, 0}, {1, 1}, {3, 1}, {4, 2}, {255, 15}, {256, 16}, {1023, 31}, {1024, 32},
        {4095, 63}, {4096, 64}, {16383, 127}, {16384, 128},
        {65024, 254}, {65025, 255}, {65535, 255},
        {65536, 255}, {1000000, 255}, {std::numeric_limits<int32_t>::max(), 255},
    };
    for (const Case& c : cases) EXPECT_EQ(Integer_Sqrt(c.n), c.want) << c.n;
}

TEST(IntegerSqrt, FloorRootForEveryArgumentBelow65536) {
    for (int32_t n = 0; n < 65536; ++n) ASSERT_EQ(Integer_Sqrt(n), Floor_Sqrt(n)) << n;
}

TEST(IntegerSqrt, PairLengthEqualsItOverEverySquaredPairLength) {
    for (int32_t n = 64; n <= 40000; ++n) ASSERT_EQ(Pair_Length(n), Integer_Sqrt(n)) << n;
}

// ---------------------------------------------------------------------------
// Vector_Direction and Length_Scaled_Direction

struct VectorCase { int32_t dx, dy; int want; };

TEST(VectorDirection, ListedValues) {
    const VectorCase cases[] = {
        {1, 0, 0}, {0, 1, 60}, {-1, 0, 120}, {0, -1, 180}, {1, -1, 210},
        {3, 4, 35}, {-3, 4, 85}, {-3, -4, 155}, {3, -4, 205},
        {127, -1, 0},   // 240 - 0 folds to 0
        {0, 0, 180},
    };
    for (const VectorCase& c : cases) EXPECT_EQ(Vector_Direction(c.dx, c.dy), c.want) << c.dx << ", " << c.dy;
}

// Magnitudes of 128 or more are scaled by the larger one, rounding halves up.
TEST(VectorDirection, LongVectorsUseTheirScaledForm) {
    const VectorCase cases[] = {
        {200, 100, 18},      // scaled to (127, 64)
        {300, 0, 0},
        {128, 5, 2},         // scaled to (127, 5): one more than the true angle
        {254, 3, 1},         // 1.5 rounds up to 2: Atan[2][127] = 1, the true angle rounds to 0
        {3, 254, 59},        // (2, 127)
        {2, 128, 59},        // (2, 127)
        {-2, 128, 61},       // 120 - Atan[127][2]
        {-300, -300, 150},
        {1000, -1, 0},       // (127, 0) below the axis: 240 folds to 0
        {-1000, 1, 120},
        {0, -5000, 180},
        {16777215, 1, 0},    // the largest magnitude the scaling allows
    };
    for (const VectorCase& c : cases) EXPECT_EQ(Vector_Direction(c.dx, c.dy), c.want) << c.dx << ", " << c.dy;
}

TEST(VectorDirection, RoundedAngleForEveryShortVector) {
    for (int dy = -127; dy <= 127; ++dy) {
        for (int dx = -127; dx <= 127; ++dx) {
            if (dx == 0 && dy == 0) continue;
            ASSERT_EQ(Vector_Direction(dx, dy), Rounded_Direction(dx, dy)) << dx << ", " << dy;
        }
    }
}

// Long vectors are scaled by their length, keeping signs, truncating toward zero.
TEST(LengthScaledDirection, ListedValues) {
    const VectorCase cases[] = {
        {2, 128, 60},        // length 128: (1, 127)
        {-2, 128, 60},       // -254 / 128 truncates to -1, not -2
        {2, -128, 180},      // (1, -127)
        {0, 200, 60},
        {-200, 0, 120},
        {0, -200, 180},
        {150, -150, 210},    // length 212: (89, -89)
        {-150, 150, 90},
        {3, 4, 35},          // short vectors are used as they are
        {0, 0, 180},
    };
    for (const VectorCase& c : cases) {
        EXPECT_EQ(Length_Scaled_Direction(c.dx, c.dy), c.want) << c.dx << ", " << c.dy;
    }
}

TEST(LengthScaledDirection, RoundedAngleForEveryShortVector) {
    for (int dy = -127; dy <= 127; ++dy) {
        for (int dx = -127; dx <= 127; ++dx) {
            if (dx == 0 && dy == 0) continue;
            ASSERT_EQ(Length_Scaled_Direction(dx, dy), Rounded_Direction(dx, dy)) << dx << ", " << dy;
        }
    }
}

// The pair form, with the length given and divisions by reciprocals, against
// the plain form on every vector of a neighbour pair (squared length 225..40,000).
TEST(LengthScaledDirection, PairFormEqualsItOnEveryPairVector) {
    for (int dy = -200; dy <= 200; ++dy) {
        for (int dx = -200; dx <= 200; ++dx) {
            const int32_t q = dx * dx + dy * dy;
            if (q < 225 || q > 40000) continue;
            ASSERT_EQ(Pair_Line_Direction(dx, dy, Integer_Sqrt(q)), Length_Scaled_Direction(dx, dy))
                << dx << ", " << dy;
        }
    }
}

// Scaling by the length moves each component by less than one unit of 127,
// so the direction stays within one unit of the true angle.
TEST(LengthScaledDirection, LongVectorsWithinOneUnitOfTheAngle) {
    for (int dy = -255; dy <= 255; ++dy) {
        for (int dx = -255; dx <= 255; ++dx) {
            if (dx * dx + dy * dy >= 65536) continue;
            if (dx > -128 && dx < 128 && dy > -128 && dy < 128) continue;
            const int got = Length_Scaled_Direction(dx, dy);
            ASSERT_LT(got, 240);
            ASSERT_LE(Cyclic_Distance(got, Rounded_Direction(dx, dy)), 1) << dx << ", " << dy;
        }
    }
}

// ---------------------------------------------------------------------------
// Direction arithmetic and sectors

TEST(DirectionArithmetic, ListedValues) {
    EXPECT_EQ(Direction_Distance(0, 239), 1);
    EXPECT_EQ(Direction_Distance(0, 120), 120);
    EXPECT_EQ(Direction_Distance(10, 200), 50);
    EXPECT_EQ(Direction_Distance(200, 10), 50);
    EXPECT_EQ(Direction_Distance(7, 7), 0);
    EXPECT_EQ(Direction_Difference(5, 10), 235);
    EXPECT_EQ(Direction_Difference(10, 5), 5);
    EXPECT_EQ(Direction_Difference(0, 239), 1);
    EXPECT_EQ(Direction_Difference(239, 0), 239);
}

TEST(DirectionArithmetic, EveryPairOfDirections) {
    for (int a = 0; a < 240; ++a) {
        for (int b = 0; b < 240; ++b) {
            const int diff = Direction_Difference(a, b);
            ASSERT_GE(diff, 0);
            ASSERT_LT(diff, 240);
            ASSERT_EQ((b + diff) % 240, a) << a << " " << b;
            ASSERT_EQ(Direction_Distance(a, b), Cyclic_Distance(a, b)) << a << " " << b;
        }
    }
}

TEST(OverlapSectors, ListedValues) {
    struct Case { int a; int lower, upper; };
    const Case cases[] = {{5, 11, 0}, {10, 0, 1}, {30, 1, 2}, {235, 11, 0}, {0, 11, 0}, {229, 10, 11}, {230, 11, 0}};
    for (const Case& c : cases) {
        const SectorPair s = Overlap_Sectors(c.a);
        EXPECT_EQ(s.lower, c.lower) << c.a;
        EXPECT_EQ(s.upper, c.upper) << c.a;
    }
}

// The two sectors are those of a - 10 and a + 10, always neighbours.
TEST(OverlapSectors, NeighbourSectorsForEveryDirection) {
    for (int a = 0; a < 240; ++a) {
        const SectorPair s = Overlap_Sectors(a);
        EXPECT_EQ(s.lower, ((a + 230) % 240) / 20) << a;
        EXPECT_EQ(s.upper, ((a + 10) % 240) / 20) << a;
        EXPECT_EQ(s.upper, (s.lower + 1) % 12) << a;
    }
}

}  // namespace
}  // namespace velquist
