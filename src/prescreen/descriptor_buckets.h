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

// The distances and bearings of a descriptor's two key slots (the table's
// rows and columns) in one word, for the pre-score's quick test.
constexpr uint32_t Key_Fields(int row_distance, int row_bearing, int column_distance, int column_bearing) {
    return uint32_t(row_distance) | uint32_t(row_bearing) << 8 | uint32_t(column_distance) << 16 |
           uint32_t(column_bearing) << 24;
}

struct BucketTable {
    uint8_t count[BUCKET_CELLS];                 // 0..30 indices per cell
    uint16_t start[BUCKET_CELLS];                // 0..750, cell after cell
    uint8_t entries[MAX_BUCKET_ENTRIES];         // descriptor indices, ascending within a cell
    uint32_t key_fields[MAX_BUCKET_ENTRIES];     // Key_Fields of entries[e]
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
