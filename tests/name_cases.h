// The table of names every front end is tested on (tests/name_cases.tsv):
// a name's bytes, its line form, its JSON string, the hex of "name_bytes"
// beside it (empty when the string gives the bytes back) and what it shows.
#pragma once

#include <string>
#include <vector>

namespace velquist {
namespace test {

struct NameCase {
    std::string name, line, json, bytes, what;
};

// The table's rows; the tests run from the source folder. A row that is not
// five fields is a test failure.
std::vector<NameCase> Name_Cases();

}  // namespace test
}  // namespace velquist
