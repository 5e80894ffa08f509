// From a finger view of an interchange record to the minutiae of a template
// record.
//
// Positions: the record's unit is a pixel at 197 pixels per cm (500 pixels
// per inch), the resolution at which the matcher's distance tolerances are
// set. x and y are scaled from the view's resolution to it, rounding to
// nearest; a resolution of 0 (not stated) is taken as 197. The image's
// top-left corner stays at (0, 0) and y keeps pointing down, so a record
// position is the image position. A minutia that lands beyond 767 (about
// 39 mm from the top or left edge) does not fit the record and is dropped.
//
// Directions: a record direction is measured, in units of 1.5 degrees, from
// +x towards +y of the record's own coordinates, the way Vector_Direction
// measures vectors. The stored angle turns counter-clockwise as seen on the
// image, i.e. from +x towards -y, since the image's y axis points down. So
// the record direction is the stored angle negated: 0 stays 0, a quarter
// turn counter-clockwise (ISO 64, ANSI 45) becomes 180.
//
// Kinds: ridge endings are kind 1 and bifurcations kind 2. A minutia of type
// "other" keeps its position and direction as kind 1: its geometry is what
// the matcher needs, and the kind only scales a correspondence's weight by
// about a fifth either way.
//
// Selection: at most 60 minutiae. A view with more keeps the highest
// quality first; of equal quality, the nearest the centre of the view's
// minutiae; of equal distance, the earlier in the record. The centre is the
// middle of the bounding box of all the view's minutiae that fit the record
// (every quality, before any is dropped for the limit), in record units. It
// is kept exact by doubling: a minutia at (x, y) lies
// (2x - min_x - max_x)^2 + (2y - min_y - max_y)^2 from it, four times its
// squared distance, in integers (below 2^21). The record holds the kept
// minutiae highest quality first, equal qualities in record order: the
// distance only decides which minutiae a view of more than 60 loses, so a
// view with at most 60 that fit maps exactly as by quality and record order
// alone. Feature words are 0.
//
// The accuracy study (velquist evaluate) can change three of these choices
// through MappingOptions; every reader uses DEFAULT_MAPPING, the one above.
#pragma once

#include <vector>

#include "enrol/finger_minutiae.h"
#include "template/minutia_rule.h"
#include "template/template_record.h"

namespace velquist {

constexpr int RECORD_PIXELS_PER_CM = 197;

struct MappingCounts {
    int beyond_range;   // dropped: beyond 767 after scaling
    int over_limit;     // dropped: beyond the 60 kept, as the selection ranks them
    int other_type;     // kept as kind 1
};

// The choices the accuracy study compares.
enum class DirectionChoice {
    NEGATED,     // the stored angle negated: directions turn the way the image's positions do
    AS_STORED,   // the stored angle as the record direction: mirrored against the positions
    OPPOSITE,    // negated and turned half a turn: the other way along its ridge a minutia may point
};
enum class OriginChoice {
    TOP_LEFT,    // the image's top-left corner at (0, 0)
    CENTRE,      // the image's centre at (0, 0): the scaled width and height halved, rounded down
};
enum class SelectionChoice {
    QUALITY_THEN_CENTRE,  // highest quality first, equal qualities nearest the centre, then
                          // record order; held highest quality first, then in record order
    BY_QUALITY,           // highest quality first, ties in record order, held in that order
    RECORD_ORDER,         // the first 60 as stored, held in record order
    NEAREST_CENTRE,       // the 60 nearest the centre whatever their quality, ties in record
                          // order, held in record order
};

struct MappingOptions {
    DirectionChoice direction;
    OriginChoice origin;
    SelectionChoice selection;
};

inline constexpr MappingOptions DEFAULT_MAPPING = {DirectionChoice::NEGATED, OriginChoice::TOP_LEFT,
                                                   SelectionChoice::QUALITY_THEN_CENTRE};

// Record direction (0..239) of a stored angle.
int Direction_From_Iso_Angle(int angle);    // 0..255, 360/256 degrees
int Direction_From_Ansi_Angle(int angle);   // 0..179, 2 degrees

// Scales a pixel coordinate from `resolution` pixels per cm to the record's
// unit, rounding to nearest (halves up). Resolution 0 counts as 197.
int Scale_To_Record(int pixels, int resolution);

// The record minutiae of one view, at most 60, by DEFAULT_MAPPING.
std::vector<Minutia> Map_Finger_View(const FingerMinutiaeRecord& record, const FingerView& view,
                                     MappingCounts* counts);

// The same with the study's choices. With CENTRE a minutia outside
// -256..767 is dropped as beyond the range.
std::vector<Minutia> Map_Finger_View(const FingerMinutiaeRecord& record, const FingerView& view,
                                     const MappingOptions& options, MappingCounts* counts);

}  // namespace velquist
