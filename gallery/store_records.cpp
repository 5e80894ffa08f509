/*
 * Reads records back from an open SQLite store and refuses those whose size or checksum does not
 * fit. The bulk load and the single lookup both pass a row through Check_Stored before its bytes
 * are copied out, so one damaged row fails the whole call, Store_Info's count included. The bulk
 * load also refreshes store.format_version and store.generation from the file. Find_Record does
 * not reread them: it takes the version held in the store to decide whether there is a checksum
 * column to ask for.
 */
#include "gallery/store_records.h"

#include <cstring>
#include <filesystem>

#include "gallery/public_calls.h"
#include "gallery/store_sql.h"

namespace velquist {
namespace gallery {

namespace {

std::string Damaged_Record(const Store& store, int64_t id, const std::string& name, const char* what) {
    return store.path + ": record " + std::to_string(id) + " (" + Name_As_Line(name) + "): " + what +
           "; the store is damaged: run velquist store check " + store.path;
}

// The size test comes first because the checksum is computed over the blob, which must be there
// and whole by then. With has_checksum false, as for a version-1 store, the size is the only test.
bool Check_Stored(const Store& store, const StoredRecord& r, const void* blob, int bytes, bool has_checksum,
                  int64_t checksum, std::string& error) {
    if (!blob || bytes != VELQUIST_RECORD_BYTES) {
        error = Damaged_Record(store, r.id, r.name, "it does not hold 512 bytes");
        return false;
    }
    // SQLite hands integers back as signed 64-bit values, so the column is cut to 32 bits before
    // comparing: a stored -1 compares as 4294967295.
    if (has_checksum && uint32_t(checksum) != Record_Checksum(r.name, static_cast<const uint8_t*>(blob))) {
        error = Damaged_Record(store, r.id, r.name, "checksum does not match");
        return false;
    }
    return true;
}

}  // namespace

bool Load_Store_Records(Store& store, bool names_only, std::vector<StoredRecord>& out, std::string& error) {
    return Load_Records_Between(store, names_only, INT64_MIN, INT64_MAX, out, error);
}

// On failure out is left empty, never half filled. The store's version and generation may have
// been refreshed by then all the same.
bool Load_Records_Between(Store& store, bool names_only, int64_t first_id, int64_t last_id,
                          std::vector<StoredRecord>& out, std::string& error) {
    out.clear();
    sqlite3* db = store.db;
    // One read transaction: the records and the generation they are of;
    // inside a transaction already open (a write's), that one.
    const bool own = sqlite3_get_autocommit(db) != 0;
    if (own && !Exec(db, "BEGIN", store.path, error)) return false;
    // Rolls back only a transaction begun here; one that was already open stays open for its owner
    // to end.
    const auto fail = [&]() {
        if (own) Rollback(db);
        out.clear();
        return false;
    };
    // The version again inside the transaction: another process may have upgraded the store.
    StoreRow now = store;
    int64_t count = 0;
    if (!Read_Store_Row(db, store.path, now, error) ||
        !Query_Integer(db, "SELECT count(*) FROM records", store.path, &count, error))
        return fail();
    store.format_version = now.format_version;
    store.generation = now.generation;
    const bool checked = store.format_version >= 2;
    // The count is of the whole table, so it sizes the list only when no id bound was given.
    if (first_id == INT64_MIN && last_id == INT64_MAX) out.reserve(std::size_t(count));
    // Every record's bytes are read and checked, names_only or not.
    Statement s = Prepare(db, checked ? "SELECT id, name, record, checksum FROM records WHERE id BETWEEN ? AND ? ORDER BY id"
                                      : "SELECT id, name, record, NULL FROM records WHERE id BETWEEN ? AND ? ORDER BY id",
                          store.path, error);
    // Both statements give four columns, NULL standing in for the checksum that version 1 lacks,
    // so the column numbers below hold for either.
    if (!s) return fail();
    sqlite3_bind_int64(s.get(), 1, first_id);
    sqlite3_bind_int64(s.get(), 2, last_id);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        StoredRecord r{};
        r.id = sqlite3_column_int64(s.get(), 0);
        const unsigned char* name = sqlite3_column_text(s.get(), 1);
        r.name.assign(name ? reinterpret_cast<const char*>(name) : "", std::size_t(sqlite3_column_bytes(s.get(), 1)));
        const void* blob = sqlite3_column_blob(s.get(), 2);
        const int bytes = sqlite3_column_bytes(s.get(), 2);
        if (!Check_Stored(store, r, blob, bytes, checked, sqlite3_column_int64(s.get(), 3), error)) return fail();
        if (!names_only) std::memcpy(r.record.bytes, blob, VELQUIST_RECORD_BYTES);
        out.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) {
        error = store.path + ": " + Reason(db);
        return fail();
    }
    // This finalizes the statement (the unique_ptr's reset, not sqlite3_reset), so no read is left
    // on the connection when the transaction commits.
    s.reset();
    if (own && !Exec(db, "COMMIT", store.path, error)) return fail();
    return true;
}

bool Store_Info(Store& store, StoreInfo& out, std::string& error) {
    out = StoreInfo{};
    std::vector<StoredRecord> records;
    if (!Load_Store_Records(store, false, records, error)) return false;
    out.records = int64_t(records.size());
    if (!records.empty()) {
        out.first_id = records.front().id;
        out.last_id = records.back().id;
    }
    // Malformed records are counted, not refused: their size and checksum have passed, but
    // Record_Fault finds something to say of their content.
    for (const StoredRecord& r : records) out.malformed += !Record_Fault(r.record).empty();
    int64_t sequence = 0;
    Statement s = Prepare(store.db, "SELECT seq FROM sqlite_sequence WHERE name = 'records'", store.path, error);
    if (!s) return false;
    // SQLite keeps the highest id ever given here, and no row before the first insert, which
    // leaves 0 and a next_id of 1. If ids 1 to 5 were added and 5 removed, last_id is 4 but
    // next_id is 6.
    if (sqlite3_step(s.get()) == SQLITE_ROW) sequence = sqlite3_column_int64(s.get(), 0);
    out.next_id = sequence + 1;
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(store.path, ec);
    // A size that cannot be read is reported as -1 and does not fail the call.
    out.file_bytes = ec ? -1 : int64_t(bytes);
    return true;
}

// Appends without clearing the three lists, which stay parallel only if they start at equal
// length. The names are moved out, so stored should not be read for them afterwards.
void Split_Stored(std::vector<StoredRecord>& stored, std::vector<VelquistRecord>& records,
                  std::vector<std::string>& names, std::vector<int64_t>& ids) {
    for (StoredRecord& r : stored) {
        records.push_back(r.record);
        names.push_back(std::move(r.name));
        ids.push_back(r.id);
    }
}

// Rounds up, for a shard_size above 0: 2500 records in shards of 1000 give 3499 / 1000 = 3, and
// 2000 give 2999 / 1000 = 2.
int64_t Shard_Count(int64_t records, int64_t shard_size) {
    return records <= 0 ? 0 : (records + shard_size - 1) / shard_size;
}

bool Find_Record(Store& store, int64_t id, const std::string* name, StoredFields& out, bool* found,
                 std::string& error) {
    out = StoredFields{};
    *found = false;
    // A version-1 store has no checksums yet.
    const bool checked = store.format_version >= 2;
    const std::string sql = std::string("SELECT id, name, record, source, source_index, added, ") +
                            (checked ? "checksum" : "NULL") + " FROM records WHERE " + (name ? "name" : "id") + " = ?";
    Statement s = Prepare(store.db, sql.c_str(), store.path, error);
    if (!s) return false;
    if (name) Bind_Text(s.get(), 1, *name);
    else sqlite3_bind_int64(s.get(), 1, id);
    const int rc = sqlite3_step(s.get());
    // No such record is a success with found still false; callers must look at both results.
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) {
        error = store.path + ": " + Reason(store.db);
        return false;
    }
    const auto text = [&](int column) {
        const unsigned char* t = sqlite3_column_text(s.get(), column);
        return std::string(t ? reinterpret_cast<const char*>(t) : "", std::size_t(sqlite3_column_bytes(s.get(), column)));
    };
    StoredRecord r{};
    r.id = sqlite3_column_int64(s.get(), 0);
    r.name = text(1);
    const void* blob = sqlite3_column_blob(s.get(), 2);
    if (!Check_Stored(store, r, blob, sqlite3_column_bytes(s.get(), 2), checked, sqlite3_column_int64(s.get(), 6),
                      error))
        return false;
    out.id = r.id;
    out.name = r.name;
    std::memcpy(out.record.bytes, blob, VELQUIST_RECORD_BYTES);
    out.source = text(3);
    out.source_index = sqlite3_column_int64(s.get(), 4);
    out.added = text(5);
    *found = true;
    return true;
}

}  // namespace gallery
}  // namespace velquist
