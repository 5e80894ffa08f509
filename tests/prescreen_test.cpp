// The indexed pre-screen: probe local descriptors, their bucket tables, the
// packed entry layout and the pre-score of a stored descriptor block.
//
// Probe fixtures are laid around the centre (255, 255): four far corners fix
// the bounding box and are nobody's neighbours. Directions of the offsets used
// (all exact table entries): (d, 0) 0, (d, d) 30, (0, d) 60, (-d, d) 90,
// (-d, 0) 120, (-d, -d) 150, (0, -d) 180, (40, -30) 215.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "prescreen/descriptor_buckets.h"
#include "prescreen/local_descriptors.h"
#include "prescreen/pre_score.h"
#include "tests/kernel_forms.h"
#include "tests/record_builder.h"

namespace velquist {
namespace {

using test::D;
using test::M;
using test::Record;

// ---------------------------------------------------------------------------
// Shared helpers

constexpr int CX = 255, CY = 255;

M At(int dx, int dy, int direction = 0) { return M{CX + dx, CY + dy, direction, 1}; }

// The given minutiae at positions 0, 1, ..., then the four corners.
TemplateRecord Probe(std::vector<M> minutiae) {
    for (const M& corner : {M{-256, -256, 0, 1}, M{767, -256, 0, 1}, M{-256, 767, 0, 1}, M{767, 767, 0, 1}})
        minutiae.push_back(corner);
    return Record(minutiae);
}

struct Described {
    int result;
    DescriptorList list;
};

Described Describe(const TemplateRecord& probe) {
    auto scratch = std::make_unique<DescriptorScratch>();
    Described out;
    out.result = Build_Local_Descriptors(out.list, probe, *scratch);
    return out;
}

// The descriptor of minutia m, or null when it has none.
const LocalDescriptor* Find(const DescriptorList& list, int m) {
    for (int i = 0; i < list.count; ++i)
        if (list.descriptors[i].minutia_index == m) return &list.descriptors[i];
    return nullptr;
}

// {direction x3, bearing x3, distance x3, minutia_index, minutia_direction}
std::vector<int> Fields(const LocalDescriptor& d) {
    return {d.neighbour_direction[0], d.neighbour_direction[1], d.neighbour_direction[2],
            d.neighbour_bearing[0],   d.neighbour_bearing[1],   d.neighbour_bearing[2],
            d.neighbour_distance[0],  d.neighbour_distance[1],  d.neighbour_distance[2],
            d.minutia_index,          d.minutia_direction};
}

LocalDescriptor Local(const D& d, int index = 0) {
    LocalDescriptor out;
    for (int k = 0; k < 3; ++k) {
        out.neighbour_direction[k] = uint8_t(d.direction[k]);
        out.neighbour_bearing[k] = uint8_t(d.bearing[k]);
        out.neighbour_distance[k] = uint8_t(d.distance[k]);
    }
    out.minutia_index = uint8_t(index);
    out.minutia_direction = uint8_t(d.minutia_direction);
    return out;
}

// A probe's descriptor list with its bucket tables, its agreement masks and
// the pre-score's working tables.
struct Indexed {
    DescriptorList list;
    DescriptorBuckets buckets;
    AgreementMasks masks;
    BucketScratch scratch;
    PreScoreTables tables;
    PreScoreProbe Probe() const { return PreScoreProbe{&list, &buckets, &masks}; }
};

std::unique_ptr<Indexed> Index(const std::vector<D>& descriptors) {
    auto out = std::make_unique<Indexed>();
    std::memset(out.get(), 0xA5, sizeof *out);   // nothing may rely on earlier content
    std::memset(&out->list, 0, sizeof out->list);
    out->list.count = int32_t(descriptors.size());
    for (size_t i = 0; i < descriptors.size(); ++i) out->list.descriptors[i] = Local(descriptors[i], int(i));
    EXPECT_EQ(0, Build_Descriptor_Buckets(out->list, out->buckets, out->scratch));
    Build_Agreement_Masks(out->list, out->masks);
    return out;
}

// The pre-score of a block (bytes from its count byte on) in every form of
// the vector loops that runs here, of the block itself and of it packed:
// all must agree. Returns the portable form's.
int32_t Score_Block(Indexed& probe, const uint8_t* block) {
    int32_t portable = 0;
    for (KernelForm form : test::Running_Kernel_Forms()) {
        test::UseKernelForm use(form);
        const int32_t score = Compute_PreScore(block, probe.Probe(), probe.tables);
        if (form == KERNEL_PORTABLE) portable = score;
        EXPECT_EQ(portable, score) << Kernel_Form_Name(form);
    }
    return portable;
}

int32_t Score(Indexed& probe, const TemplateRecord& record) {
    const int32_t score = Score_Block(probe, record.bytes + DESCRIPTOR_BLOCK_OFFSET);
    PreScoreBlock packed;
    Pack_PreScore_Block(record.bytes + DESCRIPTOR_BLOCK_OFFSET, packed);
    for (KernelForm form : test::Running_Kernel_Forms()) {
        test::UseKernelForm use(form);
        EXPECT_EQ(score, Compute_Packed_PreScore(packed, probe.Probe(), probe.tables))
            << "packed, " << Kernel_Form_Name(form);
    }
    return score;
}

int32_t Score(const std::vector<D>& probe, const std::vector<D>& entries) {
    return Score(*Index(probe), Record({}, entries));
}

std::mt19937 Seeded() { return std::mt19937(uint32_t(testing::UnitTest::GetInstance()->random_seed())); }

int Uniform(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// ---------------------------------------------------------------------------
// Probe local descriptors

TEST(LocalDescriptors, NeighbourDistanceLimits) {
    // Minutia 0 at the centre (direction 0) with neighbours in sectors 1 and 2;
    // the tested minutia lies in sector 0 and decides whether there is a third.
    struct Case { const char* name; int dx, dy; bool neighbour; int distance_code; };
    const Case cases[] = {
        {"Squared400", 20, 0, true, 0},       // distance 20
        {"Squared397", 19, 6, false, 0},
        {"Squared19600", 140, 0, true, 15},   // distance 140
        {"Squared19601", 140, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Described out = Describe(Probe({At(0, 0), At(0, 50), At(-50, 0), At(c.dx, c.dy)}));
        ASSERT_EQ(0, out.result);
        const LocalDescriptor* d = Find(out.list, 0);
        ASSERT_EQ(c.neighbour, d != nullptr);
        if (d) {
            EXPECT_EQ(c.distance_code, d->neighbour_distance[0]);
        }
    }
}

TEST(LocalDescriptors, WorkedDescriptor) {
    // Minutia m (direction 210) and its neighbours:
    //   T (40, 0) direction 100: line 0,   rel 30,  sector 0, slot 0: code 100/8 = 12,
    //     bearing 30 + 30 = 60 -> 7, distance 40 -> 20/8 = 2
    //   B (40, 40) direction 7:  line 30,  rel 60,  sector 1, slot 1: code 217/8 = 27,
    //     bearing 60 - 30 = 30 -> 3, distance 56 -> 4
    //   C (-40, -40) dir 150:    line 150, rel 180, sector 3, slot 2: code 0,
    //     bearing 180 - 90 = 90 -> 11, distance 56 -> 4
    // Listing m last reads the lines from the mirrored half of the tables.
    const M m = At(0, 0, 210), t = At(40, 0, 100), b = At(40, 40, 7), c = At(-40, -40, 150);
    {
        SCOPED_TRACE("MinutiaFirst");
        const Described out = Describe(Probe({m, t, b, c}));
        ASSERT_EQ(0, out.result);
        const LocalDescriptor* d = Find(out.list, 0);
        ASSERT_NE(nullptr, d);
        EXPECT_EQ((std::vector<int>{12, 27, 0, 7, 3, 11, 2, 4, 4, 0, 210}), Fields(*d));
    }
    {
        SCOPED_TRACE("MinutiaLast");
        const Described out = Describe(Probe({t, b, c, m}));
        ASSERT_EQ(0, out.result);
        const LocalDescriptor* d = Find(out.list, 3);
        ASSERT_NE(nullptr, d);
        EXPECT_EQ((std::vector<int>{12, 27, 0, 7, 3, 11, 2, 4, 4, 3, 210}), Fields(*d));
    }
}

TEST(LocalDescriptors, SectorEdgesAndBearingCodes) {
    // The minutia at the centre takes the direction dm; its neighbours sit at
    // fixed lines. Distances 40, 70 and 84 give the codes 2, 6 and 8 and show
    // which neighbour fills which slot.
    struct Case {
        const char* name;
        int dm;
        std::vector<M> neighbours;
        bool described;
        std::vector<int> bearing, distance;
    };
    const Case cases[] = {
        // Lines 0, 30, 150 at dm 210: rel 30 (sector 0), 60 (1), 180 (3).
        {"Rel30InSector0", 210, {At(40, 0), At(50, 50), At(-60, -60)}, true, {7, 3, 11}, {2, 6, 8}},
        // At dm 209: rel 31 and 61 both in sector 1 (the nearer one wins), 181 in 3: two sectors.
        {"Rel31InSector1", 209, {At(40, 0), At(50, 50), At(-60, -60)}, false, {}, {}},
        // Lines 0, 90, 150 at dm 30: rel 210 (sector 3, slot 2, value 120 -> 119), 60 (1), 120 (2).
        {"Rel210InSector3", 30, {At(40, 0), At(-50, 50), At(-60, -60)}, true, {11, 11, 14}, {6, 8, 2}},
        // At dm 29: rel 211 (sector 0, slot 0, value 1), 61 (1), 121 (2).
        {"Rel211InSector0", 29, {At(40, 0), At(-50, 50), At(-60, -60)}, true, {0, 3, 3}, {2, 6, 8}},
        // Lines 90, 150, 180 at dm 0: a sector-1 neighbour in slot 0 at rel 90 has value 120 -> 119.
        {"Rel90InSlot0", 0, {At(-50, 50), At(-60, -60), At(0, -40)}, true, {14, 14, 11}, {6, 8, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<M> minutiae = {At(0, 0, c.dm)};
        minutiae.insert(minutiae.end(), c.neighbours.begin(), c.neighbours.end());
        const Described out = Describe(Probe(minutiae));
        ASSERT_EQ(0, out.result);
        const LocalDescriptor* d = Find(out.list, 0);
        ASSERT_EQ(c.described, d != nullptr);
        if (!d) continue;
        const std::vector<int> f = Fields(*d);
        EXPECT_EQ(c.bearing, std::vector<int>(f.begin() + 3, f.begin() + 6));
        EXPECT_EQ(c.distance, std::vector<int>(f.begin() + 6, f.begin() + 9));
    }
}

TEST(LocalDescriptors, NearestInSectorTiesGoToLowerPosition) {
    // Two sector-0 candidates of minutia 0 (direction 0): X at (50, 0), rel 0,
    // bearing 30 -> 3; Y at (40, -30), rel 215, bearing 5 -> 0. Sectors 1 and 2
    // are filled by (0, 60) and (-60, 0).
    const M x50 = At(50, 0), y50 = At(40, -30), x45 = At(45, 0);
    struct Case { const char* name; M first, second; int bearing; };
    const Case cases[] = {
        {"EqualDistanceFirstListedWins", x50, y50, 3},
        {"EqualDistanceOtherOrder", y50, x50, 0},
        {"NearerWinsWhereverListed", y50, x45, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Described out = Describe(Probe({At(0, 0), At(0, 60), At(-60, 0), c.first, c.second}));
        ASSERT_EQ(0, out.result);
        const LocalDescriptor* d = Find(out.list, 0);
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(c.bearing, d->neighbour_bearing[0]);
    }
}

TEST(LocalDescriptors, FourSectorsDropTheFarthest) {
    // Neighbours of minutia 0 (direction 0) at rel 0, 60, 120, 180, each in the
    // middle of its sector: a slot holding its own sector has bearing 30 -> 3,
    // one holding the next sector 90 -> 11.
    struct Case { const char* name; int distance[4]; std::vector<int> bearing, distance_code; };
    const Case cases[] = {
        {"TieDropsLowerSector", {50, 70, 70, 40}, {3, 11, 11}, {3, 6, 2}},
        {"DropsSector2", {50, 60, 70, 40}, {3, 3, 11}, {3, 5, 2}},
        {"DropsSector3", {40, 50, 60, 80}, {3, 3, 3}, {2, 3, 5}},
        {"AllEqualDropsSector0", {70, 70, 70, 70}, {11, 11, 11}, {6, 6, 6}},
        {"TieOfFirstAndThird", {80, 40, 80, 40}, {11, 11, 11}, {2, 7, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Described out = Describe(Probe({At(0, 0), At(c.distance[0], 0), At(0, c.distance[1]),
                                              At(-c.distance[2], 0), At(0, -c.distance[3])}));
        ASSERT_EQ(0, out.result);
        const LocalDescriptor* d = Find(out.list, 0);
        ASSERT_NE(nullptr, d);
        const std::vector<int> f = Fields(*d);
        EXPECT_EQ(c.bearing, std::vector<int>(f.begin() + 3, f.begin() + 6));
        EXPECT_EQ(c.distance_code, std::vector<int>(f.begin() + 6, f.begin() + 9));
    }
}

TEST(LocalDescriptors, TwoSectorsGiveNoDescriptor) {
    // Minutia 0 (direction 0): neighbours at rel 0 (sector 0), 30 (0) and 60 (1).
    const Described out = Describe(Probe({At(0, 0), At(40, 0), At(30, 30), At(0, 50)}));
    ASSERT_EQ(0, out.result);
    EXPECT_EQ(nullptr, Find(out.list, 0));
}

TEST(LocalDescriptors, FarApartMinutiaeGiveAnEmptyList) {
    const Described out = Describe(Probe({At(0, 0), At(-155, 145), At(150, 150)}));
    EXPECT_EQ(0, out.result);
    EXPECT_EQ(0, out.list.count);
}

TEST(LocalDescriptors, ThirtyInVisitingOrder) {
    // A 7 x 6 grid (spacing 25 by 31, all directions 0) off the centre: every
    // squared distance from the centre differs. The four grid corners see
    // their neighbours in two sectors only; the other 38 points qualify, and
    // the 30 nearest the centre are described, nearest first.
    std::vector<M> grid;
    std::vector<std::pair<int, int>> keyed;   // (squared distance from the centre, position)
    for (int b = 0; b < 6; ++b) {
        for (int a = 0; a < 7; ++a) {
            const int dx = 5 + 25 * a, dy = 15 + 31 * b;
            const bool corner = (a == 0 || a == 6) && (b == 0 || b == 5);
            if (!corner) keyed.push_back({dx * dx + dy * dy, int(grid.size())});
            grid.push_back(At(dx, dy));
        }
    }
    std::sort(keyed.begin(), keyed.end());
    for (size_t i = 1; i < keyed.size(); ++i) ASSERT_NE(keyed[i - 1].first, keyed[i].first);

    const Described out = Describe(Probe(grid));
    ASSERT_EQ(0, out.result);
    ASSERT_EQ(30, out.list.count);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(keyed[i].second, out.list.descriptors[i].minutia_index) << i;
}

TEST(LocalDescriptors, CentreTruncatesTowardZero) {
    // x runs from -256 to 255: the centre is x = 0 (-1 / 2 truncated), not -1.
    // Two plus-shaped stars (arms 30 long) sit at x = 50 and x = -51: from 0
    // the star at 50 is nearer and is described first; from -1 it would be
    // the other one.
    auto star = [](int x, std::vector<M>& out) {
        for (const auto& arm : {std::pair<int, int>{0, 0}, {30, 0}, {0, 30}, {-30, 0}, {0, -30}})
            out.push_back(M{x + arm.first, 200 + arm.second, 0, 1});
    };
    std::vector<M> minutiae;
    star(50, minutiae);    // centre at position 0
    star(-51, minutiae);   // centre at position 5
    minutiae.push_back(M{-256, -200, 0, 1});
    minutiae.push_back(M{255, 600, 0, 1});
    const Described out = Describe(Record(minutiae));
    ASSERT_EQ(0, out.result);
    int first = -1, second = -1;
    for (int i = 0; i < out.list.count; ++i) {
        if (out.list.descriptors[i].minutia_index == 0) first = i;
        if (out.list.descriptors[i].minutia_index == 5) second = i;
    }
    ASSERT_NE(-1, first);
    ASSERT_NE(-1, second);
    EXPECT_LT(first, second);
}

TEST(LocalDescriptors, UndecodableProbeLeavesEverythingClear) {
    struct Case { const char* name; TemplateRecord record; };
    TemplateRecord five = Probe({At(0, 0)});
    TemplateRecord sixty_one = Probe({At(0, 0), At(40, 0)});
    sixty_one.bytes[3] = 61;
    std::vector<M> kind0 = {At(0, 0), At(40, 0), At(0, 50)};
    kind0[1].kind = 0;
    std::vector<M> kind3 = kind0;
    kind3[1].kind = 3;
    std::vector<M> direction240 = {At(0, 0), At(40, 0), At(0, 50, 240)};
    const Case cases[] = {
        {"FiveMinutiae", five},
        {"SixtyOneMinutiae", sixty_one},
        {"Kind0", Probe(kind0)},
        {"Kind3", Probe(kind3)},
        {"Direction240", Probe(direction240)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto scratch = std::make_unique<DescriptorScratch>();
        DescriptorList list;
        std::memset(&list, 0x5A, sizeof list);
        EXPECT_EQ(1, Build_Local_Descriptors(list, c.record, *scratch));
        EXPECT_EQ(0, list.count);
        const DescriptorList zero{};
        EXPECT_EQ(0, std::memcmp(&zero, &list, sizeof list));
    }
}

TEST(LocalDescriptors, RandomProbesStayInRange) {
    std::mt19937 rng = Seeded();
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<M> minutiae(size_t(Uniform(rng, 6, 60)));
        for (M& m : minutiae) m = M{Uniform(rng, 100, 400), Uniform(rng, 100, 400), Uniform(rng, 0, 239), Uniform(rng, 1, 2)};
        const TemplateRecord record = Record(minutiae);
        auto scratch = std::make_unique<DescriptorScratch>();
        DescriptorList list;
        ASSERT_EQ(0, Build_Local_Descriptors(list, record, *scratch));
        ASSERT_GE(list.count, 0);
        ASSERT_LE(list.count, 30);
        std::set<int> seen;
        for (int i = 0; i < list.count; ++i) {
            const LocalDescriptor& d = list.descriptors[i];
            ASSERT_LT(d.minutia_index, minutiae.size());
            EXPECT_TRUE(seen.insert(d.minutia_index).second);
            EXPECT_EQ(minutiae[d.minutia_index].direction, d.minutia_direction);
            for (int k = 0; k < 3; ++k) {
                EXPECT_LE(d.neighbour_direction[k], 29);
                EXPECT_LE(d.neighbour_bearing[k], 14);
                EXPECT_LE(d.neighbour_distance[k], 15);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Descriptor bucket tables

std::vector<int> Cell_Indices(const BucketTable& t, int cell) {
    return std::vector<int>(t.entries + t.start[cell], t.entries + t.start[cell] + t.count[cell]);
}

std::set<int> Occupied(const BucketTable& t) {
    std::set<int> cells;
    for (int c = 0; c < BUCKET_CELLS; ++c)
        if (t.count[c] != 0) cells.insert(c);
    return cells;
}

std::set<int> Cells(const std::vector<int>& rows, const std::vector<int>& columns) {
    std::set<int> cells;
    for (int u : rows)
        for (int v : columns) cells.insert(30 * u + v);
    return cells;
}

int Cyclic30(int a, int b) {
    const int d = std::abs(a - b);
    return std::min(d, 30 - d);
}

D Directions(int a, int b, int c) { return D{{a, b, c}, {0, 0, 0}, {0, 0, 0}, 0}; }

TEST(DescriptorBuckets, NeighbourhoodsWrapAtTheEdges) {
    struct Case { int value; std::vector<int> window; };
    const Case cases[] = {
        {0, {28, 29, 0, 1, 2}},   {1, {29, 0, 1, 2, 3}},      {2, {0, 1, 2, 3, 4}},
        {15, {13, 14, 15, 16, 17}}, {27, {25, 26, 27, 28, 29}}, {28, {26, 27, 28, 29, 0}},
        {29, {27, 28, 29, 0, 1}},
    };
    const std::vector<int> around15 = {13, 14, 15, 16, 17}, around7 = {5, 6, 7, 8, 9};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        {
            auto probe = Index({Directions(c.value, 15, 7)});
            EXPECT_EQ(Cells(c.window, around15), Occupied(probe->buckets.buckets_01));
            EXPECT_EQ(Cells(c.window, around7), Occupied(probe->buckets.buckets_02));
            EXPECT_EQ(Cells(around15, around7), Occupied(probe->buckets.buckets_12));
        }
        {
            auto probe = Index({Directions(7, c.value, 15)});
            EXPECT_EQ(Cells(around7, c.window), Occupied(probe->buckets.buckets_01));
            EXPECT_EQ(Cells(around7, around15), Occupied(probe->buckets.buckets_02));
            EXPECT_EQ(Cells(c.window, around15), Occupied(probe->buckets.buckets_12));
            for (int cell : Occupied(probe->buckets.buckets_12))
                EXPECT_EQ(std::vector<int>{0}, Cell_Indices(probe->buckets.buckets_12, cell));
        }
    }
}

TEST(DescriptorBuckets, CellListsWrappedNeighboursAscending) {
    // Cell (0, 0) of buckets_01 takes values 28, 29, 0, 1, 2 on both axes.
    auto probe = Index({Directions(28, 2, 0), Directions(3, 0, 0), Directions(29, 29, 0), Directions(0, 27, 0),
                        Directions(2, 28, 0)});
    EXPECT_EQ((std::vector<int>{0, 2, 4}), Cell_Indices(probe->buckets.buckets_01, 0));
    // Row values 1 and 27 lie 4 apart and share row 29 only.
    auto pair = Index({Directions(1, 10, 10), Directions(27, 10, 10)});
    for (int u = 0; u < 30; ++u) {
        const std::vector<int> got = Cell_Indices(pair->buckets.buckets_01, 30 * u + 10);
        if (u == 29) EXPECT_EQ((std::vector<int>{0, 1}), got);
        else EXPECT_LE(got.size(), 1u) << u;
    }
}

TEST(DescriptorBuckets, ThirtyIdenticalDescriptorsFillTwentyFiveCells) {
    auto probe = Index(std::vector<D>(30, Directions(0, 17, 29)));
    std::vector<int> all(30);
    for (int i = 0; i < 30; ++i) all[i] = i;
    const std::vector<int> w0 = {28, 29, 0, 1, 2}, w17 = {15, 16, 17, 18, 19}, w29 = {27, 28, 29, 0, 1};
    struct Table { const char* name; const BucketTable* table; std::set<int> cells; };
    const Table tables[] = {
        {"01", &probe->buckets.buckets_01, Cells(w0, w17)},
        {"02", &probe->buckets.buckets_02, Cells(w0, w29)},
        {"12", &probe->buckets.buckets_12, Cells(w17, w29)},
    };
    for (const Table& t : tables) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(t.cells, Occupied(*t.table));
        for (int cell : t.cells) EXPECT_EQ(all, Cell_Indices(*t.table, cell));
        EXPECT_EQ(750, t.table->start[BUCKET_CELLS - 1] + t.table->count[BUCKET_CELLS - 1]);
    }
}

TEST(DescriptorBuckets, EmptyListGivesEmptyCells) {
    auto probe = Index({});
    for (const BucketTable* t : {&probe->buckets.buckets_01, &probe->buckets.buckets_02, &probe->buckets.buckets_12}) {
        EXPECT_EQ(BUCKET_CELLS, std::count(t->count, t->count + BUCKET_CELLS, 0));
        EXPECT_EQ(BUCKET_CELLS, std::count(t->start, t->start + BUCKET_CELLS, 0));
    }
}

TEST(DescriptorBuckets, RandomListsMatchTheCellDefinition) {
    std::mt19937 rng = Seeded();
    for (int trial = 0; trial < 100; ++trial) {
        std::vector<D> descriptors(size_t(Uniform(rng, 0, 30)));
        for (D& d : descriptors) d = Directions(Uniform(rng, 0, 29), Uniform(rng, 0, 29), Uniform(rng, 0, 29));
        auto probe = Index(descriptors);
        struct Table { const BucketTable* table; int x, y; };
        const Table tables[] = {{&probe->buckets.buckets_01, 0, 1},
                                {&probe->buckets.buckets_02, 0, 2},
                                {&probe->buckets.buckets_12, 1, 2}};
        for (const Table& t : tables) {
            int start = 0;
            for (int cell = 0; cell < BUCKET_CELLS; ++cell) {
                std::vector<int> want;
                for (size_t d = 0; d < descriptors.size(); ++d)
                    if (Cyclic30(descriptors[d].direction[t.x], cell / 30) <= 2 &&
                        Cyclic30(descriptors[d].direction[t.y], cell % 30) <= 2)
                        want.push_back(int(d));
                ASSERT_EQ(start, t.table->start[cell]) << cell;
                ASSERT_EQ(want, Cell_Indices(*t.table, cell)) << cell;
                start += t.table->count[cell];
            }
            EXPECT_EQ(25 * int(descriptors.size()), start);
        }
    }
}

// ---------------------------------------------------------------------------
// Packed entry layout

TEST(PackedDescriptor, MatchesTheRecordLayout) {
    std::mt19937 rng = Seeded();
    for (int trial = 0; trial < 200; ++trial) {
        const D d{{Uniform(rng, 0, 29), Uniform(rng, 0, 29), Uniform(rng, 0, 29)},
                  {Uniform(rng, 0, 15), Uniform(rng, 0, 15), Uniform(rng, 0, 15)},
                  {Uniform(rng, 0, 15), Uniform(rng, 0, 15), Uniform(rng, 0, 15)},
                  Uniform(rng, 0, 239)};
        TemplateRecord record{};
        test::Put_Descriptor(record, 0, d);
        uint8_t packed[PACKED_DESCRIPTOR_BYTES];
        std::memset(packed, 0xEE, sizeof packed);
        Pack_Descriptor(Local(d, Uniform(rng, 0, 59)), packed);
        EXPECT_EQ(0, std::memcmp(record.bytes + 372, packed, sizeof packed)) << trial;
    }
}

// ---------------------------------------------------------------------------
// Pre-score
//
// The probe descriptor A: directions 3, 13, 23 (at least 5 apart, also
// cyclically, so no slot meets another one by accident), bearings 4, 10, 5,
// distances 2, 2, 2. Descriptors that differ only in their distances by 3 or
// more never meet at all (dd above 1).

D A_With(int distance, int minutia_direction = 100) {
    return D{{3, 13, 23}, {4, 10, 5}, {distance, distance, distance}, minutia_direction};
}
const D A = A_With(2);

// An entry equal to p whose minutia lies r units behind the probe's.
D Turned(D p, int r) {
    p.minutia_direction = (p.minutia_direction - r + 240) % 240;
    return p;
}

// An entry that meets no descriptor of these tests.
const D FILLER = A_With(14, 0);

TEST(PreScore, SingleEntryAgainstOneDescriptor) {
    struct Case { const char* name; D probe, entry; int want; };
    // B: bearings 7 in every slot, so that shifted slots give 14 and 0.
    const D B{{3, 13, 23}, {7, 7, 7}, {2, 2, 2}, 100};
    const Case cases[] = {
        {"Exact", A, A, 144},   // combination 1, three pairings of 12
        {"FarInSlot2", A, {{3, 13, 8}, {4, 10, 5}, {2, 2, 2}, 100}, 96},
        {"Direction29AgainstProbe1", {{1, 13, 23}, {4, 10, 5}, {2, 2, 2}, 100},
         {{29, 13, 23}, {4, 10, 5}, {2, 2, 2}, 100}, 136},   // 4 x (10 + 12 + 12)
        {"DistanceOneApart", A, {{3, 13, 23}, {4, 10, 5}, {3, 2, 2}, 100}, 136},
        {"DistanceTwoApart", A, {{3, 13, 23}, {4, 10, 5}, {4, 2, 2}, 100}, 96},   // combination 3
        {"BearingTwoApart", A, {{3, 13, 23}, {6, 10, 5}, {2, 2, 2}, 100}, 136},
        {"BearingThreeApart", A, {{3, 13, 23}, {7, 10, 5}, {2, 2, 2}, 100}, 96},   // combination 3
        {"DirectionThreeApart", A, {{6, 13, 23}, {4, 10, 5}, {2, 2, 2}, 100}, 96},  // combination 3
        {"AllSlotsTwoOff", A, {{5, 15, 25}, {6, 12, 7}, {3, 3, 3}, 100}, 72},   // 4 x 3 x (12 - 2 - 2 - 2)
        {"NothingInCommon", A, {{8, 18, 28}, {4, 10, 5}, {2, 2, 2}, 100}, 0},
        // Each combination alone, exact: two pairings of 12.
        {"Combination2", B, {{3, 28, 23}, {7, 7, 7}, {2, 2, 2}, 100}, 96},
        {"Combination3", B, {{18, 13, 23}, {7, 7, 7}, {2, 2, 2}, 100}, 96},
        {"Combination4", B, {{3, 23, 18}, {7, 14, 7}, {2, 2, 2}, 100}, 96},   // 0-0 (0), 2-1 (+7)
        {"Combination5", B, {{13, 23, 8}, {14, 14, 7}, {2, 2, 2}, 100}, 96},  // 1-0 (+7), 2-1 (+7)
        {"Combination6", B, {{3, 28, 13}, {7, 7, 0}, {2, 2, 2}, 100}, 96},    // 0-0 (0), 1-2 (-7)
        {"Combination7", B, {{13, 8, 23}, {14, 7, 7}, {2, 2, 2}, 100}, 96},   // 1-0 (+7), 2-2 (0)
        {"Combination8", B, {{18, 3, 13}, {7, 0, 0}, {2, 2, 2}, 100}, 96},    // 0-1 (-7), 1-2 (-7)
        {"Combination9", B, {{18, 3, 23}, {7, 0, 7}, {2, 2, 2}, 100}, 96},    // 0-1 (-7), 2-2 (0)
        // Shifted the wrong way, the bearings lie 14 apart.
        {"Combination4WrongShift", B, {{3, 23, 18}, {7, 0, 7}, {2, 2, 2}, 100}, 0},
        {"Combination6WrongShift", B, {{3, 28, 13}, {7, 7, 14}, {2, 2, 2}, 100}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, Score({c.probe}, {c.entry}));
    }
}

TEST(PreScore, ShiftedBearingsAgreeWithinTwo) {
    // Combination 4 alone: probe slot 2 (bearing 3) meets entry slot 1 under
    // +7, so entry bearings 8..12 lie within 2 of 10; 7 and 13 do not.
    const D probe{{5, 25, 14}, {4, 6, 3}, {4, 8, 10}, 100};
    struct Case { int bearing, want; };
    const Case cases[] = {{7, 0}, {8, 88}, {9, 92}, {10, 96}, {11, 92}, {12, 88}, {13, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bearing);
        EXPECT_EQ(c.want, Score({probe}, {{{5, 14, 20}, {4, c.bearing, 5}, {4, 10, 6}, 100}}));
    }
}

TEST(PreScore, ShiftedBearingsPastTheTableEndsDoNotAgree) {
    // p + s - e + 16 would index -6..38: the difference is taken directly and
    // from 3 on the pairing does not agree. Combination 4 pairs probe slot 2
    // with entry slot 1 under +7, combination 6 probe slot 1 with entry slot 2
    // under -7; the other key pairing is exact.
    struct Case { const char* name; D probe, entry; };
    const Case cases[] = {
        {"Plus7Index37", {{5, 25, 14}, {4, 6, 14}, {4, 8, 10}, 100}, {{5, 14, 20}, {4, 0, 5}, {4, 10, 6}, 100}},
        {"Plus7Index38", {{5, 25, 14}, {4, 6, 15}, {4, 8, 10}, 100}, {{5, 14, 20}, {4, 0, 5}, {4, 10, 6}, 100}},
        {"Minus7IndexMinus5", {{3, 13, 23}, {7, 0, 7}, {2, 2, 2}, 100}, {{3, 28, 13}, {7, 7, 14}, {2, 2, 2}, 100}},
        {"Minus7IndexMinus6", {{3, 13, 23}, {7, 0, 7}, {2, 2, 2}, 100}, {{3, 28, 13}, {7, 7, 15}, {2, 2, 2}, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, Score({c.probe}, {c.entry}));
    }
}

TEST(PreScore, EntriesOutsideTheCodesArePassedOver) {
    // Entry 0 would be an exact match of A but for one field (turned 100
    // units), entry 1 is A unturned and entry 2 is C (A at distance 6)
    // unturned. Passed over, entry 0 leaves A and C in one cluster: 288.
    // Compared, it would take A away into its own cluster: 144.
    const D C = A_With(6);
    struct Case { const char* name; D probe_a, bad; };
    const D a0{{0, 13, 23}, {4, 10, 5}, {2, 2, 2}, 100};
    const D a1{{3, 1, 23}, {4, 10, 5}, {2, 2, 2}, 100};
    const D a2{{3, 13, 0}, {4, 10, 5}, {2, 2, 2}, 100};
    const Case cases[] = {
        {"Direction30InSlot0", a0, {{30, 13, 23}, {4, 10, 5}, {2, 2, 2}, 0}},
        {"Direction31InSlot1", a1, {{3, 31, 23}, {4, 10, 5}, {2, 2, 2}, 0}},
        {"Direction30InSlot2", a2, {{3, 13, 30}, {4, 10, 5}, {2, 2, 2}, 0}},
        {"Direction31InSlot2", a2, {{3, 13, 31}, {4, 10, 5}, {2, 2, 2}, 0}},
        {"MinutiaDirection240", A, A_With(2, 240)},   // rotation 100 - 240 + 240 = 100
        {"MinutiaDirection255", A, A_With(2, 255)},   // rotation 85
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(288, Score({c.probe_a, C}, {c.bad, c.probe_a, C}));
        EXPECT_EQ(0, Score({c.probe_a, C}, {c.bad}));
    }
}

TEST(PreScore, CountByte) {
    // Entry 0 matches A exactly, the others match nothing.
    auto probe = Index({A});
    std::vector<D> entries(19, FILLER);
    entries[0] = A;
    TemplateRecord record = Record({}, entries);
    struct Case { int count, want; };
    const Case cases[] = {{0, 0}, {1, 144}, {19, 144}, {20, 0}, {255, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        record.bytes[370] = uint8_t(c.count);
        EXPECT_EQ(c.want, Score(*probe, record));
    }
}

TEST(PreScore, CountOf19ReadsEntry18) {
    auto probe = Index({A});
    std::vector<D> entries(19, FILLER);
    entries[18] = A;
    TemplateRecord record = Record({}, entries);
    EXPECT_EQ(144, Score(*probe, record));
    record.bytes[370] = 18;
    EXPECT_EQ(0, Score(*probe, record));
}

TEST(PreScore, ReadsOnlyTheDescriptorBlock) {
    // Blocks in buffers of exactly the bytes that may be read: a count byte
    // alone for the counts that end the computation, bytes 370..504 otherwise.
    auto probe = Index({A});
    for (int count : {0, 20, 255}) {
        std::unique_ptr<uint8_t[]> alone(new uint8_t[1]{uint8_t(count)});
        EXPECT_EQ(0, Score_Block(*probe, alone.get())) << count;
    }
    std::vector<D> entries(19, FILLER);
    entries[18] = A;
    const TemplateRecord record = Record({}, entries);
    std::unique_ptr<uint8_t[]> block(new uint8_t[135]);
    std::memcpy(block.get(), record.bytes + 370, 135);
    EXPECT_EQ(144, Score_Block(*probe, block.get()));
}

TEST(PreScore, UnreadBitsNeverChangeTheResult) {
    // A (entry 3, unturned) and C (entry 18, turned 3) form one cluster: 288.
    const D C = A_With(6);
    auto probe = Index({A, C});
    std::vector<D> entries(19, FILLER);
    entries[3] = A;
    entries[18] = Turned(C, 3);
    const TemplateRecord clean = Record({}, entries);
    ASSERT_EQ(288, Score(*probe, clean));
    std::mt19937 rng = Seeded();
    for (int trial = 0; trial < 50; ++trial) {
        TemplateRecord record = clean;
        for (int i = 505; i < 512; ++i) record.bytes[i] = uint8_t(Uniform(rng, 0, 255));
        record.bytes[371] = uint8_t(Uniform(rng, 0, 255));
        for (int k = 0; k < 19; ++k) {
            uint8_t* e = record.bytes + 372 + 7 * k;
            e[5] = uint8_t(Uniform(rng, 0, 255));
            if (Uniform(rng, 0, 1)) e[1] |= 0x80;   // bit 15 of the first word
        }
        EXPECT_EQ(288, Score(*probe, record)) << trial;
    }
}

TEST(PreScore, EmptyProbeListScoresNothing) {
    EXPECT_EQ(0, Score({}, {A, A_With(6), FILLER}));
}

TEST(PreScore, RotationClusters) {
    // Match i pairs descriptor i (distances 1 + 3i, never meeting the others)
    // with entry i, turned by rotations[i]; a 96 is a match far in slot 2.
    struct Case { const char* name; std::vector<int> rotations; std::vector<bool> partial; int want; };
    const Case cases[] = {
        {"Single", {200}, {}, 144},
        {"SixApartJoin", {0, 6}, {}, 288},
        {"SevenApartSplit", {0, 7}, {}, 144},
        {"SixApartAcrossZero", {2, 236}, {}, 288},
        {"SevenApartAcrossZero", {3, 236}, {}, 144},
        {"FirstMemberOnly", {0, 5, 10}, {}, 288},                         // {0, 5} and {10}
        {"FirstClusterCreatedReceives", {0, 12, 6}, {true}, 240},        // {0, 6} = 96 + 144, {12} = 144
        {"LargestClusterWins", {0, 50, 52, 100, 48}, {}, 432},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<D> probe, entries;
        for (size_t i = 0; i < c.rotations.size(); ++i) {
            const D p = A_With(1 + 3 * int(i));
            D e = Turned(p, c.rotations[i]);
            if (i < c.partial.size() && c.partial[i]) e.direction[2] = 8;
            probe.push_back(p);
            entries.push_back(e);
        }
        EXPECT_EQ(c.want, Score(probe, entries));
    }
}

TEST(PreScore, MutualBest) {
    const D C = A_With(6);
    const D A150 = A_With(2, 150), C50 = A_With(6, 50);
    // P1 and E0 share slots 0 and 1 with A, P1 differs in slot 2 by 5, E1 by 5 the other way.
    const D P1{{3, 13, 18}, {4, 10, 5}, {2, 2, 2}, 100};
    const D E1{{3, 13, 28}, {4, 10, 5}, {2, 2, 2}, 100};
    // Q meets E (A turned 50) through combination 4 only: 0-0 (0) and 2-1 (+7), 96.
    const D Q{{3, 28, 13}, {4, 9, 3}, {2, 9, 2}, 100};
    const D R{{3, 13, 8}, {4, 10, 9}, {2, 2, 9}, 150};   // meets E through combination 1 only, 96
    struct Case { const char* name; std::vector<D> probe, entries; int want; };
    const Case cases[] = {
        // Twin descriptors (rotations 0 and 50 to entry 0): the first keeps the
        // entry, so C's rotation 50 stays alone: 144. Were the twin kept, 288.
        {"TwinDescriptorsFirstKeepsTheEntry", {A, A150, C50}, {A, Turned(C50, 50)}, 144},
        // A meets entries 0 (rotation 0) and 1 (rotation 50) equally and keeps
        // entry 0; C at rotation 50 stays alone: 144.
        {"DescriptorKeepsTheLowerEntry", {A, C}, {A, Turned(A, 50), Turned(C, 50)}, 144},
        // A's best entry 0 prefers P1 (144 against 96): A contributes nothing,
        // although entry 1 prefers A. Only P1 counts: 144.
        {"BestEntryPrefersAnother", {A, P1}, {P1, E1}, 144},
        // Entry 0 meets R through combination 1 before Q through combination
        // 4, both 96: R keeps it (rotation 0) and joins the third match
        // (rotation 0): 240.
        // Were Q kept (rotation 190), 144.
        {"FirstCombinationKeepsTheEntry", {Q, R, A_With(12)}, {A_With(2, 150), A_With(12)}, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, Score(c.probe, c.entries));
    }
}

// ---------------------------------------------------------------------------
// The pre-score against its rules written plainly: every candidate found by a
// scan of the whole list, every difference computed directly.

struct PlainEntry { int direction[3], distance[3], bearing[3], minutia_direction; };

PlainEntry Plain_Unpack(const uint8_t* e) {
    const int w = e[0] | (e[1] << 8);
    return PlainEntry{{w & 31, (w >> 5) & 31, (w >> 10) & 31},
                      {e[2] & 15, e[2] >> 4, e[3] & 15},
                      {e[3] >> 4, e[4] & 15, e[4] >> 4},
                      e[6]};
}

int Plain_Pairing(const LocalDescriptor& p, int i, const PlainEntry& e, int j, int shift) {
    const int dr = Cyclic30(p.neighbour_direction[i], e.direction[j]);
    const int dd = std::abs(p.neighbour_distance[i] - e.distance[j]);
    const int db = std::abs(p.neighbour_bearing[i] + shift - e.bearing[j]);
    return dr <= 2 && dd <= 1 && db <= 2 ? 12 - 2 * dd - dr - db : 0;
}

int32_t Plain_PreScore(const uint8_t* block, const DescriptorList& list) {
    struct Pairing { int i, j, shift; };
    struct Combination { int x, y, u, v; Pairing key1, key2; int extra; };   // extra: 0 none, 1 third 2-2, 2 unless 1-1, 3 unless 0-0
    const Combination combinations[] = {
        {0, 1, 0, 1, {0, 0, 0}, {1, 1, 0}, 1},  {0, 2, 0, 2, {0, 0, 0}, {2, 2, 0}, 2},
        {1, 2, 1, 2, {1, 1, 0}, {2, 2, 0}, 3},  {0, 2, 0, 1, {0, 0, 0}, {2, 1, 7}, 0},
        {1, 2, 0, 1, {1, 0, 7}, {2, 1, 7}, 0},  {0, 1, 0, 2, {0, 0, 0}, {1, 2, -7}, 0},
        {1, 2, 0, 2, {1, 0, 7}, {2, 2, 0}, 0},  {0, 1, 1, 2, {0, 1, -7}, {1, 2, -7}, 0},
        {0, 2, 1, 2, {0, 1, -7}, {2, 2, 0}, 0},
    };
    const int m = block[0];
    if (m == 0 || m > 19) return 0;
    int entry_score[19] = {}, entry_descriptor[19] = {}, descriptor_score[30] = {}, descriptor_entry[30] = {};
    for (int k = 0; k < m; ++k) {
        const PlainEntry e = Plain_Unpack(block + 2 + 7 * k);
        if (e.direction[0] > 29 || e.direction[1] > 29 || e.direction[2] > 29 || e.minutia_direction > 239) continue;
        for (const Combination& c : combinations) {
            for (int d = 0; d < list.count; ++d) {
                const LocalDescriptor& p = list.descriptors[d];
                if (Cyclic30(p.neighbour_direction[c.x], e.direction[c.u]) > 2 ||
                    Cyclic30(p.neighbour_direction[c.y], e.direction[c.v]) > 2)
                    continue;
                const int first = Plain_Pairing(p, c.key1.i, e, c.key1.j, c.key1.shift);
                const int second = Plain_Pairing(p, c.key2.i, e, c.key2.j, c.key2.shift);
                if (first == 0 || second == 0) continue;
                if (c.extra == 2 && Plain_Pairing(p, 1, e, 1, 0) != 0) continue;
                if (c.extra == 3 && Plain_Pairing(p, 0, e, 0, 0) != 0) continue;
                const int score = 4 * (first + second + (c.extra == 1 ? Plain_Pairing(p, 2, e, 2, 0) : 0));
                if (score > entry_score[k]) { entry_score[k] = score; entry_descriptor[k] = d; }
                if (score > descriptor_score[d]) { descriptor_score[d] = score; descriptor_entry[d] = k; }
            }
        }
    }
    std::vector<std::pair<int, int>> clusters;   // (first rotation, sum)
    for (int d = 0; d < list.count; ++d) {
        if (descriptor_score[d] == 0 || entry_descriptor[descriptor_entry[d]] != d) continue;
        const int entry_direction = block[2 + 7 * descriptor_entry[d] + 6];
        const int r = (list.descriptors[d].minutia_direction - entry_direction + 240) % 240;
        bool joined = false;
        for (auto& cluster : clusters) {
            const int apart = std::abs(r - cluster.first);
            if (std::min(apart, 240 - apart) < 7) { cluster.second += descriptor_score[d]; joined = true; break; }
        }
        if (!joined) clusters.push_back({r, descriptor_score[d]});
    }
    int best = 0;
    for (const auto& cluster : clusters) best = std::max(best, cluster.second);
    return best;
}

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// An entry near probe descriptor p: fields nudged, slots moved one place with
// their bearings shifted, now and then a field outside the codes.
D Near(std::mt19937& rng, const LocalDescriptor& p) {
    D e{};
    const int move = Uniform(rng, 0, 3) == 0 ? Uniform(rng, -1, 1) : 0;   // entry slot j takes probe slot j + move
    for (int j = 0; j < 3; ++j) {
        const int i = j + move;
        if (i < 0 || i > 2) {
            e.direction[j] = Uniform(rng, 0, 29);
            e.bearing[j] = Uniform(rng, 0, 15);
            e.distance[j] = Uniform(rng, 0, 15);
            continue;
        }
        const int nudge = Uniform(rng, 0, 2) == 0 ? 3 : 1;
        e.direction[j] = (p.neighbour_direction[i] + Uniform(rng, -nudge, nudge) + 30) % 30;
        e.bearing[j] = Clamp(p.neighbour_bearing[i] + 7 * move + Uniform(rng, -nudge, nudge), 0, 15);
        e.distance[j] = Clamp(p.neighbour_distance[i] + Uniform(rng, -nudge, nudge), 0, 15);
    }
    e.minutia_direction = (p.minutia_direction - Uniform(rng, -10, 10) + 240) % 240;
    if (Uniform(rng, 0, 40) == 0) e.direction[Uniform(rng, 0, 2)] = Uniform(rng, 30, 31);
    if (Uniform(rng, 0, 40) == 0) e.minutia_direction = Uniform(rng, 240, 255);
    return e;
}

TEST(PreScore, AgreesWithThePlainRules) {
    std::mt19937 rng = Seeded();
    int scored = 0;
    for (int trial = 0; trial < 300; ++trial) {
        // Few distinct values, so that descriptors tie and meet often.
        std::vector<D> descriptors(size_t(Uniform(rng, 0, 30)));
        const int spread = Uniform(rng, 3, 29);
        for (size_t i = 0; i < descriptors.size(); ++i) {
            descriptors[i] = D{{Uniform(rng, 0, spread), Uniform(rng, 0, spread), Uniform(rng, 0, spread)},
                  {Uniform(rng, 0, 14), Uniform(rng, 0, 14), Uniform(rng, 0, 14)},
                  {Uniform(rng, 0, 4), Uniform(rng, 0, 4), Uniform(rng, 0, 4)},
                  Uniform(rng, 0, 239)};
            if (i > 0 && Uniform(rng, 0, 4) == 0) descriptors[i] = descriptors[i - 1];   // ties
        }
        auto probe = Index(descriptors);
        for (int r = 0; r < 20; ++r) {
            const int m = Uniform(rng, 0, 8) == 0 ? Uniform(rng, 0, 255) : Uniform(rng, 1, 19);
            std::vector<D> entries(19);
            for (D& e : entries) {
                if (probe->list.count > 0 && Uniform(rng, 0, 3) != 0)
                    e = Near(rng, probe->list.descriptors[Uniform(rng, 0, probe->list.count - 1)]);
                else
                    e = D{{Uniform(rng, 0, 31), Uniform(rng, 0, 31), Uniform(rng, 0, 31)},
                          {Uniform(rng, 0, 15), Uniform(rng, 0, 15), Uniform(rng, 0, 15)},
                          {Uniform(rng, 0, 15), Uniform(rng, 0, 15), Uniform(rng, 0, 15)},
                          Uniform(rng, 0, 255)};
            }
            TemplateRecord record = Record({}, entries);
            for (int i = 0; i < 512; ++i)
                if (i < 370 || i == 371 || i > 504 || (i >= 372 && (i - 372) % 7 == 5)) record.bytes[i] = uint8_t(rng());
            for (int k = 0; k < 19; ++k) record.bytes[372 + 7 * k + 1] |= uint8_t(Uniform(rng, 0, 1) << 7);
            record.bytes[370] = uint8_t(m);
            const int32_t want = Plain_PreScore(record.bytes + 370, probe->list);
            scored += want > 0;
            ASSERT_EQ(want, Score(*probe, record)) << "trial " << trial << " record " << r;
        }
    }
    EXPECT_GT(scored, 1000);   // the generator makes matches, not just zeros
}

}  // namespace
}  // namespace velquist
