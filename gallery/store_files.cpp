#include "gallery/store_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "gallery/public_calls.h"
#include "gallery/store_queue.h"
#include "gallery/store_sql.h"

namespace velquist {
namespace gallery {
namespace {

// A new store's file (its log and index take the same): its owner's alone.
constexpr mode_t STORE_FILE_MODE = 0600;

}  // namespace

std::string Name_Shown(const std::string& name) {
    constexpr std::size_t SHOWN = 60;
    return name.size() <= SHOWN ? Name_As_Line(name) : Name_As_Line(name.substr(0, SHOWN)) + "...";
}

namespace {

// Says so when users other than its owner can read the store's file.
void Note_Readable(const std::string& path, const StoreMessages& messages) {
    struct stat file {};
    if (!messages.say || stat(path.c_str(), &file) != 0 || !(file.st_mode & (S_IRGRP | S_IROTH))) return;
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(file.st_mode & 07777));
    messages.say("note: " + path + " can be read by other users (mode " + mode + "): chmod go-rwx " + path +
                 " keeps its fingerprint templates to its owner");
}


// Inserts the inputs inside the open write transaction of a store whose row
// is read, then counts the add in the generation.
bool Insert_Records(sqlite3* db, const std::string& path, const std::vector<StoreInput>& inputs, bool keep_going,
                    const AuditWho& who, AddResult& out, std::string& error) {
    Statement taken = Prepare(db, "SELECT id FROM records WHERE name = ?", path, error);
    Statement insert = Prepare(db, "INSERT INTO records (name, record, source, source_index, added, checksum) "
                                   "VALUES (?, ?, ?, ?, ?, ?)", path, error);
    if (!taken || !insert) return false;
    AuditRows audit(db, path, who);
    const std::string now = Utc_Now();
    for (const StoreInput& in : inputs) {
        Bind_Text(taken.get(), 1, in.name);
        const int rc = sqlite3_step(taken.get());
        const int64_t holder = rc == SQLITE_ROW ? sqlite3_column_int64(taken.get(), 0) : 0;
        sqlite3_reset(taken.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            error = path + ": " + Reason(db);
            return false;
        }
        if (rc == SQLITE_ROW) {
            if (!keep_going) {
                error = Name_As_Line(in.name) + ": the name is taken: a record of the store has it";
                return false;
            }
            out.skipped.push_back(Name_As_Line(in.name) + ": the name is taken: a record of the store has it");
            if (!audit.Add(&in.name, holder, "name_taken", 1, error)) return false;   // counted with the add
            continue;
        }
        Bind_Text(insert.get(), 1, in.name);
        sqlite3_bind_blob(insert.get(), 2, in.record.bytes, VELQUIST_RECORD_BYTES, SQLITE_STATIC);
        Bind_Text(insert.get(), 3, in.source);
        sqlite3_bind_int64(insert.get(), 4, in.source_index);
        Bind_Text(insert.get(), 5, now);
        sqlite3_bind_int64(insert.get(), 6, Record_Checksum(in.name, in.record.bytes));
        if (!Step_Done(db, insert.get(), path, error)) return false;
        const int64_t id = sqlite3_last_insert_rowid(db);
        if (!audit.Add(&in.name, id, "added", 1, error)) return false;
        if (out.added == 0) out.first_id = id;
        out.last_id = id;
        ++out.added;
    }
    if (out.added == 0) {
        error = path + ": nothing to add";
        return false;
    }
    return Count_Change(db, path, nullptr, error);
}


// Adds to the file at path in one transaction. A BLANK file becomes a store
// in that same transaction (SQLite's transaction makes it atomic: a kill
// leaves the file blank); a store of version 1 is upgraded in it.
bool Add_In_Place(const std::string& path, const std::vector<StoreInput>& inputs, int64_t shard_size, bool keep_going,
                  const AuditWho& who, const StoreMessages& messages, AddResult& out, std::string& error) {
    Writer_Wait wait{"", messages};
    sqlite3* db = nullptr;
    if (!Connect(path, SQLITE_OPEN_READWRITE, wait, &db, error)) return false;
    bool begun = false;
    const auto fail = [&]() {
        if (begun) Rollback(db);
        sqlite3_close_v2(db);
        return false;
    };
    int64_t tables = 0;
    if (!Query_Integer(db, "SELECT count(*) FROM sqlite_master", path, &tables, error)) {
        error += " (not a velquist store)";
        return fail();
    }
    Writer_Turn turn;   // held to the end of the write
    if (!Take_Turn(wait, turn, error)) return fail();
    // WAL stays with the file once set; a blank file is still blank after it.
    if (tables == 0 && !Exec(db, "PRAGMA journal_mode = WAL", path, error)) return fail();
    if (!Exec(db, "BEGIN IMMEDIATE", path, error)) return fail();
    begun = true;
    if (!Query_Integer(db, "SELECT count(*) FROM sqlite_master", path, &tables, error)) return fail();
    if (tables == 0) {
        if (!Create_Schema(db, path, shard_size ? shard_size : DEFAULT_SHARD_SIZE, error)) return fail();
        out.created = true;
    }
    StoreRow store;
    if (!Read_Store_Row(db, path, store, error) || !Quick_Check(db, path, error)) return fail();
    if (!out.created && shard_size && shard_size != store.shard_size) {
        error = path + " has shard size " + std::to_string(store.shard_size) + ", set when it was created";
        return fail();
    }
    if (store.format_version != STORE_FORMAT_VERSION) {
        if (!Upgrade_In_Transaction(db, path, error)) return fail();
        out.upgraded = true;
    }
    if (!Insert_Records(db, path, inputs, keep_going, who, out, error) || !Exec(db, "COMMIT", path, error)) return fail();
    sqlite3_close_v2(db);
    return true;
}

// Renames from to to unless to exists (EEXIST then); link and unlink where
// the file system has no such rename.
int Rename_No_Replace(const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* RENAME_NOREPLACE */) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    unlink(from.c_str());
    return 0;
}

// The records a store holds now, read in a transaction of its own.
bool Count_At(const std::string& path, const StoreMessages& messages, int64_t& records, std::string& error) {
    Writer_Wait wait{"", messages};
    sqlite3* db = nullptr;
    if (!Connect(path, SQLITE_OPEN_READWRITE, wait, &db, error)) return false;
    const bool ok = Query_Integer(db, "SELECT count(*) FROM records", path, &records, error);
    sqlite3_close_v2(db);
    return ok;
}

}  // namespace

void Remove_Store_Files(const std::string& path) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix, ec);
}

File_State State_Of(const std::string& path, const StoreMessages& messages, std::string& error) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) return File_State::MISSING;
    if (!std::filesystem::is_regular_file(status)) {
        error = path + ": not a store file";
        return File_State::NOT_A_FILE;
    }
    const auto bytes = std::filesystem::file_size(path, ec);
    if (!ec && bytes == 0) return File_State::BLANK;
    Writer_Wait wait{"", messages};
    sqlite3* db = nullptr;
    if (!Connect(path, SQLITE_OPEN_READWRITE, wait, &db, error)) return File_State::UNREADABLE;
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


namespace {

// A temporary left beside a name is removed once it is nobody's: its process
// is gone from this machine and the file has not changed for this long (a
// process elsewhere on a shared folder would still be writing it).
constexpr int ABANDONED_AFTER_SECONDS = 60;

// The temporaries (and their -wal, -shm, -journal) that killed processes left
// beside target: removed, so that a creation, salvage or backup killed again
// and again does not fill the disk with copies.
void Remove_Abandoned_Beside(const std::filesystem::path& target, const std::string& folder) {
    const std::string prefix = "." + target.filename().string() + ".creating-";
    std::error_code ec;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        if (end == name.c_str() + prefix.size() || *end != '-' || pid <= 0 || pid == long(getpid())) continue;
        if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;   // its process runs, or cannot be told
        std::error_code time_ec;
        const auto changed = std::filesystem::last_write_time(entry.path(), time_ec);
        if (time_ec || now - changed < std::chrono::seconds(ABANDONED_AFTER_SECONDS)) continue;
        std::filesystem::remove(entry.path(), time_ec);
    }
}

}  // namespace

int Temporary_Beside(const std::string& path, std::string& temporary) {
    const std::filesystem::path target(path);
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    Remove_Abandoned_Beside(target, folder);
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = folder + "/." + target.filename().string() + ".creating-" + std::to_string(getpid()) + "-" +
                    std::to_string(attempt);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, STORE_FILE_MODE);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

int Place_Beside(const std::string& temporary, const std::string& path) {
    if (const int rc = Rename_No_Replace(temporary, path)) return rc;
    // The new name is kept on disk with the file.
    const std::filesystem::path target(path);
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

bool Close_Written(sqlite3* db, const std::string& file, const std::string& what, std::string& error) {
    // The last connection's close writes the log back into the file and deletes it.
    if (sqlite3_close(db) != SQLITE_OK) {
        error = what + Reason(db);
        sqlite3_close_v2(db);
        return false;
    }
    std::error_code ec;
    if (std::filesystem::exists(file + "-wal", ec)) {
        error = what + "its log was not written back";
        return false;
    }
    return true;
}

Creation Build_Beside(const std::string& path, int64_t shard_size, const std::function<bool(sqlite3* db)>& fill,
                      const StoreMessages& messages, std::string& error) {
    std::string temporary;
    if (const int rc = Temporary_Beside(path, temporary)) {
        error = path + ": cannot create the store: " + std::strerror(rc);
        return Creation::FAILED;
    }
    Writer_Wait wait{"", messages};
    sqlite3* db = nullptr;
    bool built = Connect(temporary, SQLITE_OPEN_READWRITE, wait, &db, error);
    if (built) {
        built = Exec(db, "PRAGMA journal_mode = WAL", path, error) && Exec(db, "BEGIN IMMEDIATE", path, error) &&
                Create_Schema(db, path, shard_size ? shard_size : DEFAULT_SHARD_SIZE, error) && fill(db) &&
                Exec(db, "COMMIT", path, error);
        if (!built) Rollback(db);
        std::string closing;
        if (!Close_Written(db, temporary, path + ": cannot create the store: ", closing)) {
            if (built) error = closing;
            built = false;
        }
    }
    int rc = 0;
    if (built && (rc = Place_Beside(temporary, path)) != 0 && rc != EEXIST) {
        error = path + ": cannot create the store: " + std::strerror(rc);
        built = false;
    }
    if (!built || rc == EEXIST) Remove_Store_Files(temporary);
    if (!built) return Creation::FAILED;
    if (rc == EEXIST) return Creation::TARGET_EXISTS;
    return Creation::CREATED;
}

bool Store_Never_Created(const std::string& path, const StoreMessages& messages) {
    std::string ignored;
    const File_State state = State_Of(path, messages, ignored);
    return state == File_State::MISSING || state == File_State::BLANK;
}

bool Open_Store(const std::string& path, Store& out, std::string& error, const StoreMessages& messages) {
    out = Store();
    out.path = path;
    switch (State_Of(path, messages, error)) {
        case File_State::MISSING: error = path + ": no such store"; return false;
        case File_State::BLANK: error = path + ": no such store (an empty file: a store never created)"; return false;
        case File_State::PRESENT: break;
        default: return false;
    }
    out.wait.reset(new Writer_Wait{"", messages});
    if (!Connect(path, SQLITE_OPEN_READWRITE, *out.wait, &out.db, error)) return false;
    if (!Read_Store_Row(out.db, path, out, error) || !Check_Shard_Size(out, path, error)) {
        Close_Store(out);
        return false;
    }
    Note_Readable(path, messages);
    return true;
}

bool Count_Records(Store& store, int64_t& records, std::string& error) {
    return Query_Integer(store.db, "SELECT count(*) FROM records", store.path, &records, error);
}

bool Add_To_Store(const std::string& path, const std::vector<StoreInput>& inputs, int64_t shard_size,
                  bool keep_going, const AuditWho& who, AddResult& out, std::string& error,
                  const StoreMessages& messages) {
    out = AddResult{};
    for (const StoreInput& in : inputs)
        if (const std::string refusal = Name_Refusal(in.name); !refusal.empty()) {
            error = (in.name.empty() ? in.source + "[" + std::to_string(in.source_index) + "]" : Name_Shown(in.name)) +
                    ": " + refusal;
            return false;
        }
    // A stale log beside a missing store would be read into the new one.
    std::error_code ec;
    const bool stale_log = std::filesystem::exists(path + "-wal", ec);
    File_State state = State_Of(path, messages, error);
    if (state == File_State::MISSING && stale_log) {
        error = path + "-wal is there without " + path + ": move it away before a new store is made";
        return false;
    }
    bool created = false;
    if (state == File_State::MISSING) {
        const auto fill = [&](sqlite3* db) { return Insert_Records(db, path, inputs, false, who, out, error); };
        switch (Build_Beside(path, shard_size, fill, messages, error)) {
            case Creation::FAILED: return false;
            case Creation::CREATED: created = out.created = true; break;
            case Creation::TARGET_EXISTS:   // another creator was first: add to its store
                out = AddResult{};
                if (who.written) who.written->clear();
                break;
        }
    } else if (state != File_State::BLANK && state != File_State::PRESENT) {
        return false;
    }
    if (!created && !Add_In_Place(path, inputs, shard_size, keep_going, who, messages, out, error)) return false;
    // The count printed is the store's own, read after the commit.
    if (!Count_At(path, messages, out.records, error)) {
        error = "the records were added, but " + error;
        return false;
    }
    return true;
}

bool Upgrade_Store(Store& store, bool& upgraded, std::string& error) {
    upgraded = false;
    Writer_Turn turn;   // held to the end of the write
    if (!Take_Turn(store, turn, error) || !Begin_Write(store, upgraded, error)) return false;
    if (!Commit_Write(store, upgraded, error)) {
        upgraded = false;
        return false;
    }
    return true;
}

namespace {

// The records of count keys removed in one write transaction, each with a
// row of the trail by who: sql deletes the record a key names (bound by
// bind) returning its id and name; a key that names none stops it with
// nothing removed (error: missing(k)).
bool Remove_Records(Store& store, const char* sql, std::size_t count,
                    const std::function<void(sqlite3_stmt*, std::size_t)>& bind,
                    const std::function<std::string(std::size_t)>& missing, const AuditWho& who,
                    std::string& error) {
    sqlite3* db = store.db;
    bool upgraded = false;
    Writer_Turn turn;   // held to the end of the write
    if (!Take_Turn(store, turn, error) || !Begin_Write(store, upgraded, error)) return false;
    Statement remove = Prepare(db, sql, store.path, error);
    if (!remove) {
        Rollback(db);
        return false;
    }
    AuditRows audit(db, store.path, who);
    for (std::size_t k = 0; k < count; ++k) {
        bind(remove.get(), k);
        int rc = sqlite3_step(remove.get());
        const bool found = rc == SQLITE_ROW;
        const int64_t id = found ? sqlite3_column_int64(remove.get(), 0) : 0;
        const std::string name = found ? Column_Bytes(remove.get(), 1) : std::string();
        while (rc == SQLITE_ROW) rc = sqlite3_step(remove.get());
        sqlite3_reset(remove.get());
        if (rc != SQLITE_DONE) error = store.path + ": " + Reason(db);
        else if (!found) error = missing(k);
        if (rc != SQLITE_DONE || !found || !audit.Add(&name, id, "removed", 1, error)) {
            Rollback(db);
            return false;
        }
    }
    remove.reset();
    return Commit_Change(store, upgraded, error);
}

// The keys once each, in their order.
template <typename Key>
std::vector<Key> Once_Each(const std::vector<Key>& keys) {
    std::set<Key> seen;
    std::vector<Key> out;
    for (const Key& key : keys)
        if (seen.insert(key).second) out.push_back(key);
    return out;
}

}  // namespace

bool Remove_From_Store(Store& store, const std::vector<std::string>& names, const AuditWho& who, std::string& error) {
    const std::vector<std::string> once = Once_Each(names);
    return Remove_Records(
        store, "DELETE FROM records WHERE name = ? RETURNING id, name", once.size(),
        [&](sqlite3_stmt* s, std::size_t k) { Bind_Text(s, 1, once[k]); },
        [&](std::size_t k) { return Name_As_Line(once[k]) + ": no record of that name in " + store.path; }, who,
        error);
}

bool Remove_Ids_From_Store(Store& store, const std::vector<int64_t>& ids, const AuditWho& who,
                           std::string& error) {
    const std::vector<int64_t> once = Once_Each(ids);
    return Remove_Records(
        store, "DELETE FROM records WHERE id = ? RETURNING id, name", once.size(),
        [&](sqlite3_stmt* s, std::size_t k) { sqlite3_bind_int64(s, 1, once[k]); },
        [&](std::size_t k) { return "id " + std::to_string(once[k]) + ": no record of that id in " + store.path; },
        who, error);
}

}  // namespace gallery
}  // namespace velquist
