/*
 * Thin wrappers that turn the engine's C calls, which fill caller buffers and return a status,
 * into strings and a bool.
 */
#include "gallery/public_calls.h"

#include <vector>

namespace velquist {
namespace gallery {

std::string Record_Fault(const VelquistRecord& record) {
    VelquistMinutia minutiae[VELQUIST_MAX_MINUTIAE];
    int32_t count = 0;
    char message[VELQUIST_ENROL_MESSAGE_BYTES];
    if (Velquist_Decode_Record(&record, minutiae, &count, message, int32_t(sizeof message)) == VELQUIST_ENROL_OK)
        return std::string();
    return message;
}

std::string Name_As_Line(const std::string& name) {
    // The buffer starts at the macro's size for this many name bytes and is then cut to the length
    // the call reports.
    std::string out(std::size_t(VELQUIST_NAME_TEXT_BYTES(name.size())), '\0');
    int64_t size = 0;
    Velquist_Name_Text(name.data(), int64_t(name.size()), VELQUIST_NAME_LINE, &out[0], int64_t(out.size()), &size);
    out.resize(std::size_t(size));
    return out;
}

bool Full_Scores(const VelquistRecord& probe, const VelquistRecord* records, int32_t count, int32_t* out) {
    return Velquist_Scores(&probe, records, count, out) == VELQUIST_ENROL_OK;
}

}  // namespace gallery
}  // namespace velquist
