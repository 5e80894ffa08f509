/*
 * Builds a record in two stages: the minutiae are checked and encoded, then descriptors are
 * computed from the encoded record and packed into their own block. Checking finishes for the
 * whole list before encoding starts, so a bad last minutia leaves nothing half written. The
 * caller's scratch carries the descriptor list between building and packing, so calls running at
 * once need separate scratch.
 */
#include "enrol/record_writer.h"

#include <cstring>

#include "prescreen/local_descriptors.h"
#include "prescreen/pre_score.h"
#include "template/encode.h"
#include "template/minutia_rule.h"

namespace velquist {
namespace {

int32_t Write_Status_Of(MinutiaFault fault) {
    switch (fault) {
        case MINUTIA_VALID: return RECORD_WRITTEN;
        case MINUTIA_BAD_KIND: return RECORD_BAD_KIND;
        case MINUTIA_BAD_X:
        case MINUTIA_BAD_Y: return RECORD_BAD_COORDINATE;
        case MINUTIA_BAD_DIRECTION: return RECORD_BAD_DIRECTION;
        case MINUTIA_BAD_FEATURE_WORD: return RECORD_BAD_FEATURE_WORD;
    }
    // A fault value without a case still maps to an error, never to RECORD_WRITTEN.
    return RECORD_BAD_KIND;
}

}  // namespace

const char* Record_Write_Status_Text(int32_t status) {
    switch (status) {
        case RECORD_WRITTEN: return "written";
        case RECORD_TOO_FEW_MINUTIAE: return "fewer than 6 minutiae";
        case RECORD_TOO_MANY_MINUTIAE: return "more than 60 minutiae";
        case RECORD_BAD_KIND: return "a kind that is not 1 (ridge ending) or 2 (bifurcation)";
        case RECORD_BAD_COORDINATE: return "an x or y outside -256..767";
        case RECORD_BAD_DIRECTION: return "a direction outside 0..239";
        case RECORD_BAD_FEATURE_WORD: return "a feature word outside 0..4095";
        default: return "unknown status";
    }
}

int32_t Write_Record(const Minutia* minutiae, int32_t count, TemplateRecord& record,
                     RecordWriterScratch& scratch, int32_t* bad_index) {
    // Clearing comes before the checks, so their early returns need no cleanup.
    std::memset(&record, 0, sizeof record);
    if (count < MIN_MINUTIAE) return RECORD_TOO_FEW_MINUTIAE;
    if (count > MAX_MINUTIAE) return RECORD_TOO_MANY_MINUTIAE;
    for (int32_t j = 0; j < count; ++j) {
        const int32_t status = Write_Status_Of(Check_Minutia(minutiae[j]));
        if (status == RECORD_WRITTEN) continue;
        // Left untouched on success and on a count error, so the caller must look at the status
        // first.
        if (bad_index) *bad_index = j;
        return status;
    }
    // Has to precede the descriptor build, which takes its minutiae from the record.
    Encode_Minutiae(minutiae, count, record);

    // The record's own minutiae, described exactly as a probe would be.
    Build_Local_Descriptors(scratch.list, record, scratch.descriptors);
    // Descriptors past the block's capacity are dropped: 25 built gives 19 kept, 12 built gives
    // 12.
    const int32_t kept = scratch.list.count < MAX_STORED_DESCRIPTORS ? scratch.list.count : MAX_STORED_DESCRIPTORS;
    for (int32_t i = 0; i < kept; ++i) {
        Pack_Descriptor(scratch.list.descriptors[i],
                        record.bytes + DESCRIPTOR_BLOCK_OFFSET + DESCRIPTOR_ENTRIES_OFFSET + PACKED_DESCRIPTOR_BYTES * i);
    }
    record.bytes[DESCRIPTOR_BLOCK_OFFSET] = uint8_t(kept);
    return RECORD_WRITTEN;
}

}  // namespace velquist
