// The 512-byte stored template and its decoded form.
//
// Record layout (multi-byte fields little-endian):
//   0-2      reserved
//   3        minutia count n (a decodable record has 6..60)
//   4-363    60 minutia entries of 6 bytes, entry j at 4 + 6j
//   364-369  reserved
//   370      descriptor count m (used when 1..19)
//   371      reserved
//   372-504  19 packed descriptor entries of 7 bytes, entry i at 372 + 7i
//   505-511  reserved
// Minutia entry: bytes 0-2 form v (y = (v & 1023) - 256, x = ((v >> 10) & 1023)
// - 256, kind = (v >> 20) & 3), bytes 3-4 form w (feature word w >> 4), byte 5
// is the direction.
#pragma once

#include <cstdint>

#include "velquist.h"

namespace velquist {

constexpr int RECORD_BYTES = 512;
constexpr int MAX_MINUTIAE = 60;
constexpr int MIN_MINUTIAE = 6;
constexpr int MINUTIA_COUNT_OFFSET = 3;
constexpr int MINUTIA_BLOCK_OFFSET = 4;
constexpr int MINUTIA_ENTRY_BYTES = 6;
constexpr int MINUTIA_DIRECTION_BYTE = 5;      // within an entry
constexpr int DESCRIPTOR_BLOCK_OFFSET = 370;   // the count byte; entries from 372
constexpr int DESCRIPTOR_ENTRIES_OFFSET = 2;   // from the count byte to entry 0
constexpr int MAX_STORED_DESCRIPTORS = 19;
constexpr int PACKED_DESCRIPTOR_BYTES = 7;
constexpr int PACKED_DIRECTION_BYTE = 6;       // within an entry: the minutia direction
static_assert(DESCRIPTOR_BLOCK_OFFSET + DESCRIPTOR_ENTRIES_OFFSET +
                  MAX_STORED_DESCRIPTORS * PACKED_DESCRIPTOR_BYTES <= 505,
              "the descriptor entries end before the reserved tail");

// The record type of the public header, so that callers' arrays of records
// and the engine's are one type.
using TemplateRecord = ::VelquistRecord;
static_assert(sizeof(TemplateRecord) == RECORD_BYTES && alignof(TemplateRecord) == 1 &&
              RECORD_BYTES == VELQUIST_RECORD_BYTES);

struct Minutia {
    uint32_t feature_word;   // 12 bits: feature_lo = bits 0-5, feature_hi = bits 6-11
    int32_t  x;              // -256..767 when decoded; turned and shifted in place later
    int32_t  y;
    uint8_t  kind;           // 1 or 2
    uint8_t  direction;      // 0..239
};

struct MinutiaSet {
    int32_t count;                     // 6..60 after a successful decode
    Minutia minutiae[MAX_MINUTIAE];    // entries past count are all zero
};

constexpr uint32_t Feature_Lo(const Minutia& m) { return m.feature_word & 63u; }
constexpr uint32_t Feature_Hi(const Minutia& m) { return (m.feature_word >> 6) & 63u; }

}  // namespace velquist
