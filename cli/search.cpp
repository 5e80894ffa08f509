// velquist search, score and prescore: a probe against a gallery.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/store.h"
#include "enrol/scoring.h"
#include "velquist.h"

namespace velquist {
namespace cli {

// Returns string literals, so callers neither free nor copy them. A code without a case gives
// "unknown" instead of failing, which keeps the result printable.
const char* Status_Name(int32_t status) {
    switch (status) {
        case VELQUIST_OK: return "VELQUIST_OK";
        case VELQUIST_BAD_ARGUMENT: return "VELQUIST_BAD_ARGUMENT";
        case VELQUIST_NO_MEMORY: return "VELQUIST_NO_MEMORY";
        case VELQUIST_RESULT_LIMIT: return "VELQUIST_RESULT_LIMIT";
        case VELQUIST_PROBE_UNDECODABLE: return "VELQUIST_PROBE_UNDECODABLE";
        default: return "unknown";
    }
}

// The meaning of a status; for -1, which of the search's limits was broken.
std::string Status_Meaning(int32_t status, std::size_t gallery_count, long long level) {
    // The limits 200, 1..100,000, 0..7 and 30,000 are typed into these texts and not built from
    // the constants, so a change to a constant needs a change here too.
    switch (status) {
        case VELQUIST_OK: return "the scan ended with fewer than 200 matches";
        case VELQUIST_BAD_ARGUMENT:
            // The size is tested before the level, so when both are out of range the message names
            // the gallery. An empty gallery lands here, as a count of 0 is below 1.
            if (gallery_count < 1 || gallery_count > std::size_t(VELQUIST_MAX_GALLERY))
                return Thousands((long long)gallery_count) + (gallery_count == 1 ? " record" : " records") +
                       ": a gallery holds 1..100,000";
            // Reached only with a valid gallery size. A level of -1 gives "level -1: the levels
            // are 0..7".
            if (level < 0 || level >= (long long)VELQUIST_LEVELS)
                return "level " + std::to_string(level) + ": the levels are 0..7";
            // Used when neither the size nor the level explains the status.
            return "bad argument";
        case VELQUIST_NO_MEMORY: return "a per-call block could not be acquired";
        case VELQUIST_RESULT_LIMIT: return "the 200th match was stored and the scan stopped";
        case VELQUIST_PROBE_UNDECODABLE: return "the probe is malformed (gallery of 30,000 or more)";
        default: return "unknown status";
    }
}

// Returns a fragment, not an object: it starts with a comma and leaves the brace open, so it must
// follow at least one field and the caller closes the object. The text comes from Last_Error(), so
// the error has to be reported before the call, as Probe_Malformed does.
std::string Json_Error_Fields(const std::string& malformed) {
    return ", \"error\": " + Json_String(Last_Error()) + ", \"probe_malformed\": " + Json_String(malformed) +
           ", \"exit_code\": " + std::to_string(int(EXIT_BAD_INPUT));
}

namespace {

const char SCORE_HELP[] =
    "usage: velquist score --probe P (--gallery G | --store S) [--json | --csv]\n"
    "                      [--probe-index K] [--format F] [--probe-format F]\n"
    "                      [--gallery-format F]\n"
    "\n"
    "Prints one line per gallery record, position<TAB>score: the match score as\n"
    "the search computes it, before its cap of 2047 (the first record compared\n"
    "from scratch, every later one against the probe side prepared then). A\n"
    "malformed record scores 0; a malformed probe is an error (it would make\n"
    "every score 0). With --store, every record of the store in id order, as\n"
    "id<TAB>score.\n"
    "\n"
    "  --json   one JSON object: the probe and per record position (id), name, score\n"
    "  --csv    position,name,score lines (id,name,score) under that header\n"
    "  --probe-index, --format, --probe-format, --gallery-format: as for search\n"
    "exit: 0 done; 1 a bad input or a malformed probe; 2 usage\n";

const char PRESCORE_HELP[] =
    "usage: velquist prescore --probe P (--gallery G | --store S) [--json | --csv]\n"
    "                         [--probe-index K] [--format F] [--probe-format F]\n"
    "                         [--gallery-format F]\n"
    "\n"
    "Prints one line per gallery record, position<TAB>pre-score: the score\n"
    "(0..2736) of the record's descriptor block against the probe's descriptors,\n"
    "by which a search of 30,000 records or more ranks its candidates. With\n"
    "--store, every record of the store in id order, as id<TAB>pre-score.\n"
    "\n"
    "  --json   one JSON object: the probe and per record position (id), name, pre_score\n"
    "  --csv    position,name,pre_score lines (id,name,pre_score) under that header\n"
    "  --probe-index, --format, --probe-format, --gallery-format: as for search\n"
    "exit: 0 done; 1 a bad input or a malformed probe; 2 usage\n";

// The probe (one record of --probe) and the gallery, or the records of a
// store with their ids.
struct Pair {
    // Held by value, so it outlives the Loaded that Load_Pair reads the probe file into.
    TemplateRecord probe;
    std::string probe_name;
    long long probe_index;
    Loaded gallery;
    std::string store;           // the store's path; "" for a gallery
    // Entry k belongs to gallery.records[k]. It stays empty for a gallery, so it may be indexed
    // only when store is set.
    std::vector<int64_t> ids;    // store only
};

// The records of --store S in id order.
int Load_Store_Gallery(const std::string& path, const char* command, Pair& out) {
    Store store;
    std::vector<StoredRecord> stored;
    std::string error;
    // Opening and loading share one error string; since && stops at the first failure, the message
    // is that of the step that failed.
    const bool ok = Open_Store(path, store, error) && Load_Store_Records(store, false, stored, error);
    // store.db is tested because a failed open may leave nothing to close. Doing this ahead of the
    // check on ok covers the failure path as well.
    if (store.db) Close_Store(store);
    if (!ok) {
        Report_Error(command, "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    // Set only on success, since Print_Scores takes a non-empty path to mean that ids is filled.
    out.store = path;
    Split_Stored(stored, out.gallery.records, out.gallery.names, out.ids);
    return EXIT_DONE;
}

// Reads --probe and --gallery; returns an exit code, EXIT_DONE when both loaded.
int Load_Pair(const Arguments& args, const char* command, Pair& out) {
    InputFormat probe_format, gallery_format;
    // The formats are settled first, before any file is touched, so a wrong name ends in
    // EXIT_USAGE and not in a failed read.
    if (!Format_Option(args, "--probe-format", &probe_format, command) ||
        !Format_Option(args, "--gallery-format", &gallery_format, command))
        return EXIT_USAGE;
    long long index = 0;
    // The range keeps index non-negative, which the casts to size_t further down depend on.
    if (!Integer_Option(args, "--probe-index", 0, INT32_MAX, &index, command)) return EXIT_USAGE;
    // Equal flags mean that --gallery and --store are both present or both absent, and either is
    // an error; exactly one of them passes.
    if (!args.Has("--probe") || args.Has("--gallery") == args.Has("--store")) {
        Report_Error(command, "give --probe P and --gallery G or --store S (see velquist %s --help)", command);
        return EXIT_USAGE;
    }
    // Refused instead of ignored, because the store branch below never uses gallery_format.
    if (args.Has("--store") && args.Has("--gallery-format")) {
        Report_Error(command, "--gallery-format is for --gallery; a store holds records");
        return EXIT_USAGE;
    }
    if (Unexpected_Argument(args, command)) return EXIT_USAGE;
    const std::string probe_path = args.Get("--probe");
    // --format is both sides': when one side fails under it, say how to set one alone.
    const auto one_side = [&](const char* side) {
        // A side with its own format option cannot have failed because of the shared --format, so
        // it gets no hint. The exit code is the same either way.
        if (args.Has("--format") && !args.Has(side))
            std::fprintf(stderr, "velquist %s: note: --format %s is the format of both files; %s F sets this "
                         "one's alone\n", command, args.Get("--format").c_str(), side);
        return EXIT_BAD_INPUT;
    };
    Loaded probe;
    if (!Load_Templates(probe_path, probe_format, probe)) return one_side("--probe-format");
    if (args.Has("--store")) {
        // Works because EXIT_DONE is 0; a failure code leaves the function at once, with its
        // message already reported.
        if (const int code = Load_Store_Gallery(args.Get("--store"), command, out)) return code;
    } else if (!Load_Templates(args.Get("--gallery"), gallery_format, out.gallery)) {
        return one_side("--gallery-format");
    }
    const std::size_t held = probe.records.size();
    // The check needs the number of records held, so it has to wait until the file is loaded. With
    // one template, only index 0 passes.
    if (std::size_t(index) >= held) {
        Report_Error(command, "--probe-index %lld: %s holds %s (0..%zu)", index, probe_path.c_str(),
                     Plural((long long)held, "template", "templates").c_str(), held - 1);
        return EXIT_USAGE;
    }
    // Only an unstated choice is pointed out; whoever passed --probe-index has already picked a
    // record. The note stays off stdout, where the results go.
    if (held > 1 && !args.Has("--probe-index"))
        std::fprintf(stderr, "velquist %s: note: %s holds %zu templates; the first (%s) is the probe "
                     "(--probe-index K takes another)\n",
                     command, probe_path.c_str(), held, Name_Line(probe.names[0]).c_str());
    out.probe = probe.records[size_t(index)];
    out.probe_name = probe.names[size_t(index)];
    out.probe_index = index;
    return EXIT_DONE;
}

// A malformed probe: said on stderr, and in JSON as "probe_malformed" with the
// error, for commands whose results it would empty.
std::string Probe_Malformed(const Pair& p, const char* command) {
    // The reason is returned as well as reported, because the JSON output carries it too. An empty
    // string is the good case, and then nothing is printed.
    const std::string reason = Malformed_Reason(p.probe);
    if (!reason.empty())
        Report_Error(command, "%s: malformed probe: %s; it scores 0 against every record, so no search can find "
                     "its duplicates", Name_Line(p.probe_name).c_str(), reason.c_str());
    return reason;
}

enum class Form { TEXT, JSON, CSV };

bool Output_Form(const Arguments& args, const char* command, Form* out) {
    // Ruled out here so that the nested choice below sees at most one of the two flags; with
    // neither, the form is TEXT.
    if (args.Has("--json") && args.Has("--csv")) {
        Report_Error(command, "give --json or --csv, not both");
        return false;
    }
    *out = args.Has("--json") ? Form::JSON : args.Has("--csv") ? Form::CSV : Form::TEXT;
    return true;
}

// One score per gallery record, in the chosen form; column names the score.
// Each record's key: its position in a gallery, its id in a store.
void Print_Scores(const Pair& p, const std::vector<int32_t>& scores, Form form, const char* column) {
    const std::vector<std::string>& names = p.gallery.names;
    const bool store = !p.store.empty();
    // The casts give both branches one type that matches %lld, whatever int64_t is on the
    // platform.
    const auto key = [&](std::size_t k) { return store ? (long long)p.ids[k] : (long long)k; };
    const char* key_name = store ? "id" : "position";
    // Text lines carry only the key and the score; names appear in CSV and JSON.
    if (form == Form::TEXT) {
        for (std::size_t k = 0; k < scores.size(); ++k) std::printf("%lld\t%d\n", key(k), scores[k]);
    } else if (form == Form::CSV) {
        std::printf("%s,name,%s\n", key_name, column);
        for (std::size_t k = 0; k < scores.size(); ++k)
            std::printf("%lld,%s,%d\n", key(k), Csv_Field(names[k]).c_str(), scores[k]);
    } else {
        // The object is written piece by piece: this call leaves it open after a comma, one of the
        // two branches below adds the counts, and the scores array closes it. Strings go through
        // Json_String, which supplies their quotes, so the format must not add any.
        std::printf("{\"probe\": %s, \"probe_index\": %lld, ", Json_String(p.probe_name).c_str(), p.probe_index);
        if (store) std::printf("\"store\": %s, \"records\": %zu, ", Json_String(p.store).c_str(), scores.size());
        else std::printf("\"gallery_count\": %zu, ", scores.size());
        std::printf("\"scores\": [");
        // The separator goes in front of each element except the first, so no comma trails, and an
        // empty list still gives a valid "scores": [].
        for (std::size_t k = 0; k < scores.size(); ++k)
            std::printf("%s{\"%s\": %lld, \"name\": %s, \"%s\": %d}", k ? ", " : "", key_name, key(k),
                        Json_String(names[k]).c_str(), column, scores[k]);
        std::printf("]}\n");
        // Called once the whole object is out. Malformed_Probe_Exit does the same after its own
        // hand-written object.
        Mark_Json_Printed();
    }
}

// score and prescore: a malformed probe is an error, in JSON an object with it.
int Malformed_Probe_Exit(const Pair& p, const std::string& reason, Form form) {
    // Only JSON needs something on stdout here. The fragment from Json_Error_Fields brings its own
    // leading comma, which is why the format has none before it.
    if (form == Form::JSON) {
        std::printf("{\"probe\": %s, \"probe_index\": %lld%s}\n", Json_String(p.probe_name).c_str(), p.probe_index,
                    Json_Error_Fields(reason).c_str());
        Mark_Json_Printed();
    }
    return EXIT_BAD_INPUT;
}

}  // namespace

int Run_Score(int argc, char** argv) {
    if (Wants_Help(argc, argv, SCORE_HELP)) return EXIT_DONE;
    Arguments args;
    // The first list holds the options that take a value, the second the plain flags. A new option
    // has to be added to the right list before args can answer for it.
    if (!Parse_Arguments(argc, argv, {"--probe", "--gallery", "--store", "--format", "--probe-format",
                                      "--gallery-format", "--probe-index"},
                         {"--json", "--csv"}, "score", args))
        return EXIT_USAGE;
    if (!Use_Kernel_From_Environment("score")) return EXIT_USAGE;
    Form form;
    // Decided before loading, so conflicting flags fail without reading a large gallery.
    if (!Output_Form(args, "score", &form)) return EXIT_USAGE;
    Pair p;
    if (const int code = Load_Pair(args, "score", p)) return code;
    // Must come before the scores are computed, since such a probe scores 0 everywhere and the
    // zeros would pass for real results.
    const std::string malformed = Probe_Malformed(p, "score");
    if (!malformed.empty()) return Malformed_Probe_Exit(p, malformed, form);
    // Sized up front because Compute_Match_Scores writes through the raw pointer, one score per
    // record.
    std::vector<int32_t> scores(p.gallery.records.size());
    if (!Compute_Match_Scores(p.probe, p.gallery.records.data(), int32_t(scores.size()), scores.data())) {
        Report_Error("score", "out of memory");
        return EXIT_BAD_INPUT;
    }
    Print_Scores(p, scores, form, "score");
    return EXIT_DONE;
}

int Run_PreScore(int argc, char** argv) {
    if (Wants_Help(argc, argv, PRESCORE_HELP)) return EXIT_DONE;
    Arguments args;
    if (!Parse_Arguments(argc, argv, {"--probe", "--gallery", "--store", "--format", "--probe-format",
                                      "--gallery-format", "--probe-index"},
                         {"--json", "--csv"}, "prescore", args))
        return EXIT_USAGE;
    if (!Use_Kernel_From_Environment("prescore")) return EXIT_USAGE;
    Form form;
    if (!Output_Form(args, "prescore", &form)) return EXIT_USAGE;
    Pair p;
    if (const int code = Load_Pair(args, "prescore", p)) return code;
    std::vector<int32_t> scores(p.gallery.records.size());
    // No default case: every status other than PRESCORES_DONE has to return inside the switch,
    // because whatever leaves it goes on to print the scores. A new status therefore needs its own
    // case.
    switch (Compute_PreScores(p.probe, p.gallery.records.data(), int32_t(scores.size()), scores.data())) {
        case PRESCORES_DONE: break;
        case PRESCORES_NO_MEMORY:
            Report_Error("prescore", "out of memory");
            return EXIT_BAD_INPUT;
        case PRESCORES_PROBE_UNDECODABLE:
            // The inner call runs first, so the error is reported by the time Json_Error_Fields
            // asks for Last_Error().
            return Malformed_Probe_Exit(p, Probe_Malformed(p, "prescore"), form);
    }
    Print_Scores(p, scores, form, "pre_score");
    return EXIT_DONE;
}

}  // namespace cli
}  // namespace velquist
