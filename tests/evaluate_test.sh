#!/bin/sh
# velquist evaluate on made-up fingers written as text minutiae: usage and
# errors, which pairs are compared and how they are counted, the scores file
# against the score subcommand, and the JSON form. Cases of tests/run_case.sh:
#   run_case.sh evaluate_test.sh CASE PROGRAM WORK_DIR

# finger F impression I: 14 minutiae drawn from a generator seeded by F, the
# whole finger shifted by 4 I in x and 3 I in y, so impressions of one finger
# match and different fingers do not.
finger() {  # finger F I FILE
    awk -v f="$1" -v i="$2" 'BEGIN {
        s = f * 7919 + 13
        for (k = 0; k < 14; ++k) {
            s = (s * 1103515245 + 12345) % 2147483648; x = 60 + s % 360
            s = (s * 1103515245 + 12345) % 2147483648; y = 60 + s % 360
            s = (s * 1103515245 + 12345) % 2147483648; d = s % 240
            print x + 4 * i, y + 3 * i, d, 1 + k % 2
        }
    }' >"$3"
}

# Database a: finger 1 has impressions 1-3, fingers 2 and 3 have 1-2; seven
# templates: genuine 3x2 + 2x1 + 2x1 = 10 ordered pairs, impostor 7x6 - 10 = 32,
# between first impressions 3x2 = 6.
databases() {
    mkdir a
    for fi in 1_1 1_2 1_3 2_1 2_2 3_1 3_2; do finger "${fi%_*}" "${fi#*_}" "a/$fi.txt"; done
    echo "not a template" >a/README
    mkdir b && finger 4 1 b/4_1.txt && finger 4 2 b/4_2.txt && finger 5 5 b/5_5.txt && finger 5 7 b/5_7.txt
}

case_help() {
    check "help" run 0 "$prog" evaluate --help
    check "help says usage" has "usage: velquist evaluate" out
    check "listed in the commands" run 0 "$prog" --help
    check "listed" has "^  evaluate " out
}

# Usage errors: exit 2, the message on stderr, nothing on stdout.
case_usage_errors() {
    databases
    for args in "" "--bogus a" "--angles sideways a" "--origin middle a" "--keep best a" "--format xml a" "--scores"; do
        # shellcheck disable=SC2086
        check "usage: evaluate $args" run 2 "$prog" evaluate $args
        check "usage: nothing on stdout ($args)" test ! -s out
    done
    check "bad value named" run 2 "$prog" evaluate --angles sideways a
    check "bad value message" has "angles must be negated, stored or opposite" err
    for keep in quality-central quality first central; do
        check "keep $keep" run 0 "$prog" evaluate a --keep "$keep"
        check "keep $keep named" has "ISO/ANSI mapping: --angles negated --origin corner --keep $keep\.$" out
    done
    check "bad keep" run 2 "$prog" evaluate --keep best a
    check "keep values listed" has "keep must be quality-central, quality, first or central, not \"best\"" err
}

# Bad inputs: exit 1, naming the folder or file.
case_bad_inputs() {
    databases
    mkdir one_finger && finger 1 1 one_finger/1_1.txt && finger 1 2 one_finger/1_2.txt
    mkdir no_pairs && finger 1 1 no_pairs/1_1.txt && finger 2 1 no_pairs/2_1.txt
    mkdir twice && finger 1 1 twice/1_1.txt && finger 1 1 twice/1_1.min && finger 2 1 twice/2_1.txt
    mkdir broken && finger 1 1 broken/1_1.txt && printf '1 2 3\n' >broken/1_2.txt
    mkdir empty
    check "missing folder" run 1 "$prog" evaluate nowhere
    check "missing folder named" has "nowhere: cannot read the folder" err
    check "one finger" run 1 "$prog" evaluate one_finger
    check "one finger said" has "one_finger: fewer than two fingers" err
    check "no genuine pairs" run 1 "$prog" evaluate no_pairs
    check "no genuine pairs said" has "no_pairs: no finger with two impressions" err
    check "empty folder" run 1 "$prog" evaluate empty
    check "same impression twice" run 1 "$prog" evaluate twice
    check "same impression twice said" has "are both finger 1, impression 1" err
    check "bad template" run 1 "$prog" evaluate a broken
    check "bad template named" has "broken/1_2.txt: line 1" err
    check "scores file not writable" run 4 "$prog" evaluate a --scores no/such/dir/s.tsv
    # Asked for JSON, an error is one JSON object with the reason and the exit code.
    check "json: missing folder" run 1 "$prog" evaluate --json nowhere
    check "json: missing folder object" has '^{"error": "nowhere: cannot read the folder: .*", "exit_code": 1}$' out
    check "json: bad template" run 1 "$prog" evaluate --json a broken
    check "json: bad template object" has '^{"error": "broken/1_2.txt: line 1: .*", "exit_code": 1}$' out
    check "json: usage" run 2 "$prog" evaluate --json --keep best a
    check "json: usage object" has '^{"error": "--keep must be quality-central, quality, first or central, not \\"best\\"", "exit_code": 2}$' out
    check "json: no folder" run 2 "$prog" evaluate --json
    check "json: no folder object" has '^{"error": "give one or more folders of templates .*", "exit_code": 2}$' out
}

# The table: counts, eight levels, the other file skipped with a note.
case_table() {
    databases
    check "evaluate a" run 0 "$prog" evaluate a
    check "skipped file noted" has "a/README: not named FINGER_IMPRESSION, skipped" err
    check "counts" has "^  comparisons: 10 genuine, 32 impostor (6 between first impressions)$" out
    check "fingers" has "^a in a: 7 templates of 3 fingers$" out
    check "eight levels" test "$(grep -c '^  [0-7]  ' out)" -eq 8
    check "level 3 row" has "^  3      180  " out
    check "one database: no pooled block" test "$(grep -c '^pooled' out)" -eq 0
    check "shifted impressions all match" has "^  7      240 .*0 % (0 of 32) .* 0 % (0 of 10) " out
}

# The scores file: every ordered pair of distinct templates once, kinds by finger.
case_scores_file() {
    databases
    check "scores" run 0 "$prog" evaluate a b --scores s.tsv
    check "pooled block" has "^pooled: 11 templates of 5 fingers$" out
    check "pooled counts" has "^  comparisons: 14 genuine, 40 impostor (8 between first impressions)$" out
    check "score lines" test "$(wc -l <s.tsv)" -eq $((42 + 12))
    check "score line form" test "$(grep -c -v '^\(genuine\|impostor\)	[ab]	[0-9]*_[0-9]*\.txt	[0-9]*_[0-9]*\.txt	[0-9][0-9]*$' s.tsv)" -eq 0
    check "no template against itself" test "$(awk -F'\t' '$3 == $4' s.tsv | wc -l)" -eq 0
    check "each pair once" test "$(cut -f2-4 s.tsv | sort -u | wc -l)" -eq 54
    check "kind follows the finger" test "$(awk -F'\t' '{ split($3, p, "_"); split($4, g, "_");
        if (($1 == "genuine") != (p[1] == g[1])) print }' s.tsv | wc -l)" -eq 0
    check "genuine of b" test "$(grep -c '^genuine	b	' s.tsv)" -eq 4
    check "capped at 2047" test "$(awk -F'\t' '$5 > 2047' s.tsv | wc -l)" -eq 0
    check "some genuine at the cap" test "$(awk -F'\t' '$1 == "genuine" && $5 == 2047' s.tsv | wc -l)" -gt 0
    # Finger 5's first impression is its lowest number, 5: b's first-impression pairs are 4_1 and 5_5.
    check "first impressions of b" has "^  comparisons: 4 genuine, 8 impostor (2 between first impressions)$" out
}

# A score in the file is what score computes for that pair, capped.
case_scores_as_score_computes() {
    databases
    "$prog" evaluate a b --scores s.tsv >/dev/null 2>&1
    for pair in "1_1 1_3" "3_2 2_1" "2_2 2_1"; do
        p="${pair% *}"; g="${pair#* }"
        in_file=$(awk -F'\t' -v p="$p.txt" -v g="$g.txt" '$2 == "a" && $3 == p && $4 == g { print $5 }' s.tsv)
        check "score $p $g" run 0 "$prog" score --probe "a/$p.txt" --gallery "a/$g.txt"
        check "score $p $g as evaluate has it" test "$(cut -f2 out | awk '{ print ($1 > 2047 ? 2047 : $1) }')" = "$in_file"
    done
}

# Two folders of one name are told apart by their paths.
case_two_folders_of_one_name() {
    databases
    mkdir -p x/a && cp a/*.txt x/a/
    check "same names" run 0 "$prog" evaluate a x/a
    check "paths as names" has "^x/a in x/a: 7 templates" out
}

# A synth gallery, measured by its ground truth: 6 fingers x 3 impressions,
# shuffled, so only the truth file says which records are one finger.
case_synth_gallery() {
    check "synth" run 0 "$prog" synth -o s.vq --fingers 6 --impressions 3 --shuffle --seed 4
    check "evaluate a synth gallery" run 0 "$prog" evaluate s.vq --scores synth.tsv
    check "synth templates" has "^s.vq in s.vq: 18 templates of 6 fingers$" out
    check "synth counts" has "^  comparisons: 36 genuine, 270 impostor (30 between first impressions)$" out
    check "synth kinds follow the truth" test "$(awk -F'\t' '{ split($3, p, "/"); split($4, g, "/");
        if (($1 == "genuine") != (p[1] == g[1])) print }' synth.tsv | wc -l)" -eq 0
    check "synth pairs" test "$(wc -l <synth.tsv)" -eq 306
    cp s.vq nt.vq
    check "gallery without truth" run 1 "$prog" evaluate nt.vq
    check "gallery without truth said" has "nt.vq: not a folder, and no ground truth nt.vq.truth" err
    cp s.vq bt.vq && sed '3s/.*/99\t1\t1/' s.vq.truth >bt.vq.truth
    check "bad truth line" run 1 "$prog" evaluate bt.vq
    check "bad truth line said" has "bt.vq.truth: line 3: expected a new position 0..17" err
}

# JSON: one object with the same counts, rates monotone across the levels.
case_json() {
    databases
    check "json" run 0 "$prog" evaluate --json a b --angles stored --keep central
    if command -v python3 >/dev/null 2>&1; then
        check "json parses and agrees" python3 - out <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
assert j["mapping"] == {"angles": "stored", "origin": "corner", "keep": "central"}, j["mapping"]
assert j["thresholds"] == [140, 150, 165, 180, 195, 210, 225, 240]
a, b = j["databases"]
p = j["pooled"]
assert (a["name"], a["templates"], a["fingers"]) == ("a", 7, 3)
assert a["genuine_scores"]["count"] == 10 and a["impostor_scores"]["count"] == 32
assert a["fvc_impostor_scores"]["count"] == 6 and b["fvc_impostor_scores"]["count"] == 2
assert p["genuine_scores"]["count"] == 14 and p["impostor_scores"]["count"] == 40
for s in (a, b, p):
    levels = s["rates"]["levels"]
    assert [l["threshold"] for l in levels] == j["thresholds"]
    assert all(x["fmr"] >= y["fmr"] and x["fnmr"] <= y["fnmr"] for x, y in zip(levels, levels[1:]))
    det = s["rates"]["det"]
    assert det[0] == [-1, 1, 0] and det[-1][1] == 0 and det[-1][2] == 1, det
    assert 0 <= s["rates"]["eer"] <= 1
    assert [f["fmr_at_most"] for f in s["rates"]["fnmr_at_fmr"]] == [0.01, 0.001, 0]
PY
        check "default mapping" run 0 "$prog" evaluate --json a
        check "default mapping named" python3 - out <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))["mapping"]
assert m == {"angles": "negated", "origin": "corner", "keep": "quality-central"}, m
PY
    else
        skip "the JSON checks: no python3"
    fi
}
