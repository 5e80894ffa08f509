/*
 * Holds a gallery in memory as parallel lists of ids, names, records and sides, and searches it
 * shard by shard. One position means the same record in all four lists, and the ids ascend, which
 * the binary searches need. Replace_Records loads a whole stored set, while Append_Record and
 * Erase_Record follow single changes; they take the lock alone to alter the lists, and the reading
 * functions share it. A shard is a run of shard_size positions, worked out from the position and
 * not stored. The generation tells which state of the store the lists match.
 */
#include "cli/serve/live_gallery.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <shared_mutex>

#include "enrol/enrolment.h"
#include "enrol/parallel_search.h"
#include "enrol/scoring.h"
#include "search/scan.h"
#include "search/search.h"

namespace velquist {
namespace serve {
namespace {

void* Acquire(std::size_t bytes, void*) { return std::malloc(bytes); }
void Release(void* block, void*) { std::free(block); }
// The allocator handed to Search_Parallel; malloc reports failure by a null pointer, not an
// exception.
constexpr BlockAllocator PLATFORM{Acquire, Release, nullptr};

// Its negation adds or subtracts 1 for a malformed record and 0 for others, which keeps
// g.malformed current.
bool Decodes(const TemplateRecord& record) { return Malformed_Reason(record).empty(); }

// The position of an id among the held ones, or -1.
int64_t Position_Of(const LiveGallery& g, int64_t id) {
    // With ids 3, 7, 9, looking for 7 gives position 1; looking for 8 stops at 9, which differs,
    // and gives -1.
    const auto at = std::lower_bound(g.ids.begin(), g.ids.end(), id);
    return at != g.ids.end() && *at == id ? int64_t(at - g.ids.begin()) : -1;
}

// Capacity for n, grown by half at a time, as push_back would grow it.
template <typename T>
void Room_For(std::vector<T>& list, std::size_t n) {
    // Reserving just n on each append would copy the whole list each time. A full list of capacity
    // 8 asked for 9 gets 12; one of capacity 1 asked for 2 gets 2, since half of 1 rounds down to
    // 0.
    if (list.capacity() < n) list.reserve(std::max(n, list.capacity() + list.capacity() / 2));
}

}  // namespace

void WriterFirstLock::lock() {
    std::unique_lock<std::mutex> held(mutex_);
    // Counted before the wait, so that new readers hold back at once and a steady flow of searches
    // cannot keep a change out.
    ++writers_waiting_;
    changed_.wait(held, [this] { return !writing_ && readers_ == 0; });
    --writers_waiting_;
    writing_ = true;
}

void WriterFirstLock::unlock() {
    std::lock_guard<std::mutex> held(mutex_);
    writing_ = false;
    // Readers and writers wait on the same condition, so all are woken: a single wake-up could go
    // to a reader that must still yield to a waiting writer.
    changed_.notify_all();
}

void WriterFirstLock::lock_shared() {
    std::unique_lock<std::mutex> held(mutex_);
    // A thread that already reads must not lock shared again: if a writer is waiting by then, each
    // would wait for the other forever.
    changed_.wait(held, [this] { return !writing_ && writers_waiting_ == 0; });
    ++readers_;
}

void WriterFirstLock::unlock_shared() {
    std::lock_guard<std::mutex> held(mutex_);
    if (--readers_ == 0) changed_.notify_all();
}

bool Replace_Records(LiveGallery& g, std::vector<cli::StoredRecord>& stored, int64_t generation, int32_t threads) {
    try {
        const std::size_t n = stored.size();
        std::vector<TemplateRecord> records(n);
        std::vector<PackedGallerySide> sides(n);
        std::vector<int64_t> ids(n);
        std::vector<std::string> names(n);
        std::vector<TemplateRecord> fresh;    // records whose sides are not held
        std::vector<std::size_t> fresh_at;
        int64_t malformed = 0;
        // Both lists ascend by id: one walk pairs each stored id with the one held.
        std::size_t held = 0;
        // Held 2, 5, 9 and stored 2, 7, 9: the sides of 2 and 9 are reused, 7 goes to fresh with
        // position 1, and 5 drops out. Sides are matched by id without comparing records, so an id
        // must keep the same record for good.
        for (std::size_t i = 0; i < n; ++i) {
            cli::StoredRecord& r = stored[i];
            while (held < g.ids.size() && g.ids[held] < r.id) ++held;
            records[i] = r.record;
            ids[i] = r.id;
            names[i] = std::move(r.name);
            malformed += !Decodes(r.record);
            if (held < g.ids.size() && g.ids[held] == r.id) {
                sides[i] = g.sides[held];
            } else {
                fresh.push_back(r.record);
                fresh_at.push_back(i);
            }
        }
        if (!fresh.empty()) {
            std::vector<PackedGallerySide> made(fresh.size());
            // Prepared in pieces of at most MAX_GALLERY, so the stored set may be larger than one
            // gallery.
            for (std::size_t first = 0; first < fresh.size(); first += std::size_t(MAX_GALLERY)) {
                const int32_t count = int32_t(std::min(fresh.size() - first, std::size_t(MAX_GALLERY)));
                if (!Prepare_Gallery_Sides(&fresh[first], count, &made[first], threads, g.pool)) return false;
            }
            for (std::size_t k = 0; k < fresh.size(); ++k) sides[fresh_at[k]] = made[k];
        }
        // Just the swaps need the lock, so searches go on during the preparation. Declared last,
        // the lock is released before the old lists, now in the locals, are freed.
        std::unique_lock<WriterFirstLock> change(g.lock);
        g.records.swap(records);
        g.sides.swap(sides);
        g.ids.swap(ids);
        g.names.swap(names);
        g.malformed = malformed;
        g.generation = generation;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The id must be above all held ids, since it goes at the end without a check. If the sides cannot
// be prepared, the lists and the generation stay as they were.
bool Append_Record(LiveGallery& g, int64_t id, const std::string& name, const TemplateRecord& record,
                   int64_t generation) {
    try {
        PackedGallerySide side;
        if (!Prepare_Gallery_Sides(&record, 1, &side, 1, g.pool)) return false;
        // Copied before the lock because a copy may run out of memory; the move into the list
        // later cannot.
        std::string kept = name;
        std::unique_lock<WriterFirstLock> change(g.lock);
        // Room first: what may fail fails before any list grows.
        const std::size_t n = g.ids.size() + 1;
        Room_For(g.records, n);
        Room_For(g.sides, n);
        Room_For(g.ids, n);
        Room_For(g.names, n);
        g.records.push_back(record);
        g.sides.push_back(side);
        g.ids.push_back(id);
        g.names.push_back(std::move(kept));
        g.malformed += !Decodes(record);
        g.generation = generation;
        return true;
    } catch (const std::bad_alloc&) {
        g.generation = -1;   // the next answer reloads
        return false;
    }
}

// An id not held changes just the generation. Later records move down one position, so with shards
// of 100, erasing position 50 moves the record at 100 from shard 1 to shard 0.
void Erase_Record(LiveGallery& g, int64_t id, int64_t generation) {
    std::unique_lock<WriterFirstLock> change(g.lock);
    const int64_t at = Position_Of(g, id);
    if (at >= 0) {
        g.malformed -= !Decodes(g.records[std::size_t(at)]);
        g.records.erase(g.records.begin() + at);
        g.sides.erase(g.sides.begin() + at);
        g.ids.erase(g.ids.begin() + at);
        g.names.erase(g.names.begin() + at);
    }
    g.generation = generation;
}

// Shares the lock for the whole search, so positions stay valid until ids and names are copied
// out. Matches come in shard order, and an empty gallery gives neither shards nor matches.
SearchOutcome Search_Live(const LiveGallery& g, const TemplateRecord& probe, uint32_t level, int32_t threads) {
    std::shared_lock<WriterFirstLock> reading(g.lock);
    SearchOutcome out{g.generation, int64_t(g.records.size()), g.shard_size, {}, {}, false};
    const int64_t n = int64_t(g.records.size());
    std::vector<TemplateRecord> found_records;
    std::vector<int32_t> scores;
    for (int64_t first = 0, shard = 0; first < n; first += g.shard_size, ++shard) {
        // For 250 records in shards of 100 the starts are 0, 100, 200 and the counts 100, 100, 50.
        const int32_t count = int32_t(std::min(g.shard_size, n - first));
        const SearchGallery s{&g.records[std::size_t(first)], &g.sides[std::size_t(first)], count};
        // Filled afresh for each shard, so the limit holds per shard and the whole answer may have
        // more matches.
        int32_t found[RESULT_LIMIT];
        int32_t found_count = 0;
        const int32_t status = Search_Parallel(&probe, s, level, found, &found_count, threads, g.pool, PLATFORM);
        out.shards.push_back(ShardOutcome{g.ids[std::size_t(first)], g.ids[std::size_t(first + count - 1)], count,
                                          status});
        // A failed shard keeps its status in the outcome but gives no matches; the other shards
        // are still searched.
        if (status != STATUS_OK && status != STATUS_RESULT_LIMIT) continue;
        found_records.clear();
        for (int32_t i = 0; i < found_count; ++i) found_records.push_back(s.records[found[i]]);
        scores.assign(std::size_t(found_count), 0);
        // If scoring fails, this shard's matches are left out and no_memory is set; the shard's
        // own status stays that of the scan.
        if (found_count && !Compute_Match_Scores(probe, found_records.data(), found_count, scores.data())) {
            out.no_memory = true;
            continue;
        }
        for (int32_t i = 0; i < found_count; ++i) {
            // Found positions count from the shard's start: 7 in the shard starting at 200 is
            // position 207 in the lists.
            const std::size_t at = std::size_t(first + found[i]);
            out.matches.push_back(FoundMatch{g.ids[at], g.names[at], Capped_Score(scores[std::size_t(i)]),
                                             int32_t(shard)});
        }
    }
    return out;
}

std::vector<ListedRecord> List_Records(const LiveGallery& g, int64_t after, int32_t limit, bool* more) {
    std::shared_lock<WriterFirstLock> reading(g.lock);
    std::vector<ListedRecord> out;
    // The id given as after is itself left out, so the last id of one page fetches the next. With
    // ids 2, 5, 9, after 2 and limit 1 give 5, and more is true because 9 remains. The limit must
    // not be negative, as it is compared unsigned.
    std::size_t at = std::size_t(std::upper_bound(g.ids.begin(), g.ids.end(), after) - g.ids.begin());
    for (; at < g.ids.size() && out.size() < std::size_t(limit); ++at)
        out.push_back(ListedRecord{g.ids[at], g.names[at], Malformed_Reason(g.records[at]),
                                   int32_t(int64_t(at) / g.shard_size)});
    *more = at < g.ids.size();
    return out;
}

// Either pointer may be null when the caller does not want that value; for an id not held, neither
// is written.
bool Held_Record(const LiveGallery& g, int64_t id, TemplateRecord* record, int32_t* shard) {
    std::shared_lock<WriterFirstLock> reading(g.lock);
    const int64_t at = Position_Of(g, id);
    if (at < 0) return false;
    if (record) *record = g.records[std::size_t(at)];
    if (shard) *shard = int32_t(at / g.shard_size);
    return true;
}

GallerySummary Summarise(const LiveGallery& g) {
    std::shared_lock<WriterFirstLock> reading(g.lock);
    const int64_t n = int64_t(g.ids.size());
    // An empty gallery shows 0 as first and last id, because front and back must not be called on
    // an empty list.
    return GallerySummary{g.generation, n, cli::Shard_Count(n, g.shard_size), g.shard_size,
                          n ? g.ids.front() : 0, n ? g.ids.back() : 0, g.malformed};
}

}  // namespace serve
}  // namespace velquist
