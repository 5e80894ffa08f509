// Galleries that the benchmarks, `velquist bench`, the baseline comparison
// and the side-by-side run with the peer time: built from the FVC2002
// templates of the shared data folder, or generated. Every gallery holds
// nothing of its probes' fingers, so that every scan runs to its end (status
// 0, fewer than 200 matches) and a figure measures whole scans.
//
// Three workloads, the headline first:
//   fvc2002-distinct  every record its own template: an FVC2002 template
//                     moved as another capture would move it, with its own
//                     descriptors; what a real gallery's candidates cost
//   fvc2002-repeated  the FVC2002 templates themselves, repeated: few
//                     distinct templates, hot in the caches
//   synthetic         generated fingers, for machines without the data
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/fingers.h"
#include "velquist.h"

namespace velquist {

// The records of the public header, as the engine names them too.
using TemplateRecord = ::VelquistRecord;

namespace fixtures {

constexpr int32_t LINEAR_GALLERY = 29999;    // the largest gallery of the linear scan
constexpr int32_t INDEXED_GALLERY = 100000;  // the largest gallery of the indexed scan
constexpr uint32_t BENCH_LEVEL = 7;          // threshold 240
constexpr uint64_t SHUFFLE_SEED = 20021;
constexpr uint64_t SYNTHETIC_SEED = 7;
constexpr uint64_t DISTINCT_SEED = 20022;
constexpr int SYNTHETIC_PROBES = 32;         // as many as the FVC2002-based galleries have

// The probe timed alone on the FVC2002-based galleries: 30 minutiae, the
// median of the 320 templates. Its finger number (109) in all four databases
// gives the probes of the concurrent calls, and the gallery holds none of
// those four fingers.
constexpr const char* DEFAULT_FVC_PROBE = "DB1_B/109_4";

// One enrolled template of the FVC2002 folders.
struct FvcTemplate {
    TemplateRecord record;
    std::string name;   // "DB1_B/101_3": database folder, finger, impression
    int database;       // 1..4
    int finger;         // 101..110
    int impression;     // 1..8
};

// The names of the workloads, as benchmarks, files and the program's output
// call them.
constexpr const char* DISTINCT = "fvc2002-distinct";
constexpr const char* REPEATED = "fvc2002-repeated";
constexpr const char* SYNTHETIC = "synthetic";

// How far the records of the distinct gallery are moved from their
// templates: turned about the centre of their bounding box by up to
// MAX_TURN direction units either way, shifted by up to MAX_SHIFT units per
// axis, each minutia moved by up to MAX_JITTER units per axis and turned by
// up to MAX_DIRECTION_JITTER units, and up to MAX_DROPPED minutiae left out
// (never below 6).
constexpr int MAX_TURN = 20;
constexpr int MAX_SHIFT = 40;
constexpr int MAX_JITTER = 2;
constexpr int MAX_DIRECTION_JITTER = 2;
constexpr int MAX_DROPPED = 3;

// The data folder: $VELQUIST_DATA when set and not empty, else `fallback`.
std::string Data_Folder(const std::string& fallback);

// Where the distinct gallery is kept once made: $VELQUIST_BENCH_CACHE when
// set and not empty, else `fallback`.
std::string Cache_Folder(const std::string& fallback);

// The folder Load_Fvc2002 reads: DATA/fvc2002.
std::string Fvc2002_Folder(const std::string& data_folder);

// True when DATA/fvc2002 holds the first file of the first database; says
// nothing of the others (Load_Fvc2002 does).
bool Have_Fvc2002(const std::string& data_folder);

// Converts DATA/fvc2002/DB1_B..DB4_B/FFF_I.iso (ISO/IEC 19794-2, through the
// enrolment library, so the records carry descriptor blocks) in database,
// finger, impression order. False with `error` set when a folder or file is
// missing or a file does not convert.
bool Load_Fvc2002(const std::string& data_folder, std::vector<FvcTemplate>& out, std::string& error);

// Probes and what they are searched against.
struct Workload {
    std::string name;                     // DISTINCT, REPEATED, SYNTHETIC, or the program's "given"
    std::string description;              // one line: where gallery and probes come from
    std::vector<TemplateRecord> probes;   // probes[0] is the probe timed alone
    std::vector<std::string> probe_names;
    std::vector<TemplateRecord> gallery;  // the first LINEAR_GALLERY records form the linear gallery
    std::vector<TemplateRecord> samples;  // distinct gallery templates, for per-comparison stages
    // FVC2002 workloads: the templates the gallery is made from, as paths in
    // the data folder ("fvc2002/DB1_B/101_1.iso"), in the order the repeated
    // gallery repeats them.
    std::vector<std::string> sources;
};

// The probe named (as FvcTemplate::name) and every impression of its finger
// number in the four databases (in load order after it) against `count`
// records: the templates of every other finger number, repeated and
// shuffled with SHUFFLE_SEED. samples holds each of those templates once.
// False with `error` when the probe is not among the templates.
bool Fvc_Workload(const std::vector<FvcTemplate>& templates, const std::string& probe_name, int32_t count,
                  Workload& out, std::string& error);

// The probes of Fvc_Workload against `count` distinct records: record k is
// made from template k modulo their number (of the templates Fvc_Workload
// repeats), moved as MAX_TURN and the others above allow with a generator
// seeded with DISTINCT_SEED, and enrolled with its own descriptors; then the
// records are shuffled. The gallery is read from `cache_folder` when it
// holds the gallery of these templates and this count, and written there
// (whole, or not at all) when it does not; an empty `cache_folder`, or one
// that cannot be written, makes it anew each time. `note` says which.
// samples holds the first gallery records, as many as there are templates.
bool Distinct_Fvc_Workload(const std::vector<FvcTemplate>& templates, const std::string& probe_name, int32_t count,
                           const std::string& cache_folder, Workload& out, std::string& note, std::string& error);

// One template moved as for the distinct gallery, by the next draws of
// `rng`, and written with its own descriptors. A record that does not
// decode is returned as it is.
TemplateRecord Moved_Template(const TemplateRecord& record, generated::Rng& rng);

// SYNTHETIC_PROBES impressions of as many generated fingers against `count`
// records of unrelated generated fingers (generated::Unrelated with
// SYNTHETIC_SEED), all with descriptor blocks. samples holds the first 320
// gallery records.
Workload Synthetic_Workload(int32_t count);

}  // namespace fixtures
}  // namespace velquist
