// A store as the server keeps it: its records in memory (LiveGallery) and
// two connections, one for the writes and the reloads (one change at a
// time, under `change`), one for the reads that must not wait behind a
// write. Before each answer the gallery is brought to the store's
// generation, so that a change another process committed is seen; this
// server's own adds and removals change the gallery in place.
//
// The path must go on naming the file both connections have open: a store
// replaced (renamed over) or deleted under the server would take every
// later write with it. Every entry checks it (a stat of the path against
// the device and inode found at the open), and so does every write after
// its commit; once it fails the store is lost for good: every call fails
// with the reason until the server is restarted, and the connections are
// closed at once in a way that touches nothing by name (SQLite removes
// S-wal and S-shm by name when its last connection closes, which would be
// the new file's).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "gallery/store.h"
#include "gallery/live_gallery.h"

namespace velquist {
namespace gallery {

// A file as the system names it.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
};

// A file's size and modification time as the system gives them.
struct FileStamp {
    bool exists = false;
    int64_t bytes = 0;
    int64_t modified_ns = 0;
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && bytes == o.bytes && modified_ns == o.modified_ns;
    }
};

// What the server's writes know of the file since its last full (quick)
// check: the store is taken as unchanged by others while SQLite's
// data_version of the writer's connection is the one its last write saw
// and the file and its -wal have the size and time that write left them
// with. Then a write skips the quick check; otherwise, and every
// full_check_seconds or full_check_writes write transactions, it runs it.
struct WriteCheck {
    bool known = false;   // a full check passed and a write of this server recorded what follows
    int64_t data_version = 0;
    FileStamp file, log;
    std::chrono::steady_clock::time_point full_at;
    int64_t writes_since_full = 0;
};

struct QueuedEnrolment;   // an enrolment waiting for its commit (served_store.cpp)

struct ServedStore {
    gallery::Store writer;   // under change
    gallery::Store reader;   // under reading
    std::mutex change;
    std::mutex reading;
    LiveGallery gallery;
    int32_t threads;     // of one search or preparation: 0 every core
    StoreSay say;        // the notes of its writes ("note: upgraded S to format version 2")
    std::atomic<int64_t> reloads{0};   // loads after the first
    FileIdentity file;               // the file both connections have open
    std::atomic<bool> lost{false};   // the path no longer names it: see Still_Served
    std::mutex lost_lock;
    std::string lost_reason;         // under lost_lock, once lost
    // Moves records (a reload, a removal, an add the gallery could not
    // take): a duplicate search made before one is searched again.
    std::atomic<int64_t> layout{0};
    // The enrolments waiting to be committed, and whether one thread is
    // committing a batch of them now.
    std::mutex queue_lock;
    std::condition_variable queue_moved;
    std::deque<QueuedEnrolment*> queue;
    bool committing = false;          // under queue_lock
    WriteCheck check;                 // under change
    double full_check_seconds = 10;   // set before the first write
    int64_t full_check_writes = 1000;
    std::atomic<int64_t> full_checks{0};   // quick checks run by this server's writes
    std::atomic<int64_t> batches{0};       // write transactions of enrolments
};

// Opens the store twice (both connections waiting for other writers as
// messages tells) and loads its records; false with the reason. The notes of
// its writes go to messages.say.
bool Open_Served_Store(const std::string& path, int32_t threads, ServedStore& out, std::string& error,
                       const StoreMessages& messages = StoreMessages());
// Closes both connections: as SQLite does when the path still names the
// file, otherwise (lost) without touching any file by name.
void Close_Served_Store(ServedStore& store);

// True when the path names the file open; otherwise false with the reason,
// for good (the store is lost: nothing more is acknowledged). Called with
// none of the store's locks held.
bool Still_Served(ServedStore& store, std::string& error);

// Reloads the gallery when the store's generation is not the gallery's.
bool Bring_Up_To_Date(ServedStore& store, std::string& error);

// An add of one record. With unless_duplicate, the search for it at the level
// and the add are one step for every writer of the store: the answer is
// that of a search on the records as the write transaction sees them, and
// the add happens only when it found nothing. An add whose name is taken by
// a record of the very same 512 bytes is `repeated` (a retry of an add that
// was committed): nothing is written and write.id is that record's.
//
// The enrolments of this server are answered as if made one after another
// in the order of their ids, each only once committed: those waiting while
// one transaction commits are committed together in the next, in the order
// they came, each seeing those before it (a name taken or a duplicate of
// one is refused as it would be after that one's commit); a failure of the
// transaction fails every enrolment of it, none committed. The search for
// duplicates runs before the transaction, on the gallery as it is, and
// inside it only the records added since are compared (a full search
// again when records moved, or when the answer is a duplicate: its list of
// matches is the search's own).
struct Enrolment {
    gallery::OneWrite write;         // done, refused (duplicates found) or name_taken
    SearchOutcome duplicates;    // the search, when unless_duplicate
    bool repeated;               // with write.name_taken
    int64_t generation;          // the store's once this enrolment is made (nothing written: as it found it)
};
// Its row of the audit trail, by who, is written in its transaction.
bool Enrol(ServedStore& store, const gallery::StoreInput& input, bool unless_duplicate, uint32_t level,
           const AuditWho& who, Enrolment& out, std::string& error);

// An add or a removal that committed checks that the path still names the
// file before it returns true: false (the store lost) when it does not.

// Removes the record of an id (out.missing when no record has it).
// Its row of the audit trail, by who, is written in its transaction.
bool Remove(ServedStore& store, int64_t id, const AuditWho& who, gallery::OneWrite& out, std::string& error);

// Every field of a record as the store holds it now.
bool Find(ServedStore& store, int64_t id, const std::string* name, gallery::StoredFields& out, bool* found,
          std::string& error);

}  // namespace gallery
}  // namespace velquist
