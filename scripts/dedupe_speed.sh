#!/usr/bin/env bash
# The speed and recall of a de-duplication: a synthetic gallery of RECORDS
# records (default 100,000), PLANTED fingers (default 2,500) of IMPRESSIONS
# impressions each (default 4) planted at random places among single
# impressions of other fingers, put in a store and de-duplicated at level 0
# on THREADS threads (default 8). Prints the time, the comparisons per
# second and, per level, the recall of the planted pairs.
#
# One run at level 0 gives every level: a search's candidates and their
# order do not depend on the level, so when no search stops at its 200th
# match (the script checks), a search at level L reports exactly those of
# its level-0 matches whose score is above L's threshold. The store keeps
# which search reported which record, and the output both scores.
#
# Usage: scripts/dedupe_speed.sh [WORK_DIR]   (environment: RECORDS, PLANTED,
#        IMPRESSIONS, THREADS, BUILD (default build))
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
work="${1:-/tmp/velquist_dedupe_speed}"
records="${RECORDS:-100000}"
planted="${PLANTED:-2500}"
impressions="${IMPRESSIONS:-4}"
threads="${THREADS:-8}"
build="${BUILD:-build}"
prog="$root/$build/cli/velquist"
single=$((records - planted * impressions))
mkdir -p "$work"
cd "$work"
rm -f speed.db speed.db-wal speed.db-shm

"$prog" synth -o single.vq --fingers "$single" --impressions 1 --seed 21 2>/dev/null
"$prog" synth -o planted.vq --fingers "$planted" --impressions "$impressions" --seed 22 2>/dev/null
# Shuffled together, names telling single (s/...) from planted (p/FINGER/IMPRESSION).
python3 - <<'PY'
import random
def read(path, prefix):
    data = open(path, "rb").read()
    names = open(path + ".names").read().splitlines()
    return [(prefix + n, data[k * 512:(k + 1) * 512]) for k, n in enumerate(names)]
items = read("single.vq", "s/") + read("planted.vq", "p/")
random.Random(23).shuffle(items)
open("speed.vq", "wb").write(b"".join(r for _, r in items))
open("speed.vq.names", "w").write("".join(n + "\n" for n, _ in items))
PY
"$prog" store add speed.db speed.vq 2>&1 | tail -1

echo "dedupe of $records records at level 0 on $threads threads..."
start=$(date +%s.%N)
"$prog" dedupe --store speed.db --level 0 --threads "$threads" --json >pairs.json 2>dedupe.err
end=$(date +%s.%N)
cat dedupe.err

PYTHONPATH="$root/python" VELQUIST_LIBRARY_DIR="$root/$build" python3 - "$start" "$end" "$records" "$threads" <<'PY'
import json, sqlite3, sys, warnings
from collections import defaultdict
import velquist
start, end, n, threads = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
seconds = end - start
report = json.load(open("pairs.json"))
assert not report["result_limit"], "a search stopped at its 200th match: the levels cannot be read from level 0"
scores = {(p["a"], p["b"]): (p["score_ab"], p["score_ba"]) for p in report["pairs"]}
db = sqlite3.connect("speed.db")
reported = set(db.execute("SELECT probe_id, found_id FROM dedupe_match"))
rows = db.execute("SELECT id, name, record FROM records ORDER BY id").fetchall()
fingers = defaultdict(list)
for i, name, _ in rows:
    if name.startswith("p/"):
        fingers[name.split("/")[1]].append(i)
record = {i: bytes(r) for i, _, r in rows}
planted = [(a, b) for ids in fingers.values() for x, a in enumerate(ids) for b in ids[x + 1:]]
def capped(p, g):
    return min(velquist.scores(record[p], [record[g]])[0], 2047)
pairwise = {(a, b): (capped(a, b), capped(b, a)) for a, b in planted}
shards = report["shards"]
full = 10000 if min(n, report["shard_size"]) >= 30000 else min(n, report["shard_size"])
comparisons = n * full * shards
print("time: %.0f s (%.1f min) for %d probes on %d threads: %.2f probes/s" % (seconds, seconds / 60, n, threads, n / seconds))
print("full comparisons: %d per probe, %.3g in all, %.3g per second (%.3g per second per thread)"
      % (full * shards, comparisons, comparisons / seconds, comparisons / seconds / threads))
if full == 10000:
    print("pre-scores: %d per probe, %.3g per second" % (n, float(n) * n / seconds))
print("planted pairs: %d (%d fingers)" % (len(planted), len(fingers)))
print("| level | threshold | pairs listed | planted pairs listed | planted pairs the pairwise search finds | recall of those | recall of all planted |")
print("|---:|---:|---:|---:|---:|---:|---:|")
for level, t in enumerate(velquist.THRESHOLDS):
    listed = {(a, b) for (a, b), (sab, sba) in scores.items()
              if ((a, b) in reported and sab > t) or ((b, a) in reported and sba > t)}
    findable = {p for p, (sab, sba) in pairwise.items() if sab > t or sba > t}
    hit = findable & listed
    print("| %d | %d | %d | %d | %d | %.2f %% | %.2f %% |" % (level, t, len(listed), len(listed & set(planted)),
          len(findable), 100.0 * len(hit) / max(len(findable), 1), 100.0 * len(listed & set(planted)) / len(planted)))
PY
