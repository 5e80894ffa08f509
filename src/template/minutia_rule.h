// The one rule for a valid minutia, shared by every writer and reader of
// records: x and y in -256..767, kind 1 or 2, direction 0..239, feature word
// 0..4095. The decoder's own checks (kind 0 or 3, direction byte 240 or more)
// are the part of it that a 6-byte entry can break; the rest the entry's
// field widths already guarantee.
#pragma once

#include <cstdint>

#include "template/template_record.h"

namespace velquist {

constexpr int32_t MIN_COORDINATE = -256;   // 10-bit fields with an offset of 256
constexpr int32_t MAX_COORDINATE = 767;
constexpr int32_t MAX_FEATURE_WORD = 4095;   // 12 bits
constexpr int32_t KIND_ENDING = 1;
constexpr int32_t KIND_BIFURCATION = 2;

// What is wrong with a minutia; the first broken field in the order below.
enum MinutiaFault : int32_t {
    MINUTIA_VALID = 0,
    MINUTIA_BAD_KIND = 1,
    MINUTIA_BAD_X = 2,
    MINUTIA_BAD_Y = 3,
    MINUTIA_BAD_DIRECTION = 4,
    MINUTIA_BAD_FEATURE_WORD = 5,
};

// Checks the fields in wide integers, before anything narrows them: kind,
// then x, y, direction and feature word.
constexpr MinutiaFault Check_Minutia_Fields(int64_t x, int64_t y, int64_t direction, int64_t kind,
                                            int64_t feature_word) {
    if (kind != KIND_ENDING && kind != KIND_BIFURCATION) return MINUTIA_BAD_KIND;
    if (x < MIN_COORDINATE || x > MAX_COORDINATE) return MINUTIA_BAD_X;
    if (y < MIN_COORDINATE || y > MAX_COORDINATE) return MINUTIA_BAD_Y;
    if (direction < 0 || direction > 239) return MINUTIA_BAD_DIRECTION;
    if (feature_word < 0 || feature_word > MAX_FEATURE_WORD) return MINUTIA_BAD_FEATURE_WORD;
    return MINUTIA_VALID;
}

constexpr MinutiaFault Check_Minutia(const Minutia& m) {
    return Check_Minutia_Fields(m.x, m.y, m.direction, m.kind, m.feature_word);
}

// The field a fault is about ("kind", "x", "y", "direction", "feature word"),
// and what the field may hold, to follow its value in a message:
// "kind 3 is not 1 (ridge ending) or 2 (bifurcation)", "x 800 is outside -256..767".
const char* Minutia_Fault_Field(MinutiaFault fault);
const char* Minutia_Fault_Text(MinutiaFault fault);

// The fault of entry j of a record's minutia block, read from its bytes, with
// the offending value in *value; MINUTIA_VALID for a decodable entry.
MinutiaFault Check_Minutia_Entry(const TemplateRecord& record, int j, int32_t* value);

static_assert(Check_Minutia_Fields(-256, 767, 239, 2, 4095) == MINUTIA_VALID);
static_assert(Check_Minutia_Fields(0, 0, 240, 3, 0) == MINUTIA_BAD_KIND);

}  // namespace velquist
