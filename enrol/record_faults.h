// Record faults: what is wrong with a record or a minutia, in the words every
// message of the enrolment library and the program uses. Below every reader:
// the text reader, the record writer's callers and the C facade say faults
// the same way.
#pragma once

#include <cstdint>
#include <string>

#include "template/minutia_rule.h"
#include "template/template_record.h"

namespace velquist {

// Why a record is malformed, or an empty string when it decodes: the count
// outside 6..60, a kind of 0 or 3, or a direction byte of 240 or more.
std::string Malformed_Reason(const TemplateRecord& record);

// "kind 3 is not 1 (ridge ending) or 2 (bifurcation)": the field a minutia
// breaks, its value and what the field may hold.
std::string Minutia_Fault_Message(MinutiaFault fault, int64_t value);

}  // namespace velquist
