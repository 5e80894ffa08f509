#!/bin/sh
# velquist show's picture of a comparison: its layers, the paired minutiae
# it counts (FVC2002 pairs checked by hand) and its size on every FVC2002
# template. Usage: show_test.sh PROGRAM WORK_DIR; the FVC2002 checks read
# $VELQUIST_DATA/fvc2002 and are skipped without it.
set -u
prog="$1"
work="$2"
. "$(dirname "$0")/shell_checks.sh"
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

# A text finger and the same finger moved: every minutia paired.
text_finger 11 >a.txt
moved_finger 20 10 <a.txt >b.txt

# The layers: by default the minutiae and the pairs, never the correspondences' lines.
check "show" run 0 "$prog" show --probe a.txt --gallery b.txt -o default.svg
check "show prints the paired minutiae" has "^paired: 11 of 11 probe minutiae, 11 of 11 record minutiae$" out
check "caption counts the paired minutiae" has "11 of 11 probe minutiae and 11 of 11 record minutiae paired" default.svg
check "caption says what a correspondence is" \
    has "a correspondence: two neighbouring probe minutiae matched" default.svg
check "default: minutiae" has "<title>probe, paired</title>" default.svg
check "default: pairs" has "<title>paired minutiae, probe with record</title>" default.svg
check "default: no edges" lacks "<title>accepted correspondences</title>" default.svg
check "show all layers" run 0 "$prog" show --probe a.txt --gallery b.txt --layers minutiae,pairs,edges -o all.svg
check "all: edges" has "<title>accepted correspondences</title>" all.svg
check "all: the rest faint" has "<title>mutual-best correspondences not accepted</title>" all.svg
check "all: pairs" has "<title>paired minutiae, probe with record</title>" all.svg
check "show edges only" run 0 "$prog" show --probe a.txt --gallery b.txt --layers edges -o edges.svg
check "edges only: edges" has "<title>accepted correspondences</title>" edges.svg
check "edges only: no pairs" lacks "<title>paired minutiae" edges.svg
check "edges only: no minutiae" lacks "<title>probe" edges.svg
check "edges only: still counted" has "11 of 11 probe minutiae and 11 of 11 record minutiae paired" edges.svg
check "show layers given twice" run 0 "$prog" show --probe a.txt --gallery b.txt --layers pairs,pairs -o pairs.svg
check "pairs only: no minutiae" lacks "<title>probe" pairs.svg
for bad in "" "minutiae," ",pairs" "Pairs" "all" "minutiae pairs"; do
    check "bad layers \"$bad\"" run 2 "$prog" show --probe a.txt --gallery b.txt --layers "$bad" -o x.svg
    check "bad layers \"$bad\" said" has \
        "^velquist show: --layers must be a comma-separated list of minutiae, pairs, edges, not \"$bad\"$" err
done
check "layers with a template" run 2 "$prog" show --template a.txt --layers minutiae -o x.svg
check "layers with a template said" has "is for a comparison" err
check "nothing written on a usage error" test ! -e x.svg

data="${VELQUIST_DATA:-}"
if [ -n "$data" ] && [ -f "$data/fvc2002/DB1_B/101_1.iso" ]; then
    db1="$data/fvc2002/DB1_B"
    # Counted by hand from the accepted correspondences (their weights summed
    # per probe and record minutia): 101_1/101_2 links 16 minutiae one to one;
    # 101_1/101_3 links probe 20 to records 12 (1272) and 13 (7250) and record
    # 12 to probes 19 (6133) and 20, so 20-13 and 19-12 are paired, 20-12 not;
    # in 101_2/101_4 probe 12 is linked to records 16 (729) and 19 (9879):
    # record 16, linked to nothing else, stays unpaired.
    while read -r probe record counts; do
        check "paired $probe/$record" run 0 "$prog" show --probe "$db1/$probe.iso" --gallery "$db1/$record.iso" -o p.svg
        check "paired $probe/$record counted" has "^paired: $counts$" out
        check "paired $probe/$record in the caption" has "$(echo "$counts" | sed 's/, / and /; s/$/ paired/')" p.svg
    done <<'T'
101_1 101_2 16 of 25 probe minutiae, 16 of 16 record minutiae
101_1 101_3 18 of 25 probe minutiae, 18 of 24 record minutiae
101_2 101_4 16 of 16 probe minutiae, 16 of 23 record minutiae
103_3 107_5 6 of 21 probe minutiae, 6 of 26 record minutiae
T
    # The largest picture: each template against itself (the most
    # correspondences), every layer, under 200 KB.
    largest=0
    for t in "$data"/fvc2002/DB*_B/*.iso; do
        "$prog" show --probe "$t" --gallery "$t" --layers minutiae,pairs,edges -o self.svg >out 2>err ||
            { echo "show failed on $t" >&2; cat err >&2; largest=999999999; break; }
        size=$(wc -c <self.svg)
        [ "$size" -gt "$largest" ] && largest=$size
    done
    echo "largest picture of a template against itself: $largest bytes"
    check "every FVC2002 picture under 200 KB" test "$largest" -lt 204800
else
    echo "skipped the FVC2002 checks: no data at \$VELQUIST_DATA/fvc2002"
fi

finish
