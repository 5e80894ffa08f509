// The gallery store: one SQLite file of records with ids that ascend and are
// never reused, unique names, a shard size fixed at creation and the
// progress of the last de-duplication. docs/store.md gives the schema; every
// statement here binds its values as parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gallery/store_schema.h"   // generated from python/velquist/store_schema.sql
#include "velquist.h"

struct sqlite3;

namespace velquist {
namespace gallery {

// The header of python/velquist/store_schema.sql, where the schema is written.
constexpr int32_t STORE_FORMAT_VERSION = SCHEMA_FORMAT_VERSION;     // the version written; version 1 is read and upgraded
constexpr uint32_t STORE_APPLICATION_ID = SCHEMA_APPLICATION_ID;    // 0x56515354, "VQST"
constexpr int64_t DEFAULT_SHARD_SIZE = 100000;          // also the most one search takes
constexpr int STORE_BUSY_TIMEOUT_MS = 60000;

// What the store row and the header say of a store.
struct StoreRow {
    int64_t shard_size = 0;       // 1..100,000
    int64_t generation = 0;       // as read when opened or last changed by this process
    std::string created;
    int32_t format_version = 0;   // 1 (no checksums yet; upgraded by the first write) or 2
};

// An open store: its connection is closed when the Store ends (or by
// Close_Store before). Moved, never copied.
struct Store : StoreRow {
    sqlite3* db = nullptr;
    std::string path;
    bool upgraded = false;        // this process upgraded it from version 1 (the caller notes it)

    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    Store(Store&& other) noexcept;
    Store& operator=(Store&& other) noexcept;
    ~Store();
};

// The checksum of a record and its name: zlib's CRC-32 of the name's bytes,
// one 0 byte and the 512 record bytes.
uint32_t Record_Checksum(const std::string& name, const uint8_t* record);

// True when path is missing, a 0-byte file or an SQLite file without tables:
// a store never created (an add creates it; everything else says "no such store").
bool Store_Never_Created(const std::string& path);

// Opens an existing store; false with "path: reason" in error when the file
// is missing or not a store of a version this program reads (1 or 2).
bool Open_Store(const std::string& path, Store& out, std::string& error);
// Closes the connection now (nothing when it is closed already).
void Close_Store(Store& store);

// The records the store holds now (read back after a change, for its message).
bool Count_Records(Store& store, int64_t& records, std::string& error);

// Upgrades a store of version 1 to version 2 in one transaction (a checksum
// for every record, the new columns and tables); upgraded tells whether it
// did. A version-2 store is left as it is.
bool Upgrade_Store(Store& store, bool& upgraded, std::string& error);

// Every write of an open store goes between these two: Begin_Write takes the
// write lock (BEGIN IMMEDIATE), runs SQLite's quick check (a damaged store
// is refused, nothing written), reads the store row again and upgrades a
// version-1 store in the same transaction; false (rolled back) with the
// reason. Commit_Write commits (rolls back on failure) and then sets
// store.upgraded when the write upgraded the store.
bool Begin_Write(Store& store, bool& upgraded, std::string& error);
bool Commit_Write(Store& store, bool upgraded, std::string& error);

// One record to add and where it came from.
struct StoreInput {
    VelquistRecord record;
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
    bool upgraded;                      // a version-1 store upgraded to version 2 in the add's transaction
};

// Adds every input in one transaction, creating the store (with shard_size)
// when path does not exist; shard_size 0 means the default. A new store is
// built under a temporary name beside path and renamed into place without
// replacing anything, so path is absent or a whole store at every moment;
// when path appeared meanwhile (another creator), the inputs are added to
// that store instead. A 0-byte file or an SQLite file without tables is a
// store never created: it becomes one in the add's transaction. A name
// already in the store stops the add with the store unchanged, or with
// keep_going is skipped and listed. Names are unique among the inputs
// already (the caller checks). out.records is read back after the commit.
// false with "path: reason" in error; the store is then unchanged and no
// store was created.
bool Add_To_Store(const std::string& path, const std::vector<StoreInput>& inputs, int64_t shard_size,
                  bool keep_going, AddResult& out, std::string& error);

// Removes the records of the names in one transaction; a name not in the
// store stops it with nothing removed (error names the first missing).
bool Remove_From_Store(Store& store, const std::vector<std::string>& names, std::string& error);

struct StoredRecord {
    int64_t id;
    std::string name;
    VelquistRecord record;
};

// Moves loaded records into the three parallel lists a search or dedupe reads.
void Split_Stored(std::vector<StoredRecord>& stored, std::vector<VelquistRecord>& records,
                  std::vector<std::string>& names, std::vector<int64_t>& ids);

// The live records in id order (the order the shards cut), each one's size
// and checksum checked (a mismatch is an error naming the record: the store
// is damaged); names_only leaves every record zero. One read transaction,
// or inside a transaction already open (a write's), that one.
bool Load_Store_Records(Store& store, bool names_only, std::vector<StoredRecord>& out, std::string& error);

struct StoreInfo {
    int64_t records;
    int64_t first_id, last_id;   // 0 when empty
    int64_t next_id;             // the id the next record added will get
    int64_t malformed;
    int64_t file_bytes;          // the database file, without its -wal and -shm
};
bool Store_Info(Store& store, StoreInfo& out, std::string& error);

// What velquist store check finds in a store file, read around damage: the
// records come from one lookup each by id, so a damaged page loses only the
// records on it.
struct CheckedRecord {
    StoredRecord stored;
    std::string source, added;
    int64_t source_index;
    std::string malformed;   // Record_Fault of the record; empty when well-formed
};
struct RecordProblem {
    int64_t id;             // the first id of a range of unreadable ids (last_id its last)
    int64_t last_id;
    std::string name;       // as far as it could be read; empty when unknown
    std::string what;       // "checksum does not match", "cannot be read: ..." and so on
};
struct StoreCheck {
    std::vector<std::string> integrity;   // PRAGMA integrity_check's lines; {"ok"} when sound
    std::string header;                   // what is wrong with the header or the store row; empty when sound
    int32_t format_version;               // 0 when it cannot be read
    int64_t shard_size;                   // 0 when it cannot be read
    int64_t generation;
    std::string created;
    int64_t sequence;                     // the highest id ever given; -1 when it cannot be read
    std::vector<CheckedRecord> intact;    // size, name and checksum hold; in id order
    std::vector<RecordProblem> damaged;   // records (or id ranges) that do not hold
    std::vector<std::string> names;       // what is wrong with the names
    std::vector<std::string> journal;     // what is wrong with the dedupe journal
    std::string journal_state;            // "none recorded", "level 3, 12 probes done, finished" and the like
    std::string journal_state_lock;       // who the lock row names, when there is one
    bool Sound() const {
        return integrity.size() == 1 && integrity[0] == "ok" && header.empty() && damaged.empty() &&
               names.empty() && journal.empty();
    }
};

// Every check of a store file: false only when it cannot be opened as an
// SQLite file at all. Reads only (no checkpoint on close).
bool Check_Store(const std::string& path, StoreCheck& out, std::string& error);

struct SalvageResult {
    int64_t copied;
    std::vector<RecordProblem> left_out;   // damaged, unreadable or malformed records, in id order
};
// Copies every intact, well-formed record of a checked store, with its id,
// name, source and time, into a new store at to (same shard size; the id
// sequence carried over), built beside to and renamed into place; to must
// not exist. false with the reason; nothing is then created.
bool Salvage_Store(const StoreCheck& check, const std::string& to, SalvageResult& out, std::string& error);

// The shards of n records: k-th from k * shard_size, the last holds the rest.
int64_t Shard_Count(int64_t records, int64_t shard_size);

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

// The store's generation as it is now.
bool Read_Generation(Store& store, int64_t* out, std::string& error);

// One record written in a write transaction of its own (Begin_Write: the
// write lock, the quick check, an upgrade of a version-1 store): `inside`
// runs in that transaction, before the change, with store.generation read
// there; whatever it reads of the store (with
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
    VelquistRecord record;
    std::string source;
    int64_t source_index;
    std::string added;
};
bool Find_Record(Store& store, int64_t id, const std::string* name, StoredFields& out, bool* found,
                 std::string& error);

// Who holds the dedupe journal (the dedupe_lock row), for the messages; the
// OS lock of gallery/journal_lock.h is what decides.
struct JournalHolder {
    bool present;
    std::string host;
    int64_t pid;
    std::string started;
};
bool Read_Journal_Holder(Store& store, JournalHolder& out, std::string& error);
// Writes this process as the holder (host, pid, now), replacing any row,
// in a write of its own (which upgrades a version-1 store).
bool Write_Journal_Holder(Store& store, JournalHolder& written, std::string& error);
bool Clear_Journal_Holder(Store& store, std::string& error);
// "a dedupe of S started at T by process N on host H" (or less, as known).
std::string Holder_Text(const std::string& store_path, const JournalHolder& holder);

// How long every store connection of this process waits for another
// writer's transaction (default STORE_BUSY_TIMEOUT_MS), and the command that
// says "waiting for another writer of S" after a second of it.
void Set_Store_Waiting(const char* command, int timeout_ms);

}  // namespace gallery
}  // namespace velquist
