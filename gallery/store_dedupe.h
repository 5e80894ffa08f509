// A dedupe of a store run to its end as one call: the journal taken (its OS
// lock and the row that names the holder), the run started, resumed or
// replaced, its probes searched in batches each committed to the journal,
// the run finished (the store marked deduped through its highest id) and the
// pairs, groups and limited searches read back from everything committed.
// What velquist dedupe --store does, its notes and errors in the program's
// words (without the program's prefix), for the gallery's C facade and any
// front end that runs a store's dedupe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gallery/dedupe.h"
#include "gallery/store_connection.h"
#include "gallery/store_journal.h"

namespace velquist {
namespace gallery {

struct StoreDedupeAsk {
    int32_t level;       // 0..7; -1: 3, or the resumed run's own
    bool new_only;       // --new
    bool both_ways;      // --both-ways (with new_only)
    bool resume;         // --resume: continue the run recorded, at its level and of its kind
    int threads;         // 1.. (the caller resolves 0 to the cores)
};

struct StoreDedupe {
    int32_t level;
    DedupeKind kind;
    int64_t new_after;     // ids above it were new (0 for a full run)
    int64_t new_records;   // records above new_after
    int64_t shard_size;
    std::vector<int64_t> ids;          // the store's records, id order
    std::vector<std::string> names;    // their names
    std::vector<DuplicatePair> pairs;  // a and b are ids, a < b, sorted
    std::vector<std::pair<int64_t, std::vector<int32_t>>> limited;   // probe id, shards stopped at the 200th match
    std::vector<std::vector<int64_t>> groups;                       // member ids
    std::vector<std::pair<int64_t, std::string>> malformed;          // id, reason
};

enum class DedupeEnd {
    DONE,
    CHANGED,    // an add or remove was committed during the run: no result
    HELD,       // another dedupe of the store holds its journal
    REFUSED,    // --resume of a run of another level or kind, or of records changed since
    SEARCH,     // a search returned -1 or -2
    STOPPED,    // the caller's progress said stop: what was committed stays, a resumed run continues it
    FAILED      // the store cannot be read or written
};

// done, total probes of the run, after each committed batch; false stops the run.
using DedupeProgress = std::function<bool(int64_t done, int64_t total)>;

// Runs the dedupe; error says why when it does not end DONE. Its notes
// ("resuming the run recorded in S ...") go to say.
DedupeEnd Run_Store_Dedupe(Store& store, const StoreDedupeAsk& ask, const StoreSay& say,
                           const DedupeProgress& progress, StoreDedupe& out, std::string& error);

}  // namespace gallery
}  // namespace velquist
