// The gallery store: one SQLite file of records with ids that ascend and are
// never reused, unique names, a shard size fixed at creation and the
// progress of the last de-duplication. docs/store.md gives the schema; every
// statement here binds its values as parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "template/template_record.h"

struct sqlite3;

namespace velquist {
namespace cli {

constexpr int32_t STORE_FORMAT_VERSION = 1;
constexpr uint32_t STORE_APPLICATION_ID = 0x56515354;   // "VQST"
constexpr int64_t DEFAULT_SHARD_SIZE = 100000;          // also the most one search takes
constexpr int STORE_BUSY_TIMEOUT_MS = 60000;

struct Store {
    sqlite3* db;
    std::string path;
    int64_t shard_size;   // 1..100,000
    int64_t generation;   // as read when opened or last changed by this process
    std::string created;
};

// Opens an existing store; false with "path: reason" in error when the file
// is missing or not a store of this format.
bool Open_Store(const std::string& path, Store& out, std::string& error);
void Close_Store(Store& store);

// One record to add and where it came from.
struct StoreInput {
    TemplateRecord record;
    std::string name;
    std::string source;
    int64_t source_index;
};

struct AddResult {
    std::vector<std::string> skipped;   // "name: already in the store" (keep_going only)
    int64_t added;
    int64_t first_id, last_id;          // ids given, when added > 0
    int64_t records;                    // records held after the add
    bool created;                       // the store did not exist before
};

// Adds every input in one transaction, creating the store (with shard_size)
// when path does not exist; shard_size 0 means the default. A name already in
// the store stops the add with the store unchanged, or with keep_going is
// skipped and listed. Names are unique among the inputs already (the caller
// checks). false with "path: reason" in error; the store is then unchanged
// and a store this call created is gone again.
bool Add_To_Store(const std::string& path, const std::vector<StoreInput>& inputs, int64_t shard_size,
                  bool keep_going, AddResult& out, std::string& error);

// Removes the records of the names in one transaction; a name not in the
// store stops it with nothing removed (error names the first missing).
bool Remove_From_Store(Store& store, const std::vector<std::string>& names, std::string& error);

struct StoredRecord {
    int64_t id;
    std::string name;
    TemplateRecord record;
};

// Moves loaded records into the three parallel lists a search or dedupe reads.
void Split_Stored(std::vector<StoredRecord>& stored, std::vector<TemplateRecord>& records,
                  std::vector<std::string>& names, std::vector<int64_t>& ids);

// The live records in id order (the order the shards cut); names_only
// leaves every record zero. One read transaction, or inside a transaction
// already open (a write's), that one.
bool Load_Store_Records(Store& store, bool names_only, std::vector<StoredRecord>& out, std::string& error);

struct StoreInfo {
    int64_t records;
    int64_t first_id, last_id;   // 0 when empty
    int64_t next_id;             // the id the next record added will get
    int64_t malformed;
    int64_t file_bytes;          // the database file, without its -wal and -shm
};
bool Store_Info(Store& store, StoreInfo& out, std::string& error);

// The shards of n records: k-th from k * shard_size, the last holds the rest.
int64_t Shard_Count(int64_t records, int64_t shard_size);

// The progress of a de-duplication.
struct DedupeRun {
    bool present;        // a run is recorded
    int32_t level;
    int64_t generation;  // the store's generation it searched
    bool finished;
    int64_t probes_done;
};
struct DedupeProbe {
    int64_t probe_id;
    std::vector<int32_t> limited;   // shards whose search stopped at the 200th match
};
struct DedupeMatch {
    int64_t probe_id, found_id;
};

bool Read_Dedupe_Run(Store& store, DedupeRun& out, std::string& error);
// Empties the progress tables and records a new run at the store's generation.
bool Start_Dedupe_Run(Store& store, int32_t level, std::string& error);
// One batch of finished probes and what their searches reported, in one transaction.
bool Commit_Dedupe_Batch(Store& store, const std::vector<DedupeProbe>& probes,
                         const std::vector<DedupeMatch>& matches, std::string& error);
bool Finish_Dedupe_Run(Store& store, std::string& error);
bool Read_Dedupe_Progress(Store& store, std::vector<DedupeProbe>& probes, std::vector<DedupeMatch>& matches,
                          std::string& error);

// The store's generation as it is now.
bool Read_Generation(Store& store, int64_t* out, std::string& error);

// One record written in a write transaction of its own (BEGIN IMMEDIATE):
// `inside` runs in that transaction, before the change, with
// store.generation read there; whatever it reads of the store (with
// Load_Store_Records, say) is the store as the change finds it, since no
// other writer can commit before the change does. It returns false with
// error to stop the write, or sets *refuse to leave the store unchanged.
using InsideWrite = std::function<bool(Store& store, bool* refuse, std::string& error)>;
struct OneWrite {
    bool done;         // committed; store.generation is the store's after it
    bool refused;      // `inside` refused: nothing changed
    bool name_taken;   // an add whose name a record has (id is that record's): nothing changed
    bool missing;      // a removal of an id no record has: nothing changed
    int64_t id;        // the record added or removed
};

// Adds one record unless its name is taken or `inside` refuses: a search and
// the add of what it did not find are one step for every writer of the store.
bool Add_Record_Unless(Store& store, const StoreInput& input, const InsideWrite& inside, OneWrite& out,
                       std::string& error);
// Removes the record of one id, `inside` run first as for an add.
bool Remove_Record(Store& store, int64_t id, const InsideWrite& inside, OneWrite& out, std::string& error);

// Every field of one record, by id, or by name when name is not null; found
// false when no record has it.
struct StoredFields {
    int64_t id;
    std::string name;
    TemplateRecord record;
    std::string source;
    int64_t source_index;
    std::string added;
};
bool Find_Record(Store& store, int64_t id, const std::string* name, StoredFields& out, bool* found,
                 std::string& error);

}  // namespace cli
}  // namespace velquist
