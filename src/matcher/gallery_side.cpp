#include "matcher/gallery_side.h"

#include <cstring>

namespace velquist {

// Tripwires: packing carries every field of a minutia and of a pair; a new
// field must be carried here too.
static_assert(sizeof(Minutia) == 16, "Minutia: feature_word, x, y, kind, direction");
static_assert(sizeof(MinutiaPair) == 2 * sizeof(const Minutia*) + 8,
              "MinutiaPair: end_a, end_b, length, line_direction, angle_a, angle_b");

void Pack_Gallery_Side(const GallerySide& side, PackedGallerySide& out) {
    std::memset(&out, 0, sizeof out);
    const MinutiaSet& set = side.minutiae;
    out.centre_x = int16_t(side.centre_x);
    out.centre_y = int16_t(side.centre_y);
    out.minutia_count = uint8_t(set.count);
    out.pair_count = uint8_t(side.pair_count);
    for (int j = 0; j < set.count; ++j) {
        const Minutia& m = set.minutiae[j];
        out.minutiae[j] = PackedMinutia{int16_t(m.x), int16_t(m.y), uint16_t(m.feature_word), m.kind, m.direction};
    }
    for (int g = 0; g < side.pair_count; ++g) {
        const MinutiaPair& p = side.records[g];
        out.pairs[g] = PackedPair{uint8_t(p.end_a - set.minutiae), uint8_t(p.end_b - set.minutiae),
                                  uint8_t(p.length), p.line_direction, p.angle_a, p.angle_b};
    }
}

void Pack_Unusable_Side(PackedGallerySide& out) { std::memset(&out, 0, sizeof out); }

void Unpack_Gallery_Side(const PackedGallerySide& packed, GallerySide& side) {
    MinutiaSet& set = side.minutiae;
    const int n = packed.minutia_count;
    set.count = n;
    for (int j = 0; j < n; ++j) {
        const PackedMinutia& m = packed.minutiae[j];
        Minutia& u = set.minutiae[j];
        u.feature_word = m.feature_word;
        u.x = m.x;
        u.y = m.y;
        u.kind = m.kind;
        u.direction = m.direction;
    }
    std::memset(set.minutiae + n, 0, sizeof(Minutia) * std::size_t(MAX_MINUTIAE - n));
    side.centre_x = packed.centre_x;
    side.centre_y = packed.centre_y;
    side.pair_count = packed.pair_count;
    for (int g = 0; g < packed.pair_count; ++g) {
        const PackedPair& p = packed.pairs[g];
        MinutiaPair& u = side.records[g];
        u.end_a = set.minutiae + p.end_a;
        u.end_b = set.minutiae + p.end_b;
        u.length = p.length;
        u.line_direction = p.line_direction;
        u.angle_a = p.angle_a;
        u.angle_b = p.angle_b;
    }
}

}  // namespace velquist
