/*
 * Turns an explained comparison, or a single template, into SVG text, and has rsvg-convert make a
 * PNG of an SVG file. Match_Svg fixes a frame over the probe's and the record's minutiae, pairs
 * them, words the caption and then appends the layers from back to front; Template_Svg does the
 * like for one template, without a pairing. The drawn shapes share that one frame, whose offsets
 * turn record units into pixels. SVG paints in document order, so the order of appending decides
 * what covers what. Caption lines are finished markup, so names are escaped before they are joined
 * in.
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

// POSIX has the program declare environ itself. Svg_To_Png passes it on, so that the child runs
// with this process's environment.
extern char** environ;

namespace velquist {
namespace cli {
namespace {

constexpr double SCALE = 2.0;      // pixels a record unit
constexpr int MARGIN = 24;         // record units around the minutiae
constexpr int CAPTION_LINE = 18;   // pixels
constexpr double TICK = 14.0;      // pixels: a minutia's direction
constexpr double DEGREES_PER_UNIT = 1.5;
const char* const PROBE_COLOUR = "#1f5fbf";
const char* const RECORD_COLOUR = "#d2691e";
const char* const ACCEPTED_COLOUR = "#1a9e3a";
const char* const FAINT_COLOUR = "#8a8a8a";
const char* const PAIRED_COLOUR = "#0b7a2b";
constexpr double PALE = 0.4;   // the opacity of an unpaired minutia

// Escapes text for use between tags or in an attribute in double quotes; an apostrophe passes
// unchanged, so the result does not suit single quotes. The entities written here are not looked
// at again, but a text sent through twice would be escaped twice.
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

// The separate declaration carries the attribute, which lets GCC and Clang check the arguments
// against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // The result is cut at 511 characters. Pieces without a bound on their length, such as names
    // or the joined shapes of a layer, are therefore appended to the result and not passed as
    // arguments.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The picture's frame: record units to pixels, over the minutiae drawn.
struct Frame {
    // The bounds are inclusive and in record units. With min_x 100 a minutia at x 100 lands on
    // pixel (0 + 24) * 2 = 48, and with max_x 400 one at x 400 lands on 648 of a width of (300 +
    // 48) * 2 = 696, so 48 pixels stay free on both sides.
    int32_t min_x, min_y, max_x, max_y;
    double X(int32_t x) const { return (x - min_x + MARGIN) * SCALE; }
    double Y(int32_t y) const { return (y - min_y + MARGIN) * SCALE; }
    int Width() const { return int((max_x - min_x + 2 * MARGIN) * SCALE); }
    int Height() const { return int((max_y - min_y + 2 * MARGIN) * SCALE); }
};

// A null set is allowed with a count of 0, as Template_Svg passes it: the pointer is then not
// read.
Frame Frame_Of(const VelquistMinutia* a, int32_t a_count, const VelquistMinutia* b, int32_t b_count) {
    Frame f{0, 0, 300, 400};   // an empty picture keeps the size of a typical impression
    bool first = true;
    for (const auto& set : {std::make_pair(a, a_count), std::make_pair(b, b_count)})
        for (int32_t j = 0; j < set.second; ++j) {
            const VelquistMinutia& m = set.first[j];
            // The first minutia replaces the default frame and does not widen it; otherwise the
            // default's corners would stay within the bounds of each picture.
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
    const double a = m.direction * DEGREES_PER_UNIT * M_PI / 180.0;
    // Kind 2 gives the square and any other value the circle. A rect is placed by its corner, so 4
    // is taken off to centre its side of 8 on the minutia.
    std::string out = m.kind == 2 ? Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"8\" height=\"8\" />", x - 4, y - 4)
                                  : Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4.5\" />", x, y);
    // Direction 20 is 30 degrees, so the tick ends 14 * cos 30 = 12.1 pixels to the right and 14 *
    // sin 30 = 7.0 pixels down.
    out += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" />", x, y, x + TICK * std::cos(a),
                  y + TICK * std::sin(a));
    return out;
}

// Style is set once on the group and the shapes inherit it. The colour and the title enter the
// markup unescaped, so they must be constants without special characters.
std::string Minutiae_Group(const Frame& f, const VelquistMinutia* set, int32_t count, const char* colour,
                           const char* title, double opacity = 1.0) {
    // The temporary string behind c_str() lives until the whole expression ends, so the outer
    // Format can still read it.
    std::string out = Format("<g fill=\"none\" stroke=\"%s\" stroke-width=\"1.8\"%s><title>%s</title>", colour,
                             opacity < 1.0 ? Format(" stroke-opacity=\"%.2f\"", opacity).c_str() : "", title);
    for (int32_t j = 0; j < count; ++j) out += Minutia_Glyph(f, set[j]);
    return out + "</g>\n";
}

std::string Line(const Frame& f, const VelquistMinutia& a, const VelquistMinutia& b) {
    return Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" />", f.X(a.x), f.Y(a.y), f.X(b.x), f.Y(b.y));
}

std::string Open_Svg(int width, int height) {
    return Format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                  "font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"13\">\n"
                  "<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\" />\n",
                  width, height, width, height);
}

// The lines are taken as markup and not escaped here. A text's y is its baseline: with top 696 the
// lines stand at 714, 732, 750. The callers reserve one CAPTION_LINE more than there are lines,
// which leaves room under the last baseline.
std::string Caption(int top, const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t k = 0; k < lines.size(); ++k)
        out += Format("<text x=\"12\" y=\"%d\" fill=\"#222\">", top + int(k + 1) * CAPTION_LINE) + lines[k] + "</text>\n";
    return out;
}

// The levels whose threshold the score is above: they run from level 0 up.
std::string Levels_Matched(int32_t score) {
    static const int32_t thresholds[VELQUIST_LEVELS] = VELQUIST_THRESHOLDS;
    // Counting stops at the first threshold not exceeded, so the thresholds must not fall from one
    // level to the next. A score equal to a threshold does not pass it. A score above just the
    // first three gives levels = 3 and the text "0..2".
    int levels = 0;
    while (levels < VELQUIST_LEVELS && score > thresholds[levels]) ++levels;
    if (levels == 0) return "a match at no level";
    if (levels == VELQUIST_LEVELS) return "a match at every level (0..7)";
    return Format("a match at levels 0..%d", levels - 1);
}

// The caption's widest line in pixels, about: its text without the markup,
// an entity or a UTF-8 character a glyph of about 7 pixels at 13 pixels.
int Caption_Width(const std::vector<std::string>& lines) {
    int widest = 0;
    for (const std::string& line : lines) {
        int glyphs = 0;
        bool markup = false, entity = false;
        // Names arrive escaped, so a raw less-than sign can only open markup. An ampersand counts
        // as the one glyph its entity shows, and the rest up to the semicolon is passed over.
        // UTF-8 continuation bytes have 10 as their top bits, so a character counts at its first
        // byte only.
        for (const char c : line) {
            if (markup) markup = c != '>';
            else if (c == '<') markup = true;
            else if (entity) entity = c != ';';
            else if ((c & 0xC0) != 0x80) {
                ++glyphs;
                entity = c == '&';
            }
        }
        widest = std::max(widest, glyphs);
    }
    // The left 12 pixels are the x at which Caption places its texts; the right side gets the
    // same. A widest line of 100 glyphs gives 12 + 700 + 12 = 724.
    return 12 + int(widest * 7.0) + 12;
}

std::string Green(const std::string& text) {
    return "<tspan fill=\"" + std::string(PAIRED_COLOUR) + "\" font-weight=\"bold\">" + text + "</tspan>";
}

}  // namespace

// The words for which Parse_Layers yields the same choice as a default-built Layers, so the two
// must change together. The header's extern declaration gives these constants external linkage,
// which const alone would deny them.
const char* const DEFAULT_LAYERS = "minutiae,pairs";
const char* const LAYER_WORDS = "minutiae, pairs, edges";

bool Parse_Layers(const std::string& text, Layers* out) {
    Layers chosen;
    // A new Layers has its defaults switched on. Without clearing them, "edges" alone would also
    // draw the minutiae and the pairs.
    chosen.minutiae = chosen.pairs = chosen.edges = false;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        // An empty word is refused, and with it an empty text, a doubled comma and a comma at the
        // end, where start equals the text's size and substr still gives an empty string. Spaces
        // are not trimmed, so "minutiae, edges" fails on its second word.
        const std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (word == "minutiae") chosen.minutiae = true;
        else if (word == "pairs") chosen.pairs = true;
        else if (word == "edges") chosen.edges = true;
        else return false;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *out = chosen;
    return true;
}

// The rule: every accepted correspondence adds its weight to the link of
// probe_a with record_a and to that of probe_b with record_b; a minutia's
// partner is the other side's minutia of the largest summed weight, of
// equal sums the lower index; a pairing stands when it is mutual.
Pairing Paired_Minutiae(const VelquistExplanation& e) {
    Pairing out;
    // The counts are held between 0 and the library's maximum before they size the tables or bound
    // the loops; a negative count acts as 0.
    const int32_t np = std::max(0, std::min(e.probe_count, int32_t(VELQUIST_MAX_MINUTIAE)));
    const int32_t nr = std::max(0, std::min(e.record_count, int32_t(VELQUIST_MAX_MINUTIAE)));
    out.probe_partner.assign(std::size_t(np), -1);
    out.record_partner.assign(std::size_t(nr), -1);
    // Without a score each partner stays -1 and paired stays 0, but the vectors already have their
    // sizes, so callers can index them all the same.
    if (e.reached != VELQUIST_EXPLAIN_SCORED) return out;
    // A row for each probe minutia and a column for each record minutia: cell p * nr + r sums the
    // weight of that link.
    std::vector<int64_t> weight(std::size_t(np) * std::size_t(nr), 0);
    const int32_t count = std::max(0, std::min(e.correspondence_count, int32_t(VELQUIST_MAX_CORRESPONDENCES)));
    for (int32_t c = 0; c < count; ++c) {
        const VelquistCorrespondence& k = e.correspondences[c];
        if (!k.accepted) continue;
        for (const auto& link : {std::make_pair(k.probe_a, k.record_a), std::make_pair(k.probe_b, k.record_b)})
            if (link.first >= 0 && link.first < np && link.second >= 0 && link.second < nr)
                weight[std::size_t(link.first) * std::size_t(nr) + std::size_t(link.second)] += k.weight;
    }
    const auto w = [&](int32_t p, int32_t r) { return weight[std::size_t(p) * std::size_t(nr) + std::size_t(r)]; };
    // -1 means no link so far. Cells of weight 0 are passed over, since otherwise a minutia in no
    // accepted correspondence would take index 0 as its partner.
    std::vector<int32_t> best_of_probe(std::size_t(np), -1), best_of_record(std::size_t(nr), -1);
    for (int32_t p = 0; p < np; ++p)
        for (int32_t r = 0; r < nr; ++r) {
            // Strictly more: of equal sums the lower index, met first, stays.
            if (w(p, r) > 0 && (best_of_probe[p] < 0 || w(p, r) > w(p, best_of_probe[p]))) best_of_probe[p] = r;
            if (w(p, r) > 0 && (best_of_record[r] < 0 || w(p, r) > w(best_of_record[r], r))) best_of_record[r] = p;
        }
    for (int32_t p = 0; p < np; ++p) {
        const int32_t r = best_of_probe[p];
        // Say probe 0 shares 8 with record 0, probe 1 shares 5 with record 1, and probe 2 shares 3
        // with record 1. Probe 2's best is record 1, but that one's best is probe 1, so probe 2
        // keeps -1 and paired ends at 2. As a record minutia has a single best probe, none is
        // paired twice.
        if (r >= 0 && best_of_record[r] == p) {
            out.probe_partner[p] = r;
            out.record_partner[r] = p;
            ++out.paired;
        }
    }
    return out;
}

namespace {

// The caption of a match: the two sides, the score and, when scored, how the
// record was moved and what was paired; then the key to the layers drawn.
std::vector<std::string> Match_Caption(const VelquistExplanation& e, const std::string& probe_name,
                                       const std::string& record_name, int level, const Layers& layers,
                                       const Pairing& pairing) {
    static const int32_t thresholds[VELQUIST_LEVELS] = VELQUIST_THRESHOLDS;
    const bool scored = e.reached == VELQUIST_EXPLAIN_SCORED;
    // The words "probe" and "record" take the stroke colours of their minutiae, so these two lines
    // also serve as the colour key.
    std::vector<std::string> caption = {
        "<tspan fill=\"" + std::string(PROBE_COLOUR) + "\">probe</tspan>: " + Shown(probe_name) +
            Format(" (%d minutiae)", e.probe_count),
        "<tspan fill=\"" + std::string(RECORD_COLOUR) + "\">record</tspan>: " + Shown(record_name) +
            Format(" (%d minutiae)%s", e.record_count, scored ? ", aligned to the probe" : ""),
    };
    // level indexes the table directly, so it must lie in 0..VELQUIST_LEVELS - 1.
    const int32_t threshold = thresholds[level];
    // A match needs a score strictly above the threshold, the same test as in Levels_Matched, so
    // both halves of the line agree. The raw score is shown only where it differs from the final
    // one.
    caption.push_back(Format("score %d%s: %s at level %d (%s %d); %s", e.score,
                             e.raw_score != e.score ? Format(" (raw %d, capped)", e.raw_score).c_str() : "",
                             e.score > threshold ? "a match" : "no match", level,
                             e.score > threshold ? "above" : "not above", threshold, Levels_Matched(e.score).c_str()));
    if (scored) {
        // The rotation is held in units of 1.5 degrees: 10 units print as 15.0 degrees. The shifts
        // are printed with their sign, a zero as +0.
        caption.push_back(Format("the record turned by %.1f degrees (%d units) about (%d, %d), then moved by (%+d, %+d)",
                                 e.rotation * DEGREES_PER_UNIT, e.rotation, e.centre_x, e.centre_y, e.shift_x,
                                 e.shift_y));
        // One count serves both sides, because the pairing is one to one. The remark about rings
        // is added only when Pairs_Svg has some to draw.
        caption.push_back(Green(Format("%d of %d probe minutiae and %d of %d record minutiae paired", pairing.paired,
                                       e.probe_count, pairing.paired, e.record_count)) +
                          (layers.pairs && pairing.paired ? Format(" (ringed, numbered 1..%d)", pairing.paired)
                                                          : std::string()));
        caption.push_back("paired: each is the other's partner, the minutia it shares the most accepted weight with "
                          "(ties: the lower index)");
        caption.push_back("a correspondence: two neighbouring probe minutiae matched to two record minutiae of like "
                          "distance and angles;");
        caption.push_back(Format("%d accepted of %d consistent of %d mutual-best ones: more than the minutiae, as each "
                                 "minutia is in several",
                                 e.accepted_count, e.consistent_count, e.correspondence_count));
        if (layers.edges)
            caption.push_back(Format("<tspan fill=\"%s\">lines</tspan>: the accepted correspondences between "
                                     "their probe minutiae, each end joined to its record minutia; dashed: the others",
                                     ACCEPTED_COLOUR));
    } else {
        // Any outcome other than scored or an unusable probe gets the record's wording.
        caption.push_back(e.reached == VELQUIST_EXPLAIN_PROBE_UNUSABLE
                              ? "the probe is malformed or has no neighbour pair: it scores 0 against every record"
                              : "the record is malformed or has no neighbour pair: it scores 0");
    }
    if (layers.minutiae)
        caption.push_back(std::string("circle: ridge ending, square: bifurcation; each tick points along its "
                                      "direction") + (scored && layers.pairs ? "; pale: unpaired" : ""));
    return caption;
}

// The edges layer: the correspondences not accepted (faint, first, so that the
// accepted lines and the minutiae lie over them), the accepted ones, and the
// lines from each accepted end to its record minutia.
std::string Edges_Svg(const VelquistExplanation& e, const Frame& f, const VelquistMinutia* record) {
    // One pass sorts the shapes into three strings, so that each kind gets a group and a style of
    // its own, whatever the order of the correspondences.
    std::string faint, accepted, links;
    for (int32_t c = 0; c < e.correspondence_count; ++c) {
        const VelquistCorrespondence& k = e.correspondences[c];
        const std::string edge = Line(f, e.probe[k.probe_a], e.probe[k.probe_b]);
        if (!k.accepted) {
            faint += edge;
            continue;
        }
        accepted += edge;
        // Once scored, record holds the moved minutiae, so the length of a link shows how far
        // apart the alignment leaves its two ends.
        links += Line(f, e.probe[k.probe_a], record[k.record_a]) + Line(f, e.probe[k.probe_b], record[k.record_b]);
    }
    std::string out;
    out += Format("<g stroke=\"%s\" stroke-opacity=\"0.45\" stroke-width=\"1\" stroke-dasharray=\"4 3\">"
                  "<title>mutual-best correspondences not accepted</title>", FAINT_COLOUR) + faint + "</g>\n";
    out += Format("<g stroke=\"%s\" stroke-opacity=\"0.5\" stroke-width=\"1.2\"><title>accepted "
                  "correspondences</title>", ACCEPTED_COLOUR) + accepted + "</g>\n";
    out += Format("<g stroke=\"%s\" stroke-opacity=\"0.8\" stroke-width=\"1\"><title>accepted endpoints, probe "
                  "to record</title>", ACCEPTED_COLOUR) + links + "</g>\n";
    return out;
}

// The pairs: a ring about each paired probe minutia and its partner, a
// line between the two (into *rings), a number beside the ring (1.. in
// probe order, into *numbers). Each number goes where it lies farthest
// from the minutiae and the numbers placed before it, of eight places
// about its ring (the first of them that is clear, upper right first).
void Pairs_Svg(const VelquistExplanation& e, const Frame& f, const VelquistMinutia* record, const Pairing& pairing,
               std::string* rings, std::string* numbers) {
    // These are pixel positions, since the clearances below are measured in pixels.
    std::vector<std::pair<double, double>> taken;   // the minutiae, then the numbers placed
    for (int32_t k = 0; k < e.probe_count; ++k) taken.emplace_back(f.X(e.probe[k].x), f.Y(e.probe[k].y));
    for (int32_t k = 0; k < e.record_count; ++k) taken.emplace_back(f.X(record[k].x), f.Y(record[k].y));
    for (int32_t p = 0, n = 0; p < int32_t(pairing.probe_partner.size()); ++p) {
        const int32_t r = pairing.probe_partner[p];
        if (r < 0) continue;
        const VelquistMinutia &a = e.probe[p], &b = record[r];
        const double cx = (f.X(a.x) + f.X(b.x)) / 2, cy = (f.Y(a.y) + f.Y(b.y)) / 2;
        // The ring is centred midway and reaches 9 pixels past both ends. For ends at (100, 100)
        // and (106, 108) the distance is 10, the centre (103, 104) and the radius 5 + 9 = 14.
        const double radius = std::hypot(f.X(a.x) - f.X(b.x), f.Y(a.y) - f.Y(b.y)) / 2 + 9;
        *rings += Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" />", cx, cy, radius) + Line(f, a, b);
        static const double places[8] = {-45, -135, 45, 135, 0, -90, 180, 90};   // degrees, +y down
        // The start of -1 lies below any distance, so the first place is taken at once and a later
        // one only for a larger clearance.
        double best_x = 0, best_y = 0, best_clear = -1;
        for (const double degrees : places) {
            // With a radius of 14 the number lies 21 pixels from the centre (103, 104): at -45
            // degrees that is about (117.8, 89.2), up and to the right.
            const double x = cx + (radius + 7) * std::cos(degrees * M_PI / 180.0);
            const double y = cy + (radius + 7) * std::sin(degrees * M_PI / 180.0);
            double clear = 1e9;
            for (const auto& t : taken) clear = std::min(clear, std::hypot(x - t.first, y - t.second));
            if (clear > best_clear) best_x = x, best_y = y, best_clear = clear;
            // A clearance of 14 pixels ends the search, so an earlier place wins over a later,
            // roomier one. If no place reaches it, the roomiest is kept.
            if (clear >= 14) break;
        }
        // The chosen place joins the list so that later numbers keep away from it. The text itself
        // is set 4 pixels lower because its y is the baseline, which brings the digits to about
        // the middle of the place.
        taken.emplace_back(best_x, best_y);
        *numbers += Format("<text x=\"%.1f\" y=\"%.1f\">%d</text>", best_x, best_y + 4, ++n);
    }
}

// The minutiae layer: with the pairs drawn, the unpaired minutiae pale
// under the paired; record under probe.
std::string Match_Minutiae_Svg(const VelquistExplanation& e, const Frame& f, const VelquistMinutia* record,
                               const Pairing& pairing, const Layers& layers) {
    const bool scored = e.reached == VELQUIST_EXPLAIN_SCORED;
    // Paling needs a pairing to go by. When it is off, all minutiae go into the paired vectors and
    // are drawn at full strength, which is why the titles below depend on it.
    const bool pale = scored && layers.pairs;
    std::vector<VelquistMinutia> paired_record, unpaired_record, paired_probe, unpaired_probe;
    for (int32_t k = 0; k < e.record_count; ++k)
        (pale && pairing.record_partner[k] < 0 ? unpaired_record : paired_record).push_back(record[k]);
    for (int32_t k = 0; k < e.probe_count; ++k)
        (pale && pairing.probe_partner[k] < 0 ? unpaired_probe : paired_probe).push_back(e.probe[k]);
    const char* record_title = scored ? "record, aligned" : "record";
    std::string out;
    if (!unpaired_record.empty())
        out += Minutiae_Group(f, unpaired_record.data(), int32_t(unpaired_record.size()), RECORD_COLOUR,
                              "record, aligned, unpaired", PALE);
    if (!unpaired_probe.empty())
        out += Minutiae_Group(f, unpaired_probe.data(), int32_t(unpaired_probe.size()), PROBE_COLOUR,
                              "probe, unpaired", PALE);
    out += Minutiae_Group(f, paired_record.data(), int32_t(paired_record.size()), RECORD_COLOUR,
                          pale ? "record, aligned, paired" : record_title, 1.0);
    out += Minutiae_Group(f, paired_probe.data(), int32_t(paired_probe.size()), PROBE_COLOUR,
                          pale ? "probe, paired" : "probe", 1.0);
    return out;
}

}  // namespace

std::string Match_Svg(const VelquistExplanation& e, const std::string& probe_name, const std::string& record_name,
                      int level, const Layers& layers) {
    const bool scored = e.reached == VELQUIST_EXPLAIN_SCORED;
    // The frame and the layers must all use this same array; mixing the moved and the unmoved
    // positions would put shapes away from their minutiae or outside the frame.
    const VelquistMinutia* record = scored ? e.record_moved : e.record;
    const Frame f = Frame_Of(e.probe, e.probe_count, record, e.record_count);
    const Pairing pairing = Paired_Minutiae(e);
    const std::vector<std::string> caption = Match_Caption(e, probe_name, record_name, level, layers, pairing);
    // The caption can be wider than the minutiae, so it is worded before the size is fixed.
    const int width = std::max(f.Width(), Caption_Width(caption));
    const int height = f.Height() + int(caption.size() + 1) * CAPTION_LINE;
    std::string out = Open_Svg(width, height);
    if (layers.edges) out += Edges_Svg(e, f, record);
    std::string rings, numbers;
    // Rings and numbers come from one call but are written apart: the rings go under the minutiae
    // and the numbers over them, where no glyph covers a digit.
    if (layers.pairs) Pairs_Svg(e, f, record, pairing, &rings, &numbers);
    if (!rings.empty())
        out += Format("<g fill=\"none\" stroke=\"%s\" stroke-width=\"2\"><title>paired minutiae, probe with "
                      "record</title>", PAIRED_COLOUR) + rings + "</g>\n";
    if (layers.minutiae) out += Match_Minutiae_Svg(e, f, record, pairing, layers);
    if (!numbers.empty())
        out += Format("<g fill=\"%s\" font-size=\"11\" font-weight=\"bold\" text-anchor=\"middle\" stroke=\"#ffffff\" "
                      "stroke-width=\"3\" paint-order=\"stroke\"><title>the pairs' numbers</title>",
                      PAIRED_COLOUR) + numbers + "</g>\n";
    out += Format("<line x1=\"0\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#ddd\" />\n", f.Height(), width,
                  f.Height());
    out += Caption(f.Height(), caption);
    return out + "</svg>\n";
}

std::string Template_Svg(const VelquistExplanation& e, const std::string& name) {
    // The frame covers the record alone. Without minutiae it is the default of 300 by 400 units,
    // which makes 696 by 896 pixels above the caption.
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
    // The pairs hold indices into e.record. Their lines are written before the minutiae, so the
    // glyphs lie over them.
    for (int32_t g = 0; g < e.pair_count; ++g) pairs += Line(f, e.record[e.pairs[g].end_a], e.record[e.pairs[g].end_b]);
    out += Format("<g stroke=\"%s\" stroke-opacity=\"0.6\" stroke-width=\"1\"><title>neighbour pairs</title>",
                  FAINT_COLOUR) + pairs + "</g>\n";
    out += Minutiae_Group(f, e.record, e.record_count, PROBE_COLOUR, "minutiae");
    out += Format("<line x1=\"0\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#ddd\" />\n", f.Height(), f.Width(),
                  f.Height());
    out += Caption(f.Height(), caption);
    return out + "</svg>\n";
}

bool Svg_To_Png(const std::string& svg_path, const std::string& png_path, std::string& error) {
    std::string found;
    const char* path = std::getenv("PATH");
    // Takes the folders in order and stops at the first that holds an executable rsvg-convert. An
    // empty entry means the current folder: "/usr/bin::/bin" tries /usr/bin, then ".", then /bin.
    // For the last entry colon is npos, and substr takes all that is left.
    for (std::string folders = path ? path : ""; found.empty();) {
        const std::size_t colon = folders.find(':');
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
    // argv points into the strings of words, so words must stay unchanged until the spawn. The
    // list has to end with a null pointer.
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    pid_t child = 0;
    // found already names the file with its folder, so posix_spawn, which does not search PATH, is
    // enough.
    if (posix_spawn(&child, found.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        error = found + ": cannot be run: " + std::strerror(errno);
        return false;
    }
    int status = 0;
    // Waiting also reaps the child. One ended by a signal counts as failed, like one with a
    // nonzero exit code.
    if (waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = found + " failed on " + Name_Line(svg_path);
        return false;
    }
    return true;
}

}  // namespace cli
}  // namespace velquist
