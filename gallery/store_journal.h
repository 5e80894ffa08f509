// The dedupe journal a store keeps: the progress of the last
// de-duplication (one run at a time, its probes and their matches), the
// highest id a finished one covered, and who holds the journal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gallery/store_connection.h"

namespace velquist {
namespace gallery {

// The progress of a de-duplication: one run is recorded at a time.
enum class DedupeKind { FULL, NEW, NEW_BOTH_WAYS };
const char* Dedupe_Kind_Name(DedupeKind kind);   // "full", "new", "new-both-ways": the column's values

struct DedupeRun {
    bool present;        // a run is recorded
    int32_t level;
    int64_t generation;  // the store's generation it searched
    bool finished;
    int64_t probes_done;
    DedupeKind kind;
    int64_t new_after;   // records with a higher id are the run's new records (0 for a full run)
    int64_t last_id;     // the highest id in the store when the run started
    std::string started;
};
struct DedupeProbe {
    int64_t probe_id;
    std::vector<int32_t> limited;   // shards whose search stopped at the 200th match
};
struct DedupeMatch {
    int64_t probe_id, found_id;
};

// The highest id the last finished dedupe covered (store.deduped_through; 0
// for none, and for a store of version 1).
bool Read_Deduped_Through(Store& store, int64_t& out, std::string& error);
bool Read_Dedupe_Run(Store& store, DedupeRun& out, std::string& error);

// The writes of a dedupe's journal check, in their own transaction, that
// the store's generation is still store.generation (the one its records were
// loaded at): CHANGED, with nothing written and the generation found in
// changed_to, when an add or remove was committed since.
enum class JournalWrite { DONE, CHANGED, FAILED };
// Empties the progress tables and records a new run at store.generation.
JournalWrite Start_Dedupe_Run(Store& store, int32_t level, DedupeKind kind, int64_t new_after, int64_t last_id,
                              int64_t& changed_to, std::string& error);
// One batch of finished probes and what their searches reported.
JournalWrite Commit_Dedupe_Batch(Store& store, const std::vector<DedupeProbe>& probes,
                                 const std::vector<DedupeMatch>& matches, int64_t& changed_to, std::string& error);
// Marks the run finished (when it is not yet), moves store.deduped_through
// to its last_id (never back) and reads every committed probe and match,
// all in one transaction.
JournalWrite Finish_Dedupe_Run(Store& store, std::vector<DedupeProbe>& probes, std::vector<DedupeMatch>& matches,
                               int64_t& changed_to, std::string& error);
bool Read_Dedupe_Progress(Store& store, std::vector<DedupeProbe>& probes, std::vector<DedupeMatch>& matches,
                          std::string& error);

bool Read_Journal_Holder(Store& store, JournalHolder& out, std::string& error);
// Writes this process as the holder (host, pid, now), replacing any row,
// in a write of its own (which upgrades a version-1 store).
bool Write_Journal_Holder(Store& store, JournalHolder& written, std::string& error);
bool Clear_Journal_Holder(Store& store, std::string& error);

}  // namespace gallery
}  // namespace velquist
