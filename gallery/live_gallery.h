// The records of a store held in memory, in id order, each with its
// prepared form (gallery side and descriptor block): the shards that
// `velquist search --store` searches, kept prepared between searches. Searches share it. A record added goes in
// past the records a search can see and is then shown to the searches that
// begin after, so that an add never waits for the searches running; a
// change that moves records (a removal, a reload, more room) waits for them
// and holds new ones back until it is done. Only one change is ever made at
// a time: the caller of Replace_Records, Append_Record and Erase_Record
// holds its own lock for that (ServedStore's), so these read the arrays
// without this one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "gallery/store.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace gallery {

// Many readers or one writer; a writer that waits holds new readers back, so
// that a stream of searches cannot starve a change.
class WriterFirstLock {
public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int32_t readers_ = 0;
    int32_t writers_waiting_ = 0;
    bool writing_ = false;
};

// A record's prepared form (Velquist_Prepare_Records), as bytes that move
// with the record.
struct alignas(VELQUIST_PREPARED_SIDE_ALIGN) PreparedSide {
    uint8_t bytes[VELQUIST_PREPARED_SIDE_BYTES];
};
struct alignas(VELQUIST_PREPARED_BLOCK_ALIGN) PreparedBlock {
    uint8_t bytes[VELQUIST_PREPARED_BLOCK_BYTES];
};

struct LiveGallery {
    mutable WriterFirstLock lock;           // shared by the searches, taken by changes that move records
    int64_t shard_size = 0;                 // 1..100,000, the store's
    std::atomic<int64_t> generation{-1};    // the store's generation these records are of; -1 none yet
    // The records shown, and the generation with them, change together under this.
    mutable std::mutex shown_lock;
    int64_t shown = 0;
    int64_t capacity = 0;
    std::unique_ptr<VelquistRecord[]> records;    // in id order, capacity of them
    std::unique_ptr<PreparedSide[]> sides;        // sides[i] prepared from records[i]
    std::unique_ptr<PreparedBlock[]> blocks;      // blocks[i] prepared from records[i]
    std::unique_ptr<int64_t[]> ids;               // ascending
    std::unique_ptr<std::string[]> names;
    int64_t malformed = 0;                        // shown records that do not decode, under shown_lock
};

// Makes the gallery hold exactly `stored` (in id order, as Load_Store_Records
// gives it) at the generation: the sides of ids it holds already are kept (a
// record never changes under its id), the others prepared over threads
// threads (0 every core). False, the gallery unchanged, when memory runs out.
bool Replace_Records(LiveGallery& gallery, std::vector<gallery::StoredRecord>& stored, int64_t generation,
                     int32_t threads);

// A record added to the store with an id above every id held.
bool Append_Record(LiveGallery& gallery, int64_t id, const std::string& name, const VelquistRecord& record,
                   int64_t generation);
// A record removed from the store; an id not held changes only the generation.
void Erase_Record(LiveGallery& gallery, int64_t id, int64_t generation);

struct FoundMatch {
    int64_t id;
    std::string name;
    int32_t score;   // capped at 2047, as the search caps it
    int32_t shard;
};
struct ShardOutcome {
    int64_t first_id, last_id;
    int32_t records;
    int32_t status;   // the library's search status of this shard
};
struct SearchOutcome {
    int64_t generation;
    int64_t records;
    int64_t shard_size;
    std::vector<ShardOutcome> shards;
    std::vector<FoundMatch> matches;   // shard after shard, each in the order its search reported them
    bool no_memory;                    // a score could not be computed: the outcome is incomplete
};

// The search of the probe on every shard in turn, as `velquist search
// --store` runs it: each shard one search of the library over its prepared
// sides (the same status and matches in the same order as one Velquist call
// on the shard's records), each match scored by a full comparison.
SearchOutcome Search_Live(const LiveGallery& gallery, const VelquistRecord& probe, uint32_t level, int32_t threads);

struct ListedRecord {
    int64_t id;
    std::string name;
    std::string malformed;   // why it does not decode; empty when it does
    int32_t shard;
};
// Up to limit records with ids above after, in id order; more says whether
// others follow.
std::vector<ListedRecord> List_Records(const LiveGallery& gallery, int64_t after, int32_t limit, bool* more);

// The record of an id and its shard; false when the gallery does not hold it.
bool Held_Record(const LiveGallery& gallery, int64_t id, VelquistRecord* record, int32_t* shard);

struct GallerySummary {
    int64_t generation;
    int64_t records, shards, shard_size;
    int64_t first_id, last_id;   // 0 when empty
    int64_t malformed;
};
GallerySummary Summarise(const LiveGallery& gallery);

}  // namespace gallery
}  // namespace velquist
