// velquist evaluate: what each security level costs, measured on folders of
// templates named FINGER_IMPRESSION (the FVC layout).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cli.h"
#include "gallery/error_rates.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace cli {
namespace {

// Compares every template of a database with every other one and turns the scores into error
// rates. Load_Databases fills each Database sorted by finger and then impression, and
// Score_Database depends on that order to count fingers and find first impressions. It deals the
// scores into genuine, impostor and first-impression lists, which Score_Databases sorts, checks
// and pools. The JSON and the table output both start from these same sets. All loading is done
// before scoring begins, and the scores file is written before any result is printed.
const char HELP[] =
    "usage: velquist evaluate [--json] [--scores FILE] [--format F]\n"
    "                         [--angles negated|stored|opposite] [--origin corner|centre]\n"
    "                         [--keep quality-central|quality|first|central] DIR...\n"
    "\n"
    "Measures the error rates of the search on databases of fingerprint\n"
    "templates: each DIR holds one template per file, named FINGER_IMPRESSION\n"
    "with any extension (101_3.iso: finger 101, impression 3). Other files are\n"
    "skipped with a note. A DIR may also be a gallery written by synth: its\n"
    "fingers and impressions come from GALLERY.truth beside it, its names from\n"
    "GALLERY.names. Every template is compared, as the probe, with every\n"
    "other template of its database, scored exactly as the search scores that\n"
    "pair and capped at 2047:\n"
    "  genuine   every ordered pair of impressions of the same finger\n"
    "  impostor  every ordered pair of impressions of different fingers of one\n"
    "            database; the FVC subset: first impressions only (the lowest\n"
    "            impression number of each finger)\n"
    "\n"
    "For each database and for all of them pooled it prints, for the security\n"
    "levels 0..7 (a score above 140, 150, 165, 180, 195, 210, 225, 240 is a\n"
    "match), the false match rate (impostor pairs that match) and the false\n"
    "non-match rate (genuine pairs that do not), with their counts; the equal\n"
    "error rate, where the two rates cross between consecutive integer\n"
    "thresholds, interpolated; the lowest false non-match rate at a false match\n"
    "rate of at most 1 %, 0.1 % and 0; and percentiles of both kinds of score.\n"
    "\n"
    "  --json          print one JSON object instead, with the DET curve\n"
    "                  (threshold, FMR, FNMR at -1 and at every distinct score)\n"
    "  --scores FILE   write every comparison to FILE, one a line:\n"
    "                  kind<TAB>database<TAB>probe<TAB>gallery<TAB>score\n"
    "                  (kind genuine or impostor; probe and gallery file names)\n"
    "  --format F      the format of every template file (default: found per file)\n"
    "\n"
    "How ISO and ANSI records are mapped (for the study of those choices;\n"
    "the defaults are what enroll and every reader use):\n"
    "  --angles A      negated: the stored angle negated, since the image's y\n"
    "                  axis points down (default); stored: taken as it is;\n"
    "                  opposite: negated and turned half a turn\n"
    "  --origin O      corner: the image's top-left corner at (0, 0) (default);\n"
    "                  centre: the image's centre at (0, 0)\n"
    "  --keep K        which 60 minutiae a view with more keeps (the centre is\n"
    "                  the middle of the bounding box of the view's minutiae):\n"
    "                  quality-central: the highest quality first, of equal\n"
    "                  quality the nearest the centre (default); quality: the\n"
    "                  highest quality first, of equal quality the first in the\n"
    "                  record; first: the first 60 in record order; central:\n"
    "                  the 60 nearest the centre whatever their quality, held\n"
    "                  in record order\n"
    "\n"
    "A progress bar is shown when stderr is a terminal.\n"
    "exit: 0 done; 1 a bad input (a folder that cannot be read, a template that\n"
    "      cannot be converted or is malformed, a database without two\n"
    "      impressions of one finger or without two fingers); 2 usage;\n"
    "      4 the scores file could not be written\n";

const char COMMAND[] = "evaluate";

// Bounds on the false match rate, in parts per million, under which the
// lowest false non-match rate is reported.
struct FmrBound {
    // Whole parts per million, so 0.1 % is 1000; Rates_Json divides by 1e6 to report it as a
    // fraction.
    long long per_million;
    const char* label;
};
// The loops in Rates_Json and Print_Set count to 3 by a written-out number, so a further bound
// needs both of them changed. The last entry allows no false match at all.
const FmrBound FMR_BOUNDS[] = {{10000, "1 %"}, {1000, "0.1 %"}, {0, "0"}};

// Runs in step with PERCENTILE_NAMES and with the labels in Print_Distribution. The loops over
// them count to 7, so the three arrays and both loops have to change together.
const int PERCENTILES[] = {0, 1, 25, 50, 75, 99, 100};
const char* const PERCENTILE_NAMES[] = {"min", "p1", "p25", "median", "p75", "p99", "max"};

// One template and what its file name or the ground truth says of it. finger is compared as text,
// so 01 and 1 are different fingers, while number is an integer, so 1_01 and 1_1 name the same
// impression.
struct Impression {
    std::string file;     // the file name, without its folder
    std::string finger;   // the name up to its last '_'
    int number;           // after it: 1 or more (from 0 in synth's ground truth)
    // For a folder this is filled last, after the names have been sorted and checked for
    // duplicates.
    TemplateRecord record;
};

// Finger names count within one database only: the same finger text in another database is never
// compared with it.
struct Database {
    std::string path;
    std::string name;    // the folder's name, or its path when two folders share a name
    std::vector<Impression> templates;   // by finger, then impression number
};

// The capped scores of one database, or of all pooled.
struct ScoreSet {
    std::string name;
    int templates = 0;
    int fingers = 0;
    // fvc_impostor repeats scores that are in impostor too; it is a subset, not a separate share
    // of the comparisons.
    std::vector<int32_t> genuine, impostor, fvc_impostor;   // sorted ascending once complete
};

// A file name FINGER_IMPRESSION[.EXT]: the finger and the impression number.
bool Parse_Fvc_Name(const std::string& file, std::string* finger, int* number) {
    // Only the last extension goes. 101_3.iso leaves 101_3, while 101_3.v2.iso leaves 101_3.v2,
    // whose dot then fails the digit test below. A dot at the very start is not taken for an
    // extension.
    const std::size_t dot = file.find_last_of('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
    const std::size_t bar = stem.find_last_of('_');
    // The last bar splits the stem, so a_b_12 is finger a_b, impression 12. The difference
    // stem.size() - bar counts the bar and the digits; at most 7 means six digits, which keeps n
    // at 999999 or below and clear of overflow.
    if (bar == std::string::npos || bar == 0 || bar + 1 == stem.size() || stem.size() - bar > 7) return false;
    int n = 0;
    for (std::size_t k = bar + 1; k < stem.size(); ++k) {
        if (stem[k] < '0' || stem[k] > '9') return false;
        n = 10 * n + (stem[k] - '0');   // at most 6 digits
    }
    // Refuses 0 and 000 alike. Other leading zeros have no effect: 03 is impression 3.
    if (n < 1) return false;
    *finger = stem.substr(0, bar);
    *number = n;
    return true;
}

// The study's options: each names the values of one choice of a
// VelquistMapping in the order of their codes, the default (0) first.
static_assert(VELQUIST_ANGLES_NEGATED == 0 && VELQUIST_ANGLES_STORED == 1 && VELQUIST_ANGLES_OPPOSITE == 2);
static_assert(VELQUIST_ORIGIN_CORNER == 0 && VELQUIST_ORIGIN_CENTRE == 1);
static_assert(VELQUIST_KEEP_QUALITY_CENTRAL == 0 && VELQUIST_KEEP_QUALITY == 1 && VELQUIST_KEEP_FIRST == 2 &&
              VELQUIST_KEEP_CENTRAL == 3);
// The values of --keep fill the array and leave no null behind them, so a loop over values has to
// stop at MAX_VALUES as well as at a null.
constexpr int MAX_VALUES = 4;
struct MappingOption {
    const char* option;
    const char* values[MAX_VALUES];   // null after the last
};
// The rows follow the fields of VelquistMapping, and Parse_Mapping and Mapping_Names go by row
// number. The place of a value in its row is its code, so moving a value would change what the
// option selects.
const MappingOption MAPPING_OPTIONS[] = {
    {"--angles", {"negated", "stored", "opposite", nullptr}},
    {"--origin", {"corner", "centre", nullptr, nullptr}},
    {"--keep", {"quality-central", "quality", "first", "central"}},
};
// The codes are all 0, the same mapping that Parse_Mapping yields when none of the three options
// is given.
constexpr VelquistMapping DEFAULT_MAPPING = {VELQUIST_ANGLES_NEGATED, VELQUIST_ORIGIN_CORNER,
                                             VELQUIST_KEEP_QUALITY_CENTRAL};

// "a, b or c".
std::string Value_List(const MappingOption& o) {
    int n = 0;
    while (n < MAX_VALUES && o.values[n]) ++n;
    std::string s;
    // With three values the separators are nothing, ", " and " or ", giving "negated, stored or
    // opposite". With two, the second is already the last: "corner or centre".
    for (int i = 0; i < n; ++i) s += std::string(i == 0 ? "" : i + 1 == n ? " or " : ", ") + o.values[i];
    return s;
}

// The three options --angles, --origin and --keep, in that order.
bool Parse_Mapping(const Option* const given[3], VelquistMapping* out) {
    // Zeros are the defaults, so an option that was not given needs no further step.
    int chosen[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const MappingOption& o = MAPPING_OPTIONS[k];
        if (!given[k]->Given()) continue;
        const std::string& v = given[k]->value;
        int found = -1;
        for (int i = 0; i < MAX_VALUES; ++i)
            if (o.values[i] && v == o.values[i]) found = i;
        // Values must match in full; a shortened one ends here. out keeps its old content on
        // failure, as it is assigned only after all three options have passed.
        if (found < 0) {
            Report_Error(COMMAND, "%s must be %s, not \"%s\"", o.option, Value_List(o).c_str(), v.c_str());
            return false;
        }
        chosen[k] = found;
    }
    *out = VelquistMapping{chosen[0], chosen[1], chosen[2]};
    return true;
}

// The pointers lead to string literals in MAPPING_OPTIONS, which last as long as the program, so
// this can be copied and kept.
struct MappingNames {
    const char* angles;
    const char* origin;
    const char* keep;
};
// The reverse of Parse_Mapping: each code is used directly as an index, so m must hold codes from
// the table, as Parse_Mapping and DEFAULT_MAPPING supply them.
MappingNames Mapping_Names(const VelquistMapping& m) {
    return MappingNames{MAPPING_OPTIONS[0].values[m.angles], MAPPING_OPTIONS[1].values[m.origin],
                        MAPPING_OPTIONS[2].values[m.keep]};
}

Json Mapping_Json(const VelquistMapping& m) {
    const MappingNames n = Mapping_Names(m);
    return Json{{"angles", n.angles}, {"origin", n.origin}, {"keep", n.keep}};
}

// The template of one file, converted as every subcommand converts it
// (exactly one template), with the chosen mapping for interchange records.
bool Load_Impression(const std::string& path, InputFormat format, const VelquistMapping& mapping,
                     TemplateRecord& out) {
    Conversion c;
    if (!Convert_Input(path, format, &mapping, c)) {
        Report_Error(COMMAND, "%s", c.error.c_str());
        return false;
    }
    // A file with two finger views would put two templates under one finger and impression, with
    // nothing to say which is meant, so it is an error, as is a file that yields none.
    if (c.templates.size() != 1) {
        Report_Error(COMMAND, "%s: %zu templates; a template file holds one impression", path.c_str(),
                     c.templates.size());
        return false;
    }
    Print_Notes(c.notes);
    // Here a malformed record is an error, while enroll by default only notes it. Such a record
    // scores 0 in every search, so its genuine pairs would all count as non-matches and its
    // impostor pairs as correct ones.
    const std::string reason = Malformed_Reason(c.templates[0].record);
    if (!reason.empty()) {
        Report_Error(COMMAND, "%s: malformed: %s", path.c_str(), reason.c_str());
        return false;
    }
    out = c.templates[0].record;
    return true;
}

// A gallery written by synth: its records, named by GALLERY.names, with the
// finger and impression of each from GALLERY.truth
// (position<TAB>finger<TAB>impression, # comments).
bool Load_Synth_Database(const std::string& path, InputFormat format, Database& out) {
    out = Database{};
    out.path = path;
    std::ifstream truth(path + ".truth");
    if (!truth) {
        Report_Error(COMMAND, "%s: not a folder, and no ground truth %s.truth beside it (evaluate takes folders "
                     "of FINGER_IMPRESSION files or a gallery written by synth)",
                     path.c_str(), path.c_str());
        return false;
    }
    Loaded gallery;
    // No mapping is passed on, so --angles, --origin and --keep act only on files read from a
    // folder.
    if (!Load_Templates(path, format, gallery)) return false;
    // Indexed by gallery position until the sort below, so the lines of the truth file may come in
    // any order.
    std::vector<Impression> found(gallery.records.size());
    std::vector<bool> seen(found.size(), false);
    std::string line;
    // Counts every line, comments and empty ones included, so the number in an error message is
    // the line's place in the file.
    for (long long number = 1; std::getline(truth, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        // Holds the 63 characters that %63s takes at most, and the closing null.
        char finger[64];
        long long position = -1, impression = -1;
        char end = 0;
        // Exactly 3 conversions must succeed: text left after the impression is caught by %c and
        // makes them 4. The range of position is tested before seen is indexed with it, and seen
        // refuses a position given twice. With 40 records, positions 0 to 39 are accepted.
        if (std::sscanf(line.c_str(), "%lld\t%63s\t%lld%c", &position, finger, &impression, &end) != 3 ||
            position < 0 || position >= (long long)found.size() || seen[size_t(position)] || impression < 0 ||
            impression > 999999) {
            Report_Error(COMMAND, "%s.truth: line %lld: expected a new position 0..%zu, a finger and an "
                         "impression 0..999999, found \"%s\"",
                         path.c_str(), number, found.size() - 1, line.c_str());
            return false;
        }
        seen[size_t(position)] = true;
        Impression& m = found[size_t(position)];
        m.file = gallery.names[size_t(position)];
        m.finger = finger;
        m.number = int(impression);
        m.record = gallery.records[size_t(position)];
        const std::string reason = Malformed_Reason(m.record);
        if (!reason.empty()) {
            Report_Error(COMMAND, "%s: malformed: %s", m.file.c_str(), reason.c_str());
            return false;
        }
    }
    // Repeated positions were refused above, so what remains to check is that none was left out:
    // without a finger, a record's pairs could be called neither genuine nor impostor.
    const std::size_t missing = std::size_t(std::count(seen.begin(), seen.end(), false));
    if (missing) {
        Report_Error(COMMAND, "%s.truth: %zu of %zu positions have no finger", path.c_str(),
                     missing, found.size());
        return false;
    }
    // Ties: none; one finger and impression twice is an error.
    std::sort(found.begin(), found.end(), [](const Impression& a, const Impression& b) {
        return a.finger != b.finger ? a.finger < b.finger : a.number < b.number;
    });
    // After the sort equal keys are neighbours, so one pass over adjacent pairs finds every
    // duplicate.
    for (std::size_t k = 1; k < found.size(); ++k) {
        if (found[k].finger == found[k - 1].finger && found[k].number == found[k - 1].number) {
            Report_Error(COMMAND, "%s: %s and %s are both finger %s, impression %d", path.c_str(),
                         found[k - 1].file.c_str(), found[k].file.c_str(), found[k].finger.c_str(), found[k].number);
            return false;
        }
    }
    out.templates = std::move(found);
    return true;
}

bool Load_Database(const std::string& path, InputFormat format, const VelquistMapping& mapping, Database& out) {
    namespace fs = std::filesystem;
    // This clears the name too, which is why Load_Databases sets it after this call and not
    // before.
    out = Database{};
    out.path = path;
    std::error_code ec;
    // A path that does not exist fails the first test and goes on to the iterator below, whose
    // error then becomes the message.
    if (fs::exists(path, ec) && !fs::is_directory(path, ec)) return Load_Synth_Database(path, format, out);
    fs::directory_iterator it(path, ec);
    if (ec) {
        Report_Error(COMMAND, "%s: cannot read the folder: %s", path.c_str(), ec.message().c_str());
        return false;
    }
    std::vector<Impression> found;
    // On an error increment(ec) makes the iterator the end one instead of throwing, so the loop
    // simply stops. The test of ec after the loop is what tells a broken listing from a finished
    // one.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string file = it->path().filename().string();
        // Hidden files, subfolders and other entries that are not regular files are passed over
        // without the note that a misnamed file gets.
        if (file.empty() || file[0] == '.' || !it->is_regular_file(ec)) continue;
        Impression m{};
        m.file = file;
        if (!Parse_Fvc_Name(file, &m.finger, &m.number)) {
            Report_Note(COMMAND, "%s: not named FINGER_IMPRESSION, skipped", it->path().string().c_str());
            continue;
        }
        found.push_back(m);
    }
    if (ec) {
        Report_Error(COMMAND, "%s: cannot read the folder: %s", path.c_str(), ec.message().c_str());
        return false;
    }
    // Ties: none; two files of one finger and impression are an error below.
    std::sort(found.begin(), found.end(), [](const Impression& a, const Impression& b) {
        if (a.finger != b.finger) return a.finger < b.finger;
        return a.number != b.number ? a.number < b.number : a.file < b.file;
    });
    for (std::size_t k = 1; k < found.size(); ++k) {
        // Extension and leading zeros are not part of the key: 101_3.iso clashes with 101_3.txt
        // and also with 101_03.iso.
        if (found[k].finger == found[k - 1].finger && found[k].number == found[k - 1].number) {
            Report_Error(COMMAND, "%s: %s and %s are both finger %s, impression %d", path.c_str(),
                         found[k - 1].file.c_str(), found[k].file.c_str(), found[k].finger.c_str(), found[k].number);
            return false;
        }
    }
    // Files are converted only once their names are known to be unique. The first one that fails
    // ends the load, with out.templates still empty.
    for (Impression& m : found)
        if (!Load_Impression((fs::path(path) / m.file).string(), format, mapping, m.record)) return false;
    out.templates = std::move(found);
    return true;
}

// Scores every template, as the probe, against all of its database: one
// prepared probe per row, as the search prepares it.
bool Score_Database(const Database& db, ScoreSet& set, std::string* scores_text, Progress& progress,
                    long long& probes_done) {
    const std::vector<Impression>& t = db.templates;
    const int32_t n = int32_t(t.size());
    // The records are copied out because Velquist_Scores takes them as one plain array, without
    // the names that lie between them in t.
    std::vector<TemplateRecord> gallery(t.size());
    for (std::size_t k = 0; k < t.size(); ++k) gallery[k] = t[k].record;
    set.name = db.name;
    set.templates = n;
    set.fingers = 0;
    // Counts the places where the finger changes, which equals the number of fingers only because
    // the templates are sorted: 101, 101, 102 gives 1 + 0 + 1 = 2.
    for (int32_t k = 0; k < n; ++k) set.fingers += k == 0 || t[size_t(k)].finger != t[size_t(k - 1)].finger;
    std::vector<int32_t> row(t.size());
    for (int32_t i = 0; i < n; ++i) {
        // One call fills the row with the scores of this probe against all n templates, itself
        // included.
        if (Velquist_Scores(&gallery[size_t(i)], gallery.data(), n, row.data()) != VELQUIST_ENROL_OK) {
            Interrupt_Progress(progress);
            Report_Error(COMMAND, "out of memory");
            return false;
        }
        const Impression& probe = t[size_t(i)];
        // The first impression of a finger is its lowest number: the first in the sort.
        const bool probe_first = i == 0 || t[size_t(i - 1)].finger != probe.finger;
        for (int32_t j = 0; j < n; ++j) {
            // Leaves out the probe against itself. Every other pair is met in both directions, as
            // (i, j) and as (j, i): two fingers with two impressions each give 12 comparisons, 4
            // genuine and 8 impostor, of which 2 are between first impressions.
            if (j == i) continue;
            const Impression& other = t[size_t(j)];
            // Capped before it is stored or written, so the score lists and the --scores file hold
            // the same values.
            const int32_t score = std::min<int32_t>(row[size_t(j)], VELQUIST_SCORE_CEILING);
            const bool genuine = other.finger == probe.finger;
            if (genuine) {
                set.genuine.push_back(score);
            } else {
                set.impostor.push_back(score);
                const bool other_first = j == 0 || t[size_t(j - 1)].finger != other.finger;
                if (probe_first && other_first) set.fvc_impostor.push_back(score);
            }
            // Null when --scores was not given. The text gains one line per ordered pair and stays
            // in memory until Run_Evaluate writes it; 1000 templates make 999,000 lines.
            if (scores_text) {
                *scores_text += genuine ? "genuine\t" : "impostor\t";
                *scores_text += Name_Line(db.name) + "\t" + Name_Line(probe.file) + "\t" + Name_Line(other.file) +
                                "\t" + std::to_string(score) + "\n";
            }
        }
        // probes_done belongs to the caller and runs on from one database to the next, to match
        // the bar's total of all templates.
        Advance_Progress(progress, ++probes_done);
    }
    return true;
}

// Moves each list out and takes it back sorted. To be called when no more scores will be added,
// and again if some are, as for the pooled set.
void Sort_Set(ScoreSet& s) {
    s.genuine = Capped_Sorted(std::move(s.genuine));
    s.impostor = Capped_Sorted(std::move(s.impostor));
    s.fvc_impostor = Capped_Sorted(std::move(s.fvc_impostor));
}

// ---- Output ----

// A rate as a percentage with three significant digits: "5.18 %", "0.0174 %", "0 %".
std::string Percent(double rate) {
    char buf[32];
    // %g drops trailing zeros and turns to exponent form for very small values: a rate of one in
    // ten million prints as "1e-05 %".
    std::snprintf(buf, sizeof buf, "%.3g %%", 100.0 * rate);
    return buf;
}

// The fields of a point, added to an object.
void Add_Point(Json& o, const RatePoint& p) {
    o["threshold"] = p.threshold;
    o["false_matches"] = p.false_matches;
    o["impostors"] = p.impostors;
    o["fmr"] = p.fmr;
    o["false_non_matches"] = p.false_non_matches;
    o["genuine"] = p.genuine;
    o["fnmr"] = p.fnmr;
}

Json Distribution_Json(const std::vector<int32_t>& sorted) {
    Json d;
    d["count"] = sorted.size();
    // An empty list has no percentiles, so its object holds the count 0 and nothing more.
    if (!sorted.empty())
        for (int k = 0; k < 7; ++k) d[PERCENTILE_NAMES[k]] = Percentile(sorted, PERCENTILES[k]);
    return d;
}

// Levels, EER, the FNMR at the FMR bounds and the DET curve against one impostor set.
Json Rates_Json(const std::vector<int32_t>& genuine, const std::vector<int32_t>& impostor) {
    Json r;
    // levels, bounds and det refer to values inside r. Each list is filled before the next key is
    // added to r, so none of these references is used after r has grown.
    Json& levels = r["levels"] = Json::array();
    for (uint32_t level = 0; level < VELQUIST_LEVELS; ++level) {
        Json l;
        l["level"] = level;
        Add_Point(l, Rates_At(genuine, impostor, LEVEL_THRESHOLDS[level]));
        levels.push_back(std::move(l));
    }
    const EqualErrorRate eer = Equal_Error_Rate(genuine, impostor);
    r["eer"] = eer.rate;
    r["eer_threshold"] = eer.threshold;
    Json& bounds = r["fnmr_at_fmr"] = Json::array();
    for (std::size_t k = 0; k < 3; ++k) {
        Json b;
        // 10000 parts per million becomes 0.01.
        b["fmr_at_most"] = double(FMR_BOUNDS[k].per_million) / 1e6;
        Add_Point(b, Lowest_Fnmr_At_Fmr(genuine, impostor, FMR_BOUNDS[k].per_million));
        bounds.push_back(std::move(b));
    }
    Json& det = r["det"] = Json::array();
    // Each point is a bare array of threshold, FMR and FNMR in that order, so readers go by place
    // and not by key.
    for (const RatePoint& p : Det_Points(genuine, impostor)) det.push_back(Json::array({p.threshold, p.fmr, p.fnmr}));
    return r;
}

Json Set_Json(const ScoreSet& s, const std::string& path) {
    Json j;
    Put_Name(j, "name", s.name);
    // The pooled set comes with an empty path and so gets no "path" key.
    if (!path.empty()) Put_Name(j, "path", path);
    j["templates"] = s.templates;
    j["fingers"] = s.fingers;
    j["genuine_scores"] = Distribution_Json(s.genuine);
    j["impostor_scores"] = Distribution_Json(s.impostor);
    j["fvc_impostor_scores"] = Distribution_Json(s.fvc_impostor);
    // Both sets of rates use the same genuine scores. At a given threshold their false non-match
    // rates are therefore equal, and only the false match side differs.
    j["rates"] = Rates_Json(s.genuine, s.impostor);
    j["fvc_rates"] = Rates_Json(s.genuine, s.fvc_impostor);
    return j;
}

// 5 false matches in 1000 impostor pairs read "0.5 % (5 of 1000)"; the flag picks which of the two
// rates, with its own total, is shown.
std::string Counted(const RatePoint& p, bool false_matches) {
    return Percent(false_matches ? p.fmr : p.fnmr) + " (" +
           std::to_string(false_matches ? p.false_matches : p.false_non_matches) + " of " +
           std::to_string(false_matches ? p.impostors : p.genuine) + ")";
}

void Print_Distribution(const char* kind, const std::vector<int32_t>& sorted) {
    std::printf("  %s scores:", kind);
    const char* const labels[] = {"min", "1 %", "25 %", "median", "75 %", "99 %", "max"};
    // A percentile needs at least one score. Score_Databases has already refused any database
    // without genuine or impostor scores, so both lists printed this way hold some.
    for (int k = 0; k < 7; ++k)
        std::printf("%s %s %d", k ? "," : "", labels[k], Percentile(sorted, PERCENTILES[k]));
    std::printf("\n");
}

// An empty path marks the pooled set and drops the " in PATH" part of the heading.
void Print_Set(const ScoreSet& s, const std::string& path) {
    std::printf("%s%s%s: %d templates of %d fingers\n", s.name.c_str(), path.empty() ? "" : " in ",
                path.c_str(), s.templates, s.fingers);
    std::printf("  comparisons: %zu genuine, %zu impostor (%zu between first impressions)\n", s.genuine.size(),
                s.impostor.size(), s.fvc_impostor.size());
    std::printf("  %-5s  %-11s  %-24s  %-24s  %s\n", "level", "score above", "false match rate",
                "false non-match rate", "FMR, first impressions");
    for (uint32_t level = 0; level < VELQUIST_LEVELS; ++level) {
        const RatePoint all = Rates_At(s.genuine, s.impostor, LEVEL_THRESHOLDS[level]);
        // Taken for its false match rate only; the false non-match rate is the one already in all,
        // because the genuine scores are the same.
        const RatePoint fvc = Rates_At(s.genuine, s.fvc_impostor, LEVEL_THRESHOLDS[level]);
        std::printf("  %-5u  %-11d  %-24s  %-24s  %s\n", level, LEVEL_THRESHOLDS[level], Counted(all, true).c_str(),
                    Counted(all, false).c_str(), Counted(fvc, true).c_str());
    }
    const EqualErrorRate eer = Equal_Error_Rate(s.genuine, s.impostor);
    const EqualErrorRate fvc_eer = Equal_Error_Rate(s.genuine, s.fvc_impostor);
    // The thresholds have a decimal because the crossing is interpolated between two whole ones.
    std::printf("  equal error rate: %s at threshold %.1f; against first impressions only: %s at %.1f\n",
                Percent(eer.rate).c_str(), eer.threshold, Percent(fvc_eer.rate).c_str(), fvc_eer.threshold);
    std::printf("  lowest false non-match rate");
    for (std::size_t k = 0; k < 3; ++k) {
        const RatePoint p = Lowest_Fnmr_At_Fmr(s.genuine, s.impostor, FMR_BOUNDS[k].per_million);
        // The bound 0 is printed as plain "FMR 0", the others as "FMR <= 1 %" and so on. The
        // threshold shown is the one at which the rate was reached.
        std::printf("%s at FMR %s%s: %s (scores above %d)", k ? ";" : "", FMR_BOUNDS[k].per_million ? "<= " : "",
                    FMR_BOUNDS[k].label, Percent(p.fnmr).c_str(), p.threshold);
    }
    std::printf("\n");
    Print_Distribution("genuine", s.genuine);
    Print_Distribution("impostor", s.impostor);
}

// ---- The command ----

// What the command line asks for.
struct Request {
    InputFormat format = InputFormat::AUTO;
    VelquistMapping mapping = DEFAULT_MAPPING;
    bool json = false;
    // After Parse_Request this being true means that scores_path is not empty.
    bool write_scores = false;
    std::string scores_path;
    std::vector<std::string> folders;
};

// The options and folders; false, having said why, on a usage error.
bool Parse_Request(int argc, char** argv, Request& out) {
    CommandLine line(COMMAND);
    const Option& scores = line.Value("--scores");
    const FormatOption format{line};
    // Must be in the order of MAPPING_OPTIONS, since Parse_Mapping pairs the two by index.
    const Option* const mapping[3] = {&line.Value("--angles"), &line.Value("--origin"), &line.Value("--keep")};
    const Option& json = line.Flag("--json");
    if (!line.Parse(argc, argv)) return false;
    if (!format.Read(&out.format)) return false;
    if (!Parse_Mapping(mapping, &out.mapping)) return false;
    if (line.Positional().empty()) {
        Report_Error(COMMAND, "give one or more folders of templates (see velquist evaluate --help)");
        return false;
    }
    out.write_scores = scores.Given();
    out.scores_path = out.write_scores ? scores.value : std::string();
    // Without this test an empty file name would come to light only after all the scoring, when
    // the file is written.
    if (out.write_scores && out.scores_path.empty()) {
        Report_Error(COMMAND, "--scores needs a file name");
        return false;
    }
    out.json = json.Given();
    out.folders = line.Positional();
    return true;
}

// Every folder's templates. A folder's name is the database's name unless
// another folder has it too; then its path is.
bool Load_Databases(const Request& request, std::vector<Database>& databases, long long* templates) {
    // One entry per folder in the order given. The score sets are built in the same order, and
    // scoring and output pair the two by index.
    databases.assign(request.folders.size(), Database{});
    *templates = 0;
    for (std::size_t d = 0; d < databases.size(); ++d) {
        // With a slash at its end a path has an empty filename(), so db/ becomes db here. A lone /
        // is left as it is.
        std::string path = request.folders[d];
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (!Load_Database(path, request.format, request.mapping, databases[d])) return false;
        databases[d].name = std::filesystem::path(path).filename().string();
        // Left empty by a path such as /, which then serves as the name itself.
        if (databases[d].name.empty()) databases[d].name = path;
        *templates += (long long)databases[d].templates.size();
    }
    for (std::size_t a = 0; a < databases.size(); ++a) {
        bool shared = false;
        // Compares the paths and not the name fields, because those change as the outer loop goes.
        // With a/DB1 and b/DB1 the first is renamed before the second is looked at, and both must
        // still end up named by their paths.
        for (std::size_t b = 0; b < databases.size(); ++b)
            shared = shared || (a != b && std::filesystem::path(databases[a].path).filename() ==
                                              std::filesystem::path(databases[b].path).filename());
        if (shared) databases[a].name = databases[a].path;
    }
    return true;
}

// The sorted scores of every database and of all pooled; false, having said
// why, when memory runs out or a database lacks genuine or impostor pairs.
bool Score_Databases(const std::vector<Database>& databases, long long templates, std::string* scores_text,
                     std::vector<ScoreSet>& sets, ScoreSet& pooled) {
    sets.assign(databases.size(), ScoreSet{});
    Progress progress = Start_Progress("scoring", templates);
    long long done = 0;
    for (std::size_t d = 0; d < databases.size(); ++d)
        if (!Score_Database(databases[d], sets[d], scores_text, progress, done)) return false;
    Finish_Progress(progress);
    for (std::size_t d = 0; d < databases.size(); ++d) {
        Sort_Set(sets[d]);
        // An empty database fails the first test. Past both tests the first-impression list holds
        // scores as well, since two fingers each have a first impression, so none of the three
        // lists is empty from here on.
        const char* missing = sets[d].genuine.empty()    ? "no finger with two impressions"
                              : sets[d].impostor.empty() ? "fewer than two fingers"
                                                         : nullptr;
        if (missing) {
            Report_Error(COMMAND, "%s: %s (%d templates named FINGER_IMPRESSION)", databases[d].path.c_str(), missing,
                         sets[d].templates);
            return false;
        }
    }
    pooled = ScoreSet{};
    pooled.name = "pooled";
    // Joins scores that were already made; no template is compared across databases. Each
    // comparison counts once, so a database with more templates weighs more in the pooled rates.
    for (const ScoreSet& s : sets) {
        pooled.templates += s.templates;
        pooled.fingers += s.fingers;
        pooled.genuine.insert(pooled.genuine.end(), s.genuine.begin(), s.genuine.end());
        pooled.impostor.insert(pooled.impostor.end(), s.impostor.begin(), s.impostor.end());
        pooled.fvc_impostor.insert(pooled.fvc_impostor.end(), s.fvc_impostor.begin(), s.fvc_impostor.end());
    }
    // Sorted lists set end to end are not sorted as a whole: 1 5 and 2 6 make 1 5 2 6.
    Sort_Set(pooled);
    return true;
}

void Print_Results_Json(const VelquistMapping& mapping, const std::vector<Database>& databases,
                        const std::vector<ScoreSet>& sets, const ScoreSet& pooled) {
    Json j;
    j["mapping"] = Mapping_Json(mapping);
    j["score_ceiling"] = VELQUIST_SCORE_CEILING;
    j["thresholds"] = Json::array();
    for (uint32_t level = 0; level < VELQUIST_LEVELS; ++level) j["thresholds"].push_back(LEVEL_THRESHOLDS[level]);
    Json& all = j["databases"] = Json::array();
    // The array is complete before "pooled" is added to j, so the reference all is not used after
    // that.
    for (std::size_t d = 0; d < sets.size(); ++d) all.push_back(Set_Json(sets[d], databases[d].path));
    j["pooled"] = Set_Json(pooled, "");
    Print_Json(j);
}

void Print_Tables(const VelquistMapping& mapping, const std::vector<Database>& databases,
                  const std::vector<ScoreSet>& sets, const ScoreSet& pooled) {
    const MappingNames names = Mapping_Names(mapping);
    std::printf("Error rates of the search: a score above the level's threshold is a match.\n"
                "Genuine: ordered pairs of impressions of one finger; impostor: ordered pairs of\n"
                "different fingers of one database. ISO/ANSI mapping: --angles %s --origin %s --keep %s.\n\n",
                names.angles, names.origin, names.keep);
    for (std::size_t d = 0; d < sets.size(); ++d) {
        Print_Set(sets[d], databases[d].path);
        std::printf("\n");
    }
    // With one database the pooled table would only repeat it. The JSON output has "pooled" in
    // either case.
    if (sets.size() > 1) Print_Set(pooled, "");
}

}  // namespace

int Run_Evaluate(int argc, char** argv) {
    if (Wants_Help(argc, argv, HELP)) return EXIT_DONE;
    Request request;
    if (!Parse_Request(argc, argv, request)) return EXIT_USAGE;
    std::vector<Database> databases;
    long long templates = 0;
    // A database that cannot be loaded ends the command here, before any scoring; none is skipped.
    if (!Load_Databases(request, databases, &templates)) return EXIT_BAD_INPUT;
    std::vector<ScoreSet> sets;
    ScoreSet pooled;
    std::string scores_text;
    // The null pointer keeps Score_Database from building the text when no scores file was asked
    // for.
    if (!Score_Databases(databases, templates, request.write_scores ? &scores_text : nullptr, sets, pooled))
        return EXIT_BAD_INPUT;
    // Comes before the printing, so when the file cannot be written the command ends without
    // showing results.
    if (request.write_scores && !Write_Text_File(request.scores_path, scores_text)) return EXIT_OUTPUT;
    if (request.json)
        Print_Results_Json(request.mapping, databases, sets, pooled);
    else
        Print_Tables(request.mapping, databases, sets, pooled);
    return EXIT_DONE;
}

}  // namespace cli
}  // namespace velquist
