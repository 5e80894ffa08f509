// The server's audit log file (serve --audit-log FILE): each entry of the
// audit trail as one JSON line, appended with one write(2) before the answer
// is sent, so that a process killed after it loses none; not synced to disk
// line by line (the store's table, committed with each write, is the record
// that survives a power loss). Reopened by name on SIGHUP, after a rotation.
#pragma once

#include <mutex>
#include <string>

#include "cli/json.h"
#include "gallery/store_audit.h"

namespace velquist {
namespace serve {

class AuditLog {
public:
    AuditLog() = default;
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;
    ~AuditLog();
    // Opens (creates, mode 0600 whatever the umask) path to append to; false
    // with the reason.
    bool Open(const std::string& path, std::string& error);
    // Opens the path again (a rotation renamed the file): the new file takes
    // the next lines; when it cannot be opened the old one goes on, and false
    // gives the reason.
    bool Reopen(std::string& error);
    // One line: the entry and the fields of extra (an object) after it.
    // False with the reason when it could not be written whole.
    bool Append(const gallery::AuditEntry& entry, const cli::Json& extra, std::string& error);
    const std::string& Path() const { return path_; }

private:
    std::mutex lock_;
    int fd_ = -1;
    std::string path_;
};

// The JSON of an entry, as the log writes it and store audit --json prints
// it: seq (null for an entry of the log alone), time, actor, client (null
// when none), user, action, outcome, id (null when none), generation (null
// when the store was not reached), name (null when none; with name_bytes
// when its bytes need them).
cli::Json Audit_Json(const gallery::AuditEntry& entry, bool has_generation = true);

}  // namespace serve
}  // namespace velquist
