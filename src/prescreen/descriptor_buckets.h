// Descriptor bucket tables: the probe's descriptors indexed by pairs of their
// neighbour directions, each descriptor in the 5 x 5 cells (wrapping) around
// its two values.
#pragma once

#include <cstdint>

#include "prescreen/local_descriptors.h"

namespace velquist {

constexpr int DIRECTION_CODES = 30;
constexpr int BUCKET_CELLS = DIRECTION_CODES * DIRECTION_CODES;   // cell (u, v) is 30u + v
constexpr int CELLS_PER_DESCRIPTOR = 25;
constexpr int MAX_BUCKET_ENTRIES = CELLS_PER_DESCRIPTOR * MAX_DESCRIPTORS;   // 750

struct BucketTable {
    uint8_t count[BUCKET_CELLS];                 // 0..30 indices per cell
    uint16_t start[BUCKET_CELLS];                // 0..750, cell after cell
    uint8_t entries[MAX_BUCKET_ENTRIES];         // descriptor indices, ascending within a cell
};

struct DescriptorBuckets {
    BucketTable buckets_01;   // rows neighbour_direction[0], columns [1]
    BucketTable buckets_02;   // rows [0], columns [2]
    BucketTable buckets_12;   // rows [1], columns [2]
};

struct BucketScratch {
    uint16_t cursor[BUCKET_CELLS];
};

// Clears and fills the three tables from the list. Always returns 0.
int Build_Descriptor_Buckets(const DescriptorList& list, DescriptorBuckets& buckets,
                             BucketScratch& scratch);

}  // namespace velquist
