// De-duplication: every record searched as the probe against every shard of
// the records it belongs to, itself left out of its own result, and the
// pairs of records that one of the two searches reported.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "gallery/shard_search.h"
#include "velquist.h"

namespace velquist {
namespace gallery {

// One probe's searches of every shard.
struct DedupeOutcome {
    std::vector<int64_t> found;     // positions among all the records, shard after shard, in the
                                    // order each search reported them; the probe itself left out
    std::vector<int32_t> limited;   // shards whose search stopped at the 200th match
    int32_t failed_status;          // 0, or the status (-1, -2) of a search that failed
};

// Searches the records at positions begin..end-1 as probes against the
// shards (Prepare_Shards of the records) from first_shard on, on up to
// threads threads. A malformed probe finds nothing (the search of a shard of
// 30,000 or more says -5, which is no failure here). out gets one outcome
// per probe.
void Dedupe_Search(const VelquistRecord* records, const std::vector<Shard>& shards, std::size_t first_shard,
                   uint32_t level, int threads, int64_t begin, int64_t end, std::vector<DedupeOutcome>& out);

struct DuplicatePair {
    int64_t a, b;               // positions, a < b
    int32_t score_ab;           // the score of b with a as the probe, capped at 2047
    int32_t score_ba;           // the score of a with b as the probe, capped at 2047
};

// Each pair of (probe, found) positions once, as a < b, sorted by a then b;
// the scores are left 0.
std::vector<DuplicatePair> Pairs_From_Matches(const std::vector<std::pair<int64_t, int64_t>>& matches);

// The two scores of every pair from full comparisons, as the search computes
// them, with up to threads comparisons at once; false when the work area
// cannot be had.
bool Score_Pairs(const VelquistRecord* records, std::vector<DuplicatePair>& pairs, int threads);

// The connected groups the pairs make: members ascending, groups in the
// order of their first member.
std::vector<std::vector<int64_t>> Duplicate_Groups(const std::vector<DuplicatePair>& pairs);

}  // namespace gallery
}  // namespace velquist
