/*
 * Packs minutiae into the entries of a record. Encode_Minutiae validates each one before
 * Encode_Minutia shifts its fields into place, because the packing itself checks nothing.
 */
#include "template/encode.h"

#include <cstring>

#include "template/minutia_rule.h"

namespace velquist {

void Encode_Minutia(const Minutia& m, int j, TemplateRecord& record) {
    uint8_t* e = record.bytes + MINUTIA_BLOCK_OFFSET + MINUTIA_ENTRY_BYTES * j;
    // A coordinate out of range would spill into the next field: an offset y of 1024 sets the
    // lowest bit of x.
    const uint32_t v = uint32_t(m.y - MIN_COORDINATE) | uint32_t(m.x - MIN_COORDINATE) << 10 |
                       uint32_t(m.kind) << 20;
    const uint32_t w = m.feature_word << 4;
    e[0] = uint8_t(v);
    e[1] = uint8_t(v >> 8);
    e[2] = uint8_t(v >> 16);
    e[3] = uint8_t(w);
    e[4] = uint8_t(w >> 8);
    e[MINUTIA_DIRECTION_BYTE] = m.direction;
}

int Encode_Minutiae(const Minutia* minutiae, int count, TemplateRecord& record) {
    std::memset(&record, 0, sizeof record);
    if (count < MIN_MINUTIAE || count > MAX_MINUTIAE) return 1;
    for (int j = 0; j < count; ++j) {
        if (Check_Minutia(minutiae[j]) != MINUTIA_VALID) {
            // Entries before the bad one are already written, so the record is cleared again.
            std::memset(&record, 0, sizeof record);
            return 1;
        }
        Encode_Minutia(minutiae[j], j, record);
    }
    record.bytes[MINUTIA_COUNT_OFFSET] = uint8_t(count);
    return 0;
}

}  // namespace velquist
