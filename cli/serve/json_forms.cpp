/*
 * Turns search outcomes, stored records, listings and explanations into the JSON documents the
 * server answers with, and a document into body text. Each builder only reads its arguments and
 * returns a fresh value, so there is no shared state and no order of calls to keep. Search_Json
 * draws on Matches_Json and Overall_Status, Explanation_Json on the two helpers of the unnamed
 * namespace. Keys appear in the order they are set, so moving a statement changes the answer.
 */
#include "cli/serve/json_forms.h"

namespace velquist {
namespace serve {
std::string Body_Text(const Json& value) { return Json_Text(value, JsonLayout::COMPACT); }

Json Error_Json(const std::string& reason) { return Json{{"error", reason}}; }

// Starts from an explicit array so that no matches gives [] and not null.
Json Matches_Json(const std::vector<FoundMatch>& matches) {
    Json out = Json::array();
    for (const FoundMatch& m : matches) {
        Json one{{"id", m.id}};
        // Put_Name may add a second key right after the name, so it has to stand between id and
        // score to keep the documented order.
        Put_Name(one, "name", m.name);
        one["score"] = m.score;
        one["shard"] = m.shard;
        out.push_back(std::move(one));
    }
    return out;
}

// The limit status is only remembered while the scan goes on; any other status but OK ends it at
// once. So OK, limit, OK gives the limit, and limit followed by a failure gives the failure. No
// shards gives VELQUIST_OK.
int32_t Overall_Status(const SearchOutcome& outcome) {
    int32_t status = VELQUIST_OK;
    for (const ShardOutcome& s : outcome.shards) {
        if (s.status == VELQUIST_OK) continue;
        if (s.status != VELQUIST_RESULT_LIMIT) return s.status;
        status = VELQUIST_RESULT_LIMIT;
    }
    return status;
}

// level indexes LEVEL_THRESHOLDS directly, so it must lie within that table.
Json Search_Json(const SearchOutcome& outcome, uint32_t level) {
    Json shards = Json::array();
    // A shard's number is its position in outcome.shards, so that order must be kept.
    for (std::size_t k = 0; k < outcome.shards.size(); ++k) {
        const ShardOutcome& s = outcome.shards[k];
        shards.push_back({{"shard", k}, {"first_id", s.first_id}, {"last_id", s.last_id}, {"records", s.records},
                          {"status", s.status}});
    }
    return Json{{"status", Overall_Status(outcome)},
                          {"level", level},
                          {"threshold", LEVEL_THRESHOLDS[level]},
                          {"records", outcome.records},
                          {"generation", outcome.generation},
                          {"shard_size", outcome.shard_size},
                          {"matches", Matches_Json(outcome.matches)},
                          {"shards", shards},
                          {"probe_malformed", nullptr}};
}

Json Record_Json(const gallery::StoredFields& r, int32_t shard) {
    // Byte 3 of a record is its minutia count (velquist.h).
    const std::string malformed = Malformed_Reason(r.record);
    Json out{{"id", r.id}};
    Put_Name(out, "name", r.name);
    Put_Name(out, "source", r.source);
    out["source_index"] = r.source_index;
    out["added"] = r.added;
    out["minutia_count"] = r.record.bytes[3];
    // Both arms are wrapped in Json to share one type; a bare nullptr beside a string would not
    // come out as JSON null.
    out["malformed"] = malformed.empty() ? Json(nullptr) : Json(malformed);
    // Shard 0 is a real shard and stays a number; only a negative one becomes null.
    out["shard"] = shard < 0 ? Json(nullptr) : Json(shard);
    return out;
}

// more is passed on as given: the caller decides whether records follow this page.
Json Listed_Json(const std::vector<ListedRecord>& records, bool more) {
    Json list = Json::array();
    for (const ListedRecord& r : records) {
        Json one{{"id", r.id}};
        Put_Name(one, "name", r.name);
        one["malformed"] = r.malformed.empty() ? Json(nullptr) : Json(r.malformed);
        one["shard"] = r.shard;
        list.push_back(std::move(one));
    }
    return Json{{"records", list}, {"more", more}};
}

namespace {

// A count of 0 gives [] without reading set, which Explanation_Json relies on for record_moved.
Json Minutiae_Json(const VelquistMinutia* set, int32_t count) {
    Json out = Json::array();
    for (int32_t j = 0; j < count; ++j)
        out.push_back({{"x", set[j].x}, {"y", set[j].y}, {"direction", set[j].direction}, {"kind", set[j].kind}});
    return out;
}

const char* Reached_Name(int32_t reached) {
    switch (reached) {
        case VELQUIST_EXPLAIN_PROBE_UNUSABLE: return "probe unusable";
        case VELQUIST_EXPLAIN_RECORD_UNUSABLE: return "record unusable";
        default: return "scored";
    }
}

}  // namespace

// Each count in e bounds the reading of its array, so it must not exceed the entries filled in.
Json Explanation_Json(const VelquistExplanation& e) {
    const bool scored = e.reached == VELQUIST_EXPLAIN_SCORED;
    Json pairs = Json::array(), correspondences = Json::array();
    for (int32_t g = 0; g < e.pair_count; ++g)
        pairs.push_back({{"end_a", e.pairs[g].end_a}, {"end_b", e.pairs[g].end_b}, {"length", e.pairs[g].length},
                         {"line_direction", e.pairs[g].line_direction}});
    for (int32_t c = 0; c < e.correspondence_count; ++c) {
        const VelquistCorrespondence& k = e.correspondences[c];
        correspondences.push_back({{"probe_a", k.probe_a}, {"probe_b", k.probe_b}, {"record_a", k.record_a},
                                   {"record_b", k.record_b}, {"record_pair", k.record_pair}, {"weight", k.weight},
                                   {"consistent", bool(k.consistent)}, {"accepted", bool(k.accepted)}});
    }
    // rotation counts steps of 1.5 degrees, so 20 gives 30 degrees. record_moved stays empty
    // unless the comparison reached scoring, while probe and record are listed in either case.
    return Json{{"score", e.score},
                          {"raw_score", e.raw_score},
                          {"reached", Reached_Name(e.reached)},
                          {"rotation", e.rotation},
                          {"rotation_degrees", e.rotation * 1.5},
                          {"centre", {{"x", e.centre_x}, {"y", e.centre_y}}},
                          {"shift", {{"x", e.shift_x}, {"y", e.shift_y}}},
                          {"probe", Minutiae_Json(e.probe, e.probe_count)},
                          {"record", Minutiae_Json(e.record, e.record_count)},
                          {"record_moved", Minutiae_Json(e.record_moved, scored ? e.record_count : 0)},
                          {"probe_records", e.probe_records},
                          {"pairs", pairs},
                          {"correspondences", correspondences},
                          {"consistent_count", e.consistent_count},
                          {"accepted_count", e.accepted_count}};
}

}  // namespace serve
}  // namespace velquist
