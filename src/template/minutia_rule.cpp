/*
 * Splits an error message into the name of the faulty field and what that field may hold, and
 * finds the fault of a stored entry from its raw bytes, testing kind before direction.
 */
#include "template/minutia_rule.h"

namespace velquist {

const char* Minutia_Fault_Field(MinutiaFault fault) {
    switch (fault) {
        case MINUTIA_BAD_KIND: return "kind";
        case MINUTIA_BAD_X: return "x";
        case MINUTIA_BAD_Y: return "y";
        case MINUTIA_BAD_DIRECTION: return "direction";
        case MINUTIA_BAD_FEATURE_WORD: return "feature word";
        default: return "minutia";
    }
}

const char* Minutia_Fault_Text(MinutiaFault fault) {
    switch (fault) {
        case MINUTIA_BAD_KIND: return "is not 1 (ridge ending) or 2 (bifurcation)";
        case MINUTIA_BAD_X:
        case MINUTIA_BAD_Y: return "is outside -256..767";
        case MINUTIA_BAD_DIRECTION: return "is outside 0..239";
        case MINUTIA_BAD_FEATURE_WORD: return "is outside 0..4095";
        default: return "is valid";
    }
}

MinutiaFault Check_Minutia_Entry(const TemplateRecord& record, int j, int32_t* value) {
    // j is not range-checked here, so the caller keeps it in 0..59; entry 59 starts at byte 4 + 6
    // * 59 = 358.
    const uint8_t* e = record.bytes + MINUTIA_BLOCK_OFFSET + MINUTIA_ENTRY_BYTES * j;
    // Byte 2 carries bits 16-23 of the word, so kind is its bits 4-5: 0x35 gives 3, a fault, and
    // 0x25 gives 2.
    const int32_t kind = (e[2] >> 4) & 3;   // bits 20-21 of the 24-bit word
    *value = 0;
    if (kind != KIND_ENDING && kind != KIND_BIFURCATION) {
        *value = kind;
        return MINUTIA_BAD_KIND;
    }
    if (e[MINUTIA_DIRECTION_BYTE] > 239) {
        *value = e[MINUTIA_DIRECTION_BYTE];
        return MINUTIA_BAD_DIRECTION;
    }
    return MINUTIA_VALID;
}

}  // namespace velquist
