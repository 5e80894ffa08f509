/*
 * Draws fingerprint templates as SVG text and converts an SVG file to PNG. Both drawing functions
 * work alike: Frame_Of measures the minutiae to be drawn, the frame turns record units into
 * pixels, small helpers return SVG fragments, and the caption goes below the drawing. The
 * fragments are joined in painting order, since SVG lays later elements over earlier ones. The
 * drawing functions only read the explanation they are given. Svg_To_Png stands apart: it works on
 * file paths and runs rsvg-convert as a child process.
 */
#include "cli/match_picture.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/names.h"
#include "velquist.h"

// POSIX leaves this declaration to the program. It has to stand outside the namespaces, or it
// would name a different variable.
extern char** environ;

namespace velquist {
namespace cli {
namespace {

constexpr double SCALE = 2.0;      // pixels a record unit
constexpr int MARGIN = 24;         // record units around the minutiae
constexpr int CAPTION_LINE = 18;   // pixels
constexpr double TICK = 14.0;      // pixels: a minutia's direction
// A full turn is 240 units: 360 / 1.5.
constexpr double DEGREES_PER_UNIT = 1.5;
const char* const PROBE_COLOUR = "#1f5fbf";
const char* const RECORD_COLOUR = "#d2691e";
const char* const ACCEPTED_COLOUR = "#1a9e3a";
const char* const FAINT_COLOUR = "#8a8a8a";

// The double quote is escaped too, so the result also fits a double-quoted attribute. Bytes of
// multi-byte UTF-8 characters never equal these four and pass unchanged. Text must go through once
// only: a second pass would turn &amp; into &amp;amp;.
std::string Xml(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// A name as the caption shows it: its line form (no control byte, valid UTF-8), for XML.
std::string Shown(const std::string& name) { return Xml(Name_Line(name)); }

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 bytes is cut off. Names, caption lines and groups of shapes are therefore joined
// to the result with +, which has no such limit and does not read a % in them as a conversion.
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The picture's frame: record units to pixels, over the minutiae drawn.
struct Frame {
    // Bounds in record units, with both ends included. A minutia at min_x lands at pixel (0 + 24)
    // * 2 = 48, so the margin is part of each coordinate.
    int32_t min_x, min_y, max_x, max_y;
    double X(int32_t x) const { return (x - min_x + MARGIN) * SCALE; }
    double Y(int32_t y) const { return (y - min_y + MARGIN) * SCALE; }
    // The margin counts on both sides: a span of 300 gives (300 + 48) * 2 = 696 pixels.
    int Width() const { return int((max_x - min_x + 2 * MARGIN) * SCALE); }
    int Height() const { return int((max_y - min_y + 2 * MARGIN) * SCALE); }
};

// Takes the bounds of two sets together. Either may be empty: Template_Svg passes a null pointer
// with a count of 0, which is never read.
Frame Frame_Of(const VelquistMinutia* a, int32_t a_count, const VelquistMinutia* b, int32_t b_count) {
    Frame f{0, 0, 300, 400};   // an empty picture keeps the size of a typical impression
    bool first = true;
    for (const auto& set : {std::make_pair(a, a_count), std::make_pair(b, b_count)})
        for (int32_t j = 0; j < set.second; ++j) {
            const VelquistMinutia& m = set.first[j];
            // The first minutia replaces the default frame instead of widening it; otherwise the
            // picture would take in the default's 0..300 by 0..400 as well.
            if (first) f = Frame{m.x, m.y, m.x, m.y};
            first = false;
            f.min_x = std::min(f.min_x, m.x);
            f.min_y = std::min(f.min_y, m.y);
            f.max_x = std::max(f.max_x, m.x);
            f.max_y = std::max(f.max_y, m.y);
        }
    // Room for the caption's longest lines under a narrow impression.
    if (f.max_x - f.min_x < 300) f.max_x = f.min_x + 300;
    return f;
}

// A minutia: an ending as a circle, a bifurcation as a square, each with a
// tick along its direction (0 along +x, 60 along +y: down the picture).
std::string Minutia_Glyph(const Frame& f, const VelquistMinutia& m) {
    const double x = f.X(m.x), y = f.Y(m.y);
    // Direction 60 gives 90 degrees, with cosine 0 and sine 1, so the tick ends 14 pixels below
    // the centre. No sign is flipped, because y grows downward in SVG.
    const double a = m.direction * DEGREES_PER_UNIT * M_PI / 180.0;
    // Any kind other than 2 becomes a circle. Neither shape names a colour: both take stroke and
    // fill from the group around them. The square starts 4 pixels back so that its centre is the
    // minutia.
    std::string out = m.kind == 2 ? Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"8\" height=\"8\" />", x - 4, y - 4)
                                  : Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4.5\" />", x, y);
    out += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" />", x, y, x + TICK * std::cos(a),
                  y + TICK * std::sin(a));
    return out;
}

// The colour and title go into the markup unescaped, so they must be plain text, as the constants
// passed here are.
std::string Minutiae_Group(const Frame& f, const VelquistMinutia* set, int32_t count, const char* colour,
                           const char* title) {
    std::string out = Format("<g fill=\"none\" stroke=\"%s\" stroke-width=\"1.8\"><title>%s</title>", colour, title);
    for (int32_t j = 0; j < count; ++j) out += Minutia_Glyph(f, set[j]);
    return out + "</g>\n";
}

std::string Line(const Frame& f, const VelquistMinutia& a, const VelquistMinutia& b) {
    return Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" />", f.X(a.x), f.Y(a.y), f.X(b.x), f.Y(b.y));
}

// The doubled percent signs come out as single ones. The white rectangle comes first, to lie under
// the rest; without it the background would be transparent.
std::string Open_Svg(int width, int height) {
    return Format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                  "font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"13\">\n"
                  "<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\" />\n",
                  width, height, width, height);
}

// The lines must be XML already, with names escaped, because they may hold tspan tags that have to
// survive. y is the text's baseline: with top at 896, the first line sits at 914.
std::string Caption(int top, const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t k = 0; k < lines.size(); ++k)
        out += Format("<text x=\"12\" y=\"%d\" fill=\"#222\">", top + int(k + 1) * CAPTION_LINE) + lines[k] + "</text>\n";
    return out;
}

// The levels whose threshold the score is above: they run from level 0 up.
std::string Levels_Matched(int32_t score) {
    static const int32_t thresholds[VELQUIST_LEVELS] = VELQUIST_THRESHOLDS;
    // Counts thresholds from the lowest and stops at the first one not exceeded; a score equal to
    // a threshold does not pass it. A count of 3 reads as levels 0..2.
    int levels = 0;
    while (levels < VELQUIST_LEVELS && score > thresholds[levels]) ++levels;
    if (levels == 0) return "a match at no level";
    if (levels == VELQUIST_LEVELS) return "a match at every level (0..7)";
    return Format("a match at levels 0..%d", levels - 1);
}

}  // namespace

// level indexes the thresholds without a check, so it must be within 0..7.
std::string Match_Svg(const VelquistExplanation& e, const std::string& probe_name, const std::string& record_name,
                      int level) {
    static const int32_t thresholds[VELQUIST_LEVELS] = VELQUIST_THRESHOLDS;
    const bool scored = e.reached == VELQUIST_EXPLAIN_SCORED;
    // Only a scored comparison is drawn with the moved minutiae; otherwise the record appears at
    // its own coordinates. The frame, the links and the record's group must all use this one
    // pointer, or shapes could fall outside the picture.
    const VelquistMinutia* record = scored ? e.record_moved : e.record;
    const Frame f = Frame_Of(e.probe, e.probe_count, record, e.record_count);
    std::vector<std::string> caption = {
        "<tspan fill=\"" + std::string(PROBE_COLOUR) + "\">probe</tspan>: " + Shown(probe_name) +
            Format(" (%d minutiae)", e.probe_count),
        "<tspan fill=\"" + std::string(RECORD_COLOUR) + "\">record</tspan>: " + Shown(record_name) +
            Format(" (%d minutiae)%s", e.record_count, scored ? ", aligned to the probe" : ""),
    };
    const int32_t threshold = thresholds[level];
    // The c_str() pointers belong to temporaries that live until the end of this statement, by
    // which time Format has copied their text. Moving one into a pointer variable beforehand would
    // leave it dangling.
    caption.push_back(Format("score %d%s: %s at level %d (%s %d); %s", e.score,
                             e.raw_score != e.score ? Format(" (raw %d, capped)", e.raw_score).c_str() : "",
                             e.score > threshold ? "a match" : "no match", level,
                             e.score > threshold ? "above" : "not above", threshold, Levels_Matched(e.score).c_str()));
    if (scored) {
        // A rotation of 10 units reads as 15.0 degrees; %+d keeps the sign of a shift even when it
        // is positive.
        caption.push_back(Format("the record turned by %.1f degrees (%d units) about (%d, %d), then moved by (%+d, %+d)",
                                 e.rotation * DEGREES_PER_UNIT, e.rotation, e.centre_x, e.centre_y, e.shift_x,
                                 e.shift_y));
        caption.push_back(Format("<tspan fill=\"%s\">%d accepted</tspan> of %d consistent of %d mutual-best "
                                 "correspondences (faint: not accepted)",
                                 ACCEPTED_COLOUR, e.accepted_count, e.consistent_count, e.correspondence_count));
    } else {
        caption.push_back(e.reached == VELQUIST_EXPLAIN_PROBE_UNUSABLE
                              ? "the probe is malformed or has no neighbour pair: it scores 0 against every record"
                              : "the record is malformed or has no neighbour pair: it scores 0");
    }
    caption.push_back("circle: ridge ending, square: bifurcation; each tick points along its direction");
    // One line more than the caption has leaves space under the last: six lines take 7 * 18 = 126
    // pixels.
    const int height = f.Height() + int(caption.size() + 1) * CAPTION_LINE;
    std::string out = Open_Svg(f.Width(), height);
    // Faint first, so that the accepted lines and the minutiae lie over them.
    std::string faint, accepted, links;
    for (int32_t c = 0; c < e.correspondence_count; ++c) {
        const VelquistCorrespondence& k = e.correspondences[c];
        // A correspondence matches two probe minutiae with two of the record's, all given as
        // indices. This edge joins the two on the probe's side.
        const std::string edge = Line(f, e.probe[k.probe_a], e.probe[k.probe_b]);
        if (!k.accepted) {
            faint += edge;
            continue;
        }
        accepted += edge;
        // Links join a to a and b to b across the two templates, so their length shows how far
        // apart the aligned endpoints still are.
        links += Line(f, e.probe[k.probe_a], record[k.record_a]) + Line(f, e.probe[k.probe_b], record[k.record_b]);
    }
    out += Format("<g stroke=\"%s\" stroke-opacity=\"0.45\" stroke-width=\"1\" stroke-dasharray=\"4 3\">"
                  "<title>mutual-best correspondences not accepted</title>", FAINT_COLOUR) + faint + "</g>\n";
    out += Format("<g stroke=\"%s\" stroke-opacity=\"0.75\" stroke-width=\"1.6\"><title>accepted correspondences"
                  "</title>", ACCEPTED_COLOUR) + accepted + "</g>\n";
    out += Format("<g stroke=\"%s\" stroke-width=\"1\"><title>accepted endpoints, probe to record</title>",
                  ACCEPTED_COLOUR) + links + "</g>\n";
    // The record goes before the probe, so the probe's glyphs lie on top where the two coincide.
    out += Minutiae_Group(f, record, e.record_count, RECORD_COLOUR, scored ? "record, aligned" : "record");
    out += Minutiae_Group(f, e.probe, e.probe_count, PROBE_COLOUR, "probe");
    out += Format("<line x1=\"0\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#ddd\" />\n", f.Height(), f.Width(),
                  f.Height());
    out += Caption(f.Height(), caption);
    return out + "</svg>\n";
}

// Uses only the record's side of the explanation. With no minutiae it still gives a full document,
// in the default frame with a caption that says so.
std::string Template_Svg(const VelquistExplanation& e, const std::string& name) {
    const Frame f = Frame_Of(e.record, e.record_count, nullptr, 0);
    const std::vector<std::string> caption = {
        Shown(name),
        e.record_count ? Format("%d minutiae, %d neighbour pairs (two minutiae 15..200 apart, the nearest first, "
                                "at most 200)", e.record_count, e.pair_count)
                       : std::string("malformed: it decodes to no minutiae"),
        "circle: ridge ending, square: bifurcation; each tick points along its direction",
    };
    const int height = f.Height() + int(caption.size() + 1) * CAPTION_LINE;
    std::string out = Open_Svg(f.Width(), height);
    std::string pairs;
    for (int32_t g = 0; g < e.pair_count; ++g) pairs += Line(f, e.record[e.pairs[g].end_a], e.record[e.pairs[g].end_b]);
    out += Format("<g stroke=\"%s\" stroke-opacity=\"0.6\" stroke-width=\"1\"><title>neighbour pairs</title>",
                  FAINT_COLOUR) + pairs + "</g>\n";
    out += Minutiae_Group(f, e.record, e.record_count, PROBE_COLOUR, "minutiae");
    out += Format("<line x1=\"0\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#ddd\" />\n", f.Height(), f.Width(),
                  f.Height());
    out += Caption(f.Height(), caption);
    return out + "</svg>\n";
}

// Finds the program itself before running it, so that a missing converter gets its own message.
// The call blocks until the child ends, and error is set only when the result is false.
bool Svg_To_Png(const std::string& svg_path, const std::string& png_path, std::string& error) {
    std::string found;
    const char* path = std::getenv("PATH");
    for (std::string folders = path ? path : ""; found.empty();) {
        const std::size_t colon = folders.find(':');
        // At the last entry colon is npos, and substr then takes all that remains. An empty entry
        // of PATH stands for the current folder.
        const std::string folder = folders.substr(0, colon);
        const std::string candidate = (folder.empty() ? "." : folder) + "/rsvg-convert";
        if (access(candidate.c_str(), X_OK) == 0) found = candidate;
        if (colon == std::string::npos) break;
        folders = folders.substr(colon + 1);
    }
    if (found.empty()) {
        error = "rsvg-convert is not on PATH (Debian: librsvg2-bin): give -o FILE.svg without --png";
        return false;
    }
    // The paths are arguments of their own: no shell reads them.
    std::vector<std::string> words = {found, "--format", "png", "--output", png_path, svg_path};
    std::vector<char*> argv;
    // These pointers lead into words, so words must not change or go away before the child is
    // started. The null added after them ends the list.
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, found.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        error = found + ": cannot be run: " + std::strerror(errno);
        return false;
    }
    int status = 0;
    // Waiting also collects the child, so no zombie process stays behind. Only a normal exit with
    // status 0 is success; an end by a signal counts as failure.
    if (waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = found + " failed on " + Name_Line(svg_path);
        return false;
    }
    return true;
}

}  // namespace cli
}  // namespace velquist
