// velquist show: a picture of one comparison, or of one template.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/match_picture.h"
#include "gallery/store.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace cli {
namespace {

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

struct Chosen {
    TemplateRecord record;
    std::string name;
};

// Template K of a file (index_option), or the one named N (name_option, when
// not null and given); false with the reason said.
bool From_File(const Arguments& args, const std::string& option, const char* index_option, const char* name_option,
               Chosen& out) {
    InputFormat format;
    if (!Format_Option(args, &format, "show")) return false;
    Loaded loaded;
    if (!Load_Templates(args.Get(option), format, loaded)) return false;
    if (name_option && args.Has(name_option)) {
        for (std::size_t k = 0; k < loaded.names.size(); ++k)
            if (loaded.names[k] == args.Get(name_option)) {
                out = Chosen{loaded.records[k], loaded.names[k]};
                return true;
            }
        Report_Error("show", "%s: no template named %s", Name_Line(args.Get(option)).c_str(),
                     Name_Line(args.Get(name_option)).c_str());
        return false;
    }
    long long index = 0;
    if (!Integer_Option(args, index_option, 0, (long long)loaded.records.size() - 1, &index, "show")) return false;
    out = Chosen{loaded.records[std::size_t(index)], loaded.names[std::size_t(index)]};
    return true;
}

bool From_Store(const Arguments& args, Chosen& out) {
    Store store;
    std::string error;
    if (!Open_Store(args.Get("--store"), store, error)) {
        Report_Error("show", "%s", error.c_str());
        return false;
    }
    StoredFields fields;
    bool found = false;
    bool ok = true;
    if (args.Has("--index")) {
        std::vector<StoredRecord> stored;
        long long index = 0;
        ok = Load_Store_Records(store, false, stored, error);
        if (ok && (stored.empty() ||
                   !Integer_Option(args, "--index", 0, (long long)stored.size() - 1, &index, "show"))) {
            Close_Store(store);
            if (stored.empty()) Report_Error("show", "%s holds no records", Name_Line(store.path).c_str());
            return false;
        }
        if (ok) {
            found = true;
            fields.record = stored[std::size_t(index)].record;
            fields.name = stored[std::size_t(index)].name;
        }
    } else {
        long long id = 0;
        const std::string name = args.Get("--name");
        if (!args.Has("--name") && !Integer_Option(args, "--id", 1, INT64_MAX, &id, "show")) {
            Close_Store(store);
            return false;
        }
        ok = Find_Record(store, id, args.Has("--name") ? &name : nullptr, fields, &found, error);
    }
    Close_Store(store);
    if (!ok) {
        Report_Error("show", "%s", error.c_str());
        return false;
    }
    if (!found) {
        Report_Error("show", "%s: no record %s", Name_Line(store.path).c_str(),
                     args.Has("--name") ? ("named " + Name_Line(args.Get("--name"))).c_str()
                                        : ("of id " + args.Get("--id")).c_str());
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
int Write_Picture(const Arguments& args, const std::string& svg) {
    const std::string output = args.Get("-o");
    if (!args.Has("--png")) return Write_Text_File(output, svg) ? EXIT_DONE : EXIT_OUTPUT;
    const std::string staged = output + ".partial.svg";
    std::string error;
    const bool ok = Write_Text_File(staged, svg) && Svg_To_Png(staged, output, error);
    std::remove(staged.c_str());
    if (!ok && !error.empty()) Report_Error("show", "%s", error.c_str());
    return ok ? EXIT_DONE : EXIT_OUTPUT;
}

}  // namespace

int Run_Show(int argc, char** argv) {
    if (Wants_Help(argc, argv, HELP)) return EXIT_DONE;
    Arguments args;
    if (!Parse_Arguments(argc, argv,
                         {"--probe", "--gallery", "--store", "--template", "--index", "--name", "--id", "--probe-index",
                          "--level", "--format", "-o",
                          "--layers"},
                         {"--png"}, "show", args))
        return EXIT_USAGE;
    long long level = 3;
    if (!Integer_Option(args, "--level", 0, VELQUIST_LEVELS - 1, &level, "show")) return EXIT_USAGE;
    const bool one = args.Has("--template");
    const int sources = int(args.Has("--gallery")) + int(args.Has("--store"));
    const int choices = int(args.Has("--index")) + int(args.Has("--name")) + int(args.Has("--id"));
    if (!args.Has("-o") || (one ? args.Has("--probe") || sources || args.Has("--name") || args.Has("--id")
                                : !args.Has("--probe") || sources != 1 || choices > 1 ||
                                      (args.Has("--id") && !args.Has("--store")))) {
        Report_Error("show", "give --probe A with --gallery G or --store S (one of --index, --name, --id), or "
                     "--template A; and -o FILE (see velquist show --help)");
        return EXIT_USAGE;
    }
    if (Unexpected_Argument(args, "show")) return EXIT_USAGE;
    // --layers LIST: what the picture of a comparison draws.
    Layers layers;
    if (!Layers_Option(args.Has("--layers"), args.Get("--layers"), one, &layers)) return EXIT_USAGE;
    std::unique_ptr<VelquistExplanation> e(new VelquistExplanation);
    if (one) {
        Chosen t;
        if (!From_File(args, "--template", "--index", nullptr, t)) return EXIT_BAD_INPUT;
        if (Velquist_Explain(t.record.bytes, t.record.bytes, e.get()) != VELQUIST_ENROL_OK) {
            Report_Error("show", "out of memory");
            return EXIT_BAD_INPUT;
        }
        if (e->probe_count == 0) {
            Report_Error("show", "%s: malformed: %s", Name_Line(t.name).c_str(), Malformed_Reason(t.record).c_str());
            return EXIT_BAD_INPUT;
        }
        // A template without a pair is no usable probe, so no record was compared: its minutiae are the probe's.
        if (e->reached == VELQUIST_EXPLAIN_PROBE_UNUSABLE) {
            std::copy(e->probe, e->probe + e->probe_count, e->record);
            e->record_count = e->probe_count;
        }
        const int code = Write_Picture(args, Template_Svg(*e, t.name));
        if (code == EXIT_DONE)
            std::printf("%s: %d minutiae, %d neighbour pairs; drawn to %s\n", Name_Line(t.name).c_str(),
                        e->record_count, e->pair_count, Name_Line(args.Get("-o")).c_str());
        return code;
    }
    Chosen probe, record;
    if (!From_File(args, "--probe", "--probe-index", nullptr, probe)) return EXIT_BAD_INPUT;
    if (!(args.Has("--store") ? From_Store(args, record) : From_File(args, "--gallery", "--index", "--name", record)))
        return EXIT_BAD_INPUT;
    for (const Chosen* c : {&probe, &record}) {
        const std::string reason = Malformed_Reason(c->record);
        if (!reason.empty()) {
            Report_Error("show", "%s: malformed: %s; it scores 0 against everything", Name_Line(c->name).c_str(),
                         reason.c_str());
            return EXIT_BAD_INPUT;
        }
    }
    if (Velquist_Explain(probe.record.bytes, record.record.bytes, e.get()) != VELQUIST_ENROL_OK) {
        Report_Error("show", "out of memory");
        return EXIT_BAD_INPUT;
    }
    const int code = Write_Picture(args, Match_Svg(*e, probe.name, record.name, int(level), layers));
    if (code != EXIT_DONE) return code;
    static const int32_t thresholds[VELQUIST_LEVELS] = VELQUIST_THRESHOLDS;
    std::printf("score %d (raw %d): %s at level %lld (scores above %d)\n", e->score, e->raw_score,
                e->score > thresholds[level] ? "a match" : "no match", level, thresholds[level]);
    if (e->reached == VELQUIST_EXPLAIN_SCORED) {
        std::printf("rotation %d units (%.1f degrees) about (%d, %d); shift (%+d, %+d)\n", e->rotation,
                    e->rotation * 1.5, e->centre_x, e->centre_y, e->shift_x, e->shift_y);
        std::printf("correspondences: %d mutual best, %d consistent, %d accepted\n", e->correspondence_count,
                    e->consistent_count, e->accepted_count);
        const int32_t paired = Paired_Minutiae(*e).paired;
        std::printf("paired: %d of %d probe minutiae, %d of %d record minutiae\n", paired, e->probe_count, paired,
                    e->record_count);
    } else {
        std::printf("%s has no neighbour pair: every stage after the decoding was skipped\n",
                    e->reached == VELQUIST_EXPLAIN_PROBE_UNUSABLE ? "the probe" : "the record");
    }
    std::printf("drawn to %s\n", Name_Line(args.Get("-o")).c_str());
    return EXIT_DONE;
}

}  // namespace cli
}  // namespace velquist
