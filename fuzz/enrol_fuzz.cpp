// Fuzz target over the enrolment readers: the first byte picks the format
// (auto, ISO, ANSI, text, records), the rest is the file's content, read in
// place from the fuzzer's buffer. Every template produced must decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "enrol/enrolment.h"
#include "template/decode.h"

using namespace velquist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const InputFormat format = InputFormat(data[0] % 5);
    Conversion out;
    const bool ok = Convert_Bytes(data + 1, size - 1, format, "fuzz", out);
    if (!ok && !out.templates.empty()) std::abort();   // a bad input produces nothing
    const bool records = format == InputFormat::RECORDS ||
                         (format == InputFormat::AUTO && Detect_Input_Format("fuzz", data + 1, size - 1) == InputFormat::RECORDS);
    if (ok && !records) {
        // Records are taken as they are; everything converted must decode.
        for (const EnrolledTemplate& t : out.templates) {
            MinutiaSet set;
            if (Decode_Template(t.record, set) != 0) std::abort();
        }
    }
    return 0;
}
