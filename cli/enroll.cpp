// velquist enroll: records from interchange or text minutiae files.
#include <cstdio>
#include <fstream>

#include "cli/cli.h"

namespace velquist {
namespace cli {
namespace {

const char HELP[] =
    "usage: velquist enroll [--format iso|ansi|text|records|auto] [--list FILE] [--keep-going]\n"
    "                       INPUT... -o GALLERY\n"
    "\n"
    "Converts each input into template records and writes them back to back to\n"
    "GALLERY, in the order given, with GALLERY.names beside it: the source of\n"
    "each record, one a line (line k names position k). An input with several\n"
    "finger views gives one record per view, named INPUT#1, INPUT#2, ...\n"
    "\n"
    "  -o, --output GALLERY  the gallery file to write (replaced if it exists)\n"
    "  --format F            the format of every input (default: found per file)\n"
    "  --list FILE           also read input paths from FILE, one a line\n"
    "  --keep-going          skip bad inputs (each is reported) instead of stopping\n"
    "\n"
    "Interchange records: positions are scaled to 197 pixels per cm with the\n"
    "image's top-left corner at (0, 0); minutiae beyond 767 are dropped;\n"
    "directions are the stored counter-clockwise angle negated (y points down);\n"
    "type \"other\" is kept as a ridge ending; at most 60 minutiae are kept,\n"
    "highest quality first. Notes of what was dropped go to stderr.\n"
    "\n"
    "A progress bar is shown when stderr is a terminal.\n"
    "exit: 0 written; 1 a bad input (nothing is written unless --keep-going);\n"
    "      2 usage; 4 the gallery could not be written\n";

}  // namespace

int Run_Enroll(int argc, char** argv) {
    if (Wants_Help(argc, argv, HELP)) return EXIT_DONE;
    Arguments args;
    if (!Parse_Arguments(argc, argv, {"-o", "--output", "--format", "--list"}, {"--keep-going"}, "enroll", args))
        return EXIT_USAGE;
    InputFormat format;
    if (!Format_Option(args, &format, "enroll")) return EXIT_USAGE;
    const std::string output = args.Get("-o", args.Get("--output"));
    if (output.empty()) {
        std::fprintf(stderr, "velquist enroll: no output: give -o GALLERY (see velquist enroll --help)\n");
        return EXIT_USAGE;
    }
    std::vector<std::string> inputs = args.positional;
    if (args.Has("--list")) {
        std::ifstream list(args.Get("--list"));
        if (!list) {
            std::fprintf(stderr, "velquist enroll: %s: cannot open the list of inputs\n", args.Get("--list").c_str());
            return EXIT_BAD_INPUT;
        }
        for (std::string line; std::getline(list, line);)
            if (!line.empty()) inputs.push_back(line);
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "velquist enroll: no inputs (see velquist enroll --help)\n");
        return EXIT_USAGE;
    }

    const bool keep_going = args.Has("--keep-going");
    std::vector<TemplateRecord> records;
    std::vector<std::string> names;
    int bad = 0;
    Progress progress = Start_Progress("enrolling", (long long)inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Conversion c;
        if (!Convert_File(inputs[i], format, c)) {
            Interrupt_Progress(progress);
            std::fprintf(stderr, "velquist enroll: %s\n", c.error.c_str());
            ++bad;
            if (!keep_going) {
                std::fprintf(stderr, "velquist enroll: nothing written\n");
                return EXIT_BAD_INPUT;
            }
            continue;
        }
        if (!c.notes.empty()) Interrupt_Progress(progress);
        Print_Notes(c.notes);
        for (EnrolledTemplate& t : c.templates) {
            records.push_back(t.record);
            names.push_back(t.name);
        }
        Advance_Progress(progress, (long long)(i + 1));
    }
    Finish_Progress(progress);
    if (!Write_Gallery(output, records, names)) return EXIT_OUTPUT;
    std::fprintf(stderr, "velquist enroll: %zu records from %zu inputs written to %s (names in %s)%s\n",
                 records.size(), inputs.size() - std::size_t(bad), output.c_str(), Names_Path(output).c_str(),
                 bad ? ", bad inputs skipped" : "");
    if (records.size() > 100000)
        std::fprintf(stderr, "velquist enroll: note: a search takes galleries of at most 100,000 records\n");
    return bad ? EXIT_BAD_INPUT : EXIT_DONE;
}

}  // namespace cli
}  // namespace velquist
