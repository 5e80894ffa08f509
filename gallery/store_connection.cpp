/*
 * Opens SQLite connections that wait for other writers, words their failures with the path, and
 * runs the transactions that change a store. Connect installs a busy handler that works on the
 * caller's Writer_Wait; the timeout is also left in a thread-local value, from which Reason words
 * a busy failure. A change goes from Begin_Write, which takes the write lock and may upgrade the
 * format, to Commit_Change or Commit_Write, and these roll back when a step of theirs fails.
 */
#include "gallery/store_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "gallery/store_sql.h"

namespace velquist {
namespace gallery {
namespace {

// The busy timeout of the connection this thread last connected, began a
// write on or gave up a wait of, for the message of an SQLITE_BUSY (Reason
// knows the connection alone, not what its busy handler knows).
thread_local int thread_busy_timeout_ms = STORE_BUSY_TIMEOUT_MS;

// The dedupe that holds the journal, read on a connection of its own (a
// reader of a WAL store waits for no writer); "" when none says so.
std::string Writer_Hint(const std::string& path) {
    // Opened without Connect, so this connection has no Wait_For_Writer and cannot start another
    // announcement while one is being made.
    sqlite3* db = nullptr;
    std::string hint;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // Kept short because the hint is fetched inside another connection's busy handler, which
        // stands still meanwhile.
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
    sqlite3_close_v2(db);
    return hint;
}

// SQLite's busy handler: waits up to the timeout, as sqlite3_busy_timeout
// does, and after a second says what it waits for, once per wait.
int Wait_For_Writer(void* context, int count) {
    Writer_Wait& wait = *static_cast<Writer_Wait*>(context);
    const int64_t now = Steady_Ms();
    if (count == 0) {
        // The first wait of a write that waited for its turn goes on with that wait.
        if (wait.turn_since_ms < 0) wait.said = false;
        // Time already spent waiting for a turn counts: if the turn began at 1000 ms and the
        // handler is first called at 4000 ms, waited starts at 3000, so both waits share one
        // timeout. The -1 below keeps a later wait from using it again.
        wait.since_ms = wait.turn_since_ms >= 0 ? wait.turn_since_ms : now;
        wait.turn_since_ms = -1;
    }
    const int timeout_ms = wait.messages.busy_timeout_ms;
    const int64_t waited = now - wait.since_ms;
    // Returning 0 makes SQLite give up with SQLITE_BUSY; the timeout is stored first so that
    // Reason names this connection's.
    if (waited >= timeout_ms) {
        thread_busy_timeout_ms = timeout_ms;
        return 0;
    }
    if (waited >= 1000) Say_Waiting(wait);
    static const int steps_ms[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    // The pause grows with count, from 1 ms to 10 ms at count 3 and 100 ms from count 11 on. It is
    // cut to the time left: with a timeout of 5000 and 4970 waited, it is 30 ms.
    const int step = steps_ms[std::min<std::size_t>(std::size_t(count), sizeof steps_ms / sizeof *steps_ms - 1)];
    sqlite3_sleep(int(std::min<int64_t>(step, timeout_ms - waited)));
    return 1;
}

}  // namespace

int64_t Steady_Ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Writing_With(const Writer_Wait& wait) { thread_busy_timeout_ms = wait.messages.busy_timeout_ms; }

void Say_Waiting(Writer_Wait& wait) {
    if (wait.said || !wait.messages.say_waits || !wait.messages.say) return;
    // Stays set until Wait_For_Writer begins a fresh wait, which is what limits the message to one
    // per wait.
    wait.said = true;
    wait.messages.say("waiting for another writer of " + wait.path + Writer_Hint(wait.path));
}

std::string Busy_Reason(int timeout_ms) {
    char text[160];
    std::snprintf(text, sizeof text, "another writer held it longer than the busy timeout of %g s "
                  "(--busy-timeout SECONDS waits longer)", timeout_ms / 1000.0);
    return text;
}

// Has to run before another call on db replaces the error. A null db is what sqlite3_open_v2
// leaves when it cannot allocate a handle.
std::string Reason(sqlite3* db) {
    if (!db) return "out of memory";
    if (sqlite3_errcode(db) == SQLITE_BUSY) return Busy_Reason(thread_busy_timeout_ms);
    std::string reason = sqlite3_errmsg(db);
    // The low byte is the primary code, so detailed forms count too: SQLITE_IOERR_READ, 266,
    // becomes 10, SQLITE_IOERR. For other kinds the system error may stem from an earlier call and
    // is left out.
    const int code = sqlite3_extended_errcode(db) & 0xFF;
    const int system = sqlite3_system_errno(db);
    if ((code == SQLITE_IOERR || code == SQLITE_FULL || code == SQLITE_CANTOPEN) && system)
        reason += std::string(" (") + std::strerror(system) + ")";
    return reason;
}

Statement Prepare(sqlite3* db, const char* sql, const std::string& path, std::string& error) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        error = path + ": " + Reason(db);
        sqlite3_finalize(s);
        return Statement();
    }
    return Statement(s);
}

bool Exec(sqlite3* db, const char* sql, const std::string& path, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    // Worded by Reason instead of message, so that a busy store gets the timeout text.
    error = path + ": " + Reason(db);
    sqlite3_free(message);
    return false;
}

// The result is ignored because SQLite may already have rolled back by itself. Callers fill error
// first, as this call replaces the connection's.
void Rollback(sqlite3* db) { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }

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
    return sqlite3_bind_text(s, at, text.data(), int(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool Step_Done(sqlite3* db, sqlite3_stmt* s, const std::string& path, std::string& error) {
    const int rc = sqlite3_step(s);
    // Makes the statement ready for another row after success or failure, and clearing drops
    // pointers such as the record bound in Salvage_Store. sqlite3_reset keeps the step's error, so
    // Reason still finds it.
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

std::string Column_Bytes(sqlite3_stmt* s, int column) {
    // Fetched before the length, which is then that of the UTF-8 text. Zero bytes inside are kept,
    // and NULL gives an empty string.
    const unsigned char* text = sqlite3_column_text(s, column);
    return std::string(text ? reinterpret_cast<const char*>(text) : "", std::size_t(sqlite3_column_bytes(s, column)));
}

bool Connect(const std::string& path, int flags, Writer_Wait& wait, sqlite3** db, std::string& error) {
    *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), db, flags, nullptr) != SQLITE_OK) {
        error = path + ": cannot open: " + Reason(*db);
        sqlite3_close_v2(*db);
        *db = nullptr;
        return false;
    }
    wait.path = path;
    // SQLite keeps this address, so wait has to stay valid while the handler is installed.
    sqlite3_busy_handler(*db, Wait_For_Writer, &wait);
    Writing_With(wait);
    return true;
}

bool Count_Change(sqlite3* db, const std::string& path, int64_t* generation, std::string& error) {
    return Exec(db, "UPDATE store SET generation = generation + 1", path, error) &&
           (!generation || Query_Integer(db, "SELECT generation FROM store", path, generation, error));
}

Store::Store() = default;

Store::Store(Store&& other) noexcept : StoreRow(std::move(other)), db(other.db), path(std::move(other.path)),
                                       upgraded(other.upgraded), wait(std::move(other.wait)) {
    other.db = nullptr;
}

Store& Store::operator=(Store&& other) noexcept {
    // Without this test, assigning a store to itself would close its own connection.
    if (this != &other) {
        Close_Store(*this);
        StoreRow::operator=(std::move(other));
        db = other.db;
        other.db = nullptr;
        path = std::move(other.path);
        upgraded = other.upgraded;
        wait = std::move(other.wait);
    }
    return *this;
}

Store::~Store() { Close_Store(*this); }

void Close_Store(Store& store) {
    // A connection that lingers for a statement not yet finalized waits no more.
    if (store.db) sqlite3_busy_handler(store.db, nullptr, nullptr);
    sqlite3_close_v2(store.db);
    store.db = nullptr;
}

bool Begin_Write(Store& store, bool& upgraded, std::string& error,
                 const std::function<bool(Store& store)>& check_needed) {
    upgraded = false;
    sqlite3* db = store.db;
    // Takes the write lock at once, so what is read below cannot be changed by another writer
    // before the commit.
    if (!Exec(db, "BEGIN IMMEDIATE", store.path, error)) return false;
    // The version as it is now (another process may have upgraded the store);
    // the generation stays the one this process read.
    StoreRow now = store;
    const bool check = !check_needed || check_needed(store);
    // The chain stops at its first failure. upgraded is set just before the upgrade runs and taken
    // back below if that fails. On success the transaction stays open for the caller to end.
    const bool ok = (!check || Quick_Check(db, store.path, error)) && Read_Store_Row(db, store.path, now, error) &&
                    (store.format_version = now.format_version) != 0 &&
                    (store.format_version == STORE_FORMAT_VERSION ||
                     (upgraded = true, Upgrade_In_Transaction(db, store.path, error)));
    if (!ok) {
        Rollback(db);
        upgraded = false;
        return false;
    }
    return true;
}

// Ends a write begun by Begin_Write; an upgrade in it is then done.
bool Commit_Write(Store& store, bool upgraded, std::string& error) {
    if (!Exec(store.db, "COMMIT", store.path, error)) {
        Rollback(store.db);
        return false;
    }
    // The object takes the new version only once the upgrade is committed.
    if (upgraded) {
        store.format_version = STORE_FORMAT_VERSION;
        store.upgraded = true;
    }
    return true;
}

bool Commit_Change(Store& store, bool upgraded, std::string& error) {
    // The generation rises in the same transaction as the change, so neither is stored without the
    // other. Check_Journal tells a stale dedupe run by this number.
    if (!Count_Change(store.db, store.path, &store.generation, error)) {
        Rollback(store.db);
        return false;
    }
    return Commit_Write(store, upgraded, error);
}

bool Read_Generation(Store& store, int64_t* out, std::string& error) {
    return Query_Integer(store.db, "SELECT generation FROM store", store.path, out, error);
}

}  // namespace gallery
}  // namespace velquist
