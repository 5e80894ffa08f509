# Checks shared by the shell tests of the velquist program; sourced, not run.
# check NAME CONDITION... counts a pass or a named failure; run, has and
# lacks are the usual conditions; finish prints the closing line and gives
# the status.
failures=0
passed=0

check() {   # check NAME CONDITION...
    name="$1"; shift
    if "$@"; then passed=$((passed + 1)); else echo "FAILED: $name" >&2; failures=$((failures + 1)); fi
}
run() {     # run EXPECTED_EXIT COMMAND...: stdout to out, stderr to err
    want="$1"; shift
    "$@" >out 2>err
    got=$?
    [ "$got" -eq "$want" ] || { echo "exit $got, expected $want: $*" >&2; cat err >&2; return 1; }
}
has() { grep -q -- "$1" "$2" || { echo "no \"$1\" in $2:" >&2; cat "$2" >&2; return 1; }; }
lacks() { ! grep -q -- "$1" "$2" || { echo "\"$1\" in $2:" >&2; cat "$2" >&2; return 1; }; }

finish() {
    echo "$passed passed, $failures failed"
    [ "$failures" -eq 0 ]
}
