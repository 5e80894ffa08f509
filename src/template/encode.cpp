#include "template/encode.h"

#include <cstring>

namespace velquist {
namespace {

bool Encodable(const Minutia& m) {
    return m.x >= -256 && m.x <= 767 && m.y >= -256 && m.y <= 767 && (m.kind == 1 || m.kind == 2) &&
           m.direction < 240 && m.feature_word <= 4095;
}

}  // namespace

void Encode_Minutia(const Minutia& m, int j, TemplateRecord& record) {
    uint8_t* e = record.bytes + MINUTIA_BLOCK_OFFSET + MINUTIA_ENTRY_BYTES * j;
    const uint32_t v = uint32_t(m.y + 256) | uint32_t(m.x + 256) << 10 | uint32_t(m.kind) << 20;
    const uint32_t w = m.feature_word << 4;
    e[0] = uint8_t(v);
    e[1] = uint8_t(v >> 8);
    e[2] = uint8_t(v >> 16);
    e[3] = uint8_t(w);
    e[4] = uint8_t(w >> 8);
    e[5] = m.direction;
}

int Encode_Minutiae(const Minutia* minutiae, int count, TemplateRecord& record) {
    std::memset(&record, 0, sizeof record);
    if (count < MIN_MINUTIAE || count > MAX_MINUTIAE) return 1;
    for (int j = 0; j < count; ++j) {
        if (!Encodable(minutiae[j])) {
            std::memset(&record, 0, sizeof record);
            return 1;
        }
        Encode_Minutia(minutiae[j], j, record);
    }
    record.bytes[MINUTIA_COUNT_OFFSET] = uint8_t(count);
    return 0;
}

}  // namespace velquist
