// The gallery's C facade (include/velquist_gallery.h): the store's own
// functions behind an opaque handle, statuses and a per-thread error text.
// Nothing here is a rule of the store: each call is one of the store's
// functions, its results copied into lists that the caller frees.
#include "velquist_gallery.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "gallery/public_calls.h"
#include "gallery/shard_search.h"
#include "gallery/store.h"
#include "gallery/store_dedupe.h"
#include "gallery/store_sql.h"

using namespace velquist::gallery;

// The opaque handle: an open store with the message settings given at Open. Later calls still use
// those settings, so the say callback and its context must stay valid until the handle is closed.
struct VelquistStore {
    Store store;
    StoreMessages messages;
};

namespace {

// One text for each thread: a caller has to read it on the thread whose call failed.
thread_local std::string last_error;

// Clears the text, so that an error of an earlier call is not taken for one of this call.
int32_t Ok() {
    last_error.clear();
    return VELQUIST_STORE_OK;
}

// The assignment may allocate and throw, and Guarded calls this from its own catch blocks, so the
// exception is dealt with here. error must not be null.
int32_t Fail(int32_t status, const char* error) noexcept {
    try {
        last_error = error;
    } catch (...) {
        last_error.clear();   // no memory for the text: the status says enough
    }
    return status;
}

// Passing c_str() ends the text at its first zero byte, should a name or path inside it hold one.
int32_t Fail(int32_t status, const std::string& error) noexcept { return Fail(status, error.c_str()); }

// A store's error: damage when the store says the file is damaged (its
// quick check, a record's size or checksum), otherwise a failure.
int32_t Store_Failed(const std::string& error) {
    // The status hangs on this exact phrase in the store's messages. If the wording changes there,
    // damage is reported as an ordinary failure.
    return Fail(error.find("the store is damaged") != std::string::npos ? VELQUIST_STORE_DAMAGED
                                                                         : VELQUIST_STORE_FAILED,
                error);
}

// Runs body, turning anything it throws into a status: nothing crosses the C boundary.
template <typename Body>
int32_t Guarded(Body body) {
    try {
        // The bad_alloc handler has to stand before the one for std::exception, its base class, or
        // lack of memory would be reported as an internal error.
        return body();
    } catch (const std::bad_alloc&) {
        return Fail(VELQUIST_STORE_NO_MEMORY, "out of memory");
    } catch (const std::exception& e) {
        // Joining the message allocates and may throw in its turn; the inner catch then gives a
        // status with an empty text.
        try {
            return Fail(VELQUIST_STORE_FAILED, std::string("internal error: ") + e.what());
        } catch (...) {
            return Fail(VELQUIST_STORE_NO_MEMORY, "");
        }
    } catch (...) {
        return Fail(VELQUIST_STORE_FAILED, "internal error");
    }
}

// A list of byte strings as VelquistByteList shows it.
struct Byte_List {
    // ends[k] is the offset just past item k, and an item starts where the one before it ended.
    // The items "ab", "" and "c" give bytes "abc" and ends 2, 2, 3, so empty items and items with
    // zero bytes survive.
    std::vector<int64_t> ends;
    std::string bytes;
    void Add(const std::string& item) {
        bytes += item;
        ends.push_back(int64_t(bytes.size()));
    }
    // The view points into this object, and another Add may move the memory. Take it after the
    // last Add and keep the object alive as long as the view is used.
    VelquistByteList View() const { return VelquistByteList{int64_t(ends.size()), ends.data(), bytes.data()}; }
};

// The reverse of Byte_List: copies each item out of the caller's list. On false, out may hold the
// items read before the bad end, so callers must not use it.
bool Items_Of(const VelquistByteList* list, std::vector<std::string>& out) {
    out.clear();
    // An empty list may carry null pointers; a list with items needs both. The list has no length
    // for bytes, so the caller must make sure that they reach the last end.
    if (!list || list->count < 0 || (list->count > 0 && (!list->ends || !list->bytes))) return false;
    int64_t from = 0;
    for (int64_t k = 0; k < list->count; ++k) {
        const int64_t to = list->ends[k];
        // Ends may repeat but not fall: 2, 2, 3 is taken and 3, 1 is refused. As from starts at 0,
        // a negative first end is refused too.
        if (to < from) return false;
        out.emplace_back(list->bytes + from, std::size_t(to - from));
        from = to;
    }
    return true;
}

// Null options, a timeout of 0 or below, or no callback leave the defaults of StoreMessages.
StoreMessages Messages_Of(const VelquistStoreOptions* options) {
    StoreMessages m;
    if (options && options->busy_timeout_ms > 0) m.busy_timeout_ms = options->busy_timeout_ms;
    if (options && options->say) {
        // The two pointers are copied out rather than reached through options, so the options
        // struct itself need not outlive the call to Open.
        const VelquistStoreSay say = options->say;
        void* const context = options->context;
        m.say = [say, context](const std::string& text) { say(text.c_str(), int64_t(text.size()), context); };
    }
    return m;
}

// The callback is tested first because calling an empty std::function throws.
void Note_Upgrade(VelquistStore* s, bool upgraded) {
    if (upgraded && s->messages.say)
        s->messages.say("note: upgraded " + s->store.path + " to format version " + std::to_string(STORE_FORMAT_VERSION));
}

// A file that holds no store yet (0 bytes, or SQLite without tables)
// becomes an empty one in one transaction (a kill leaves it blank).
bool Create_In_Place(const std::string& path, int64_t shard_size, const StoreMessages& messages, bool& created,
                     std::string& error) {
    created = false;
    Writer_Wait wait{"", messages};
    sqlite3* db = nullptr;
    if (!Connect(path, SQLITE_OPEN_READWRITE, wait, &db, error)) return false;
    int64_t tables = 0;
    // SQLite cannot switch to WAL inside a transaction, so the journal mode is set before BEGIN,
    // and only when no tables are seen. The tables are counted again under the write lock, because
    // another process may have made the store between the first count and the lock.
    bool ok = Query_Integer(db, "SELECT count(*) FROM sqlite_master", path, &tables, error) &&
              (tables > 0 || Exec(db, "PRAGMA journal_mode = WAL", path, error)) &&
              Exec(db, "BEGIN IMMEDIATE", path, error) &&
              Query_Integer(db, "SELECT count(*) FROM sqlite_master", path, &tables, error);
    // If the second count finds tables, another creator was first: created stays false, the
    // transaction commits without a change and the caller opens what is there. A shard size of 0
    // stands for the default.
    if (ok && tables == 0) ok = created = Create_Schema(db, path, shard_size ? shard_size : DEFAULT_SHARD_SIZE, error);
    ok = ok && Exec(db, "COMMIT", path, error);
    // The rollback takes back any schema made above, so created has to go back to false with it,
    // for instance when only the COMMIT failed.
    if (!ok) {
        Rollback(db);
        created = false;
    }
    sqlite3_close_v2(db);
    return ok;
}

// Brings the path to a state where a store exists, creating one if allowed, and then opens it in
// the same way in every case. *out stays null and *created_out unwritten unless the whole call
// succeeds.
int32_t Open(const char* path, const VelquistStoreOptions* options, VelquistStore** out, int32_t* created_out) {
    if (!path || !out) return Fail(VELQUIST_STORE_BAD_ARGUMENT, "a null path or out");
    *out = nullptr;
    // 0 means that no size was asked for: a new store gets the default and an existing one is
    // accepted with the size it has.
    const int64_t shard_size = options ? options->shard_size : 0;
    if (shard_size < 0 || shard_size > DEFAULT_SHARD_SIZE)
        return Fail(VELQUIST_STORE_BAD_ARGUMENT, "shard size " + std::to_string(shard_size) + ": 1..100000");
    const bool create = options && options->create;
    const std::string where(path);
    // Owned here until the release at the end, so every early return frees the handle.
    std::unique_ptr<VelquistStore> s(new VelquistStore);
    s->messages = Messages_Of(options);
    std::string error;
    bool created = false;
    std::error_code ec;
    // Looked up before State_Of touches the path. With the error_code form a lookup that fails
    // counts as no log instead of throwing.
    const bool stale_log = std::filesystem::exists(where + "-wal", ec);
    switch (State_Of(where, s->messages, error)) {
        case File_State::MISSING:
            if (!create) return Fail(VELQUIST_STORE_FAILED, where + ": no such store");
            // SQLite finds a write-ahead log by its name alone, so a log left by an earlier file
            // could be taken for the new store's own.
            if (stale_log)
                return Fail(VELQUIST_STORE_FAILED,
                            where + "-wal is there without " + where + ": move it away before a new store is made");
            // The callback does nothing and reports success, so no records are put in.
            switch (Build_Beside(where, shard_size, [](sqlite3*) { return true; }, s->messages, error)) {
                case Creation::FAILED: return Store_Failed(error);
                case Creation::CREATED: created = true; break;
                case Creation::TARGET_EXISTS: break;   // another creator was first: its store is opened
            }
            break;
        case File_State::BLANK:
            if (!create)
                return Fail(VELQUIST_STORE_FAILED, where + ": no such store (an empty file: a store never created)");
            if (!Create_In_Place(where, shard_size, s->messages, created, error)) return Store_Failed(error);
            break;
        case File_State::PRESENT: break;
        default: return Store_Failed(error);
    }
    if (!Open_Store(where, s->store, error, s->messages)) return Store_Failed(error);
    // Checked for a store this call did not create, which includes one that another creator made
    // first. Asking for 500 on a store made with 1000 is refused; asking for 0 skips the test.
    if (!created && shard_size && shard_size != s->store.shard_size)
        return Fail(VELQUIST_STORE_BAD_ARGUMENT, where + " has shard size " + std::to_string(s->store.shard_size) +
                                                     ", set when it was created");
    if (created_out) *created_out = created;
    *out = s.release();
    return Ok();
}

// The C struct the caller sees is the base, and the vectors its pointers lead to sit in the same
// object. The free function must cast back to this type, as deleting the base would not destroy
// the vectors. The other result types work alike.
struct Records_Result : VelquistStoreRecords {
    std::vector<int64_t> id_list;
    std::vector<VelquistRecord> record_list;
    Byte_List name_list;
};

// Copies the loaded records into one result. With names_only, records is null while ids and names
// are still filled, index by index.
int32_t Give_Records(std::vector<StoredRecord>& stored, bool names_only, int64_t generation,
                     VelquistStoreRecords** out) {
    std::unique_ptr<Records_Result> r(new Records_Result{});
    for (StoredRecord& one : stored) {
        r->id_list.push_back(one.id);
        if (!names_only) r->record_list.push_back(one.record);
        r->name_list.Add(one.name);
    }
    r->count = int64_t(stored.size());
    // Pointers are taken only now that the lists are complete, since an earlier push_back could
    // have moved their memory.
    r->ids = r->id_list.data();
    r->records = names_only ? nullptr : r->record_list.data();
    r->names = r->name_list.View();
    r->generation = generation;
    *out = r.release();
    return Ok();
}

struct Search_Result : VelquistStoreSearch {
    std::vector<VelquistStoreShard> list;
};

struct Dedupe_Result : VelquistStoreDedupe {
    std::vector<VelquistStorePair> pair_list;
    std::vector<int64_t> limited_id_list, limited_end_list, group_end_list, group_member_list, malformed_id_list;
    std::vector<int32_t> limited_shard_list;
    Byte_List member_name_list, malformed_reason_list;
};

// Flattens the nested results of a dedupe into arrays that C can read, a list of lists becoming
// one array of values and one of ends.
int32_t Give_Dedupe(StoreDedupe& d, VelquistStoreDedupe** out) {
    std::unique_ptr<Dedupe_Result> r(new Dedupe_Result{});
    r->level = d.level;
    r->kind = d.kind == DedupeKind::FULL ? VELQUIST_DEDUPE_FULL
              : d.kind == DedupeKind::NEW ? VELQUIST_DEDUPE_NEW
                                          : VELQUIST_DEDUPE_NEW_BOTH_WAYS;
    r->new_after = d.new_after;
    r->new_records = d.new_records;
    r->records = int64_t(d.ids.size());
    r->shard_size = d.shard_size;
    for (const DuplicatePair& p : d.pairs) r->pair_list.push_back(VelquistStorePair{p.a, p.b, p.score_ab, p.score_ba});
    // If record 5 was limited in shards 0 and 2 and record 9 in shard 1, the ids are 5, 9, the
    // shards 0, 2, 1 and the ends 2, 3.
    for (const auto& l : d.limited) {
        r->limited_id_list.push_back(l.first);
        r->limited_shard_list.insert(r->limited_shard_list.end(), l.second.begin(), l.second.end());
        r->limited_end_list.push_back(int64_t(r->limited_shard_list.size()));
    }
    // A binary search, so d.ids must be ascending with d.names in the same order. The result is
    // not compared with id: each id asked for has to be in d.ids.
    const auto name_of = [&](int64_t id) {
        const auto at = std::lower_bound(d.ids.begin(), d.ids.end(), id);
        return d.names[std::size_t(at - d.ids.begin())];
    };
    // Groups {1, 4} and {2, 3, 7} become members 1, 4, 2, 3, 7 with ends 2, 5. Member names run
    // parallel to the members, not to the groups.
    for (const std::vector<int64_t>& g : d.groups) {
        for (int64_t m : g) {
            r->group_member_list.push_back(m);
            r->member_name_list.Add(name_of(m));
        }
        r->group_end_list.push_back(int64_t(r->group_member_list.size()));
    }
    for (const auto& m : d.malformed) {
        r->malformed_id_list.push_back(m.first);
        r->malformed_reason_list.Add(m.second);
    }
    // From here on no list grows, so the pointers stay good for the life of the result.
    r->pair_count = int64_t(r->pair_list.size());
    r->pairs = r->pair_list.data();
    r->limited_count = int64_t(r->limited_id_list.size());
    r->limited_ids = r->limited_id_list.data();
    r->limited_ends = r->limited_end_list.data();
    r->limited_shards = r->limited_shard_list.data();
    r->group_count = int64_t(r->group_end_list.size());
    r->group_ends = r->group_end_list.data();
    r->group_members = r->group_member_list.data();
    r->member_names = r->member_name_list.View();
    r->malformed_count = int64_t(r->malformed_id_list.size());
    r->malformed_ids = r->malformed_id_list.data();
    r->malformed_reasons = r->malformed_reason_list.View();
    *out = r.release();
    return Ok();
}

// Problems (damaged records or ranges) as parallel lists.
struct Problem_Lists {
    std::vector<int64_t> first, last;
    Byte_List names, what;
    // Appends to all four lists together, so that one index means the same problem in each. first
    // and last are the ends of the id range it covers.
    void Add(const RecordProblem& p) {
        first.push_back(p.id);
        last.push_back(p.last_id);
        names.Add(p.name);
        what.Add(p.what);
    }
};

struct Check_Result : VelquistStoreCheck {
    Byte_List integrity_list, header_list, created_list, intact_name_list, intact_malformed_list, name_problems,
        journal_problems, journal_state_list, journal_lock_list;
    std::vector<int64_t> intact_id_list;
    Problem_Lists damage;
};

struct Salvage_Result : VelquistStoreSalvage {
    Problem_Lists left;
};

// 0 asks for one thread per core, and max keeps the answer at 1 or more should the core count come
// back as 0.
int32_t Threads_Of(int32_t threads) { return threads > 0 ? threads : std::max(1, int(Velquist_Core_Count())); }

}  // namespace

extern "C" {

int32_t Velquist_Store_Open(const char* path, const VelquistStoreOptions* options, VelquistStore** out,
                            int32_t* created) {
    return Guarded([&] { return Open(path, options, out, created); });
}

// Closing a null handle does nothing. Results handed out earlier stay usable, because they own
// copies of what they show, and each still needs its own free call.
void Velquist_Store_Close(VelquistStore* store) { delete store; }

int32_t Velquist_Store_Facts(VelquistStore* s, VelquistStoreFacts* out) {
    return Guarded([&] {
        if (!s || !out) return Fail(VELQUIST_STORE_BAD_ARGUMENT, "a null store or out");
        *out = VelquistStoreFacts{};
        Store& store = s->store;
        std::string error;
        // One transaction around all the reads makes the facts agree with each other even if
        // another connection commits meanwhile.
        if (!Exec(store.db, "BEGIN", store.path, error)) return Store_Failed(error);
        StoreRow row;
        DedupeRun run;
        int64_t through = 0, records = 0;
        // The comma expression puts the version just read into the handle halfway through the
        // chain, before the calls that take the store, and yields true so that the chain goes on.
        // Another connection may have upgraded the file since it was opened.
        const bool ok = Read_Store_Row(store.db, store.path, row, error) &&
                        (store.format_version = row.format_version, true) && Count_Records(store, records, error) &&
                        Read_Deduped_Through(store, through, error) && Read_Dedupe_Run(store, run, error) &&
                        Exec(store.db, "COMMIT", store.path, error);
        if (!ok) {
            // Ends the read transaction, which would otherwise stay open on the handle and make
            // the next BEGIN fail.
            Rollback(store.db);
            return Store_Failed(error);
        }
        out->format_version = row.format_version;
        out->shard_size = row.shard_size;
        out->generation = row.generation;
        out->records = records;
        out->deduped_through = through;
        out->run_present = run.present;
        // Without a run the run fields keep the zeros set at the top, so run_present has to be
        // read first.
        if (run.present) {
            out->run_level = run.level;
            out->run_kind = run.kind == DedupeKind::FULL ? VELQUIST_DEDUPE_FULL
                            : run.kind == DedupeKind::NEW ? VELQUIST_DEDUPE_NEW
                                                          : VELQUIST_DEDUPE_NEW_BOTH_WAYS;
            out->run_finished = run.finished;
            out->run_generation = run.generation;
            out->run_probes_done = run.probes_done;
            out->run_new_after = run.new_after;
        }
        return Ok();
    });
}

// Checks the whole batch before the store is touched: the argument pointers, empty names, and
// names given twice.
int32_t Velquist_Store_Add(VelquistStore* s, const void* records, const VelquistByteList* names, const char* source,
                           int64_t* out_ids) {
    return Guarded([&] {
        std::vector<std::string> given;
        // records and out_ids may be null only when there are no names.
        if (!s || !Items_Of(names, given) || (!given.empty() && (!records || !out_ids)))
            return Fail(VELQUIST_STORE_BAD_ARGUMENT, "a null store, records, names or out_ids");
        if (given.empty()) return Ok();
        // store check counts an empty name as damage; the program and the server take none.
        for (std::size_t k = 0; k < given.size(); ++k)
            if (given[k].empty())
                return Fail(VELQUIST_STORE_FAILED, "record " + std::to_string(k) + " of the add: an empty name; every "
                                                   "record of a store has a name");
        std::vector<StoreInput> inputs;
        // A sorted copy brings equal names together: b, a, b becomes a, b, b. given itself must
        // keep its order, as position k ties a name to its record and to its id in out_ids.
        std::vector<std::string> seen = given;
        std::sort(seen.begin(), seen.end());
        const auto twice = std::adjacent_find(seen.begin(), seen.end());
        if (twice != seen.end())
            return Fail(VELQUIST_STORE_FAILED,
                        Name_As_Line(*twice) + ": the name is taken: an earlier record of the add has it");
        // records is read as an unbroken array with one VelquistRecord for each name.
        const VelquistRecord* first = static_cast<const VelquistRecord*>(records);
        for (std::size_t k = 0; k < given.size(); ++k)
            inputs.push_back(StoreInput{first[k], given[k], source ? source : "", int64_t(k)});
        AddResult result;
        std::string error;
        const AuditWho who{AuditActor::PYTHON, "", "", "Store.add", nullptr};
        // The add goes by the store's path and not through the handle, so the handle's messages
        // are passed along with it.
        if (!Add_To_Store(s->store.path, inputs, 0, false, who, result, error, s->messages)) return Store_Failed(error);
        Note_Upgrade(s, result.upgraded);
        // The ids of one add are consecutive: with first_id 41 and three records added, out_ids
        // gets 41, 42, 43.
        for (int64_t k = 0; k < result.added; ++k) out_ids[k] = result.first_id + k;
        return Ok();
    });
}

int32_t Velquist_Store_Remove(VelquistStore* s, const VelquistByteList* names) {
    return Guarded([&] {
        std::vector<std::string> given;
        if (!s || !Items_Of(names, given)) return Fail(VELQUIST_STORE_BAD_ARGUMENT, "a null store or names");
        std::string error;
        // The flag lives in the handle and outlasts a call. Uncleared, an upgrade made by an
        // earlier call would be announced again.
        s->store.upgraded = false;
        const AuditWho who{AuditActor::PYTHON, "", "", "Store.remove", nullptr};
        if (!Remove_From_Store(s->store, given, who, error)) return Store_Failed(error);
        Note_Upgrade(s, s->store.upgraded);
        return Ok();
    });
}

int32_t Velquist_Store_Upgrade(VelquistStore* s, int32_t* upgraded) {
    return Guarded([&] {
        if (!s) return Fail(VELQUIST_STORE_BAD_ARGUMENT, "a null store");
        bool done = false;
        std::string error;
        if (!Upgrade_Store(s->store, done, error)) return Store_Failed(error);
        // upgraded may be null, and it is written only on success. No note is sent from here,
        // since the caller gets the answer directly.
        if (upgraded) *upgraded = done;
        return Ok();
    });
}

// Once the arguments pass, *out is set to null, so a failed load leaves no stale pointer behind
// for the caller to free.
int32_t Velquist_Store_Records(VelquistStore* s, int32_t names_only, VelquistStoreRecords** out) {
    return Guarded([&] {
        if (!s || !out) return Fail(VELQUIST_STORE_BAD_ARGUMENT, "a null store or out");
        *out = nullptr;
        std::vector<StoredRecord> stored;
        std::string error;
        if (!Load_Store_Records(s->store, names_only != 0, stored, error)) return Store_Failed(error);
        return Give_Records(stored, names_only != 0, s->store.generation, out);
    });
}

int32_t Velquist_Store_Records_Between(VelquistStore* s, int64_t first_id, int64_t last_id,
                                       VelquistStoreRecords** out) {
    return Guarded([&] {
        if (!s || !out) return Fail(VELQUIST_STORE_BAD_ARGUMENT, "a null store or out");
        *out = nullptr;
        std::vector<StoredRecord> stored;
        std::string error;
        if (!Load_Records_Between(s->store, false, first_id, last_id, stored, error)) return Store_Failed(error);
        return Give_Records(stored, false, s->store.generation, out);
    });
}

// The cast back to the full type lets delete destroy the vectors too. It is right only for a
// pointer that Give_Records made; null is allowed.
void Velquist_Store_Records_Free(VelquistStoreRecords* records) { delete static_cast<Records_Result*>(records); }

// Loads all records into memory on each call, then searches them shard by shard with the one
// probe.
int32_t Velquist_Store_Search(VelquistStore* s, const void* probe, uint32_t level, int32_t threads,
                              VelquistStoreSearch** out) {
    return Guarded([&] {
        if (!s || !probe || !out || level > 7 || threads < 0)
            return Fail(VELQUIST_STORE_BAD_ARGUMENT, "a null store, probe or out, a level above 7 or threads below 0");
        *out = nullptr;
        std::vector<StoredRecord> stored;
        std::string error;
        if (!Load_Store_Records(s->store, false, stored, error)) return Store_Failed(error);
        std::vector<VelquistRecord> records;
        std::vector<std::string> names;
        std::vector<int64_t> ids;
        Split_Stored(stored, records, names, ids);
        const VelquistRecord& p = *static_cast<const VelquistRecord*>(probe);
        std::unique_ptr<Search_Result> r(new Search_Result{});
        const int64_t n = int64_t(records.size()), size = s->store.shard_size;
        // Shards are cut by position in the loaded list, not by id: 250 records with a shard size
        // of 100 give starts 0, 100, 200 and counts 100, 100, 50. An empty store gives no shards
        // and still succeeds.
        for (int64_t first = 0; first < n; first += size) {
            const int32_t count = int32_t(std::min(size, n - first));
            // The shard points into records, which therefore must not change while the search
            // runs.
            Shard shard{&records[std::size_t(first)], count, nullptr};
            ShardSearch found;
            Search_Shard(shard, &p, 1, level, Threads_Of(threads), &found);
            VelquistStoreShard one{};
            one.shard = int32_t(first / size);
            // The status is kept for each shard and does not end the loop, so the call can return
            // OK with a shard that failed. Callers have to look at every status.
            one.status = found.status;
            one.first_id = ids[std::size_t(first)];
            one.last_id = ids[std::size_t(first + count - 1)];
            one.count = found.count;
            for (int32_t i = 0; i < found.count; ++i) {
                // found.found[i] counts from the start of the shard: hit 7 in the shard starting
                // at 200 is record 207 of the lists.
                const std::size_t at = std::size_t(first + found.found[i]);
                int32_t raw = 0;
                // Each hit is scored again against the probe, one record at a time, and the raw
                // score is capped before it is given out.
                if (!Full_Scores(p, &records[at], 1, &raw)) return Fail(VELQUIST_STORE_NO_MEMORY, "out of memory");
                one.ids[i] = ids[at];
                one.scores[i] = Capped_Score(raw);
            }
            r->list.push_back(one);
        }
        r->shard_count = int64_t(r->list.size());
        r->shards = r->list.data();
        *out = r.release();
        return Ok();
    });
}

void Velquist_Store_Search_Free(VelquistStoreSearch* search) { delete static_cast<Search_Result*>(search); }

// Translates the options, runs the dedupe and gives each way it can end a status of its own. A
// result is handed out only for DONE.
int32_t Velquist_Store_Dedupe(VelquistStore* s, const VelquistDedupeOptions* options, VelquistStoreDedupe** out) {
    return Guarded([&] {
        // A level of -1 passes as well as 0 to 7 and goes on to the dedupe unchanged.
        if (!s || !options || !out || options->level < -1 || options->level > 7 || options->threads < 0 ||
            (options->both_ways && !options->new_only))
            return Fail(VELQUIST_STORE_BAD_ARGUMENT,
                        "a null store, options or out, a level outside 0..7, threads below 0, or both ways "
                        "without new only");
        *out = nullptr;
        const StoreDedupeAsk ask{options->level, options->new_only != 0, options->both_ways != 0,
                                 options->resume != 0, Threads_Of(options->threads)};
        DedupeProgress progress;
        if (options->progress) {
            const VelquistDedupeProgress call = options->progress;
            void* const context = options->context;
            // The C callback returns 0 to go on, while the store's function wants true for that,
            // hence the comparison.
            progress = [call, context](int64_t done, int64_t total) { return call(done, total, context) == 0; };
        }
        StoreDedupe result;
        std::string error;
        s->store.upgraded = false;
        switch (Run_Store_Dedupe(s->store, ask, s->messages.say, progress, result, error)) {
            case DedupeEnd::DONE: return Give_Dedupe(result, out);
            case DedupeEnd::CHANGED: return Fail(VELQUIST_STORE_CHANGED, error);
            case DedupeEnd::HELD: return Fail(VELQUIST_STORE_HELD, error);
            case DedupeEnd::REFUSED: return Fail(VELQUIST_STORE_REFUSED, error);
            case DedupeEnd::SEARCH: return Fail(VELQUIST_STORE_SEARCH_FAILED, error);
            case DedupeEnd::STOPPED: return Fail(VELQUIST_STORE_STOPPED, error);
            // Only this end reaches Store_Failed, so only here can the text turn the status into
            // damage.
            case DedupeEnd::FAILED: break;
        }
        return Store_Failed(error);
    });
}

void Velquist_Store_Dedupe_Free(VelquistStoreDedupe* dedupe) { delete static_cast<Dedupe_Result*>(dedupe); }

// Works from a path and needs no open handle. OK means that the check could be carried out;
// whether the store is sound is told by the sound field.
int32_t Velquist_Store_Check(const char* path, VelquistStoreCheck** out) {
    return Guarded([&] {
        if (!path || !out) return Fail(VELQUIST_STORE_BAD_ARGUMENT, "a null path or out");
        *out = nullptr;
        StoreCheck c;
        std::string error;
        if (!Check_Store(path, c, error)) return Store_Failed(error);
        std::unique_ptr<Check_Result> r(new Check_Result{});
        r->sound = c.Sound();
        for (const std::string& line : c.integrity) r->integrity_list.Add(line);
        // An empty text adds no item, so a reader sees a count of 0 instead of one empty line. The
        // journal lock below is treated the same way, while created and journal_state always have
        // exactly one item.
        if (!c.header.empty()) r->header_list.Add(c.header);
        r->format_version = c.format_version;
        r->shard_size = c.shard_size;
        r->generation = c.generation;
        r->sequence = c.sequence;
        r->created_list.Add(c.created);
        // The reason is added even when it is empty, which keeps the three intact lists parallel.
        for (const CheckedRecord& one : c.intact) {
            r->intact_id_list.push_back(one.stored.id);
            r->intact_name_list.Add(one.stored.name);
            r->intact_malformed_list.Add(one.malformed);
        }
        for (const RecordProblem& p : c.damaged) r->damage.Add(p);
        for (const std::string& line : c.names) r->name_problems.Add(line);
        for (const std::string& line : c.journal) r->journal_problems.Add(line);
        r->journal_state_list.Add(c.journal_state);
        if (!c.journal_state_lock.empty()) r->journal_lock_list.Add(c.journal_state_lock);
        // The views come after the last Add to every list, as Byte_List needs.
        r->integrity = r->integrity_list.View();
        r->header = r->header_list.View();
        r->created = r->created_list.View();
        r->intact_count = int64_t(r->intact_id_list.size());
        r->intact_ids = r->intact_id_list.data();
        r->intact_names = r->intact_name_list.View();
        r->intact_malformed = r->intact_malformed_list.View();
        r->damaged_count = int64_t(r->damage.first.size());
        r->damaged_first_ids = r->damage.first.data();
        r->damaged_last_ids = r->damage.last.data();
        r->damaged_names = r->damage.names.View();
        r->damaged_what = r->damage.what.View();
        r->names = r->name_problems.View();
        r->journal = r->journal_problems.View();
        r->journal_state = r->journal_state_list.View();
        r->journal_lock = r->journal_lock_list.View();
        *out = r.release();
        return Ok();
    });
}

void Velquist_Store_Check_Free(VelquistStoreCheck* check) { delete static_cast<Check_Result*>(check); }

// Checks the source first and builds the new store from that check's result. Records that could
// not be taken over are listed in the result, and the call still returns OK.
int32_t Velquist_Store_Salvage(const char* from, const char* to, VelquistStoreSalvage** out) {
    return Guarded([&] {
        if (!from || !to || !out) return Fail(VELQUIST_STORE_BAD_ARGUMENT, "a null path or out");
        *out = nullptr;
        std::error_code ec;
        // exists follows links and says no for a link whose target is gone, so links are tested
        // separately.
        if (std::filesystem::exists(to, ec) || std::filesystem::is_symlink(to, ec))
            return Fail(VELQUIST_STORE_FAILED, std::string(to) + ": it exists: salvage writes a new store only");
        StoreCheck c;
        SalvageResult result;
        std::string error;
        if (!Check_Store(from, c, error) || !Salvage_Store(c, to, result, error)) return Store_Failed(error);
        std::unique_ptr<Salvage_Result> r(new Salvage_Result{});
        r->copied = result.copied;
        // A size of 0 from the check means that it could not be read. The default is then reported
        // in its place, with this flag to tell the two cases apart.
        r->shard_size_unknown = c.shard_size == 0;
        r->shard_size = c.shard_size ? c.shard_size : DEFAULT_SHARD_SIZE;
        for (const RecordProblem& p : result.left_out) r->left.Add(p);
        r->left_out_count = int64_t(r->left.first.size());
        r->left_out_first_ids = r->left.first.data();
        r->left_out_last_ids = r->left.last.data();
        r->left_out_names = r->left.names.View();
        r->left_out_what = r->left.what.View();
        *out = r.release();
        return Ok();
    });
}

void Velquist_Store_Salvage_Free(VelquistStoreSalvage* salvage) { delete static_cast<Salvage_Result*>(salvage); }

// Never null, and empty after a success. The pointer is good only until the next call on this
// thread that sets or clears the text, so a caller who wants to keep it must copy it.
const char* Velquist_Store_Error(void) { return last_error.c_str(); }

// Uses the same function as Insert_Record, so equal name and bytes give the checksum the store
// keeps. The length is passed separately, which lets a name hold zero bytes.
uint32_t Velquist_Store_Record_Checksum(const char* name, int64_t name_bytes, const void* record) {
    // A null name is accepted only with a length of 0. Bad arguments and exceptions both give 0,
    // and the thread's error text is left as it was.
    if ((!name && name_bytes) || name_bytes < 0 || !record) return 0;
    try {
        return Record_Checksum(std::string(name ? name : "", std::size_t(name_bytes)),
                               static_cast<const uint8_t*>(record));
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
