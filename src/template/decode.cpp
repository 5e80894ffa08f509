/*
 * Unpacks the packed minutia entries of a record into a MinutiaSet and finds the middle of the
 * area they cover. Decode_Template checks an entry before storing it, and Bounding_Box_Centre
 * trusts set.count as its loop bound, so it needs a set that decoded successfully.
 */
#include "template/decode.h"

#include <cstring>

#include "geometry/direction.h"

namespace velquist {

int Decode_Template(const TemplateRecord& record, MinutiaSet& set) {
    std::memset(&set, 0, sizeof set);
    const uint8_t* const bytes = record.bytes;
    const int n = bytes[MINUTIA_COUNT_OFFSET];
    set.count = n;
    if (n < MIN_MINUTIAE || n > MAX_MINUTIAE) return 1;
    for (int j = 0; j < n; ++j) {
        const uint8_t* e = bytes + MINUTIA_BLOCK_OFFSET + MINUTIA_ENTRY_BYTES * j;
        // Little-endian 24 bits: y in bits 0..9, x in bits 10..19, kind in bits 20..21; the top
        // two bits are ignored.
        const uint32_t v = uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16;
        const uint32_t w = uint32_t(e[3]) | uint32_t(e[4]) << 8;
        const uint8_t kind = uint8_t((v >> 20) & 3u);
        if (kind != 1 && kind != 2) return 1;
        // Every direction table has 240 entries: a larger byte is malformed.
        if (e[MINUTIA_DIRECTION_BYTE] >= DIRECTION_UNITS) return 1;
        Minutia& m = set.minutiae[j];
        // Coordinates are stored with an offset of 256, so a stored 300 gives 44 and the range is
        // -256..767.
        m.y = int32_t(v & 1023u) - 256;
        m.x = int32_t((v >> 10) & 1023u) - 256;
        m.kind = kind;
        m.direction = e[MINUTIA_DIRECTION_BYTE];
        // Drops the low four bits, leaving a value of 0..4095.
        m.feature_word = w >> 4;
    }
    return 0;
}

int Bounding_Box_Centre(const MinutiaSet& set, int32_t* out_x, int32_t* out_y) {
    if (set.count <= 0) {
        *out_x = 0;
        *out_y = 0;
        return 0;
    }
    int32_t min_x = set.minutiae[0].x, max_x = min_x;
    int32_t min_y = set.minutiae[0].y, max_y = min_y;
    for (int j = 1; j < set.count; ++j) {
        const Minutia& m = set.minutiae[j];
        if (m.x < min_x) min_x = m.x;
        if (m.x > max_x) max_x = m.x;
        if (m.y < min_y) min_y = m.y;
        if (m.y > max_y) max_y = m.y;
    }
    *out_x = (min_x + max_x) / 2;   // truncates toward zero: -3 gives -1
    *out_y = (min_y + max_y) / 2;
    return 1;
}

}  // namespace velquist
