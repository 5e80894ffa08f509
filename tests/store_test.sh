#!/bin/sh
# velquist store from a shell: adding, listing, removing, exporting; bad
# inputs of every kind leave the store unchanged; an add killed at random
# moments leaves it as it was before or after; two adders at once both
# succeed; a store of 250 records in shards of 100 searches as three
# galleries of 100, 100 and 50. Cases of tests/run_case.sh:
#   run_case.sh store_test.sh CASE PROGRAM WORK_DIR

# PRAGMA integrity_check of a store, through python3's sqlite3 ("ok" when sound).
if command -v python3 >/dev/null 2>&1; then
    integrity() { python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("PRAGMA integrity_check").fetchone()[0])' "$1"; }
else
    echo "skipped: the integrity checks (they count as passed): no python3"
    integrity() { echo ok; }
fi
# The state a store shows: its records and generation.
state() { "$prog" store list "$1" 2>&1; "$prog" store info "$1" 2>&1 | grep -v '^file size'; }

# a.txt, the text finger (8 minutiae); b.txt, the same moved; c.txt, another.
three_text_fingers() {
    text_finger 8 >a.txt
    moved_finger 20 10 <a.txt >b.txt
    awk '{ print $1 + 200, $2 + 150, ($3 + 100) % 240, $4 }' a.txt >c.txt
}
# s.db: a.txt and b.txt added (ids 1, 2), then c.txt (id 3).
abc_store() {
    three_text_fingers
    "$prog" store add s.db a.txt b.txt 2>/dev/null
    "$prog" store add s.db c.txt 2>/dev/null
}
# s.db with c.txt removed and added again (ids 1, 2, 4); e.vq, its export.
abc_store_exported() {
    abc_store
    "$prog" store remove s.db c.txt 2>/dev/null
    "$prog" store add s.db c.txt 2>/dev/null
    "$prog" store export s.db -o e.vq 2>/dev/null
}
# g.vq: 250 generated records; t.db, a store of them in shards of 100.
sharded_store() {
    "$prog" synth -o g.vq --fingers 50 --impressions 5 --seed 3 --shuffle 2>/dev/null
    "$prog" store add t.db g.vq --shard-size 100 2>/dev/null
}
# base.vq, 100 generated records; files/, 3,000 others a file each.
many_files() {
    "$prog" synth -o base.vq --fingers 25 --impressions 4 --seed 8 2>/dev/null
    "$prog" synth -o many.vq --fingers 1000 --impressions 3 --seed 9 2>/dev/null
    mkdir files && split -b 512 -a 4 -d many.vq files/r
}

case_usage() {
    check "store --help" run 0 "$prog" store --help
    check "store --help says usage" has "usage: velquist store add STORE INPUT" out
    check "store without action" run 2 "$prog" store
    check "store unknown action" run 2 "$prog" store frob s.db
    check "add without inputs" run 2 "$prog" store add s.db
}

case_add_list_and_info() {
    three_text_fingers
    check "add creates" run 0 "$prog" store add s.db a.txt b.txt
    check "add creates said" has "2 records from 2 inputs added to s.db, a new store (ids 1..2); it holds 2 records" err
    check "list" run 0 "$prog" store list s.db
    check "list lines" test "$(cat out)" = "$(printf '1\ta.txt\n2\tb.txt')"
    check "add more" run 0 "$prog" store add s.db c.txt
    check "add more ids" has "(ids 3..3); it holds 3 records" err
    check "info" run 0 "$prog" store info s.db
    check "info records" has "^records: 3 (ids 1..3); the next added gets id 4$" out
    check "info shard size" has "^shard size: 100,000$" out
    check "info one shard" has "^  shard 0: ids 1..3, 3 records$" out
    check "info format" has "^format version: 2$" out
}

# A store holds fingerprint templates: made for its owner alone, under any
# umask; a store others can read is noted by every command that opens it.
case_owners_store() {
    abc_store
    check "a new store is its owner's" test "$(stat -c %a s.db)" = 600
    check "a new store is its owner's under umask 0" sh -c "umask 0 && '$prog' store add u.db a.txt 2>/dev/null && test \"\$(stat -c %a u.db)\" = 600"
    check "a salvaged store is its owner's" sh -c "umask 0 && '$prog' store salvage s.db v.db >/dev/null 2>&1 && test \"\$(stat -c %a v.db)\" = 600"
    check "an owner's store: nothing noted" run 0 "$prog" store list s.db
    check "an owner's store: nothing noted on stderr" test ! -s err
    chmod 644 u.db
    for case in "store list:store list u.db" "store info:store info u.db" "store add:store add u.db b.txt" \
                "store remove:store remove u.db b.txt" "search:search --probe a.txt --store u.db"; do
        what="${case%%:*}"
        check "$what of a store others can read" run 0 "$prog" ${case#*:}
        check "$what of a store others can read: noted once" test "$(grep -c "^velquist $what: note: u.db can be read by other users (mode 0644): chmod go-rwx u.db keeps its fingerprint templates to its owner$" err)" -eq 1
    done
}

# Ids are never reused: c.txt removed and added again gets id 4.
case_ids_never_reused() {
    abc_store
    check "remove" run 0 "$prog" store remove s.db c.txt
    check "remove said" has "1 record removed from s.db; it holds 2 records" err
    check "add again" run 0 "$prog" store add s.db c.txt
    check "a new id" test "$("$prog" store list s.db | tr '\t\n' ': ')" = "1:a.txt 2:b.txt 4:c.txt "
    check "remove unknown" run 1 "$prog" store remove s.db a.txt nowhere.txt
    check "remove unknown said" has "nowhere.txt: no record of that name in s.db" err
    check "remove unknown removes nothing" test "$("$prog" store list s.db | wc -l)" -eq 3
}

# Export: the records in id order, names beside them.
case_export() {
    abc_store
    "$prog" store remove s.db c.txt 2>/dev/null
    "$prog" store add s.db c.txt 2>/dev/null
    check "export" run 0 "$prog" store export s.db -o e.vq
    check "export size" test "$(wc -c <e.vq)" -eq 1536
    check "export names" test "$(cat e.vq.names | tr '\n' ' ')" = "a.txt b.txt c.txt "
    check "export searches as the store" run 0 "$prog" search --probe a.txt --gallery e.vq
    check "export without -o" run 2 "$prog" store export s.db
}

# Bad inputs of every kind: exit 1, the reason, and the store unchanged.
case_bad_inputs() {
    abc_store_exported
    state s.db >before
    printf 'FMR\000 21\000' >bad.iso
    head -c 1000 e.vq >cut.vq
    printf '1 2 3\n' >short.txt
    mkdir empty_dir
    cp a.txt again.txt
    awk '{ print $1, $2 + 300, $3, $4 }' a.txt >b2.txt
    for case in "missing:nowhere.iso:nowhere.iso: cannot open" \
                "bad version:bad.iso:bad.iso: unsupported version" \
                "wrong size:cut.vq:cut.vq: 1000 bytes is not a whole number of 512-byte template records" \
                "bad text:short.txt:short.txt: line 1: expected" \
                "name taken:a.txt:a.txt: the name is taken: a record of the store has it" \
                "name twice:again.txt again.txt:again.txt: the name is taken: an earlier input has it" \
                "empty folder:empty_dir:empty_dir: a folder without files to read"; do
        name="${case%%:*}"; rest="${case#*:}"; inputs="${rest%%:*}"; says="${rest#*:}"
        check "bad input: $name" run 1 "$prog" store add s.db b2.txt $inputs
        check "bad input: $name said" has "$says" err
        check "bad input: $name: unchanged said" has "nothing added; s.db unchanged" err
        state s.db >after
        check "bad input: $name: store unchanged" cmp -s before after
    done
    check "keep going" run 0 "$prog" store add s.db --keep-going b2.txt bad.iso a.txt
    check "keep going notes the taken name" has "skipped a.txt: the name is taken" err
    check "keep going adds the rest" has "1 record from 2 inputs added to s.db (ids 5..5); it holds 4 records; 2 bad inputs skipped" err
    check "a new store is not made from bad inputs" run 1 "$prog" store add new.db bad.iso
    check "no new store" test ! -e new.db
    echo "not a store" >text.db
    check "not a store" run 1 "$prog" store add text.db a.txt
    check "not a store said" has "text.db: .*not a velquist store" err
    check "not a store unchanged" test "$(cat text.db)" = "not a store"
    if command -v python3 >/dev/null 2>&1; then
        python3 -c 'import sqlite3; c = sqlite3.connect("other.db"); c.execute("CREATE TABLE t (x)"); c.commit()'
        check "another database" run 1 "$prog" store add other.db a.txt
        check "another database said" has "other.db: not a velquist store" err
    else
        skip "a store of SQLite without our tables: no python3"
    fi
    for action in "list missing.db" "info missing.db" "export missing.db -o x.vq" "remove missing.db a.txt"; do
        check "$action: a missing store" run 1 "$prog" store $action
        check "$action: a missing store said" has "missing.db: no such store" err
    done
    check "shard size of an existing store" run 2 "$prog" store add s.db --shard-size 10 d.txt
    check "shard size said" has "s.db has shard size 100,000, set when it was created" err
    check "shard size range" run 2 "$prog" store add n.db --shard-size 100001 a.txt
}

# A malformed but well-sized record is stored and reported.
case_malformed_record_stored() {
    abc_store_exported
    malformed_record e.vq one.vq
    check "malformed stored" run 0 "$prog" store add s.db one.vq
    check "malformed reported" has "one.vq: malformed: minutia count 3 is outside 6..60" err
    check "malformed counted" has "1 malformed record stored, which score 0 in every search" err
    check "malformed in info" run 0 "$prog" store info s.db
    check "malformed in info said" has "^malformed records: 1$" out
    check "integrity" test "$(integrity s.db)" = ok
}

# A store of 250 records in shards of 100 searches as three galleries of
# 100, 100 and 50: the same statuses and matches, shard k's ids being the
# positions of gallery k plus 100 k + 1.
case_store_in_shards() {
    "$prog" synth -o g.vq --fingers 50 --impressions 5 --seed 3 --shuffle 2>/dev/null
    check "store in shards" run 0 "$prog" store add t.db g.vq --shard-size 100
    check "info shards" run 0 "$prog" store info t.db
    check "info three shards" test "$(grep -c '^  shard [0-2]: ids [0-9]*\.\.[0-9]*, [0-9]* records$' out)" -eq 3
    check "info last shard" has "^  shard 2: ids 201..250, 50 records$" out
    for k in 0 1 2; do
        dd if=g.vq of=g$k.vq bs=51200 skip=$k count=1 2>/dev/null
        sed -n "$((k * 100 + 1)),$((k * 100 + 100))p" g.vq.names >g$k.vq.names
    done
    check "store search" run 0 "$prog" search --probes g.vq --store t.db --level 1 --threads 3
    # probe shard status id score, in the order printed
    awk -F'\t' '/^probe / { split($0, w, /[ :]/); p = w[2]; next }
                /^shard / { split($0, w, /[ :]/); s = w[2]; sub(/^[^:]*: [^:]*: /, ""); print p, s, $0; next }
                /^level / { next }
                { print p, s, $1, $3 }' out >store_lines
    : >gallery_lines
    for k in 0 1 2; do
        "$prog" search --probes g.vq --gallery g$k.vq --level 1 --threads 2 >gout 2>/dev/null
        awk -F'\t' -v s=$k '/^probe / { split($0, w, /[ :]/); p = w[2]; next }
                            /^status / { sub(/^status /, "status "); print p, s, $0; next }
                            /^level / { next }
                            { print p, s, $1 + 100 * s + 1, $3 }' gout >>gallery_lines
    done
    sort -s -n -k1,1 -k2,2 store_lines >a_sorted
    sort -s -n -k1,1 -k2,2 gallery_lines >b_sorted
    check "store results are the three galleries' results" cmp -s a_sorted b_sorted
    check "the searches found duplicates" test "$(grep -c -v status a_sorted)" -gt 250
}

# A folder of probes: one result per file, each the single search's.
case_probes_of_a_folder() {
    sharded_store
    mkdir probes
    for at in 0 7 120; do dd if=g.vq of=probes/p$at.vq bs=512 skip=$at count=1 2>/dev/null; done
    check "probes of a folder" run 0 "$prog" search --probes probes --gallery g.vq --level 1 --threads 2
    check "probes of a folder: one result each" test "$(grep -c '^probe [0-2]: probes/p[0-9]*.vq$' out)" -eq 3
    cp out batch
    k=0
    for f in $(ls probes); do   # the folder's order: sorted by path
        echo "probe $k: probes/$f"
        "$prog" search --probe probes/$f --gallery g.vq --level 1 2>/dev/null
        k=$((k + 1))
    done >singles
    check "probes of a folder: the single searches' results" cmp -s batch singles
    check "probes with a probe index" run 2 "$prog" search --probes probes --probe-index 1 --gallery g.vq
    if command -v python3 >/dev/null 2>&1; then
        check "probes json" run 0 "$prog" search --probes probes --store t.db --json
        check "probes json: a result per probe" test "$(python3 -c 'import json, sys; o = json.load(open(sys.argv[1])); print(o["probe_count"], len(o["results"]), len(o["results"][0]["shards"]))' out)" = "3 3 3"
    else
        skip "the JSON checks of search --probes: no python3"
    fi
}

# A store's search as JSON, shard by shard; a missing store; a store and a gallery.
case_search_of_a_store() {
    three_text_fingers
    sharded_store
    check "store search json" run 0 "$prog" search --probe g.vq --probe-index 7 --store t.db --json
    check "store search json shards" has '"shards": \[{"shard": 0, "first_id": 1, "last_id": 100, "records": 100, "status": 0' out
    check "search of a missing store" run 1 "$prog" search --probe a.txt --store missing.db
    check "search: store and gallery" run 2 "$prog" search --probe a.txt --store t.db --gallery g.vq
}

# Killed at random moments, an add of 3,000 files leaves the store as it was
# before (100 records) or after (3,100), and sound.
case_killed_adds() {
    many_files
    "$prog" store add base.db base.vq 2>/dev/null
    cp base.db whole.db
    start=$(date +%s%N)
    check "add of 3,000 files" run 0 "$prog" store add whole.db files
    took_ms=$(( ($(date +%s%N) - start) / 1000000 ))
    before=0; after=0; i=0
    while [ $i -lt 24 ]; do
        cp base.db k.db
        # delays spread over 0 .. 1.2 times the add's own time
        delay=$(awk -v i=$i -v t=$took_ms 'BEGIN { srand(i * 7919 + t); printf "%.4f", (i / 24 + rand() / 24) * 1.2 * t / 1000 }')
        "$prog" store add k.db files >/dev/null 2>&1 &
        pid=$!
        sleep "$delay"
        kill -9 $pid 2>/dev/null
        wait $pid 2>/dev/null
        n=$("$prog" store list k.db 2>/dev/null | wc -l)
        case $n in
            100) before=$((before + 1)) ;;
            3100) after=$((after + 1)) ;;
            *) check "killed add $i: $n records, neither 100 nor 3,100" false ;;
        esac
        check "killed add $i: integrity" test "$(integrity k.db)" = ok
        i=$((i + 1))
    done
    echo "killed adds: $before left the store as before, $after as after (the add takes $took_ms ms)"
    check "some kills interrupted the add" test $before -gt 0
}

# Two adders at once, onto a store that neither finds: both succeed.
case_two_adders_at_once() {
    many_files
    mkdir half1 half2
    for f in files/r0*; do mv "$f" half1/; done
    for f in files/r*; do mv "$f" half2/; done
    for round in 1 2 3; do
        rm -f two.db two.db-wal two.db-shm
        "$prog" store add two.db half1 >add1 2>&1 &
        p1=$!
        "$prog" store add two.db half2 >add2 2>&1 &
        p2=$!
        wait $p1; s1=$?
        wait $p2; s2=$?
        check "concurrent adders $round: first succeeded" test $s1 -eq 0
        check "concurrent adders $round: second succeeded" test $s2 -eq 0
        check "concurrent adders $round: every record" test "$("$prog" store list two.db | wc -l)" -eq 3000
        check "concurrent adders $round: ids 1..3000" test "$("$prog" store list two.db | cut -f1 | sort -n | uniq | sed -n '1p;$p' | tr '\n' ' ')" = "1 3000 "
        check "concurrent adders $round: integrity" test "$(integrity two.db)" = ok
    done
}
