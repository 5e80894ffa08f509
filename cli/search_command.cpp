// velquist search: one probe or many against a gallery or a store.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gallery/shard_search.h"
#include "cli/cli.h"
#include "cli/sources.h"
#include "gallery/store.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace cli {
namespace {

const char HELP[] =
    "usage: velquist search (--probe P | --probes PROBES) (--gallery G | --store S)\n"
    "                       [--level N] [--json] [--probe-index K] [--threads N] [--keep-going]\n"
    "                       [--format F] [--probe-format F] [--gallery-format F]\n"
    "\n"
    "Runs the library's duplicate search: which gallery records are duplicates of\n"
    "the probe at security level N (0..7, default 3; thresholds 140, 150, 165,\n"
    "180, 195, 210, 225, 240: a record matches when its score, capped at 2047,\n"
    "is above the level's threshold). Prints the status with its meaning, then\n"
    "each match as position<TAB>name<TAB>score, in the order the search reports\n"
    "them (ascending below 30,000 records, highest pre-score first from 30,000\n"
    "on). The score is that of a full comparison of the probe with the record,\n"
    "capped at 2047 as the search caps it.\n"
    "\n"
    "  --probe P           the probe: its first record or finger view is used\n"
    "  --probe-index K     use record K (from 0) of P instead\n"
    "  --probes PROBES     every record of the file PROBES, or of every file of\n"
    "                      the folder PROBES (sorted), each searched on its own:\n"
    "                      one result per probe, each under a line\n"
    "                      'probe K: NAME' (K from 0)\n"
    "  --keep-going        --probes: a probe file that cannot be read gets a line\n"
    "                      'bad probe file: FILE: why' in its place (in JSON:\n"
    "                      \"bad_probe_files\") and the others are searched\n"
    "  --gallery G         1..100,000 records (names from G.names when present)\n"
    "  --store S           a store (see velquist store --help): the search of\n"
    "                      each of its shards, in shard order, each with its\n"
    "                      status ('shard K: ids A..B, N records: status ...')\n"
    "                      and its matches as id<TAB>name<TAB>score\n"
    "  --level N           security level 0..7 (default 3)\n"
    "  --threads N         searches run at once: 0 every core (default; more\n"
    "                      than the cores is capped at them), 1 this thread\n"
    "                      alone; every N gives the same results\n"
    "  --json              print one JSON object instead (on an error: the error)\n"
    "  --format F          the format of both files: iso, ansi, text, records or\n"
    "                      auto (default: found per file)\n"
    "  --probe-format F    the format of P (default: --format)\n"
    "  --gallery-format F  the format of G (default: --format)\n"
    "\n"
    "A malformed probe scores 0 against every record, so no search can find its\n"
    "duplicates: its result says 'malformed probe: why' in place of its matches\n"
    "(\"probe_malformed\" in JSON), and so does stderr.\n"
    "statuses: 0 fewer than 200 matches; -1 bad argument (gallery size or level);\n"
    "  -2 memory; -4 the 200th match stopped the scan; -5 malformed probe with a\n"
    "  gallery of 30,000 or more\n"
    "exit: 0 the search ran (status 0 or -4); 1 a bad input or a malformed probe\n"
    "      (with --keep-going: once every other probe was searched);\n"
    "      2 usage; 3 status -1, -2 or -5 (of any probe or shard)\n";

// The options of search.
struct SearchLine {
    // Must stay the first member: the initialisers below register their options on line and keep
    // references to it, and they run in the order of declaration.
    CommandLine line{"search"};
    const Option& probe = line.Value("--probe");
    const Option& probes = line.Value("--probes");
    const Option& gallery = line.Value("--gallery");
    const Option& store = line.Value("--store");
    const LevelOption level{line};
    const SideFormats formats{line};
    const Option& probe_index = line.Value("--probe-index");
    const ThreadsOption threads{line};
    const Option& json = line.Flag("--json");
    const Option& keep_going = line.Flag("--keep-going");
};

// What the probes are searched against: a gallery file (one search of all
// of it, its shard size its size) or the shards of a store.
using Target = Source;

// A probe file --keep-going passed over, and why.
struct BadProbeFile {
    // Places the error among the results. If file A gives 2 records, B fails and C gives 1, B gets
    // before = 2 and is reported after probes 0 and 1 and ahead of probe 2.
    std::size_t before;   // the probes read before it
    std::string file, error;
};

struct Probes {
    // records, names and indices grow together, so index k means the same probe in all three.
    // Files that failed add nothing to them and appear only in bad.
    std::vector<TemplateRecord> records;
    std::vector<std::string> names;
    std::vector<long long> indices;   // --probe-index, or the place among all the probes
    std::vector<BadProbeFile> bad;    // --probes --keep-going, in file order
};

int Load_Target(const SearchLine& o, Target& out) {
    // A store comes with its own ids and shard size from Load_Store, so the gallery's format is
    // not looked at on this path.
    if (o.store.Given()) return Load_Store(o.store.value, "search", out);
    InputFormat format;
    if (!o.formats.Gallery(&format)) return EXIT_USAGE;
    if (const int code = Load_Gallery(o.gallery.value, format, out)) return code;
    // Makes the whole gallery one shard. An empty gallery still gets a size of 1, so the shard
    // size stays positive.
    out.shard_size = int64_t(std::max<std::size_t>(out.records.size(), 1));
    return EXIT_DONE;
}

int Load_Probes(const SearchLine& o, Probes& out) {
    // Handles both ways of naming probes. With --probes, records from one file or a whole folder
    // are gathered into a single numbered list; with --probe, exactly one record is kept.
    // Read_Options has already made sure that one of the two was given, so the second half can
    // rely on --probe.
    InputFormat format;
    if (!o.formats.Probe(&format)) return EXIT_USAGE;
    if (o.probes.Given()) {
        const std::string given = o.probes.value;
        std::vector<std::string> files;
        std::error_code ec;
        // The ec overload does not throw. If the path cannot be examined the answer is false, and
        // the path goes on as a single file, so that loading it produces the error.
        if (!std::filesystem::is_directory(given, ec)) files.push_back(given);
        else if (!Folder_Files(given, false, "search", files)) return EXIT_BAD_INPUT;
        for (const std::string& f : files) {
            Loaded l;
            if (!Load_Templates(f, format, l)) {
                if (!o.keep_going.Given()) return EXIT_BAD_INPUT;
                // The error text is copied at once, since the next Report_Error replaces it. The
                // record count at this moment fixes the file's place among the probes.
                out.bad.push_back(BadProbeFile{out.records.size(), f, Last_Error()});
                continue;
            }
            for (std::size_t k = 0; k < l.records.size(); ++k) {
                // Taken before the record is appended, so the numbers run on across files: two
                // files of 3 records give 0..2 and 3..5.
                out.indices.push_back((long long)out.records.size());
                out.records.push_back(l.records[k]);
                out.names.push_back(l.names[k]);
            }
        }
        return EXIT_DONE;
    }
    long long index = 0;
    if (!Integer_Option(o.probe_index, 0, INT32_MAX, &index, "search")) return EXIT_USAGE;
    const std::string path = o.probe.value;
    Loaded probe;
    if (!Load_Templates(path, format, probe)) return EXIT_BAD_INPUT;
    const std::size_t held = probe.records.size();
    // The count is known only after the file is read, so the upper bound is checked here: with 3
    // templates, index 2 passes and 3 is a usage error.
    if (std::size_t(index) >= held) {
        Report_Error("search", "--probe-index %lld: %s holds %s (0..%zu)", index, path.c_str(),
                     Plural((long long)held, "template", "templates").c_str(), held - 1);
        return EXIT_USAGE;
    }
    if (held > 1 && !o.probe_index.Given())
        Report_Note("search", "%s holds %zu templates; the first (%s) is the probe (--probe-index K takes another)",
                    path.c_str(), held, Name_Line(probe.names[0]).c_str());
    out.records.push_back(probe.records[std::size_t(index)]);
    out.names.push_back(probe.names[std::size_t(index)]);
    out.indices.push_back(index);
    return EXIT_DONE;
}

// One shard of the target: records first..first+count-1.
struct Span {
    // first is an index into the target's records, not a store id. Positions found by a search of
    // the span start from 0 at this record.
    int64_t first;
    int32_t count;
};

std::vector<Span> Spans_Of(const Target& t) {
    std::vector<Span> shards;
    const int64_t n = int64_t(t.records.size());
    // A gallery gets exactly one span even when it is empty, and callers rely on that when they
    // use the first result without a check.
    if (!t.store) {
        // One search of the whole gallery, whatever its size: the library says when it is too large.
        shards.push_back(Span{0, n > INT32_MAX ? INT32_MAX : int32_t(n)});
        return shards;
    }
    // Steps through the records a shard at a time; the last span takes what is left. With 250,000
    // records and a shard size of 100,000 the spans are 0+100,000, 100,000+100,000 and
    // 200,000+50,000. An empty store gives no spans, and shard_size must be positive or the loop
    // would not advance.
    for (int64_t first = 0; first < n; first += t.shard_size)
        shards.push_back(Span{first, int32_t(std::min(t.shard_size, n - first))});
    return shards;
}

// A scan stopped at the match limit still counts as run: its matches are printed and it does not
// make the command fail.
bool Ran(int32_t status) { return status == VELQUIST_OK || status == VELQUIST_RESULT_LIMIT; }

// The capped score of each match, from a full comparison with the probe.
bool Match_Scores(const TemplateRecord& probe, const Target& t, const Span& s, const ShardSearch& r,
                  std::vector<int32_t>& out) {
    // Keeps out parallel to r.found, so score i belongs to match i. Adding s.first turns a
    // position within the shard into an index into all records: position 5 in a shard starting at
    // 100,000 is record 100,005. Without matches nothing is compared and the result is true.
    out.assign(std::size_t(r.count), 0);
    for (int32_t i = 0; i < r.count; ++i) {
        if (Velquist_Scores(&probe, &t.records[std::size_t(s.first + r.found[i])], 1, &out[std::size_t(i)]) !=
            VELQUIST_ENROL_OK)
            return false;
        // Velquist_Scores does not apply the search's cap, so it is applied here; a full score of
        // 2300 is shown as the ceiling.
        out[std::size_t(i)] = std::min<int32_t>(out[std::size_t(i)], VELQUIST_SCORE_CEILING);
    }
    return true;
}

// What a malformed probe's result says in place of its matches.
std::string Malformed_Line(const std::string& reason) {
    return "malformed probe: " + reason + "; it scores 0 against every record, so no search can find its duplicates";
}

// The probe files --keep-going passed over before probe k (every one left for k = n), as lines.
void Print_Bad_Probe_Files(const Probes& p, std::size_t k, std::size_t& next) {
    // next lives in the caller and only moves forward, so each file is printed once over the
    // repeated calls. An entry with before = 2 waits while k is 0 or 1 and comes out at k = 2.
    // Files that failed after the last probe are flushed by the call with k equal to the probe
    // count.
    for (; next < p.bad.size() && (p.bad[next].before <= k || k == p.records.size()); ++next)
        std::printf("bad probe file: %s\n", Name_Line(p.bad[next].error).c_str());
}

// One probe's result against a gallery, as JSON.
Json Gallery_Result(const Target& t, const Probes& p, std::size_t k, long long level, const ShardSearch& r,
                    const std::vector<int32_t>& score, const std::string& malformed) {
    Json result;
    result["status"] = r.status;
    result["status_name"] = Status_Name(r.status);
    result["meaning"] = Status_Meaning(r.status, t.records.size(), level);
    result["level"] = level;
    // level indexes the threshold table directly, which is why it must have passed the 0..7 check
    // of LevelOption.
    result["threshold"] = LEVEL_THRESHOLDS[level];
    result["gallery_count"] = t.records.size();
    Put_Name(result, "probe", p.names[k]);
    result["probe_index"] = p.indices[k];
    Json& matches = result["matches"] = Json::array();
    for (int32_t i = 0; i < r.count; ++i) {
        Json match{{"position", r.found[i]}};
        // The position found serves as the index without an offset, because a gallery is one span
        // that starts at record 0.
        Put_Name(match, "name", t.names[std::size_t(r.found[i])]);
        match["score"] = score[std::size_t(i)];
        matches.push_back(std::move(match));
    }
    // Added after the matches are filled in, so that result does not change while matches refers
    // into it.
    if (!malformed.empty()) Add_Malformed_Probe(result, malformed);
    return result;
}

// One probe's result against a gallery, as text.
void Print_Gallery_Result(const Target& t, long long level, const ShardSearch& r, const std::vector<int32_t>& score,
                          const std::string& malformed) {
    const std::string meaning = Status_Meaning(r.status, t.records.size(), level);
    const int threshold = LEVEL_THRESHOLDS[level];
    std::printf("status %d (%s): %s\n", r.status, Status_Name(r.status), meaning.c_str());
    if (!malformed.empty()) std::printf("%s\n", Malformed_Line(malformed).c_str());
    // After a failed status or a malformed probe, a line counting the matches would read as "no
    // duplicates", so the output stops at the explanation.
    if (!Ran(r.status) || !malformed.empty()) return;
    std::printf("level %lld: scores above %d; %s among %s\n", level, threshold,
                Plural(r.count, "match", "matches").c_str(), Plural((long long)t.records.size(), "record", "records").c_str());
    for (int32_t i = 0; i < r.count; ++i)
        std::printf("%d\t%s\t%d\n", r.found[i], Name_Line(t.names[std::size_t(r.found[i])]).c_str(),
                    score[std::size_t(i)]);
}

// One probe's result against the shards of a store, as JSON.
Json Store_Result(const Target& t, const std::vector<Span>& shards, const Probes& p, std::size_t k, long long level,
                  const std::vector<const ShardSearch*>& results, const std::vector<std::vector<int32_t>>& scores,
                  const std::string& malformed) {
    Json result;
    Put_Name(result, "store", t.path);
    result["level"] = level;
    result["threshold"] = LEVEL_THRESHOLDS[level];
    result["records"] = t.records.size();
    result["shard_size"] = (long long)t.shard_size;
    Put_Name(result, "probe", p.names[k]);
    result["probe_index"] = p.indices[k];
    // A reference into result, so the keys above are set first and a malformed probe is added only
    // after the loop.
    Json& shard_results = result["shards"] = Json::array();
    for (std::size_t s = 0; s < shards.size(); ++s) {
        const ShardSearch& r = *results[s];
        const Span& sh = shards[s];
        Json shard;
        shard["shard"] = s;
        shard["first_id"] = (long long)t.ids[std::size_t(sh.first)];
        // The last record sits at first + count - 1. This needs a count of at least 1, which
        // Spans_Of ensures for a store. The ids come from the table, as they need not equal the
        // positions.
        shard["last_id"] = (long long)t.ids[std::size_t(sh.first + sh.count - 1)];
        shard["records"] = sh.count;
        shard["status"] = r.status;
        shard["status_name"] = Status_Name(r.status);
        // The meaning is worded for this shard's record count, not the store's, because each shard
        // was a search of its own.
        shard["meaning"] = Status_Meaning(r.status, std::size_t(sh.count), level);
        Json& matches = shard["matches"] = Json::array();
        for (int32_t i = 0; i < r.count; ++i) {
            // The search reports positions within the shard; ids and names are held for the whole
            // store, so the shard's first index is added before looking them up.
            const std::size_t at = std::size_t(sh.first + r.found[i]);
            Json match{{"id", (long long)t.ids[at]}};
            Put_Name(match, "name", t.names[at]);
            match["score"] = scores[s][std::size_t(i)];
            matches.push_back(std::move(match));
        }
        shard_results.push_back(std::move(shard));
    }
    if (!malformed.empty()) Add_Malformed_Probe(result, malformed);
    return result;
}

// One probe's result against the shards of a store, as text.
void Print_Store_Result(const Target& t, const std::vector<Span>& shards, long long level,
                        const std::vector<const ShardSearch*>& results, const std::vector<std::vector<int32_t>>& scores,
                        const std::string& malformed) {
    const int threshold = LEVEL_THRESHOLDS[level];
    long long found = 0;
    // The total over all shards is needed before the first line is printed, so it is summed in a
    // pass of its own.
    for (const ShardSearch* r : results) found += r->count;
    if (!malformed.empty()) std::printf("%s\n", Malformed_Line(malformed).c_str());
    else
        std::printf("level %lld: scores above %d; %s among %s in %s of at most %s\n", level, threshold,
                    Plural(found, "match", "matches").c_str(),
                    Plural((long long)t.records.size(), "record", "records").c_str(),
                    Plural((long long)shards.size(), "shard", "shards").c_str(), Thousands(t.shard_size).c_str());
    for (std::size_t s = 0; s < shards.size(); ++s) {
        const ShardSearch& r = *results[s];
        const Span& sh = shards[s];
        std::printf("shard %zu: ids %lld..%lld, %s: status %d (%s): %s\n", s, (long long)t.ids[std::size_t(sh.first)],
                    (long long)t.ids[std::size_t(sh.first + sh.count - 1)],
                    Plural(sh.count, "record", "records").c_str(), r.status, Status_Name(r.status),
                    Status_Meaning(r.status, std::size_t(sh.count), level).c_str());
        // Skips just this shard's matches. The status line above is already out, and the remaining
        // shards are still shown, so one failed shard does not hide the results of the others.
        if (!Ran(r.status) || !malformed.empty()) continue;
        for (int32_t i = 0; i < r.count; ++i) {
            const std::size_t at = std::size_t(sh.first + r.found[i]);
            std::printf("%lld\t%s\t%d\n", (long long)t.ids[at], Name_Line(t.names[at]).c_str(),
                        scores[s][std::size_t(i)]);
        }
    }
}

// The options' values and how they go together; false after saying what is wrong.
bool Read_Options(const SearchLine& o, long long* level, long long* threads) {
    // The formats are parsed here only to refuse a bad name before any file is read; Load_Probes
    // and Load_Target parse them again for use.
    InputFormat ignored;
    if (!o.level.Read(level) || !o.threads.Read(threads) || !o.formats.Probe(&ignored) ||
        !o.formats.Gallery(&ignored))
        return false;
    const bool many = o.probes.Given();
    // Each comparison catches two mistakes at once: both options given, or neither. With --probe
    // alone, Given() is true and many is false, so the pair passes.
    if (o.probe.Given() == many || o.gallery.Given() == o.store.Given()) {
        Report_Error("search", "give --probe P or --probes PROBES, and --gallery G or --store S (see velquist "
                     "search --help)");
        return false;
    }
    // The checks from here on refuse options that would have no effect in the chosen mode, rather
    // than ignoring them silently.
    if (!many && o.keep_going.Given()) {
        Report_Error("search", "--keep-going is for --probes: a single probe that cannot be read is the error");
        return false;
    }
    if (many && o.probe_index.Given()) {
        Report_Error("search", "--probe-index takes one record of --probe; --probes searches every record");
        return false;
    }
    if (o.store.Given() && o.formats.gallery.Given()) {
        Report_Error("search", "--gallery-format is for --gallery; a store holds records");
        return false;
    }
    return !Unexpected_Argument(o.line);
}

// results[s][k]: probe k against shard s; one shard prepared at a time.
std::vector<std::vector<ShardSearch>> Search_All(const Target& target, const std::vector<Span>& shards,
                                                 const Probes& probes, long long level, long long threads) {
    const std::size_t n = probes.records.size();
    // Sized in full beforehand, so each shard's row already has a slot per probe for Search_Shard
    // to fill through the pointer it gets.
    std::vector<std::vector<ShardSearch>> results(shards.size(), std::vector<ShardSearch>(n));
    // No probes can be left when --keep-going passed over every file; the shards are then not
    // prepared or searched at all.
    for (std::size_t s = 0; s < shards.size() && n > 0; ++s) {
        const TemplateRecord* first = &target.records[std::size_t(shards[s].first)];
        // Preparation is shared by all the probes searched against the shard. A single probe has
        // nothing to share it with, so the shard is handed over unprepared, with a null third
        // field. In both cases the shard points into target's records, which must stay in place
        // during the search.
        Shard shard = n > 1 ? Prepare_Shard(first, shards[s].count, int(threads)) : Shard{first, shards[s].count, nullptr};
        Search_Shard(shard, probes.records.data(), n, uint32_t(level), int(threads), results[s].data());
        // Released before the next shard is prepared, so the memory for preparation does not grow
        // with the number of shards.
        Release_Shard(shard);
    }
    return results;
}

// What the results said, and (--json) each probe's.
struct Outcome {
    // Gathered over all probes and turned into the exit code by Run_Search once everything has
    // been reported.
    bool failed = false, any_malformed = false;
    std::size_t next_bad = 0;    // the next of the bad probe files to print
    Json all = Json::array();
};

// Each probe's result in turn: printed as text, or kept in out.all for
// JSON; a malformed probe said on stderr. An exit code.
int Report_Results(const SearchLine& o, const Target& target, const std::vector<Span>& shards, const Probes& probes,
                   const std::vector<std::vector<ShardSearch>>& results, long long level, Outcome& out) {
    const bool json = o.json.Given();
    for (std::size_t k = 0; k < probes.records.size(); ++k) {
        // Called ahead of the probe's own output, so that in text form the unreadable files appear
        // in the order the files were read. In JSON they are listed together at the end instead.
        if (!json) Print_Bad_Probe_Files(probes, k, out.next_bad);
        std::vector<const ShardSearch*> mine;
        // mine and scores are both indexed by shard and hold this probe's share of the results;
        // mine only points into results, so nothing is copied.
        std::vector<std::vector<int32_t>> scores(shards.size());
        for (std::size_t s = 0; s < shards.size(); ++s) {
            mine.push_back(&results[s][k]);
            // One failing shard of one probe is enough to mark the run as failed, but the loop
            // goes on so that the others are still reported.
            out.failed |= !Ran(results[s][k].status);
            if (!Match_Scores(probes.records[k], target, shards[s], results[s][k], scores[s])) {
                Report_Error("search", "out of memory");
                return EXIT_BAD_INPUT;
            }
        }
        // A malformed probe is searched and reported like the rest, with its reason in place of
        // matches. It sets a flag instead of ending the loop, so the probes after it still get
        // their results.
        const std::string malformed = Malformed_Reason(probes.records[k]);
        if (!malformed.empty()) {
            out.any_malformed = true;
            Report_Error("search", "%s: malformed probe: %s; it scores 0 against every record, so no search can "
                         "find its duplicates", Name_Line(probes.names[k]).c_str(), malformed.c_str());
        }
        if (json) {
            // mine[0] exists for a gallery because Spans_Of always gives it one span; a store with
            // no records has none and takes the other branch.
            out.all.push_back(target.store ? Store_Result(target, shards, probes, k, level, mine, scores, malformed)
                                           : Gallery_Result(target, probes, k, level, *mine[0], scores[0], malformed));
            continue;
        }
        if (o.probes.Given()) std::printf("probe %lld: %s\n", probes.indices[k], Name_Line(probes.names[k]).c_str());
        if (target.store) Print_Store_Result(target, shards, level, mine, scores, malformed);
        else Print_Gallery_Result(target, level, *mine[0], scores[0], malformed);
    }
    return EXIT_DONE;
}

// --json: one object of every result for --probes, else each result's.
void Print_Json_Results(const SearchLine& o, const Probes& probes, long long level, Outcome& out) {
    if (!o.probes.Given()) {
        // Without --probes a single probe was loaded, so this prints one object and the output is
        // still one JSON document.
        for (const Json& result : out.all) Print_Json(result);
        Mark_Json_Printed();
        return;
    }
    Json batch;
    batch["level"] = level;
    batch["threshold"] = LEVEL_THRESHOLDS[level];
    batch["probe_count"] = probes.records.size();
    // The results are moved rather than copied, so out.all must not be read after this.
    batch["results"] = std::move(out.all);
    // The key is present whenever --keep-going was given, as an empty array if no file failed, so
    // a reader can tell "none failed" from "not asked".
    if (o.keep_going.Given()) {
        Json& bad = batch["bad_probe_files"] = Json::array();
        for (const BadProbeFile& b : probes.bad) {
            Json one;
            Put_Name(one, "file", b.file);
            one["error"] = b.error;
            bad.push_back(std::move(one));
        }
    }
    Print_Json(batch);
}

}  // namespace

// Data passes through in one direction: options, probes, target, spans, results, report. The
// searches finish before the first result is printed, and from then on the spans, results and
// probes are read side by side by index. Errors up to and including loading return at once, while
// findings about single probes or shards are collected in Outcome and decide the exit code at the
// end.
int Run_Search(int argc, char** argv) {
    if (Wants_Help(argc, argv, HELP)) return EXIT_DONE;
    SearchLine o;
    if (!o.line.Parse(argc, argv)) return EXIT_USAGE;
    if (!Use_Kernel_From_Environment("search")) return EXIT_USAGE;
    long long level = 3, threads = 0;
    if (!Read_Options(o, &level, &threads)) return EXIT_USAGE;
    Probes probes{};
    Target target{};
    // Probes are loaded first, so a bad probe file or index is reported without reading what may
    // be a far larger gallery or store.
    if (const int code = Load_Probes(o, probes)) return code;
    if (const int code = Load_Target(o, target)) return code;
    const std::vector<Span> shards = Spans_Of(target);
    const std::vector<std::vector<ShardSearch>> results = Search_All(target, shards, probes, level, threads);
    Outcome out;
    if (const int code = Report_Results(o, target, shards, probes, results, level, out)) return code;
    // Text results were already printed by Report_Results, so that form needs only the unreadable
    // files that came after the last probe.
    if (o.json.Given()) Print_Json_Results(o, probes, level, out);
    else Print_Bad_Probe_Files(probes, probes.records.size(), out.next_bad);
    // A failed search status outranks the other outcomes: with one failed shard and one malformed
    // probe the exit is EXIT_SEARCH_STATUS, not EXIT_BAD_INPUT. The closing count of unread files
    // is not printed then.
    if (out.failed) return EXIT_SEARCH_STATUS;
    if (!probes.bad.empty())
        std::fprintf(stderr, "velquist search: %s searched; %s not read\n",
                     Plural((long long)probes.records.size(), "probe", "probes").c_str(),
                     Plural((long long)probes.bad.size(), "probe file", "probe files").c_str());
    // Files passed over under --keep-going still make the exit code nonzero, so a script cannot
    // take a partly read batch for a complete one.
    return out.any_malformed || !probes.bad.empty() ? EXIT_BAD_INPUT : EXIT_DONE;
}

}  // namespace cli
}  // namespace velquist
