#!/bin/sh
# velquist dedupe from a shell: the pairs are those of one search per record,
# with the 200-match limit reached; the line, JSON, CSV and group forms; the
# same pairs from a store; an interrupted run of a store continued with
# --resume prints what an uninterrupted run prints.
# Usage: dedupe_test.sh PROGRAM WORK_DIR
set -u
prog="$1"
work="$2"
. "$(dirname "$0")/shell_checks.sh"
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
have_python=no
command -v python3 >/dev/null 2>&1 && have_python=yes

check "dedupe --help" run 0 "$prog" dedupe --help
check "dedupe --help says usage" has "usage: velquist dedupe (--gallery G | --store S)" out
check "dedupe without a gallery" run 2 "$prog" dedupe
check "dedupe with both" run 2 "$prog" dedupe --gallery a --store b
check "dedupe json and csv" run 2 "$prog" dedupe --gallery a --json --csv
check "resume of a gallery" run 2 "$prog" dedupe --gallery a --resume
check "dedupe of a missing gallery" run 1 "$prog" dedupe --gallery nowhere.vq

# 210 impressions of one finger (70 made three times, under other names: a
# probe of it stops at the 200th match at level 0) among 12 fingers of 4
# impressions, and one malformed record.
"$prog" synth -o crowd.vq --fingers 1 --impressions 70 --seed 6 2>/dev/null
for i in 1 2 3; do cp crowd.vq c$i.vq && sed "s/^/c$i-/" crowd.vq.names >c$i.vq.names; done
"$prog" synth -o few.vq --fingers 12 --impressions 4 --seed 4 --shuffle 2>/dev/null
head -c 512 few.vq >bad.vq
printf '\003' | dd of=bad.vq bs=1 seek=3 conv=notrunc 2>/dev/null
"$prog" enroll few.vq c1.vq c2.vq c3.vq bad.vq -o g.vq 2>/dev/null
count=$(wc -l <g.vq.names)

check "dedupe" run 0 "$prog" dedupe --gallery g.vq --level 0 --threads 4
cp out pairs
cp err pairs_err
check "dedupe line form" test "$(grep -c -v '^[0-9][0-9]*	[0-9][0-9]*	[0-9][0-9]*	[0-9][0-9]*	[^	][^	]*	[^	][^	]*$' pairs)" -eq 0
check "dedupe a < b" test "$(awk -F'\t' '$1 >= $2' pairs | wc -l)" -eq 0
check "dedupe sorted by a then b" sort -c -n -k1,1 -k2,2 pairs
check "dedupe names" test "$(awk -F'\t' 'NR == FNR { name[NR - 1] = $0; next } $5 != name[$1] || $6 != name[$2]' g.vq.names pairs | wc -l)" -eq 0
check "dedupe summary" has "velquist dedupe: $(wc -l <pairs | tr -d ' ' | sed -e :a -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/; ta') pairs among $count records (level 0, 1 shard)" pairs_err
check "dedupe notes the 200 limit" has "the search of shard 0 stopped at the 200th match; its pairs are those it reported" pairs_err
check "dedupe counts the malformed" has "1 malformed record, which score 0 and find nothing" pairs_err

# One search per record: each reported position but the probe's own makes a
# pair; the search's score of b is score_ab when a's search reported b.
: >reference
k=0
while [ $k -lt "$count" ]; do
    "$prog" search --probe g.vq --probe-index $k --gallery g.vq --level 0 2>/dev/null |
        awk -F'\t' -v k=$k '/^[0-9]/ && $1 != k { print k "\t" $1 "\t" $3 }' >>reference
    k=$((k + 1))
done
awk -F'\t' '{ if ($1 < $2) print $1 "\t" $2; else print $2 "\t" $1 }' reference | sort -n -k1,1 -k2,2 -u >want
cut -f1,2 pairs >got
check "dedupe pairs are those of one search per record" cmp -s want got
check "the reference found pairs" test "$(wc -l <want)" -gt 300
awk -F'\t' 'NR == FNR { s[$1 " " $2] = $3; next }
            ($1 " " $2) in s && s[$1 " " $2] != $3 { bad++ } ($2 " " $1) in s && s[$2 " " $1] != $4 { bad++ }
            END { print bad + 0 }' reference pairs >score_faults
check "score_ab and score_ba are the searches' scores" test "$(cat score_faults)" -eq 0

"$prog" dedupe --gallery few.vq --threads 5 >few_pairs 2>/dev/null
check "threads change nothing" run 0 "$prog" dedupe --gallery few.vq --threads 1
check "threads change nothing: same pairs" cmp -s out few_pairs

# The forms, on the smaller gallery: CSV, and the groups the pairs connect.
check "csv" run 0 "$prog" dedupe --gallery few.vq --csv
check "csv header" test "$(sed -n 1p out)" = "a,b,score_ab,score_ba,name_a,name_b"
check "csv rows" test "$(sed 1d out)" = "$(tr '\t' , <few_pairs)"
check "groups" run 0 "$prog" dedupe --gallery few.vq --groups
check "groups: the pairs first" test "$(grep -v '^group' out)" = "$(cat few_pairs)"
check "groups form" test "$(grep '^group' out | grep -c -v '^group	[0-9][0-9]*	[0-9][0-9]*	[0-9 ]*$')" -eq 0
check "groups: twelve fingers" test "$(grep -c '^group' out)" -eq 12
awk -F'\t' 'NR == FNR { if (/^group/) { n = split($4, m, " "); for (i = 1; i <= n; i++) g[m[i]] = $2 }; next }
            !/^group/ && !(($1 in g) && ($2 in g) && g[$1] == g[$2]) { bad++ } END { print bad + 0 }' out out >group_faults
check "groups hold their pairs" test "$(cat group_faults)" -eq 0
check "groups csv column" run 0 "$prog" dedupe --gallery few.vq --csv --groups
check "groups csv header" test "$(sed -n 1p out)" = "a,b,score_ab,score_ba,name_a,name_b,group"

if [ $have_python = yes ]; then
    check "json" run 0 "$prog" dedupe --gallery g.vq --level 0 --json --groups
    python3 - out pairs <<'PY' >json_check
import json, sys
o = json.load(open(sys.argv[1]))
lines = ["%d\t%d\t%d\t%d\t%s\t%s" % (p["a"], p["b"], p["score_ab"], p["score_ba"], p["name_a"], p["name_b"])
         for p in o["pairs"]]
same = lines == open(sys.argv[2]).read().splitlines()
limited = all("position" in l and l["shards"] == [0] for l in o["result_limit"]) and len(o["result_limit"]) > 0
print("ok" if same and limited and [sorted(m) for m in o["malformed"]] == [["name", "position", "reason"]] and o["malformed"][0]["reason"] and o["level"] == 0 and o["groups"] else "differs")
PY
    check "json pairs, result limit, malformed, groups" test "$(cat json_check)" = ok
fi

# A progress bar with the time left on a terminal only (script(1) gives one).
check "no bar when stderr is no terminal" lacks "left" pairs_err
if command -v script >/dev/null 2>&1; then
    script -qec "$prog dedupe --gallery few.vq --threads 1 >/dev/null" /dev/null >tty_out 2>&1
    check "a bar with the time left on a terminal" has "dedupe \[#*\.*\] [0-9]*/48, [0-9:]* left" tty_out
fi

# The same pairs from a store of the records: ids are positions plus 1.
check "store of the gallery" run 0 "$prog" store add g.db g.vq
check "dedupe of the store" run 0 "$prog" dedupe --store g.db --level 0 --threads 3
awk -F'\t' 'BEGIN { OFS = "\t" } { $1 += 1; $2 += 1; print }' pairs >pairs_as_ids
check "store pairs are the gallery's" cmp -s out pairs_as_ids

# Interrupted and resumed: exactly the uninterrupted output.
"$prog" synth -o r.vq --fingers 100 --impressions 4 --seed 12 --shuffle 2>/dev/null
"$prog" store add r.db r.vq 2>/dev/null
start=$(date +%s%N)
check "uninterrupted run" run 0 "$prog" dedupe --store r.db --threads 2 --groups
took_ms=$(( ($(date +%s%N) - start) / 1000000 ))
cp out whole
check "uninterrupted run found pairs" test "$(grep -c -v '^group' whole)" -gt 200
for signal in TERM KILL; do
    resumed=no
    for fraction in 50 30 70 15 85; do
        "$prog" dedupe --store r.db --threads 2 --groups >/dev/null 2>&1 &
        pid=$!
        sleep "$(awk -v t=$took_ms -v f=$fraction 'BEGIN { printf "%.3f", t * f / 100000 }')"
        kill -$signal $pid 2>/dev/null
        wait $pid 2>/dev/null
        "$prog" store info r.db >info 2>&1
        grep -q '^dedupe: level 3, [1-9][0-9]* of 400 probes done, unfinished' info && { resumed=yes; break; }
    done
    check "SIG$signal: a run interrupted part way" test $resumed = yes
    check "SIG$signal: resume" run 0 "$prog" dedupe --store r.db --threads 3 --groups --resume
    check "SIG$signal: resume said" has "resuming the run recorded in r.db: [1-9][0-9]* of 400 probes were done" err
    check "SIG$signal: resumed output is the uninterrupted output" cmp -s out whole
done
check "resume of a finished run" run 0 "$prog" dedupe --store r.db --groups --resume
check "resume of a finished run: the same output" cmp -s out whole
check "resume at another level" run 2 "$prog" dedupe --store r.db --level 4 --resume
check "resume at another level said" has "the run recorded in r.db is at level 3, not 4" err
check "add to the store" run 0 "$prog" store add r.db bad.vq
check "resume after a change" run 2 "$prog" dedupe --store r.db --resume
check "resume after a change said" has "the records of r.db changed since its run began" err
check "a new run after the change" run 0 "$prog" dedupe --store r.db --threads 4

finish
