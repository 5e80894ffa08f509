#!/usr/bin/env bash
# Times whole calls of Velquist, one core, level 7, of a baseline commit and
# of this working tree in one run, on the same galleries, and prints the
# ratios. Both are built in a temporary folder (Release); one driver that
# uses only include/velquist.h is built against each library, and the two
# take turns, call for call, so that a drift of the machine's speed falls on
# both. Every timed call must run to its end (status 0, fewer than 200
# matches), or the script fails.
#
#   scripts/bench_compare.sh [BASELINE] [ROUNDS]
#
# BASELINE: a commit, default a8377f9 (the build before the speed work).
# ROUNDS: turns of each build on each scan, default 5. Galleries: the
# FVC2002-based ones when $VELQUIST_DATA (else ../shared/data) holds the
# templates, and the synthetic ones.
set -euo pipefail
cd "$(dirname "$0")/.."
baseline="${1:-a8377f9}"
rounds="${2:-5}"
jobs="$(nproc 2>/dev/null || echo 2)"
[ "$jobs" -le 8 ] || jobs=8
export VELQUIST_DATA="${VELQUIST_DATA:-$PWD/../shared/data}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

build() {   # build SOURCE FOLDER TARGET...
    local src="$1" out="$2"; shift 2
    cmake -S "$src" -B "$out" -DCMAKE_BUILD_TYPE=Release -DVELQUIST_BUILD_TESTS=OFF \
          -DVELQUIST_BUILD_BENCHMARKS=OFF >"$out.log" 2>&1 \
        && cmake --build "$out" -j "$jobs" --target "$@" >>"$out.log" 2>&1 \
        || { echo "bench_compare: building $src failed; the end of its log:" >&2; tail -20 "$out.log" >&2; exit 1; }
}

# One driver, from this tree's source, against the library of a build.
driver() {   # driver SOURCE BUILD OUTPUT
    "${CXX:-c++}" -std=c++17 -O2 -I"$1/include" bench/time_calls.cpp -o "$3" \
        -L"$2" -lvelquist -Wl,-rpath,"$2"
}

base_commit="$(git rev-parse --short "$baseline^{commit}")"
current="$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . 2>/dev/null || echo ' with uncommitted changes')"
echo "building baseline $base_commit and this tree ($current) in $tmp"
mkdir -p "$tmp/baseline-src" "$tmp/galleries"
git archive "$base_commit" | tar -x -C "$tmp/baseline-src"
build "$tmp/baseline-src" "$tmp/baseline" velquist
build . "$tmp/current" velquist velquist_bench_galleries
driver "$tmp/baseline-src" "$tmp/baseline" "$tmp/calls-baseline"
driver . "$tmp/current" "$tmp/calls-current"
"$tmp/current/velquist_bench_galleries" "$tmp/galleries"

# One turn: a build's calls on one scan, each line "build workload scan ms".
turn() {   # turn BUILD WORKLOAD SCAN COUNT CALLS
    local lines
    if ! lines="$("$tmp/calls-$1" "$tmp/galleries/$2.probe" "$tmp/galleries/$2.gallery" "$4" "$5")"; then
        printf '%s\n' "$lines" >&2
        echo "bench_compare: a call of the $1 build on the $2 $3 scan did not run to its end" \
             "(lines: call ms status matches)" >&2
        exit 1
    fi
    awk -v b="$1" -v w="$2" -v s="$3" '{ print b, w, s, $2 }' <<<"$lines" >>"$tmp/times"
}

workloads=""
for w in fvc2002 synthetic; do [ -f "$tmp/galleries/$w.gallery" ] && workloads="$workloads $w"; done
echo "timing $rounds rounds on:$workloads"
for r in $(seq "$rounds"); do
    # Odd rounds start with the baseline, even ones with this tree.
    if [ $((r % 2)) -eq 1 ]; then order="baseline current"; else order="current baseline"; fi
    for w in $workloads; do
        for b in $order; do turn "$b" "$w" linear 29999 1; done
        for b in $order; do turn "$b" "$w" indexed 100000 3; done
    done
done

echo
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //')"
echo "one core, level 7; median ms a call over $rounds rounds; every call ran to its end"
echo "ratio: baseline time / this tree's time (above 1: this tree is faster); cmp/s: the full"
echo "comparisons of a call (29,999 linear, 10,000 indexed) over the time of the whole call"
sort -k2,2 -k3,3r -k1,1 "$tmp/times" | awk -v base="$base_commit" '
    function median(list, n,    a, k, i, j, t) {
        k = split(list, a, " ")
        for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    { key = $2 " " $3; times[$1, key] = times[$1, key] " " $4; if (!(key in seen)) { seen[key] = 1; keys[++n] = key } }
    END {
        printf "%-10s %-8s %9s %16s %16s %8s\n", "gallery", "scan", "records", "baseline " base, "this tree", "ratio"
        for (i = 1; i <= n; i++) {
            split(keys[i], p, " ")
            b = median(times["baseline", keys[i]]); c = median(times["current", keys[i]])
            comparisons = p[2] == "linear" ? 29999 : 10000
            printf "%-10s %-8s %9s %13.1f ms %13.1f ms %7.2fx\n", p[1], p[2], p[2] == "linear" ? "29,999" : "100,000", b, c, b / c
            printf "%-10s %-8s %9s %10.0f cmp/s %10.0f cmp/s\n", "", "", "", comparisons * 1000 / b, comparisons * 1000 / c
        }
    }'
