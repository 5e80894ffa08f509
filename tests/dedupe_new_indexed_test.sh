#!/bin/sh
# dedupe --new --both-ways on a shard of 30,000 or more (pre-screened):
# exactly the full dedupe's pairs with a new record, where plain --new
# misses some. A store of 30,300 records in shards of 30,000: 450 real
# records among malformed fillers (they score 0 and cost little), 210 of
# them impressions of one finger, so that their searches stop at the 200th
# match in pre-score order; the last 400 records are new, 100 of them in
# the pre-screened shard. Run in the plain build only (it takes a while
# under the sanitizers). Usage: dedupe_new_indexed_test.sh PROGRAM WORK_DIR
set -u
prog="$1"
work="$2"
. "$(dirname "$0")/shell_checks.sh"
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

fillers() {   # fillers FILE COUNT TAG: all-zero records
    head -c $(($2 * 512)) /dev/zero >"$1"
    awk -v n="$2" -v t="$3" 'BEGIN { for (k = 0; k < n; k++) printf "%s-%05d\n", t, k }' >"$1.names"
}
part() {      # part FROM FIRST COUNT TO: records FIRST.. of a gallery, with their names
    tail -c +$(($2 * 512 + 1)) "$1" | head -c $(($3 * 512)) >"$4"
    tail -n +$(($2 + 1)) "$1.names" | head -n "$3" >"$4.names"
}
"$prog" synth -o few.vq --fingers 60 --impressions 4 --seed 41 --shuffle 2>/dev/null
"$prog" synth -o crowd.vq --fingers 1 --impressions 70 --seed 6 2>/dev/null
for i in 1 2 3; do cp crowd.vq c$i.vq && sed "s/^/c$i-/" crowd.vq.names >c$i.vq.names; done
part few.vq 0 160 few_a.vq
part few.vq 160 80 few_b.vq
fillers fill1.vq 10000 fill1
fillers fill2.vq 19600 fill2
fillers fill3.vq 250 fill3
check "the older records" run 0 "$prog" store add full.db fill1.vq few_a.vq c1.vq c2.vq fill2.vq --shard-size 30000
check "a dedupe of them" run 0 "$prog" dedupe --store full.db --level 0 --progress never
check "the new records" run 0 "$prog" store add full.db c3.vq few_b.vq fill3.vq
check "shard 0 pre-screened" run 0 "$prog" store info full.db
check "shard 0 pre-screened: said" has "^  shard 0: ids 1..30000, 30,000 records (pre-screened)$" out
check "deduped through 29,900" has "^deduped through: id 29900 " out
cp full.db new.db && cp full.db both.db

check "full" run 0 "$prog" dedupe --store full.db --level 0 --csv --progress never
awk -F, 'NR > 1 && $2 > 29900 { print $1 "," $2 }' out >full_new
check "full: searches stopped at the 200th match" has "stopped at the 200th match" err
check "both ways" run 0 "$prog" dedupe --store both.db --level 0 --new --both-ways --csv --progress never
sed 1d out | cut -d, -f1,2 >both
check "new" run 0 "$prog" dedupe --store new.db --level 0 --new --csv --progress never
sed 1d out | cut -d, -f1,2 >new
check "both ways: the full dedupe's pairs with a new record" cmp -s both full_new
check "both ways: pairs in both shards" test "$(awk -F, '$2 > 30000' both | wc -l)" -gt 0 -a "$(awk -F, '$2 <= 30000' both | wc -l)" -gt 0
sort new >new.sorted && sort both >both.sorted
check "new: a part of them" test "$(comm -23 new.sorted both.sorted | wc -l)" -eq 0
check "new: misses some" test "$(comm -13 new.sorted both.sorted | wc -l)" -gt 0
echo "pairs with a new record: $(wc -l <both); plain --new missed $(comm -13 new.sorted both.sorted | wc -l)"

finish
