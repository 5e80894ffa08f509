#!/usr/bin/env bash
# How a dedupe's cost grows with the gallery: a synthetic store of each size
# of SIZES (default 10,000, 100,000 and 1,000,000 records: fingers of 4
# impressions, shuffled), deduped at LEVEL (default 3) on this machine's
# THREADS (default every core) and searched through velquist.distributed
# with each count of WORKERS (default 2 and 4) local worker processes of one
# thread each. Prints, per size and way, the time per probe and the time of
# the whole dedupe, each marked measured or projected, and on this machine
# the CPU time per probe (all threads) and the dedupe as it would take with
# every core free for it (CPU time / cores): on a shared machine the wall
# times follow the other work, the CPU times far less.
#
# On this machine a size up to FULL records (default 100,000) is deduped
# whole with `velquist dedupe --store`, timed; every size is also timed on a
# sample of its probes (every K-th record, searched against the whole store
# by `velquist search --store --probes`, the same shard searches as the
# dedupe's), twice: SMALL probes (default 2 x THREADS) and SAMPLE probes
# (default 1,500). The difference gives the time per probe, the rest the
# fixed cost (reading the store, preparing its shards), and the dedupe is
# projected as fixed cost + records x time per probe; where the size was
# also deduped whole, both stand side by side. A dedupe's search of a probe
# leaves the probe itself out; a search does not: one comparison of the
# 10,000 or more of a shard's search, left in.
#
# Through velquist.distributed (/usr/bin/python3 with Debian's Dask) the
# same: velquist.distributed.search of two samples of probes on a
# LocalCluster, the larger sized to some DIST_SECONDS (default 25) of work
# from this machine's time per probe, and the dedupe projected from them.
#
# Usage: scripts/dedupe_growth.sh [WORK_DIR]   (environment: SIZES, FULL,
#        SMALL, SAMPLE, LEVEL, THREADS, WORKERS, DIST_SECONDS, BUILD
#        (default build); the stores are kept in WORK_DIR, default
#        /tmp/velquist_dedupe_growth, and made again only when missing;
#        TABLE_ONLY=1 prints the table of the times of the last run there)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
work="${1:-/tmp/velquist_dedupe_growth}"
sizes="${SIZES:-10000 100000 1000000}"
full="${FULL:-100000}"
threads="${THREADS:-$(nproc)}"
small="${SMALL:-$((2 * threads))}"
sample="${SAMPLE:-1500}"
level="${LEVEL:-3}"
workers="${WORKERS:-2 4}"
dist_seconds="${DIST_SECONDS:-25}"
build="${BUILD:-build}"
prog="$root/$build/cli/velquist"
[ -x "$prog" ] || { echo "dedupe_growth: $prog is missing: build first" >&2; exit 1; }
mkdir -p "$work"
times="$work/times"
# Runs a command, its output to OUT, and prints its wall time and the CPU
# time of all its threads (user and system), in seconds.
timed() {   # timed OUT COMMAND...
    local out=$1 t
    shift
    t="$( { TIMEFORMAT='%R %U %S'; time "$@" >"$out" 2>"$work/command.err"; } 2>&1 )" \
        || { cat "$work/command.err" >&2; exit 1; }
    awk '{ print $1, $2 + $3 }' <<<"$t"
}

# A store of N records: N / 4 fingers of 4 impressions, shuffled, kept as
# growth_N.db beside the records it was made from (growth_N.vq).
make_store() {   # make_store N
    local n=$1 base="$work/growth_$1"
    if [ -f "$base.db" ] && [ -f "$base.vq" ] && [ "$(($(stat -c %s "$base.vq") / 512))" = "$n" ]; then return; fi
    echo "making a store of $n records in $base.db"
    rm -f "$base.db" "$base.db-wal" "$base.db-shm"
    "$prog" synth -o "$base.vq" --fingers $((n / 4)) --impressions 4 --seed 31 --shuffle 2>/dev/null
    # The program reads inputs of up to 64 MiB: the records go in, in order,
    # in parts of 100,000 (their names beside them).
    python3 - "$base.vq" <<'PY'
import sys
path = sys.argv[1]
data = open(path, "rb").read()
names = open(path + ".names").read().splitlines(keepends=True)
part = 100000
for j, k in enumerate(range(0, len(names), part)):
    out = "%s.part%03d.vq" % (path[:-len(".vq")], j)
    open(out, "wb").write(data[k * 512:(k + part) * 512])
    open(out + ".names", "w").write("".join(names[k:k + part]))
PY
    "$prog" store add "$base.db" "$base".part*.vq 2>&1 | tail -1
    rm -f "$base".part*.vq "$base".part*.vq.names
}

# K probes spread over the store's records: every (N / K)-th, from the first.
sample_probes() {   # sample_probes N K OUT
    python3 - "$work/growth_$1.vq" "$1" "$2" "$3" <<'PY'
import sys
path, n, k, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
data = open(path, "rb").read()
step = max(n // k, 1)
open(out, "wb").write(b"".join(data[i * 512:(i + 1) * 512] for i in range(0, n, step)[:k]))
PY
}

# Appends "SIZE WAY CORES PROBES SECONDS CPU_SECONDS" to the times.
time_search() {   # time_search N K
    local n=$1 k=$2 t
    sample_probes "$n" "$k" "$work/probes.vq"
    t="$(timed "$work/search.json" "$prog" search --store "$work/growth_$n.db" --probes "$work/probes.vq" \
         --level "$level" --threads "$threads" --json)"
    python3 - "$work/search.json" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
text = json.dumps(report)
assert '"status": 0' in text or '"status":0' in text, "no search ran to its end"
PY
    echo "$n sample $threads $k $t" >>"$times"
}

# The searches through velquist.distributed, from a file: the workers are
# processes started anew, which import the script that started them.
cat >"$work/distributed_growth.py" <<'PY'
import sys, time, warnings
warnings.filterwarnings("ignore")
import logging
logging.getLogger("distributed").setLevel(logging.ERROR)
from dask.distributed import Client, LocalCluster
import velquist
import velquist.distributed as vd


def main():
    store, n, level, w = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    counts = [int(a) for a in sys.argv[5:]]
    records = open(store[:-len(".db")] + ".vq", "rb").read()   # the store's records, in id order
    with LocalCluster(n_workers=w, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        for k in counts:
            step = max(n // k, 1)
            probes = [records[i * 512:(i + 1) * 512] for i in range(0, n, step)[:k]]
            # Each worker gets tasks of every shard: a batch of about a quarter
            # of a worker's share of the probes.
            batch = max(1, k // (4 * w))
            started = time.perf_counter()
            result = vd.search(client, store, probes, level, batch=batch)
            seconds = time.perf_counter() - started
            assert all(r.status == velquist.Status.OK for p in result for r in p), "a search stopped at the 200th match"
            print("%d dask:%d %d %d %.3f -" % (n, w, w, k, seconds))


if __name__ == "__main__":
    main()
PY

[ -n "${TABLE_ONLY:-}" ] || : >"$times"
for n in $sizes; do
    [ -z "${TABLE_ONLY:-}" ] || break
    make_store "$n"
    if [ "$n" -le "$full" ]; then
        echo "dedupe of $n records at level $level on $threads threads..."
        t="$(timed "$work/pairs.tsv" "$prog" dedupe --store "$work/growth_$n.db" --level "$level" --threads "$threads")"
        echo "$n dedupe $threads $n $t" >>"$times"
    fi
    k=$((sample < n ? sample : n))
    echo "searches of $small and of $k of the $n records' probes on $threads threads..."
    time_search "$n" "$small"
    time_search "$n" "$k"

    # Through velquist.distributed: the larger sample sized to about
    # DIST_SECONDS of work on the workers, from this machine's time per probe.
    per_core=$(awk -v n="$n" -v s="$small" -v k="$k" '$1 == n && $2 == "sample" && $4 == s { a = $6 }
        $1 == n && $2 == "sample" && $4 == k { b = $6 }
        END { print (b - a) / (k - s) }' "$times")
    for w in $workers; do
        d_small=$((2 * w))
        d_large=$(awk -v t="$dist_seconds" -v w="$w" -v p="$per_core" -v n="$n" -v s="$d_small" 'BEGIN {
            k = int(t * w / p) + s; if (k > n) k = n; if (k < s + 2 * w) k = s + 2 * w; print k }')
        echo "velquist.distributed, $w workers: searches of $d_small and of $d_large probes of $n records..."
        PYTHONPATH="$root/python" VELQUIST_LIBRARY_DIR="$root/$build" /usr/bin/python3 "$work/distributed_growth.py" \
            "$work/growth_$n.db" "$n" "$level" "$w" "$d_small" "$d_large" >>"$times"
    done
done

echo
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //'); load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Velquist $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src 2>/dev/null || echo ' with uncommitted changes'); level $level; synthetic stores (fingers of 4 impressions, shuffled), shards of 100,000"
python3 - "$times" <<'PY'
import sys
from collections import defaultdict
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
by = defaultdict(list)
for n, way, cores, k, wall, cpu in rows:
    by[(int(n), way, int(cores))].append((int(k), float(wall), None if cpu == "-" else float(cpu)))
def when(seconds):
    if seconds < 120: return "%.1f s" % seconds
    if seconds < 7200: return "%.1f min" % (seconds / 60)
    if seconds < 2 * 86400: return "%.1f h" % (seconds / 3600)
    return "%.1f days" % (seconds / 86400)
def ms(v):
    return "-" if v is None else "%.1f ms" % (1000 * v)
print()
print("| records | shards | where | cores | probes timed | time per probe | CPU per probe | dedupe in all | all, cores free | how |")
print("|---:|---:|---|---:|---|---:|---:|---:|---:|---|")
order = {"dedupe": 0, "sample": 1}
for (n, way, cores) in sorted(by, key=lambda key: (key[0], order.get(key[1], 2), key[1])):
    runs = sorted(by[(n, way, cores)])
    shards = (n + 99999) // 100000
    if way == "dedupe":
        k, wall, cpu = runs[0]
        print("| %s | %d | this machine, dedupe | %d | all %s | %.2f ms | %s | %s | %s | measured |"
              % (format(n, ","), shards, cores, format(k, ","), 1000 * wall / k, ms(cpu / k), when(wall),
                 when(cpu / cores)))
        continue
    (k1, w1, c1), (k2, w2, c2) = runs[0], runs[-1]
    per = (w2 - w1) / (k2 - k1)
    cpu = None if c1 is None else (c2 - c1) / (k2 - k1)
    fixed = max(w1 - k1 * per, 0.0)
    where = "this machine, searches" if way == "sample" else "velquist.distributed, %s workers" % way.split(":")[1]
    free = "-" if cpu is None else when(n * cpu / cores)
    print("| %s | %d | %s | %d | %s and %s | %.2f ms | %s | %s | %s | projected: %.1f s fixed + records x time per probe |"
          % (format(n, ","), shards, where, cores, format(k1, ","), format(k2, ","), 1000 * per, ms(cpu),
             when(fixed + n * per), free, fixed))
PY
