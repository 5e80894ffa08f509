// The program's inputs through the enrolment library's public header:
// templates from files of any format, with their names; galleries and their
// .names files; the files of folders; how records are named (--name,
// --names-from, --name-by).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/exit_codes.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {

// The record of the public header; the same type as the libraries'.
using TemplateRecord = ::VelquistRecord;

namespace cli {

// The VELQUIST_FORMAT_* codes.
enum class InputFormat : int32_t {
    AUTO = VELQUIST_FORMAT_AUTO,
    ISO = VELQUIST_FORMAT_ISO,
    ANSI = VELQUIST_FORMAT_ANSI,
    TEXT = VELQUIST_FORMAT_TEXT,
    RECORDS = VELQUIST_FORMAT_RECORDS,
};
// By the library's names of the formats: "auto", "iso", "ansi", "text", "records".
bool Parse_Input_Format(const std::string& name, InputFormat* out);

struct Option;
// The rule of --format (FormatOption, options.h): auto when absent; false
// with a message when unknown.
bool Format_Option(const Option& format, InputFormat* out, const char* command);
// The format of one input: its own option (--probe-format, say) when given,
// else --format, else auto.
bool Format_Option(const Option& own, const Option& format, InputFormat* out, const char* command);

struct EnrolledTemplate {
    TemplateRecord record;
    std::string name;
};

struct Conversion {
    std::vector<EnrolledTemplate> templates;   // empty unless it succeeded
    std::vector<std::string> notes;            // what was dropped or changed, "source: ..."
    std::string error;                         // "source: what is wrong"
};

// The file converted by the library (Velquist_Convert_Input): its records
// named PATH, PATH#v or PATH[k], its notes or its error in full, and in
// *read_as (when not null) the format it was read as. mapping null: the
// default.
bool Convert_Input(const std::string& path, InputFormat format, const VelquistMapping* mapping, Conversion& out,
                   InputFormat* read_as = nullptr);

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

// Why a record is malformed (the library's words), or "" when it decodes.
std::string Malformed_Reason(const TemplateRecord& record);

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
// header; paths are matched as the files they lead to). --relative-to DIR
// names every input by its path below DIR (relative, with one base for
// several folders given).
struct Naming {
    enum class By { PATH, RELATIVE, BASENAME } by;
    std::string name;                                   // --name
    std::string from;                                   // --names-from FILE
    std::string relative_to;                            // --relative-to DIR
    std::vector<std::pair<std::string, std::string>> names;   // its rows, by file, sorted
};
// The naming options; an exit code, EXIT_DONE when they hold.
// The rule of NamingOptions (options.h).
int Naming_Options(const Option& name, const Option& names_from, const Option& name_by, const Option& relative_to,
                   const char* command, Naming& out);
// A command's help with the naming options' lines, indented by indent more
// than enroll's, in place of its "%s".
std::string Help_With_Naming(const char* help, int indent = 0);

// An input file and the name its records are made from.
struct Input {
    std::string path;
    std::string name;
};
// Each file given and the files of each folder given (Folder_Files, with
// their subfolders when recursive), named by naming. A folder that cannot be
// read, a file --names-from does not list or one not below --relative-to is
// reported and counted in bad; EXIT_BAD_INPUT when one is met and
// not keep_going, EXIT_USAGE for --name with other than one input file.
int Gather_Inputs(const std::vector<std::string>& given, bool recursive, const Naming& naming, bool keep_going,
                  const char* command, std::vector<Input>& out, std::size_t& bad);

}  // namespace cli
}  // namespace velquist
