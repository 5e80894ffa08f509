#!/usr/bin/env bash
# Installs the Debian packages that the libraries and the program need when
# they are missing (scripts/packages.sh), builds them (Release, no tests, no
# benchmarks) in build-demo, a folder of its own that leaves the tests' build
# alone, and runs `velquist demo` with the arguments given.
#   Usage: scripts/demo.sh [velquist demo options]   (JOBS: build jobs, default every core)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
velquist_install_packages scripts/demo.sh "${VELQUIST_PROGRAM_PACKAGES[@]}"
build=build-demo
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
echo "scripts/demo.sh: building the libraries and the program in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELQUIST_BUILD_TESTS=OFF -DVELQUIST_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
exec "$build/cli/velquist" demo "$@"
