// What the program's synth and demo make and time, given to the program
// without the libraries' internals: impressions of generated fingers
// enrolled as full records (with their descriptor blocks), and the phases
// of the indexed search run one by one and timed, as the search runs them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tools/synthetic.h"
#include "velquist.h"

namespace velquist {

struct RecordWriterScratch;

namespace workloads {

// Writes impressions as records with their descriptor blocks; impressions
// always hold 6..60 minutiae inside the record's range, so none fails.
class Enroller {
public:
    Enroller();
    ~Enroller();
    Enroller(const Enroller&) = delete;
    Enroller& operator=(const Enroller&) = delete;

    // The next impression of the finger, drawn from rng.
    TemplateRecord Impression(const synth::Finger& finger, synth::Rng& rng, const synth::ImpressionNoise& noise);

private:
    std::unique_ptr<RecordWriterScratch> scratch_;
};

// The indexed scan of a probe in a gallery, phase by phase.
struct IndexedPhases {
    int descriptors;                 // the probe's, with their bucket tables
    double descriptors_ms, prescore_ms, sort_ms, compare_ms;
    std::vector<int32_t> pre_score;  // per gallery record
    std::vector<int32_t> order;      // the candidate order: positions, best first
    std::vector<int32_t> score;      // per record: its raw score when compared, -1 when not
};

// Runs the phases: false, timing nothing, when the probe is malformed.
bool Time_Indexed_Phases(const TemplateRecord& probe, const std::vector<TemplateRecord>& gallery, IndexedPhases& out);

}  // namespace workloads
}  // namespace velquist
