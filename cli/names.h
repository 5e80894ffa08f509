// Names in the program's text forms, by the enrolment library's one rule
// (velquist_enrol.h, VELQUIST_NAME_*): the line form of .names files, text
// output and messages; the JSON string and its companion; the CSV field. And the reader of
// the CSV files that name inputs (--names-from), the inverse of Csv_Field.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velquist {
namespace cli {

std::string Name_Line(const std::string& name);
// Undoes Name_Line: the name a line holds. A line holding a backslash that
// starts no escape was written before the escapes: false, with out the line
// as it stands.
bool Name_From_Line(const std::string& line, std::string& out);
// A JSON string literal, quotes included.
std::string Json_String(const std::string& s);
// Its companion: the name's bytes in hex when the JSON string does not give
// them back by itself (not valid UTF-8, or the text \x), else empty.
std::string Json_Bytes(const std::string& s);
std::string Csv_Field(const std::string& s);
// Csv_Field on stdout, every byte of it (a NUL too, which printf's %s would end at).
void Print_Csv_Field(const std::string& s);

// The rows of a CSV text: fields split at commas, a quoted field may hold
// commas, doubled quotes and line breaks; lines end in LF or CRLF; empty
// lines are skipped. false with "line N: what" in error when a quote is
// left open or text follows a closing quote.
bool Parse_Csv(const std::string& text, std::vector<std::vector<std::string>>& rows,
               std::vector<std::size_t>& line_numbers, std::string& error);

}  // namespace cli
}  // namespace velquist
