// Agreement masks: the probe's descriptors indexed by the codes a stored
// entry may hold, slot by slot. Bit d of a mask stands for descriptor d, so
// one look-up per field and two ANDs give every descriptor whose slot I
// agrees with slot J of an entry (a pairing), and two more ANDs every
// descriptor that a combination of two pairings accepts: the vector forms of
// the pre-score find the entries that meet any descriptor this way, many
// entries at once.
#pragma once

#include <cstdint>

#include "prescreen/descriptor_buckets.h"

namespace velquist {

// A probe slot and an entry slot agree (a pairing) when their directions lie
// within 2 on the cycle of 30, their distances within 1 and their bearings,
// the probe's shifted by 0 or +-7, within 2.
constexpr int MAX_DIRECTION_DIFFERENCE = 2;   // dr
constexpr int MAX_DISTANCE_DIFFERENCE = 1;    // dd
constexpr int MAX_BEARING_DIFFERENCE = 2;     // db
constexpr int BEARING_SHIFT = 7;              // adjacent slots: origins 60 units, 7.5 codes apart

constexpr int BEARING_SHIFTS = 3;    // shift 0, +7, -7, by Shift_Index
constexpr int DIRECTION_TABLE = 32;  // codes 0..31 of a 5-bit field; 30 and 31 agree with nothing
constexpr int NIBBLE_TABLE = 16;     // codes 0..15 of a 4-bit field
constexpr int MASK_PLANES = 4;       // bytes of a mask
static_assert(MAX_DESCRIPTORS <= 32, "a descriptor set is one 32-bit mask");

struct AgreementMasks {
    // Bit d when descriptor d's neighbour_direction[I] lies within cyclic
    // distance 2 of the code (on the cycle of 30).
    uint32_t direction[DESCRIPTOR_SLOTS][DIRECTION_TABLE];
    // Bit d when descriptor d's neighbour_distance[I] lies within 1 of the code.
    uint32_t distance[DESCRIPTOR_SLOTS][NIBBLE_TABLE];
    // Bit d when descriptor d's neighbour_bearing[I] plus the shift lies
    // within 2 of the code.
    uint32_t bearing[DESCRIPTOR_SLOTS][BEARING_SHIFTS][NIBBLE_TABLE];
    // The same masks a byte at a time, for byte shuffles that look up 16
    // codes at once: plane p holds bits 8p..8p+7 of each mask.
    uint8_t direction_planes[DESCRIPTOR_SLOTS][MASK_PLANES][DIRECTION_TABLE];
    uint8_t distance_planes[DESCRIPTOR_SLOTS][MASK_PLANES][NIBBLE_TABLE];
    uint8_t bearing_planes[DESCRIPTOR_SLOTS][BEARING_SHIFTS][MASK_PLANES][NIBBLE_TABLE];
};

constexpr int Shift_Index(int shift) { return shift == 0 ? 0 : (shift > 0 ? 1 : 2); }

// Fills the masks from the list; cannot fail.
void Build_Agreement_Masks(const DescriptorList& list, AgreementMasks& masks);

}  // namespace velquist
