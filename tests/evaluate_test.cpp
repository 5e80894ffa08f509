// The pieces of velquist evaluate: the error rates on small made-up score
// lists, worked by hand, and the mapping choices the accuracy study compares.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gallery/error_rates.h"
#include "enrol/finger_minutiae.h"
#include "enrol/template_mapping.h"

namespace velquist {
namespace gallery {
namespace {

using Scores = std::vector<int32_t>;

// ---- Error rates ----

// Scores used by several cases, with their rates worked by hand:
//   genuine {100, 200, 300, 400}, impostor {0, 50, 150, 250}
//   t      -1   0   50  100 150 200 250 300 400
//   FM      4   3   2   2   1   1   0   0   0     impostor scores above t
//   FNM     0   0   0   1   1   2   2   3   4     genuine scores at or below t
const Scores SPREAD_GENUINE = {100, 200, 300, 400};
const Scores SPREAD_IMPOSTOR = {0, 50, 150, 250};

struct RateCase {
    const char* name;
    int threshold;
    long long false_matches, false_non_matches;   // of 4 each
};
const RateCase RATE_CASES[] = {
    {"EverythingMatchesBelowZero", -1, 4, 0},
    {"ScoreEqualToThresholdIsNoMatch", 150, 1, 1},
    {"BetweenScores", 180, 1, 1},
    {"GenuineAtThresholdIsMissed", 200, 1, 2},
    {"AboveEveryImpostor", 250, 0, 2},
    {"CeilingMatchesNothing", 2047, 0, 4},
};

TEST(ErrorRates, RatesAtThresholds) {
    for (const RateCase& c : RATE_CASES) {
        const RatePoint p = Rates_At(SPREAD_GENUINE, SPREAD_IMPOSTOR, c.threshold);
        EXPECT_EQ(p.threshold, c.threshold) << c.name;
        EXPECT_EQ(p.false_matches, c.false_matches) << c.name;
        EXPECT_EQ(p.false_non_matches, c.false_non_matches) << c.name;
        EXPECT_EQ(p.impostors, 4) << c.name;
        EXPECT_EQ(p.genuine, 4) << c.name;
        EXPECT_DOUBLE_EQ(p.fmr, double(c.false_matches) / 4) << c.name;
        EXPECT_DOUBLE_EQ(p.fnmr, double(c.false_non_matches) / 4) << c.name;
    }
}

TEST(ErrorRates, ScoresAreCappedAt2047BeforeTheyCount) {
    const Scores genuine = Capped_Sorted({3000, 40, 2047, 2048});
    EXPECT_EQ(genuine, (Scores{40, 2047, 2047, 2047}));
    // Capped, nothing is above 2046 but the ceiling itself.
    const RatePoint p = Rates_At(genuine, Capped_Sorted({5000}), 2046);
    EXPECT_EQ(p.false_matches, 1);
    EXPECT_EQ(p.false_non_matches, 1);
}

struct EerCase {
    const char* name;
    Scores genuine, impostor;
    double rate, threshold;
};
const EerCase EER_CASES[] = {
    // FMR = FNMR = 1/4 from t = 150 on (the table above): the first such threshold.
    {"CurvesMeetOnAThreshold", SPREAD_GENUINE, SPREAD_IMPOSTOR, 0.25, 150},
    // t = 9: FMR 1, FNMR 0; t = 10: FMR 0, FNMR 1: the lines cross half way.
    {"OneScoreEachHalfWay", {10}, {10}, 0.5, 9.5},
    // t = 29: FMR 1/2, FNMR 1/3 (d = 1/6); t = 30: FMR 0, FNMR 2/3 (d = -2/3);
    // the crossing is 1/6 / (1/6 + 2/3) = 1/5 of the step along:
    // FMR 1/2 - 1/5 x 1/2 = 0.4 = FNMR 1/3 + 1/5 x 1/3.
    {"UnequalCountsInterpolated", {20, 30, 40}, {10, 30}, 0.4, 29.2},
    // Separated: at t = 100 no impostor matches and no genuine pair is missed.
    {"SeparatedScoresHaveNone", {200, 300}, {0, 100}, 0.0, 100},
    // Every score at the ceiling: FMR stays 1 up to 2046, the crossing is the last step.
    {"AllAtTheCeiling", {2047, 2047}, {2047}, 0.5, 2046.5},
};

TEST(ErrorRates, EqualErrorRate) {
    for (const EerCase& c : EER_CASES) {
        const EqualErrorRate e = Equal_Error_Rate(c.genuine, c.impostor);
        EXPECT_NEAR(e.rate, c.rate, 1e-12) << c.name;
        EXPECT_NEAR(e.threshold, c.threshold, 1e-9) << c.name;
    }
}

struct BoundCase {
    const char* name;
    long long per_million;
    int threshold;
    long long false_non_matches;
};
const BoundCase BOUND_CASES[] = {
    {"Half", 500000, 50, 0},          // FMR 2/4 first at t = 50
    {"Quarter", 250000, 150, 1},      // 1/4 first at 150
    {"JustBelowAQuarter", 249999, 250, 2},   // 1/4 is too many: the next step, 0
    {"Zero", 0, 250, 2},              // no impostor above 250
    {"All", 1000000, -1, 0},          // 100 % allows every threshold
};

TEST(ErrorRates, LowestFnmrAtFmrBound) {
    for (const BoundCase& c : BOUND_CASES) {
        const RatePoint p = Lowest_Fnmr_At_Fmr(SPREAD_GENUINE, SPREAD_IMPOSTOR, c.per_million);
        EXPECT_EQ(p.threshold, c.threshold) << c.name;
        EXPECT_EQ(p.false_non_matches, c.false_non_matches) << c.name;
    }
    // 1 % of 100 impostors is exactly one: a threshold with one above it qualifies.
    Scores impostor(98, 0);
    impostor.push_back(60);
    impostor.push_back(70);
    const RatePoint p = Lowest_Fnmr_At_Fmr({65, 80}, impostor, 10000);
    EXPECT_EQ(p.threshold, 60);
    EXPECT_EQ(p.false_matches, 1);
    EXPECT_EQ(p.false_non_matches, 0);
}

TEST(ErrorRates, DetPointsAtEveryDistinctScore) {
    const std::vector<RatePoint> det = Det_Points(SPREAD_GENUINE, SPREAD_IMPOSTOR);
    struct Want {
        int threshold;
        long long fm, fnm;
    };
    const Want want[] = {{-1, 4, 0},  {0, 3, 0},   {50, 2, 0},  {100, 2, 1}, {150, 1, 1},
                         {200, 1, 2}, {250, 0, 2}, {300, 0, 3}, {400, 0, 4}};
    ASSERT_EQ(det.size(), sizeof want / sizeof want[0]);
    for (std::size_t k = 0; k < det.size(); ++k) {
        EXPECT_EQ(det[k].threshold, want[k].threshold) << k;
        EXPECT_EQ(det[k].false_matches, want[k].fm) << k;
        EXPECT_EQ(det[k].false_non_matches, want[k].fnm) << k;
    }
    // A score shared by both kinds is one point.
    EXPECT_EQ(Det_Points({10, 10}, {10}).size(), 2u);
}

TEST(ErrorRates, NearestRankPercentiles) {
    const Scores four = {0, 50, 150, 250};
    const std::pair<int, int32_t> cases[] = {{0, 0},   {1, 0},    {25, 0},   {26, 50},
                                             {50, 50}, {75, 150}, {99, 250}, {100, 250}};
    for (const auto& c : cases) EXPECT_EQ(Percentile(four, c.first), c.second) << c.first << " %";
    // 1 % of 560 is 5.6 scores: the 6th lowest.
    Scores many(560);
    for (int k = 0; k < 560; ++k) many[size_t(k)] = k;
    EXPECT_EQ(Percentile(many, 1), 5);
    EXPECT_EQ(Percentile(many, 50), 279);
}

// ---- The study's mapping choices ----

FingerMinutiaeRecord Iso_Record(std::vector<RawMinutia> minutiae, int width = 300, int height = 400) {
    FingerMinutiaeRecord r{};
    r.standard = FingerStandard::ISO_19794_2;
    r.width = width;
    r.height = height;
    r.x_resolution = r.y_resolution = 197;
    FingerView v{};
    v.minutiae = std::move(minutiae);
    r.views.push_back(v);
    return r;
}

MappingOptions With(DirectionChoice d, OriginChoice o = OriginChoice::TOP_LEFT,
                    SelectionChoice s = SelectionChoice::QUALITY_THEN_CENTRE) {
    return MappingOptions{d, o, s};
}

TEST(MappingOptions, AngleConventions) {
    // ISO angles in 1.40625-degree steps: 0 is +x; 32 is 45 degrees
    // counter-clockwise on the image, 30 record units, so 210 negated
    // (towards -y, up the image), 30 as stored and 210 - 120 = 90 opposite.
    struct Case {
        int angle;
        int negated, stored, opposite;
    };
    const Case cases[] = {{0, 0, 0, 120}, {32, 210, 30, 90}, {64, 180, 60, 60}, {192, 60, 180, 180}};
    for (const Case& c : cases) {
        const FingerMinutiaeRecord r = Iso_Record({{1, 50, 60, c.angle, 0}});
        const int got[3] = {Map_Finger_View(r, r.views[0], With(DirectionChoice::NEGATED), nullptr)[0].direction,
                            Map_Finger_View(r, r.views[0], With(DirectionChoice::AS_STORED), nullptr)[0].direction,
                            Map_Finger_View(r, r.views[0], With(DirectionChoice::OPPOSITE), nullptr)[0].direction};
        EXPECT_EQ(got[0], c.negated) << "angle " << c.angle;
        EXPECT_EQ(got[1], c.stored) << "angle " << c.angle;
        EXPECT_EQ(got[2], c.opposite) << "angle " << c.angle;
    }
}

TEST(MappingOptions, CentreOriginShiftsByHalfTheImage) {
    // 300 x 400 pixels: the centre (150, 200) becomes (0, 0).
    const FingerMinutiaeRecord r = Iso_Record({{1, 10, 390, 0, 0}, {2, 150, 200, 0, 0}, {1, 299, 0, 0, 0}});
    const std::vector<Minutia> m =
        Map_Finger_View(r, r.views[0], With(DirectionChoice::NEGATED, OriginChoice::CENTRE), nullptr);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].x, -140);
    EXPECT_EQ(m[0].y, 190);
    EXPECT_EQ(m[1].x, 0);
    EXPECT_EQ(m[1].y, 0);
    EXPECT_EQ(m[2].x, 149);
    EXPECT_EQ(m[2].y, -200);
    // A 1200-pixel-wide image: its left edge lands at -600, below the record's -256.
    const FingerMinutiaeRecord wide = Iso_Record({{1, 0, 10, 0, 0}, {1, 600, 10, 0, 0}}, 1200, 400);
    MappingCounts counts{};
    const std::vector<Minutia> w =
        Map_Finger_View(wide, wide.views[0], With(DirectionChoice::NEGATED, OriginChoice::CENTRE), &counts);
    EXPECT_EQ(counts.beyond_range, 1);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].x, 0);
}

TEST(MappingOptions, WhichSixtyAreKept) {
    // 62 minutiae: 0 at (0, 0) and 61 at (700, 700) span the bounding box,
    // whose middle is (350, 350); 1..60 lie near it at (300 + k, 350).
    // Qualities: 0 and 1 are 10, 61 is 90, the others 50.
    std::vector<RawMinutia> raw;
    for (int k = 0; k < 62; ++k) raw.push_back({1, 300 + k, 350, 0, k < 2 ? 10 : 50});
    raw[0].x = raw[0].y = 0;
    raw[61].x = raw[61].y = 700;
    raw[61].quality = 90;
    const FingerMinutiaeRecord r = Iso_Record(raw, 800, 800);
    const auto x_of = [](int k) { return k == 0 ? 0 : k == 61 ? 700 : 300 + k; };
    struct Case {
        const char* name;
        SelectionChoice selection;
        std::vector<int> kept;   // record positions, in the order held
    };
    std::vector<int> by_quality = {61}, first, central;
    for (int k = 2; k <= 60; ++k) by_quality.push_back(k);   // quality 50, in record order
    for (int k = 0; k < 60; ++k) first.push_back(k);
    for (int k = 1; k <= 60; ++k) central.push_back(k);
    // Of quality 50 only 59 are there to keep, so the distance decides nothing.
    const Case cases[] = {{"QualityCentral", SelectionChoice::QUALITY_THEN_CENTRE, by_quality},
                          {"Quality", SelectionChoice::BY_QUALITY, by_quality},
                          {"First", SelectionChoice::RECORD_ORDER, first},
                          {"Central", SelectionChoice::NEAREST_CENTRE, central}};
    for (const Case& c : cases) {
        MappingCounts counts{};
        const MappingOptions options = With(DirectionChoice::NEGATED, OriginChoice::TOP_LEFT, c.selection);
        const std::vector<Minutia> m = Map_Finger_View(r, r.views[0], options, &counts);
        EXPECT_EQ(counts.over_limit, 2) << c.name;
        ASSERT_EQ(m.size(), 60u) << c.name;
        for (std::size_t k = 0; k < 60; ++k) EXPECT_EQ(m[k].x, x_of(c.kept[k])) << c.name << " kept minutia " << k;
    }
}

}  // namespace
}  // namespace gallery
}  // namespace velquist
