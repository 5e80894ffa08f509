#!/bin/sh
# The store when things go wrong: pages of the file overwritten (writes
# refused with the file unchanged, reads never a changed result, check finds
# it, salvage keeps every intact record), one record's bytes changed (its
# checksum catches it on every read), a store of format version 1 upgraded,
# kills at every moment of a store's creation by the program and by Python
# (the file left is absent or a whole store), blank files, and a full disk.
# Cases of tests/run_case.sh:
#   run_case.sh store_faults_test.sh CASE PROGRAM WORK_DIR [PYTHON]
# PYTHON (with PYTHONPATH and VELQUIST_LIBRARY set) runs velquist.Store for
# the kills, which are the program's only without it.
python="${1:-}"
# python3's sqlite3 finds pages in the file and builds a store of version 1.
if ! command -v python3 >/dev/null 2>&1; then
    echo "skipped: no python3"
    exit 77
fi
py() { "${python:-python3}" -c "$@"; }
# The bytes of a store (its file and its log).
bytes() { cat "$1" "$1-wal" 2>/dev/null | cksum; }
# What a read of the store gives: list, export, search and dedupe.
reads() {
    "$prog" store list "$1" 2>&1; echo "exit $?"
    "$prog" store export "$1" -o "$1.vq" 2>/dev/null; echo "exit $?"; cat "$1.vq" 2>/dev/null | cksum
    "$prog" search --probe probe.vq --store "$1" --level 0 2>&1; echo "exit $?"
    "$prog" dedupe --store "$1" --level 0 >dedupe_out 2>&1
    e=$?; grep -v '^velquist dedupe: note: upgraded' dedupe_out; echo "exit $e"
}
# Overwrites COUNT bytes of FILE at OFFSET with the byte 0x5a.
overwrite() { py 'import sys; f = open(sys.argv[1], "r+b"); f.seek(int(sys.argv[2])); f.write(b"\x5a" * int(sys.argv[3]))' "$@"; }

# x.txt and y.txt: the text finger (7 minutiae) and the same moved.
text_fingers() {
    text_finger 7 >x.txt
    moved_finger 30 0 <x.txt >y.txt
}
# g.vq: 1,200 generated records; probe.vq, one of them; base.db, a store of
# them; and the text fingers.
sound_store() {
    "$prog" synth -o g.vq --fingers 400 --impressions 3 --seed 5 2>/dev/null
    dd if=g.vq of=probe.vq bs=512 skip=10 count=1 2>/dev/null
    "$prog" store add base.db g.vq 2>/dev/null
    text_fingers
}

# Damaged pages, found with SQLite's dbstat: where, how many bytes, and the
# most records the damage may take.
page_of() {   # page_of TABLE: the byte offset of the middle leaf page of TABLE, and its cells
    py 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
size = db.execute("PRAGMA page_size").fetchone()[0]
pages = db.execute("SELECT pageno, ncell FROM dbstat WHERE name = ? AND pagetype = ? ORDER BY pageno",
                   (sys.argv[2], "leaf")).fetchall()
page, cells = pages[len(pages) // 2]
print((page - 1) * size + 200, cells)' base.db "$1"
}
damaged() {   # damaged WHAT OFFSET COUNT MOST: COUNT bytes at OFFSET of a copy of base.db overwritten
    what="$1"; at="$2"; count="$3"; most="$4"
    rm -f d.db* n.db*
    cp base.db d.db
    overwrite d.db "$at" "$count"
    sum=$(bytes d.db)
    for write in "store add d.db x.txt" "store remove d.db f000002/1" "store upgrade d.db"; do
        check "$what: $write refused" run 1 "$prog" $write
        check "$what: $write says damaged" has "d.db: the store is damaged (.*): nothing written" err
        check "$what: $write leaves the bytes" test "$(bytes d.db)" = "$sum"
    done
    # A read refuses, or gives exactly what the sound store gives.
    reads d.db >reads_damaged
    for k in 1 2 3 4; do
        got=$(awk -v k=$k '{ block = block $0 "\n" } /^exit / { n++; if (n == k) { print block; exit } block = "" }' reads_damaged)
        want=$(awk -v k=$k '{ block = block $0 "\n" } /^exit / { n++; if (n == k) { print block; exit } block = "" }' reads_sound)
        case "$got" in
            *"exit 0"*) check "$what: read $k exit 0 only when right" test "$got" = "$want" ;;
        esac
    done
    check "$what: check fails" run 1 "$prog" store check d.db
    check "$what: check names the integrity check" has "^integrity check: failed" out
    check "$what: check leaves the bytes" test "$(bytes d.db)" = "$sum"
    "$prog" store salvage d.db n.db 2>salvage_err
    salvaged=$?
    check "$what: salvage made a sound store" run 0 "$prog" store check n.db
    "$prog" store list base.db | cut -f1 | sort >ids_base
    "$prog" store list n.db | cut -f1 | sort >ids_new
    lost=$(comm -23 ids_base ids_new | wc -l)
    check "$what: salvage keeps ids" test -z "$(comm -13 ids_base ids_new)"
    check "$what: salvage loses at most $most" test "$lost" -le "$most"
    check "$what: salvage lists each lost record" test "$(grep -c '^velquist store salvage: not copied: record ' salvage_err)" -eq "$lost"
    check "$what: salvage exit" test "$salvaged" -eq "$([ "$lost" -eq 0 ] && echo 0 || echo 1)"
    check "$what: salvage keeps bytes and names" test "$(py 'import sqlite3, sys
a, b = (dict((i, (n, r)) for i, n, r in sqlite3.connect(p).execute("SELECT id, name, record FROM records")) for p in sys.argv[1:])
print(all(a[i] == v for i, v in b.items()) and len(b) > 0)' base.db n.db)" = True
    check "$what: salvage keeps the shard size and the next id" test \
        "$("$prog" store info n.db | sed -n 's/^shard size: //p; s/.*the next added gets //p' | tr '\n' ' ')" = "id 1201 100,000 "
}

case_damaged_page_of_records() {
    sound_store
    reads base.db | sed 's/base\.db/d.db/g' >reads_sound
    set -- $(page_of records); leaf_at=$1; leaf_cells=$2
    damaged "a page of records" "$leaf_at" 3000 "$leaf_cells"
}

case_damaged_page_of_the_names_index() {
    sound_store
    reads base.db | sed 's/base\.db/d.db/g' >reads_sound
    set -- $(page_of sqlite_autoindex_records_1); index_at=$1
    damaged "a page of the names' index" "$index_at" 3000 0
}

case_damaged_middle_of_the_file() {
    sound_store
    reads base.db | sed 's/base\.db/d.db/g' >reads_sound
    middle=$(( $(wc -c <base.db) / 2 ))
    damaged "2,000 bytes in the middle" "$middle" 2000 16
    check "salvage onto an existing store" run 1 "$prog" store salvage base.db n.db
    check "salvage onto an existing store said" has "n.db: it exists: salvage writes a new store only" err
}

# One record's bytes, or a byte of its name, changed where SQLite's checks
# do not look: its checksum stops every read, naming it.
locate() {   # locate ID PART: the byte offset in base.db of record ID's name or record bytes
    py 'import sqlite3, sys
name, record = sqlite3.connect(sys.argv[1]).execute("SELECT CAST(name AS BLOB), record FROM records WHERE id = ?",
                                                     (int(sys.argv[2]),)).fetchone()
data = open(sys.argv[1], "rb").read()
at = data.find(name + record[:32])
assert at > 0 and data.count(name + record[:32]) == 1
print(at + (len(name) + 200 if sys.argv[3] == "record" else 2))' base.db "$@"
}
changed_record() {   # changed_record WHAT OFFSET COUNT: COUNT bytes of a copy of base.db at OFFSET overwritten
    what="$1"; at="$2"; count="$3"
    rm -f d.db* n.db*
    cp base.db d.db
    overwrite d.db "$at" "$count"
    reads d.db >reads_damaged
    check "$what: every read refuses" test "$(grep -c '^exit 1$' reads_damaged)" -eq 4
    check "$what: every read names the record" test \
        "$(grep -c 'd.db: record 300 (.*): checksum does not match; the store is damaged: run velquist store check d.db' reads_damaged)" -eq 3
    check "$what: info refuses" run 1 "$prog" store info d.db
    check "$what: check fails" run 1 "$prog" store check d.db
    check "$what: check names the record" has "^  record 300 (.*): checksum does not match$" out
    check "$what: salvage leaves it out" run 1 "$prog" store salvage d.db n.db
    check "$what: salvage says so" has "not copied: record 300 (.*): checksum does not match" err
    check "$what: salvage copies the rest" test "$("$prog" store list n.db | wc -l)" -eq 1199
}

# A store of format version 1 (the old schema, built here): read as it is,
# upgraded by the first write (any write) or by store upgrade, its ids and
# its id sequence kept; a version above 2 is refused.
version_1_store() {   # v1.db: 89 records of g.vq, ids 1..89, the next id 91
    py 'import sqlite3, sys
db = sqlite3.connect("v1.db")
db.executescript("""PRAGMA application_id = 1448170324; PRAGMA user_version = 1; PRAGMA journal_mode = WAL;
CREATE TABLE store (format_version INTEGER NOT NULL, shard_size INTEGER NOT NULL CHECK (shard_size BETWEEN 1 AND 100000),
    created TEXT NOT NULL, generation INTEGER NOT NULL);
CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
    record BLOB NOT NULL CHECK (length(record) = 512), source TEXT NOT NULL, source_index INTEGER NOT NULL,
    added TEXT NOT NULL);
CREATE TABLE dedupe_run (run INTEGER PRIMARY KEY CHECK (run = 1), level INTEGER NOT NULL,
    generation INTEGER NOT NULL, started TEXT NOT NULL, finished TEXT);
CREATE TABLE dedupe_probe (probe_id INTEGER PRIMARY KEY, limited TEXT NOT NULL);
CREATE TABLE dedupe_match (probe_id INTEGER NOT NULL, found_id INTEGER NOT NULL,
    PRIMARY KEY (probe_id, found_id)) WITHOUT ROWID;""")
db.execute("INSERT INTO store VALUES (1, 40, ?, 2)", ("2024-01-01T00:00:00Z",))
data = open("g.vq", "rb").read()
names = open("g.vq.names").read().splitlines()
for k in range(90):
    db.execute("INSERT INTO records (name, record, source, source_index, added) VALUES (?, ?, ?, ?, ?)",
               (names[k], data[k * 512:(k + 1) * 512], "g.vq", k, "2024-01-01T00:00:00Z"))
db.execute("DELETE FROM records WHERE id = 90")   # the next id is 91, not 90
db.commit()
db.close()'
    "$prog" store list v1.db >list_v1
}

case_record_bytes_changed() {
    sound_store
    changed_record "64 record bytes" "$(locate 300 record)" 64
}

case_name_byte_changed() {
    sound_store
    changed_record "a byte of the name" "$(locate 300 name)" 1
}

case_version_1_read() {
    sound_store
    version_1_store
    check "version 1: read" test "$(wc -l <list_v1)" -eq 89
    check "version 1: info" run 0 "$prog" store info v1.db
    check "version 1: info says so" has "^format version: 1 (upgraded by the next write, or velquist store upgrade)$" out
    check "version 1: a failed add" run 1 "$prog" store add v1.db g.vq
    check "version 1: a failed add leaves version 1" test "$(py 'import sqlite3; print(sqlite3.connect("v1.db").execute("PRAGMA user_version").fetchone()[0])')" = 1
}

# Any write, or store upgrade, upgrades it.
case_version_1_upgraded() {
    sound_store
    version_1_store
    for case in "store add:store add V x.txt:90" "store remove:store remove V f000001/0:88" \
                "store upgrade:store upgrade V:89" "dedupe:dedupe --store V --level 0:89"; do
        what="${case%%:*}"; rest="${case#*:}"; command="${rest%%:*}"; left="${rest#*:}"
        rm -f v.db*
        cp v1.db v.db
        check "version 1, $what: upgrades" run 0 "$prog" $(echo "$command" | sed 's/V/v.db/')
        check "version 1, $what: says so" has "upgraded v.db to format version 2" err
        check "version 1, $what: sound" run 0 "$prog" store check v.db
        check "version 1, $what: version 2" has "^format version: 2$" out
        check "version 1, $what: records" test "$("$prog" store list v.db | wc -l)" -eq "$left"
        check "version 1, $what: the ids and names kept" test -z "$("$prog" store list v.db | grep -v -x -F -f list_v1 | grep -v x.txt)"
        check "version 1, $what: the next id" has "the next added gets id $([ "$what" = "store add" ] && echo 92 || echo 91)$" \
            "$("$prog" store info v.db >info_v; echo info_v)"
        check "version 1, $what: the same schema as a new store" test "$(py 'import sqlite3, sys
shape = lambda p: [(t, sqlite3.connect(p).execute("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
                                                    (t,)).fetchall()) for t in ("store", "records", "dedupe_run", "dedupe_lock")]
print(shape("v.db") == shape("base.db"))')" = True
    done
}

# A store upgraded once is not upgraded again; a version above 2 is refused.
case_version_3_refused() {
    sound_store
    version_1_store
    cp v1.db v.db
    "$prog" store upgrade v.db 2>/dev/null
    check "upgrade twice" run 0 "$prog" store upgrade v.db
    check "upgrade twice said" has "v.db is of format version 2 already; nothing changed" err
    py 'import sqlite3; db = sqlite3.connect("v.db"); db.execute("PRAGMA user_version = 3"); db.commit()'
    for action in "list v.db" "add v.db y.txt" "check v.db"; do
        check "version 3: $action refused" run 1 "$prog" store $action
        check "version 3: $action said" has "v.db: a store of format version 3; this program reads versions 1 to 2" err
    done
}

# A 0-byte file (mktemp's) and an SQLite file without tables are stores
# never created: nothing reads them as a store, an add creates one.
case_blank_files() {
    text_fingers
    for case in "0 bytes:" "no tables:PRAGMA journal_mode = WAL"; do
        what="${case%%:*}"; pragma="${case#*:}"
        rm -f b.db*
        : >b.db
        [ -n "$pragma" ] && py 'import sqlite3, sys; sqlite3.connect("b.db").execute(sys.argv[1]).close()' "$pragma"
        check "$what: list" run 1 "$prog" store list b.db
        check "$what: list said" has "b.db: no such store (an empty file: a store never created)" err
        check "$what: add creates" run 0 "$prog" store add b.db x.txt
        check "$what: add said" has "added to b.db, a new store" err
        check "$what: a sound store" run 0 "$prog" store check b.db
    done
    check "bad input and no store" run 1 "$prog" store add nothing.db no_such_file.txt
    check "bad input and no store: no store made" has "nothing added; no store made at nothing.db" err
    check "bad input and no store: not 'unchanged'" lacks "unchanged" err
}

# Killed at every write, sync, rename, link and unlink while it creates a
# store, the program (store add) and Python (velquist.Store) leave no file
# or a whole store, and the next add succeeds. strace kills at the K-th call.
create() {   # create FRONT [PREFIX...]: FRONT (program or python) creates k.db, run under PREFIX
    front=$1; shift
    case $front in
        program) "$@" "$prog" store add k.db x.txt ;;
        python) "$@" "$python" -c 'import sys, velquist; velquist.Store(sys.argv[1]).close()' k.db ;;
    esac >/dev/null 2>&1
}
killed_creating() {   # killed_creating FRONT RECORDS: FRONT killed at each call of a creation
    front=$1; held=$2
    if ! { command -v strace >/dev/null 2>&1 && strace -qq -o /dev/null true 2>/dev/null; }; then
        skip "no strace: the kills during a creation are not tested"
        return
    fi
    absent=0; whole=0
    for call in pwrite64 fdatasync fsync ftruncate renameat2 link unlink; do
        rm -f k.db* .k.db*
        create $front strace -f -qq -o calls.log -e trace=$call
        n=$(grep -c "^[0-9]* *$call(" calls.log)
        k=1
        while [ "$k" -le "$n" ]; do
            rm -f k.db* .k.db*
            create $front strace -f -qq -o /dev/null -e trace=$call -e inject=$call:signal=SIGKILL:when=$k
            if [ -e k.db ]; then
                whole=$((whole + 1))
                check "$front killed at $call $k: a whole store" run 0 "$prog" store check k.db
                check "$front killed at $call $k: its records" test "$("$prog" store list k.db | wc -l)" -eq "$held"
            else
                absent=$((absent + 1))
            fi
            check "$front killed at $call $k: the next add" run 0 "$prog" store add k.db y.txt
            k=$((k + 1))
        done
    done
    echo "$front killed at $((absent + whole)) moments of a creation: $absent left no store, $whole a whole one"
    check "$front: kills before and after the store was in place" test "$absent" -gt 0 -a "$whole" -gt 0
}

case_killed_creating_by_the_program() {
    text_fingers
    killed_creating program 1
}

case_killed_creating_by_python() {
    text_fingers
    if [ -z "$python" ]; then
        skip "no python given: the kills of velquist.Store are not tested"
        return
    fi
    killed_creating python 0
}

# A full disk (a file size limit, SIGXFSZ ignored): the add fails, saying
# so, and the store is as it was; a store that could not be created is not
# there, nor is its temporary file.
case_full_disk() {
    text_fingers
    "$prog" synth -o big.vq --fingers 3000 --impressions 2 --seed 4 2>/dev/null
    rm -f f.db*
    "$prog" store add f.db x.txt 2>/dev/null
    sum=$(bytes f.db)
    "$prog" store list f.db >list_f
    for case in "an add:f.db" "a creation:new.db"; do
        what="${case%%:*}"; target="${case#*:}"
        check "full disk, $what: fails" run 1 sh -c 'trap "" XFSZ; ulimit -f 2000; exec "$@"' sh "$prog" store add "$target" big.vq
        check "full disk, $what: says so" has "$target: .*(File too large)" err
    done
    check "full disk: the store unchanged" test "$(bytes f.db)" = "$sum"
    check "full disk: the records unchanged" test "$("$prog" store list f.db)" = "$(cat list_f)"
    check "full disk: no store made" test ! -e new.db
    check "full disk: no temporary file left" test -z "$(ls -a | grep creating)"
}
