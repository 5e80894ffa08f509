// Many searches of one gallery, and the scores of many pairs, spread over a
// pool: the batches of a de-duplication. Each search or score is the one the
// plain call gives, whatever the number of threads.
#pragma once

#include <cstdint>

#include "parallel/parallel_search.h"
#include "parallel/worker_pool.h"

namespace velquist {

// Search_Parallel of each of probe_count probes against the gallery, several
// at a time: up to threads participants (as Participants counts them) share
// the probes, each search on threads / searches at once of them.
// status[i], counts[i] and indices[200 i ..] are probe i's. False when the
// caller's work area cannot be had (nothing searched).
bool Search_Many(const TemplateRecord* probes, int32_t probe_count, const SearchGallery& gallery, uint32_t level,
                 int32_t* status, int32_t* counts, int32_t* indices, int32_t threads, WorkerPool& pool);

// For each pair (a[i], b[i]) of positions in the records: the raw score of
// b with a as the probe (ab[i]) and of a with b as the probe (ba[i]), as
// Compute_Match_Scores gives them, on up to threads participants. False
// when the caller's work area cannot be had (nothing scored).
bool Score_Pairs_Both_Ways(const TemplateRecord* records, const int64_t* a, const int64_t* b, int64_t pair_count,
                           int32_t* ab, int32_t* ba, int32_t threads, WorkerPool& pool);

}  // namespace velquist
