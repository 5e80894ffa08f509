#include "cli/batch_search.h"

#include <atomic>
#include <thread>
#include <vector>

namespace velquist {
namespace cli {

void Search_Shard(const TemplateRecord* probes, std::size_t probe_count, const TemplateRecord* shard,
                  int32_t shard_count, uint32_t level, int threads, ShardSearch* out) {
    // Each worker takes the next probe not yet taken; the calls share nothing
    // but the read-only shard, so the order they run in changes no result.
    std::atomic<std::size_t> next{0};
    const auto work = [&]() {
        for (std::size_t i; (i = next.fetch_add(1)) < probe_count;) {
            ShardSearch& r = out[i];
            r.count = 0;
            r.status = Velquist(&probes[i], shard, shard_count, level, r.found, &r.count);
            if (r.status != VELQUIST_OK && r.status != VELQUIST_RESULT_LIMIT) r.count = 0;
        }
    };
    const std::size_t workers = threads < 1 ? 1 : std::size_t(threads) < probe_count ? std::size_t(threads)
                                                                                       : probe_count;
    if (workers <= 1) {
        work();
        return;
    }
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
}

int Default_Threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n ? int(n) : 1;
}

}  // namespace cli
}  // namespace velquist
