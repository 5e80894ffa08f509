/*
 * Shows how far a long task has come, as a bar redrawn in place or as separate log lines. A
 * Progress is made by one of the Start functions, fed by Advance_Progress with the running total,
 * and closed by Finish_Progress; Interrupt_Progress frees the terminal line in between. The caller
 * owns the struct, which holds all the state, and its active and lines flags decide which form, if
 * either, is shown.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "cli/output.h"

namespace velquist {
namespace cli {

namespace {
int64_t Steady_Ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

Progress Start_Progress(const char* what, long long total) {
    const int64_t now = Steady_Ms();
    // shown starts at -1 so that the first advance draws even at 0 permille. A total of 0 leaves
    // the bar off, which also keeps Advance_Progress from dividing by it.
    return Progress{what, total, -1,  total > 0 && isatty(STDERR_FILENO) == 1, false, 0, now, 0, false,
                    PROGRESS_LINE_EVERY_MS, now, ""};
}

Progress Start_Timed_Progress(const char* what, long long total, long long done_before, ProgressMode mode,
                              const char* unit) {
    Progress p = Start_Progress(what, total);
    p.timed = true;
    p.base = done_before;
    p.unit = unit;
    const bool terminal = p.active;
    // At most one form is on: AUTO picks the bar on a terminal and lines elsewhere, ALWAYS picks
    // lines, and NEVER leaves both off.
    p.lines = total > 0 && (mode == ProgressMode::ALWAYS || (mode == ProgressMode::AUTO && !terminal));
    p.active = mode == ProgressMode::AUTO && terminal;
    return p;
}

std::string Clock_Time(double seconds) {
    // Rounds to the nearest second before splitting, so 59.6 becomes 60 and shows as "1:00", not
    // "0:60". Negative times show as "0:00".
    const long long s = seconds < 0 ? 0 : (long long)(seconds + 0.5);
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

namespace {

// ", 41:02 left" from the pace since the start.
std::string Time_Left(const Progress& p, long long done, int64_t now) {
    // Work done before a resumed start took none of this run's time, so it is left out of the
    // pace. With base 100, done 150, total 300 and 10 s elapsed, 50 items took 10 s and 150
    // remain: "0:30".
    const long long since = done - p.base;
    const double elapsed = double(now - p.started_ms) / 1000.0;
    return since > 0 ? ", " + Clock_Time(elapsed * double(p.total - done) / double(since)) + " left"
                     : ", time left not known yet";
}

}  // namespace

void Advance_Progress(Progress& p, long long done) {
    if (p.lines) {
        const int64_t now = Steady_Ms();
        // Reaching the total prints no line, whatever the time since the last one.
        if (now - p.lined_ms < p.line_every_ms || done >= p.total) return;
        p.lined_ms = now;
        std::fprintf(stderr, "velquist %s: %s of %s%s%s done (%.1f %%)%s\n", p.what, Thousands(done).c_str(),
                     Thousands(p.total).c_str(), *p.unit ? " " : "", p.unit, 100.0 * double(done) / double(p.total),
                     Time_Left(p, done, now).c_str());
        std::fflush(stderr);
        return;
    }
    if (!p.active) return;
    const int permille = int(done * 1000 / p.total);
    const int64_t now = Steady_Ms();
    // A timed bar is redrawn each second too, for its clock.
    if (permille == p.shown && !(p.timed && now - p.drawn_ms >= 1000)) return;
    p.shown = permille;
    p.drawn_ms = now;
    constexpr int WIDTH = 40;
    char bar[WIDTH + 1];
    const int filled = permille * WIDTH / 1000;
    for (int i = 0; i < WIDTH; ++i) bar[i] = i < filled ? '#' : '.';
    bar[WIDTH] = '\0';
    const std::string left = p.timed ? Time_Left(p, done, now) : "";
    // The return carriage rewrites the same line, and the trailing spaces cover the end of a
    // slightly longer earlier text.
    std::fprintf(stderr, "\r%s [%s] %lld/%lld%s   ", p.what, bar, done, p.total, left.c_str());
    std::fflush(stderr);
}

void Finish_Progress(Progress& p) {
    // A bar that was never drawn, or was interrupted and not redrawn, gets no final bar and no
    // stray newline.
    if (!p.active || p.shown < 0) return;
    Advance_Progress(p, p.total);
    std::fputc('\n', stderr);
}

void Interrupt_Progress(Progress& p) {
    if (!p.active || p.shown < 0) return;
    std::fputc('\n', stderr);
    p.shown = -1;
}

}  // namespace cli
}  // namespace velquist
