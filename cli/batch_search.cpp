#include "cli/batch_search.h"

#include <atomic>
#include <thread>
#include <vector>

#include "velquist_enrol.h"

namespace velquist {
namespace cli {

void Search_Shard(const TemplateRecord* probes, std::size_t probe_count, const TemplateRecord* shard,
                  int32_t shard_count, uint32_t level, int threads, ShardSearch* out) {
    if (probe_count == 0) return;
    if (threads < 1) threads = 1;
    const auto keep = [](ShardSearch& r) {
        if (r.status != VELQUIST_OK && r.status != VELQUIST_RESULT_LIMIT) r.count = 0;
    };
    // One probe: one search spread over the threads.
    if (probe_count == 1) {
        out[0].count = 0;
        out[0].status = Velquist_Search_Parallel(&probes[0], shard, shard_count, level, out[0].found, &out[0].count,
                                                 threads);
        keep(out[0]);
        return;
    }
    // Many: the shard prepared once (its gallery side of every comparison
    // worked out), then one search per probe, several at once. A shard the
    // preparation refuses (too many records, no memory) is searched as it is,
    // which gives the same results.
    VelquistGallery* prepared = nullptr;
    if (Velquist_Gallery_Prepare(shard, shard_count, threads, &prepared) != VELQUIST_ENROL_OK) prepared = nullptr;
    const std::size_t workers = std::size_t(threads) < probe_count ? std::size_t(threads) : probe_count;
    const int32_t each = int32_t(std::size_t(threads) / workers);   // threads of one search
    // Each worker takes the next probe not yet taken; the searches share
    // nothing but the read-only shard, so the order they run in changes no
    // result.
    std::atomic<std::size_t> next{0};
    const auto work = [&]() {
        for (std::size_t i; (i = next.fetch_add(1)) < probe_count;) {
            ShardSearch& r = out[i];
            r.count = 0;
            r.status = prepared ? Velquist_Gallery_Search(prepared, &probes[i], level, r.found, &r.count, each)
                                : Velquist_Search_Parallel(&probes[i], shard, shard_count, level, r.found, &r.count,
                                                           each);
            keep(r);
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    Velquist_Gallery_Free(prepared);
}

int Default_Threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n ? int(n) : 1;
}

}  // namespace cli
}  // namespace velquist
