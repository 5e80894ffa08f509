// The options several commands take, each declared once with its rule:
// a command holds the ones it takes beside its own options, each declared
// on its CommandLine, and reads each after Parse. Every rule's errors are in
// the words of arguments.h; a value not given leaves the default.
#pragma once

#include <string>

#include "cli/arguments.h"
#include "cli/inputs.h"
#include "cli/progress.h"

namespace velquist {
namespace cli {

// --level N: a security level 0..7, 3 when not given.
struct LevelOption {
    const CommandLine& line;
    const Option& option;
    explicit LevelOption(CommandLine& l) : line(l), option(l.Value("--level")) {}
    bool Given() const { return option.Given(); }
    bool Read(long long* level) const;
};

// --threads N: least..1024, 0 (or none given) for every core; more than
// the machine's cores is capped at their number, with a note.
struct ThreadsOption {
    const CommandLine& line;
    const Option& option;
    long long least;
    explicit ThreadsOption(CommandLine& l, long long least_threads = 0)
        : line(l), option(l.Value("--threads")), least(least_threads) {}
    bool Read(long long* threads) const;
};

// --format F, or another option of a format (--probe-format): auto when
// not given.
struct FormatOption {
    const CommandLine& line;
    const Option& option;
    explicit FormatOption(CommandLine& l, const char* names = "--format") : line(l), option(l.Value(names)) {}
    bool Given() const { return option.Given(); }
    bool Read(InputFormat* format) const;
};

// --format F for both inputs of a command, --probe-format F and
// --gallery-format F for each alone: each side its own when given, else
// --format, else auto.
struct SideFormats {
    FormatOption format, probe, gallery;
    explicit SideFormats(CommandLine& l) : format(l), probe(l, "--probe-format"), gallery(l, "--gallery-format") {}
    bool Probe(InputFormat* out) const;
    bool Gallery(InputFormat* out) const;
};

// --progress auto|always|never (progress.h).
struct ProgressOption {
    const CommandLine& line;
    const Option& option;
    explicit ProgressOption(CommandLine& l) : line(l), option(l.Value("--progress")) {}
    bool Read(ProgressMode* mode) const;
};

// --name, --names-from, --name-by and --relative-to (Naming in inputs.h),
// and --recursive: how enroll and store add read folders and name records.
struct NamingOptions {
    const CommandLine& line;
    const Option& name;
    const Option& names_from;
    const Option& name_by;
    const Option& relative_to;
    const Option& recursive;
    explicit NamingOptions(CommandLine& l)
        : line(l), name(l.Value("--name")), names_from(l.Value("--names-from")), name_by(l.Value("--name-by")),
          relative_to(l.Value("--relative-to")), recursive(l.Flag("--recursive")) {}
    // An exit code, EXIT_DONE when they hold.
    int Read(Naming& out) const;
};

// --busy-timeout SECONDS: how long a writer of a store waits for another,
// 0..86400 (a fraction allowed), the store's default when not given.
struct BusyTimeoutOption {
    const CommandLine& line;
    const Option& option;
    explicit BusyTimeoutOption(CommandLine& l) : line(l), option(l.Value("--busy-timeout")) {}
    bool Given() const { return option.Given(); }
    // In milliseconds, left as it is when not given.
    bool Read(int* ms) const;
};

}  // namespace cli
}  // namespace velquist
