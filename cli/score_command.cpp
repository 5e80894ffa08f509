// velquist score and prescore: a probe's scores against every record of a gallery or a store.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/sources.h"
#include "gallery/store.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace cli {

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
    // A copy of the chosen record, so the rest of the probe file can be dropped when Load_Pair
    // returns.
    TemplateRecord probe;
    std::string probe_name;
    long long probe_index;
    Source gallery;
};

// The options of score and prescore.
struct PairLine {
    // Must stay the first member: the options below are references obtained from line, and members
    // are initialised in the order they are declared.
    CommandLine line;
    const Option& probe;
    const Option& gallery;
    const Option& store;
    const SideFormats formats;
    const Option& probe_index;
    const Option& json;
    const Option& csv;
    explicit PairLine(const char* command)
        : line(command),
          probe(line.Value("--probe")),
          gallery(line.Value("--gallery")),
          store(line.Value("--store")),
          formats(line),
          probe_index(line.Value("--probe-index")),
          json(line.Flag("--json")),
          csv(line.Flag("--csv")) {}
};

// Reads --probe and --gallery; returns an exit code, EXIT_DONE when both loaded.
int Load_Pair(const PairLine& o, const char* command, Pair& out) {
    // Every option is checked before a file is opened, so a usage mistake ends with EXIT_USAGE
    // even when the files are bad too. The probe is loaded before the gallery or store, so if both
    // are unreadable the probe's error is the one that ends the command.
    InputFormat probe_format, gallery_format;
    if (!o.formats.Probe(&probe_format) || !o.formats.Gallery(&gallery_format)) return EXIT_USAGE;
    long long index = 0;
    if (!Integer_Option(o.probe_index, 0, INT32_MAX, &index, command)) return EXIT_USAGE;
    // Equal Given values mean that --gallery and --store were both given or both left out; exactly
    // one is needed.
    if (!o.probe.Given() || o.gallery.Given() == o.store.Given()) {
        Report_Error(command, "give --probe P and --gallery G or --store S (see velquist %s --help)", command);
        return EXIT_USAGE;
    }
    if (o.store.Given() && o.formats.gallery.Given()) {
        Report_Error(command, "--gallery-format is for --gallery; a store holds records");
        return EXIT_USAGE;
    }
    if (Unexpected_Argument(o.line)) return EXIT_USAGE;
    const std::string probe_path = o.probe.value;
    // --format is both sides': when one side fails under it, say how to set one alone.
    const auto one_side = [&](const FormatOption& side) {
        // The note appears only when the failing side ran under the shared --format. A side with
        // its own format option, or a run without --format, gets just the loader's error.
        if (o.formats.format.Given() && !side.Given())
            Report_Note(command, "--format %s is the format of both files; %s F sets this one's alone",
                        o.formats.format.option.value.c_str(), side.option.name.c_str());
        return EXIT_BAD_INPUT;
    };
    Loaded probe;
    if (!Load_Templates(probe_path, probe_format, probe)) return one_side(o.formats.probe);
    if (o.store.Given()) {
        // A store's own exit code is passed on as it is, while a gallery that fails to load ends
        // in EXIT_BAD_INPUT through one_side.
        if (const int code = Load_Store(o.store.value, command, out.gallery)) return code;
    } else if (Load_Gallery(o.gallery.value, gallery_format, out.gallery)) {
        return one_side(o.formats.gallery);
    }
    const std::size_t held = probe.records.size();
    // The option's range could not be checked against the file before it was read, so the index is
    // compared with the real count here. With 3 templates, 0..2 pass and 3 is a usage error.
    if (std::size_t(index) >= held) {
        Report_Error(command, "--probe-index %lld: %s holds %s (0..%zu)", index, probe_path.c_str(),
                     Plural((long long)held, "template", "templates").c_str(), held - 1);
        return EXIT_USAGE;
    }
    // Taking the first of several templates silently could score the wrong finger, so the note
    // names it. An explicit --probe-index 0 gives the same probe without the note.
    if (held > 1 && !o.probe_index.Given())
        Report_Note(command, "%s holds %zu templates; the first (%s) is the probe (--probe-index K takes another)",
                    probe_path.c_str(), held, Name_Line(probe.names[0]).c_str());
    out.probe = probe.records[size_t(index)];
    out.probe_name = probe.names[size_t(index)];
    out.probe_index = index;
    return EXIT_DONE;
}

// A malformed probe: said on stderr, and in JSON as "probe_malformed" with the
// error, for commands whose results it would empty.
std::string Probe_Malformed(const Pair& p, const char* command) {
    // An empty string means the probe is well formed, and callers test for that; otherwise the
    // reason has already been reported when it is returned.
    const std::string reason = Malformed_Reason(p.probe);
    if (!reason.empty())
        Report_Error(command, "%s: malformed probe: %s; it scores 0 against every record, so no search can find "
                     "its duplicates", Name_Line(p.probe_name).c_str(), reason.c_str());
    return reason;
}

enum class Form { TEXT, JSON, CSV };

bool Output_Form(const PairLine& o, const char* command, Form* out) {
    // Refuses the pair before anything is loaded. On false, *out is left unset, so the caller must
    // not go on to use it.
    if (o.json.Given() && o.csv.Given()) {
        Report_Error(command, "give --json or --csv, not both");
        return false;
    }
    *out = o.json.Given() ? Form::JSON : o.csv.Given() ? Form::CSV : Form::TEXT;
    return true;
}

// One score per gallery record, in the chosen form; column names the score.
// Each record's key: its position in a gallery, its id in a store.
void Print_Scores(const Pair& p, const std::vector<int32_t>& scores, Form form, const char* column) {
    const std::vector<std::string>& names = p.gallery.names;
    const bool store = p.gallery.store;
    // Turns an index into the scores into the key the user sees, so the three forms below need not
    // tell a gallery from a store row by row.
    const auto key = [&](std::size_t k) { return (long long)p.gallery.Key(int64_t(k)); };
    const char* key_name = store ? "id" : "position";
    if (form == Form::TEXT) {
        // scores and the gallery's names run in parallel: index k is the same record in both, and
        // the output keeps that order.
        for (std::size_t k = 0; k < scores.size(); ++k) std::printf("%lld\t%d\n", key(k), scores[k]);
    } else if (form == Form::CSV) {
        std::printf("%s,name,%s\n", key_name, column);
        for (std::size_t k = 0; k < scores.size(); ++k) {
            std::printf("%lld,", key(k));
            // The row is printed in three parts because a name may hold a NUL byte, at which
            // printf's %s would stop.
            Print_Csv_Field(names[k]);
            std::printf(",%d\n", scores[k]);
        }
    } else {
        Json result;
        Put_Name(result, "probe", p.probe_name);
        result["probe_index"] = p.probe_index;
        if (store) {
            Put_Name(result, "store", p.gallery.path);
            result["records"] = scores.size();
        } else {
            result["gallery_count"] = scores.size();
        }
        // rows refers into result, so the other keys are set before it is taken and nothing is
        // added to result while rows are appended.
        Json& rows = result["scores"] = Json::array();
        for (std::size_t k = 0; k < scores.size(); ++k) {
            Json row{{key_name, key(k)}};
            Put_Name(row, "name", names[k]);
            row[column] = scores[k];
            rows.push_back(std::move(row));
        }
        Print_Json(result);
    }
}

// score and prescore: a malformed probe is an error, in JSON an object with it.
int Malformed_Probe_Exit(const Pair& p, const std::string& reason, Form form) {
    // In text and CSV form nothing goes to stdout; the error on stderr and the exit code are the
    // whole answer. The caller has the reason from Probe_Malformed, which has already reported it.
    if (form == Form::JSON) {
        Json result;
        Put_Name(result, "probe", p.probe_name);
        result["probe_index"] = p.probe_index;
        Add_Malformed_Probe(result, reason);
        Print_Json(result);
    }
    return EXIT_BAD_INPUT;
}

}  // namespace

// Runs in stages that each may end the command: help, parsing, the kernel choice, the output form,
// loading, then the probe check. Printing starts only after all scores are computed, so a failure
// leaves no partial table on stdout.
int Run_Score(int argc, char** argv) {
    if (Wants_Help(argc, argv, SCORE_HELP)) return EXIT_DONE;
    PairLine o("score");
    if (!o.line.Parse(argc, argv)) return EXIT_USAGE;
    if (!Use_Kernel_From_Environment("score")) return EXIT_USAGE;
    Form form;
    if (!Output_Form(o, "score", &form)) return EXIT_USAGE;
    Pair p;
    if (const int code = Load_Pair(o, "score", p)) return code;
    // Checked before scoring, since a malformed probe would otherwise give a column of zeros that
    // looks like a real result.
    const std::string malformed = Probe_Malformed(p, "score");
    if (!malformed.empty()) return Malformed_Probe_Exit(p, malformed, form);
    // One slot per record, sized before the call because Velquist_Scores writes into the buffer it
    // is handed.
    std::vector<int32_t> scores(p.gallery.records.size());
    if (Velquist_Scores(&p.probe, p.gallery.records.data(), int32_t(scores.size()), scores.data()) !=
        VELQUIST_ENROL_OK) {
        Report_Error("score", "out of memory");
        return EXIT_BAD_INPUT;
    }
    Print_Scores(p, scores, form, "score");
    return EXIT_DONE;
}

// Follows the same stages as Run_Score, but learns of an unusable probe from the status of
// Velquist_PreScores rather than by checking beforehand.
int Run_PreScore(int argc, char** argv) {
    if (Wants_Help(argc, argv, PRESCORE_HELP)) return EXIT_DONE;
    PairLine o("prescore");
    if (!o.line.Parse(argc, argv)) return EXIT_USAGE;
    if (!Use_Kernel_From_Environment("prescore")) return EXIT_USAGE;
    Form form;
    if (!Output_Form(o, "prescore", &form)) return EXIT_USAGE;
    Pair p;
    if (const int code = Load_Pair(o, "prescore", p)) return code;
    std::vector<int32_t> scores(p.gallery.records.size());
    switch (Velquist_PreScores(&p.probe, p.gallery.records.data(), int32_t(scores.size()), scores.data())) {
        case VELQUIST_ENROL_OK: break;
        // Probe_Malformed is called here for its message and its reason; the scores are not
        // printed on this path.
        case VELQUIST_ENROL_PROBE_UNDECODABLE: return Malformed_Probe_Exit(p, Probe_Malformed(p, "prescore"), form);
        default:
            Report_Error("prescore", "out of memory");
            return EXIT_BAD_INPUT;
    }
    // The column name is also the JSON key of each row, so it has to match the pre_score that the
    // help text promises.
    Print_Scores(p, scores, form, "pre_score");
    return EXIT_DONE;
}

}  // namespace cli
}  // namespace velquist
