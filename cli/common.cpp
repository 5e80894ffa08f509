/*
 * Gives the commands their common ground: it parses options, turns files and folders into named
 * inputs, reads and writes galleries, reports errors and shows progress. Parse_Arguments fills an
 * Arguments, from which the typed option readers take and check single values; on a bad one they
 * call Report_Error and return false or an exit code. Report_Error keeps its text in a variable of
 * this file, where Print_Json_Error finds it. Naming_Options must run before Gather_Inputs, which
 * searches the sorted name table it fills. A Progress comes from one of the two start functions,
 * goes through Advance_Progress and ends with Finish_Progress.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli/batch_search.h"
#include "cli/cli.h"
#include "enrol/kernel_choice.h"

namespace velquist {
namespace cli {

namespace {
// The latest message without its "velquist COMMAND:" prefix. Each report overwrites the one
// before, so a JSON error carries the last of several.
std::string last_error;
// Goes from false to true and is not reset here; callers can ask Json_Printed before they print a
// second object.
bool json_printed = false;
}  // namespace

// A null command leaves the command's name out of the prefix. Text beyond 2047 characters is cut,
// in the stored copy as well as on stderr.
void Report_Error(const char* command, const char* format, ...) {
    char text[2048];
    va_list list;
    va_start(list, format);
    std::vsnprintf(text, sizeof text, format, list);
    va_end(list);
    last_error = text;
    if (command) std::fprintf(stderr, "velquist %s: %s\n", command, text);
    else std::fprintf(stderr, "velquist: %s\n", text);
}

const std::string& Last_Error() { return last_error; }
void Mark_Json_Printed() { json_printed = true; }
bool Json_Printed() { return json_printed; }

// Json_String must supply the quotes, as the format has none around the first %s. With no error
// recorded the object points to stderr instead of holding an empty text.
void Print_Json_Error(int exit_code) {
    std::printf("{\"error\": %s, \"exit_code\": %d}\n",
                Json_String(last_error.empty() ? "see the messages on stderr" : last_error).c_str(), exit_code);
    Mark_Json_Printed();
}

bool Arguments::Has(const std::string& name) const {
    for (const auto& o : options)
        if (o.first == name) return true;
    return false;
}

// A flag is stored with an empty value, so Get cannot tell a given flag from an absent one whose
// default is empty; Has can.
std::string Arguments::Get(const std::string& name, const std::string& otherwise) const {
    std::string v = otherwise;
    for (const auto& o : options)
        if (o.first == name) v = o.second;   // the last one counts
    return v;
}

bool Parse_Arguments(int argc, char** argv, const std::vector<std::string>& values,
                     const std::vector<std::string>& flags, const char* command, Arguments& out) {
    return Parse_Arguments(argc, argv, values, flags, {}, command, out);
}

// Walks the words once from left to right, so options and positional arguments may be mixed. Index
// 0 is read as an argument, so argv must start after the program and command names. Results are
// appended to out, and on failure those before the bad word stay in it.
bool Parse_Arguments(int argc, char** argv, const std::vector<std::string>& values,
                     const std::vector<std::string>& flags, const std::vector<OptionalValue>& optional,
                     const char* command, Arguments& out) {
    auto known = [](const std::vector<std::string>& list, const std::string& name) {
        for (const std::string& n : list)
            if (n == name) return true;
        return false;
    };
    auto optional_of = [&](const std::string& name) -> const OptionalValue* {
        for (const OptionalValue& o : optional)
            if (o.name == name) return &o;
        return nullptr;
    };
    bool only_positional = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // A lone "-" and an empty word are too short to be options and become positional. After
        // "--" every word does, so a file named -x can still be given.
        if (only_positional || a.size() < 2 || a[0] != '-') {
            out.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            only_positional = true;
            continue;
        }
        std::string value;
        bool inline_value = false;
        // Splits long options at the first '=', so --name=a=b gives --name and "a=b". A short -k=5
        // is not split and is looked up whole.
        const std::size_t eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            inline_value = true;
        }
        // The next word is taken as the value when it is one of the option's listed words;
        // otherwise it stays for the next turn of the loop. Text after '=' is stored unchecked.
        if (const OptionalValue* o = optional_of(a)) {
            if (!inline_value && i + 1 < argc && known(o->words, argv[i + 1])) value = argv[++i];
            out.options.emplace_back(a, value);
        } else if (known(values, a)) {
            // A required value is the next word whatever it looks like, even one that starts with
            // '-'. inline_value is kept apart from value because "--name=" does give a value, an
            // empty one.
            if (!inline_value) {
                if (i + 1 >= argc) {
                    Report_Error(command, "%s needs a value (see velquist %s --help)", a.c_str(), command);
                    return false;
                }
                value = argv[++i];
            }
            out.options.emplace_back(a, value);
        } else if (known(flags, a) && !inline_value) {
            // A flag takes no value: --flag=x fails this branch and is reported as an unknown
            // option.
            out.options.emplace_back(a, "");
        } else {
            Report_Error(command, "unknown option %s (see velquist %s --help)", a.c_str(), command);
            return false;
        }
    }
    return true;
}

// Looks at the raw words, so help is found even among arguments that Parse_Arguments would refuse.
// Words after "--" are plain arguments and do not count.
bool Wants_Help(int argc, char** argv, const char* help) {
    for (int i = 0; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--")) break;
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(help, stdout);
            return true;
        }
    }
    return false;
}

// An absent option leaves *value alone and succeeds, so the caller sets the default first, as
// Threads_Option does with 0.
bool Integer_Option(const Arguments& args, const std::string& name, long long lo, long long hi,
                    long long* value, const char* command) {
    if (!args.Has(name)) return true;
    const std::string text = args.Get(name);
    char* end = nullptr;
    // strtoll tells of overflow through errno but does not clear it on success, hence the reset.
    // "12x" is refused because end stops at the x; an empty text would pass that test, so it has
    // its own.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
        Report_Error(command, "%s must be an integer %lld..%lld, not \"%s\"", name.c_str(), lo, hi, text.c_str());
        return false;
    }
    *value = v;
    return true;
}

// Zero, given or by default, means one thread per core. On 8 cores, 64 becomes 8 with a note,
// while 1025 is outside the option's range and is an error.
bool Threads_Option(const Arguments& args, const char* command, long long* threads) {
    *threads = 0;
    if (!Integer_Option(args, "--threads", 0, 1024, threads, command)) return false;
    const int cores = Default_Threads();
    if (*threads == 0) *threads = cores;
    if (*threads > cores) {
        std::fprintf(stderr, "velquist %s: note: --threads %lld is more than the %d cores of this machine: %d "
                     "threads are used\n", command, *threads, cores, cores);
        *threads = cores;
    }
    return true;
}

// Follows the rules of Integer_Option: an absent option keeps the caller's default, and the whole
// text must be a number.
bool Seconds_Option(const Arguments& args, const std::string& name, double lo, double hi, double* seconds,
                    const char* command) {
    if (!args.Has(name)) return true;
    const std::string text = args.Get(name);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The range test is written as a negation so that "nan", which strtod accepts, is refused:
    // every comparison with NaN is false.
    if (text.empty() || *end != '\0' || errno != 0 || !(v >= lo && v <= hi)) {
        Report_Error(command, "%s must be a number of seconds %g..%g, not \"%s\"", name.c_str(), lo, hi,
                     text.c_str());
        return false;
    }
    *seconds = v;
    return true;
}

// The more specific option wins over --format when both are given; with neither, the format stays
// AUTO. The error names the option that was used.
bool Format_Option(const Arguments& args, const char* option, InputFormat* format, const char* command) {
    *format = InputFormat::AUTO;
    const char* given = args.Has(option) ? option : "--format";
    if (!args.Has(given)) return true;
    if (Parse_Input_Format(args.Get(given), format)) return true;
    Report_Error(command, "%s must be iso, ansi, text, records or auto, not \"%s\"", given, args.Get(given).c_str());
    return false;
}

bool Format_Option(const Arguments& args, InputFormat* format, const char* command) {
    return Format_Option(args, "--format", format, command);
}

std::string Names_Path(const std::string& gallery) { return gallery + ".names"; }

// Reads one file into out and names its templates. It prints nothing itself: a failure leaves its
// reason in out.error, and lesser trouble goes to out.notes for the caller to show.
bool Read_Templates(const std::string& path, InputFormat format, Conversion& out, const std::string& name) {
    out = Conversion{};
    std::vector<uint8_t> bytes;
    if (!Read_Input_File(path, bytes, out.error)) return false;
    if (!Convert_Bytes(bytes.data(), bytes.size(), format, path, out)) return false;
    // Every name made from the source starts with it: path, path#v, path[k].
    if (!name.empty())
        for (EnrolledTemplate& t : out.templates) t.name = name + t.name.substr(path.size());
    // A gallery written by enroll or synth has its names beside it.
    if (format == InputFormat::AUTO) format = Detect_Input_Format(path, bytes.data(), bytes.size());
    // The stream may fail to open, since a gallery without names is accepted. Line k names record
    // k, and such names replace those made from the path or from name above.
    std::ifstream names(Names_Path(path), std::ios::binary);
    if (format != InputFormat::RECORDS || !names) return true;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(names, line)) lines.push_back(line);
    // Invariant: Name_Line writes no backslash that starts no escape, so a
    // file holding one was written before the escapes, its names as they stood.
    std::vector<std::string> decoded(lines.size());
    // One line that does not decode keeps all lines as they stood, so the names are not a mixture
    // of raw and decoded ones.
    bool escaped = true;
    for (std::size_t k = 0; k < lines.size() && escaped; ++k) escaped = Name_From_Line(lines[k], decoded[k]);
    if (escaped) lines.swap(decoded);
    // Names are matched by position alone. With 99 names for 100 records there is no telling which
    // one is absent, and names after the gap would sit on the wrong records, so none is used.
    if (lines.size() == out.templates.size()) {
        for (std::size_t k = 0; k < lines.size(); ++k) out.templates[k].name = lines[k];
    } else {
        out.notes.push_back(Names_Path(path) + ": " + Plural((long long)lines.size(), "name", "names") + " for " +
                            Plural((long long)out.templates.size(), "record", "records") +
                            "; positions are shown instead");
    }
    return true;
}

// Prints the error or the notes that Read_Templates collects. On success names[k] belongs to
// records[k]; on failure both lists are empty.
bool Load_Templates(const std::string& path, InputFormat format, Loaded& out) {
    out = Loaded{};
    Conversion c;
    if (!Read_Templates(path, format, c)) {
        Report_Error(nullptr, "%s", c.error.c_str());
        return false;
    }
    Print_Notes(c.notes);
    for (EnrolledTemplate& t : c.templates) {
        out.records.push_back(t.record);
        out.names.push_back(t.name);
    }
    return true;
}

bool Write_Text_File(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        Report_Error(nullptr, "%s: cannot create: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Output is buffered, so a full disk may show up as late as fclose. The close stands first in
    // the condition so that the file is closed even after a short write.
    if (std::fclose(f) != 0 || !ok) {
        Report_Error(nullptr, "%s: write failed: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

namespace {

// Writes size bytes to PATH.partial; false with errno set when it cannot.
bool Write_Partial(const std::string& path, const void* data, std::size_t size) {
    std::FILE* f = std::fopen((path + ".partial").c_str(), "wb");
    if (!f) return false;
    // An empty vector may have a null data pointer, so fwrite is not called for size 0; the result
    // is an empty file.
    const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    // fclose may overwrite errno. The value from a failed write is put back, while a failure of
    // the close alone keeps its own.
    const int saved = errno;
    const bool closed = std::fclose(f) == 0;
    if (!written) errno = saved;
    return written && closed;
}

}  // namespace

// The records go out as they lie in memory, so a TemplateRecord must be exactly RECORD_BYTES long.
// There must be one name per record, in the same order, or Read_Templates will set the names
// aside.
bool Write_Gallery(const std::string& path, const std::vector<TemplateRecord>& records,
                   const std::vector<std::string>& names) {
    // Both files are written beside their targets and renamed, so a failed
    // run leaves the old gallery and names as they were, and no half gallery.
    std::string list;
    for (const std::string& n : names) list += Name_Line(n) + "\n";
    const std::string names_path = Names_Path(path);
    // The chain stops at the first failure, so both partial files are complete before the first
    // rename, and no later step disturbs errno before it is reported.
    const bool ok = Write_Partial(path, records.data(), records.size() * RECORD_BYTES) &&
                    Write_Partial(names_path, list.data(), list.size()) &&
                    std::rename((path + ".partial").c_str(), path.c_str()) == 0 &&
                    std::rename((names_path + ".partial").c_str(), names_path.c_str()) == 0;
    if (!ok) {
        Report_Error(nullptr, "%s: cannot write the gallery: %s", path.c_str(), std::strerror(errno));
        // A partial file that was not created or was already renamed makes remove fail, and that
        // result is ignored.
        std::remove((path + ".partial").c_str());
        std::remove((names_path + ".partial").c_str());
    }
    return ok;
}

namespace {

// A sidecar of another file in the same folder: FILE.names, FILE.truth, FILE.partial.
bool Is_Sidecar(const std::filesystem::path& file) {
    // extension and stem split at the last dot: g.bin.names counts as a sidecar if g.bin is beside
    // it. A .names file without such a partner is an ordinary input.
    const std::string ext = file.extension().string();
    if (ext != ".names" && ext != ".truth" && ext != ".partial") return false;
    std::error_code ec;
    return std::filesystem::exists(file.parent_path() / file.stem(), ec);
}

}  // namespace

// The files of a folder, sorted by path component by component; false with
// a message when the folder cannot be read.
bool Folder_Files(const std::string& folder, bool recursive, const char* command, std::vector<std::string>& out) {
    namespace fs = std::filesystem;
    // enroll is the one command that takes --recursive.
    const bool enrolling = std::strcmp(command, "enroll") == 0;
    std::vector<fs::path> files;
    std::error_code ec;
    // Applies to entries found inside the folder, not to the folder given, so a hidden folder can
    // be read by naming it.
    const auto hidden = [](const fs::path& p) {
        const std::string n = p.filename().string();
        return !n.empty() && n[0] == '.';
    };
    // is_regular_file follows symbolic links, so a link to a file is taken; pipes, sockets and
    // entries whose type cannot be read are left out.
    const auto take = [&](const fs::directory_entry& e) {
        std::error_code type_ec;
        if (e.is_regular_file(type_ec) && !Is_Sidecar(e.path())) files.push_back(e.path());
    };
    if (recursive) {
        fs::recursive_directory_iterator it(folder, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (hidden(it->path())) {
                // Skipping the entry alone would not be enough: the next increment would still go
                // down into the hidden folder.
                std::error_code type_ec;
                if (it->is_directory(type_ec)) it.disable_recursion_pending();
                continue;
            }
            take(*it);
        }
    } else {
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (hidden(it->path())) continue;
            std::error_code type_ec;
            if (it->is_directory(type_ec))
                std::fprintf(stderr, "velquist %s: note: %s: a folder, skipped%s\n", command,
                             it->path().string().c_str(), enrolling ? " (--recursive enrolls it too)" : "");
            else
                take(*it);
        }
    }
    // An error halfway through the walk fails the whole folder, so a part of it does not pass for
    // all of it. Nothing has been added to out by then.
    if (ec) {
        Report_Error(command, "%s: cannot read the folder: %s", folder.c_str(), ec.message().c_str());
        return false;
    }
    if (files.empty()) {
        Report_Error(command, "%s: a folder without files to %s", folder.c_str(), enrolling ? "enroll" : "read");
        return false;
    }
    // The system lists a folder in no fixed order; sorting gives the same inputs in the same order
    // on each run.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) out.push_back(f.string());
    return true;
}

namespace {

// Help_With_Naming puts its indent before each of these lines, so the spaces here come on top of
// it.
const char NAMING_HELP[] =
    "  --name NAME           the name of the one input's record (NAME#1, NAME#2,\n"
    "                        ... for several finger views)\n"
    "  --names-from FILE     names from a CSV of path,name rows (a first row\n"
    "                        \"path,name\" is a header; a path is matched as the\n"
    "                        file it leads to, from the current folder); an\n"
    "                        input it does not list is a bad input\n"
    "  --name-by path|relative|basename\n"
    "                        names from the path as given or found in a folder\n"
    "                        (default), from the path below the folder given (a\n"
    "                        file given itself: its file name), or from the file\n"
    "                        name alone\n";

// Two paths that lead to one file give one key.
std::string Path_Key(const std::string& path) {
    std::error_code ec;
    // Resolves links and ".." as far as the path exists, so a listed file need not exist. If that
    // fails, the absolute path is tidied as text, without following links.
    std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
    if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
    return p.string();
}

// Fills out.names with pairs of path key and name, sorted by key for the binary search in
// Gather_Inputs. Each file may be listed once; a repeat is an error even when both rows give the
// same name.
int Read_Names_From(const std::string& file, const char* command, Naming& out) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::size_t> lines;
    std::string error;
    if (!in) {
        Report_Error(command, "--names-from %s: cannot open: %s", file.c_str(), std::strerror(errno));
        return EXIT_BAD_INPUT;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!Parse_Csv(text, rows, lines, error)) {
        Report_Error(command, "--names-from %s: %s", file.c_str(), error.c_str());
        return EXIT_BAD_INPUT;
    }
    // Remembers the row of each key, which out.names does not hold, so that a repeat can be
    // reported with both of its line numbers.
    std::vector<std::pair<std::string, std::size_t>> keys;   // key, row
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::vector<std::string>& row = rows[r];
        if (r == 0 && row.size() == 2 && row[0] == "path" && row[1] == "name") continue;
        if (row.size() != 2 || row[0].empty() || row[1].empty()) {
            Report_Error(command, "--names-from %s: line %zu: expected path,name (%zu field%s)", file.c_str(),
                         lines[r], row.size(), row.size() == 1 ? "" : "s");
            return EXIT_BAD_INPUT;
        }
        out.names.emplace_back(Path_Key(row[0]), row[1]);
        keys.emplace_back(out.names.back().first, r);
    }
    std::sort(keys.begin(), keys.end());
    // Sorting has made equal keys neighbours, the earlier row first. Rows for a.iso and ./a.iso
    // share one key and are caught here, though their texts differ.
    for (std::size_t k = 1; k < keys.size(); ++k)
        if (keys[k].first == keys[k - 1].first) {
            Report_Error(command, "--names-from %s: lines %zu and %zu name one file, %s", file.c_str(),
                         lines[keys[k - 1].second], lines[keys[k].second], Name_Line(rows[keys[k].second][0]).c_str());
            return EXIT_BAD_INPUT;
        }
    std::sort(out.names.begin(), out.names.end());
    return EXIT_DONE;
}

}  // namespace

std::string Help_With_Naming(const char* help, int indent) {
    std::string lines;
    for (const char* p = NAMING_HELP; *p; ++p) {
        // The first test guards the second: p[-1] must not be read at the start of the array.
        if (p == NAMING_HELP || p[-1] == '\n') lines.append(std::size_t(indent), ' ');
        lines += *p;
    }
    std::string text = help;
    // Replaces the first %s; a help text without one comes back unchanged. The result is plain
    // text, not a format for printf.
    const std::size_t at = text.find("%s");
    return at == std::string::npos ? text : text.replace(at, 2, lines);
}

// Returns EXIT_DONE, EXIT_USAGE for options that clash or have a wrong value, or EXIT_BAD_INPUT
// when the names file cannot be used.
int Naming_Options(const Arguments& args, const char* command, Naming& out) {
    out = Naming{};
    const int given = int(args.Has("--name")) + int(args.Has("--names-from")) + int(args.Has("--name-by"));
    if (given > 1) {
        Report_Error(command, "give one of --name, --names-from and --name-by");
        return EXIT_USAGE;
    }
    const std::string by = args.Get("--name-by", "path");
    if (by == "path") out.by = Naming::By::PATH;
    else if (by == "relative") out.by = Naming::By::RELATIVE;
    else if (by == "basename") out.by = Naming::By::BASENAME;
    else {
        Report_Error(command, "--name-by must be path, relative or basename, not \"%s\"", by.c_str());
        return EXIT_USAGE;
    }
    if (args.Has("--name")) {
        out.name = args.Get("--name");
        // An empty name has to be refused, because Gather_Inputs takes an empty naming.name to
        // mean that --name was not given.
        if (out.name.empty()) {
            Report_Error(command, "--name needs a name that is not empty");
            return EXIT_USAGE;
        }
    }
    if (!args.Has("--names-from")) return EXIT_DONE;
    out.from = args.Get("--names-from");
    return Read_Names_From(out.from, command, out);
}

// Appends one Input per file, in the order given, with each folder's files in its place. Unusable
// inputs are counted in bad; with keep_going they are passed over and the result can still be
// EXIT_DONE, so the caller must look at bad too.
int Gather_Inputs(const std::vector<std::string>& given, bool recursive, const Naming& naming, bool keep_going,
                  const char* command, std::vector<Input>& out, std::size_t& bad) {
    namespace fs = std::filesystem;
    for (const std::string& g : given) {
        std::error_code ec;
        std::vector<std::string> files;
        // A path that does not exist is no directory, so it goes on as a file; whether it can be
        // opened is not checked here.
        const bool folder = fs::is_directory(g, ec);
        if (!folder) {
            files.push_back(g);
        } else if (!Folder_Files(g, recursive, command, files)) {
            ++bad;
            if (!keep_going) return EXIT_BAD_INPUT;
            continue;
        }
        for (const std::string& f : files) {
            // Path and name start out equal, which is already the result for --name-by path; the
            // branches below replace the name.
            Input in{f, f};
            if (!naming.name.empty()) {
                in.name = naming.name;
            } else if (!naming.from.empty()) {
                const std::string key = Path_Key(f);
                // An empty name sorts before all others, so the search lands on the first pair
                // with this key. If there is none it lands on a greater key or the end, hence both
                // tests.
                const auto it = std::lower_bound(naming.names.begin(), naming.names.end(),
                                                 std::make_pair(key, std::string()));
                if (it == naming.names.end() || it->first != key) {
                    Report_Error(command, "%s: not in %s (--names-from names every input)", Name_Line(f).c_str(),
                                 naming.from.c_str());
                    ++bad;
                    if (!keep_going) return EXIT_BAD_INPUT;
                    continue;
                }
                in.name = it->second;
            } else if (naming.by == Naming::By::BASENAME || (naming.by == Naming::By::RELATIVE && !folder)) {
                in.name = fs::path(f).filename().string();
            } else if (naming.by == Naming::By::RELATIVE) {
                // For the folder db, the file db/a/1.iso is named a/1.iso here, 1.iso by basename
                // and db/a/1.iso by path.
                in.name = fs::path(f).lexically_relative(g).string();
            }
            out.push_back(in);
        }
    }
    // Counted after folders are expanded, so --name works with a folder that yields exactly one
    // file.
    if (!naming.name.empty() && out.size() != 1) {
        Report_Error(command, "--name names one input file; %s given", Plural((long long)out.size(), "is", "are").c_str());
        return EXIT_USAGE;
    }
    return EXIT_DONE;
}

namespace {
// The steady clock does not jump when the system time is set; its readings are good for
// differences, not as times of day.
int64_t Steady_Ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// The values go in by position and must follow the order of Progress's fields. The -1 means that
// no bar has been drawn yet. A total of 0 or less gives no bar, which also keeps Advance_Progress
// from dividing by zero.
Progress Start_Progress(const char* what, long long total) {
    const int64_t now = Steady_Ms();
    return Progress{what, total, -1,  total > 0 && isatty(STDERR_FILENO) == 1, false, 0, now, 0, false,
                    PROGRESS_LINE_EVERY_MS, now, ""};
}

bool Progress_Option(const Arguments& args, const char* command, ProgressMode* mode) {
    *mode = ProgressMode::AUTO;
    if (!args.Has("--progress")) return true;
    const std::string v = args.Get("--progress");
    if (v == "auto") return true;
    if (v == "always") *mode = ProgressMode::ALWAYS;
    else if (v == "never") *mode = ProgressMode::NEVER;
    else {
        Report_Error(command, "--progress must be auto, always or never, not \"%s\"", v.c_str());
        return false;
    }
    return true;
}

// AUTO draws a bar on a terminal and prints lines elsewhere, ALWAYS prints lines even on a
// terminal, and NEVER shows neither, so bar and lines exclude each other. done_before is work that
// was finished before the start and must not count towards the pace. unit may be empty but not
// null.
Progress Start_Timed_Progress(const char* what, long long total, long long done_before, ProgressMode mode,
                              const char* unit) {
    Progress p = Start_Progress(what, total);
    p.timed = true;
    p.base = done_before;
    p.unit = unit;
    const bool terminal = p.active;
    p.lines = total > 0 && (mode == ProgressMode::ALWAYS || (mode == ProgressMode::AUTO && !terminal));
    p.active = mode == ProgressMode::AUTO && terminal;
    return p;
}

std::string Clock_Time(double seconds) {
    // Rounds to the nearest second and treats negative times as 0: 59.6 gives 1:00, and 3661.4
    // gives 1:01:01.
    const long long s = seconds < 0 ? 0 : (long long)(seconds + 0.5);
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

namespace {

// ", 41:02 left" from the pace since the start.
std::string Time_Left(const Progress& p, long long done, int64_t now) {
    // With base 100, total 400 and done 200 after 50 s, the pace is 100 steps in 50 s, so the
    // other 200 need 100 s: "1:40 left". Without a step since the start there is no pace to divide
    // by.
    const long long since = done - p.base;
    const double elapsed = double(now - p.started_ms) / 1000.0;
    return since > 0 ? ", " + Clock_Time(elapsed * double(p.total - done) / double(since)) + " left"
                     : ", time left not known yet";
}

}  // namespace

// done is the running count, including done_before, not the step since the last call. It may be
// called often, as both forms limit their own output.
void Advance_Progress(Progress& p, long long done) {
    if (p.lines) {
        const int64_t now = Steady_Ms();
        // At most one line per interval, and none once the work is complete; the closing message
        // is left to the caller.
        if (now - p.lined_ms < p.line_every_ms || done >= p.total) return;
        p.lined_ms = now;
        std::fprintf(stderr, "velquist %s: %s of %s%s%s done (%.1f %%)%s\n", p.what, Thousands(done).c_str(),
                     Thousands(p.total).c_str(), *p.unit ? " " : "", p.unit, 100.0 * double(done) / double(p.total),
                     Time_Left(p, done, now).c_str());
        std::fflush(stderr);
        return;
    }
    if (!p.active) return;
    // The bar moves in thousandths, and an unchanged value is not drawn again. With 333 of 1000
    // done, permille is 333 and 333 * 40 / 1000 fills 13 of the 40 cells.
    const int permille = int(done * 1000 / p.total);
    const int64_t now = Steady_Ms();
    // A timed bar is redrawn each second too, for its clock.
    if (permille == p.shown && !(p.timed && now - p.drawn_ms >= 1000)) return;
    p.shown = permille;
    p.drawn_ms = now;
    constexpr int WIDTH = 40;
    char bar[WIDTH + 1];
    const int filled = permille * WIDTH / 1000;
    for (int i = 0; i < WIDTH; ++i) bar[i] = i < filled ? '#' : '.';
    bar[WIDTH] = '\0';
    const std::string left = p.timed ? Time_Left(p, done, now) : "";
    // The carriage return draws over the previous bar, and the trailing spaces cover what is left
    // of a slightly longer text.
    std::fprintf(stderr, "\r%s [%s] %lld/%lld%s   ", p.what, bar, done, p.total, left.c_str());
    std::fflush(stderr);
}

// Fills the bar to its total and ends its line. It does nothing if no bar was drawn, and so
// nothing in line mode.
void Finish_Progress(Progress& p) {
    if (!p.active || p.shown < 0) return;
    Advance_Progress(p, p.total);
    std::fputc('\n', stderr);
}

// Ends the bar's line so that a message can start on a fresh one. Setting shown to -1 makes the
// next Advance_Progress draw again, even at the same value.
void Interrupt_Progress(Progress& p) {
    if (!p.active || p.shown < 0) return;
    std::fputc('\n', stderr);
    p.shown = -1;
}

std::string Plural(long long n, const char* one, const char* many) {
    return Thousands(n) + " " + (n == 1 ? one : many);
}

std::string Thousands(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A comma goes in where the digits still to come are a multiple of three: in 1234567 at k
        // = 1 and k = 4, giving 1,234,567. Testing k keeps 123 from starting with a comma.
        if (k && (digits.size() - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return n < 0 ? "-" + out : out;
}

// True means that there was an argument too many, the reverse of the option readers, where true is
// success. The first such argument is the one reported.
bool Unexpected_Argument(const Arguments& args, const char* command) {
    if (args.positional.empty()) return false;
    Report_Error(command, "unexpected argument \"%s\"", args.positional[0].c_str());
    return true;
}

bool Use_Kernel_From_Environment(const char* command) {
    const char* name = std::getenv("VELQUIST_KERNEL");
    if (!name || !*name) return true;   // the widest form that runs here
    switch (Choose_Kernel_Form(name)) {
        case KERNEL_CHOSEN: return true;
        case KERNEL_UNKNOWN:
            Report_Error(command, "VELQUIST_KERNEL=%s is not a kernel form: give portable, sse2, avx2 or avx512",
                         name);
            return false;
        case KERNEL_NOT_RUNNING:
            Report_Error(command, "VELQUIST_KERNEL=%s: this processor or this build does not run that form "
                         "(here: %s)", name, Running_Kernel_Form_Names().c_str());
            return false;
    }
    // Reached if the status is none of the three cases; that counts as a failure.
    return false;
}

// Notes bypass Report_Error, so they do not replace the error kept for the JSON output.
void Print_Notes(const std::vector<std::string>& notes) {
    for (const std::string& n : notes) std::fprintf(stderr, "velquist: note: %s\n", n.c_str());
}

}  // namespace cli
}  // namespace velquist
