/*
 * Runs one dedupe of an open store, from taking the journal to filling the result. Searches work
 * on positions in the loaded, id-ordered records, while the journal stores ids, so a later process
 * can load the store again and turn them back into positions. Prepare_Run settles which positions
 * still need a search, and Run_Store_Dedupe searches them batch by batch, committing each batch.
 * The result is built only from what the journal returns at the finish, so a resumed run and an
 * uninterrupted one take the same path. The journal must be taken before the run is read or
 * started, and it is held until the function returns.
 */
#include "gallery/store_dedupe.h"

#include <algorithm>
#include <cstdio>

#include "gallery/journal_lock.h"
#include "gallery/public_calls.h"
#include "gallery/shard_search.h"
#include "gallery/store_format.h"
#include "gallery/store_records.h"

namespace velquist {
namespace gallery {

namespace {

// The records of the store as loaded for the run.
struct Loaded {
    // The three vectors are parallel: index k, called a position below, is the same record in
    // each.
    std::vector<VelquistRecord> records;
    std::vector<std::string> names;
    // Must be ascending: both lookups below are binary searches.
    std::vector<int64_t> ids;
};

// Returns -1 for an id that is not loaded. With ids {2, 5, 9}, id 5 gives 1, while id 6 lands on
// 9, which differs, and gives -1.
int64_t Position_Of(const Loaded& s, int64_t id) {
    const auto at = std::lower_bound(s.ids.begin(), s.ids.end(), id);
    return at != s.ids.end() && *at == id ? int64_t(at - s.ids.begin()) : -1;
}

// The id itself need not exist. With ids {2, 5, 9}, id 5 gives 2 and id 9 gives 3, the record
// count, which means that nothing is newer.
int64_t First_Above(const Loaded& s, int64_t id) {
    return int64_t(std::upper_bound(s.ids.begin(), s.ids.end(), id) - s.ids.begin());
}

// Probes per committed batch: enough to keep every thread busy for a while.
int64_t Batch_Size(int threads) { return std::max<int64_t>(64, int64_t(threads) * 16); }

// Which probes a run searches. The new records of a --new run lie at the
// end of the id order, from position first_new on: they are searched
// against every shard. With --both-ways each older record is searched
// against the shards from the one that holds the first new record on (its
// search of the others cannot report a new record), and keeps only the new
// records it found.
struct Plan {
    DedupeKind kind = DedupeKind::FULL;
    // An id, whereas first_new is the position that follows from it in the loaded records.
    int64_t new_after = 0;
    int64_t first_new = 0;
    // Positions in ascending order; a resumed run can leave gaps between them.
    std::vector<int64_t> todo;
    // total includes the probes an earlier process committed, so done starts above 0 when such a
    // run is resumed.
    int64_t total = 0, done = 0;
};

// With n = 10 and first_new = 7, NEW gives 7 to 9, and both FULL and NEW_BOTH_WAYS give 0 to 9.
// With first_new = 10 there is no new record for an older one to find, so NEW_BOTH_WAYS gives
// nothing instead of searching everything.
std::vector<int64_t> Probes_Of(const Plan& plan, int64_t n) {
    std::vector<int64_t> out;
    const int64_t from = plan.kind == DedupeKind::NEW ? plan.first_new
                         : plan.kind == DedupeKind::NEW_BOTH_WAYS && plan.first_new == n ? n
                                                                                          : 0;
    for (int64_t k = from; k < n; ++k) out.push_back(k);
    return out;
}

// The leading space lets callers append the text straight to a word; a full run adds nothing.
const char* Kind_Options(DedupeKind kind) {
    return kind == DedupeKind::NEW ? " --new" : kind == DedupeKind::NEW_BOTH_WAYS ? " --new --both-ways" : "";
}

// 1,234,567: counts in the notes as the program writes them.
std::string Thousands(int64_t n) {
    const std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A comma goes before a digit when the digits left, itself included, are a multiple of
        // three: 1234567 gets them at k = 1 (six left) and k = 4 (three left). Testing k first
        // keeps 123456 from starting with a comma.
        if (k && (digits.size() - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return n < 0 ? "-" + out : out;
}

std::string Count_Of(int64_t n, const char* one, const char* many) {
    return Thousands(n) + " " + (n == 1 ? one : many);
}

std::string Changed(const Store& store, int64_t now) {
    return store.path + " changed during the run: a record was added or removed (generation " +
           std::to_string(store.generation) + " when it began, " + std::to_string(now) +
           " now); no pairs are printed: run the dedupe again";
}

// The OS lock on the journal and the row that names its holder, given up
// when the run ends however it ends.
struct Holding {
    Store& store;
    JournalLock lock;
    // True only once this run has written its own row, so a run that finds the journal held does
    // not clear the other holder's row.
    bool row = false;
    ~Holding() {
        std::string ignored;
        // The row goes while the lock is still held. In the other order a new run could take the
        // lock and write its row, and this call would then clear it. A failure here goes to a
        // separate string so that the run's own error survives.
        if (row && store.db) Clear_Journal_Holder(store, ignored);
        Release_Journal_Lock(lock);
    }
};

DedupeEnd Take_Journal(Store& store, Holding& holding, bool resume, const StoreSay& say, std::string& error) {
    JournalHolder holder;
    switch (Take_Journal_Lock(store.path, holding.lock, error)) {
        case LockOutcome::TAKEN: break;
        case LockOutcome::HELD:
            // The outcome is HELD whether or not the row can be read, and error is overwritten
            // just below.
            Read_Journal_Holder(store, holder, error);
            error = Holder_Text(store.path, holder) + " is running; wait for it to end, or stop it and continue "
                    "its run with velquist dedupe --store " + store.path + " --resume";
            return DedupeEnd::HELD;
        case LockOutcome::FAILED: return DedupeEnd::FAILED;
    }
    // With the lock now ours, a row still present was left by a run that no longer holds it.
    if (!Read_Journal_Holder(store, holder, error)) return DedupeEnd::FAILED;
    if (holder.present && say)
        say("note: " + Holder_Text(store.path, holder) + " ended before it finished (its lock is free): its journal "
            "is stale" + (resume ? "; this run continues it" : "; --resume continues its run"));
    JournalHolder me;
    if (!Write_Journal_Holder(store, me, error)) return DedupeEnd::FAILED;
    holding.row = true;
    // Tested after the row is written, because a write to a version-1 store upgrades it in the
    // same transaction.
    if (store.upgraded && say)
        say("note: upgraded " + store.path + " to format version " + std::to_string(STORE_FORMAT_VERSION));
    return DedupeEnd::DONE;
}

DedupeEnd Prepare_Run(Store& store, const Loaded& s, const StoreDedupeAsk& ask, const StoreSay& say,
                      int32_t& level, Plan& plan, std::string& error) {
    const DedupeKind asked = !ask.new_only ? DedupeKind::FULL
                             : ask.both_ways ? DedupeKind::NEW_BOTH_WAYS
                                             : DedupeKind::NEW;
    const int64_t n = int64_t(s.records.size());
    DedupeRun run;
    int64_t mark = 0, changed_to = 0;
    if (!Read_Dedupe_Run(store, run, error) || !Read_Deduped_Through(store, mark, error)) return DedupeEnd::FAILED;
    if (ask.resume && run.present) {
        // A level of -1 accepts whatever the recorded run used; an explicit level must equal it,
        // since one run cannot mix matches of two levels.
        if (ask.level >= 0 && run.level != ask.level) {
            error = "--resume: the run recorded in " + store.path + " is at level " + std::to_string(run.level) +
                    ", not " + std::to_string(ask.level);
            return DedupeEnd::REFUSED;
        }
        // The kind is compared only when new_only was asked for: a plain resume also continues a
        // --new run, as the kind it was recorded with.
        if (ask.new_only && run.kind != asked) {
            error = "--resume: the run recorded in " + store.path + " is " +
                    (run.kind == DedupeKind::FULL ? std::string("a full dedupe")
                                                  : "a dedupe" + std::string(Kind_Options(run.kind))) +
                    ", not a dedupe" + Kind_Options(asked);
            return DedupeEnd::REFUSED;
        }
        // The committed probes were searched against the records of that generation, so they
        // cannot be joined with searches of a changed set.
        if (run.generation != store.generation) {
            error = "--resume: the records of " + store.path + " changed since its run began; run it again "
                    "without --resume";
            return DedupeEnd::REFUSED;
        }
        level = run.level;
        plan.kind = run.kind;
        plan.new_after = run.new_after;
        // Derived from the mark recorded with the run, so old and new records are divided as they
        // were when it began.
        plan.first_new = First_Above(s, run.new_after);
        std::vector<DedupeProbe> probes;
        std::vector<DedupeMatch> matches;
        if (!Read_Dedupe_Progress(store, probes, matches, error)) return DedupeEnd::FAILED;
        std::vector<bool> searched(s.records.size(), false);
        for (const DedupeProbe& p : probes) {
            const int64_t at = Position_Of(s, p.probe_id);
            if (at >= 0) searched[std::size_t(at)] = true;
        }
        const std::vector<int64_t> all = Probes_Of(plan, n);
        for (int64_t k : all)
            if (!searched[std::size_t(k)]) plan.todo.push_back(k);
        plan.total = int64_t(all.size());
        plan.done = plan.total - int64_t(plan.todo.size());
        if (say)
            say(std::string("resuming the") + (plan.kind == DedupeKind::FULL ? "" : Kind_Options(plan.kind)) +
                " run recorded in " + store.path + ": " + Thousands(plan.done) + " of " + Thousands(plan.total) +
                " probes were done");
        return DedupeEnd::DONE;
    }
    if (say) {
        if (ask.resume) say("note: " + store.path + " records no run to resume: a new run");
        else if (run.present && !run.finished)
            say("note: the unfinished run recorded in " + store.path + " (level " + std::to_string(run.level) + ", " +
                Thousands(run.probes_done) + " probes done) is replaced; --resume continues one");
    }
    level = ask.level >= 0 ? ask.level : 3;
    plan.kind = asked;
    // A full run uses 0 for both values, so the later test for a pair with a new record lets every
    // pair through.
    plan.new_after = asked == DedupeKind::FULL ? 0 : mark;
    plan.first_new = asked == DedupeKind::FULL ? 0 : First_Above(s, mark);
    const int64_t last_id = s.ids.empty() ? 0 : s.ids.back();
    switch (Start_Dedupe_Run(store, level, plan.kind, plan.new_after, last_id, changed_to, error)) {
        case JournalWrite::DONE: break;
        case JournalWrite::CHANGED: error = Changed(store, changed_to); return DedupeEnd::CHANGED;
        case JournalWrite::FAILED: return DedupeEnd::FAILED;
    }
    if (plan.kind != DedupeKind::FULL && say)
        say(Count_Of(n - plan.first_new, "record", "records") + " added since the last finished dedupe (ids above " +
            std::to_string(plan.new_after) + ")" +
            (plan.kind == DedupeKind::NEW_BOTH_WAYS && plan.first_new < n
                 ? ", and the " + Count_Of(plan.first_new, "older record", "older records") +
                       " searched again against the shards that hold new records"
                 : std::string()));
    plan.todo = Probes_Of(plan, n);
    plan.total = int64_t(plan.todo.size());
    plan.done = 0;
    return DedupeEnd::DONE;
}

}  // namespace

DedupeEnd Run_Store_Dedupe(Store& store, const StoreDedupeAsk& ask, const StoreSay& say,
                           const DedupeProgress& progress, StoreDedupe& out, std::string& error) {
    // The result counts only when DONE is returned; a failure while scoring leaves some fields
    // already filled.
    out = StoreDedupe{};
    if (ask.level < -1 || ask.level > 7 || ask.threads < 1 || (ask.both_ways && !ask.new_only)) {
        error = "a dedupe of level 0..7 (or the default), threads from 1, both ways with new only";
        return DedupeEnd::FAILED;
    }
    // Its destructor gives up the row and the lock on every return below.
    Holding holding{store, JournalLock{}, false};
    if (const DedupeEnd end = Take_Journal(store, holding, ask.resume, say, error); end != DedupeEnd::DONE) return end;
    Loaded s;
    {
        // Scoped so that this vector is gone before the search starts.
        std::vector<StoredRecord> stored;
        if (!Load_Store_Records(store, false, stored, error)) return DedupeEnd::FAILED;
        Split_Stored(stored, s.records, s.names, s.ids);
    }
    const int64_t n = int64_t(s.records.size());
    int32_t level = 3;
    Plan plan;
    if (const DedupeEnd end = Prepare_Run(store, s, ask, say, level, plan, error); end != DedupeEnd::DONE) return end;

    std::vector<Shard> shards;
    if (!plan.todo.empty()) shards = Prepare_Shards(s.records.data(), n, store.shard_size, ask.threads);
    const int64_t batch = Batch_Size(ask.threads);
    int64_t done = plan.done;
    std::vector<DedupeOutcome> outcomes;
    const std::vector<int64_t>& todo = plan.todo;
    // The probes still to search, as runs of consecutive positions, older
    // records apart from new ones.
    for (std::size_t i = 0; i < todo.size();) {
        const bool older = plan.kind == DedupeKind::NEW_BOTH_WAYS && todo[i] < plan.first_new;
        std::size_t j = i + 1;
        while (j < todo.size() && todo[j] == todo[j - 1] + 1 && (todo[j] < plan.first_new) == older) ++j;
        // With first_new = 2500 and shards of 1000, older probes start at shard 2. That shard also
        // holds the older positions 2000 to 2499, which is why keep_from is needed as well.
        const std::size_t first_shard = older ? std::size_t(plan.first_new / store.shard_size) : 0;
        const int64_t keep_from = older ? plan.first_new : 0;
        const int64_t end = todo[j - 1] + 1;
        for (int64_t from = todo[i]; from < end; from += batch) {
            const int64_t to = std::min(end, from + batch);
            Dedupe_Search(s.records.data(), shards, first_shard, uint32_t(level), ask.threads, from, to, outcomes);
            std::vector<DedupeProbe> probes;
            std::vector<DedupeMatch> matches;
            for (std::size_t k = 0; k < outcomes.size(); ++k) {
                const int64_t probe = from + int64_t(k);
                // Returns before the batch is committed, so none of its probes count as done;
                // earlier batches stay in the journal.
                if (outcomes[k].failed_status) {
                    error = "the search of " + Name_As_Line(s.names[std::size_t(probe)]) + " (" +
                            std::to_string(s.ids[std::size_t(probe)]) + ") returned " +
                            std::to_string(outcomes[k].failed_status);
                    return DedupeEnd::SEARCH;
                }
                std::vector<int64_t>& found = outcomes[k].found;
                found.erase(std::remove_if(found.begin(), found.end(), [&](int64_t f) { return f < keep_from; }),
                            found.end());
                // Recorded even when nothing was found: this row is what tells a resumed run that
                // the probe was searched.
                probes.push_back(DedupeProbe{s.ids[std::size_t(probe)], outcomes[k].limited});
                for (int64_t f : found) matches.push_back(DedupeMatch{s.ids[std::size_t(probe)], s.ids[std::size_t(f)]});
            }
            int64_t changed_to = 0;
            // Probes and their matches are handed over together, so a probe is not marked as
            // searched apart from what it found.
            switch (Commit_Dedupe_Batch(store, probes, matches, changed_to, error)) {
                case JournalWrite::DONE: break;
                case JournalWrite::CHANGED: error = Changed(store, changed_to); return DedupeEnd::CHANGED;
                case JournalWrite::FAILED: return DedupeEnd::FAILED;
            }
            done += to - from;
            // Called after the commit, so stopping loses no finished work. A stop after the last
            // batch still returns STOPPED, with the run left for a resume to finish.
            if (progress && !progress(done, plan.total)) {
                error = "the dedupe of " + store.path + " was stopped after " + Thousands(done) + " of " +
                        Thousands(plan.total) + " probes; --resume continues it";
                return DedupeEnd::STOPPED;
            }
        }
        i = j;
    }
    Release_Shards(shards);

    // What every batch committed, this run's and an earlier process's
    // alike, read with the check that the store is still as loaded.
    std::vector<DedupeProbe> probes;
    std::vector<DedupeMatch> matches;
    int64_t changed_to = 0;
    switch (Finish_Dedupe_Run(store, probes, matches, changed_to, error)) {
        case JournalWrite::DONE: break;
        case JournalWrite::CHANGED: error = Changed(store, changed_to); return DedupeEnd::CHANGED;
        case JournalWrite::FAILED: return DedupeEnd::FAILED;
    }
    std::vector<std::pair<int64_t, int64_t>> found;   // positions
    for (const DedupeMatch& m : matches) {
        const int64_t a = Position_Of(s, m.probe_id), b = Position_Of(s, m.found_id);
        // A --new run keeps the pairs with a new record.
        if (a >= 0 && b >= 0 && std::max(a, b) >= plan.first_new) found.emplace_back(a, b);
    }
    for (const DedupeProbe& p : probes)
        if (!p.limited.empty() && Position_Of(s, p.probe_id) >= 0) out.limited.emplace_back(p.probe_id, p.limited);
    std::sort(out.limited.begin(), out.limited.end());

    out.pairs = Pairs_From_Matches(found);
    // Scoring and grouping index the records by position, so both must come before the change to
    // ids below.
    if (!Score_Pairs(s.records.data(), out.pairs, ask.threads)) {
        error = "out of memory";
        return DedupeEnd::SEARCH;
    }
    out.groups = Duplicate_Groups(out.pairs);
    for (DuplicatePair& p : out.pairs) {
        // Ids ascend with positions, so replacing one by the other keeps a below b and the pairs
        // in their order.
        p.a = s.ids[std::size_t(p.a)];
        p.b = s.ids[std::size_t(p.b)];
    }
    for (std::vector<int64_t>& g : out.groups)
        for (int64_t& m : g) m = s.ids[std::size_t(m)];
    // Checks every loaded record, including those that a --new run did not search.
    for (std::size_t k = 0; k < s.records.size(); ++k) {
        std::string reason = Record_Fault(s.records[k]);
        if (!reason.empty()) out.malformed.emplace_back(s.ids[k], std::move(reason));
    }
    out.level = level;
    out.kind = plan.kind;
    out.new_after = plan.new_after;
    out.new_records = n - plan.first_new;
    out.shard_size = store.shard_size;
    // Moved out last, since the loops above still read s.ids.
    out.ids = std::move(s.ids);
    out.names = std::move(s.names);
    return DedupeEnd::DONE;
}

}  // namespace gallery
}  // namespace velquist
