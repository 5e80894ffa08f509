// velquist dedupe: every duplicate pair in a gallery or a store.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/batch_search.h"
#include "cli/cli.h"
#include "cli/dedupe.h"
#include "cli/store.h"
#include "search/search.h"

namespace velquist {
namespace cli {
namespace {

const char HELP[] =
    "usage: velquist dedupe (--gallery G | --store S) [--level N] [--threads N]\n"
    "                       [--json | --csv] [--groups] [--resume] [--format F]\n"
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
    "  --level N    security level 0..7 (default 3)\n"
    "  --threads N  searches run at once: 0 every core (default); every N gives\n"
    "               the same results\n"
    "  --json       one JSON object: the pairs, the probes whose search stopped\n"
    "               at the 200th match, the malformed records (\"malformed\": a\n"
    "               list of {name, id (position for a gallery), reason}) and\n"
    "               the groups\n"
    "  --csv        a,b,score_ab,score_ba,name_a,name_b rows under that header\n"
    "  --groups     also the groups the pairs connect: after the pairs, one line\n"
    "               'group<TAB>K<TAB>N<TAB>MEMBERS' per group (K from 0, N members,\n"
    "               MEMBERS space-separated, ascending); in CSV a group column,\n"
    "               in JSON \"groups\"\n"
    "  --resume     a store only: continue the interrupted run recorded in it\n"
    "  --format F   the format of G (default: found from the file)\n"
    "\n"
    "A search that stopped at its 200th match is listed on stderr (and in JSON\n"
    "under \"result_limit\"): that probe's pairs are those its search reported.\n"
    "A malformed record finds nothing and is found by nothing (it scores 0).\n"
    "A dedupe of a store records its progress in the store, committed in\n"
    "batches of probes: an interrupted run continues with --resume and prints\n"
    "exactly what an uninterrupted run prints, as long as the store's records\n"
    "have not changed. A progress bar with the time left is shown when stderr\n"
    "is a terminal.\n"
    "exit: 0 done; 1 a bad input or not a store; 2 usage, or nothing that\n"
    "      --resume can continue; 3 a search returned -1 or -2; 4 the output\n"
    "      could not be written\n";

enum class Form { TEXT, JSON, CSV };

// What is de-duplicated: the records, their names and their keys (positions
// of a gallery, ids of a store).
struct Subject {
    bool store;
    std::string path;
    std::vector<TemplateRecord> records;
    std::vector<std::string> names;
    std::vector<int64_t> ids;   // store only
    int64_t shard_size;
};

int64_t Key(const Subject& s, int64_t position) { return s.store ? s.ids[std::size_t(position)] : position; }

// The position of a store id; -1 when no record has it.
int64_t Position_Of(const Subject& s, int64_t id) {
    const auto at = std::lower_bound(s.ids.begin(), s.ids.end(), id);
    return at != s.ids.end() && *at == id ? int64_t(at - s.ids.begin()) : -1;
}

// Probes per committed batch: enough to keep every thread busy for a while.
std::size_t Batch_Size(int threads) { return std::max<std::size_t>(64, std::size_t(threads) * 16); }

// One probe's searches: the matches as (probe, found) positions.
struct Progressed {
    std::vector<std::pair<int64_t, int64_t>> matches;
    std::vector<std::pair<int64_t, std::vector<int32_t>>> limited;   // probe position, shards
};

// Searches the probes in [begin, end) in batches; each batch goes to
// commit (for a store) before the next begins. An exit code.
template <typename Commit>
int Search_Range(const Subject& s, const std::vector<Shard>& shards, uint32_t level, int threads, int64_t begin,
                 int64_t end, Progress& bar, long long& done, Progressed& out, Commit commit) {
    const int64_t batch = int64_t(Batch_Size(threads));
    std::vector<DedupeOutcome> outcomes;
    for (int64_t from = begin; from < end; from += batch) {
        const int64_t to = std::min(end, from + batch);
        Dedupe_Search(s.records.data(), shards, level, threads, from, to, outcomes);
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            if (outcomes[i].failed_status) {
                Interrupt_Progress(bar);
                Report_Error("dedupe", "the search of %s (%lld) returned %d (%s)",
                             Name_Line(s.names[std::size_t(from) + i]).c_str(), (long long)Key(s, from + int64_t(i)),
                             outcomes[i].failed_status, Status_Name(outcomes[i].failed_status));
                return EXIT_SEARCH_STATUS;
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

int Load_Subject(const Arguments& args, Subject& out, Store& store) {
    if (args.Has("--store")) {
        out.store = true;
        out.path = args.Get("--store");
        std::vector<StoredRecord> stored;
        std::string error;
        if (!Open_Store(out.path, store, error) || !Load_Store_Records(store, false, stored, error)) {
            Report_Error("dedupe", "%s", error.c_str());
            return EXIT_BAD_INPUT;
        }
        out.shard_size = store.shard_size;
        Split_Stored(stored, out.records, out.names, out.ids);
        return EXIT_DONE;
    }
    InputFormat format;
    if (!Format_Option(args, &format, "dedupe")) return EXIT_USAGE;
    out.path = args.Get("--gallery");
    Loaded loaded;
    if (!Load_Templates(out.path, format, loaded)) return EXIT_BAD_INPUT;
    out.records = std::move(loaded.records);
    out.names = std::move(loaded.names);
    out.shard_size = DEFAULT_SHARD_SIZE;
    return EXIT_DONE;
}

// A store's run: new, resumed or finished; the positions still to search
// go to todo. An exit code.
int Prepare_Run(Store& store, const Subject& s, long long level, bool resume, std::vector<int64_t>& todo,
                long long& done) {
    DedupeRun run;
    std::string error;
    if (!Read_Dedupe_Run(store, run, error)) {
        Report_Error("dedupe", "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    const bool same = run.present && run.level == level && run.generation == store.generation;
    todo.clear();
    done = 0;
    if (resume && run.present && !same) {
        if (run.level != level)
            Report_Error("dedupe", "--resume: the run recorded in %s is at level %d, not %lld", s.path.c_str(),
                         run.level, level);
        else
            Report_Error("dedupe", "--resume: the records of %s changed since its run began; run it again "
                         "without --resume", s.path.c_str());
        return EXIT_USAGE;
    }
    if (resume && same) {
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
        for (std::size_t k = 0; k < searched.size(); ++k)
            if (!searched[k]) todo.push_back(int64_t(k));
        done = (long long)(s.records.size() - todo.size());
        std::fprintf(stderr, "velquist dedupe: resuming the run recorded in %s: %s of %s probes were done\n",
                     s.path.c_str(), Thousands(done).c_str(), Thousands((long long)s.records.size()).c_str());
        return EXIT_DONE;
    }
    if (resume) std::fprintf(stderr, "velquist dedupe: note: %s records no run to resume: a new run\n", s.path.c_str());
    else if (run.present && !run.finished)
        std::fprintf(stderr, "velquist dedupe: note: the unfinished run recorded in %s (level %d, %s probes done) "
                     "is replaced; --resume continues one\n",
                     s.path.c_str(), run.level, Thousands(run.probes_done).c_str());
    if (!Start_Dedupe_Run(store, int32_t(level), error)) {
        Report_Error("dedupe", "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    if (store.upgraded)
        std::fprintf(stderr, "velquist dedupe: note: upgraded %s to format version %d\n", s.path.c_str(),
                     STORE_FORMAT_VERSION);
    for (std::size_t k = 0; k < s.records.size(); ++k) todo.push_back(int64_t(k));
    return EXIT_DONE;
}

void Print_Pairs(const Subject& s, long long level, Form form, bool groups_asked,
                 const std::vector<DuplicatePair>& pairs, const std::vector<std::vector<int64_t>>& groups,
                 const std::vector<std::pair<int64_t, std::vector<int32_t>>>& limited,
                 const std::vector<std::pair<int64_t, std::string>>& malformed) {
    // The group of each pair, for CSV: the group of its first member.
    std::vector<std::size_t> group_of(pairs.size(), 0);
    if (groups_asked) {
        std::vector<std::pair<int64_t, std::size_t>> first;   // member, group
        for (std::size_t g = 0; g < groups.size(); ++g)
            for (int64_t m : groups[g]) first.emplace_back(m, g);
        std::sort(first.begin(), first.end());
        for (std::size_t i = 0; i < pairs.size(); ++i)
            group_of[i] = std::lower_bound(first.begin(), first.end(), std::make_pair(pairs[i].a, std::size_t(0)))->second;
    }
    const auto name = [&](int64_t position) { return s.names[std::size_t(position)]; };
    if (form == Form::TEXT) {
        for (const DuplicatePair& p : pairs)
            std::printf("%lld\t%lld\t%d\t%d\t%s\t%s\n", (long long)Key(s, p.a), (long long)Key(s, p.b), p.score_ab,
                        p.score_ba, Name_Line(name(p.a)).c_str(), Name_Line(name(p.b)).c_str());
        if (groups_asked)
            for (std::size_t g = 0; g < groups.size(); ++g) {
                std::printf("group\t%zu\t%zu\t", g, groups[g].size());
                for (std::size_t m = 0; m < groups[g].size(); ++m)
                    std::printf("%s%lld", m ? " " : "", (long long)Key(s, groups[g][m]));
                std::printf("\n");
            }
        return;
    }
    if (form == Form::CSV) {
        std::printf("a,b,score_ab,score_ba,name_a,name_b%s\n", groups_asked ? ",group" : "");
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const DuplicatePair& p = pairs[i];
            std::printf("%lld,%lld,%d,%d,%s,%s", (long long)Key(s, p.a), (long long)Key(s, p.b), p.score_ab,
                        p.score_ba, Csv_Field(name(p.a)).c_str(), Csv_Field(name(p.b)).c_str());
            if (groups_asked) std::printf(",%zu", group_of[i]);
            std::printf("\n");
        }
        return;
    }
    const char* key = s.store ? "id" : "position";
    std::printf("{\"%s\": %s, \"level\": %lld, \"threshold\": %d, \"records\": %zu, \"shard_size\": %lld, "
                "\"shards\": %lld, \"pairs\": [",
                s.store ? "store" : "gallery", Json_String(s.path).c_str(), level, Threshold_Table[level],
                s.records.size(), (long long)s.shard_size,
                (long long)Shard_Count(int64_t(s.records.size()), s.shard_size));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const DuplicatePair& p = pairs[i];
        std::printf("%s{\"a\": %lld, \"b\": %lld, \"score_ab\": %d, \"score_ba\": %d, \"name_a\": %s, \"name_b\": %s}",
                    i ? ", " : "", (long long)Key(s, p.a), (long long)Key(s, p.b), p.score_ab, p.score_ba,
                    Json_String(name(p.a)).c_str(), Json_String(name(p.b)).c_str());
    }
    std::printf("], \"result_limit\": [");
    for (std::size_t i = 0; i < limited.size(); ++i) {
        std::printf("%s{\"%s\": %lld, \"name\": %s, \"shards\": [", i ? ", " : "", key,
                    (long long)Key(s, limited[i].first), Json_String(name(limited[i].first)).c_str());
        for (std::size_t k = 0; k < limited[i].second.size(); ++k) std::printf("%s%d", k ? ", " : "", limited[i].second[k]);
        std::printf("]}");
    }
    std::printf("], \"malformed\": [");
    for (std::size_t i = 0; i < malformed.size(); ++i)
        std::printf("%s{\"name\": %s, \"%s\": %lld, \"reason\": %s}", i ? ", " : "",
                    Json_String(name(malformed[i].first)).c_str(), key, (long long)Key(s, malformed[i].first),
                    Json_String(malformed[i].second).c_str());
    std::printf("]");
    if (groups_asked) {
        std::printf(", \"groups\": [");
        for (std::size_t g = 0; g < groups.size(); ++g) {
            std::printf("%s[", g ? ", " : "");
            for (std::size_t m = 0; m < groups[g].size(); ++m)
                std::printf("%s%lld", m ? ", " : "", (long long)Key(s, groups[g][m]));
            std::printf("]");
        }
        std::printf("]");
    }
    std::printf("}\n");
    Mark_Json_Printed();
}

}  // namespace

int Run_Dedupe(int argc, char** argv) {
    if (Wants_Help(argc, argv, HELP)) return EXIT_DONE;
    Arguments args;
    if (!Parse_Arguments(argc, argv, {"--gallery", "--store", "--level", "--threads", "--format"},
                         {"--json", "--csv", "--groups", "--resume"}, "dedupe", args))
        return EXIT_USAGE;
    long long level = 3, threads = 0;
    if (!Integer_Option(args, "--level", 0, 7, &level, "dedupe") ||
        !Integer_Option(args, "--threads", 0, 1024, &threads, "dedupe"))
        return EXIT_USAGE;
    if (threads == 0) threads = Default_Threads();
    if (args.Has("--json") && args.Has("--csv")) {
        Report_Error("dedupe", "give --json or --csv, not both");
        return EXIT_USAGE;
    }
    const Form form = args.Has("--json") ? Form::JSON : args.Has("--csv") ? Form::CSV : Form::TEXT;
    if (args.Has("--gallery") == args.Has("--store")) {
        Report_Error("dedupe", "give --gallery G or --store S (see velquist dedupe --help)");
        return EXIT_USAGE;
    }
    if (args.Has("--resume") && !args.Has("--store")) {
        Report_Error("dedupe", "--resume continues a run recorded in a store: give --store S");
        return EXIT_USAGE;
    }
    if (args.Has("--store") && args.Has("--format")) {
        Report_Error("dedupe", "--format is for --gallery; a store holds records");
        return EXIT_USAGE;
    }
    if (Unexpected_Argument(args, "dedupe")) return EXIT_USAGE;

    Subject s{};
    Store store{};
    struct Closer {
        Store& store;
        ~Closer() {
            if (store.db) Close_Store(store);
        }
    } closer{store};
    if (const int code = Load_Subject(args, s, store)) return code;
    const int64_t n = int64_t(s.records.size());

    Progressed found;
    std::vector<int64_t> todo;
    long long done = 0;
    if (s.store) {
        if (const int code = Prepare_Run(store, s, level, args.Has("--resume"), todo, done)) return code;
    } else {
        for (int64_t k = 0; k < n; ++k) todo.push_back(k);
    }
    Progress bar = Start_Timed_Progress("dedupe", (long long)n, done);
    const auto commit = [&](int64_t from, const std::vector<DedupeOutcome>& outcomes) {
        if (!s.store) return int(EXIT_DONE);
        std::vector<DedupeProbe> probes;
        std::vector<DedupeMatch> matches;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const int64_t id = Key(s, from + int64_t(i));
            probes.push_back(DedupeProbe{id, outcomes[i].limited});
            for (int64_t f : outcomes[i].found) matches.push_back(DedupeMatch{id, Key(s, f)});
        }
        std::string error;
        if (Commit_Dedupe_Batch(store, probes, matches, error)) return int(EXIT_DONE);
        Interrupt_Progress(bar);
        Report_Error("dedupe", "%s", error.c_str());
        return int(EXIT_BAD_INPUT);
    };
    // The probes still to search, as runs of consecutive positions.
    std::vector<Shard> shards;
    if (!todo.empty()) shards = Prepare_Shards(s.records.data(), n, s.shard_size, int(threads));
    struct Releaser {
        std::vector<Shard>& shards;
        ~Releaser() { Release_Shards(shards); }
    } releaser{shards};
    for (std::size_t i = 0; i < todo.size();) {
        std::size_t j = i + 1;
        while (j < todo.size() && todo[j] == todo[j - 1] + 1) ++j;
        if (const int code = Search_Range(s, shards, uint32_t(level), int(threads), todo[i], todo[j - 1] + 1, bar,
                                          done, found, commit))
            return code;
        i = j;
    }
    Release_Shards(shards);
    Finish_Progress(bar);

    if (s.store) {
        // What every batch committed, this run's and an earlier process's alike.
        std::vector<DedupeProbe> probes;
        std::vector<DedupeMatch> matches;
        std::string error;
        if (!Finish_Dedupe_Run(store, error) || !Read_Dedupe_Progress(store, probes, matches, error)) {
            Report_Error("dedupe", "%s", error.c_str());
            return EXIT_BAD_INPUT;
        }
        found = Progressed{};
        for (const DedupeMatch& m : matches)
            found.matches.emplace_back(Position_Of(s, m.probe_id), Position_Of(s, m.found_id));
        for (const DedupeProbe& p : probes)
            if (!p.limited.empty()) found.limited.emplace_back(Position_Of(s, p.probe_id), p.limited);
    }
    std::sort(found.limited.begin(), found.limited.end());

    std::vector<DuplicatePair> pairs = Pairs_From_Matches(found.matches);
    if (!Score_Pairs(s.records.data(), pairs, int(threads))) {
        Report_Error("dedupe", "out of memory");
        return EXIT_SEARCH_STATUS;
    }
    const std::vector<std::vector<int64_t>> groups = Duplicate_Groups(pairs);
    std::vector<std::pair<int64_t, std::string>> malformed;   // position, reason
    for (std::size_t k = 0; k < s.records.size(); ++k) {
        std::string reason = Malformed_Reason(s.records[k]);
        if (!reason.empty()) malformed.emplace_back(int64_t(k), std::move(reason));
    }
    Print_Pairs(s, level, form, args.Has("--groups"), pairs, groups, found.limited, malformed);

    for (const auto& l : found.limited) {
        std::string which;
        for (std::size_t k = 0; k < l.second.size(); ++k) which += (k ? ", " : "") + std::to_string(l.second[k]);
        std::fprintf(stderr, "velquist dedupe: note: %lld (%s): the search of shard%s %s stopped at the 200th "
                     "match; its pairs are those it reported\n",
                     (long long)Key(s, l.first), Name_Line(s.names[std::size_t(l.first)]).c_str(),
                     l.second.size() == 1 ? "" : "s", which.c_str());
    }
    std::fprintf(stderr, "velquist dedupe: %s among %s (level %lld, %s)", Plural((long long)pairs.size(), "pair", "pairs").c_str(),
                 Plural(n, "record", "records").c_str(), level,
                 Plural(Shard_Count(n, s.shard_size), "shard", "shards").c_str());
    if (args.Has("--groups")) std::fprintf(stderr, ", %s", Plural((long long)groups.size(), "group", "groups").c_str());
    if (!found.limited.empty())
        std::fprintf(stderr, "; %s stopped at the 200th match",
                     Plural((long long)found.limited.size(), "probe's search", "probes' searches").c_str());
    std::fputc('\n', stderr);
    if (!malformed.empty())
        std::fprintf(stderr, "velquist dedupe: note: %s, which score 0 and find nothing\n",
                     Plural((long long)malformed.size(), "malformed record", "malformed records").c_str());
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        Report_Error("dedupe", "the output could not be written");
        return EXIT_OUTPUT;
    }
    return EXIT_DONE;
}

}  // namespace cli
}  // namespace velquist
