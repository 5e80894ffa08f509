// The gallery side of a comparison kept compact, for galleries searched
// again and again: what decoding a record and building its side give (the
// minutiae, the bounding-box centre and the gallery-layout pairs) in 966
// bytes. A minutia is 6 bytes; a pair is 3 (its far end, its length and its
// line direction): its near end is implied by the scan order of the gallery
// layout, which emits every pair of a minutia together, minutiae ascending,
// so each minutia keeps the number of pairs that run from it; and its two
// angles follow from the line direction and the ends' directions. Unpacking
// gives back exactly the GallerySide that was packed, so scoring it gives
// exactly the score of the record itself.
#pragma once

#include <cstdint>

#include "matcher/pair_correspondence.h"

namespace velquist {

// Bits of a packed minutia's 48-bit little-endian word.
constexpr int PACKED_X_SHIFT = 0;              // 10 bits: x + 256
constexpr int PACKED_Y_SHIFT = 10;             // 10 bits: y + 256
constexpr int PACKED_KIND_SHIFT = 20;          // 1 bit: kind - 1
constexpr int PACKED_DIRECTION_SHIFT = 21;     // 8 bits: 0..239
constexpr int PACKED_FEATURE_SHIFT = 29;       // 12 bits
constexpr int PACKED_RUN_SHIFT = 41;           // 6 bits: pairs whose end_a is this minutia, 0..59
constexpr int PACKED_MINUTIA_BYTES = 6;

struct PackedMinutia {
    uint8_t bytes[PACKED_MINUTIA_BYTES];
};

struct PackedPair {
    uint8_t end_b;           // position in the minutiae, 0..59
    uint8_t length;          // 15..200
    uint8_t line_direction;  // 0..239
};

struct PackedGallerySide {
    int16_t centre_x;        // bounding-box centre, -256..767
    int16_t centre_y;
    uint8_t minutia_count;   // 6..60; 0: the record scores 0 (malformed, or without a pair)
    uint8_t pair_count;      // 1..200 when minutia_count is not 0
    PackedMinutia minutiae[MAX_MINUTIAE];   // entries past minutia_count are zero
    PackedPair pairs[MAX_PAIRS];            // entries past pair_count are zero
};
static_assert(sizeof(PackedMinutia) == 6 && sizeof(PackedPair) == 3, "packed fields without padding");
static_assert(sizeof(PackedGallerySide) == 966, "the size the enrolment library states");
static_assert(MAX_MINUTIAE <= 64 && MAX_PAIR_LENGTH <= 255, "positions fit 6 bits and lengths a byte");

// Packs a side built from a decoded record: minutiae as decoded (not yet
// turned or shifted), pairs in the gallery layout, pair_count 1..200.
void Pack_Gallery_Side(const GallerySide& side, PackedGallerySide& out);

// A side for a record that scores 0 against every probe.
void Pack_Unusable_Side(PackedGallerySide& out);

// Unpacks a usable side (minutia_count not 0) into side, endpoints pointing
// into side.minutiae; every entry past the count is cleared, as after a decode.
void Unpack_Gallery_Side(const PackedGallerySide& packed, GallerySide& side);

}  // namespace velquist
