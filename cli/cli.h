// The velquist program: its commands, each in a file of its own, and the
// small parts they share, each in its own header: the command line
// (arguments.h) and the options several commands take (options.h), inputs
// and galleries (inputs.h), names in text (names.h),
// what the program says (output.h, json.h), progress bars (progress.h),
// search statuses (search_status.h) and the environment (environment.h).
// Through the public headers only: velquist.h and velquist_enrol.h.
#pragma once

#include <cstdint>

#include "cli/arguments.h"
#include "cli/environment.h"
#include "cli/exit_codes.h"
#include "cli/inputs.h"
#include "cli/json.h"
#include "cli/names.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/search_status.h"
#include "velquist.h"

namespace velquist {
namespace gallery {}
namespace cli {

// The stored galleries (gallery/: the store, the dedupe, the shard search)
// are what the commands work on.
using namespace gallery;

// The thresholds of the security levels, as the library's header gives them.
inline constexpr int32_t LEVEL_THRESHOLDS[VELQUIST_LEVELS] = VELQUIST_THRESHOLDS;

// Commands: each returns its exit code.
int Run_Enroll(int argc, char** argv);
int Run_Search(int argc, char** argv);
int Run_Score(int argc, char** argv);
int Run_PreScore(int argc, char** argv);
int Run_Inspect(int argc, char** argv);
int Run_Synth(int argc, char** argv);
int Run_Demo(int argc, char** argv);
int Run_Evaluate(int argc, char** argv);
int Run_Bench(int argc, char** argv);
int Run_Store(int argc, char** argv);
int Run_Dedupe(int argc, char** argv);
int Run_Serve(int argc, char** argv);
int Run_Show(int argc, char** argv);

}  // namespace cli
}  // namespace velquist
