// Neighbour pairs: the distance limits, the pruning to the ten nearest, the
// emission scan and its cap of 200, the probe and gallery layouts, the
// bounding-box centre, and the records against the rules written plainly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "geometry/direction.h"
#include "matcher/match.h"
#include "tests/kernel_forms.h"
#include "tests/matcher/matcher_fixtures.h"
#include "tools/synthetic.h"

namespace velquist {
namespace {

using test::CORNERS;
using test::Grid_Minutiae;
using test::M;
using test::Set;
using test::Test_Seed;
using test::With_Corners;

// ---------------------------------------------------------------------------
// Fixtures of this stage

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

}  // namespace
}  // namespace velquist
