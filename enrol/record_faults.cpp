/*
 * Words the faults found by the minutia checks; a record's reason names just the first, its count
 * tested before its entries.
 */
#include "enrol/record_faults.h"

namespace velquist {

std::string Malformed_Reason(const TemplateRecord& record) {
    const int n = record.bytes[MINUTIA_COUNT_OFFSET];
    // The count is a stored byte, up to 255, so it is bounded before it drives the loop.
    if (n < MIN_MINUTIAE || n > MAX_MINUTIAE)
        return "minutia count " + std::to_string(n) + " is outside 6..60";
    for (int j = 0; j < n; ++j) {
        int32_t value = 0;
        const MinutiaFault fault = Check_Minutia_Entry(record, j, &value);
        if (fault != MINUTIA_VALID) return "minutia " + std::to_string(j) + ": " + Minutia_Fault_Message(fault, value);
    }
    return "";
}

std::string Minutia_Fault_Message(MinutiaFault fault, int64_t value) {
    return std::string(Minutia_Fault_Field(fault)) + " " + std::to_string(value) + " " + Minutia_Fault_Text(fault);
}

}  // namespace velquist
