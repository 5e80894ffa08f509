#include "parallel/scoring.h"

#include <cstdlib>

#include "search/scan.h"

namespace velquist {
namespace {

// A work area of its own on the heap, freed at the end of the scope: the
// block the search lays its tables in.
struct HeapWorkArea {
    WorkArea* work = static_cast<WorkArea*>(std::calloc(1, WORK_AREA_BYTES));
    ~HeapWorkArea() { std::free(work); }
};

}  // namespace

bool Compute_Match_Scores(const TemplateRecord& probe, const TemplateRecord* gallery, int32_t count,
                          int32_t* out_scores) {
    HeapWorkArea block;
    if (!block.work) return false;
    Prepare_Match_Probe(*block.work, probe);
    for (int32_t k = 0; k < count; ++k) out_scores[k] = Match_Record(*block.work, gallery[k]);
    return true;
}

PreScoreResult Compute_PreScores(const TemplateRecord& probe, const TemplateRecord* gallery, int32_t count,
                                 int32_t* out_scores) {
    HeapWorkArea block;
    if (!block.work) return PRESCORES_NO_MEMORY;
    if (Prepare_PreScore_Probe(*block.work, probe) != 0) return PRESCORES_PROBE_UNDECODABLE;
    PreScore_Records(*block.work, gallery, 0, count, out_scores);
    return PRESCORES_DONE;
}

}  // namespace velquist
