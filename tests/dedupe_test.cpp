// De-duplication gives what one search per record gives: every record
// searched on its own against each shard, itself left out, both scans, with
// the 200-match limit reached; the pairs and groups made from the matches.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "cli/dedupe.h"
#include "enrol/record_writer.h"
#include "tools/synthetic.h"
#include "velquist.h"

namespace velquist {
namespace {

using cli::DedupeOutcome;
using cli::DuplicatePair;

// Impressions with their descriptor blocks: `crowd` of one finger (enough for
// a probe of it to reach 200 matches at level 0) and `impressions` each of
// `fingers` more, shuffled.
std::vector<TemplateRecord> Impressions(uint64_t seed, int crowd, int fingers, int impressions) {
    synth::Rng rng{seed};
    std::unique_ptr<RecordWriterScratch> scratch(new RecordWriterScratch);
    const synth::ImpressionNoise noise;
    std::vector<TemplateRecord> out;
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
    for (std::size_t k = out.size(); k > 1; --k) std::swap(out[k - 1], out[std::size_t(rng.Next() % k)]);
    return out;
}

struct Reference {
    std::vector<std::pair<int64_t, int64_t>> matches;              // (probe, found), found != probe
    std::vector<std::pair<int64_t, std::vector<int32_t>>> limited;   // probe, shards at the 200th match
};

// One plain Velquist call per record and shard, on a few threads.
Reference Search_Each(const std::vector<TemplateRecord>& records, int64_t shard_size, uint32_t level) {
    const int64_t n = int64_t(records.size());
    std::vector<std::vector<int64_t>> found(records.size());
    std::vector<std::vector<int32_t>> limited(records.size());
    const auto work = [&](int64_t first_probe, int64_t step) {
        int32_t out[VELQUIST_MAX_RESULTS];
        for (int64_t p = first_probe; p < n; p += step)
            for (int64_t first = 0, shard = 0; first < n; first += shard_size, ++shard) {
                int32_t count = 0;
                const int32_t size = int32_t(std::min(shard_size, n - first));
                const int32_t status = Velquist(&records[size_t(p)], &records[size_t(first)], size, level, out, &count);
                ASSERT_TRUE(status == VELQUIST_OK || status == VELQUIST_RESULT_LIMIT ||
                            status == VELQUIST_PROBE_UNDECODABLE);
                if (status == VELQUIST_RESULT_LIMIT) limited[size_t(p)].push_back(int32_t(shard));
                if (status == VELQUIST_PROBE_UNDECODABLE) continue;
                for (int32_t i = 0; i < count; ++i)
                    if (first + out[i] != p) found[size_t(p)].push_back(first + out[i]);
            }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back(work, t, 4);
    for (std::thread& t : pool) t.join();
    Reference r;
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
    std::vector<cli::Shard> shards = cli::Prepare_Shards(records.data(), n, shard_size, threads);
    for (int64_t begin = 0, step = 1; begin < n; begin += step, step = step * 3 + 7) {
        const int64_t end = std::min(n, begin + step);
        cli::Dedupe_Search(records.data(), shards, 0, level, threads, begin, end, outcomes);
        EXPECT_EQ(outcomes.size(), size_t(end - begin));
        for (size_t i = 0; i < outcomes.size(); ++i) {
            EXPECT_EQ(outcomes[i].failed_status, 0);
            for (int64_t f : outcomes[i].found) r.matches.emplace_back(begin + int64_t(i), f);
            if (!outcomes[i].limited.empty()) r.limited.emplace_back(begin + int64_t(i), outcomes[i].limited);
        }
    }
    cli::Release_Shards(shards);
    return r;
}

struct DedupeCase {
    const char* name;
    int crowd, fingers, impressions;
    int64_t fillers;      // all-zero (malformed) records appended: a gallery of 30,000 or more
    int64_t shard_size;
    uint32_t level;
    int threads;
};

const DedupeCase CASES[] = {
    {"OneLinearShard", 210, 40, 3, 0, 100000, 0, 3},
    {"FourShards", 210, 40, 3, 0, 100, 0, 5},
    {"OneThread", 0, 30, 4, 0, 100000, 3, 1},
    // The indexed scan: 30,000 records, most of them malformed (they score 0
    // and pre-score 0), so that the reference stays quick.
    {"IndexedScan", 210, 30, 3, 30000 - 300, 100000, 0, 4},
};

void PrintTo(const DedupeCase& c, std::ostream* os) { *os << c.name; }

class DedupeSearch : public testing::TestWithParam<DedupeCase> {};

TEST_P(DedupeSearch, EqualsOneSearchPerRecord) {
    const DedupeCase& c = GetParam();
    std::vector<TemplateRecord> records = Impressions(77 + uint64_t(c.threads), c.crowd, c.fingers, c.impressions);
    records.resize(records.size() + size_t(c.fillers), TemplateRecord{});
    const Reference want = Search_Each(records, c.shard_size, c.level);
    const Reference got = Dedupe_All(records, c.shard_size, c.level, c.threads);
    EXPECT_EQ(got.matches, want.matches);
    EXPECT_EQ(got.limited, want.limited);
    EXPECT_EQ(cli::Pairs_From_Matches(got.matches).size(), cli::Pairs_From_Matches(want.matches).size());
    EXPECT_GT(want.matches.size(), records.size() - size_t(c.fillers)) << "the impressions should find each other";
    if (c.crowd > 200 && c.shard_size > 200) EXPECT_FALSE(want.limited.empty()) << "some probe should reach the 200th match";
}

INSTANTIATE_TEST_SUITE_P(Galleries, DedupeSearch, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<DedupeCase>& i) { return std::string(i.param.name); });

TEST(DuplicatePairs, EachPairOnceInOrder) {
    const std::vector<std::pair<int64_t, int64_t>> matches = {{3, 1}, {1, 3}, {5, 2}, {5, 6}, {4, 4}, {0, 9}};
    const std::vector<DuplicatePair> pairs = cli::Pairs_From_Matches(matches);
    std::vector<std::pair<int64_t, int64_t>> keys;
    for (const DuplicatePair& p : pairs) keys.emplace_back(p.a, p.b);
    const std::vector<std::pair<int64_t, int64_t>> want = {{0, 9}, {1, 3}, {2, 5}, {5, 6}};
    EXPECT_EQ(keys, want);
}

TEST(DuplicateGroups, ConnectedByAnyPair) {
    const std::vector<DuplicatePair> pairs = {{0, 9, 0, 0}, {1, 3, 0, 0}, {2, 5, 0, 0}, {3, 7, 0, 0}, {5, 6, 0, 0},
                                              {6, 9, 0, 0}};
    const std::vector<std::vector<int64_t>> want = {{0, 2, 5, 6, 9}, {1, 3, 7}};
    EXPECT_EQ(cli::Duplicate_Groups(pairs), want);
    EXPECT_TRUE(cli::Duplicate_Groups({}).empty());
}

}  // namespace
}  // namespace velquist
