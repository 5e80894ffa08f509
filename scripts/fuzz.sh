#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them for a bounded time from the seed
# corpora kept in fuzz/corpus (which ctest replays with any compiler): the
# search target for two thirds of the time, the enrolment readers for the
# rest. Any crash or sanitizer report fails; the failing input is left in the
# build folder, and belongs in fuzz/corpus once the fault is fixed. What the
# runs add to the corpora stays in the build folder.
#   Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-120}"
build=build-fuzz
jobs="$(nproc 2>/dev/null || echo 2)"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUIST_FUZZ=ON \
  -DVELQUIST_SANITIZE=address,undefined -DVELQUIST_BUILD_TESTS=OFF -DVELQUIST_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$jobs" --target velquist_search_fuzz velquist_enrol_fuzz

# Runs one target for the given time on a fresh working corpus (where new
# inputs go) and the seed folders; fails on any finding.
run() {
  local target="$1" corpus="$2" time="$3" log="$build/$1.log" status=0
  shift 3
  "$build/$target" "$corpus" "$@" -max_total_time="$time" -max_len=5000 -print_final_stats=1 \
    -artifact_prefix="$build/$target-" > "$log" 2>&1 || status=$?
  grep -E 'INITED|DONE' "$log" | sed "s/^/$target: /"
  grep -E '^stat::' "$log" | sed "s/^/$target: /"
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "$target found a failing input (exit $status); see $log" >&2
    exit 1
  fi
}

search_corpus="$build/corpus-search"
rm -rf "$search_corpus" && mkdir -p "$search_corpus"
run velquist_search_fuzz "$search_corpus" $(( seconds * 2 / 3 )) fuzz/corpus/search

# The enrolment seeds, and real ISO records behind their format bytes when
# the shared data is there (in the build folder only: never kept).
enrol_corpus="$build/corpus-enrol"
rm -rf "$enrol_corpus" && mkdir -p "$enrol_corpus"
for f in "${VELQUIST_DATA:-../shared/data}"/fvc2002/DB*_B/10[12]_1.iso; do
  [ -f "$f" ] || continue
  for code in 0 1 2; do
    { printf "\\$(printf '%03o' "$code")"; cat "$f"; } > "$enrol_corpus/$(basename "$(dirname "$f")")_$(basename "$f")_$code"
  done
done
run velquist_enrol_fuzz "$enrol_corpus" $(( seconds - seconds * 2 / 3 )) fuzz/corpus/enrol
echo "fuzzing: no finding in ${seconds}s"
