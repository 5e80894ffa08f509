/*
 * Turns the text of options shared by several commands into checked values. The Read methods pass
 * their option and the command's name to the parsing helpers of arguments.h, or compare the text
 * themselves, and a false return means the command should stop as for a usage error. Defaults are
 * stored before parsing, so an option left out still gives a usable value, except where the
 * caller's own value is kept.
 */
#include "cli/options.h"

#include <cstdint>

#include "cli/output.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace cli {

bool LevelOption::Read(long long* level) const {
    *level = 3;
    return Integer_Option(option, 0, VELQUIST_LEVELS - 1, level, line.Command());
}

bool ThreadsOption::Read(long long* threads) const {
    *threads = 0;
    // A command that cannot take 0 raises least, and the range check then refuses it here, before
    // 0 is turned into the core count.
    if (!Integer_Option(option, least, 1024, threads, line.Command())) return false;
    const int32_t cores = Velquist_Core_Count();
    // Callers receive a real count, not 0: on 8 cores, 0 gives 8, 5 stays 5, and 12 gives 8 with
    // the note.
    if (*threads == 0) *threads = cores;
    if (*threads > cores) {
        Report_Note(line.Command(), "--threads %lld is more than the %d cores of this machine: %d threads are used",
                    *threads, cores, cores);
        *threads = cores;
    }
    return true;
}

bool FormatOption::Read(InputFormat* format) const { return Format_Option(option, format, line.Command()); }

bool SideFormats::Probe(InputFormat* out) const {
    // The side's own option comes first and the shared --format second, the order in which they
    // take precedence.
    return Format_Option(probe.option, format.option, out, format.line.Command());
}

bool SideFormats::Gallery(InputFormat* out) const {
    return Format_Option(gallery.option, format.option, out, format.line.Command());
}

bool ProgressOption::Read(ProgressMode* mode) const {
    *mode = ProgressMode::AUTO;
    if (!option.Given()) return true;
    const std::string& v = option.value;
    if (v == "auto") return true;
    if (v == "always") *mode = ProgressMode::ALWAYS;
    else if (v == "never") *mode = ProgressMode::NEVER;
    else {
        Report_Error(line.Command(), "--progress must be auto, always or never, not \"%s\"", v.c_str());
        return false;
    }
    return true;
}

int NamingOptions::Read(Naming& out) const {
    return Naming_Options(name, names_from, name_by, relative_to, line.Command(), out);
}

bool BusyTimeoutOption::Read(int* ms) const {
    double seconds = 0;
    if (!Seconds_Option(option, 0, 86400, &seconds, line.Command())) return false;
    // The guard keeps the caller's value when the option is absent, as seconds is 0 then. The
    // largest value, 86400 seconds, is 86,400,000 ms and fits an int; 0.25 gives 250.
    if (option.Given()) *ms = int(seconds * 1000);
    return true;
}

}  // namespace cli
}  // namespace velquist
