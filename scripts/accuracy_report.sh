#!/usr/bin/env bash
# Measures the search's error rates on the four FVC2002 databases and writes
# docs/accuracy.md with its pictures in docs/images/: builds the velquist
# program if needed, runs `velquist evaluate` with the default mapping and
# with each variant of the mapping study, then draws and writes the report
# with tools/accuracy_report.py under Debian's /usr/bin/python3 and its
# matplotlib (installed when absent).
# Usage: scripts/accuracy_report.sh [build-dir]   (data: $VELQUIST_DATA or ../shared/data)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
data="${VELQUIST_DATA:-../shared/data}/fvc2002"
python=/usr/bin/python3

for db in DB1_B DB2_B DB3_B DB4_B; do
  [ -f "$data/$db/101_1.iso" ] || { echo "accuracy_report: no FVC2002 records at $data/$db" >&2; exit 1; }
done

if ! "$python" -c 'import matplotlib' 2>/dev/null; then
  echo "accuracy_report: installing python3-matplotlib for $python"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq python3-matplotlib >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq python3-matplotlib >/dev/null; }
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target velquist_cli -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
prog="$build/cli/velquist"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
databases=("$data/DB1_B" "$data/DB2_B" "$data/DB3_B" "$data/DB4_B")

echo "accuracy_report: evaluating ${databases[*]}"
"$prog" evaluate --json --scores "$work/default.tsv" "${databases[@]}" >"$work/default.json" 2>"$work/default.notes"
variants=()
k=0
for options in "--angles stored" "--angles opposite" "--origin centre" "--keep quality" "--keep first" \
  "--keep central"; do
  k=$((k + 1))
  # shellcheck disable=SC2086  # the options are two words
  "$prog" evaluate --json --scores "$work/variant$k.tsv" $options "${databases[@]}" >"$work/variant$k.json" \
    2>"$work/variant$k.notes"
  variants+=(--variant "$options" "$work/variant$k.json" "$work/variant$k.tsv")
done

"$python" tools/accuracy_report.py --default "$work/default.json" "$work/default.tsv" "${variants[@]}" \
  --command "scripts/accuracy_report.sh" --markdown docs/accuracy.md --images docs/images
