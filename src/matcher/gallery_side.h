// The gallery side of a comparison kept compact, for galleries searched
// again and again: what decoding a record and building its side give (the
// minutiae, the bounding-box centre and the gallery-layout pairs), in 8- and
// 16-bit fields, a pair naming its endpoints by position in the minutiae.
// Unpacking gives back exactly the GallerySide that was packed, so scoring
// it gives exactly the score of the record itself.
#pragma once

#include <cstdint>

#include "matcher/pair_correspondence.h"

namespace velquist {

struct PackedMinutia {
    int16_t x;               // -256..767, as decoded
    int16_t y;
    uint16_t feature_word;   // 12 bits
    uint8_t kind;            // 1 or 2
    uint8_t direction;       // 0..239
};

struct PackedPair {
    uint8_t end_a;           // positions in the minutiae, 0..59
    uint8_t end_b;
    uint8_t length;          // 15..200
    uint8_t line_direction;  // 0..239
    uint8_t angle_a;
    uint8_t angle_b;
};

struct PackedGallerySide {
    int16_t centre_x;        // bounding-box centre, -256..767
    int16_t centre_y;
    uint8_t minutia_count;   // 6..60; 0: the record scores 0 (malformed, or without a pair)
    uint8_t pair_count;      // 1..200 when minutia_count is not 0
    uint8_t reserved[2];     // zero
    PackedMinutia minutiae[MAX_MINUTIAE];   // entries past minutia_count are zero
    PackedPair pairs[MAX_PAIRS];            // entries past pair_count are zero
};
static_assert(sizeof(PackedMinutia) == 8 && sizeof(PackedPair) == 6, "packed fields without padding");
static_assert(sizeof(PackedGallerySide) == 1688, "the size the enrolment library states");
static_assert(MAX_MINUTIAE <= 256 && MAX_PAIR_LENGTH <= 255, "positions and lengths fit a byte");

// Packs a side built from a decoded record: minutiae as decoded (not yet
// turned or shifted), pairs in the gallery layout, pair_count 1..200.
void Pack_Gallery_Side(const GallerySide& side, PackedGallerySide& out);

// A side for a record that scores 0 against every probe.
void Pack_Unusable_Side(PackedGallerySide& out);

// Unpacks a usable side (minutia_count not 0) into side, endpoints pointing
// into side.minutiae; every entry past the count is cleared, as after a decode.
void Unpack_Gallery_Side(const PackedGallerySide& packed, GallerySide& side);

}  // namespace velquist
