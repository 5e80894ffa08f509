/*
 * Keeps the progress of a dedupe run in the store's own tables, so that it can be read back later.
 * Start_Dedupe_Run clears the old progress and writes the run row, Commit_Dedupe_Batch adds
 * finished probes with their matches, and Finish_Dedupe_Run marks the end and returns the whole
 * result. These three take a writer turn, open a write transaction and then compare the store's
 * generation with store.generation; if it differs, they roll back and return CHANGED. The journal
 * holder is a separate row telling who runs the dedupe, written and cleared apart from the
 * progress.
 */
#include "gallery/store_journal.h"

#include <unistd.h>

#include <cstdlib>

#include "gallery/store_queue.h"
#include "gallery/store_sql.h"

namespace velquist {
namespace gallery {

// Gives the text stored in dedupe_probe.limited, which Split_Shards reads back: shards 3 and 17
// become "3 17", and no shards an empty string.
std::string Join_Shards(const std::vector<int32_t>& shards) {
    std::string out;
    for (int32_t k : shards) out += (out.empty() ? "" : " ") + std::to_string(k);
    return out;
}

std::vector<int32_t> Split_Shards(const char* text) {
    std::vector<int32_t> out;
    if (!text) return out;
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        // strtol skips leading blanks and leaves end at p when no number follows. Without this
        // break, trailing text would keep the loop running forever; "3 17 x" gives 3 and 17.
        if (end == p) break;
        out.push_back(int32_t(v));
        p = end;
    }
    return out;
}

// These words are stored in dedupe_run.kind and parsed by Kind_Of, so a new kind has to be added
// to both.
const char* Dedupe_Kind_Name(DedupeKind kind) {
    switch (kind) {
        case DedupeKind::NEW: return "new";
        case DedupeKind::NEW_BOTH_WAYS: return "new-both-ways";
        default: return "full";
    }
}

namespace {

// NULL and unknown words read as FULL, the same fallback that Dedupe_Kind_Name has.
DedupeKind Kind_Of(const unsigned char* text) {
    const std::string k = text ? reinterpret_cast<const char*>(text) : "full";
    return k == "new" ? DedupeKind::NEW : k == "new-both-ways" ? DedupeKind::NEW_BOTH_WAYS : DedupeKind::FULL;
}

// Inside a dedupe's write transaction: CHANGED (rolled back) when the
// store's generation is no longer the one its records were loaded at.
JournalWrite Check_Generation(Store& store, int64_t& changed_to, std::string& error) {
    int64_t now = 0;
    if (!Query_Integer(store.db, "SELECT generation FROM store", store.path, &now, error)) {
        Rollback(store.db);
        return JournalWrite::FAILED;
    }
    // DONE leaves the transaction open for the caller to go on with. The other two results have
    // already rolled it back, so callers return them at once.
    if (now == store.generation) return JournalWrite::DONE;
    changed_to = now;
    Rollback(store.db);
    return JournalWrite::CHANGED;
}

// The progress tables, read inside an open transaction.
bool Read_Progress_In(Store& store, std::vector<DedupeProbe>& probes, std::vector<DedupeMatch>& matches,
                      std::string& error) {
    probes.clear();
    matches.clear();
    sqlite3* db = store.db;
    Statement p = Prepare(db, "SELECT probe_id, limited FROM dedupe_probe ORDER BY probe_id", store.path, error);
    Statement m = Prepare(db, "SELECT probe_id, found_id FROM dedupe_match ORDER BY probe_id, found_id", store.path,
                          error);
    bool ok = p && m;
    int rc = SQLITE_DONE;
    // rc tells a finished read from a failed one. A failure clears ok, which also keeps the second
    // loop from starting; probes and matches may then be partly filled.
    while (ok && (rc = sqlite3_step(p.get())) == SQLITE_ROW)
        probes.push_back(DedupeProbe{sqlite3_column_int64(p.get(), 0),
                                     Split_Shards(reinterpret_cast<const char*>(sqlite3_column_text(p.get(), 1)))});
    ok = ok && rc == SQLITE_DONE;
    while (ok && (rc = sqlite3_step(m.get())) == SQLITE_ROW)
        matches.push_back(DedupeMatch{sqlite3_column_int64(m.get(), 0), sqlite3_column_int64(m.get(), 1)});
    ok = ok && rc == SQLITE_DONE;
    // A failed Prepare has put its own reason in error, so only a failed step is described here.
    if (!ok && error.empty()) error = store.path + ": " + Reason(db);
    return ok;
}

}  // namespace

bool Read_Deduped_Through(Store& store, int64_t& out, std::string& error) {
    out = 0;
    // The column is read only from version 2 on; a version-1 store reports 0, meaning nothing
    // deduped yet.
    if (store.format_version < 2) return true;
    return Query_Integer(store.db, "SELECT deduped_through FROM store", store.path, &out, error);
}

bool Read_Dedupe_Run(Store& store, DedupeRun& out, std::string& error) {
    out = DedupeRun{};
    // The version-1 query puts constants where the later columns would be, so the column numbers
    // below fit both versions: such a run reads as full, with new_after and last_id 0.
    Statement s = Prepare(store.db,
                          store.format_version >= 2
                              ? "SELECT level, generation, finished IS NOT NULL, started, kind, new_after, last_id "
                                "FROM dedupe_run"
                              : "SELECT level, generation, finished IS NOT NULL, started, 'full', 0, 0 FROM dedupe_run",
                          store.path, error);
    if (!s) return false;
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
        out.present = true;
        out.level = sqlite3_column_int(s.get(), 0);
        out.generation = sqlite3_column_int64(s.get(), 1);
        out.finished = sqlite3_column_int(s.get(), 2) != 0;
        if (const unsigned char* t = sqlite3_column_text(s.get(), 3)) out.started = reinterpret_cast<const char*>(t);
        out.kind = Kind_Of(sqlite3_column_text(s.get(), 4));
        out.new_after = sqlite3_column_int64(s.get(), 5);
        out.last_id = sqlite3_column_int64(s.get(), 6);
    } else if (rc != SQLITE_DONE) {
        // Having no run row is not an error: out.present stays false and the function goes on to
        // return true.
        error = store.path + ": " + Reason(store.db);
        return false;
    }
    // Finalises the first statement, ending its read, before the count is queried.
    s.reset();
    return Query_Integer(store.db, "SELECT count(*) FROM dedupe_probe", store.path, &out.probes_done, error);
}

JournalWrite Start_Dedupe_Run(Store& store, int32_t level, DedupeKind kind, int64_t new_after, int64_t last_id,
                              int64_t& changed_to, std::string& error) {
    sqlite3* db = store.db;
    bool upgraded = false;
    Writer_Turn turn;   // held to the end of the write
    // Goes through Begin_Write and Commit_Write, not a plain BEGIN, because the store may still be
    // version 1 and the insert below needs the version-2 columns.
    if (!Take_Turn(store, turn, error) || !Begin_Write(store, upgraded, error)) return JournalWrite::FAILED;
    const JournalWrite same = Check_Generation(store, changed_to, error);
    if (same != JournalWrite::DONE) return same;
    Statement s;
    // The old progress goes in the same transaction that writes the new run row, so a failure
    // before the commit brings the previous run back whole. The row always has run = 1.
    const bool ok = Exec(db, "DELETE FROM dedupe_match; DELETE FROM dedupe_probe; DELETE FROM dedupe_run;",
                         store.path, error) &&
                    (s = Prepare(db, "INSERT INTO dedupe_run (run, level, generation, started, kind, new_after, "
                                     "last_id) VALUES (1, ?, ?, ?, ?, ?, ?)",
                                 store.path, error)) != nullptr;
    if (!ok) {
        Rollback(db);
        return JournalWrite::FAILED;
    }
    sqlite3_bind_int(s.get(), 1, level);
    // Check_Generation has just found this equal to the value in the file, so the run is tied to
    // the records it was loaded from.
    sqlite3_bind_int64(s.get(), 2, store.generation);
    Bind_Text(s.get(), 3, Utc_Now());
    Bind_Text(s.get(), 4, Dedupe_Kind_Name(kind));
    sqlite3_bind_int64(s.get(), 5, new_after);
    sqlite3_bind_int64(s.get(), 6, last_id);
    if (!Step_Done(db, s.get(), store.path, error)) {
        Rollback(db);
        return JournalWrite::FAILED;
    }
    s.reset();
    return Commit_Write(store, upgraded, error) ? JournalWrite::DONE : JournalWrite::FAILED;
}

// Commits probes together with their matches, so a probe row found later means that its matches
// were saved too. A probe without matches still gets its row, which counts it as done.
JournalWrite Commit_Dedupe_Batch(Store& store, const std::vector<DedupeProbe>& probes,
                                 const std::vector<DedupeMatch>& matches, int64_t& changed_to, std::string& error) {
    sqlite3* db = store.db;
    Writer_Turn turn;   // held to the end of the write
    // IMMEDIATE takes the write lock at the start, so no other writer can change the generation
    // between the check below and the commit.
    if (!Take_Turn(store, turn, error) || !Exec(db, "BEGIN IMMEDIATE", store.path, error)) return JournalWrite::FAILED;
    const JournalWrite same = Check_Generation(store, changed_to, error);
    if (same != JournalWrite::DONE) return same;
    Statement probe = Prepare(db, "INSERT INTO dedupe_probe (probe_id, limited) VALUES (?, ?)", store.path, error);
    Statement match = Prepare(db, "INSERT INTO dedupe_match (probe_id, found_id) VALUES (?, ?)", store.path, error);
    bool ok = probe && match;
    for (std::size_t i = 0; ok && i < probes.size(); ++i) {
        sqlite3_bind_int64(probe.get(), 1, probes[i].probe_id);
        Bind_Text(probe.get(), 2, Join_Shards(probes[i].limited));
        ok = Step_Done(db, probe.get(), store.path, error);
    }
    for (std::size_t i = 0; ok && i < matches.size(); ++i) {
        sqlite3_bind_int64(match.get(), 1, matches[i].probe_id);
        sqlite3_bind_int64(match.get(), 2, matches[i].found_id);
        ok = Step_Done(db, match.get(), store.path, error);
    }
    // Both statements are finalised first, so that none is left open when the transaction ends.
    probe.reset();
    match.reset();
    // A COMMIT that fails can leave the transaction open, so that case is rolled back as well.
    if (!ok || !Exec(db, "COMMIT", store.path, error)) {
        Rollback(db);
        return JournalWrite::FAILED;
    }
    return JournalWrite::DONE;
}

JournalWrite Finish_Dedupe_Run(Store& store, std::vector<DedupeProbe>& probes, std::vector<DedupeMatch>& matches,
                               int64_t& changed_to, std::string& error) {
    sqlite3* db = store.db;
    Writer_Turn turn;   // held to the end of the write
    if (!Take_Turn(store, turn, error) || !Exec(db, "BEGIN IMMEDIATE", store.path, error)) return JournalWrite::FAILED;
    const JournalWrite same = Check_Generation(store, changed_to, error);
    if (same != JournalWrite::DONE) return same;
    // coalesce keeps the first finishing time, so calling this again for a finished run doesn't
    // move it.
    Statement s = Prepare(db, "UPDATE dedupe_run SET finished = coalesce(finished, ?)", store.path, error);
    bool ok = s && Bind_Text(s.get(), 1, Utc_Now()) && Step_Done(db, s.get(), store.path, error);
    s.reset();
    // max keeps the mark from going back: with deduped_through at 500, a run whose last_id is 300
    // leaves it at 500. The progress is read before the commit, so the caller gets exactly the
    // rows that were marked finished.
    ok = ok && Exec(db, "UPDATE store SET deduped_through = max(deduped_through, "
                        "(SELECT last_id FROM dedupe_run))", store.path, error) &&
         Read_Progress_In(store, probes, matches, error);
    if (!ok || !Exec(db, "COMMIT", store.path, error)) {
        Rollback(db);
        return JournalWrite::FAILED;
    }
    return JournalWrite::DONE;
}

bool Read_Dedupe_Progress(Store& store, std::vector<DedupeProbe>& probes, std::vector<DedupeMatch>& matches,
                          std::string& error) {
    // One transaction around both reads makes them see the same state; otherwise a batch committed
    // in between could yield matches whose probe is not in the list.
    if (!Exec(store.db, "BEGIN", store.path, error)) return false;
    const bool ok = Read_Progress_In(store, probes, matches, error);
    Rollback(store.db);   // a read transaction: nothing to keep
    return ok;
}

bool Read_Journal_Holder(Store& store, JournalHolder& out, std::string& error) {
    // Reset first, so that a store without a holder row gives present = false and still returns
    // true.
    out = JournalHolder{};
    if (store.format_version < 2) return true;   // no such table before version 2
    Statement s = Prepare(store.db, "SELECT host, pid, started FROM dedupe_lock", store.path, error);
    if (!s) return false;
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
        out.present = true;
        if (const unsigned char* t = sqlite3_column_text(s.get(), 0)) out.host = reinterpret_cast<const char*>(t);
        out.pid = sqlite3_column_int64(s.get(), 1);
        if (const unsigned char* t = sqlite3_column_text(s.get(), 2)) out.started = reinterpret_cast<const char*>(t);
    } else if (rc != SQLITE_DONE) {
        error = store.path + ": " + Reason(store.db);
        return false;
    }
    return true;
}

bool Write_Journal_Holder(Store& store, JournalHolder& written, std::string& error) {
    char host[256] = "";
    // The array starts zeroed and its last byte is not offered to gethostname, so even a cut name
    // stays terminated. On failure the host is empty, and Holder_Text leaves it out.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    // Filled before anything is written, so written names this process even when the function
    // returns false.
    written = JournalHolder{true, host, int64_t(getpid()), Utc_Now()};
    bool upgraded = false;
    Writer_Turn turn;   // held to the end of the write
    if (!Take_Turn(store, turn, error) || !Begin_Write(store, upgraded, error)) return false;
    // lock is always 1, so the table keeps one row and a new holder replaces whoever was named
    // before, including a process that has since ended.
    Statement s = Prepare(store.db, "INSERT OR REPLACE INTO dedupe_lock (lock, host, pid, started) VALUES (1, ?, ?, ?)",
                          store.path, error);
    const bool ok = s && Bind_Text(s.get(), 1, written.host) &&
                    sqlite3_bind_int64(s.get(), 2, written.pid) == SQLITE_OK && Bind_Text(s.get(), 3, written.started) &&
                    Step_Done(store.db, s.get(), store.path, error);
    s.reset();
    if (!ok) {
        Rollback(store.db);
        return false;
    }
    return Commit_Write(store, upgraded, error);
}

// Deletes the row without comparing it with this process, so it is for the holder to call. The
// single statement commits by itself; it needs the dedupe_lock table, which a version-1 store
// doesn't have.
bool Clear_Journal_Holder(Store& store, std::string& error) {
    Writer_Turn turn;
    return Take_Turn(store, turn, error) && Exec(store.db, "DELETE FROM dedupe_lock", store.path, error);
}

}  // namespace gallery
}  // namespace velquist
