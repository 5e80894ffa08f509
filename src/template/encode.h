// Writing the minutia block of a record: the inverse of Decode_Template.
#pragma once

#include "template/template_record.h"

namespace velquist {

// Writes minutia j (x, y in -256..767, kind 1 or 2, direction 0..239, feature
// word 0..4095) into its 6-byte entry. Unused bits are written as zero.
void Encode_Minutia(const Minutia& minutia, int j, TemplateRecord& record);

// Clears the record and writes count (6..60) minutiae and the count byte. The
// descriptor block is left empty (count 0). Returns 0, or 1 when a minutia or
// the count is out of range (the record is then all zero).
int Encode_Minutiae(const Minutia* minutiae, int count, TemplateRecord& record);

}  // namespace velquist
