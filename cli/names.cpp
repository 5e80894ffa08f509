/*
 * Converts names to and from their text forms for a line, JSON and CSV, and reads CSV text into
 * rows. The conversions go through Velquist_Name_Text and Velquist_Name_From_Line, with a buffer
 * sized before the call and cut afterwards to the size reported. Parse_Csv walks the text once and
 * shares its index and line counter with Quoted_Field by reference. Lack of memory is thrown as
 * std::bad_alloc, while malformed input comes back as false.
 */
#include "cli/names.h"

#include <cstdio>
#include <new>

#include "velquist_enrol.h"

namespace velquist {
namespace cli {
namespace {

std::string Name_Text(const std::string& name, int32_t form) {
    std::string out(std::size_t(VELQUIST_NAME_TEXT_BYTES(name.size())), '\0');
    int64_t size = 0;
    if (Velquist_Name_Text(name.data(), int64_t(name.size()), form, &out[0], int64_t(out.size()), &size) !=
        VELQUIST_ENROL_OK)
        throw std::bad_alloc();   // the room is the header's, so only memory fails
    out.resize(std::size_t(size));
    return out;
}

}  // namespace

std::string Name_Line(const std::string& name) { return Name_Text(name, VELQUIST_NAME_LINE); }
std::string Json_String(const std::string& s) { return Name_Text(s, VELQUIST_NAME_JSON); }
std::string Json_Bytes(const std::string& s) { return Name_Text(s, VELQUIST_NAME_JSON_BYTES); }
std::string Csv_Field(const std::string& s) { return Name_Text(s, VELQUIST_NAME_CSV); }

void Print_Csv_Field(const std::string& s) {
    const std::string field = Csv_Field(s);
    std::fwrite(field.data(), 1, field.size(), stdout);
}

bool Name_From_Line(const std::string& line, std::string& out) {
    out.assign(line.size(), '\0');
    int64_t size = 0;
    const int32_t status =
        Velquist_Name_From_Line(line.data(), int64_t(line.size()), &out[0], int64_t(out.size()), &size);
    // Only lack of memory throws. After any other failure out is still cut to the reported size,
    // which is 0 if none was set.
    if (status == VELQUIST_ENROL_NO_MEMORY) throw std::bad_alloc();
    out.resize(std::size_t(size));
    return status == VELQUIST_ENROL_OK;
}

namespace {

// A line ends at LF or CRLF.
bool Line_End_At(const std::string& text, std::size_t i) {
    return text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
}

// The quoted field at text[i] ('"'), its doubled quotes undone; i past it,
// line counting the line breaks inside it. false with the error when the
// quote is never closed or text follows it.
bool Quoted_Field(const std::string& text, std::size_t& i, std::size_t& line, std::string& field,
                  std::string& error) {
    // A quote never closed is reported at the line where the field began, as the counter has by
    // then run to the end of the text.
    const std::size_t n = text.size(), first_line = line;
    for (++i;; ++i) {
        if (i >= n) {
            error = "line " + std::to_string(first_line) + ": a quoted field is never closed";
            return false;
        }
        if (text[i] == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
                field += '"';
                ++i;
                continue;
            }
            ++i;
            break;
        }
        if (text[i] == '\n') ++line;
        field += text[i];
    }
    if (i < n && text[i] != ',' && !Line_End_At(text, i)) {
        error = "line " + std::to_string(line) + ": text after a closing quote";
        return false;
    }
    return true;
}

}  // namespace

bool Parse_Csv(const std::string& text, std::vector<std::vector<std::string>>& rows,
               std::vector<std::size_t>& line_numbers, std::string& error) {
    // After a failure the rows read before the faulty one remain in rows.
    rows.clear();
    line_numbers.clear();
    std::size_t line = 1, i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // A bare CR does not end a line and stays in its field. Empty lines yield no row but are
        // counted, so line_numbers can skip values.
        if (Line_End_At(text, i)) {   // an empty line
            i += text[i] == '\r' ? 2 : 1;
            ++line;
            continue;
        }
        const std::size_t first_line = line;
        std::vector<std::string> row;
        for (;;) {
            std::string field;
            if (i < n && text[i] == '"') {
                if (!Quoted_Field(text, i, line, field, error)) return false;
            } else {
                while (i < n && text[i] != ',' && !Line_End_At(text, i)) field += text[i++];
            }
            // A comma always leads to one more field: "a," gives "a" and an empty one, also at the
            // end of the text.
            row.push_back(std::move(field));
            if (i < n && text[i] == ',') {
                ++i;
                continue;
            }
            break;
        }
        if (i < n) {
            i += text[i] == '\r' ? 2 : 1;
            ++line;
        }
        rows.push_back(std::move(row));
        // A row spanning several lines through a quoted break is numbered by its first.
        line_numbers.push_back(first_line);
    }
    return true;
}

}  // namespace cli
}  // namespace velquist
