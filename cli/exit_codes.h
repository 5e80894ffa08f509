// Exit codes of every command.
#pragma once

namespace velquist {
namespace cli {

enum ExitCode {
    EXIT_DONE = 0,          // done; for search: the search ran (status 0 or -4)
    EXIT_BAD_INPUT = 1,     // an input could not be read or converted, or a record is malformed
    EXIT_USAGE = 2,         // unknown subcommand or option, missing or bad argument
    EXIT_SEARCH_STATUS = 3, // the search returned -1, -2 or -5
    EXIT_OUTPUT = 4,        // an output file could not be written
};

}  // namespace cli
}  // namespace velquist
