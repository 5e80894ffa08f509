// velquist dedupe: every duplicate pair in a gallery or a store.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gallery/shard_search.h"
#include "cli/cli.h"
#include "cli/sources.h"
#include "gallery/dedupe.h"
#include "gallery/journal_lock.h"
#include "gallery/store.h"

namespace velquist {
namespace cli {
namespace {

const char HELP[] =
    "usage: velquist dedupe (--gallery G | --store S) [--level N] [--threads N]\n"
    "                       [--json | --csv] [--groups [ids|names]] [--resume]\n"
    "                       [--new [--both-ways]] [--progress auto|always|never]\n"
    "                       [--busy-timeout SECONDS] [--format F]\n"
    "\n"
    "Finds every duplicate pair: each record is searched as the probe against\n"
    "the whole gallery or store (every shard; a gallery is cut into shards of\n"
    "100,000), itself left out of its own result. Prints one line per pair,\n"
    "sorted by a then b:\n"
    "\n"
    "  a<TAB>b<TAB>score_ab<TAB>score_ba<TAB>name_a<TAB>name_b\n"
    "\n"
    "where a < b are positions in the gallery file (ids in a store), the pair is\n"
    "listed when a's search reports b or b's search reports a, and score_ab is\n"
    "the score of b with a as the probe, capped at 2047 (score_ba the other way\n"
    "round; one of them may be at or below the level's threshold).\n"
    "\n"
    "  --level N    security level 0..7 (default 3; with --resume, the run's)\n"
    "  --threads N  searches run at once: 0 every core (default; more than the\n"
    "               cores is capped at them); every N gives the same results\n"
    "  --json       one JSON object: the pairs, the probes whose search stopped\n"
    "               at the 200th match, the malformed records (\"malformed\": a\n"
    "               list of {name, id (position for a gallery), reason}) and\n"
    "               the groups\n"
    "  --csv        a,b,score_ab,score_ba,name_a,name_b rows under that header\n"
    "  --groups     also the groups the pairs connect: after the pairs, one line\n"
    "               'group<TAB>K<TAB>N<TAB>MEMBERS' per group (K from 0, N members,\n"
    "               MEMBERS space-separated, ascending); --groups names gives the\n"
    "               members' names there in place of their ids, tab-separated;\n"
    "               in CSV a group column, in JSON \"groups\" (ids) and\n"
    "               \"group_names\"\n"
    "  --resume     a store only: continue the interrupted run recorded in it,\n"
    "               at its level and of its kind (full or --new)\n"
    "  --new        a store only: search each record added since the last\n"
    "               finished dedupe of the store (full or --new, any level)\n"
    "               against the whole store, and print the pairs those searches\n"
    "               report. It may miss a pair that a full dedupe lists because\n"
    "               only the older record's search reports the newer one (the\n"
    "               newer record's own search does not report the older): an\n"
    "               older record's search is not run again\n"
    "  --both-ways  with --new: also search every older record again against\n"
    "               the shards that hold new records, and keep the pairs with a\n"
    "               new record: exactly the pairs with a new record that a full\n"
    "               dedupe lists, at nearly a full dedupe's cost\n"
    "  --progress W auto (default): a bar with the time left on a terminal, a\n"
    "               line every 10 s otherwise; always: the lines, on a terminal\n"
    "               too; never: nothing\n"
    "  --busy-timeout SECONDS  how long to wait for another writer of the store\n"
    "               (default 60); after a second the wait is said on stderr\n"
    "  --format F   the format of G (default: found from the file)\n"
    "\n"
    "A search that stopped at its 200th match is listed on stderr (and in JSON\n"
    "under \"result_limit\"): that probe's pairs are those its search reported.\n"
    "A malformed record finds nothing and is found by nothing (it scores 0).\n"
    "A dedupe of a store records its progress in the store, committed in\n"
    "batches of probes: an interrupted run continues with --resume and prints\n"
    "exactly what an uninterrupted run prints, as long as the store's records\n"
    "have not changed. One dedupe of a store runs at a time: it holds the lock\n"
    "file S.lock beside the store (the system drops the lock when the process\n"
    "ends, however it ends), and a second one is refused. Searches, adds and\n"
    "removes may run beside it; when an add or remove is committed during the\n"
    "run, the dedupe stops with an error and prints no pairs (exit 1): run it\n"
    "again. A finished run (full or --new) marks the store deduped through its\n"
    "highest id, where the next --new begins.\n"
    "exit: 0 done; 1 a bad input, not a store, or the store changed during the\n"
    "      run; 2 usage, nothing that --resume can continue, or another dedupe\n"
    "      of the store is running; 3 a search returned -1 or -2; 4 the output\n"
    "      could not be written\n";

// TEXT is what Run_Dedupe picks when neither --json nor --csv is given; giving both is refused
// before a form is chosen.
enum class Form { TEXT, JSON, CSV };

// The options of dedupe.
struct DedupeLine {
    CommandLine line{"dedupe"};
    const Option& gallery = line.Value("--gallery");
    const Option& store = line.Value("--store");
    const LevelOption level{line};
    const ThreadsOption threads{line};
    const FormatOption format{line};
    const ProgressOption progress{line};
    const BusyTimeoutOption busy_timeout{line};
    const Option& json = line.Flag("--json");
    const Option& csv = line.Flag("--csv");
    const Option& resume = line.Flag("--resume");
    const Option& new_only = line.Flag("--new");
    const Option& both_ways = line.Flag("--both-ways");
    const Option& groups = line.Optional_Value("--groups", {"ids", "names"});
};

// What a dedupe was asked.
struct Request {
    std::string gallery, store;   // the one given
    InputFormat format;           // of the gallery
    long long level, threads;
    bool level_given, resume, new_only, both_ways;
    ProgressMode progress;
    StoreMessages messages;
    Form form;
    bool groups, group_names;     // --groups, --groups names
};

// What is de-duplicated: the records, their names and their keys (positions
// of a gallery, ids of a store); a gallery is cut into shards of the
// default size.
using Subject = Source;

// The position of a store id; -1 when no record has it.
int64_t Position_Of(const Subject& s, int64_t id) {
    // lower_bound gives the first id not below the one sought, which may be a larger one, so
    // equality is checked as well. With ids 3, 8, 9, looking for 8 gives 1, while looking for 5
    // also lands on 8 and gives -1.
    const auto at = std::lower_bound(s.ids.begin(), s.ids.end(), id);
    return at != s.ids.end() && *at == id ? int64_t(at - s.ids.begin()) : -1;
}

// Probes per committed batch: enough to keep every thread busy for a while.
std::size_t Batch_Size(int threads) { return std::max<std::size_t>(64, std::size_t(threads) * 16); }

// One probe's searches: the matches as (probe, found) positions.
struct Progressed {
    // Directed: the first position is the probe and the second the record its search reported. The
    // same two records can therefore appear twice, once each way round.
    std::vector<std::pair<int64_t, int64_t>> matches;
    // Holds an entry just for probes with at least one shard whose search stopped at the match
    // limit.
    std::vector<std::pair<int64_t, std::vector<int32_t>>> limited;   // probe position, shards
};

// Which probes a run searches, and against what. The new records of a
// --new run lie at the end of the id order, from position first_new on:
// they are searched against every shard. With --both-ways each older record
// is searched against the shards from the one that holds the first new
// record on (its search of the others cannot report a new record), and keeps
// only the new records it found.
struct Plan {
    DedupeKind kind;
    int64_t new_after;                // ids above it are new; 0 for a full run
    // For a full run this is 0, so the tests against it let every record through and no special
    // case for full runs is needed where matches are filtered.
    int64_t first_new;                // position of the first new record (the count when none)
    // May have gaps after a resume, where probes that were already committed are left out.
    // Run_Dedupe cuts it into runs of consecutive positions before searching.
    std::vector<int64_t> todo;        // positions still to search, ascending
    // Total counts the probes of earlier processes too, so that a resumed run's progress starts at
    // done out of total and not at zero.
    long long total, done;            // probes of the whole run, and those done before this process
};

// The probes a run of the kind searches.
std::vector<int64_t> Probes_Of(const Plan& plan, int64_t n) {
    std::vector<int64_t> out;
    // A full run starts at 0 and a --new run at the first new record. With --both-ways the older
    // records are probes too, so it starts at 0, unless nothing is new: then it starts at n and
    // the list is empty, as no pair with a new record can exist. With 10 records and first_new 7,
    // --new gives 7, 8, 9 and --both-ways gives 0 to 9.
    const int64_t from = plan.kind == DedupeKind::NEW ? plan.first_new
                         : plan.kind == DedupeKind::NEW_BOTH_WAYS && plan.first_new == n ? n
                                                                                          : 0;
    for (int64_t k = from; k < n; ++k) out.push_back(k);
    return out;
}

// Searches the probes in [begin, end) in batches against the shards from
// first_shard on, keeping the found records from position keep_from on;
// each batch goes to commit (for a store) before the next begins. An exit
// code.
template <typename Commit>
int Search_Range(const Subject& s, const std::vector<Shard>& shards, std::size_t first_shard, int64_t keep_from,
                 uint32_t level, int threads, int64_t begin, int64_t end, Progress& bar, long long& done,
                 Progressed& out, Commit commit) {
    const int64_t batch = int64_t(Batch_Size(threads));
    std::vector<DedupeOutcome> outcomes;
    for (int64_t from = begin; from < end; from += batch) {
        const int64_t to = std::min(end, from + batch);
        Dedupe_Search(s.records.data(), shards, first_shard, level, threads, from, to, outcomes);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (outcomes[i].failed_status) {
                Interrupt_Progress(bar);
                Report_Error("dedupe", "the search of %s (%lld) returned %d (%s)",
                             Name_Line(s.names[std::size_t(from) + i]).c_str(), (long long)s.Key(from + int64_t(i)),
                             outcomes[i].failed_status, Status_Name(outcomes[i].failed_status));
                return EXIT_SEARCH_STATUS;
            }
            std::vector<int64_t>& found = outcomes[i].found;
            found.erase(std::remove_if(found.begin(), found.end(), [&](int64_t f) { return f < keep_from; }),
                        found.end());
        }
        if (const int code = commit(from, outcomes)) return code;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const int64_t probe = from + int64_t(i);
            for (int64_t f : outcomes[i].found) out.matches.emplace_back(probe, f);
            if (!outcomes[i].limited.empty()) out.limited.emplace_back(probe, outcomes[i].limited);
        }
        done += to - from;
        Advance_Progress(bar, done);
    }
    return EXIT_DONE;
}

// A test hook, so that tests act at a known moment of a run without sleeping:
// with VELQUIST_TEST_DEDUPE_PAUSE naming a FIFO, a dedupe of a store writes
// "paused PID" to it once its first batch is committed, then waits until a
// line (or the end) comes back through it.
void Test_Pause() {
    const char* fifo = std::getenv("VELQUIST_TEST_DEDUPE_PAUSE");
    // Unset or empty, the variable leaves a run unaffected.
    if (!fifo || !*fifo) return;
    // Opening a FIFO for writing blocks until another process opens it for reading, so this line
    // is itself a meeting point with the test. The file is closed before the FIFO is opened again
    // to read, which ends the message for the reader.
    if (std::FILE* f = std::fopen(fifo, "w")) {
        std::fprintf(f, "paused %ld\n", (long)getpid());
        std::fclose(f);
    }
    if (std::FILE* f = std::fopen(fifo, "r")) {
        int c;
        // Reads up to the first newline or the end of the input; what the line says does not
        // matter.
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
        }
        std::fclose(f);
    }
}

// The error of a run whose store changed under it: no pairs are printed.
int Store_Changed(const Subject& s, const Store& store, int64_t now, Progress* bar) {
    // The bar is null when no progress is being shown, that is before the first search and after
    // the last. During the searches it is interrupted first, so that the error does not land in
    // the middle of the progress display.
    if (bar) Interrupt_Progress(*bar);
    Report_Error("dedupe", "%s changed during the run: a record was added or removed (generation %lld when it "
                 "began, %lld now); no pairs are printed: run the dedupe again", s.path.c_str(),
                 (long long)store.generation, (long long)now);
    return EXIT_BAD_INPUT;
}

// "" for a full run; " --new", " --new --both-ways".
const char* Kind_Options(DedupeKind kind) {
    // The leading space lets the result be put straight after a word such as "a dedupe", and makes
    // a full run add nothing.
    return kind == DedupeKind::NEW ? " --new" : kind == DedupeKind::NEW_BOTH_WAYS ? " --new --both-ways" : "";
}

int64_t First_Above(const Subject& s, int64_t id) {
    // The position of the first id strictly above the given one, or the count when there is none.
    // The id itself need not exist any more: with ids 1, 2, 5, 9, both 5 and 7 give 3, 9 gives 4,
    // and 0 gives 0.
    return int64_t(std::upper_bound(s.ids.begin(), s.ids.end(), id) - s.ids.begin());
}

// "the run recorded in S is at level L", "a full dedupe", "a dedupe --new".
std::string Kind_Text(DedupeKind kind) {
    return kind == DedupeKind::FULL ? "a full dedupe" : "a dedupe" + std::string(Kind_Options(kind));
}

// The run recorded in the store, continued where it stopped (at its own
// level and of its kind). An exit code.
int Resume_Run(Store& store, const Subject& s, const DedupeRun& run, DedupeKind asked, Request& r, Plan& plan) {
    std::string error;
    if (r.level_given && run.level != r.level) {
        Report_Error("dedupe", "--resume: the run recorded in %s is at level %d, not %lld", s.path.c_str(),
                     run.level, r.level);
        return EXIT_USAGE;
    }
    if (r.new_only && run.kind != asked) {
        Report_Error("dedupe", "--resume: the run recorded in %s is %s, not a dedupe%s", s.path.c_str(),
                     Kind_Text(run.kind).c_str(), Kind_Options(asked));
        return EXIT_USAGE;
    }
    if (run.generation != store.generation) {
        Report_Error("dedupe", "--resume: the records of %s changed since its run began; run it again "
                     "without --resume", s.path.c_str());
        return EXIT_USAGE;
    }
    r.level = run.level;
    plan.kind = run.kind;
    plan.new_after = run.new_after;
    plan.first_new = First_Above(s, run.new_after);
    std::vector<DedupeProbe> probes;
    std::vector<DedupeMatch> matches;
    if (!Read_Dedupe_Progress(store, probes, matches, error)) {
        Report_Error("dedupe", "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    std::vector<bool> searched(s.records.size(), false);
    for (const DedupeProbe& p : probes) {
        const int64_t at = Position_Of(s, p.probe_id);
        if (at >= 0) searched[std::size_t(at)] = true;
    }
    const std::vector<int64_t> all = Probes_Of(plan, int64_t(s.records.size()));
    for (int64_t k : all)
        if (!searched[std::size_t(k)]) plan.todo.push_back(k);
    plan.total = (long long)all.size();
    plan.done = plan.total - (long long)plan.todo.size();
    std::fprintf(stderr, "velquist dedupe: resuming the%s run recorded in %s: %s of %s probes were done\n",
                 plan.kind == DedupeKind::FULL ? "" : Kind_Options(plan.kind), s.path.c_str(),
                 Thousands(plan.done).c_str(), Thousands(plan.total).c_str());
    return EXIT_DONE;
}

// A store's run: new, resumed or finished, of the kind asked (a resumed run
// keeps its own level and kind). An exit code.
int Prepare_Run(Store& store, const Subject& s, Request& r, Plan& plan) {
    const DedupeKind asked = !r.new_only ? DedupeKind::FULL
                             : r.both_ways ? DedupeKind::NEW_BOTH_WAYS
                                           : DedupeKind::NEW;
    const int64_t n = int64_t(s.records.size());
    DedupeRun run;
    int64_t mark = 0, changed_to = 0;
    std::string error;
    if (!Read_Dedupe_Run(store, run, error) || !Read_Deduped_Through(store, mark, error)) {
        Report_Error("dedupe", "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    if (r.resume && run.present) return Resume_Run(store, s, run, asked, r, plan);
    if (r.resume) Report_Note("dedupe", "%s records no run to resume: a new run", s.path.c_str());
    else if (run.present && !run.finished)
        Report_Note("dedupe", "the unfinished run recorded in %s (level %d, %s probes done) is replaced; --resume "
                    "continues one", s.path.c_str(), run.level, Thousands(run.probes_done).c_str());
    plan.kind = asked;
    plan.new_after = asked == DedupeKind::FULL ? 0 : mark;
    plan.first_new = asked == DedupeKind::FULL ? 0 : First_Above(s, mark);
    const int64_t last_id = s.ids.empty() ? 0 : s.ids.back();
    switch (Start_Dedupe_Run(store, int32_t(r.level), plan.kind, plan.new_after, last_id, changed_to, error)) {
        case JournalWrite::DONE: break;
        case JournalWrite::CHANGED: return Store_Changed(s, store, changed_to, nullptr);
        case JournalWrite::FAILED: Report_Error("dedupe", "%s", error.c_str()); return EXIT_BAD_INPUT;
    }
    if (plan.kind != DedupeKind::FULL)
        std::fprintf(stderr, "velquist dedupe: %s added since the last finished dedupe (ids above %lld)%s\n",
                     Plural(n - plan.first_new, "record", "records").c_str(), (long long)plan.new_after,
                     plan.kind == DedupeKind::NEW_BOTH_WAYS && plan.first_new < n
                         ? (", and the " + Plural(plan.first_new, "older record", "older records") +
                            " searched again against the shards that hold new records")
                               .c_str()
                         : "");
    plan.todo = Probes_Of(plan, n);
    plan.total = (long long)plan.todo.size();
    plan.done = 0;
    return EXIT_DONE;
}

// The OS lock on the store's journal and the row that says who holds it,
// given up when the run ends however it ends.
struct Holding {
    Store& store;
    JournalLock lock;
    // True once this process has written its own holder row. A process that was refused the lock
    // leaves it false, and so does not erase the row of the one that is running.
    bool row;
    ~Holding() {
        std::string ignored;
        // The row is cleared while the lock is still held. The other way round, a second dedupe
        // could take the lock and write its row in between, and this line would then erase it. An
        // error is ignored, since a destructor has nobody to report it to.
        if (row && store.db) Clear_Journal_Holder(store, ignored);
        Release_Journal_Lock(lock);
    }
};

// Takes the journal of the store, or says who holds it. An exit code.
int Take_Journal(Store& store, Holding& holding, bool resume) {
    std::string error;
    JournalHolder holder;
    switch (Take_Journal_Lock(store.path, holding.lock, error)) {
        case LockOutcome::TAKEN: break;
        case LockOutcome::HELD:
            Read_Journal_Holder(store, holder, error);
            Report_Error("dedupe", "%s is running; wait for it to end, or stop it and continue its run with "
                         "velquist dedupe --store %s --resume", Holder_Text(store.path, holder).c_str(),
                         store.path.c_str());
            return EXIT_USAGE;
        case LockOutcome::FAILED: Report_Error("dedupe", "%s", error.c_str()); return EXIT_BAD_INPUT;
    }
    if (!Read_Journal_Holder(store, holder, error)) {
        Report_Error("dedupe", "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    if (holder.present)
        Report_Note("dedupe", "%s ended before it finished (its lock is free): its journal is stale%s",
                    Holder_Text(store.path, holder).c_str(),
                    resume ? "; this run continues it" : "; --resume continues its run");
    JournalHolder me;
    if (!Write_Journal_Holder(store, me, error)) {
        Report_Error("dedupe", "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    holding.row = true;
    if (store.upgraded)
        Report_Note("dedupe", "upgraded %s to format version %d", store.path.c_str(), STORE_FORMAT_VERSION);
    return EXIT_DONE;
}

// What a run found: the pairs, scored, the groups they connect, the
// probes whose search stopped at the 200th match and the malformed records.
struct Found {
    std::vector<DuplicatePair> pairs;
    std::vector<std::vector<int64_t>> groups;
    std::vector<std::pair<int64_t, std::vector<int32_t>>> limited;   // probe position, shards
    std::vector<std::pair<int64_t, std::string>> malformed;          // position, reason
};

void Print_Text(const Subject& s, const Request& r, const Found& f) {
    const auto name = [&](int64_t position) { return s.names[std::size_t(position)]; };
    for (const DuplicatePair& p : f.pairs)
        std::printf("%lld\t%lld\t%d\t%d\t%s\t%s\n", (long long)s.Key(p.a), (long long)s.Key(p.b), p.score_ab,
                    p.score_ba, Name_Line(name(p.a)).c_str(), Name_Line(name(p.b)).c_str());
    if (!r.groups) return;
    for (std::size_t g = 0; g < f.groups.size(); ++g) {
        std::printf("group\t%zu\t%zu\t", g, f.groups[g].size());
        for (std::size_t m = 0; m < f.groups[g].size(); ++m) {
            // Names apart by tabs, which their line form escapes; ids by blanks.
            if (m) std::fputc(r.group_names ? '\t' : ' ', stdout);
            if (r.group_names) std::fputs(Name_Line(name(f.groups[g][m])).c_str(), stdout);
            else std::printf("%lld", (long long)s.Key(f.groups[g][m]));
        }
        std::printf("\n");
    }
}

void Print_Csv(const Subject& s, const Request& r, const Found& f) {
    // The group of each pair: the group of its first member.
    std::vector<std::size_t> group_of(f.pairs.size(), 0);
    if (r.groups) {
        std::vector<std::pair<int64_t, std::size_t>> first;   // member, group
        for (std::size_t g = 0; g < f.groups.size(); ++g)
            for (int64_t m : f.groups[g]) first.emplace_back(m, g);
        std::sort(first.begin(), first.end());
        for (std::size_t i = 0; i < f.pairs.size(); ++i)
            group_of[i] =
                std::lower_bound(first.begin(), first.end(), std::make_pair(f.pairs[i].a, std::size_t(0)))->second;
    }
    std::printf("a,b,score_ab,score_ba,name_a,name_b%s\n", r.groups ? ",group" : "");
    for (std::size_t i = 0; i < f.pairs.size(); ++i) {
        const DuplicatePair& p = f.pairs[i];
        std::printf("%lld,%lld,%d,%d,", (long long)s.Key(p.a), (long long)s.Key(p.b), p.score_ab, p.score_ba);
        Print_Csv_Field(s.names[std::size_t(p.a)]);
        std::fputc(',', stdout);
        Print_Csv_Field(s.names[std::size_t(p.b)]);
        if (r.groups) std::printf(",%zu", group_of[i]);
        std::printf("\n");
    }
}

// The groups of the JSON object: "groups" (keys) and "group_names".
void Put_Groups(const Subject& s, const Found& f, Json& doc) {
    Json& members = doc["groups"] = Json::array();
    std::vector<std::vector<std::string>> member_names;
    for (const std::vector<int64_t>& g : f.groups) {
        Json ids = Json::array();
        member_names.emplace_back();
        for (int64_t m : g) {
            ids.push_back(s.Key(m));
            member_names.back().push_back(s.names[std::size_t(m)]);
        }
        members.push_back(std::move(ids));
    }
    Put_Name_Lists(doc, "group_names", member_names);
}

// plan: null for a full run.
void Print_Json_Pairs(const Subject& s, const Request& r, const Plan* plan, const Found& f) {
    const auto name = [&](int64_t position) { return s.names[std::size_t(position)]; };
    const char* key = s.store ? "id" : "position";
    Json doc;
    Put_Name(doc, s.store ? "store" : "gallery", s.path);
    doc["level"] = r.level;
    doc["threshold"] = LEVEL_THRESHOLDS[r.level];
    doc["records"] = s.records.size();
    doc["shard_size"] = s.shard_size;
    doc["shards"] = Shard_Count(int64_t(s.records.size()), s.shard_size);
    if (plan) {
        doc["kind"] = Dedupe_Kind_Name(plan->kind);
        doc["new_after"] = plan->new_after;
        doc["new_records"] = int64_t(s.records.size()) - plan->first_new;
    }
    Json& listed = doc["pairs"] = Json::array();
    for (const DuplicatePair& p : f.pairs) {
        Json one{{"a", s.Key(p.a)}, {"b", s.Key(p.b)}, {"score_ab", p.score_ab}, {"score_ba", p.score_ba}};
        Put_Name(one, "name_a", name(p.a));
        Put_Name(one, "name_b", name(p.b));
        listed.push_back(std::move(one));
    }
    Json& stopped = doc["result_limit"] = Json::array();
    for (const auto& l : f.limited) {
        Json one{{key, s.Key(l.first)}};
        Put_Name(one, "name", name(l.first));
        one["shards"] = l.second;
        stopped.push_back(std::move(one));
    }
    Json& bad = doc["malformed"] = Json::array();
    for (const auto& m : f.malformed) {
        Json one;
        Put_Name(one, "name", name(m.first));
        one[key] = s.Key(m.first);
        one["reason"] = m.second;
        bad.push_back(std::move(one));
    }
    if (r.groups) Put_Groups(s, f, doc);
    Print_Json(doc);
}

// The notes and the summary line on stderr.
void Print_Summary(const Subject& s, const Request& r, const Plan& plan, const Found& f) {
    const int64_t n = int64_t(s.records.size());
    for (const auto& l : f.limited) {
        std::string which;
        for (std::size_t k = 0; k < l.second.size(); ++k) which += (k ? ", " : "") + std::to_string(l.second[k]);
        Report_Note("dedupe", "%lld (%s): the search of shard%s %s stopped at the 200th match; its pairs are those "
                    "it reported", (long long)s.Key(l.first), Name_Line(s.names[std::size_t(l.first)]).c_str(),
                    l.second.size() == 1 ? "" : "s", which.c_str());
    }
    std::fprintf(stderr, "velquist dedupe: %s%s among %s (level %lld, %s)",
                 Plural((long long)f.pairs.size(), "pair", "pairs").c_str(),
                 plan.kind == DedupeKind::FULL ? "" : " with a new record", Plural(n, "record", "records").c_str(),
                 r.level, Plural(Shard_Count(n, s.shard_size), "shard", "shards").c_str());
    if (r.groups) std::fprintf(stderr, ", %s", Plural((long long)f.groups.size(), "group", "groups").c_str());
    if (!f.limited.empty())
        std::fprintf(stderr, "; %s stopped at the 200th match",
                     Plural((long long)f.limited.size(), "probe's search", "probes' searches").c_str());
    std::fputc('\n', stderr);
    if (!f.malformed.empty())
        Report_Note("dedupe", "%s, which score 0 and find nothing",
                    Plural((long long)f.malformed.size(), "malformed record", "malformed records").c_str());
}

// The options; an exit code, EXIT_DONE when they hold.
int Read_Request(int argc, char** argv, Request& r) {
    DedupeLine o;
    if (!o.line.Parse(argc, argv)) return EXIT_USAGE;
    if (!o.level.Read(&r.level) || !o.threads.Read(&r.threads) || !o.progress.Read(&r.progress) ||
        !Writer_Messages(o.busy_timeout, r.messages))
        return EXIT_USAGE;
    if (o.json.Given() && o.csv.Given()) {
        Report_Error("dedupe", "give --json or --csv, not both");
        return EXIT_USAGE;
    }
    const std::string& groups_by = o.groups.value;
    if (o.groups.Given() && groups_by != "" && groups_by != "ids" && groups_by != "names") {
        Report_Error("dedupe", "--groups takes ids or names, not \"%s\"", groups_by.c_str());
        return EXIT_USAGE;
    }
    if (o.gallery.Given() == o.store.Given()) {
        Report_Error("dedupe", "give --gallery G or --store S (see velquist dedupe --help)");
        return EXIT_USAGE;
    }
    for (const Option* option : {&o.resume, &o.new_only, &o.busy_timeout.option})
        if (option->Given() && !o.store.Given()) {
            Report_Error("dedupe", "%s is for a store: give --store S", option->name.c_str());
            return EXIT_USAGE;
        }
    if (o.both_ways.Given() && !o.new_only.Given()) {
        Report_Error("dedupe", "--both-ways goes with --new");
        return EXIT_USAGE;
    }
    if (o.store.Given() && o.format.Given()) {
        Report_Error("dedupe", "--format is for --gallery; a store holds records");
        return EXIT_USAGE;
    }
    if (Unexpected_Argument(o.line) || !o.format.Read(&r.format)) return EXIT_USAGE;
    r.gallery = o.gallery.value;
    r.store = o.store.Given() ? o.store.value : "";
    r.level_given = o.level.Given();
    r.resume = o.resume.Given();
    r.new_only = o.new_only.Given();
    r.both_ways = o.both_ways.Given();
    r.form = o.json.Given() ? Form::JSON : o.csv.Given() ? Form::CSV : Form::TEXT;
    r.groups = o.groups.Given();
    r.group_names = groups_by == "names";
    return EXIT_DONE;
}

// The gallery, or the store with its journal taken. An exit code.
int Load_Subject(const Request& r, Store& store, Holding& holding, Subject& out) {
    if (r.store.empty()) {
        if (const int code = Load_Gallery(r.gallery, r.format, out)) return code;
        out.shard_size = DEFAULT_SHARD_SIZE;
        return EXIT_DONE;
    }
    std::string error;
    if (!Open_Store(r.store, store, error, r.messages)) {
        Report_Error("dedupe", "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    if (const int code = Take_Journal(store, holding, r.resume)) return code;
    return Load_Store(store, "dedupe", out);
}

// The probes still to search, as runs of consecutive positions (older
// records apart from new ones), each batch committed to a store as it is
// done. An exit code.
int Run_Searches(Store& store, const Subject& s, const Request& r, const Plan& plan, Progressed& found) {
    long long done = plan.done;
    Progress bar = Start_Timed_Progress("dedupe", plan.total, done, r.progress, "probes");
    if (const char* every = std::getenv("VELQUIST_TEST_PROGRESS_MS")) bar.line_every_ms = std::atoll(every);
    bool paused = false;
    const auto commit = [&](int64_t from, const std::vector<DedupeOutcome>& outcomes) {
        if (!s.store) return int(EXIT_DONE);
        std::vector<DedupeProbe> probes;
        std::vector<DedupeMatch> matches;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const int64_t id = s.Key(from + int64_t(i));
            probes.push_back(DedupeProbe{id, outcomes[i].limited});
            for (int64_t f : outcomes[i].found) matches.push_back(DedupeMatch{id, s.Key(f)});
        }
        std::string error;
        int64_t changed_to = 0;
        switch (Commit_Dedupe_Batch(store, probes, matches, changed_to, error)) {
            case JournalWrite::DONE: break;
            case JournalWrite::CHANGED: return Store_Changed(s, store, changed_to, &bar);
            case JournalWrite::FAILED:
                Interrupt_Progress(bar);
                Report_Error("dedupe", "%s", error.c_str());
                return int(EXIT_BAD_INPUT);
        }
        if (!paused) {
            paused = true;
            Test_Pause();
        }
        return int(EXIT_DONE);
    };
    const int64_t n = int64_t(s.records.size());
    std::vector<Shard> shards;
    if (!plan.todo.empty()) shards = Prepare_Shards(s.records.data(), n, s.shard_size, int(r.threads));
    const std::vector<int64_t>& todo = plan.todo;
    for (std::size_t i = 0; i < todo.size();) {
        const bool older = plan.kind == DedupeKind::NEW_BOTH_WAYS && todo[i] < plan.first_new;
        std::size_t j = i + 1;
        while (j < todo.size() && todo[j] == todo[j - 1] + 1 && (todo[j] < plan.first_new) == older) ++j;
        const std::size_t first_shard = older ? std::size_t(plan.first_new / s.shard_size) : 0;
        if (const int code = Search_Range(s, shards, first_shard, older ? plan.first_new : 0, uint32_t(r.level),
                                          int(r.threads), todo[i], todo[j - 1] + 1, bar, done, found, commit))
            return code;
        i = j;
    }
    Release_Shards(shards);
    Finish_Progress(bar);
    return EXIT_DONE;
}

// What every batch of a store's run committed, this run's and an earlier
// process's alike, read with the check that the store is still as loaded.
// An exit code.
int Read_Committed(Store& store, const Subject& s, const Plan& plan, Progressed& found) {
    std::vector<DedupeProbe> probes;
    std::vector<DedupeMatch> matches;
    std::string error;
    int64_t changed_to = 0;
    switch (Finish_Dedupe_Run(store, probes, matches, changed_to, error)) {
        case JournalWrite::DONE: break;
        case JournalWrite::CHANGED: return Store_Changed(s, store, changed_to, nullptr);
        case JournalWrite::FAILED: Report_Error("dedupe", "%s", error.c_str()); return EXIT_BAD_INPUT;
    }
    found = Progressed{};
    for (const DedupeMatch& m : matches) {
        const int64_t a = Position_Of(s, m.probe_id), b = Position_Of(s, m.found_id);
        // A --new run keeps the pairs with a new record.
        if (a >= 0 && b >= 0 && std::max(a, b) >= plan.first_new) found.matches.emplace_back(a, b);
    }
    for (const DedupeProbe& p : probes)
        if (!p.limited.empty()) found.limited.emplace_back(Position_Of(s, p.probe_id), p.limited);
    return EXIT_DONE;
}

// The pairs of the matches, scored, their groups and the malformed records.
// An exit code.
int Score_Found(const Subject& s, const Request& r, Progressed& progressed, Found& out) {
    out.limited = std::move(progressed.limited);
    std::sort(out.limited.begin(), out.limited.end());
    out.pairs = Pairs_From_Matches(progressed.matches);
    if (!Score_Pairs(s.records.data(), out.pairs, int(r.threads))) {
        Report_Error("dedupe", "out of memory");
        return EXIT_SEARCH_STATUS;
    }
    out.groups = Duplicate_Groups(out.pairs);
    for (std::size_t k = 0; k < s.records.size(); ++k) {
        std::string reason = Malformed_Reason(s.records[k]);
        if (!reason.empty()) out.malformed.emplace_back(int64_t(k), std::move(reason));
    }
    return EXIT_DONE;
}

}  // namespace

int Run_Dedupe(int argc, char** argv) {
    if (Wants_Help(argc, argv, HELP)) return EXIT_DONE;
    Request r;
    if (const int code = Read_Request(argc, argv, r)) return code;
    Subject s;
    Store store;
    Holding holding{store, JournalLock{}, false};
    if (const int code = Load_Subject(r, store, holding, s)) return code;
    Plan plan{DedupeKind::FULL, 0, 0, {}, 0, 0};
    if (s.store) {
        if (const int code = Prepare_Run(store, s, r, plan)) return code;
    } else {
        for (int64_t k = 0; k < int64_t(s.records.size()); ++k) plan.todo.push_back(k);
        plan.total = (long long)s.records.size();
    }
    Progressed progressed;
    if (const int code = Run_Searches(store, s, r, plan, progressed)) return code;
    if (s.store)
        if (const int code = Read_Committed(store, s, plan, progressed)) return code;
    Found found;
    if (const int code = Score_Found(s, r, progressed, found)) return code;
    if (r.form == Form::TEXT) Print_Text(s, r, found);
    else if (r.form == Form::CSV) Print_Csv(s, r, found);
    else Print_Json_Pairs(s, r, plan.kind == DedupeKind::FULL ? nullptr : &plan, found);
    Print_Summary(s, r, plan, found);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        Report_Error("dedupe", "the output could not be written");
        return EXIT_OUTPUT;
    }
    return EXIT_DONE;
}

}  // namespace cli
}  // namespace velquist
