/*
 * Runs probes against shards by one of two routes: a batch search over a prepared gallery, or one
 * parallel search per probe over the raw records. Preparation affects speed only, so a preparation
 * or batch call that fails falls through to the raw route. A Shard points at the caller's records
 * without owning them, so they must outlive it, while its prepared gallery is freed with it.
 */
#include "gallery/shard_search.h"

#include <algorithm>
#include <climits>

namespace velquist {
namespace gallery {

Shard Prepare_Shard(const VelquistRecord* records, int32_t count, int threads) {
    VelquistGallery* prepared = nullptr;
    if (Velquist_Gallery_Prepare(records, count, threads, &prepared) != VELQUIST_ENROL_OK) prepared = nullptr;
    return Shard{records, count, std::unique_ptr<VelquistGallery, Gallery_Free>(prepared)};
}

void Release_Shard(Shard& shard) {
    shard.prepared.reset();
}

void Search_Shard(const Shard& shard, const VelquistRecord* probes, std::size_t probe_count, uint32_t level,
                  int threads, ShardSearch* out) {
    if (probe_count == 0) return;
    if (threads < 1) threads = 1;
    // With a status other than these two there are no positions to use, so count becomes 0 and a
    // loop over found reads nothing.
    const auto keep = [](ShardSearch& r) {
        if (r.status != VELQUIST_OK && r.status != VELQUIST_RESULT_LIMIT) r.count = 0;
    };
    Shard made{nullptr, 0, nullptr};   // the shard prepared for this call, when it was not
    const VelquistGallery* prepared = shard.prepared.get();
    if (!prepared && probe_count > 1) {
        made = Prepare_Shard(shard.records, shard.count, threads);
        prepared = made.prepared.get();
    }
    // The searches of a prepared shard share the library's threads, several
    // probes at once; the order they run in changes no result.
    if (prepared && probe_count <= std::size_t(INT32_MAX)) {
        std::vector<int32_t> status(probe_count), counts(probe_count);
        // Each probe has a row of VELQUIST_MAX_RESULTS positions, so probe 2 starts at 2 *
        // VELQUIST_MAX_RESULTS however few probes 0 and 1 found.
        std::vector<int32_t> found(probe_count * VELQUIST_MAX_RESULTS);
        if (Velquist_Gallery_Search_Many(prepared, probes, int32_t(probe_count), level, status.data(), counts.data(),
                                         found.data(), threads) == VELQUIST_ENROL_OK) {
            for (std::size_t i = 0; i < probe_count; ++i) {
                ShardSearch& r = out[i];
                r.status = status[i];
                r.count = counts[i];
                std::copy(found.begin() + long(i * VELQUIST_MAX_RESULTS),
                          found.begin() + long(i * VELQUIST_MAX_RESULTS) + r.count, r.found);
                keep(r);
            }
            return;
        }
    }
    // Unprepared (the preparation refused): one search after another, each
    // over every thread.
    for (std::size_t i = 0; i < probe_count; ++i) {
        ShardSearch& r = out[i];
        r.count = 0;
        r.status = Velquist_Search_Parallel(&probes[i], shard.records, shard.count, level, r.found, &r.count, threads);
        keep(r);
    }
}

std::vector<Shard> Prepare_Shards(const VelquistRecord* records, int64_t count, int64_t shard_size, int threads) {
    std::vector<Shard> shards;
    // 250 records with a shard_size of 100 give shards at 0, 100 and 200 that hold 100, 100 and
    // 50. shard_size must be above 0, or first does not advance.
    for (int64_t first = 0; first < count; first += shard_size) {
        const int32_t size = int32_t(std::min(shard_size, count - first));
        shards.push_back(count <= MAX_PREPARED_RECORDS ? Prepare_Shard(records + first, size, threads)
                                                       : Shard{records + first, size, nullptr});
    }
    return shards;
}

void Release_Shards(std::vector<Shard>& shards) {
    for (Shard& s : shards) Release_Shard(s);
}

}  // namespace gallery
}  // namespace velquist
