/*
 * Inverts the descriptor list into look-up masks in two passes. The first sets a descriptor's bit
 * under each code it tolerates; the second slices the finished words into byte planes, so it must
 * run last. The mask walk reads the words, the AVX2 shuffles the planes.
 */
#include "prescreen/agreement_masks.h"

#include <cstring>

#include "geometry/tables.h"

namespace velquist {
namespace {

// Order must match Shift_Index, which readers use to pick the row.
constexpr int SHIFTS[BEARING_SHIFTS] = {0, BEARING_SHIFT, -BEARING_SHIFT};

constexpr int Absolute(int v) { return v < 0 ? -v : v; }

}  // namespace

void Build_Agreement_Masks(const DescriptorList& list, AgreementMasks& masks) {
    // Bits are only ORed in below, so stale ones would survive; direction codes 30 and 31 stay
    // zero.
    std::memset(&masks, 0, sizeof masks);
    for (int d = 0; d < list.count; ++d) {
        const LocalDescriptor& p = list.descriptors[d];
        const uint32_t bit = uint32_t(1) << d;
        for (int slot = 0; slot < DESCRIPTOR_SLOTS; ++slot) {
            // Direction 29 meets code 1: index 30 + 29 - 1 = 58, cyclic distance 2.
            for (int code = 0; code < DIRECTION_CODES; ++code) {
                if (Cycle30_Distance_Table[DIRECTION_CODES + p.neighbour_direction[slot] - code] <=
                    MAX_DIRECTION_DIFFERENCE)
                    masks.direction[slot][code] |= bit;
            }
            for (int code = 0; code < NIBBLE_TABLE; ++code) {
                if (Absolute(p.neighbour_distance[slot] - code) <= MAX_DISTANCE_DIFFERENCE)
                    masks.distance[slot][code] |= bit;
                // No wrapping: bearing 10 shifted by +7 is 17, which reaches only code 15.
                for (int s = 0; s < BEARING_SHIFTS; ++s)
                    if (Absolute(p.neighbour_bearing[slot] + SHIFTS[s] - code) <= MAX_BEARING_DIFFERENCE)
                        masks.bearing[slot][s][code] |= bit;
            }
        }
    }
    for (int slot = 0; slot < DESCRIPTOR_SLOTS; ++slot) {
        for (int plane = 0; plane < MASK_PLANES; ++plane) {
            // Descriptor 9 lands in plane 1, bit 1.
            const int shift = 8 * plane;
            for (int code = 0; code < DIRECTION_TABLE; ++code)
                masks.direction_planes[slot][plane][code] = uint8_t(masks.direction[slot][code] >> shift);
            for (int code = 0; code < NIBBLE_TABLE; ++code) {
                masks.distance_planes[slot][plane][code] = uint8_t(masks.distance[slot][code] >> shift);
                for (int s = 0; s < BEARING_SHIFTS; ++s)
                    masks.bearing_planes[slot][s][plane][code] = uint8_t(masks.bearing[slot][s][code] >> shift);
            }
        }
    }
}

}  // namespace velquist
