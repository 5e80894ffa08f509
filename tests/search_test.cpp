/*
 * Tests the gallery search through its public call Velquist, and through Search_Gallery where a
 * test has to supply the memory blocks. A typical test makes a seeded probe, plants copies of it
 * among empty records, and compares the status, count and indices with the planted positions. The
 * outputs hold a marker beforehand, so a written result can be told from an untouched one. Gallery
 * size picks the scan: up to 29,999 templates are compared in index order, while from 30,000 on
 * they are ranked by pre-score and the first 10,000 compared. The threshold tests instead take a
 * pair's score from Match_Full and check that the search agrees with it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "search/search.h"
#include "tests/record_builder.h"
#include "tools/synthetic.h"
#include "velquist.h"
#include "matcher/match.h"
#include "template/decode.h"
#include "enrol/record_writer.h"

namespace velquist {
namespace {

// Negative, so it can be neither a gallery index nor a result count, and any result written over
// it shows.
constexpr int32_t UNTOUCHED = -7;

// A probe with plenty of pairs; a copy of it scores far above every threshold.
TemplateRecord Probe_Record(uint64_t seed = 11) {
    // The default seed is fixed, so separate calls give the same record and the tests are
    // repeatable.
    synth::Rng rng{seed};
    const synth::Finger finger = synth::Make_Finger(rng, 40);
    return synth::To_Record(finger.minutiae);
}

// Count byte 0: malformed, scores 0 and costs nothing.
TemplateRecord Empty_Record() {
    TemplateRecord r;
    std::memset(&r, 0, sizeof r);
    return r;
}

// Result buffers for one search. The array has one element more than the result limit, so a write
// just past the limit lands in a marked slot and can be checked.
struct Outputs {
    int32_t indices[VELQUIST_MAX_RESULTS + 1];
    int32_t count = UNTOUCHED;
    Outputs() { std::fill(std::begin(indices), std::end(indices), UNTOUCHED); }
    bool Untouched() const {
        if (count != UNTOUCHED) return false;
        for (int32_t v : indices) if (v != UNTOUCHED) return false;
        return true;
    }
    // Needs a count that the search has written: with the marker still in count, the end of the
    // range would lie before its start.
    std::vector<int32_t> Found() const { return std::vector<int32_t>(indices, indices + count); }
};

// Runs Velquist on a gallery of empty records with copies of the probe at
// the given positions.
int32_t Search_With_Copies(const TemplateRecord& probe, int32_t n, const std::vector<int32_t>& copies,
                           uint32_t level, Outputs& out) {
    // Positions in copies must lie in 0 to n - 1. The other templates stay empty, so they add no
    // matches and keep even the largest galleries quick to scan.
    std::vector<TemplateRecord> gallery(size_t(n), Empty_Record());
    for (int32_t k : copies) gallery[size_t(k)] = probe;
    return Velquist(&probe, gallery.data(), n, level, out.indices, &out.count);
}

TEST(VelquistArguments, RejectedBeforeAnything) {
    const TemplateRecord probe = Probe_Record();
    const TemplateRecord gallery[1] = {probe};
    struct Case {
        const char* name;
        bool null_probe, null_gallery, null_indices, null_count;
        int32_t count;
        uint32_t level;
    };
    // Each row breaks one argument and keeps the others valid, so a wrong status points to one
    // check. The gallery really holds one record: the row with 100001 relies on the count being
    // refused before any template is read.
    const Case cases[] = {
        {"NullProbe", true, false, false, false, 1, 0},
        {"NullGallery", false, true, false, false, 1, 0},
        {"NullIndices", false, false, true, false, 1, 0},
        {"NullCount", false, false, false, true, 1, 0},
        {"CountZero", false, false, false, false, 0, 0},
        {"CountNegative", false, false, false, false, -1, 0},
        {"CountAboveLargest", false, false, false, false, 100001, 0},
        {"LevelEight", false, false, false, false, 1, 8},
        {"LevelMinusOne", false, false, false, false, 1, uint32_t(-1)},
    };
    for (const Case& c : cases) {
        Outputs out;
        const int32_t status = Velquist(c.null_probe ? nullptr : &probe, c.null_gallery ? nullptr : gallery,
                                        c.count, c.level, c.null_indices ? nullptr : out.indices,
                                        c.null_count ? nullptr : &out.count);
        EXPECT_EQ(VELQUIST_BAD_ARGUMENT, status) << c.name;
        // In the NullCount row the search never receives out.count, so there only the indices can
        // show a stray write.
        EXPECT_TRUE(out.Untouched()) << c.name;
    }
}

TEST(VelquistArguments, LimitsAccepted) {
    const TemplateRecord probe = Probe_Record();
    Outputs out;
    // Takes the smallest gallery and the highest level, the counterparts of the rejected count 0
    // and level 8.
    EXPECT_EQ(VELQUIST_OK, Search_With_Copies(probe, 1, {0}, 7, out));
    EXPECT_EQ(std::vector<int32_t>{0}, out.Found());
}

// Fails the acquisition numbered fail_at (1: work area, 2: pre-scores,
// 3: candidate order) and keeps count of what is held.
struct CountingAllocator {
    int fail_at = 0;
    int acquired = 0;
    int held = 0;
    std::vector<size_t> sizes;
    static void* Acquire(size_t bytes, void* context) {
        auto* self = static_cast<CountingAllocator*>(context);
        // The request is counted before it is refused, so a failed acquisition is included in
        // acquired but not in held or sizes. With fail_at 2, acquired ends at 2 and one block is
        // held until the search releases it. The default 0 refuses nothing, since the count is at
        // least 1 here.
        if (++self->acquired == self->fail_at) return nullptr;
        ++self->held;
        self->sizes.push_back(bytes);
        return std::malloc(bytes);
    }
    static void Release(void* block, void* context) {
        --static_cast<CountingAllocator*>(context)->held;
        std::free(block);
    }
    // The returned allocator carries a pointer to this object, which must therefore stay in place
    // until the search has returned.
    BlockAllocator Seam() { return BlockAllocator{Acquire, Release, this}; }
};

TEST(SearchMemory, EachBlockFailureGivesNoMemoryAndReleasesTheRest) {
    const TemplateRecord probe = Probe_Record();
    const std::vector<TemplateRecord> gallery(3, probe);
    for (int fail_at = 1; fail_at <= 3; ++fail_at) {
        CountingAllocator allocator;
        allocator.fail_at = fail_at;
        Outputs out;
        const int32_t status = Search_Gallery(&probe, gallery.data(), 3, 0, out.indices, &out.count,
                                              allocator.Seam());
        EXPECT_EQ(STATUS_NO_MEMORY, status) << "block " << fail_at;
        EXPECT_EQ(fail_at, allocator.acquired) << "nothing acquired after the failure";
        EXPECT_EQ(0, allocator.held) << "block " << fail_at;
        EXPECT_TRUE(out.Untouched()) << "block " << fail_at;
    }
}

TEST(SearchMemory, ThreeBlocksOfTheStatedSizesAllReleased) {
    const TemplateRecord probe = Probe_Record();
    const std::vector<TemplateRecord> gallery(5, probe);
    CountingAllocator allocator;
    Outputs out;
    EXPECT_EQ(STATUS_OK, Search_Gallery(&probe, gallery.data(), 5, 0, out.indices, &out.count,
                                        allocator.Seam()));
    // Sizes appear in order of acquisition. For five templates the last two blocks take 20 bytes
    // each, four per template.
    EXPECT_EQ((std::vector<size_t>{256000, 20, 20}), allocator.sizes);
    EXPECT_EQ(0, allocator.held);
    EXPECT_EQ(5, out.count);
}

// Scores at the boundaries of the thresholds come from pairs of generated
// impressions; a score equal to a level's threshold is no match.
TEST(SearchThreshold, EqualIsNotReportedAboveIs) {
    auto tables = std::make_unique<MatcherTables>();
    synth::Rng rng{4242};
    synth::ImpressionNoise noise;   // harsh, so that scores spread over the thresholds
    noise.missed_percent = 60;
    noise.position_jitter = 5;
    noise.spurious = 10;
    int checked = 0;
    // Scores cannot be chosen directly, so pairs are generated until six checks have been made or
    // 4000 attempts are used up. One pair may serve several levels, so checked can end above six.
    for (int attempt = 0; attempt < 4000 && checked < 6; ++attempt) {
        const synth::Finger finger = synth::Make_Finger(rng, rng.Uniform(20, 50));
        const TemplateRecord a = synth::To_Record(synth::Make_Impression(finger, rng, noise));
        const TemplateRecord b = synth::To_Record(synth::Make_Impression(finger, rng, noise));
        const int32_t score = Match_Full(*tables, a, b);
        for (uint32_t level = 0; level < 8; ++level) {
            const int32_t t = Threshold_Table[level];
            // Only the two scores around the boundary matter: with a threshold of 150, a score of
            // 150 must give no result and 151 must give one.
            if (score != t && score != t + 1) continue;
            Outputs out;
            const TemplateRecord gallery[1] = {b};
            ASSERT_EQ(VELQUIST_OK, Velquist(&a, gallery, 1, level, out.indices, &out.count));
            EXPECT_EQ(score == t ? 0 : 1, out.count) << "score " << score << " level " << level;
            ++checked;
        }
    }
    EXPECT_GE(checked, 2) << "no generated pair scored at a threshold";
}

// The eight levels' thresholds as the search applies them: a pair of
// generated impressions is reported at a level exactly when its score is
// above that level's threshold, and every threshold has scores on both sides.
TEST(SearchThreshold, ReportedExactlyAboveEachLevelsThreshold) {
    // Written out here instead of read from Threshold_Table, so that a changed table entry makes
    // this test fail.
    const int32_t threshold[8] = {140, 150, 165, 180, 195, 210, 225, 240};
    auto tables = std::make_unique<MatcherTables>();
    synth::Rng rng{977};
    synth::ImpressionNoise noise;   // harsh, so that scores spread over the thresholds
    noise.missed_percent = 60;
    noise.position_jitter = 5;
    noise.spurious = 10;
    int below[8] = {}, above[8] = {};
    for (int pair = 0; pair < 300; ++pair) {
        const synth::Finger finger = synth::Make_Finger(rng, rng.Uniform(20, 50));
        const TemplateRecord a = synth::To_Record(synth::Make_Impression(finger, rng, noise));
        const TemplateRecord b = synth::To_Record(synth::Make_Impression(finger, rng, noise));
        const int32_t score = Match_Full(*tables, a, b);
        const TemplateRecord gallery[1] = {b};
        for (uint32_t level = 0; level < 8; ++level) {
            Outputs out;
            ASSERT_EQ(VELQUIST_OK, Velquist(&a, gallery, 1, level, out.indices, &out.count));
            const bool reported = score > threshold[level];
            EXPECT_EQ(reported ? 1 : 0, out.count) << "score " << score << " level " << level;
            // One pair counts at all eight levels: a score of 200 adds to above for levels 0 to 4
            // and to below for levels 5 to 7.
            ++(reported ? above : below)[level];
        }
    }
    for (int level = 0; level < 8; ++level) {
        EXPECT_GT(below[level], 0) << "no generated pair scored at or below level " << level << "'s threshold";
        EXPECT_GT(above[level], 0) << "no generated pair scored above level " << level << "'s threshold";
    }
}

TEST(LinearScan, ReportsAscendingPositions) {
    const TemplateRecord probe = Probe_Record();
    Outputs out;
    EXPECT_EQ(VELQUIST_OK, Search_With_Copies(probe, 50, {3, 17, 18, 49}, 7, out));
    EXPECT_EQ((std::vector<int32_t>{3, 17, 18, 49}), out.Found());
}

TEST(LinearScan, ResultLimitStopsAtTheTwoHundredth) {
    const TemplateRecord probe = Probe_Record();
    struct Case { const char* name; int32_t n; };
    // 200 matches ending on the last template, and more matches than room.
    for (const Case& c : {Case{"LastTemplateIsTheTwoHundredth", 200}, Case{"MoreThanTwoHundred", 260}}) {
        std::vector<int32_t> all;
        for (int32_t k = 0; k < c.n; ++k) all.push_back(k);
        Outputs out;
        EXPECT_EQ(VELQUIST_RESULT_LIMIT, Search_With_Copies(probe, c.n, all, 0, out)) << c.name;
        EXPECT_EQ(200, out.count) << c.name;
        // Every template matches, so result k is template k and the last one stored is 199.
        EXPECT_EQ(199, out.indices[199]) << c.name;
        EXPECT_EQ(UNTOUCHED, out.indices[200]) << c.name << ": no 201st index";
    }
}

// With the test above, this fixes the change of status: 199 matches give OK, and the 200th gives
// the limit status even when no template follows it.
TEST(LinearScan, OneBelowTheLimitIsOk) {
    const TemplateRecord probe = Probe_Record();
    std::vector<int32_t> all;
    for (int32_t k = 0; k < 199; ++k) all.push_back(k);
    Outputs out;
    EXPECT_EQ(VELQUIST_OK, Search_With_Copies(probe, 199, all, 0, out));
    EXPECT_EQ(199, out.count);
}

// Templates 0 and 2 are empty, so the first comparison meets a record that cannot be matched.
// Finding 1 and 3 shows that the probe is nevertheless ready for the later ones.
TEST(LinearScan, MalformedFirstGalleryRecordStillPreparesTheProbe) {
    const TemplateRecord probe = Probe_Record();
    Outputs out;
    EXPECT_EQ(VELQUIST_OK, Search_With_Copies(probe, 4, {1, 3}, 7, out));
    EXPECT_EQ((std::vector<int32_t>{1, 3}), out.Found());
}

TEST(LinearScan, MalformedProbeGivesOkWithNoMatch) {
    TemplateRecord probe = Probe_Record();
    // Copied before the probe is spoiled, so the gallery stays well formed and the empty result
    // comes from the probe alone.
    const std::vector<TemplateRecord> gallery(5, probe);
    probe.bytes[3] = 5;   // below the minimum count
    Outputs out;
    EXPECT_EQ(VELQUIST_OK, Velquist(&probe, gallery.data(), 5, 0, out.indices, &out.count));
    EXPECT_EQ(0, out.count);
    EXPECT_EQ(UNTOUCHED, out.indices[0]);
}

// The same kind of fault that a small gallery answers with OK has its own status here. The count
// is still written as 0, unlike after a bad argument, where it stays untouched.
TEST(IndexedScan, MalformedProbeGivesProbeUndecodable) {
    TemplateRecord probe = Probe_Record();
    probe.bytes[3] = 61;
    Outputs out;
    EXPECT_EQ(VELQUIST_PROBE_UNDECODABLE, Search_With_Copies(probe, 30000, {0, 1}, 0, out));
    EXPECT_EQ(0, out.count);
    EXPECT_EQ(UNTOUCHED, out.indices[0]);
}

// Records without descriptors all pre-score 0, so the candidates are the
// templates in index order and only the first 10,000 are compared.
TEST(ScanChoice, BoundaryBetweenLinearAndIndexed) {
    // Position 9999 is the 10,000th candidate and 10000 the first one left out. One template more
    // in the gallery therefore loses the matches at 10000 and 29998.
    const TemplateRecord probe = Probe_Record();
    const std::vector<int32_t> copies = {0, 9999, 10000, 29998};
    Outputs linear;
    EXPECT_EQ(VELQUIST_OK, Search_With_Copies(probe, 29999, copies, 7, linear));
    EXPECT_EQ(copies, linear.Found());
    Outputs indexed;
    EXPECT_EQ(VELQUIST_OK, Search_With_Copies(probe, 30000, copies, 7, indexed));
    EXPECT_EQ((std::vector<int32_t>{0, 9999}), indexed.Found());
}

// The probe rewritten with its own descriptor block; a copy of it keeping
// only its first m descriptors pre-scores 144 m (every one matches itself
// exactly, all at rotation 0).
TemplateRecord With_Descriptors(const TemplateRecord& record) {
    MinutiaSet set;
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns a record.
    EXPECT_EQ(0, Decode_Template(record, set));
    auto scratch = std::make_unique<RecordWriterScratch>();
    TemplateRecord out;
    EXPECT_EQ(RECORD_WRITTEN, Write_Record(set.minutiae, set.count, out, *scratch));
    return out;
}

TEST(IndexedScan, ReportsInCandidateOrderHighestPreScoreFirst) {
    const TemplateRecord probe = With_Descriptors(Probe_Record());
    // The copies below keep up to five descriptors, and their count byte must not exceed the
    // entries the probe really has.
    ASSERT_GE(probe.bytes[370], 5) << "the probe needs a few descriptors";
    std::vector<TemplateRecord> gallery(30000, Empty_Record());
    // Position: descriptors kept, so pre-scores 144, 432, 288, 576, 720.
    const std::pair<int32_t, int> copies[] = {{5, 1}, {100, 3}, {2000, 2}, {29999, 4}, {7, 5}};
    for (const auto& c : copies) {
        gallery[size_t(c.first)] = probe;
        // Only the descriptor count changes. The minutiae stay those of the probe, so all five
        // copies still score above the level 7 threshold and differ only in rank.
        gallery[size_t(c.first)].bytes[370] = uint8_t(c.second);
    }
    Outputs out;
    EXPECT_EQ(VELQUIST_OK, Velquist(&probe, gallery.data(), 30000, 7, out.indices, &out.count));
    // Pre-scores fall from 720 at position 7 through 576, 432 and 288 to 144 at position 5.
    // Position 29999 lies far beyond the first 10,000 templates and is reached only through its
    // rank.
    EXPECT_EQ((std::vector<int32_t>{7, 29999, 100, 2000, 5}), out.Found());
}

TEST(IndexedScan, ResultLimitStopsAtTheTwoHundredth) {
    const TemplateRecord probe = Probe_Record();
    std::vector<int32_t> copies;
    // Copies stand at 0, 20, up to 5980, all within the first 10,000 candidates, so the result
    // limit ends the search and not the candidate limit.
    for (int32_t k = 0; k < 300; ++k) copies.push_back(k * 20);
    Outputs out;
    EXPECT_EQ(VELQUIST_RESULT_LIMIT, Search_With_Copies(probe, 30000, copies, 0, out));
    EXPECT_EQ(200, out.count);
    EXPECT_EQ(199 * 20, out.indices[199]) << "equal pre-scores: candidates in index order";
    EXPECT_EQ(UNTOUCHED, out.indices[200]);
}

// 100000 is the largest count accepted. Pre-scores are equal again, so the copy at 99999 falls
// outside the 10,000 candidates and only 5 is reported.
TEST(ScanChoice, LargestGallery) {
    const TemplateRecord probe = Probe_Record();
    Outputs out;
    EXPECT_EQ(VELQUIST_OK, Search_With_Copies(probe, 100000, {5, 99999}, 7, out));
    EXPECT_EQ(std::vector<int32_t>{5}, out.Found());
}

}  // namespace
}  // namespace velquist
