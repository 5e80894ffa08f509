#pragma once

#include "template/template_record.h"

namespace velquist {

// Decodes the minutia block of a record into set. Returns 0 when decoded and 1
// when the record is malformed: a count outside 6..60, or, checked entry by
// entry in record order, a kind of 0 or 3 or then a direction byte of 240 or
// more. On failure the set holds the count and possibly earlier entries; no
// caller reads it.
int Decode_Template(const TemplateRecord& record, MinutiaSet& set);

// Centre of the bounding box of the set's positions, each half truncated
// toward zero. Returns 1, or 0 with (0, 0) for a set without minutiae.
int Bounding_Box_Centre(const MinutiaSet& set, int32_t* out_x, int32_t* out_y);

}  // namespace velquist
