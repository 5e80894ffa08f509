#pragma once

#include "template/template_record.h"

namespace velquist {

// Decodes the minutia block of a record into set. Returns 0 when decoded and 1
// when the record is malformed: a count outside 6..60, or, checked entry by
// entry in record order, a kind of 0 or 3 or then a direction byte of 240 or
// more. On failure the set holds the count and possibly earlier entries; no
// caller reads it.
int Decode_Template(const TemplateRecord& record, MinutiaSet& set);

}  // namespace velquist
