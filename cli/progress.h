// A progress bar on stderr, shown only when stderr is a terminal; a timed
// one also shows the time left, from the pace since it started.
#pragma once

#include <cstdint>
#include <string>

namespace velquist {
namespace cli {

struct Progress {
    const char* what;
    long long total;
    int shown;             // permille last drawn, -1 before the first
    bool active;           // stderr is a terminal
    bool timed;            // show the time left
    long long base;        // done before it started (a resumed run)
    int64_t started_ms;    // steady clock
    int64_t drawn_ms;      // when last drawn
};
Progress Start_Progress(const char* what, long long total);
Progress Start_Timed_Progress(const char* what, long long total, long long done_before);
void Advance_Progress(Progress& p, long long done);
void Finish_Progress(Progress& p);
// Ends the bar's line before other output; the next advance redraws it.
void Interrupt_Progress(Progress& p);
// "1:02:03", "4:05": hours, minutes and seconds.
std::string Clock_Time(double seconds);

}  // namespace cli
}  // namespace velquist
