// What the store's files share inside gallery/ (not for its callers): the
// statements and connections, the file's format, the building of a new
// store beside its path and the journal's shard lists. Every statement
// binds its values as parameters; every error is "path: reason".
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gallery/store_messages.h"

namespace velquist {
namespace gallery {

// ---- Statements and connections (store_connection.cpp)

struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;
struct Connection_Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// SQLite's message, with the system's when a file operation failed ("disk
// I/O error (File too large)" when a file size limit stopped a write), and
// what a wait for another writer came to.
std::string Reason(sqlite3* db);
// A statement of fixed text; values are bound to it afterwards.
Statement Prepare(sqlite3* db, const char* sql, const std::string& path, std::string& error);
// SQL of fixed text without values.
bool Exec(sqlite3* db, const char* sql, const std::string& path, std::string& error);
void Rollback(sqlite3* db);
// The one integer a query of fixed text gives; false when it gives none.
bool Query_Integer(sqlite3* db, const char* sql, const std::string& path, int64_t* out, std::string& error);
bool Bind_Text(sqlite3_stmt* s, int at, const std::string& text);
// Steps a bound statement that returns no rows and resets it for the next values.
bool Step_Done(sqlite3* db, sqlite3_stmt* s, const std::string& path, std::string& error);
// A text column's bytes (all of them, a 0 byte included); empty for NULL.
std::string Column_Bytes(sqlite3_stmt* s, int column);
std::string Utc_Now();
// What a connection's busy handler knows: the store as it was named, how
// long to wait and whom to tell, the wait going on. One for a connection,
// living longer than it.
struct Writer_Wait {
    std::string path;
    StoreMessages messages;
    int64_t since_ms = 0;          // when the wait going on began
    bool said = false;             // it was said
    int64_t turn_since_ms = -1;    // when the write that took its turn began to wait for it (store_queue.h), until
                                   // SQLite's first wait of it goes on with that wait; -1 then and otherwise
};
// The connection of wait is the one this thread writes with now: an
// SQLITE_BUSY that ends its wait is said with its busy timeout.
void Writing_With(const Writer_Wait& wait);
// Says "waiting for another writer of S" (with the dedupe that holds the
// journal, when one does) unless it was said already in this wait.
void Say_Waiting(Writer_Wait& wait);
// The reason of a write that waited its busy timeout out.
std::string Busy_Reason(int timeout_ms);
int64_t Steady_Ms();
// Opens a connection to path whose busy handler waits as wait says (up to
// its timeout; after a second it says so, once a wait).
bool Connect(const std::string& path, int flags, Writer_Wait& wait, sqlite3** db, std::string& error);
// Inside the open write transaction: one change of the records counted in
// the store's generation, read back into *generation when it is not null.
bool Count_Change(sqlite3* db, const std::string& path, int64_t* generation, std::string& error);

struct StoreRow;   // store_format.h

// ---- The file's format (store_format.cpp)

// A part of the schema file (python/velquist/store_schema.sql, embedded at
// build time): from its "-- part: NAME" line to the next, without the lines
// that begin with "--" and the blank lines at either end, as the Python
// package reads it.
std::string Schema_Part(const char* name);
// Checks the header fields and reads the store row into out.
bool Read_Store_Row(sqlite3* db, const std::string& path, StoreRow& out, std::string& error);
// Creates the tables and the store row inside the open transaction.
bool Create_Schema(sqlite3* db, const std::string& path, int64_t shard_size, std::string& error);
// SQLite's quick check of the whole file: false, with what it found, unless "ok".
bool Quick_Check(sqlite3* db, const std::string& path, std::string& error);
// Version 1 to 2 inside the open write transaction.
bool Upgrade_In_Transaction(sqlite3* db, const std::string& path, std::string& error);

// ---- Files of stores (store_files.cpp)

// Whether path holds a store. A 0-byte file and an SQLite file without
// tables (what a creation interrupted before its transaction leaves, or
// mktemp) are a store never created: BLANK.
enum class File_State { MISSING, BLANK, PRESENT, NOT_A_FILE, UNREADABLE };
File_State State_Of(const std::string& path, const StoreMessages& messages, std::string& error);

// A new empty file beside path, ".NAME.creating-PID-N" in its folder, its
// owner's alone (mode 0600, less as the umask takes away), created without
// replacing anything; its name in temporary. 0, or the errno.
int Temporary_Beside(const std::string& path, std::string& temporary);
// Renames temporary to path unless path exists (EEXIST then) and keeps the
// new name on disk. 0, or the errno.
int Place_Beside(const std::string& temporary, const std::string& path);
// Closes the last connection of a file just written, which writes its log
// back into it; false (error: what, then the reason) when it could not.
bool Close_Written(sqlite3* db, const std::string& file, const std::string& what, std::string& error);
// A store file with its log, index and journal, when they are there.
void Remove_Store_Files(const std::string& path);

enum class Creation { CREATED, TARGET_EXISTS, FAILED };
// A new store built by fill (inside one transaction, after the schema with
// shard_size is created) under a temporary name beside path, then renamed
// into place without replacing anything: path is either absent or a whole
// store at every moment. TARGET_EXISTS when path appeared meanwhile.
Creation Build_Beside(const std::string& path, int64_t shard_size, const std::function<bool(sqlite3* db)>& fill,
                      const StoreMessages& messages, std::string& error);

// ---- The dedupe journal (store_journal.cpp)

// A probe's limited shards as the journal writes them: "3 7 12".
std::string Join_Shards(const std::vector<int32_t>& shards);
std::vector<int32_t> Split_Shards(const char* text);

}  // namespace gallery
}  // namespace velquist
