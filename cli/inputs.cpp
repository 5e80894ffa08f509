/*
 * Turns the paths and options of a command line into named templates, and writes templates back as
 * a gallery with a names file beside it. Naming_Options checks the naming options and fills a
 * Naming; Gather_Inputs then expands folders and gives each file its name by that Naming, so the
 * first must have succeeded before the second runs. Reading goes through Read_Input, which copies
 * the library's result into a Read; Read_Named adds names from a gallery's names file, and the
 * public readers move the Read into the caller's type. Helpers report their own errors where they
 * are handed a command, while the conversion readers leave the error text in their result.
 */
#include "cli/inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "cli/arguments.h"
#include "cli/names.h"
#include "cli/output.h"

namespace velquist {
namespace cli {

// Tries the library's name of each format in turn, so the two ends of the loop must bound an
// unbroken run of values that InputFormat shares. An unknown name leaves *out as it was.
bool Parse_Input_Format(const std::string& name, InputFormat* out) {
    for (int32_t f = VELQUIST_FORMAT_AUTO; f <= VELQUIST_FORMAT_RECORDS; ++f) {
        if (name == Velquist_Format_Name(f)) {
            *out = InputFormat(f);
            return true;
        }
    }
    return false;
}

bool Format_Option(const Option& format, InputFormat* out, const char* command) {
    *out = InputFormat::AUTO;
    // An option that was not given is not an error: it leaves AUTO in place and the parser is
    // never asked.
    if (!format.Given() || Parse_Input_Format(format.value, out)) return true;
    Report_Error(command, "%s must be iso, ansi, text, records or auto, not \"%s\"", format.name.c_str(),
                 format.value.c_str());
    return false;
}

// The more specific option wins outright: when own is given, format is not even checked, so a bad
// value there goes unreported here.
bool Format_Option(const Option& own, const Option& format, InputFormat* out, const char* command) {
    return Format_Option(own.Given() ? own : format, out, command);
}


namespace {

// What one input holds, in the form the commands keep it: records[k] named
// names[k]; its notes, or its error.
struct Read {
    std::vector<TemplateRecord> records;
    std::vector<std::string> names;
    std::vector<std::string> notes;
    std::string error;
    // The format asked for until the library answers, then the one it settled on; Read_Named
    // relies on the latter to recognise a gallery under AUTO.
    InputFormat read_as;
};

// The file converted by the library.
bool Read_Input(const std::string& path, InputFormat format, const VelquistMapping* mapping, Read& out) {
    out = Read{};
    out.read_as = format;
    VelquistConversion* c = nullptr;
    const int32_t status = Velquist_Convert_Input(path.c_str(), int32_t(format), mapping, &c);
    // Takes ownership at once, so the conversion is freed on every return below. What the caller
    // needs must therefore be copied out before the function ends; unique_ptr skips the deleter
    // when c is null.
    const std::unique_ptr<VelquistConversion, void (*)(VelquistConversion*)> held(c, Velquist_Conversion_Free);
    if (!c) {
        out.error = path + (status == VELQUIST_ENROL_NO_MEMORY ? ": out of memory" : ": cannot be converted");
        return false;
    }
    // Everything is copied even when status reports a failure, so the caller still gets the error
    // text and the notes. Names and records have the same length, c->count, which Put_Conversion
    // depends on.
    out.read_as = InputFormat(c->format);
    out.error = c->error;
    out.notes.assign(c->notes, c->notes + c->note_count);
    const TemplateRecord* records = static_cast<const TemplateRecord*>(c->records);
    out.records.assign(records, records + c->count);
    out.names.assign(c->names, c->names + c->count);
    return status == VELQUIST_ENROL_OK;
}

// Read_Input with the names of Read_Templates.
bool Read_Named(const std::string& path, InputFormat format, const std::string& name, Read& out) {
    if (!Read_Input(path, format, nullptr, out)) return false;
    // Every name made from the source starts with it: path, path#v, path[k].
    if (!name.empty())
        for (std::string& n : out.names) n = name + n.substr(path.size());
    // A gallery written by enroll or synth has its names beside it.
    std::ifstream names(Names_Path(path), std::ios::binary);
    // Tests the format found, not the one asked for, so a records file read as AUTO gets its names
    // too. A missing names file is no error: the names made above stay.
    if (out.read_as != InputFormat::RECORDS || !names) return true;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(names, line)) lines.push_back(line);
    // Invariant: Name_Line writes no backslash that starts no escape, so a
    // file holding one was written before the escapes, its names as they stood.
    std::vector<std::string> decoded(lines.size());
    bool escaped = true;
    // Decoding is all or nothing. The first line that does not decode ends the loop, and then
    // every line is kept raw, even those that decoded, so one file never mixes the two readings.
    for (std::size_t k = 0; k < lines.size() && escaped; ++k) escaped = Name_From_Line(lines[k], decoded[k]);
    if (escaped) lines.swap(decoded);
    // Names pair with records by position, so they are used only when the counts agree; 3 names
    // for 4 records could put a name on the wrong record. When they do agree, they also replace a
    // name passed by the caller.
    if (lines.size() == out.records.size()) {
        out.names.swap(lines);
    } else {
        out.notes.push_back(Names_Path(path) + ": " + Plural((long long)lines.size(), "name", "names") + " for " +
                            Plural((long long)out.records.size(), "record", "records") +
                            "; positions are shown instead");
    }
    // A count that does not match is only a note; the records themselves were read.
    return true;
}

// The templates of what was read, as a Conversion.
void Put_Conversion(Read& read, Conversion& out) {
    out = Conversion{};
    out.templates.resize(read.records.size());
    for (std::size_t k = 0; k < read.records.size(); ++k) {
        out.templates[k].record = read.records[k];
        // The names are moved out, so read is spent after this call. Indexing by records is sound
        // because both vectors have one length.
        out.templates[k].name = std::move(read.names[k]);
    }
    out.notes = std::move(read.notes);
    out.error = std::move(read.error);
}

}  // namespace

// out is filled on failure as well, with the error and notes, so the caller can report them.
// read_as may be null when the format found is of no interest.
bool Convert_Input(const std::string& path, InputFormat format, const VelquistMapping* mapping, Conversion& out,
                   InputFormat* read_as) {
    Read read;
    const bool ok = Read_Input(path, format, mapping, read);
    if (read_as) *read_as = read.read_as;
    Put_Conversion(read, out);
    return ok;
}

// An empty string means the record decodes. The decoded minutiae and their count are thrown away;
// only the status and the message matter here.
std::string Malformed_Reason(const TemplateRecord& record) {
    VelquistMinutia minutiae[60];
    int32_t count = 0;
    char message[VELQUIST_ENROL_MESSAGE_BYTES];
    if (Velquist_Decode_Record(&record, minutiae, &count, message, int32_t(sizeof message)) == VELQUIST_ENROL_OK)
        return "";
    return message;
}

std::string Names_Path(const std::string& gallery) { return gallery + ".names"; }

// Like Convert_Input but without a mapping, and with names from the gallery's names file. An empty
// name keeps those made from the path.
bool Read_Templates(const std::string& path, InputFormat format, Conversion& out, const std::string& name) {
    Read read;
    const bool ok = Read_Named(path, format, name, read);
    Put_Conversion(read, out);
    return ok;
}

// For callers that need only records and names: notes and errors are printed here rather than
// returned. On failure out is left empty and false is returned.
bool Load_Templates(const std::string& path, InputFormat format, Loaded& out) {
    out = Loaded{};
    Read read;
    if (!Read_Named(path, format, "", read)) {
        Report_Error(nullptr, "%s", read.error.c_str());
        return false;
    }
    Print_Notes(read.notes);
    out.records = std::move(read.records);
    out.names = std::move(read.names);
    return true;
}

namespace {

// Writes size bytes to PATH.partial; false with errno set when it cannot.
bool Write_Partial(const std::string& path, const void* data, std::size_t size) {
    std::FILE* f = std::fopen((path + ".partial").c_str(), "wb");
    if (!f) return false;
    // An empty vector may hand over a null pointer, so fwrite is skipped for size 0 and an empty
    // file results.
    const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    const int saved = errno;
    // fclose flushes the buffer, so a full disk may show up only here; its result counts as much
    // as that of fwrite. It can also change errno, which is why the write's own errno is saved
    // before and put back after.
    const bool closed = std::fclose(f) == 0;
    if (!written) errno = saved;
    return written && closed;
}

}  // namespace

bool Write_Gallery(const std::string& path, const std::vector<TemplateRecord>& records,
                   const std::vector<std::string>& names) {
    // Both files are written beside their targets and renamed, so a failed
    // run leaves the old gallery and names as they were, and no half gallery.
    std::string list;
    // One line for each name, in the order of the records, because Read_Named matches them by
    // position.
    for (const std::string& n : names) list += Name_Line(n) + "\n";
    const std::string names_path = Names_Path(path);
    // The order matters: both partial files must be complete before the first rename touches a
    // target. The && chain stops at the first failure, leaving errno from that step. The byte
    // count takes VELQUIST_RECORD_BYTES as the size of a TemplateRecord in memory.
    const bool ok = Write_Partial(path, records.data(), records.size() * VELQUIST_RECORD_BYTES) &&
                    Write_Partial(names_path, list.data(), list.size()) &&
                    std::rename((path + ".partial").c_str(), path.c_str()) == 0 &&
                    std::rename((names_path + ".partial").c_str(), names_path.c_str()) == 0;
    if (!ok) {
        // Reported before the clean-up, since std::remove may overwrite errno. A partial that was
        // never made, or was already renamed, just makes its remove fail, and that result is
        // ignored.
        Report_Error(nullptr, "%s: cannot write the gallery: %s", path.c_str(), std::strerror(errno));
        std::remove((path + ".partial").c_str());
        std::remove((names_path + ".partial").c_str());
    }
    return ok;
}

namespace {

// A sidecar of another file in the same folder: FILE.names, FILE.truth, FILE.partial.
bool Is_Sidecar(const std::filesystem::path& file) {
    const std::string ext = file.extension().string();
    if (ext != ".names" && ext != ".truth" && ext != ".partial") return false;
    std::error_code ec;
    // Only the last extension is dropped: "a.iso.names" is a sidecar when "a.iso" lies beside it.
    // Without that file it is listed as an ordinary input, and so it is when the check itself
    // fails.
    return std::filesystem::exists(file.parent_path() / file.stem(), ec);
}

}  // namespace

// The files of a folder, sorted by path component by component; false with
// a message when the folder cannot be read.
bool Folder_Files(const std::string& folder, bool recursive, const char* command, std::vector<std::string>& out) {
    namespace fs = std::filesystem;
    // enroll and store add take --recursive: their note of a subfolder says so.
    const bool enrolling = std::strcmp(command, "enroll") == 0;
    const bool adding = std::strcmp(command, "store add") == 0;
    std::vector<fs::path> files;
    std::error_code ec;
    // Looks at the last component alone, so a file inside a hidden folder does not count as
    // hidden; the recursive walk must keep out of such folders itself.
    const auto hidden = [](const fs::path& p) {
        const std::string n = p.filename().string();
        return !n.empty() && n[0] == '.';
    };
    const auto take = [&](const fs::directory_entry& e) {
        // A separate error code, so that an entry whose type cannot be read is passed over without
        // ending the walk, which a set ec would do.
        std::error_code type_ec;
        if (e.is_regular_file(type_ec) && !Is_Sidecar(e.path())) files.push_back(e.path());
    };
    if (recursive) {
        fs::recursive_directory_iterator it(folder, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (hidden(it->path())) {
                std::error_code type_ec;
                // Without this the walk would go down into the hidden folder and take its files,
                // whose own names need not start with a dot.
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
                Report_Note(command, "%s: a folder, skipped%s", it->path().string().c_str(),
                            enrolling ? " (--recursive enrolls it too)" : adding ? " (--recursive adds it too)" : "");
            else
                take(*it);
        }
    }
    // One check covers a folder that could not be opened and a listing that broke off midway; in
    // both cases out gets nothing, not a partial list.
    if (ec) {
        Report_Error(command, "%s: cannot read the folder: %s", folder.c_str(), ec.message().c_str());
        return false;
    }
    // Hidden files, sidecars and skipped subfolders do not count, so a folder holding nothing else
    // is an error too.
    if (files.empty()) {
        Report_Error(command, "%s: a folder without files to %s", folder.c_str(), enrolling ? "enroll" : "read");
        return false;
    }
    // Paths compare by component, not as text: "a/z" comes before "a.b/c", although '.' sorts
    // before '/' as a character. The fixed order makes runs independent of the order in which the
    // system lists files.
    std::sort(files.begin(), files.end());
    // Appends to out without clearing it.
    for (const fs::path& f : files) out.push_back(f.string());
    return true;
}

namespace {

// Help_With_Naming puts this text into a command's help; the two spaces at the start of its lines
// come on top of the indent given there.
const char NAMING_HELP[] =
    "  --recursive           folders: also the files of their subfolders\n"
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
    "                        name alone\n"
    "  --relative-to DIR     names from the path below DIR, one base for every\n"
    "                        input (several folders given at once: --name-by\n"
    "                        relative names each below its own); an input not\n"
    "                        below DIR is a bad input\n";

// Two paths that lead to one file give one key.
std::string Path_Key(const std::string& path) {
    std::error_code ec;
    // Resolves links in the part of the path that exists, so a row for a file that is not there
    // still gets a key. If resolving fails, the absolute path with its dots removed serves, and
    // links then stay as they are.
    std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
    if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
    return p.string();
}

// Returns an exit code, EXIT_DONE on success. Gather_Inputs finds names by binary search, so
// out.names must leave here sorted and with no key twice.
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
    std::vector<std::pair<std::string, std::size_t>> keys;   // key, row
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::vector<std::string>& row = rows[r];
        // Only the very first row can be a header; the same two words further down are an ordinary
        // row.
        if (r == 0 && row.size() == 2 && row[0] == "path" && row[1] == "name") continue;
        if (row.size() != 2) {
            Report_Error(command, "--names-from %s: line %zu: expected path,name (%zu field%s)", file.c_str(),
                         lines[r], row.size(), row.size() == 1 ? "" : "s");
            return EXIT_BAD_INPUT;
        }
        if (row[0].empty() || row[1].empty()) {
            Report_Error(command, "--names-from %s: line %zu: the %s is empty", file.c_str(), lines[r],
                         row[0].empty() ? "path" : "name");
            return EXIT_BAD_INPUT;
        }
        out.names.emplace_back(Path_Key(row[0]), row[1]);
        // The row index travels with the key, so that a duplicate found after sorting can still be
        // traced to its line in the file.
        keys.emplace_back(out.names.back().first, r);
    }
    // Sorting puts equal keys side by side, so comparing neighbours finds every duplicate. Ties
    // sort by row: if rows 1 and 4 lead to one file, the message gives the line of row 1 first.
    std::sort(keys.begin(), keys.end());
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
        // The first test guards p[-1], which would otherwise read before the start of the text.
        if (p == NAMING_HELP || p[-1] == '\n') lines.append(std::size_t(indent), ' ');
        lines += *p;
    }
    std::string text = help;
    const std::size_t at = text.find("%s");
    // Plain text replacement, not printf: only the first "%s" is filled and other percent signs
    // stay as written. Help without a "%s" comes back unchanged.
    return at == std::string::npos ? text : text.replace(at, 2, lines);
}

int Naming_Options(const Option& name, const Option& names_from, const Option& name_by, const Option& relative_to,
                   const char* command, Naming& out) {
    out = Naming{};
    // --relative-to is left out of the count because it may go together with --name-by relative;
    // the block below checks its own combinations.
    const int given = int(name.Given()) + int(names_from.Given()) + int(name_by.Given());
    if (given > 1) {
        Report_Error(command, "give one of --name, --names-from and --name-by");
        return EXIT_USAGE;
    }
    if (relative_to.Given()) {
        if (name.Given() || names_from.Given() || (name_by.Given() && name_by.value != "relative")) {
            Report_Error(command, "--relative-to DIR names by the path below DIR: give it alone or with "
                                  "--name-by relative");
            return EXIT_USAGE;
        }
        std::error_code ec;
        if (relative_to.value.empty() || !std::filesystem::is_directory(relative_to.value, ec)) {
            Report_Error(command, "--relative-to %s: not a folder", Name_Line(relative_to.value).c_str());
            return EXIT_USAGE;
        }
        out.relative_to = relative_to.value;
    }
    // --relative-to alone implies "relative", and with no naming option at all the path is the
    // name.
    const std::string by = name_by.Given() ? name_by.value : relative_to.Given() ? "relative" : "path";
    if (by == "path") out.by = Naming::By::PATH;
    else if (by == "relative") out.by = Naming::By::RELATIVE;
    else if (by == "basename") out.by = Naming::By::BASENAME;
    else {
        Report_Error(command, "--name-by must be path, relative or basename, not \"%s\"", by.c_str());
        return EXIT_USAGE;
    }
    if (name.Given()) {
        out.name = name.value;
        // An empty name must be refused, because Gather_Inputs takes an empty Naming::name to mean
        // that --name was not given.
        if (out.name.empty()) {
            Report_Error(command, "--name needs a name that is not empty");
            return EXIT_USAGE;
        }
    }
    if (!names_from.Given()) return EXIT_DONE;
    out.from = names_from.value;
    return Read_Names_From(out.from, command, out);
}

namespace {

// The path of file below base, or "" when it is not below it: compared as
// absolute paths, then (for a base or a file reached through a link) with
// the links of base and of the file's folder resolved.
std::string Path_Below(const std::string& file, const std::string& base) {
    namespace fs = std::filesystem;
    const auto below = [](const fs::path& f, const fs::path& b) {
        const fs::path r = f.lexically_relative(b);
        const std::string text = r.string();
        // The empty string stands for "not below": no relative path exists, the file is the base
        // itself, or the way leads up. For base /data, /data/a/f.iso gives "a/f.iso", while
        // /data2/f.iso gives "../data2/f.iso" and so "". Comparing the whole first component lets
        // a name such as "..x" through.
        if (text.empty() || text == "." || r.is_absolute() || *r.begin() == "..") return std::string();
        return text;
    };
    std::error_code ec;
    const fs::path f = fs::absolute(file, ec).lexically_normal(), b = fs::absolute(base, ec).lexically_normal();
    std::string name = below(f, b);
    if (!name.empty()) return name;
    // Second try, for links: if base /in is a link to /data, then /data/x.iso is below it only
    // once the base is resolved. On an error name is still empty, so the answer is "not below".
    const fs::path real_base = fs::weakly_canonical(b, ec);
    if (ec) return name;
    const fs::path real_folder = fs::weakly_canonical(f.parent_path(), ec);
    if (ec) return name;
    // The file's own name is put back unresolved, so a file that is itself a link is named as it
    // was given, not after its target.
    return below(real_folder / f.filename(), real_base);
}

}  // namespace

// Appends to out and adds to bad. With keep_going a bad input is counted and skipped, and the
// result can still be EXIT_DONE, so the caller must look at bad as well; without it the first bad
// input ends the run.
int Gather_Inputs(const std::vector<std::string>& given, bool recursive, const Naming& naming, bool keep_going,
                  const char* command, std::vector<Input>& out, std::size_t& bad) {
    namespace fs = std::filesystem;
    for (const std::string& g : given) {
        std::error_code ec;
        std::vector<std::string> files;
        const bool folder = fs::is_directory(g, ec);
        // A path that does not exist also counts as not a folder and is passed on as a file,
        // unless its naming below rejects it.
        if (!folder) {
            files.push_back(g);
        } else if (!Folder_Files(g, recursive, command, files)) {
            ++bad;
            if (!keep_going) return EXIT_BAD_INPUT;
            continue;
        }
        for (const std::string& f : files) {
            // The name starts as the path, which is already right for By::PATH; the chain below
            // has no branch for that case. The source tried first wins: --name, then --names-from,
            // then --relative-to, then --name-by.
            Input in{f, f};
            if (!naming.name.empty()) {
                in.name = naming.name;
            } else if (!naming.from.empty()) {
                const std::string key = Path_Key(f);
                // The empty second member sorts before every name, so the search lands on the
                // entry with this key if there is one, and otherwise on a later key or the end,
                // which the next test catches.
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
            } else if (!naming.relative_to.empty()) {
                in.name = Path_Below(f, naming.relative_to);
                if (in.name.empty()) {
                    Report_Error(command, "%s: not below %s (--relative-to names every input by its path below it)",
                                 Name_Line(f).c_str(), Name_Line(naming.relative_to).c_str());
                    ++bad;
                    if (!keep_going) return EXIT_BAD_INPUT;
                    continue;
                }
            } else if (naming.by == Naming::By::BASENAME || (naming.by == Naming::By::RELATIVE && !folder)) {
                // A file given by itself has no folder above it to be relative to, so RELATIVE
                // falls back to the file name.
                in.name = fs::path(f).filename().string();
            } else if (naming.by == Naming::By::RELATIVE) {
                // The files of a folder carry the folder as given at their front: for folder "in",
                // "in/a/x.iso" is named "a/x.iso".
                in.name = fs::path(f).lexically_relative(g).string();
            }
            out.push_back(in);
        }
    }
    // Checked only after folders are expanded, because what counts is the number of files: a
    // folder with exactly one file may take --name.
    if (!naming.name.empty() && out.size() != 1) {
        Report_Error(command, "--name names one input file; %s given", Plural((long long)out.size(), "is", "are").c_str());
        return EXIT_USAGE;
    }
    return EXIT_DONE;
}

}  // namespace cli
}  // namespace velquist
