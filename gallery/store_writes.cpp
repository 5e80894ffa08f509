/*
 * Adds or removes one record as a whole transaction, and supplies the steps from which an add of
 * several records is put together. Both single writes run in the same order: the writer's turn,
 * the start of the transaction, the generation, the caller's step, the change, the audit row, the
 * commit. Name_Holder, Insert_Record and Commit_Adds begin no transaction themselves, so one has
 * to be open on store.db already. A true return means that the transaction ended properly, not
 * that a record changed; the flags of OneWrite tell which.
 */
#include "gallery/store_writes.h"

#include "gallery/store_queue.h"
#include "gallery/store_sql.h"

namespace velquist {
namespace gallery {

// Writes *id only when a record holds the name. When none does, *id keeps what it held, which
// leaves the 0 of a fresh OneWrite in place for a refused add.
bool Name_Holder(Store& store, const std::string& name, int64_t* id, bool* found, std::string& error) {
    Statement taken = Prepare(store.db, "SELECT id FROM records WHERE name = ?", store.path, error);
    if (!taken) return false;
    Bind_Text(taken.get(), 1, name);
    const int rc = sqlite3_step(taken.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        error = store.path + ": " + Reason(store.db);
        return false;
    }
    *found = rc == SQLITE_ROW;
    if (*found) *id = sqlite3_column_int64(taken.get(), 0);
    return true;
}

bool Insert_Record(Store& store, const StoreInput& input, int64_t* id, std::string& error) {
    sqlite3* db = store.db;
    Statement insert = Prepare(db, "INSERT INTO records (name, record, source, source_index, added, checksum) "
                                   "VALUES (?, ?, ?, ?, ?, ?)", store.path, error);
    if (!insert) return false;
    Bind_Text(insert.get(), 1, input.name);
    // SQLITE_STATIC makes SQLite read the caller's bytes in place, so input.record must stay
    // unchanged until the statement has been stepped.
    sqlite3_bind_blob(insert.get(), 2, input.record.bytes, VELQUIST_RECORD_BYTES, SQLITE_STATIC);
    Bind_Text(insert.get(), 3, input.source);
    sqlite3_bind_int64(insert.get(), 4, input.source_index);
    Bind_Text(insert.get(), 5, Utc_Now());
    sqlite3_bind_int64(insert.get(), 6, Record_Checksum(input.name, input.record.bytes));
    // The new id is read straight after this step, because sqlite3_last_insert_rowid belongs to
    // the connection and a later insert, into any table, would replace it.
    if (!Step_Done(db, insert.get(), store.path, error)) return false;
    *id = sqlite3_last_insert_rowid(db);
    return true;
}

bool Commit_Adds(Store& store, bool upgraded, int64_t added, std::string& error) {
    // Only the last pass hands over store.generation: with added = 3, passes 0 and 1 give nullptr
    // and pass 2 gives the field. With added = 0 nothing is counted and only the commit runs.
    for (int64_t k = 0; k < added; ++k)
        if (!Count_Change(store.db, store.path, k + 1 == added ? &store.generation : nullptr, error)) {
            Rollback(store.db);
            return false;
        }
    return Commit_Write(store, upgraded, error);
}

namespace {

// ---- The audit trail: the row of one write, in its transaction.
bool Audit_Add(Store& store, const AuditWho& who, const StoreInput& input, const OneWrite& out, bool refused,
               std::string& error) {
    const char* outcome = refused ? "duplicate" : out.name_taken ? "name_taken" : "added";
    // A taken name needs a look at the stored bytes, which can replace the outcome chosen above.
    if (out.name_taken && !Name_Taken_Outcome(store.db, store.path, out.id, input.record.bytes, &outcome, error))
        return false;
    return Write_Audit_Row(store.db, store.path, who, &input.name, out.id, outcome, refused || out.name_taken ? 0 : 1,
                           error);
}

}  // namespace

bool Add_Record_Unless(Store& store, const StoreInput& input, const InsideWrite& inside, const AuditWho& who,
                       OneWrite& out, std::string& error) {
    out = OneWrite{};
    sqlite3* db = store.db;
    bool upgraded = false;
    Writer_Turn turn;   // held to the end of the write
    if (!Take_Turn(store, turn, error) || !Begin_Write(store, upgraded, error)) return false;
    const auto fail = [&]() {
        Rollback(db);
        return false;
    };
    if (!Read_Generation(store, &store.generation, error)) return fail();
    bool refuse = false;
    // The name is looked up before the caller's step, so a search that may be costly is not run
    // for an add that cannot happen.
    if (!Name_Holder(store, input.name, &out.id, &out.name_taken, error)) return fail();
    if (!out.name_taken && !inside(store, &refuse, error)) return fail();
    if (out.name_taken || refuse) {
        // Nothing to add; an upgrade begun by this write is kept, and so is the refusal's row of the trail.
        out.refused = refuse;
        if (!Audit_Add(store, who, input, out, refuse, error)) return fail();
        // This path returns true with done still false.
        return Commit_Write(store, upgraded, error);
    }
    if (!Insert_Record(store, input, &out.id, error)) return fail();
    if (!Audit_Add(store, who, input, out, false, error)) return fail();
    if (!Commit_Change(store, upgraded, error)) return false;
    // Set only after the commit, so a failed commit leaves done false even though out.id already
    // holds the new id.
    out.done = true;
    return true;
}

bool Remove_Record(Store& store, int64_t id, const InsideWrite& inside, const AuditWho& who, OneWrite& out,
                   std::string& error, const std::function<bool(Store& store)>& check_needed) {
    out = OneWrite{};
    sqlite3* db = store.db;
    bool upgraded = false;
    Writer_Turn turn;   // held to the end of the write
    if (!Take_Turn(store, turn, error) || !Begin_Write(store, upgraded, error, check_needed)) return false;
    // Declared ahead of fail so that the lambda can drop a half-run DELETE before it rolls back.
    Statement remove;
    const auto fail = [&]() {
        remove.reset();
        Rollback(db);
        return false;
    };
    bool refuse = false;
    if (!Read_Generation(store, &store.generation, error) || !inside(store, &refuse, error)) return fail();
    out.id = id;
    std::string name;   // the removed record's, for the trail
    if (!refuse) {
        // RETURNING hands back the name from the DELETE itself, so no separate read is needed
        // before the row is gone.
        remove = Prepare(db, "DELETE FROM records WHERE id = ? RETURNING name", store.path, error);
        if (!remove) return fail();
        sqlite3_bind_int64(remove.get(), 1, id);
        int rc = sqlite3_step(remove.get());
        // An error also sets missing here, so the flag means something only once the SQLITE_DONE
        // check below has passed.
        out.missing = rc != SQLITE_ROW;
        // The name is taken before the next step, which ends the life of the column's memory.
        if (rc == SQLITE_ROW) name = Column_Bytes(remove.get(), 0);
        while (rc == SQLITE_ROW) rc = sqlite3_step(remove.get());
        if (rc != SQLITE_DONE) {
            error = store.path + ": " + Reason(db);
            return fail();
        }
    }
    if (refuse || out.missing) {
        // Nothing removed; an upgrade begun by this write is kept, and so is the refusal's row of the trail.
        out.refused = refuse;
        remove.reset();
        if (!Write_Audit_Row(db, store.path, who, nullptr, id, refuse ? "refused" : "no_record", 0, error)) return fail();
        return Commit_Write(store, upgraded, error);
    }
    // The DELETE is finalised before the audit row and the commit, since SQLite refuses to commit
    // while a write statement is still running.
    remove.reset();
    if (!Write_Audit_Row(db, store.path, who, &name, id, "removed", 1, error)) return fail();   // the trail
    if (!Commit_Change(store, upgraded, error)) return false;
    out.done = true;
    return true;
}

}  // namespace gallery
}  // namespace velquist
