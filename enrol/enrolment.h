// Enrolment: turning an input file (an interchange record, minutiae as text,
// or template records) into template records, with errors that name the file
// and what is wrong. Nothing is produced from a bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "enrol/record_faults.h"   // Malformed_Reason: the faults that inputs are reported by
#include "enrol/template_mapping.h"
#include "template/minutia_rule.h"
#include "template/template_record.h"

namespace velquist {

// Values match the VELQUIST_FORMAT_* codes of velquist_enrol.h.
enum class InputFormat : int32_t { AUTO = 0, ISO = 1, ANSI = 2, TEXT = 3, RECORDS = 4 };

// "auto", "iso", "ansi", "text", "records".
const char* Input_Format_Name(InputFormat format);
bool Parse_Input_Format(const std::string& name, InputFormat* out);

// The format of an input: a record starting with "FMR\0" is ISO or ANSI (by
// the extension .iso or .ansi/.378, else by which length field matches the
// size); .txt and .min files are text; a non-empty file whose size is a
// multiple of 512 is records; so is a binary file (one holding a NUL or other
// control byte than a blank or line break), which is never text: reading it
// as records then says that its size is wrong and what else it is not;
// anything else is read as text.
InputFormat Detect_Input_Format(const std::string& name, const uint8_t* bytes, std::size_t size);

struct EnrolledTemplate {
    TemplateRecord record;
    std::string name;   // the source, "source#v" for view v (from 1) of several
};

struct Conversion {
    std::vector<EnrolledTemplate> templates;   // empty unless it succeeded
    std::vector<std::string> notes;            // what was dropped or changed, "source: ..."
    std::string error;                         // "source: what is wrong"
};

// Largest input file read, 64 MiB: above any interchange record of 255 views
// and any gallery of 100,000 records.
constexpr std::size_t MAX_INPUT_BYTES = std::size_t(64) << 20;

// Converts bytes: one template per finger view of an interchange record, one
// for text, one per 512-byte record for records (taken as they are). Returns
// false with out.error set and no templates when the input is bad.
bool Convert_Bytes(const uint8_t* bytes, std::size_t size, InputFormat format, const std::string& source,
                   Conversion& out);

// The same with the accuracy study's mapping of interchange records; the
// other formats do not depend on it.
bool Convert_Bytes(const uint8_t* bytes, std::size_t size, InputFormat format, const std::string& source,
                   const MappingOptions& mapping, Conversion& out);

// Reads a whole file; false with "path: reason" in error.
bool Read_Input_File(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);

// Read_Input_File, then Convert_Bytes with the path as the source.
bool Convert_File(const std::string& path, InputFormat format, Conversion& out);
bool Convert_File(const std::string& path, InputFormat format, const MappingOptions& mapping, Conversion& out);

// The notes of what mapping a finger view dropped or changed, "where: ...",
// in the one wording every command uses.
std::vector<std::string> Mapping_Notes(const std::string& where, const MappingCounts& counts,
                                       SelectionChoice selection);

}  // namespace velquist
