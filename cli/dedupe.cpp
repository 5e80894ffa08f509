/*
 * Finds the records of a gallery that match one another and gathers them into groups.
 * Dedupe_Search uses a range of the gallery's own records as probes against its shards,
 * Pairs_From_Matches reduces matches to distinct pairs, Score_Pairs scores each pair in both
 * directions, and Duplicate_Groups joins pairs that share a record. Records are known throughout
 * by their position in the whole gallery, counted from 0.
 */
#include "cli/dedupe.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "cli/batch_search.h"
#include "enrol/scoring.h"
#include "search/scan.h"

namespace velquist {
namespace cli {

void Dedupe_Search(const TemplateRecord* records, const std::vector<Shard>& shards, std::size_t first_shard,
                   uint32_t level, int threads, int64_t begin, int64_t end, std::vector<DedupeOutcome>& out) {
    const std::size_t probes = std::size_t(end - begin);
    out.assign(probes, DedupeOutcome{});
    std::vector<ShardSearch> results(probes);
    for (std::size_t shard = first_shard; shard < shards.size(); ++shard) {
        // The shards must point into the array that starts at records; the difference turns
        // positions within a shard into gallery positions.
        const int64_t first = shards[shard].records - records;
        Search_Shard(shards[shard], records + begin, probes, level, threads, results.data());
        for (std::size_t i = 0; i < probes; ++i) {
            const ShardSearch& r = results[i];
            DedupeOutcome& o = out[i];
            if (r.status == VELQUIST_RESULT_LIMIT) o.limited.push_back(int32_t(shard));
            if (r.status == VELQUIST_BAD_ARGUMENT || r.status == VELQUIST_NO_MEMORY) o.failed_status = r.status;
            for (int32_t j = 0; j < r.count; ++j) {
                const int64_t at = first + r.found[j];
                // Each probe is in the gallery itself: with begin 100, probe 5 is record 105, and
                // a match at 105 is dropped.
                if (at != begin + int64_t(i)) o.found.push_back(at);
            }
        }
    }
}

std::vector<DuplicatePair> Pairs_From_Matches(const std::vector<std::pair<int64_t, int64_t>>& matches) {
    std::vector<std::pair<int64_t, int64_t>> keys;
    keys.reserve(matches.size());
    // Putting the smaller position first makes (7,3) and (3,7) the same key, so the sort and
    // unique below leave one.
    for (const auto& m : matches)
        if (m.first != m.second) keys.emplace_back(std::min(m.first, m.second), std::max(m.first, m.second));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<DuplicatePair> pairs;
    pairs.reserve(keys.size());
    for (const auto& k : keys) pairs.push_back(DuplicatePair{k.first, k.second, 0, 0});
    return pairs;
}

bool Score_Pairs(const TemplateRecord* records, std::vector<DuplicatePair>& pairs, int threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    const auto work = [&]() {
        // The shared counter hands each index to exactly one worker, so no two threads write to
        // the same pair.
        for (std::size_t i; (i = next.fetch_add(1)) < pairs.size();) {
            DuplicatePair& p = pairs[i];
            int32_t ab = 0, ba = 0;
            if (!Compute_Match_Scores(records[p.a], &records[p.b], 1, &ab) ||
                !Compute_Match_Scores(records[p.b], &records[p.a], 1, &ba))
                ok = false;
            p.score_ab = Capped_Score(ab);
            p.score_ba = Capped_Score(ba);
        }
    };
    std::vector<std::thread> pool;
    // The calling thread works too, so one thread fewer is started; an empty list starts none.
    const std::size_t workers = std::min(std::size_t(threads < 1 ? 1 : threads), pairs.size());
    for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    return ok;
}

std::vector<std::vector<int64_t>> Duplicate_Groups(const std::vector<DuplicatePair>& pairs) {
    // Union by the smaller root, so that every root is its group's first member.
    std::map<int64_t, int64_t> parent;
    const auto root = [&](int64_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (const DuplicatePair& p : pairs) {
        parent.emplace(p.a, p.a);
        parent.emplace(p.b, p.b);
        const int64_t ra = root(p.a), rb = root(p.b);
        if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
    }
    std::map<int64_t, std::vector<int64_t>> groups;
    // Pairs (1,4), (4,9) and (2,3) give {1,4,9} and {2,3}: 1 and 9 are together through 4. The
    // map's order keeps members and groups ascending.
    for (const auto& member : parent) groups[root(member.first)].push_back(member.first);
    std::vector<std::vector<int64_t>> out;
    for (auto& g : groups) out.push_back(std::move(g.second));
    return out;
}

}  // namespace cli
}  // namespace velquist
