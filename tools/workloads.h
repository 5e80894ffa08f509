// What the program's synth and demo make and time, on the public headers:
// impressions of generated fingers enrolled as full records (with their
// descriptor blocks), and the phases of the indexed search run one by one
// and timed (Velquist_Explain_Search).
#pragma once

#include <cstdint>
#include <vector>

#include "tools/fingers.h"
#include "velquist.h"

namespace velquist {
namespace workloads {

// The next impression of the finger, drawn from rng, written as a record
// with its descriptor block; impressions always hold 6..60 minutiae inside
// the record's range, so none fails.
VelquistRecord Impression(const generated::Finger& finger, generated::Rng& rng,
                          const generated::ImpressionNoise& noise);

// The indexed scan of a probe in a gallery, phase by phase.
struct IndexedPhases {
    int descriptors;                 // the probe's, with their bucket tables
    double descriptors_ms, prescore_ms, sort_ms, compare_ms;
    std::vector<int32_t> pre_score;  // per gallery record
    std::vector<int32_t> order;      // the candidate order: positions, best first
    std::vector<int32_t> score;      // per record: its raw score when compared, -1 when not
};

// Runs the phases: false, timing nothing, when the probe is malformed (or
// memory runs out).
bool Time_Indexed_Phases(const VelquistRecord& probe, const std::vector<VelquistRecord>& gallery,
                         IndexedPhases& out);

}  // namespace workloads
}  // namespace velquist
