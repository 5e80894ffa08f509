// Writing a complete record from a list of minutiae: the minutia block, and
// the descriptor block made from the record's own minutiae by the same
// descriptor builder the probe side of the pre-screen uses.
#pragma once

#include <cstdint>

#include "prescreen/local_descriptors.h"
#include "template/template_record.h"

namespace velquist {

enum RecordWriteStatus : int32_t {
    RECORD_WRITTEN = 0,
    RECORD_TOO_FEW_MINUTIAE = 1,    // fewer than 6
    RECORD_TOO_MANY_MINUTIAE = 2,   // more than 60
    RECORD_BAD_KIND = 3,            // a kind other than 1 or 2
    RECORD_BAD_COORDINATE = 4,      // x or y outside -256..767
    RECORD_BAD_DIRECTION = 5,       // direction outside 0..239
    RECORD_BAD_FEATURE_WORD = 6,    // feature word above 4095
};

// Text of a status, for error messages.
const char* Record_Write_Status_Text(int32_t status);

// Scratch of the descriptor builder.
struct RecordWriterScratch {
    DescriptorList list;
    DescriptorScratch descriptors;
};

// Writes the record: minutiae in the given order, then up to 19 descriptors,
// the first ones in the builder's visiting order, packed, with their count at
// byte 370. Reserved bytes are zero. On any error the record is all zero and
// the first offending minutia's position goes to *bad_index (if not null).
int32_t Write_Record(const Minutia* minutiae, int32_t count, TemplateRecord& record,
                     RecordWriterScratch& scratch, int32_t* bad_index = nullptr);

}  // namespace velquist
