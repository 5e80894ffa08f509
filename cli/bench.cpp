// velquist bench: whole calls of Velquist timed on this machine, on one core
// and on all cores, with the status and match count of every timed call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>


#include "bench/fixtures.h"
#include "cli/cli.h"
#include "enrol/kernel_choice.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace cli {
namespace {

const char BENCH_HELP[] =
    "usage: velquist bench [--threads N] [--gallery G --probe P]\n"
    "                      [--format F] [--probe-format F] [--gallery-format F]\n"
    "\n"
    "Times whole calls at level 7 (threshold 240): a linear scan of 29,999 records\n"
    "and an indexed scan of 100,000 (10,000 of them compared in full), each as\n"
    "Velquist on one core, as Velquist_Search_Parallel on all cores, and on a\n"
    "prepared gallery (Velquist_Gallery_Search) on one core and on all cores.\n"
    "Prints comparisons a second and milliseconds a call, and the status and\n"
    "match count of every timed call: a figure only measures whole scans when\n"
    "every call ended with status 0 and fewer than 200 matches.\n"
    "\n"
    "Without --gallery the galleries are built in: FVC2002-based when the data\n"
    "folder ($VELQUIST_DATA, else ../shared/data, else the one beside the source\n"
    "tree this program was built from) holds the FVC2002 templates (the enrolled\n"
    "templates of the fingers numbered other than 109, repeated and shuffled, and\n"
    "as probes the impressions of the fingers numbered 109), else synthetic\n"
    "(generated fingers, and probes of other generated fingers). The output says\n"
    "which.\n"
    "\n"
    "  --threads N   threads of the all-cores figures (default: the number of\n"
    "                cores)\n"
    "  --gallery G   time calls on G instead: its first 29,999 records for the\n"
    "                linear scan and, when it holds 30,000 or more, its first\n"
    "                100,000 for the indexed scan\n"
    "  --probe P     the probes searched for in G: the first is timed\n"
    "  --format F, --probe-format F, --gallery-format F: as for search\n"
    "\n"
    "All cores: one call at a time over N threads of the library's worker pool\n"
    "(the prepared gallery's own pool for the prepared figures).\n"
    "exit: 0 every timed call ran to its end; 1 a bad input; 2 usage; 3 a timed\n"
    "      call ended with another status or with 200 matches\n";

constexpr int ONE_CORE_CALLS = 3;
constexpr int ALL_CORE_CALLS = 5;

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What is timed: probes searched for in the first `count` gallery records.
struct Scan {
    const char* name;                        // "linear" or "indexed"
    const TemplateRecord* gallery;
    int32_t count;
    int32_t comparisons;                     // full comparisons a call makes
    const std::vector<TemplateRecord>* probes;
};

struct Call {
    std::size_t probe;   // into Scan::probes
    int32_t status;
    int32_t matches;
    double ms;
};

bool Ran_To_The_End(const Call& c) { return c.status == VELQUIST_OK && c.matches < VELQUIST_MAX_RESULTS; }

Call Timed_Call(const Scan& scan, std::size_t probe) {
    int32_t found[VELQUIST_MAX_RESULTS];
    Call c{probe, 0, 0, 0};
    const Clock::time_point start = Clock::now();
    c.status = Velquist(&(*scan.probes)[probe], scan.gallery, scan.count, fixtures::BENCH_LEVEL, found, &c.matches);
    c.ms = Milliseconds(Clock::now() - start);
    return c;
}

// The same call as Velquist over `threads` threads.
Call Timed_Parallel_Call(const Scan& scan, std::size_t probe, int threads) {
    int32_t found[VELQUIST_MAX_RESULTS];
    Call c{probe, 0, 0, 0};
    const Clock::time_point start = Clock::now();
    c.status = Velquist_Search_Parallel(&(*scan.probes)[probe], scan.gallery, scan.count, fixtures::BENCH_LEVEL,
                                        found, &c.matches, threads);
    c.ms = Milliseconds(Clock::now() - start);
    return c;
}

// The same call on a prepared gallery.
Call Timed_Prepared_Call(const Scan& scan, const VelquistGallery* g, std::size_t probe, int threads) {
    int32_t found[VELQUIST_MAX_RESULTS];
    Call c{probe, 0, 0, 0};
    const Clock::time_point start = Clock::now();
    c.status = Velquist_Gallery_Search(g, &(*scan.probes)[probe], fixtures::BENCH_LEVEL, found, &c.matches, threads);
    c.ms = Milliseconds(Clock::now() - start);
    return c;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Rate(double comparisons, double ms) { return Thousands((long long)(comparisons * 1000.0 / ms + 0.5)); }

// Prints `calls` timed calls and their median; false when one stopped early
// or failed.
template <typename Timed>
bool Time_Calls(const Scan& scan, const char* how, int calls, double* median_ms, Timed timed) {
    std::printf("  %s, %d calls:\n", how, calls);
    bool whole = true;
    std::vector<double> ms;
    for (int k = 0; k < calls; ++k) {
        const Call c = timed();
        whole = whole && Ran_To_The_End(c);
        ms.push_back(c.ms);
        std::printf("  call %d: status %d, %d matches, %.1f ms\n", k + 1, c.status, c.matches, c.ms);
    }
    *median_ms = Median(ms);
    std::printf("  median %.1f ms a call: %s comparisons a second\n", *median_ms,
                Rate(scan.comparisons, *median_ms).c_str());
    return whole;
}

// Times one scan four ways; false when a call stopped early or failed.
bool Time_Scan(const Scan& scan, const std::vector<std::string>& probe_names, int threads) {
    std::printf("%s scan of %s records (%s comparisons a call), probe %s:\n", scan.name,
                Thousands(scan.count).c_str(), Thousands(scan.comparisons).c_str(), probe_names[0].c_str());
    const std::string all = "all cores (" + Plural(threads, "thread", "threads") + ")";
    double plain = 0, parallel = 0, prepared_one = 0, prepared_all = 0;
    bool whole = Time_Calls(scan, "Velquist, one core", ONE_CORE_CALLS, &plain, [&] { return Timed_Call(scan, 0); });
    whole = Time_Calls(scan, ("Velquist_Search_Parallel, " + all).c_str(), ALL_CORE_CALLS, &parallel,
                       [&] { return Timed_Parallel_Call(scan, 0, threads); }) && whole;

    VelquistGallery* g = nullptr;
    const Clock::time_point start = Clock::now();
    const int32_t status = Velquist_Gallery_Prepare(scan.gallery, scan.count, threads, &g);
    const double prepare_ms = Milliseconds(Clock::now() - start);
    if (status != VELQUIST_ENROL_OK) {
        std::printf("  prepared gallery: Velquist_Gallery_Prepare failed with status %d\n\n", status);
        return false;
    }
    std::printf("  prepared gallery: %.1f ms to prepare on %s\n", prepare_ms, all.c_str());
    whole = Time_Calls(scan, "Velquist_Gallery_Search, one core", ONE_CORE_CALLS, &prepared_one,
                       [&] { return Timed_Prepared_Call(scan, g, 0, 1); }) && whole;
    whole = Time_Calls(scan, ("Velquist_Gallery_Search, " + all).c_str(), ALL_CORE_CALLS, &prepared_all,
                       [&] { return Timed_Prepared_Call(scan, g, 0, threads); }) && whole;
    Velquist_Gallery_Free(g);
    std::printf("  against Velquist on one core: parallel %.2fx, prepared %.2fx, prepared on all cores %.2fx\n\n",
                plain / parallel, plain / prepared_one, plain / prepared_all);
    return whole;
}

std::string Cpu_Model() {
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (line.compare(0, 10, "model name") != 0) continue;
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return "CPU model unknown";
}

// The data folder of the built-in galleries, or "" when none holds the
// FVC2002 templates; `looked` lists where it looked.
std::string Find_Data(std::string& looked) {
    std::vector<std::string> places;
    const char* env = std::getenv("VELQUIST_DATA");
    if (env && *env) places.push_back(env);
    places.push_back("../shared/data");
    places.push_back(VELQUIST_DEFAULT_DATA);
    for (const std::string& p : places) {
        if (fixtures::Have_Fvc2002(p)) return p;
        looked += (looked.empty() ? "" : ", ") + fixtures::Fvc2002_Folder(p);
    }
    return "";
}

// The built-in workload; false (after a message) when the FVC2002 templates
// are there but do not load.
bool Built_In_Workload(fixtures::Workload& w) {
    std::string looked;
    const std::string data = Find_Data(looked);
    if (data.empty()) {
        std::printf("galleries: no FVC2002 templates at %s; generating synthetic ones\n", looked.c_str());
        std::fflush(stdout);
        w = fixtures::Synthetic_Workload(fixtures::INDEXED_GALLERY);
    } else {
        std::vector<fixtures::FvcTemplate> templates;
        std::string error;
        if (!fixtures::Load_Fvc2002(data, templates, error) ||
            !fixtures::Fvc_Workload(templates, fixtures::DEFAULT_FVC_PROBE, fixtures::INDEXED_GALLERY, w, error)) {
            Report_Error("bench", "%s", error.c_str());
            return false;
        }
        std::printf("galleries: from the FVC2002 templates at %s\n", fixtures::Fvc2002_Folder(data).c_str());
    }
    std::printf("galleries: %s\n", w.description.c_str());
    return true;
}

// The workload of --gallery and --probe; an exit code, EXIT_DONE when loaded.
int Given_Workload(const Arguments& args, fixtures::Workload& w) {
    InputFormat probe_format, gallery_format;
    if (!Format_Option(args, "--probe-format", &probe_format, "bench") ||
        !Format_Option(args, "--gallery-format", &gallery_format, "bench"))
        return EXIT_USAGE;
    Loaded probes, gallery;
    if (!Load_Templates(args.Get("--probe"), probe_format, probes) ||
        !Load_Templates(args.Get("--gallery"), gallery_format, gallery))
        return EXIT_BAD_INPUT;
    if (probes.records.empty() || gallery.records.empty()) {
        Report_Error("bench", "%s holds no records", (probes.records.empty() ? args.Get("--probe")
                                                                             : args.Get("--gallery")).c_str());
        return EXIT_BAD_INPUT;
    }
    if (gallery.records.size() > std::size_t(fixtures::INDEXED_GALLERY)) {
        std::printf("galleries: the first 100,000 of the %s records of %s, the most a call takes\n",
                    Thousands((long long)gallery.records.size()).c_str(), args.Get("--gallery").c_str());
        gallery.records.resize(std::size_t(fixtures::INDEXED_GALLERY));
    }
    w.name = "given";
    w.description = Plural((long long)gallery.records.size(), "record", "records") + " of " +
                    args.Get("--gallery") + "; probes: " + Plural((long long)probes.records.size(), "record", "records") +
                    " of " + args.Get("--probe");
    w.gallery = std::move(gallery.records);
    w.probes = std::move(probes.records);
    w.probe_names = std::move(probes.names);
    std::printf("galleries: %s\n", w.description.c_str());
    return EXIT_DONE;
}

}  // namespace

int Run_Bench(int argc, char** argv) {
    if (Wants_Help(argc, argv, BENCH_HELP)) return EXIT_DONE;
    Arguments args;
    if (!Parse_Arguments(argc, argv, {"--threads", "--gallery", "--probe", "--format", "--probe-format",
                                      "--gallery-format"}, {}, "bench", args))
        return EXIT_USAGE;
    if (!Use_Kernel_From_Environment("bench")) return EXIT_USAGE;
    if (Unexpected_Argument(args, "bench")) return EXIT_USAGE;
    if (args.Has("--gallery") != args.Has("--probe")) {
        Report_Error("bench", "--gallery and --probe go together");
        return EXIT_USAGE;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    long long threads = cores ? cores : 1;
    if (!Integer_Option(args, "--threads", 1, 1024, &threads, "bench")) return EXIT_USAGE;

    std::printf("machine: %s, %s\n", Plural(cores, "core", "cores").c_str(), Cpu_Model().c_str());
    std::printf("kernel form: %s (of %s)\n", Kernel_Form_In_Use(), Running_Kernel_Form_Names().c_str());
    fixtures::Workload w;
    if (args.Has("--gallery")) {
        const int code = Given_Workload(args, w);
        if (code != EXIT_DONE) return code;
    } else if (!Built_In_Workload(w)) {
        return EXIT_BAD_INPUT;
    }
    std::printf("\n");
    std::fflush(stdout);

    const int32_t n = int32_t(w.gallery.size());
    bool whole = true;
    const Scan linear{"linear", w.gallery.data(), std::min(n, fixtures::LINEAR_GALLERY),
                      std::min(n, fixtures::LINEAR_GALLERY), &w.probes};
    whole = Time_Scan(linear, w.probe_names, int(threads)) && whole;
    if (n >= VELQUIST_PRESCREEN_FROM) {
        const Scan indexed{"indexed", w.gallery.data(), n, VELQUIST_PRESCREEN_KEPT, &w.probes};
        whole = Time_Scan(indexed, w.probe_names, int(threads)) && whole;
    } else {
        std::printf("indexed scan: not timed, the gallery holds fewer than 30,000 records\n");
    }
    if (!whole) {
        Report_Error("bench", "a timed call did not run to its end (status other than 0, or 200 matches): "
                              "its figure measures part of a scan");
        return EXIT_SEARCH_STATUS;
    }
    return EXIT_DONE;
}

}  // namespace cli
}  // namespace velquist
