// velquist show: a picture of one comparison, or of one template.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/match_picture.h"
#include "cli/sources.h"
#include "gallery/store.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace cli {
namespace {

// Draws one picture, either of a probe compared with a record or of a single template, and prints
// its figures on stdout. Run_Show parses the line, refuses a bad combination of options and hands
// one VelquistExplanation to Draw_Template or Draw_Comparison. These pick their templates as
// Chosen values, let Velquist_Explain fill the explanation, turn it into SVG and pass that to
// Write_Picture. The figures are printed after the picture is written, so a failed write prints
// none.
const char HELP[] =
    "usage: velquist show --probe A (--gallery G | --store S) [--index K | --name N | --id ID]\n"
    "                     [--probe-index K] [--level N] [--layers LIST] [--png] [--format F]\n"
    "                     -o FILE\n"
    "       velquist show --template A [--index K] [--png] [--format F] -o FILE\n"
    "\n"
    "Draws one comparison as SVG: the probe's minutiae and the record's after\n"
    "the alignment (ridge endings as circles, bifurcations as squares, each\n"
    "with a tick along its direction), each paired minutia ringed with its\n"
    "partner, and a caption with both names, the score against the level's\n"
    "threshold, the rotation, the shifts and how many minutiae of each side\n"
    "are paired. Two minutiae are paired when each is the other's partner: the\n"
    "minutia of the other side it shares the most accepted correspondence\n"
    "weight with (of equal weights the lower index). The score is velquist\n"
    "score's for the pair. Prints the same figures.\n"
    "\n"
    "  --probe A        the probe: its first template (--probe-index K another)\n"
    "  --gallery G      the record: template K of G (--index K, default 0), or\n"
    "                   the one named N (--name N)\n"
    "  --store S        the record: the store's record of id ID (--id), named N\n"
    "                   (--name), or at place K in id order (--index)\n"
    "  --template A     one template instead, with its neighbour pairs\n"
    "  --level N        the level the caption compares the score with (default 3)\n"
    "  --layers LIST    what a comparison draws, comma-separated: minutiae, pairs\n"
    "                   (the paired minutiae ringed), edges (the accepted\n"
    "                   correspondences as lines and the other mutual bests\n"
    "                   faintly); default minutiae,pairs\n"
    "  --png            FILE is PNG, through rsvg-convert (Debian: librsvg2-bin)\n"
    "  --format F       the format of A and G, as for search\n"
    "exit: 0 drawn; 1 a bad input, a malformed template or a record not found;\n"
    "      2 usage; 4 the picture could not be written\n";

// The options of show.
struct ShowLine {
    // line must stay the first member: the initialisers below run in declaration order and
    // register their options with it, keeping references to what it returns. A copy of ShowLine
    // would still refer to the options of the original, so it is passed by reference.
    CommandLine line{"show"};
    const Option& probe = line.Value("--probe");
    const Option& gallery = line.Value("--gallery");
    const Option& store = line.Value("--store");
    const Option& one = line.Value("--template");
    const Option& index = line.Value("--index");
    const Option& name = line.Value("--name");
    const Option& id = line.Value("--id");
    const Option& probe_index = line.Value("--probe-index");
    const LevelOption level{line};
    const FormatOption format{line};
    const Option& output = line.Value("-o");
    const Option& layers = line.Value("--layers");
    const Option& png = line.Flag("--png");
};

// The one template picked from a file or a store, copied out so that it outlives the Source or
// Store it came from, with the name used in captions and messages.
struct Chosen {
    TemplateRecord record;
    std::string name;
};

// Template K of a file (index), or the one named N (name, when not null
// and given); false with the reason said.
bool From_File(const ShowLine& o, const Option& file, const Option& index, const Option* name, Chosen& out) {
    InputFormat format;
    if (!o.format.Read(&format)) return false;
    Source loaded;
    // Load_Gallery returns an exit code, and EXIT_DONE is 0, so a true value here means failure.
    if (Load_Gallery(file.value, format, loaded)) return false;
    if (name && name->Given()) {
        // The scan stops at the first equal name, so of two templates with the same name the one
        // with the lower index is taken.
        for (std::size_t k = 0; k < loaded.names.size(); ++k)
            if (loaded.names[k] == name->value) {
                out = Chosen{loaded.records[k], loaded.names[k]};
                return true;
            }
        Report_Error("show", "%s: no template named %s", Name_Line(file.value).c_str(), Name_Line(name->value).c_str());
        return false;
    }
    // at keeps its 0 when --index is absent, which picks the first template. With five records
    // loaded the accepted range is 0..4.
    long long at = 0;
    if (!Integer_Option(index, 0, (long long)loaded.records.size() - 1, &at, "show")) return false;
    out = Chosen{loaded.records[std::size_t(at)], loaded.names[std::size_t(at)]};
    return true;
}

// The record at place --index K in id order of an open store; false with the reason said.
bool By_Place(const ShowLine& o, Store& store, Chosen& out) {
    Source stored;
    if (Load_Store(store, "show", stored)) return false;
    long long at = 0;
    // This comes before Integer_Option because an empty store would make its upper bound -1, and
    // the default place 0 would then index an empty vector.
    if (stored.records.empty()) {
        Report_Error("show", "%s holds no records", Name_Line(store.path).c_str());
        return false;
    }
    if (!Integer_Option(o.index, 0, (long long)stored.records.size() - 1, &at, "show")) return false;
    out = Chosen{stored.records[std::size_t(at)], stored.names[std::size_t(at)]};
    return true;
}

// The store's record of --id ID, named --name N, or at place --index K.
bool From_Store(const ShowLine& o, Chosen& out) {
    Store store;
    std::string error;
    if (!Open_Store(o.store.value, store, error, Reader_Messages(Say_On_Stderr("show")))) {
        Report_Error("show", "%s", error.c_str());
        return false;
    }
    // Asks_For_One lets at most one of --index, --name and --id through, so the order of these
    // tests sets no precedence. A place has no lookup of its own: By_Place loads the store's
    // records and counts along them, and so needs the store still open.
    if (o.index.Given()) return By_Place(o, store, out);
    long long id = 0;
    if (!o.name.Given() && !Integer_Option(o.id, 1, INT64_MAX, &id, "show")) return false;
    StoredFields fields;
    bool found = false;
    // A non-null name makes Find_Record look up by name instead of by id, which is still 0 then.
    // Its return value tells whether the lookup ran, and found whether a record matched; the two
    // failures get different messages below.
    const bool ok = Find_Record(store, id, o.name.Given() ? &o.name.value : nullptr, fields, &found, error);
    Close_Store(store);
    if (!ok) {
        Report_Error("show", "%s", error.c_str());
        return false;
    }
    if (!found) {
        Report_Error("show", "%s: no record %s", Name_Line(store.path).c_str(),
                     o.name.Given() ? ("named " + Name_Line(o.name.value)).c_str() : ("of id " + o.id.value).c_str());
        return false;
    }
    out = Chosen{fields.record, fields.name};
    return true;
}

// --layers LIST (given: its text), for a comparison only; false after saying what is wrong.
bool Layers_Option(bool given, const std::string& text, bool one_template, Layers* layers) {
    Parse_Layers(DEFAULT_LAYERS, layers);
    if (!given) return true;
    if (one_template) {
        Report_Error("show", "--layers is for a comparison: --template draws its minutiae and neighbour pairs");
        return false;
    }
    if (Parse_Layers(text, layers)) return true;
    Report_Error("show", "--layers must be a comma-separated list of %s, not \"%s\"", LAYER_WORDS,
                 Name_Line(text).c_str());
    return false;
}

// The picture to FILE, as SVG or (--png) PNG.
int Write_Picture(const ShowLine& o, const std::string& svg) {
    const std::string& output = o.output.value;
    if (!o.png.Given()) return Write_Text_File(output, svg) ? EXIT_DONE : EXIT_OUTPUT;
    // The converter reads a file, so the SVG goes first to a staged file beside the output:
    // out.png is made from out.png.partial.svg. That file is removed whether or not the conversion
    // worked.
    const std::string staged = output + ".partial.svg";
    std::string error;
    const bool ok = Write_Text_File(staged, svg) && Svg_To_Png(staged, output, error);
    std::remove(staged.c_str());
    if (!ok && !error.empty()) Report_Error("show", "%s", error.c_str());
    return ok ? EXIT_DONE : EXIT_OUTPUT;
}

// Whether the options ask for one picture; false after saying what they lack.
bool Asks_For_One(const ShowLine& o) {
    // A template takes -o and may take --index, but no probe, source, name or id. A comparison
    // needs a probe, exactly one source and at most one choice of record, and --id also needs
    // --store: --probe A --gallery G --id 5 has one source and one choice, and is still refused
    // because a gallery has no ids.
    const bool one = o.one.Given();
    const int sources = int(o.gallery.Given()) + int(o.store.Given());
    const int choices = int(o.index.Given()) + int(o.name.Given()) + int(o.id.Given());
    if (!o.output.Given() || (one ? o.probe.Given() || sources || o.name.Given() || o.id.Given()
                                  : !o.probe.Given() || sources != 1 || choices > 1 ||
                                        (o.id.Given() && !o.store.Given()))) {
        Report_Error("show", "give --probe A with --gallery G or --store S (one of --index, --name, --id), or "
                     "--template A; and -o FILE (see velquist show --help)");
        return false;
    }
    return !Unexpected_Argument(o.line);
}

// --template A: the template with its neighbour pairs.
int Draw_Template(const ShowLine& o, VelquistExplanation& e) {
    Chosen t;
    if (!From_File(o, o.one, o.index, nullptr, t)) return EXIT_BAD_INPUT;
    // The template is explained against itself, so one call gives its minutiae and its neighbour
    // pairs in the same structure a comparison uses.
    if (Velquist_Explain(t.record.bytes, t.record.bytes, &e) != VELQUIST_ENROL_OK) {
        Report_Error("show", "out of memory");
        return EXIT_BAD_INPUT;
    }
    // No minutiae on the probe side is taken as the sign of a template that did not decode;
    // Malformed_Reason then supplies the words.
    if (e.probe_count == 0) {
        Report_Error("show", "%s: malformed: %s", Name_Line(t.name).c_str(), Malformed_Reason(t.record).c_str());
        return EXIT_BAD_INPUT;
    }
    // A template without a pair is no usable probe, so no record was compared: its minutiae are the probe's.
    if (e.reached == VELQUIST_EXPLAIN_PROBE_UNUSABLE) {
        std::copy(e.probe, e.probe + e.probe_count, e.record);
        e.record_count = e.probe_count;
    }
    const int code = Write_Picture(o, Template_Svg(e, t.name));
    if (code == EXIT_DONE)
        std::printf("%s: %d minutiae, %d neighbour pairs; drawn to %s\n", Name_Line(t.name).c_str(), e.record_count,
                    e.pair_count, Name_Line(o.output.value).c_str());
    return code;
}

// The figures of a comparison drawn, on stdout.
void Print_Comparison(const VelquistExplanation& e, long long level, const std::string& output) {
    // The level indexes this table. The test is strictly greater: with a threshold of 40, a score
    // of 40 is no match and 41 is a match.
    static const int32_t thresholds[VELQUIST_LEVELS] = VELQUIST_THRESHOLDS;
    std::printf("score %d (raw %d): %s at level %lld (scores above %d)\n", e.score, e.raw_score,
                e.score > thresholds[level] ? "a match" : "no match", level, thresholds[level]);
    if (e.reached == VELQUIST_EXPLAIN_SCORED) {
        // One rotation unit prints as 1.5 degrees, so 10 units read as 15.0 degrees.
        std::printf("rotation %d units (%.1f degrees) about (%d, %d); shift (%+d, %+d)\n", e.rotation,
                    e.rotation * 1.5, e.centre_x, e.centre_y, e.shift_x, e.shift_y);
        std::printf("correspondences: %d mutual best, %d consistent, %d accepted\n", e.correspondence_count,
                    e.consistent_count, e.accepted_count);
        // Pairing is mutual, so a single count serves both sides and just the totals differ.
        const int32_t paired = Paired_Minutiae(e).paired;
        std::printf("paired: %d of %d probe minutiae, %d of %d record minutiae\n", paired, e.probe_count, paired,
                    e.record_count);
    } else {
        std::printf("%s has no neighbour pair: every stage after the decoding was skipped\n",
                    e.reached == VELQUIST_EXPLAIN_PROBE_UNUSABLE ? "the probe" : "the record");
    }
    std::printf("drawn to %s\n", Name_Line(output).c_str());
}

// --probe A against a record of --gallery G or --store S.
int Draw_Comparison(const ShowLine& o, long long level, const Layers& layers, VelquistExplanation& e) {
    Chosen probe, record;
    // The null name keeps --name for the record: the probe is picked by --probe-index alone, or is
    // the file's first template.
    if (!From_File(o, o.probe, o.probe_index, nullptr, probe)) return EXIT_BAD_INPUT;
    if (!(o.store.Given() ? From_Store(o, record) : From_File(o, o.gallery, o.index, &o.name, record)))
        return EXIT_BAD_INPUT;
    // Both sides are tested before Velquist_Explain, probe first, so a malformed template is named
    // with its reason instead of being drawn as a comparison that scores 0.
    for (const Chosen* c : {&probe, &record}) {
        const std::string reason = Malformed_Reason(c->record);
        if (!reason.empty()) {
            Report_Error("show", "%s: malformed: %s; it scores 0 against everything", Name_Line(c->name).c_str(),
                         reason.c_str());
            return EXIT_BAD_INPUT;
        }
    }
    if (Velquist_Explain(probe.record.bytes, record.record.bytes, &e) != VELQUIST_ENROL_OK) {
        Report_Error("show", "out of memory");
        return EXIT_BAD_INPUT;
    }
    const int code = Write_Picture(o, Match_Svg(e, probe.name, record.name, int(level), layers));
    if (code == EXIT_DONE) Print_Comparison(e, level, o.output.value);
    return code;
}

}  // namespace

int Run_Show(int argc, char** argv) {
    if (Wants_Help(argc, argv, HELP)) return EXIT_DONE;
    ShowLine o;
    if (!o.line.Parse(argc, argv)) return EXIT_USAGE;
    long long level = 3;
    if (!o.level.Read(&level) || !Asks_For_One(o)) return EXIT_USAGE;
    Layers layers;
    if (!Layers_Option(o.layers.Given(), o.layers.value, o.one.Given(), &layers)) return EXIT_USAGE;
    // Freed on whichever way the function ends. The drawing functions read it only after
    // Velquist_Explain has returned VELQUIST_ENROL_OK.
    std::unique_ptr<VelquistExplanation> e(new VelquistExplanation);
    return o.one.Given() ? Draw_Template(o, *e) : Draw_Comparison(o, level, layers, *e);
}

}  // namespace cli
}  // namespace velquist
