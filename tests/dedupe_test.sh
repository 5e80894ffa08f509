#!/bin/sh
# velquist dedupe from a shell: the pairs are those of one search per record,
# with the 200-match limit reached; the line, JSON, CSV and group forms; the
# same pairs from a store; an interrupted run of a store continued with
# --resume prints what an uninterrupted run prints. Cases of tests/run_case.sh:
#   run_case.sh dedupe_test.sh CASE PROGRAM WORK_DIR
have_python=no
command -v python3 >/dev/null 2>&1 && have_python=yes

# 210 impressions of one finger (70 made three times, under other names: a
# probe of it stops at the 200th match at level 0) among 12 fingers of 4
# impressions, and one malformed record: g.vq, of count records. few.vq
# holds the 12 fingers alone, bad.vq the malformed record.
crowd_gallery() {
    "$prog" synth -o crowd.vq --fingers 1 --impressions 70 --seed 6 2>/dev/null
    for i in 1 2 3; do cp crowd.vq c$i.vq && sed "s/^/c$i-/" crowd.vq.names >c$i.vq.names; done
    "$prog" synth -o few.vq --fingers 12 --impressions 4 --seed 4 --shuffle 2>/dev/null
    malformed_record few.vq bad.vq
    "$prog" enroll few.vq c1.vq c2.vq c3.vq bad.vq -o g.vq 2>/dev/null
    count=$(wc -l <g.vq.names)
}
# pairs and pairs_err: what dedupe of g.vq at level 0 prints.
crowd_pairs() {
    "$prog" dedupe --gallery g.vq --level 0 --threads 4 >pairs 2>pairs_err
}
# few_pairs: the pairs of few.vq.
few_pairs() {
    "$prog" dedupe --gallery few.vq --threads 5 >few_pairs 2>/dev/null
}
# r.vq: 100 fingers of 4 impressions (400 records).
hundred_fingers() {
    "$prog" synth -o r.vq --fingers 100 --impressions 4 --seed 12 --shuffle 2>/dev/null
}
# q.db: a store of r.vq.
q_store() {
    hundred_fingers
    "$prog" store add q.db r.vq 2>/dev/null
}

# One dedupe of a store at a time. The program's test hook pauses a dedupe
# once its first batch is committed (it writes a line to the FIFO, then
# waits for one back): the moments below are those, not times.
start_paused() {   # start_paused OUT ERR DEDUPE_ARGUMENTS...: returns once the dedupe is paused
    paused_out="$1"; paused_err="$2"; shift 2
    rm -f pause && mkfifo pause
    VELQUIST_TEST_DEDUPE_PAUSE=pause "$prog" dedupe "$@" >"$paused_out" 2>"$paused_err" &
    paused_pid=$!
    timeout 60 head -n 1 pause >paused_line
}
go_on() {   # lets the paused dedupe go on; its exit in paused_exit
    timeout 60 sh -c 'echo go >pause'
    wait $paused_pid
    paused_exit=$?
}

case_usage() {
    check "dedupe --help" run 0 "$prog" dedupe --help
    check "dedupe --help says usage" has "usage: velquist dedupe (--gallery G | --store S)" out
    check "dedupe without a gallery" run 2 "$prog" dedupe
    check "dedupe with both" run 2 "$prog" dedupe --gallery a --store b
    check "dedupe json and csv" run 2 "$prog" dedupe --gallery a --json --csv
    check "resume of a gallery" run 2 "$prog" dedupe --gallery a --resume
    check "dedupe of a missing gallery" run 1 "$prog" dedupe --gallery nowhere.vq
}

case_pairs_of_one_search_per_record() {
    crowd_gallery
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
}

case_threads_change_nothing() {
    crowd_gallery
    "$prog" dedupe --gallery few.vq --threads 5 >few_pairs 2>/dev/null
    check "threads change nothing" run 0 "$prog" dedupe --gallery few.vq --threads 1
    check "threads change nothing: same pairs" cmp -s out few_pairs
}

# The forms, on the smaller gallery: CSV, and the groups the pairs connect.
case_csv_and_groups() {
    crowd_gallery
    few_pairs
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
}

case_json() {
    crowd_gallery
    crowd_pairs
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
    else
        skip "the JSON output: no python3"
    fi
}

# A progress bar with the time left on a terminal only (script(1) gives one).
case_progress_bar() {
    crowd_gallery
    crowd_pairs
    check "no bar when stderr is no terminal" lacks "left" pairs_err
    if command -v script >/dev/null 2>&1; then
        script -qec "$prog dedupe --gallery few.vq --threads 1 >/dev/null" /dev/null >tty_out 2>&1
        check "a bar with the time left on a terminal" has "dedupe \[#*\.*\] [0-9]*/48, [0-9:]* left" tty_out
    fi
}

# The same pairs from a store of the records: ids are positions plus 1.
case_store_pairs() {
    crowd_gallery
    crowd_pairs
    check "store of the gallery" run 0 "$prog" store add g.db g.vq
    check "dedupe of the store" run 0 "$prog" dedupe --store g.db --level 0 --threads 3
    awk -F'\t' 'BEGIN { OFS = "\t" } { $1 += 1; $2 += 1; print }' pairs >pairs_as_ids
    check "store pairs are the gallery's" cmp -s out pairs_as_ids
}

# Interrupted and resumed: exactly the uninterrupted output.
case_interrupted_and_resumed() {
    crowd_gallery
    hundred_fingers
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
}

case_one_dedupe_at_a_time() {
    q_store
    check "whole run at level 5" run 0 "$prog" dedupe --store q.db --level 5 --groups --threads 2
    cp out whole5
    start_paused first.out first.err --store q.db --level 5 --groups --threads 2
    check "the first dedupe paused" test "$(cat paused_line)" = "paused $paused_pid"
    check "a second dedupe is refused" run 2 "$prog" dedupe --store q.db --level 7
    check "the refusal says who" has "a dedupe of q.db started at [0-9T:-]*Z by process $paused_pid on host [^ ]* is running; wait for it to end, or stop it" err
    check "the refusal prints no pairs" test ! -s out
    check "a search beside it" run 0 "$prog" search --store q.db --probe r.vq
    check "info names the running dedupe" run 0 "$prog" store info q.db
    check "info names the running dedupe: said" has "^dedupe lock: a dedupe of q.db started at .* by process $paused_pid .*(running)" out
    # Killed where it stands: the kernel drops its lock, and --resume (without
    # --level) continues its run at its level.
    kill -KILL $paused_pid
    wait $paused_pid 2>/dev/null
    check "the killed dedupe printed nothing" test ! -s first.out
    check "resume after kill -9" run 0 "$prog" dedupe --store q.db --groups --threads 3 --resume
    check "resume after kill -9: the journal is stale" has "process $paused_pid on host .* ended before it finished (its lock is free): its journal is stale; this run continues it" err
    check "resume after kill -9: at the run's level" has "resuming the run recorded in q.db: 64 of 400 probes were done" err
    check "resume after kill -9: the uninterrupted output" cmp -s out whole5
    check "resume after kill -9: level 5 said" has "among 400 records (level 5, 1 shard)" err
    # Any holder of the lock counts, the flock(1) of a test as well.
    if command -v flock >/dev/null 2>&1; then
        check "a held lock refuses a dedupe" run 2 flock q.db.lock "$prog" dedupe --store q.db
        check "a held lock refuses a dedupe: said" has "a dedupe of q.db is running; wait for it to end" err
    fi
}

# An add or a remove committed during a run: exit 1, no pairs. r.db's run
# is caught at its second batch, few.db's (one batch) at the end.
case_store_changed_during_a_run() {
    crowd_gallery
    hundred_fingers
    "$prog" store add r.db r.vq 2>/dev/null
    "$prog" store add r.db bad.vq 2>/dev/null   # as after interrupted_and_resumed
    "$prog" store add few.db few.vq 2>/dev/null
    head -c 512 r.vq >extra.vq && echo extra >extra.vq.names
    for case in "r.db:add:extra.vq" "few.db:remove:$(sed -n 5p few.vq.names)"; do
        store=${case%%:*}; change=${case#*:}; action=${change%%:*}; what=${change#*:}
        for form in --groups --json; do
            start_paused changed.out changed.err --store "$store" $form --threads 2
            check "$store $action during the run" run 0 "$prog" store "$action" "$store" "$what"
            go_on
            check "$store $action during the run $form: exit 1" test "$paused_exit" -eq 1
            check "$store $action during the run $form: said" has "$store changed during the run: a record was added or removed (generation [0-9]* when it began, [0-9]* now); no pairs are printed" changed.err
            if [ "$form" = --json ]; then
                check "$store $action during the run: only the error in JSON" test "$(grep -c '"pairs"' changed.out)" -eq 0
                check "$store $action during the run: JSON error" has '"exit_code": 1' changed.out
            else
                check "$store $action during the run: no pairs" test ! -s changed.out
            fi
            # Undone for the next form.
            if [ "$action" = add ]; then "$prog" store remove "$store" extra >/dev/null 2>&1
            else "$prog" store add "$store" few.vq --keep-going >/dev/null 2>&1; fi
        done
    done
    check "info of a run the store changed under" run 0 "$prog" store info r.db
    check "info says it is stale, not more probes than records" has "^dedupe: level 3, stale: it searched generation [0-9]* and the store is at [0-9]*" out
}

# --new: the records added since the last finished dedupe. n.db holds 440
# records deduped (140 of one finger), then 170 more (70 of that finger:
# searches stop at the 200th match); --new --both-ways lists exactly the full
# dedupe's pairs with a new record, plain --new a part of them, in one shard
# and in shards of 120 (the older records searched again against shards 3..5).
# (What plain --new misses shows on a pre-screened shard:
# dedupe_new_indexed_test.sh.)
new_records() {   # new_records SHARD_SIZE: n.db (n120.db for 120) and its copies, checked
    "$prog" synth -o n.vq --fingers 100 --impressions 4 --seed 31 --shuffle 2>/dev/null
    head -c $((300 * 512)) n.vq >n_old.vq && head -n 300 n.vq.names >n_old.vq.names
    tail -c $((100 * 512)) n.vq >n_new.vq && tail -n 100 n.vq.names >n_new.vq.names
    shard_size=$1
    n=n; [ $shard_size = 100000 ] || n=n$shard_size
    "$prog" store add $n.db n_old.vq c1.vq c2.vq --shard-size $shard_size 2>/dev/null
    check "new $shard_size: nothing deduped yet" run 0 "$prog" store info $n.db
    check "new $shard_size: nothing deduped yet: said" has "^deduped through: none" out
    "$prog" dedupe --store $n.db --level 0 >/dev/null 2>&1
    "$prog" store add $n.db n_new.vq c3.vq 2>/dev/null
    cp $n.db ${n}_both.db && cp $n.db ${n}_full.db && cp $n.db ${n}_kill.db
    check "new $shard_size: deduped through 440" run 0 "$prog" store info $n.db
    check "new $shard_size: deduped through 440: said" has "^deduped through: id 440 " out
    check "new $shard_size" run 0 "$prog" dedupe --store $n.db --level 0 --new --csv
    check "new $shard_size: what it searched" has "170 records added since the last finished dedupe (ids above 440)" err
    sed 1d out | cut -d, -f1,2 >${n}_new_pairs
    check "new $shard_size: both ways" run 0 "$prog" dedupe --store ${n}_both.db --level 0 --new --both-ways --csv
    sed 1d out | cut -d, -f1,2 >${n}_both_pairs
    check "new $shard_size: full" run 0 "$prog" dedupe --store ${n}_full.db --level 0 --csv
    sed 1d out | awk -F, '$2 > 440' | cut -d, -f1,2 >${n}_full_new_pairs
    check "new $shard_size: both ways gives the full dedupe's pairs with a new record" cmp -s ${n}_both_pairs ${n}_full_new_pairs
    check "new $shard_size: both ways: pairs found" test "$(wc -l <${n}_both_pairs)" -gt 100
    sort ${n}_new_pairs >new.sorted && sort ${n}_both_pairs >both.sorted
    check "new $shard_size: a part of them" test "$(comm -23 new.sorted both.sorted | wc -l)" -eq 0
}

case_new_records_one_shard() {
    crowd_gallery
    new_records 100000
    cp n_both_pairs both_pairs
    check "new both ways: JSON says so" run 0 "$prog" dedupe --store n_both.db --resume --json
    check "new both ways: JSON says so: said" has '"kind": "new-both-ways", "new_after": 440, "new_records": 170' out
    check "new: the mark moved" run 0 "$prog" store info n.db
    check "new: the mark moved: said" has "^deduped through: id 610 " out
    check "new: nothing new" run 0 "$prog" dedupe --store n.db --new
    check "new: nothing new: no pairs" test ! -s out
    check "new: nothing new: said" has "0 records added since the last finished dedupe (ids above 610)" err
    # Killed and resumed: the run's kind and level come from the store.
    start_paused kill.out kill.err --store n_kill.db --level 0 --new --both-ways --threads 2
    kill -KILL $paused_pid
    wait $paused_pid 2>/dev/null
    check "new: resume after kill -9" run 0 "$prog" dedupe --store n_kill.db --resume --csv
    check "new: resume said" has "resuming the --new --both-ways run recorded in n_kill.db: 64 of 610 probes were done" err
    check "new: resumed output" test "$(sed 1d out | cut -d, -f1,2)" = "$(cat both_pairs)"
    check "new: resume of another kind" run 2 "$prog" dedupe --store n_kill.db --resume --new
    check "new: resume of another kind said" has "the run recorded in n_kill.db is a dedupe --new --both-ways, not a dedupe --new" err
    check "new: not for a gallery" run 2 "$prog" dedupe --gallery few.vq --new
    check "both ways without new" run 2 "$prog" dedupe --store n.db --both-ways
}

case_new_records_in_shards_of_120() {
    crowd_gallery
    new_records 120
}

# The groups by name; score against every record of a store.
case_groups_by_name() {
    crowd_gallery
    check "groups names" run 0 "$prog" dedupe --gallery few.vq --groups names
    check "groups names: N members apart by tabs" test "$(grep '^group' out | awk -F'\t' 'NF != $3 + 3' | wc -l)" -eq 0
    check "groups names: names in place of ids" test "$(grep '^group' out | cut -f4- | tr '\t' '\n' | sort)" = "$(sort few.vq.names)"
    check "groups ids" run 0 "$prog" dedupe --gallery few.vq --groups ids
    check "groups ids: as --groups" test "$(cat out)" = "$("$prog" dedupe --gallery few.vq --groups 2>/dev/null)"
    check "groups of another word" run 2 "$prog" dedupe --gallery few.vq --groups=frob
    if [ $have_python = yes ]; then
        check "groups names in JSON" run 0 "$prog" dedupe --gallery few.vq --groups --json
        check "groups names in JSON: the names of the ids" test "$(python3 -c '
import json, sys
o = json.load(open(sys.argv[1])); names = open(sys.argv[2]).read().splitlines()
print(o["group_names"] == [[names[m] for m in g] for g in o["groups"]] and len(o["groups"]) == 12)' out few.vq.names)" = True
    else
        skip "the group names in JSON: no python3"
    fi
}

case_score_of_a_store() {
    q_store
    "$prog" store export q.db -o q_export.vq 2>/dev/null
    check "score of a store" run 0 "$prog" score --store q.db --probe r.vq --probe-index 7
    check "score of a store: every record by id" test "$(cat out)" = "$("$prog" score --gallery q_export.vq --probe r.vq --probe-index 7 2>/dev/null | awk -F'\t' '{ print $1 + 1 "\t" $2 }')"
    check "score of a store: csv" run 0 "$prog" score --store q.db --probe r.vq --csv
    check "score of a store: csv header" test "$(sed -n 1p out)" = "id,name,score"
}

# Progress lines when stderr is no terminal (every batch here, not every 10 s);
# --threads above the cores is capped.
case_progress_and_threads() {
    crowd_gallery
    few_pairs
    q_store
    check "progress lines" run 0 env VELQUIST_TEST_PROGRESS_MS=0 "$prog" dedupe --store q.db --threads 2
    check "progress lines: said" has "^velquist dedupe: 64 of 400 probes done (16.0 %), [0-9:]* left$" err
    check "progress never" run 0 env VELQUIST_TEST_PROGRESS_MS=0 "$prog" dedupe --store q.db --threads 2 --progress never
    check "progress never: no line" lacks "probes done" err
    check "progress of another word" run 2 "$prog" dedupe --store q.db --progress sometimes
    check "threads capped" run 0 "$prog" dedupe --gallery few.vq --threads 1024
    check "threads capped: said" has "note: --threads 1024 is more than the [0-9]* cores of this machine: [0-9]* threads are used" err
    check "threads capped: the same pairs" cmp -s out few_pairs
}

# Waiting for another writer: said after a second, with the dedupe that
# holds the journal, and given up after --busy-timeout.
case_waiting_for_another_writer() {
    hundred_fingers
    "$prog" store add q.db r.vq 2>/dev/null
    head -c 512 r.vq >extra.vq && echo extra >extra.vq.names
    if [ $have_python = yes ]; then
        python3 - "$prog" q.db extra.vq <<'PY' >waiting
import sqlite3, subprocess, sys
prog, store, extra = sys.argv[1:]
db = sqlite3.connect(store, isolation_level=None)
db.execute("INSERT OR REPLACE INTO dedupe_lock (lock, host, pid, started) VALUES (1, 'elsewhere', 4321, '2026-01-02T03:04:05Z')")
db.execute("BEGIN IMMEDIATE")
done = subprocess.run([prog, "store", "add", store, extra, "--busy-timeout", "1.5"], stderr=subprocess.PIPE,
                      universal_newlines=True)
db.execute("ROLLBACK")
db.execute("DELETE FROM dedupe_lock")
print(done.returncode)
print(done.stderr)
PY
        check "a writer waited for: exit 1" test "$(sed -n 1p waiting)" -eq 1
        check "a writer waited for: said" has "velquist store add: waiting for another writer of q.db (a dedupe of q.db started at 2026-01-02T03:04:05Z by process 4321 on host elsewhere is running)" waiting
        check "a writer waited for: the timeout said" has "another writer held it longer than the busy timeout of 1.5 s" waiting
    else
        skip "the writers waiting beside a dedupe: no python3"
    fi
    check "busy timeout not a number" run 2 "$prog" store add q.db extra.vq --busy-timeout soon
}
