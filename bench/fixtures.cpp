/*
 * Builds the probes and galleries that timed searches run on, either from converted FVC2002 files
 * or from generated fingers. The FVC path goes in two steps: Load_Fvc2002 reads every template or
 * none, then Fvc_Workload splits them by finger number into probes and samples and fills the
 * gallery with repeated samples. The synthetic path needs no files and cannot report failure.
 * Fixed seeds drive both the shuffle and the generation, so the same inputs give the same workload
 * on each run.
 */
#include "bench/fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "enrol/enrolment.h"
#include "enrol/record_writer.h"
#include "template/decode.h"
#include "tools/synthetic.h"

namespace velquist {
namespace fixtures {
namespace {

// These ranges drive the loading loops and the reserve: 4 databases of 10 fingers with 8
// impressions make 320 templates, fingers 101 to 110.
constexpr int DATABASES = 4;
constexpr int FIRST_FINGER = 101;
constexpr int FINGERS = 10;
constexpr int IMPRESSIONS = 8;
constexpr int SYNTHETIC_SAMPLES = 320;
constexpr int SYNTHETIC_PROBE_MINUTIAE = 40;

std::string Database_Folder(int database) { return "DB" + std::to_string(database) + "_B"; }

// Fisher-Yates with the project's generator: the same order on every platform.
void Shuffle(std::vector<TemplateRecord>& records, uint64_t seed) {
    synth::Rng rng{seed};
    // Position k - 1 is swapped with one in 0..k-1, then left alone. Lists of no or one record
    // skip the loop.
    for (std::size_t k = records.size(); k > 1; --k) std::swap(records[k - 1], records[rng.Next() % k]);
}

// The record rewritten with the descriptor block of its own minutiae; a
// generated record always decodes and always has 6..60 valid minutiae.
TemplateRecord With_Descriptors(const TemplateRecord& record, RecordWriterScratch& scratch) {
    MinutiaSet set;
    // A record that does not decode is handed back unchanged, so callers always get a record for
    // each one they pass.
    if (Decode_Template(record, set) != 0) return record;
    TemplateRecord out;
    Write_Record(set.minutiae, set.count, out, scratch);
    return out;
}

}  // namespace

std::string Data_Folder(const std::string& fallback) {
    const char* env = std::getenv("VELQUIST_DATA");
    // A variable set to an empty string counts as unset; the pointer is tested first because
    // getenv returns null for a missing one.
    return env && *env ? std::string(env) : fallback;
}

std::string Fvc2002_Folder(const std::string& data_folder) { return data_folder + "/fvc2002"; }

// The loop order fixes each template's place: DB1_B/109_4 lands at index 0 * 80 + 8 * 8 + 3 = 67.
// On success `error` is left as it was.
bool Load_Fvc2002(const std::string& data_folder, std::vector<FvcTemplate>& out, std::string& error) {
    out.clear();
    out.reserve(DATABASES * FINGERS * IMPRESSIONS);
    for (int d = 1; d <= DATABASES; ++d) {
        for (int f = FIRST_FINGER; f < FIRST_FINGER + FINGERS; ++f) {
            for (int i = 1; i <= IMPRESSIONS; ++i) {
                const std::string name = Database_Folder(d) + "/" + std::to_string(f) + "_" + std::to_string(i);
                Conversion c;
                if (!Convert_File(Fvc2002_Folder(data_folder) + "/" + name + ".iso", InputFormat::ISO, c)) {
                    error = c.error;
                    // Drops what was already loaded, so a failure never leaves a partial list
                    // behind.
                    out.clear();
                    return false;
                }
                out.push_back(FvcTemplate{c.templates[0].record, name, d, f, i});
            }
        }
    }
    return true;
}

bool Have_Fvc2002(const std::string& data_folder) {
    // Tries to open DB1_B/101_1.iso, and nothing is read from it.
    std::FILE* f = std::fopen((Fvc2002_Folder(data_folder) + "/" + Database_Folder(1) + "/" +
                               std::to_string(FIRST_FINGER) + "_1.iso").c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

bool Fvc_Workload(const std::vector<FvcTemplate>& templates, const std::string& probe_name, int32_t count,
                  Workload& out, std::string& error) {
    const FvcTemplate* probe = nullptr;
    // No break, so if names were repeated the last match would win.
    for (const FvcTemplate& t : templates)
        if (t.name == probe_name) probe = &t;
    if (!probe) {
        error = "no template " + probe_name + " among the " + std::to_string(templates.size()) + " loaded";
        return false;
    }
    out = Workload{};
    out.name = "fvc2002";
    out.probes.push_back(probe->record);
    out.probe_names.push_back(probe->name);
    for (const FvcTemplate& t : templates) {
        // Compares the finger number alone, across databases. For finger 109 this sets aside 4 * 8
        // = 32 templates as probes and leaves 288 samples.
        if (t.finger != probe->finger) {
            // The named probe was already pushed first; comparing addresses, which needs `t` to be
            // a reference, keeps it from being added twice.
            out.samples.push_back(t.record);
        } else if (&t != probe) {
            out.probes.push_back(t.record);
            out.probe_names.push_back(t.name);
        }
    }
    out.gallery.reserve(std::size_t(count));
    // Cycles through the samples, so their shares differ by at most one: 100,000 records from 288
    // samples give 347 copies of each and one more of the first 64.
    for (int32_t k = 0; k < count; ++k) out.gallery.push_back(out.samples[std::size_t(k) % out.samples.size()]);
    // Breaks up the regular cycle; `samples` itself stays in load order.
    Shuffle(out.gallery, SHUFFLE_SEED);
    // Relies on eight impressions per finger: 32 probes make 4 fingers, 288 samples make 36.
    const std::size_t probe_fingers = out.probes.size() / IMPRESSIONS;
    out.description = "FVC2002-based: the " + std::to_string(out.samples.size()) + " enrolled templates of the " +
                      std::to_string(out.samples.size() / IMPRESSIONS) + " fingers not numbered " +
                      std::to_string(probe->finger) + ", repeated and shuffled; probes: the " +
                      std::to_string(out.probes.size()) + " impressions of the " + std::to_string(probe_fingers) +
                      " fingers numbered " + std::to_string(probe->finger) + " (" + probe_name + " timed alone)";
    return true;
}

Workload Synthetic_Workload(int32_t count) {
    auto scratch = std::make_unique<RecordWriterScratch>();
    Workload w;
    w.name = "synthetic";
    // A seed apart from the gallery's gives the probes their own random stream, and they stay the
    // same whatever `count` is.
    synth::Rng rng{SYNTHETIC_SEED + 1};
    for (int p = 0; p < SYNTHETIC_PROBES; ++p) {
        // A new finger each round, so no two probes are impressions of one generated finger.
        const synth::Finger finger = synth::Make_Finger(rng, SYNTHETIC_PROBE_MINUTIAE);
        w.probes.push_back(
            With_Descriptors(synth::To_Record(synth::Make_Impression(finger, rng, synth::ImpressionNoise{})), *scratch));
        w.probe_names.push_back("generated probe " + std::to_string(p + 1));
    }
    w.gallery = synth::Make_Gallery(SYNTHETIC_SEED, count);
    for (TemplateRecord& r : w.gallery) r = With_Descriptors(r, *scratch);
    // A gallery smaller than 320 is sampled whole: a count of 100 gives 100 samples.
    const std::size_t samples = w.gallery.size() < SYNTHETIC_SAMPLES ? w.gallery.size() : SYNTHETIC_SAMPLES;
    w.samples.assign(w.gallery.begin(), w.gallery.begin() + std::ptrdiff_t(samples));
    w.description = "synthetic: generated fingers of 25 to 55 minutiae, one impression each; probes: " +
                    std::to_string(SYNTHETIC_PROBES) + " impressions of other generated fingers of " +
                    std::to_string(SYNTHETIC_PROBE_MINUTIAE) + " minutiae";
    return w;
}

}  // namespace fixtures
}  // namespace velquist
