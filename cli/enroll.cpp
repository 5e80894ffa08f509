// velquist enroll: records from interchange or text minutiae files.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "cli/cli.h"
#include "velquist.h"

namespace velquist {
namespace cli {
namespace {

// Turns minutiae files into one gallery and its file of names. Run_Enroll settles the request,
// expands folders into a flat list of inputs, and gathers all records and names in memory in one
// Enrolled. With --append the old gallery goes into it first, so its records keep their positions
// and the new ones follow. The output is written in a single Write_Gallery call once all inputs
// have been gone through; a stop before that leaves an existing gallery as it was. Bad inputs and
// bad folders are counted on the way and decide the exit code.
const char HELP[] =
    "usage: velquist enroll [--format iso|ansi|text|records|auto] [--list FILE] [--keep-going]\n"
    "                       [--append] [--recursive] [--strict]\n"
    "                       [--name NAME | --names-from FILE | --name-by path|relative|basename]\n"
    "                       [--relative-to DIR] INPUT... -o GALLERY\n"
    "\n"
    "Converts each input into template records and writes them back to back to\n"
    "GALLERY, in the order given, with GALLERY.names beside it: the name of\n"
    "each record, one a line (line k names position k). A record is named by\n"
    "its source, the path as given (or as found in a folder) unless an option\n"
    "below names it; an input with several finger views gives one record per\n"
    "view, named INPUT#1, INPUT#2, ... A file of records keeps the names of\n"
    "its INPUT.names, so galleries merge with their names. A folder stands for\n"
    "every file in it, sorted by path (hidden files and the .names, .truth\n"
    "and .partial files beside a file skipped).\n"
    "\n"
    "Names are written one a line with a backslash as \\\\, a tab, line break\n"
    "or carriage return as \\t, \\n, \\r, and every other control byte and\n"
    "every byte not part of valid UTF-8 as \\xHH; reading undoes exactly these\n"
    "(a .names file of an older version, holding a backslash that starts none\n"
    "of them, is read with its lines as they stand). Text output shows names\n"
    "the same way. CSV output holds names exactly; JSON holds a name of valid\n"
    "UTF-8 exactly and shows each byte not part of valid UTF-8 as the text\n"
    "\\xHH (JSON being UTF-8).\n"
    "\n"
    "  -o, --output GALLERY  the gallery file to write (replaced if it exists)\n"
    "  --append              keep GALLERY's records and names first and add the\n"
    "                        inputs after them (a missing GALLERY starts empty)\n"
    "  --format F            the format of every input (default: found per file)\n"
    "  --list FILE           also read input paths from FILE, one a line\n"
    "  --keep-going          skip bad inputs (each is reported) instead of stopping\n"
    "  --strict              a malformed record (noted otherwise) is a bad input\n"
    "%s"
    "\n"
    "Interchange records: positions are scaled to 197 pixels per cm with the\n"
    "image's top-left corner at (0, 0); minutiae beyond 767 are dropped;\n"
    "directions are the stored counter-clockwise angle negated (y points down);\n"
    "type \"other\" is kept as a ridge ending; at most 60 minutiae are kept,\n"
    "highest quality first. Notes of what was dropped go to stderr, and so do\n"
    "notes of malformed records in record files (they score 0 in every search).\n"
    "\n"
    "A progress bar is shown when stderr is a terminal.\n"
    "exit: 0 written; 1 a bad input (nothing is written unless --keep-going);\n"
    "      2 usage; 4 the gallery could not be written\n";

// Malformed records of one input listed by name; the rest are counted.
constexpr int MALFORMED_LISTED = 10;

// Notes the malformed records of one input; returns how many there are.
std::size_t Note_Malformed(const std::string& input, const Conversion& c) {
    std::size_t malformed = 0;
    for (const EnrolledTemplate& t : c.templates) {
        // An empty reason means the record is well formed.
        const std::string reason = Malformed_Reason(t.record);
        if (reason.empty()) continue;
        // Tested before the count goes up, so counts 0 to 9 are listed. With 13 malformed records,
        // ten get a line each, the closing note says 3 more, and the return value is still 13.
        if (malformed < std::size_t(MALFORMED_LISTED))
            Report_Note("enroll", "%s: malformed: %s", Name_Line(t.name).c_str(), reason.c_str());
        ++malformed;
    }
    if (malformed > std::size_t(MALFORMED_LISTED))
        Report_Note("enroll", "%s: %zu more malformed records", input.c_str(),
                    malformed - std::size_t(MALFORMED_LISTED));
    return malformed;
}

// What enroll was asked: the inputs, how they are read and named, and the gallery.
struct EnrollRequest {
    // Read_Enroll_Request refuses an empty path, so the later steps can rely on one being here.
    std::string output;
    std::vector<std::string> given;   // the inputs, then those of --list
    InputFormat format;
    Naming naming;
    bool keep_going, strict, append, recursive;
};

// The options and the inputs; an exit code, EXIT_DONE when they hold.
int Read_Enroll_Request(int argc, char** argv, EnrollRequest& out) {
    // The options are registered first, parsed next and read last; the references taken below
    // belong to this object.
    CommandLine line("enroll");
    const Option& output = line.Value("-o,--output");
    const FormatOption format{line};
    const Option& list = line.Value("--list");
    const NamingOptions naming{line};
    const Option& keep_going = line.Flag("--keep-going");
    const Option& append = line.Flag("--append");
    const Option& strict = line.Flag("--strict");
    if (!line.Parse(argc, argv) || !format.Read(&out.format)) return EXIT_USAGE;
    // EXIT_DONE is zero, so any other code is passed straight up. Run_Enroll tests the result of
    // this method in the same way.
    if (const int code = naming.Read(out.naming)) return code;
    out.output = output.value;
    if (out.output.empty()) {
        Report_Error("enroll", "no output: give -o GALLERY (see velquist enroll --help)");
        return EXIT_USAGE;
    }
    out.given = line.Positional();
    if (list.Given()) {
        std::ifstream inputs(list.value);
        if (!inputs) {
            Report_Error("enroll", "%s: cannot open the list of inputs", list.value.c_str());
            return EXIT_BAD_INPUT;
        }
        // A path is the whole line, spaces included; only empty lines are dropped. These paths go
        // behind the inputs of the command line, which also fixes the order of their records in
        // the gallery.
        for (std::string l; std::getline(inputs, l);)
            if (!l.empty()) out.given.push_back(l);
    }
    // Tested after the list is read, so a --list file of nothing but empty lines, with no other
    // input, is a usage error too.
    if (out.given.empty()) {
        Report_Error("enroll", "no inputs (see velquist enroll --help)");
        return EXIT_USAGE;
    }
    out.keep_going = keep_going.Given();
    out.strict = strict.Given();
    out.append = append.Given();
    out.recursive = naming.recursive.Given();
    return EXIT_DONE;
}

// The gallery being written: its records and names, those of the gallery
// appended to (kept), and what was counted on the way.
struct Enrolled {
    // Parallel to names: entry k of both describes position k. Take adds to the two together, one
    // pair at a time, and nothing else here adds to either.
    std::vector<TemplateRecord> records;
    std::vector<std::string> names;
    // kept is the number of leading records that came from the appended gallery, 0 without
    // --append. malformed counts only records that were taken, and bad_files the inputs that were
    // left out.
    std::size_t kept = 0, malformed = 0, bad_files = 0;
    void Take(Conversion& c) {
        for (EnrolledTemplate& t : c.templates) {
            records.push_back(t.record);
            names.push_back(t.name);
        }
    }
};

// --append: the records of the gallery first; false when it cannot be read.
bool Read_Appended(const std::string& output, Enrolled& out) {
    std::error_code ec;
    Conversion c;
    // A missing gallery leaves c empty; the steps below then add nothing and set kept to 0.
    if (!std::filesystem::exists(output, ec)) {
        Report_Note("enroll", "%s does not exist yet: a new gallery", output.c_str());
    } else if (!Read_Templates(output, InputFormat::RECORDS, c)) {
        Report_Error("enroll", "--append: %s", c.error.c_str());
        return false;
    }
    Print_Notes(c.notes);
    out.malformed += Note_Malformed(output, c);
    out.Take(c);
    // Right only while nothing else has been taken: this method has to run before Enroll_Inputs,
    // or new records would count as kept ones.
    out.kept = out.records.size();
    return true;
}

// The records of every input; false when a bad one stops the enrolment.
bool Enroll_Inputs(const std::vector<Input>& inputs, const EnrollRequest& r, Enrolled& out) {
    Progress progress = Start_Progress("enrolling", (long long)inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Conversion c;
        // c is new for each input, so whatever a failed read leaves in it goes no further than its
        // notes.
        const bool read = Read_Templates(inputs[i].path, r.format, c, inputs[i].name);
        std::size_t m = 0;
        // Counted ahead of Note_Malformed, which prints as it counts. The progress bar has to be
        // interrupted before the first message, so it must be known by now whether there will be
        // one.
        for (const EnrolledTemplate& t : c.templates) m += !Malformed_Reason(t.record).empty();
        if (!read || !c.notes.empty() || m) Interrupt_Progress(progress);
        if (!read) Report_Error("enroll", "%s", c.error.c_str());
        Print_Notes(c.notes);
        Note_Malformed(inputs[i].path, c);
        // --strict refuses the whole input, not just the record: a file of 5 records with 1
        // malformed adds none of them.
        if (m && r.strict)
            Report_Error("enroll", "%s: %s (--strict)", inputs[i].path.c_str(),
                         Plural((long long)m, "malformed record", "malformed records").c_str());
        if (!read || (m && r.strict)) {
            ++out.bad_files;
            // Returning here makes Run_Enroll stop before it writes anything.
            if (!r.keep_going) return false;
            continue;
        }
        // Reached only by inputs that are taken, so the total fits the gallery and leaves out
        // malformed records of skipped files.
        out.malformed += m;
        out.Take(c);
        Advance_Progress(progress, (long long)(i + 1));
    }
    Finish_Progress(progress);
    return true;
}

// What was written, on stderr.
void Print_Enrolled(const EnrollRequest& r, std::size_t inputs, std::size_t bad, const Enrolled& e) {
    // With 100 records kept, 130 in all, and 2 of 12 inputs bad, this reads "30 records from 10
    // inputs", followed by "added to the 100 records of" and the path.
    std::string summary = Plural((long long)(e.records.size() - e.kept), "record", "records") + " from " +
                          Plural((long long)(inputs - e.bad_files), "input", "inputs");
    if (r.append) summary += " added to the " + Plural((long long)e.kept, "record", "records") + " of";
    else summary += " written to";
    std::fprintf(stderr, "velquist enroll: %s %s (names in %s)", summary.c_str(), r.output.c_str(),
                 Names_Path(r.output).c_str());
    // bad also holds the folders counted by Gather_Inputs, whereas the input count above subtracts
    // bad_files alone, since only those were in the list of inputs.
    if (bad) std::fprintf(stderr, "; %s skipped", Plural((long long)bad, "bad input", "bad inputs").c_str());
    std::fputc('\n', stderr);
    if (e.malformed)
        Report_Note("enroll", "%s, which score 0 in every search (--strict refuses them)",
                    Plural((long long)e.malformed, "malformed record", "malformed records").c_str());
    // Only a warning: the file is already written and the exit code does not change. Records kept
    // by --append count towards the limit as well.
    if (e.records.size() > std::size_t(VELQUIST_MAX_GALLERY))
        std::fprintf(stderr, "velquist enroll: warning: %s records: a gallery holds 1..100,000, so no search "
                     "takes this one whole\n", Thousands((long long)e.records.size()).c_str());
}

}  // namespace

int Run_Enroll(int argc, char** argv) {
    const std::string help = Help_With_Naming(HELP);
    if (Wants_Help(argc, argv, help.c_str())) return EXIT_DONE;
    EnrollRequest r;
    if (const int code = Read_Enroll_Request(argc, argv, r)) return code;
    // Serves the ways out that come before Write_Gallery and are due to a bad input.
    const auto stop = [&]() {
        std::fprintf(stderr, "velquist enroll: nothing written\n");
        return EXIT_BAD_INPUT;
    };
    // Folders become their files, in place.
    std::vector<Input> inputs;
    std::size_t bad_folders = 0;
    // Only a bad input gets the closing line; any other code is returned as it came.
    if (const int code = Gather_Inputs(r.given, r.recursive, r.naming, r.keep_going, "enroll", inputs, bad_folders))
        return code == EXIT_BAD_INPUT ? stop() : code;
    Enrolled e;
    // The order matters: the old gallery must be in e before the inputs, and if it cannot be read
    // no input is opened.
    if ((r.append && !Read_Appended(r.output, e)) || !Enroll_Inputs(inputs, r, e)) return stop();
    // The one write of the command. Under --append the old gallery has been read in full by now,
    // which it must be, since the same path is replaced here.
    if (!Write_Gallery(r.output, e.records, e.names)) return EXIT_OUTPUT;
    const std::size_t bad = bad_folders + e.bad_files;
    Print_Enrolled(r, inputs.size(), bad, e);
    // A gallery written without some of its inputs still ends in EXIT_BAD_INPUT, so a script that
    // uses --keep-going can tell that something was skipped.
    return bad ? EXIT_BAD_INPUT : EXIT_DONE;
}

}  // namespace cli
}  // namespace velquist
