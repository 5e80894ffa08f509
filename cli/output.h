// What the program says: errors and notes on stderr in one wording, counts
// in words, files of text.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velquist {
namespace cli {

// An error line on stderr, "velquist COMMAND: what" ("velquist: what" when
// command is null). The last one is kept for a command asked for JSON, whose
// result is then an object with the error (json.h).
void Report_Error(const char* command, const char* format, ...) __attribute__((format(printf, 2, 3)));
const std::string& Last_Error();
// A note on stderr, "velquist COMMAND: note: what" ("velquist: note: what"
// when command is null): what was skipped, changed or assumed.
void Report_Note(const char* command, const char* format, ...) __attribute__((format(printf, 2, 3)));

// What a library the program calls says (a store's wait for another writer,
// its notes), shown as "velquist COMMAND: text" on stderr, one a line.
std::function<void(const std::string& text)> Say_On_Stderr(const char* command);

// Report_Note of each, without a command.
void Print_Notes(const std::vector<std::string>& notes);

// "1 record", "2 records", "100,005 records".
std::string Plural(long long n, const char* one, const char* many);
// 100004 as "100,004".
std::string Thousands(long long n);

// Writes (or replaces) a file; false after saying why.
bool Write_Text_File(const std::string& path, const std::string& text);

}  // namespace cli
}  // namespace velquist
