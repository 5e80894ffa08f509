/*
 * Scores one probe against a gallery in order on the calling thread, writing one result per
 * record. Each function allocates a zeroed work area for the call, sets up the probe's tables
 * there once and reuses them for the records that follow. A failed allocation is reported before
 * any score is written.
 */
#include "enrol/scoring.h"

#include <cstdlib>

#include "template/decode.h"
#include "work_area.h"

namespace velquist {
namespace {

// The same block the search lays its tables in.
struct Work_Block {
    WorkArea* work = static_cast<WorkArea*>(std::calloc(1, WORK_AREA_BYTES));
    ~Work_Block() { std::free(work); }
};

}  // namespace

bool Compute_Match_Scores(const TemplateRecord& probe, const TemplateRecord* gallery, int32_t count,
                          int32_t* out_scores) {
    Work_Block block;
    if (!block.work) return false;
    MatcherTables& matcher = block.work->matcher;
    for (int32_t k = 0; k < count; ++k) {
        if (k == 0) {
            // Later calls pass no probe, so they depend on the probe tables this first comparison
            // leaves in matcher.
            out_scores[k] = Match_Full(matcher, probe, gallery[k]);
        } else if (Decode_Template(gallery[k], matcher.state.gallery.minutiae) != 0) {
            // An undecodable record scores 0 and the loop goes on.
            out_scores[k] = 0;
        } else {
            out_scores[k] = Match_Against_Prepared(matcher);
        }
    }
    return true;
}

PreScoreResult Compute_PreScores(const TemplateRecord& probe, const TemplateRecord* gallery, int32_t count,
                                 int32_t* out_scores) {
    Work_Block block;
    if (!block.work) return PRESCORES_NO_MEMORY;
    PrescreenTables& pre = block.work->prescreen;
    if (Build_Local_Descriptors(pre.descriptors, pre.buckets, probe, pre.descriptor_scratch) != 0)
        return PRESCORES_PROBE_UNDECODABLE;
    // Needs the descriptor list built just above; the loop then reads both for each record.
    Build_Descriptor_Buckets(pre.descriptors, pre.buckets, pre.bucket_scratch);
    for (int32_t k = 0; k < count; ++k) {
        out_scores[k] = Compute_PreScore(gallery[k].bytes + DESCRIPTOR_BLOCK_OFFSET, pre.descriptors, pre.buckets,
                                         pre.pre_score);
    }
    return PRESCORES_DONE;
}

}  // namespace velquist
