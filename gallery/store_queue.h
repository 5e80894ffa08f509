// The queue of a store's writers: every write of an existing store (the
// program's, the server's, a dedupe's journal writes, the Python binding's)
// waits for its turn, and the turns go in the order the writers came. The
// kernel wakes the waiters of a file lock, and SQLite's busy handlers poll,
// in no order, so a writer that writes again at once (a loop of one-record
// adds) could take the store again and again before one that waits.
//
// The file STORE.queue beside the store: bytes 0-7 hold the next ticket
// (little-endian); a writer takes one under a lock of byte 0, holds a write
// lock on byte 1 + its ticket from then to the end of its write, and its
// turn comes when no lower ticket's byte is held. The locks are open file
// description locks: the kernel lets them go when the writer ends, however
// it ends, and two threads of a process queue as two processes do. The file
// stays beside the store (removing it would let writers queue in two files
// of that name).
//
// Not in the queue: the creation of a new store (built under a temporary
// name nobody else writes), the reads, and the dedupe's journal lock
// (STORE.lock, journal_lock.h), held for a whole run, which the queue does
// not replace: a dedupe's writes queue one by one.
#pragma once

#include <string>

#include "gallery/store_sql.h"

namespace velquist {
namespace gallery {
struct Store;   // store_connection.h
}  // namespace gallery
}  // namespace velquist

namespace velquist {
namespace gallery {

std::string Writer_Queue_Path(const std::string& store_path);

// A writer's turn, held until it ends.
struct Writer_Turn {
    int fd = -1;                     // the open STORE.queue while held
    Writer_Wait* wait = nullptr;
    Writer_Turn() = default;
    Writer_Turn(const Writer_Turn&) = delete;
    Writer_Turn& operator=(const Writer_Turn&) = delete;
    ~Writer_Turn();
};

// Waits for the writer's turn at the store of wait.path, up to the busy
// timeout of wait.messages (saying so after a second, as a wait for SQLite's
// lock does; that wait, when the turn is taken, goes on with this one).
// false with "path: reason" when the timeout is reached first. Where no
// queue can be had (a folder this process cannot write to, a file system
// without such locks) the write goes without a turn.
bool Take_Turn(Writer_Wait& wait, Writer_Turn& turn, std::string& error);
// The same for a write of an open store.
bool Take_Turn(Store& store, Writer_Turn& turn, std::string& error);

}  // namespace gallery
}  // namespace velquist
