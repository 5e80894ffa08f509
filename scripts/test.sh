#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need when they
# are missing (scripts/packages.sh), builds everything and runs every test,
# then lists what was skipped and why (scripts/skipped_tests.sh).
#   Usage: scripts/test.sh [build-dir]   (JOBS: build and test jobs, default every core)
# The default folder is build, Release, so a later run builds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
velquist_install_packages scripts/test.sh "${VELQUIST_PROGRAM_PACKAGES[@]}" "${VELQUIST_TEST_PACKAGES[@]}" \
    "${VELQUIST_BROWSER_TEST_PACKAGES[@]}"
build="${1:-build}"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
cmake -S . -B "$build"
cmake --build "$build" -j "$jobs"
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=$?
scripts/skipped_tests.sh "$build"
exit $status
