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
        const uint32_t v = uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16;
        const uint32_t w = uint32_t(e[3]) | uint32_t(e[4]) << 8;
        const uint8_t kind = uint8_t((v >> 20) & 3u);
        if (kind != 1 && kind != 2) return 1;
        // Every direction table has 240 entries: a larger byte is malformed.
        if (e[5] >= DIRECTION_UNITS) return 1;
        Minutia& m = set.minutiae[j];
        m.y = int32_t(v & 1023u) - 256;
        m.x = int32_t((v >> 10) & 1023u) - 256;
        m.kind = kind;
        m.direction = e[5];
        m.feature_word = w >> 4;
    }
    return 0;
}

}  // namespace velquist
