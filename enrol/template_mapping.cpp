#include "enrol/template_mapping.h"

#include <algorithm>

#include "geometry/direction.h"

namespace velquist {
namespace {

constexpr int OTHER_TYPE = 0;
constexpr int OTHER_AS_KIND = 1;

int Negated(int direction) { return direction == 0 ? 0 : DIRECTION_UNITS - direction; }

}  // namespace

int Direction_From_Iso_Angle(int angle) {
    // 240/256 = 15/16; (15 x 255 + 8) / 16 = 239, so the result stays below 240.
    return Negated((15 * angle + 8) / 16);
}

int Direction_From_Ansi_Angle(int angle) {
    // 2 degrees are 4/3 units, rounded to nearest: (8a + 3) / 6; 179 gives 239.
    return Negated((8 * angle + 3) / 6);
}

int Scale_To_Record(int pixels, int resolution) {
    if (resolution <= 0 || resolution == RECORD_PIXELS_PER_CM) return pixels;
    // pixels < 2^14 and the factor < 2^8: the product fits easily.
    return int((int64_t(pixels) * RECORD_PIXELS_PER_CM + resolution / 2) / resolution);
}

std::vector<Minutia> Map_Finger_View(const FingerMinutiaeRecord& record, const FingerView& view,
                                     MappingCounts* counts) {
    MappingCounts c{0, 0, 0};
    struct Candidate {
        Minutia minutia;
        int quality;
    };
    std::vector<Candidate> kept;
    kept.reserve(view.minutiae.size());
    const bool iso = record.standard == FingerStandard::ISO_19794_2;
    for (const RawMinutia& r : view.minutiae) {
        Minutia m{};
        m.x = Scale_To_Record(r.x, record.x_resolution);
        m.y = Scale_To_Record(r.y, record.y_resolution);
        if (m.x > RECORD_MAX_COORDINATE || m.y > RECORD_MAX_COORDINATE) {
            ++c.beyond_range;
            continue;
        }
        m.direction = uint8_t(iso ? Direction_From_Iso_Angle(r.angle) : Direction_From_Ansi_Angle(r.angle));
        if (r.type == OTHER_TYPE) ++c.other_type;
        m.kind = uint8_t(r.type == OTHER_TYPE ? OTHER_AS_KIND : r.type);
        m.feature_word = 0;
        kept.push_back(Candidate{m, r.quality});
    }
    // Ties: a stable sort keeps record order among equal qualities.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Candidate& a, const Candidate& b) { return a.quality > b.quality; });
    if (kept.size() > std::size_t(MAX_MINUTIAE)) {
        c.over_limit = int(kept.size()) - MAX_MINUTIAE;
        kept.resize(std::size_t(MAX_MINUTIAE));
    }
    std::vector<Minutia> out;
    out.reserve(kept.size());
    for (const Candidate& k : kept) out.push_back(k.minutia);
    if (counts) *counts = c;
    return out;
}

}  // namespace velquist
