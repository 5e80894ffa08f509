// Velquist_Explain_Search against the calls it takes apart: its pre-scores
// are Velquist_PreScores', its scores Velquist_Scores' of the candidates
// it compares, and the matches it implies, in its candidate order, are
// exactly what Velquist reports for the gallery, at every level.
// Velquist_Explain_Record: the stored descriptor count and entries, and the
// record's neighbour pairs as Velquist_Explain gives them. Malformed
// records and probes, and bad arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/fingers.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace {

using Records = std::vector<VelquistRecord>;

// `count` unrelated generated records with descriptor blocks, with
// impressions of the probe's finger at every 97th position.
struct Planted {
    VelquistRecord probe;
    Records gallery;
};

Planted Make_Planted(int count, uint64_t seed) {
    generated::Rng rng{seed};
    generated::ImpressionNoise noise;
    Planted p;
    generated::Unrelated unrelated(seed + 1);
    for (int k = 0; k < count; ++k) p.gallery.push_back(generated::Enrolled(unrelated.Next()));
    const generated::Finger finger = generated::Make_Finger(rng, 45);
    p.probe = generated::Enrolled(generated::Make_Impression(finger, rng, noise));
    for (int k = 0; k < count; k += 97)
        p.gallery[size_t(k)] = generated::Enrolled(generated::Make_Impression(finger, rng, noise));
    return p;
}

struct Phases {
    int32_t status;
    std::vector<int32_t> pre_score, order, score;
    VelquistSearchPhases timed;
};

Phases Explained(const VelquistRecord& probe, const Records& gallery) {
    Phases p;
    const size_t n = gallery.size();
    p.pre_score.assign(n, -7);
    p.order.assign(n, -7);
    p.score.assign(n, -7);
    p.status = Velquist_Explain_Search(&probe, gallery.data(), int32_t(n), p.pre_score.data(), p.order.data(),
                                       p.score.data(), &p.timed);
    return p;
}

TEST(ExplainSearch, PhasesAreTheSearchTakenApart) {
    static const int32_t thresholds[VELQUIST_LEVELS] = VELQUIST_THRESHOLDS;
    for (int count : {500, VELQUIST_PRESCREEN_FROM}) {
        SCOPED_TRACE(count);
        const Planted planted = Make_Planted(count, 11 + uint64_t(count));
        const Phases p = Explained(planted.probe, planted.gallery);
        ASSERT_EQ(VELQUIST_ENROL_OK, p.status);
        EXPECT_GT(p.timed.descriptors, 0);
        EXPECT_GE(p.timed.pre_scores_ms, 0.0);

        std::vector<int32_t> pre(static_cast<size_t>(count));
        ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_PreScores(&planted.probe, planted.gallery.data(), count, pre.data()));
        EXPECT_EQ(pre, p.pre_score);

        // The order: every position once, by pre-score from the highest.
        std::vector<int32_t> sorted = p.order;
        std::sort(sorted.begin(), sorted.end());
        for (int k = 0; k < count; ++k) ASSERT_EQ(k, sorted[size_t(k)]);
        for (int i = 1; i < count; ++i)
            ASSERT_GE(p.pre_score[size_t(p.order[size_t(i - 1)])], p.pre_score[size_t(p.order[size_t(i)])]);

        // The compared candidates are the first 10,000 of the order, scored as Velquist_Scores does.
        const int compared = std::min(count, VELQUIST_PRESCREEN_KEPT);
        Records candidates;
        for (int i = 0; i < compared; ++i) candidates.push_back(planted.gallery[size_t(p.order[size_t(i)])]);
        std::vector<int32_t> scores(candidates.size());
        ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_Scores(&planted.probe, candidates.data(), compared, scores.data()));
        for (int i = 0; i < compared; ++i) ASSERT_EQ(scores[size_t(i)], p.score[size_t(p.order[size_t(i)])]);
        for (int i = compared; i < count; ++i) ASSERT_EQ(-1, p.score[size_t(p.order[size_t(i)])]);

        // From 30,000 records on, the matches in candidate order are the indexed search's.
        if (count < VELQUIST_PRESCREEN_FROM) continue;
        for (uint32_t level = 0; level < VELQUIST_LEVELS; ++level) {
            std::vector<int32_t> expected;
            for (int i = 0; i < compared && expected.size() < VELQUIST_MAX_RESULTS; ++i) {
                const int32_t s = p.score[size_t(p.order[size_t(i)])];
                if (std::min(s, VELQUIST_SCORE_CEILING) > thresholds[level]) expected.push_back(p.order[size_t(i)]);
            }
            int32_t found[VELQUIST_MAX_RESULTS], found_count = 0;
            const int32_t status = Velquist(&planted.probe, planted.gallery.data(), count, level, found, &found_count);
            ASSERT_TRUE(status == VELQUIST_OK || status == VELQUIST_RESULT_LIMIT) << status;
            EXPECT_EQ(expected, std::vector<int32_t>(found, found + found_count)) << "level " << level;
            EXPECT_FALSE(expected.empty());
        }
    }
}

TEST(ExplainSearch, MalformedProbeAndBadArguments) {
    const Planted planted = Make_Planted(50, 3);
    VelquistRecord bad = planted.probe;
    bad.bytes[3] = 2;   // two minutiae: malformed
    EXPECT_EQ(VELQUIST_ENROL_PROBE_UNDECODABLE, Explained(bad, planted.gallery).status);
    std::vector<int32_t> a(50), b(50), c(50);
    VelquistSearchPhases timed;
    const VelquistRecord* g = planted.gallery.data();
    const VelquistRecord* probe = &planted.probe;
    struct Case {
        const VelquistRecord* probe;
        const VelquistRecord* gallery;
        int32_t count;
        int32_t *pre_score, *order, *score;
        VelquistSearchPhases* timed;
    };
    const Case cases[] = {
        {nullptr, g, 50, a.data(), b.data(), c.data(), &timed},
        {probe, nullptr, 50, a.data(), b.data(), c.data(), &timed},
        {probe, g, 0, a.data(), b.data(), c.data(), &timed},
        {probe, g, VELQUIST_MAX_GALLERY + 1, a.data(), b.data(), c.data(), &timed},
        {probe, g, 50, nullptr, b.data(), c.data(), &timed},
        {probe, g, 50, a.data(), nullptr, c.data(), &timed},
        {probe, g, 50, a.data(), b.data(), nullptr, &timed},
        {probe, g, 50, a.data(), b.data(), c.data(), nullptr},
    };
    for (const Case& k : cases)
        EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT,
                  Velquist_Explain_Search(k.probe, k.gallery, k.count, k.pre_score, k.order, k.score, k.timed));
}

TEST(ExplainRecord, DescriptorsAndPairs) {
    const Planted planted = Make_Planted(40, 5);
    for (const VelquistRecord& r : planted.gallery) {
        VelquistRecordExplanation e;
        ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_Explain_Record(&r, &e));
        EXPECT_EQ(1, e.decodes);
        EXPECT_EQ(r.bytes[370], e.descriptor_count);
        ASSERT_GE(e.descriptor_count, 1);
        ASSERT_LE(e.descriptor_count, VELQUIST_MAX_DESCRIPTORS);
        // Each descriptor is of one of the record's minutiae, its fields within what is written.
        VelquistMinutia minutiae[VELQUIST_MAX_MINUTIAE];
        int32_t count = 0;
        ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_Decode_Record(&r, minutiae, &count, nullptr, 0));
        for (int i = 0; i < VELQUIST_MAX_DESCRIPTORS; ++i) {
            const VelquistDescriptor& d = e.descriptors[i];
            if (i >= e.descriptor_count) {
                const VelquistDescriptor zero{};
                EXPECT_EQ(0, std::memcmp(&zero, &d, sizeof d));
                continue;
            }
            EXPECT_TRUE(std::any_of(minutiae, minutiae + count,
                                    [&](const VelquistMinutia& m) { return m.direction == d.minutia_direction; }));
            for (int s = 0; s < 3; ++s) {
                EXPECT_LE(d.directions[s], 29);
                EXPECT_LE(d.bearings[s], 14);
                EXPECT_LE(d.distances[s], 15);
            }
        }
        // The pairs a comparison builds of it as the record.
        VelquistExplanation compared;
        ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_Explain(&planted.probe, &r, &compared));
        ASSERT_NE(VELQUIST_EXPLAIN_PROBE_UNUSABLE, compared.reached);
        EXPECT_EQ(compared.pair_count, e.pair_count);
        EXPECT_GT(e.pair_count, 0);
    }
}

TEST(ExplainRecord, MalformedRecordsUnusedBlocksAndBadArguments) {
    const Planted planted = Make_Planted(1, 8);
    VelquistRecord r = planted.gallery[0];
    r.bytes[3] = 61;   // 61 minutiae: malformed
    VelquistRecordExplanation e;
    ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_Explain_Record(&r, &e));
    EXPECT_EQ(0, e.decodes);
    EXPECT_EQ(0, e.pair_count);
    EXPECT_EQ(planted.gallery[0].bytes[370], e.descriptor_count);   // the block is shown all the same

    r = planted.gallery[0];
    r.bytes[370] = 20;   // above 19: the block is not used
    ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_Explain_Record(&r, &e));
    EXPECT_EQ(1, e.decodes);
    EXPECT_EQ(20, e.descriptor_count);
    const VelquistDescriptor zero{};
    for (const VelquistDescriptor& d : e.descriptors) EXPECT_EQ(0, std::memcmp(&zero, &d, sizeof d));

    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Explain_Record(nullptr, &e));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Explain_Record(&r, nullptr));
}

}  // namespace
}  // namespace velquist
