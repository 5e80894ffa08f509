#include "gallery/served_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "gallery/public_calls.h"

namespace velquist {
namespace gallery {
namespace {

// The store's records into the gallery, read by the writer's connection:
// inside the write transaction it has open, or in a read transaction of
// their own. Under `change`.
bool Load(ServedStore& s, std::string& error) {
    std::vector<gallery::StoredRecord> stored;
    if (!gallery::Load_Store_Records(s.writer, false, stored, error)) return false;
    if (!Replace_Records(s.gallery, stored, s.writer.generation, s.threads)) {
        error = s.writer.path + ": out of memory for its records and their prepared sides";
        return false;
    }
    return true;
}

// Inside a write: the gallery brought to the generation the write found.
bool Catch_Up(ServedStore& s, const gallery::Store& writer, std::string& error) {
    if (writer.generation == s.gallery.generation) return true;
    if (!Load(s, error)) return false;
    ++s.reloads;
    return true;
}

// A write of this server that upgraded a version-1 store says so, once.
void Note_Upgrade(ServedStore& s) {
    if (!s.writer.upgraded) return;
    s.writer.upgraded = false;
    {
        std::lock_guard<std::mutex> held(s.reading);
        s.reader.format_version = s.writer.format_version;
    }
    if (s.say)
        s.say("note: upgraded " + Name_As_Line(s.writer.path) + " to format version " +
              std::to_string(s.writer.format_version));
}

std::string Identity_Text(const FileIdentity& f) {
    return "device " + std::to_string(f.device) + ", inode " + std::to_string(f.inode);
}

// The file the path names now; false with what became of it.
bool Identity_Of(const std::string& path, FileIdentity* out, std::string& what) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        what = errno == ENOENT ? "it was deleted" : std::string("it cannot be checked: ") + std::strerror(errno);
        return false;
    }
    out->device = uint64_t(st.st_dev);
    out->inode = uint64_t(st.st_ino);
    return true;
}

// SQLite's own answer: the file the connection has open is not the one its
// path names (or it cannot tell).
bool Has_Moved(sqlite3* db) {
    int moved = 0;
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0;
}

// A connection closed without touching any file by name: the log copied into
// the file it has open and emptied, both through the descriptors it holds,
// then closed with the log kept, so that SQLite deletes neither S-wal nor
// S-shm (which may be another store's by now). No wait for a busy lock: a
// log left with frames in it stays beside the file it belongs to.
void Close_Apart(gallery::Store& store) {
    if (!store.db) return;
    int keep = 1;
    sqlite3_file_control(store.db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    sqlite3_busy_handler(store.db, nullptr, nullptr);
    sqlite3_wal_checkpoint_v2(store.db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    gallery::Close_Store(store);
}

// The reason of a lost store, as every call gives it.
bool Lost_Error(ServedStore& s, std::string& error) {
    std::lock_guard<std::mutex> held(s.lost_lock);
    error = s.lost_reason;
    return false;
}

// The store lost: said once to the caller, then both connections closed apart.
// Called with none of the store's locks held.
void Lose(ServedStore& s, const std::string& what) {
    {
        std::lock_guard<std::mutex> held(s.lost_lock);
        if (s.lost) return;
        s.lost_reason = s.writer.path + " no longer names the store file this server opened (" +
                        Identity_Text(s.file) + "): " + what +
                        ". Nothing more is acknowledged: stop the server, then restart it on the store";
        s.lost = true;
    }
    if (s.say) s.say(s.lost_reason);
    std::lock_guard<std::mutex> changing(s.change);
    std::lock_guard<std::mutex> reading(s.reading);
    Close_Apart(s.reader);
    Close_Apart(s.writer);
}

// The check of Still_Served, and its reason.
bool Same_File(const ServedStore& s, std::string& what) {
    FileIdentity now;
    if (!Identity_Of(s.writer.path, &now, what)) return false;
    if (now.device == s.file.device && now.inode == s.file.inode) return true;
    what = "it was replaced by another file (" + Identity_Text(now) + ")";
    return false;
}

}  // namespace

bool Still_Served(ServedStore& s, std::string& error) {
    if (s.lost) return Lost_Error(s, error);
    std::string what;
    if (Same_File(s, what)) return true;
    Lose(s, what);
    return Lost_Error(s, error);
}

bool Open_Served_Store(const std::string& path, int32_t threads, ServedStore& out, std::string& error,
                       const StoreMessages& messages) {
    out.threads = threads;
    out.say = messages.say;
    if (!gallery::Open_Store(path, out.writer, error, messages)) return false;
    StoreMessages reader = messages;
    reader.say = nullptr;   // what there is to say of the store, the writer's opening said
    if (!gallery::Open_Store(path, out.reader, error, reader)) {
        gallery::Close_Store(out.writer);
        return false;
    }
    // Both connections have the file the path names, and it is the one whose
    // device and inode are kept.
    std::string what;
    if (!Identity_Of(path, &out.file, what) || Has_Moved(out.writer.db) || Has_Moved(out.reader.db)) {
        error = path + ": the file was replaced or deleted while it was being opened";
        Close_Apart(out.reader);
        Close_Apart(out.writer);
        return false;
    }
    out.gallery.shard_size = out.writer.shard_size;
    bool loaded;
    {
        std::lock_guard<std::mutex> held(out.change);
        loaded = Load(out, error);
    }
    // Closing takes the lock itself: a store that cannot be loaded (a damaged one) is refused, not waited on.
    if (!loaded) Close_Served_Store(out);
    return loaded;
}

void Close_Served_Store(ServedStore& s) {
    std::string error;
    // A close as SQLite does it ends with the removal of S-wal and S-shm by
    // name: only while the path names this file.
    if (s.writer.db && !Still_Served(s, error)) return;   // closed apart already
    std::lock_guard<std::mutex> changing(s.change);
    std::lock_guard<std::mutex> reading(s.reading);
    if (s.reader.db) gallery::Close_Store(s.reader);
    if (s.writer.db) gallery::Close_Store(s.writer);
}

bool Bring_Up_To_Date(ServedStore& s, std::string& error) {
    if (!Still_Served(s, error)) return false;
    int64_t now = 0;
    {
        std::lock_guard<std::mutex> held(s.reading);
        if (s.lost) return Lost_Error(s, error);
        if (!gallery::Read_Generation(s.reader, &now, error)) return false;
    }
    if (now == s.gallery.generation) return true;
    // Another process changed the store (or this one is changing it now:
    // then the gallery has its generation once the change is done).
    std::lock_guard<std::mutex> held(s.change);
    if (s.lost) return Lost_Error(s, error);
    if (!gallery::Read_Generation(s.writer, &now, error)) return false;
    if (now == s.gallery.generation) return true;
    if (!Load(s, error)) return false;
    ++s.reloads;
    return true;
}

bool Enrol(ServedStore& s, const gallery::StoreInput& input, bool unless_duplicate, uint32_t level, Enrolment& out,
           std::string& error) {
    out = Enrolment{};
    if (!Still_Served(s, error)) return false;
    {
        std::lock_guard<std::mutex> held(s.change);
        if (s.lost) return Lost_Error(s, error);
        const gallery::InsideWrite inside = [&](gallery::Store& writer, bool* refuse, std::string& e) {
            if (!Catch_Up(s, writer, e)) return false;
            if (!unless_duplicate) return true;
            out.duplicates = Search_Live(s.gallery, input.record, level, s.threads);
            for (const ShardOutcome& shard : out.duplicates.shards)
                if (shard.status != VELQUIST_OK && shard.status != VELQUIST_RESULT_LIMIT) {
                    e = "the search for duplicates returned status " + std::to_string(shard.status) +
                        " on a shard: nothing added";
                    return false;
                }
            if (out.duplicates.no_memory) {
                e = "out of memory scoring the duplicates: nothing added";
                return false;
            }
            *refuse = !out.duplicates.matches.empty();
            return true;
        };
        if (!gallery::Add_Record_Unless(s.writer, input, inside, out.write, error)) return false;
        Note_Upgrade(s);
        // Committed: a gallery that cannot take it is reloaded before the next answer.
        if (out.write.done) Append_Record(s.gallery, out.write.id, input.name, input.record, s.writer.generation);
        if (out.write.name_taken) {
            gallery::StoredFields holder;
            bool found = false;
            if (!gallery::Find_Record(s.writer, out.write.id, nullptr, holder, &found, error)) return false;
            out.repeated = found && holder.name == input.name &&
                           std::memcmp(holder.record.bytes, input.record.bytes, VELQUIST_RECORD_BYTES) == 0;
        }
    }
    // Acknowledged only while the path names the file it went to.
    return Still_Served(s, error);
}

bool Remove(ServedStore& s, int64_t id, gallery::OneWrite& out, std::string& error) {
    if (!Still_Served(s, error)) return false;
    {
        std::lock_guard<std::mutex> held(s.change);
        if (s.lost) return Lost_Error(s, error);
        const gallery::InsideWrite inside = [&](gallery::Store& writer, bool*, std::string& e) {
            return Catch_Up(s, writer, e);
        };
        if (!gallery::Remove_Record(s.writer, id, inside, out, error)) return false;
        Note_Upgrade(s);
        if (out.done) Erase_Record(s.gallery, id, s.writer.generation);
    }
    return Still_Served(s, error);
}

bool Find(ServedStore& s, int64_t id, const std::string* name, gallery::StoredFields& out, bool* found,
          std::string& error) {
    {
        std::lock_guard<std::mutex> held(s.reading);
        if (s.lost) return Lost_Error(s, error);
        if (!gallery::Find_Record(s.reader, id, name, out, found, error)) return false;
    }
    return Still_Served(s, error);
}

}  // namespace gallery
}  // namespace velquist
