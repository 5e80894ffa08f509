// The match score and the comparison's entry operations: the aligned score
// (coinciding endpoints, its cap, the normalisation) and whole comparisons
// (first and later ones, unusable probes and gallery records, generated
// impressions of one finger against others).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "matcher/match.h"
#include "search/scan.h"
#include "template/decode.h"
#include "tests/matcher/matcher_fixtures.h"
#include "tools/synthetic.h"

namespace velquist {
namespace {

using test::EndShifts;
using test::Grid_Minutiae;
using test::M;
using test::New_Tables;
using test::Record;
using test::Set_Correspondences;
using test::Test_Seed;
using test::With_Corners;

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

}  // namespace
}  // namespace velquist
