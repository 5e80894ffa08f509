// The JSON forms of the server's answers, documents of the program's one
// writer (cli/json.h): keys in the order listed here, which is the order
// each is built in, written in its compact layout (Body_Text). Names (and
// paths) are set by Put_Name: a "name" is followed by its "name_bytes"
// (a "source" by "source_bytes", a "store" by "store_bytes") when its JSON
// string does not give its bytes back by itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "gallery/store.h"
#include "gallery/live_gallery.h"
#include "velquist_enrol.h"

namespace velquist {
namespace serve {

using namespace gallery;   // the store and its records in memory, which the answers show
using namespace cli;       // the names' text forms and the thresholds, as the program writes them

// The text of an answer's body: never throws, whatever it holds.
std::string Body_Text(const Json& value);

// {"error"}: the routes add "reason" after it.
Json Error_Json(const std::string& reason);

// {"id", "name", "score", "shard"}.
Json Matches_Json(const std::vector<FoundMatch>& matches);

// A search: {"status", "level", "threshold", "records", "generation",
// "shard_size", "matches", "shards" ([{"shard", "first_id", "last_id",
// "records", "status"}]), "probe_malformed": null}. The status
// is that of the shards: 0 when each gave 0, -4 when one stopped at its
// 200th match, otherwise the first other status.
Json Search_Json(const SearchOutcome& outcome, uint32_t level);
int32_t Overall_Status(const SearchOutcome& outcome);

// A record's fields: {"id", "name", "source", "source_index", "added",
// "minutia_count", "malformed" (the reason, or null), "shard" (null when the
// gallery does not hold it yet)}.
Json Record_Json(const gallery::StoredFields& record, int32_t shard);

// A page of the records: {"records": [{"id", "name", "malformed", "shard"}],
// "more"}.
Json Listed_Json(const std::vector<ListedRecord>& records, bool more);

// An explanation (velquist_enrol.h's fields): {"score", "raw_score",
// "reached", "rotation", "rotation_degrees", "centre", "shift", "probe",
// "record", "record_moved" (each [{"x", "y", "direction", "kind"}]),
// "probe_records", "pairs" ([{"end_a", "end_b", "length", "line_direction"}]),
// "correspondences" ([{"probe_a", "probe_b", "record_a", "record_b",
// "record_pair", "weight", "consistent", "accepted"}]), "consistent_count",
// "accepted_count"}; "centre" and "shift" are {"x", "y"}.
Json Explanation_Json(const VelquistExplanation& e);

// The routes (server.cpp) add to these, in this order: /v1/explain's answer
// is the explanation then "id", "name", "level", "threshold"; an enrolment
// {"id", "name", "generation", "notes"} (201), {"id", "name", "generation",
// "repeated": true, "notes"} for a retry of an add already made (200), the
// notes a list (empty when there are none) of what the conversion of the
// body dropped or changed ("the body: 5 minutiae were dropped, ..."); an error {"error", "reason"}, then
// "id" for a name taken and "duplicates" (matches), "level", "threshold" for
// a duplicate (409), "probe_malformed" for a template refused; a removal
// {"id", "removed", "generation"}; /v1/info {"store", "created", "records",
// "first_id", "last_id", "malformed", "shard_size", "shards", "generation",
// "reloads", "file_bytes", "file" ({"device", "inode"}), "level",
// "threshold", "version"}.

}  // namespace serve
}  // namespace velquist
