#include "gallery/shard_search.h"

#include <algorithm>
#include <atomic>
#include <thread>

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
    const auto keep = [](ShardSearch& r) {
        if (r.status != VELQUIST_OK && r.status != VELQUIST_RESULT_LIMIT) r.count = 0;
    };
    if (probe_count == 1 && !shard.prepared) {
        out[0].count = 0;
        out[0].status = Velquist_Search_Parallel(&probes[0], shard.records, shard.count, level, out[0].found,
                                                 &out[0].count, threads);
        keep(out[0]);
        return;
    }
    Shard made{nullptr, 0, nullptr};   // the shard prepared for this call, when it was not
    const VelquistGallery* prepared = shard.prepared.get();
    if (!prepared) {
        made = Prepare_Shard(shard.records, shard.count, threads);
        prepared = made.prepared.get();
    }
    const std::size_t workers = std::min(std::size_t(threads), probe_count);
    const int32_t each = int32_t(std::size_t(threads) / workers);   // threads of one search
    // Each worker takes the next probe not yet taken; the searches share
    // nothing but the read-only shard, so the order they run in changes no
    // result.
    std::atomic<std::size_t> next{0};
    const auto work = [&]() {
        for (std::size_t i; (i = next.fetch_add(1)) < probe_count;) {
            ShardSearch& r = out[i];
            r.count = 0;
            r.status = prepared
                           ? Velquist_Gallery_Search(prepared, &probes[i], level, r.found, &r.count, each)
                           : Velquist_Search_Parallel(&probes[i], shard.records, shard.count, level, r.found, &r.count,
                                                      each);
            keep(r);
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
}

std::vector<Shard> Prepare_Shards(const VelquistRecord* records, int64_t count, int64_t shard_size, int threads) {
    std::vector<Shard> shards;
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
