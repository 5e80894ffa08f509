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

#include "cli/cli.h"
#include "tools/bench_fixtures.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace cli {
namespace {

// The record counts and exit codes are typed out here while the code takes them from constants, so
// a change to one has to be made in both places.
const char BENCH_HELP[] =
    "usage: velquist bench [--threads N] [--workload W] [--gallery G --probe P]\n"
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
    "Without --gallery the galleries are built in, and timed one after another,\n"
    "the headline first. When the data folder ($VELQUIST_DATA, else\n"
    "../shared/data, else the one beside the source tree this program was built\n"
    "from) holds the FVC2002 templates, the probes are the impressions of the\n"
    "fingers numbered 109 and the galleries hold none of them:\n"
    "  fvc2002-distinct  the headline: every record its own template, one of the\n"
    "                    enrolled templates of the other fingers turned by up to\n"
    "                    20 direction units, shifted by up to 40, each minutia\n"
    "                    moved by up to 2 and turned by up to 2, up to 3 left out,\n"
    "                    with its own descriptors; made once from a fixed seed\n"
    "                    and kept ($VELQUIST_BENCH_CACHE, else a folder of the\n"
    "                    build)\n"
    "  fvc2002-repeated  those templates themselves, repeated and shuffled\n"
    "  synthetic         generated fingers, and probes of other generated fingers\n"
    "Without the templates: synthetic alone. The output says which.\n"
    "\n"
    "  --threads N    threads of the all-cores figures (default: the number of\n"
    "                 cores; more than the cores is capped at them)\n"
    "  --workload W   time only the built-in workload W\n"
    "  --gallery G    time calls on G instead: its first 29,999 records for the\n"
    "                 linear scan and, when it holds 30,000 or more, its first\n"
    "                 100,000 for the indexed scan\n"
    "  --probe P      the probes searched for in G: the first is timed\n"
    "  --format F, --probe-format F, --gallery-format F: as for search\n"
    "\n"
    "All cores: one call at a time over N threads of the library's worker pool\n"
    "(the prepared gallery's own pool for the prepared figures).\n"
    "exit: 0 every timed call ran to its end; 1 a bad input; 2 usage; 3 a timed\n"
    "      call ended with another status or with 200 matches\n";

// With an odd number of calls the median is the time of a real call, and one slow call does not
// move it: 10, 11 and 30 ms give 11.
constexpr int ONE_CORE_CALLS = 3;
constexpr int ALL_CORE_CALLS = 5;

using Clock = std::chrono::steady_clock;

// Converts to a floating-point count, so fractions of a millisecond survive: 1,500 microseconds
// give 1.5.
double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What is timed: probes searched for in the first `count` gallery records.
struct Scan {
    const char* name;                        // "linear" or "indexed"
    // Borrowed, as probes is: Time_Workload points both into its Workload, which must outlive the
    // Scan.
    const TemplateRecord* gallery;
    int32_t count;
    // The base of the printed rate. It equals count in a linear scan but is smaller in an indexed
    // one, where only the records kept by the prescreen are compared in full.
    int32_t comparisons;                     // full comparisons a call makes
    const std::vector<TemplateRecord>* probes;
};

struct Call {
    std::size_t probe;   // into Scan::probes
    int32_t status;
    int32_t matches;
    double ms;
};

// A full result array fails even with status 0, since the count alone does not tell whether the
// scan went on after the last place was filled.
bool Ran_To_The_End(const Call& c) { return c.status == VELQUIST_OK && c.matches < VELQUIST_MAX_RESULTS; }

Call Timed_Call(const Scan& scan, std::size_t probe) {
    int32_t found[VELQUIST_MAX_RESULTS];
    Call c{probe, 0, 0, 0};
    // The result array and the Call are set up before the clock starts, so the interval holds
    // little but the library call. The positions found are dropped; only their number is kept.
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
    // Takes the same probe, records, count and level as Timed_Call, so that the two times differ
    // only by the way of searching.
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
    // The records come from g, and scan supplies only the probe. g must therefore have been
    // prepared from this scan's gallery and count, or the rate would be worked out from the wrong
    // number of comparisons.
    c.status = Velquist_Gallery_Search(g, &(*scan.probes)[probe], fixtures::BENCH_LEVEL, found, &c.matches, threads);
    c.ms = Milliseconds(Clock::now() - start);
    return c;
}

// Takes its own copy, so sorting leaves the caller's order alone. Needs at least one value; an
// even number gives the mean of the middle two, so 10, 20, 30 and 40 give 25.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Comparisons a second, rounded to the nearest whole number by the added 0.5: 29,999 comparisons
// in 12 ms are 2,499,916.67 a second, printed from 2,499,917. ms must be above 0, since an
// infinite rate has no integer value.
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
        // Once false it stays false, but the remaining calls still run. A call that stopped early
        // also counts in the median; the false result is what tells the caller that the figure is
        // not one of whole scans.
        whole = whole && Ran_To_The_End(c);
        ms.push_back(c.ms);
        std::printf("  call %d: status %d, %d matches, %.1f ms\n", k + 1, c.status, c.matches, c.ms);
    }
    *median_ms = Median(ms);
    std::printf("  median %.1f ms a call: %s comparisons a second\n", *median_ms,
                Rate(scan.comparisons, *median_ms).c_str());
    return whole;
}

// The medians of one scan's four ways, in milliseconds a call.
struct ScanFigures {
    // A copy, because in Time_Built_In each Workload is gone by the time the summary is printed.
    // The scan name can stay a pointer, as it points at a string literal.
    std::string workload;
    const char* scan;
    int32_t comparisons;
    // Medians in milliseconds a call; 0 stands for a way that was not timed.
    double plain, parallel, prepared_one, prepared_all;
};

// Times one scan four ways; false when a call stopped early or failed.
bool Time_Scan(const Scan& scan, const std::vector<std::string>& probe_names, int threads, ScanFigures& f) {
    // The caller must have set f.workload, and probe_names must not be empty: the first probe is
    // the one named here and timed in all four ways.
    std::printf("%s: %s scan of %s records (%s comparisons a call), probe %s:\n", f.workload.c_str(), scan.name,
                Thousands(scan.count).c_str(), Thousands(scan.comparisons).c_str(), probe_names[0].c_str());
    const std::string all = "all cores (" + Plural(threads, "thread", "threads") + ")";
    f.scan = scan.name;
    f.comparisons = scan.comparisons;
    // Time_Workload passes the same f for its second scan. Without this reset, a failed
    // preparation would leave the first scan's prepared figures in the second scan's line.
    f.plain = f.parallel = f.prepared_one = f.prepared_all = 0;
    bool whole = Time_Calls(scan, "Velquist, one core", ONE_CORE_CALLS, &f.plain, [&] { return Timed_Call(scan, 0); });
    // The call stands to the left of && so that it runs even when whole is already false; the
    // other way round, one bad way would keep the later ones from being timed.
    whole = Time_Calls(scan, ("Velquist_Search_Parallel, " + all).c_str(), ALL_CORE_CALLS, &f.parallel,
                       [&] { return Timed_Parallel_Call(scan, 0, threads); }) && whole;

    VelquistGallery* g = nullptr;
    const Clock::time_point start = Clock::now();
    // Prepared once for both prepared ways and timed apart from them, so its cost shows in a line
    // of its own and in none of the medians.
    const int32_t status = Velquist_Gallery_Prepare(scan.gallery, scan.count, threads, &g);
    const double prepare_ms = Milliseconds(Clock::now() - start);
    if (status != VELQUIST_ENROL_OK) {
        // The two prepared figures stay 0 here, and the caller still files f, so the summary shows
        // them as 0.0 beside the two ways that were timed.
        std::printf("  prepared gallery: Velquist_Gallery_Prepare failed with status %d\n\n", status);
        return false;
    }
    std::printf("  prepared gallery: %.1f ms to prepare on %s\n", prepare_ms, all.c_str());
    whole = Time_Calls(scan, "Velquist_Gallery_Search, one core", ONE_CORE_CALLS, &f.prepared_one,
                       [&] { return Timed_Prepared_Call(scan, g, 0, 1); }) && whole;
    whole = Time_Calls(scan, ("Velquist_Gallery_Search, " + all).c_str(), ALL_CORE_CALLS, &f.prepared_all,
                       [&] { return Timed_Prepared_Call(scan, g, 0, threads); }) && whole;
    // Freed only after the last prepared call, since both lambdas above search through g.
    Velquist_Gallery_Free(g);
    // Each factor is the plain median divided by the other one, so above 1 means faster: 120 ms
    // against 30 ms prints 4.00x.
    std::printf("  against Velquist on one core: parallel %.2fx, prepared %.2fx, prepared on all cores %.2fx\n\n",
                f.plain / f.parallel, f.plain / f.prepared_one, f.plain / f.prepared_all);
    return whole;
}

// Times the linear scan and, from 30,000 records on, the indexed scan of a
// workload; false when a call stopped early or failed.
bool Time_Workload(const fixtures::Workload& w, int threads, std::vector<ScanFigures>& figures) {
    const int32_t n = int32_t(w.gallery.size());
    bool whole = true;
    ScanFigures f;
    f.workload = w.name;
    // A linear scan compares every record, so both numbers are the same. A gallery of 500 gives
    // 500 for each; a larger one is cut to its first LINEAR_GALLERY records.
    const Scan linear{"linear", w.gallery.data(), std::min(n, fixtures::LINEAR_GALLERY),
                      std::min(n, fixtures::LINEAR_GALLERY), &w.probes};
    whole = Time_Scan(linear, w.probe_names, threads, f) && whole;
    figures.push_back(f);
    if (n >= VELQUIST_PRESCREEN_FROM) {
        // Searches the whole gallery but counts only the VELQUIST_PRESCREEN_KEPT full comparisons.
        // A gallery of 45,000 records is thus timed twice: its first 29,999 as a linear scan, then
        // all 45,000 as an indexed one with 10,000 comparisons.
        const Scan indexed{"indexed", w.gallery.data(), n, VELQUIST_PRESCREEN_KEPT, &w.probes};
        whole = Time_Scan(indexed, w.probe_names, threads, f) && whole;
        figures.push_back(f);
    } else {
        std::printf("indexed scan: not timed, the gallery holds fewer than 30,000 records\n");
    }
    return whole;
}

// One line per workload and scan: the medians, milliseconds a call.
void Print_Summary(const std::vector<ScanFigures>& figures, int threads) {
    std::printf("summary, ms a call (median); all cores: %s\n", Plural(threads, "thread", "threads").c_str());
    // The column widths are repeated in the row format below and have to change with it; 17 leaves
    // room for the longest built-in name, which has 16 characters.
    std::printf("  %-17s %-8s %12s %12s %12s %12s\n", "workload", "scan", "one core", "all cores",
                "prepared one", "prepared all");
    for (const ScanFigures& f : figures)
        std::printf("  %-17s %-8s %12.1f %12.1f %12.1f %12.1f\n", f.workload.c_str(), f.scan, f.plain, f.parallel,
                    f.prepared_one, f.prepared_all);
}

std::string Cpu_Model() {
    // Where this file does not exist the first getline fails and the fallback text is returned, so
    // the report still gets its machine line.
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (line.compare(0, 10, "model name") != 0) continue;
        const std::size_t colon = line.find(':');
        // Returns the first processor's model only. From "model name : X" it skips the colon and
        // the spaces after it and gives "X".
        if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return "CPU model unknown";
}

// The data folder of the built-in galleries, or "" when none holds the
// FVC2002 templates; `looked` lists where it looked.
std::string Find_Data(std::string& looked) {
    std::vector<std::string> places;
    const char* env = std::getenv("VELQUIST_DATA");
    // Being set does not make this folder final: when it lacks the templates, the search goes on
    // to the next place.
    if (env && *env) places.push_back(env);
    places.push_back("../shared/data");
    places.push_back(VELQUIST_DEFAULT_DATA);
    for (const std::string& p : places) {
        if (fixtures::Have_Fvc2002(p)) return p;
        // Collects the places that failed, so the list is complete only when "" is returned, the
        // one case in which Time_Built_In prints it.
        looked += (looked.empty() ? "" : ", ") + fixtures::Fvc2002_Folder(p);
    }
    return "";
}

// The names of the built-in workloads to time, the headline first; `data`
// is "" without the FVC2002 templates.
std::vector<std::string> Built_In_Names(const std::string& data) {
    // Time_Built_In also checks --workload against this list, so naming an FVC2002 workload where
    // the templates are absent is a usage error, not a failed load.
    if (data.empty()) return {fixtures::SYNTHETIC};
    return {fixtures::DISTINCT, fixtures::REPEATED, fixtures::SYNTHETIC};
}

// A built-in workload; false (after a message) when the FVC2002 templates
// do not load.
bool Built_In_Workload(const std::string& name, const std::string& data, fixtures::Workload& w) {
    if (name == fixtures::SYNTHETIC) {
        // Reads nothing from the data folder, so this branch also works when data is "".
        w = fixtures::Synthetic_Workload(fixtures::INDEXED_GALLERY);
    } else {
        std::vector<fixtures::FvcTemplate> templates;
        std::string note, error;
        // The && chain loads the templates before building from them, and whichever step fails
        // leaves its reason in error. Of the two builders, only the one for the distinct gallery
        // is given note.
        const bool made =
            fixtures::Load_Fvc2002(data, templates, error) &&
            (name == fixtures::DISTINCT
                 ? fixtures::Distinct_Fvc_Workload(templates, fixtures::DEFAULT_FVC_PROBE, fixtures::INDEXED_GALLERY,
                                                   fixtures::Cache_Folder(VELQUIST_DEFAULT_BENCH_CACHE), w, note,
                                                   error)
                 : fixtures::Fvc_Workload(templates, fixtures::DEFAULT_FVC_PROBE, fixtures::INDEXED_GALLERY, w,
                                          error));
        if (!made) {
            Report_Error("bench", "%s", error.c_str());
            return false;
        }
        if (!note.empty()) std::printf("gallery %s: %s\n", name.c_str(), note.c_str());
    }
    std::printf("gallery %s: %s\n", name.c_str(), w.description.c_str());
    return true;
}

// The options of bench.
struct BenchLine {
    // Must stay the first member: members are initialised in the order they are declared, and all
    // those below register themselves on line or refer to options it holds.
    CommandLine line{"bench"};
    const ThreadsOption threads{line, 1};
    const Option& workload = line.Value("--workload");
    const Option& gallery = line.Value("--gallery");
    const Option& probe = line.Value("--probe");
    const SideFormats formats{line};
};

// The workload of --gallery and --probe; an exit code, EXIT_DONE when loaded.
int Given_Workload(const BenchLine& o, fixtures::Workload& w) {
    InputFormat probe_format, gallery_format;
    // The formats are settled before either file is opened, so a bad format is reported as a usage
    // error even when a path is wrong too.
    if (!o.formats.Probe(&probe_format) || !o.formats.Gallery(&gallery_format)) return EXIT_USAGE;
    const std::string& probe_path = o.probe.value;
    const std::string& gallery_path = o.gallery.value;
    Loaded probes, gallery;
    if (!Load_Templates(probe_path, probe_format, probes) || !Load_Templates(gallery_path, gallery_format, gallery))
        return EXIT_BAD_INPUT;
    // Time_Scan reads the first probe and its name without checking, so empty input has to be
    // stopped here.
    if (probes.records.empty() || gallery.records.empty()) {
        Report_Error("bench", "%s holds no records", (probes.records.empty() ? probe_path : gallery_path).c_str());
        return EXIT_BAD_INPUT;
    }
    // Cut before Time_Workload sees the gallery, because its indexed scan passes the full size to
    // one library call.
    if (gallery.records.size() > std::size_t(fixtures::INDEXED_GALLERY)) {
        std::printf("galleries: the first 100,000 of the %s records of %s, the most a call takes\n",
                    Thousands((long long)gallery.records.size()).c_str(), gallery_path.c_str());
        gallery.records.resize(std::size_t(fixtures::INDEXED_GALLERY));
    }
    w.name = "given";
    // Built before the moves below, which take the records away and with them the counts used
    // here.
    w.description = Plural((long long)gallery.records.size(), "record", "records") + " of " + gallery_path +
                    "; probes: " + Plural((long long)probes.records.size(), "record", "records") + " of " + probe_path;
    w.gallery = std::move(gallery.records);
    w.probes = std::move(probes.records);
    w.probe_names = std::move(probes.names);
    std::printf("galleries: %s\n", w.description.c_str());
    return EXIT_DONE;
}

// The built-in workloads (--workload W: that one) timed; whole false when a
// timed call did not run to its end. An exit code.
int Time_Built_In(const BenchLine& o, int threads, std::vector<ScanFigures>& figures, bool& whole) {
    std::string looked;
    const std::string data = Find_Data(looked);
    std::vector<std::string> names = Built_In_Names(data);
    if (o.workload.Given()) {
        const std::string only = o.workload.value;
        if (std::find(names.begin(), names.end(), only) == names.end()) {
            std::string known;
            for (const std::string& name : names) known += (known.empty() ? "" : ", ") + name;
            Report_Error("bench", "no workload %s here; there are: %s", only.c_str(), known.c_str());
            return EXIT_USAGE;
        }
        // Leaves one entry, so the loop below serves both the single workload and the full list.
        names = {only};
    }
    if (data.empty())
        std::printf("galleries: no FVC2002 templates at %s; generating synthetic ones\n", looked.c_str());
    else
        std::printf("galleries: from the FVC2002 templates at %s\n", fixtures::Fvc2002_Folder(data).c_str());
    for (const std::string& name : names) {
        fixtures::Workload w;
        // Making a gallery and timing it can both take a while. Flushing before each keeps
        // redirected output up to date, and in order with any message on stderr.
        std::fflush(stdout);
        if (!Built_In_Workload(name, data, w)) return EXIT_BAD_INPUT;
        std::printf("\n");
        std::fflush(stdout);
        // The timing stands to the left of &&, so a call that stopped early in one workload does
        // not keep the next from being timed. w lives for one round only, so the galleries are not
        // all held in memory together.
        whole = Time_Workload(w, threads, figures) && whole;
    }
    return EXIT_DONE;
}

}  // namespace

int Run_Bench(int argc, char** argv) {
    // Answered before parsing, so help is printed even when the other arguments are wrong.
    if (Wants_Help(argc, argv, BENCH_HELP)) return EXIT_DONE;
    BenchLine o;
    if (!o.line.Parse(argc, argv)) return EXIT_USAGE;
    // Comes before the kernel form is printed and before any timed call, so that the report and
    // the figures belong to the same form.
    if (!Use_Kernel_From_Environment("bench")) return EXIT_USAGE;
    if (Unexpected_Argument(o.line)) return EXIT_USAGE;
    // The two differ when exactly one was given; both or neither is fine.
    if (o.gallery.Given() != o.probe.Given()) {
        Report_Error("bench", "--gallery and --probe go together");
        return EXIT_USAGE;
    }
    if (o.gallery.Given() && o.workload.Given()) {
        Report_Error("bench", "--workload names a built-in workload; --gallery gives one");
        return EXIT_USAGE;
    }
    const int32_t cores = Velquist_Core_Count();
    long long threads = 0;
    // The last of the option checks here, still ahead of the first line of output, so a bad thread
    // count does not leave a half-printed report.
    if (!o.threads.Read(&threads)) return EXIT_USAGE;

    std::printf("machine: %s, %s\n", Plural(cores, "core", "cores").c_str(), Cpu_Model().c_str());
    std::printf("kernel form: %s (of %s)\n", Velquist_Kernel_Form(), Velquist_Kernel_Forms());
    bool whole = true;
    std::vector<ScanFigures> figures;
    if (o.gallery.Given()) {
        fixtures::Workload w;
        const int code = Given_Workload(o, w);
        // A workload that could not be loaded ends the run here, without a summary, since nothing
        // was timed.
        if (code != EXIT_DONE) return code;
        std::printf("\n");
        std::fflush(stdout);
        whole = Time_Workload(w, int(threads), figures);
    } else if (const int code = Time_Built_In(o, int(threads), figures, whole)) {
        // Any nonzero code returns here, which relies on EXIT_DONE being 0: a finished run then
        // falls through to the summary.
        return code;
    }
    // Printed even when a call stopped early, so the figures can still be read; the message and
    // exit code that follow mark them as partial.
    Print_Summary(figures, int(threads));
    if (!whole) {
        Report_Error("bench", "a timed call did not run to its end (status other than 0, or 200 matches): "
                              "its figure measures part of a scan");
        return EXIT_SEARCH_STATUS;
    }
    return EXIT_DONE;
}

}  // namespace cli
}  // namespace velquist
