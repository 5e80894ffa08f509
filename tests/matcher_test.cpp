// Pairwise matcher: neighbour pairs, the probe pair index, pair
// correspondences, the rotation and translation estimates, the aligned score
// and the two entry operations. Every expected value below is worked out by
// hand from the matcher's rules (or by a plain recomputation written in this
// file), never read back from the code under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include "geometry/direction.h"
#include "matcher/match.h"
#include "search/scan.h"
#include "template/decode.h"
#include "tests/kernel_forms.h"
#include "tests/record_builder.h"
#include "tools/synthetic.h"

namespace velquist {
namespace {

using test::M;
using test::Record;
using test::Set;

// A feature word from its halves: feature_hi in bits 6-11, feature_lo in 0-5.
constexpr uint32_t F(uint32_t hi, uint32_t lo) { return hi << 6 | lo; }

uint64_t Test_Seed() { return uint64_t(testing::UnitTest::GetInstance()->random_seed()); }

// ---------------------------------------------------------------------------
// Fixtures shared by several stages

// Four minutiae at the corners of the coordinate range: more than 200 apart
// on an axis from each other and from anything inside 0..500, so they never
// form a pair. They bring small fixtures up to the six minutiae of a record.
const std::vector<M> CORNERS = {{-256, -256, 0, 1}, {767, -256, 0, 1}, {-256, 767, 0, 1}, {767, 767, 0, 1}};

std::vector<M> With_Corners(std::vector<M> minutiae) {
    minutiae.insert(minutiae.end(), CORNERS.begin(), CORNERS.end());
    return minutiae;
}

// 60 minutiae on a 15 x 4 grid, 70 apart along x and 150 along y. Neighbours
// of a minutia: two each way along its row (70, 140), the one above and below
// (150) and the four diagonals (165); the next ones are 205 or more away. So
// no minutia has more than 10 neighbours, nothing is pruned, and the grid
// holds 237 pairs, more than the 200 that are kept. Every minutia has its own
// feature_lo, so a pair weighs 1156 only against the same two minutiae.
std::vector<M> Grid_Minutiae(int y0 = -250) {
    std::vector<M> out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 15; ++c) {
            const int j = 15 * r + c;
            out.push_back({-250 + 70 * c, y0 + 150 * r, (37 * j) % 240, 1 + j % 2, F(uint32_t(7 * j % 64), uint32_t(j))});
        }
    }
    return out;
}

// The pairs of a set in which no minutia has more than 10 neighbours, in the
// order of the emission scan: every i < k that are 15..200 apart, by i then k.
std::vector<std::pair<int, int>> Unpruned_Pairs_In_Scan_Order(const std::vector<M>& m) {
    std::vector<std::pair<int, int>> pairs;
    std::vector<int> degree(m.size(), 0);
    for (size_t i = 0; i < m.size(); ++i) {
        for (size_t k = i + 1; k < m.size(); ++k) {
            const int dx = m[k].x - m[i].x, dy = m[k].y - m[i].y;
            const int q = dx * dx + dy * dy;
            if (std::abs(dx) > 200 || std::abs(dy) > 200 || q < 225 || q > 40000) continue;
            pairs.push_back({int(i), int(k)});
            ++degree[i];
            ++degree[k];
        }
    }
    for (int d : degree) EXPECT_LE(d, 10) << "the fixture must not need pruning";
    return pairs;
}

// ---------------------------------------------------------------------------
// NeighbourPairs

struct PairRun {
    MinutiaSet set;
    NeighbourScratch scratch;
    MinutiaPair out[MAX_PROBE_RECORDS];
    int count;

    int Index(const Minutia* m) const { return int(m - set.minutiae); }
    std::pair<int, int> Ends(int r) const { return {Index(out[r].end_a), Index(out[r].end_b)}; }
};

std::unique_ptr<PairRun> Pair_Up(const std::vector<M>& minutiae, bool probe_layout) {
    auto run = std::make_unique<PairRun>();
    run->set = Set(minutiae);
    run->count = Build_Neighbour_Pairs(run->set, run->out, probe_layout ? PROBE_LAYOUT : GALLERY_LAYOUT, run->scratch);
    return run;
}

// The positions that minutia i kept after pruning. Row i of the emission
// scan is the first to see i's kept entries for every k > i, so with i = 0
// these are exactly the records that run from minutia 0.
std::set<int> Kept_By_First(const PairRun& run) {
    std::set<int> kept;
    for (int r = 0; r < run.count; ++r)
        if (run.Ends(r).first == 0) kept.insert(run.Ends(r).second);
    return kept;
}

TEST(NeighbourPairs, DistanceLimitsIncludeFifteenAndTwoHundred) {
    struct Case { const char* name; int dx, dy; int want_length; };   // -1: no pair
    const Case cases[] = {
        {"squared 225", 15, 0, 15},
        {"squared 212", 14, 4, -1},
        {"squared 224", 0, -14, -1},
        {"squared 40,000", 200, 0, 200},
        {"squared 40,000 upward", 0, -200, 200},
        {"squared 40,001", 200, 1, -1},
        {"dx 201", 201, 0, -1},
        {"diagonal 39,762", -141, 141, 199},
    };
    for (const Case& c : cases) {
        auto run = Pair_Up(With_Corners({{250, 250, 0, 1}, {250 + c.dx, 250 + c.dy, 0, 1}}), false);
        if (c.want_length < 0) {
            EXPECT_EQ(run->count, 0) << c.name;
            continue;
        }
        ASSERT_EQ(run->count, 1) << c.name;
        EXPECT_EQ(run->Ends(0), std::make_pair(0, 1)) << c.name;
        EXPECT_EQ(run->out[0].length, c.want_length) << c.name;
    }
}

TEST(NeighbourPairs, PruningKeepsTheTenNearest) {
    // Minutia 0 at (250, 250); its neighbours follow at positions 1, 2, ...
    // given as offsets from it. dropped: the positions it must not keep.
    const std::vector<std::pair<int, int>> near9 = {{20, 0}, {0, 25}, {-30, 0}, {0, -35}, {40, 5},
                                                    {-5, 45}, {-50, 0}, {3, -55}, {30, 30}};
    // Three neighbours of length 60 by floored root: squared 3649, 3625, 3600.
    const std::pair<int, int> s3649{7, -60}, s3625{-60, 5}, s3600{60, 0};
    const std::vector<std::pair<int, int>> longer9 = {{0, 80}, {-90, 0}, {100, 10}, {0, -110}, {120, 0},
                                                      {-130, -10}, {0, 140}, {150, 0}, {-160, 0}};

    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> offsets;
        std::set<int> dropped;
    };
    std::vector<Case> cases;
    // Ten or fewer: nothing to prune. The cluster around (+100, 0) keeps the
    // neighbours from being neighbours of one another.
    cases.push_back({"ten neighbours", {{100, 0}, {101, 3}, {102, -3}, {98, 1}, {99, -4},
                                        {103, 2}, {97, -2}, {100, 5}, {104, -1}, {96, 3}}, {}});
    cases.push_back({"eleven, one farthest", {{100, 0}, {101, 3}, {102, -3}, {98, 1}, {99, -4},
                                              {107, 2}, {97, -2}, {100, 5}, {104, -1}, {96, 3}, {103, 0}}, {6}});
    // Rule 1 breaks ties by position: the lower of two equally far goes first.
    cases.push_back({"eleven, two equally farthest", {{100, 0}, {101, 3}, {105, 2}, {98, 1}, {99, -4},
                                                      {103, 2}, {105, -2}, {100, 5}, {104, -1}, {96, 3}, {103, 0}},
                     {3}});
    cases.push_back({"twelve, two equally farthest", {{100, 0}, {101, 3}, {105, 2}, {98, 1}, {99, -4}, {103, 2},
                                                      {105, -2}, {100, 5}, {104, -1}, {96, 3}, {103, 0}, {97, 0}},
                     {3, 7}});
    // Rule 1 compares squared distances: 10,196 is farther than 10,000 although
    // both have length 100, and it goes even from the higher position.
    cases.push_back({"eleven, equal lengths", {{100, 0}, {95, 3}, {96, -3}, {98, 1}, {99, -4}, {97, 2},
                                               {97, -2}, {95, 5}, {100, 14}, {96, 3}, {98, 0}},
                     {9}});
    // 19 neighbours still use rule 1: of the three of length 60 the two
    // largest squared distances go (positions 5 and 9), the 3600 one stays.
    {
        Case c{"nineteen neighbours", {}, {}};
        c.offsets = {longer9[0], near9[0], near9[1], near9[2], s3649, near9[3], near9[4], longer9[1],
                     s3625, near9[5], near9[6], longer9[2], longer9[3], near9[7], near9[8], s3600,
                     longer9[4], longer9[5], longer9[6]};
        c.dropped = {1, 8, 12, 13, 17, 18, 19, 5, 9};
        cases.push_back(c);
    }
    // 20 and more use rule 2: lengths are floored, so the three of length 60
    // are equally far, and the cut-off drops them from the highest position
    // down: the lowest-position one stays although it is the farthest.
    {
        Case c{"twenty neighbours", {}, {}};
        c.offsets = {longer9[0], near9[0], near9[1], near9[2], s3649, near9[3], near9[4], longer9[1],
                     s3625, near9[5], near9[6], longer9[2], longer9[3], near9[7], near9[8], s3600,
                     longer9[4], longer9[5], longer9[6], longer9[7]};
        c.dropped = {1, 8, 12, 13, 17, 18, 19, 20, 9, 16};
        cases.push_back(c);
    }
    {
        Case c{"twenty-one neighbours", {}, {}};
        c.offsets = {s3600, longer9[8], near9[0], s3625, near9[1], near9[2], near9[3], near9[4], longer9[1],
                     near9[5], near9[6], longer9[2], longer9[3], near9[7], near9[8], s3649,
                     longer9[4], longer9[5], longer9[6], longer9[7], longer9[0]};
        c.dropped = {2, 9, 12, 13, 17, 18, 19, 20, 21, 4, 16};
        cases.push_back(c);
    }

    for (const Case& c : cases) {
        std::vector<M> minutiae = {{250, 250, 0, 1}};
        for (auto [dx, dy] : c.offsets) minutiae.push_back({250 + dx, 250 + dy, 0, 1});
        auto run = Pair_Up(With_Corners(minutiae), false);
        std::set<int> want;
        for (int k = 1; k <= int(c.offsets.size()); ++k)
            if (!c.dropped.count(k)) want.insert(k);
        EXPECT_EQ(Kept_By_First(*run), want) << c.name;
    }
}

TEST(NeighbourPairs, PairKeptOnlyByTheHigherPositionRunsFromIt) {
    // Minutiae 0..2 are corners. Minutia 3 has 11 neighbours: a cluster of ten
    // around (+100, 0) and minutia 8, 120 away on the other side, so it drops
    // 8. Minutia 8 has no other neighbour and keeps 3.
    std::vector<M> m = {CORNERS[0], CORNERS[1], CORNERS[2], {250, 250, 30, 1}};
    const std::vector<std::pair<int, int>> cluster = {{100, 0}, {100, 4}, {100, -4}, {104, 0}, {104, 4},
                                                      {104, -4}, {108, 0}, {108, 4}, {108, -4}, {96, 0}};
    for (int j = 0; j < 4; ++j) m.push_back({250 + cluster[j].first, 250 + cluster[j].second, 0, 1});
    m.push_back({130, 250, 200, 2});   // position 8
    for (int j = 4; j < 10; ++j) m.push_back({250 + cluster[j].first, 250 + cluster[j].second, 0, 1});

    auto run = Pair_Up(m, false);
    ASSERT_EQ(run->count, 11);
    const int kept[] = {4, 5, 6, 7, 9, 10, 11, 12, 13, 14};
    for (int r = 0; r < 10; ++r) EXPECT_EQ(run->Ends(r), std::make_pair(3, kept[r])) << "record " << r;
    // Emitted when the scan reaches row 8, from 8 towards 3: vector (120, 0).
    EXPECT_EQ(run->Ends(10), std::make_pair(8, 3));
    EXPECT_EQ(run->out[10].length, 120);
    EXPECT_EQ(run->out[10].line_direction, 0);
    EXPECT_EQ(run->out[10].angle_a, 40);    // 0 - 200 + 240
    EXPECT_EQ(run->out[10].angle_b, 90);    // 0 + 120 - 30

    auto probe = Pair_Up(m, true);
    EXPECT_EQ(probe->count, 22);   // the same 11 pairs, each once with its twin
}

TEST(NeighbourPairs, PairFieldsAndTwins) {
    // Minutia 0 at (250, 250) with direction dir_a, minutia 1 at (250 + dx,
    // 250 + dy) with dir_b; the pair runs from 0 to 1.
    struct Case {
        const char* name;
        int dx, dy, dir_a, dir_b;
        int length, line, angle_a, angle_b, twin_line;
    };
    const Case cases[] = {
        {"line 120, twin 0", -100, 0, 30, 200, 100, 120, 90, 40, 0},
        {"line 119, twin 239", -100, 3, 0, 0, 100, 119, 119, 239, 239},
        // Scaled by the length 128 to (1, 127): 60, where scaling by the larger
        // component would round to (2, 127) and give 59.
        {"long vector scaled by its length", 2, 128, 100, 10, 128, 60, 200, 170, 180},
        // (150, 100) scales to (105, 70): 22; scaling by the larger component
        // would give (127, 85) and 23.
        {"long vector truncated", 150, 100, 22, 142, 180, 22, 0, 0, 142},
        {"long vector, negative components", -150, -100, 239, 0, 180, 142, 143, 22, 22},
        {"angle_b wraps below zero", 0, 50, 0, 239, 50, 60, 60, 181, 180},
        {"angle_b of a full turn is 0", -100, 0, 200, 0, 100, 120, 160, 0, 0},
        {"angle_a wraps below zero", 100, 0, 200, 10, 100, 0, 40, 110, 120},
    };
    for (const Case& c : cases) {
        const std::vector<M> m = With_Corners({{250, 250, c.dir_a, 1}, {250 + c.dx, 250 + c.dy, c.dir_b, 2}});
        auto gallery = Pair_Up(m, false);
        ASSERT_EQ(gallery->count, 1) << c.name;
        const MinutiaPair& g = gallery->out[0];
        EXPECT_EQ(gallery->Ends(0), std::make_pair(0, 1)) << c.name;
        EXPECT_EQ(g.length, c.length) << c.name;
        EXPECT_EQ(g.line_direction, c.line) << c.name;
        EXPECT_EQ(g.angle_a, c.angle_a) << c.name;
        EXPECT_EQ(g.angle_b, c.angle_b) << c.name;

        auto probe = Pair_Up(m, true);
        ASSERT_EQ(probe->count, 2) << c.name;
        const MinutiaPair& p = probe->out[0];
        const MinutiaPair& t = probe->out[1];
        EXPECT_EQ(probe->Ends(0), std::make_pair(0, 1)) << c.name;
        EXPECT_EQ(p.line_direction, c.line) << c.name;
        EXPECT_EQ(p.angle_a, c.angle_a) << c.name;
        EXPECT_EQ(p.angle_b, c.angle_b) << c.name;
        EXPECT_EQ(probe->Ends(1), std::make_pair(1, 0)) << c.name;
        EXPECT_EQ(t.length, c.length) << c.name;
        EXPECT_EQ(t.line_direction, c.twin_line) << c.name;
        EXPECT_EQ(t.angle_a, c.angle_b) << c.name;
        EXPECT_EQ(t.angle_b, c.angle_a) << c.name;
    }
}

TEST(NeighbourPairs, ProbeLayoutPutsLaterEmittedFirstAmongEqualLengths) {
    // Emission order: (0, 1) of length 100, (2, 3) of length 100, (4, 5) of
    // length 40. The probe layout sorts by length, and equal lengths come out
    // in the reverse of their emission order.
    const std::vector<M> m = {{50, 50, 0, 1}, {150, 50, 0, 1}, {50, 400, 0, 1},
                              {150, 400, 0, 1}, {350, 200, 0, 1}, {390, 200, 0, 1}};
    auto gallery = Pair_Up(m, false);
    ASSERT_EQ(gallery->count, 3);
    EXPECT_EQ(gallery->Ends(0), std::make_pair(0, 1));
    EXPECT_EQ(gallery->Ends(1), std::make_pair(2, 3));
    EXPECT_EQ(gallery->Ends(2), std::make_pair(4, 5));

    auto probe = Pair_Up(m, true);
    ASSERT_EQ(probe->count, 6);
    const std::pair<int, int> want[] = {{4, 5}, {5, 4}, {2, 3}, {3, 2}, {0, 1}, {1, 0}};
    for (int r = 0; r < 6; ++r) EXPECT_EQ(probe->Ends(r), want[r]) << "record " << r;
    EXPECT_EQ(probe->out[0].length, 40);
    EXPECT_EQ(probe->out[2].length, 100);
}

TEST(NeighbourPairs, MoreThanTwoHundredPairsKeepTheFirstTwoHundredOfTheScan) {
    const std::vector<M> m = Grid_Minutiae();
    const auto all = Unpruned_Pairs_In_Scan_Order(m);
    ASSERT_EQ(all.size(), 237u);
    const std::vector<std::pair<int, int>> first(all.begin(), all.begin() + 200);

    auto gallery = Pair_Up(m, false);
    ASSERT_EQ(gallery->count, 200);
    for (int r = 0; r < 200; ++r) ASSERT_EQ(gallery->Ends(r), first[r]) << "record " << r;

    // Probe layout: the same 200 pairs, each followed by its twin, ascending
    // length, and among equal lengths the later emitted first. Later pairs of
    // the scan are dropped although some of them are as short as any.
    auto probe = Pair_Up(m, true);
    ASSERT_EQ(probe->count, 400);
    std::vector<int> emitted_at;   // emission index of the pair at each even record
    for (int s = 0; s < 200; ++s) {
        const auto it = std::find(first.begin(), first.end(), probe->Ends(2 * s));
        ASSERT_NE(it, first.end()) << "record " << 2 * s << " is not among the first 200 of the scan";
        emitted_at.push_back(int(it - first.begin()));
    }
    EXPECT_EQ(std::set<int>(emitted_at.begin(), emitted_at.end()).size(), 200u);
    for (int s = 1; s < 200; ++s) {
        const MinutiaPair& before = probe->out[2 * s - 2];
        const MinutiaPair& here = probe->out[2 * s];
        ASSERT_LE(before.length, here.length) << "record " << 2 * s;
        if (before.length == here.length) EXPECT_GT(emitted_at[s - 1], emitted_at[s]) << "record " << 2 * s;
    }
}

TEST(NeighbourPairs, ProbeRecordsPairWithTheirTwinsOnGeneratedTemplates) {
    synth::Rng rng{Test_Seed() * 7919 + 11};
    const synth::ImpressionNoise noise;
    for (int t = 0; t < 50; ++t) {
        const synth::Finger finger = synth::Make_Finger(rng, rng.Uniform(20, 60));
        std::vector<M> m;
        for (const Minutia& x : synth::Make_Impression(finger, rng, noise))
            m.push_back({x.x, x.y, x.direction, x.kind, x.feature_word});
        auto gallery = Pair_Up(m, false);
        auto probe = Pair_Up(m, true);
        ASSERT_EQ(probe->count, 2 * gallery->count) << "template " << t;
        std::set<std::pair<int, int>> gallery_pairs;
        for (int r = 0; r < gallery->count; ++r) gallery_pairs.insert(gallery->Ends(r));
        for (int s = 0; 2 * s < probe->count; ++s) {
            const MinutiaPair& p = probe->out[2 * s];
            const MinutiaPair& q = probe->out[2 * s + 1];
            EXPECT_TRUE(gallery_pairs.count(probe->Ends(2 * s))) << "template " << t << " record " << 2 * s;
            EXPECT_EQ(probe->Ends(2 * s + 1), std::make_pair(probe->Ends(2 * s).second, probe->Ends(2 * s).first));
            EXPECT_EQ(q.length, p.length);
            EXPECT_EQ((p.line_direction + 120) % 240, q.line_direction);
            EXPECT_EQ(q.angle_a, p.angle_b);
            EXPECT_EQ(q.angle_b, p.angle_a);
            EXPECT_GE(p.length, 15);
            EXPECT_LE(p.length, 200);
            if (s > 0) EXPECT_LE(probe->out[2 * s - 2].length, p.length);
        }
    }
}

TEST(NeighbourPairs, BoundingBoxCentreTruncatesTowardZero) {
    struct Case { const char* name; std::vector<std::pair<int, int>> points; int x, y; };
    const Case cases[] = {
        {"sum -3 gives -1", {{-3, 10}, {0, 21}, {-1, 12}}, -1, 15},
        {"both negative", {{-256, -5}, {-10, -6}}, -133, -5},
        {"full range", {{-256, 767}, {767, -256}, {100, 100}}, 255, 255},
        {"one point", {{7, -9}}, 7, -9},
    };
    for (const Case& c : cases) {
        std::vector<M> m;
        for (auto [x, y] : c.points) m.push_back({x, y, 0, 1});
        const MinutiaSet set = Set(m);
        int32_t x = 99, y = 99;
        EXPECT_EQ(Bounding_Box_Centre(set, &x, &y), 1) << c.name;
        EXPECT_EQ(x, c.x) << c.name;
        EXPECT_EQ(y, c.y) << c.name;
    }
}

TEST(NeighbourPairs, BoundingBoxCentreOfEmptySetIsZero) {
    const MinutiaSet set = Set({});
    int32_t x = 99, y = 99;
    EXPECT_EQ(Bounding_Box_Centre(set, &x, &y), 0);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
}

// ---------------------------------------------------------------------------
// Hand-built comparison state: probe and gallery records given by their
// lengths and angles, with endpoints chosen from small minutia sets.

struct PairShape {
    int a, b;              // endpoint positions in the minutia set
    int length;
    int angle_a, angle_b;
    int line = 0;
};

MinutiaPair Pair_Record(const MinutiaSet& set, const PairShape& p) {
    return MinutiaPair{&set.minutiae[p.a], &set.minutiae[p.b], p.length,
                       uint8_t(p.line), uint8_t(p.angle_a), uint8_t(p.angle_b)};
}

// The same two minutiae seen from end_b.
MinutiaPair Reversed(const MinutiaPair& r) {
    return MinutiaPair{r.end_b, r.end_a, r.length, uint8_t(r.line_direction < 120 ? r.line_direction + 120
                                                                                 : r.line_direction - 120),
                       r.angle_b, r.angle_a};
}

// Probe records at 2s (as given) and 2s + 1 (reversed), then indexed.
void Set_Probe(MatcherState& st, const std::vector<M>& minutiae, const std::vector<PairShape>& pairs) {
    st.probe.minutiae = Set(minutiae);
    for (size_t s = 0; s < pairs.size(); ++s) {
        st.probe.records[2 * s] = Pair_Record(st.probe.minutiae, pairs[s]);
        st.probe.records[2 * s + 1] = Reversed(st.probe.records[2 * s]);
    }
    st.probe.record_count = int32_t(2 * pairs.size());
    Index_Probe_Pairs(st.probe);
}

void Set_Gallery(MatcherState& st, const std::vector<M>& minutiae, const std::vector<PairShape>& pairs) {
    st.gallery.minutiae = Set(minutiae);
    for (size_t g = 0; g < pairs.size(); ++g) st.gallery.records[g] = Pair_Record(st.gallery.minutiae, pairs[g]);
    st.gallery.pair_count = int32_t(pairs.size());
}

std::unique_ptr<MatcherTables> New_Tables() { return std::make_unique<MatcherTables>(); }

// ---------------------------------------------------------------------------
// ProbePairIndex

std::vector<int> Bucket(const ProbePairIndex& index, int row, int column) {
    const int b = row * 12 + column;
    std::vector<int> out;
    for (int e = 0; e < index.bucket_size[b]; ++e) out.push_back(index.entries[index.bucket_start[b] + e]);
    return out;
}

// Sectors of a - 10 and a + 10, each taken modulo 240.
std::set<int> Filing_Sectors(int a) { return {(a + 230) % 240 / 20, (a + 10) % 240 / 20}; }

// Every record in exactly the four buckets of its angles, in ascending
// position within each bucket, the runs laid out in bucket order.
void Expect_Index_Consistent(const PreparedProbe& probe) {
    const ProbePairIndex& index = probe.index;
    int start = 0;
    std::vector<int> seen(size_t(probe.record_count), 0);
    for (int b = 0; b < 144; ++b) {
        ASSERT_EQ(index.bucket_start[b], start) << "bucket " << b;
        start += index.bucket_size[b];
        const std::vector<int> entries = Bucket(index, b / 12, b % 12);
        for (size_t e = 0; e < entries.size(); ++e) {
            const int r = entries[e];
            ASSERT_LT(r, probe.record_count);
            if (e > 0) EXPECT_LT(entries[e - 1], r) << "bucket " << b;
            const MinutiaPair& rec = probe.records[r];
            EXPECT_TRUE(Filing_Sectors(rec.angle_a).count(b / 12) && Filing_Sectors(rec.angle_b).count(b % 12))
                << "record " << r << " in bucket " << b;
            ++seen[size_t(r)];
        }
    }
    EXPECT_EQ(start, 4 * probe.record_count);
    for (int r = 0; r < probe.record_count; ++r) EXPECT_EQ(seen[size_t(r)], 4) << "record " << r;
}

TEST(ProbePairIndex, RecordsAreFiledUnderBothNeighbouringSectors) {
    struct Case { int angle_a; std::set<int> rows; };
    const Case cases[] = {
        {0, {11, 0}}, {5, {11, 0}}, {9, {11, 0}}, {10, {0, 1}}, {11, {0, 1}}, {29, {0, 1}},
        {30, {1, 2}}, {100, {4, 5}}, {229, {10, 11}}, {230, {11, 0}}, {239, {11, 0}},
    };
    const std::set<int> columns = {4, 5};   // angle_b 100: sectors of 90 and 110
    for (const Case& c : cases) {
        auto t = New_Tables();
        Set_Probe(t->state, {{0, 0, 0, 1}, {100, 0, 0, 1}}, {{0, 1, 100, c.angle_a, 100}});
        const ProbePairIndex& index = t->state.probe.index;
        for (int row = 0; row < 12; ++row) {
            for (int col = 0; col < 12; ++col) {
                const std::vector<int> e = Bucket(index, row, col);
                const bool record = std::count(e.begin(), e.end(), 0) == 1;
                const bool twin = std::count(e.begin(), e.end(), 1) == 1;
                EXPECT_EQ(record, c.rows.count(row) && columns.count(col)) << "angle_a " << c.angle_a << " bucket " << row << "," << col;
                EXPECT_EQ(twin, columns.count(row) && c.rows.count(col)) << "angle_a " << c.angle_a << " bucket " << row << "," << col;
            }
        }
        Expect_Index_Consistent(t->state.probe);
    }
}

TEST(ProbePairIndex, RecordPrecedesItsTwinInASharedBucket) {
    // Angles 45 and 47 both file under sectors 1 and 2, so a record and its
    // twin share all four buckets. A second, longer pair with the same angles
    // follows them.
    auto t = New_Tables();
    Set_Probe(t->state, {{0, 0, 0, 1}, {100, 0, 0, 1}, {0, 50, 0, 1}, {120, 50, 0, 1}},
              {{0, 1, 100, 45, 47}, {2, 3, 120, 45, 47}});
    const ProbePairIndex& index = t->state.probe.index;
    for (int row = 0; row < 12; ++row) {
        for (int col = 0; col < 12; ++col) {
            const bool filed = (row == 1 || row == 2) && (col == 1 || col == 2);
            const std::vector<int> want = filed ? std::vector<int>{0, 1, 2, 3} : std::vector<int>();
            EXPECT_EQ(Bucket(index, row, col), want) << "bucket " << row << "," << col;
        }
    }
}

TEST(ProbePairIndex, TwoHundredPairsGiveSixteenHundredEntries) {
    auto t = New_Tables();
    t->state.probe.minutiae = Set(Grid_Minutiae());
    ASSERT_EQ(Prepare_Probe(t->state.probe, t->scratch.neighbours), 1);
    EXPECT_EQ(t->state.probe.record_count, 400);
    Expect_Index_Consistent(t->state.probe);
}

TEST(ProbePairIndex, GeneratedProbesAreIndexedConsistently) {
    synth::Rng rng{Test_Seed() * 104729 + 3};
    const synth::ImpressionNoise noise;
    auto t = New_Tables();
    for (int k = 0; k < 30; ++k) {
        const synth::Finger finger = synth::Make_Finger(rng, rng.Uniform(20, 60));
        const TemplateRecord record = synth::To_Record(synth::Make_Impression(finger, rng, noise));
        ASSERT_EQ(Decode_Template(record, t->state.probe.minutiae), 0);
        if (!Prepare_Probe(t->state.probe, t->scratch.neighbours)) continue;
        Expect_Index_Consistent(t->state.probe);
    }
}

TEST(ProbePairIndex, ProbeWithoutPairsFailsAndLeavesTheIndex) {
    auto t = New_Tables();
    PreparedProbe& probe = t->state.probe;
    std::memset(&probe.index, 0x5A, sizeof probe.index);
    ProbePairIndex before;
    std::memcpy(&before, &probe.index, sizeof before);
    probe.record_count = 77;
    probe.minutiae = Set(With_Corners({{255, 255, 0, 1}, {255, 767, 0, 1}}));
    EXPECT_EQ(Prepare_Probe(probe, t->scratch.neighbours), 0);
    EXPECT_EQ(probe.record_count, 0);
    EXPECT_EQ(std::memcmp(&probe.index, &before, sizeof before), 0);
}

// ---------------------------------------------------------------------------
// PairCorrespondence

struct Found {
    int gallery, probe, weight;
    bool operator==(const Found& o) const { return gallery == o.gallery && probe == o.probe && weight == o.weight; }
};
std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << "{gallery " << f.gallery << ", probe record " << f.probe << ", weight " << f.weight << "}";
}

// Runs Match_Pairs on the hand-built state; the histogram starts dirty so
// that its clearing is checked too.
std::vector<Found> Run_Match_Pairs(MatcherTables& t) {
    MatcherState& st = t.state;
    std::fill(t.scratch.rotation_histogram, t.scratch.rotation_histogram + 240, 777);
    st.matches.count = -5;
    Match_Pairs(st.probe, st.gallery, st.matches, t.scratch.rotation_histogram, t.scratch.best);
    std::vector<Found> out;
    for (int c = 0; c < st.matches.count; ++c) {
        const PairMatch& m = st.matches.matches[c];
        out.push_back({int(m.gallery_pair - st.gallery.records), int(m.probe_pair - st.probe.records), m.weight});
    }
    return out;
}

TEST(PairCorrespondence, WeightOfASingleCandidate) {
    // One probe pair against one gallery pair of length 100 whose endpoints
    // are both of kind 1 with feature word F(20, 20). The probe's reversed
    // record lies far off in angle, so the record at position 0 is the only
    // candidate.
    struct Case {
        const char* name;
        int probe_length;
        int probe_a, probe_b, gallery_a, gallery_b;
        int probe_kind_a, probe_kind_b;
        uint32_t probe_feature_a, probe_feature_b;
        int want;   // 0: no correspondence
    };
    const uint32_t G = F(20, 20);
    const Case cases[] = {
        // dd 3, da 2, db 4: 651; both kinds equal 781; low halves 3 and 5: 585;
        // high halves 10 and 6: 351.
        {"worked example", 103, 52, 154, 50, 150, 1, 1, F(30, 23), F(14, 15), 351},
        {"worked example, other signs", 97, 48, 146, 50, 150, 1, 1, F(10, 17), F(26, 25), 351},
        {"weight exactly 165", 112, 55, 154, 50, 150, 1, 2, G, G, 0},
        {"weight 195", 88, 46, 146, 50, 150, 1, 2, G, G, 195},
        {"both kinds equal", 100, 50, 150, 50, 150, 1, 1, G, G, 1156},
        {"both kinds different", 100, 50, 150, 50, 150, 2, 2, G, G, 802},
        {"kind of end_a differs", 100, 50, 150, 50, 150, 2, 1, G, G, 963},
        {"kind of end_b differs", 100, 50, 150, 50, 150, 1, 2, G, G, 963},
        // 889, both different (889 x 853 + 512) / 1024 = 741, low 1 and 2:
        // 29 x 741 / 32 = 671, high 3 and 4: 33 x 671 / 40 = 553.
        {"all factors truncate", 101, 51, 150, 50, 150, 2, 2, F(23, 21), F(16, 18), 553},
        {"low half 15 apart", 100, 50, 150, 50, 150, 1, 2, F(20, 35), G, 511},
        {"low halves 15 apart each", 100, 50, 150, 50, 150, 1, 2, F(20, 5), F(20, 35), 60},
        {"low half of end_a 16 apart", 100, 50, 150, 50, 150, 1, 2, F(20, 4), G, 0},
        {"low half of end_b 16 apart", 100, 50, 150, 50, 150, 1, 2, G, F(20, 36), 0},
        {"high halves 31 and 8", 100, 50, 150, 50, 150, 1, 2, F(51, 20), F(12, 20), 24},
        {"high halves 20 and 20", 100, 50, 150, 50, 150, 1, 2, F(40, 20), F(0, 20), 0},
        {"high half of end_a 32 apart", 100, 50, 150, 50, 150, 1, 2, F(52, 20), G, 0},
        {"high half of end_b 32 apart", 100, 50, 150, 50, 150, 1, 2, G, F(52, 20), 0},
        // 173 (the least weight that passes), both kinds different 144, low
        // halves 15 and 15: 9, high halves 31 and 8: 9 / 40 = 0.
        {"least weight ends at zero", 105, 60, 159, 50, 150, 2, 2, F(51, 5), F(12, 35), 0},
        {"12 longer", 112, 50, 150, 50, 150, 1, 2, G, G, 435},
        {"12 shorter", 88, 50, 150, 50, 150, 1, 2, G, G, 435},
        {"13 longer", 113, 50, 150, 50, 150, 1, 2, G, G, 0},
        {"13 shorter", 87, 50, 150, 50, 150, 1, 2, G, G, 0},
        {"angle_a 235 and 5", 100, 5, 150, 235, 150, 1, 2, G, G, 663},
        {"angle_a 235 and 6", 100, 6, 150, 235, 150, 1, 2, G, G, 0},
        {"angle_b 5 and 235", 100, 50, 235, 50, 5, 1, 2, G, G, 663},
        {"angle_b 5 and 234", 100, 50, 234, 50, 5, 1, 2, G, G, 0},
        // Gallery angle 239 reads row 11, where the probe's 5 is filed too.
        {"angle_a 239 and 5", 100, 5, 150, 239, 150, 1, 2, G, G, 783},
    };
    for (const Case& c : cases) {
        auto t = New_Tables();
        Set_Probe(t->state, {{0, 0, 0, c.probe_kind_a, c.probe_feature_a}, {100, 0, 0, c.probe_kind_b, c.probe_feature_b}},
                  {{0, 1, c.probe_length, c.probe_a, c.probe_b}});
        Set_Gallery(t->state, {{0, 0, 0, 1, G}, {100, 0, 0, 1, G}}, {{0, 1, 100, c.gallery_a, c.gallery_b}});
        const std::vector<Found> found = Run_Match_Pairs(*t);
        if (c.want == 0) {
            EXPECT_TRUE(found.empty()) << c.name << ": " << (found.empty() ? Found{} : found[0]);
        } else {
            EXPECT_EQ(found, (std::vector<Found>{{0, 0, c.want}})) << c.name;
        }
    }
}

TEST(PairCorrespondence, BucketWalkStopsAtTheFirstRecordTooLong) {
    // The gallery pair is 100 long. Bucket order is record order; here the
    // first probe pair is deliberately the longer one. 113 ends the walk
    // before the matching pair behind it is seen; 112 or 87 do not.
    struct Case { int first_length; std::vector<Found> want; };
    const Case cases[] = {
        {113, {}},
        {112, {{0, 2, 1156}}},
        {87, {{0, 2, 1156}}},
    };
    for (const Case& c : cases) {
        auto t = New_Tables();
        Set_Probe(t->state, {{0, 0, 0, 1}, {100, 0, 0, 1}, {0, 9, 0, 1}, {100, 9, 0, 1}},
                  {{0, 1, c.first_length, 50, 150}, {2, 3, 100, 50, 150}});
        Set_Gallery(t->state, {{0, 0, 0, 1}, {100, 0, 0, 1}}, {{0, 1, 100, 50, 150}});
        EXPECT_EQ(Run_Match_Pairs(*t), c.want) << "first probe pair " << c.first_length << " long";
    }
}

TEST(PairCorrespondence, OnlyMutualBestsCorrespond) {
    // Probe record 0 (50, 150) and 2 (60, 160); gallery 0 (50, 150) and
    // 1 (52, 150); every kind 1, every feature word 0, all lengths 100.
    // Weights: g0-r0 1156, g1-r0 1084, g1-r2 508, g0-r2 436. Record 0 prefers
    // gallery 0, so gallery 1, whose best is record 0, gets nothing: not even
    // record 2, its second best, although record 2 prefers it.
    auto t = New_Tables();
    Set_Probe(t->state, {{0, 0, 0, 1}, {100, 0, 0, 1}, {0, 9, 0, 1}, {100, 9, 0, 1}},
              {{0, 1, 100, 50, 150}, {2, 3, 100, 60, 160}});
    Set_Gallery(t->state, {{0, 0, 0, 1}, {100, 0, 0, 1}, {0, 9, 0, 1}, {100, 9, 0, 1}},
                {{0, 1, 100, 50, 150}, {2, 3, 100, 52, 150}});
    EXPECT_EQ(Run_Match_Pairs(*t), (std::vector<Found>{{0, 0, 1156}}));
}

TEST(PairCorrespondence, OrientationThatLostTheTwinFilterGivesNothing) {
    // Probe minutiae a (kind 1) and b (kind 2): record 0 runs a to b with
    // angles (50, 58), record 1 b to a with (58, 50). Gallery 0 has angles
    // (54, 54) and kinds (2, 1): record 1 weighs 868 (kinds equal), record 0
    // 602 (both different). Gallery 1 has angles (50, 58) and kinds (1, 2):
    // record 0 weighs 1156, record 1 402. Record 0's best (1156) beats record
    // 1's (868), so record 1 loses its partner, and gallery 0, whose best it
    // is, gets no correspondence, although record 0 matched it too.
    auto t = New_Tables();
    Set_Probe(t->state, {{0, 0, 0, 1}, {100, 0, 0, 2}}, {{0, 1, 100, 50, 58}});
    Set_Gallery(t->state, {{0, 0, 0, 2}, {100, 0, 0, 1}, {0, 9, 0, 1}, {100, 9, 0, 2}},
                {{0, 1, 100, 54, 54}, {2, 3, 100, 50, 58}});
    EXPECT_EQ(Run_Match_Pairs(*t), (std::vector<Found>{{1, 0, 1156}}));
}

TEST(PairCorrespondence, BothOrientationsNeverCorrespondTogether) {
    // Gallery 0 matches only the reversed record 1, gallery 1 only record 0;
    // each is the other's best, but only the heavier orientation of the probe
    // pair keeps a partner, the record at 2s on a tie.
    struct Case { const char* name; int gallery1_angle_a; std::vector<Found> want; };
    const Case cases[] = {
        {"equal weights", 50, {{1, 0, 1156}}},
        {"reversed heavier", 51, {{0, 1, 1156}}},   // g1-r0: 933 -> 1120
    };
    for (const Case& c : cases) {
        auto t = New_Tables();
        Set_Probe(t->state, {{0, 0, 0, 1}, {100, 0, 0, 1}}, {{0, 1, 100, 50, 150}});
        Set_Gallery(t->state, {{0, 0, 0, 1}, {100, 0, 0, 1}, {0, 9, 0, 1}, {100, 9, 0, 1}},
                    {{0, 1, 100, 150, 50}, {2, 3, 100, c.gallery1_angle_a, 150}});
        EXPECT_EQ(Run_Match_Pairs(*t), c.want) << c.name;
    }
}

TEST(PairCorrespondence, EqualWeightsGoToTheFirstMet) {
    const std::vector<M> four = {{0, 0, 0, 1}, {100, 0, 0, 1}, {0, 9, 0, 1}, {100, 9, 0, 1}};
    {
        // Two identical probe pairs: the gallery pair takes record 0, met first
        // in its bucket; record 2, equally good, is left over.
        auto t = New_Tables();
        Set_Probe(t->state, four, {{0, 1, 100, 50, 150}, {2, 3, 100, 50, 150}});
        Set_Gallery(t->state, four, {{0, 1, 100, 50, 150}});
        EXPECT_EQ(Run_Match_Pairs(*t), (std::vector<Found>{{0, 0, 1156}})) << "two probe records";
    }
    {
        // Two identical gallery pairs: the probe record keeps the lower one.
        auto t = New_Tables();
        Set_Probe(t->state, four, {{0, 1, 100, 50, 150}});
        Set_Gallery(t->state, four, {{0, 1, 100, 50, 150}, {2, 3, 100, 50, 150}});
        EXPECT_EQ(Run_Match_Pairs(*t), (std::vector<Found>{{0, 0, 1156}})) << "two gallery pairs";
    }
}

TEST(PairCorrespondence, ListFollowsGalleryOrder) {
    // Gallery 0 matches probe pair 1 (record 2), gallery 1 matches nothing,
    // gallery 2 matches probe pair 0 (record 0).
    const std::vector<M> six = {{0, 0, 0, 1}, {100, 0, 0, 1}, {0, 9, 0, 1}, {100, 9, 0, 1}, {0, 18, 0, 1}, {100, 18, 0, 1}};
    auto t = New_Tables();
    Set_Probe(t->state, six, {{0, 1, 90, 50, 150}, {2, 3, 100, 130, 30}});
    Set_Gallery(t->state, six, {{0, 1, 100, 130, 30}, {2, 3, 100, 200, 200}, {4, 5, 90, 50, 150}});
    EXPECT_EQ(Run_Match_Pairs(*t), (std::vector<Found>{{0, 2, 1156}, {2, 0, 1156}}));
    EXPECT_EQ(t->state.matches.count, 2);
}

TEST(PairCorrespondence, EveryCorrespondenceVotesTwiceItsWeight) {
    // Bins are probe direction minus gallery direction, per endpoint, read
    // through the matched record: for the reversed record its end_a is the
    // probe pair's second minutia.
    struct Case {
        const char* name;
        int probe_dir_a, probe_dir_b;       // directions of probe minutiae 0 and 1
        int probe_a, probe_b;               // angles of the probe record 0 (0 to 1)
        int gallery_dir_a, gallery_dir_b;   // directions of the gallery pair's ends
        int want_record;
        std::vector<std::pair<int, int>> bins;
    };
    const Case cases[] = {
        {"both in one bin", 30, 40, 50, 150, 20, 30, 0, {{10, 2312}}},
        {"two bins across the wrap", 5, 100, 50, 150, 10, 90, 0, {{235, 1156}, {10, 1156}}},
        {"reversed record", 30, 100, 150, 50, 90, 20, 1, {{10, 2312}}},
    };
    for (const Case& c : cases) {
        auto t = New_Tables();
        Set_Probe(t->state, {{0, 0, c.probe_dir_a, 1}, {100, 0, c.probe_dir_b, 1}}, {{0, 1, 100, c.probe_a, c.probe_b}});
        Set_Gallery(t->state, {{0, 0, c.gallery_dir_a, 1}, {100, 0, c.gallery_dir_b, 1}}, {{0, 1, 100, 50, 150}});
        EXPECT_EQ(Run_Match_Pairs(*t), (std::vector<Found>{{0, c.want_record, 1156}})) << c.name;
        std::vector<int32_t> want(240, 0);
        for (auto [bin, votes] : c.bins) want[size_t(bin)] = votes;
        const int32_t* h = t->scratch.rotation_histogram;
        EXPECT_EQ(std::vector<int32_t>(h, h + 240), want) << c.name;
    }
}

TEST(PairCorrespondence, NoCandidateLeavesEmptyListAndHistogram) {
    auto t = New_Tables();
    Set_Probe(t->state, {{0, 0, 0, 1}, {100, 0, 0, 1}}, {{0, 1, 100, 50, 150}});
    Set_Gallery(t->state, {{0, 0, 0, 1}, {100, 0, 0, 1}}, {{0, 1, 100, 90, 190}});
    EXPECT_TRUE(Run_Match_Pairs(*t).empty());
    EXPECT_EQ(t->state.matches.count, 0);
    const int32_t* h = t->scratch.rotation_histogram;
    EXPECT_EQ(std::vector<int32_t>(h, h + 240), std::vector<int32_t>(240, 0));
}

// ---------------------------------------------------------------------------
// RotationPeak

// Smoothing written out with modular indices, as a reference.
std::vector<int32_t> Smoothed(const std::vector<int32_t>& h) {
    const int kernel[9] = {1, 2, 4, 8, 16, 8, 4, 2, 1};
    std::vector<int32_t> s(240, 0);
    for (int d = 0; d < 240; ++d)
        for (int k = -4; k <= 4; ++k) s[size_t(d)] += kernel[k + 4] * h[size_t((d + k + 240) % 240)];
    return s;
}

TEST(RotationPeak, LowestBinOfTheSmoothedMaximum) {
    struct Case { const char* name; std::vector<std::pair<int, int>> votes; int want; };
    const Case cases[] = {
        {"all zero", {}, 0},
        {"single bin", {{17, 5}}, 17},
        {"single last bin", {{239, 1}}, 239},
        {"0 and 239 tie", {{0, 3}, {239, 3}}, 0},          // 24 v each
        {"5 and 7 tie", {{5, 3}, {7, 3}}, 5},              // 20 v at 5 and 7, 16 v at 6
        {"5 and 6 tie", {{5, 3}, {6, 3}}, 5},              // 24 v each
        {"far apart tie", {{200, 4}, {30, 4}}, 30},
        {"238 and 2 across the wrap", {{238, 5}, {2, 5}}, 2},   // 17 v at both
        {"broad peak beats a taller spike", {{50, 10}, {100, 6}, {101, 6}, {102, 6}}, 101},   // 192 > 160
    };
    for (const Case& c : cases) {
        std::vector<int32_t> h(240, 0);
        for (auto [bin, v] : c.votes) h[size_t(bin)] = v;
        const std::vector<int32_t> want_smoothed = Smoothed(h);
        int32_t circular[ROTATION_CIRCULAR_BINS];
        EXPECT_EQ(Rotation_Peak(h.data(), circular), c.want) << c.name;
        EXPECT_EQ(h, want_smoothed) << c.name;
    }
}

TEST(RotationPeak, SmoothedValuesAroundTheWrap) {
    std::vector<int32_t> h(240, 0);
    h[0] = h[239] = 1;
    int32_t circular[ROTATION_CIRCULAR_BINS];
    EXPECT_EQ(Rotation_Peak(h.data(), circular), 0);
    EXPECT_EQ(h[0], 24);
    EXPECT_EQ(h[239], 24);
    EXPECT_EQ(h[1], 12);
    EXPECT_EQ(h[238], 12);
    EXPECT_EQ(h[4], 1);
    EXPECT_EQ(h[5], 0);
    EXPECT_EQ(h[235], 1);
    EXPECT_EQ(h[234], 0);
}

TEST(RotationPeak, RandomHistogramsMatchTheDirectSums) {
    synth::Rng rng{Test_Seed() * 31 + 5};
    for (int n = 0; n < 200; ++n) {
        std::vector<int32_t> h(240, 0);
        const int bins = rng.Uniform(1, 12);
        for (int k = 0; k < bins; ++k) h[size_t(rng.Uniform(0, 239))] += 2 * rng.Uniform(1, 1156);
        const std::vector<int32_t> want = Smoothed(h);
        const int want_peak = int(std::max_element(want.begin(), want.end()) - want.begin());   // first maximum
        int32_t circular[ROTATION_CIRCULAR_BINS];
        ASSERT_EQ(Rotation_Peak(h.data(), circular), want_peak) << "histogram " << n;
        ASSERT_EQ(h, want) << "histogram " << n;
    }
}

// ---------------------------------------------------------------------------
// RotateGallery

TEST(RotateGallery, WorkedTurnsAboutTheCentre) {
    struct Case { int r, dx, dy, want_dx, want_dy; };
    const Case cases[] = {
        {1, 100, 0, 100, 3},     {1, -100, 0, -100, -3},  {40, 1, 0, 1, 1},   {40, -1, 0, -1, -1},
        {60, 10, 0, 0, 10},      {60, 0, 10, -10, 0},     {120, 37, -21, -37, 21},
        {20, 100, 50, 62, 93},   {77, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        auto t = New_Tables();
        GallerySide& g = t->state.gallery;
        g.minutiae = Set({{300 + c.dx, 200 + c.dy, 10, 1}});
        g.centre_x = 300;
        g.centre_y = 200;
        g.pair_count = 0;
        Rotate_Gallery(g, c.r);
        EXPECT_EQ(g.minutiae.minutiae[0].x - 300, c.want_dx) << "r " << c.r << " (" << c.dx << ", " << c.dy << ")";
        EXPECT_EQ(g.minutiae.minutiae[0].y - 200, c.want_dy) << "r " << c.r << " (" << c.dx << ", " << c.dy << ")";
        EXPECT_EQ(g.minutiae.minutiae[0].direction, 10 + c.r);
    }
}

TEST(RotateGallery, DirectionsAndLineDirectionsWrap) {
    auto t = New_Tables();
    GallerySide& g = t->state.gallery;
    g.minutiae = Set({{0, 0, 239, 1}, {50, 0, 0, 2}, {0, 70, 100, 1}});
    g.centre_x = 25;
    g.centre_y = 35;
    g.records[0] = MinutiaPair{&g.minutiae.minutiae[0], &g.minutiae.minutiae[1], 50, 200, 17, 33};
    g.records[1] = MinutiaPair{&g.minutiae.minutiae[2], &g.minutiae.minutiae[0], 70, 139, 18, 34};
    g.pair_count = 2;
    Rotate_Gallery(g, 1);
    EXPECT_EQ(g.minutiae.minutiae[0].direction, 0);   // 239 + 1
    EXPECT_EQ(g.minutiae.minutiae[1].direction, 1);
    EXPECT_EQ(g.records[0].line_direction, 201);
    EXPECT_EQ(g.records[1].line_direction, 140);
    Rotate_Gallery(g, 100);
    EXPECT_EQ(g.records[0].line_direction, 61);   // 201 + 100 - 240
    EXPECT_EQ(g.records[1].line_direction, 0);    // 140 + 100 - 240
    EXPECT_EQ(g.minutiae.minutiae[2].direction, 201);
    // Only the line direction of a record depends on the orientation.
    EXPECT_EQ(g.records[0].length, 50);
    EXPECT_EQ(g.records[0].angle_a, 17);
    EXPECT_EQ(g.records[0].angle_b, 33);
    EXPECT_EQ(g.records[0].end_a, &g.minutiae.minutiae[0]);
    EXPECT_EQ(g.records[1].end_b, &g.minutiae.minutiae[0]);
}

TEST(RotateGallery, ZeroTurnChangesNothing) {
    auto t = New_Tables();
    GallerySide& g = t->state.gallery;
    std::vector<M> m;
    for (int j = 0; j < 30; ++j) m.push_back({-200 + 31 * j, 700 - 23 * j, (41 * j) % 240, 1 + j % 2, uint32_t(j)});
    g.minutiae = Set(m);
    g.centre_x = 17;
    g.centre_y = -40;
    for (int r = 0; r < 20; ++r)
        g.records[r] = MinutiaPair{&g.minutiae.minutiae[r], &g.minutiae.minutiae[r + 1], 20 + r, uint8_t(12 * r), 3, 4};
    g.pair_count = 20;
    const auto before = std::make_unique<GallerySide>();
    std::memcpy(before.get(), &g, sizeof g);
    Rotate_Gallery(g, 0);
    EXPECT_EQ(std::memcmp(&g, before.get(), sizeof g), 0);
}

TEST(RotateGallery, HalfAndQuarterTurnsAreExact) {
    synth::Rng rng{Test_Seed() * 977 + 1};
    auto t = New_Tables();
    GallerySide& g = t->state.gallery;
    for (int n = 0; n < 200; ++n) {
        const int cx = rng.Uniform(-256, 767), cy = rng.Uniform(-256, 767);
        const int dx = rng.Uniform(-256, 767) - cx, dy = rng.Uniform(-256, 767) - cy;
        for (int r : {60, 120, 180}) {
            g.minutiae = Set({{cx + dx, cy + dy, 0, 1}});
            g.centre_x = cx;
            g.centre_y = cy;
            g.pair_count = 0;
            Rotate_Gallery(g, r);
            const int want_dx = r == 60 ? -dy : r == 120 ? -dx : dy;
            const int want_dy = r == 60 ? dx : r == 120 ? -dy : -dx;
            ASSERT_EQ(g.minutiae.minutiae[0].x, cx + want_dx) << "r " << r << " (" << dx << ", " << dy << ")";
            ASSERT_EQ(g.minutiae.minutiae[0].y, cy + want_dy) << "r " << r << " (" << dx << ", " << dy << ")";
        }
    }
}

// ---------------------------------------------------------------------------
// Correspondences with given endpoint shifts, for the translation and the
// score. Gallery ends of correspondence c at (100, 100) and (140, 100);
// probe ends shifted from them by (ax, ay) and (bx, by).

struct EndShifts {
    int probe_line, gallery_line;
    int ax, ay, bx, by;
    int weight;
};

// Correspondences of the same shape share one probe and one gallery record,
// so that up to 200 of them fit in minutia sets of 60.
void Set_Correspondences(MatcherState& st, const std::vector<EndShifts>& items) {
    std::vector<std::array<int, 6>> shapes;
    std::vector<size_t> shape_of;
    for (const EndShifts& s : items) {
        const std::array<int, 6> key = {s.probe_line, s.gallery_line, s.ax, s.ay, s.bx, s.by};
        const auto it = std::find(shapes.begin(), shapes.end(), key);
        shape_of.push_back(size_t(it - shapes.begin()));
        if (it == shapes.end()) shapes.push_back(key);
    }
    ASSERT_LE(shapes.size(), 30u);
    ASSERT_LE(items.size(), 200u);
    std::vector<M> probe, gallery;
    for (const auto& k : shapes) {
        gallery.push_back({100, 100, 0, 1});
        gallery.push_back({140, 100, 0, 1});
        probe.push_back({100 + k[2], 100 + k[3], 0, 1});
        probe.push_back({140 + k[4], 100 + k[5], 0, 1});
    }
    st.probe.minutiae = Set(probe);
    st.gallery.minutiae = Set(gallery);
    for (size_t q = 0; q < shapes.size(); ++q) {
        st.probe.records[q] = MinutiaPair{&st.probe.minutiae.minutiae[2 * q], &st.probe.minutiae.minutiae[2 * q + 1],
                                          40, uint8_t(shapes[q][0]), 0, 0};
        st.gallery.records[q] = MinutiaPair{&st.gallery.minutiae.minutiae[2 * q],
                                            &st.gallery.minutiae.minutiae[2 * q + 1], 40, uint8_t(shapes[q][1]), 0, 0};
    }
    for (size_t c = 0; c < items.size(); ++c)
        st.matches.matches[c] = PairMatch{&st.probe.records[shape_of[c]], &st.gallery.records[shape_of[c]], items[c].weight};
    st.matches.count = int32_t(items.size());
}

// ---------------------------------------------------------------------------
// TranslationVote

VotedBins Run_Vote(MatcherTables& t) {
    std::fill(t.scratch.shifts.x, t.scratch.shifts.x + 512, 555);
    std::fill(t.scratch.shifts.y, t.scratch.shifts.y + 512, 555);
    t.state.consistent.count = 99;
    return Translation_Vote(t.state.matches, t.state.consistent, t.scratch.shifts);
}

TEST(TranslationVote, TestsOfOneCorrespondence) {
    struct Case {
        const char* name;
        EndShifts shifts;
        int bin_x, bin_y;   // -1: not consistent
    };
    const Case cases[] = {
        {"lines 235 and 6", {235, 6, 0, 0, 0, 0, 9}, 256, 256},
        {"lines 6 and 235", {6, 235, 0, 0, 0, 0, 9}, 256, 256},
        {"lines 235 and 7", {235, 7, 0, 0, 0, 0, 9}, -1, -1},
        {"lines 120 and 0", {120, 0, 0, 0, 0, 0, 9}, -1, -1},
        {"x ends 16 apart", {50, 50, 16, 0, 0, 0, 9}, 264, 256},
        {"x ends 17 apart", {50, 50, 17, 0, 0, 0, 9}, -1, -1},
        {"y ends 16 apart", {50, 50, 0, -16, 0, 0, 9}, 256, 248},
        {"y ends 17 apart", {50, 50, 0, 0, 0, 17, 9}, -1, -1},
        {"shift 255", {50, 50, 255, -255, 255, -255, 9}, 511, 1},
        {"ax 256", {50, 50, 256, 0, 250, 0, 9}, -1, -1},
        {"bx -256", {50, 50, -250, 0, -256, 0, 9}, -1, -1},
        {"ay -256", {50, 50, 0, -256, 0, -250, 9}, -1, -1},
        {"by 256", {50, 50, 0, 250, 0, 256, 9}, -1, -1},
        {"mean -3 / 2 is -1", {50, 50, -3, 3, 0, 0, 9}, 255, 257},
        {"mean -1 / 2 is 0", {50, 50, -1, 1, 0, 0, 9}, 256, 256},
    };
    for (const Case& c : cases) {
        auto t = New_Tables();
        Set_Correspondences(t->state, {c.shifts});
        const VotedBins bins = Run_Vote(*t);
        std::vector<int32_t> want_x(512, 0), want_y(512, 0);
        if (c.bin_x < 0) {
            EXPECT_EQ(t->state.consistent.count, 0) << c.name;
            EXPECT_EQ(t->state.matches.count, 0) << c.name;
            EXPECT_EQ(bins.x_lo, 511) << c.name;
            EXPECT_EQ(bins.x_hi, 0) << c.name;
            EXPECT_EQ(bins.y_lo, 511) << c.name;
            EXPECT_EQ(bins.y_hi, 0) << c.name;
        } else {
            ASSERT_EQ(t->state.consistent.count, 1) << c.name;
            EXPECT_EQ(t->state.consistent.entries[0], &t->state.matches.matches[0]) << c.name;
            EXPECT_EQ(t->state.matches.count, 1) << c.name;
            EXPECT_EQ(bins.x_lo, c.bin_x) << c.name;
            EXPECT_EQ(bins.x_hi, c.bin_x) << c.name;
            EXPECT_EQ(bins.y_lo, c.bin_y) << c.name;
            EXPECT_EQ(bins.y_hi, c.bin_y) << c.name;
            want_x[size_t(c.bin_x)] = 9;
            want_y[size_t(c.bin_y)] = 9;
        }
        EXPECT_EQ(std::vector<int32_t>(t->scratch.shifts.x, t->scratch.shifts.x + 512), want_x) << c.name;
        EXPECT_EQ(std::vector<int32_t>(t->scratch.shifts.y, t->scratch.shifts.y + 512), want_y) << c.name;
    }
}

TEST(TranslationVote, VotesAddUpInListOrder) {
    auto t = New_Tables();
    Set_Correspondences(t->state, {{10, 12, 4, -10, 4, -10, 100},    // x 260, y 246
                                   {10, 30, 4, -10, 4, -10, 1000},   // lines 20 apart: left out
                                   {10, 12, 5, -9, 3, -11, 50},      // x 260, y 246
                                   {200, 205, -6, 20, -6, 20, 7}});  // x 250, y 276
    const VotedBins bins = Run_Vote(*t);
    const MatcherState& st = t->state;
    ASSERT_EQ(st.consistent.count, 3);
    EXPECT_EQ(st.consistent.entries[0], &st.matches.matches[0]);
    EXPECT_EQ(st.consistent.entries[1], &st.matches.matches[2]);
    EXPECT_EQ(st.consistent.entries[2], &st.matches.matches[3]);
    EXPECT_EQ(st.matches.count, 3);
    EXPECT_EQ(bins.x_lo, 250);
    EXPECT_EQ(bins.x_hi, 260);
    EXPECT_EQ(bins.y_lo, 246);
    EXPECT_EQ(bins.y_hi, 276);
    EXPECT_EQ(t->scratch.shifts.x[260], 150);
    EXPECT_EQ(t->scratch.shifts.x[250], 7);
    EXPECT_EQ(t->scratch.shifts.y[246], 150);
    EXPECT_EQ(t->scratch.shifts.y[276], 7);
}

// ---------------------------------------------------------------------------
// TranslationPeak

TEST(TranslationPeak, LowestCentreOfTheHeaviestWindow) {
    struct Case { const char* name; std::vector<std::pair<int, int>> votes; int want; };
    const Case cases[] = {
        {"no vote", {}, 0},
        {"single vote at no shift", {{256, 9}}, 0},
        {"lower window reaches the heavier group", {{100, 10}, {120, 15}}, -141},
        {"heavier group first", {{100, 20}, {120, 15}}, -156},
        {"never in one window", {{250, 4}, {262, 4}}, -6},
        {"one shared window", {{250, 4}, {260, 4}}, -1},
        {"sliding sum drops old bins", {{100, 5}, {106, 5}, {112, 6}}, -149},
        {"lowest clamped bin", {{5, 1}}, -251},
        {"highest clamped bin", {{506, 1}}, 250},
        {"only bins 1 to 4", {{1, 3}, {4, 3}}, 0},
        {"only bins 507 to 511", {{507, 3}, {511, 3}}, 0},
        {"bins 3 and 9", {{3, 2}, {9, 2}}, -251},
        {"bins 501 and 511", {{501, 2}, {511, 2}}, 250},   // only the window of 506 holds both
    };
    for (const Case& c : cases) {
        std::vector<int32_t> h(512, 0);
        int lo = 511, hi = 0;
        for (auto [bin, v] : c.votes) {
            h[size_t(bin)] += v;
            lo = std::min(lo, bin);
            hi = std::max(hi, bin);
        }
        EXPECT_EQ(Translation_Peak(h.data(), lo, hi), c.want) << c.name;
    }
}

TEST(TranslationPeak, SingleVoteInsideTheClampedRange) {
    for (int k = 1; k <= 511; ++k) {
        std::vector<int32_t> h(512, 0);
        h[size_t(k)] = 3;
        const int want = k < 5 || k > 506 ? 0 : k - 256;
        ASSERT_EQ(Translation_Peak(h.data(), k, k), want) << "bin " << k;
    }
}

// ---------------------------------------------------------------------------
// AlignedScore

// Consistent entries in the given order; P and G as given.
void Set_Scored(MatcherState& st, const std::vector<EndShifts>& items, int P, int G) {
    Set_Correspondences(st, items);
    for (size_t c = 0; c < items.size(); ++c) st.consistent.entries[c] = &st.matches.matches[c];
    st.consistent.count = int32_t(items.size());
    st.probe.record_count = P;
    st.gallery.pair_count = G;
}

TEST(AlignedScore, EndpointsMustCoincide) {
    // One entry of weight 1000 with P = 100 and G = 50: accepted it scores
    // (2000 x 36 + 512) / 1024 = 70.
    struct Case { int ax, ay, bx, by; bool accepted; };
    const Case cases[] = {
        {16, 0, 0, 0, true},    {13, 13, 0, 0, true},   {15, 11, 0, 0, true},   {16, 10, 0, 0, true},
        {-16, -10, 0, 0, true}, {0, 0, -11, 15, true},
        {17, 0, 0, 0, false},   {13, 14, 0, 0, false},  {16, 11, 0, 0, false},  {-17, 0, 0, 0, false},
        {0, 0, 17, 0, false},   {0, 0, 13, -14, false}, {0, 0, 0, -17, false},
    };
    for (const Case& c : cases) {
        auto t = New_Tables();
        Set_Scored(t->state, {{0, 0, c.ax, c.ay, c.bx, c.by, 1000}}, 100, 50);
        EXPECT_EQ(Aligned_Score(t->state), c.accepted ? 70 : 0)
            << "end_a (" << c.ax << ", " << c.ay << "), end_b (" << c.bx << ", " << c.by << ")";
    }
}

TEST(AlignedScore, AcceptsAtMostOneHundredSixtyEntries) {
    // Ten failing entries, then 160 accepted of weight 100, then one more that
    // would pass with weight 1000: S = 16,000 and (32,000 x 36 + 512) / 1024.
    std::vector<EndShifts> items(10, EndShifts{0, 0, 20, 0, 20, 0, 1000});
    items.insert(items.end(), 160, EndShifts{0, 0, 0, 0, 0, 0, 100});
    items.push_back({0, 0, 0, 0, 0, 0, 1000});
    auto t = New_Tables();
    Set_Scored(t->state, items, 100, 50);
    EXPECT_EQ(Aligned_Score(t->state), 1125);
}

TEST(AlignedScore, NormalisedByTheSizesOfBothTemplates) {
    struct Case { const char* name; int entries, weight, P, G, want; };
    const Case cases[] = {
        {"sum 14 gives 0", 1, 7, 100, 50, 0},
        {"sum 14 scaled gives 0", 1, 9, 180, 50, 0},        // 5 + 9
        {"sum 15 gives 1", 1, 10, 200, 50, 1},              // 5 + 10
        {"half rounds up", 1, 64, 100, 50, 5},              // 128 x 36 = 4.5 x 1024
        {"P 100 and G 50 unscaled", 10, 1000, 100, 50, 703},
        {"P 102 scaled", 10, 1000, 102, 50, 696},           // 9803 + 10,000
        {"G 51 scaled", 10, 1000, 100, 51, 696},            // 10,000 + 9803
        {"worked, scaled", 5, 1000, 300, 120, 132},         // 1666 + 2083
        {"worked, unscaled", 5, 1000, 80, 40, 352},
        {"largest sum", 160, 1156, 400, 200, 3251},          // 46,240 + 46,240
        {"nothing accepted", 0, 0, 400, 200, 0},
    };
    for (const Case& c : cases) {
        auto t = New_Tables();
        Set_Scored(t->state, std::vector<EndShifts>(size_t(c.entries), EndShifts{0, 0, 0, 0, 0, 0, c.weight}), c.P, c.G);
        EXPECT_EQ(Aligned_Score(t->state), c.want) << c.name;
    }
}

// ---------------------------------------------------------------------------
// MatchPipeline

// Scores a gallery record the way every comparison after the first does.
int32_t Later_Comparison(MatcherTables& t, const TemplateRecord& gallery) {
    if (Decode_Template(gallery, t.state.gallery.minutiae) != 0) return 0;
    return Match_Against_Prepared(t);
}

TemplateRecord Impression(const synth::Finger& finger, synth::Rng& rng) {
    return synth::To_Record(synth::Make_Impression(finger, rng, synth::ImpressionNoise{}));
}

TEST(MatchPipeline, TwoHundredPairTemplateAgainstItself) {
    const TemplateRecord record = Record(Grid_Minutiae());
    auto t = New_Tables();
    EXPECT_EQ(Match_Full(*t, record, record), 3251);
    const MatcherState& st = t->state;
    EXPECT_EQ(st.probe.record_count, 400);
    EXPECT_EQ(st.gallery.pair_count, 200);
    // Rotation 0 and both shifts 0: the gallery minutiae did not move.
    for (int j = 0; j < 60; ++j) {
        EXPECT_EQ(st.gallery.minutiae.minutiae[j].x, st.probe.minutiae.minutiae[j].x) << "minutia " << j;
        EXPECT_EQ(st.gallery.minutiae.minutiae[j].y, st.probe.minutiae.minutiae[j].y) << "minutia " << j;
        EXPECT_EQ(st.gallery.minutiae.minutiae[j].direction, st.probe.minutiae.minutiae[j].direction) << "minutia " << j;
    }
    // Every gallery pair corresponds to itself with weight 1156, and all 200
    // are consistent (160 of them are scored).
    ASSERT_EQ(st.consistent.count, 200);
    for (int c = 0; c < 200; ++c) {
        const PairMatch& m = *st.consistent.entries[c];
        EXPECT_EQ(m.gallery_pair, &st.gallery.records[c]);
        EXPECT_EQ(m.weight, 1156);
        EXPECT_EQ(m.probe_pair->end_a - st.probe.minutiae.minutiae, m.gallery_pair->end_a - st.gallery.minutiae.minutiae);
        EXPECT_EQ(m.probe_pair->end_b - st.probe.minutiae.minutiae, m.gallery_pair->end_b - st.gallery.minutiae.minutiae);
    }
}

TEST(MatchPipeline, QuarterTurnedShiftedCopyScoresAsItself) {
    // The gallery is the probe grid turned by -60 units about the probe's
    // centre (240, 234) and moved by (-100, 40): (x, y) becomes
    // (240 + y - 234 - 100, 234 - (x - 240) + 40), each direction 60 less.
    // A quarter turn keeps every distance and turns every line direction by
    // exactly 60, so the pairs are the same, all votes fall in bin 60, the
    // turn about the gallery centre (140, 274) brings each minutia to its
    // probe position moved by (-100, 40), and both shift peaks are exact.
    const std::vector<M> probe = Grid_Minutiae(9);
    std::vector<M> gallery;
    for (const M& m : probe)
        gallery.push_back({240 + m.y - 234 - 100, 234 - (m.x - 240) + 40, (m.direction + 180) % 240, m.kind, m.feature_word});
    auto t = New_Tables();
    EXPECT_EQ(Match_Full(*t, Record(probe), Record(gallery)), 3251);
    const MatcherState& st = t->state;
    EXPECT_EQ(st.gallery.centre_x, 140);
    EXPECT_EQ(st.gallery.centre_y, 274);
    for (int j = 0; j < 60; ++j) {
        EXPECT_EQ(st.gallery.minutiae.minutiae[j].x, probe[size_t(j)].x) << "minutia " << j;
        EXPECT_EQ(st.gallery.minutiae.minutiae[j].y, probe[size_t(j)].y) << "minutia " << j;
        EXPECT_EQ(st.gallery.minutiae.minutiae[j].direction, probe[size_t(j)].direction) << "minutia " << j;
    }
    EXPECT_EQ(st.consistent.count, 200);
}

TEST(MatchPipeline, MalformedGalleryRecordLeavesTheProbePrepared) {
    synth::Rng rng{Test_Seed() * 613 + 29};
    const synth::Finger finger = synth::Make_Finger(rng, 40);
    const TemplateRecord probe = Impression(finger, rng);
    const TemplateRecord good = Impression(finger, rng);
    const int32_t want = Match_Full(*New_Tables(), probe, good);
    ASSERT_GT(want, 0);

    std::vector<std::pair<const char*, TemplateRecord>> malformed;
    TemplateRecord r = Record({{0, 0, 0, 1}, {20, 0, 0, 1}, {40, 0, 0, 1}, {60, 0, 0, 1}, {80, 0, 0, 1}});
    malformed.push_back({"five minutiae", r});
    r = good;
    r.bytes[3] = 61;
    malformed.push_back({"61 minutiae", r});
    r = good;
    r.bytes[4 + 6 * 3 + 2] &= 0xCF;   // entry 3 of kind 0
    malformed.push_back({"kind 0", r});
    r = good;
    r.bytes[4 + 6 * 5 + 2] |= 0x30;   // entry 5 of kind 3
    malformed.push_back({"kind 3", r});
    for (const auto& [name, bad] : malformed) {
        auto t = New_Tables();
        EXPECT_EQ(Match_Full(*t, probe, bad), 0) << name;
        EXPECT_GT(t->state.probe.record_count, 0) << name;
        EXPECT_EQ(Later_Comparison(*t, good), want) << name;
    }
}

TEST(MatchPipeline, UnusableProbeMakesEveryComparisonZero) {
    synth::Rng rng{Test_Seed() * 419 + 7};
    const synth::Finger finger = synth::Make_Finger(rng, 40);
    const TemplateRecord good = Impression(finger, rng);
    ASSERT_GT(Match_Full(*New_Tables(), good, good), 0);

    std::vector<std::pair<const char*, TemplateRecord>> probes;
    TemplateRecord r = good;
    r.bytes[3] = 5;
    probes.push_back({"five minutiae", r});
    r = good;
    r.bytes[4 + 2] |= 0x30;   // entry 0 of kind 3
    probes.push_back({"kind 3", r});
    probes.push_back({"no pair", Record(With_Corners({{255, 255, 0, 1}, {255, 767, 0, 1}}))});
    for (const auto& [name, probe] : probes) {
        auto t = New_Tables();
        // The state of an earlier call must not leak into this one.
        ASSERT_GT(Match_Full(*t, good, good), 0);
        EXPECT_EQ(Match_Full(*t, probe, good), 0) << name;
        EXPECT_EQ(t->state.probe.record_count, 0) << name;
        for (int b = 0; b < 144; ++b) EXPECT_EQ(t->state.probe.index.bucket_size[b], 0) << name << " bucket " << b;
        EXPECT_EQ(Later_Comparison(*t, good), 0) << name;
        EXPECT_EQ(Later_Comparison(*t, Impression(finger, rng)), 0) << name;
    }
}

TEST(MatchPipeline, GalleryWithoutPairsScoresZeroAndKeepsTheProbe) {
    synth::Rng rng{Test_Seed() * 883 + 13};
    const synth::Finger finger = synth::Make_Finger(rng, 40);
    const TemplateRecord probe = Impression(finger, rng);
    const TemplateRecord other = Impression(finger, rng);
    auto t = New_Tables();
    const int32_t want = Match_Full(*t, probe, other);
    ASSERT_GT(want, 0);
    const auto prepared = std::make_unique<PreparedProbe>();
    std::memcpy(prepared.get(), &t->state.probe, sizeof(PreparedProbe));
    EXPECT_EQ(Later_Comparison(*t, Record(With_Corners({{255, 255, 0, 1}, {255, 767, 0, 1}}))), 0);
    EXPECT_EQ(t->state.gallery.pair_count, 0);
    EXPECT_EQ(std::memcmp(&t->state.probe, prepared.get(), sizeof(PreparedProbe)), 0);
    EXPECT_EQ(Later_Comparison(*t, other), want);
}

TEST(MatchPipeline, FirstAndLaterComparisonsScoreAlike) {
    // For each probe, a gallery of impressions of its own finger and of other
    // fingers is scored three ways: each template alone through Match_Full,
    // the whole gallery forwards and backwards, the first template through
    // Match_Full and the rest through Match_Against_Prepared, and through the
    // scans' seam.
    synth::Rng rng{Test_Seed() * 6007 + 17};
    std::vector<synth::Finger> fingers;
    for (int f = 0; f < 6; ++f) fingers.push_back(synth::Make_Finger(rng, rng.Uniform(15, 60)));
    auto t = New_Tables();
    auto work = std::make_unique<WorkArea>();
    for (int p = 0; p < 6; ++p) {
        const TemplateRecord probe = Impression(fingers[size_t(p)], rng);
        std::vector<TemplateRecord> gallery;
        for (int g = 0; g < 10; ++g) gallery.push_back(Impression(fingers[size_t(g % 6)], rng));
        std::vector<int32_t> alone;
        for (const TemplateRecord& g : gallery) alone.push_back(Match_Full(*t, probe, g));
        EXPECT_GT(*std::max_element(alone.begin(), alone.end()), 0) << "probe " << p;

        std::vector<int32_t> forwards, backwards(gallery.size());
        for (size_t g = 0; g < gallery.size(); ++g)
            forwards.push_back(g == 0 ? Match_Full(*t, probe, gallery[g]) : Later_Comparison(*t, gallery[g]));
        for (size_t g = gallery.size(); g-- > 0;)
            backwards[g] = g + 1 == gallery.size() ? Match_Full(*t, probe, gallery[g]) : Later_Comparison(*t, gallery[g]);
        EXPECT_EQ(forwards, alone) << "probe " << p;
        EXPECT_EQ(backwards, alone) << "probe " << p;

        // The scans' seam: the probe prepared once, every record matched.
        std::vector<int32_t> seam;
        Prepare_Match_Probe(*work, probe);
        for (const TemplateRecord& g : gallery) seam.push_back(Match_Record(*work, g));
        EXPECT_EQ(seam, alone) << "probe " << p;
    }
}

TEST(MatchPipeline, GenuineImpressionsScoreAboveImpostors) {
    synth::Rng rng{Test_Seed() * 2711 + 23};
    std::vector<synth::Finger> fingers;
    std::vector<TemplateRecord> first, second;
    for (int f = 0; f < 20; ++f) {
        fingers.push_back(synth::Make_Finger(rng, rng.Uniform(30, 55)));
        first.push_back(Impression(fingers.back(), rng));
        second.push_back(Impression(fingers.back(), rng));
    }
    auto t = New_Tables();
    std::vector<int32_t> genuine, impostor;
    for (size_t a = 0; a < first.size(); ++a)
        for (size_t b = 0; b < second.size(); ++b)
            (a == b ? genuine : impostor).push_back(Match_Full(*t, first[a], second[b]));
    std::sort(genuine.begin(), genuine.end());
    std::sort(impostor.begin(), impostor.end());
    // Most genuine comparisons beat every impostor, and the typical one clears
    // even the lowest search threshold (140).
    const int32_t impostor_max = impostor.back();
    const auto above = std::count_if(genuine.begin(), genuine.end(), [&](int32_t s) { return s > impostor_max; });
    EXPECT_GE(above, 16) << "highest impostor " << impostor_max;
    EXPECT_GT(genuine[genuine.size() / 2], 140);
}

// ---------------------------------------------------------------------------
// NeighbourPairs against the rules written out plainly: the full distance
// matrix, each row pruned from its listing, the emission scan over every
// column, the probe layout by a stable sort. The library's form avoids the
// matrix fill and the column scans; the records must come out the same.

struct PlainRecord {
    int end_a, end_b, length, line_direction, angle_a, angle_b;
    bool operator==(const PlainRecord& o) const {
        return end_a == o.end_a && end_b == o.end_b && length == o.length && line_direction == o.line_direction &&
               angle_a == o.angle_a && angle_b == o.angle_b;
    }
};

std::vector<PlainRecord> Plain_Pairs(const std::vector<M>& m, bool probe_layout) {
    const int n = int(m.size());
    std::vector<std::vector<int>> dist(size_t(n), std::vector<int>(size_t(n), -1));
    std::vector<int> count(size_t(n), 0);
    for (int i = 0; i < n; ++i) {
        for (int k = i + 1; k < n; ++k) {
            const int dx = m[k].x - m[i].x, dy = m[k].y - m[i].y, q = dx * dx + dy * dy;
            if (std::abs(dx) > 200 || std::abs(dy) > 200 || q < 225 || q > 40000) continue;
            dist[i][k] = dist[k][i] = q;
            ++count[i];
            ++count[k];
        }
    }
    for (int i = 0; i < n; ++i) {
        if (count[i] <= 10) continue;
        std::vector<std::pair<int, int>> row;   // (position, value)
        for (int k = 0; k < n; ++k)
            if (dist[i][k] >= 0) row.push_back({k, dist[i][k]});
        if (count[i] < 20) {
            for (int drop = count[i] - 10; drop > 0; --drop) {
                size_t worst = 0;
                for (size_t t = 1; t < row.size(); ++t)
                    if (row[t].second > row[worst].second) worst = t;
                dist[i][row[worst].first] = -1;
                row[worst].second = 0;
            }
        } else {
            for (auto& entry : row) entry.second = Integer_Sqrt(entry.second);
            int cutoff = 15;
            auto within = [&](int length) {
                int c = 0;
                for (auto& entry : row) c += entry.second <= length;
                return c;
            };
            while (within(cutoff) < 10) ++cutoff;
            int remaining = within(cutoff);
            for (auto& entry : row)
                if (entry.second > cutoff) dist[i][entry.first] = -1;
            for (size_t t = row.size(); t-- > 0 && remaining > 10;) {
                if (row[t].second != cutoff) continue;
                dist[i][row[t].first] = -1;
                --remaining;
            }
        }
    }
    std::vector<PlainRecord> emitted;
    for (int i = 0; i < n && emitted.size() < 200; ++i) {
        for (int k = 0; k < n && emitted.size() < 200; ++k) {
            if (k == i || dist[i][k] == -1) continue;
            const int line = Length_Scaled_Direction(m[k].x - m[i].x, m[k].y - m[i].y);
            emitted.push_back({i, k, Integer_Sqrt(dist[i][k]), line, (line - m[i].direction + 240) % 240,
                               (line + 120 - m[k].direction + 480) % 240});
            dist[k][i] = -1;
        }
    }
    if (!probe_layout) return emitted;
    std::vector<size_t> order(emitted.size());
    for (size_t p = 0; p < order.size(); ++p) order[p] = p;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return emitted[a].length != emitted[b].length ? emitted[a].length < emitted[b].length : a > b;
    });
    std::vector<PlainRecord> out;
    for (size_t p : order) {
        const PlainRecord& r = emitted[p];
        out.push_back(r);
        out.push_back({r.end_b, r.end_a, r.length, (r.line_direction + 120) % 240, r.angle_b, r.angle_a});
    }
    return out;
}

// Every form of the vector loops that runs here gives the plain rules' records.
TEST(NeighbourPairs, SameRecordsAsThePlainRulesOnGeneratedSets) {
    for (KernelForm form : test::Running_Kernel_Forms()) {
        SCOPED_TRACE(Kernel_Form_Name(form));
        test::UseKernelForm use(form);
        synth::Rng rng{Test_Seed() * 31 + 5};
        int pruned_by_length = 0, pruned_by_distance = 0;
        for (int trial = 0; trial < 400; ++trial) {
            // Boxes from crowded (every row pruned through the length histogram)
            // to sparse; coarse grids make equal distances and equal lengths.
            const int box = 60 + 40 * (trial % 12), step = trial % 3 == 0 ? 10 : 1;
            const int n = rng.Uniform(6, 60);
            std::vector<M> m;
            for (int j = 0; j < n; ++j)
                m.push_back({rng.Uniform(0, box / step) * step, rng.Uniform(0, box / step) * step, rng.Uniform(0, 239),
                             rng.Uniform(1, 2)});
            for (bool probe_layout : {false, true}) {
                const auto run = Pair_Up(m, probe_layout);
                const std::vector<PlainRecord> want = Plain_Pairs(m, probe_layout);
                ASSERT_EQ(int(want.size()), run->count) << "trial " << trial;
                for (int r = 0; r < run->count; ++r) {
                    const MinutiaPair& p = run->out[r];
                    const PlainRecord got{run->Index(p.end_a), run->Index(p.end_b), p.length, p.line_direction,
                                          p.angle_a, p.angle_b};
                    ASSERT_TRUE(got == want[size_t(r)]) << "trial " << trial << " record " << r;
                }
            }
            pruned_by_length += box <= 140;
            pruned_by_distance += box >= 300;
        }
        EXPECT_GT(pruned_by_length, 0);
        EXPECT_GT(pruned_by_distance, 0);
    }
}

// ---------------------------------------------------------------------------
// PairCorrespondence against the rules written out plainly: every entry of
// the gallery pair's bucket in bucket order, the tests one after another in
// the order they are stated, the weights with their roundings. The library's
// form starts each walk at the first entry that may be long enough and
// weighs the candidates without branches; the correspondences and the
// histogram must come out the same.

struct PlainPairMatches {
    std::vector<Found> found;
    std::vector<int32_t> histogram;
};

int32_t Plain_Weight(const MinutiaPair& p, const MinutiaPair& g) {
    const int dd = std::abs(p.length - g.length);
    if (dd > 12) return 0;
    const int da = Direction_Distance(p.angle_a, g.angle_a), db = Direction_Distance(p.angle_b, g.angle_b);
    if (da > 10 || db > 10) return 0;
    int32_t w = 963 - 44 * dd - 30 * (da + db);
    if (w <= 165) return 0;
    const bool ka = p.end_a->kind == g.end_a->kind, kb = p.end_b->kind == g.end_b->kind;
    if (ka && kb) w = (w * 1229 + 512) / 1024;
    if (!ka && !kb) w = (w * 853 + 512) / 1024;
    const int va = std::abs(int(Feature_Lo(*p.end_a)) - int(Feature_Lo(*g.end_a)));
    const int vb = std::abs(int(Feature_Lo(*p.end_b)) - int(Feature_Lo(*g.end_b)));
    if (va >= 16 || vb >= 16) return 0;
    w = (32 - va - vb) * w / 32;
    const int ua = std::abs(int(Feature_Hi(*p.end_a)) - int(Feature_Hi(*g.end_a)));
    const int ub = std::abs(int(Feature_Hi(*p.end_b)) - int(Feature_Hi(*g.end_b)));
    if (ua >= 32 || ub >= 32 || ua + ub >= 40) return 0;
    return (40 - ua - ub) * w / 40;
}

PlainPairMatches Plain_Match_Pairs(const PreparedProbe& probe, const GallerySide& gallery) {
    const int G = gallery.pair_count, P = probe.record_count;
    std::vector<int32_t> gw(size_t(G), 0), gp(size_t(G), -1), pw(size_t(P), 0), pp(size_t(P), -1);
    for (int g = 0; g < G; ++g) {
        const MinutiaPair& pair = gallery.records[g];
        const int bucket = Sector_Table[pair.angle_a] * 12 + Sector_Table[pair.angle_b];
        for (int e = 0; e < probe.index.bucket_size[bucket]; ++e) {
            const int p = probe.index.entries[probe.index.bucket_start[bucket] + e];
            const int32_t w = Plain_Weight(probe.records[p], pair);
            if (w > gw[size_t(g)]) { gw[size_t(g)] = w; gp[size_t(g)] = p; }
            if (w > pw[size_t(p)]) { pw[size_t(p)] = w; pp[size_t(p)] = g; }
        }
    }
    for (int r = 0; r < P; r += 2) pp[size_t(pw[size_t(r)] < pw[size_t(r) + 1] ? r : r + 1)] = -1;
    PlainPairMatches out;
    out.histogram.assign(240, 0);
    for (int g = 0; g < G; ++g) {
        const int p = gp[size_t(g)];
        if (p < 0 || pp[size_t(p)] != g) continue;
        out.found.push_back({g, p, pw[size_t(p)]});
        const MinutiaPair& a = probe.records[p];
        const MinutiaPair& b = gallery.records[g];
        out.histogram[size_t((a.end_a->direction - b.end_a->direction + 240) % 240)] += pw[size_t(p)];
        out.histogram[size_t((a.end_b->direction - b.end_b->direction + 240) % 240)] += pw[size_t(p)];
    }
    return out;
}

// Every form of the vector loops that runs here gives the plain rules' matches.
TEST(PairCorrespondence, SameMatchesAsThePlainRulesOnGeneratedTemplates) {
    for (KernelForm form : test::Running_Kernel_Forms()) {
        SCOPED_TRACE(Kernel_Form_Name(form));
        test::UseKernelForm use(form);
        synth::Rng rng{Test_Seed() * 17 + 3};
        auto t = New_Tables();
        int with_matches = 0;
        for (int trial = 0; trial < 300; ++trial) {
            // Impressions of one finger (many candidates, ties of equal weight on
            // coarse grids) and of unrelated fingers; few feature words, so that
            // feature halves often pass.
            const int step = trial % 3 == 0 ? 8 : 1;
            auto impression = [&](const synth::Finger& finger) {
                std::vector<M> m;
                for (const Minutia& x : synth::Make_Impression(finger, rng, synth::ImpressionNoise{}))
                    m.push_back({x.x / step * step, x.y / step * step, x.direction, x.kind,
                                 F(uint32_t(rng.Uniform(0, 40)), uint32_t(rng.Uniform(0, 20)))});
                return m;
            };
            const synth::Finger finger = synth::Make_Finger(rng, rng.Uniform(12, 60));
            const std::vector<M> probe = impression(finger);
            const std::vector<M> gallery = trial % 4 == 3 ? impression(synth::Make_Finger(rng, 40)) : impression(finger);
            MatcherState& st = t->state;
            st.probe.minutiae = Set(probe);
            if (!Prepare_Probe(st.probe, t->scratch.neighbours)) continue;
            st.gallery.minutiae = Set(gallery);
            st.gallery.pair_count =
                Build_Neighbour_Pairs(st.gallery.minutiae, st.gallery.records, GALLERY_LAYOUT, t->scratch.neighbours);
            const PlainPairMatches want = Plain_Match_Pairs(st.probe, st.gallery);
            const std::vector<Found> got = Run_Match_Pairs(*t);
            ASSERT_EQ(got, want.found) << "trial " << trial;
            ASSERT_EQ(std::vector<int32_t>(t->scratch.rotation_histogram, t->scratch.rotation_histogram + 240),
                      want.histogram)
                << "trial " << trial;
            with_matches += !got.empty();
        }
        EXPECT_GT(with_matches, 100);
    }
}

}  // namespace
}  // namespace velquist
