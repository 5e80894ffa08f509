// Velquist_Explain: its score is Velquist_Scores' for every pair of the
// FVC2002 all-against-all (skipped without ../shared/data), and what it says
// of each stage holds together: the accepted correspondences are consistent
// ones whose endpoints coincide once the record is moved, the moved record is
// the decoded one turned about its centre and shifted, the pairs join
// minutiae 15..200 apart. Unusable probes and records, and null arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/record_builder.h"
#include "velquist_enrol.h"

namespace velquist {
namespace {

using Record = std::vector<uint8_t>;   // 512 bytes

std::string Data_Dir() {
    const char* env = std::getenv("VELQUIST_DATA");
    return env && *env ? env : "../shared/data";
}

std::string Fvc_File(int db, int finger, int impression) {
    return Data_Dir() + "/fvc2002/DB" + std::to_string(db) + "_B/" + std::to_string(finger) + "_" +
           std::to_string(impression) + ".iso";
}

// The 320 templates, database after database, finger after finger.
std::vector<Record> Fvc_Templates() {
    std::vector<Record> out;
    if (!std::ifstream(Fvc_File(1, 101, 1)).good()) return out;
    for (int db = 1; db <= 4; ++db)
        for (int f = 101; f <= 110; ++f)
            for (int i = 1; i <= 8; ++i) {
                Record r(512);
                int32_t count = 0;
                char message[VELQUIST_ENROL_MESSAGE_BYTES];
                EXPECT_EQ(VELQUIST_ENROL_OK, Velquist_Convert_File(Fvc_File(db, f, i).c_str(), VELQUIST_FORMAT_AUTO,
                                                                   r.data(), 1, &count, message, sizeof message))
                    << message;
                out.push_back(r);
            }
    return out;
}

int64_t Squared(int64_t v) { return v * v; }

// Everything the explanation says that can be checked without the matcher.
void Expect_Coherent(const VelquistExplanation& e, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(VELQUIST_EXPLAIN_SCORED, e.reached);
    int consistent = 0, accepted = 0;
    for (int c = 0; c < e.correspondence_count; ++c) {
        const VelquistCorrespondence& k = e.correspondences[c];
        consistent += k.consistent;
        accepted += k.accepted;
        ASSERT_TRUE(k.record_pair >= 0 && k.record_pair < e.pair_count);
        if (c) EXPECT_LT(e.correspondences[c - 1].record_pair, k.record_pair);
        // The record's endpoints are those of its pair.
        const VelquistPair& p = e.pairs[k.record_pair];
        EXPECT_EQ(p.end_a, k.record_a);
        EXPECT_EQ(p.end_b, k.record_b);
        if (!k.accepted) continue;
        EXPECT_TRUE(k.consistent);
        // Accepted: each endpoint within 16 on each axis and 19 in all of its probe minutia.
        for (const auto& ends : {std::make_pair(k.probe_a, k.record_a), std::make_pair(k.probe_b, k.record_b)}) {
            const VelquistMinutia& q = e.probe[ends.first];
            const VelquistMinutia& r = e.record_moved[ends.second];
            EXPECT_LE(Squared(q.x - r.x), 256);
            EXPECT_LE(Squared(q.y - r.y), 256);
            EXPECT_LE(Squared(q.x - r.x) + Squared(q.y - r.y), 361);
        }
    }
    EXPECT_EQ(e.consistent_count, consistent);
    EXPECT_EQ(e.accepted_count, accepted);
    EXPECT_LE(accepted, VELQUIST_MAX_ACCEPTED);
    EXPECT_EQ(accepted > 0, e.raw_score > 0);
    // The moved record: the decoded one turned about the centre, then shifted (to within a unit of rounding).
    const double turn = e.rotation * 1.5 * M_PI / 180.0;
    for (int j = 0; j < e.record_count; ++j) {
        const VelquistMinutia& m = e.record[j];
        const double dx = m.x - e.centre_x, dy = m.y - e.centre_y;
        EXPECT_NEAR(e.centre_x + dx * std::cos(turn) - dy * std::sin(turn) + e.shift_x, e.record_moved[j].x, 1.0);
        EXPECT_NEAR(e.centre_y + dx * std::sin(turn) + dy * std::cos(turn) + e.shift_y, e.record_moved[j].y, 1.0);
        EXPECT_EQ((m.direction + e.rotation) % 240, e.record_moved[j].direction);
    }
    for (int g = 0; g < e.pair_count; ++g) {
        const VelquistPair& p = e.pairs[g];
        const double d = std::hypot(e.record[p.end_a].x - e.record[p.end_b].x, e.record[p.end_a].y - e.record[p.end_b].y);
        EXPECT_NEAR(d, p.length, 1.0);
        EXPECT_TRUE(p.length >= 15 && p.length <= 200);
    }
}

TEST(Explain, ScoreIsVelquistScoresOnEveryFvcPair) {
    const std::vector<Record> all = Fvc_Templates();
    if (all.empty()) GTEST_SKIP() << "no real records at " << Data_Dir() << "/fvc2002 (set VELQUIST_DATA)";
    ASSERT_EQ(320u, all.size());
    std::vector<uint8_t> gallery;
    for (const Record& r : all) gallery.insert(gallery.end(), r.begin(), r.end());
    std::vector<int32_t> scores(all.size());
    std::unique_ptr<VelquistExplanation> e(new VelquistExplanation);
    long long pairs = 0, accepted = 0;
    for (std::size_t a = 0; a < all.size(); ++a) {
        ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_Scores(all[a].data(), gallery.data(), int32_t(all.size()), scores.data()));
        for (std::size_t b = 0; b < all.size(); ++b) {
            ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_Explain(all[a].data(), all[b].data(), e.get()));
            ASSERT_EQ(scores[b], e->raw_score) << a << " against " << b;
            ASSERT_EQ(scores[b] > 2047 ? 2047 : scores[b], e->score) << a << " against " << b;
            ++pairs;
            accepted += e->accepted_count;
            // A sample of each kind checked through: genuine pairs, impostors, a template against itself.
            if (b % 37 == a % 37 || a == b) Expect_Coherent(*e, (std::to_string(a) + " against " + std::to_string(b)).c_str());
        }
    }
    EXPECT_EQ(320LL * 320, pairs);
    EXPECT_GT(accepted, 0);
}

TEST(Explain, UnusableSidesAndArguments) {
    const TemplateRecord built = test::Record({{100, 100, 0, 1}, {140, 110, 30, 2}, {180, 95, 60, 1},
                                               {120, 150, 90, 2}, {165, 160, 120, 1}, {200, 140, 150, 2},
                                               {110, 200, 180, 1}, {150, 210, 210, 2}});
    const Record good(built.bytes, built.bytes + sizeof built.bytes);
    const Record zero(512, 0);
    std::unique_ptr<VelquistExplanation> e(new VelquistExplanation);
    struct Case {
        const char* name;
        const Record& probe;
        const Record& record;
        int32_t reached;
        int32_t probe_count, record_count;
    };
    const Case cases[] = {
        {"Itself", good, good, VELQUIST_EXPLAIN_SCORED, 8, 8},
        {"MalformedProbe", zero, good, VELQUIST_EXPLAIN_PROBE_UNUSABLE, 0, 0},
        {"MalformedRecord", good, zero, VELQUIST_EXPLAIN_RECORD_UNUSABLE, 8, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_Explain(c.probe.data(), c.record.data(), e.get())) << c.name;
        EXPECT_EQ(c.reached, e->reached) << c.name;
        EXPECT_EQ(c.probe_count, e->probe_count) << c.name;
        EXPECT_EQ(c.record_count, e->record_count) << c.name;
        int32_t score = -1;
        ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_Scores(c.probe.data(), c.record.data(), 1, &score));
        EXPECT_EQ(score, e->raw_score) << c.name;
        if (c.reached != VELQUIST_EXPLAIN_SCORED) {
            EXPECT_EQ(0, e->correspondence_count) << c.name;
            EXPECT_EQ(0, e->rotation) << c.name;
        }
    }
    Expect_Coherent((Velquist_Explain(good.data(), good.data(), e.get()), *e), "itself");
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Explain(nullptr, good.data(), e.get()));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Explain(good.data(), nullptr, e.get()));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Explain(good.data(), good.data(), nullptr));
}

}  // namespace
}  // namespace velquist
