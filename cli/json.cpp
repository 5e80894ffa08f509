/*
 * Turns a Json document into one line of text by walking it recursively, and tracks whether a
 * document has gone to stdout. Json_Text starts the walk with the layout chosen; Print_Json writes
 * its result and sets the flag that Json_Printed reports. Put_Name and Put_Name_Lists act earlier,
 * while a document is built: they store names as given and add hex companions where Json_Bytes
 * returns some.
 */
#include "cli/json.h"

#include <cstdio>

#include "cli/names.h"
#include "cli/output.h"

namespace velquist {
namespace cli {
namespace {

// Shared by the whole process and never cleared, so one printed document counts until exit.
bool json_printed = false;

void Append(const Json& value, bool compact, std::string& out) {
    const char* comma = compact ? "," : ", ";
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& member : value.items()) {
                if (!first) out += comma;
                first = false;
                out += Json_String(member.key());
                out += compact ? ":" : ": ";
                Append(member.value(), compact, out);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            for (std::size_t k = 0; k < value.size(); ++k) {
                if (k) out += comma;
                Append(value[k], compact, out);
            }
            out += ']';
            return;
        }
        case Json::value_t::string: out += Json_String(value.get_ref<const std::string&>()); return;
        case Json::value_t::number_float: {
            if (compact) {
                out += value.dump();
                return;
            }
            // Nine significant digits need at most 16 characters, as in -1.23456789e-308, so 32
            // bytes hold the number and its terminator.
            char text[32];
            std::snprintf(text, sizeof text, "%.9g", value.get<double>());
            out += text;
            return;
        }
        default: out += value.dump(); return;   // integers, booleans, null: no string inside
    }
}

}  // namespace

std::string Json_Text(const Json& value, JsonLayout layout) {
    std::string out;
    Append(value, layout == JsonLayout::COMPACT, out);
    return out;
}

void Put_Name(Json& object, const std::string& key, const std::string& name) {
    object[key] = name;
    std::string bytes = Json_Bytes(name);
    if (!bytes.empty()) object[key + "_bytes"] = std::move(bytes);
}

// Both lists are built in step, so bytes[k][i] belongs to names[k][i], with null where the string
// suffices. For {{"a"}, {"b", X}} with only X needing hex, the companion is [[null], [null, hex of
// X]]; when no name needs it, no companion key is set.
void Put_Name_Lists(Json& object, const std::string& key, const std::vector<std::vector<std::string>>& names) {
    Json lists = Json::array(), bytes = Json::array();
    bool any = false;
    for (const std::vector<std::string>& list : names) {
        Json one = Json::array(), one_bytes = Json::array();
        for (const std::string& name : list) {
            one.push_back(name);
            std::string hex = Json_Bytes(name);
            any = any || !hex.empty();
            one_bytes.push_back(hex.empty() ? Json() : Json(std::move(hex)));
        }
        lists.push_back(std::move(one));
        bytes.push_back(std::move(one_bytes));
    }
    object[key] = std::move(lists);
    if (any) object[key + "_bytes"] = std::move(bytes);
}

void Print_Json(const Json& value) {
    const std::string text = Json_Text(value) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    Mark_Json_Printed();
}

void Mark_Json_Printed() { json_printed = true; }
bool Json_Printed() { return json_printed; }

// Goes through Print_Json, so the flag is set for errors too.
void Print_Json_Error(int exit_code) {
    Json error;
    error["error"] = Last_Error().empty() ? "see the messages on stderr" : Last_Error();
    error["exit_code"] = exit_code;
    Print_Json(error);
}

}  // namespace cli
}  // namespace velquist
