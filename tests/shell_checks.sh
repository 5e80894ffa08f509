# Checks and fixtures shared by the shell tests of the velquist program;
# sourced, not run. check NAME CONDITION... counts a pass or a named
# failure; run, has and lacks are the usual conditions; skip says why a case
# cannot run here; finish prints the closing line and gives the status (77
# when the case was skipped without a check). The fixtures below write the
# inputs that several tests build on.
failures=0
passed=0
skipped=""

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
skip() {    # skip WHY: the checks that follow it in a case are not made here
    echo "skipped: $1"
    skipped="$1"
}

finish() {
    echo "$passed passed, $failures failed"
    if [ "$failures" -eq 0 ] && [ "$passed" -eq 0 ] && [ -n "$skipped" ]; then return 77; fi
    [ "$failures" -eq 0 ]
}

# The text finger: the first COUNT (default 11) of its minutiae, as lines
# "x y direction kind" on stdout.
text_finger() {   # text_finger [COUNT]
    head -n "${1:-11}" <<'T'
100 100 0 1
140 110 30 2
180 95 60 1
120 150 90 2
165 160 120 1
200 140 150 2
110 200 180 1
150 210 210 2
195 205 20 1
130 250 50 2
175 255 80 1
T
}
# A text finger of stdin moved by DX, DY (comment lines kept): the same
# finger, so it matches the unmoved one.
moved_finger() {  # moved_finger DX DY <IN >OUT
    awk -v dx="$1" -v dy="$2" '/^[0-9]/ { print $1 + dx, $2 + dy, $3, $4 } !/^[0-9]/ { print }'
}
# The first record of a gallery with its minutia count made 3: a record of
# the right size that decodes as malformed.
malformed_record() {   # malformed_record GALLERY OUT
    head -c 512 "$1" >"$2"
    printf '\003' | dd of="$2" bs=1 seek=3 conv=notrunc 2>/dev/null
}
