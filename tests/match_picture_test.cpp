// The picture of a comparison: which minutiae the accepted correspondences
// pair (conflicting partners, equal weights, mutuality), the layers a list
// names, what each layer draws, and the size of the largest picture.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/match_picture.h"
#include "velquist_enrol.h"

namespace velquist {
namespace cli {
namespace {

// One correspondence to build: probe minutiae a and b matched with record minutiae a and b, in
// that order, so it links two minutia pairs at once. accepted must be 0 or 1, as it is also added
// into the counts.
struct Link {
    int32_t probe_a, probe_b, record_a, record_b, weight, accepted;
};

// A scored explanation of probe_count and record_count minutiae (on a grid,
// the record's where the probe's are) with the given correspondences.
std::unique_ptr<VelquistExplanation> Explained(int32_t probe_count, int32_t record_count,
                                               const std::vector<Link>& links) {
    // The parentheses matter: the counts must start at zero, as the loop below uses
    // correspondence_count as its write index.
    std::unique_ptr<VelquistExplanation> e(new VelquistExplanation());
    e->reached = VELQUIST_EXPLAIN_SCORED;
    e->probe_count = probe_count;
    e->record_count = record_count;
    // Every slot is filled, not just the first probe_count or record_count, so an index past the
    // count still finds a plausible minutia. The grid is eight wide with a step of 40: k = 9 lies
    // at (60, 60) with direction 63 and type 2.
    for (int32_t k = 0; k < VELQUIST_MAX_MINUTIAE; ++k) {
        const VelquistMinutia m{20 + 40 * (k % 8), 20 + 40 * (k / 8), 7 * k % 240, 1 + k % 2, 0};
        e->probe[k] = e->record[k] = e->record_moved[k] = m;
    }
    for (const Link& l : links) {
        VelquistCorrespondence& c = e->correspondences[e->correspondence_count++];
        // The accepted flag fills the last two fields alike, and both counts below follow it, so
        // the flags and the totals agree.
        c = VelquistCorrespondence{l.probe_a, l.probe_b, l.record_a, l.record_b, 0, l.weight, l.accepted, l.accepted};
        e->accepted_count += l.accepted;
        e->consistent_count += l.accepted;
    }
    return e;
}

TEST(MatchPicture, PairsMinutiaeByTheirLargestSharedWeightWhenMutual) {
    struct Case {
        const char* title;
        std::vector<Link> links;
        std::vector<int32_t> probe_partner, record_partner;   // 4 minutiae a side
    };
    // The equal-weight case, traced: probe 0 has weight 4 with records 0 and 1 and takes 0. Record
    // 1 has 4 with probes 0 and 1 and prefers 0, so probe 1 is left alone. Probe 2 has 4 with
    // records 0 and 2 and prefers 0, which prefers probe 0, so probe 2 and record 2 stay unpaired
    // too. In the case of index 9, only that end is dropped: the link's other end still pairs
    // probe 0 with record 0.
    const Case cases[] = {
        {"one to one", {{0, 1, 0, 1, 5, 1}, {1, 2, 1, 2, 3, 1}}, {0, 1, 2, -1}, {0, 1, 2, -1}},
        {"the heavier of two partners; the other, and the probe minutia whose partner it took, stay unpaired",
         {{0, 1, 0, 1, 2, 1}, {0, 3, 1, 3, 9, 1}, {2, 3, 2, 3, 1, 1}},
         {1, -1, 2, 3}, {-1, 0, 2, 3}},
        {"weights summed over the correspondences linking the two: 4 + 4 outweigh 6",
         {{0, 1, 0, 1, 4, 1}, {0, 2, 0, 2, 4, 1}, {0, 3, 1, 3, 6, 1}},
         {0, -1, 2, 3}, {0, -1, 2, 3}},
        {"equal weights: the lower index, on both sides (probe 0 takes record 0, records 0 and 1 take probe 0)",
         {{0, 2, 1, 2, 4, 1}, {0, 3, 0, 3, 4, 1}, {1, 2, 1, 0, 4, 1}},
         {0, -1, -1, 3}, {0, -1, -1, 3}},
        {"a correspondence not accepted pairs nothing", {{0, 1, 0, 1, 5, 1}, {2, 3, 3, 2, 1000, 0}},
         {0, 1, -1, -1}, {0, 1, -1, -1}},
        {"an index past the minutiae is passed over", {{0, 9, 0, 1, 5, 1}}, {0, -1, -1, -1}, {0, -1, -1, -1}},
        {"nothing accepted", {}, {-1, -1, -1, -1}, {-1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        const auto e = Explained(4, 4, c.links);
        const Pairing p = Paired_Minutiae(*e);
        EXPECT_EQ(p.probe_partner, c.probe_partner) << c.title;
        EXPECT_EQ(p.record_partner, c.record_partner) << c.title;
        // The expected count comes from the expected partners, -1 meaning unpaired, so the table
        // needs no column for it.
        int32_t paired = 0;
        for (const int32_t r : c.probe_partner) paired += r >= 0;
        EXPECT_EQ(p.paired, paired) << c.title;
    }
    // A comparison that was not scored pairs nothing, whatever its fields hold.
    const auto unusable = Explained(4, 4, {{0, 1, 0, 1, 5, 1}});
    // The same link pairs two minutiae while the state is scored, so a zero here can come only
    // from the changed state.
    unusable->reached = VELQUIST_EXPLAIN_RECORD_UNUSABLE;
    EXPECT_EQ(Paired_Minutiae(*unusable).paired, 0);
}

TEST(MatchPicture, LayersFromTheirList) {
    struct Case {
        const char* text;
        bool ok, minutiae, pairs, edges;
    };
    const Case cases[] = {
        {"minutiae", true, true, false, false},        {"pairs", true, false, true, false},
        {"edges", true, false, false, true},           {"minutiae,pairs,edges", true, true, true, true},
        {"edges,minutiae,edges", true, true, false, true}, {"", false, false, false, false},
        {"minutiae,", false, false, false, false},     {",pairs", false, false, false, false},
        {"Edges", false, false, false, false},         {"minutiae pairs", false, false, false, false},
        {"all", false, false, false, false},
    };
    for (const Case& c : cases) {
        Layers layers;
        // The starting values differ from what most rows expect, so an accepted list must also
        // clear the layers it doesn't name: "minutiae" has to turn pairs and edges off. A refused
        // "minutiae," must not leave minutiae set, although its first name is valid.
        layers.minutiae = false;   // left as it was when refused
        layers.pairs = layers.edges = true;
        ASSERT_EQ(Parse_Layers(c.text, &layers), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_TRUE(!layers.minutiae && layers.pairs && layers.edges) << c.text;
            continue;
        }
        EXPECT_EQ(layers.minutiae, c.minutiae) << c.text;
        EXPECT_EQ(layers.pairs, c.pairs) << c.text;
        EXPECT_EQ(layers.edges, c.edges) << c.text;
    }
    // The default is stated twice, as the text DEFAULT_LAYERS and as the initial values of Layers;
    // a change to one needs the other.
    Layers named;
    ASSERT_TRUE(Parse_Layers(DEFAULT_LAYERS, &named));
    const Layers unnamed;
    EXPECT_EQ(named.minutiae, unnamed.minutiae);
    EXPECT_EQ(named.pairs, unnamed.pairs);
    EXPECT_EQ(named.edges, unnamed.edges);
}

bool Has(const std::string& svg, const std::string& part) { return svg.find(part) != std::string::npos; }

TEST(MatchPicture, EachLayerDrawsItsOwnAndTheCaptionCountsThePairsAlways) {
    // The third correspondence is not accepted, so it adds no pairs: probes 3 and 4 and record 3
    // stay unpaired. That gives the 3 of 5 and 3 of 4 below, and leaves something to draw for both
    // the unpaired and the not-accepted titles.
    const auto e = Explained(5, 4, {{0, 1, 0, 1, 5, 1}, {1, 2, 1, 2, 3, 1}, {3, 4, 2, 3, 3, 0}});
    const std::string count = "3 of 5 probe minutiae and 3 of 4 record minutiae paired";
    struct Case {
        const char* layers;
        bool minutiae, pairs, edges;
    };
    for (const Case& c : {Case{"minutiae,pairs", true, true, false}, Case{"minutiae", true, false, false},
                          Case{"pairs", false, true, false}, Case{"edges", false, false, true},
                          Case{"minutiae,pairs,edges", true, true, true}}) {
        Layers layers;
        ASSERT_TRUE(Parse_Layers(c.layers, &layers));
        const std::string svg = Match_Svg(*e, "p", "r", 3, layers);
        EXPECT_TRUE(Has(svg, count)) << c.layers;
        EXPECT_TRUE(Has(svg, "a correspondence:")) << c.layers;
        // This matches a prefix, so it also finds "probe, unpaired"; that title too needs the
        // minutiae layer.
        EXPECT_EQ(Has(svg, "<title>probe"), c.minutiae) << c.layers;
        EXPECT_EQ(Has(svg, "<title>paired minutiae, probe with record</title>"), c.pairs) << c.layers;
        EXPECT_EQ(Has(svg, "<title>the pairs' numbers</title>"), c.pairs) << c.layers;
        EXPECT_EQ(Has(svg, "<title>accepted correspondences</title>"), c.edges) << c.layers;
        EXPECT_EQ(Has(svg, "<title>mutual-best correspondences not accepted</title>"), c.edges) << c.layers;
        // Pale unpaired minutiae only where the rings say which are paired.
        EXPECT_EQ(Has(svg, "<title>probe, unpaired</title>"), c.minutiae && c.pairs) << c.layers;
    }
    EXPECT_EQ(Match_Svg(*e, "p", "r", 3), Match_Svg(*e, "p", "r", 3, Layers())) << "the default layers";
}

// The largest comparison there is: 60 minutiae a side, 200 correspondences,
// 160 of them accepted, each minutia paired; every layer.
TEST(MatchPicture, TheLargestPictureStaysUnder200KB) {
    std::vector<Link> links;
    for (int32_t k = 0; k < VELQUIST_MAX_CORRESPONDENCES; ++k) {
        // a and b never coincide, since 7k + 1 = k mod 60 has no solution. Each link joins equal
        // indices on the two sides, so no partners compete, and the first 60 links already give
        // every minutia its pair.
        const int32_t a = k % VELQUIST_MAX_MINUTIAE, b = (k * 7 + 1) % VELQUIST_MAX_MINUTIAE;
        links.push_back({a, b, a, b, 1156, k < 160});
    }
    const auto e = Explained(VELQUIST_MAX_MINUTIAE, VELQUIST_MAX_MINUTIAE, links);
    for (int32_t k = 0; k < VELQUIST_MAX_MINUTIAE; ++k) {   // spread over an impression's whole area
        // The factors share no divisor with 297 and 397, so the 60 positions differ in both x and
        // y: k = 10 gives (76, 136). Ranges are 3..299 and 3..399.
        e->probe[k].x = e->record_moved[k].x = 3 + (k * 37) % 297;
        e->probe[k].y = e->record_moved[k].y = 3 + (k * 53) % 397;
    }
    Layers all;
    ASSERT_TRUE(Parse_Layers("minutiae,pairs,edges", &all));
    // Long names count toward the size as well, hence 255 characters for each.
    const std::string svg = Match_Svg(*e, std::string(255, 'p'), std::string(255, 'r'), 7, all);
    EXPECT_TRUE(Has(svg, "60 of 60 probe minutiae and 60 of 60 record minutiae paired"));
    EXPECT_LT(svg.size(), 200u * 1024) << svg.size();
}

}  // namespace
}  // namespace cli
}  // namespace velquist
