// The probe pair index: records filed under the sectors of both angles, the
// order within a bucket, its capacity, and generated probes indexed consistently.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "matcher/match.h"
#include "template/decode.h"
#include "tests/matcher/matcher_fixtures.h"
#include "tools/synthetic.h"

namespace velquist {
namespace {

using test::Grid_Minutiae;
using test::New_Tables;
using test::Set;
using test::Set_Probe;
using test::Test_Seed;
using test::With_Corners;

// ---------------------------------------------------------------------------
// ProbePairIndex

std::vector<int> Bucket(const ProbePairIndex& index, int row, int column) {
    // The row is the sector of angle_a and the column that of angle_b, twelve of each, so the 144
    // buckets lie row by row: row 4, column 5 is bucket 53.
    const int b = row * 12 + column;
    std::vector<int> out;
    for (int e = 0; e < index.bucket_size[b]; ++e) out.push_back(index.entries[index.bucket_start[b] + e]);
    return out;
}

// Sectors of a - 10 and a + 10, each taken modulo 240.
std::set<int> Filing_Sectors(int a) { return {(a + 230) % 240 / 20, (a + 10) % 240 / 20}; }

// Every record in exactly the four buckets of its angles, in ascending
// position within each bucket, the runs laid out in bucket order.
void Expect_Index_Consistent(const PreparedProbe& probe) {
    const ProbePairIndex& index = probe.index;
    int start = 0;
    std::vector<int> seen(size_t(probe.record_count), 0);
    for (int b = 0; b < 144; ++b) {
        // The start is checked before Bucket reads entries through it. A failed ASSERT returns
        // from this helper alone; the calling test carries on.
        ASSERT_EQ(index.bucket_start[b], start) << "bucket " << b;
        start += index.bucket_size[b];
        const std::vector<int> entries = Bucket(index, b / 12, b % 12);
        for (size_t e = 0; e < entries.size(); ++e) {
            const int r = entries[e];
            // The upper bound must hold before r indexes the records and seen.
            ASSERT_LT(r, probe.record_count);
            // Strictly ascending also rules out a record listed twice in one bucket, so seen
            // counts distinct buckets.
            if (e > 0) EXPECT_LT(entries[e - 1], r) << "bucket " << b;
            const MinutiaPair& rec = probe.records[r];
            // a - 10 and a + 10 lie one sector width of 20 apart, so the set holds two
            // neighbouring sectors, and two rows times two columns make the four buckets of a
            // record.
            EXPECT_TRUE(Filing_Sectors(rec.angle_a).count(b / 12) && Filing_Sectors(rec.angle_b).count(b % 12))
                << "record " << r << " in bucket " << b;
            ++seen[size_t(r)];
        }
    }
    EXPECT_EQ(start, 4 * probe.record_count);
    for (int r = 0; r < probe.record_count; ++r) EXPECT_EQ(seen[size_t(r)], 4) << "record " << r;
}

TEST(ProbePairIndex, RecordsAreFiledUnderBothNeighbouringSectors) {
    struct Case { int angle_a; std::set<int> rows; };
    // At 9 the sectors are those of 239 and 19, so 11 and 0; at 10 they are those of 0 and 20, so
    // 0 and 1. The rows sit on both sides of such steps, and 229 and 230 do the same at the wrap.
    const Case cases[] = {
        {0, {11, 0}}, {5, {11, 0}}, {9, {11, 0}}, {10, {0, 1}}, {11, {0, 1}}, {29, {0, 1}},
        {30, {1, 2}}, {100, {4, 5}}, {229, {10, 11}}, {230, {11, 0}}, {239, {11, 0}},
    };
    const std::set<int> columns = {4, 5};   // angle_b 100: sectors of 90 and 110
    for (const Case& c : cases) {
        auto t = New_Tables();
        // One pair yields two records: record 0 with angles (angle_a, 100) and its twin, record 1,
        // with the two swapped. The twin is therefore expected with rows and columns exchanged.
        Set_Probe(t->state, {{0, 0, 0, 1}, {100, 0, 0, 1}}, {{0, 1, 100, c.angle_a, 100}});
        const ProbePairIndex& index = t->state.probe.index;
        for (int row = 0; row < 12; ++row) {
            for (int col = 0; col < 12; ++col) {
                const std::vector<int> e = Bucket(index, row, col);
                // A count of exactly 1 makes a duplicate entry fail just as a missing one does.
                const bool record = std::count(e.begin(), e.end(), 0) == 1;
                const bool twin = std::count(e.begin(), e.end(), 1) == 1;
                EXPECT_EQ(record, c.rows.count(row) && columns.count(col)) << "angle_a " << c.angle_a << " bucket " << row << "," << col;
                EXPECT_EQ(twin, columns.count(row) && c.rows.count(col)) << "angle_a " << c.angle_a << " bucket " << row << "," << col;
            }
        }
        Expect_Index_Consistent(t->state.probe);
    }
}

TEST(ProbePairIndex, RecordPrecedesItsTwinInASharedBucket) {
    // Angles 45 and 47 both file under sectors 1 and 2, so a record and its
    // twin share all four buckets. A second, longer pair with the same angles
    // follows them.
    auto t = New_Tables();
    Set_Probe(t->state, {{0, 0, 0, 1}, {100, 0, 0, 1}, {0, 50, 0, 1}, {120, 50, 0, 1}},
              {{0, 1, 100, 45, 47}, {2, 3, 120, 45, 47}});
    const ProbePairIndex& index = t->state.probe.index;
    for (int row = 0; row < 12; ++row) {
        for (int col = 0; col < 12; ++col) {
            const bool filed = (row == 1 || row == 2) && (col == 1 || col == 2);
            // Records 0 and 1 are the pair of length 100 and its twin, 2 and 3 the pair of length
            // 120 and its twin.
            const std::vector<int> want = filed ? std::vector<int>{0, 1, 2, 3} : std::vector<int>();
            EXPECT_EQ(Bucket(index, row, col), want) << "bucket " << row << "," << col;
        }
    }
}

TEST(ProbePairIndex, TwoHundredPairsGiveSixteenHundredEntries) {
    auto t = New_Tables();
    t->state.probe.minutiae = Set(Grid_Minutiae());
    ASSERT_EQ(Prepare_Probe(t->state.probe, t->scratch.neighbours), 1);
    // 200 pairs with a twin each; at four buckets per record the index then holds the 1600 entries
    // of the test's name, which the helper checks as its final total.
    EXPECT_EQ(t->state.probe.record_count, 400);
    Expect_Index_Consistent(t->state.probe);
}

TEST(ProbePairIndex, GeneratedProbesAreIndexedConsistently) {
    synth::Rng rng{Test_Seed() * 104729 + 3};
    const synth::ImpressionNoise noise;
    auto t = New_Tables();
    for (int k = 0; k < 30; ++k) {
        const synth::Finger finger = synth::Make_Finger(rng, rng.Uniform(20, 60));
        const TemplateRecord record = synth::To_Record(synth::Make_Impression(finger, rng, noise));
        ASSERT_EQ(Decode_Template(record, t->state.probe.minutiae), 0);
        // The tables are shared by all rounds. A probe without pairs sets the record count to 0
        // but keeps the index of an earlier round, which the helper would reject.
        if (!Prepare_Probe(t->state.probe, t->scratch.neighbours)) continue;
        Expect_Index_Consistent(t->state.probe);
    }
}

TEST(ProbePairIndex, ProbeWithoutPairsFailsAndLeavesTheIndex) {
    auto t = New_Tables();
    PreparedProbe& probe = t->state.probe;
    // A recognisable fill instead of zeros, so that a failing call which merely clears the index
    // is caught too.
    std::memset(&probe.index, 0x5A, sizeof probe.index);
    ProbePairIndex before;
    std::memcpy(&before, &probe.index, sizeof before);
    // A stale count that must be reset although the index is not: callers can tell from the 0 that
    // the index does not belong to this probe.
    probe.record_count = 77;
    // The two listed minutiae are 512 apart in y, and the probe as a whole is expected to form no
    // pair.
    probe.minutiae = Set(With_Corners({{255, 255, 0, 1}, {255, 767, 0, 1}}));
    EXPECT_EQ(Prepare_Probe(probe, t->scratch.neighbours), 0);
    EXPECT_EQ(probe.record_count, 0);
    EXPECT_EQ(std::memcmp(&probe.index, &before, sizeof before), 0);
}

}  // namespace
}  // namespace velquist
