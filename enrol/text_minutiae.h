// Minutiae as text, in the record's own units: one minutia a line,
//   x y direction kind [feature_word]
// x and y -256..767, direction 0..239 (1.5 degrees a unit, 0 along +x, 60
// along +y), kind 1 (ridge ending) or 2 (bifurcation), feature word 0..4095
// (0 when left out). Fields are decimal integers separated by blanks; '#'
// starts a comment that runs to the end of the line; blank lines are
// skipped. The minutiae keep their order; 6 to 60 make a record.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "template/template_record.h"

namespace velquist {

// Parses the text. Returns true with the minutiae, or false with the reason
// (naming the line, not the file) in error.
bool Parse_Text_Minutiae(const char* text, std::size_t size, std::vector<Minutia>& out, std::string& error);

// The text of minutiae in the same format, one line each.
std::string Format_Text_Minutiae(const Minutia* minutiae, int count);

}  // namespace velquist
