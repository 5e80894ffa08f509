// Probes against one shard: the one place where the program runs the
// library's search of a shard, so that a faster form of it changes this
// function only. One probe is one search over the library's worker threads;
// many probes search the shard prepared once, several at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "template/template_record.h"
#include "velquist.h"

namespace velquist {
namespace cli {

// What one search of one shard gave: the status and, for 0 and -4, the
// positions within the shard in the order the search reported them.
struct ShardSearch {
    int32_t status;
    int32_t count;                        // 0..200
    int32_t found[VELQUIST_MAX_RESULTS];
};

// Searches each of the probe_count probes (back to back) against the shard
// (shard_count records, 1..100,000, back to back) at the level, with up to
// threads threads; out[i] is probe i's. The result is that of one Velquist
// call per probe, whatever the number of threads.
void Search_Shard(const TemplateRecord* probes, std::size_t probe_count, const TemplateRecord* shard,
                  int32_t shard_count, uint32_t level, int threads, ShardSearch* out);

// The number of threads to use when none is asked for: the machine's.
int Default_Threads();

}  // namespace cli
}  // namespace velquist
