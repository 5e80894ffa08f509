// velquist store check and salvage: every check of a store file, read
// around damage, and the copy of what is intact into a new store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gallery/store_audit.h"
#include "gallery/store_records.h"

namespace velquist {
namespace gallery {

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
    std::string audit_state;              // the audit trail: "12 entries, from generation 0 to 9" and the like
    std::vector<std::string> audit;       // what is wrong with it (store_audit.h)
    std::vector<AuditEntry> audit_rows;   // its rows as read, which a salvage copies
    bool Sound() const {
        return integrity.size() == 1 && integrity[0] == "ok" && header.empty() && damaged.empty() &&
               names.empty() && journal.empty() && audit.empty();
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

}  // namespace gallery
}  // namespace velquist
