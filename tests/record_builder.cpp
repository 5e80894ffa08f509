/*
 * Packs plain field values into the byte layout of a 512-byte record, and copies the same lists
 * into a decoded set. Record zeroes the whole record first, then calls the two Put functions,
 * which overwrite just their own entry, so unused entries and reserved bytes stay zero.
 */
#include "tests/record_builder.h"

#include <cstring>

namespace velquist {
namespace test {

void Put_Minutia(TemplateRecord& record, int j, const M& m) {
    uint8_t* e = record.bytes + 4 + 6 * j;
    // Adding 256 maps -256..767 onto 0..1023, which fills 10 bits: y = -256 is stored as 0 and x =
    // 767 as 1023. A value outside that range spills into the neighbouring field.
    const uint32_t v = uint32_t(m.y + 256) | uint32_t(m.x + 256) << 10 | uint32_t(m.kind) << 20;
    const uint32_t w = m.feature_word << 4;
    e[0] = uint8_t(v);
    e[1] = uint8_t(v >> 8);
    e[2] = uint8_t(v >> 16);
    e[3] = uint8_t(w);
    e[4] = uint8_t(w >> 8);
    e[5] = uint8_t(m.direction);
}

void Put_Descriptor(TemplateRecord& record, int i, const D& d) {
    uint8_t* e = record.bytes + 372 + 7 * i;
    const uint32_t w = uint32_t(d.direction[0]) | uint32_t(d.direction[1]) << 5 | uint32_t(d.direction[2]) << 10;
    e[0] = uint8_t(w);
    e[1] = uint8_t(w >> 8);
    e[2] = uint8_t(d.distance[0] | d.distance[1] << 4);
    e[3] = uint8_t(d.distance[2] | d.bearing[0] << 4);
    e[4] = uint8_t(d.bearing[1] | d.bearing[2] << 4);
    e[5] = 0;
    e[6] = uint8_t(d.minutia_direction);
}

TemplateRecord Record(const std::vector<M>& minutiae, const std::vector<D>& descriptors) {
    TemplateRecord record;
    std::memset(&record, 0, sizeof record);
    // The count byte is the list's length even when entries stop at 60, so 61 minutiae give a
    // record claiming 61 while the descriptor block stays intact.
    record.bytes[3] = uint8_t(minutiae.size());
    for (size_t j = 0; j < minutiae.size() && j < 60; ++j) Put_Minutia(record, int(j), minutiae[j]);
    record.bytes[370] = uint8_t(descriptors.size());
    for (size_t i = 0; i < descriptors.size() && i < 19; ++i) Put_Descriptor(record, int(i), descriptors[i]);
    return record;
}

MinutiaSet Set(const std::vector<M>& minutiae) {
    MinutiaSet set;
    std::memset(&set, 0, sizeof set);
    set.count = int32_t(minutiae.size());
    for (size_t j = 0; j < minutiae.size() && j < 60; ++j) {
        Minutia& m = set.minutiae[j];
        m.x = minutiae[j].x;
        m.y = minutiae[j].y;
        m.direction = uint8_t(minutiae[j].direction);
        m.kind = uint8_t(minutiae[j].kind);
        m.feature_word = minutiae[j].feature_word;
    }
    return set;
}

}  // namespace test
}  // namespace velquist
