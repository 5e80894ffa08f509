// An open store and its connection: the write transaction every change of
// an open store goes through, and how long a connection waits for another
// writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "gallery/store_format.h"
#include "gallery/store_messages.h"

struct sqlite3;

namespace velquist {
namespace gallery {

struct Writer_Wait;   // a connection's busy handler's own (store_sql.h)

// An open store: its connection is closed when the Store ends (or by
// Close_Store before). Moved, never copied.
struct Store : StoreRow {
    sqlite3* db = nullptr;
    std::string path;
    bool upgraded = false;        // this process upgraded it from version 1 (the caller notes it)
    std::unique_ptr<Writer_Wait> wait;   // what the connection's busy handler knows (it outlives db)

    Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    Store(Store&& other) noexcept;
    Store& operator=(Store&& other) noexcept;
    ~Store();
};

// Closes the connection now (nothing when it is closed already).
void Close_Store(Store& store);

// Every write of an open store goes between these two: Begin_Write takes the
// write lock (BEGIN IMMEDIATE), runs SQLite's quick check (a damaged store
// is refused, nothing written), reads the store row again and upgrades a
// version-1 store in the same transaction; false (rolled back) with the
// reason. Commit_Write commits (rolls back on failure) and then sets
// store.upgraded when the write upgraded the store. A long-running writer
// that knows the file unchanged since its last full check gives
// check_needed: asked once the write lock is held, the quick check runs
// only when it answers true.
bool Begin_Write(Store& store, bool& upgraded, std::string& error,
                 const std::function<bool(Store& store)>& check_needed = {});
bool Commit_Write(Store& store, bool upgraded, std::string& error);
// The end of a write that changed the records: counts the change in the
// store's generation, reads it into store.generation and commits as
// Commit_Write does (rolled back on failure).
bool Commit_Change(Store& store, bool upgraded, std::string& error);

// The store's generation as it is now.
bool Read_Generation(Store& store, int64_t* out, std::string& error);

}  // namespace gallery
}  // namespace velquist
