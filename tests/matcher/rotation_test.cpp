// Rotation: the smoothed peak of the rotation votes and the turn of the
// gallery side about its bounding-box centre.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "matcher/match.h"
#include "tests/kernel_forms.h"
#include "tests/matcher/matcher_fixtures.h"
#include "tools/synthetic.h"

namespace velquist {
namespace {

using test::M;
using test::New_Tables;
using test::Set;
using test::Test_Seed;

// ---------------------------------------------------------------------------
// RotationPeak

// Smoothing written out with modular indices, as a reference.
std::vector<int32_t> Smoothed(const std::vector<int32_t>& h) {
    // The weight halves with each bin of distance and ends at 4 bins; the nine weights add up to
    // 46.
    const int kernel[9] = {1, 2, 4, 8, 16, 8, 4, 2, 1};
    std::vector<int32_t> s(240, 0);
    // Adding 240 before the modulus keeps the index from going negative: bin 0 with k = -4 reads
    // bin 236.
    for (int d = 0; d < 240; ++d)
        for (int k = -4; k <= 4; ++k) s[size_t(d)] += kernel[k + 4] * h[size_t((d + k + 240) % 240)];
    return s;
}

TEST(RotationPeak, LowestBinOfTheSmoothedMaximum) {
    struct Case { const char* name; std::vector<std::pair<int, int>> votes; int want; };
    // Two traces. Votes of 5 in bins 238 and 2 lie 4 apart round the circle, so each bin gets 16 *
    // 5 + 1 * 5 = 85 and the lower one wins. Three neighbours of 6 give their middle bin (8 + 16 +
    // 8) * 6 = 192, while the lone 10 gives only 16 * 10 = 160.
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
        // Working space for the call. It is passed uninitialised, so the result may not depend on
        // what it held before.
        int32_t circular[ROTATION_CIRCULAR_BINS];
        EXPECT_EQ(Rotation_Peak(h.data(), circular), c.want) << c.name;
        // Rotation_Peak smooths in place: after the call h holds the smoothed bins and the raw
        // votes are gone.
        EXPECT_EQ(h, want_smoothed) << c.name;
    }
}

TEST(RotationPeak, SmoothedValuesAroundTheWrap) {
    std::vector<int32_t> h(240, 0);
    h[0] = h[239] = 1;
    int32_t circular[ROTATION_CIRCULAR_BINS];
    EXPECT_EQ(Rotation_Peak(h.data(), circular), 0);
    // 16 from the bin itself and 8 from its neighbour across the wrap.
    EXPECT_EQ(h[0], 24);
    EXPECT_EQ(h[239], 24);
    // 8 from bin 0 at distance 1 and 4 from bin 239 at distance 2.
    EXPECT_EQ(h[1], 12);
    EXPECT_EQ(h[238], 12);
    // Bin 0 is 4 away and adds the outermost weight; bin 239 is 5 away and adds nothing. Bin 5 is
    // out of reach of both, and bins 235 and 234 mirror this.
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
        // The same bin can be drawn more than once, in which case its votes add up.
        for (int k = 0; k < bins; ++k) h[size_t(rng.Uniform(0, 239))] += 2 * rng.Uniform(1, 1156);
        const std::vector<int32_t> want = Smoothed(h);
        // max_element returns the first of equal maxima, which matches the rule that the lowest
        // bin wins a tie.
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
    // A turn r is counted in 240ths of a circle, so 60 is a quarter, and maps (dx, dy) to (dx cos
    // - dy sin, dx sin + dy cos). For r 20, or 30 degrees, (100, 50) becomes (61.6, 93.3), rounded
    // to (62, 93). For r 40 the offsets (1, 0) and (-1, 0) give x values of 0.5 and -0.5, which
    // become 1 and -1: halves round away from zero.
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
        // With no records, the turn has only the minutia to work on.
        g.pair_count = 0;
        Rotate_Gallery(g, c.r);
        EXPECT_EQ(g.minutiae.minutiae[0].x - 300, c.want_dx) << "r " << c.r << " (" << c.dx << ", " << c.dy << ")";
        EXPECT_EQ(g.minutiae.minutiae[0].y - 200, c.want_dy) << "r " << c.r << " (" << c.dx << ", " << c.dy << ")";
        // No wrap occurs here, since the largest sum is 10 + 120; the next test covers it.
        EXPECT_EQ(g.minutiae.minutiae[0].direction, 10 + c.r);
    }
}

TEST(RotateGallery, DirectionsAndLineDirectionsWrap) {
    auto t = New_Tables();
    GallerySide& g = t->state.gallery;
    g.minutiae = Set({{0, 0, 239, 1}, {50, 0, 0, 2}, {0, 70, 100, 1}});
    g.centre_x = 25;
    g.centre_y = 35;
    // Records point at minutiae inside the same gallery side, so they see the turned positions
    // without being rewritten.
    g.records[0] = MinutiaPair{&g.minutiae.minutiae[0], &g.minutiae.minutiae[1], 50, 200, 17, 33};
    g.records[1] = MinutiaPair{&g.minutiae.minutiae[2], &g.minutiae.minutiae[0], 70, 139, 18, 34};
    g.pair_count = 2;
    Rotate_Gallery(g, 1);
    EXPECT_EQ(g.minutiae.minutiae[0].direction, 0);   // 239 + 1
    EXPECT_EQ(g.minutiae.minutiae[1].direction, 1);
    EXPECT_EQ(g.records[0].line_direction, 201);
    EXPECT_EQ(g.records[1].line_direction, 140);
    // Turns accumulate: this one starts from the result of the first, which makes 101 in all.
    Rotate_Gallery(g, 100);
    EXPECT_EQ(g.records[0].line_direction, 61);   // 201 + 100 - 240
    EXPECT_EQ(g.records[1].line_direction, 0);    // 140 + 100 - 240
    // 100 + 1 + 100, still below 240 and so not reduced.
    EXPECT_EQ(g.minutiae.minutiae[2].direction, 201);
    // Only the line direction of a record depends on the orientation.
    EXPECT_EQ(g.records[0].length, 50);
    EXPECT_EQ(g.records[0].angle_a, 17);
    EXPECT_EQ(g.records[0].angle_b, 33);
    // The end pointers must survive both turns, as the records keep referring to the same slots.
    EXPECT_EQ(g.records[0].end_a, &g.minutiae.minutiae[0]);
    EXPECT_EQ(g.records[1].end_b, &g.minutiae.minutiae[0]);
}

TEST(RotateGallery, ZeroTurnChangesNothing) {
    auto t = New_Tables();
    GallerySide& g = t->state.gallery;
    std::vector<M> m;
    // Positions run from (-200, 700) to (699, 33), on both sides of the centre, so a rounding
    // error in the identity turn would show as a moved minutia.
    for (int j = 0; j < 30; ++j) m.push_back({-200 + 31 * j, 700 - 23 * j, (41 * j) % 240, 1 + j % 2, uint32_t(j)});
    g.minutiae = Set(m);
    g.centre_x = 17;
    g.centre_y = -40;
    for (int r = 0; r < 20; ++r)
        g.records[r] = MinutiaPair{&g.minutiae.minutiae[r], &g.minutiae.minutiae[r + 1], 20 + r, uint8_t(12 * r), 3, 4};
    g.pair_count = 20;
    const auto before = std::make_unique<GallerySide>();
    // The copied records still point into g, not into the copy. That is what lets the byte
    // comparison succeed when nothing has changed.
    std::memcpy(before.get(), &g, sizeof g);
    Rotate_Gallery(g, 0);
    // Compares the whole structure, so a write past the counts or to a centre also fails.
    EXPECT_EQ(std::memcmp(&g, before.get(), sizeof g), 0);
}

TEST(RotateGallery, HalfAndQuarterTurnsAreExact) {
    synth::Rng rng{Test_Seed() * 977 + 1};
    auto t = New_Tables();
    GallerySide& g = t->state.gallery;
    for (int n = 0; n < 200; ++n) {
        const int cx = rng.Uniform(-256, 767), cy = rng.Uniform(-256, 767);
        // Offsets are taken from a second point in the same range, so they reach 1023 either way
        // while the starting point stays within -256..767.
        const int dx = rng.Uniform(-256, 767) - cx, dy = rng.Uniform(-256, 767) - cy;
        for (int r : {60, 120, 180}) {
            g.minutiae = Set({{cx + dx, cy + dy, 0, 1}});
            g.centre_x = cx;
            g.centre_y = cy;
            g.pair_count = 0;
            Rotate_Gallery(g, r);
            // At these turns sine and cosine are 0, 1 or -1, so no rounding is involved: a quarter
            // turn maps (dx, dy) to (-dy, dx), a half turn negates both, and three quarters give
            // (dy, -dx). The turned point may leave -256..767 and is expected unclipped.
            const int want_dx = r == 60 ? -dy : r == 120 ? -dx : dy;
            const int want_dy = r == 60 ? dx : r == 120 ? -dy : -dx;
            ASSERT_EQ(g.minutiae.minutiae[0].x, cx + want_dx) << "r " << r << " (" << dx << ", " << dy << ")";
            ASSERT_EQ(g.minutiae.minutiae[0].y, cy + want_dy) << "r " << r << " (" << dx << ", " << dy << ")";
        }
    }
}

// ---------------------------------------------------------------------------
// RotationForms: every form of the vector loops that runs here against the
// portable one.

// Histograms where the smoothed maximum is often shared: flat, on a coarse
// comb, all zero, one vote at each end, and sparse or dense random votes.
std::vector<std::vector<int32_t>> Rotation_Histograms(synth::Rng& rng) {
    std::vector<std::vector<int32_t>> all;
    all.push_back(std::vector<int32_t>(240, 0));
    // Every smoothed bin becomes 7 * 46 = 322, so the whole circle ties and bin 0 must win.
    all.push_back(std::vector<int32_t>(240, 7));
    for (int bin : {0, 1, 3, 4, 5, 15, 16, 17, 120, 234, 235, 236, 238, 239}) {
        std::vector<int32_t> h(240, 0);
        h[size_t(bin)] = 1;
        all.push_back(h);
    }
    for (int step : {2, 3, 5, 8, 16, 60}) {
        std::vector<int32_t> h(240, 0);
        // Each step divides 240, so the last tooth lands on bin 239 and the comb continues evenly
        // across the wrap. With step 16 the teeth are 15, 31, ... 239, all tied at 48.
        for (int d = step - 1; d < 240; d += step) h[size_t(d)] = 3;
        all.push_back(h);
    }
    for (int n = 0; n < 600; ++n) {
        std::vector<int32_t> h(240, 0);
        switch (n % 4) {
            case 0:   // a few votes, as real correspondences give
                for (int k = rng.Uniform(1, 12); k > 0; --k) h[size_t(rng.Uniform(0, 239))] += 2 * rng.Uniform(1, 1156);
                break;
            case 1:   // small values everywhere: many equal maxima
                for (int32_t& v : h) v = rng.Uniform(0, 2);
                break;
            case 2:   // equal spikes at random places, often across the wrap
                // Assigned rather than added, so a bin drawn twice stays level with the others.
                for (int k = rng.Uniform(2, 6); k > 0; --k) h[size_t(rng.Uniform(0, 239))] = 5;
                break;
            default:   // the largest votes of 200 correspondences
                // At most 200 * 2312 = 462400 votes fall in one histogram, so a smoothed bin
                // cannot exceed 16 times that, 7398400, which fits an int32_t.
                for (int k = rng.Uniform(1, 200); k > 0; --k) h[size_t(rng.Uniform(0, 239))] += 2 * rng.Uniform(1000, 1156);
                break;
        }
        all.push_back(h);
    }
    return all;
}

TEST(RotationForms, PeakAndSmoothedBinsAsThePortableForm) {
    synth::Rng rng{Test_Seed() * 41 + 7};
    // Built once before the loop, so every form is tried on the same histograms.
    const std::vector<std::vector<int32_t>> histograms = Rotation_Histograms(rng);
    for (KernelForm form : test::Running_Kernel_Forms()) {
        SCOPED_TRACE(Kernel_Form_Name(form));
        for (size_t n = 0; n < histograms.size(); ++n) {
            // Each form needs its own copy because the smoothing overwrites its input.
            std::vector<int32_t> want = histograms[n], got = histograms[n];
            int32_t circular[ROTATION_CIRCULAR_BINS];
            int want_peak = 0, got_peak = 0;
            {
                // The inner braces end the life of this object before the next form is chosen.
                test::UseKernelForm use(KERNEL_PORTABLE);
                want_peak = Rotation_Peak(want.data(), circular);
            }
            {
                test::UseKernelForm use(form);
                got_peak = Rotation_Peak(got.data(), circular);
            }
            ASSERT_EQ(got_peak, want_peak) << "histogram " << n;
            ASSERT_EQ(got, want) << "histogram " << n;
        }
    }
}

// A gallery side of count minutiae and pair_count records, every field
// random; the storage past both counts holds a pattern that no form may touch.
void Random_Gallery_Side(synth::Rng& rng, GallerySide& g, int count, int pair_count) {
    // Filling the whole structure first gives padding and unused slots known bytes, which the
    // later byte comparison relies on.
    std::memset(&g, 0xA5, sizeof g);
    g.minutiae.count = count;
    for (int j = 0; j < count; ++j) {
        Minutia& m = g.minutiae.minutiae[j];
        m.feature_word = uint32_t(rng.Uniform(0, 4095));
        m.x = rng.Uniform(-256, 767);
        m.y = rng.Uniform(-256, 767);
        m.kind = uint8_t(rng.Uniform(1, 2));
        m.direction = uint8_t(rng.Uniform(0, 239));
    }
    // Each bound starts at the opposite end of the coordinate range, so the first minutia sets all
    // four.
    int32_t lo_x = 767, hi_x = -256, lo_y = 767, hi_y = -256;
    for (int j = 0; j < count; ++j) {
        lo_x = std::min(lo_x, g.minutiae.minutiae[j].x);
        hi_x = std::max(hi_x, g.minutiae.minutiae[j].x);
        lo_y = std::min(lo_y, g.minutiae.minutiae[j].y);
        hi_y = std::max(hi_y, g.minutiae.minutiae[j].y);
    }
    // Integer division truncates toward zero: bounds -3 and 0 give a centre of -1, not -2.
    g.centre_x = (lo_x + hi_x) / 2;
    g.centre_y = (lo_y + hi_y) / 2;
    g.pair_count = pair_count;
    for (int k = 0; k < pair_count; ++k) {
        // count must be at least 1 for this range to be valid when there are pairs. Both ends may
        // be the same minutia, and length and angles need not fit the positions, as the turn is
        // expected to change only the line direction of a record.
        const int a = rng.Uniform(0, count - 1), b = rng.Uniform(0, count - 1);
        g.records[k] = MinutiaPair{&g.minutiae.minutiae[a], &g.minutiae.minutiae[b], rng.Uniform(15, 200),
                                   uint8_t(rng.Uniform(0, 239)), uint8_t(rng.Uniform(0, 239)),
                                   uint8_t(rng.Uniform(0, 239))};
    }
}

TEST(RotationForms, TurnedGalleryAsThePortableForm) {
    synth::Rng rng{Test_Seed() * 43 + 9};
    const auto start = std::make_unique<GallerySide>();
    const auto want = std::make_unique<GallerySide>();
    const auto got = std::make_unique<GallerySide>();
    for (KernelForm form : test::Running_Kernel_Forms()) {
        SCOPED_TRACE(Kernel_Form_Name(form));
        for (int n = 0; n < 400; ++n) {
            // Every count of minutiae and of pairs around the vector widths,
            // and every turn, including 0 and the ones that wrap most.
            const int count = n < 60 ? 1 + n : rng.Uniform(1, MAX_MINUTIAE);
            // The three ranges advance together: side 59 has 60 minutiae, 59 pairs and a turn of
            // 59. From side 240 on, all three are random.
            const int pairs = n < 201 ? n : rng.Uniform(0, MAX_PAIRS);
            const int r = n < 240 ? n : rng.Uniform(0, 239);
            Random_Gallery_Side(rng, *start, count, pairs);
            // Both copies keep record pointers into start, so the pointers are equal byte for
            // byte, and neither copy's records refer to its own minutiae.
            std::memcpy(want.get(), start.get(), sizeof *start);
            std::memcpy(got.get(), start.get(), sizeof *start);
            {
                test::UseKernelForm use(KERNEL_PORTABLE);
                Rotate_Gallery(*want, r);
            }
            {
                test::UseKernelForm use(form);
                Rotate_Gallery(*got, r);
            }
            // Covers the fill past both counts as well, so a vector loop that writes beyond the
            // last element is caught.
            ASSERT_EQ(std::memcmp(got.get(), want.get(), sizeof *want), 0)
                << "side " << n << ": " << count << " minutiae, " << pairs << " pairs, r " << r;
        }
    }
}

}  // namespace
}  // namespace velquist
