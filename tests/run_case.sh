#!/bin/sh
# Runs cases of a shell test of the velquist program.
#   Usage: run_case.sh FILE CASE PROGRAM WORK_DIR [ARGUMENT...]
# FILE defines its cases as functions case_NAME (and the fixtures they
# share); CASE is a NAME, or "all" for every case of FILE in its order, or
# "list" to print the names. Each case runs alone in a folder of its own,
# WORK_DIR/NAME, made afresh, with $prog the program; the ARGUMENTs are
# FILE's own ($1... while FILE is read). ctest runs one case a test (see
# tests/CMakeLists.txt): ctest -R 'VelquistProgram\.bad_inputs$'.
set -u
if [ $# -lt 2 ] || { [ "$2" != list ] && [ $# -lt 4 ]; }; then
    echo "usage: run_case.sh FILE CASE|all|list PROGRAM WORK_DIR [ARGUMENT...]" >&2
    exit 2
fi
case "$1" in /*) file="$1" ;; *) file="$(pwd)/$1" ;; esac
wanted="$2"
cases=$(sed -n 's/^case_\([A-Za-z0-9_]*\)() *{.*/\1/p' "$file")
if [ "$wanted" = list ]; then
    echo "$cases"
    exit 0
fi
prog="$3"
work="$4"
case "$prog" in /*) ;; */*) prog="$(pwd)/$prog" ;; esac
case "$work" in /*) ;; *) work="$(pwd)/$work" ;; esac
shift 4
tests_dir="$(cd "$(dirname "$0")" && pwd)"
. "$tests_dir/shell_checks.sh"
. "$file"

run_one() {   # run_one NAME: the case in WORK_DIR/NAME, its status
    rm -rf "$work/$1" && mkdir -p "$work/$1" && cd "$work/$1" || return 1
    failures=0; passed=0; skipped=""
    "case_$1"
    finish
}
if [ "$wanted" = all ]; then
    status=0
    for c in $cases; do
        echo "== $c"
        ( run_one "$c" ); s=$?
        [ $s -eq 0 ] || [ $s -eq 77 ] || status=1
    done
    exit $status
fi
echo "$cases" | grep -q -x -- "$wanted" || { echo "run_case.sh: no case_$wanted in $file" >&2; exit 2; }
run_one "$wanted"
