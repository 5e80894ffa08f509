#include "matcher/gallery_side.h"

#include <cassert>
#include <cstring>

namespace velquist {
namespace {

// Tripwires: packing carries every field of a minutia and of a pair; a new
// field must be carried here too.
static_assert(sizeof(Minutia) == 16, "Minutia: feature_word, x, y, kind, direction");
static_assert(sizeof(MinutiaPair) == 2 * sizeof(const Minutia*) + 8,
              "MinutiaPair: end_a, end_b, length, line_direction, angle_a, angle_b");

constexpr int32_t COORDINATE_BIAS = 256;   // -256..767 packs as 0..1023

// The 48 bits of packed minutia j. A little-endian machine reads them as
// one 8-byte word: the two bytes past minutia j still lie inside the side
// (the next minutia, or the first pair after the last one).
uint64_t Read_Packed(const PackedGallerySide& side, int j) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t word;
    std::memcpy(&word, side.minutiae[j].bytes, sizeof word);
    return word & ((uint64_t(1) << (8 * PACKED_MINUTIA_BYTES)) - 1);
#else
    uint64_t word = 0;
    for (int b = PACKED_MINUTIA_BYTES - 1; b >= 0; --b) word = word << 8 | side.minutiae[j].bytes[b];
    return word;
#endif
}

void Write_Packed(uint64_t word, PackedMinutia& m) {
    for (int b = 0; b < PACKED_MINUTIA_BYTES; ++b) m.bytes[b] = uint8_t(word >> (8 * b));
}

constexpr uint32_t Field(uint64_t word, int shift, int bits) { return uint32_t(word >> shift) & ((1u << bits) - 1); }

}  // namespace

void Pack_Gallery_Side(const GallerySide& side, PackedGallerySide& out) {
    std::memset(&out, 0, sizeof out);
    const MinutiaSet& set = side.minutiae;
    out.centre_x = int16_t(side.centre_x);
    out.centre_y = int16_t(side.centre_y);
    out.minutia_count = uint8_t(set.count);
    out.pair_count = uint8_t(side.pair_count);
    int run[MAX_MINUTIAE] = {};
    for (int g = 0; g < side.pair_count; ++g) {
        const MinutiaPair& p = side.records[g];
        const int a = int(p.end_a - set.minutiae);
        // Invariant: the gallery layout emits the pairs of each end_a together, end_a ascending.
        assert(g == 0 || a >= int(side.records[g - 1].end_a - set.minutiae));
        ++run[a];
        out.pairs[g] = PackedPair{uint8_t(p.end_b - set.minutiae), uint8_t(p.length), p.line_direction};
    }
    for (int j = 0; j < set.count; ++j) {
        const Minutia& m = set.minutiae[j];
        const uint64_t word = uint64_t(m.x + COORDINATE_BIAS) << PACKED_X_SHIFT |
                              uint64_t(m.y + COORDINATE_BIAS) << PACKED_Y_SHIFT |
                              uint64_t(m.kind - 1) << PACKED_KIND_SHIFT |
                              uint64_t(m.direction) << PACKED_DIRECTION_SHIFT |
                              uint64_t(m.feature_word) << PACKED_FEATURE_SHIFT | uint64_t(run[j]) << PACKED_RUN_SHIFT;
        Write_Packed(word, out.minutiae[j]);
    }
}

void Pack_Unusable_Side(PackedGallerySide& out) { std::memset(&out, 0, sizeof out); }

void Unpack_Gallery_Side(const PackedGallerySide& packed, GallerySide& side) {
    MinutiaSet& set = side.minutiae;
    const int n = packed.minutia_count;
    set.count = n;
    int run[MAX_MINUTIAE];
    for (int j = 0; j < n; ++j) {
        const uint64_t word = Read_Packed(packed, j);
        Minutia& u = set.minutiae[j];
        u.feature_word = Field(word, PACKED_FEATURE_SHIFT, 12);
        u.x = int32_t(Field(word, PACKED_X_SHIFT, 10)) - COORDINATE_BIAS;
        u.y = int32_t(Field(word, PACKED_Y_SHIFT, 10)) - COORDINATE_BIAS;
        u.kind = uint8_t(Field(word, PACKED_KIND_SHIFT, 1) + 1);
        u.direction = uint8_t(Field(word, PACKED_DIRECTION_SHIFT, 8));
        run[j] = int(Field(word, PACKED_RUN_SHIFT, 6));
    }
    std::memset(set.minutiae + n, 0, sizeof(Minutia) * std::size_t(MAX_MINUTIAE - n));
    side.centre_x = packed.centre_x;
    side.centre_y = packed.centre_y;
    side.pair_count = packed.pair_count;
    // The runs add up to pair_count. Each pair's near end: every minutia's
    // position written over its run, sixteen bytes at a time and at least
    // once, minutiae ascending, so that each run overwrites what the run
    // before wrote past its end (a loop whose trips do not hang on how long
    // each run is, mostly up to ten).
    uint8_t near[MAX_PAIRS + 16];
    int at = 0;
    for (int a = 0; a < n; ++a) {
        uint8_t position[16];
        std::memset(position, a, sizeof position);
        int k = 0;
        do {
            std::memcpy(near + at + k, position, sizeof position);
            k += 16;
        } while (k < run[a]);
        at += run[a];
    }
    for (int g = 0; g < side.pair_count; ++g) {
        const PackedPair& p = packed.pairs[g];
        MinutiaPair& u = side.records[g];
        u.end_a = set.minutiae + near[g];
        u.end_b = set.minutiae + p.end_b;
        u.length = p.length;
        Set_Pair_Line(u, p.line_direction);
    }
}

}  // namespace velquist
