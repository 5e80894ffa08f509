#include "gallery/store_backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "gallery/store_files.h"
#include "gallery/store_sql.h"

namespace velquist {
namespace gallery {
namespace {

// The parts of a check that failed: "integrity check, records".
std::string Failed_Parts(const StoreCheck& c) {
    std::string parts;
    const auto add = [&](bool failed, const char* part) {
        if (failed) parts += (parts.empty() ? "" : ", ") + std::string(part);
    };
    add(!(c.integrity.size() == 1 && c.integrity[0] == "ok"), "integrity check");
    add(!c.header.empty(), "header");
    add(!c.damaged.empty(), "records");
    add(!c.names.empty(), "names");
    add(!c.journal.empty(), "dedupe journal");
    return parts;
}

// The snapshot of from written into the empty file copy.
bool Snapshot(Store& from, const std::string& copy, std::string& error) {
    Statement vacuum = Prepare(from.db, "VACUUM INTO ?", from.path, error);
    if (!vacuum) return false;
    Bind_Text(vacuum.get(), 1, copy);
    if (sqlite3_step(vacuum.get()) != SQLITE_DONE) {
        error = from.path + ": cannot copy: " + Reason(from.db);
        return false;
    }
    return true;
}

// The copy made a store of its own: in WAL mode as every store, naming no
// holder of its journal; what it holds read into out. Its log written back
// and the file on disk.
bool Settle_Copy(const std::string& copy, const std::string& from, const std::string& to, BackupResult& out,
                 std::string& error) {
    Store store;
    if (!Open_Store(copy, store, error)) return false;
    store.path = from;   // what the copy holds is the store's: a record damaged in it is damaged there
    const bool ok = Exec(store.db, "PRAGMA journal_mode = WAL", copy, error) &&
                    Read_Journal_Holder(store, out.holder, error) &&
                    (store.format_version < 2 || Exec(store.db, "DELETE FROM dedupe_lock", copy, error)) &&
                    Store_Info(store, out.info, error) && Read_Dedupe_Run(store, out.run, error) &&
                    Read_Deduped_Through(store, out.deduped_through, error);
    out.copied = static_cast<const StoreRow&>(store);
    sqlite3* db = store.db;
    store.db = nullptr;
    std::string closing;
    if (!Close_Written(db, copy, to + ": cannot write the copy: ", closing)) {
        if (ok) error = closing;
        return false;
    }
    if (!ok) return false;
    const int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!synced) error = to + ": cannot write the copy: " + std::strerror(errno);
    return synced;
}

// The check leaves the log of its read (it writes nothing, not even that
// back) beside the copy: a connection's close takes it away.
bool Close_Log(const std::string& copy, const std::string& to, std::string& error) {
    Writer_Wait wait;
    sqlite3* db = nullptr;
    if (!Connect(copy, SQLITE_OPEN_READWRITE, wait, &db, error)) return false;
    int64_t ignored = 0;
    if (!Query_Integer(db, "SELECT count(*) FROM store", to, &ignored, error)) {
        sqlite3_close_v2(db);
        return false;
    }
    return Close_Written(db, copy, to + ": cannot write the copy: ", error);
}

}  // namespace

bool Backup_Store(const std::string& from, const std::string& to, BackupResult& out, std::string& error,
                  const StoreMessages& messages) {
    out = BackupResult{};
    std::error_code ec;
    if (std::filesystem::exists(to, ec)) {
        error = to + ": it exists: backup writes a new store only";
        return false;
    }
    // A stale log beside the copy's name would be read into the copy.
    if (std::filesystem::exists(to + "-wal", ec)) {
        error = to + "-wal is there without " + to + ": move it away before a backup is written there";
        return false;
    }
    Store store;
    if (!Open_Store(from, store, error, messages)) return false;
    std::string copy;
    if (const int rc = Temporary_Beside(to, copy)) {
        error = to + ": cannot create the copy: " + std::strerror(rc);
        return false;
    }
    bool made = Snapshot(store, copy, error);
    Close_Store(store);
    made = made && Settle_Copy(copy, from, to, out, error);
    if (made && !Check_Store(copy, out.check, error)) made = false;
    if (made && !out.check.Sound()) {
        error = from + ": the copy does not check sound (" + Failed_Parts(out.check) +
                " failed): the store is damaged: run velquist store check " + from;
        made = false;
    }
    int rc = 0;
    if (made) made = Close_Log(copy, to, error);
    if (made) {
        rc = Place_Beside(copy, to);
        if (rc == EEXIST) error = to + ": it exists (it appeared during the backup): backup writes a new store only";
        else if (rc) error = to + ": cannot create the copy: " + std::strerror(rc);
        made = rc == 0;
    }
    if (!made) Remove_Store_Files(copy);
    return made;
}

}  // namespace gallery
}  // namespace velquist
