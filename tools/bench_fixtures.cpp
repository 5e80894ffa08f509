/*
 * Builds the probe and gallery sets a benchmark runs on, either from FVC2002 template files or
 * from generated fingers. Load_Fvc2002 reads the templates; Fvc_Workload splits them by finger
 * number into probes and enrolled samples and repeats the samples to the size asked for;
 * Distinct_Fvc_Workload reuses that split but turns, shifts and jitters each copy. Random choices
 * come from generators with fixed seeds, so the order of the draws is part of the result. The
 * distinct gallery can be kept in a cache folder under a name that carries a digest of its inputs.
 */
#include "tools/bench_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "velquist_enrol.h"

namespace velquist {
namespace fixtures {
namespace {

// 4 databases of 10 fingers with 8 impressions make 320 templates; the fingers are numbered 101 to
// 110 in each database.
constexpr int DATABASES = 4;
constexpr int FIRST_FINGER = 101;
constexpr int FINGERS = 10;
constexpr int IMPRESSIONS = 8;
constexpr int SYNTHETIC_SAMPLES = 320;
constexpr int SYNTHETIC_PROBE_MINUTIAE = 40;
constexpr double PI = 3.14159265358979323846;
constexpr double RADIANS_PER_UNIT = 1.5 * PI / 180.0;   // a direction unit is 1.5 degrees
constexpr std::size_t FEWEST_MINUTIAE = 6;               // of a record
// Changed whenever Moved_Template or the distinct gallery's order changes,
// so that a cached gallery of the older rules is never read.
constexpr const char* DISTINCT_RULES = "distinct gallery, rules 1";

std::string Database_Folder(int database) { return "DB" + std::to_string(database) + "_B"; }

// Fisher-Yates with the project's generator: the same order on every platform.
void Shuffle(std::vector<TemplateRecord>& records, uint64_t seed) {
    // The last open place is swapped with one drawn from those up to and including it, so a list
    // of none or one is left alone and draws nothing.
    generated::Rng rng{seed};
    for (std::size_t k = records.size(); k > 1; --k) std::swap(records[k - 1], records[rng.Next() % k]);
}

// The minutiae of a record; false for a malformed record.
bool Decoded(const TemplateRecord& record, std::vector<VelquistMinutia>& out) {
    // Decoded into a local array of the largest size first, so out keeps its old contents when the
    // record is refused.
    VelquistMinutia minutiae[VELQUIST_MAX_MINUTIAE];
    int32_t count = 0;
    if (Velquist_Decode_Record(&record, minutiae, &count, nullptr, 0) != VELQUIST_ENROL_OK) return false;
    out.assign(minutiae, minutiae + count);
    return true;
}

// The centre of the bounding box of the minutiae, each half truncated toward
// zero: where the distinct gallery turns a template.
void Centre(const std::vector<VelquistMinutia>& minutiae, int32_t* cx, int32_t* cy) {
    // Starts from the first minutia, so the list must not be empty. With x from -5 to 2 the centre
    // is -3 / 2 = -1, not -2.
    int32_t min_x = minutiae[0].x, max_x = min_x, min_y = minutiae[0].y, max_y = min_y;
    for (const VelquistMinutia& m : minutiae) {
        min_x = std::min(min_x, m.x);
        max_x = std::max(max_x, m.x);
        min_y = std::min(min_y, m.y);
        max_y = std::max(max_y, m.y);
    }
    *cx = (min_x + max_x) / 2;
    *cy = (min_y + max_y) / 2;
}

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// FNV-1a, 64 bits: names the cached gallery after everything it is made of.
struct Digest {
    // Each Add carries on from the value left by the last, so the order of the calls counts as
    // much as the data.
    uint64_t value = 0xCBF29CE484222325ull;
    void Add(const void* data, std::size_t n) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        // The product wraps modulo 2^64, as unsigned arithmetic does and the hash expects.
        for (std::size_t k = 0; k < n; ++k) value = (value ^ p[k]) * 0x100000001B3ull;
    }
    // The terminating zero is hashed too, so "ab" then "c" differs from "a" then "bc".
    void Add(const std::string& s) { Add(s.data(), s.size() + 1); }
};

bool Read_Gallery(const std::string& path, int32_t count, std::vector<TemplateRecord>& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.resize(std::size_t(count));
    // The file is bare records with no header, so its length is the check: it must hold exactly
    // count records, and one byte more or less refuses it.
    const bool whole = std::fread(out.data(), sizeof(TemplateRecord), out.size(), f) == out.size() &&
                       std::fgetc(f) == EOF && !std::ferror(f);
    std::fclose(f);
    // The caller appends to out after a failed read; records left here would come on top of the
    // newly made ones.
    if (!whole) out.clear();
    return whole;
}

// Written under a temporary name and renamed: the cache holds a whole
// gallery or none.
bool Write_Gallery(const std::string& folder, const std::string& path, const std::vector<TemplateRecord>& records) {
    std::error_code ignored;
    // A folder that could not be made shows up as a failed fopen just below.
    std::filesystem::create_directories(folder, ignored);
    // Beside the final path, so that the rename stays within one folder.
    const std::string partial = path + ".partial";
    std::FILE* f = std::fopen(partial.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(records.data(), sizeof(TemplateRecord), records.size(), f) == records.size();
    // fclose comes first, so the file is closed whatever fwrite said, and buffered data that fails
    // to reach the disk at closing counts as a failure. The rename is tried only when both went
    // well.
    if (std::fclose(f) != 0 || !written || std::rename(partial.c_str(), path.c_str()) != 0) {
        std::remove(partial.c_str());
        return false;
    }
    return true;
}

std::string Hex(uint64_t v) {
    // 16 digits and the terminating zero; padding keeps the width fixed, 255 giving
    // 00000000000000ff.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

std::string Data_Folder(const std::string& fallback) {
    // A variable set to nothing counts as not set.
    const char* env = std::getenv("VELQUIST_DATA");
    return env && *env ? std::string(env) : fallback;
}

// An empty result, possible only through an empty fallback, turns caching off in
// Distinct_Fvc_Workload.
std::string Cache_Folder(const std::string& fallback) {
    const char* env = std::getenv("VELQUIST_BENCH_CACHE");
    return env && *env ? std::string(env) : fallback;
}

std::string Fvc2002_Folder(const std::string& data_folder) { return data_folder + "/fvc2002"; }

// All or nothing: the first file that fails empties out and puts the converter's message in error.
// The order is database, finger, impression, so DB2_B/103_5 lands at index (10 + 2) * 8 + 4 = 100.
bool Load_Fvc2002(const std::string& data_folder, std::vector<FvcTemplate>& out, std::string& error) {
    out.clear();
    out.reserve(DATABASES * FINGERS * IMPRESSIONS);
    for (int d = 1; d <= DATABASES; ++d) {
        for (int f = FIRST_FINGER; f < FIRST_FINGER + FINGERS; ++f) {
            for (int i = 1; i <= IMPRESSIONS; ++i) {
                const std::string name = Database_Folder(d) + "/" + std::to_string(f) + "_" + std::to_string(i);
                TemplateRecord record;
                int32_t count = 0;
                char message[VELQUIST_ENROL_MESSAGE_BYTES];
                // There is room for one record only. A file with more views answers SHORT_BUFFER,
                // which is no failure here: count then sizes the second call.
                const int32_t status =
                    Velquist_Convert_File((Fvc2002_Folder(data_folder) + "/" + name + ".iso").c_str(),
                                          VELQUIST_FORMAT_ISO, &record, 1, &count, message, int32_t(sizeof message));
                if (status != VELQUIST_ENROL_OK && status != VELQUIST_ENROL_SHORT_BUFFER) {
                    error = message;
                    out.clear();
                    return false;
                }
                if (status == VELQUIST_ENROL_SHORT_BUFFER) {   // the first finger view of several
                    std::vector<TemplateRecord> views(static_cast<std::size_t>(count));
                    Velquist_Convert_File((Fvc2002_Folder(data_folder) + "/" + name + ".iso").c_str(),
                                          VELQUIST_FORMAT_ISO, views.data(), count, &count, nullptr, 0);
                    record = views[0];
                }
                out.push_back(FvcTemplate{record, name, d, f, i});
            }
        }
    }
    return true;
}

// Looks for DB1_B/101_1.iso alone; a gap further on is found only by Load_Fvc2002.
bool Have_Fvc2002(const std::string& data_folder) {
    std::FILE* f = std::fopen((Fvc2002_Folder(data_folder) + "/" + Database_Folder(1) + "/" +
                               std::to_string(FIRST_FINGER) + "_1.iso").c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

bool Fvc_Workload(const std::vector<FvcTemplate>& templates, const std::string& probe_name, int32_t count,
                  Workload& out, std::string& error) {
    // Points into templates, so the split below can tell the probe from its fellows by address.
    const FvcTemplate* probe = nullptr;
    for (const FvcTemplate& t : templates)
        if (t.name == probe_name) probe = &t;
    if (!probe) {
        error = "no template " + probe_name + " among the " + std::to_string(templates.size()) + " loaded";
        return false;
    }
    out = Workload{};
    out.name = REPEATED;
    // The named probe goes first, ahead of the loading order, so it is found at index 0.
    out.probes.push_back(probe->record);
    out.probe_names.push_back(probe->name);
    for (const FvcTemplate& t : templates) {
        // The number is compared across databases, so finger 101 of all four is kept out of the
        // gallery though these are different fingers. From the full 320 templates this gives 32
        // probes and 288 samples.
        if (t.finger != probe->finger) {
            out.samples.push_back(t.record);
            out.sources.push_back("fvc2002/" + t.name + ".iso");
        } else if (&t != probe) {
            out.probes.push_back(t.record);
            out.probe_names.push_back(t.name);
        }
    }
    out.gallery.reserve(std::size_t(count));
    // Goes round the samples: 1000 records from 288 samples hold the first 136 four times and the
    // others three times. A count above 0 needs at least one template with another finger number.
    for (int32_t k = 0; k < count; ++k) out.gallery.push_back(out.samples[std::size_t(k) % out.samples.size()]);
    Shuffle(out.gallery, SHUFFLE_SEED);
    const std::size_t probe_fingers = out.probes.size() / IMPRESSIONS;
    out.description = "FVC2002, repeated: the " + std::to_string(out.samples.size()) + " enrolled templates of the " +
                      std::to_string(out.samples.size() / IMPRESSIONS) + " fingers not numbered " +
                      std::to_string(probe->finger) + ", repeated and shuffled; probes: the " +
                      std::to_string(out.probes.size()) + " impressions of the " + std::to_string(probe_fingers) +
                      " fingers numbered " + std::to_string(probe->finger) + " (" + probe_name + " timed alone)";
    return true;
}

// The draws run in a fixed order: turn, shift, then x, y and direction for each minutia, then
// those left out. Reordering them changes every later record from the same generator. A record
// that cannot be decoded is returned as it is, before any draw.
TemplateRecord Moved_Template(const TemplateRecord& record, generated::Rng& rng) {
    std::vector<VelquistMinutia> set;
    if (!Decoded(record, set)) return record;
    int32_t cx = 0, cy = 0;
    Centre(set, &cx, &cy);
    const int turn = rng.Uniform(-MAX_TURN, MAX_TURN);
    const int sx = rng.Uniform(-MAX_SHIFT, MAX_SHIFT), sy = rng.Uniform(-MAX_SHIFT, MAX_SHIFT);
    // A turn of 10 units is 15 degrees and takes an offset of (100, 0) to about (97, 26), before
    // shift and jitter.
    const double c = std::cos(turn * RADIANS_PER_UNIT), s = std::sin(turn * RADIANS_PER_UNIT);
    std::vector<VelquistMinutia> moved;
    for (VelquistMinutia m : set) {
        const double dx = m.x - cx, dy = m.y - cy;
        // Turned the way directions count: from +x towards +y.
        const int x = int(std::lround(cx + dx * c - dy * s)) + sx + rng.Uniform(-MAX_JITTER, MAX_JITTER);
        const int y = int(std::lround(cy + dx * s + dy * c)) + sy + rng.Uniform(-MAX_JITTER, MAX_JITTER);
        // A minutia moved out of range stays at the edge instead of being lost: 780 becomes 767.
        m.x = Clamp(x, -256, 767);
        m.y = Clamp(y, -256, 767);
        const int d = m.direction + turn + rng.Uniform(-MAX_DIRECTION_JITTER, MAX_DIRECTION_JITTER);
        // 240 units make a full circle. % keeps the sign of a negative number, hence the second
        // step: -5 becomes 235, and 245 becomes 5.
        m.direction = ((d % 240) + 240) % 240;
        moved.push_back(m);
    }
    // Stops at six minutiae, whatever was drawn: a record of 8 with 3 to drop loses 2, and one of
    // 6 or fewer loses none.
    for (int dropped = rng.Uniform(0, MAX_DROPPED); dropped > 0 && moved.size() > FEWEST_MINUTIAE;
         --dropped)
        moved.erase(moved.begin() + std::ptrdiff_t(rng.Next() % moved.size()));
    // The record is built anew from the moved minutiae, not patched. If that is refused the source
    // record stands in, so the gallery still gets its full count.
    TemplateRecord out;
    return Velquist_Write_Record(moved.data(), int32_t(moved.size()), &out, nullptr, 0) == VELQUIST_ENROL_OK ? out
                                                                                                            : record;
}

bool Distinct_Fvc_Workload(const std::vector<FvcTemplate>& templates, const std::string& probe_name, int32_t count,
                           const std::string& cache_folder, Workload& out, std::string& note, std::string& error) {
    Workload repeated;
    // Called for the split into probes and samples; its gallery of one record is not used.
    if (!Fvc_Workload(templates, probe_name, 1, repeated, error)) return false;
    out = Workload{};
    out.name = DISTINCT;
    out.probes = std::move(repeated.probes);
    out.probe_names = std::move(repeated.probe_names);
    out.sources = std::move(repeated.sources);
    // The records stay in repeated, which must outlive this reference; out.sources holds only
    // their file names.
    const std::vector<TemplateRecord>& sources = repeated.samples;
    int finger = 0;
    for (const FvcTemplate& t : templates)
        if (t.name == probe_name) finger = t.finger;

    // A change in any of these inputs leads to another file name, so an old gallery is passed over
    // without being opened. The limits used by Moved_Template and SHUFFLE_SEED are not hashed:
    // changing one calls for a new DISTINCT_RULES.
    Digest digest;
    digest.Add(DISTINCT_RULES);
    digest.Add(&DISTINCT_SEED, sizeof DISTINCT_SEED);
    digest.Add(&count, sizeof count);
    digest.Add(sources.data(), sources.size() * sizeof(TemplateRecord));
    const std::string path = cache_folder + "/" + DISTINCT + "-" + std::to_string(count) + "-" +
                             Hex(digest.value) + ".records";
    if (!cache_folder.empty() && Read_Gallery(path, count, out.gallery)) {
        note = "read from " + path;
    } else {
        // One generator runs through the whole gallery, so two copies of the same source get
        // different draws.
        generated::Rng rng{DISTINCT_SEED};
        out.gallery.reserve(std::size_t(count));
        for (int32_t k = 0; k < count; ++k)
            out.gallery.push_back(Moved_Template(sources[std::size_t(k) % sources.size()], rng));
        // Shuffled before it is written, so a gallery read from the cache is already in its final
        // order.
        Shuffle(out.gallery, SHUFFLE_SEED);
        // A cache that cannot be written is no error: the gallery in memory is complete, and note
        // tells what happened.
        if (cache_folder.empty())
            note = "made anew (no cache folder)";
        else if (Write_Gallery(cache_folder, path, out.gallery))
            note = "made and written to " + path;
        else
            note = "made anew (" + path + " could not be written)";
    }
    // The samples are moved records from the front of the shuffled gallery, so sources[k] does not
    // name the origin of samples[k].
    const std::size_t samples = std::min(out.gallery.size(), sources.size());
    out.samples.assign(out.gallery.begin(), out.gallery.begin() + std::ptrdiff_t(samples));
    out.description = "FVC2002, distinct: each record one of the " + std::to_string(sources.size()) +
                      " enrolled templates of the fingers not numbered " + std::to_string(finger) +
                      ", turned by up to " + std::to_string(MAX_TURN) + " direction units, shifted by up to " +
                      std::to_string(MAX_SHIFT) + ", minutiae moved by up to " + std::to_string(MAX_JITTER) +
                      " and turned by up to " + std::to_string(MAX_DIRECTION_JITTER) + ", up to " +
                      std::to_string(MAX_DROPPED) + " left out, with its own descriptors; probes as for " +
                      REPEATED;
    return true;
}

Workload Synthetic_Workload(int32_t count) {
    Workload w;
    w.name = "synthetic";
    // The probes have a generator with a seed of their own, apart from the gallery's below.
    generated::Rng rng{SYNTHETIC_SEED + 1};
    for (int p = 0; p < SYNTHETIC_PROBES; ++p) {
        const generated::Finger finger = generated::Make_Finger(rng, SYNTHETIC_PROBE_MINUTIAE);
        w.probes.push_back(generated::Enrolled(generated::Make_Impression(finger, rng, generated::ImpressionNoise{})));
        w.probe_names.push_back("generated probe " + std::to_string(p + 1));
    }
    generated::Unrelated unrelated(SYNTHETIC_SEED);
    w.gallery.reserve(std::size_t(count));
    for (int32_t k = 0; k < count; ++k) w.gallery.push_back(generated::Enrolled(unrelated.Next()));
    // At most 320 samples, or the whole gallery when it is smaller: a count of 100 gives 100.
    const std::size_t samples = w.gallery.size() < SYNTHETIC_SAMPLES ? w.gallery.size() : SYNTHETIC_SAMPLES;
    w.samples.assign(w.gallery.begin(), w.gallery.begin() + std::ptrdiff_t(samples));
    w.description = "synthetic: generated fingers of 25 to 55 minutiae, one impression each; probes: " +
                    std::to_string(SYNTHETIC_PROBES) + " impressions of other generated fingers of " +
                    std::to_string(SYNTHETIC_PROBE_MINUTIAE) + " minutiae";
    return w;
}

}  // namespace fixtures
}  // namespace velquist
