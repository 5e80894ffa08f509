// Translation: the consistency tests and the votes of the mean shifts, and
// the peak window of each axis.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "matcher/match.h"
#include "matcher/neighbour_pairs.h"
#include "template/decode.h"
#include "tests/kernel_forms.h"
#include "tools/synthetic.h"
#include "tests/matcher/matcher_fixtures.h"

namespace velquist {
namespace {

using test::EndShifts;
using test::M;
using test::New_Tables;
using test::Set;
using test::Set_Correspondences;
using test::Test_Seed;

// ---------------------------------------------------------------------------
// TranslationVote

VotedBins Run_Vote(MatcherTables& t) {
    // Stale values in both histograms and in the consistent count: the vote has to clear or
    // overwrite them itself, or the comparisons of whole histograms fail.
    std::fill(t.scratch.shifts.x, t.scratch.shifts.x + 512, 555);
    std::fill(t.scratch.shifts.y, t.scratch.shifts.y + 512, 555);
    t.state.consistent.count = 99;
    return Translation_Vote(t.state.matches, t.state.consistent, t.scratch.shifts);
}

TEST(TranslationVote, TestsOfOneCorrespondence) {
    struct Case {
        const char* name;
        // The rows list the two line directions, then the shifts ax, ay, bx, by of the two ends,
        // then the weight.
        EndShifts shifts;
        int bin_x, bin_y;   // -1: not consistent
    };
    // A correspondence passes if its lines are at most 11 apart round the circle of 240, its ends
    // at most 16 apart on each axis, and every shift lies within -255..255. From 235 to 6 is 11
    // steps, to 7 is 12. In the rows with 256 the ends are only 6 apart, so the range test alone
    // rejects them. The bin is the mean shift, truncated toward zero, plus 256: -3 / 2 is -1,
    // hence 255.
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
            // Crossed bounds, low above high, are how an empty vote is reported; Translation_Peak
            // answers 0 for them.
            EXPECT_EQ(bins.x_lo, 511) << c.name;
            EXPECT_EQ(bins.x_hi, 0) << c.name;
            EXPECT_EQ(bins.y_lo, 511) << c.name;
            EXPECT_EQ(bins.y_hi, 0) << c.name;
        } else {
            ASSERT_EQ(t->state.consistent.count, 1) << c.name;
            // The consistent list holds pointers into the match list, not copies.
            EXPECT_EQ(t->state.consistent.entries[0], &t->state.matches.matches[0]) << c.name;
            EXPECT_EQ(t->state.matches.count, 1) << c.name;
            EXPECT_EQ(bins.x_lo, c.bin_x) << c.name;
            EXPECT_EQ(bins.x_hi, c.bin_x) << c.name;
            EXPECT_EQ(bins.y_lo, c.bin_y) << c.name;
            EXPECT_EQ(bins.y_hi, c.bin_y) << c.name;
            // The full weight goes to one bin per axis; it is not split when the mean was
            // truncated.
            want_x[size_t(c.bin_x)] = 9;
            want_y[size_t(c.bin_y)] = 9;
        }
        // All 512 bins are compared, so leftovers of the earlier fill show up as well as misplaced
        // votes.
        EXPECT_EQ(std::vector<int32_t>(t->scratch.shifts.x, t->scratch.shifts.x + 512), want_x) << c.name;
        EXPECT_EQ(std::vector<int32_t>(t->scratch.shifts.y, t->scratch.shifts.y + 512), want_y) << c.name;
    }
}

TEST(TranslationVote, VotesAddUpInListOrder) {
    auto t = New_Tables();
    // The third item has ends (5, -9) and (3, -11), whose mean (4, -10) equals that of the first,
    // so both vote in bins 260 and 246.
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
    // The match count is cut to the number of consistent entries, but the matches are not moved
    // up: the last entry above still points at slot 3, which now lies past the count.
    EXPECT_EQ(st.matches.count, 3);
    EXPECT_EQ(bins.x_lo, 250);
    EXPECT_EQ(bins.x_hi, 260);
    EXPECT_EQ(bins.y_lo, 246);
    EXPECT_EQ(bins.y_hi, 276);
    // 100 + 50. The rejected weight of 1000 would stand out here if it were voted.
    EXPECT_EQ(t->scratch.shifts.x[260], 150);
    EXPECT_EQ(t->scratch.shifts.x[250], 7);
    EXPECT_EQ(t->scratch.shifts.y[246], 150);
    EXPECT_EQ(t->scratch.shifts.y[276], 7);
}

// ---------------------------------------------------------------------------
// TranslationPeak

TEST(TranslationPeak, LowestCentreOfTheHeaviestWindow) {
    struct Case { const char* name; std::vector<std::pair<int, int>> votes; int want; };
    // A window covers its centre and 5 bins on each side. Centres run from the lowest to the
    // highest voted bin, kept within 5..506, and the result is the first heaviest centre minus
    // 256. For votes at 100 and 120 the first centre to reach 120 is 115, hence -141. For 100, 106
    // and 112 centre 101 holds 10 but centre 107 holds 5 + 6 = 11, hence -149. Votes in bins 1 to
    // 4 leave no centre to try, which gives 0.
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
        // The same crossed start that the vote reports when nothing is consistent, so the row
        // without votes tests that case.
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
    // Bin 0 is left out because shifts stop at -255, which is bin 1.
    for (int k = 1; k <= 511; ++k) {
        std::vector<int32_t> h(512, 0);
        h[size_t(k)] = 3;
        // With both bounds on one bin that bin is the sole centre; outside 5..506 it is not
        // allowed and the answer falls back to 0, the same value as a true zero shift.
        const int want = k < 5 || k > 506 ? 0 : k - 256;
        ASSERT_EQ(Translation_Peak(h.data(), k, k), want) << "bin " << k;
    }
}

// ---------------------------------------------------------------------------
// TranslationForms: every form of the vector loops that runs here against
// the portable one.

// Everything the vote leaves: its bounds, both histograms whole, the
// consistent entries and the cut correspondence count; and both peaks.
struct VoteResult {
    std::vector<int32_t> bounds, x, y, peaks;
    // Pointers into the match list, so two results compare equal only if both votes ran on the
    // same tables.
    std::vector<const PairMatch*> entries;
    int32_t match_count;
    bool operator==(const VoteResult& o) const {
        return bounds == o.bounds && peaks == o.peaks && x == o.x && y == o.y && entries == o.entries && match_count == o.match_count;
    }
};

VoteResult Vote_In(KernelForm form, MatcherTables& t) {
    // Stays in force to the end of the function, so the two peaks are computed in the same form as
    // the vote.
    test::UseKernelForm use(form);
    // The vote cuts this count. It is kept here and put back after the result is stored, so the
    // next form starts from the full list.
    const int32_t count = t.state.matches.count;
    const VotedBins bins = Run_Vote(t);
    VoteResult r{{bins.x_lo, bins.x_hi, bins.y_lo, bins.y_hi},
                 std::vector<int32_t>(t.scratch.shifts.x, t.scratch.shifts.x + 512),
                 std::vector<int32_t>(t.scratch.shifts.y, t.scratch.shifts.y + 512),
                 {Translation_Peak(t.scratch.shifts.x, bins.x_lo, bins.x_hi),
                  Translation_Peak(t.scratch.shifts.y, bins.y_lo, bins.y_hi)},
                 std::vector<const PairMatch*>(t.state.consistent.entries,
                                               t.state.consistent.entries + t.state.consistent.count),
                 t.state.matches.count};
    t.state.matches.count = count;
    return r;
}

// Up to 30 shapes of correspondence around the edges of the tests: lines 11
// or 12 apart, ends 16 or 17 apart, endpoint shifts of 250 to 256 either way
// (mean bins 1..5 and 506..511) as well as small ones.
std::vector<EndShifts> Random_Correspondences(synth::Rng& rng) {
    const int edges[] = {-256, -255, -254, -252, -251, -250, -3, -1, 0, 1, 250, 251, 252, 254, 255, 256};
    // One shift in three is small, the others come from the 16 edge values.
    auto shift = [&] { return rng.Uniform(0, 2) == 0 ? rng.Uniform(-40, 40) : edges[rng.Uniform(0, 15)]; };
    std::vector<EndShifts> shapes;
    for (int k = rng.Uniform(1, 30); k > 0; --k) {
        const int line = rng.Uniform(0, 239);
        const int ax = shift(), ay = shift();
        shapes.push_back({line, (line + rng.Uniform(-13, 13) + 240) % 240, ax, ay, ax + rng.Uniform(-17, 17),
                          ay + rng.Uniform(-17, 17), 0});
    }
    std::vector<EndShifts> items;
    // May be 0, so the empty list is tried too.
    for (int c = rng.Uniform(0, 200); c > 0; --c) {
        // Drawing from few shapes makes correspondences repeat, so that votes pile up in shared
        // bins.
        EndShifts e = shapes[size_t(rng.Uniform(0, int(shapes.size()) - 1))];
        e.weight = rng.Uniform(0, 3) == 0 ? 9 : rng.Uniform(1, 1156);   // equal weights: tied windows
        items.push_back(e);
    }
    return items;
}

TEST(TranslationForms, VotesOfHandBuiltListsAsThePortableForm) {
    synth::Rng rng{Test_Seed() * 53 + 11};
    auto t = New_Tables();
    for (int n = 0; n < 500; ++n) {
        Set_Correspondences(t->state, Random_Correspondences(rng));
        const VoteResult want = Vote_In(KERNEL_PORTABLE, *t);
        for (KernelForm form : test::Running_Kernel_Forms())
            ASSERT_EQ(Vote_In(form, *t), want) << Kernel_Form_Name(form) << ", list " << n;
    }
}

// The correspondences of generated impressions, after the rotation, as a
// comparison votes them.
TEST(TranslationForms, VotesOfGeneratedTemplatesAsThePortableForm) {
    synth::Rng rng{Test_Seed() * 59 + 13};
    auto t = New_Tables();
    // Counts the trials in which something was voted; without the check at the end, the
    // comparisons could pass on empty lists alone.
    int with_votes = 0;
    for (int trial = 0; trial < 200; ++trial) {
        auto impression = [&](const synth::Finger& finger) {
            std::vector<M> m;
            // The feature value is drawn anew from 41 values for each minutia, so two impressions
            // of one finger do not share features by construction.
            for (const Minutia& x : synth::Make_Impression(finger, rng, synth::ImpressionNoise{}))
                m.push_back({x.x, x.y, x.direction, x.kind, test::F(uint32_t(rng.Uniform(0, 40)), 0)});
            return m;
        };
        const synth::Finger finger = synth::Make_Finger(rng, rng.Uniform(12, 60));
        MatcherState& st = t->state;
        st.probe.minutiae = Set(impression(finger));
        if (!Prepare_Probe(st.probe, t->scratch.neighbours)) continue;
        // Every fourth trial takes the gallery impression from a different finger, the others from
        // the finger of the probe.
        st.gallery.minutiae = Set(trial % 4 == 3 ? impression(synth::Make_Finger(rng, 40)) : impression(finger));
        if (!Bounding_Box_Centre(st.gallery.minutiae, &st.gallery.centre_x, &st.gallery.centre_y)) continue;
        // The pairs have to exist before matching, and the centre computed above before the turn.
        st.gallery.pair_count =
            Build_Neighbour_Pairs(st.gallery.minutiae, st.gallery.records, GALLERY_LAYOUT, t->scratch.neighbours);
        {
            test::UseKernelForm plain(KERNEL_PORTABLE);
            // Matching fills the rotation histogram, whose peak then sets the turn. Both run in
            // the portable form, so a difference found below comes from the vote or its peaks and
            // not from the input.
            Match_Pairs(st.probe, st.gallery, st.matches, t->scratch.rotation_histogram, t->scratch.best);
            Rotate_Gallery(st.gallery, Rotation_Peak(t->scratch.rotation_histogram, t->scratch.rotation_circular));
        }
        const VoteResult want = Vote_In(KERNEL_PORTABLE, *t);
        with_votes += !want.entries.empty();
        for (KernelForm form : test::Running_Kernel_Forms())
            ASSERT_EQ(Vote_In(form, *t), want) << Kernel_Form_Name(form) << ", trial " << trial;
    }
    EXPECT_GT(with_votes, 50);
}

// Histograms of flat runs, small values (many equal windows), single votes
// at and around the clamped ends, and random bounds, some outside the
// clamped range or crossed; the bins outside the bounds hold votes too.
TEST(TranslationForms, PeakAsThePortableForm) {
    synth::Rng rng{Test_Seed() * 61 + 17};
    std::vector<int32_t> h(512);
    for (int n = 0; n < 3000; ++n) {
        for (int32_t& v : h) v = 0;
        int32_t lo = 0, hi = 511;
        if (n < 512) {   // one vote in each bin, bounds on it
            // One vote per bin with both bounds on it, this time including bin 0 and compared
            // across forms.
            h[size_t(n)] = 3;
            lo = hi = n;
        } else {
            const int kind = n % 4;
            // With all ones every window weighs 11, so the lowest permitted centre must win: -251
            // for bounds 0 and 511.
            for (int32_t& v : h)
                v = kind == 0 ? 1 : kind == 1 ? rng.Uniform(0, 2) : kind == 2 ? (rng.Uniform(0, 30) == 0) * 9
                                                                              : rng.Uniform(0, 1156);
            const int edges[] = {0, 1, 4, 5, 6, 11, 16, 17, 250, 495, 496, 500, 505, 506, 507, 510, 511};
            // The bounds are drawn independently, half of the time from the 17 edge values, so the
            // low one can end up above the high one.
            lo = rng.Uniform(0, 1) ? edges[rng.Uniform(0, 16)] : rng.Uniform(0, 511);
            hi = rng.Uniform(0, 1) ? edges[rng.Uniform(0, 16)] : rng.Uniform(0, 511);
        }
        int32_t want = 0;
        {
            test::UseKernelForm plain(KERNEL_PORTABLE);
            // No expected value is known for these bounds; the portable result is the reference
            // and the test asks for agreement alone.
            want = Translation_Peak(h.data(), lo, hi);
        }
        for (KernelForm form : test::Running_Kernel_Forms()) {
            test::UseKernelForm use(form);
            ASSERT_EQ(Translation_Peak(h.data(), lo, hi), want)
                << Kernel_Form_Name(form) << ", histogram " << n << ", bounds " << lo << ".." << hi;
        }
    }
}

}  // namespace
}  // namespace velquist
