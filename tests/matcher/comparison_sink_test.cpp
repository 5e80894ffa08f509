// The comparison's stage reports: a sink sees what the comparison computed
// (its score unchanged, each report consistent with the next stage and with
// the score worked out again here from the accepted entries), and a prepared
// record reports exactly what the record itself reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "search/scan.h"
#include "tests/matcher/matcher_fixtures.h"
#include "tools/synthetic.h"

namespace velquist {
namespace {

using test::Record;
using test::Test_Seed;

struct Point {
    int32_t x, y, direction;
    bool operator==(const Point& o) const { return x == o.x && y == o.y && direction == o.direction; }
};

// A correspondence by positions: the probe record (0..P-1) and the gallery
// pair (0..G-1), the minutia index of each endpoint, and the weight.
struct Correspondence {
    int probe_record, gallery_pair;
    int probe_a, probe_b, gallery_a, gallery_b;
    int32_t weight;
    bool operator==(const Correspondence& o) const {
        return probe_record == o.probe_record && gallery_pair == o.gallery_pair && probe_a == o.probe_a &&
               probe_b == o.probe_b && gallery_a == o.gallery_a && gallery_b == o.gallery_b && weight == o.weight;
    }
};

std::vector<Point> Gallery_Points(const MatcherState& st) {
    std::vector<Point> out;
    for (int j = 0; j < st.gallery.minutiae.count; ++j) {
        const Minutia& m = st.gallery.minutiae.minutiae[j];
        out.push_back({m.x, m.y, m.direction});
    }
    return out;
}

Correspondence Of(const MatcherState& st, const PairMatch& m) {
    const Minutia* probe = st.probe.minutiae.minutiae;
    const Minutia* gallery = st.gallery.minutiae.minutiae;
    return {int(m.probe_pair - st.probe.records), int(m.gallery_pair - st.gallery.records),
            int(m.probe_pair->end_a - probe), int(m.probe_pair->end_b - probe),
            int(m.gallery_pair->end_a - gallery), int(m.gallery_pair->end_b - gallery), m.weight};
}

// Copies out everything a report shows, as positions and values, so that
// the reports can be checked after the call.
struct Recorder final : ComparisonSink {
    std::vector<int> order;   // the reports in the order received, 0..5
    std::vector<Point> decoded, turned, moved;
    int32_t centre_x = 0, centre_y = 0;
    int pair_count = -1;
    std::vector<Correspondence> correspondences;
    std::vector<int32_t> votes;
    int rotation = -1;
    int32_t shift_x = 0, shift_y = 0;
    std::vector<int> consistent;   // positions in correspondences
    std::vector<Correspondence> accepted;
    int32_t probe_records = 0, raw = -1;

    void Decoded(const MatcherState& st) override {
        order.push_back(0);
        decoded = Gallery_Points(st);
        centre_x = st.gallery.centre_x;
        centre_y = st.gallery.centre_y;
    }
    void Neighbour_Pairs(const MatcherState& st) override {
        order.push_back(1);
        pair_count = st.gallery.pair_count;
    }
    void Correspondences(const MatcherState& st, const int32_t* rotation_votes) override {
        order.push_back(2);
        for (int c = 0; c < st.matches.count; ++c) correspondences.push_back(Of(st, st.matches.matches[c]));
        votes.assign(rotation_votes, rotation_votes + ROTATION_BINS);
    }
    void Rotation(const MatcherState& st, int r) override {
        order.push_back(3);
        rotation = r;
        turned = Gallery_Points(st);
    }
    void Translation(const MatcherState& st, int32_t x, int32_t y) override {
        order.push_back(4);
        shift_x = x;
        shift_y = y;
        moved = Gallery_Points(st);
        for (int c = 0; c < st.consistent.count; ++c)
            consistent.push_back(int(st.consistent.entries[c] - st.matches.matches));
    }
    void Scored(const MatcherState& st, const int16_t* positions, int count, int32_t raw_score) override {
        order.push_back(5);
        for (int k = 0; k < count; ++k) accepted.push_back(Of(st, *st.consistent.entries[positions[k]]));
        probe_records = st.probe.record_count;
        raw = raw_score;
    }
};

// The lowest bin of the largest smoothed sum, by the kernel 1, 2, 4, 8, 16,
// 8, 4, 2, 1 around each bin, written out here with the wrap by modulo.
int Smoothed_Peak(const std::vector<int32_t>& votes) {
    static const int KERNEL[9] = {1, 2, 4, 8, 16, 8, 4, 2, 1};
    int best_bin = 0;
    int64_t best = 0;
    for (int d = 0; d < 240; ++d) {
        int64_t s = 0;
        for (int k = -4; k <= 4; ++k) s += int64_t(KERNEL[k + 4]) * votes[size_t((d + k + 240) % 240)];
        if (s > best) best = s, best_bin = d;
    }
    return best_bin;
}

bool Coincide(const Point& p, const Point& g) {
    const int dx = p.x - g.x, dy = p.y - g.y;
    return std::abs(dx) <= 16 && std::abs(dy) <= 16 && dx * dx + dy * dy <= 361;
}

// The score from the accepted weights: each normalised sum (by 100 probe
// records, 50 gallery pairs, when there are more), their total x 36 / 1024
// rounded to nearest.
int32_t Score_Of(const std::vector<Correspondence>& accepted, int32_t probe_records, int32_t gallery_pairs) {
    int64_t sum = 0;
    for (const Correspondence& c : accepted) sum += c.weight;
    const int64_t tp = probe_records <= 100 ? sum : sum * 100 / probe_records;
    const int64_t tg = gallery_pairs <= 50 ? sum : sum * 50 / gallery_pairs;
    return int32_t(((tp + tg) * 36 + 512) / 1024);
}

// Checks that each report agrees with the next stage and with the score.
void Expect_Consistent(const Recorder& r, const std::vector<Point>& probe, int32_t score, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(r.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(r.raw, score);
    EXPECT_EQ(r.rotation, Smoothed_Peak(r.votes));
    // The rotation turned each direction by r; the shift moved each position
    // by the reported shifts and left the directions alone.
    ASSERT_EQ(r.turned.size(), r.decoded.size());
    ASSERT_EQ(r.moved.size(), r.decoded.size());
    for (size_t j = 0; j < r.decoded.size(); ++j) {
        EXPECT_EQ(r.turned[j].direction, (r.decoded[j].direction + r.rotation) % 240) << "minutia " << j;
        EXPECT_EQ(r.moved[j], (Point{r.turned[j].x + r.shift_x, r.turned[j].y + r.shift_y, r.turned[j].direction}))
            << "minutia " << j;
    }
    // Correspondences: at most one a gallery pair, ascending; the consistent
    // ones a subsequence of them.
    for (size_t c = 1; c < r.correspondences.size(); ++c)
        EXPECT_LT(r.correspondences[c - 1].gallery_pair, r.correspondences[c].gallery_pair);
    for (size_t c = 0; c < r.consistent.size(); ++c) {
        ASSERT_LT(r.consistent[c], int(r.correspondences.size()));
        if (c) EXPECT_LT(r.consistent[c - 1], r.consistent[c]);
    }
    // Accepted: the consistent entries whose two endpoints coincide after
    // the move, in order, until 160 are taken.
    std::vector<Correspondence> want;
    for (int c : r.consistent) {
        if (want.size() == 160) break;
        const Correspondence& m = r.correspondences[size_t(c)];
        if (Coincide(probe[size_t(m.probe_a)], r.moved[size_t(m.gallery_a)]) &&
            Coincide(probe[size_t(m.probe_b)], r.moved[size_t(m.gallery_b)]))
            want.push_back(m);
    }
    EXPECT_EQ(r.accepted, want);
    EXPECT_EQ(Score_Of(r.accepted, r.probe_records, r.pair_count), score);
}

std::vector<Point> Probe_Points(const WorkArea& work) {
    std::vector<Point> out;
    const MinutiaSet& set = work.matcher.state.probe.minutiae;
    for (int j = 0; j < set.count; ++j) out.push_back({set.minutiae[j].x, set.minutiae[j].y, set.minutiae[j].direction});
    return out;
}

TEST(ComparisonSink, SeesWhatTheComparisonComputed) {
    // Impressions of one finger (most of them matching) and of others, each
    // scored without a sink, with one, and prepared with one.
    synth::Rng rng{Test_Seed() * 7727 + 3};
    const synth::ImpressionNoise noise;
    auto work = std::make_unique<WorkArea>();
    auto packed = std::make_unique<PackedGallerySide>();
    int accepted_any = 0, compared = 0;
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const synth::Finger finger = synth::Make_Finger(rng, rng.Uniform(12, 60));
        const TemplateRecord probe = synth::To_Record(synth::Make_Impression(finger, rng, noise));
        ASSERT_EQ(Prepare_Match_Probe(*work, probe), 1);
        const std::vector<Point> probe_points = Probe_Points(*work);
        for (int g = 0; g < 8; ++g) {
            const synth::Finger other = g < 5 ? finger : synth::Make_Finger(rng, rng.Uniform(12, 60));
            const TemplateRecord record = synth::To_Record(synth::Make_Impression(other, rng, noise));
            const int32_t plain = Match_Record(*work, record);
            Recorder seen;
            EXPECT_EQ(Match_Record(*work, record, &seen), plain);
            EXPECT_EQ(Match_Record(*work, record), plain) << "a sink leaves nothing behind";
            if (seen.order.size() < 6) {
                // Ended after the neighbour pairs: the record has none.
                EXPECT_EQ(plain, 0);
                EXPECT_EQ(seen.pair_count, 0);
                continue;
            }
            ++compared;
            accepted_any += !seen.accepted.empty();
            Expect_Consistent(seen, probe_points, plain, "record");

            Prepare_Gallery_Record(*work, record, *packed);
            Recorder prepared;
            EXPECT_EQ(Match_Prepared_Record(*work, *packed, &prepared), plain);
            EXPECT_EQ(prepared.order, seen.order);
            EXPECT_EQ(prepared.decoded, seen.decoded);
            EXPECT_EQ(prepared.pair_count, seen.pair_count);
            EXPECT_EQ(prepared.correspondences, seen.correspondences);
            EXPECT_EQ(prepared.moved, seen.moved);
            EXPECT_EQ(prepared.accepted, seen.accepted);
        }
    }
    // The trials reached the interesting cases.
    EXPECT_GT(compared, 200);
    EXPECT_GT(accepted_any, 100);
}

TEST(ComparisonSink, TwoHundredPairGridAgainstItself) {
    // The 15 x 4 grid, each minutia its own feature_lo: 200 pairs kept, each corresponding to itself with weight 1156, none
    // moved, so 160 are accepted: (160 x 1156 x 100 / 400 + 160 x 1156 x 50
    // / 200) x 36 / 1024 = 92,480 x 36 / 1024 = 3251.25, so 3251.
    const TemplateRecord record = Record(test::Grid_Minutiae());
    auto work = std::make_unique<WorkArea>();
    ASSERT_EQ(Prepare_Match_Probe(*work, record), 1);
    Recorder seen;
    EXPECT_EQ(Match_Record(*work, record, &seen), 3251);
    EXPECT_EQ(seen.pair_count, 200);
    EXPECT_EQ(seen.rotation, 0);
    EXPECT_EQ(seen.shift_x, 0);
    EXPECT_EQ(seen.shift_y, 0);
    EXPECT_EQ(seen.correspondences.size(), 200u);
    EXPECT_EQ(seen.consistent.size(), 200u);
    ASSERT_EQ(seen.accepted.size(), 160u);
    for (size_t k = 0; k < 160; ++k) {
        EXPECT_EQ(seen.accepted[k].gallery_pair, int(k));
        EXPECT_EQ(seen.accepted[k].probe_a, seen.accepted[k].gallery_a);
        EXPECT_EQ(seen.accepted[k].probe_b, seen.accepted[k].gallery_b);
    }
    Expect_Consistent(seen, Probe_Points(*work), 3251, "grid");
}

TEST(ComparisonSink, EarlyEndsReportOnlyTheStagesThatRan) {
    synth::Rng rng{Test_Seed() * 337 + 1};
    const synth::Finger finger = synth::Make_Finger(rng, 40);
    const TemplateRecord good = synth::To_Record(synth::Make_Impression(finger, rng, synth::ImpressionNoise{}));
    TemplateRecord malformed = good;
    malformed.bytes[3] = 5;
    // Six minutiae, each more than 200 from every other: decoded, but no pair.
    const TemplateRecord no_pair = Record({{255, 255, 0, 1}, {255, 767, 0, 1}, {-256, -256, 0, 1},
                                           {767, -256, 0, 1}, {-256, 767, 0, 1}, {767, 767, 0, 1}});
    struct Case { const char* name; TemplateRecord probe, gallery; std::vector<int> want; };
    const Case cases[] = {
        {"MalformedGallery", good, malformed, {}},
        {"GalleryWithoutPairs", good, no_pair, {0, 1}},
        {"UnusableProbe", malformed, good, {}},
        {"ProbeWithoutPairs", no_pair, good, {}},
    };
    auto work = std::make_unique<WorkArea>();
    for (const Case& c : cases) {
        Prepare_Match_Probe(*work, c.probe);
        Recorder seen;
        EXPECT_EQ(Match_Record(*work, c.gallery, &seen), 0) << c.name;
        EXPECT_EQ(seen.order, c.want) << c.name;
    }
}

}  // namespace
}  // namespace velquist
