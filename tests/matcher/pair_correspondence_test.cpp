// Pair correspondence: the weight of a candidate, the bucket walk, mutual
// best matches, the twin filter, ties, the list order and the rotation
// votes, and the correspondences against the rules written plainly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <utility>
#include <vector>

#include "geometry/direction.h"
#include "matcher/match.h"
#include "tests/kernel_forms.h"
#include "tests/matcher/matcher_fixtures.h"
#include "tools/synthetic.h"

namespace velquist {
namespace {

using test::F;
using test::M;
using test::New_Tables;
using test::Record;
using test::Set;
using test::Set_Gallery;
using test::Set_Probe;
using test::Test_Seed;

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
