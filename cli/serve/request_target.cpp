/*
 * Turns a request target into a decoded path and a list of decoded query parameters, and answers
 * lookups in that list. The target is cut at '?', '&' and '=' before anything is decoded, so an
 * escaped separator stays part of its name or value. A parse that fails may leave its output
 * partly filled.
 */
#include "cli/serve/request_target.h"

#include <algorithm>

namespace velquist {
namespace serve {
namespace {

int Hex_Value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Decode(const std::string& text, bool plus_is_blank, std::string& out, std::string& error) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_is_blank) {
            out += ' ';
        } else if (c != '%') {
            out += c;
        } else {
            // The bounds test comes first, so no digit is read past the end: in "%4" i + 2 is 2,
            // the size, and the escape is refused.
            if (i + 2 >= text.size() || Hex_Value(text[i + 1]) < 0 || Hex_Value(text[i + 2]) < 0) {
                error = "malformed URL encoding at byte " + std::to_string(i) + ": '%' takes two hex digits";
                return false;
            }
            out += char(Hex_Value(text[i + 1]) * 16 + Hex_Value(text[i + 2]));
            // The loop's own step passes the '%', so decoded bytes are not read again: "%2541"
            // gives "%41", not "A".
            i += 2;
        }
    }
    return true;
}

}  // namespace

bool Parse_Target(const std::string& target, RequestTarget& out, std::string& error) {
    out = RequestTarget{};
    const std::size_t mark = target.find('?');
    if (!Decode(target.substr(0, mark), false, out.path, error)) return false;
    if (mark == std::string::npos) return true;
    const std::string query = target.substr(mark + 1);
    std::size_t start = 0;
    // After the last item start is size + 1, which ends the loop; a trailing '&' gives one empty
    // item, skipped below.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        const std::size_t equals = item.find('=');
        std::string name, value;
        if (!Decode(item.substr(0, equals), true, name, error) ||
            (equals != std::string::npos && !Decode(item.substr(equals + 1), true, value, error)))
            return false;
        // Names are compared decoded, so "a=1&%61=2" is a repeat.
        if (Parameter(out, name)) {
            error = "parameter \"" + name + "\" given twice";
            return false;
        }
        out.query.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

const std::string* Parameter(const RequestTarget& target, const std::string& name) {
    for (const auto& p : target.query)
        if (p.first == name) return &p.second;
    return nullptr;
}

const std::string* Unknown_Parameter(const RequestTarget& target, const std::vector<std::string>& known) {
    for (const auto& p : target.query)
        if (std::find(known.begin(), known.end(), p.first) == known.end()) return &p.first;
    return nullptr;
}

}  // namespace serve
}  // namespace velquist
