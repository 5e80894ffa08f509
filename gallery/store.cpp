/*
 * Keeps named records, their checksums and the progress of dedupe runs in one SQLite file. A
 * change to the records of an existing store takes the write lock, checks the file, upgrades an
 * old format, makes the change, raises the generation and commits, or rolls back on failure. The
 * generation is what holders of loaded records compare to learn whether they are current, and a
 * dedupe write is dropped when it has moved. A missing store is built under a temporary name and
 * renamed into place. Connections share the `waiting` settings, which the busy handler and the
 * error texts read under its lock.
 */
#include "gallery/store.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "gallery/public_calls.h"

namespace velquist {
namespace gallery {
namespace {

// A part of the schema file (python/velquist/store_schema.sql, embedded at
// build time): from its "-- part: NAME" line to the next, without the lines
// that begin with "--" and the blank lines at either end, as the Python
// package reads it.
std::string Schema_Part(const char* name) {
    const std::string text = STORE_SCHEMA_SQL;
    // The newline belongs to the marker, so that a part whose name merely begins with the same
    // word does not match.
    const std::string marker = std::string("-- part: ") + name + "\n";
    std::size_t at = text.find(marker);
    // SQLite runs an empty text as no statement and reports success, so a part name that is not in
    // the schema raises no error at this point.
    if (at == std::string::npos) return std::string();
    at += marker.size();
    std::string out;
    while (at < text.size() && text.compare(at, 9, "-- part: ") != 0) {
        std::size_t end = text.find('\n', at);
        // A last line without a newline still counts: end becomes the size of the text, at moves
        // there and the loop stops.
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, 2, "--") != 0) out.append(text, at, end - at);
        at = end;
    }
    // A part comes back trimmed and with exactly one newline at its end; a part of blanks alone
    // comes back empty.
    const std::size_t first = out.find_first_not_of(" \t\r\n");
    const std::size_t last = out.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : out.substr(first, last - first + 1) + "\n";
}

// zlib's CRC-32 (reflected, polynomial 0xEDB88320), one table lookup a byte.
struct Crc_Table {
    // entry[n] is what a low byte of n turns into after eight shifts. For n = 128 the first seven
    // shifts bring it down to 1 and the eighth gives 0xEDB88320, so entry[128] is the polynomial
    // itself.
    uint32_t entry[256];
    Crc_Table() {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[n] = c;
        }
    }
};

// The inversion on the way out is undone by the one on the way in, so a result can be passed back
// as crc to go on with more bytes: the sum of "ab" continued with "c" is the sum of "abc".
// Record_Checksum joins its three pieces this way.
uint32_t Crc32_Update(uint32_t crc, const uint8_t* bytes, std::size_t n) {
    // Built at the first call; C++ makes other threads that arrive meanwhile wait until it is
    // complete.
    static const Crc_Table table;
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) crc = table.entry[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// How long a connection waits for another writer, and who says so.
struct Waiting {
    // Guards the fields below, which Set_Store_Waiting and Connect write and the busy handler and
    // Reason read, possibly on different threads.
    std::mutex lock;
    // While this is null the busy handler waits in the same way but prints nothing.
    const char* command = nullptr;
    int timeout_ms = STORE_BUSY_TIMEOUT_MS;
    // Keyed by connection because the handle is all that the busy handler is given.
    std::map<sqlite3*, std::string> paths;   // each connection's store, as it was named
} waiting;

// Finalizes a Statement when it leaves its scope or is reset. This matters for closing:
// sqlite3_close refuses, and sqlite3_close_v2 puts the close off, while a statement of the
// connection is left.
struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;
// Lets a unique_ptr close a connection on each way out of a function.
struct Connection_Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// SQLite's message, with the system's when a file operation failed ("disk
// I/O error (File too large)" when a file size limit stopped a write), and
// what a wait for another writer came to.
std::string Reason(sqlite3* db) {
    // When SQLite cannot allocate a connection it hands back null, and there is nothing to ask for
    // a message.
    if (!db) return "out of memory";
    // SQLite's own text for this code says only that the database is locked. The timeout is copied
    // under the lock and formatted after it; 1500 ms is printed as 1.5 s.
    if (sqlite3_errcode(db) == SQLITE_BUSY) {
        int timeout_ms;
        {
            std::lock_guard<std::mutex> hold(waiting.lock);
            timeout_ms = waiting.timeout_ms;
        }
        char text[160];
        std::snprintf(text, sizeof text, "another writer held it longer than the busy timeout of %g s "
                      "(--busy-timeout SECONDS waits longer)", timeout_ms / 1000.0);
        return text;
    }
    std::string reason = sqlite3_errmsg(db);
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, or 3 * 256
    // + 10, and the mask leaves 10, SQLITE_IOERR.
    const int code = sqlite3_extended_errcode(db) & 0xFF;
    const int system = sqlite3_system_errno(db);
    // The system's error number is that of the last file operation that failed, which may be long
    // past, so it is added only for codes that come from file operations.
    if ((code == SQLITE_IOERR || code == SQLITE_FULL || code == SQLITE_CANTOPEN) && system)
        reason += std::string(" (") + std::strerror(system) + ")";
    return reason;
}

// A statement of fixed text; values are bound to it afterwards.
Statement Prepare(sqlite3* db, const char* sql, const std::string& path, std::string& error) {
    sqlite3_stmt* s = nullptr;
    // A failure gives an empty Statement and sets error. Success leaves error as it was, so
    // callers test the Statement and not the text.
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        error = path + ": " + Reason(db);
        sqlite3_finalize(s);
        return Statement();
    }
    return Statement(s);
}

// SQL of fixed text without values.
bool Exec(sqlite3* db, const char* sql, const std::string& path, std::string& error) {
    // sqlite3_exec runs the statements of the text in turn and stops at the first that fails,
    // which is why one call can carry a whole schema part. What ran before the failure stays in
    // the open transaction until the caller rolls it back.
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = path + ": " + Reason(db);
    // The message is SQLite's own allocation and has to be given back to it; error is built by
    // Reason, which also knows the busy timeout and the system's message.
    sqlite3_free(message);
    return false;
}

// The result is ignored on purpose: after some failures SQLite has already rolled back, and a
// second ROLLBACK then changes nothing. It can replace the connection's last error, so the error
// text has to be made before this call.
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

// SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as the string from Utc_Now()
// can be passed. The length is given as well, so a NUL byte inside a name does not cut it short.
bool Bind_Text(sqlite3_stmt* s, int at, const std::string& text) {
    return sqlite3_bind_text(s, at, text.data(), int(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

// Steps a bound statement that returns no rows and resets it for the next values.
bool Step_Done(sqlite3* db, sqlite3_stmt* s, const std::string& path, std::string& error) {
    // The result is kept before the reset. Clearing the bindings also drops the pointers bound as
    // SQLITE_STATIC, so that the statement refers to no record's bytes once its step is over. A
    // row coming back counts as a failure.
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc == SQLITE_DONE) return true;
    error = path + ": " + Reason(db);
    return false;
}

// Whole seconds in UTC at a fixed width, so that the order of the texts is the order of the times.
// gmtime_r writes to the local struct, where gmtime would share one between threads.
std::string Utc_Now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The steady clock, because the busy handler subtracts two readings: with the wall clock, a change
// of the system time during a wait would lengthen or end it.
int64_t Steady_Ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The dedupe that holds the journal, read on a connection of its own (a
// reader of a WAL store waits for no writer); "" when none says so.
std::string Writer_Hint(const std::string& path) {
    // The busy handler calls this while its own connection is in the middle of a blocked call and
    // must not be used for queries, hence a second, read-only connection that lives only for this
    // lookup.
    sqlite3* db = nullptr;
    std::string hint;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The hint is an extra and gets only a short wait of its own. When the store cannot be
        // read in that time, or is of version 1 and has no dedupe_lock table, the hint stays empty
        // and the message goes out without it.
        sqlite3_busy_timeout(db, 200);
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT host, pid, started FROM dedupe_lock", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            JournalHolder h{true, "", sqlite3_column_int64(s, 1), ""};
            if (const unsigned char* t = sqlite3_column_text(s, 0)) h.host = reinterpret_cast<const char*>(t);
            if (const unsigned char* t = sqlite3_column_text(s, 2)) h.started = reinterpret_cast<const char*>(t);
            hint = " (" + Holder_Text(path, h) + " is running)";
        }
        sqlite3_finalize(s);
    }
    // Also reached when the open failed, since SQLite can return a handle together with the error
    // and it has to be closed too.
    sqlite3_close_v2(db);
    return hint;
}

// SQLite's busy handler: waits up to the timeout, as sqlite3_busy_timeout
// does, and after a second says what it waits for, once per wait.
int Wait_For_Writer(void* connection, int count) {
    // The start of the wait has to last from one call of the handler to the next. SQLite calls it
    // on the blocked thread, so a value per thread suffices, and a count of 0 marks a new wait and
    // resets both.
    thread_local int64_t since_ms = 0;
    thread_local bool said = false;
    const int64_t now = Steady_Ms();
    if (count == 0) {
        since_ms = now;
        said = false;
    }
    const char* command;
    int timeout_ms;
    std::string path;
    {
        std::lock_guard<std::mutex> hold(waiting.lock);
        command = waiting.command;
        timeout_ms = waiting.timeout_ms;
        const auto at = waiting.paths.find(static_cast<sqlite3*>(connection));
        if (at != waiting.paths.end()) path = at->second;
    }
    const int64_t waited = now - since_ms;
    // A 0 makes the blocked call give up with SQLITE_BUSY, which Reason words as the timeout; a 1
    // makes SQLite try again.
    if (waited >= timeout_ms) return 0;
    // The lock on `waiting` is already released here: Writer_Hint opens the file and may itself
    // wait, and other connections must be able to read the settings meanwhile.
    if (!said && waited >= 1000 && command) {
        said = true;
        std::fprintf(stderr, "velquist %s: waiting for another writer of %s%s\n", command, path.c_str(),
                     Writer_Hint(path).c_str());
    }
    static const int steps_ms[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    // Count 0 sleeps 1 ms, count 3 sleeps 10 ms, and count 11 and those after it 100 ms. The sleep
    // is cut to the time left: with a timeout of 5000 ms and 4970 ms waited it lasts 30 ms.
    const int step = steps_ms[std::min<std::size_t>(std::size_t(count), sizeof steps_ms / sizeof *steps_ms - 1)];
    sqlite3_sleep(int(std::min<int64_t>(step, timeout_ms - waited)));
    return 1;
}

bool Connect(const std::string& path, int flags, sqlite3** db, std::string& error) {
    *db = nullptr;
    // A failed open may still leave a handle that holds the message, so Reason reads it before the
    // close. *db is null after a failure, and the caller has nothing to close.
    if (sqlite3_open_v2(path.c_str(), db, flags, nullptr) != SQLITE_OK) {
        error = path + ": cannot open: " + Reason(*db);
        sqlite3_close_v2(*db);
        *db = nullptr;
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(waiting.lock);
        waiting.paths[*db] = path;   // a closed connection's entry is replaced by the next at its address
    }
    // The handler gets the connection as its argument, the key under which the path was just
    // stored. It reads the timeout at each call, so Set_Store_Waiting also reaches connections
    // that are already open.
    sqlite3_busy_handler(*db, Wait_For_Writer, *db);
    return true;
}

// Checks the header fields and reads the store row into out.
bool Read_Store_Row(sqlite3* db, const std::string& path, StoreRow& out, std::string& error) {
    // The checks go from general to particular: whether this is a store at all, whether its
    // version is known, and only then the store row.
    int64_t application = 0, version = 0;
    if (!Query_Integer(db, "PRAGMA application_id", path, &application, error)) {
        error += " (not a velquist store)";
        return false;
    }
    // SQLite gives this header field as a signed number. The cast makes an id above 0x7FFFFFFF,
    // which arrives negative, compare equal to its unsigned constant.
    if (uint32_t(application) != STORE_APPLICATION_ID) {
        error = path + ": not a velquist store (an SQLite database of another kind)";
        return false;
    }
    if (!Query_Integer(db, "PRAGMA user_version", path, &version, error)) return false;
    // Version 1 passes, since it can be read as it is and is upgraded only by a write. A version
    // of 0, which a database has until one is set, is refused.
    if (version < 1 || version > STORE_FORMAT_VERSION) {
        error = path + ": a store of format version " + std::to_string(version) + "; this program reads versions 1 to " +
                std::to_string(STORE_FORMAT_VERSION);
        return false;
    }
    // The version is set before the row is read, so a failure after this leaves out partly filled.
    // Begin_Write and Load_Store_Records pass a copy for that reason and take over what they need
    // on success.
    out.format_version = int32_t(version);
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
    // Needs the caller's open transaction: when a later step fails, the tables made so far
    // disappear with the rollback.
    if (!Exec(db, Schema_Part("header").c_str(), path, error) || !Exec(db, Schema_Part("tables").c_str(), path, error))
        return false;
    // The generation starts at 0. The add that creates a store raises it to 1 in the same
    // transaction, while a salvaged store stays at 0.
    Statement s = Prepare(db, "INSERT INTO store (format_version, shard_size, created, generation) VALUES (?, ?, ?, 0)",
                          path, error);
    if (!s) return false;
    sqlite3_bind_int(s.get(), 1, STORE_FORMAT_VERSION);
    sqlite3_bind_int64(s.get(), 2, shard_size);
    Bind_Text(s.get(), 3, Utc_Now());
    return Step_Done(db, s.get(), path, error);
}

// SQLite's quick check of the whole file: false, with what it found, unless "ok".
bool Quick_Check(sqlite3* db, const std::string& path, std::string& error) {
    Statement s = Prepare(db, "PRAGMA quick_check(3)", path, error);
    std::string found;
    // This value stands when the statement could not be prepared and the loop did not run, so that
    // a check that never happened is not taken for a passed one.
    int rc = SQLITE_ERROR;
    while (s && (rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(s.get(), 0);
        found += (found.empty() ? "" : "; ") + std::string(text ? reinterpret_cast<const char*>(text) : "");
    }
    if (s && rc == SQLITE_DONE && found == "ok") return true;
    if (!s || rc != SQLITE_DONE) found += (found.empty() ? "" : "; ") + Reason(db);
    // SQLite's findings can contain line breaks, and the message is to stay on one line.
    for (char& c : found)
        if (c == '\n') c = ' ';
    error = path + ": the store is damaged (" + found + "): nothing written; velquist store check " + path +
            " tells more, velquist store salvage " + path + " NEW copies what is intact";
    return false;
}

// Version 1 to 2 inside the open write transaction.
bool Upgrade_In_Transaction(sqlite3* db, const std::string& path, std::string& error) {
    // The counter behind the ids is read before the tables are swapped and written back after. If
    // the highest record left is 7 but ids up to 9 were given, the next must be 10 and not 8. A
    // value of -1 means that there was no counter row to carry over.
    int64_t sequence = -1;
    {
        Statement s = Prepare(db, "SELECT seq FROM sqlite_sequence WHERE name = 'records'", path, error);
        if (!s) return false;
        if (sqlite3_step(s.get()) == SQLITE_ROW) sequence = sqlite3_column_int64(s.get(), 0);
    }
    if (!Exec(db, Schema_Part("upgrade_tables").c_str(), path, error)) return false;
    {
        Statement read = Prepare(db, "SELECT id, name, record, source, source_index, added FROM records ORDER BY id",
                                 path, error);
        Statement write = Prepare(db, "INSERT INTO records_v2 (id, name, record, source, source_index, added, checksum) "
                                      "VALUES (?, ?, ?, ?, ?, ?, ?)", path, error);
        if (!read || !write) return false;
        int rc;
        // One row is copied at a time in id order, so memory use does not grow with the store.
        while ((rc = sqlite3_step(read.get())) == SQLITE_ROW) {
            const int64_t id = sqlite3_column_int64(read.get(), 0);
            // Points into the read statement and is good only until its next step; the checksum
            // further down is taken from it before that.
            const void* blob = sqlite3_column_blob(read.get(), 2);
            // One record of another size stops the whole upgrade. The caller rolls back, and the
            // store remains as it was at version 1.
            if (!blob || sqlite3_column_bytes(read.get(), 2) != VELQUIST_RECORD_BYTES) {
                error = path + ": record " + std::to_string(id) + " does not hold 512 bytes: the store is damaged";
                return false;
            }
            // The text is fetched before its byte count, because fetching can convert the value
            // and so change the count.
            const unsigned char* name = sqlite3_column_text(read.get(), 1);
            const std::string n(name ? reinterpret_cast<const char*>(name) : "",
                                std::size_t(sqlite3_column_bytes(read.get(), 1)));
            // Copies the six values with their SQLite types, so that a NULL remains a NULL.
            // Columns count from 0 and parameters from 1, hence c + 1.
            for (int c = 0; c < 6; ++c)
                if (sqlite3_bind_value(write.get(), c + 1, sqlite3_column_value(read.get(), c)) != SQLITE_OK) {
                    error = path + ": " + Reason(db);
                    return false;
                }
            // The checksum is of the name and bytes found at the upgrade. It detects changes from
            // then on and cannot tell whether the record was altered earlier.
            sqlite3_bind_int64(write.get(), 7, Record_Checksum(n, static_cast<const uint8_t*>(blob)));
            if (!Step_Done(db, write.get(), path, error)) return false;
        }
        if (rc != SQLITE_DONE) {
            error = path + ": " + Reason(db);
            return false;
        }
    }
    // The block above has ended, so neither of its statements is open on the tables now; SQLite
    // refuses to drop a table that is still being read.
    if (!Exec(db, Schema_Part("upgrade_swap").c_str(), path, error)) return false;
    if (sequence >= 0) {
        Statement s = Prepare(db, "INSERT INTO sqlite_sequence (name, seq) VALUES ('records', ?)", path, error);
        if (!s) return false;
        sqlite3_bind_int64(s.get(), 1, sequence);
        if (!Step_Done(db, s.get(), path, error)) return false;
    }
    const std::string version = "PRAGMA user_version = " + std::to_string(STORE_FORMAT_VERSION) +
                                "; UPDATE store SET format_version = " + std::to_string(STORE_FORMAT_VERSION) + ";";
    return Exec(db, Schema_Part("upgrade_mark").c_str(), path, error) && Exec(db, version.c_str(), path, error);
}

}  // namespace

// On true a write transaction is open, and the caller has to end it with Commit_Write or Rollback;
// on false none is open. upgraded says that an upgrade is part of it, which lasts only if the
// commit succeeds.
bool Begin_Write(Store& store, bool& upgraded, std::string& error) {
    upgraded = false;
    sqlite3* db = store.db;
    // IMMEDIATE takes the write lock at the start. A transaction that reads first and then wants
    // to write can be refused because another writer committed in between, and no waiting would
    // help it.
    if (!Exec(db, "BEGIN IMMEDIATE", store.path, error)) return false;
    // The version as it is now (another process may have upgraded the store);
    // the generation stays the one this process read.
    StoreRow now = store;
    // Each term runs only if those before it succeeded, so a damaged file is refused before
    // anything is written. The assignment records the version just read, which is at least 1, so
    // its test is always true. The comma sets upgraded before the upgrade is tried.
    const bool ok = Quick_Check(db, store.path, error) && Read_Store_Row(db, store.path, now, error) &&
                    (store.format_version = now.format_version) != 0 &&
                    (store.format_version == STORE_FORMAT_VERSION ||
                     (upgraded = true, Upgrade_In_Transaction(db, store.path, error)));
    if (!ok) {
        Rollback(db);
        // The rollback undid the upgrade as well. store.format_version keeps the version found in
        // the file, which is again the right one.
        upgraded = false;
        return false;
    }
    return true;
}

// Ends a write begun by Begin_Write; an upgrade in it is then done.
bool Commit_Write(Store& store, bool upgraded, std::string& error) {
    // A COMMIT that fails can leave the transaction open with the write lock held; the rollback
    // ends it so that the connection can be used again.
    if (!Exec(store.db, "COMMIT", store.path, error)) {
        Rollback(store.db);
        return false;
    }
    if (upgraded) {
        store.format_version = STORE_FORMAT_VERSION;
        // Stays set across later writes until a reader of it clears it, as Note_Upgrade does once
        // it has told the user.
        store.upgraded = true;
    }
    return true;
}

namespace {

// Takes away the main file and the side files SQLite may have put next to it. Errors go into ec
// and are dropped, since some of the four are usually not there.
void Remove_Store_Files(const std::string& path) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix, ec);
}

// {0, 3, 12} becomes "0 3 12" and an empty list an empty text. This is the form of the limited
// column, which Split_Shards reads back.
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
        const long v = std::strtol(p, &end, 10);
        // strtol did not move, so no number follows. What was read up to there is kept: "4 7 x"
        // gives 4 and 7.
        if (end == p) break;
        out.push_back(int32_t(v));
        p = end;
    }
    return out;
}

}  // namespace

namespace {

// Whether path holds a store. A 0-byte file and an SQLite file without
// tables (what a creation interrupted before its transaction leaves, or
// mktemp) are a store never created: BLANK.
enum class File_State { MISSING, BLANK, PRESENT, NOT_A_FILE, UNREADABLE };

// The file system is asked first, and the database is opened only for a regular file that is not
// empty. error is set for NOT_A_FILE and UNREADABLE; for MISSING and BLANK the caller words it,
// because an add takes these two as normal.
File_State State_Of(const std::string& path, std::string& error) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) return File_State::MISSING;
    if (!std::filesystem::is_regular_file(status)) {
        error = path + ": not a store file";
        return File_State::NOT_A_FILE;
    }
    const auto bytes = std::filesystem::file_size(path, ec);
    // SQLite would open an empty file as a database without tables, so the answer would be the
    // same; this saves the connection.
    if (!ec && bytes == 0) return File_State::BLANK;
    sqlite3* db = nullptr;
    if (!Connect(path, SQLITE_OPEN_READWRITE, &db, error)) return File_State::UNREADABLE;
    // Without this, closing the last connection would copy the log into the main file and delete
    // it.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);   // a look writes nothing
    int64_t tables = 0;
    const bool read = Query_Integer(db, "SELECT count(*) FROM sqlite_master", path, &tables, error);
    sqlite3_close_v2(db);
    if (!read) {
        error += " (not a velquist store)";
        return File_State::UNREADABLE;
    }
    return tables == 0 ? File_State::BLANK : File_State::PRESENT;
}

// Inserts the inputs inside the open write transaction of a store whose row
// is read, then counts the add in the generation.
bool Insert_Records(sqlite3* db, const std::string& path, const std::vector<StoreInput>& inputs, bool keep_going,
                    AddResult& out, std::string& error) {
    // The lookup runs in the same transaction as the inserts, so it also catches a name given
    // twice in one call: the second input finds the row of the first.
    Statement taken = Prepare(db, "SELECT id FROM records WHERE name = ?", path, error);
    Statement insert = Prepare(db, "INSERT INTO records (name, record, source, source_index, added, checksum) "
                                   "VALUES (?, ?, ?, ?, ?, ?)", path, error);
    if (!taken || !insert) return false;
    const std::string now = Utc_Now();
    for (const StoreInput& in : inputs) {
        Bind_Text(taken.get(), 1, in.name);
        const int rc = sqlite3_step(taken.get());
        // Only whether a row exists matters. The reset comes before anything else, so that the
        // lookup is not still open on the table during the insert.
        sqlite3_reset(taken.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            error = path + ": " + Reason(db);
            return false;
        }
        if (rc == SQLITE_ROW) {
            // Without keep_going one taken name fails the call, and the caller's rollback also
            // removes the records inserted before it. With it, the input is noted in skipped and
            // takes no id.
            if (!keep_going) {
                error = Name_As_Line(in.name) + ": the name is taken: a record of the store has it";
                return false;
            }
            out.skipped.push_back(Name_As_Line(in.name) + ": the name is taken: a record of the store has it");
            continue;
        }
        Bind_Text(insert.get(), 1, in.name);
        // SQLITE_STATIC lets SQLite read the bytes where they lie. They stay valid because
        // Step_Done runs the insert and clears the binding before the loop moves on.
        sqlite3_bind_blob(insert.get(), 2, in.record.bytes, VELQUIST_RECORD_BYTES, SQLITE_STATIC);
        Bind_Text(insert.get(), 3, in.source);
        sqlite3_bind_int64(insert.get(), 4, in.source_index);
        Bind_Text(insert.get(), 5, now);
        sqlite3_bind_int64(insert.get(), 6, Record_Checksum(in.name, in.record.bytes));
        if (!Step_Done(db, insert.get(), path, error)) return false;
        // The transaction holds the write lock, so no other writer's ids can fall between first_id
        // and last_id.
        const int64_t id = sqlite3_last_insert_rowid(db);
        if (out.added == 0) out.first_id = id;
        out.last_id = id;
        ++out.added;
    }
    // Also reached when keep_going skipped every input. The call fails and changes nothing, but
    // out.skipped still tells why.
    if (out.added == 0) {
        error = path + ": nothing to add";
        return false;
    }
    // One step for the whole call, whatever the number of records: an add of 500 takes the
    // generation from 7 to 8.
    return Exec(db, "UPDATE store SET generation = generation + 1", path, error);
}

// Adds to the file at path in one transaction. A BLANK file becomes a store
// in that same transaction (SQLite's transaction makes it atomic: a kill
// leaves the file blank); a store of version 1 is upgraded in it.
bool Add_In_Place(const std::string& path, const std::vector<StoreInput>& inputs, int64_t shard_size, bool keep_going,
                  AddResult& out, std::string& error) {
    sqlite3* db = nullptr;
    if (!Connect(path, SQLITE_OPEN_READWRITE, &db, error)) return false;
    bool begun = false;
    // Each failure after the connect leaves through here, so that neither the handle nor the write
    // lock is left behind. error has been set by then, before the rollback can change the
    // connection's message.
    const auto fail = [&]() {
        if (begun) Rollback(db);
        sqlite3_close_v2(db);
        return false;
    };
    // This first count decides only whether to switch to WAL, which SQLite does not allow inside a
    // transaction and which therefore has to come before BEGIN.
    int64_t tables = 0;
    if (!Query_Integer(db, "SELECT count(*) FROM sqlite_master", path, &tables, error)) {
        error += " (not a velquist store)";
        return fail();
    }
    // WAL stays with the file once set; a blank file is still blank after it.
    if (tables == 0 && !Exec(db, "PRAGMA journal_mode = WAL", path, error)) return fail();
    if (!Exec(db, "BEGIN IMMEDIATE", path, error)) return fail();
    begun = true;
    // Counted again under the write lock: another process may have created the store since the
    // first count, and the schema must not be created twice.
    if (!Query_Integer(db, "SELECT count(*) FROM sqlite_master", path, &tables, error)) return fail();
    if (tables == 0) {
        if (!Create_Schema(db, path, shard_size ? shard_size : DEFAULT_SHARD_SIZE, error)) return fail();
        out.created = true;
    }
    StoreRow store;
    if (!Read_Store_Row(db, path, store, error) || !Quick_Check(db, path, error)) return fail();
    // The shard size is fixed at creation. On a store made with 1000, asking for 500 fails, while
    // 1000, or 0 for no wish, goes on.
    if (!out.created && shard_size && shard_size != store.shard_size) {
        error = path + " has shard size " + std::to_string(store.shard_size) + ", set when it was created";
        return fail();
    }
    // Has to come before the inserts, which write a checksum that version 1 has no place for.
    if (store.format_version != STORE_FORMAT_VERSION) {
        if (!Upgrade_In_Transaction(db, path, error)) return fail();
        out.upgraded = true;
    }
    // The statements of Insert_Records are finalized when it returns, so none of them is open at
    // the COMMIT.
    if (!Insert_Records(db, path, inputs, keep_going, out, error) || !Exec(db, "COMMIT", path, error)) return fail();
    sqlite3_close_v2(db);
    return true;
}

// Renames from to to unless to exists (EEXIST then); link and unlink where
// the file system has no such rename.
int Rename_No_Replace(const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
    // The flag makes the test for an existing target and the rename a single step of the kernel,
    // so no other process can create the target in between.
    if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* RENAME_NOREPLACE */) == 0) return 0;
    // These three say that the kernel or the file system lacks the call or its flag, so the second
    // way is worth trying. Any other error, EEXIST among them, is the answer.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
    // link fails with EEXIST too when the target is there. Between it and the unlink the file has
    // both names; a kill at that moment leaves a spare name but a whole store at the target.
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    unlink(from.c_str());
    return 0;
}

// TARGET_EXISTS is kept apart from FAILED because the callers differ: Add_To_Store goes on with
// the store it finds, while Salvage_Store refuses.
enum class Creation { CREATED, TARGET_EXISTS, FAILED };

// A new store built by fill (inside one transaction, after the schema with
// shard_size is created) under a temporary name beside path, then renamed
// into place without replacing anything: path is either absent or a whole
// store at every moment. TARGET_EXISTS when path appeared meanwhile.
template <class Fill>
Creation Build_Beside(const std::string& path, int64_t shard_size, Fill fill, std::string& error) {
    const std::filesystem::path target(path);
    // The temporary file has to be in the target's folder, since neither a rename nor a hard link
    // can cross file systems.
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    std::string temporary;
    int fd = -1;
    // O_EXCL makes the open fail when the name is in use, by another thread or left from a killed
    // process, and the next number is tried. For a.db and process 42 the first name is
    // .a.db.creating-42-0.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = folder + "/." + target.filename().string() + ".creating-" + std::to_string(getpid()) + "-" +
                    std::to_string(attempt);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Any error other than a name in use would come back at each attempt, so the loop ends and
        // errno gives the reason.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = path + ": cannot create the store: " + std::strerror(errno);
        return Creation::FAILED;
    }
    close(fd);
    sqlite3* db = nullptr;
    bool built = Connect(temporary, SQLITE_OPEN_READWRITE, &db, error);
    if (built) {
        // The order matters: WAL cannot be set inside a transaction, and fill needs the tables.
        // The messages are given path, the name the user knows, and not the temporary one.
        built = Exec(db, "PRAGMA journal_mode = WAL", path, error) && Exec(db, "BEGIN IMMEDIATE", path, error) &&
                Create_Schema(db, path, shard_size ? shard_size : DEFAULT_SHARD_SIZE, error) && fill(db) &&
                Exec(db, "COMMIT", path, error);
        if (!built) Rollback(db);
        // The last connection's close writes the log back into the file and deletes it.
        if (sqlite3_close(db) != SQLITE_OK) {
            // sqlite3_close refuses while a statement is open, where sqlite3_close_v2 would put
            // the close off. A statement that fill left open therefore ends the build here, before
            // the rename.
            if (built) error = path + ": cannot create the store: " + Reason(db);
            sqlite3_close_v2(db);
            built = false;
        }
    }
    std::error_code ec;
    // Only the main file is renamed, so a commit that is still in the log would be missing from
    // the new store.
    if (built && std::filesystem::exists(temporary + "-wal", ec)) {
        error = path + ": cannot create the store: its log was not written back";
        built = false;
    }
    int rc = 0;
    // EEXIST leaves built true and stays in rc, which is how the lines below tell a lost race from
    // a failure.
    if (built && (rc = Rename_No_Replace(temporary, path)) != 0 && rc != EEXIST) {
        error = path + ": cannot create the store: " + std::strerror(rc);
        built = false;
    }
    // After a successful rename nothing is left under the temporary name; in the other cases its
    // files are removed.
    if (!built || rc == EEXIST) Remove_Store_Files(temporary);
    if (!built) return Creation::FAILED;
    if (rc == EEXIST) return Creation::TARGET_EXISTS;
    // The new name is kept on disk with the file.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened is no failure: the store is in place by now, and only whether
    // its name survives a power cut is less certain.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return Creation::CREATED;
}

// The records a store holds now, read in a transaction of its own.
bool Count_At(const std::string& path, int64_t& records, std::string& error) {
    sqlite3* db = nullptr;
    if (!Connect(path, SQLITE_OPEN_READWRITE, &db, error)) return false;
    const bool ok = Query_Integer(db, "SELECT count(*) FROM records", path, &records, error);
    sqlite3_close_v2(db);
    return ok;
}

}  // namespace

// A path that exists but is no store gives false, and its error text is dropped; opening it gives
// that reason again.
bool Store_Never_Created(const std::string& path) {
    std::string ignored;
    const File_State state = State_Of(path, ignored);
    return state == File_State::MISSING || state == File_State::BLANK;
}

bool Open_Store(const std::string& path, Store& out, std::string& error) {
    // Assigning an empty Store closes a connection that out may still hold.
    out = Store();
    out.path = path;
    switch (State_Of(path, error)) {
        case File_State::MISSING: error = path + ": no such store"; return false;
        case File_State::BLANK: error = path + ": no such store (an empty file: a store never created)"; return false;
        case File_State::PRESENT: break;
        // NOT_A_FILE and UNREADABLE: State_Of has already put the reason into error.
        default: return false;
    }
    if (!Connect(path, SQLITE_OPEN_READWRITE, &out.db, error)) return false;
    // The close also sets out.db to null, so a failed open leaves a Store that can be closed or
    // assigned again.
    if (!Read_Store_Row(out.db, path, out, error)) {
        Close_Store(out);
        return false;
    }
    return true;
}

// A handle has one owner, so other.db becomes null and the destructor of other closes nothing. The
// path kept in `waiting` is found by the handle, which does not change, so it stays right after a
// move.
Store::Store(Store&& other) noexcept : StoreRow(std::move(other)), db(other.db), path(std::move(other.path)),
                                       upgraded(other.upgraded) {
    other.db = nullptr;
}

Store& Store::operator=(Store&& other) noexcept {
    // The connection held until now is closed first. Without this test, a Store assigned to itself
    // would close the handle it is about to keep.
    if (this != &other) {
        Close_Store(*this);
        StoreRow::operator=(std::move(other));
        db = other.db;
        other.db = nullptr;
        path = std::move(other.path);
        upgraded = other.upgraded;
    }
    return *this;
}

Store::~Store() { Close_Store(*this); }

void Close_Store(Store& store) {
    // SQLite accepts null here, so closing twice, or closing a Store that was never opened, does
    // nothing.
    sqlite3_close_v2(store.db);
    store.db = nullptr;
}

bool Count_Records(Store& store, int64_t& records, std::string& error) {
    return Query_Integer(store.db, "SELECT count(*) FROM records", store.path, &records, error);
}

// A missing store is built beside its path and renamed into place; a blank file or an existing
// store is changed in place. When another process creates the store during the build, the call
// ends up on the second way too.
bool Add_To_Store(const std::string& path, const std::vector<StoreInput>& inputs, int64_t shard_size,
                  bool keep_going, AddResult& out, std::string& error) {
    out = AddResult{};
    // A stale log beside a missing store would be read into the new one.
    std::error_code ec;
    const bool stale_log = std::filesystem::exists(path + "-wal", ec);
    File_State state = State_Of(path, error);
    if (state == File_State::MISSING && stale_log) {
        error = path + "-wal is there without " + path + ": move it away before a new store is made";
        return false;
    }
    bool created = false;
    if (state == File_State::MISSING) {
        // Runs in the transaction of Build_Beside, after the schema is made, and fills out through
        // the capture. If another creator wins, those ids and counts belong to a file that was
        // thrown away, hence the fresh AddResult below.
        const auto fill = [&](sqlite3* db) { return Insert_Records(db, path, inputs, false, out, error); };
        switch (Build_Beside(path, shard_size, fill, error)) {
            case Creation::FAILED: return false;
            case Creation::CREATED: created = out.created = true; break;
            case Creation::TARGET_EXISTS: out = AddResult{}; break;   // another creator was first: add to its store
        }
    } else if (state != File_State::BLANK && state != File_State::PRESENT) {
        return false;
    }
    // When created is true the inputs are already in the new store; adding them again would find
    // each name taken.
    if (!created && !Add_In_Place(path, inputs, shard_size, keep_going, out, error)) return false;
    // The count printed is the store's own, read after the commit.
    if (!Count_At(path, out.records, error)) {
        // A false from here does not mean that nothing changed: the add is committed, and the text
        // says so.
        error = "the records were added, but " + error;
        return false;
    }
    return true;
}

// Either all the names are removed or none: a name that no record has rolls back the removals made
// before it.
bool Remove_From_Store(Store& store, const std::vector<std::string>& names, std::string& error) {
    sqlite3* db = store.db;
    bool upgraded = false;
    if (!Begin_Write(store, upgraded, error)) return false;
    Statement remove = Prepare(db, "DELETE FROM records WHERE name = ?", store.path, error);
    if (!remove) {
        Rollback(db);
        return false;
    }
    std::set<std::string> seen;
    for (const std::string& name : names) {
        // A name given twice is removed once. Without this, the second DELETE would change no row
        // and the name would be reported as unknown.
        if (!seen.insert(name).second) continue;
        Bind_Text(remove.get(), 1, name);
        if (!Step_Done(db, remove.get(), store.path, error)) {
            Rollback(db);
            return false;
        }
        if (sqlite3_changes(db) == 0) {
            error = Name_As_Line(name) + ": no record of that name in " + store.path;
            Rollback(db);
            return false;
        }
    }
    remove.reset();
    // The generation is read back inside the transaction, so store.generation gets the value of
    // this removal and not that of a later writer.
    if (!Exec(db, "UPDATE store SET generation = generation + 1", store.path, error) ||
        !Query_Integer(db, "SELECT generation FROM store", store.path, &store.generation, error)) {
        Rollback(db);
        return false;
    }
    return Commit_Write(store, upgraded, error);
}

// A write with nothing in it: Begin_Write upgrades an old store and the commit keeps that. On a
// store of the current version it comes to a quick check, and upgraded stays false.
bool Upgrade_Store(Store& store, bool& upgraded, std::string& error) {
    upgraded = false;
    if (!Begin_Write(store, upgraded, error)) return false;
    if (!Commit_Write(store, upgraded, error)) {
        upgraded = false;
        return false;
    }
    return true;
}

// The order name, zero byte, record is part of the stored format: with any other order the
// checksums already in stores would no longer match. Since the name is included, a name changed in
// the file is detected even if the record is intact.
uint32_t Record_Checksum(const std::string& name, const uint8_t* record) {
    const uint8_t zero = 0;
    uint32_t crc = Crc32_Update(0, reinterpret_cast<const uint8_t*>(name.data()), name.size());
    crc = Crc32_Update(crc, &zero, 1);
    return Crc32_Update(crc, record, VELQUIST_RECORD_BYTES);
}

namespace {

std::string Damaged_Record(const Store& store, int64_t id, const std::string& name, const char* what) {
    return store.path + ": record " + std::to_string(id) + " (" + Name_As_Line(name) + "): " + what +
           "; the store is damaged: run velquist store check " + store.path;
}

bool Check_Stored(const Store& store, const StoredRecord& r, const void* blob, int bytes, bool has_checksum,
                  int64_t checksum, std::string& error) {
    // The size is tested first because the checksum reads VELQUIST_RECORD_BYTES bytes from blob
    // whatever its length, and so does the copy that callers make afterwards.
    if (!blob || bytes != VELQUIST_RECORD_BYTES) {
        error = Damaged_Record(store, r.id, r.name, "it does not hold 512 bytes");
        return false;
    }
    // The column is read as a 64-bit integer and compared in its low 32 bits. A version-1 row has
    // no checksum, so for it the size is the only test.
    if (has_checksum && uint32_t(checksum) != Record_Checksum(r.name, static_cast<const uint8_t*>(blob))) {
        error = Damaged_Record(store, r.id, r.name, "checksum does not match");
        return false;
    }
    return true;
}

}  // namespace

bool Load_Store_Records(Store& store, bool names_only, std::vector<StoredRecord>& out, std::string& error) {
    out.clear();
    sqlite3* db = store.db;
    // One read transaction: the records and the generation they are of;
    // inside a transaction already open (a write's), that one.
    const bool own = sqlite3_get_autocommit(db) != 0;
    if (own && !Exec(db, "BEGIN", store.path, error)) return false;
    // A transaction that the caller opened is left to the caller, since a rollback here would undo
    // a write still being put together. out is emptied so that a partial load cannot be taken for
    // the whole store.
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
    // Taken over only once both reads have succeeded. The generation is of the same snapshot as
    // the rows below, so it is the right one to compare with later.
    store.format_version = now.format_version;
    store.generation = now.generation;
    const bool checked = store.format_version >= 2;
    // The count comes from that snapshot too, so the vector has its full size at once and the
    // records are not moved while it grows.
    out.reserve(std::size_t(count));
    // Every record's bytes are read and checked, names_only or not.
    Statement s = Prepare(db, checked ? "SELECT id, name, record, checksum FROM records ORDER BY id"
                                      : "SELECT id, name, record, NULL FROM records ORDER BY id",
                          store.path, error);
    if (!s) return fail();
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        // The braces zero the record, so with names_only its bytes are zeros and not undefined.
        StoredRecord r{};
        r.id = sqlite3_column_int64(s.get(), 0);
        const unsigned char* name = sqlite3_column_text(s.get(), 1);
        r.name.assign(name ? reinterpret_cast<const char*>(name) : "", std::size_t(sqlite3_column_bytes(s.get(), 1)));
        const void* blob = sqlite3_column_blob(s.get(), 2);
        const int bytes = sqlite3_column_bytes(s.get(), 2);
        // One damaged row fails the whole load. Check_Store is the function that goes on past
        // damage and lists it.
        if (!Check_Stored(store, r, blob, bytes, checked, sqlite3_column_int64(s.get(), 3), error)) return fail();
        if (!names_only) std::memcpy(r.record.bytes, blob, VELQUIST_RECORD_BYTES);
        out.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) {
        error = store.path + ": " + Reason(db);
        return fail();
    }
    // Finalized here so that the read is over when the transaction ends.
    s.reset();
    if (own && !Exec(db, "COMMIT", store.path, error)) return fail();
    return true;
}

bool Store_Info(Store& store, StoreInfo& out, std::string& error) {
    out = StoreInfo{};
    std::vector<StoredRecord> records;
    // Loads the whole store and so costs as much as a full read, but it also tests sizes and
    // checksums: a damaged store gives an error instead of a summary.
    if (!Load_Store_Records(store, false, records, error)) return false;
    out.records = int64_t(records.size());
    // The load is in id order, so the two ends are the lowest and the highest id.
    if (!records.empty()) {
        out.first_id = records.front().id;
        out.last_id = records.back().id;
    }
    for (const StoredRecord& r : records) out.malformed += !Record_Fault(r.record).empty();
    // The counter holds the highest id given so far, so the next is one more: with a counter of 12
    // it is 13, even if records 11 and 12 have been removed. With no counter row it is 1.
    int64_t sequence = 0;
    Statement s = Prepare(store.db, "SELECT seq FROM sqlite_sequence WHERE name = 'records'", store.path, error);
    if (!s) return false;
    if (sqlite3_step(s.get()) == SQLITE_ROW) sequence = sqlite3_column_int64(s.get(), 0);
    out.next_id = sequence + 1;
    std::error_code ec;
    // The size of the main file alone, without the log beside it; -1 when it cannot be read.
    const auto bytes = std::filesystem::file_size(store.path, ec);
    out.file_bytes = ec ? -1 : int64_t(bytes);
    return true;
}

namespace {

// The text is fetched first and its length second, so that the length is that of the text form.
// NUL bytes inside are kept, and a NULL column gives an empty string.
std::string Column_Bytes(sqlite3_stmt* s, int column) {
    const unsigned char* text = sqlite3_column_text(s, column);
    return std::string(text ? reinterpret_cast<const char*>(text) : "", std::size_t(sqlite3_column_bytes(s, column)));
}

// Up to this many lines of one kind of journal problem are listed; the rest are counted.
constexpr std::size_t JOURNAL_LISTED = 10;

// seen goes on counting after the list is full, and Journal_More prints the rest: 14 problems give
// ten lines and then "4 more".
void Journal_Problem(std::vector<std::string>& out, std::size_t& seen, const std::string& what) {
    if (seen++ < JOURNAL_LISTED) out.push_back(what);
}

void Journal_More(std::vector<std::string>& out, std::size_t seen, const char* what) {
    if (seen > JOURNAL_LISTED) out.push_back(std::to_string(seen - JOURNAL_LISTED) + " more " + what);
}

// The dedupe journal against the records the table holds (live, ascending).
void Check_Journal(sqlite3* db, const std::string& path, StoreCheck& out, const std::vector<int64_t>& live) {
    // Findings go to out.journal and do not fail the check. This local text only satisfies
    // Prepare; the reasons listed are read from the connection again.
    std::string error;
    const bool v2 = out.format_version >= 2;
    Statement run = Prepare(db, v2 ? "SELECT level, generation, finished IS NOT NULL, kind FROM dedupe_run"
                                   : "SELECT level, generation, finished IS NOT NULL, 'full' FROM dedupe_run",
                            path, error);
    if (!run) {
        out.journal.push_back("cannot be read: " + Reason(db));
        return;
    }
    int rc = sqlite3_step(run.get());
    // A missing row is normal when no dedupe was started. The probes and matches are read all the
    // same, because rows without a run are a problem to report.
    const bool present = rc == SQLITE_ROW;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        out.journal.push_back("the run cannot be read: " + Reason(db));
        return;
    }
    const int64_t level = present ? sqlite3_column_int64(run.get(), 0) : 0;
    const int64_t generation = present ? sqlite3_column_int64(run.get(), 1) : 0;
    const bool finished = present && sqlite3_column_int(run.get(), 2) != 0;
    const std::string kind = present ? Column_Bytes(run.get(), 3) : "";
    run.reset();

    std::set<int64_t> probes;
    std::vector<std::pair<int64_t, std::string>> limited;
    Statement p = Prepare(db, "SELECT probe_id, limited FROM dedupe_probe ORDER BY probe_id", path, error);
    while (p && (rc = sqlite3_step(p.get())) == SQLITE_ROW) {
        probes.insert(sqlite3_column_int64(p.get(), 0));
        limited.emplace_back(sqlite3_column_int64(p.get(), 0), Column_Bytes(p.get(), 1));
    }
    if (!p || rc != SQLITE_DONE) {
        out.journal.push_back("its probes cannot be read: " + Reason(db));
        return;
    }
    p.reset();
    std::vector<std::pair<int64_t, int64_t>> matches;
    Statement m = Prepare(db, "SELECT probe_id, found_id FROM dedupe_match ORDER BY probe_id, found_id", path, error);
    while (m && (rc = sqlite3_step(m.get())) == SQLITE_ROW)
        matches.emplace_back(sqlite3_column_int64(m.get(), 0), sqlite3_column_int64(m.get(), 1));
    if (!m || rc != SQLITE_DONE) {
        out.journal.push_back("its matches cannot be read: " + Reason(db));
        return;
    }
    m.reset();
    if (v2) {
        // The row alone proves nothing about a running dedupe, since a killed one leaves it
        // behind, so it goes into a descriptive field and not into the list of problems.
        Statement lock = Prepare(db, "SELECT host, pid, started FROM dedupe_lock", path, error);
        if (lock && sqlite3_step(lock.get()) == SQLITE_ROW)
            out.journal_state_lock = "a lock row names " + Column_Bytes(lock.get(), 0) + " process " +
                                     std::to_string(sqlite3_column_int64(lock.get(), 1)) + " from " +
                                     Column_Bytes(lock.get(), 2) +
                                     " (a dedupe running, or one killed: the lock on " + path + ".lock tells)";
    }

    if (!present) {
        out.journal_state = "none recorded";
        if (!probes.empty() || !matches.empty())
            out.journal.push_back(std::to_string(probes.size()) + " probe rows and " + std::to_string(matches.size()) +
                                  " match rows without a run");
        return;
    }
    if (level < 0 || level > 7) out.journal.push_back("the run's level " + std::to_string(level) + " is not 0..7");
    // A lower generation is normal, as the store moves on after a run. A higher one cannot come
    // about, because a run records the store's own generation at its start.
    if (generation > out.generation)
        out.journal.push_back("the run's generation " + std::to_string(generation) + " is above the store's " +
                              std::to_string(out.generation));
    out.journal_state = "level " + std::to_string(level) + (kind == "full" ? "" : ", " + kind) + ", " +
                        std::to_string(probes.size()) + " probes done" + (finished ? ", finished" : ", unfinished");
    // The checks below compare the journal with the records held now, which means something only
    // at the same generation. A run of generation 5 in a store at 6 is called stale and returns
    // here.
    if (generation != out.generation) {
        // The records changed since the run: nothing in it can be resumed, and the next run replaces it.
        out.journal_state += " (stale: the store changed since)";
        return;
    }
    const auto held = [&](int64_t id) { return std::binary_search(live.begin(), live.end(), id); };
    // Check_Store sets shard_size to 0 when the stored one is out of range; the default then keeps
    // Shard_Count from dividing by zero.
    const int64_t shards = Shard_Count(int64_t(live.size()), out.shard_size ? out.shard_size : DEFAULT_SHARD_SIZE);
    std::size_t missing = 0, bad_limited = 0, orphan = 0, lost = 0, self = 0;
    for (const auto& l : limited) {
        if (!held(l.first))
            Journal_Problem(out.journal, missing, "probe " + std::to_string(l.first) + " is not a record of the store");
        // 250 records with a shard size of 100 make 3 shards, so the numbers 0 to 2 pass and 3 is
        // reported.
        for (int32_t k : Split_Shards(l.second.c_str()))
            if (k < 0 || k >= shards)
                Journal_Problem(out.journal, bad_limited, "probe " + std::to_string(l.first) + " names shard " +
                                                              std::to_string(k) + " of " + std::to_string(shards));
    }
    // The three tests are independent of each other, so one match can be counted under several
    // headings.
    for (const auto& x : matches) {
        if (!probes.count(x.first))
            Journal_Problem(out.journal, orphan, "a match of probe " + std::to_string(x.first) +
                                                     " whose probe row is missing");
        if (!held(x.second))
            Journal_Problem(out.journal, lost, "probe " + std::to_string(x.first) + " found " +
                                                   std::to_string(x.second) + ", which is not a record of the store");
        if (x.first == x.second)
            Journal_Problem(out.journal, self, "probe " + std::to_string(x.first) + " found itself");
    }
    Journal_More(out.journal, missing, "probes that are not records");
    Journal_More(out.journal, bad_limited, "shard numbers out of range");
    Journal_More(out.journal, orphan, "matches without a probe row");
    Journal_More(out.journal, lost, "matches of records that are not in the store");
    Journal_More(out.journal, self, "probes that found themselves");
    // A finished full run must have one probe for each record. An unfinished run, or one of
    // another kind, is not held to that.
    if (finished && kind == "full" && probes.size() != live.size())
        out.journal.push_back("the finished run has " + std::to_string(probes.size()) + " probes for " +
                              std::to_string(live.size()) + " records");
}

}  // namespace

// Goes on past damage as far as it can and puts what it finds into out. It returns false only when
// the path holds no store, cannot be opened or begin its read, or has a version newer than this
// program.
bool Check_Store(const std::string& path, StoreCheck& out, std::string& error) {
    out = StoreCheck{};
    // -1 stands for a counter that was not found, as distinct from one that is 0.
    out.sequence = -1;
    switch (State_Of(path, error)) {
        case File_State::MISSING: error = path + ": no such store"; return false;
        case File_State::BLANK: error = path + ": no such store (an empty file: a store never created)"; return false;
        case File_State::PRESENT: break;
        default: return false;
    }
    sqlite3* db = nullptr;
    if (!Connect(path, SQLITE_OPEN_READWRITE, &db, error)) return false;
    // Closes the handle on each return below, and a transaction still open then ends with it.
    const std::unique_ptr<sqlite3, Connection_Closer> connection(db);
    // A check writes nothing, not even the log back into the file.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (!Exec(db, "BEGIN", path, error)) return false;   // one snapshot for every read below

    {
        Statement s = Prepare(db, "PRAGMA integrity_check(100)", path, error);
        int rc = SQLITE_ERROR;
        while (s && (rc = sqlite3_step(s.get())) == SQLITE_ROW) out.integrity.push_back(Column_Bytes(s.get(), 0));
        if (!s || rc != SQLITE_DONE) out.integrity.push_back("it cannot run to its end: " + Reason(db));
        // The list is never empty after this block, so a sound file is one whose only entry is
        // "ok".
        if (out.integrity.empty()) out.integrity.push_back("no answer");
    }
    // A store of a newer format is refused, as by every other command.
    int64_t version = 0;
    // A version that cannot be read does not end the check. Its error is cleared, and
    // Read_Store_Row below meets the same trouble and reports it in out.header.
    if (Query_Integer(db, "PRAGMA user_version", path, &version, error) && version > STORE_FORMAT_VERSION) {
        error = path + ": a store of format version " + std::to_string(version) + "; this program reads versions 1 to " +
                std::to_string(STORE_FORMAT_VERSION);
        return false;
    }
    error.clear();
    StoreRow row;
    std::string header;
    if (Read_Store_Row(db, path, row, header)) {
        out.format_version = row.format_version;
        out.shard_size = row.shard_size;
        out.generation = row.generation;
        out.created = row.created;
        if (row.shard_size < 1 || row.shard_size > DEFAULT_SHARD_SIZE) {
            out.header = "its shard size " + std::to_string(row.shard_size) + " is not 1..100,000";
            // 0 stands for unknown: Check_Journal and, in a salvage, Build_Beside use the default
            // size in its place.
            out.shard_size = 0;
        }
    } else {
        // Removes the leading path from the message. rfind with a start of 0 can match only at the
        // beginning, so it tests for a prefix.
        out.header = header.substr(header.rfind(path + ": ") == 0 ? path.size() + 2 : 0);
    }
    {
        Statement s = Prepare(db, "SELECT seq FROM sqlite_sequence WHERE name = 'records'", path, error);
        if (s && sqlite3_step(s.get()) == SQLITE_ROW) out.sequence = sqlite3_column_int64(s.get(), 0);
    }

    // The ids there are: from the table, and from the names' index (which
    // names records on a damaged table page), each as far as it reads.
    std::set<int64_t> known;
    // The names as the index holds them, used to name a record whose row in the table cannot be
    // read.
    std::map<int64_t, std::string> indexed;
    {
        // A read error just ends the loop. The ids found before it count, and the index may still
        // give those that lie behind the bad page.
        Statement s = Prepare(db, "SELECT id FROM records ORDER BY id", path, error);
        while (s && sqlite3_step(s.get()) == SQLITE_ROW) known.insert(sqlite3_column_int64(s.get(), 0));
        // INDEXED BY makes SQLite use the names' index. Its entries hold the name and the id, so
        // this read does not need the table.
        Statement i = Prepare(db, "SELECT id, name FROM records INDEXED BY sqlite_autoindex_records_1", path, error);
        while (i && sqlite3_step(i.get()) == SQLITE_ROW) {
            known.insert(sqlite3_column_int64(i.get(), 0));
            indexed[sqlite3_column_int64(i.get(), 0)] = Column_Bytes(i.get(), 1);
        }
    }
    error.clear();
    // The last id to look up. With ids known up to 40, a counter of 45 raises it to 45, so that
    // ids lost from both the table and the index are looked for too; a counter of 5,000,000 leaves
    // it at 40.
    int64_t upper = known.empty() ? 0 : *known.rbegin();
    // Ids up to the sequence were given; a sequence far beyond every id found is not believed.
    if (out.sequence > upper && out.sequence - upper <= 1000000) upper = out.sequence;

    // One lookup by id each: a damaged page loses only its own records.
    const bool checked = out.format_version >= 2;
    Statement look = Prepare(db, checked ? "SELECT name, record, checksum, source, source_index, added, typeof(name) "
                                           "FROM records WHERE id = ?"
                                         : "SELECT name, record, NULL, source, source_index, added, typeof(name) "
                                           "FROM records WHERE id = ?",
                             path, error);
    // Without the lookup no record can be read, so the whole range becomes one damaged entry; with
    // upper at 0 the loop below does not touch the null statement.
    if (!look) {
        out.damaged.push_back(RecordProblem{1, upper, "", "cannot be read: " + Reason(db)});
        upper = 0;
    }
    // The ids that the store is taken to hold, damaged ones included, so that Check_Journal does
    // not report a match with a damaged record as one with a record that is not there.
    std::vector<int64_t> live;
    for (int64_t id = 1; id <= upper; ++id) {
        sqlite3_bind_int64(look.get(), 1, id);
        // Three outcomes: a row, whose contents are then checked; no row, which is normal for a
        // removed id; or an error, usually from a damaged page.
        const int rc = sqlite3_step(look.get());
        const auto name_of = [&]() {
            const auto at = indexed.find(id);
            return at == indexed.end() ? std::string() : at->second;
        };
        if (rc == SQLITE_ROW) {
            live.push_back(id);
            CheckedRecord r{};
            r.stored.id = id;
            r.stored.name = Column_Bytes(look.get(), 0);
            const void* blob = sqlite3_column_blob(look.get(), 1);
            const int bytes = sqlite3_column_bytes(look.get(), 1);
            std::string what;
            // Only the first fault is named. The size has to come before the checksum, which reads
            // a full record from blob.
            if (Column_Bytes(look.get(), 6) != "text") what = "its name is not text";
            else if (!blob || bytes != VELQUIST_RECORD_BYTES)
                what = "it holds " + std::to_string(blob ? bytes : 0) + " bytes, not 512";
            else if (checked && uint32_t(sqlite3_column_int64(look.get(), 2)) !=
                                    Record_Checksum(r.stored.name, static_cast<const uint8_t*>(blob)))
                what = "checksum does not match";
            if (!what.empty()) {
                out.damaged.push_back(RecordProblem{id, id, r.stored.name, what});
            } else {
                std::memcpy(r.stored.record.bytes, blob, VELQUIST_RECORD_BYTES);
                r.source = Column_Bytes(look.get(), 3);
                r.source_index = sqlite3_column_int64(look.get(), 4);
                r.added = Column_Bytes(look.get(), 5);
                // A record that does not decode still counts as intact, since its stored bytes
                // passed the tests above. The reason is kept with it, and Salvage_Store leaves
                // such records out.
                r.malformed = Record_Fault(r.stored.record);
                out.intact.push_back(std::move(r));
            }
        } else if (rc == SQLITE_DONE) {
            // Ids of removed records end here as well and are passed over; only one that the index
            // or the first scan gave is a loss.
            if (known.count(id))
                out.damaged.push_back(
                    RecordProblem{id, id, name_of(), "the names' index holds it, the table does not (a damaged page)"});
        } else {
            const std::string what = "cannot be read: " + Reason(db);
            if (known.count(id)) {
                live.push_back(id);
                out.damaged.push_back(RecordProblem{id, id, name_of(), what});
            } else if (!out.damaged.empty() && out.damaged.back().name.empty() && out.damaged.back().last_id == id - 1 &&
                       out.damaged.back().what == what + "; records there, if any, are lost") {
                // Unknown ids that fail one after another for the same reason share an entry:
                // failures at 21, 22 and 23 become one range from 21 to 23. A known id gets an
                // entry of its own, with its name if the index had it.
                out.damaged.back().last_id = id;
            } else {
                out.damaged.push_back(RecordProblem{id, id, "", what + "; records there, if any, are lost"});
            }
        }
        // A statement that has been stepped takes no new value until it is reset, so without this
        // the next id could not be bound.
        sqlite3_reset(look.get());
    }
    look.reset();

    // emplace keeps the first holder of a name. Three records with one name therefore give two
    // lines, each naming the lowest id, because intact is in id order.
    std::map<std::string, int64_t> holder;
    for (const CheckedRecord& r : out.intact) {
        const auto at = holder.emplace(r.stored.name, r.stored.id);
        if (!at.second)
            out.names.push_back("records " + std::to_string(at.first->second) + " and " + std::to_string(r.stored.id) +
                                " have the same name " + Name_As_Line(r.stored.name));
        if (r.stored.name.empty()) out.names.push_back("record " + std::to_string(r.stored.id) + " has an empty name");
    }
    // The columns of the journal depend on the version, which is still 0 when the store row could
    // not be read.
    if (out.format_version) Check_Journal(db, path, out, live);
    else out.journal_state = "not read (the store row cannot be read)";
    // Ends the snapshot; nothing was written in it.
    Rollback(db);
    return true;
}

// Works from the StoreCheck alone and does not open the damaged store again, so the new store
// holds what that check read.
bool Salvage_Store(const StoreCheck& check, const std::string& to, SalvageResult& out, std::string& error) {
    out = SalvageResult{};
    std::error_code ec;
    // The log counts as well: SQLite would take one left under this name for the new store's own.
    if (std::filesystem::exists(to + "-wal", ec) || std::filesystem::exists(to, ec)) {
        error = to + ": it exists: salvage writes a new store only";
        return false;
    }
    for (const RecordProblem& p : check.damaged) out.left_out.push_back(p);
    for (const CheckedRecord& r : check.intact)
        if (!r.malformed.empty())
            out.left_out.push_back(RecordProblem{r.stored.id, r.stored.id, r.stored.name, "malformed: " + r.malformed});
    // Puts the damaged and the malformed records, appended one group after the other, into a
    // single list by id.
    std::sort(out.left_out.begin(), out.left_out.end(),
              [](const RecordProblem& a, const RecordProblem& b) { return a.id < b.id; });
    const auto fill = [&](sqlite3* db) {
        Statement insert = Prepare(db, "INSERT INTO records (id, name, record, source, source_index, added, checksum) "
                                       "VALUES (?, ?, ?, ?, ?, ?, ?)", to, error);
        if (!insert) return false;
        // check.intact is in id order, so the last record copied has the highest id.
        int64_t highest = 0;
        for (const CheckedRecord& r : check.intact) {
            if (!r.malformed.empty()) continue;
            // The id is given explicitly, so each record keeps the one it had.
            sqlite3_bind_int64(insert.get(), 1, r.stored.id);
            Bind_Text(insert.get(), 2, r.stored.name);
            sqlite3_bind_blob(insert.get(), 3, r.stored.record.bytes, VELQUIST_RECORD_BYTES, SQLITE_STATIC);
            Bind_Text(insert.get(), 4, r.source);
            sqlite3_bind_int64(insert.get(), 5, r.source_index);
            Bind_Text(insert.get(), 6, r.added);
            // Worked out anew, since CheckedRecord carries none and a version-1 store had none;
            // the record was tested when it was read.
            sqlite3_bind_int64(insert.get(), 7, Record_Checksum(r.stored.name, r.stored.record.bytes));
            if (!Step_Done(db, insert.get(), to, error)) return false;
            highest = r.stored.id;
            ++out.copied;
        }
        insert.reset();
        // No id of the old store is given again: not those lost, nor those removed before.
        int64_t sequence = std::max(highest, check.sequence);
        for (const RecordProblem& p : check.damaged) sequence = std::max(sequence, p.last_id);
        // SQLite makes the counter row at the first insert into the table. If anything was copied
        // the row is there and is updated; if nothing was, it has to be inserted.
        Statement seq = Prepare(db, sequence > highest && highest == 0
                                        ? "INSERT INTO sqlite_sequence (name, seq) VALUES ('records', ?)"
                                        : "UPDATE sqlite_sequence SET seq = ? WHERE name = 'records'",
                                to, error);
        if (!seq) return false;
        sqlite3_bind_int64(seq.get(), 1, sequence);
        // With no id ever given there is no counter to set, and the prepared statement is not run.
        if (sequence > 0 && !Step_Done(db, seq.get(), to, error)) return false;
        seq.reset();
        // The creation time of the old store is carried over when it could be read; otherwise the
        // one that Create_Schema wrote stays.
        if (check.created.empty()) return true;
        Statement created = Prepare(db, "UPDATE store SET created = ?", to, error);
        if (!created) return false;
        Bind_Text(created.get(), 1, check.created);
        return Step_Done(db, created.get(), to, error);
    };
    switch (Build_Beside(to, check.shard_size, fill, error)) {
        case Creation::CREATED: return true;
        case Creation::TARGET_EXISTS: error = to + ": it appeared meanwhile: salvage writes a new store only"; break;
        case Creation::FAILED: break;
    }
    // fill may have counted its copies before the commit or the rename failed, and none of them is
    // in a store at to.
    out.copied = 0;
    return false;
}

// Rounds up: 250 records in shards of 100 give (250 + 99) / 100 = 3, and 200 give 2. With records
// present, shard_size must not be 0.
int64_t Shard_Count(int64_t records, int64_t shard_size) {
    return records <= 0 ? 0 : (records + shard_size - 1) / shard_size;
}

// Only the pointer of command is kept, so the text has to stay valid while stores are in use, as a
// string literal does.
void Set_Store_Waiting(const char* command, int timeout_ms) {
    std::lock_guard<std::mutex> hold(waiting.lock);
    waiting.command = command;
    waiting.timeout_ms = timeout_ms;
}

// These are the texts in the kind column. Kind_Of reads them back and takes any text it does not
// know as full, so a new kind has to be added to both.
const char* Dedupe_Kind_Name(DedupeKind kind) {
    switch (kind) {
        case DedupeKind::NEW: return "new";
        case DedupeKind::NEW_BOTH_WAYS: return "new-both-ways";
        default: return "full";
    }
}

namespace {

DedupeKind Kind_Of(const unsigned char* text) {
    const std::string k = text ? reinterpret_cast<const char*>(text) : "full";
    return k == "new" ? DedupeKind::NEW : k == "new-both-ways" ? DedupeKind::NEW_BOTH_WAYS : DedupeKind::FULL;
}

// Inside a dedupe's write transaction: CHANGED (rolled back) when the
// store's generation is no longer the one its records were loaded at.
JournalWrite Check_Generation(Store& store, int64_t& changed_to, std::string& error) {
    int64_t now = 0;
    if (!Query_Integer(store.db, "SELECT generation FROM store", store.path, &now, error)) {
        Rollback(store.db);
        return JournalWrite::FAILED;
    }
    // DONE means go on: the transaction is still open. The other two results have already rolled
    // it back, so callers return them without more ado. For records loaded at 4 and a store now at
    // 5, changed_to is 5.
    if (now == store.generation) return JournalWrite::DONE;
    changed_to = now;
    Rollback(store.db);
    return JournalWrite::CHANGED;
}

// The progress tables, read inside an open transaction.
bool Read_Progress_In(Store& store, std::vector<DedupeProbe>& probes, std::vector<DedupeMatch>& matches,
                      std::string& error) {
    probes.clear();
    matches.clear();
    sqlite3* db = store.db;
    Statement p = Prepare(db, "SELECT probe_id, limited FROM dedupe_probe ORDER BY probe_id", store.path, error);
    Statement m = Prepare(db, "SELECT probe_id, found_id FROM dedupe_match ORDER BY probe_id, found_id", store.path,
                          error);
    // Carried through both loops, so a failure in the first keeps the second from running and from
    // overwriting rc.
    bool ok = p && m;
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(p.get())) == SQLITE_ROW)
        probes.push_back(DedupeProbe{sqlite3_column_int64(p.get(), 0),
                                     Split_Shards(reinterpret_cast<const char*>(sqlite3_column_text(p.get(), 1)))});
    ok = ok && rc == SQLITE_DONE;
    while (ok && (rc = sqlite3_step(m.get())) == SQLITE_ROW)
        matches.push_back(DedupeMatch{sqlite3_column_int64(m.get(), 0), sqlite3_column_int64(m.get(), 1)});
    ok = ok && rc == SQLITE_DONE;
    // A failed Prepare has already set its message; only a failed step arrives here with error
    // empty.
    if (!ok && error.empty()) error = store.path + ": " + Reason(db);
    return ok;
}

}  // namespace

bool Read_Deduped_Through(Store& store, int64_t& out, std::string& error) {
    out = 0;
    // Version 1 has no such column, and 0 says that no record has been covered by a dedupe.
    if (store.format_version < 2) return true;
    return Query_Integer(store.db, "SELECT deduped_through FROM store", store.path, &out, error);
}

bool Read_Dedupe_Run(Store& store, DedupeRun& out, std::string& error) {
    out = DedupeRun{};
    // The version-1 query puts constants where columns are lacking, so the code below reads the
    // same seven positions for both versions.
    Statement s = Prepare(store.db,
                          store.format_version >= 2
                              ? "SELECT level, generation, finished IS NOT NULL, started, kind, new_after, last_id "
                                "FROM dedupe_run"
                              : "SELECT level, generation, finished IS NOT NULL, started, 'full', 0, 0 FROM dedupe_run",
                          store.path, error);
    if (!s) return false;
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
        out.present = true;
        out.level = sqlite3_column_int(s.get(), 0);
        out.generation = sqlite3_column_int64(s.get(), 1);
        out.finished = sqlite3_column_int(s.get(), 2) != 0;
        if (const unsigned char* t = sqlite3_column_text(s.get(), 3)) out.started = reinterpret_cast<const char*>(t);
        out.kind = Kind_Of(sqlite3_column_text(s.get(), 4));
        out.new_after = sqlite3_column_int64(s.get(), 5);
        out.last_id = sqlite3_column_int64(s.get(), 6);
    } else if (rc != SQLITE_DONE) {
        error = store.path + ": " + Reason(store.db);
        return false;
    }
    s.reset();
    return Query_Integer(store.db, "SELECT count(*) FROM dedupe_probe", store.path, &out.probes_done, error);
}

JournalWrite Start_Dedupe_Run(Store& store, int32_t level, DedupeKind kind, int64_t new_after, int64_t last_id,
                              int64_t& changed_to, std::string& error) {
    sqlite3* db = store.db;
    bool upgraded = false;
    // Begin_Write leaves store.generation as it was when the records were loaded, and the
    // comparison on the next line depends on that.
    if (!Begin_Write(store, upgraded, error)) return JournalWrite::FAILED;
    const JournalWrite same = Check_Generation(store, changed_to, error);
    if (same != JournalWrite::DONE) return same;
    Statement s;
    // The earlier run is deleted in the transaction that records the new one, so a failure at any
    // step leaves the earlier run whole.
    const bool ok = Exec(db, "DELETE FROM dedupe_match; DELETE FROM dedupe_probe; DELETE FROM dedupe_run;",
                         store.path, error) &&
                    (s = Prepare(db, "INSERT INTO dedupe_run (run, level, generation, started, kind, new_after, "
                                     "last_id) VALUES (1, ?, ?, ?, ?, ?, ?)",
                                 store.path, error)) != nullptr;
    if (!ok) {
        Rollback(db);
        return JournalWrite::FAILED;
    }
    sqlite3_bind_int(s.get(), 1, level);
    sqlite3_bind_int64(s.get(), 2, store.generation);
    Bind_Text(s.get(), 3, Utc_Now());
    Bind_Text(s.get(), 4, Dedupe_Kind_Name(kind));
    sqlite3_bind_int64(s.get(), 5, new_after);
    sqlite3_bind_int64(s.get(), 6, last_id);
    if (!Step_Done(db, s.get(), store.path, error)) {
        Rollback(db);
        return JournalWrite::FAILED;
    }
    s.reset();
    return Commit_Write(store, upgraded, error) ? JournalWrite::DONE : JournalWrite::FAILED;
}

// Keeps a batch whole or not at all: a probe row is stored together with its matches, so a probe
// that is recorded as done has none missing.
JournalWrite Commit_Dedupe_Batch(Store& store, const std::vector<DedupeProbe>& probes,
                                 const std::vector<DedupeMatch>& matches, int64_t& changed_to, std::string& error) {
    sqlite3* db = store.db;
    // Begun without Begin_Write, so a batch does not pay for a quick check of the whole file and
    // does not upgrade the store.
    if (!Exec(db, "BEGIN IMMEDIATE", store.path, error)) return JournalWrite::FAILED;
    const JournalWrite same = Check_Generation(store, changed_to, error);
    if (same != JournalWrite::DONE) return same;
    Statement probe = Prepare(db, "INSERT INTO dedupe_probe (probe_id, limited) VALUES (?, ?)", store.path, error);
    Statement match = Prepare(db, "INSERT INTO dedupe_match (probe_id, found_id) VALUES (?, ?)", store.path, error);
    bool ok = probe && match;
    for (std::size_t i = 0; ok && i < probes.size(); ++i) {
        sqlite3_bind_int64(probe.get(), 1, probes[i].probe_id);
        // An empty list is stored as an empty text, which Split_Shards turns back into an empty
        // list.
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
        return JournalWrite::FAILED;
    }
    return JournalWrite::DONE;
}

JournalWrite Finish_Dedupe_Run(Store& store, std::vector<DedupeProbe>& probes, std::vector<DedupeMatch>& matches,
                               int64_t& changed_to, std::string& error) {
    sqlite3* db = store.db;
    if (!Exec(db, "BEGIN IMMEDIATE", store.path, error)) return JournalWrite::FAILED;
    const JournalWrite same = Check_Generation(store, changed_to, error);
    if (same != JournalWrite::DONE) return same;
    // coalesce keeps the time of the first finish, so calling this again on a finished run does
    // not alter it.
    Statement s = Prepare(db, "UPDATE dedupe_run SET finished = coalesce(finished, ?)", store.path, error);
    bool ok = s && Bind_Text(s.get(), 1, Utc_Now()) && Step_Done(db, s.get(), store.path, error);
    s.reset();
    // max keeps the mark from moving back: a run up to id 80 after one up to 100 leaves it at 100.
    // The progress is read in the same transaction, so it is exactly what the finished run holds.
    ok = ok && Exec(db, "UPDATE store SET deduped_through = max(deduped_through, "
                        "(SELECT last_id FROM dedupe_run))", store.path, error) &&
         Read_Progress_In(store, probes, matches, error);
    if (!ok || !Exec(db, "COMMIT", store.path, error)) {
        Rollback(db);
        return JournalWrite::FAILED;
    }
    return JournalWrite::DONE;
}

bool Read_Dedupe_Progress(Store& store, std::vector<DedupeProbe>& probes, std::vector<DedupeMatch>& matches,
                          std::string& error) {
    // Both tables are read in one transaction. Otherwise a batch committed between the two reads
    // would give matches whose probes are not in the list.
    if (!Exec(store.db, "BEGIN", store.path, error)) return false;
    const bool ok = Read_Progress_In(store, probes, matches, error);
    Rollback(store.db);   // a read transaction: nothing to keep
    return ok;
}

std::string Holder_Text(const std::string& store_path, const JournalHolder& holder) {
    // Put together from the parts that are known, for use inside a longer message: "a dedupe of
    // a.db by process 42" when neither the time nor the host is recorded.
    std::string text = "a dedupe of " + store_path;
    if (!holder.present) return text;
    if (!holder.started.empty()) text += " started at " + holder.started;
    text += " by process " + std::to_string(holder.pid);
    if (!holder.host.empty()) text += " on host " + holder.host;
    return text;
}

bool Read_Journal_Holder(Store& store, JournalHolder& out, std::string& error) {
    out = JournalHolder{};
    if (store.format_version < 2) return true;   // no such table before version 2
    Statement s = Prepare(store.db, "SELECT host, pid, started FROM dedupe_lock", store.path, error);
    if (!s) return false;
    const int rc = sqlite3_step(s.get());
    // No row is a valid answer: the call succeeds and present stays false.
    if (rc == SQLITE_ROW) {
        out.present = true;
        if (const unsigned char* t = sqlite3_column_text(s.get(), 0)) out.host = reinterpret_cast<const char*>(t);
        out.pid = sqlite3_column_int64(s.get(), 1);
        if (const unsigned char* t = sqlite3_column_text(s.get(), 2)) out.started = reinterpret_cast<const char*>(t);
    } else if (rc != SQLITE_DONE) {
        error = store.path + ": " + Reason(store.db);
        return false;
    }
    return true;
}

bool Write_Journal_Holder(Store& store, JournalHolder& written, std::string& error) {
    // gethostname need not end a shortened name with a NUL. The array starts zeroed and the call
    // is told one byte less than its size, so the last byte stays NUL.
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    written = JournalHolder{true, host, int64_t(getpid()), Utc_Now()};
    bool upgraded = false;
    // On a version-1 store this also does the upgrade, without which there is no dedupe_lock table
    // to write to.
    if (!Begin_Write(store, upgraded, error)) return false;
    // The key is always 1, so the table holds one holder at most, and a row left by a killed
    // dedupe is replaced.
    Statement s = Prepare(store.db, "INSERT OR REPLACE INTO dedupe_lock (lock, host, pid, started) VALUES (1, ?, ?, ?)",
                          store.path, error);
    const bool ok = s && Bind_Text(s.get(), 1, written.host) &&
                    sqlite3_bind_int64(s.get(), 2, written.pid) == SQLITE_OK && Bind_Text(s.get(), 3, written.started) &&
                    Step_Done(store.db, s.get(), store.path, error);
    s.reset();
    if (!ok) {
        Rollback(store.db);
        return false;
    }
    return Commit_Write(store, upgraded, error);
}

bool Clear_Journal_Holder(Store& store, std::string& error) {
    // Outside a transaction this statement commits by itself, and having no row to delete is not
    // an error.
    return Exec(store.db, "DELETE FROM dedupe_lock", store.path, error);
}

// Appends to the three lists without clearing them, so they should start at equal length for an
// index to mean the same record in each. The names are moved out, and stored must not be used for
// them afterwards.
void Split_Stored(std::vector<StoredRecord>& stored, std::vector<VelquistRecord>& records,
                  std::vector<std::string>& names, std::vector<int64_t>& ids) {
    for (StoredRecord& r : stored) {
        records.push_back(r.record);
        names.push_back(std::move(r.name));
        ids.push_back(r.id);
    }
}

bool Read_Generation(Store& store, int64_t* out, std::string& error) {
    return Query_Integer(store.db, "SELECT generation FROM store", store.path, out, error);
}

// The name test, the caller's inside and the insert share one write transaction, so no other
// process can add a record between the check and the add.
bool Add_Record_Unless(Store& store, const StoreInput& input, const InsideWrite& inside, OneWrite& out,
                       std::string& error) {
    out = OneWrite{};
    sqlite3* db = store.db;
    bool upgraded = false;
    if (!Begin_Write(store, upgraded, error)) return false;
    Statement taken, insert;
    // Finalizes both statements before the rollback, so that neither is still open on the table.
    // error is set before this is called.
    const auto fail = [&]() {
        taken.reset();
        insert.reset();
        Rollback(db);
        return false;
    };
    // Unlike a dedupe write, this takes the generation the store has now. Inside can then compare
    // it with that of its own copy of the records, as Catch_Up does.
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
        // A taken name is an answer and not an error: the call returns true with the id of the
        // record that has it, and inside is not called.
        out.name_taken = true;
        out.id = sqlite3_column_int64(taken.get(), 0);
    } else if (!inside(store, &refuse, error)) {
        return fail();
    }
    if (out.name_taken || refuse) {
        // Nothing to add; an upgrade begun by this write is kept.
        out.refused = refuse;
        // This statement may still stand on its row, so it is finalized before the transaction
        // ends.
        taken.reset();
        // Even then done stays false, as only the upgrade was written. Without an upgrade the
        // rollback just gives back the write lock.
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
    // Leaves store.generation at the value made by this add, which Enrol hands on to Append_Record
    // so that the gallery need not be reloaded.
    if (!Exec(db, "UPDATE store SET generation = generation + 1", store.path, error) ||
        !Read_Generation(store, &store.generation, error))
        return fail();
    // Commit_Write has rolled back. done is still false and is what tells success, since out.id is
    // already set.
    if (!Commit_Write(store, upgraded, error)) return false;
    out.done = true;
    return true;
}

bool Remove_Record(Store& store, int64_t id, const InsideWrite& inside, OneWrite& out, std::string& error) {
    out = OneWrite{};
    sqlite3* db = store.db;
    bool upgraded = false;
    if (!Begin_Write(store, upgraded, error)) return false;
    Statement remove;
    const auto fail = [&]() {
        remove.reset();
        Rollback(db);
        return false;
    };
    bool refuse = false;
    // Inside runs before the DELETE, so a reload in it still finds the record, and the caller
    // removes it from memory only after the commit.
    if (!Read_Generation(store, &store.generation, error) || !inside(store, &refuse, error)) return fail();
    out.id = id;
    if (!refuse) {
        remove = Prepare(db, "DELETE FROM records WHERE id = ?", store.path, error);
        if (!remove) return fail();
        sqlite3_bind_int64(remove.get(), 1, id);
        if (!Step_Done(db, remove.get(), store.path, error)) return fail();
        // No row changed means that no record has this id.
        out.missing = sqlite3_changes(db) == 0;
    }
    // A removal that removes nothing leaves the generation alone, so that other holders of the
    // records do not reload for no reason.
    if (refuse || out.missing) {
        out.refused = refuse;
        remove.reset();
        if (upgraded) return Commit_Write(store, upgraded, error);
        Rollback(db);
        return true;
    }
    remove.reset();
    if (!Exec(db, "UPDATE store SET generation = generation + 1", store.path, error) ||
        !Read_Generation(store, &store.generation, error))
        return fail();
    if (!Commit_Write(store, upgraded, error)) return false;
    out.done = true;
    return true;
}

// Searches by name when name is not null and ignores id then. Finding no record is a success with
// *found false.
bool Find_Record(Store& store, int64_t id, const std::string* name, StoredFields& out, bool* found,
                 std::string& error) {
    out = StoredFields{};
    *found = false;
    // A version-1 store has no checksums yet.
    const bool checked = store.format_version >= 2;
    // Only fixed words go into the text, and the value is bound. NULL fills the place of the
    // checksum so that column 6 exists for both versions. The choice rests on
    // store.format_version, which is why Note_Upgrade also sets it on the reader.
    const std::string sql = std::string("SELECT id, name, record, source, source_index, added, ") +
                            (checked ? "checksum" : "NULL") + " FROM records WHERE " + (name ? "name" : "id") + " = ?";
    Statement s = Prepare(store.db, sql.c_str(), store.path, error);
    if (!s) return false;
    if (name) Bind_Text(s.get(), 1, *name);
    else sqlite3_bind_int64(s.get(), 1, id);
    const int rc = sqlite3_step(s.get());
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
    // The tests of a full load: a damaged record gives an error and is not returned as found.
    if (!Check_Stored(store, r, blob, sqlite3_column_bytes(s.get(), 2), checked, sqlite3_column_int64(s.get(), 6),
                      error))
        return false;
    // Filled only after the tests have passed, so out stays empty when they fail.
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
