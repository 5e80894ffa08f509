// Pictures of templates as SVG: one comparison as Velquist_Explain explains
// it (the probe's minutiae, the record's after the alignment, the accepted
// correspondences as lines and the other mutual bests faintly, a caption
// with the names, the score against the levels' thresholds, the rotation
// and the shifts), and one template with its neighbour pairs. velquist show
// and velquist serve draw them.
#pragma once

#include <cstdint>
#include <string>

#include "velquist_enrol.h"

namespace velquist {
namespace cli {

// level (0..7) is the one the caption singles out.
std::string Match_Svg(const VelquistExplanation& e, const std::string& probe_name, const std::string& record_name,
                      int level);

// e: a template explained against itself (its minutiae and pairs as the record's).
std::string Template_Svg(const VelquistExplanation& e, const std::string& name);

// PNG of an SVG file through rsvg-convert (Debian: librsvg2-bin), run
// without a shell; false with the reason when it is missing or fails.
bool Svg_To_Png(const std::string& svg_path, const std::string& png_path, std::string& error);

}  // namespace cli
}  // namespace velquist
