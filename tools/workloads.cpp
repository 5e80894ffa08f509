/*
 * Enrols generated impressions and runs the explained search, handing its results over in the
 * caller's IndexedPhases.
 */
#include "tools/workloads.h"

#include "velquist_enrol.h"

namespace velquist {
namespace workloads {

VelquistRecord Impression(const generated::Finger& finger, generated::Rng& rng,
                          const generated::ImpressionNoise& noise) {
    return generated::Enrolled(generated::Make_Impression(finger, rng, noise));
}

bool Time_Indexed_Phases(const VelquistRecord& probe, const std::vector<VelquistRecord>& gallery,
                         IndexedPhases& out) {
    const int32_t n = int32_t(gallery.size());
    // Sized before the call, which writes through the bare pointers and needs one element per
    // gallery record.
    out.pre_score.assign(gallery.size(), 0);
    out.order.assign(gallery.size(), 0);
    out.score.assign(gallery.size(), -1);
    VelquistSearchPhases phases;
    if (Velquist_Explain_Search(&probe, gallery.data(), n, out.pre_score.data(), out.order.data(), out.score.data(),
                                &phases) != VELQUIST_ENROL_OK)
        return false;
    // Copied only on success: after a failure the three vectors are already resized, but the count
    // and times keep their former values.
    out.descriptors = phases.descriptors;
    out.descriptors_ms = phases.descriptors_ms;
    out.prescore_ms = phases.pre_scores_ms;
    out.sort_ms = phases.order_ms;
    out.compare_ms = phases.comparisons_ms;
    return true;
}

}  // namespace workloads
}  // namespace velquist
