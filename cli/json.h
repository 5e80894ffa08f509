// The one JSON writer of the program and of its server. Documents are
// built with nlohmann/json's ordered form, so keys are written in the order
// they were first set (never sorted): the order each builder writes them is
// the order its output has, and the order its comment lists.
// Two layouts of the same document, both on one line:
//   PROGRAM  the program's output: {"key": value, ...}, [a, b]; numbers
//            not integers with 9 significant digits ("%.9g": 1 for 1.0)
//   COMPACT  the server's answers: {"key":value,...}, [a,b]; numbers not
//            integers in nlohmann/json's shortest form that reads back
//            exactly (1.0 for 1.0)
// In both, integers are written in full, and every string (a key or a
// value) in the names' JSON form (names.h): valid UTF-8 as it is with
// JSON's escapes, each byte not of UTF-8 as the text \xHH, which
// nlohmann/json's own writer would refuse or replace. So any bytes may be
// set as a string, and the writer never throws on them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velquist {
namespace cli {

using Json = nlohmann::ordered_json;

enum class JsonLayout { PROGRAM, COMPACT };

// The text of a document, on one line.
std::string Json_Text(const Json& value, JsonLayout layout = JsonLayout::PROGRAM);

// Names (and paths) in a document, by the one rule of names.h: object[key]
// is the name's bytes, and when its JSON string does not give them back by
// itself (a byte not of UTF-8, or the text \x), object[key + "_bytes"]
// right after it holds them in hex ("name", "name_bytes"). So two names
// never print alike, and each reads back exactly: the hex when given, else
// the string.
void Put_Name(Json& object, const std::string& key, const std::string& name);
// A list of names under key, each list of names[k] in one list; the
// companion key + "_bytes" (each name's hex, or null) when any needs it.
void Put_Name_Lists(Json& object, const std::string& key, const std::vector<std::vector<std::string>>& names);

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
