#include "gallery/store_writes.h"

#include "gallery/store_queue.h"
#include "gallery/store_sql.h"

namespace velquist {
namespace gallery {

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
    sqlite3_bind_blob(insert.get(), 2, input.record.bytes, VELQUIST_RECORD_BYTES, SQLITE_STATIC);
    Bind_Text(insert.get(), 3, input.source);
    sqlite3_bind_int64(insert.get(), 4, input.source_index);
    Bind_Text(insert.get(), 5, Utc_Now());
    sqlite3_bind_int64(insert.get(), 6, Record_Checksum(input.name, input.record.bytes));
    if (!Step_Done(db, insert.get(), store.path, error)) return false;
    *id = sqlite3_last_insert_rowid(db);
    return true;
}

bool Commit_Adds(Store& store, bool upgraded, int64_t added, std::string& error) {
    for (int64_t k = 0; k < added; ++k)
        if (!Count_Change(store.db, store.path, k + 1 == added ? &store.generation : nullptr, error)) {
            Rollback(store.db);
            return false;
        }
    return Commit_Write(store, upgraded, error);
}

bool Add_Record_Unless(Store& store, const StoreInput& input, const InsideWrite& inside, OneWrite& out,
                       std::string& error) {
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
    if (!Name_Holder(store, input.name, &out.id, &out.name_taken, error)) return fail();
    if (!out.name_taken && !inside(store, &refuse, error)) return fail();
    if (out.name_taken || refuse) {
        // Nothing to add; an upgrade begun by this write is kept.
        out.refused = refuse;
        if (upgraded) return Commit_Write(store, upgraded, error);
        Rollback(db);
        return true;
    }
    if (!Insert_Record(store, input, &out.id, error)) return fail();
    if (!Commit_Change(store, upgraded, error)) return false;
    out.done = true;
    return true;
}

bool Remove_Record(Store& store, int64_t id, const InsideWrite& inside, OneWrite& out, std::string& error,
                   const std::function<bool(Store& store)>& check_needed) {
    out = OneWrite{};
    sqlite3* db = store.db;
    bool upgraded = false;
    Writer_Turn turn;   // held to the end of the write
    if (!Take_Turn(store, turn, error) || !Begin_Write(store, upgraded, error, check_needed)) return false;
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
