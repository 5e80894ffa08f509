#include "cli/serve/json_forms.h"

#include <cstdio>

#include "enrol/enrolment.h"
#include "search/search.h"

namespace velquist {
namespace serve {
namespace {

// The length of the valid UTF-8 sequence at text[i], or 0: no overlong
// forms, no surrogates, nothing above U+10FFFF.
std::size_t Sequence_Length(const std::string& text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;   // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else return 0;
    if (i + n > text.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

bool Valid_Utf8(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = Sequence_Length(bytes, i);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string Json_Name(const std::string& name) {
    if (Valid_Utf8(name)) return name;
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const std::size_t n = Sequence_Length(name, i);
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (n == 0 || c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(c));
            out += hex;
        } else {
            out.append(name, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    return out;
}

std::string Json_Text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json Error_Json(const std::string& reason) { return nlohmann::json{{"error", reason}}; }

nlohmann::json Matches_Json(const std::vector<FoundMatch>& matches) {
    nlohmann::json out = nlohmann::json::array();
    for (const FoundMatch& m : matches)
        out.push_back({{"id", m.id}, {"name", Json_Name(m.name)}, {"score", m.score}, {"shard", m.shard}});
    return out;
}

int32_t Overall_Status(const SearchOutcome& outcome) {
    int32_t status = STATUS_OK;
    for (const ShardOutcome& s : outcome.shards) {
        if (s.status == STATUS_OK) continue;
        if (s.status != STATUS_RESULT_LIMIT) return s.status;
        status = STATUS_RESULT_LIMIT;
    }
    return status;
}

nlohmann::json Search_Json(const SearchOutcome& outcome, uint32_t level) {
    nlohmann::json shards = nlohmann::json::array();
    for (std::size_t k = 0; k < outcome.shards.size(); ++k) {
        const ShardOutcome& s = outcome.shards[k];
        shards.push_back({{"shard", k}, {"first_id", s.first_id}, {"last_id", s.last_id}, {"records", s.records},
                          {"status", s.status}});
    }
    return nlohmann::json{{"status", Overall_Status(outcome)},
                          {"level", level},
                          {"threshold", Threshold_Table[level]},
                          {"records", outcome.records},
                          {"generation", outcome.generation},
                          {"shard_size", outcome.shard_size},
                          {"matches", Matches_Json(outcome.matches)},
                          {"shards", shards},
                          {"probe_malformed", nullptr}};
}

nlohmann::json Record_Json(const cli::StoredFields& r, int32_t shard) {
    const std::string malformed = Malformed_Reason(r.record);
    return nlohmann::json{{"id", r.id},
                          {"name", Json_Name(r.name)},
                          {"source", Json_Name(r.source)},
                          {"source_index", r.source_index},
                          {"added", r.added},
                          {"minutia_count", r.record.bytes[MINUTIA_COUNT_OFFSET]},
                          {"malformed", malformed.empty() ? nlohmann::json(nullptr) : nlohmann::json(malformed)},
                          {"shard", shard < 0 ? nlohmann::json(nullptr) : nlohmann::json(shard)}};
}

nlohmann::json Listed_Json(const std::vector<ListedRecord>& records, bool more) {
    nlohmann::json list = nlohmann::json::array();
    for (const ListedRecord& r : records)
        list.push_back({{"id", r.id},
                        {"name", Json_Name(r.name)},
                        {"malformed", r.malformed.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.malformed)},
                        {"shard", r.shard}});
    return nlohmann::json{{"records", list}, {"more", more}};
}

}  // namespace serve
}  // namespace velquist
