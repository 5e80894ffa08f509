#!/bin/sh
# velquist evaluate on one FVC2002 database (80 ISO records: fingers 101-110,
# impressions 1-8): the counts, the shape of the table, rates that move the
# right way across the levels, counts that agree with the scores file, and
# scores that agree with the score and search subcommands: the database
# $VELQUIST_DATA/fvc2002/DB1_B. Says "skipped: ..." and exits 77 (a skip for
# CTest) when it is absent.
# Usage: evaluate_smoke.sh PROGRAM WORK_DIR
set -u
prog="$1"
work="$2"
db="${VELQUIST_DATA:-}/fvc2002/DB1_B"
if [ -z "${VELQUIST_DATA:-}" ] || [ ! -f "$db/101_1.iso" ]; then
    echo "skipped: no FVC2002 database at \$VELQUIST_DATA/fvc2002/DB1_B (VELQUIST_DATA=${VELQUIST_DATA:-})"
    exit 77
fi
. "$(dirname "$0")/shell_checks.sh"
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

check "evaluate" run 0 "$prog" evaluate "$db" --scores s.tsv
cp out table
grep 'dropped' err >evaluate_notes
check "counts" has "^  comparisons: 560 genuine, 5760 impostor (90 between first impressions)$" table
check "templates" has ": 80 templates of 10 fingers$" table
check "eight levels" test "$(grep -c '^  [0-7]  ' table)" -eq 8
check "equal error rate line" has "^  equal error rate: [0-9.]* % at threshold " table
check "genuine count in the file" test "$(grep -c '^genuine	' s.tsv)" -eq 560
check "impostor count in the file" test "$(grep -c '^impostor	' s.tsv)" -eq 5760

# Per level: "(N of 5760)" false matches and "(M of 560)" misses, from the table.
awk '/^  [0-7]  / { match($0, /\([0-9]+ of 5760\)/); fm = substr($0, RSTART + 1, RLENGTH - 1)
                     match($0, /\([0-9]+ of 560\)/); fnm = substr($0, RSTART + 1, RLENGTH - 1)
                     split(fm, a, " "); split(fnm, b, " "); print $1, $2, a[1], b[1] }' table >levels
check "level rows parsed" test "$(wc -l <levels)" -eq 8
check "thresholds" test "$(cut -d' ' -f2 levels | tr '\n' ' ')" = "140 150 165 180 195 210 225 240 "
check "FMR does not rise with the level" awk 'NR > 1 && $3 > fm { exit 1 } { fm = $3 }' levels
check "FNMR does not fall with the level" awk 'NR > 1 && $4 < fnm { exit 1 } { fnm = $4 }' levels
check "genuine pairs mostly match at level 3" awk '$1 == 3 && $4 >= 560 / 4 { exit 1 }' levels
check "impostors rarely match at level 0" awk '$1 == 0 && $3 >= 5760 / 100 { exit 1 }' levels
# The same counts straight from the scores file.
printf '%s\t%s\n' 0 140 1 150 2 165 3 180 4 195 5 210 6 225 7 240 >thresholds
awk -F'\t' 'NR == FNR { t[$1] = $2; next }
            { for (l in t) { if ($1 == "impostor" && $5 > t[l]) fm[l]++; if ($1 == "genuine" && $5 <= t[l]) fnm[l]++ } }
            END { for (l = 0; l < 8; ++l) print l, t[l], fm[l] + 0, fnm[l] + 0 }' thresholds s.tsv >recount
check "table agrees with the scores file" cmp -s levels recount

# Scores are what the score subcommand computes for the pair (the enrol path).
for pair in "101_1 101_2" "101_2 101_1" "104_7 104_3" "102_1 105_4" "110_8 109_8"; do
    p="${pair% *}"; g="${pair#* }"
    in_file=$(awk -F'\t' -v p="$p.iso" -v g="$g.iso" '$3 == p && $4 == g { print $5 }' s.tsv)
    check "score $p $g" run 0 "$prog" score --probe "$db/$p.iso" --gallery "$db/$g.iso"
    check "score $p $g as evaluate has it" test "$(cut -f2 out | awk '{ print ($1 > 2047 ? 2047 : $1) }')" = "$in_file"
done
# And what the search finds at level 3 is what the file has above 180.
check "enroll" run 0 "$prog" enroll "$db"/*.iso -o db.vq
grep 'dropped' err >enroll_notes
check "a dropped minutia is noted" test -s enroll_notes
check "enroll and evaluate note it alike" cmp -s enroll_notes evaluate_notes
for probe in 101_1 106_5; do
    check "search $probe" run 0 "$prog" search --probe "$db/$probe.iso" --gallery db.vq --level 3
    grep '^[0-9]' out | cut -f2 | sed 's|.*/||' | grep -v "^$probe.iso$" | sort >found
    awk -F'\t' -v p="$probe.iso" '$3 == p && $5 > 180 { print $4 }' s.tsv | sort >expected
    check "search $probe finds what the file has above 180" cmp -s found expected
done

check "json" run 0 "$prog" evaluate --json "$db"
if command -v python3 >/dev/null 2>&1; then
    check "json counts" python3 - out <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
d = j["databases"][0]
assert d["genuine_scores"]["count"] == 560 and d["impostor_scores"]["count"] == 5760, d["genuine_scores"]
assert j["pooled"]["rates"]["levels"] == d["rates"]["levels"]
assert 0 < d["rates"]["eer"] < 0.5
PY
else
    echo "skipped: the JSON counts: no python3"
fi

finish
