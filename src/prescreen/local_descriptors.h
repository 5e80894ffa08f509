// Probe local descriptors: each probe minutia described by its nearest
// neighbours in three direction sectors, nearest the probe's centre first.
#pragma once

#include <cstdint>

#include "sort/sort.h"
#include "template/template_record.h"

namespace velquist {

constexpr int MAX_DESCRIPTORS = 30;
constexpr int DESCRIPTOR_SLOTS = 3;

struct LocalDescriptor {
    uint8_t neighbour_direction[DESCRIPTOR_SLOTS];   // 0..29: (neighbour direction - line direction) / 8
    uint8_t neighbour_bearing[DESCRIPTOR_SLOTS];     // 0..14: bearing code of the neighbour
    uint8_t neighbour_distance[DESCRIPTOR_SLOTS];    // 0..15: (distance - 20) / 8
    uint8_t minutia_index;                           // 0..59: position in the decoded probe
    uint8_t minutia_direction;                       // 0..239
};
static_assert(sizeof(LocalDescriptor) == 11, "descriptor fields are 11 bytes");

struct DescriptorList {
    int32_t count;                                   // 0..30
    LocalDescriptor descriptors[MAX_DESCRIPTORS];    // in the order built
};

// Working tables, needed only until the list is complete.
struct DescriptorScratch {
    MinutiaSet probe;                                // the pre-screen's own copy of the probe
    int32_t distance[MAX_MINUTIAE][MAX_MINUTIAE];    // 20..140 for neighbours, else 0
    int32_t direction[MAX_MINUTIAE][MAX_MINUTIAE];   // from i to j for neighbours, else 0
    int32_t keys[MAX_MINUTIAE];                      // squared distance from the centre
    int32_t order[MAX_MINUTIAE];                     // visiting order
    SortRangeStack stack;
};

// Clears the list, decodes the probe and builds up to 30 descriptors.
// Returns 0 when built (possibly none), 1 when the probe cannot be decoded
// (the list stays empty).
int Build_Local_Descriptors(DescriptorList& list, const TemplateRecord& probe, DescriptorScratch& scratch);

}  // namespace velquist
