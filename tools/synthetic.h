// The synthetic fingers of tools/fingers.h in the engine's own types, for
// the tests, the benchmarks and the fuzz corpus, which reach into the stages.
#pragma once

#include <cstdint>
#include <vector>

#include "template/template_record.h"
#include "tools/fingers.h"

namespace velquist {
namespace synth {

using Rng = generated::Rng;
using ImpressionNoise = generated::ImpressionNoise;

// A finger: its true minutiae in a frame of about 400 x 500 units.
struct Finger {
    std::vector<Minutia> minutiae;
};

Finger Make_Finger(Rng& rng, int minutia_count);

// One impression of a finger: turned and shifted, with jitter, missed and
// spurious minutiae; always 6..60 minutiae inside the record's range.
std::vector<Minutia> Make_Impression(const Finger& finger, Rng& rng, const ImpressionNoise& noise);

// A record of the given minutiae (descriptor block empty).
TemplateRecord To_Record(const std::vector<Minutia>& minutiae);

// A gallery of `count` records of random unrelated fingers
// (generated::Unrelated), descriptor blocks empty.
std::vector<TemplateRecord> Make_Gallery(uint64_t seed, int count);

}  // namespace synth
}  // namespace velquist
