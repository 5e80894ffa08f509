// Synthetic fingers and impressions for the program's synth and demo, the
// benchmarks and the tests: deterministic from a seed, no file or data set
// needed, on the public header's minutiae.
#pragma once

#include <cstdint>
#include <vector>

#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace generated {

// splitmix64: small, fast, and the same sequence on every platform.
struct Rng {
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in lo..hi, both included.
    int Uniform(int lo, int hi) { return lo + int(Next() % uint64_t(hi - lo + 1)); }
};

// A finger: its true minutiae in a frame of about 400 x 500 units.
struct Finger {
    std::vector<VelquistMinutia> minutiae;
};

struct ImpressionNoise {
    int max_rotation = 20;        // direction units either way
    int max_shift = 40;           // either way, per axis
    int position_jitter = 3;      // either way, per axis
    int direction_jitter = 3;     // either way
    int missed_percent = 12;      // true minutiae not seen
    int spurious = 4;             // up to this many false minutiae added
    int max_minutiae = 60;
    // Elastic distortion of the skin, off at 0: a smooth bulge about a random
    // point whose radial and tangential displacements each reach at most this
    // many units (directions follow the local turn of the field). When on,
    // it draws from the generator before anything else of the impression.
    int elastic = 0;
};

Finger Make_Finger(Rng& rng, int minutia_count);

// One impression of a finger: turned and shifted, with jitter, missed and
// spurious minutiae; always 6..60 minutiae inside the record's range.
std::vector<VelquistMinutia> Make_Impression(const Finger& finger, Rng& rng, const ImpressionNoise& noise);

// Impressions of random unrelated fingers of 25 to 55 minutiae, one a call,
// all drawn from one generator seeded with `seed`.
class Unrelated {
public:
    explicit Unrelated(uint64_t seed) : rng_{seed} {}
    std::vector<VelquistMinutia> Next();

private:
    Rng rng_;
    ImpressionNoise noise_;
};

// A record of the minutiae with its descriptor block (Velquist_Write_Record);
// all zero when they make no record.
VelquistRecord Enrolled(const std::vector<VelquistMinutia>& minutiae);

}  // namespace generated
}  // namespace velquist
