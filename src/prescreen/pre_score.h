// Pre-score of a stored template from its descriptor block alone.
#pragma once

#include <cstdint>

#include "prescreen/descriptor_buckets.h"

namespace velquist {

constexpr int MAX_STORED_DESCRIPTORS = 19;
constexpr int PACKED_DESCRIPTOR_BYTES = 7;
constexpr int MAX_PRESCORE = 2736;   // 19 matches of 144 in one cluster

struct RotationCluster {
    int32_t rotation;   // of the first member, never moved
    int32_t sum;
};

// Working tables of one computation; set afresh for every record.
struct PreScoreTables {
    int32_t entry_score[MAX_STORED_DESCRIPTORS];
    int32_t entry_descriptor[MAX_STORED_DESCRIPTORS];
    int32_t descriptor_score[MAX_DESCRIPTORS];
    int32_t descriptor_entry[MAX_DESCRIPTORS];
    RotationCluster clusters[MAX_STORED_DESCRIPTORS];
    int32_t cluster_count;
};

// block points at byte 370 of a record (the count byte); at most bytes
// 370..504 are read. Returns 0..2736; cannot fail.
int32_t Compute_PreScore(const uint8_t* block, const DescriptorList& list,
                         const DescriptorBuckets& buckets, PreScoreTables& tables);

}  // namespace velquist
