#include "enrol/template_mapping.h"

#include <algorithm>

#include "geometry/direction.h"

namespace velquist {
namespace {

constexpr int OTHER_TYPE = 0;
constexpr int OTHER_AS_KIND = 1;

int Negated(int direction) { return direction == 0 ? 0 : DIRECTION_UNITS - direction; }

// A minutia that fits the record, with what the selection ranks it by.
struct Candidate {
    Minutia minutia;
    int quality;        // 0..255 as stored
    int position;       // among the minutiae that fit, in record order
    int32_t distance;   // from the centre, four times squared; set only for a view of more than 60
};

// The distance of every candidate from the middle of their bounding box,
// doubled so that the middle is a whole number: |2x - (min_x + max_x)| is at
// most max_x - min_x <= 1023, so the sum of two squares stays below 2^21.
void Measure_From_Centre(std::vector<Candidate>& kept) {
    int32_t lo_x = kept[0].minutia.x, hi_x = lo_x, lo_y = kept[0].minutia.y, hi_y = lo_y;
    for (const Candidate& k : kept) {
        lo_x = std::min(lo_x, k.minutia.x), hi_x = std::max(hi_x, k.minutia.x);
        lo_y = std::min(lo_y, k.minutia.y), hi_y = std::max(hi_y, k.minutia.y);
    }
    for (Candidate& k : kept) {
        const int32_t dx = 2 * k.minutia.x - (lo_x + hi_x), dy = 2 * k.minutia.y - (lo_y + hi_y);
        k.distance = dx * dx + dy * dy;
    }
}

// Whether a is kept before b when more than 60 fit.
// Ties: the earlier in the record, whatever the choice.
bool Ranks_Before(const Candidate& a, const Candidate& b, SelectionChoice selection) {
    const bool by_quality =
        selection == SelectionChoice::QUALITY_THEN_CENTRE || selection == SelectionChoice::BY_QUALITY;
    const bool by_distance =
        selection == SelectionChoice::QUALITY_THEN_CENTRE || selection == SelectionChoice::NEAREST_CENTRE;
    if (by_quality && a.quality != b.quality) return a.quality > b.quality;
    if (by_distance && a.distance != b.distance) return a.distance < b.distance;
    return a.position < b.position;
}

// Whether the record holds a before b: by quality, highest first, for the
// choices that rank by quality; then in record order.
bool Held_Before(const Candidate& a, const Candidate& b, SelectionChoice selection) {
    const bool by_quality =
        selection == SelectionChoice::QUALITY_THEN_CENTRE || selection == SelectionChoice::BY_QUALITY;
    if (by_quality && a.quality != b.quality) return a.quality > b.quality;
    return a.position < b.position;
}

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
    return Map_Finger_View(record, view, DEFAULT_MAPPING, counts);
}

std::vector<Minutia> Map_Finger_View(const FingerMinutiaeRecord& record, const FingerView& view,
                                     const MappingOptions& options, MappingCounts* counts) {
    MappingCounts c{0, 0, 0};
    std::vector<Candidate> kept;
    kept.reserve(view.minutiae.size());
    const bool iso = record.standard == FingerStandard::ISO_19794_2;
    const bool centre = options.origin == OriginChoice::CENTRE;
    const int origin_x = centre ? Scale_To_Record(record.width, record.x_resolution) / 2 : 0;
    const int origin_y = centre ? Scale_To_Record(record.height, record.y_resolution) / 2 : 0;
    for (const RawMinutia& r : view.minutiae) {
        Minutia m{};
        m.x = Scale_To_Record(r.x, record.x_resolution) - origin_x;
        m.y = Scale_To_Record(r.y, record.y_resolution) - origin_y;
        if (m.x > MAX_COORDINATE || m.y > MAX_COORDINATE || m.x < MIN_COORDINATE ||
            m.y < MIN_COORDINATE) {
            ++c.beyond_range;
            continue;
        }
        const int negated = iso ? Direction_From_Iso_Angle(r.angle) : Direction_From_Ansi_Angle(r.angle);
        switch (options.direction) {
            case DirectionChoice::NEGATED: m.direction = uint8_t(negated); break;
            case DirectionChoice::AS_STORED: m.direction = uint8_t(Negated(negated)); break;
            case DirectionChoice::OPPOSITE: m.direction = uint8_t(Opposite_Direction(negated)); break;
        }
        if (r.type == OTHER_TYPE) ++c.other_type;
        m.kind = uint8_t(r.type == OTHER_TYPE ? OTHER_AS_KIND : r.type);
        m.feature_word = 0;
        kept.push_back(Candidate{m, r.quality, int(kept.size()), 0});
    }
    // Both orders are total, so the sort's algorithm cannot change the result.
    if (kept.size() > std::size_t(MAX_MINUTIAE)) {
        Measure_From_Centre(kept);
        std::sort(kept.begin(), kept.end(), [&](const Candidate& a, const Candidate& b) {
            return Ranks_Before(a, b, options.selection);
        });
        c.over_limit = int(kept.size()) - MAX_MINUTIAE;
        kept.resize(std::size_t(MAX_MINUTIAE));
    }
    std::sort(kept.begin(), kept.end(),
              [&](const Candidate& a, const Candidate& b) { return Held_Before(a, b, options.selection); });
    std::vector<Minutia> out;
    out.reserve(kept.size());
    for (const Candidate& k : kept) out.push_back(k.minutia);
    if (counts) *counts = c;
    return out;
}

}  // namespace velquist
