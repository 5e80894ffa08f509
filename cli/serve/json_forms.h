// The JSON forms of the server's answers. Every text put in them is valid
// UTF-8 (nlohmann/json refuses anything else): names (and paths) follow the
// JSON rule of enrol/text_forms.h, valid UTF-8 as it is and each other byte
// as the four characters \xHH.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "gallery/store.h"
#include "gallery/live_gallery.h"
#include "velquist_enrol.h"

namespace velquist {
namespace serve {

using namespace gallery;   // the store and its records in memory, which the answers show
using namespace cli;       // the names' text forms and the thresholds, as the program writes them

// The string a name is in JSON (Json_String's, without its quotes and escapes).
std::string Json_Name(const std::string& name);

// The answer's text: never throws, whatever it holds.
std::string Json_Text(const nlohmann::json& value);

nlohmann::json Error_Json(const std::string& reason);

// {"id", "name", "score", "shard"}.
nlohmann::json Matches_Json(const std::vector<FoundMatch>& matches);

// A search: {"status", "level", "threshold", "records", "generation",
// "shard_size", "matches", "shards", "probe_malformed": null}. The status
// is that of the shards: 0 when each gave 0, -4 when one stopped at its
// 200th match, otherwise the first other status.
nlohmann::json Search_Json(const SearchOutcome& outcome, uint32_t level);
int32_t Overall_Status(const SearchOutcome& outcome);

// A record's fields: {"id", "name", "source", "source_index", "added",
// "minutia_count", "malformed" (the reason, or null), "shard" (null when the
// gallery does not hold it yet)}.
nlohmann::json Record_Json(const gallery::StoredFields& record, int32_t shard);

// A page of the records: {"records": [{"id", "name", "malformed", "shard"}],
// "more"}.
nlohmann::json Listed_Json(const std::vector<ListedRecord>& records, bool more);

// An explanation (velquist_enrol.h's fields): {"score", "raw_score",
// "reached", "rotation", "rotation_degrees", "centre", "shift", "probe",
// "record", "record_moved" (each [{"x", "y", "direction", "kind"}]), "pairs",
// "correspondences", "probe_records", "consistent_count", "accepted_count"}.
nlohmann::json Explanation_Json(const VelquistExplanation& e);

}  // namespace serve
}  // namespace velquist
