// The statuses of a search in the program's words, and how a malformed
// probe shows in a command's JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/json.h"

namespace velquist {
namespace cli {

// The name of a search status, "VELQUIST_OK" say, and its meaning; for -1,
// which of the search's limits was broken.
const char* Status_Name(int32_t status);
std::string Status_Meaning(int32_t status, std::size_t gallery_count, long long level);

// The fields that say a probe is malformed, after Report_Error said it: the
// error, "probe_malformed" with the reason, and the exit code.
void Add_Malformed_Probe(Json& result, const std::string& reason);

}  // namespace cli
}  // namespace velquist
