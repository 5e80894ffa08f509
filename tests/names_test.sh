#!/bin/sh
# Names from a shell: files of awkward names (tab, line break, carriage
# return, backslash, a Windows path, UTF-8, a byte not of UTF-8, a question
# mark) round-trip through enroll, the .names file, store add, store list and
# export, and list as distinct lines; .names files of older versions read as
# before; --name, --names-from and --name-by. Cases of tests/run_case.sh:
#   run_case.sh names_test.sh CASE PROGRAM WORK_DIR

# dbs/db1 and dbs/db2: copies of a.txt, two of one file name.
folders_of_fingers() {
    mkdir -p dbs/db1 dbs/db2
    cp a.txt dbs/db1/101_1.txt && cp a.txt dbs/db2/101_1.txt && cp a.txt dbs/db2/102_1.txt
}

# lines: the awkward names' line forms, as the .names file and store list
# show them, in the order of case_awkward_names's names.
awkward_lines() {
    cat >lines <<'L'
a\tb.iso
a\nb.iso
a?b.iso
a\rb.iso
a\\b.iso
C:\\data\\new\\101_1.iso
empreinte_é_指紋.iso
caf\xe9.iso
L
}
# s.db: a store of the text finger under each awkward name, ids 1 to 8 in
# the order of lines (a .names file of those lines).
awkward_store() {
    text_finger 8 >a.txt
    awkward_lines
    "$prog" enroll a.txt a.txt a.txt a.txt a.txt a.txt a.txt a.txt -o n.vq 2>/dev/null
    cp lines n.vq.names
    "$prog" store add s.db n.vq 2>/dev/null
}

# The names, and their lines as the .names file and store list show them.
case_awkward_names() {
    text_finger 8 >a.txt
    set -- "$(printf 'a\tb.iso')" "$(printf 'a\nb.iso')" 'a?b.iso' "$(printf 'a\rb.iso')" 'a\b.iso' \
           'C:\data\new\101_1.iso' 'empreinte_é_指紋.iso' "$(printf 'caf\351.iso')"
    awkward_lines
    mkdir in
    for n in "$@"; do cp a.txt "in/$n"; done
    cd in
    check "enroll awkward names" run 0 "$prog" enroll --format text "$@" -o ../n.vq
    cd ..
    check "the .names lines" cmp -s n.vq.names lines
    check "as many lines as records" test "$(wc -l <n.vq.names)" -eq 8
    check "add the gallery: no name taken" run 0 "$prog" store add s.db n.vq
    check "store list" run 0 "$prog" store list s.db
    cut -f2- out >listed
    check "store list: the same lines" cmp -s listed lines
    check "store list: three names, three lines" test "$(sed -n '1,3p' listed | sort -u | wc -l)" -eq 3
    check "export" run 0 "$prog" store export s.db -o e.vq
    check "export: the same .names" cmp -s e.vq.names lines
    check "export: the same records" cmp -s e.vq n.vq
    check "export added again: every name taken" run 1 "$prog" store add s.db e.vq
    check "the name taken, in its line form" has 'a\\tb.iso: the name is taken' err
    # Added from the files themselves, named by their paths: the same names.
    cd in
    check "store add the files" run 0 "$prog" store add ../f.db --format text "$@"
    cd ..
    "$prog" store list f.db | cut -f2- >listed_files
    check "store add the files: the same names" cmp -s listed_files lines
    # --append reads the lines back and writes them again unchanged.
    cp n.vq m.vq && cp n.vq.names m.vq.names
    check "append" run 0 "$prog" enroll --append n.vq -o m.vq
    check "append: the names twice" test "$(cat lines lines | cmp -s - m.vq.names && echo same)" = same
    if command -v python3 >/dev/null 2>&1; then
        # CSV and JSON keep the names: the bytes exactly, JSON the UTF-8 ones
        # exactly and a byte not of UTF-8 as the text \xHH.
        check "score csv" run 0 "$prog" score --probe a.txt --gallery n.vq --csv
        check "csv: the exact names" python3 - out "$@" <<'P'
import csv, io, os, sys
rows = list(csv.reader(io.open(sys.argv[1], newline="", encoding="utf-8", errors="surrogateescape")))
assert [r[1] for r in rows[1:]] == [os.fsdecode(os.fsencode(a)) for a in sys.argv[2:]], rows
P
        check "score json" run 0 "$prog" score --probe a.txt --gallery n.vq --json
        check "json: the names" python3 - out "$@" <<'P'
import json, os, sys
names = [s["name"] for s in json.load(open(sys.argv[1], encoding="utf-8"))["scores"]]
want = [os.fsencode(a).decode("utf-8", "backslashreplace") for a in sys.argv[2:]]
assert names == want, (names, want)
P
    else
        skip "the CSV and JSON names: no python3"
    fi
}

# A .names file of an older version kept names as they stood: one holding a
# backslash that starts no escape reads as it always did.
case_older_names() {
    text_finger 8 >a.txt
    cp a.txt one.txt
    "$prog" enroll one.txt one.txt -o old.vq 2>/dev/null
    printf 'C:\\data\\101_1.iso\nC:\\temp\\new.iso\n' >old.vq.names
    check "older names" run 0 "$prog" store add old.db old.vq
    check "older names read as they stood" test "$("$prog" store list old.db | cut -f2 | tr '\n' ' ')" = \
        'C:\\data\\101_1.iso C:\\temp\\new.iso '
}

# Naming options.
case_naming_options() {
    text_finger 8 >a.txt
    cp a.txt one.txt
    folders_of_fingers
    check "--name" run 0 "$prog" enroll --name ID-7 a.txt -o x.vq
    check "--name named" test "$(cat x.vq.names)" = ID-7
    check "--name of two inputs" run 2 "$prog" enroll --name ID-7 a.txt one.txt -o x.vq
    check "--name of two inputs said" has "name names one input file; 2 are given" err
    check "--name of a folder" run 2 "$prog" store add y.db --name ID-7 dbs/db2
    check "--name with --name-by" run 2 "$prog" enroll --name ID-7 --name-by basename a.txt -o x.vq
    check "--name-by unknown" run 2 "$prog" enroll --name-by stem a.txt -o x.vq
    check "--name-by path" run 0 "$prog" enroll --recursive dbs -o x.vq
    check "--name-by path named" test "$(tr '\n' ' ' <x.vq.names)" = "dbs/db1/101_1.txt dbs/db2/101_1.txt dbs/db2/102_1.txt "
    check "--name-by relative" run 0 "$prog" enroll --recursive --name-by relative dbs/ a.txt -o x.vq
    check "--name-by relative named" test "$(tr '\n' ' ' <x.vq.names)" = "db1/101_1.txt db2/101_1.txt db2/102_1.txt a.txt "
    check "--name-by basename" run 0 "$prog" enroll --recursive --name-by basename dbs -o x.vq
    check "--name-by basename named" test "$(tr '\n' ' ' <x.vq.names)" = "101_1.txt 101_1.txt 102_1.txt "
    check "--name-by basename collides in a store" run 1 "$prog" store add b.db --name-by basename dbs/db1 dbs/db2
    check "--name-by basename collision said" has "101_1.txt: the name is taken: an earlier input has it" err
    check "--name-by basename collision: no store" test ! -e b.db
}

# --names-from: paths matched as the files they lead to, names exactly.
case_names_from() {
    text_finger 8 >a.txt
    folders_of_fingers
    "$prog" enroll --recursive --name-by basename dbs -o x.vq 2>/dev/null
    cat >ids.csv <<C
path,name
dbs/db1/101_1.txt,P-0001
./dbs/db2/../db2/101_1.txt,"P-0002, left"
$PWD/a.txt,"P-0003 ""a"""
C
    check "--names-from" run 0 "$prog" store add ids.db --names-from ids.csv dbs/db1 dbs/db2/101_1.txt ./a.txt
    check "--names-from named" test "$("$prog" store list ids.db | cut -f2 | tr '\n' '|')" = 'P-0001|P-0002, left|P-0003 "a"|'
    check "--names-from: an input it leaves out" run 1 "$prog" enroll --names-from ids.csv dbs -o x.vq --recursive
    check "--names-from: the input named" has "dbs/db2/102_1.txt: not in ids.csv" err
    check "--names-from: nothing written" test "$(cat x.vq.names)" = "101_1.txt
101_1.txt
102_1.txt"
    check "--names-from --keep-going" run 1 "$prog" enroll --names-from ids.csv dbs -o x.vq --recursive --keep-going
    check "--names-from --keep-going: the rest" test "$(tr '\n' '|' <x.vq.names)" = 'P-0001|P-0002, left|'
    printf 'a.txt,A\n./a.txt,B\n' >twice.csv
    check "--names-from: one file twice" run 1 "$prog" enroll --names-from twice.csv a.txt -o x.vq
    check "--names-from: one file twice said" has "lines 1 and 2 name one file" err
    printf 'a.txt\n' >short.csv
    check "--names-from: a row of one field" run 1 "$prog" enroll --names-from short.csv a.txt -o x.vq
    check "--names-from: a row of one field said" has "short.csv: line 1: expected path,name (1 field)" err
    check "--names-from: missing" run 1 "$prog" enroll --names-from nowhere.csv a.txt -o x.vq
    # A row of two fields with one empty says which.
    printf 'a.txt,\n' >empty_name.csv
    printf ',A\n' >empty_path.csv
    printf 'path,name\n"a.txt",""\n' >quoted_empty.csv
    check "--names-from: an empty name" run 1 "$prog" store add e.db --names-from empty_name.csv a.txt
    check "--names-from: an empty name said" has "empty_name.csv: line 1: the name is empty" err
    check "--names-from: an empty path" run 1 "$prog" store add e.db --names-from empty_path.csv a.txt
    check "--names-from: an empty path said" has "empty_path.csv: line 1: the path is empty" err
    check "--names-from: a quoted empty name" run 1 "$prog" store add e.db --names-from quoted_empty.csv a.txt
    check "--names-from: a quoted empty name said" has "quoted_empty.csv: line 2: the name is empty" err
}

# Trees: store add --recursive as enroll reads folders; --relative-to names
# inputs of several folders below one base (--name-by relative names each
# below its own folder, so two folders of equal file names collide).
case_trees() {
    text_finger 8 >a.txt
    folders_of_fingers
    names_of() { "$prog" store list "$1" | cut -f2 | tr '\n' ' '; }
    check "store add of a tree without --recursive" run 1 "$prog" store add t0.db --name-by relative dbs
    check "store add: its subfolders noted" has "dbs/db1: a folder, skipped (--recursive adds it too)" err
    check "store add --recursive" run 0 "$prog" store add t1.db --recursive --name-by relative dbs
    check "store add --recursive named below the folder" test "$(names_of t1.db)" = "db1/101_1.txt db2/101_1.txt db2/102_1.txt "
    check "--name-by relative of two folders collides" run 1 "$prog" store add t2.db --name-by relative dbs/db1 dbs/db2
    check "--name-by relative collision said" has "101_1.txt: the name is taken: an earlier input has it" err
    check "--relative-to" run 0 "$prog" store add t3.db --relative-to dbs dbs/db1 ./dbs/db2/../db2
    check "--relative-to named below DIR" test "$(names_of t3.db)" = "db1/101_1.txt db2/101_1.txt db2/102_1.txt "
    ln -s dbs linked
    check "--relative-to through a link" run 0 "$prog" store add t4.db --relative-to "$PWD/dbs" linked/db2 --name-by relative
    check "--relative-to through a link named" test "$(names_of t4.db)" = "db2/101_1.txt db2/102_1.txt "
    check "enroll --relative-to" run 0 "$prog" enroll --relative-to . --recursive dbs/db2 a.txt -o x.vq
    check "enroll --relative-to named" test "$(tr '\n' ' ' <x.vq.names)" = "dbs/db2/101_1.txt dbs/db2/102_1.txt a.txt "
    check "--relative-to: an input not below" run 1 "$prog" store add t5.db --relative-to dbs dbs/db1 a.txt
    check "--relative-to: the input named" has "a.txt: not below dbs (--relative-to names every input by its path below it)" err
    check "--relative-to: no store" test ! -e t5.db
    check "--relative-to --keep-going" run 0 "$prog" store add t5.db --relative-to dbs dbs/db1 a.txt --keep-going
    check "--relative-to --keep-going: the rest" test "$(names_of t5.db)" = "db1/101_1.txt "
    check "--relative-to with --name-by basename" run 2 "$prog" store add t6.db --relative-to dbs --name-by basename dbs/db1
    check "--relative-to with --name" run 2 "$prog" enroll --relative-to dbs --name X dbs/db1/101_1.txt -o x.vq
    check "--relative-to of a file" run 2 "$prog" store add t6.db --relative-to a.txt dbs/db1
    check "--relative-to of a file said" has "relative-to a.txt: not a folder" err
}

# store remove --escaped takes each name as store list prints it; --id takes ids.
case_remove_escaped_and_ids() {
    awkward_store
    cp s.db r.db
    "$prog" store list r.db | cut -f2- >r.lines
    while IFS= read -r line; do
        check "remove --escaped $line" run 0 "$prog" store remove --escaped r.db "$line"
    done <r.lines
    check "remove --escaped: every awkward name removed" test "$("$prog" store info r.db | sed -n 's/^records: \([0-9]*\).*/\1/p')" -eq 0
    check "a line without --escaped is a name as it stands" run 1 "$prog" store remove s.db 'a\tb.iso'
    check "a line without --escaped: not found" has 'a\\\\tb.iso: no record of that name in s.db' err
    check "remove --escaped of no line form" run 2 "$prog" store remove s.db --escaped 'a\qb'
    check "remove --escaped of no line form said" has 'a\\qb" holds a backslash that starts none of' err
    check "remove --id" run 0 "$prog" store remove s.db --id 2 3 2
    check "remove --id said" has "2 records removed from s.db; it holds 6 records" err
    check "remove --id: the others stay" test "$("$prog" store list s.db | cut -f1 | tr '\n' ' ')" = "1 4 5 6 7 8 "
    check "remove --id of an id not held" run 1 "$prog" store remove s.db --id 4 3
    check "remove --id of an id not held said" has "id 3: no record of that id in s.db" err
    check "remove --id of an id not held: nothing removed" test "$("$prog" store list s.db | wc -l)" -eq 6
    check "remove --id of no id" run 2 "$prog" store remove s.db --id 4 x
    check "remove --id and --escaped" run 2 "$prog" store remove s.db --id --escaped 4
}

# One limit of a name's length, the store's: 4,096 bytes. A store holding a
# longer name from before is read, checked, copied and removed from as any.
case_name_length() {
    text_finger 8 >a.txt
    cp a.txt one.txt
    n4096=$(head -c 4096 /dev/zero | tr '\0' n)
    check "a name of 4,096 bytes" run 0 "$prog" store add long.db --name "$n4096" a.txt
    check "a name of 4,097 bytes" run 1 "$prog" store add long.db --name "${n4096}x" one.txt
    check "a name of 4,097 bytes said" has "nnnn\.\.\.: the name has 4,097 bytes; a record's name holds at most 4,096" err
    check "a name of 4,097 bytes: the store unchanged" test "$("$prog" store list long.db | wc -l)" -eq 1
    "$prog" enroll one.txt -o toolong.vq 2>/dev/null && printf '%s\n' "${n4096}x" >toolong.vq.names
    check "a longer name from a .names file" run 0 "$prog" store add long.db --keep-going toolong.vq a.txt
    check "a longer name from a .names file: skipped" has "the name has 4,097 bytes" err
    check "a longer name from a .names file: the rest added" has "1 record from 2 inputs added to long.db" err
    "$prog" enroll one.txt one.txt -o blank.vq 2>/dev/null && printf 'x\n\n' >blank.vq.names
    check "an empty name from a .names file" run 1 "$prog" store add blank.db blank.vq
    check "an empty name from a .names file said" has "blank.vq\[1\]: the name is empty" err
    check "an empty name: no store" test ! -e blank.db
    if command -v python3 >/dev/null 2>&1; then
        python3 - long.db <<'P'
import sqlite3, sys, zlib
c = sqlite3.connect(sys.argv[1])
name = "m" * 6000
record = c.execute("SELECT record FROM records WHERE id = 1").fetchone()[0]
crc = zlib.crc32(record, zlib.crc32(b"\0", zlib.crc32(name.encode())))
c.execute("UPDATE records SET name = ?, checksum = ? WHERE id = 1", (name, crc))
c.commit()
P
        check "a store with a name of 6,000 bytes: list" run 0 "$prog" store list long.db
        check "a store with a name of 6,000 bytes: listed" test "$(head -n 1 out | wc -c)" -eq 6003
        check "a store with a name of 6,000 bytes: check" run 0 "$prog" store check long.db
        check "a store with a name of 6,000 bytes: backup" run 0 "$prog" store backup long.db long_copy.db
        check "a store with a name of 6,000 bytes: search" run 0 "$prog" search --store long.db --probe a.txt
        check "a store with a name of 6,000 bytes: remove" run 0 "$prog" store remove long.db "$(head -c 6000 /dev/zero | tr '\0' m)"
        check "a store with a name of 6,000 bytes: remove --escaped" run 0 "$prog" store remove long_copy.db --escaped "$(head -c 6000 /dev/zero | tr '\0' m)"
    else
        skip "a store holding a name of 6,000 bytes: no python3"
    fi
}
