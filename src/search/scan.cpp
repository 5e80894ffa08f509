#include "search/scan.h"

#include <cassert>

#include "template/decode.h"

namespace velquist {

int Prepare_Match_Probe(WorkArea& work, const TemplateRecord& probe) {
    return Prepare_Probe_Side(work.matcher, probe);
}

int32_t Match_Record(WorkArea& work, const TemplateRecord& record) {
    MatcherTables& matcher = work.matcher;
    // An unusable probe has no records and empty buckets: no gallery pair
    // could find a partner, so the comparison would score 0.
    if (matcher.state.probe.record_count == 0) return 0;
    if (Decode_Template(record, matcher.state.gallery.minutiae) != 0) return 0;
    return Match_Against_Prepared(matcher);
}

int Prepare_PreScore_Probe(WorkArea& work, const TemplateRecord& probe) {
    PrescreenTables& pre = work.prescreen;
    if (Build_Local_Descriptors(pre.descriptors, probe, pre.descriptor_scratch) != 0) return 1;
    Build_Descriptor_Buckets(pre.descriptors, pre.buckets, pre.bucket_scratch);
    return 0;
}

int32_t PreScore_Probe_Descriptors(const WorkArea& work) { return work.prescreen.descriptors.count; }

int32_t PreScore_Record(WorkArea& work, const TemplateRecord& record) {
    PrescreenTables& pre = work.prescreen;
    return Compute_PreScore(record.bytes + DESCRIPTOR_BLOCK_OFFSET, pre.descriptors, pre.buckets, pre.pre_score);
}

void Order_Candidates(WorkArea& work, int32_t* pre_score, int32_t* order, int32_t n) {
    for (int32_t k = 0; k < n; ++k) {
        pre_score[k] = -pre_score[k];
        order[k] = k;
    }
    const int sorted = Sort_Paired_Keys(pre_score, order, n, work.candidate_stack);
    assert(sorted == 1);   // 100,000 keys never exhaust the 20-range stack
    (void)sorted;
}

}  // namespace velquist
