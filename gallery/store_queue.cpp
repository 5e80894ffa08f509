#include "gallery/store_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "gallery/store_connection.h"

namespace velquist {
namespace gallery {
namespace {

constexpr off_t TICKETS = 1;                              // ticket t's byte: TICKETS + t
constexpr uint64_t MOST_TICKETS = uint64_t(1) << 48;      // a count beyond it (a damaged file) starts again at 0

enum class Got { YES, HELD, NO_QUEUE };

// An open file description lock of length bytes from start, without waiting.
// NO_QUEUE where the system has no such locks.
Got Try_Lock(int fd, short type, off_t start, off_t length) {
#ifdef F_OFD_SETLK
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = length;
    if (fcntl(fd, F_OFD_SETLK, &l) == 0) return Got::YES;
    return errno == EAGAIN || errno == EACCES ? Got::HELD : Got::NO_QUEUE;
#else
    (void)fd, (void)type, (void)start, (void)length;
    return Got::NO_QUEUE;
#endif
}

void Unlock(int fd, off_t start, off_t length) { Try_Lock(fd, F_UNLCK, start, length); }

// One step of a wait that began at since_ms: false, with the busy timeout's
// reason, when it is over; said after a second.
bool Wait_A_Step(Writer_Wait& wait, int64_t since_ms, int& step, std::string& error) {
    static const int steps_ms[] = {1, 1, 2, 2, 5, 5, 10};
    const int timeout_ms = wait.messages.busy_timeout_ms;
    const int64_t waited = Steady_Ms() - since_ms;
    if (waited >= timeout_ms) {
        error = wait.path + ": " + Busy_Reason(timeout_ms);
        return false;
    }
    if (waited >= 1000) Say_Waiting(wait);
    const int ms = steps_ms[std::min<std::size_t>(std::size_t(step++), sizeof steps_ms / sizeof *steps_ms - 1)];
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(ms, timeout_ms - waited)));
    return true;
}

// The next ticket, under the lock of byte 0 (held by its taker for a moment only).
bool Read_Next_Ticket(int fd, uint64_t& ticket) {
    unsigned char bytes[8] = {};
    const ssize_t got = pread(fd, bytes, sizeof bytes, 0);
    if (got < 0) return false;
    ticket = 0;
    if (got == ssize_t(sizeof bytes))
        for (int k = 7; k >= 0; --k) ticket = ticket << 8 | bytes[k];
    if (ticket >= MOST_TICKETS) ticket = 0;
    uint64_t next = ticket + 1;
    for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(next & 0xFF);
        next >>= 8;
    }
    return pwrite(fd, bytes, sizeof bytes, 0) == ssize_t(sizeof bytes);
}

}  // namespace

std::string Writer_Queue_Path(const std::string& store_path) { return store_path + ".queue"; }

Writer_Turn::~Writer_Turn() {
    if (fd >= 0) {
        Unlock(fd, 0, 0);   // every byte, whoever else shares the file description
        close(fd);
    }
    if (wait) wait->turn_since_ms = -1;
}

bool Take_Turn(Writer_Wait& wait, Writer_Turn& turn, std::string& error) {
    turn.wait = &wait;
    Writing_With(wait);
    wait.said = false;
    wait.turn_since_ms = -1;
    const int64_t since_ms = Steady_Ms();
    // Whoever may write the store may queue: the file gets the store's permissions.
    struct stat store {};
    const mode_t mode = stat(wait.path.c_str(), &store) == 0 ? (store.st_mode & 0666) : 0600;
    const int fd = open(Writer_Queue_Path(wait.path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return true;   // no queue to be had: the write goes without a turn
    int step = 0;
    Got got;
    while ((got = Try_Lock(fd, F_WRLCK, 0, 1)) == Got::HELD)
        if (!Wait_A_Step(wait, since_ms, step, error)) {
            close(fd);
            return false;
        }
    uint64_t ticket = 0;
    if (got == Got::YES && Read_Next_Ticket(fd, ticket)) got = Try_Lock(fd, F_WRLCK, TICKETS + off_t(ticket), 1);
    else got = Got::NO_QUEUE;
    Unlock(fd, 0, 1);
    if (got != Got::YES) {
        close(fd);
        return true;
    }
    turn.fd = fd;
    // The turn comes when no lower ticket is held: a read lock of all their bytes, let go at once.
    while (ticket > 0 && (got = Try_Lock(fd, F_RDLCK, TICKETS, off_t(ticket))) != Got::YES) {
        if (got == Got::NO_QUEUE) return true;
        if (!Wait_A_Step(wait, since_ms, step, error)) return false;
    }
    if (ticket > 0) Unlock(fd, TICKETS, off_t(ticket));
    wait.turn_since_ms = since_ms;
    return true;
}

bool Take_Turn(Store& store, Writer_Turn& turn, std::string& error) {
    return !store.wait || Take_Turn(*store.wait, turn, error);
}

}  // namespace gallery
}  // namespace velquist
