// Pre-score of a stored template from its descriptor block alone.
#pragma once

#include <cstdint>

#include "prescreen/agreement_masks.h"
#include "prescreen/descriptor_buckets.h"

namespace velquist {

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

// The pre-screen's tables in the work area: the probe's descriptors and
// bucket tables, alive until the last pre-score, and the scratch of each
// step.
struct PrescreenTables {
    DescriptorList descriptors;
    DescriptorBuckets buckets;            // the portable form's index of them
    AgreementMasks masks;                 // the vector forms' 
    PreScoreTables pre_score;             // rewritten for every record
    union {                               // each used by one step only
        DescriptorScratch descriptor_scratch;
        BucketScratch bucket_scratch;
    };
};

// Writes the 7-byte packed entry of a descriptor (all but minutia_index):
//   bytes 0-1  little-endian word: neighbour_direction[0] in bits 0-4, [1] in
//              bits 5-9, [2] in bits 10-14; bit 15 zero
//   byte 2     neighbour_distance[0] in bits 0-3, [1] in bits 4-7
//   byte 3     neighbour_distance[2] in bits 0-3, neighbour_bearing[0] in bits 4-7
//   byte 4     neighbour_bearing[1] in bits 0-3, [2] in bits 4-7
//   byte 5     zero (never read)
//   byte 6     minutia_direction
void Pack_Descriptor(const LocalDescriptor& descriptor, uint8_t* entry);

// What the pre-score reads of the probe: its descriptors and both indexes.
struct PreScoreProbe {
    const DescriptorList* list;
    const DescriptorBuckets* buckets;
    const AgreementMasks* masks;
};

// block points at byte 370 of a record (the count byte); at most bytes
// 370..504 are read. Returns 0..2736; cannot fail. An entry holding a
// neighbour direction of 30 or 31 or a minutia direction of 240 or more is
// passed over: it is compared with nothing and contributes nothing. Runs in
// the Kernel_Form() of the call; every form gives the same pre-score.
int32_t Compute_PreScore(const uint8_t* block, const PreScoreProbe& probe, PreScoreTables& tables);

// A record's descriptor block as the pre-score alone reads it, for galleries
// searched again and again: the count byte, then entry k at 1 + 6k, its
// bytes 0-4 and its byte 6 (the minutia direction); byte 5 is never read.
// Entries past the count (or past 19) are zero. 128 bytes, on a boundary of
// 64: two cache lines.
constexpr int PRESCORE_BLOCK_BYTES = 128;
constexpr int PRESCORE_BLOCK_ENTRIES = 1;
constexpr int PRESCORE_BLOCK_ENTRY_BYTES = 6;
constexpr int PRESCORE_BLOCK_DIRECTION_BYTE = 5;
struct alignas(64) PreScoreBlock {
    uint8_t bytes[PRESCORE_BLOCK_BYTES];
};
static_assert(PRESCORE_BLOCK_ENTRIES + PRESCORE_BLOCK_ENTRY_BYTES * MAX_STORED_DESCRIPTORS + 3 <= PRESCORE_BLOCK_BYTES,
              "a packed block holds 19 entries, with room for reading 4 bytes from each entry's byte 3");

// Packs the descriptor block at byte 370 of a record.
void Pack_PreScore_Block(const uint8_t* block, PreScoreBlock& out);

// Compute_PreScore of the record the block was packed from.
int32_t Compute_Packed_PreScore(const PreScoreBlock& block, const PreScoreProbe& probe, PreScoreTables& tables);

}  // namespace velquist
