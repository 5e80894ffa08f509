/*
 * Parses a finger minutiae record of either standard into a FingerMinutiaeRecord, refusing
 * malformed input with a message that says what is wrong. Check_Framing establishes that the
 * stated length covers the header and equals the byte count, and the later reads rely on it.
 * Parse_Finger_Minutiae then reads the header fields and walks the views with one running offset,
 * which must land exactly on the record length. Guess_Finger_Standard uses only the magic and the
 * length fields, so its answer does not mean that the record will parse.
 */
#include "enrol/finger_minutiae.h"

#include <cstdio>

namespace velquist {
namespace {

constexpr uint8_t MAGIC[4] = {'F', 'M', 'R', 0};
constexpr uint8_t VERSION[4] = {' ', '2', '0', 0};
constexpr int RESERVED_TYPE = 3;

// Assembles the value byte by byte, high byte first, so neither the host's byte order nor
// alignment matters: 0x01 0x2C gives 300.
uint32_t Read_U16_Be(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t Read_U32_Be(const uint8_t* p) { return Read_U16_Be(p) << 16 | Read_U16_Be(p + 2); }

bool Same4(const uint8_t* a, const uint8_t* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3]; }

// Four bytes as readable text, non-printing bytes as \xNN.
std::string Shown(const uint8_t* p) {
    std::string s = "\"";
    for (int i = 0; i < 4; ++i) {
        char buf[8];
        // Quotes and backslashes are escaped too, so the quoted text can be read only one way.
        if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '"' && p[i] != '\\') {
            s += char(p[i]);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02X", p[i]);
            s += buf;
        }
    }
    return s + "\"";
}

// The arguments are all unsigned long long, so fmt may hold at most four conversions, each %llu. A
// longer text is cut to fit the buffer.
std::string Format(const char* fmt, unsigned long long a = 0, unsigned long long b = 0,
                   unsigned long long c = 0, unsigned long long d = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, a, b, c, d);
    return buf;
}

// The stated record length and the header size, from the first bytes.
// Precondition: size >= 14 for ANSI, >= 12 for ISO.
void Stated_Length(const uint8_t* bytes, FingerStandard standard, uint64_t* length, int* header) {
    // ISO has a 4-byte length at offset 8. ANSI has a 2-byte length there, and a zero in it marks
    // the long form, whose 4-byte length follows at offset 10 and whose header is larger.
    if (standard == FingerStandard::ISO_19794_2) {
        *length = Read_U32_Be(bytes + 8);
        *header = ISO_HEADER_BYTES;
    } else if (Read_U16_Be(bytes + 8) != 0) {
        *length = Read_U16_Be(bytes + 8);
        *header = ANSI_HEADER_BYTES;
    } else {
        *length = Read_U32_Be(bytes + 10);
        *header = ANSI_LONG_HEADER_BYTES;
    }
}

// The record's frame: the magic, the version, and a stated length that
// covers the header and equals the number of bytes. Sets the length and the
// header size.
bool Check_Framing(const uint8_t* bytes, std::size_t size, FingerStandard standard, uint64_t* length,
                   int* header, std::string& error) {
    const bool iso = standard == FingerStandard::ISO_19794_2;
    const int shortest = iso ? ISO_HEADER_BYTES : ANSI_HEADER_BYTES;
    // Eight bytes hold the magic and the version, which are compared before the full header is
    // required, so a short file of another kind is reported as such.
    if (size < 8) {
        error = Format("truncated: %llu bytes, too short for a finger minutiae record header", size);
        return false;
    }
    if (!Same4(bytes, MAGIC)) {
        error = "not a finger minutiae record: it starts with " + Shown(bytes) + ", not \"FMR\\x00\"";
        return false;
    }
    if (!Same4(bytes + 4, VERSION)) {
        error = "unsupported version " + Shown(bytes + 4) + ": only \" 20\\x00\" (" +
                Finger_Standard_Name(standard) + ") is read";
        return false;
    }
    // The second condition covers the long ANSI form, whose zero 2-byte length calls for the
    // larger header. It must hold before Stated_Length reads the 4-byte length.
    if (size < std::size_t(shortest) || (!iso && size < std::size_t(ANSI_LONG_HEADER_BYTES) &&
                                         Read_U16_Be(bytes + 8) == 0)) {
        error = Format("truncated: %llu bytes, shorter than the record header", size);
        return false;
    }
    Stated_Length(bytes, standard, length, header);
    // Without this a stated length of, say, 5 would put the start of the views beyond the record's
    // end.
    if (*length < uint64_t(*header)) {
        error = Format("record length %llu is shorter than the %llu-byte record header", *length,
                       uint64_t(*header));
        return false;
    }
    if (*length > size) {
        error = Format("truncated: the record length says %llu bytes but only %llu are present", *length, size);
        return false;
    }
    if (*length < size) {
        error = Format("oversized: %llu bytes, %llu more than the record length of %llu", size,
                       size - *length, *length);
        return false;
    }
    return true;
}

// The header's fields after the length, into out; returns the view count.
// Precondition: all header bytes are present.
int Read_Header_Fields(const uint8_t* bytes, int header, FingerMinutiaeRecord& out) {
    // These fields close the header in each form, so counting back from its end serves all three
    // header sizes. The ANSI product identifier lies in the 4 bytes before them.
    const uint8_t* h = bytes + header - 12;   // the 12 bytes from capture equipment on
    if (out.standard == FingerStandard::ANSI_378) out.product_id = Read_U32_Be(h - 4);
    out.equipment = int(Read_U16_Be(h));
    out.width = int(Read_U16_Be(h + 2));
    out.height = int(Read_U16_Be(h + 4));
    out.x_resolution = int(Read_U16_Be(h + 6));
    out.y_resolution = int(Read_U16_Be(h + 8));
    return h[10];
}

// Minutia j (from 0) of view v (from 0), from its 6 bytes at m.
bool Parse_Minutia(const uint8_t* m, FingerStandard standard, int v, int j, RawMinutia& r, std::string& error) {
    // The type shares its 16 bits with x: 0x41 0x2C gives type 1 from the top two bits and x =
    // 0x012C = 300 from the other 14.
    r.type = m[0] >> 6;
    r.x = int(Read_U16_Be(m) & 0x3FFFu);
    r.y = int(Read_U16_Be(m + 2) & 0x3FFFu);   // the top two bits are reserved
    r.angle = m[4];
    r.quality = m[5];
    if (r.type == RESERVED_TYPE) {
        error = Format("finger view %llu, minutia %llu: type 3 is reserved (0 other, 1 ridge ending, "
                       "2 bifurcation)", uint64_t(v + 1), uint64_t(j + 1));
        return false;
    }
    // Only ANSI limits the angle; for ISO each value of the byte is accepted.
    if (standard == FingerStandard::ANSI_378 && r.angle >= ANSI_ANGLE_STEPS) {
        error = Format("finger view %llu, minutia %llu: angle %llu is outside 0..179 (2-degree units)",
                       uint64_t(v + 1), uint64_t(j + 1), uint64_t(r.angle));
        return false;
    }
    return true;
}

// View v (from 0) of views, starting at *at: its header, its minutiae and
// its extended data, each checked against the record length before it is
// read. Moves *at past the view.
bool Parse_View(const uint8_t* bytes, uint64_t length, FingerStandard standard, int v, int views, uint64_t* at,
                FingerView& view, std::string& error) {
    // *at never exceeds length, since every advance follows a check like this one. The unsigned
    // subtraction therefore cannot wrap.
    if (length - *at < uint64_t(VIEW_HEADER_BYTES)) {
        error = Format("the record length ends at byte %llu, inside the header of finger view %llu of %llu",
                       length, uint64_t(v + 1), uint64_t(views));
        return false;
    }
    const uint8_t* vh = bytes + *at;
    view.finger_position = vh[0];
    // One byte holds both fields: 0x23 is view number 2 and impression type 3.
    view.view_number = vh[1] >> 4;
    view.impression_type = vh[1] & 15;
    view.finger_quality = vh[2];
    const int n = vh[3];
    *at += VIEW_HEADER_BYTES;
    // The 2 covers the extended data length after the minutiae, so that field can be read below
    // without another check. With 30 minutiae, need is 6 * 30 + 2 = 182.
    const uint64_t need = uint64_t(RAW_MINUTIA_BYTES) * uint64_t(n) + 2;
    if (length - *at < need) {
        error = Format("finger view %llu declares %llu minutiae, which with the extended data length "
                       "need %llu bytes, but the record length leaves %llu",
                       uint64_t(v + 1), uint64_t(n), need, length - *at);
        return false;
    }
    view.minutiae.reserve(std::size_t(n));
    for (int j = 0; j < n; ++j) {
        RawMinutia r;
        if (!Parse_Minutia(bytes + *at + uint64_t(RAW_MINUTIA_BYTES) * uint64_t(j), standard, v, j, r, error))
            return false;
        view.minutiae.push_back(r);
    }
    *at += uint64_t(RAW_MINUTIA_BYTES) * uint64_t(n);
    const uint64_t extended = Read_U16_Be(bytes + *at);
    *at += 2;
    // The extended data is only measured and stepped over; its content is not interpreted.
    if (length - *at < extended) {
        error = Format("finger view %llu: its extended data of %llu bytes runs past the record length of %llu",
                       uint64_t(v + 1), extended, length);
        return false;
    }
    *at += extended;
    return true;
}

}  // namespace

const char* Finger_Standard_Name(FingerStandard standard) {
    return standard == FingerStandard::ISO_19794_2 ? "ISO/IEC 19794-2:2005" : "ANSI/INCITS 378-2004";
}

bool Guess_Finger_Standard(const uint8_t* bytes, std::size_t size, FingerStandard* out) {
    // 14 bytes are needed because the long ANSI length occupies bytes 10 to 13.
    if (size < 14 || !Same4(bytes, MAGIC)) return false;
    // ISO is tried first and so wins if both length fields fit. If neither fits, *out is left
    // unset.
    for (FingerStandard s : {FingerStandard::ISO_19794_2, FingerStandard::ANSI_378}) {
        uint64_t length = 0;
        int header = 0;
        Stated_Length(bytes, s, &length, &header);
        if (length == size && length >= uint64_t(header)) {
            *out = s;
            return true;
        }
    }
    return false;
}

// On failure out may still hold the header fields and the views read so far, so it is to be used
// only when the result is true.
bool Parse_Finger_Minutiae(const uint8_t* bytes, std::size_t size, FingerStandard standard,
                           FingerMinutiaeRecord& out, std::string& error) {
    out = FingerMinutiaeRecord{};
    out.standard = standard;
    uint64_t length = 0;
    int header = 0;
    if (!Check_Framing(bytes, size, standard, &length, &header, error)) return false;
    out.record_length = uint32_t(length);

    // From here every read lies inside [0, length), checked before it is made.
    const int views = Read_Header_Fields(bytes, header, out);
    if (views == 0) {
        error = "no finger view: the record header declares 0 finger views";
        return false;
    }

    uint64_t at = uint64_t(header);
    for (int v = 0; v < views; ++v) {
        FingerView view;
        if (!Parse_View(bytes, length, standard, v, views, &at, view, error)) return false;
        out.views.push_back(std::move(view));
    }
    // Each view was only checked not to run past the end, so bytes left over after the last one
    // are caught here.
    if (at != length) {
        error = Format("the %llu finger views end at byte %llu but the record length is %llu", uint64_t(views), at,
                       length);
        return false;
    }
    return true;
}

}  // namespace velquist
