#!/bin/sh
# The velquist program from a shell: help and exit codes, enrolment with its
# names, search, score and prescore output, inspect, and errors that name
# the file. Cases of tests/run_case.sh:
#   run_case.sh cli_test.sh CASE PROGRAM WORK_DIR
# (VELQUIST_DATA names the folder of the FVC data for real_records.)

# Three text fingers: b is a shifted a (so a matches it), c is unrelated;
# g.vq holds the three, names beside.
three_text_fingers() {
    { echo '# finger a'; text_finger 11; } >a.txt
    moved_finger 20 10 <a.txt >b.txt
    cat >c.txt <<'T'
300 300 10 1
330 390 100 2
420 310 200 1
350 450 5 2
460 420 77 1
390 330 160 2
T
}
three_fingers() {
    three_text_fingers
    "$prog" enroll a.txt b.txt c.txt -o g.vq 2>/dev/null
}
# all: the scores of a against g.vq, as score prints them.
scores_of_a() { "$prog" score --probe a.txt --gallery g.vq >all 2>/dev/null; }
# kind3.vq: the first record of g.vq with minutia 1 of kind 3, malformed.
kind3_record() {
    head -c 512 g.vq >kind3.vq
    printf '\066' | dd of=kind3.vq bs=1 seek=12 conv=notrunc 2>/dev/null   # minutia 1: kind 3
}
bad_version_iso() { printf 'FMR\000 21\000' >bad.iso; }
short_text() { printf '1 2 3\n' >short.txt; }
cut_gallery() { head -c 1000 g.vq >cut.vq; }

# Help on every subcommand, on stdout, exit 0.
case_help() {
    for c in enroll search score prescore inspect synth demo bench store dedupe serve show; do
        check "$c --help" run 0 "$prog" "$c" --help
        check "$c --help says usage" has "usage: velquist $c" out
    done
}

# docs/program.md shows every command's usage as its --help prints it.
case_usage_in_docs() {
    program_doc="$tests_dir/../docs/program.md"
    for c in enroll search score prescore inspect synth demo evaluate bench store dedupe serve show; do
        "$prog" $c --help | sed '/^$/q' | sed '/^$/d' >usage
        while IFS= read -r line; do
            check "docs/program.md has the usage of $c: $line" grep -q -F -x -- "    $line" "$program_doc"
        done <usage
    done
}

case_version() {
    check "version" run 0 "$prog" --version
    check "version said" has '^velquist [0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*$' out
}

case_usage_errors() {
    check "no command" run 2 "$prog"
    check "unknown command" run 2 "$prog" frobnicate
    check "unknown command named" has 'unknown command "frobnicate"' err
    check "unknown option" run 2 "$prog" score --probe a --gallery b --bogus
    check "bad level" run 2 "$prog" search --probe a --gallery b --level 8
}

case_enroll() {
    three_text_fingers
    check "enroll" run 0 "$prog" enroll a.txt b.txt c.txt -o g.vq
    check "gallery size" test "$(wc -c <g.vq)" -eq 1536
    check "names" test "$(cat g.vq.names | tr '\n' ' ')" = "a.txt b.txt c.txt "
}

case_search() {
    three_fingers
    check "search" run 0 "$prog" search --probe a.txt --gallery g.vq --level 0
    check "search status line" has "^status 0 (VELQUIST_OK): the scan ended with fewer than 200 matches" out
    check "search finds a" has "^0	a.txt	2047$" out
    check "search finds b" has "^1	b.txt	[0-9][0-9]*$" out
    check "search does not find c" test "$(grep -c 'c.txt' out)" -eq 0
    check "search json" run 0 "$prog" search --probe a.txt --gallery g.vq --json
    check "search json matches" has '"matches": \[{"position": 0, "name": "a.txt", "score": 2047}' out
}

case_score_and_prescore() {
    three_fingers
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
}

# VELQUIST_KERNEL: every form this processor runs prints what the default
# form prints; an unknown form, or one the processor lacks, is refused with
# exit 2 and a reason.
case_kernel_forms() {
    three_fingers
    for c in score prescore search; do
        "$prog" $c --probe a.txt --gallery g.vq >default_$c 2>/dev/null
        for k in portable sse2 avx2 avx512; do
            VELQUIST_KERNEL=$k "$prog" $c --probe a.txt --gallery g.vq >out 2>err
            code=$?
            if [ "$code" -eq 0 ]; then
                check "$c in form $k" cmp -s default_$c out
            else
                check "$c refuses form $k with exit 2" test "$code" -eq 2
                check "$c says why form $k is refused" has "VELQUIST_KERNEL=$k: this processor or this build does not run" err
            fi
        done
    done
    check "unknown kernel form" run 2 env VELQUIST_KERNEL=avx1024 "$prog" score --probe a.txt --gallery g.vq
    check "unknown kernel form named" has 'VELQUIST_KERNEL=avx1024 is not a kernel form' err
    check "empty kernel form is the default" run 0 env VELQUIST_KERNEL= "$prog" score --probe a.txt --gallery g.vq
    check "empty kernel form output" cmp -s default_score out
    check "bench refuses an unknown kernel form" run 2 env VELQUIST_KERNEL=avx1024 "$prog" bench
}

case_inspect() {
    three_fingers
    check "inspect" run 0 "$prog" inspect g.vq --index 2
    check "inspect names" has "record 2 of 3: c.txt" out
    check "inspect minutiae" has "^minutiae: 6" out
    check "inspect pairs" has "^neighbour pairs: " out
    check "inspect index range" run 2 "$prog" inspect g.vq --index 3
}

# Bad inputs: the error names the file and the fault, nothing is written.
case_bad_inputs() {
    three_fingers
    bad_version_iso
    check "bad version" run 1 "$prog" enroll a.txt bad.iso -o h.vq
    check "bad version named" has "bad.iso: unsupported version" err
    check "nothing written" test ! -e h.vq
    short_text
    check "bad text" run 1 "$prog" score --probe short.txt --gallery g.vq
    check "bad text named" has "short.txt: line 1: expected" err
    check "keep going" run 1 "$prog" enroll --keep-going a.txt bad.iso c.txt -o k.vq
    check "keep going writes the rest" test "$(cat k.vq.names | tr '\n' ' ')" = "a.txt c.txt "
    check "missing file" run 1 "$prog" inspect nowhere.iso
    check "missing file named" has "nowhere.iso: cannot open" err
    malformed_record g.vq one.vq
    check "inspect malformed" run 1 "$prog" inspect one.vq
    check "inspect reason" has "malformed: minutia count 3 is outside 6..60" out
}

# The score of each match is the full comparison of the probe with that
# record, capped at 2047 as the search caps it.
case_search_scores_are_full_comparisons() {
    three_fingers
    check "search with scores" run 0 "$prog" search --probe b.txt --gallery g.vq --level 0
    grep '^[0-9]' out >matches
    check "search matched two" test "$(wc -l <matches)" -eq 2
    while IFS='	' read -r at name score; do
        dd if=g.vq of=at.vq bs=512 skip="$at" count=1 2>/dev/null
        "$prog" score --probe b.txt --gallery at.vq >one 2>/dev/null
        check "score of $name as a full comparison" test "$score" -eq "$(awk '{ print ($2 > 2047 ? 2047 : $2) }' one)"
    done <matches
    check "search json scores" run 0 "$prog" search --probe b.txt --gallery g.vq --level 0 --json
    check "search json score of a" has "\"position\": 0, \"name\": \"a.txt\", \"score\": $(sed -n 1p matches | cut -f3)}" out
}

# score and prescore as JSON and CSV; --probe-index takes a record of a gallery.
case_score_csv_and_json() {
    three_fingers
    scores_of_a
    "$prog" score --probe g.vq --probe-index 1 --gallery g.vq >plain 2>/dev/null
    check "score csv" run 0 "$prog" score --probe g.vq --probe-index 1 --gallery g.vq --csv
    check "score csv header" test "$(sed -n 1p out)" = "position,name,score"
    check "score csv rows as the text" test "$(sed 1d out | awk -F, '{ print $1 "\t" $3 }')" = "$(cat plain)"
    check "score csv names" test "$(sed 1d out | cut -d, -f2 | tr '\n' ' ')" = "a.txt b.txt c.txt "
    check "probe index is b" test "$(sed -n 2p plain | cut -f2)" -eq "$(sed -n 1p all | cut -f2)"
    check "score json" run 0 "$prog" score --probe a.txt --gallery g.vq --json
    check "score json row" has "{\"position\": 2, \"name\": \"c.txt\", \"score\": $(sed -n 3p all | cut -f2)}" out
    check "score json probe" has '^{"probe": "a.txt", "probe_index": 0, "gallery_count": 3, "scores": \[' out
    check "prescore csv" run 0 "$prog" prescore --probe a.txt --gallery g.vq --csv
    check "prescore csv header" test "$(sed -n 1p out)" = "position,name,pre_score"
    check "json and csv" run 2 "$prog" score --probe a.txt --gallery g.vq --json --csv
    check "probe index out of range" run 2 "$prog" search --probe g.vq --probe-index 3 --gallery g.vq
    check "probe index range said" has "probe-index 3: g.vq holds 3 templates (0..2)" err
}

# A malformed probe is a bad input, never "no duplicate": the reason on
# stderr, exit 1, and in JSON a field with it.
case_malformed_probe() {
    three_fingers
    kind3_record
    for c in search score prescore; do
        check "$c malformed probe" run 1 "$prog" $c --probe kind3.vq --gallery g.vq
        check "$c malformed probe said" has "kind3.vq: malformed probe: minutia 1: kind 3 is not 1 (ridge ending) or 2 (bifurcation)" err
        check "$c malformed probe: no matches or scores" lacks "^[0-9]" out
        check "$c malformed probe json" run 1 "$prog" $c --probe kind3.vq --gallery g.vq --json
        check "$c malformed probe json field" has '"probe_malformed": "minutia 1: kind 3 is not 1 (ridge ending) or 2 (bifurcation)"' out
        check "$c malformed probe json exit code" has '"exit_code": 1}$' out
    done
    check "malformed probe: the search status still shown" run 1 "$prog" search --probe kind3.vq --gallery g.vq
    check "malformed probe: status 0" has "^status 0 (VELQUIST_OK)" out
    check "malformed probe: no match count" lacks "matches among" out
    cat g.vq kind3.vq >with_bad.vq
    check "malformed probe by index" run 1 "$prog" search --probe with_bad.vq --probe-index 3 --gallery g.vq --level 0
    check "malformed probe by index said" has "with_bad.vq\[3\]: malformed probe: minutia 1: kind 3" err
    check "well-formed probe by index" run 0 "$prog" search --probe with_bad.vq --probe-index 0 --gallery g.vq --level 0
    check "malformed probe: a line of the output" run 1 "$prog" search --probe kind3.vq --gallery g.vq
    check "malformed probe: the line says why" has "^malformed probe: minutia 1: kind 3 is not 1 (ridge ending) or 2 (bifurcation); it scores 0" out
}

# A batch of probe files with bad ones: without --keep-going the first stops
# it; with it each gets a line in its place, the rest are searched, exit 1.
case_probe_batch_keep_going() {
    three_fingers
    kind3_record
    mkdir probes
    cp a.txt probes/1.txt; printf '1 2 3\n' >probes/2.txt; cp kind3.vq probes/3.vq; cp b.txt probes/4.txt
    : >probes/5.iso
    check "bad probe file stops the batch" run 1 "$prog" search --probes probes --gallery g.vq
    check "bad probe file stops the batch: nothing printed" test ! -s out
    check "keep going" run 1 "$prog" search --probes probes --gallery g.vq --level 0 --keep-going
    check "keep going: in file order" test "$(grep -o '^probe [0-9]: [^ ]*\|^bad probe file: [^:]*\|^malformed probe' out | tr '\n' ' ')" = \
        "probe 0: probes/1.txt bad probe file: probes/2.txt probe 1: probes/3.vq malformed probe probe 2: probes/4.txt bad probe file: probes/5.iso "
    check "keep going: why" has '^bad probe file: probes/2.txt: line 1: expected "x y direction kind' out
    check "keep going: an empty file" has '^bad probe file: probes/5.iso: the file is empty$' out
    check "keep going: the good probes' matches" test "$(grep -c '^[0-9]' out)" -eq 4
    check "keep going: counted" has "3 probes searched; 2 probe files not read" err
    if command -v python3 >/dev/null 2>&1; then
        check "keep going json" run 1 "$prog" search --probes probes --gallery g.vq --keep-going --json
        check "keep going json: results and bad files" test "$(python3 -c 'import json, sys; o = json.load(open(sys.argv[1])); print(len(o["results"]), [b["file"] for b in o["bad_probe_files"]], o["results"][1]["probe_malformed"][:9])' out)" = "3 ['probes/2.txt', 'probes/5.iso'] minutia 1"
    else
        skip "the JSON checks of search --keep-going: no python3"
    fi
    check "keep going is for --probes" run 2 "$prog" search --probe a.txt --gallery g.vq --keep-going
}

# An interchange record of one standard named (or forced) as the other says
# which reads it; an empty file says it is empty.
case_record_standards_and_empty_files() {
    printf 'FMR\000 20\000\000\000\000\102\000\000\001\054\001\220\000\305\000\305\001\000' >view.iso
    printf '\001\000\120\006' >>view.iso
    for m in 0 1 2 3 4 5; do printf "\\100\\$((100 + m))\\000\\$((110 + m))\\000\\012" >>view.iso; done
    printf '\000\000' >>view.iso
    check "an ISO record" run 0 "$prog" inspect view.iso
    cp view.iso view.ansi
    check "ISO named .ansi" run 1 "$prog" inspect view.ansi
    check "ISO named .ansi said" has "view.ansi: .*; it reads as ISO 19794-2: try --format iso$" err
    check "ISO named .ansi, as ISO" run 0 "$prog" inspect view.ansi --format iso
    : >empty.txt
    check "an empty file" run 1 "$prog" enroll empty.txt -o x.vq
    check "an empty file said" has "empty.txt: the file is empty$" err
}

# A file that is no input: its size is not a whole number of records, and it
# is binary, so not text; the formats tried are named.
case_wrong_sizes_and_binary() {
    three_fingers
    cut_gallery
    head -c 700 g.vq >short.gallery
    for f in cut.vq short.gallery; do
        check "wrong size $f" run 1 "$prog" search --probe a.txt --gallery $f
        check "wrong size $f said" has "$f: $(wc -c <$f) bytes is not a whole number of 512-byte template records" err
        check "wrong size $f: formats tried" has "formats tried: records, text, iso, ansi" err
        check "wrong size $f: not read as text" lacks "line 1" err
    done
    # Binary without a NUL byte is not text either.
    awk 'BEGIN { for (k = 0; k < 999; ++k) printf "7"; printf "%c", 1 }' >ctl.gallery
    check "binary without NUL" run 1 "$prog" score --probe a.txt --gallery ctl.gallery
    check "binary without NUL said" has "ctl.gallery: 1000 bytes is not a whole number of 512-byte template records (1 record and 488 bytes over); it is not text either (byte 999 is 0x01)" err
    check "explicit records format" run 1 "$prog" search --probe a.txt --gallery cut.vq --gallery-format records
    check "explicit records format said" has "cut.vq: 1000 bytes is not a whole number of 512-byte template records$" err
}

# --format is both sides; --probe-format and --gallery-format one each.
case_format_options() {
    three_fingers
    scores_of_a
    cp a.txt a.minutiae
    check "format for both" run 1 "$prog" score --probe a.minutiae --gallery g.vq --format records
    check "format for both: one side named" has "note: --format records is the format of both files; --probe-format F sets this one's alone" err
    check "probe and gallery formats" run 0 "$prog" score --probe a.minutiae --gallery g.vq --probe-format text --format records
    check "probe format agrees" test "$(cat out)" = "$(cat all)"
    check "gallery format" run 0 "$prog" score --probe a.minutiae --gallery g.vq --gallery-format records
    check "bad probe format" run 2 "$prog" score --probe a.txt --gallery g.vq --probe-format xml
    check "bad probe format said" has "--probe-format must be iso, ansi, text, records or auto" err
}

# -1 says which limit: 100,004 records are over the gallery's 100,000, and
# synth warns when it writes them.
case_gallery_limit() {
    three_fingers
    kind3_record
    check "synth over the limit" run 0 "$prog" synth -o huge.vq --fingers 25001 --impressions 4
    check "synth over the limit warns" has "^velquist synth: warning: 100,004 records (25,001 fingers x 4 impressions): a gallery holds 1..100,000" err
    check "synth over the limit wrote them" test "$(wc -c <huge.vq)" -eq $((512 * 100004))
    check "gallery over the limit" run 3 "$prog" search --probe a.txt --gallery huge.vq
    check "gallery limit said" has "^status -1 (VELQUIST_BAD_ARGUMENT): 100,004 records: a gallery holds 1..100,000$" out
    check "gallery over the limit: no match count" lacks "matches among" out
    # From 30,000 records on, a malformed probe is the search's status -5, and
    # the program still says why.
    head -c $((512 * 30000)) huge.vq >indexed.vq
    check "malformed probe, indexed search" run 3 "$prog" search --probe kind3.vq --gallery indexed.vq
    check "malformed probe, indexed search status" has "^status -5 (VELQUIST_PROBE_UNDECODABLE)" out
    check "malformed probe, indexed search said" has "kind3.vq: malformed probe: minutia 1: kind 3" err
    rm -f indexed.vq
    check "synth at the limit: no warning" run 0 "$prog" synth -o full.vq --fingers 25000 --impressions 4
    check "synth at the limit: no warning said" lacks "warning" err
    rm -f full.vq full.vq.names full.vq.truth
    check "gallery over the limit json" run 3 "$prog" search --probe a.txt --gallery huge.vq --json
    check "gallery limit in json" has '"meaning": "100,004 records: a gallery holds 1..100,000"' out
    rm -f huge.vq huge.vq.names huge.vq.truth
}

# --json on an error: one JSON object with it, and the same exit code.
case_json_errors() {
    three_fingers
    cut_gallery
    check "json missing probe" run 1 "$prog" search --probe nowhere.txt --gallery g.vq --json
    check "json missing probe object" has '^{"error": "nowhere.txt: cannot open: .*", "exit_code": 1}$' out
    check "json usage error" run 2 "$prog" score --probe a.txt --json
    check "json usage object" has '^{"error": "give --probe P and --gallery G .*", "exit_code": 2}$' out
    check "json wrong size" run 1 "$prog" prescore --probe a.txt --gallery cut.vq --json
    check "json wrong size object" has '"error": "cut.vq: 1000 bytes is not a whole number' out
    check "json bad level" run 2 "$prog" search --probe a.txt --gallery g.vq --level 9 --json
    check "json bad level object" has '"exit_code": 2}$' out
    check "no json asked: nothing on stdout" run 1 "$prog" search --probe nowhere.txt --gallery g.vq
    check "no json asked: stdout empty" test ! -s out
}

# Merging galleries keeps their names; --append adds to a gallery.
case_merge_and_append() {
    three_fingers
    cut_gallery
    check "merge" run 0 "$prog" enroll g.vq c.txt -o m.vq
    check "merge keeps names" test "$(cat m.vq.names | tr '\n' ' ')" = "a.txt b.txt c.txt c.txt "
    check "merge onto itself" run 0 "$prog" enroll m.vq a.txt -o m.vq
    check "merge onto itself keeps names" test "$(cat m.vq.names | tr '\n' ' ')" = "a.txt b.txt c.txt c.txt a.txt "
    check "append" run 0 "$prog" enroll --append b.txt -o m.vq
    check "append keeps the old first" test "$(cat m.vq.names | tr '\n' ' ')" = "a.txt b.txt c.txt c.txt a.txt b.txt "
    check "append size" test "$(wc -c <m.vq)" -eq 3072
    check "append said" has "1 record from 1 input added to the 5 records of m.vq" err
    check "append to a new gallery" run 0 "$prog" enroll --append a.txt -o new.vq
    check "append to a new gallery writes it" test "$(cat new.vq.names)" = "a.txt"
    check "append to a bad gallery" run 1 "$prog" enroll --append a.txt -o cut.vq
    check "append to a bad gallery keeps it" test "$(wc -c <cut.vq)" -eq 1000
}

# Malformed records are noted when enrolled, refused with --strict.
case_enroll_malformed() {
    three_fingers
    malformed_record g.vq one.vq
    check "enroll malformed" run 0 "$prog" enroll a.txt one.vq -o w.vq
    check "enroll malformed noted" has "one.vq: malformed: minutia count 3 is outside 6..60" err
    check "enroll malformed counted" has "1 malformed record, which score 0 in every search" err
    check "enroll strict" run 1 "$prog" enroll --strict a.txt one.vq -o x.vq
    check "enroll strict said" has "one.vq: 1 malformed record (--strict)" err
    check "enroll strict writes nothing" test ! -e x.vq
}

# Wording: plurals, skipped inputs counted, an output named as given.
case_wording() {
    three_fingers
    bad_version_iso
    short_text
    check "one record" run 0 "$prog" enroll a.txt -o one_rec.vq
    check "one record said" has "enroll: 1 record from 1 input written to one_rec.vq" err
    check "one record search" run 0 "$prog" search --probe c.txt --gallery one_rec.vq
    check "one record search said" has "; 0 matches among 1 record$" out
    check "keep going counts the skipped" run 1 "$prog" enroll --keep-going a.txt bad.iso short.txt c.txt -o k.vq
    check "keep going summary" has "2 records from 2 inputs written to k.vq (names in k.vq.names); 2 bad inputs skipped" err
    check "unwritable output" run 4 "$prog" enroll a.txt -o no/such/dir.vq
    check "unwritable output named" has "no/such/dir.vq: cannot write the gallery" err
    check "unwritable output: no partial file named" lacks "partial" err
    check "synth without arguments" run 2 "$prog" synth
    check "synth without arguments said" has "no output: give -o GALLERY" err
    check "synth with an argument" run 2 "$prog" synth -o s.vq extra
    check "synth with an argument said" has 'unexpected argument "extra"' err
}

# Folders: every file, sorted; subfolders with --recursive; sidecars skipped.
case_folders() {
    three_fingers
    mkdir -p in/sub && cp c.txt in/2.txt && cp a.txt in/1.txt && cp b.txt in/sub/3.txt && cp g.vq in/0.vq && cp g.vq.names in/0.vq.names
    check "enroll a folder" run 0 "$prog" enroll in -o f.vq
    check "folder files sorted" test "$(cat f.vq.names | tr '\n' ' ')" = "a.txt b.txt c.txt in/1.txt in/2.txt "
    check "subfolder noted" has "in/sub: a folder, skipped" err
    check "enroll recursively" run 0 "$prog" enroll --recursive in -o f.vq
    check "recursive files sorted" test "$(cat f.vq.names | tr '\n' ' ')" = "a.txt b.txt c.txt in/1.txt in/2.txt in/sub/3.txt "
    mkdir empty_in
    check "empty folder" run 1 "$prog" enroll empty_in -o e.vq
    check "empty folder said" has "empty_in: a folder without files to enroll" err
}

# Synthetic fingers: deterministic from the seed, and the ground truth agrees
# with what the search finds for an impression of finger 3.
case_synth_and_threads() {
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
    cp out all_threads
    for n in 1 3; do
        check "search --threads $n" run 0 "$prog" search --probe p3.vq --gallery s.vq --threads $n
        check "search --threads $n as every core" cmp -s out all_threads
    done
    check "search --threads -1" run 2 "$prog" search --probe p3.vq --gallery s.vq --threads -1
    check "synth other seed differs" run 0 "$prog" synth -o u.vq --fingers 20 --impressions 3 --seed 12 --shuffle
    check "synth seeds differ" test "$(cmp -s s.vq u.vq; echo $?)" -ne 0
}

# The demo: an indexed search over 30,000 generated templates finds what was planted.
case_demo() {
    check "demo" run 0 "$prog" demo --size 30000 --duplicates 3 --seed 5
    check "demo finds the planted" has "^found 3 of 3 planted, 0 other" out
    check "demo times the phases" has "^one call of Velquist " out
    check "demo size below the indexed scan" run 2 "$prog" demo --size 29999
}

# bench on a given gallery: every timed call printed with its status; a
# gallery holding 200 copies of the probe stops the scans early, which fails.
case_bench() {
    three_fingers
    "$prog" synth -o s.vq --fingers 20 --impressions 3 --seed 11 --shuffle 2>/dev/null
    check "bench" run 0 "$prog" bench --gallery s.vq --probe c.txt --threads 2
    check "bench prints every call of the four ways" test "$(grep -c '^  call [1-5]: status 0, 0 matches, ' out)" -eq 16
    check "bench says how it uses all cores" has "^  Velquist_Search_Parallel, all cores (2 threads), 5 calls:" out
    check "bench times the prepared gallery" has "^  Velquist_Gallery_Search, one core, 3 calls:" out
    check "bench skips the indexed scan of a small gallery" has "^indexed scan: not timed" out
    check "bench sums up the medians" has "^  given  *linear  *[0-9.]*  *[0-9.]*  *[0-9.]*  *[0-9.]*$" out
    for k in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do cat g.vq g.vq g.vq g.vq g.vq; done >copies.vq
    check "bench stopped early" run 3 "$prog" bench --gallery copies.vq --probe a.txt --threads 1
    check "bench stopped early says status -4" has "^  call 1: status -4, 200 matches" out
    check "bench stopped early said" has "did not run to its end" err
    check "bench gallery without probe" run 2 "$prog" bench --gallery s.vq
    check "bench workload and gallery" run 2 "$prog" bench --gallery s.vq --probe c.txt --workload synthetic
    check "bench unknown workload" run 2 "$prog" bench --workload nonesuch
    check "bench unknown workload lists the known ones" has "no workload nonesuch here; there are: .*synthetic" err
}

# show: a picture of one comparison, its score that of score; of one template.
case_show() {
    three_fingers
    check "show" run 0 "$prog" show --probe a.txt --gallery g.vq --name b.txt -o ab.svg
    check "show says the score of score" has "^score 2047 (raw $("$prog" score --probe a.txt --gallery b.txt | cut -f2)): " out
    check "show draws an SVG" has "^<svg xmlns=\"http://www.w3.org/2000/svg\"" ab.svg
    check "show names both" has "record</tspan>: b.txt" ab.svg
    check "show by index" run 0 "$prog" show --probe a.txt --gallery g.vq --index 2 --level 7 -o ac.svg
    check "show by index names it" has "record</tspan>: c.txt" ac.svg
    check "show template" run 0 "$prog" show --template g.vq --index 1 -o b.svg
    check "show template counts" has "^b.txt: 11 minutiae, [0-9]* neighbour pairs; drawn to b.svg$" out
    check "show unknown name" run 1 "$prog" show --probe a.txt --gallery g.vq --name nobody -o x.svg
    check "show unknown name said" has "no template named nobody" err
    check "show without output" run 2 "$prog" show --probe a.txt --gallery g.vq
    check "show two choices" run 2 "$prog" show --probe a.txt --gallery g.vq --index 0 --name a.txt -o x.svg
    check "show id without store" run 2 "$prog" show --probe a.txt --gallery g.vq --id 1 -o x.svg
    head -c 512 /dev/zero >zero.vq
    check "show malformed" run 1 "$prog" show --probe a.txt --gallery zero.vq -o x.svg
    check "show malformed said" has "malformed" err
}

# show of a store's record, by name and by id.
case_show_store() {
    three_fingers
    check "show store" run 0 "$prog" store add sh.db a.txt b.txt
    check "show store by name" run 0 "$prog" show --probe a.txt --store sh.db --name b.txt -o s.svg
    check "show store by id" run 0 "$prog" show --probe a.txt --store sh.db --id 2 -o t.svg
    check "show store alike" cmp s.svg t.svg
    check "show store unknown id" run 1 "$prog" show --probe a.txt --store sh.db --id 9 -o x.svg
}

# show --png, with rsvg-convert.
case_show_png() {
    three_fingers
    if command -v rsvg-convert >/dev/null 2>&1; then
        check "show png" run 0 "$prog" show --probe a.txt --gallery g.vq --index 1 --png -o ab.png
        check "show png is PNG" test "$(head -c 4 ab.png | od -An -c | tr -d ' ')" = "211PNG"
    else
        skip "show --png: no rsvg-convert (Debian: librsvg2-bin)"
    fi
}

# serve refuses what it cannot serve before it listens.
case_serve_refusals() {
    check "serve without store" run 2 "$prog" serve
    check "serve bad listen" run 2 "$prog" serve --store none.db --listen 8080
    check "serve bad listen said" has "give HOST:PORT" err
    check "serve bad level" run 2 "$prog" serve --store none.db --level 9
    check "serve missing store" run 1 "$prog" serve --store none.db --listen 127.0.0.1:0
    check "serve missing store said" has "none.db: no such store" err
    : >empty.token
    check "serve empty token file" run 1 "$prog" serve --store none.db --token-file empty.token
    check "serve empty token file said" has "first line is empty" err
}

# Real records, when present: impressions of one finger found by name.
case_real_records() {
    data="${VELQUIST_DATA:-}"
    if [ -n "$data" ] && [ -f "$data/fvc2002/DB1_B/101_1.iso" ]; then
        check "enroll real" run 0 "$prog" enroll "$data"/fvc2002/DB1_B/*.iso -o fvc.vq
        check "real gallery" test "$(wc -l <fvc.vq.names)" -eq 80
        check "real search" run 0 "$prog" search --probe "$data/fvc2002/DB1_B/104_1.iso" --gallery fvc.vq
        check "real matches are finger 104" test "$(grep -c '	.*/10[0-35-9]_[0-9].iso	' out)" -eq 0
        check "real matches found" test "$(grep -c '	.*/104_[2-8].iso	[0-9]*$' out)" -ge 4
        # A store of the tree of databases, named below the folder given, or below one base.
        check "store add of the tree" run 0 "$prog" store add fvc.db "$data/fvc2002" --recursive --name-by relative
        check "store add of the tree: every database" test "$("$prog" store list fvc.db | wc -l)" -eq 320
        check "store add of the tree: named below it" test "$("$prog" store list fvc.db | sed -n '1p;81p' | cut -f2 | tr '\n' ' ')" = "DB1_B/101_1.iso DB2_B/101_1.iso "
        check "store add of two databases --relative-to" run 0 "$prog" store add fvc2.db "$data/fvc2002/DB1_B" "$data/fvc2002/DB2_B" --relative-to "$data/fvc2002"
        check "store add of two databases: the tree's names" test "$("$prog" store list fvc2.db | cut -f2)" = "$("$prog" store list fvc.db | sed -n 1,160p | cut -f2)"
    else
        skip "the real-record checks: no FVC2002 data at \$VELQUIST_DATA/fvc2002 (VELQUIST_DATA=$data)"
    fi
}
