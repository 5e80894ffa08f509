/*
 * Turns audit entries into JSON lines and appends them to a file that can be swapped while other
 * threads write. Open comes first and takes no lock; after it, Append and Reopen share the
 * descriptor under lock_.
 */
#include "cli/serve/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velquist {
namespace serve {
namespace {

int Open_For_Append(const std::string& path, std::string& error) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": cannot open the audit log: " + std::strerror(errno);
        return -1;
    }
    // Checked on the open descriptor, not the path, so the answer is about the very file that will
    // be written.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": the audit log is not a regular file";
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

cli::Json Audit_Json(const gallery::AuditEntry& e, bool has_generation) {
    using cli::Json;
    Json one{{"seq", e.seq > 0 ? Json(e.seq) : Json()}, {"time", e.time}, {"actor", e.actor}};
    one["client"] = e.client.empty() ? Json() : Json(e.client);
    one.update(Json{{"user", e.user}, {"action", e.action}, {"outcome", e.outcome}});
    one["id"] = e.id > 0 ? Json(e.id) : Json();
    one["generation"] = has_generation ? Json(e.generation) : Json();
    if (e.has_name)
        cli::Put_Name(one, "name", e.name);
    else
        one["name"] = Json();
    return one;
}

AuditLog::~AuditLog() {
    if (fd_ >= 0) close(fd_);
}

bool AuditLog::Open(const std::string& path, std::string& error) {
    path_ = path;
    fd_ = Open_For_Append(path, error);
    return fd_ >= 0;
}

bool AuditLog::Reopen(std::string& error) {
    const int fd = Open_For_Append(path_, error);
    if (fd < 0) return false;
    // The new file is opened before the lock is taken, so a failure leaves the old descriptor in
    // use. Append holds the same lock for a whole line, so the swap cannot split one between two
    // files.
    std::lock_guard<std::mutex> held(lock_);
    close(fd_);
    fd_ = fd;
    return true;
}

bool AuditLog::Append(const gallery::AuditEntry& entry, const cli::Json& extra, std::string& error) {
    // An entry without a seq gets a null generation too.
    cli::Json line = Audit_Json(entry, entry.seq > 0);
    if (extra.is_object()) line.update(extra);
    const std::string text = cli::Json_Text(line, cli::JsonLayout::COMPACT) + "\n";
    std::lock_guard<std::mutex> held(lock_);
    for (std::size_t done = 0; done < text.size();) {
        // A write may take only part: if 100 of 300 bytes go out, the next call starts at byte 100
        // with 200 left. A result of 0 sets no errno, so it is reported as a full disk.
        const ssize_t n = write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = path_ + ": the audit log cannot be written: " + std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

}  // namespace serve
}  // namespace velquist
