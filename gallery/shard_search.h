// Probes against one shard: the one place where the program runs the
// library's search of a shard, so that a faster form of it changes these
// functions only. One probe is one search over the library's worker
// threads; many probes search the shard prepared (the gallery side of every
// comparison worked out once), several at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace gallery {

// What one search of one shard gave: the status and, for 0 and -4, the
// positions within the shard in the order the search reported them.
struct ShardSearch {
    int32_t status;
    int32_t count;                        // 0..200
    int32_t found[VELQUIST_MAX_RESULTS];
};

struct Gallery_Free {
    void operator()(VelquistGallery* g) const { Velquist_Gallery_Free(g); }
};

// A shard's records (1..100,000, back to back) and, once prepared, its
// prepared gallery (VELQUIST_GALLERY_RECORD_BYTES a record), freed with the
// shard.
struct Shard {
    const VelquistRecord* records;
    int32_t count;
    std::unique_ptr<VelquistGallery, Gallery_Free> prepared;   // null: not prepared
};

// The shard prepared over threads threads; a shard that the preparation
// refuses (too many records, no memory) stays unprepared, which gives the
// same results more slowly.
Shard Prepare_Shard(const VelquistRecord* records, int32_t count, int threads);
void Release_Shard(Shard& shard);   // frees the prepared gallery now

// Searches each of the probe_count probes (back to back) against the shard
// at the level, on up to threads threads; out[i] is probe i's. The result is
// that of one Velquist call per probe, whatever the number of threads. An
// unprepared shard is prepared for the call when there are several probes.
void Search_Shard(const Shard& shard, const VelquistRecord* probes, std::size_t probe_count, uint32_t level,
                  int threads, ShardSearch* out);

// The shards of count records, shard k from k * shard_size: prepared when
// there are at most MAX_PREPARED_RECORDS of them, so that many batches of
// probes reuse them; otherwise each search of a batch prepares its shard.
constexpr int64_t MAX_PREPARED_RECORDS = 1000000;   // 2.2 GB of prepared galleries
std::vector<Shard> Prepare_Shards(const VelquistRecord* records, int64_t count, int64_t shard_size, int threads);
void Release_Shards(std::vector<Shard>& shards);

}  // namespace gallery
}  // namespace velquist
