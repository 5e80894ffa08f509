#!/usr/bin/env bash
# Runs the whole test suite under AddressSanitizer with UndefinedBehaviorSanitizer
# (leak checks included), and under ThreadSanitizer, each in its own build
# folder.  Usage: scripts/sanitize.sh [address|thread]...
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc 2>/dev/null || echo 2)"
kinds=("$@")
[ "${#kinds[@]}" -gt 0 ] || kinds=(address thread)
for kind in "${kinds[@]}"; do
  case "$kind" in
    address) build=build-asan; sanitize=address,undefined; portable=ON ;;   # the loops' portable forms
    thread)  build=build-tsan; sanitize=thread; portable=OFF ;;
    *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
  esac
  CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUIST_SANITIZE="$sanitize" \
    -DVELQUIST_NO_VECTOR="$portable" \
    -DVELQUIST_BUILD_BENCHMARKS=OFF
  cmake --build "$build" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  TSAN_OPTIONS=halt_on_error=1 \
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
done
