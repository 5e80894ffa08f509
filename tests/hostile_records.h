// Hostile and valid records for the bounds, fuzzing and concurrency tests.
#pragma once

#include <cstdint>
#include <string>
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

// The same records in the same order, each with what it breaks, for a seed
// corpus whose file names say it ("count_61", "descriptor_code_30_direction_240").
enum class HostileKind {
    MINUTIAE,      // bad or extreme minutiae: telling as a probe and as a gallery record
    DESCRIPTORS,   // the dense grid's minutiae with a bad or extreme descriptor block
    RANDOM,        // random bytes, some with a plausible count
};
struct NamedRecord {
    std::string name;
    HostileKind kind;
    TemplateRecord record;
};
std::vector<NamedRecord> Named_Hostile_Records(uint64_t seed);

}  // namespace test
}  // namespace velquist
