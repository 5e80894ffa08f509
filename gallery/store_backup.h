// velquist store backup: a copy of a store, taken while others write to it,
// as a new store of its own.
#pragma once

#include <cstdint>
#include <string>

#include "gallery/store_check.h"
#include "gallery/store_journal.h"
#include "gallery/store_records.h"

namespace velquist {
namespace gallery {

struct BackupResult {
    StoreRow copied;           // the copy's store row: shard size, generation, created, format version
    StoreInfo info;            // its records, ids and next id
    int64_t deduped_through;   // its dedupe mark
    DedupeRun run;             // the dedupe run it records
    JournalHolder holder;      // who held the journal of the store as copied (the copy names none)
    StoreCheck check;          // the copy's store check
};

// Copies the store at from, as one snapshot, into a new store at to: every
// record with its id, name, source and time, the id sequence, the
// generation, the dedupe mark and journal, as they were at one commit of
// the store. The snapshot is one SQLite statement in one read transaction
// (VACUUM INTO), so writers (adds, removes, a dedupe's journal, a server)
// go on meanwhile and none of their commits makes the copy start again.
// The copy names no holder of its journal (no dedupe runs on it): a run in
// progress when the snapshot was taken is copied unfinished, as a run whose
// dedupe ended (dedupe --resume of the copy continues it); out.holder says
// who held it. The copy is built beside to (mode 0600, less as the umask
// takes away), checked (store check) and renamed into place without
// replacing anything: to must not exist, and is absent or a whole sound
// copy at every moment. false with the reason (out.check filled when the
// copy did not check sound); nothing is then created.
bool Backup_Store(const std::string& from, const std::string& to, BackupResult& out, std::string& error,
                  const StoreMessages& messages = StoreMessages());

}  // namespace gallery
}  // namespace velquist
