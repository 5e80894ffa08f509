/*
 * Turns the bytes of an input into template records, either by parsing minutiae and writing a
 * record from them or by copying records that are already whole. Convert_File reads the file and
 * hands its bytes to Convert_Bytes, which resolves AUTO through Detect_Input_Format and then
 * branches on the format. Interchange records go through a parser, a mapping and the record writer
 * once per finger view, while text takes the same writer without the mapping. Results, notes and
 * the error gather in one Conversion, which is reset at the start, and a failed input leaves no
 * templates in it.
 */
#include "enrol/enrolment.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "enrol/finger_minutiae.h"
#include "enrol/template_mapping.h"
#include "enrol/text_minutiae.h"
#include "geometry/direction.h"
#include "enrol/record_writer.h"

namespace velquist {
namespace {

// Returns what follows the last dot, in lower case, or an empty string. A dot before the last path
// separator belongs to a directory, so "scans.v2/thumb" has no extension, while "a/thumb.ISO"
// gives "iso". Only A to Z are folded, so the result does not depend on the locale.
std::string Extension(const std::string& name) {
    const std::size_t slash = name.find_last_of("/\\");
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string e = name.substr(dot + 1);
    for (char& c : e) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return e;
}

// "1 minutia was" or "n minutiae were".
std::string Minutiae_Were(int n) { return std::to_string(n) + (n == 1 ? " minutia was" : " minutiae were"); }

// The size is tested first, so an input of under four bytes is never read past its end.
bool Starts_With_Magic(const uint8_t* bytes, std::size_t size) {
    return size >= 4 && bytes[0] == 'F' && bytes[1] == 'M' && bytes[2] == 'R' && bytes[3] == 0;
}

// The first byte no text of minutiae holds (a control character other than a
// blank or the line break), or size when there is none.
std::size_t First_Binary_Byte(const uint8_t* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const uint8_t c = bytes[i];
        // Bytes from 0x20 up, including those of 0x80 and above, do not count as binary, so text
        // in an extended encoding passes here.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return i;
    }
    return size;
}

// Why a file of the wrong size is no input at all, when its format was found
// from its content: binary, so not text, and no interchange header.
std::string Unrecognised_Input(const uint8_t* bytes, std::size_t size) {
    // For 1300 bytes this gives 2 whole records and 276 bytes over, as 1300 - 2 * 512 = 276.
    const std::size_t whole = size / RECORD_BYTES, over = size % RECORD_BYTES;
    const std::size_t at = First_Binary_Byte(bytes, size);
    char byte[64];
    // When no binary byte exists, at equals size, and the guard keeps bytes[at] from reading one
    // past the end.
    std::snprintf(byte, sizeof byte, "byte %zu is 0x%02X", at, at < size ? unsigned(bytes[at]) : 0u);
    return std::string(" (") +
           (whole == 0 ? "less than one record"
                       : std::to_string(whole) + (whole == 1 ? " record and " : " records and ") +
                             std::to_string(over) + " bytes over") +
           "); it is not text either (" + byte + ") nor an ISO or ANSI record (no \"FMR\" header); formats "
           "tried: records, text, iso, ansi";
}

// Writes a record from minutiae, or says why it cannot be written.
bool Write(const std::vector<Minutia>& minutiae, TemplateRecord& record, std::string& error) {
    // The scratch lives on the heap, and the unique_ptr frees it on both the success and the
    // failure path.
    std::unique_ptr<RecordWriterScratch> scratch(new RecordWriterScratch);
    // Stays -1 unless Write_Record points at a particular minutia. The index counts from 0 but the
    // message from 1, so bad = 0 is shown as "(minutia 1)".
    int32_t bad = -1;
    const int32_t status = Write_Record(minutiae.data(), int32_t(minutiae.size()), record, *scratch, &bad);
    if (status == RECORD_WRITTEN) return true;
    error = Record_Write_Status_Text(status);
    if (bad >= 0) error += " (minutia " + std::to_string(bad + 1) + ")";
    return false;
}

// Why the minutiae beyond the 60 a record holds were the ones dropped.
const char* Over_Limit_Reason(SelectionChoice selection) {
    // Each text completes the sentence "... dropped, " in Mapping_Notes and has to agree with the
    // selection rule it describes. The return after the switch serves a value outside the
    // enumerators.
    switch (selection) {
        case SelectionChoice::QUALITY_THEN_CENTRE:
            return "of lowest quality beyond the 60 a record holds, of equal quality the farthest from the middle "
                   "of the minutiae";
        case SelectionChoice::BY_QUALITY: return "of lowest quality beyond the 60 a record holds";
        case SelectionChoice::RECORD_ORDER: return "after the first 60 in the record, the most a record holds";
        case SelectionChoice::NEAREST_CENTRE:
            return "the farthest from the middle of the minutiae, beyond the 60 a record holds";
    }
    return "beyond the 60 a record holds";
}

// Appends one template per finger view, all or nothing: the record is parsed whole first, then
// each view is mapped and written in order. On failure out.error names the source and, where there
// are several views, the view.
bool Convert_Finger_Record(const uint8_t* bytes, std::size_t size, FingerStandard standard,
                           const std::string& source, const MappingOptions& mapping, Conversion& out) {
    FingerMinutiaeRecord record;
    std::string error;
    if (!Parse_Finger_Minutiae(bytes, size, standard, record, error)) {
        // A record of the other standard, named or forced as this one: say which reads it.
        const bool iso = standard == FingerStandard::ISO_19794_2;
        // This second parse only serves the hint. Its record and its error are dropped, and the
        // conversion fails even if it succeeds, so the caller must ask for the other format
        // explicitly.
        FingerMinutiaeRecord other;
        std::string ignored;
        if (Parse_Finger_Minutiae(bytes, size, iso ? FingerStandard::ANSI_378 : FingerStandard::ISO_19794_2, other,
                                  ignored))
            error += iso ? "; it reads as ANSI/INCITS 378: try --format ansi"
                         : "; it reads as ISO 19794-2: try --format iso";
        out.error = source + ": " + error;
        return false;
    }
    const std::size_t views = record.views.size();
    for (std::size_t v = 0; v < views; ++v) {
        // A single view keeps the plain source name. With several, the views of "a.iso" become
        // "a.iso#1", "a.iso#2" and so on.
        const std::string where = views == 1 ? source : source + "#" + std::to_string(v + 1);
        MappingCounts counts{};
        const std::vector<Minutia> minutiae = Map_Finger_View(record, record.views[v], mapping, &counts);
        EnrolledTemplate t;
        if (!Write(minutiae, t.record, error)) {
            out.error = where + ": " + (views == 1 ? "" : "finger view " + std::to_string(v + 1) + ": ") +
                        error + " after reading " + std::to_string(record.views[v].minutiae.size()) +
                        " stored minutiae" +
                        (counts.beyond_range ? " (" + std::to_string(counts.beyond_range) +
                                                   " beyond the record's range of 767)"
                                             : std::string());
            // Views before this one may already have been stored, so a failure at view 3 also
            // removes the templates and notes of views 1 and 2.
            out.templates.clear();
            out.notes.clear();
            return false;
        }
        // Notes are made only once the view's record has been written, so they always refer to a
        // template that is stored just below.
        const std::vector<std::string> notes = Mapping_Notes(where, counts, mapping.selection);
        out.notes.insert(out.notes.end(), notes.begin(), notes.end());
        t.name = where;
        out.templates.push_back(t);
    }
    return true;
}

}  // namespace

const char* Input_Format_Name(InputFormat format) {
    switch (format) {
        case InputFormat::AUTO: return "auto";
        case InputFormat::ISO: return "iso";
        case InputFormat::ANSI: return "ansi";
        case InputFormat::TEXT: return "text";
        case InputFormat::RECORDS: return "records";
    }
    return "unknown";
}

bool Parse_Input_Format(const std::string& name, InputFormat* out) {
    // Compares against Input_Format_Name itself, so the two directions cannot disagree. The match
    // is case-sensitive, and *out is left untouched when no name fits. A new format must be added
    // to this list as well as to the switch above.
    for (InputFormat f : {InputFormat::AUTO, InputFormat::ISO, InputFormat::ANSI, InputFormat::TEXT,
                          InputFormat::RECORDS}) {
        if (name == Input_Format_Name(f)) {
            *out = f;
            return true;
        }
    }
    return false;
}

// The order of the tests decides: the magic first, then the extension, then the size, then binary
// content. The result is never AUTO, which Convert_Bytes relies on.
InputFormat Detect_Input_Format(const std::string& name, const uint8_t* bytes, std::size_t size) {
    const std::string ext = Extension(name);
    // The magic outranks the extension, so a file named .txt that starts with "FMR\0" is still
    // read as an interchange record. Here the extension only settles which of the two standards
    // applies.
    if (Starts_With_Magic(bytes, size)) {
        if (ext == "iso") return InputFormat::ISO;
        if (ext == "ansi" || ext == "378") return InputFormat::ANSI;
        FingerStandard s;
        if (Guess_Finger_Standard(bytes, size, &s)) {
            return s == FingerStandard::ISO_19794_2 ? InputFormat::ISO : InputFormat::ANSI;
        }
        return InputFormat::ISO;   // its parser then says what is wrong
    }
    if (ext == "txt" || ext == "text" || ext == "min") return InputFormat::TEXT;
    if (ext == "iso") return InputFormat::ISO;   // a bad magic, reported as such
    if (ext == "ansi" || ext == "378") return InputFormat::ANSI;
    // Comes after the extensions, so 1024 bytes named .txt are text, while 1024 bytes without a
    // known extension are two records, even if all of them are printable.
    if (size > 0 && size % RECORD_BYTES == 0) return InputFormat::RECORDS;
    // Binary is never text: taken as records, whose size then says what it is not.
    if (First_Binary_Byte(bytes, size) < size) return InputFormat::RECORDS;
    return InputFormat::TEXT;
}

bool Convert_Bytes(const uint8_t* bytes, std::size_t size, InputFormat format, const std::string& source,
                   Conversion& out) {
    return Convert_Bytes(bytes, size, format, source, DEFAULT_MAPPING, out);
}

bool Convert_Bytes(const uint8_t* bytes, std::size_t size, InputFormat format, const std::string& source,
                   const MappingOptions& mapping, Conversion& out) {
    // Clears whatever an earlier conversion left, so the same Conversion can be used again.
    out = Conversion{};
    if (size == 0) {   // of no format at all: said so, not as a short record of the one guessed
        out.error = source + ": the file is empty";
        return false;
    }
    // Remembered before format is overwritten: the message listing the formats tried belongs only
    // to a guessed format, not to one the caller chose.
    const bool detected = format == InputFormat::AUTO;
    if (detected) format = Detect_Input_Format(source, bytes, size);
    switch (format) {
        case InputFormat::ISO:
            return Convert_Finger_Record(bytes, size, FingerStandard::ISO_19794_2, source, mapping, out);
        case InputFormat::ANSI:
            return Convert_Finger_Record(bytes, size, FingerStandard::ANSI_378, source, mapping, out);
        case InputFormat::TEXT: {
            std::vector<Minutia> minutiae;
            std::string error;
            EnrolledTemplate t;
            // The write runs only if the parse succeeded, and whichever step fails leaves its
            // reason in the same string. The template is stored only after both.
            if (!Parse_Text_Minutiae(reinterpret_cast<const char*>(bytes), size, minutiae, error) ||
                !Write(minutiae, t.record, error)) {
                out.error = source + ": " + error;
                return false;
            }
            t.name = source;
            out.templates.push_back(t);
            return true;
        }
        case InputFormat::RECORDS: {
            if (size == 0 || size % RECORD_BYTES != 0) {
                out.error = source + ": " + std::to_string(size) +
                            " bytes is not a whole number of 512-byte template records" +
                            (detected ? Unrecognised_Input(bytes, size) : std::string());
                return false;
            }
            const std::size_t n = size / RECORD_BYTES;
            out.templates.resize(n);
            // Records are copied byte for byte, with no check of their content. Their names count
            // from 0, unlike finger views: 1536 bytes from "g.bin" give "g.bin[0]", "g.bin[1]" and
            // "g.bin[2]".
            for (std::size_t k = 0; k < n; ++k) {
                std::memcpy(out.templates[k].record.bytes, bytes + k * RECORD_BYTES, RECORD_BYTES);
                out.templates[k].name = n == 1 ? source : source + "[" + std::to_string(k) + "]";
            }
            return true;
        }
        // AUTO was replaced above, so the error below is reached only by a value that is none of
        // the enumerators.
        case InputFormat::AUTO: break;
    }
    out.error = source + ": unknown input format";
    return false;
}

// Reads in chunks until a short one, without asking for the file's size beforehand. On failure
// bytes is empty and error already carries the path.
bool Read_Input_File(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    bytes.clear();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    uint8_t chunk[65536];
    bool ok = true;
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, f);
        // Tested before the chunk is appended, so bytes never grows past the limit. A file of
        // exactly 64 MiB is accepted and one byte more is refused.
        if (bytes.size() + got > MAX_INPUT_BYTES) {
            error = path + ": oversized: more than " + std::to_string(MAX_INPUT_BYTES >> 20) +
                    " MiB, larger than any input this program reads";
            ok = false;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
        // A short chunk means either the end of the file or a read error, and ferror tells them
        // apart. A file whose size is a multiple of the chunk ends with a further read of 0 bytes.
        if (got < sizeof chunk) {
            if (std::ferror(f)) {
                error = path + ": read error: " + std::strerror(errno);
                ok = false;
            }
            break;
        }
    }
    std::fclose(f);
    // Drops the part read before a failure, so that a caller cannot take it for the whole file.
    if (!ok) bytes.clear();
    return ok;
}

bool Convert_File(const std::string& path, InputFormat format, Conversion& out) {
    return Convert_File(path, format, DEFAULT_MAPPING, out);
}

bool Convert_File(const std::string& path, InputFormat format, const MappingOptions& mapping, Conversion& out) {
    out = Conversion{};
    std::vector<uint8_t> bytes;
    // The reader's message already begins with the path, so it goes into out.error without another
    // prefix.
    if (!Read_Input_File(path, bytes, out.error)) return false;
    return Convert_Bytes(bytes.data(), bytes.size(), format, path, mapping, out);
}

// Gives at most three notes, always in this order, and an empty list when the three counts are
// zero. The selection only affects the wording of the over-limit note.
std::vector<std::string> Mapping_Notes(const std::string& where, const MappingCounts& counts,
                                       SelectionChoice selection) {
    std::vector<std::string> notes;
    if (counts.beyond_range)
        notes.push_back(where + ": " + Minutiae_Were(counts.beyond_range) +
                        " dropped, beyond 767 after scaling to 197 pixels per cm");
    if (counts.over_limit)
        notes.push_back(where + ": " + Minutiae_Were(counts.over_limit) + " dropped, " +
                        Over_Limit_Reason(selection));
    if (counts.other_type)
        notes.push_back(where + ": " + Minutiae_Were(counts.other_type) +
                        " of type \"other\", kept as kind 1 (ridge ending)");
    return notes;
}

}  // namespace velquist
