// The raw scores of a search, one per gallery record, for tools that show
// them: the match score before the search's ceiling of 2047 and the
// pre-score of the descriptor block.
#pragma once

#include <cstdint>

#include "template/template_record.h"

namespace velquist {

// Match scores: the probe prepared once, then every record scored against
// it, as the linear scan does. A malformed record scores 0. Returns false when the work area cannot be had.
bool Compute_Match_Scores(const TemplateRecord& probe, const TemplateRecord* gallery, int32_t count,
                          int32_t* out_scores);

enum PreScoreResult { PRESCORES_DONE, PRESCORES_NO_MEMORY, PRESCORES_PROBE_UNDECODABLE };

// Pre-scores: the probe's descriptors and buckets, then the pre-score of
// every record, as the indexed scan does.
PreScoreResult Compute_PreScores(const TemplateRecord& probe, const TemplateRecord* gallery, int32_t count,
                                 int32_t* out_scores);

}  // namespace velquist
