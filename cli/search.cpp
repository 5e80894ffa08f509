// velquist search, score and prescore: a probe against a gallery.
#include <cstdio>

#include "cli/cli.h"
#include "enrol/scoring.h"
#include "search/search.h"
#include "velquist.h"

namespace velquist {
namespace cli {
namespace {

const char SEARCH_HELP[] =
    "usage: velquist search --probe P --gallery G [--level N] [--json] [--format F]\n"
    "\n"
    "Runs the library's duplicate search: which gallery records are duplicates of\n"
    "the probe at security level N (0..7, default 3; thresholds 140, 150, 165,\n"
    "180, 195, 210, 225, 240: a record matches when its score, capped at 2047,\n"
    "is above the level's threshold). Prints the status with its meaning, then\n"
    "each match as position<TAB>name, in the order the search reports them\n"
    "(ascending below 30,000 records, highest pre-score first from 30,000 on).\n"
    "\n"
    "  --probe P     the probe: its first record or finger view is used\n"
    "  --gallery G   1..100,000 records (names from G.names when present)\n"
    "  --level N     security level 0..7 (default 3)\n"
    "  --json        print one JSON object instead\n"
    "  --format F    the format of both files (default: found per file)\n"
    "\n"
    "statuses: 0 fewer than 200 matches; -1 bad argument (gallery size or level);\n"
    "  -2 memory; -4 the 200th match stopped the scan; -5 malformed probe with a\n"
    "  gallery of 30,000 or more\n"
    "exit: 0 the search ran (status 0 or -4); 1 a bad input; 2 usage;\n"
    "      3 status -1, -2 or -5\n";

const char SCORE_HELP[] =
    "usage: velquist score --probe P --gallery G [--format F]\n"
    "\n"
    "Prints one line per gallery record, position<TAB>score: the match score as\n"
    "the search computes it, before its cap of 2047 (the first record compared\n"
    "from scratch, every later one against the probe side prepared then). A\n"
    "malformed record scores 0; a malformed probe makes every score 0.\n"
    "exit: 0 done; 1 a bad input; 2 usage\n";

const char PRESCORE_HELP[] =
    "usage: velquist prescore --probe P --gallery G [--format F]\n"
    "\n"
    "Prints one line per gallery record, position<TAB>pre-score: the score\n"
    "(0..2736) of the record's descriptor block against the probe's descriptors,\n"
    "by which a search of 30,000 records or more ranks its candidates.\n"
    "exit: 0 done; 1 a bad input or a malformed probe; 2 usage\n";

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

const char* Status_Meaning(int32_t status) {
    switch (status) {
        case VELQUIST_OK: return "the scan ended with fewer than 200 matches";
        case VELQUIST_BAD_ARGUMENT: return "bad argument: gallery size outside 1..100,000 or level above 7";
        case VELQUIST_NO_MEMORY: return "a per-call block could not be acquired";
        case VELQUIST_RESULT_LIMIT: return "the 200th match was stored and the scan stopped";
        case VELQUIST_PROBE_UNDECODABLE: return "the probe is malformed (gallery of 30,000 or more)";
        default: return "unknown status";
    }
}

struct Pair {
    Loaded probe, gallery;
};

// Reads --probe and --gallery; returns an exit code, EXIT_DONE when both loaded.
int Load_Pair(const Arguments& args, const char* command, Pair& out) {
    InputFormat format;
    if (!Format_Option(args, &format, command)) return EXIT_USAGE;
    if (!args.Has("--probe") || !args.Has("--gallery")) {
        std::fprintf(stderr, "velquist %s: give --probe P and --gallery G (see velquist %s --help)\n", command,
                     command);
        return EXIT_USAGE;
    }
    if (!args.positional.empty()) {
        std::fprintf(stderr, "velquist %s: unexpected argument \"%s\"\n", command, args.positional[0].c_str());
        return EXIT_USAGE;
    }
    if (!Load_Templates(args.Get("--probe"), format, out.probe)) return EXIT_BAD_INPUT;
    if (!Load_Templates(args.Get("--gallery"), format, out.gallery)) return EXIT_BAD_INPUT;
    if (out.probe.records.size() > 1)
        std::fprintf(stderr, "velquist %s: note: %s holds %zu templates; the first (%s) is the probe\n", command,
                     args.Get("--probe").c_str(), out.probe.records.size(), out.probe.names[0].c_str());
    return EXIT_DONE;
}

void Print_Scores(const std::vector<int32_t>& scores) {
    for (std::size_t k = 0; k < scores.size(); ++k) std::printf("%zu\t%d\n", k, scores[k]);
}

}  // namespace

int Run_Search(int argc, char** argv) {
    if (Wants_Help(argc, argv, SEARCH_HELP)) return EXIT_DONE;
    Arguments args;
    if (!Parse_Arguments(argc, argv, {"--probe", "--gallery", "--level", "--format"}, {"--json"}, "search", args))
        return EXIT_USAGE;
    long long level = 3;
    if (!Integer_Option(args, "--level", 0, 7, &level, "search")) return EXIT_USAGE;
    Pair p;
    if (const int code = Load_Pair(args, "search", p)) return code;
    const std::vector<TemplateRecord>& gallery = p.gallery.records;
    const int32_t count = gallery.size() > std::size_t(INT32_MAX) ? INT32_MAX : int32_t(gallery.size());

    int32_t found[VELQUIST_MAX_RESULTS];
    int32_t found_count = 0;
    const int32_t status = Velquist(&p.probe.records[0], gallery.data(), count, uint32_t(level), found, &found_count);
    const bool ran = status == VELQUIST_OK || status == VELQUIST_RESULT_LIMIT;
    if (!ran) found_count = 0;
    const int threshold = Threshold_Table[level];

    if (args.Has("--json")) {
        std::printf("{\"status\": %d, \"status_name\": \"%s\", \"meaning\": %s, \"level\": %lld, \"threshold\": %d, "
                    "\"gallery_count\": %zu, \"probe\": %s, \"matches\": [",
                    status, Status_Name(status), Json_String(Status_Meaning(status)).c_str(), level, threshold,
                    gallery.size(), Json_String(p.probe.names[0]).c_str());
        for (int32_t i = 0; i < found_count; ++i)
            std::printf("%s{\"position\": %d, \"name\": %s}", i ? ", " : "", found[i],
                        Json_String(p.gallery.names[size_t(found[i])]).c_str());
        std::printf("]}\n");
    } else {
        std::printf("status %d (%s): %s\n", status, Status_Name(status), Status_Meaning(status));
        if (ran) {
            std::printf("level %lld: scores above %d; %d match%s among %zu records\n", level, threshold, found_count,
                        found_count == 1 ? "" : "es", gallery.size());
            for (int32_t i = 0; i < found_count; ++i)
                std::printf("%d\t%s\n", found[i], p.gallery.names[size_t(found[i])].c_str());
        }
    }
    return ran ? EXIT_DONE : EXIT_SEARCH_STATUS;
}

int Run_Score(int argc, char** argv) {
    if (Wants_Help(argc, argv, SCORE_HELP)) return EXIT_DONE;
    Arguments args;
    if (!Parse_Arguments(argc, argv, {"--probe", "--gallery", "--format"}, {}, "score", args)) return EXIT_USAGE;
    Pair p;
    if (const int code = Load_Pair(args, "score", p)) return code;
    std::vector<int32_t> scores(p.gallery.records.size());
    if (!Compute_Match_Scores(p.probe.records[0], p.gallery.records.data(), int32_t(scores.size()), scores.data())) {
        std::fprintf(stderr, "velquist score: out of memory\n");
        return EXIT_BAD_INPUT;
    }
    Print_Scores(scores);
    return EXIT_DONE;
}

int Run_PreScore(int argc, char** argv) {
    if (Wants_Help(argc, argv, PRESCORE_HELP)) return EXIT_DONE;
    Arguments args;
    if (!Parse_Arguments(argc, argv, {"--probe", "--gallery", "--format"}, {}, "prescore", args)) return EXIT_USAGE;
    Pair p;
    if (const int code = Load_Pair(args, "prescore", p)) return code;
    std::vector<int32_t> scores(p.gallery.records.size());
    switch (Compute_PreScores(p.probe.records[0], p.gallery.records.data(), int32_t(scores.size()), scores.data())) {
        case PRESCORES_DONE: break;
        case PRESCORES_NO_MEMORY:
            std::fprintf(stderr, "velquist prescore: out of memory\n");
            return EXIT_BAD_INPUT;
        case PRESCORES_PROBE_UNDECODABLE:
            std::fprintf(stderr, "velquist prescore: %s: malformed probe: %s\n", p.probe.names[0].c_str(),
                         Malformed_Reason(p.probe.records[0]).c_str());
            return EXIT_BAD_INPUT;
    }
    Print_Scores(scores);
    return EXIT_DONE;
}

}  // namespace cli
}  // namespace velquist
