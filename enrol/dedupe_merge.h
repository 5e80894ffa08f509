// The merge of a de-duplication's search reports (Velquist_Dedupe_Merge):
// the pairs either search reported, once each, in order, and the connected
// groups they make.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace velquist {

// Each unordered pair of (probe, found) keys once as (a, b), a < b, sorted
// by a then b; a key reported as its own match is left out.
std::vector<std::pair<int64_t, int64_t>> Merge_Reports(std::vector<std::pair<int64_t, int64_t>> reports);

// The connected groups of sorted, distinct pairs (Merge_Reports' form):
// members ascending, groups in the order of their first member.
std::vector<std::vector<int64_t>> Connected_Groups(const std::vector<std::pair<int64_t, int64_t>>& pairs);

}  // namespace velquist
