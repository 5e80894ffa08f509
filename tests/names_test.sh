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

# The names, and their lines as the .names file and store list show them.
case_awkward_names() {
    text_finger 8 >a.txt
    set -- "$(printf 'a\tb.iso')" "$(printf 'a\nb.iso')" 'a?b.iso' "$(printf 'a\rb.iso')" 'a\b.iso' \
           'C:\data\new\101_1.iso' 'empreinte_é_指紋.iso' "$(printf 'caf\351.iso')"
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
}
