#include "gallery/store_writes.h"

#include "gallery/store_queue.h"
#include "gallery/store_sql.h"

namespace velquist {
namespace gallery {

bool Add_Record_Unless(Store& store, const StoreInput& input, const InsideWrite& inside, OneWrite& out,
                       std::string& error) {
    out = OneWrite{};
    sqlite3* db = store.db;
    bool upgraded = false;
    Writer_Turn turn;   // held to the end of the write
    if (!Take_Turn(store, turn, error) || !Begin_Write(store, upgraded, error)) return false;
    Statement taken, insert;
    const auto fail = [&]() {
        taken.reset();
        insert.reset();
        Rollback(db);
        return false;
    };
    if (!Read_Generation(store, &store.generation, error)) return fail();
    taken = Prepare(db, "SELECT id FROM records WHERE name = ?", store.path, error);
    if (!taken) return fail();
    Bind_Text(taken.get(), 1, input.name);
    const int rc = sqlite3_step(taken.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        error = store.path + ": " + Reason(db);
        return fail();
    }
    bool refuse = false;
    if (rc == SQLITE_ROW) {
        out.name_taken = true;
        out.id = sqlite3_column_int64(taken.get(), 0);
    } else if (!inside(store, &refuse, error)) {
        return fail();
    }
    if (out.name_taken || refuse) {
        // Nothing to add; an upgrade begun by this write is kept.
        out.refused = refuse;
        taken.reset();
        if (upgraded) return Commit_Write(store, upgraded, error);
        Rollback(db);
        return true;
    }
    insert = Prepare(db, "INSERT INTO records (name, record, source, source_index, added, checksum) "
                         "VALUES (?, ?, ?, ?, ?, ?)", store.path, error);
    if (!insert) return fail();
    Bind_Text(insert.get(), 1, input.name);
    sqlite3_bind_blob(insert.get(), 2, input.record.bytes, VELQUIST_RECORD_BYTES, SQLITE_STATIC);
    Bind_Text(insert.get(), 3, input.source);
    sqlite3_bind_int64(insert.get(), 4, input.source_index);
    Bind_Text(insert.get(), 5, Utc_Now());
    sqlite3_bind_int64(insert.get(), 6, Record_Checksum(input.name, input.record.bytes));
    if (!Step_Done(db, insert.get(), store.path, error)) return fail();
    out.id = sqlite3_last_insert_rowid(db);
    taken.reset();
    insert.reset();
    if (!Commit_Change(store, upgraded, error)) return false;
    out.done = true;
    return true;
}

bool Remove_Record(Store& store, int64_t id, const InsideWrite& inside, OneWrite& out, std::string& error) {
    out = OneWrite{};
    sqlite3* db = store.db;
    bool upgraded = false;
    Writer_Turn turn;   // held to the end of the write
    if (!Take_Turn(store, turn, error) || !Begin_Write(store, upgraded, error)) return false;
    Statement remove;
    const auto fail = [&]() {
        remove.reset();
        Rollback(db);
        return false;
    };
    bool refuse = false;
    if (!Read_Generation(store, &store.generation, error) || !inside(store, &refuse, error)) return fail();
    out.id = id;
    if (!refuse) {
        remove = Prepare(db, "DELETE FROM records WHERE id = ?", store.path, error);
        if (!remove) return fail();
        sqlite3_bind_int64(remove.get(), 1, id);
        if (!Step_Done(db, remove.get(), store.path, error)) return fail();
        out.missing = sqlite3_changes(db) == 0;
    }
    if (refuse || out.missing) {
        out.refused = refuse;
        remove.reset();
        if (upgraded) return Commit_Write(store, upgraded, error);
        Rollback(db);
        return true;
    }
    remove.reset();
    if (!Commit_Change(store, upgraded, error)) return false;
    out.done = true;
    return true;
}

}  // namespace gallery
}  // namespace velquist
