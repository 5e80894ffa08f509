#!/usr/bin/env bash
# Velquist and the open peer matcher (../shared/peers) side by side, timed in
# turns in one run, and the ratios.
#
#   scripts/bench_peer.sh [ROUNDS]      (environment: BUILD (default build),
#                                        THREADS (default: every core),
#                                        FORMS (default: every form of the
#                                        vector loops that runs here),
#                                        SCANS (default: linear indexed),
#                                        QUIET (default: none))
#
# The peer is built from ../shared/peers into BUILD/peers (nothing links it)
# and times its one-to-many search of DB1_B/109_4 on one thread (st) and on
# its own pool over every core (mt), on the 288 FVC2002 templates of the
# fingers not numbered 109 repeated to 29,999 and to 100,000: it compares
# every template, with no early stop. Velquist searches the same probe, level
# 7, through its two libraries (BUILD/velquist_bench_ways):
#   linear   the same 288 templates repeated to 29,999 (29,999 comparisons)
#   indexed  100,000 distinct templates made from them (fvc2002-distinct:
#            each one turned, shifted, jittered and thinned, with its own
#            descriptors), against the peer's full scan of 100,000
# each way: Velquist on one core, Velquist_Search_Parallel on THREADS
# threads, and a prepared gallery (Velquist_Gallery_Search) on one and on
# THREADS threads; each way in each form of FORMS (portable, sse2, avx2,
# avx512: results identical, speeds not). Each round runs every contender
# once, in the opposite
# order to the round before; ROUNDS defaults to 5. Every timed Velquist call
# must end with status 0 and fewer than 200 matches (so every scan ran to its
# end), or the script fails. Figures are medians over all rounds: rates in
# templates a second (for linear scans, comparisons a second), ratios of
# medians, and each side's all-cores rate over its one-core rate.
#
# On a shared machine, QUIET=C makes each round wait until other work keeps
# at most C cores busy (measured over 2 seconds; the script itself idle);
# the output gives what each round started with.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
rounds="${1:-5}"
build="${BUILD:-build}"
threads="${THREADS:-$(nproc)}"
jobs="$(nproc 2>/dev/null || echo 2)"
[ "$jobs" -le 8 ] || jobs=8
data="${VELQUIST_DATA:-$root/../shared/data}"
peers="$root/../shared/peers"
export VELQUIST_DATA="$data"
export VELQUIST_BENCH_CACHE="${VELQUIST_BENCH_CACHE:-$root/$build/bench_cache}"
for need in "$peers/build.sh" "$data/fvc2002/DB1_B/109_4.iso"; do
    [ -e "$need" ] || { echo "bench_peer: $need is missing" >&2; exit 1; }
done

mkdir -p "$build"
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" >"$build/bench_peer.log" 2>&1 \
    || { echo "bench_peer: configuring $build failed (see $build/bench_peer.log)" >&2; exit 1; }
cmake --build "$build" -j "$jobs" --target velquist_bench_ways velquist_bench_galleries >>"$build/bench_peer.log" 2>&1 \
    || { echo "bench_peer: building the drivers in $build failed; the end of its log:" >&2
         tail -20 "$build/bench_peer.log" >&2; exit 1; }
peer="$root/$build/peers/oafis_bench"
if [ ! -x "$peer" ] || [ -n "$(find "$peers" -type f -newer "$peer" | head -1)" ]; then
    echo "building the peer into $build/peers"
    "$peers/build.sh" "$root/$build/peers" >>"$build/bench_peer.log" 2>&1 \
        || { echo "bench_peer: building the peer failed; the end of its log:" >&2
             tail -20 "$build/bench_peer.log" >&2; exit 1; }
fi
version="$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . 2>/dev/null || echo ' with uncommitted changes')"
work="$root/$build/bench_peer"
mkdir -p "$work"
"$build/velquist_bench_galleries" "$work" 2>&1 >/dev/null | sed 's/^/galleries: /'
rm -f "$work/times"

ways="$build/velquist_bench_ways"
# One contender's turn: appends "CONTENDER SCAN RATE" lines, RATE in
# templates (comparisons) a second.
peer_turn() {   # peer_turn st|mt SCAN COUNT PASSES
    "$peer" onemany "$data" "$work/fvc2002.list" fvc2002/DB1_B/109_4.iso "$3" "$4" "$1" \
        | awk -v c="peer-$1" -v s="$2" '{ print c, s, $3 }' >>"$work/times"
}
velquist_turn() {   # velquist_turn FORM WAY SCAN CALLS
    local gallery count lines
    if [ "$3" = linear ]; then gallery=fvc2002-repeated count=29999; else gallery=fvc2002-distinct count=100000; fi
    if ! lines="$(VELQUIST_KERNEL="$1" "$ways" "$work/$gallery.probe" "$work/$gallery.gallery" "$count" "$4" "$2")"; then
        printf '%s\n' "$lines" >&2
        echo "bench_peer: a Velquist call ($1, $2, $3) did not run to its end (lines: way ms status matches)" >&2
        exit 1
    fi
    awk -v f="$1" -v s="$3" -v n="$count" '{ print f "/" $1, s, n * 1000 / $2 }' <<<"$lines" >>"$work/times"
}

forms="${FORMS:-$("$ways" --forms)}"
contenders=()
scans="${SCANS:-linear indexed}"
for scan in $scans; do
    case "$scan" in linear | indexed) ;; *) echo "bench_peer: SCANS holds $scan: linear, indexed or both" >&2; exit 2;; esac
    if [ "$scan" = linear ]; then count=29999; else count=100000; fi
    contenders+=("peer_turn st $scan $count 1" "peer_turn mt $scan $count 5")
    for form in $forms; do
        contenders+=("velquist_turn $form plain $scan 3" "velquist_turn $form parallel:$threads $scan 5"
                     "velquist_turn $form prepared:1 $scan 3" "velquist_turn $form prepared:$threads $scan 5")
    done
done
# Cores busy over the next 2 seconds, from /proc/stat, to one decimal.
busy_cores() {
    local a b
    a=($(head -1 /proc/stat)); sleep 2; b=($(head -1 /proc/stat))
    awk -v n="$(nproc)" -v a="${a[*]:1:8}" -v b="${b[*]:1:8}" 'BEGIN {
        split(a, x, " "); split(b, y, " "); for (i = 1; i <= 8; i++) total += y[i] - x[i]
        idle = (y[4] - x[4]) + (y[5] - x[5]); printf "%.1f", total ? n * (total - idle) / total : 0 }'
}
echo "timing $rounds rounds of ${#contenders[@]} contenders; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
started=""
for r in $(seq "$rounds"); do
    if [ -n "${QUIET:-}" ]; then
        while busy="$(busy_cores)"; awk -v b="$busy" -v q="$QUIET" 'BEGIN { exit !(b > q) }'; do sleep 5; done
        started="$started ${busy}"
    fi
    if [ $((r % 2)) -eq 1 ]; then
        for ((k = 0; k < ${#contenders[@]}; k++)); do ${contenders[k]}; done
    else
        for ((k = ${#contenders[@]} - 1; k >= 0; k--)); do ${contenders[k]}; done
    fi
done

echo
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //');" \
     "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Velquist $version (built from it as the run began);" \
     "all cores: $threads threads for Velquist, the peer's own pool"
echo "$rounds rounds; medians; every Velquist call ended with status 0 and fewer than 200 matches"
[ -z "$started" ] || echo "cores busy with other work as each round started:$started"
awk -v threads="$threads" -v forms="$forms" -v scan_list="$scans" '
    function median(list,    a, k, i, j, t) {
        k = split(list, a, " ")
        for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    function thousands(v,    s, out) {
        s = sprintf("%.0f", v); out = ""
        while (length(s) > 3) { out = "," substr(s, length(s) - 2) out; s = substr(s, 1, length(s) - 3) }
        return s out
    }
    { rates[$1, $2] = rates[$1, $2] " " $3; n[$1, $2]++ }
    function row(label, one, all, scan,    o, a) {
        o = median(rates[one, scan]); a = median(rates[all, scan])
        printf "  %-34s %11s %7.2fx %11s %7.2fx %8.1fx\n", label, thousands(o), o / peer_st, thousands(a), a / peer_mt, a / o
    }
    END {
        m = split(scan_list, scans, " ")
        for (i = 1; i <= m; i++) {
            s = scans[i]
            if (s == "linear") {
                print "\nlinear, 29,999 records (the FVC2002 list repeated), comparisons a second:"
            } else {
                print "\nindexed, 100,000 records (Velquist: fvc2002-distinct; the peer scans its list repeated to"
                print "100,000), templates a second:"
            }
            printf "  %-34s %11s %8s %11s %8s %9s\n", "", "one core", "/ peer", "all cores", "/ peer", "all/one"
            peer_st = median(rates["peer-st", s]); peer_mt = median(rates["peer-mt", s])
            records = s == "linear" ? 29999 : 100000
            row("peer (st, mt)", "peer-st", "peer-mt", s)
            printf "  %-34s %9.1f ms %8s %9.1f ms\n", "", records * 1000 / peer_st, "", records * 1000 / peer_mt
            k = split(forms, f, " ")
            for (j = 1; j <= k; j++) {
                row("Velquist " f[j] " plain, parallel", f[j] "/plain", f[j] "/parallel:" threads, s)
                printf "  %-34s %9.1f ms %8s %9.1f ms\n", "", records * 1000 / median(rates[f[j] "/plain", s]), "",
                       records * 1000 / median(rates[f[j] "/parallel:" threads, s])
                row("Velquist " f[j] " prepared", f[j] "/prepared:1", f[j] "/prepared:" threads, s)
                printf "  %-34s %9.1f ms %8s %9.1f ms\n", "", records * 1000 / median(rates[f[j] "/prepared:1", s]), "",
                       records * 1000 / median(rates[f[j] "/prepared:" threads, s])
            }
        }
    }' "$work/times"
