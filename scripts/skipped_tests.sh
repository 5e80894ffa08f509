#!/bin/sh
# What the last ctest run of a build folder skipped, and why: each test
# skipped whole (exit 77, which ctest reports as Skipped) or in part, with
# the reasons it gave: its "skipped: ..." lines, Python's unittest's "...
# skipped 'why'" and GoogleTest's GTEST_SKIP messages. Prints nothing when
# nothing was skipped. scripts/test.sh runs it after the tests.
#   Usage: scripts/skipped_tests.sh [build-dir]
log="${1:-build}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || { echo "skipped_tests.sh: no $log: run ctest first" >&2; exit 1; }
awk '
    function note(why) {
        if (!(name in said)) order[++count] = name
        said[name] = said[name] "\n    " why
    }
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; gtest_message = 0; next }
    gtest_message { note($0); gtest_message = 0; next }
    /^skipped: / { note(substr($0, 10)); next }
    / \.\.\. skipped / { why = $0; sub(/.* \.\.\. skipped /, "", why); test = $1; note(test ": " why); next }
    /: Skipped$/ { gtest_message = 1; next }
    END {
        if (!count) exit
        print "Skipped, whole or in part, and why:"
        for (k = 1; k <= count; ++k) print "  " order[k] ":" said[order[k]]
    }
' "$log"
