// The OS lock that a dedupe of a store holds on the store's dedupe journal:
// flock(2) on the sidecar file STORE.lock beside the store, held for the
// whole run. The kernel drops it when the process ends, however it ends, so
// a journal whose lock is free belongs to no running dedupe. The lock file
// stays beside the store (removing it would let two processes lock two
// different files of that name); adds, removes and searches never take it.
#pragma once

#include <string>

namespace velquist {
namespace gallery {

struct JournalLock {
    int fd = -1;   // the open STORE.lock while held
};

enum class LockOutcome { TAKEN, HELD, FAILED };

std::string Journal_Lock_Path(const std::string& store_path);

// Takes the lock without waiting: HELD when another process holds it,
// FAILED (with the reason in error) when the lock file cannot be opened.
LockOutcome Take_Journal_Lock(const std::string& store_path, JournalLock& out, std::string& error);
void Release_Journal_Lock(JournalLock& lock);

}  // namespace gallery
}  // namespace velquist
