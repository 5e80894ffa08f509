#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them for a bounded time on their seed
# corpora: the search target for two thirds of the time, the enrolment
# readers for the rest. Any crash or sanitizer report fails.
#   Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-120}"
build=build-fuzz
jobs="$(nproc 2>/dev/null || echo 2)"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUIST_FUZZ=ON \
  -DVELQUIST_SANITIZE=address,undefined -DVELQUIST_BUILD_TESTS=OFF -DVELQUIST_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$jobs" --target velquist_search_fuzz velquist_enrol_fuzz velquist_fuzz_corpus

# Runs one target on its corpus for the given time; fails on any finding.
run() {
  local target="$1" corpus="$2" time="$3" log="$build/$1.log" status=0
  "$build/$target" "$corpus" -max_total_time="$time" -max_len=5000 -print_final_stats=1 \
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
"$build/velquist_fuzz_corpus" "$search_corpus"
run velquist_search_fuzz "$search_corpus" $(( seconds * 2 / 3 ))

# The enrolment corpus: real ISO records (when the shared data is there) and
# a text file, each behind its format byte.
enrol_corpus="$build/corpus-enrol"
rm -rf "$enrol_corpus" && mkdir -p "$enrol_corpus"
printf '\003# x y direction kind\n10 20 30 1\n40 50 60 2\n' > "$enrol_corpus/text"
for f in ../shared/data/fvc2002/DB*_B/10[12]_1.iso; do
  [ -f "$f" ] || continue
  for code in 0 1 2; do
    { printf "\\$(printf '%03o' "$code")"; cat "$f"; } > "$enrol_corpus/$(basename "$(dirname "$f")")_$(basename "$f")_$code"
  done
done
run velquist_enrol_fuzz "$enrol_corpus" $(( seconds - seconds * 2 / 3 ))
echo "fuzzing: no finding in ${seconds}s"
