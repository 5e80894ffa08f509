/*
 * Draws fingers and their impressions from a caller's generator, so the order of draws is part of
 * the result: one draw added, removed or moved changes everything later from the same seed. A
 * finger is a scatter of random minutiae; an impression is that scatter optionally bent, then
 * turned, shifted, jittered, thinned and given false minutiae. Unrelated chains the two on its own
 * generator, and Enrolled turns the minutiae into a record.
 */
#include "tools/fingers.h"

#include <cmath>

namespace velquist {
namespace generated {
namespace {

constexpr double PI = 3.14159265358979323846;
constexpr int FRAME_W = 400, FRAME_H = 500;
constexpr std::size_t FEWEST_MINUTIAE = 6;   // of a record

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
// The remainder of a negative number is negative in C++, hence the second step: -5 gives -5, then
// 235; 240 gives 0.
int Wrap_Direction(int d) { return ((d % 240) + 240) % 240; }

VelquistMinutia Random_Minutia(Rng& rng) {
    VelquistMinutia m{};
    m.x = rng.Uniform(0, FRAME_W);
    m.y = rng.Uniform(0, FRAME_H);
    m.direction = rng.Uniform(0, 239);
    m.kind = rng.Uniform(1, 2);
    m.feature_word = rng.Uniform(0, 4095);
    return m;
}

// A smooth displacement field: a bulge of width SIGMA about a centre, radial
// by `radial` and tangential by `tangential` at its strongest.
struct ElasticField {
    double cx, cy, radial, tangential;
    static constexpr double SIGMA = 110.0;
    // The displacement peaks at r = SIGMA, where r / SIGMA x exp(-1/2) = 0.61.
    static constexpr double PEAK = 0.6065306597126334;
    void Apply(double x, double y, double* ox, double* oy) const {
        const double dx = x - cx, dy = y - cy;
        // One division by SIGMA sits in g, so the displacement's length is the strength times r /
        // SIGMA times the exponential.
        const double g = std::exp(-(dx * dx + dy * dy) / (2 * SIGMA * SIGMA)) / SIGMA;
        *ox = x + g * (radial * dx - tangential * dy);
        *oy = y + g * (radial * dy + tangential * dx);
    }
};

ElasticField Make_Field(Rng& rng, int elastic) {
    ElasticField f{};
    f.cx = rng.Uniform(0, FRAME_W);
    f.cy = rng.Uniform(0, FRAME_H);
    // Dividing by PEAK makes the drawn value the largest displacement itself: a draw of 6 becomes
    // 9.89, which moves a point 110 units from the centre by 6.
    f.radial = rng.Uniform(-elastic, elastic) / ElasticField::PEAK;
    f.tangential = rng.Uniform(-elastic, elastic) / ElasticField::PEAK;
    return f;
}

// The minutia moved by the field; its direction turned as the field turns a
// short step along it.
VelquistMinutia Distorted(const VelquistMinutia& m, const ElasticField& field) {
    // A direction unit is 1.5 degrees, 240 to the circle.
    const double step = 4.0, a = m.direction * 1.5 * PI / 180.0;
    double x0, y0, x1, y1;
    field.Apply(m.x, m.y, &x0, &y0);
    field.Apply(m.x + step * std::cos(a), m.y + step * std::sin(a), &x1, &y1);
    VelquistMinutia t = m;
    t.x = int(std::lround(x0));
    t.y = int(std::lround(y0));
    // Taken from the unrounded ends, since rounding a step of 4 units would make the angle coarse.
    // atan2 can be negative: -90 degrees gives -60, wrapped to 180.
    const double turned = std::atan2(y1 - y0, x1 - x0) * 180.0 / PI / 1.5;
    t.direction = Wrap_Direction(int(std::lround(turned)));
    return t;
}

}  // namespace

// Gives up after 20 tries per minutia asked for, so a crowded frame yields fewer than
// minutia_count instead of looping forever.
Finger Make_Finger(Rng& rng, int minutia_count) {
    Finger f;
    // Real minutiae keep some distance from one another.
    for (int tries = 0; int(f.minutiae.size()) < minutia_count && tries < 20 * minutia_count; ++tries) {
        const VelquistMinutia m = Random_Minutia(rng);
        bool crowded = false;
        for (const VelquistMinutia& o : f.minutiae) {
            const int dx = o.x - m.x, dy = o.y - m.y;
            // Squared distances avoid a root: offsets 12 and 13 give 313, below 324, and are
            // rejected; 18 and 0 give 324 and pass.
            if (dx * dx + dy * dy < 18 * 18) { crowded = true; break; }
        }
        if (!crowded) f.minutiae.push_back(m);
    }
    return f;
}

std::vector<VelquistMinutia> Make_Impression(const Finger& finger, Rng& rng, const ImpressionNoise& noise) {
    // The recursion ends after one level because elastic is cleared. At 0 no field is drawn, so
    // the other draws stay as they are.
    if (noise.elastic > 0) {
        Finger distorted;
        const ElasticField field = Make_Field(rng, noise.elastic);
        for (const VelquistMinutia& m : finger.minutiae) distorted.minutiae.push_back(Distorted(m, field));
        ImpressionNoise rest = noise;
        rest.elastic = 0;
        return Make_Impression(distorted, rng, rest);
    }
    const int r = rng.Uniform(-noise.max_rotation, noise.max_rotation);
    const int sx = rng.Uniform(-noise.max_shift, noise.max_shift);
    const int sy = rng.Uniform(-noise.max_shift, noise.max_shift);
    const double a = r * 1.5 * PI / 180.0, c = std::cos(a), s = std::sin(a);
    const double cx = FRAME_W / 2.0, cy = FRAME_H / 2.0;
    std::vector<VelquistMinutia> out;
    for (const VelquistMinutia& m : finger.minutiae) {
        // A missed minutia uses one draw, a kept one four.
        if (rng.Uniform(0, 99) < noise.missed_percent) continue;
        const double dx = m.x - cx, dy = m.y - cy;
        VelquistMinutia t = m;
        t.x = Clamp(int(std::lround(cx + dx * c - dy * s)) + sx +
                        rng.Uniform(-noise.position_jitter, noise.position_jitter), -256, 767);
        t.y = Clamp(int(std::lround(cy + dx * s + dy * c)) + sy +
                        rng.Uniform(-noise.position_jitter, noise.position_jitter), -256, 767);
        t.direction = Wrap_Direction(m.direction + r + rng.Uniform(-noise.direction_jitter, noise.direction_jitter));
        out.push_back(t);
    }
    const int spurious = rng.Uniform(0, noise.spurious);
    for (int k = 0; k < spurious; ++k) out.push_back(Random_Minutia(rng));
    while (out.size() < FEWEST_MINUTIAE) out.push_back(Random_Minutia(rng));
    // Cuts from the end, so the added minutiae go first. It runs after the filling up to six, so
    // max_minutiae must be at least 6 to keep that minimum.
    if (int(out.size()) > noise.max_minutiae) out.resize(size_t(noise.max_minutiae));
    return out;
}

std::vector<VelquistMinutia> Unrelated::Next() {
    // The count is drawn before the finger's own minutiae.
    const Finger f = Make_Finger(rng_, rng_.Uniform(25, 55));
    return Make_Impression(f, rng_, noise_);
}

VelquistRecord Enrolled(const std::vector<VelquistMinutia>& minutiae) {
    VelquistRecord record;
    Velquist_Write_Record(minutiae.data(), int32_t(minutiae.size()), &record, nullptr, 0);
    return record;
}

}  // namespace generated
}  // namespace velquist
