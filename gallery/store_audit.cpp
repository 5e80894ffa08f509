/*
 * Writes, reads and checks the rows of the `audit` table that record writes to a gallery store.
 * AuditRows inserts inside the caller's write transaction, taking the generation from the `store`
 * table once and adding each row's step to it. Read_Audit and Check_Audit share one reader, which
 * returns rows in seq order. Check_Audit compares the generations of the added and removed rows
 * with the store's own and lists those that no row covers. The rows it reads can go to
 * Carry_Audit, which inserts them with their numbers and sets the generation to match.
 */
#include "gallery/store_audit.h"

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <set>

#include "gallery/store_sql.h"
#include "velquist.h"

namespace velquist {
namespace gallery {
namespace {

// The columns of the table, in order, as the schema makes them.
const char* const AUDIT_COLUMNS[] = {"seq",    "time",    "actor",     "client",  "os_user",
                                     "action", "name",    "record_id", "outcome", "generation"};

// The table's statement (CREATE TABLE IF NOT EXISTS), read from the schema once.
const std::string& Audit_Table() {
    static const std::string sql = Schema_Part("audit");
    return sql;
}

// A false return means that the query failed, and *exists is then left as it was; a missing table
// is a true return with *exists false.
bool Audit_Table_Exists(sqlite3* db, const std::string& path, bool* exists, std::string& error) {
    int64_t n = 0;
    if (!Query_Integer(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'audit'", path, &n,
                       error))
        return false;
    *exists = n > 0;
    return true;
}

// The rows at or after since, in the order written; false with the reason
// (out then holds those read before it).
bool Read_Rows(sqlite3* db, const std::string& path, const std::string& since, std::vector<AuditEntry>& out,
               std::string& error) {
    // The column order here fixes the indexes 0 to 9 used below. The times are compared as text,
    // which follows their order in time because the trail writes them all in one fixed-width form.
    Statement s = Prepare(db, "SELECT seq, time, actor, client, os_user, action, name, record_id, outcome, generation "
                              "FROM audit WHERE time >= ? ORDER BY seq", path, error);
    if (!s) return false;
    Bind_Text(s.get(), 1, since);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        AuditEntry e;
        e.seq = sqlite3_column_int64(s.get(), 0);
        e.time = Column_Bytes(s.get(), 1);
        e.actor = Column_Bytes(s.get(), 2);
        e.client = Column_Bytes(s.get(), 3);
        e.user = Column_Bytes(s.get(), 4);
        e.action = Column_Bytes(s.get(), 5);
        // A NULL name and an empty one both give an empty string, so the column type is what tells
        // them apart.
        e.has_name = sqlite3_column_type(s.get(), 6) != SQLITE_NULL;
        e.name = Column_Bytes(s.get(), 6);
        // NULL is read as 0, the entry's mark for no record; the inserts bind an id only when it
        // is above 0.
        e.id = sqlite3_column_type(s.get(), 7) == SQLITE_NULL ? 0 : sqlite3_column_int64(s.get(), 7);
        e.outcome = Column_Bytes(s.get(), 8);
        e.generation = sqlite3_column_int64(s.get(), 9);
        out.push_back(std::move(e));
    }
    if (rc == SQLITE_DONE) return true;
    error = path + ": the audit trail cannot be read: " + Reason(db);
    return false;
}

// Is the change of a row counted in the generation (a record added or removed)?
bool Is_Change(const std::string& outcome) { return outcome == "added" || outcome == "removed"; }

// A gap of one generation, (4, 4), gives "generation 4"; (4, 6) gives "generations 4..6", both
// ends included.
std::string Range_Text(int64_t a, int64_t b) {
    return a == b ? "generation " + std::to_string(a) : "generations " + std::to_string(a) + ".." + std::to_string(b);
}

}  // namespace

const char* Actor_Word(AuditActor actor) {
    switch (actor) {
        case AuditActor::PYTHON: return "python";
        case AuditActor::SERVER: return "server";
        case AuditActor::PROGRAM: break;
    }
    return "program";
}

std::string Utc_Time_Now() { return Utc_Now(); }

// The effective uid decides. A failed lookup and a uid without an entry both fall back to the
// number. The name found lies in the local buffer, so it has to be copied into the returned
// string.
std::string Process_User() {
    const uid_t uid = geteuid();
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

// The path and the AuditWho are held by reference, so both must outlive this object; a temporary
// passed for either would dangle at the first Add.
AuditRows::AuditRows(sqlite3* db, const std::string& path, const AuditWho& who) : db_(db), path_(path), who_(who) {}

AuditRows::~AuditRows() { sqlite3_finalize(insert_); }

bool AuditRows::Add(const std::string* name, int64_t id, const char* outcome, int generation_step,
                    std::string& error) {
    // insert_ also marks that the setup is done: when a step of it fails, insert_ stays null and
    // the next Add tries again. Time, user and generation are taken once, so the rows of one
    // object share them.
    if (!insert_) {
        if (!Exec(db_, Audit_Table().c_str(), path_, error) ||
            !Query_Integer(db_, "SELECT generation FROM store", path_, &generation_, error))
            return false;
        Statement s = Prepare(db_, "INSERT INTO audit (time, actor, client, os_user, action, name, record_id, outcome, "
                                   "generation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", path_, error);
        if (!s) return false;
        insert_ = s.release();
        time_ = Utc_Now();
        user_ = who_.user.empty() ? Process_User() : who_.user;
    }
    AuditEntry e;
    // With the store at generation 7, a step of 1 records 8 and a step of 0 records 7. generation_
    // itself does not advance, so several changes written through one object all record 8.
    e.generation = generation_ + generation_step;
    e.time = time_;
    e.actor = Actor_Word(who_.actor);
    e.client = who_.client;
    e.user = user_;
    e.action = who_.action;
    e.has_name = name != nullptr;
    if (name) e.name = *name;
    e.id = id;
    e.outcome = outcome;
    sqlite3_stmt* s = insert_;
    Bind_Text(s, 1, e.time);
    Bind_Text(s, 2, e.actor);
    Bind_Text(s, 3, e.client);
    Bind_Text(s, 4, e.user);
    Bind_Text(s, 5, e.action);
    if (name) Bind_Text(s, 6, *name);
    if (id > 0) sqlite3_bind_int64(s, 7, id);
    Bind_Text(s, 8, e.outcome);
    sqlite3_bind_int64(s, 9, e.generation);
    if (!Step_Done(db_, s, path_, error)) return false;
    // This is the rowid of the latest insert on the connection, so it must be read before anything
    // else inserts there.
    e.seq = sqlite3_last_insert_rowid(db_);
    if (who_.written) who_.written->push_back(std::move(e));
    return true;
}

// The setup is repeated on each call and the statement is finalized on return; a write of many
// rows does better to keep one AuditRows.
bool Write_Audit_Row(sqlite3* db, const std::string& path, const AuditWho& who, const std::string* name, int64_t id,
                     const char* outcome, int generation_step, std::string& error) {
    AuditRows rows(db, path, who);
    return rows.Add(name, id, outcome, generation_step, error);
}

bool Name_Taken_Outcome(sqlite3* db, const std::string& path, int64_t id, const uint8_t* record, const char** outcome,
                        std::string& error) {
    Statement s = Prepare(db, "SELECT record FROM records WHERE id = ?", path, error);
    if (!s) return false;
    sqlite3_bind_int64(s.get(), 1, id);
    const int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        error = path + ": " + Reason(db);
        return false;
    }
    const void* held = rc == SQLITE_ROW ? sqlite3_column_blob(s.get(), 0) : nullptr;
    // The length is compared first so that memcmp never reads past a shorter blob. An id without a
    // row leaves held null and so gives "name_taken", not an error.
    const bool same = held && sqlite3_column_bytes(s.get(), 0) == VELQUIST_RECORD_BYTES &&
                      std::memcmp(held, record, VELQUIST_RECORD_BYTES) == 0;
    *outcome = same ? "repeated" : "name_taken";
    return true;
}

bool Read_Audit(Store& store, const std::string& since, std::vector<AuditEntry>& out, bool* kept,
                std::string& error) {
    out.clear();
    sqlite3* db = store.db;
    // One read transaction: the check for the table and the rows see one state.
    if (!Exec(db, "BEGIN", store.path, error)) return false;
    // Each return after BEGIN goes through here to end the transaction. The argument is evaluated
    // before the call, so the rows are already read and their statement finalized when COMMIT
    // runs.
    const auto done = [&](bool ok) {
        Exec(db, "COMMIT", store.path, error);
        return ok;
    };
    if (!Audit_Table_Exists(db, store.path, kept, error)) return done(false);
    if (!*kept) return done(true);
    return done(Read_Rows(db, store.path, since, out, error));
}

bool Audit_Time(const std::string& text, std::string& out) {
    std::string t = text;
    if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) t.pop_back();
    // The shape: digits where the full form has them, its separators elsewhere.
    static const char FULL[] = "dddd-dd-ddTdd:dd:dd";
    // These are the lengths of a date, a time to the minute and a time to the second. Each is a
    // prefix of FULL, which keeps the index below within it.
    if (t.size() != 10 && t.size() != 16 && t.size() != 19) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char want = FULL[i];
        const char c = want == 'T' && t[i] == 't' ? 'T' : t[i];
        if (want == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != want) return false;
    }
    // std::stoi throws on text that is not a number; the check of the shape above has left only
    // digits at these positions.
    const int month = std::stoi(t.substr(5, 2)), day = std::stoi(t.substr(8, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    if (t.size() > 10) {
        t[10] = 'T';
        if (std::stoi(t.substr(11, 2)) > 23 || std::stoi(t.substr(14, 2)) > 59) return false;
        // A second of 60 is accepted, as UTC has leap seconds.
        if (t.size() > 16 && std::stoi(t.substr(17, 2)) > 60) return false;
    }
    // Each form ends up 20 characters long (10 + 10, 16 + 4 or 19 + 1), as comparing times as text
    // requires.
    out = t.size() == 10 ? t + "T00:00:00Z" : t.size() == 16 ? t + ":00Z" : t + "Z";
    return true;
}

void Check_Audit(sqlite3* db, const std::string& path, int64_t generation, std::string& state,
                 std::vector<std::string>& problems, std::vector<AuditEntry>& rows_read) {
    rows_read.clear();
    std::string error;
    bool exists = false;
    if (!Audit_Table_Exists(db, path, &exists, error)) {
        problems.push_back("cannot be read: " + error);
        return;
    }
    if (!exists) {
        state = "none kept yet (the first add or remove makes the table)";
        return;
    }
    {
        Statement info = Prepare(db, "PRAGMA table_info(audit)", path, error);
        std::vector<std::string> columns;
        while (info && sqlite3_step(info.get()) == SQLITE_ROW) columns.push_back(Column_Bytes(info.get(), 1));
        const std::vector<std::string> want(std::begin(AUDIT_COLUMNS), std::end(AUDIT_COLUMNS));
        if (columns != want) {
            std::string found;
            for (const std::string& c : columns) found += (found.empty() ? "" : ", ") + c;
            problems.push_back("the table has the columns (" + found + "), not those of the schema");
            return;
        }
    }
    // On failure the rows read so far stay in rows_read, and state is not set.
    if (!Read_Rows(db, path, "", rows_read, error)) {
        problems.push_back("its rows cannot all be read (" + std::to_string(rows_read.size()) + " read): " +
                           Reason(db));
        return;
    }
    int64_t rows = 0, first = -1, last_seen = -1;
    std::set<int64_t> changed;   // generations a change of a row made
    bool above = false;
    for (const AuditEntry& e : rows_read) {
        ++rows;
        const int64_t g = e.generation;
        // A change recorded at generation 5 took the store there from 4, so the trail begins at 4;
        // a refusal leaves the generation alone, so it begins at the refusal's own.
        if (first < 0) first = Is_Change(e.outcome) ? g - 1 : g;
        if (Is_Change(e.outcome)) changed.insert(g);
        if (g > generation) above = true;
        last_seen = g;
    }
    if (above) problems.push_back("a row names a generation above the store's " + std::to_string(generation));
    state = rows == 0 ? "no entries"
                      : std::to_string(rows) + (rows == 1 ? " entry" : " entries") + ", from generation " +
                            std::to_string(first) + " to " + std::to_string(last_seen);
    if (rows == 0) return;
    // Every change counted since the first entry has an entry; one that has
    // none was made by a writer that keeps no trail (an older release, or
    // another SQLite tool): said, not a fault of the file.
    std::vector<std::string> gaps;
    int64_t gap_from = -1, gap_count = 0;
    // The loop goes one past the store's generation so that a gap still open at the end is closed.
    // With first 3, generation 9 and changes at 4, 5 and 8, it finds 6..7, and the pass for 10
    // closes the gap at 9.
    for (int64_t g = first + 1; g <= generation + 1; ++g) {
        const bool missing = g <= generation && !changed.count(g);
        if (missing && gap_from < 0) gap_from = g;
        if (!missing && gap_from >= 0) {
            // Only the first five gaps are kept as text while the count goes on: seven gaps list
            // five and add "and 2 more".
            if (gap_count++ < 5) gaps.push_back(Range_Text(gap_from, g - 1));
            gap_from = -1;
        }
    }
    if (gap_count) {
        std::string list;
        for (const std::string& g : gaps) list += (list.empty() ? "" : ", ") + g;
        if (gap_count > 5) list += " and " + std::to_string(gap_count - 5) + " more";
        state += "; changes without an entry (a writer that keeps no trail): " + list;
    }
}

// With no rows it returns at once and leaves the new store's generation as it is. Otherwise a
// false return can leave some rows inserted, so the caller must not commit then.
bool Carry_Audit(sqlite3* db, const std::string& path, const std::vector<AuditEntry>& rows, int64_t generation,
                 std::string& error) {
    if (rows.empty()) return true;
    if (!Exec(db, Audit_Table().c_str(), path, error)) return false;
    {
        // AuditRows::Add counts from this value, so without it later rows would record generations
        // below those carried over.
        Statement g = Prepare(db, "UPDATE store SET generation = ?", path, error);
        if (!g) return false;
        sqlite3_bind_int64(g.get(), 1, generation);
        if (!Step_Done(db, g.get(), path, error)) return false;
    }
    Statement s = Prepare(db, "INSERT INTO audit (seq, time, actor, client, os_user, action, name, record_id, outcome, "
                              "generation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", path, error);
    if (!s) return false;
    for (const AuditEntry& e : rows) {
        // The number is bound explicitly, unlike in AuditRows::Add where SQLite assigns it, so the
        // rows keep their order and their gaps.
        sqlite3_bind_int64(s.get(), 1, e.seq);
        Bind_Text(s.get(), 2, e.time);
        Bind_Text(s.get(), 3, e.actor);
        Bind_Text(s.get(), 4, e.client);
        Bind_Text(s.get(), 5, e.user);
        Bind_Text(s.get(), 6, e.action);
        if (e.has_name) Bind_Text(s.get(), 7, e.name);
        if (e.id > 0) sqlite3_bind_int64(s.get(), 8, e.id);
        Bind_Text(s.get(), 9, e.outcome);
        sqlite3_bind_int64(s.get(), 10, e.generation);
        if (!Step_Done(db, s.get(), path, error)) return false;
    }
    return true;
}

}  // namespace gallery
}  // namespace velquist
