/*
 * Finds the records that match one another in a gallery split into shards. Dedupe_Search runs a
 * block of probes over the shards and gathers the hits as positions among all the records. Such
 * (probe, found) pairs go to Pairs_From_Matches, which leaves each pair once with zero scores, and
 * Score_Pairs then fills in the scores of both directions. Duplicate_Groups joins pairs into
 * connected groups and reads only their positions, so it needs no scores.
 */
#include "gallery/dedupe.h"

#include <algorithm>
#include <new>

#include "gallery/shard_search.h"
#include "gallery/public_calls.h"

namespace velquist {
namespace gallery {

void Dedupe_Search(const VelquistRecord* records, const std::vector<Shard>& shards, std::size_t first_shard,
                   uint32_t level, int threads, int64_t begin, int64_t end, std::vector<DedupeOutcome>& out) {
    const std::size_t probes = std::size_t(end - begin);
    out.assign(probes, DedupeOutcome{});
    std::vector<ShardSearch> results(probes);
    for (std::size_t shard = first_shard; shard < shards.size(); ++shard) {
        // The shards must point into the records array itself: a shard's start is the distance
        // between the two pointers.
        const int64_t first = shards[shard].records - records;
        Search_Shard(shards[shard], records + begin, probes, level, threads, results.data());
        for (std::size_t i = 0; i < probes; ++i) {
            const ShardSearch& r = results[i];
            DedupeOutcome& o = out[i];
            if (r.status == VELQUIST_RESULT_LIMIT) o.limited.push_back(int32_t(shard));
            // A later failed shard overwrites the status of an earlier one; the hits gathered from
            // other shards stay in found.
            if (r.status == VELQUIST_BAD_ARGUMENT || r.status == VELQUIST_NO_MEMORY) o.failed_status = r.status;
            for (int32_t j = 0; j < r.count; ++j) {
                // A search reports positions within its shard, so the shard's start is added:
                // first 60 and found 45 give 105. For begin 100 and i 5 that is the probe itself,
                // left out by position, so another record with the same content is still reported.
                const int64_t at = first + r.found[j];
                if (at != begin + int64_t(i)) o.found.push_back(at);
            }
        }
    }
}

namespace {

// The library's merge of the reports: the pairs, and the groups when asked.
// A merge refused (no memory) is a bad_alloc, as any allocation here.
void Merge(const std::vector<std::pair<int64_t, int64_t>>& matches, std::vector<VelquistDuplicate>& pairs,
           std::vector<std::vector<int64_t>>* groups) {
    std::vector<VelquistReport> reports;
    reports.reserve(matches.size());
    for (const auto& m : matches) reports.push_back(VelquistReport{m.first, m.second});
    // Room for one at least: the outputs are never null.
    const std::size_t room = std::max<std::size_t>(matches.size(), 1);
    pairs.resize(room);
    int64_t pair_count = 0, group_count = 0;
    // A pair names at most two records, hence 2 x room members, and there are no more groups than
    // pairs.
    std::vector<int64_t> members(groups ? 2 * room : 0), ends(groups ? room : 0);
    if (Velquist_Dedupe_Merge(reports.data(), int64_t(reports.size()), pairs.data(), &pair_count,
                              groups ? members.data() : nullptr, groups ? ends.data() : nullptr,
                              groups ? &group_count : nullptr) != VELQUIST_ENROL_OK)
        throw std::bad_alloc();
    pairs.resize(std::size_t(pair_count));
    if (!groups) return;
    groups->clear();
    // ends[g] is where group g stops in members, and from is where the group before it stopped:
    // ends of 2 and 5 give members 0..1 and 2..4. from must be set before g advances.
    for (int64_t g = 0, from = 0; g < group_count; from = ends[std::size_t(g)], ++g)
        groups->emplace_back(members.begin() + from, members.begin() + ends[std::size_t(g)]);
}

}  // namespace

std::vector<DuplicatePair> Pairs_From_Matches(const std::vector<std::pair<int64_t, int64_t>>& matches) {
    std::vector<VelquistDuplicate> merged;
    Merge(matches, merged, nullptr);
    std::vector<DuplicatePair> pairs;
    pairs.reserve(merged.size());
    for (const VelquistDuplicate& d : merged) pairs.push_back(DuplicatePair{d.a, d.b, 0, 0});
    return pairs;
}

bool Score_Pairs(const VelquistRecord* records, std::vector<DuplicatePair>& pairs, int threads) {
    if (pairs.empty()) return true;
    std::vector<VelquistDuplicate> given;
    given.reserve(pairs.size());
    int64_t record_count = 0;
    for (const DuplicatePair& p : pairs) {
        given.push_back(VelquistDuplicate{p.a, p.b});
        // The library is told of the records up to the highest position used: pairs (0, 7) and (3,
        // 5) give a count of 8.
        record_count = std::max(record_count, std::max(p.a, p.b) + 1);
    }
    std::vector<int32_t> ab(pairs.size()), ba(pairs.size());
    if (Velquist_Pair_Scores(records, record_count, given.data(), int64_t(given.size()), ab.data(), ba.data(),
                             threads < 1 ? 1 : threads) != VELQUIST_ENROL_OK)
        return false;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        pairs[i].score_ab = Capped_Score(ab[i]);
        pairs[i].score_ba = Capped_Score(ba[i]);
    }
    return true;
}

std::vector<std::vector<int64_t>> Duplicate_Groups(const std::vector<DuplicatePair>& pairs) {
    std::vector<std::pair<int64_t, int64_t>> matches;
    matches.reserve(pairs.size());
    for (const DuplicatePair& p : pairs) matches.emplace_back(p.a, p.b);
    std::vector<VelquistDuplicate> merged;
    std::vector<std::vector<int64_t>> groups;
    Merge(matches, merged, &groups);
    return groups;
}

}  // namespace gallery
}  // namespace velquist
