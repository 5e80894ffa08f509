#!/usr/bin/env bash
# Builds the fuzz target with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a bounded time on the seed
# corpus. Any crash or sanitizer report fails.  Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-120}"
build=build-fuzz
jobs="$(nproc 2>/dev/null || echo 2)"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUIST_FUZZ=ON \
  -DVELQUIST_SANITIZE=address,undefined -DVELQUIST_BUILD_TESTS=OFF -DVELQUIST_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$jobs" --target velquist_search_fuzz velquist_fuzz_corpus
corpus="$build/corpus"
rm -rf "$corpus" && mkdir -p "$corpus"
"$build/velquist_fuzz_corpus" "$corpus"
status=0
"$build/velquist_search_fuzz" "$corpus" -max_total_time="$seconds" -max_len=5000 -print_final_stats=1 \
  -artifact_prefix="$build/" > "$build/fuzz.log" 2>&1 || status=$?
tail -n 25 "$build/fuzz.log"
if [ "$status" -ne 0 ]; then
  echo "fuzzing found a failing input (exit $status); see $build/fuzz.log" >&2
  exit 1
fi
echo "fuzzing: no crash in ${seconds}s"
