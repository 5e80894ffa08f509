// The target of a request read strictly: the path and the query's
// parameters percent-decoded, any byte allowed in a value (names are paths
// of any bytes), and every malformed escape refused rather than guessed at.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velquist {
namespace serve {

struct RequestTarget {
    std::string path;                                         // decoded
    std::vector<std::pair<std::string, std::string>> query;   // decoded, in order
};

// Splits "PATH?QUERY" and decodes both: %HH (two hex digits) is the byte
// HH, and in the query '+' is a blank, as forms encode it. False with the
// reason for a '%' not followed by two hex digits, or a parameter given
// twice.
bool Parse_Target(const std::string& target, RequestTarget& out, std::string& error);

// The value of a parameter, or null when it is absent.
const std::string* Parameter(const RequestTarget& target, const std::string& name);

// The query's first parameter not in `known`, or null when there is none.
const std::string* Unknown_Parameter(const RequestTarget& target, const std::vector<std::string>& known);

}  // namespace serve
}  // namespace velquist
