/*
 * Examines a gallery store while reading around damage, and copies what held up into a new store.
 * Check_Store opens a connection and a transaction, then runs passes whose order matters: the
 * header gives format version, shard size and id sequence, the id scan turns the sequence into a
 * range, and the lookups sort records into intact and damaged and gather the live ids that the
 * journal is judged by. Findings collect in the StoreCheck, so damage met in one pass seldom stops
 * the next. Salvage_Store works from that result alone and does not open the old store.
 */
#include "gallery/store_check.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "gallery/public_calls.h"
#include "gallery/store_audit.h"
#include "gallery/store_journal.h"
#include "gallery/store_sql.h"

namespace velquist {
namespace gallery {
namespace {

// Up to this many lines of one kind of journal problem are listed; the rest are counted.
constexpr std::size_t JOURNAL_LISTED = 10;

// One counter belongs to one kind of problem and rises for unlisted lines too, so that
// Journal_More can count the rest: after 13 calls out has 10 new lines, seen is 13, and
// Journal_More reports 3 more.
void Journal_Problem(std::vector<std::string>& out, std::size_t& seen, const std::string& what) {
    if (seen++ < JOURNAL_LISTED) out.push_back(what);
}

void Journal_More(std::vector<std::string>& out, std::size_t seen, const char* what) {
    if (seen > JOURNAL_LISTED) out.push_back(std::to_string(seen - JOURNAL_LISTED) + " more " + what);
}

// The dedupe journal's rows as the check reads them.
struct Journal_Rows {
    bool present = false;   // a run is recorded
    int64_t level = 0;
    int64_t generation = 0;
    bool finished = false;
    std::string kind;
    std::set<int64_t> probes;
    std::vector<std::pair<int64_t, std::string>> limited;   // each probe's limited shards, as written
    std::vector<std::pair<int64_t, int64_t>> matches;
};

// The run, its probes and its matches; false, with what cannot be read in
// out.journal, when a table cannot be read.
bool Read_Journal(sqlite3* db, const std::string& path, StoreCheck& out, Journal_Rows& rows) {
    std::string error;
    // Below version 2 the query does not name the kind column and gives the constant full instead,
    // so the code below reads four columns either way.
    const bool v2 = out.format_version >= 2;
    Statement run = Prepare(db, v2 ? "SELECT level, generation, finished IS NOT NULL, kind FROM dedupe_run"
                                   : "SELECT level, generation, finished IS NOT NULL, 'full' FROM dedupe_run",
                            path, error);
    if (!run) {
        out.journal.push_back("cannot be read: " + Reason(db));
        return false;
    }
    int rc = sqlite3_step(run.get());
    rows.present = rc == SQLITE_ROW;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        out.journal.push_back("the run cannot be read: " + Reason(db));
        return false;
    }
    rows.level = rows.present ? sqlite3_column_int64(run.get(), 0) : 0;
    rows.generation = rows.present ? sqlite3_column_int64(run.get(), 1) : 0;
    rows.finished = rows.present && sqlite3_column_int(run.get(), 2) != 0;
    rows.kind = rows.present ? Column_Bytes(run.get(), 3) : "";
    run.reset();

    Statement p = Prepare(db, "SELECT probe_id, limited FROM dedupe_probe ORDER BY probe_id", path, error);
    while (p && (rc = sqlite3_step(p.get())) == SQLITE_ROW) {
        rows.probes.insert(sqlite3_column_int64(p.get(), 0));
        rows.limited.emplace_back(sqlite3_column_int64(p.get(), 0), Column_Bytes(p.get(), 1));
    }
    // A null p is tested as well because rc would then be left over from stepping the run,
    // possibly SQLITE_DONE, and the failure would pass for an empty table.
    if (!p || rc != SQLITE_DONE) {
        out.journal.push_back("its probes cannot be read: " + Reason(db));
        return false;
    }
    p.reset();
    Statement m = Prepare(db, "SELECT probe_id, found_id FROM dedupe_match ORDER BY probe_id, found_id", path, error);
    while (m && (rc = sqlite3_step(m.get())) == SQLITE_ROW)
        rows.matches.emplace_back(sqlite3_column_int64(m.get(), 0), sqlite3_column_int64(m.get(), 1));
    if (!m || rc != SQLITE_DONE) {
        out.journal.push_back("its matches cannot be read: " + Reason(db));
        return false;
    }
    m.reset();
    return true;
}

// Who the lock row names, when there is one (a store of version 2).
void Read_Journal_Lock(sqlite3* db, const std::string& path, StoreCheck& out) {
    std::string error;
    Statement lock = Prepare(db, "SELECT host, pid, started FROM dedupe_lock", path, error);
    if (lock && sqlite3_step(lock.get()) == SQLITE_ROW)
        out.journal_state_lock = "a lock row names " + Column_Bytes(lock.get(), 0) + " process " +
                                 std::to_string(sqlite3_column_int64(lock.get(), 1)) + " from " +
                                 Column_Bytes(lock.get(), 2) +
                                 " (a dedupe running, or one killed: the lock on " + path + ".lock tells)";
}

// The ids a current run names against the records the table holds (live,
// ascending), and a finished full run's count of probes.
void Check_Journal_Ids(const Journal_Rows& rows, const std::vector<int64_t>& live, StoreCheck& out) {
    // The binary search needs live in ascending order, which Look_Up_Records gives by walking the
    // ids upward from 1.
    const auto held = [&](int64_t id) { return std::binary_search(live.begin(), live.end(), id); };
    // A shard_size of 0 means that Check_Header could not use the stored one, and the default
    // stands in. Counting shards from today's records is fair because Check_Journal has turned
    // away runs of another generation.
    const int64_t shards = Shard_Count(int64_t(live.size()), out.shard_size ? out.shard_size : DEFAULT_SHARD_SIZE);
    std::size_t missing = 0, bad_limited = 0, orphan = 0, lost = 0, self = 0;
    for (const auto& l : rows.limited) {
        if (!held(l.first))
            Journal_Problem(out.journal, missing, "probe " + std::to_string(l.first) + " is not a record of the store");
        // Valid shard numbers run from 0 to shards - 1: with 3 shards, 2 passes and 3 is reported.
        for (int32_t k : Split_Shards(l.second.c_str()))
            if (k < 0 || k >= shards)
                Journal_Problem(out.journal, bad_limited, "probe " + std::to_string(l.first) + " names shard " +
                                                              std::to_string(k) + " of " + std::to_string(shards));
    }
    for (const auto& x : rows.matches) {
        if (!rows.probes.count(x.first))
            Journal_Problem(out.journal, orphan, "a match of probe " + std::to_string(x.first) +
                                                     " whose probe row is missing");
        if (!held(x.second))
            Journal_Problem(out.journal, lost, "probe " + std::to_string(x.first) + " found " +
                                                   std::to_string(x.second) + ", which is not a record of the store");
        if (x.first == x.second)
            Journal_Problem(out.journal, self, "probe " + std::to_string(x.first) + " found itself");
    }
    Journal_More(out.journal, missing, "probes that are not records");
    Journal_More(out.journal, bad_limited, "shard numbers out of range");
    Journal_More(out.journal, orphan, "matches without a probe row");
    Journal_More(out.journal, lost, "matches of records that are not in the store");
    Journal_More(out.journal, self, "probes that found themselves");
    // Only a finished full run owes a probe for each record. The first loop reports probes that
    // are not records, so when it finds none, equal counts mean equal sets. live includes known
    // records that could not be read, so those do not upset the count.
    if (rows.finished && rows.kind == "full" && rows.probes.size() != live.size())
        out.journal.push_back("the finished run has " + std::to_string(rows.probes.size()) + " probes for " +
                              std::to_string(live.size()) + " records");
}

// The dedupe journal against the records the table holds (live, ascending).
void Check_Journal(sqlite3* db, const std::string& path, StoreCheck& out, const std::vector<int64_t>& live) {
    Journal_Rows rows;
    // A partial read is not judged: the reason is already in out.journal, and comparing half the
    // rows would report orphans that are none.
    if (!Read_Journal(db, path, out, rows)) return;
    if (out.format_version >= 2) Read_Journal_Lock(db, path, out);

    if (!rows.present) {
        out.journal_state = "none recorded";
        if (!rows.probes.empty() || !rows.matches.empty())
            out.journal.push_back(std::to_string(rows.probes.size()) + " probe rows and " +
                                  std::to_string(rows.matches.size()) + " match rows without a run");
        return;
    }
    if (rows.level < 0 || rows.level > 7)
        out.journal.push_back("the run's level " + std::to_string(rows.level) + " is not 0..7");
    // Such a run is reported here and, since its generation also differs from the store's, then
    // leaves by the stale branch below.
    if (rows.generation > out.generation)
        out.journal.push_back("the run's generation " + std::to_string(rows.generation) + " is above the store's " +
                              std::to_string(out.generation));
    out.journal_state = "level " + std::to_string(rows.level) + (rows.kind == "full" ? "" : ", " + rows.kind) + ", " +
                        std::to_string(rows.probes.size()) + " probes done" +
                        (rows.finished ? ", finished" : ", unfinished");
    // Being stale is no problem in itself, so it goes to journal_state, not to journal. The run
    // may name records removed since, which must not be reported as missing.
    if (rows.generation != out.generation) {
        // The records changed since the run: nothing in it can be resumed, and the next run replaces it.
        out.journal_state += " (stale: the store changed since)";
        return;
    }
    Check_Journal_Ids(rows, live, out);
}

// PRAGMA integrity_check's lines.
void Check_Integrity(sqlite3* db, const std::string& path, StoreCheck& out, std::string& error) {
    Statement s = Prepare(db, "PRAGMA integrity_check(100)", path, error);
    int rc = SQLITE_ERROR;
    while (s && (rc = sqlite3_step(s.get())) == SQLITE_ROW) out.integrity.push_back(Column_Bytes(s.get(), 0));
    // Lines read before a failure are kept and this one follows them, so even after a lone ok the
    // list no longer satisfies Sound().
    if (!s || rc != SQLITE_DONE) out.integrity.push_back("it cannot run to its end: " + Reason(db));
    if (out.integrity.empty()) out.integrity.push_back("no answer");
}

// The header, the store row and the id sequence; false, with the reason,
// for a store of a newer format (refused, as by every other command).
bool Check_Header(sqlite3* db, const std::string& path, StoreCheck& out, std::string& error) {
    int64_t version = 0;
    if (Query_Integer(db, "PRAGMA user_version", path, &version, error) && version > STORE_FORMAT_VERSION) {
        error = path + ": a store of format version " + std::to_string(version) + "; this program reads versions 1 to " +
                std::to_string(STORE_FORMAT_VERSION);
        return false;
    }
    error.clear();
    StoreRow row;
    std::string header;
    // When the row cannot be read, format_version stays 0; Look_Up_Records then leaves out the
    // checksum and Check_Store skips the journal.
    if (Read_Store_Row(db, path, row, header)) {
        out.format_version = row.format_version;
        out.shard_size = row.shard_size;
        out.generation = row.generation;
        out.created = row.created;
        if (row.shard_size < 1 || row.shard_size > DEFAULT_SHARD_SIZE) {
            out.header = "its shard size " + std::to_string(row.shard_size) + " is not 1..100,000";
            out.shard_size = 0;
        }
    } else {
        // Takes off a leading path: for a store a.db the path, colon and space make 6 characters,
        // so the reason is kept from position 6. Without that prefix it stays whole.
        out.header = header.substr(header.rfind(path + ": ") == 0 ? path.size() + 2 : 0);
    }
    {
        Statement s = Prepare(db, "SELECT seq FROM sqlite_sequence WHERE name = 'records'", path, error);
        if (s && sqlite3_step(s.get()) == SQLITE_ROW) out.sequence = sqlite3_column_int64(s.get(), 0);
    }
    return true;
}

// The ids there are: from the table, and from the names' index (which
// names records on a damaged table page), each as far as it reads. Returns
// the highest id to look up.
int64_t Known_Ids(sqlite3* db, const std::string& path, const StoreCheck& out, std::set<int64_t>& known,
                  std::map<int64_t, std::string>& indexed, std::string& error) {
    {
        // A damaged page can end this scan early, and nothing is reported here. Ids it did not
        // reach may still come from the index or from the walk up to the sequence.
        Statement s = Prepare(db, "SELECT id FROM records ORDER BY id", path, error);
        while (s && sqlite3_step(s.get()) == SQLITE_ROW) known.insert(sqlite3_column_int64(s.get(), 0));
        // INDEXED BY makes SQLite read the index behind the names. It holds both name and row id,
        // so neither column needs the table's pages, and a record on a damaged page can still be
        // named.
        Statement i = Prepare(db, "SELECT id, name FROM records INDEXED BY sqlite_autoindex_records_1", path, error);
        while (i && sqlite3_step(i.get()) == SQLITE_ROW) {
            known.insert(sqlite3_column_int64(i.get(), 0));
            indexed[sqlite3_column_int64(i.get(), 0)] = Column_Bytes(i.get(), 1);
        }
    }
    error.clear();
    // With 40 the highest id found and a sequence of 45, the result is 45, and 41 to 45 are looked
    // up too. A sequence of 5,000,000 leaves it at 40, which keeps a corrupt value from costing
    // millions of lookups.
    int64_t upper = known.empty() ? 0 : *known.rbegin();
    // Ids up to the sequence were given; a sequence far beyond every id found is not believed.
    if (out.sequence > upper && out.sequence - upper <= 1000000) upper = out.sequence;
    return upper;
}

// A record the lookup by id found: intact, or damaged with what does not hold.
void Check_Found(sqlite3_stmt* look, int64_t id, bool checked, StoreCheck& out) {
    CheckedRecord r{};
    r.stored.id = id;
    r.stored.name = Column_Bytes(look, 0);
    // The blob is fetched before its length, since fetching may convert the value. The pointer
    // ends with the next step or reset, so the bytes are copied below.
    const void* blob = sqlite3_column_blob(look, 1);
    const int bytes = sqlite3_column_bytes(look, 1);
    std::string what;
    // The first failure is the one reported. The type comes from typeof in SQL because
    // Column_Bytes would turn a number into text and hide it. The length test has to precede the
    // checksum, which reads a whole record from blob.
    if (Column_Bytes(look, 6) != "text") what = "its name is not text";
    else if (!blob || bytes != VELQUIST_RECORD_BYTES)
        what = "it holds " + std::to_string(blob ? bytes : 0) + " bytes, not 512";
    else if (checked && uint32_t(sqlite3_column_int64(look, 2)) !=
                            Record_Checksum(r.stored.name, static_cast<const uint8_t*>(blob)))
        what = "checksum does not match";
    if (!what.empty()) {
        out.damaged.push_back(RecordProblem{id, id, r.stored.name, what});
    } else {
        std::memcpy(r.stored.record.bytes, blob, VELQUIST_RECORD_BYTES);
        r.source = Column_Bytes(look, 3);
        r.source_index = sqlite3_column_int64(look, 4);
        r.added = Column_Bytes(look, 5);
        // A malformed record still counts as intact and does not make Sound() false, but
        // Salvage_Store leaves it out.
        r.malformed = Record_Fault(r.stored.record);
        out.intact.push_back(std::move(r));
    }
}

// An id whose lookup failed: a known record damaged, or (unknown) a range of
// ids whose records, if any, are lost.
void Note_Unreadable(int64_t id, bool is_known, const std::string& name, const std::string& what,
                     std::vector<int64_t>& live, StoreCheck& out) {
    if (is_known) {
        // The id counts as live although its row cannot be read, so that a journal row naming it
        // is not reported as pointing nowhere.
        live.push_back(id);
        out.damaged.push_back(RecordProblem{id, id, name, what});
    } else if (!out.damaged.empty() && out.damaged.back().name.empty() && out.damaged.back().last_id == id - 1 &&
               out.damaged.back().what == what + "; records there, if any, are lost") {
        // Neighbouring ids with the same reason grow into one range: 7, 8 and 9 failing alike give
        // one entry from 7 to 9. This relies on the ids arriving in ascending order.
        out.damaged.back().last_id = id;
    } else {
        out.damaged.push_back(RecordProblem{id, id, "", what + "; records there, if any, are lost"});
    }
}

// One lookup by id each, 1 to upper: a damaged page loses only its own
// records. The ids the table holds go to live.
void Look_Up_Records(sqlite3* db, const std::string& path, int64_t upper, const std::set<int64_t>& known,
                     const std::map<int64_t, std::string>& indexed, StoreCheck& out, std::vector<int64_t>& live,
                     std::string& error) {
    const bool checked = out.format_version >= 2;
    Statement look = Prepare(db, checked ? "SELECT name, record, checksum, source, source_index, added, typeof(name) "
                                           "FROM records WHERE id = ?"
                                         : "SELECT name, record, NULL, source, source_index, added, typeof(name) "
                                           "FROM records WHERE id = ?",
                             path, error);
    // One entry stands for the whole range when the query cannot be prepared. An upper of 0 then
    // skips the loop, which would step a null statement.
    if (!look) {
        out.damaged.push_back(RecordProblem{1, upper, "", "cannot be read: " + Reason(db)});
        upper = 0;
    }
    for (int64_t id = 1; id <= upper; ++id) {
        sqlite3_bind_int64(look.get(), 1, id);
        const int rc = sqlite3_step(look.get());
        const auto name_of = [&]() {
            const auto at = indexed.find(id);
            return at == indexed.end() ? std::string() : at->second;
        };
        if (rc == SQLITE_ROW) {
            live.push_back(id);
            Check_Found(look.get(), id, checked, out);
        } else if (rc == SQLITE_DONE) {
            // No row is normal for an id that was removed or never used, so a gap is reported only
            // when a scan saw the id. It stays out of live.
            if (known.count(id))
                out.damaged.push_back(
                    RecordProblem{id, id, name_of(), "the names' index holds it, the table does not (a damaged page)"});
        } else {
            Note_Unreadable(id, known.count(id) != 0, name_of(), "cannot be read: " + Reason(db), live, out);
        }
        // SQLite refuses to bind a new id until the statement is reset, after a row as after a
        // failure.
        sqlite3_reset(look.get());
    }
    look.reset();
}

// Names held twice, and empty names, among the intact records.
void Check_Names(StoreCheck& out) {
    // Keeps the first holder of a name, as emplace leaves an existing entry alone. Ids 4, 9 and 12
    // sharing a name are reported as 4 with 9 and 4 with 12.
    std::map<std::string, int64_t> holder;
    for (const CheckedRecord& r : out.intact) {
        const auto at = holder.emplace(r.stored.name, r.stored.id);
        if (!at.second)
            out.names.push_back("records " + std::to_string(at.first->second) + " and " + std::to_string(r.stored.id) +
                                " have the same name " + Name_As_Line(r.stored.name));
        if (r.stored.name.empty()) out.names.push_back("record " + std::to_string(r.stored.id) + " has an empty name");
    }
}

}  // namespace

bool Check_Store(const std::string& path, StoreCheck& out, std::string& error) {
    out = StoreCheck{};
    out.sequence = -1;
    switch (State_Of(path, StoreMessages(), error)) {
        case File_State::MISSING: error = path + ": no such store"; return false;
        case File_State::BLANK: error = path + ": no such store (an empty file: a store never created)"; return false;
        case File_State::PRESENT: break;
        default: return false;
    }
    // Connect gives SQLite the address of wait, so it is declared before connection and destroyed
    // after it.
    Writer_Wait wait;
    sqlite3* db = nullptr;
    if (!Connect(path, SQLITE_OPEN_READWRITE, wait, &db, error)) return false;
    const std::unique_ptr<sqlite3, Connection_Closer> connection(db);
    // A check writes nothing, not even the log back into the file.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // A plain BEGIN takes no write lock, and the first read after it fixes the snapshot. Without
    // it a writer could change the store between two passes, and their results would not fit
    // together.
    if (!Exec(db, "BEGIN", path, error)) return false;   // one snapshot for every read below

    Check_Integrity(db, path, out, error);
    if (!Check_Header(db, path, out, error)) return false;
    std::set<int64_t> known;
    std::map<int64_t, std::string> indexed;
    const int64_t upper = Known_Ids(db, path, out, known, indexed, error);
    std::vector<int64_t> live;
    Look_Up_Records(db, path, upper, known, indexed, out, live, error);
    Check_Names(out);
    // The journal waits for the lookups because they fill live. Without a format version it is not
    // known which columns dedupe_run has.
    if (out.format_version) Check_Journal(db, path, out, live);
    else out.journal_state = "not read (the store row cannot be read)";
    Check_Audit(db, path, out.generation, out.audit_state, out.audit, out.audit_rows);   // the audit trail
    Rollback(db);
    // True means that the check ran, not that the store is sound; the findings are in out, and
    // Sound() sums them up.
    return true;
}

bool Salvage_Store(const StoreCheck& check, const std::string& to, SalvageResult& out, std::string& error) {
    out = SalvageResult{};
    std::error_code ec;
    // A lone -wal file refuses the target too, since SQLite pairs a log with a database by name
    // and would find it beside the new store.
    if (std::filesystem::exists(to + "-wal", ec) || std::filesystem::exists(to, ec)) {
        error = to + ": it exists: salvage writes a new store only";
        return false;
    }
    for (const RecordProblem& p : check.damaged) out.left_out.push_back(p);
    for (const CheckedRecord& r : check.intact)
        if (!r.malformed.empty())
            out.left_out.push_back(RecordProblem{r.stored.id, r.stored.id, r.stored.name, "malformed: " + r.malformed});
    // Both sources are in id order but interleave: damaged 2 and 9 with malformed 5 become 2, 5,
    // 9.
    std::sort(out.left_out.begin(), out.left_out.end(),
              [](const RecordProblem& a, const RecordProblem& b) { return a.id < b.id; });
    // Build_Beside is given this to fill the new store; false stops the filling, with the reason
    // in the shared error.
    const auto fill = [&](sqlite3* db) {
        Statement insert = Prepare(db, "INSERT INTO records (id, name, record, source, source_index, added, checksum) "
                                       "VALUES (?, ?, ?, ?, ?, ?, ?)", to, error);
        if (!insert) return false;
        int64_t highest = 0;
        for (const CheckedRecord& r : check.intact) {
            if (!r.malformed.empty()) continue;
            sqlite3_bind_int64(insert.get(), 1, r.stored.id);
            Bind_Text(insert.get(), 2, r.stored.name);
            // SQLITE_STATIC lets SQLite use the bytes in place: check outlives the step, and
            // Step_Done clears the binding straight after it.
            sqlite3_bind_blob(insert.get(), 3, r.stored.record.bytes, VELQUIST_RECORD_BYTES, SQLITE_STATIC);
            Bind_Text(insert.get(), 4, r.source);
            sqlite3_bind_int64(insert.get(), 5, r.source_index);
            Bind_Text(insert.get(), 6, r.added);
            // Computed from the name and bytes being written, not carried over, so records from a
            // store without checksums get one too.
            sqlite3_bind_int64(insert.get(), 7, Record_Checksum(r.stored.name, r.stored.record.bytes));
            if (!Step_Done(db, insert.get(), to, error)) return false;
            highest = r.stored.id;
            ++out.copied;
        }
        insert.reset();
        // No id of the old store is given again: not those lost, nor those removed before.
        int64_t sequence = std::max(highest, check.sequence);
        // A lost range counts up to its last id: with 40 the highest copied, a sequence of 45 and
        // a range ending at 50, the new sequence is 50.
        for (const RecordProblem& p : check.damaged) sequence = std::max(sequence, p.last_id);
        // SQLite makes the sequence row itself when the first record goes in, so after a copy it
        // is updated. With nothing copied, highest is 0 and the row has to be inserted.
        Statement seq = Prepare(db, sequence > highest && highest == 0
                                        ? "INSERT INTO sqlite_sequence (name, seq) VALUES ('records', ?)"
                                        : "UPDATE sqlite_sequence SET seq = ? WHERE name = 'records'",
                                to, error);
        if (!seq) return false;
        sqlite3_bind_int64(seq.get(), 1, sequence);
        if (sequence > 0 && !Step_Done(db, seq.get(), to, error)) return false;
        seq.reset();
        if (!Carry_Audit(db, to, check.audit_rows, check.generation, error)) return false;   // the audit trail
        if (check.created.empty()) return true;
        Statement created = Prepare(db, "UPDATE store SET created = ?", to, error);
        if (!created) return false;
        Bind_Text(created.get(), 1, check.created);
        return Step_Done(db, created.get(), to, error);
    };
    switch (Build_Beside(to, check.shard_size, fill, StoreMessages(), error)) {
        case Creation::CREATED: return true;
        case Creation::TARGET_EXISTS: error = to + ": it appeared meanwhile: salvage writes a new store only"; break;
        case Creation::FAILED: break;
    }
    // fill counts as it goes, so a build that fails after some inserts would otherwise report
    // copies that do not exist.
    out.copied = 0;
    return false;
}

}  // namespace gallery
}  // namespace velquist
