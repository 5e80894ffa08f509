// What the gallery asks of the engine beyond a search, through the public
// headers: why a record is malformed, a name as one line of text, the
// capped and the raw scores of full comparisons.
#pragma once

#include <cstdint>
#include <string>

#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace gallery {

// Why the record is malformed ("minutia 3: kind 3 is not ..."); empty when
// it decodes.
std::string Record_Fault(const VelquistRecord& record);

// The name in one line, its bytes escaped as every text form of the program
// writes them (VELQUIST_NAME_LINE).
std::string Name_As_Line(const std::string& name);

// The score as a search compares it with a threshold.
constexpr int32_t Capped_Score(int32_t raw) { return raw > VELQUIST_SCORE_CEILING ? VELQUIST_SCORE_CEILING : raw; }

// The raw scores of the probe against count (1 or more) records, as
// Velquist_Scores computes them; false when the work area cannot be had.
bool Full_Scores(const VelquistRecord& probe, const VelquistRecord* records, int32_t count, int32_t* out);

}  // namespace gallery
}  // namespace velquist
