/*
 * Reads the tab-separated table row by row, decoding the first field from hex and keeping the
 * other four as text.
 */
#include "tests/name_cases.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velquist {
namespace test {
namespace {

std::string From_Hex(const std::string& hex) {
    std::string out;
    // Two digits make one byte, so "4a6f" gives 4A 6F; an odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

std::vector<NameCase> Name_Cases() {
    std::ifstream in("tests/name_cases.tsv", std::ios::binary);
    std::vector<NameCase> cases;
    for (std::string row; std::getline(in, row);) {
        if (row.empty() || row[0] == '#') continue;
        std::vector<std::string> f;
        std::size_t at = 0;
        for (std::size_t tab; (tab = row.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(row.substr(at, tab - at));
        // What follows the last tab counts even when empty, so four tabs make five fields.
        f.push_back(row.substr(at));
        if (f.size() != 5) ADD_FAILURE() << "not 5 fields: " << row;
        else cases.push_back(NameCase{From_Hex(f[0]), f[1], f[2], f[3], f[4]});
    }
    return cases;
}

}  // namespace test
}  // namespace velquist
