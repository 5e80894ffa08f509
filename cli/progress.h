// Progress on stderr: a bar on a terminal, or lines for a log.
#pragma once

#include <cstdint>
#include <string>

namespace velquist {
namespace cli {

// A progress bar on stderr, shown only when stderr is a terminal; a timed
// one also shows the time left, from the pace since it started, and can
// instead print a line every 10 seconds (for a log).
struct Progress {
    const char* what;
    long long total;
    int shown;             // permille last drawn, -1 before the first
    bool active;           // the bar is drawn: stderr is a terminal
    bool timed;            // show the time left
    long long base;        // done before it started (a resumed run)
    int64_t started_ms;    // steady clock
    int64_t drawn_ms;      // when last drawn
    bool lines;            // a line every line_every_ms instead of the bar
    int64_t line_every_ms;
    int64_t lined_ms;      // when the last line was printed
    const char* unit;      // what total counts, for the lines ("probes")
};
// --progress auto|always|never (options.h): auto, the bar on a terminal and
// lines otherwise; always, lines whatever stderr is; never, nothing.
enum class ProgressMode { AUTO, ALWAYS, NEVER };
constexpr int64_t PROGRESS_LINE_EVERY_MS = 10000;
Progress Start_Progress(const char* what, long long total);
Progress Start_Timed_Progress(const char* what, long long total, long long done_before,
                              ProgressMode mode = ProgressMode::AUTO, const char* unit = "");
void Advance_Progress(Progress& p, long long done);
void Finish_Progress(Progress& p);
// Ends the bar's line before other output; the next advance redraws it.
void Interrupt_Progress(Progress& p);
// "1:02:03", "4:05": hours, minutes and seconds.
std::string Clock_Time(double seconds);

}  // namespace cli
}  // namespace velquist
