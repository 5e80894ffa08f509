// Translation: the consistency tests and the votes of the mean shifts, and
// the peak window of each axis.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "matcher/match.h"
#include "tests/matcher/matcher_fixtures.h"

namespace velquist {
namespace {

using test::EndShifts;
using test::New_Tables;
using test::Set_Correspondences;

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

}  // namespace
}  // namespace velquist
