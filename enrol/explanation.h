// The explanation of one comparison (Velquist_Explain): the comparison that
// Velquist_Scores runs for a probe and a record, its stages recorded through
// the matcher's stage reports.
#pragma once

#include "template/template_record.h"
#include "velquist_enrol.h"

namespace velquist {

// Fills out (cleared first); false when the work area cannot be had.
bool Explain_Comparison(const TemplateRecord& probe, const TemplateRecord& record, VelquistExplanation& out);

}  // namespace velquist
