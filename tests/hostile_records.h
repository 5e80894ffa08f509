// Hostile and valid records for the bounds, fuzzing and concurrency tests.
#pragma once

#include <cstdint>
#include <vector>

#include "template/template_record.h"

namespace velquist {
namespace test {

// Records made to break a reader: counts 0..5 and 61..255, kinds 0 and 3,
// direction bytes of 240 and more, descriptor counts 0, 20, 255, descriptor
// fields of 30, 31 and directions of 240 and more, all-zero and all-0xFF
// records, coincident minutiae, minutiae all too close or too far apart, 60
// minutiae on a tight grid, and random bytes. Deterministic from the seed.
std::vector<TemplateRecord> Hostile_Records(uint64_t seed);

}  // namespace test
}  // namespace velquist
