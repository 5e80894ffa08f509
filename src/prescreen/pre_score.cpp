#include "prescreen/pre_score.h"

namespace velquist {

// Placeholder until the pre-screen lands.
int32_t Compute_PreScore(const uint8_t*, const DescriptorList&, const DescriptorBuckets&, PreScoreTables&) {
    return 0;
}

}  // namespace velquist
