#!/bin/sh
# The velquist program from a shell: help and exit codes, enrolment with its
# names, search, score and prescore output, inspect, and errors that name
# the file. Usage: cli_test.sh PROGRAM WORK_DIR
set -u
prog="$1"
work="$2"
. "$(dirname "$0")/shell_checks.sh"
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

# Help on every subcommand, on stdout, exit 0.
for c in enroll search score prescore inspect synth demo; do
    check "$c --help" run 0 "$prog" "$c" --help
    check "$c --help says usage" has "usage: velquist $c" out
done
check "no command" run 2 "$prog"
check "unknown command" run 2 "$prog" frobnicate
check "unknown command named" has 'unknown command "frobnicate"' err
check "unknown option" run 2 "$prog" score --probe a --gallery b --bogus
check "bad level" run 2 "$prog" search --probe a --gallery b --level 8

# Three text fingers: b is a shifted a (so a matches it), c is unrelated.
cat >a.txt <<'T'
# finger a
100 100 0 1
140 110 30 2
180 95 60 1
120 150 90 2
165 160 120 1
200 140 150 2
110 200 180 1
150 210 210 2
195 205 20 1
130 250 50 2
175 255 80 1
T
awk '/^[0-9]/ { print $1 + 20, $2 + 10, $3, $4 } !/^[0-9]/ { print }' a.txt >b.txt
cat >c.txt <<'T'
300 300 10 1
330 390 100 2
420 310 200 1
350 450 5 2
460 420 77 1
390 330 160 2
T
check "enroll" run 0 "$prog" enroll a.txt b.txt c.txt -o g.vq
check "gallery size" test "$(wc -c <g.vq)" -eq 1536
check "names" test "$(cat g.vq.names | tr '\n' ' ')" = "a.txt b.txt c.txt "

check "search" run 0 "$prog" search --probe a.txt --gallery g.vq --level 0
check "search status line" has "^status 0 (VELQUIST_OK): the scan ended with fewer than 200 matches" out
check "search finds a" has "^0	a.txt$" out
check "search finds b" has "^1	b.txt$" out
check "search does not find c" test "$(grep -c 'c.txt' out)" -eq 0
check "search json" run 0 "$prog" search --probe a.txt --gallery g.vq --json
check "search json matches" has '"matches": \[{"position": 0, "name": "a.txt"}' out

check "score" run 0 "$prog" score --probe a.txt --gallery g.vq
check "score format" test "$(grep -c -v '^[0-9][0-9]*	[0-9][0-9]*$' out)" -eq 0
check "score lines" test "$(wc -l <out)" -eq 3
check "score of c is low" test "$(sed -n 3p out | cut -f2)" -lt 140
check "score of the shifted copy is high" test "$(sed -n 2p out | cut -f2)" -gt 240
cp out all
check "score from text gallery" run 0 "$prog" score --probe a.txt --gallery b.txt
check "same score alone as in the gallery" test "$(cat out)" = "0	$(sed -n 2p all | cut -f2)"
check "prescore" run 0 "$prog" prescore --probe a.txt --gallery g.vq
check "prescore format" test "$(grep -c '^[0-2]	[0-9][0-9]*$' out)" -eq 3

check "inspect" run 0 "$prog" inspect g.vq --index 2
check "inspect names" has "record 2 of 3: c.txt" out
check "inspect minutiae" has "^minutiae: 6" out
check "inspect pairs" has "^neighbour pairs: " out
check "inspect index range" run 2 "$prog" inspect g.vq --index 3

# Bad inputs: the error names the file and the fault, nothing is written.
printf 'FMR\000 21\000' >bad.iso
check "bad version" run 1 "$prog" enroll a.txt bad.iso -o h.vq
check "bad version named" has "bad.iso: unsupported version" err
check "nothing written" test ! -e h.vq
printf '1 2 3\n' >short.txt
check "bad text" run 1 "$prog" score --probe short.txt --gallery g.vq
check "bad text named" has "short.txt: line 1: expected" err
check "keep going" run 1 "$prog" enroll --keep-going a.txt bad.iso c.txt -o k.vq
check "keep going writes the rest" test "$(cat k.vq.names | tr '\n' ' ')" = "a.txt c.txt "
check "missing file" run 1 "$prog" inspect nowhere.iso
check "missing file named" has "nowhere.iso: cannot open" err
head -c 512 g.vq >one.vq
printf '\003' | dd of=one.vq bs=1 seek=3 conv=notrunc 2>/dev/null
check "inspect malformed" run 1 "$prog" inspect one.vq
check "inspect reason" has "malformed: minutia count 3 is outside 6..60" out

# Synthetic fingers: deterministic from the seed, and the ground truth agrees
# with what the search finds for an impression of finger 3.
check "synth" run 0 "$prog" synth -o s.vq --fingers 20 --impressions 3 --seed 11 --shuffle
check "synth again" run 0 "$prog" synth -o t.vq --fingers 20 --impressions 3 --seed 11 --shuffle
check "synth is deterministic" cmp -s s.vq t.vq
check "synth truth lines" test "$(grep -c -v '^#' s.vq.truth)" -eq 60
check "synth names" test "$(wc -l <s.vq.names)" -eq 60
probe_at=$(awk -F'	' '$2 == 3 { print $1; exit }' s.vq.truth)
dd if=s.vq of=p3.vq bs=512 skip="$probe_at" count=1 2>/dev/null
check "synth search" run 0 "$prog" search --probe p3.vq --gallery s.vq
cut -f1 out | grep '^[0-9]' | sort -n >found
awk -F'\t' '$2 == 3 { print $1 }' s.vq.truth | sort -n >truth
check "synth search finds finger 3 only" cmp -s found truth
check "synth other seed differs" run 0 "$prog" synth -o u.vq --fingers 20 --impressions 3 --seed 12 --shuffle
check "synth seeds differ" test "$(cmp -s s.vq u.vq; echo $?)" -ne 0

# The demo: an indexed search over 30,000 generated templates finds what was planted.
check "demo" run 0 "$prog" demo --size 30000 --duplicates 3 --seed 5
check "demo finds the planted" has "^found 3 of 3 planted, 0 other" out
check "demo times the phases" has "^one call of Velquist " out
check "demo size below the indexed scan" run 2 "$prog" demo --size 29999

# Real records, when present: impressions of one finger found by name.
data="${VELQUIST_DATA:-}"
if [ -n "$data" ] && [ -f "$data/fvc2002/DB1_B/101_1.iso" ]; then
    check "enroll real" run 0 "$prog" enroll "$data"/fvc2002/DB1_B/*.iso -o fvc.vq
    check "real gallery" test "$(wc -l <fvc.vq.names)" -eq 80
    check "real search" run 0 "$prog" search --probe "$data/fvc2002/DB1_B/104_1.iso" --gallery fvc.vq
    check "real matches are finger 104" test "$(grep -c '	.*/10[0-35-9]_[0-9].iso$' out)" -eq 0
    check "real matches found" test "$(grep -c '	.*/104_[2-8].iso$' out)" -ge 4
else
    echo "skipped the real-record checks: no data at \$VELQUIST_DATA/fvc2002"
fi

finish
