// The velquist program: shared parts of its subcommands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "enrol/enrolment.h"
#include "enrol/text_forms.h"   // Name_Line, Json_String, Csv_Field: names in every text form
#include "template/template_record.h"
#include "velquist.h"

namespace velquist {
namespace cli {

// The thresholds of the security levels, as the library's header gives them.
inline constexpr int32_t LEVEL_THRESHOLDS[VELQUIST_LEVELS] = VELQUIST_THRESHOLDS;

// Exit codes of every subcommand.
enum ExitCode {
    EXIT_DONE = 0,          // done; for search: the search ran (status 0 or -4)
    EXIT_BAD_INPUT = 1,     // an input could not be read or converted, or a record is malformed
    EXIT_USAGE = 2,         // unknown subcommand or option, missing or bad argument
    EXIT_SEARCH_STATUS = 3, // the search returned -1, -2 or -5
    EXIT_OUTPUT = 4,        // an output file could not be written
};

// A parsed command line: options by name and the positional arguments.
struct Arguments {
    std::vector<std::pair<std::string, std::string>> options;   // "--name" (or "-o"), value ("" for flags)
    std::vector<std::string> positional;
    bool Has(const std::string& name) const;
    std::string Get(const std::string& name, const std::string& otherwise = "") const;
};

// An error line on stderr, "velquist COMMAND: what" ("velquist: what" when
// command is null). The last one is kept for a command asked for JSON, whose
// result is then an object with the error.
void Report_Error(const char* command, const char* format, ...) __attribute__((format(printf, 2, 3)));
const std::string& Last_Error();
// Set when a command printed its JSON result, error or not.
void Mark_Json_Printed();
bool Json_Printed();
// {"error": ..., "exit_code": ...} for a command that failed before its result.
void Print_Json_Error(int exit_code);

// Option names that take a value; any other option is a flag. Returns false
// (with a message on stderr) for an option not in `values` or `flags`.
bool Parse_Arguments(int argc, char** argv, const std::vector<std::string>& values,
                     const std::vector<std::string>& flags, const char* command, Arguments& out);
// The same with options whose value may be left out: such an option takes
// the next argument as its value only when that is one of its words
// (--groups names), or a value given as --groups=names; alone its value is "".
struct OptionalValue {
    std::string name;
    std::vector<std::string> words;
};
bool Parse_Arguments(int argc, char** argv, const std::vector<std::string>& values,
                     const std::vector<std::string>& flags, const std::vector<OptionalValue>& optional,
                     const char* command, Arguments& out);

// An integer option within lo..hi; false with a message when it is not one.
bool Integer_Option(const Arguments& args, const std::string& name, long long lo, long long hi,
                    long long* value, const char* command);

// --threads N: 0..1024, 0 (or none given) for every core; more than the
// machine's cores is capped at their number, with a note.
bool Threads_Option(const Arguments& args, const char* command, long long* threads);
// A number of seconds (a decimal fraction allowed) within lo..hi.
bool Seconds_Option(const Arguments& args, const std::string& name, double lo, double hi, double* seconds,
                    const char* command);

// The --format option (auto when absent); false with a message when unknown.
bool Format_Option(const Arguments& args, InputFormat* format, const char* command);
// The format of one input: its own option (--probe-format, say) when given,
// else --format, else auto.
bool Format_Option(const Arguments& args, const char* option, InputFormat* format, const char* command);

// Templates from a file of any input format, or the reason in out.error.
// Their names are made from name (the path when empty): name, name#v for
// view v of several, name[k] for record k of a records file. A records file
// takes the names of its sidecar PATH.names instead when that has one line
// per record (otherwise a note says so).
bool Read_Templates(const std::string& path, InputFormat format, Conversion& out,
                    const std::string& name = std::string());

// Read_Templates with its error and notes printed.
struct Loaded {
    std::vector<TemplateRecord> records;
    std::vector<std::string> names;
};
bool Load_Templates(const std::string& path, InputFormat format, Loaded& out);

// The sidecar list of names beside a gallery file: Name_Line of each, one a
// line (a file of an older program, holding a backslash that starts no
// escape, is read with its lines as they stand).
std::string Names_Path(const std::string& gallery);
bool Write_Gallery(const std::string& path, const std::vector<TemplateRecord>& records,
                   const std::vector<std::string>& names);

// The files of a folder, sorted by path component by component, hidden
// files and the .names, .truth and .partial files beside a file skipped;
// subfolders too when recursive. false with a message when the folder cannot
// be read or holds no file.
bool Folder_Files(const std::string& folder, bool recursive, const char* command, std::vector<std::string>& out);

// How enroll and store add name the records they read: from the path as
// given or found (the default), from the path below the folder given
// (--name-by relative; a file given itself: its file name), from the file
// name (--name-by basename), from --name NAME (the one input), or from
// --names-from FILE, a CSV of path,name rows (a first row "path,name" is a
// header; paths are matched as the files they lead to).
struct Naming {
    enum class By { PATH, RELATIVE, BASENAME } by;
    std::string name;                                   // --name
    std::string from;                                   // --names-from FILE
    std::vector<std::pair<std::string, std::string>> names;   // its rows, by file, sorted
};
// The naming options; an exit code, EXIT_DONE when they hold.
int Naming_Options(const Arguments& args, const char* command, Naming& out);
// A command's help with the naming options' lines, indented by indent more
// than enroll's, in place of its "%s".
std::string Help_With_Naming(const char* help, int indent = 0);

// An input file and the name its records are made from.
struct Input {
    std::string path;
    std::string name;
};
// Each file given and the files of each folder given (Folder_Files), named
// by naming. A folder that cannot be read or a file --names-from does not
// list is reported and counted in bad; EXIT_BAD_INPUT when one is met and
// not keep_going, EXIT_USAGE for --name with other than one input file.
int Gather_Inputs(const std::vector<std::string>& given, bool recursive, const Naming& naming, bool keep_going,
                  const char* command, std::vector<Input>& out, std::size_t& bad);

// A progress bar on stderr, shown only when stderr is a terminal; a timed
// one also shows the time left, from the pace since it started, and can
// instead print a line every 10 seconds (for a log).
struct Progress {
    const char* what;
    long long total;
    int shown;             // permille last drawn, -1 before the first
    bool active;           // the bar is drawn: stderr is a terminal
    bool timed;            // show the time left
    long long base;        // done before it started (a resumed run)
    int64_t started_ms;    // steady clock
    int64_t drawn_ms;      // when last drawn
    bool lines;            // a line every line_every_ms instead of the bar
    int64_t line_every_ms;
    int64_t lined_ms;      // when the last line was printed
    const char* unit;      // what total counts, for the lines ("probes")
};
// --progress auto|always|never: auto, the bar on a terminal and lines
// otherwise; always, lines whatever stderr is; never, nothing.
enum class ProgressMode { AUTO, ALWAYS, NEVER };
bool Progress_Option(const Arguments& args, const char* command, ProgressMode* mode);
constexpr int64_t PROGRESS_LINE_EVERY_MS = 10000;
Progress Start_Progress(const char* what, long long total);
Progress Start_Timed_Progress(const char* what, long long total, long long done_before,
                              ProgressMode mode = ProgressMode::AUTO, const char* unit = "");
void Advance_Progress(Progress& p, long long done);
void Finish_Progress(Progress& p);
// Ends the bar's line before other output; the next advance redraws it.
void Interrupt_Progress(Progress& p);
// "1:02:03", "4:05": hours, minutes and seconds.
std::string Clock_Time(double seconds);

bool Write_Text_File(const std::string& path, const std::string& text);
// "1 record", "2 records", "100,005 records".
std::string Plural(long long n, const char* one, const char* many);
// 100004 as "100,004".
std::string Thousands(long long n);
void Print_Notes(const std::vector<std::string>& notes);

// True, after saying so, when a command that takes options only was given a
// positional argument.
bool Unexpected_Argument(const Arguments& args, const char* command);

// Makes the searches use the form of the vector loops that VELQUIST_KERNEL
// names (portable, sse2, avx2 or avx512), when it is set and not empty.
// False, after saying why, for an unknown form or one that does not run
// here: the command then stops with EXIT_USAGE.
bool Use_Kernel_From_Environment(const char* command);

// The name of a search status, "VELQUIST_OK" say, and its meaning; for -1,
// which of the search's limits was broken.
const char* Status_Name(int32_t status);
std::string Status_Meaning(int32_t status, std::size_t gallery_count, long long level);
// The JSON fields that say a probe is malformed, after Report_Error said it.
std::string Json_Error_Fields(const std::string& malformed);

// True (after printing help on stdout) when the arguments ask for help.
bool Wants_Help(int argc, char** argv, const char* help);

// Subcommands: each returns its exit code.
int Run_Enroll(int argc, char** argv);
int Run_Search(int argc, char** argv);
int Run_Score(int argc, char** argv);
int Run_PreScore(int argc, char** argv);
int Run_Inspect(int argc, char** argv);
int Run_Synth(int argc, char** argv);
int Run_Demo(int argc, char** argv);
int Run_Evaluate(int argc, char** argv);
int Run_Bench(int argc, char** argv);
int Run_Store(int argc, char** argv);
int Run_Dedupe(int argc, char** argv);
int Run_Serve(int argc, char** argv);
int Run_Show(int argc, char** argv);

}  // namespace cli
}  // namespace velquist
