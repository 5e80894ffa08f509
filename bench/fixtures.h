// Galleries that the benchmarks, `velquist bench` and the baseline comparison
// time: built from the FVC2002 templates of the shared data folder, or
// generated. Either way a gallery holds nothing of its probes' fingers, so
// that every scan runs to its end (status 0, fewer than 200 matches) and a
// figure measures whole scans.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "template/template_record.h"

namespace velquist {
namespace fixtures {

constexpr int32_t LINEAR_GALLERY = 29999;    // the largest gallery of the linear scan
constexpr int32_t INDEXED_GALLERY = 100000;  // the largest gallery of the indexed scan
constexpr uint32_t BENCH_LEVEL = 7;          // threshold 240
constexpr uint64_t SHUFFLE_SEED = 20021;
constexpr uint64_t SYNTHETIC_SEED = 7;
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

// The data folder: $VELQUIST_DATA when set and not empty, else `fallback`.
std::string Data_Folder(const std::string& fallback);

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
    std::string name;                     // "fvc2002" or "synthetic"
    std::string description;              // one line: where gallery and probes come from
    std::vector<TemplateRecord> probes;   // probes[0] is the probe timed alone
    std::vector<std::string> probe_names;
    std::vector<TemplateRecord> gallery;  // the first LINEAR_GALLERY records form the linear gallery
    std::vector<TemplateRecord> samples;  // distinct gallery templates, for per-comparison stages
};

// The probe named (as FvcTemplate::name) and every impression of its finger
// number in the four databases (in load order after it) against `count`
// records: the templates of every other finger number, repeated and
// shuffled with SHUFFLE_SEED. samples holds each of those templates once.
// False with `error` when the probe is not among the templates.
bool Fvc_Workload(const std::vector<FvcTemplate>& templates, const std::string& probe_name, int32_t count,
                  Workload& out, std::string& error);

// SYNTHETIC_PROBES impressions of as many generated fingers against `count`
// records of unrelated generated fingers (synth::Make_Gallery with
// SYNTHETIC_SEED), all with descriptor blocks. samples holds the first 320
// gallery records.
Workload Synthetic_Workload(int32_t count);

}  // namespace fixtures
}  // namespace velquist
