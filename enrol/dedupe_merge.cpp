#include "enrol/dedupe_merge.h"

#include <algorithm>

namespace velquist {

std::vector<std::pair<int64_t, int64_t>> Merge_Reports(std::vector<std::pair<int64_t, int64_t>> reports) {
    std::size_t kept = 0;
    for (const auto& r : reports)
        if (r.first != r.second) reports[kept++] = {std::min(r.first, r.second), std::max(r.first, r.second)};
    reports.resize(kept);
    std::sort(reports.begin(), reports.end());
    reports.erase(std::unique(reports.begin(), reports.end()), reports.end());
    return reports;
}

std::vector<std::vector<int64_t>> Connected_Groups(const std::vector<std::pair<int64_t, int64_t>>& pairs) {
    // The members ascending, each found by binary search; union by the
    // smaller index, so that every root is its group's first member.
    std::vector<int64_t> keys;
    keys.reserve(pairs.size() * 2);
    for (const auto& p : pairs) {
        keys.push_back(p.first);
        keys.push_back(p.second);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const auto index = [&](int64_t key) { return std::size_t(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin()); };
    std::vector<std::size_t> parent(keys.size());
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    const auto root = [&](std::size_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (const auto& p : pairs) {
        const std::size_t ra = root(index(p.first)), rb = root(index(p.second));
        if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
    }
    // A root comes before its members in key order: groups in the order of their first member.
    std::vector<std::vector<int64_t>> groups;
    std::vector<std::size_t> group_of(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::size_t r = root(i);
        if (r == i) {
            group_of[i] = groups.size();
            groups.emplace_back();
        }
        groups[group_of[r]].push_back(keys[i]);
    }
    return groups;
}

}  // namespace velquist
