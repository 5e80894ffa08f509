// The JSON the program writes: documents built with nlohmann/json (keys in
// the order they are set), written on one line as the program always wrote
// them: {"key": value, ...}, [a, b], integers in full, other numbers with 9
// significant digits, strings in the names' JSON form (valid UTF-8 as it is
// with JSON's escapes, each byte not of UTF-8 as the text \xHH), which
// nlohmann/json would refuse or replace.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velquist {
namespace cli {

using Json = nlohmann::ordered_json;

// The text of a document, on one line.
std::string Json_Text(const Json& value);

// Json_Text and a line break on stdout; the command's JSON is then printed.
void Print_Json(const Json& value);
// Set when a command printed its JSON result, error or not.
void Mark_Json_Printed();
bool Json_Printed();
// {"error": ..., "exit_code": ...} for a command that failed before its
// result: the last error reported.
void Print_Json_Error(int exit_code);

}  // namespace cli
}  // namespace velquist
