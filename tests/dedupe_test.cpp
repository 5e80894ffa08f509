// De-duplication gives what one search per record gives: every record
// searched on its own against each shard, itself left out, both scans, with
// the 200-match limit reached; the pairs and groups made from the matches.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "gallery/dedupe.h"
#include "enrol/record_writer.h"
#include "tools/synthetic.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace {

using gallery::DedupeOutcome;
using gallery::DuplicatePair;

// Impressions with their descriptor blocks: `crowd` of one finger (enough for
// a probe of it to reach 200 matches at level 0) and `impressions` each of
// `fingers` more, shuffled.
std::vector<TemplateRecord> Impressions(uint64_t seed, int crowd, int fingers, int impressions) {
    synth::Rng rng{seed};
    std::unique_ptr<RecordWriterScratch> scratch(new RecordWriterScratch);
    const synth::ImpressionNoise noise;
    std::vector<TemplateRecord> out;
    // Captures the generator by reference, so every call advances it: the order of the calls below
    // is part of what a seed produces.
    const auto add = [&](const synth::Finger& f, int count) {
        for (int i = 0; i < count; ++i) {
            const std::vector<Minutia> m = synth::Make_Impression(f, rng, noise);
            TemplateRecord r;
            Write_Record(m.data(), int32_t(m.size()), r, *scratch);
            out.push_back(r);
        }
    };
    add(synth::Make_Finger(rng, 45), crowd);
    for (int f = 0; f < fingers; ++f) add(synth::Make_Finger(rng, rng.Uniform(25, 55)), impressions);
    // A Fisher-Yates shuffle from the end: each step swaps element k - 1 with one of the first k.
    // It draws from the same generator, so a seed fixes the order as well as the records.
    for (std::size_t k = out.size(); k > 1; --k) std::swap(out[k - 1], out[std::size_t(rng.Next() % k)]);
    return out;
}

// Both searches fill this same shape with probes ascending, so the test can compare the vectors
// directly, order included.
struct Reference {
    std::vector<std::pair<int64_t, int64_t>> matches;              // (probe, found), found != probe
    std::vector<std::pair<int64_t, std::vector<int32_t>>> limited;   // probe, shards at the 200th match
};

// One plain Velquist call per record and shard, on a few threads.
Reference Search_Each(const std::vector<TemplateRecord>& records, int64_t shard_size, uint32_t level) {
    const int64_t n = int64_t(records.size());
    // One slot per probe lets the threads store results without a lock, since no two threads
    // handle the same probe.
    std::vector<std::vector<int64_t>> found(records.size());
    std::vector<std::vector<int32_t>> limited(records.size());
    // Thread t of 4 takes probes t, t + 4, t + 8 and so on. The result buffer is local to the
    // call, so each thread has its own.
    const auto work = [&](int64_t first_probe, int64_t step) {
        int32_t out[VELQUIST_MAX_RESULTS];
        for (int64_t p = first_probe; p < n; p += step)
            for (int64_t first = 0, shard = 0; first < n; first += shard_size, ++shard) {
                int32_t count = 0;
                // The last shard may be short: 330 records in shards of 100 give sizes 100, 100,
                // 100 and 30.
                const int32_t size = int32_t(std::min(shard_size, n - first));
                const int32_t status = Velquist(&records[size_t(p)], &records[size_t(first)], size, level, out, &count);
                // A failed ASSERT returns from this lambda only, which ends this thread's work but
                // not the test.
                ASSERT_TRUE(status == VELQUIST_OK || status == VELQUIST_RESULT_LIMIT ||
                            status == VELQUIST_PROBE_UNDECODABLE);
                if (status == VELQUIST_RESULT_LIMIT) limited[size_t(p)].push_back(int32_t(shard));
                if (status == VELQUIST_PROBE_UNDECODABLE) continue;
                // out holds positions within the shard; adding first gives the record's number in
                // the whole gallery. In the shard starting at 200, position 5 is record 205, which
                // is dropped when the probe is record 205 itself.
                for (int32_t i = 0; i < count; ++i)
                    if (first + out[i] != p) found[size_t(p)].push_back(first + out[i]);
            }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back(work, t, 4);
    for (std::thread& t : pool) t.join();
    Reference r;
    // Collected after the join and in probe order, so the outcome does not depend on how the
    // threads were scheduled.
    for (int64_t p = 0; p < n; ++p) {
        for (int64_t f : found[size_t(p)]) r.matches.emplace_back(p, f);
        if (!limited[size_t(p)].empty()) r.limited.emplace_back(p, limited[size_t(p)]);
    }
    return r;
}

// Dedupe_Search over all the records, in uneven ranges of probes.
Reference Dedupe_All(const std::vector<TemplateRecord>& records, int64_t shard_size, uint32_t level, int threads) {
    Reference r;
    const int64_t n = int64_t(records.size());
    std::vector<DedupeOutcome> outcomes;
    // The shards are prepared once, serve every range of probes below, and are released only after
    // the last one.
    std::vector<gallery::Shard> shards = gallery::Prepare_Shards(records.data(), n, shard_size, threads);
    // The steps are 1, 10, 37, 118 and so on, giving the ranges 0..0, 1..10, 11..47 and 48..165.
    // They ignore shard borders, and the last range is cut at n.
    for (int64_t begin = 0, step = 1; begin < n; begin += step, step = step * 3 + 7) {
        const int64_t end = std::min(n, begin + step);
        gallery::Dedupe_Search(records.data(), shards, 0, level, threads, begin, end, outcomes);
        EXPECT_EQ(outcomes.size(), size_t(end - begin));
        // outcomes is reused for each range and indexed from its start, so begin is added to get
        // the probe's number.
        for (size_t i = 0; i < outcomes.size(); ++i) {
            EXPECT_EQ(outcomes[i].failed_status, 0);
            for (int64_t f : outcomes[i].found) r.matches.emplace_back(begin + int64_t(i), f);
            if (!outcomes[i].limited.empty()) r.limited.emplace_back(begin + int64_t(i), outcomes[i].limited);
        }
    }
    gallery::Release_Shards(shards);
    return r;
}

struct DedupeCase {
    const char* name;
    int crowd, fingers, impressions;
    int64_t fillers;      // all-zero (malformed) records appended: a gallery of 30,000 or more
    // A size of 100000 exceeds every gallery in the table and so puts all records in one shard.
    int64_t shard_size;
    uint32_t level;
    int threads;
};

// The first two cases hold 210 + 40 * 3 = 330 records, in one shard or in four. In the four no
// probe can reach 200 matches in a shard, as each holds at most 100 records.
const DedupeCase CASES[] = {
    {"OneLinearShard", 210, 40, 3, 0, 100000, 0, 3},
    {"FourShards", 210, 40, 3, 0, 100, 0, 5},
    {"OneThread", 0, 30, 4, 0, 100000, 3, 1},
    // The indexed scan: 30,000 records, most of them malformed (they score 0
    // and pre-score 0), so that the reference stays quick.
    {"IndexedScan", 210, 30, 3, 30000 - 300, 100000, 0, 4},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DedupeCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const DedupeCase& c, std::ostream* os) { *os << c.name; }

class DedupeSearch : public testing::TestWithParam<DedupeCase> {};

TEST_P(DedupeSearch, EqualsOneSearchPerRecord) {
    const DedupeCase& c = GetParam();
    // The thread count goes into the seed, and the cases have different counts, so each case gets
    // its own records.
    std::vector<TemplateRecord> records = Impressions(77 + uint64_t(c.threads), c.crowd, c.fingers, c.impressions);
    // The fillers go in after the shuffle, so the impressions keep the low numbers. In IndexedScan
    // 300 impressions and 29,700 fillers make exactly 30,000 records.
    records.resize(records.size() + size_t(c.fillers), TemplateRecord{});
    const Reference want = Search_Each(records, c.shard_size, c.level);
    const Reference got = Dedupe_All(records, c.shard_size, c.level, c.threads);
    EXPECT_EQ(got.matches, want.matches);
    EXPECT_EQ(got.limited, want.limited);
    EXPECT_EQ(gallery::Pairs_From_Matches(got.matches).size(), gallery::Pairs_From_Matches(want.matches).size());
    // Guards against two searches that agree because both found nothing: on average each
    // impression must find more than one other record.
    EXPECT_GT(want.matches.size(), records.size() - size_t(c.fillers)) << "the impressions should find each other";
    // Only a crowd and a shard of more than 200 records each are expected to reach the limit, so
    // FourShards and OneThread skip this check.
    if (c.crowd > 200 && c.shard_size > 200) EXPECT_FALSE(want.limited.empty()) << "some probe should reach the 200th match";
}

// The generator names each instance after its case; GoogleTest needs these names to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Galleries, DedupeSearch, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<DedupeCase>& i) { return std::string(i.param.name); });

// The smaller number goes first, so {3, 1} and {1, 3} become one pair and {5, 2} becomes {2, 5}.
// The self-match {4, 4} disappears, and the pairs are sorted by first and then second number.
TEST(DuplicatePairs, EachPairOnceInOrder) {
    const std::vector<std::pair<int64_t, int64_t>> matches = {{3, 1}, {1, 3}, {5, 2}, {5, 6}, {4, 4}, {0, 9}};
    const std::vector<DuplicatePair> pairs = gallery::Pairs_From_Matches(matches);
    std::vector<std::pair<int64_t, int64_t>> keys;
    for (const DuplicatePair& p : pairs) keys.emplace_back(p.a, p.b);
    const std::vector<std::pair<int64_t, int64_t>> want = {{0, 9}, {1, 3}, {2, 5}, {5, 6}};
    EXPECT_EQ(keys, want);
}

// Records 0 and 2 share no pair but are linked through 9, 6 and 5. Members ascend within a group,
// and groups are ordered by their smallest member.
TEST(DuplicateGroups, ConnectedByAnyPair) {
    const std::vector<DuplicatePair> pairs = {{0, 9, 0, 0}, {1, 3, 0, 0}, {2, 5, 0, 0}, {3, 7, 0, 0}, {5, 6, 0, 0},
                                              {6, 9, 0, 0}};
    const std::vector<std::vector<int64_t>> want = {{0, 2, 5, 6, 9}, {1, 3, 7}};
    EXPECT_EQ(gallery::Duplicate_Groups(pairs), want);
    EXPECT_TRUE(gallery::Duplicate_Groups({}).empty());
}

// The library's merge on its own: a table of reports and what they make, ids
// of any sign and size; groups joined by a late pair keep their first member.
TEST(DedupeMerge, PairsAndGroupsOfTheReports) {
    struct Case {
        const char* name;
        std::vector<VelquistReport> reports;
        std::vector<std::pair<int64_t, int64_t>> pairs;
        std::vector<std::vector<int64_t>> groups;
    };
    // Needs more than 32 bits: cut to its low 32 bits it would become 0, which is another id in
    // the AnyKeys case.
    const int64_t big = int64_t(1) << 40;
    // In ChainsJoinedLate, {8, 9} and {1, 2} start as separate groups until {9, 2} joins them. The
    // result is listed under 1, ahead of {5, 6}.
    const std::vector<Case> cases = {
        {"None", {}, {}, {}},
        {"OnlySelf", {{4, 4}, {7, 7}}, {}, {}},
        {"BothWaysOnce", {{3, 1}, {1, 3}, {1, 3}}, {{1, 3}}, {{1, 3}}},
        {"ChainsJoinedLate", {{8, 9}, {1, 2}, {9, 2}, {5, 6}}, {{1, 2}, {2, 9}, {5, 6}, {8, 9}}, {{1, 2, 8, 9}, {5, 6}}},
        {"AnyKeys", {{big, -3}, {-3, 0}, {big + 1, big}}, {{-3, 0}, {-3, big}, {big, big + 1}}, {{-3, 0, big, big + 1}}},
    };
    for (const Case& c : cases) {
        // n reports make at most n pairs, hence at most 2n members and n groups. At least one
        // element is kept so that the output pointers are not null when there are no reports.
        const std::size_t room = std::max<std::size_t>(c.reports.size(), 1);
        std::vector<VelquistDuplicate> pairs(room, VelquistDuplicate{-1, -1});
        std::vector<int64_t> members(2 * room, -1), ends(room, -1);
        int64_t pair_count = -1, group_count = -1;
        ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_Dedupe_Merge(c.reports.data(), int64_t(c.reports.size()), pairs.data(),
                                                           &pair_count, members.data(), ends.data(), &group_count))
            << c.name;
        std::vector<std::pair<int64_t, int64_t>> got_pairs;
        for (int64_t i = 0; i < pair_count; ++i) got_pairs.emplace_back(pairs[size_t(i)].a, pairs[size_t(i)].b);
        std::vector<std::vector<int64_t>> got_groups;
        // ends[g] is one past the last member of group g, and each group starts where the one
        // before it ended. With ends 4 and 6, the groups are members 0..3 and 4..5.
        for (int64_t g = 0, from = 0; g < group_count; from = ends[size_t(g)], ++g)
            got_groups.emplace_back(members.begin() + from, members.begin() + ends[size_t(g)]);
        EXPECT_EQ(got_pairs, c.pairs) << c.name;
        EXPECT_EQ(got_groups, c.groups) << c.name;
        // The pairs alone, without the group outputs.
        int64_t alone = -1;
        // Leaving out all three group outputs is allowed and must not change the number of pairs.
        EXPECT_EQ(VELQUIST_ENROL_OK, Velquist_Dedupe_Merge(c.reports.data(), int64_t(c.reports.size()), pairs.data(),
                                                           &alone, nullptr, nullptr, nullptr));
        EXPECT_EQ(alone, pair_count) << c.name;
    }
    VelquistDuplicate pair;
    int64_t count = 0, member = 0, end = 0, groups = 0;   // none is written: every call is refused
    const VelquistReport report{1, 2};
    // These four calls are refused in turn for a negative count, null reports, null pairs and a
    // null pair count.
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Dedupe_Merge(&report, -1, &pair, &count, nullptr, nullptr, nullptr));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Dedupe_Merge(nullptr, 1, &pair, &count, nullptr, nullptr, nullptr));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Dedupe_Merge(&report, 1, nullptr, &count, nullptr, nullptr, nullptr));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Dedupe_Merge(&report, 1, &pair, nullptr, nullptr, nullptr, nullptr));
    // The group outputs go together: members and ends without a group count are refused, and so is
    // a group count alone.
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Dedupe_Merge(&report, 1, &pair, &count, &member, &end, nullptr));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Dedupe_Merge(&report, 1, &pair, &count, nullptr, nullptr, &groups));
}

}  // namespace
}  // namespace velquist
