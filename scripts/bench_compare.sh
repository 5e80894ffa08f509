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
# ROUNDS: turns of each build on each scan, default 7. Galleries, the
# headline first: fvc2002-distinct (every record its own template, moved
# from an FVC2002 one) and fvc2002-repeated (the FVC2002 templates
# themselves, repeated) when $VELQUIST_DATA (else ../shared/data) holds the
# templates, and synthetic.
set -euo pipefail
cd "$(dirname "$0")/.."
baseline="${1:-a8377f9}"
rounds="${2:-7}"
jobs="$(nproc 2>/dev/null || echo 2)"
[ "$jobs" -le 8 ] || jobs=8
export VELQUIST_DATA="${VELQUIST_DATA:-$PWD/../shared/data}"
# The distinct gallery is made once and kept in the build folder.
export VELQUIST_BENCH_CACHE="${VELQUIST_BENCH_CACHE:-$PWD/build/bench_cache}"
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
for b in baseline current; do   # each driver loads the library of its own build
    ldd "$tmp/calls-$b" | grep -q "libvelquist.so.* => $tmp/$b/" \
        || { echo "bench_compare: calls-$b does not load $tmp/$b/libvelquist.so" >&2; exit 1; }
done
"$tmp/current/velquist_bench_galleries" "$tmp/galleries"

# One turn: a build's calls on one scan, each line "round build workload scan ms".
turn() {   # turn ROUND BUILD WORKLOAD SCAN COUNT CALLS
    local lines
    if ! lines="$("$tmp/calls-$2" "$tmp/galleries/$3.probe" "$tmp/galleries/$3.gallery" "$5" "$6")"; then
        printf '%s\n' "$lines" >&2
        echo "bench_compare: a call of the $2 build on the $3 $4 scan did not run to its end" \
             "(lines: call ms status matches)" >&2
        exit 1
    fi
    awk -v r="$1" -v b="$2" -v w="$3" -v s="$4" '{ print r, b, w, s, $2 }' <<<"$lines" >>"$tmp/times"
}

workloads=""
for w in fvc2002-distinct fvc2002-repeated synthetic; do [ -f "$tmp/galleries/$w.gallery" ] && workloads="$workloads $w"; done
echo "timing $rounds rounds on:$workloads"
for r in $(seq "$rounds"); do
    # Odd rounds start with the baseline, even ones with this tree.
    if [ $((r % 2)) -eq 1 ]; then order="baseline current"; else order="current baseline"; fi
    for w in $workloads; do
        for b in $order; do turn "$r" "$b" "$w" linear 29999 1; done
        for b in $order; do turn "$r" "$b" "$w" indexed 100000 3; done
    done
done

echo
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //')"
echo "one core, level 7, $rounds rounds; every call ran to its end. ms: the median call of each"
echo "build; ratio: per round the baseline's median call over this tree's (above 1: this tree is"
echo "faster), the median of the rounds and their range; cmp/s: the full comparisons of a call"
echo "(29,999 linear, 10,000 indexed) over the median time of the whole call"
awk -v base="$base_commit" '
    function median(list,    a, k, i, j, t) {
        k = split(list, a, " ")
        for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    {
        key = $3 " " $4
        if (!(key in seen)) { seen[key] = 1; keys[++n] = key }
        all[$2, key] = all[$2, key] " " $5
        round[$2, key, $1] = round[$2, key, $1] " " $5
        if ($1 > rounds) rounds = $1
    }
    END {
        printf "%-17s %-8s %8s %16s %14s %7s %s\n", "gallery", "scan", "records", "baseline " base, "this tree",
               "ratio", "(range)"
        for (i = 1; i <= n; i++) {
            key = keys[i]; split(key, p, " ")
            ratios = ""; lo = 0; hi = 0
            for (r = 1; r <= rounds; r++) {
                q = median(round["baseline", key, r]) / median(round["current", key, r])
                ratios = ratios " " q
                if (r == 1 || q < lo) lo = q
                if (r == 1 || q > hi) hi = q
            }
            b = median(all["baseline", key]); c = median(all["current", key])
            comparisons = p[2] == "linear" ? 29999 : 10000
            printf "%-17s %-8s %8s %13.1f ms %11.1f ms %6.2fx (%.2f-%.2f)\n", p[1], p[2],
                   p[2] == "linear" ? "29,999" : "100,000", b, c, median(ratios), lo, hi
            printf "%-17s %-8s %8s %10.0f cmp/s %8.0f cmp/s\n", "", "", "", comparisons * 1000 / b, comparisons * 1000 / c
        }
    }' "$tmp/times"
