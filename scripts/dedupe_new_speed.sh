#!/usr/bin/env bash
# The cost of keeping up with enrolment: a store of RECORDS synthetic records
# (default 31,000; PLANTED fingers, default 2,500, of IMPRESSIONS impressions,
# default 4, shuffled among single impressions of other fingers), of which
# all but the last NEW (default 1,000) are deduped first; then the NEW are
# added and, each on its own copy of the store, dedupe --new, dedupe --new
# --both-ways and a full dedupe run at LEVEL (default 3) on THREADS threads
# (default 8). Prints the three times, the pairs with a new record each
# lists, how many of the full dedupe's plain --new missed, and whether
# --both-ways listed exactly the full dedupe's.
#
# Usage: scripts/dedupe_new_speed.sh [WORK_DIR]   (environment: RECORDS, NEW,
#        PLANTED, IMPRESSIONS, LEVEL, THREADS, BUILD (default build))
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
work="${1:-/tmp/velquist_dedupe_new_speed}"
records="${RECORDS:-31000}"
new="${NEW:-1000}"
planted="${PLANTED:-2500}"
impressions="${IMPRESSIONS:-4}"
level="${LEVEL:-3}"
threads="${THREADS:-8}"
prog="$root/${BUILD:-build}/cli/velquist"
mkdir -p "$work"
cd "$work"
rm -f old.db* s_*.db*

"$prog" synth -o single.vq --fingers $((records - planted * impressions)) --impressions 1 --seed 21 2>/dev/null
"$prog" synth -o planted.vq --fingers "$planted" --impressions "$impressions" --seed 22 2>/dev/null
python3 - "$new" <<'PY'
import random, sys
def read(path, prefix):
    data = open(path, "rb").read()
    names = open(path + ".names").read().splitlines()
    return [(prefix + n, data[k * 512:(k + 1) * 512]) for k, n in enumerate(names)]
items = read("single.vq", "s/") + read("planted.vq", "p/")
random.Random(23).shuffle(items)
new = int(sys.argv[1])
for name, part in (("old", items[:-new]), ("new", items[-new:])):
    open(name + ".vq", "wb").write(b"".join(r for _, r in part))
    open(name + ".vq.names", "w").write("".join(n + "\n" for n, _ in part))
PY
"$prog" store add old.db old.vq 2>&1 | tail -1
echo "the first dedupe, of $((records - new)) records at level $level on $threads threads..."
"$prog" dedupe --store old.db --level "$level" --threads "$threads" --progress never >/dev/null
"$prog" store add old.db new.vq 2>&1 | tail -1
for run in new both full; do cp old.db s_$run.db; done

timed() {   # timed NAME DEDUPE_OPTIONS...: the pairs a,b with a new record in NAME.pairs
    local name="$1"; shift
    local start end
    start=$(date +%s.%N)
    "$prog" dedupe --store s_$name.db --level "$level" --threads "$threads" --progress never --csv "$@" >$name.csv 2>$name.err
    end=$(date +%s.%N)
    awk -F, -v after=$((records - new)) 'NR > 1 && $2 > after { print $1 "," $2 }' $name.csv >$name.pairs
    printf '%-26s %8.1f s  %7d pairs with a new record\n' "dedupe ${*:-(full)}" "$(echo "$end - $start" | bc)" "$(wc -l <$name.pairs)"
}
timed new --new
timed both --new --both-ways
timed full
sort new.pairs >new.sorted && sort full.pairs >full.sorted
echo "plain --new missed $(comm -13 new.sorted full.sorted | wc -l) of the full dedupe's pairs with a new record" \
     "(and listed $(comm -23 new.sorted full.sorted | wc -l) it does not)"
cmp -s both.pairs full.pairs && echo "--new --both-ways: exactly the full dedupe's pairs with a new record" ||
    echo "--new --both-ways DIFFERS from the full dedupe's pairs with a new record"
