// Stores created, opened, added to and removed from: a store is one SQLite
// file of records with ids that ascend and are never reused, unique names
// and a shard size fixed at creation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gallery/store_audit.h"
#include "gallery/store_connection.h"
#include "velquist.h"

namespace velquist {
namespace gallery {

// True when path is missing, a 0-byte file or an SQLite file without tables:
// a store never created (an add creates it; everything else says "no such store").
bool Store_Never_Created(const std::string& path, const StoreMessages& messages = StoreMessages());

// Opens an existing store; false with "path: reason" in error when the file
// is missing or not a store of a version this program reads (1 or 2). Its
// connection waits for other writers and says so as messages tells; a store
// that users other than its owner can read is noted ("note: S can be read by
// other users (mode 0644): ...").
bool Open_Store(const std::string& path, Store& out, std::string& error,
                const StoreMessages& messages = StoreMessages());

// The records the store holds now (read back after a change, for its message).
bool Count_Records(Store& store, int64_t& records, std::string& error);

// Upgrades a store of version 1 to version 2 in one transaction (a checksum
// for every record, the new columns and tables); upgraded tells whether it
// did. A version-2 store is left as it is.
bool Upgrade_Store(Store& store, bool& upgraded, std::string& error);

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
// built (mode 0600, less as the umask takes away: it holds fingerprint
// templates) under a temporary name beside path and renamed into place without
// replacing anything, so path is absent or a whole store at every moment;
// when path appeared meanwhile (another creator), the inputs are added to
// that store instead. A 0-byte file or an SQLite file without tables is a
// store never created: it becomes one in the add's transaction. A name
// already in the store stops the add with the store unchanged, or with
// keep_going is skipped and listed. A name that Name_Refusal refuses
// (empty, or longer than STORE_NAME_MAX_BYTES) stops the add before the
// store is touched, whatever keep_going. Names are unique among the inputs
// already (the caller checks). out.records is read back after the commit.
// false with "path: reason" in error; the store is then unchanged and no
// store was created. Its connections wait and say so as messages tells.
// Each record added (and, with keep_going, each name skipped as taken) gets
// a row of the audit trail, by who, in the add's transaction.
bool Add_To_Store(const std::string& path, const std::vector<StoreInput>& inputs, int64_t shard_size,
                  bool keep_going, const AuditWho& who, AddResult& out, std::string& error,
                  const StoreMessages& messages = StoreMessages());

// Removes the records of the names in one transaction, each with a row of
// the audit trail by who; a name not in the store stops it with nothing
// removed (error names the first missing).
bool Remove_From_Store(Store& store, const std::vector<std::string>& names, const AuditWho& who, std::string& error);
// Removes the records of the ids in one transaction, as Remove_From_Store
// the names.
bool Remove_Ids_From_Store(Store& store, const std::vector<int64_t>& ids, const AuditWho& who, std::string& error);

// A name in a message: its line form, cut after its first 60 bytes ("...").
std::string Name_Shown(const std::string& name);

}  // namespace gallery
}  // namespace velquist
