/*
 * Guards a store's dedupe with an exclusive, non-blocking flock on a sidecar file.
 * Take_Journal_Lock leaves the open descriptor in the JournalLock, and the lock lasts until
 * Release_Journal_Lock closes it or the process ends.
 */
#include "gallery/journal_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velquist {
namespace gallery {

std::string Journal_Lock_Path(const std::string& store_path) { return store_path + ".lock"; }

LockOutcome Take_Journal_Lock(const std::string& store_path, JournalLock& out, std::string& error) {
    out.fd = -1;
    const std::string path = Journal_Lock_Path(store_path);
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, which would hold
    // the lock beyond this process.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = path + ": cannot open the dedupe's lock file: " + std::strerror(errno);
        return LockOutcome::FAILED;
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        // close may change errno, so the reason flock failed is saved first.
        const int saved = errno;
        close(fd);
        if (saved == EWOULDBLOCK) return LockOutcome::HELD;
        error = path + ": cannot lock the dedupe's lock file: " + std::strerror(saved);
        return LockOutcome::FAILED;
    }
    out.fd = fd;
    return LockOutcome::TAKEN;
}

void Release_Journal_Lock(JournalLock& lock) {
    if (lock.fd < 0) return;
    close(lock.fd);   // closing the last descriptor of the open file drops the lock
    lock.fd = -1;
}

}  // namespace gallery
}  // namespace velquist
