/*
 * Puts a search's status into words: the constant's name, what it means, and the JSON fields for a
 * malformed probe. An unknown status gives a fallback text. Add_Malformed_Probe takes its error
 * text from Last_Error, so the error must have been reported before the call.
 */
#include "cli/search_status.h"

#include "cli/exit_codes.h"
#include "cli/output.h"
#include "velquist.h"

namespace velquist {
namespace cli {

const char* Status_Name(int32_t status) {
    switch (status) {
        case VELQUIST_OK: return "VELQUIST_OK";
        case VELQUIST_BAD_ARGUMENT: return "VELQUIST_BAD_ARGUMENT";
        case VELQUIST_NO_MEMORY: return "VELQUIST_NO_MEMORY";
        case VELQUIST_RESULT_LIMIT: return "VELQUIST_RESULT_LIMIT";
        case VELQUIST_PROBE_UNDECODABLE: return "VELQUIST_PROBE_UNDECODABLE";
        default: return "unknown";
    }
}

// For a bad argument the gallery count is tested before the level, so 0 records at level 9 reports
// just the records. The limits in the texts are written out and must change along with
// VELQUIST_MAX_GALLERY and VELQUIST_LEVELS.
std::string Status_Meaning(int32_t status, std::size_t gallery_count, long long level) {
    switch (status) {
        case VELQUIST_OK: return "the scan ended with fewer than 200 matches";
        case VELQUIST_BAD_ARGUMENT:
            if (gallery_count < 1 || gallery_count > std::size_t(VELQUIST_MAX_GALLERY))
                return Thousands((long long)gallery_count) + (gallery_count == 1 ? " record" : " records") +
                       ": a gallery holds 1..100,000";
            if (level < 0 || level >= (long long)VELQUIST_LEVELS)
                return "level " + std::to_string(level) + ": the levels are 0..7";
            return "bad argument";
        case VELQUIST_NO_MEMORY: return "a per-call block could not be acquired";
        case VELQUIST_RESULT_LIMIT: return "the 200th match was stored and the scan stopped";
        case VELQUIST_PROBE_UNDECODABLE: return "the probe is malformed (gallery of 30,000 or more)";
        default: return "unknown status";
    }
}

void Add_Malformed_Probe(Json& result, const std::string& reason) {
    result["error"] = Last_Error();
    result["probe_malformed"] = reason;
    result["exit_code"] = int(EXIT_BAD_INPUT);
}

}  // namespace cli
}  // namespace velquist
