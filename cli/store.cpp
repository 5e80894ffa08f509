/*
 * Keeps template records and the progress of a dedupe run in one SQLite file. Open_Store checks
 * the file and fills a Store whose connection the reading, removing and dedupe functions use until
 * Close_Store; Add_To_Store opens and closes its own, as it may have to create the file. Adds and
 * removals run in one write transaction that also raises the store's generation by one. A dedupe
 * run notes the generation it was started on, so a later change of the records can be noticed.
 * Calls that fail return false with the reason in error.
 */
#include "cli/store.h"

#include <sqlite3.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

#include "enrol/enrolment.h"
#include "enrol/text_forms.h"

namespace velquist {
namespace cli {
namespace {

// The schema of docs/store.md, created in one transaction with the header
// fields set first.
const char SCHEMA[] =
    "CREATE TABLE store (\n"
    "    format_version INTEGER NOT NULL,\n"
    "    shard_size     INTEGER NOT NULL CHECK (shard_size BETWEEN 1 AND 100000),\n"
    "    created        TEXT NOT NULL,\n"
    "    generation     INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE records (\n"
    "    id           INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    name         TEXT NOT NULL UNIQUE,\n"
    "    record       BLOB NOT NULL CHECK (length(record) = 512),\n"
    "    source       TEXT NOT NULL,\n"
    "    source_index INTEGER NOT NULL,\n"
    "    added        TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE dedupe_run (\n"
    "    run        INTEGER PRIMARY KEY CHECK (run = 1),\n"
    "    level      INTEGER NOT NULL,\n"
    "    generation INTEGER NOT NULL,\n"
    "    started    TEXT NOT NULL,\n"
    "    finished   TEXT\n"
    ");\n"
    "CREATE TABLE dedupe_probe (\n"
    "    probe_id INTEGER PRIMARY KEY,\n"
    "    limited  TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE dedupe_match (\n"
    "    probe_id INTEGER NOT NULL,\n"
    "    found_id INTEGER NOT NULL,\n"
    "    PRIMARY KEY (probe_id, found_id)\n"
    ") WITHOUT ROWID;\n";

// A Statement finalizes itself when it leaves scope or is reset, so early returns leak nothing.
// The explicit resets further down end a statement before its transaction or connection ends.
struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

// sqlite3_errmsg tells of the latest call on the connection, so the reason has to be taken before
// the next one. The connection is null when SQLite could not allocate it.
std::string Reason(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// A statement of fixed text; values are bound to it afterwards.
Statement Prepare(sqlite3* db, const char* sql, const std::string& path, std::string& error) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        error = path + ": " + Reason(db);
        sqlite3_finalize(s);
        return Statement();
    }
    return Statement(s);
}

// SQL of fixed text without values.
bool Exec(sqlite3* db, const char* sql, const std::string& path, std::string& error) {
    // SQLite allocates the message and the caller frees it with sqlite3_free, which accepts null.
    // One text may hold several statements, as SCHEMA does: they run in order and the first
    // failure stops the rest.
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = path + ": " + (message ? message : Reason(db));
    sqlite3_free(message);
    return false;
}

// Some errors make SQLite roll back by itself, and ROLLBACK then merely fails for want of a
// transaction, so its result is not looked at. The caller's error text stays as it was.
void Rollback(sqlite3* db) { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }

// The one integer a query of fixed text gives; false when it gives none.
bool Query_Integer(sqlite3* db, const char* sql, const std::string& path, int64_t* out, std::string& error) {
    Statement s = Prepare(db, sql, path, error);
    if (!s) return false;
    if (sqlite3_step(s.get()) != SQLITE_ROW) {
        error = path + ": " + Reason(db);
        return false;
    }
    *out = sqlite3_column_int64(s.get(), 0);
    return true;
}

bool Bind_Text(sqlite3_stmt* s, int at, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the result of Utc_Now()
    // may be gone by the time the statement runs.
    return sqlite3_bind_text(s, at, text.data(), int(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

// Steps a bound statement that returns no rows and resets it for the next values.
bool Step_Done(sqlite3* db, sqlite3_stmt* s, const std::string& path, std::string& error) {
    const int rc = sqlite3_step(s);
    // A statement must be reset before new values can be bound. The reset keeps the step's error
    // message for Reason, and clearing the bindings drops the pointer to a record that was bound
    // without a copy.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc == SQLITE_DONE) return true;
    error = path + ": " + Reason(db);
    return false;
}

std::string Utc_Now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

bool Connect(const std::string& path, int flags, sqlite3** db, std::string& error) {
    *db = nullptr;
    // SQLite usually hands out a connection even when opening fails. It carries the message and
    // still has to be closed, in that order.
    if (sqlite3_open_v2(path.c_str(), db, flags, nullptr) != SQLITE_OK) {
        error = path + ": cannot open: " + Reason(*db);
        sqlite3_close_v2(*db);
        *db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(*db, STORE_BUSY_TIMEOUT_MS);
    return true;
}

// Checks the header fields and reads the store row into out.
bool Read_Store_Row(sqlite3* db, const std::string& path, Store& out, std::string& error) {
    int64_t application = 0, version = 0;
    // Opening does not read the file, so one that is no SQLite database fails at this first query.
    // The application id is checked before the version and the version before the columns, so
    // nothing is read by a layout the file may not have.
    if (!Query_Integer(db, "PRAGMA application_id", path, &application, error)) {
        error += " (not a velquist store)";
        return false;
    }
    if (uint32_t(application) != STORE_APPLICATION_ID) {
        error = path + ": not a velquist store (an SQLite database of another kind)";
        return false;
    }
    if (!Query_Integer(db, "PRAGMA user_version", path, &version, error)) return false;
    if (version != STORE_FORMAT_VERSION) {
        error = path + ": a store of format version " + std::to_string(version) + "; this program reads version " +
                std::to_string(STORE_FORMAT_VERSION);
        return false;
    }
    Statement s = Prepare(db, "SELECT shard_size, generation, created FROM store", path, error);
    if (!s) return false;
    if (sqlite3_step(s.get()) != SQLITE_ROW) {
        error = path + ": the store has no store row: " + Reason(db);
        return false;
    }
    out.shard_size = sqlite3_column_int64(s.get(), 0);
    out.generation = sqlite3_column_int64(s.get(), 1);
    const unsigned char* created = sqlite3_column_text(s.get(), 2);
    out.created = created ? reinterpret_cast<const char*>(created) : "";
    return true;
}

// Creates the tables and the store row inside the open transaction.
bool Create_Schema(sqlite3* db, const std::string& path, int64_t shard_size, std::string& error) {
    const std::string header = "PRAGMA application_id = " + std::to_string(STORE_APPLICATION_ID) +
                               "; PRAGMA user_version = " + std::to_string(STORE_FORMAT_VERSION) + ";";
    if (!Exec(db, header.c_str(), path, error) || !Exec(db, SCHEMA, path, error)) return false;
    // The generation starts at 0 and the add that creates the store raises it in the same
    // transaction, so a freshly committed store stands at 1.
    Statement s = Prepare(db, "INSERT INTO store (format_version, shard_size, created, generation) VALUES (?, ?, ?, 0)",
                          path, error);
    if (!s) return false;
    sqlite3_bind_int(s.get(), 1, STORE_FORMAT_VERSION);
    sqlite3_bind_int64(s.get(), 2, shard_size);
    Bind_Text(s.get(), 3, Utc_Now());
    return Step_Done(db, s.get(), path, error);
}

void Remove_Store_Files(const std::string& path) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix, ec);
}

// The text form of dedupe_probe.limited: shards 0, 3 and 12 become "0 3 12", and no shards an
// empty string. Split_Shards reads it back.
std::string Join_Shards(const std::vector<int32_t>& shards) {
    std::string out;
    for (int32_t k : shards) out += (out.empty() ? "" : " ") + std::to_string(k);
    return out;
}

std::vector<int32_t> Split_Shards(const char* text) {
    std::vector<int32_t> out;
    if (!text) return out;
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        // strtol skips the space before a number and sets end behind its last digit, so "0 3 12"
        // takes three rounds. With no number ahead, end stays at p, and the break keeps the loop
        // from running forever.
        const long v = std::strtol(p, &end, 10);
        if (end == p) break;
        out.push_back(int32_t(v));
        p = end;
    }
    return out;
}

}  // namespace

// The path is tested first, which gives a missing file and a directory their own messages. Opening
// without SQLITE_OPEN_CREATE keeps a mistyped path from making an empty database. On failure
// out.db is null.
bool Open_Store(const std::string& path, Store& out, std::string& error) {
    out = Store{nullptr, path, 0, 0, ""};
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = path + (std::filesystem::exists(path, ec) ? ": not a store file" : ": no such store");
        return false;
    }
    if (!Connect(path, SQLITE_OPEN_READWRITE, &out.db, error)) return false;
    if (!Read_Store_Row(out.db, path, out, error)) {
        Close_Store(out);
        return false;
    }
    return true;
}

void Close_Store(Store& store) {
    sqlite3_close_v2(store.db);
    store.db = nullptr;
}

// Adds the inputs in one transaction and creates the store on the way when the database is blank.
// A taken name ends the whole add, or with keep_going is only listed in out.skipped. shard_size
// counts at creation alone, where 0 means the default.
bool Add_To_Store(const std::string& path, const std::vector<StoreInput>& inputs, int64_t shard_size,
                  bool keep_going, AddResult& out, std::string& error) {
    out = AddResult{};
    std::error_code ec;
    const bool existed = std::filesystem::exists(path, ec);
    if (existed && !std::filesystem::is_regular_file(path, ec)) {
        error = path + ": not a store file";
        return false;
    }
    sqlite3* db = nullptr;
    if (!Connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db, error)) return false;
    bool committed = false;
    bool begun = false;
    Statement taken, insert;
    // The way out of each failure from here on: the statements go first, then the transaction,
    // then the connection. The files are removed only if there were none at the start and the
    // database still has no table, so a store that another process has created meanwhile is kept.
    const auto fail = [&]() {
        taken.reset();
        insert.reset();
        if (begun) Rollback(db);
        // Starts at 1, and Query_Integer leaves it alone when it fails, so a failed count reads as
        // not blank and nothing is removed.
        int64_t tables = 1;
        std::string ignored;
        const bool blank = !committed &&
                           Query_Integer(db, "SELECT count(*) FROM sqlite_master", path, &tables, ignored) &&
                           tables == 0;
        sqlite3_close_v2(db);
        if (!existed && blank) Remove_Store_Files(path);
        return false;
    };
    // WAL stays with the file once set; on a store that has it this changes nothing.
    int64_t blank_tables = 0;
    if (!Query_Integer(db, "SELECT count(*) FROM sqlite_master", path, &blank_tables, error)) {
        error += " (not a velquist store)";
        return fail();
    }
    // The journal mode cannot change to WAL inside a transaction, so this stands before the BEGIN.
    if (blank_tables == 0 && !Exec(db, "PRAGMA journal_mode = WAL", path, error)) return fail();
    // The write lock is taken at once, so no other process can add a name between the lookup and
    // the insert below.
    if (!Exec(db, "BEGIN IMMEDIATE", path, error)) return fail();
    begun = true;
    int64_t application = 0, tables = 0;
    if (!Query_Integer(db, "PRAGMA application_id", path, &application, error) ||
        !Query_Integer(db, "SELECT count(*) FROM sqlite_master", path, &tables, error))
        return fail();
    // Both values are read under the lock, as another process may have created the store since the
    // first count. A database with tables but no application id is not turned into a store;
    // Read_Store_Row refuses it.
    if (application == 0 && tables == 0) {
        if (!Create_Schema(db, path, shard_size ? shard_size : DEFAULT_SHARD_SIZE, error)) return fail();
        out.created = true;
    }
    Store store{db, path, 0, 0, ""};
    if (!Read_Store_Row(db, path, store, error)) return fail();

    taken = Prepare(db, "SELECT id FROM records WHERE name = ?", path, error);
    insert = Prepare(db, "INSERT INTO records (name, record, source, source_index, added) "
                                   "VALUES (?, ?, ?, ?, ?)", path, error);
    if (!taken || !insert) return fail();
    const std::string now = Utc_Now();
    for (const StoreInput& in : inputs) {
        // The lookup also sees rows inserted earlier in this transaction, so the second of two
        // inputs with the same name counts as taken.
        Bind_Text(taken.get(), 1, in.name);
        const int rc = sqlite3_step(taken.get());
        sqlite3_reset(taken.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            error = path + ": " + Reason(db);
            return fail();
        }
        if (rc == SQLITE_ROW) {
            if (!keep_going) {
                error = Name_Line(in.name) + ": the name is taken: a record of the store has it";
                return fail();
            }
            out.skipped.push_back(Name_Line(in.name) + ": the name is taken: a record of the store has it");
            continue;
        }
        Bind_Text(insert.get(), 1, in.name);
        // SQLITE_STATIC binds without a copy: the input's bytes must stay in place until Step_Done
        // has run the insert and cleared the binding.
        sqlite3_bind_blob(insert.get(), 2, in.record.bytes, RECORD_BYTES, SQLITE_STATIC);
        Bind_Text(insert.get(), 3, in.source);
        sqlite3_bind_int64(insert.get(), 4, in.source_index);
        Bind_Text(insert.get(), 5, now);
        if (!Step_Done(db, insert.get(), path, error)) return fail();
        // The id column is the table's rowid, so this is the id just given. Ids rise within the
        // transaction, so first_id and last_id enclose what was added.
        const int64_t id = sqlite3_last_insert_rowid(db);
        if (out.added == 0) out.first_id = id;
        out.last_id = id;
        ++out.added;
    }
    // An empty input list and a list of nothing but taken names both end here, and fail also
    // removes a store file that this call has just made.
    if (out.added == 0) {
        error = path + ": nothing to add";
        return fail();
    }
    if (!Exec(db, "UPDATE store SET generation = generation + 1", path, error) ||
        !Query_Integer(db, "SELECT count(*) FROM records", path, &out.records, error))
        return fail();
    taken.reset();
    insert.reset();
    if (!Exec(db, "COMMIT", path, error)) return fail();
    committed = true;
    sqlite3_close_v2(db);
    return true;
}

bool Remove_From_Store(Store& store, const std::vector<std::string>& names, std::string& error) {
    sqlite3* db = store.db;
    if (!Exec(db, "BEGIN IMMEDIATE", store.path, error)) return false;
    Statement remove = Prepare(db, "DELETE FROM records WHERE name = ?", store.path, error);
    if (!remove) {
        Rollback(db);
        return false;
    }
    std::set<std::string> seen;
    for (const std::string& name : names) {
        // A repeated name is skipped, as its second DELETE would change no row and be reported as
        // missing.
        if (!seen.insert(name).second) continue;
        Bind_Text(remove.get(), 1, name);
        if (!Step_Done(db, remove.get(), store.path, error)) {
            Rollback(db);
            return false;
        }
        if (sqlite3_changes(db) == 0) {
            error = Name_Line(name) + ": no record of that name in " + store.path;
            Rollback(db);
            return false;
        }
    }
    remove.reset();
    if (!Exec(db, "UPDATE store SET generation = generation + 1", store.path, error) ||
        !Query_Integer(db, "SELECT generation FROM store", store.path, &store.generation, error) ||
        !Exec(db, "COMMIT", store.path, error)) {
        Rollback(db);
        return false;
    }
    return true;
}

// Fills out in id order and sets store.generation to the generation of these very records. A
// failure leaves out empty, so a partial list is never handed over.
bool Load_Store_Records(Store& store, bool names_only, std::vector<StoredRecord>& out, std::string& error) {
    out.clear();
    sqlite3* db = store.db;
    // One read transaction: the records and the generation they are of.
    if (!Exec(db, "BEGIN", store.path, error)) return false;
    const auto fail = [&]() {
        Rollback(db);
        out.clear();
        return false;
    };
    int64_t count = 0;
    if (!Query_Integer(db, "SELECT generation FROM store", store.path, &store.generation, error) ||
        !Query_Integer(db, "SELECT count(*) FROM records", store.path, &count, error))
        return fail();
    out.reserve(std::size_t(count));
    Statement s = Prepare(db, names_only ? "SELECT id, name, NULL FROM records ORDER BY id"
                                         : "SELECT id, name, record FROM records ORDER BY id",
                          store.path, error);
    if (!s) return fail();
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        StoredRecord r{};
        r.id = sqlite3_column_int64(s.get(), 0);
        const unsigned char* name = sqlite3_column_text(s.get(), 1);
        r.name.assign(name ? reinterpret_cast<const char*>(name) : "", std::size_t(sqlite3_column_bytes(s.get(), 1)));
        if (!names_only) {
            const void* blob = sqlite3_column_blob(s.get(), 2);
            if (!blob || sqlite3_column_bytes(s.get(), 2) != RECORD_BYTES) {
                error = store.path + ": record " + std::to_string(r.id) + " does not hold 512 bytes";
                return fail();
            }
            std::memcpy(r.record.bytes, blob, RECORD_BYTES);
        }
        out.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) {
        error = store.path + ": " + Reason(db);
        return fail();
    }
    s.reset();
    if (!Exec(db, "COMMIT", store.path, error)) return fail();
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
    for (const StoredRecord& r : records) out.malformed += !Malformed_Reason(r.record).empty();
    int64_t sequence = 0;
    // sqlite_sequence keeps the highest id ever given, even after its record was removed, and has
    // no row before the first insert. With ids 1..5 added and 5 removed, last_id is 4 and next_id
    // is 6.
    Statement s = Prepare(store.db, "SELECT seq FROM sqlite_sequence WHERE name = 'records'", store.path, error);
    if (!s) return false;
    if (sqlite3_step(s.get()) == SQLITE_ROW) sequence = sqlite3_column_int64(s.get(), 0);
    out.next_id = sequence + 1;
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(store.path, ec);
    out.file_bytes = ec ? -1 : int64_t(bytes);
    return true;
}

int64_t Shard_Count(int64_t records, int64_t shard_size) {
    // Rounds up: with shards of 1000, 2000 records give 2999 / 1000 = 2 and 2001 give 3000 / 1000
    // = 3. The table's CHECK keeps a store's shard_size from being 0.
    return records <= 0 ? 0 : (records + shard_size - 1) / shard_size;
}

bool Read_Dedupe_Run(Store& store, DedupeRun& out, std::string& error) {
    out = DedupeRun{};
    Statement s = Prepare(store.db, "SELECT level, generation, finished IS NOT NULL FROM dedupe_run", store.path, error);
    if (!s) return false;
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
        out.present = true;
        out.level = sqlite3_column_int(s.get(), 0);
        out.generation = sqlite3_column_int64(s.get(), 1);
        out.finished = sqlite3_column_int(s.get(), 2) != 0;
    } else if (rc != SQLITE_DONE) {
        error = store.path + ": " + Reason(store.db);
        return false;
    }
    s.reset();
    return Query_Integer(store.db, "SELECT count(*) FROM dedupe_probe", store.path, &out.probes_done, error);
}

// Wipes the previous run and enters the new one in the same transaction, so the old results go
// only if the new row is in.
bool Start_Dedupe_Run(Store& store, int32_t level, std::string& error) {
    sqlite3* db = store.db;
    if (!Exec(db, "BEGIN IMMEDIATE", store.path, error)) return false;
    Statement s;
    const bool ok = Exec(db, "DELETE FROM dedupe_match; DELETE FROM dedupe_probe; DELETE FROM dedupe_run;",
                         store.path, error) &&
                    (s = Prepare(db, "INSERT INTO dedupe_run (run, level, generation, started) VALUES (1, ?, ?, ?)",
                                 store.path, error)) != nullptr;
    if (!ok) {
        Rollback(db);
        return false;
    }
    sqlite3_bind_int(s.get(), 1, level);
    // This is the generation last read into store, not asked of the file again, so the run stands
    // for the records the caller loaded through it.
    sqlite3_bind_int64(s.get(), 2, store.generation);
    Bind_Text(s.get(), 3, Utc_Now());
    if (!Step_Done(db, s.get(), store.path, error)) {
        Rollback(db);
        return false;
    }
    s.reset();
    if (!Exec(db, "COMMIT", store.path, error)) {
        Rollback(db);
        return false;
    }
    return true;
}

// Writes probes and matches in one transaction, so an interruption cannot leave a probe counted as
// done without the matches passed with it. A probe already stored breaks the primary key and rolls
// back the whole batch.
bool Commit_Dedupe_Batch(Store& store, const std::vector<DedupeProbe>& probes,
                         const std::vector<DedupeMatch>& matches, std::string& error) {
    sqlite3* db = store.db;
    if (!Exec(db, "BEGIN IMMEDIATE", store.path, error)) return false;
    Statement probe = Prepare(db, "INSERT INTO dedupe_probe (probe_id, limited) VALUES (?, ?)", store.path, error);
    Statement match = Prepare(db, "INSERT INTO dedupe_match (probe_id, found_id) VALUES (?, ?)", store.path, error);
    bool ok = probe && match;
    for (std::size_t i = 0; ok && i < probes.size(); ++i) {
        sqlite3_bind_int64(probe.get(), 1, probes[i].probe_id);
        Bind_Text(probe.get(), 2, Join_Shards(probes[i].limited));
        ok = Step_Done(db, probe.get(), store.path, error);
    }
    for (std::size_t i = 0; ok && i < matches.size(); ++i) {
        sqlite3_bind_int64(match.get(), 1, matches[i].probe_id);
        sqlite3_bind_int64(match.get(), 2, matches[i].found_id);
        ok = Step_Done(db, match.get(), store.path, error);
    }
    probe.reset();
    match.reset();
    if (!ok || !Exec(db, "COMMIT", store.path, error)) {
        Rollback(db);
        return false;
    }
    return true;
}

bool Finish_Dedupe_Run(Store& store, std::string& error) {
    Statement s = Prepare(store.db, "UPDATE dedupe_run SET finished = ?", store.path, error);
    if (!s) return false;
    Bind_Text(s.get(), 1, Utc_Now());
    return Step_Done(store.db, s.get(), store.path, error);
}

bool Read_Dedupe_Progress(Store& store, std::vector<DedupeProbe>& probes, std::vector<DedupeMatch>& matches,
                          std::string& error) {
    probes.clear();
    matches.clear();
    sqlite3* db = store.db;
    // One read transaction shows both tables in the same state, so a batch committed meanwhile is
    // seen whole or not at all.
    if (!Exec(db, "BEGIN", store.path, error)) return false;
    Statement p = Prepare(db, "SELECT probe_id, limited FROM dedupe_probe ORDER BY probe_id", store.path, error);
    Statement m = Prepare(db, "SELECT probe_id, found_id FROM dedupe_match ORDER BY probe_id, found_id", store.path,
                          error);
    bool ok = p && m;
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(p.get())) == SQLITE_ROW)
        probes.push_back(DedupeProbe{sqlite3_column_int64(p.get(), 0),
                                     Split_Shards(reinterpret_cast<const char*>(sqlite3_column_text(p.get(), 1)))});
    ok = ok && rc == SQLITE_DONE;
    while (ok && (rc = sqlite3_step(m.get())) == SQLITE_ROW)
        matches.push_back(DedupeMatch{sqlite3_column_int64(m.get(), 0), sqlite3_column_int64(m.get(), 1)});
    ok = ok && rc == SQLITE_DONE;
    if (!ok && error.empty()) error = store.path + ": " + Reason(db);
    p.reset();
    m.reset();
    Rollback(db);   // a read transaction: nothing to keep
    return ok;
}

// Appends without clearing, so the three vectors must come in with equal lengths for one index to
// mean the same record in each. The names are moved out, so those in stored must not be relied on
// afterwards.
void Split_Stored(std::vector<StoredRecord>& stored, std::vector<TemplateRecord>& records,
                  std::vector<std::string>& names, std::vector<int64_t>& ids) {
    for (StoredRecord& r : stored) {
        records.push_back(r.record);
        names.push_back(std::move(r.name));
        ids.push_back(r.id);
    }
}

}  // namespace cli
}  // namespace velquist
