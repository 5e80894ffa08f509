#include "gallery/served_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "gallery/public_calls.h"
#include "gallery/store_queue.h"
#include "gallery/store_records.h"
#include "gallery/store_sql.h"
#include "gallery/store_writes.h"
#include "velquist.h"

namespace velquist {
namespace gallery {
namespace {

// Enrolments committed in one transaction at most.
constexpr std::size_t MAX_BATCH = 64;

// The store's records into the gallery, read by the writer's connection:
// inside the write transaction it has open, or in a read transaction of
// their own. Under `change`.
bool Load(ServedStore& s, std::string& error) {
    ++s.layout;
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

// The store lost: both connections closed apart, then said once to the caller.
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
    {
        std::lock_guard<std::mutex> changing(s.change);
        std::lock_guard<std::mutex> reading(s.reading);
        Close_Apart(s.reader);
        Close_Apart(s.writer);
    }
    // Said once the old file is let go: whoever reads it may replace the store's log.
    if (s.say) s.say(s.lost_reason);
}

// The check of Still_Served, and its reason.
bool Same_File(const ServedStore& s, std::string& what) {
    FileIdentity now;
    if (!Identity_Of(s.writer.path, &now, what)) return false;
    if (now.device == s.file.device && now.inode == s.file.inode) return true;
    what = "it was replaced by another file (" + Identity_Text(now) + ")";
    return false;
}


// ---- the check of a write

FileStamp Stamp_Of(const std::string& path) {
    FileStamp f;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.bytes = int64_t(st.st_size);
    f.modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
    return f;
}

// Asked by Begin_Write with the write lock held: whether the quick check
// must run. *version is the data_version this write sees.
bool Needs_Full_Check(ServedStore& s, Store& writer, int64_t* version) {
    std::string ignored;
    const bool read = Query_Integer(writer.db, "PRAGMA data_version", writer.path, version, ignored);
    const WriteCheck& c = s.check;
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - c.full_at;
    return !read || !c.known || since.count() >= s.full_check_seconds || c.writes_since_full >= s.full_check_writes ||
           *version != c.data_version || !(Stamp_Of(writer.path) == c.file) ||
           !(Stamp_Of(writer.path + "-wal") == c.log);
}

// Needs_Full_Check, and when it says so the connection's cached pages let
// go, so that the check reads the file as it is now, not as this
// connection last read it.
bool Full_Check_Now(ServedStore& s, Store& writer, int64_t* version) {
    if (!Needs_Full_Check(s, writer, version)) return false;
    sqlite3_db_release_memory(writer.db);
    return true;
}

// A quick check passed, with the write lock held.
void Checked(ServedStore& s) {
    ++s.full_checks;
    s.check.full_at = std::chrono::steady_clock::now();
    s.check.writes_since_full = 0;
    s.check.known = true;
}

// A write transaction of this server begun in its turn among the store's
// writers (turn: held by the caller until the transaction ends): the quick
// check run when Needs_Full_Check says so.
bool Begin_Served_Write(ServedStore& s, Writer_Turn& turn, bool& upgraded, int64_t* version, std::string& error) {
    bool full = false;
    const auto check_needed = [&](Store& writer) { return full = Full_Check_Now(s, writer, version); };
    if (!Take_Turn(s.writer, turn, error)) return false;
    if (!Begin_Write(s.writer, upgraded, error, check_needed)) {
        if (full) s.check.known = false;   // every write checks again
        return false;
    }
    if (full) Checked(s);
    return true;
}

// After a write transaction of this server ended (committed or not): what
// it leaves is what the next one expects. version is the data_version seen
// inside it, before the commit (this connection's own commits leave it).
void Written(ServedStore& s, int64_t version) {
    s.check.data_version = version;
    s.check.file = Stamp_Of(s.writer.path);
    s.check.log = Stamp_Of(s.writer.path + "-wal");
    ++s.check.writes_since_full;
}

// ---- enrolments committed together

}  // namespace

struct QueuedEnrolment {
    const gallery::StoreInput* input;
    bool unless_duplicate;
    uint32_t level;
    int64_t layout;      // s.layout when its search began; -1 when it moved during the search
    Enrolment* out;      // duplicates holds that search
    const AuditWho* who; // its row of the audit trail is written as by them
    bool ok = true;      // false with error: failed, nothing written
    std::string error;
    bool answered = false;   // under queue_lock
};

namespace {

// A step of an enrolment inside the transaction.
enum class Verdict { ADD, DUPLICATE, FAILED, ALONE };

// Any record of count at records a match of the probe at the level (the
// library's verdict on each record, which a search's is), or a search that
// could not tell.
bool Any_Match(const VelquistRecord& probe, const VelquistRecord* records, int64_t count, uint32_t level) {
    int32_t found[VELQUIST_MAX_RESULTS];
    for (int64_t at = 0; at < count; at += VELQUIST_MAX_GALLERY) {
        int32_t n = 0;
        const int32_t part = int32_t(std::min<int64_t>(count - at, VELQUIST_MAX_GALLERY));
        if (Velquist(probe.bytes, records + at, part, level, found, &n) != VELQUIST_OK || n > 0) return true;
    }
    return false;
}

// The outcome of a duplicate search as an error, when it is one.
bool Search_Failed(const SearchOutcome& outcome, std::string& error) {
    for (const ShardOutcome& shard : outcome.shards)
        if (shard.status != VELQUIST_OK && shard.status != VELQUIST_RESULT_LIMIT) {
            error = "the search for duplicates returned status " + std::to_string(shard.status) +
                    " on a shard: nothing added";
            return true;
        }
    if (outcome.no_memory) {
        error = "out of memory scoring the duplicates: nothing added";
        return true;
    }
    return false;
}

// Whether the enrolment adds its record, inside the transaction that has
// added those of `added` before it, the gallery caught up with the store
// before them. The search made before the transaction is its answer when
// nothing moved since and, when it found a duplicate, nothing was added
// since either; when it found none, the records added since are compared.
// Otherwise a search again, only while no record of the transaction is
// pending (ALONE: it waits for the next transaction, once they are in the
// gallery).
Verdict Decide(ServedStore& s, QueuedEnrolment& q, const std::vector<VelquistRecord>& added, std::string& error) {
    SearchOutcome& found = q.out->duplicates;
    const VelquistRecord& probe = q.input->record;
    const bool still = q.layout >= 0 && q.layout == s.layout && !Search_Failed(found, error);
    const GallerySummary now = Summarise(s.gallery);
    if (still && found.matches.empty()) {
        const int64_t since = now.records - found.records;
        const bool match =
            (since > 0 && Any_Match(probe, s.gallery.records.get() + found.records, since, q.level)) ||
            (!added.empty() && Any_Match(probe, added.data(), int64_t(added.size()), q.level));
        if (!match) return Verdict::ADD;
    } else if (still && now.records == found.records && added.empty()) {
        return Verdict::DUPLICATE;
    }
    if (!added.empty()) return Verdict::ALONE;
    found = Search_Live(s.gallery, probe, q.level, s.threads);
    if (Search_Failed(found, error)) return Verdict::FAILED;
    return found.matches.empty() ? Verdict::ADD : Verdict::DUPLICATE;
}

// Every enrolment of the list failed with the error, nothing written.
void Fail_All(QueuedEnrolment* const* list, std::size_t count, const std::string& error) {
    for (std::size_t k = 0; k < count; ++k) {
        list[k]->ok = false;
        list[k]->error = error;
        *list[k]->out = Enrolment{};
        if (list[k]->who->written) list[k]->who->written->clear();   // its row, if any, rolled back
    }
}

// One write transaction for the enrolments from batch[at]: those it made
// (or failed) answered; the index of the first it left for the next one.
// Under change.
std::size_t Commit_Some(ServedStore& s, const std::vector<QueuedEnrolment*>& batch, std::size_t at) {
    std::string error;
    bool upgraded = false;
    int64_t version = 0;
    Store& writer = s.writer;
    Writer_Turn turn;   // held to the end of the transaction
    if (!Begin_Served_Write(s, turn, upgraded, &version, error)) {
        Fail_All(batch.data() + at, batch.size() - at, error);
        return batch.size();
    }
    std::vector<QueuedEnrolment*> added;
    std::vector<VelquistRecord> records;
    std::size_t next = at;
    // The transaction failed: the enrolments up to end answered with the error.
    const auto fail = [&](const std::string& e, std::size_t end) {
        Rollback(writer.db);
        Written(s, version);
        Fail_All(batch.data() + at, end - at, e);
        return end;
    };
    if (!Read_Generation(writer, &writer.generation, error) || !Catch_Up(s, writer, error)) return fail(error, batch.size());
    const int64_t base = writer.generation;
    for (; next < batch.size(); ++next) {
        QueuedEnrolment& q = *batch[next];
        Enrolment& out = *q.out;
        out.generation = base + int64_t(added.size());
        if (!Name_Holder(writer, q.input->name, &out.write.id, &out.write.name_taken, error))
            return fail(error, next + 1);
        if (out.write.name_taken) {
            StoredFields holder;
            bool found = false;
            if (!Find_Record(writer, out.write.id, nullptr, holder, &found, error)) return fail(error, next + 1);
            out.repeated = found && holder.name == q.input->name &&
                           std::memcmp(holder.record.bytes, q.input->record.bytes, VELQUIST_RECORD_BYTES) == 0;
            if (!Write_Audit_Row(writer.db, writer.path, *q.who, &q.input->name, out.write.id,
                                 out.repeated ? "repeated" : "name_taken", int(added.size()), error))
                return fail(error, next + 1);
            continue;
        }
        if (q.unless_duplicate) {
            const Verdict v = Decide(s, q, records, error);
            if (v == Verdict::ALONE) break;
            if (v == Verdict::FAILED) {
                q.ok = false;
                q.error = error;
                continue;
            }
            if (v == Verdict::DUPLICATE) {
                out.write.refused = true;
                if (!Write_Audit_Row(writer.db, writer.path, *q.who, &q.input->name, 0, "duplicate",
                                     int(added.size()), error))
                    return fail(error, next + 1);
                continue;
            }
        }
        // The trail's rows of a batch: each at the generation the store has
        // once it is made, as one write after another would give them.
        if (!Insert_Record(writer, *q.input, &out.write.id, error) ||
            !Write_Audit_Row(writer.db, writer.path, *q.who, &q.input->name, out.write.id, "added",
                             int(added.size()) + 1, error))
            return fail(error, next + 1);
        added.push_back(&q);
        records.push_back(q.input->record);
    }
    // Committed whatever it holds: the adds, the trail's rows of the refusals
    // too, and an upgrade begun by this write.
    if (!Commit_Adds(writer, upgraded, int64_t(added.size()), error)) return fail(error, next);
    Written(s, version);
    ++s.batches;
    Note_Upgrade(s);
    // Committed: a gallery that cannot take a record is reloaded before the
    // next answer (none appended after it, which would mark it up to date).
    bool held = true;
    for (std::size_t k = 0; k < added.size(); ++k) {
        Enrolment& out = *added[k]->out;
        out.write.done = true;
        out.generation = base + int64_t(k) + 1;
        if (held && !Append_Record(s.gallery, out.write.id, added[k]->input->name, added[k]->input->record,
                                   out.generation)) {
            held = false;
            ++s.layout;
        }
    }
    return next;
}

// The enrolments of a batch, in their order, each answered. Under change.
void Commit_Batch(ServedStore& s, const std::vector<QueuedEnrolment*>& batch) {
    std::string error;
    if (s.lost) {
        Lost_Error(s, error);
        return Fail_All(batch.data(), batch.size(), error);
    }
    for (std::size_t at = 0; at < batch.size();) at = Commit_Some(s, batch, at);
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
    std::lock_guard<std::mutex> held(out.change);
    if (!Load(out, error)) {
        Close_Served_Store(out);
        return false;
    }
    return true;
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

bool Enrol(ServedStore& s, const gallery::StoreInput& input, bool unless_duplicate, uint32_t level,
           const AuditWho& who, Enrolment& out, std::string& error) {
    out = Enrolment{};
    if (!Still_Served(s, error)) return false;
    QueuedEnrolment q;
    q.input = &input;
    q.unless_duplicate = unless_duplicate;
    q.level = level;
    q.layout = s.layout;
    q.out = &out;
    q.who = &who;
    if (unless_duplicate) {
        out.duplicates = Search_Live(s.gallery, input.record, level, s.threads);
        if (s.layout != q.layout) q.layout = -1;
    }
    {
        std::unique_lock<std::mutex> queued(s.queue_lock);
        s.queue.push_back(&q);
        while (!q.answered) {
            if (s.committing) {
                s.queue_moved.wait(queued);
                continue;
            }
            // This thread commits those waiting, its own among them.
            s.committing = true;
            std::vector<QueuedEnrolment*> batch;
            while (!s.queue.empty() && batch.size() < MAX_BATCH) {
                batch.push_back(s.queue.front());
                s.queue.pop_front();
            }
            queued.unlock();
            {
                std::lock_guard<std::mutex> held(s.change);
                Commit_Batch(s, batch);
            }
            queued.lock();
            for (QueuedEnrolment* done : batch) done->answered = true;
            s.committing = false;
            s.queue_moved.notify_all();
        }
    }
    if (!q.ok) {
        error = q.error;
        return false;
    }
    // Acknowledged only while the path names the file it went to.
    return Still_Served(s, error);
}

bool Remove(ServedStore& s, int64_t id, const AuditWho& who, gallery::OneWrite& out, std::string& error) {
    if (!Still_Served(s, error)) return false;
    {
        std::lock_guard<std::mutex> held(s.change);
        if (s.lost) return Lost_Error(s, error);
        int64_t version = 0;
        bool full = false;
        const gallery::InsideWrite inside = [&](gallery::Store& writer, bool*, std::string& e) {
            return Catch_Up(s, writer, e);
        };
        const auto check_needed = [&](Store& writer) { return full = Full_Check_Now(s, writer, &version); };
        if (!gallery::Remove_Record(s.writer, id, inside, who, out, error, check_needed)) {
            if (full) s.check.known = false;
            return false;
        }
        if (full) Checked(s);
        Written(s, version);
        Note_Upgrade(s);
        if (out.done) {
            ++s.layout;
            Erase_Record(s.gallery, id, s.writer.generation);
        }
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
