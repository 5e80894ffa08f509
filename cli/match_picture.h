// Pictures of templates as SVG: one comparison as Velquist_Explain explains
// it (the probe's minutiae, the record's after the alignment, each paired
// minutia joined to its partner, the accepted correspondences as lines and
// the other mutual bests faintly when asked for, a caption with the names,
// the score against the levels' thresholds, the rotation, the shifts and
// the paired minutiae), and one template with its neighbour pairs.
// velquist show and velquist serve draw them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velquist_enrol.h"

namespace velquist {
namespace cli {

// What a comparison's picture draws: the minutiae, each paired minutia
// joined to its partner, the correspondences' edges. The default is that of
// velquist show and of the server's explain route.
struct Layers {
    bool minutiae = true;
    bool pairs = true;
    bool edges = false;
};
extern const char* const DEFAULT_LAYERS;   // "minutiae,pairs"
extern const char* const LAYER_WORDS;      // "minutiae, pairs, edges": the words a list takes

// A comma-separated list of layers ("minutiae,edges"), each word once or
// more, at least one; false (*out left as it was) for any other text.
bool Parse_Layers(const std::string& text, Layers* out);

// The minutiae the accepted correspondences pair. Each accepted
// correspondence links two probe minutiae to two record minutiae (probe_a
// with record_a, probe_b with record_b) and lends its weight to both links.
// A minutia's partner is the minutia of the other side with which it shares
// the most accepted weight (summed over the correspondences linking the
// two; equal sums: the lower index); two minutiae are paired when each is
// the other's partner. So the paired minutiae of the two sides are as many.
struct Pairing {
    std::vector<int32_t> probe_partner;    // probe minutia k: its paired record minutia, or -1
    std::vector<int32_t> record_partner;   // record minutia k: its paired probe minutia, or -1
    int32_t paired = 0;                    // paired minutiae on each side
};
Pairing Paired_Minutiae(const VelquistExplanation& e);

// level (0..7) is the one the caption singles out.
std::string Match_Svg(const VelquistExplanation& e, const std::string& probe_name, const std::string& record_name,
                      int level, const Layers& layers = Layers());

// e: a template explained against itself (its minutiae and pairs as the record's).
std::string Template_Svg(const VelquistExplanation& e, const std::string& name);

// PNG of an SVG file through rsvg-convert (Debian: librsvg2-bin), run
// without a shell; false with the reason when it is missing or fails.
bool Svg_To_Png(const std::string& svg_path, const std::string& png_path, std::string& error);

}  // namespace cli
}  // namespace velquist
