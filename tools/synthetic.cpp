#include "tools/synthetic.h"

#include <algorithm>
#include <cmath>

#include "template/encode.h"

namespace velquist {
namespace synth {
namespace {

constexpr double PI = 3.14159265358979323846;
constexpr int FRAME_W = 400, FRAME_H = 500;

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
int Wrap_Direction(int d) { return ((d % 240) + 240) % 240; }

Minutia Random_Minutia(Rng& rng) {
    Minutia m{};
    m.x = rng.Uniform(0, FRAME_W);
    m.y = rng.Uniform(0, FRAME_H);
    m.direction = uint8_t(rng.Uniform(0, 239));
    m.kind = uint8_t(rng.Uniform(1, 2));
    m.feature_word = uint32_t(rng.Uniform(0, 4095));
    return m;
}

}  // namespace

Finger Make_Finger(Rng& rng, int minutia_count) {
    Finger f;
    // Real minutiae keep some distance from one another.
    for (int tries = 0; int(f.minutiae.size()) < minutia_count && tries < 20 * minutia_count; ++tries) {
        const Minutia m = Random_Minutia(rng);
        bool crowded = false;
        for (const Minutia& o : f.minutiae) {
            const int dx = o.x - m.x, dy = o.y - m.y;
            if (dx * dx + dy * dy < 18 * 18) { crowded = true; break; }
        }
        if (!crowded) f.minutiae.push_back(m);
    }
    return f;
}

std::vector<Minutia> Make_Impression(const Finger& finger, Rng& rng, const ImpressionNoise& noise) {
    const int r = rng.Uniform(-noise.max_rotation, noise.max_rotation);
    const int sx = rng.Uniform(-noise.max_shift, noise.max_shift);
    const int sy = rng.Uniform(-noise.max_shift, noise.max_shift);
    const double a = r * 1.5 * PI / 180.0, c = std::cos(a), s = std::sin(a);
    const double cx = FRAME_W / 2.0, cy = FRAME_H / 2.0;
    std::vector<Minutia> out;
    for (const Minutia& m : finger.minutiae) {
        if (rng.Uniform(0, 99) < noise.missed_percent) continue;
        const double dx = m.x - cx, dy = m.y - cy;
        Minutia t = m;
        t.x = Clamp(int(std::lround(cx + dx * c - dy * s)) + sx +
                        rng.Uniform(-noise.position_jitter, noise.position_jitter), -256, 767);
        t.y = Clamp(int(std::lround(cy + dx * s + dy * c)) + sy +
                        rng.Uniform(-noise.position_jitter, noise.position_jitter), -256, 767);
        t.direction = uint8_t(Wrap_Direction(m.direction + r +
                                             rng.Uniform(-noise.direction_jitter, noise.direction_jitter)));
        out.push_back(t);
    }
    const int spurious = rng.Uniform(0, noise.spurious);
    for (int k = 0; k < spurious; ++k) out.push_back(Random_Minutia(rng));
    while (out.size() < size_t(MIN_MINUTIAE)) out.push_back(Random_Minutia(rng));
    if (int(out.size()) > noise.max_minutiae) out.resize(size_t(noise.max_minutiae));
    return out;
}

TemplateRecord To_Record(const std::vector<Minutia>& minutiae) {
    TemplateRecord record;
    Encode_Minutiae(minutiae.data(), int(minutiae.size()), record);
    return record;
}

std::vector<TemplateRecord> Make_Gallery(uint64_t seed, int count) {
    Rng rng{seed};
    std::vector<TemplateRecord> gallery;
    gallery.reserve(size_t(count));
    ImpressionNoise noise;
    for (int k = 0; k < count; ++k) {
        const Finger f = Make_Finger(rng, rng.Uniform(25, 55));
        gallery.push_back(To_Record(Make_Impression(f, rng, noise)));
    }
    return gallery;
}

}  // namespace synth
}  // namespace velquist
