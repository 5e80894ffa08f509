// velquist: enrol, search, score and inspect fingerprint templates from a shell.
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "velquist_enrol.h"

namespace {

// One text for three uses: on stdout when help is asked for, on stderr when no command is given,
// and on stderr after the message for an unknown command. It is passed to fputs or as a "%s"
// argument, never as a format.
const char USAGE[] =
    "usage: velquist COMMAND [ARGUMENTS]\n"
    "\n"
    "Duplicate search over 512-byte fingerprint template records.\n"
    "\n"
    "commands:\n"
    "  enroll    make a gallery from ISO, ANSI, text or record files, or folders\n"
    "  search    look for duplicates of a probe (or of many) in a gallery or a store\n"
    "            (the library's search)\n"
    "  store     keep a gallery in a store: add, remove, list, info, export,\n"
    "            upgrade, check, salvage, backup, audit\n"
    "  dedupe    every duplicate pair in a gallery or a store\n"
    "  serve     a store kept in memory behind an HTTP API and a web page: search,\n"
    "            enrol unless a duplicate, records, metrics\n"
    "  score     the match score of a probe against every gallery record\n"
    "  prescore  the pre-score of every gallery record's descriptor block\n"
    "  inspect   show the minutiae, descriptors and pairs of a record\n"
    "  show      a picture of one comparison (SVG or PNG): the minutiae aligned,\n"
    "            the correspondences, the score; or of one template's pairs\n"
    "  synth     generate synthetic fingers and impressions, with their ground truth\n"
    "  demo      an indexed search over 50,000 generated templates, timed\n"
    "  evaluate  false match and false non-match rates per security level, on\n"
    "            folders of templates named FINGER_IMPRESSION (the FVC layout)\n"
    "            or on a synth gallery by its ground truth\n"
    "  bench     whole calls of the search timed on this machine, one core and\n"
    "            all cores, on FVC2002-based or synthetic galleries\n"
    "\n"
    "Run 'velquist COMMAND --help' for the arguments of a command and\n"
    "'velquist --version' for the version.\n"
    "\n"
    "Inputs: a probe or gallery may be a file of records (512 bytes each, back to\n"
    "back, with names in FILE.names), an ISO/IEC 19794-2:2005 or ANSI/INCITS\n"
    "378-2004 finger minutiae record, or text with one minutia a line,\n"
    "'x y direction kind [feature_word]'. The format is found from the content\n"
    "and the file name (.iso, .ansi or .378, .txt or .min), or given by --format\n"
    "(iso, ansi, text, records or auto). With --json, an error is printed as a\n"
    "JSON object {\"error\": ..., \"exit_code\": ...} too.\n"
    "\n"
    "environment:\n"
    "  VELQUIST_KERNEL  search, score, prescore, bench: the form of the vector\n"
    "                   loops, portable, sse2, avx2 or avx512 (default: the widest\n"
    "                   this processor runs; every form gives the same results);\n"
    "                   a form the processor or the build lacks is refused (exit 2)\n"
    "\n"
    "exit codes:\n"
    "  0  done (search: the search ran, with status 0 or -4)\n"
    "  1  an input could not be read or converted, or a record is malformed\n"
    "     (search, score, prescore: the probe)\n"
    "  2  usage: unknown command or option, missing or bad argument\n"
    "  3  the search returned status -1, -2 or -5\n"
    "  4  an output file could not be written\n";

// Looks at the raw arguments, not at a parsed command line, so it gives an answer even when the
// command failed while parsing. The scan stops at "--": "a --json -- b" gives true, while "a --
// --json" gives false, since what follows "--" is not taken as an option.
bool Asks_For_Json(int argc, char** argv) {
    for (int i = 0; i < argc && std::strcmp(argv[i], "--"); ++i)
        if (!std::strcmp(argv[i], "--json")) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velquist::cli;
    // Must come before argv[1] is read. A missing command is a usage error, so the text goes to
    // stderr and stdout stays empty.
    if (argc < 2) {
        std::fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    const char* command = argv[1];
    // Only the first argument is tested here; "velquist inspect --help" passes on to the command,
    // which prints its own help.
    if (!std::strcmp(command, "--help") || !std::strcmp(command, "-h") || !std::strcmp(command, "help")) {
        std::fputs(USAGE, stdout);
        return EXIT_DONE;
    }
    if (!std::strcmp(command, "--version")) {
        std::printf("velquist %s\n", velquist_version());
        return EXIT_DONE;
    }
    struct Command {
        const char* name;
        int (*run)(int, char**);
        // Decides whether main may add the JSON error object; where it is false main prints none,
        // even with --json among the arguments.
        bool json;   // takes --json
    };
    // A command can be run only through its row here. Names are compared whole and with case, so
    // no abbreviation matches.
    const Command commands[] = {
        {"enroll", Run_Enroll, false},   {"search", Run_Search, true},  {"score", Run_Score, true},
        {"prescore", Run_PreScore, true}, {"inspect", Run_Inspect, false}, {"synth", Run_Synth, false},
        {"demo", Run_Demo, false},       {"evaluate", Run_Evaluate, true},
        {"bench", Run_Bench, false},     {"store", Run_Store, false},       {"dedupe", Run_Dedupe, true},
        {"serve", Run_Serve, false},     {"show", Run_Show, false},
    };
    for (const Command& c : commands) {
        if (std::strcmp(command, c.name)) continue;
        // The command gets what follows its name: for "velquist search a b --json" argc is 5, so
        // it gets 3 arguments with "a" at index 0. A failing code does not by itself mean that no
        // JSON was printed: a command may print its result and still return one, so Json_Printed
        // is asked too, which keeps a second object off stdout.
        const int code = c.run(argc - 2, argv + 2);
        // Asked for JSON, a command that failed before its result gives the error as one.
        if (code != EXIT_DONE && c.json && Asks_For_Json(argc - 2, argv + 2) && !Json_Printed())
            Print_Json_Error(code);
        // The command's own code is returned unchanged, whether or not an error object was added.
        return code;
    }
    // Reached only when no row matched, since a matching row returns from inside the loop.
    std::fprintf(stderr, "velquist: unknown command \"%s\"\n\n%s", command, USAGE);
    return EXIT_USAGE;
}
