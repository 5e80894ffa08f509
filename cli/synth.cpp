// velquist synth and demo: generated fingers, written as full records.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/cli.h"
#include "tools/fingers.h"
#include "tools/workloads.h"
#include "velquist.h"

namespace velquist {
namespace cli {
namespace {

// Runs two commands that build fingerprint galleries from a seeded generator. Run_Synth reads its
// options into a SynthRequest, generates records beside a parallel truth list, shuffles both
// together when asked, and writes the gallery, names and truth files. Run_Demo keeps its gallery
// in memory, plants impressions of one finger among unrelated ones, times the search stage by
// stage and again as one call, and prints the results against the planted positions. A single
// generator runs through each gallery, so the order of draws decides the output: a draw added or
// moved changes what follows it.
const char SYNTH_HELP[] =
    "usage: velquist synth -o GALLERY [--fingers N] [--impressions K] [--seed S] [--shuffle]\n"
    "                      [--rotation U] [--shift U] [--jitter U] [--direction-jitter U]\n"
    "                      [--missed PERCENT] [--spurious N] [--elastic U]\n"
    "\n"
    "Generates N fingers (default 100) with K impressions each (default 4) and\n"
    "writes the impressions as records with their descriptor blocks: GALLERY,\n"
    "GALLERY.names (fNNNNNN/i) and GALLERY.truth, the ground truth, one line per\n"
    "position: position<TAB>finger<TAB>impression. Everything follows from the\n"
    "seed (default 1): the same arguments give the same bytes. 'velquist evaluate\n"
    "GALLERY' measures the error rates on it by its ground truth. Above 100,000\n"
    "records, the most a search takes, it warns.\n"
    "\n"
    "Each impression is its finger turned by up to U direction units (default\n"
    "20), shifted by up to --shift units per axis (40), elastically distorted by\n"
    "up to --elastic units (8; 0 turns it off), with position jitter (3) and\n"
    "direction jitter (3) per minutia, --missed percent of the true minutiae\n"
    "missed (12) and up to --spurious false minutiae added (4).\n"
    "  --shuffle   store the impressions in a random order, not finger by finger\n"
    "exit: 0 written; 2 usage; 4 the files could not be written\n";

// The sizes here are plain text, while Read_Demo_Request takes its limits from
// VELQUIST_PRESCREEN_FROM and VELQUIST_MAX_GALLERY and its defaults from DemoRequest. A change to
// any of those needs the same change here.
const char DEMO_HELP[] =
    "usage: velquist demo [--size N] [--duplicates K] [--seed S] [--level L]\n"
    "\n"
    "Generates a gallery of N templates (default 50,000; 30,000..100,000, so the\n"
    "search pre-screens) of unrelated fingers, plants K impressions (default 5)\n"
    "of the probe's finger at random positions, runs the indexed search for the\n"
    "probe and shows what it found against the planted truth, with the time of\n"
    "each phase (the pre-screen stages run one by one for the breakdown) and\n"
    "of one real call of the search for the total.\n"
    "exit: 0 done; 2 usage; 3 the search returned an error status\n";

// The steady clock never runs backwards, so a change of the system time during a run cannot
// distort a phase. The result keeps fractions of a millisecond.
double Milliseconds_Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The impression options of synth.
struct NoiseLine {
    // References, because the options are declared before Parse and read after it: the values that
    // Parse fills in are seen through them. The CommandLine must outlive this object.
    const Option& rotation;
    const Option& shift;
    const Option& jitter;
    const Option& direction_jitter;
    const Option& missed;
    const Option& spurious;
    const Option& elastic;
    explicit NoiseLine(CommandLine& line)
        : rotation(line.Value("--rotation")),
          shift(line.Value("--shift")),
          jitter(line.Value("--jitter")),
          direction_jitter(line.Value("--direction-jitter")),
          missed(line.Value("--missed")),
          spurious(line.Value("--spurious")),
          elastic(line.Value("--elastic")) {}
};

// Works on wide copies that start at the defaults, so an option left out keeps its default. The
// noise is written only after all seven options hold; on false it is as it was.
bool Noise_Options(const NoiseLine& o, generated::ImpressionNoise& noise, const char* command) {
    // Six values start from what the noise already holds. Elastic starts from 8 here, whatever the
    // noise holds, so synth distorts unless --elastic 0 is given.
    long long rotation = noise.max_rotation, shift = noise.max_shift, jitter = noise.position_jitter,
              direction_jitter = noise.direction_jitter, missed = noise.missed_percent, spurious = noise.spurious,
              elastic = 8;
    if (!Integer_Option(o.rotation, 0, 120, &rotation, command) || !Integer_Option(o.shift, 0, 200, &shift, command) ||
        !Integer_Option(o.jitter, 0, 20, &jitter, command) ||
        !Integer_Option(o.direction_jitter, 0, 30, &direction_jitter, command) ||
        !Integer_Option(o.missed, 0, 90, &missed, command) || !Integer_Option(o.spurious, 0, 20, &spurious, command) ||
        !Integer_Option(o.elastic, 0, 40, &elastic, command))
        return false;
    // The ranges above end at 200 or lower, so these casts to int lose nothing.
    noise.max_rotation = int(rotation);
    noise.max_shift = int(shift);
    noise.position_jitter = int(jitter);
    noise.direction_jitter = int(direction_jitter);
    noise.missed_percent = int(missed);
    noise.spurious = int(spurious);
    noise.elastic = int(elastic);
    return true;
}

// What synth was asked.
struct SynthRequest {
    std::string output;
    // Defaults that SYNTH_HELP also states. With them synth writes 100 x 4 = 400 records.
    long long fingers = 100, impressions = 4, seed = 1;
    generated::ImpressionNoise noise;
    // Has no default: Read_Synth_Request sets it before it can return EXIT_DONE.
    bool shuffle;
};

// The options; an exit code, EXIT_DONE when they hold.
int Read_Synth_Request(int argc, char** argv, SynthRequest& r) {
    CommandLine line("synth");
    const Option& output_option = line.Value("-o,--output");
    const Option& fingers_option = line.Value("--fingers");
    const Option& impressions_option = line.Value("--impressions");
    const Option& seed_option = line.Value("--seed");
    const NoiseLine noise_options(line);
    const Option& shuffle = line.Flag("--shuffle");
    // Every option must be declared on the line before this call, and their values are read only
    // after it.
    if (!line.Parse(argc, argv)) return EXIT_USAGE;
    if (!Integer_Option(fingers_option, 1, 1000000, &r.fingers, "synth") ||
        !Integer_Option(impressions_option, 1, 100, &r.impressions, "synth") ||
        !Integer_Option(seed_option, 0, INT64_MAX, &r.seed, "synth") || !Noise_Options(noise_options, r.noise, "synth"))
        return EXIT_USAGE;
    r.output = output_option.value;
    r.shuffle = shuffle.Given();
    if (!line.Positional().empty()) {
        Report_Error("synth", "unexpected argument \"%s\": synth takes options only (see velquist synth --help)",
                     line.Positional()[0].c_str());
        return EXIT_USAGE;
    }
    if (r.output.empty()) {
        Report_Error("synth", "no output: give -o GALLERY, the gallery file to write (see velquist synth --help)");
        return EXIT_USAGE;
    }
    return EXIT_DONE;
}

// The impressions, with the finger and impression of each.
struct Generated {
    struct Truth {
        long long finger, impression;
    };
    // The two lists run in parallel: truth[k] tells the finger and impression, both counted from
    // 0, of records[k]. Whatever moves an entry in one must move the same entry in the other.
    std::vector<TemplateRecord> records;
    std::vector<Truth> truth;
};

void Generate(const SynthRequest& r, Generated& out) {
    // The seed was read as 0 or more, so the cast keeps its value. The shuffle draws from this
    // generator last, so --shuffle changes the order of the impressions but not the impressions
    // themselves.
    generated::Rng rng{uint64_t(r.seed)};
    Progress progress = Start_Progress("generating", r.fingers);
    for (long long f = 0; f < r.fingers; ++f) {
        const generated::Finger finger = generated::Make_Finger(rng, rng.Uniform(25, 55));
        for (long long i = 0; i < r.impressions; ++i) {
            out.records.push_back(workloads::Impression(finger, rng, r.noise));
            out.truth.push_back(Generated::Truth{f, i});
        }
        Advance_Progress(progress, f + 1);
    }
    Finish_Progress(progress);
    if (!r.shuffle) return;
    // Fisher-Yates with the same generator: the order follows from the seed too.
    for (std::size_t k = out.records.size(); k > 1; --k) {
        // The remainder is 0..k-1, so an entry may stay where it is. With 8 records the first step
        // swaps slot 7 with one of slots 0..7, and slot 7 is then final.
        const std::size_t j = std::size_t(rng.Next() % k);
        std::swap(out.records[k - 1], out.records[j]);
        // The same j as for the records, or the ground truth would name the wrong finger.
        std::swap(out.truth[k - 1], out.truth[j]);
    }
}

// The gallery, its names (fNNNNNN/i) and its ground truth; an exit code.
int Write_Generated(const SynthRequest& r, const Generated& g) {
    std::vector<std::string> names;
    std::string truth_text = "# position\tfinger\timpression\n";
    char text[96];
    for (std::size_t k = 0; k < g.records.size(); ++k) {
        // Finger 12, impression 3 becomes "f000012/3". Fingers stop at 999999, so six digits
        // always do and the names have one width up to the slash.
        std::snprintf(text, sizeof text, "f%06lld/%lld", g.truth[k].finger, g.truth[k].impression);
        names.push_back(text);
        // The position is the place in the stored order, after any shuffle, which is how a search
        // reports a record.
        std::snprintf(text, sizeof text, "%zu\t%lld\t%lld\n", k, g.truth[k].finger, g.truth[k].impression);
        truth_text += text;
    }
    // The truth file is written only once the gallery call has succeeded.
    if (!Write_Gallery(r.output, g.records, names) || !Write_Text_File(r.output + ".truth", truth_text))
        return EXIT_OUTPUT;
    std::fprintf(stderr, "velquist synth: %s (%s x %s) written to %s, names in %s, ground truth in %s.truth\n",
                 Plural((long long)g.records.size(), "record", "records").c_str(),
                 Plural(r.fingers, "finger", "fingers").c_str(),
                 Plural(r.impressions, "impression", "impressions").c_str(), r.output.c_str(),
                 Names_Path(r.output).c_str(), r.output.c_str());
    return EXIT_DONE;
}

// What demo was asked.
struct DemoRequest {
    // The default size lies in the range where the search pre-screens, which the phase breakdown
    // depends on.
    long long size = 50000, duplicates = 5, seed = 2026, level = 3;
};

// The options; false after saying what is wrong.
bool Read_Demo_Request(int argc, char** argv, DemoRequest& r) {
    CommandLine line("demo");
    const Option& size_option = line.Value("--size");
    const Option& duplicates_option = line.Value("--duplicates");
    const Option& seed_option = line.Value("--seed");
    const LevelOption level_option{line};
    // The chain stops at the first failure, so no option value is read from a line that did not
    // parse.
    return line.Parse(argc, argv) &&
           Integer_Option(size_option, VELQUIST_PRESCREEN_FROM, VELQUIST_MAX_GALLERY, &r.size, "demo") &&
           Integer_Option(duplicates_option, 1, 100, &r.duplicates, "demo") &&
           Integer_Option(seed_option, 0, INT64_MAX, &r.seed, "demo") && level_option.Read(&r.level);
}

// The gallery of demo: unrelated fingers, with impressions of the probe's
// finger planted at random positions.
struct DemoGallery {
    std::vector<TemplateRecord> gallery;
    TemplateRecord probe;
    std::vector<int32_t> planted;   // ascending
    double generation_ms;
};

void Generate_Demo(const DemoRequest& r, DemoGallery& out) {
    const int32_t n = int32_t(r.size);
    const auto start = std::chrono::steady_clock::now();
    generated::Rng rng{uint64_t(r.seed)};
    generated::ImpressionNoise noise;
    // The same bound that synth starts from, so demo's impressions carry the noise of a synth run
    // without noise options.
    noise.elastic = 8;
    out.gallery.reserve(size_t(n));
    Progress progress = Start_Progress("generating", n);
    for (int32_t k = 0; k < n; ++k) {
        const generated::Finger f = generated::Make_Finger(rng, rng.Uniform(25, 55));
        out.gallery.push_back(workloads::Impression(f, rng, noise));
        if (k % 256 == 0) Advance_Progress(progress, k);
    }
    Finish_Progress(progress);
    // Made after the gallery's own fingers and from fresh draws, so the only records of this
    // finger are those planted below. The probe is itself a noisy impression, not a copy of any of
    // them.
    const generated::Finger finger = generated::Make_Finger(rng, 45);
    out.probe = workloads::Impression(finger, rng, noise);
    // Ends because at most 100 distinct positions are wanted from a gallery of at least
    // VELQUIST_PRESCREEN_FROM records.
    while (int(out.planted.size()) < r.duplicates) {
        const int32_t at = rng.Uniform(0, n - 1);
        // A position drawn twice is drawn again. Planting there twice would overwrite an earlier
        // impression and leave fewer than the number asked for.
        if (std::find(out.planted.begin(), out.planted.end(), at) != out.planted.end()) continue;
        // Replaces an unrelated record, so the gallery keeps its n records.
        out.gallery[size_t(at)] = workloads::Impression(finger, rng, noise);
        out.planted.push_back(at);
    }
    std::sort(out.planted.begin(), out.planted.end());
    out.generation_ms = Milliseconds_Since(start);
}

void Print_Phases(const workloads::IndexedPhases& phases, double search_ms, long long level, int32_t n) {
    std::printf("phases of the indexed search (stage by stage):\n");
    std::printf("  probe descriptors      %9.3f ms  (%d descriptors and their bucket tables)\n",
                phases.descriptors_ms, phases.descriptors);
    std::printf("  pre-scores             %9.3f ms  (%d records)\n", phases.prescore_ms, n);
    std::printf("  candidate order        %9.3f ms\n", phases.sort_ms);
    std::printf("  full comparisons       %9.3f ms  (the %d best-ranked)\n", phases.compare_ms,
                VELQUIST_PRESCREEN_KEPT);
    // Adds up stages timed apart from the real call, so it need not equal the time of that call on
    // the next line.
    std::printf("  sum                    %9.3f ms\n",
                phases.descriptors_ms + phases.prescore_ms + phases.sort_ms + phases.compare_ms);
    // The level indexes the table directly, so it must have passed LevelOption's check.
    std::printf("one call of Velquist     %9.3f ms  (level %lld: scores above %d)\n\n", search_ms, level,
                LEVEL_THRESHOLDS[level]);
}

// The planted impressions found or missed, and the other matches.
void Print_Found(const DemoGallery& g, const workloads::IndexedPhases& phases, const int32_t* found,
                 int32_t found_count, long long duplicates) {
    const std::vector<int32_t>& pre_score = phases.pre_score;
    const std::vector<int32_t>& order = phases.order;
    const std::vector<int32_t>& score = phases.score;
    std::vector<int32_t> rank(g.gallery.size());
    // Turns the order around: order[i] is the position ranked i, rank[p] the rank of position p.
    // An order of 2, 0, 1 gives ranks 1, 2, 0. The order must hold each gallery position once.
    for (std::size_t i = 0; i < g.gallery.size(); ++i) rank[size_t(order[i])] = int32_t(i);
    int hits = 0;
    for (int32_t p : g.planted) {
        const bool hit = std::find(found, found + found_count, p) != found + found_count;
        hits += hit;
        // A negative score marks a record that got no full comparison. It is printed as "(not
        // compared)" and 0, which tells a miss in the pre-screen from a low score.
        std::printf("  planted %6d: pre-score %4d, rank %6d, score %s%-5d %s\n", p, pre_score[size_t(p)],
                    rank[size_t(p)], score[size_t(p)] < 0 ? "(not compared) " : "",
                    score[size_t(p)] < 0 ? 0 : score[size_t(p)], hit ? "found" : "missed");
    }
    for (int32_t i = 0; i < found_count; ++i)
        if (std::find(g.planted.begin(), g.planted.end(), found[i]) == g.planted.end())
            std::printf("  not planted %6d: pre-score %4d, score %d\n", found[i], pre_score[size_t(found[i])],
                        score[size_t(found[i])]);
    // The planted positions are distinct, so each hit accounts for one match and the rest are
    // other fingers.
    std::printf("found %d of %lld planted, %d other\n", hits, duplicates, found_count - hits);
}

}  // namespace

int Run_Synth(int argc, char** argv) {
    if (Wants_Help(argc, argv, SYNTH_HELP)) return EXIT_DONE;
    SynthRequest r;
    // Relies on EXIT_DONE being 0: any other code is an error and ends the command.
    if (const int code = Read_Synth_Request(argc, argv, r)) return code;
    // Only a warning, and the files are still written: 25,000 x 4 records pass silently, 30,000 x
    // 4 do not.
    if (r.fingers * r.impressions > VELQUIST_MAX_GALLERY)
        std::fprintf(stderr, "velquist synth: warning: %s (%s x %s): a gallery holds 1..100,000, so no search "
                     "takes this one whole\n",
                     Plural(r.fingers * r.impressions, "record", "records").c_str(),
                     Plural(r.fingers, "finger", "fingers").c_str(),
                     Plural(r.impressions, "impression", "impressions").c_str());
    Generated g;
    Generate(r, g);
    return Write_Generated(r, g);
}

int Run_Demo(int argc, char** argv) {
    if (Wants_Help(argc, argv, DEMO_HELP)) return EXIT_DONE;
    DemoRequest r;
    if (!Read_Demo_Request(argc, argv, r)) return EXIT_USAGE;
    DemoGallery g;
    Generate_Demo(r, g);
    const int32_t n = int32_t(r.size);
    std::printf("gallery: %d generated templates with descriptor blocks (%.0f ms), %lld impressions of the "
                "probe's finger planted at", n, g.generation_ms, r.duplicates);
    for (int32_t p : g.planted) std::printf(" %d", p);
    std::printf("\n\n");

    // The phases of the indexed search, one by one, then one real call.
    workloads::IndexedPhases phases;
    // Fills the pre-scores, order and scores that Print_Found reads later. The level plays no part
    // here; it only matters to the real call below.
    if (!workloads::Time_Indexed_Phases(g.probe, g.gallery, phases)) {
        std::fprintf(stderr, "velquist demo: the generated probe is malformed\n");
        return EXIT_SEARCH_STATUS;
    }
    int32_t found[VELQUIST_MAX_RESULTS];
    // Starts at 0 so that the printing below has a defined count even if the search returns an
    // error without setting one.
    int32_t found_count = 0;
    const auto start = std::chrono::steady_clock::now();
    const int32_t status = Velquist(&g.probe, g.gallery.data(), n, uint32_t(r.level), found, &found_count);
    const double search_ms = Milliseconds_Since(start);
    Print_Phases(phases, search_ms, r.level, n);
    std::printf("status %d; %d match%s\n", status, found_count, found_count == 1 ? "" : "es");
    Print_Found(g, phases, found, found_count, r.duplicates);
    // Reaching the result limit counts as done: the list is full, but what it holds are matches.
    return status == VELQUIST_OK || status == VELQUIST_RESULT_LIMIT ? EXIT_DONE : EXIT_SEARCH_STATUS;
}

}  // namespace cli
}  // namespace velquist
