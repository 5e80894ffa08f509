/*
 * Formats the program's messages for stderr, renders counts for reading and writes text files.
 * Report_Error also leaves its message in last_error, which Last_Error hands to callers that must
 * repeat it elsewhere, such as a search that lists unreadable probe files. Notes take the same
 * path to stderr but leave last_error alone, so a note after an error does not hide it.
 */
#include "cli/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>


namespace velquist {
namespace cli {

namespace {
std::string last_error;
}  // namespace

void Report_Error(const char* command, const char* format, ...) {
    char text[2048];
    va_list list;
    va_start(list, format);
    // A message longer than 2047 bytes is cut there; vsnprintf still ends it with a NUL.
    std::vsnprintf(text, sizeof text, format, list);
    va_end(list);
    // Kept without the "velquist COMMAND:" prefix, and replaced by the next error, so a caller
    // that needs it later must copy it.
    last_error = text;
    if (command) std::fprintf(stderr, "velquist %s: %s\n", command, text);
    else std::fprintf(stderr, "velquist: %s\n", text);
}

const std::string& Last_Error() { return last_error; }

void Report_Note(const char* command, const char* format, ...) {
    char text[2048];
    va_list list;
    va_start(list, format);
    std::vsnprintf(text, sizeof text, format, list);
    va_end(list);
    if (command) std::fprintf(stderr, "velquist %s: note: %s\n", command, text);
    else std::fprintf(stderr, "velquist: note: %s\n", text);
}

std::function<void(const std::string& text)> Say_On_Stderr(const char* command) {
    // The lambda holds the pointer, not a copy of the text, so command must outlive the returned
    // function; a string literal does.
    return [command](const std::string& text) { std::fprintf(stderr, "velquist %s: %s\n", command, text.c_str()); };
}

void Print_Notes(const std::vector<std::string>& notes) {
    // The note goes through "%s" so that a percent sign in it is not read as a format.
    for (const std::string& n : notes) Report_Note(nullptr, "%s", n.c_str());
}

std::string Plural(long long n, const char* one, const char* many) {
    return Thousands(n) + " " + (n == 1 ? one : many);
}

std::string Thousands(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A comma goes in where the digits left are a multiple of three, but not before the first.
        // For 100004, k = 3 leaves 3 digits, giving "100,004".
        if (k && (digits.size() - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return n < 0 ? "-" + out : out;
}

bool Write_Text_File(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        Report_Error(nullptr, "%s: cannot create: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the test so that the file is closed after a short write too. Its
    // result matters as well, since buffered bytes may only fail to reach the disk at that point.
    if (std::fclose(f) != 0 || !ok) {
        Report_Error(nullptr, "%s: write failed: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace cli
}  // namespace velquist
