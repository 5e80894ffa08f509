/*
 * Keeps a gallery in memory as five parallel arrays, ascending by id, that searches read while
 * records are added. Readers hold the shared side of g.lock and take one snapshot of count,
 * generation and malformed under shown_lock, then stay below that count. Replace_Records and a
 * growing Append_Record build larger arrays aside and swap them in under the exclusive side;
 * Erase_Record shifts rows in place under it. Changes must come one at a time, since they read the
 * count and capacity on the assumption that no other change is running.
 */
#include "gallery/live_gallery.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <shared_mutex>

#include "gallery/public_calls.h"

namespace velquist {
namespace gallery {
namespace {


bool Decodes(const VelquistRecord& record) { return Record_Fault(record).empty(); }

// What a reader sees: the records shown and their generation, at one moment.
struct Shown {
    int64_t count, generation, malformed;
};
// The three values are copied under one lock, because Append_Record calls Show while searches hold
// g.lock shared; read singly, a new count could be paired with an old generation.
Shown Shown_Now(const LiveGallery& g) {
    std::lock_guard<std::mutex> held(g.shown_lock);
    return Shown{g.shown, g.generation, g.malformed};
}

void Show(LiveGallery& g, int64_t count, int64_t generation, int64_t malformed) {
    std::lock_guard<std::mutex> held(g.shown_lock);
    g.shown = count;
    g.generation = generation;
    g.malformed = malformed;
}

// The position of an id among the first count held, or -1.
int64_t Position_Of(const LiveGallery& g, int64_t count, int64_t id) {
    // The binary search needs ids in ascending order. It stops at count, as the row past it may be
    // in the middle of being written by Append_Record.
    const int64_t* at = std::lower_bound(g.ids.get(), g.ids.get() + count, id);
    return at != g.ids.get() + count && *at == id ? int64_t(at - g.ids.get()) : -1;
}

// Room for n records and some to grow by, so that adds seldom move them.
int64_t Room_For(int64_t n) { return n + n / 8 + 1024; }

// The five arrays of a gallery, made and filled beside it and then swapped in.
struct Arrays {
    int64_t capacity;
    std::unique_ptr<VelquistRecord[]> records;
    std::unique_ptr<PreparedSide[]> sides;
    std::unique_ptr<PreparedBlock[]> blocks;
    std::unique_ptr<int64_t[]> ids;
    std::unique_ptr<std::string[]> names;
};

Arrays Make_Arrays(int64_t capacity) {
    const std::size_t n = std::size_t(capacity);
    return Arrays{capacity, std::unique_ptr<VelquistRecord[]>(new VelquistRecord[n]),
                  std::unique_ptr<PreparedSide[]>(new PreparedSide[n]),
                  std::unique_ptr<PreparedBlock[]>(new PreparedBlock[n]),
                  std::unique_ptr<int64_t[]>(new int64_t[n]), std::unique_ptr<std::string[]>(new std::string[n])};
}

// Only pointers and the capacity change hands, so nothing here can throw. The old arrays end up in
// a and are freed with it.
void Swap_In(LiveGallery& g, Arrays& a) {
    std::swap(g.capacity, a.capacity);
    g.records.swap(a.records);
    g.sides.swap(a.sides);
    g.blocks.swap(a.blocks);
    g.ids.swap(a.ids);
    g.names.swap(a.names);
}

}  // namespace

void WriterFirstLock::lock() {
    std::unique_lock<std::mutex> held(mutex_);
    // Counted before the wait, so that lock_shared admits no new reader from here on; otherwise
    // overlapping searches could keep a writer out for good.
    ++writers_waiting_;
    changed_.wait(held, [this] { return !writing_ && readers_ == 0; });
    --writers_waiting_;
    writing_ = true;
}

void WriterFirstLock::unlock() {
    std::lock_guard<std::mutex> held(mutex_);
    writing_ = false;
    // Readers and writers wait on the same condition, so all are woken and each tests its own; a
    // writer still waiting goes before the readers.
    changed_.notify_all();
}

void WriterFirstLock::lock_shared() {
    std::unique_lock<std::mutex> held(mutex_);
    // A thread that already holds the shared side must not ask for it again: with a writer waiting
    // between the two calls, each would wait for the other.
    changed_.wait(held, [this] { return !writing_ && writers_waiting_ == 0; });
    ++readers_;
}

void WriterFirstLock::unlock_shared() {
    std::lock_guard<std::mutex> held(mutex_);
    if (--readers_ == 0) changed_.notify_all();
}

// Builds the whole new gallery beside the old one, with searches running, and takes the lock just
// for the swap. When it returns false the gallery is as it was, but names may already have been
// moved out of stored.
bool Replace_Records(LiveGallery& g, std::vector<gallery::StoredRecord>& stored, int64_t generation, int32_t threads) {
    try {
        const int64_t n = int64_t(stored.size());
        Arrays a = Make_Arrays(Room_For(n));
        std::vector<VelquistRecord> fresh;    // records whose sides are not held
        std::vector<std::size_t> fresh_at;
        int64_t malformed = 0;
        const int64_t held_count = g.shown;   // only this caller changes it
        // Both lists ascend by id: one walk pairs each stored id with the one held.
        int64_t held = 0;
        for (int64_t i = 0; i < n; ++i) {
            gallery::StoredRecord& r = stored[std::size_t(i)];
            while (held < held_count && g.ids[held] < r.id) ++held;
            a.records[i] = r.record;
            a.ids[i] = r.id;
            a.names[i] = std::move(r.name);
            malformed += !Decodes(r.record);
            // Prepared sides are reused by id alone, without comparing records, so an id must keep
            // its record between loads. With 2, 5, 9 held and 2, 6, 9 stored, 2 and 9 are copied,
            // 5 is passed over and 6 is prepared afresh.
            if (held < held_count && g.ids[held] == r.id) {
                a.sides[i] = g.sides[held];
                a.blocks[i] = g.blocks[held];
            } else {
                fresh.push_back(r.record);
                fresh_at.push_back(std::size_t(i));
            }
        }
        if (!fresh.empty()) {
            std::unique_ptr<PreparedSide[]> made(new PreparedSide[fresh.size()]);
            std::unique_ptr<PreparedBlock[]> made_blocks(new PreparedBlock[fresh.size()]);
            // One library call takes a limited number of records, so the fresh ones go in batches;
            // fresh_at then puts each result back in its row.
            for (std::size_t first = 0; first < fresh.size(); first += std::size_t(VELQUIST_MAX_GALLERY)) {
                const int32_t count = int32_t(std::min(fresh.size() - first, std::size_t(VELQUIST_MAX_GALLERY)));
                if (Velquist_Prepare_Records(&fresh[first], count, threads, &made[first], &made_blocks[first]) !=
                    VELQUIST_ENROL_OK)
                    return false;
            }
            for (std::size_t k = 0; k < fresh.size(); ++k) {
                a.sides[fresh_at[k]] = made[k];
                a.blocks[fresh_at[k]] = made_blocks[k];
            }
        }
        // Declared after a, so the lock is released before the old arrays are freed and searches
        // don't wait for that.
        std::unique_lock<WriterFirstLock> change(g.lock);
        Swap_In(g, a);
        Show(g, n, generation, malformed);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Writes one record past the end. The id must be above those held, as the lookups rely on
// ascending ids.
bool Append_Record(LiveGallery& g, int64_t id, const std::string& name, const VelquistRecord& record,
                   int64_t generation) {
    try {
        const Shown now = Shown_Now(g);
        PreparedSide side;
        PreparedBlock block;
        if (Velquist_Prepare_Records(&record, 1, 1, &side, &block) != VELQUIST_ENROL_OK) return false;
        // The copy of the name may throw, so it is made before any array is touched; the writes
        // further down only assign and move.
        std::string kept = name;
        if (now.count == g.capacity) {
            // No room: the records move to larger arrays, with no search reading them.
            Arrays a = Make_Arrays(Room_For(now.count + 1));
            // The larger arrays exist before the lock is taken: a failed allocation leaves the
            // rows alone, and searches wait only for the copying.
            std::unique_lock<WriterFirstLock> change(g.lock);
            std::copy(g.records.get(), g.records.get() + now.count, a.records.get());
            std::copy(g.sides.get(), g.sides.get() + now.count, a.sides.get());
            std::copy(g.blocks.get(), g.blocks.get() + now.count, a.blocks.get());
            std::copy(g.ids.get(), g.ids.get() + now.count, a.ids.get());
            for (int64_t i = 0; i < now.count; ++i) a.names[i] = std::move(g.names[i]);
            Swap_In(g, a);
        }
        // Invariant: no search reads past the records shown, so the one at
        // their end is written with searches running; it is seen by those
        // that begin after Show.
        const std::size_t at = std::size_t(now.count);
        g.records[at] = record;
        g.sides[at] = side;
        g.blocks[at] = block;
        g.ids[at] = id;
        g.names[at] = std::move(kept);
        // Must come after the five writes. Show and Shown_Now share a mutex, so a reader that sees
        // the new count also sees the finished row.
        Show(g, now.count + 1, generation, now.malformed + !Decodes(record));
        return true;
    } catch (const std::bad_alloc&) {
        g.generation = -1;   // the next answer reloads
        return false;
    }
}

// Holds the lock throughout, unlike an append, because the shift rewrites rows that searches read.
void Erase_Record(LiveGallery& g, int64_t id, int64_t generation) {
    std::unique_lock<WriterFirstLock> change(g.lock);
    const Shown now = Shown_Now(g);
    const int64_t at = Position_Of(g, now.count, id);
    if (at < 0) {
        // An id that is not held still moves the generation on, with the records unchanged.
        Show(g, now.count, generation, now.malformed);
        return;
    }
    // Tested before the shift overwrites the row.
    const int64_t malformed = now.malformed - !Decodes(g.records[at]);
    std::move(g.records.get() + at + 1, g.records.get() + now.count, g.records.get() + at);
    std::move(g.sides.get() + at + 1, g.sides.get() + now.count, g.sides.get() + at);
    std::move(g.blocks.get() + at + 1, g.blocks.get() + now.count, g.blocks.get() + at);
    std::move(g.ids.get() + at + 1, g.ids.get() + now.count, g.ids.get() + at);
    std::move(g.names.get() + at + 1, g.names.get() + now.count, g.names.get() + at);
    // The row past the new end keeps no name. When the last record is the one erased, the moves
    // above have nothing to do and its name would otherwise stay.
    g.names[now.count - 1].clear();
    Show(g, now.count - 1, generation, malformed);
}

SearchOutcome Search_Live(const LiveGallery& g, const VelquistRecord& probe, uint32_t level, int32_t threads) {
    // Held for the whole search, so no swap or shift can move the arrays under the pointers passed
    // to the library.
    std::shared_lock<WriterFirstLock> reading(g.lock);
    const Shown now = Shown_Now(g);
    SearchOutcome out{now.generation, now.count, g.shard_size, {}, {}, false};
    const int64_t n = now.count;
    std::vector<VelquistRecord> found_records;
    std::vector<int32_t> scores;
    // shard_size must be above 0 for the walk to advance. With 70 records and a size of 30 the
    // shards hold 30, 30 and 10.
    for (int64_t first = 0, shard = 0; first < n; first += g.shard_size, ++shard) {
        const int32_t count = int32_t(std::min(g.shard_size, n - first));
        int32_t found[VELQUIST_MAX_RESULTS];
        int32_t found_count = 0;
        const int32_t status =
            Velquist_Search_Prepared(&probe, &g.sides[first], &g.blocks[first], count, level, found, &found_count, threads);
        out.shards.push_back(ShardOutcome{g.ids[first], g.ids[first + count - 1], count, status});
        // A failed shard is listed with its status but adds no matches; one stopped at the result
        // limit still gives those it found.
        if (status != VELQUIST_OK && status != VELQUIST_RESULT_LIMIT) continue;
        found_records.clear();
        // Full_Scores takes the records side by side, so the scattered hits are copied together;
        // scores[i] then belongs to found[i].
        for (int32_t i = 0; i < found_count; ++i) found_records.push_back(g.records[first + found[i]]);
        scores.assign(std::size_t(found_count), 0);
        if (found_count && !Full_Scores(probe, found_records.data(), found_count, scores.data())) {
            out.no_memory = true;
            continue;
        }
        for (int32_t i = 0; i < found_count; ++i) {
            const int64_t at = first + found[i];
            out.matches.push_back(FoundMatch{g.ids[at], g.names[at], Capped_Score(scores[std::size_t(i)]),
                                             int32_t(shard)});
        }
    }
    return out;
}

std::vector<ListedRecord> List_Records(const LiveGallery& g, int64_t after, int32_t limit, bool* more) {
    std::shared_lock<WriterFirstLock> reading(g.lock);
    const int64_t n = Shown_Now(g).count;
    std::vector<ListedRecord> out;
    // The first id above after, so passing the last id of one page as after gives the next page
    // without repeats, even if that record has since been erased.
    int64_t at = int64_t(std::upper_bound(g.ids.get(), g.ids.get() + n, after) - g.ids.get());
    for (; at < n && out.size() < std::size_t(limit); ++at)
        out.push_back(ListedRecord{g.ids[at], g.names[at], Record_Fault(g.records[at]), int32_t(at / g.shard_size)});
    *more = at < n;
    return out;
}

bool Held_Record(const LiveGallery& g, int64_t id, VelquistRecord* record, int32_t* shard) {
    std::shared_lock<WriterFirstLock> reading(g.lock);
    const int64_t at = Position_Of(g, Shown_Now(g).count, id);
    if (at < 0) return false;
    // Copied out under the lock, as the row may move once it is released. Either output may be
    // null, and neither is written when the id is not held.
    if (record) *record = g.records[at];
    if (shard) *shard = int32_t(at / g.shard_size);
    return true;
}

GallerySummary Summarise(const LiveGallery& g) {
    std::shared_lock<WriterFirstLock> reading(g.lock);
    const Shown now = Shown_Now(g);
    // An empty gallery reports 0 for both its first and last id, as there is no row to read them
    // from.
    return GallerySummary{now.generation, now.count, gallery::Shard_Count(now.count, g.shard_size), g.shard_size,
                          now.count ? g.ids[0] : 0, now.count ? g.ids[now.count - 1] : 0, now.malformed};
}

}  // namespace gallery
}  // namespace velquist
