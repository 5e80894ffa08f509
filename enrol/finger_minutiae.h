// Finger minutiae records of the two interchange standards, ISO/IEC 19794-2:2005
// and ANSI/INCITS 378-2004, parsed into one plain form: the header fields, the
// finger views and their minutiae exactly as stored.
//
// Both standards write big-endian fields:
//   record header   "FMR\0", version " 20\0", record length, ... (below)
//   finger view     position, view number (high 4 bits) and impression type
//                   (low 4 bits), finger quality, minutia count n
//   n minutiae      type (2 bits) and x (14 bits), reserved (2 bits) and
//                   y (14 bits), angle, quality: 6 bytes
//   extended data   2-byte length, then that many bytes (skipped)
// ISO header, 24 bytes: magic, version, 4-byte length, capture equipment
// (2), width (2), height (2), x and y resolution (2 each, pixels per cm),
// view count (1), reserved (1).
// ANSI header, 26 bytes: magic, version, 2-byte length (or 0 followed by a
// 4-byte length: 30 bytes), product identifier (4), capture equipment (2),
// width, height, resolutions, view count, reserved as in ISO.
// The angle is counter-clockwise from the image's +x axis, as seen on the
// image (whose y axis points down): in units of 360/256 degrees (0..255) in
// ISO records, of 2 degrees (0..179) in ANSI records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velquist {

enum class FingerStandard { ISO_19794_2, ANSI_378 };

struct RawMinutia {
    int type;      // 0 other, 1 ridge ending, 2 ridge bifurcation
    int x;         // pixels from the image's left edge, 0..16383
    int y;         // pixels from the image's top edge, 0..16383
    int angle;     // as stored: see the units above
    int quality;   // 0..255 as stored; 0 means not reported
};

struct FingerView {
    int finger_position;   // 0..255
    int view_number;       // 0..15
    int impression_type;   // 0..15
    int finger_quality;    // 0..255
    std::vector<RawMinutia> minutiae;   // in record order
};

struct FingerMinutiaeRecord {
    FingerStandard standard;
    uint32_t record_length;    // bytes, header included
    uint32_t product_id;       // ANSI only, else 0
    int equipment;             // 16 bits: compliance (high 4) and equipment id
    int width, height;         // image size in pixels
    int x_resolution;          // pixels per cm
    int y_resolution;
    std::vector<FingerView> views;
};

// Header sizes and the most minutiae one view can declare.
constexpr int ISO_HEADER_BYTES = 24;
constexpr int ANSI_HEADER_BYTES = 26;        // 2-byte length form
constexpr int ANSI_LONG_HEADER_BYTES = 30;   // 6-byte length form
constexpr int VIEW_HEADER_BYTES = 4;
constexpr int RAW_MINUTIA_BYTES = 6;
constexpr int ANSI_ANGLE_STEPS = 180;        // a stored ANSI angle is 0..179

// Parses one record occupying all of bytes[0, size). Returns true and fills
// out, or false with the reason in error (which does not name the file). The
// parser reads nothing outside bytes[0, size) whatever the fields say.
bool Parse_Finger_Minutiae(const uint8_t* bytes, std::size_t size, FingerStandard standard,
                           FingerMinutiaeRecord& out, std::string& error);

// Which standard a record starting with "FMR\0" follows, judged by which
// length field agrees with the number of bytes. Returns false when neither
// does (the caller then reports the error of its preferred standard).
bool Guess_Finger_Standard(const uint8_t* bytes, std::size_t size, FingerStandard* out);

const char* Finger_Standard_Name(FingerStandard standard);

}  // namespace velquist
