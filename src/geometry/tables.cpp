// Compile-time checks of the constant tables against their telling values.
// The tables themselves are constexpr data in tables.h; a test recomputes
// every entry.
#include "geometry/tables.h"

namespace velquist {

static_assert(sizeof(Atan_Table) == 128 * 128);
static_assert(Atan_Table[0][0] == 60 && Atan_Table[0][1] == 0 && Atan_Table[1][0] == 60);
static_assert(Atan_Table[1][1] == 30 && Atan_Table[127][127] == 30);
static_assert(Atan_Table[1][2] == 18 && Atan_Table[2][1] == 42);
static_assert(Atan_Table[1][127] == 0 && Atan_Table[127][1] == 60);

static_assert(Cos_Table[0] == 16384 && Cos_Table[1] == 16378 && Cos_Table[20] == 14189);
static_assert(Cos_Table[40] == 8192 && Cos_Table[60] == 0 && Cos_Table[120] == -16384);
static_assert(Sin_Table[0] == 0 && Sin_Table[1] == 429 && Sin_Table[20] == 8192);
static_assert(Sin_Table[60] == 16384 && Sin_Table[180] == -16384 && Sin_Table[239] == -429);

static_assert(Square_Table.size() == 256 && Square_Table[255] == 65025);
static_assert(Sqrt_Seed_Table.size() == 976);
static_assert(Sqrt_Seed_Table[255] == 16 && Sqrt_Seed_Table[SQRT_SEED_OFFSET_16 + 16] == 16);
static_assert(Sqrt_Seed_Table[SQRT_SEED_OFFSET_128 + 511] == 255);   // 256 clamped to 255

static_assert(Sector_Table[19] == 0 && Sector_Table[20] == 1 && Sector_Table[239] == 11);
static_assert(Cycle30_Distance_Table[30 + 29 - 1] == 2);   // codes 29 and 1 are 2 apart
static_assert(Cycle30_Distance_Table[30 + 15 - 0] == 15 && Cycle30_Distance_Table[30] == 0);
static_assert(Abs_Diff_Table[0] == 16 && Abs_Diff_Table[16] == 0 && Abs_Diff_Table[31] == 15);

}  // namespace velquist
