#!/bin/sh
# velquist store backup: the copy keeps ids, names, the generation and the
# dedupe mark; it is never written over a file; a dedupe in progress is
# copied unfinished and resumes on the copy to the uninterrupted output;
# backups taken while another process adds in a loop finish, check sound
# and hold a prefix of the store's records; a damaged store gives no copy.
# Usage: store_backup_test.sh PROGRAM WORK_DIR
set -u
prog="$1"
work="$2"
. "$(dirname "$0")/shell_checks.sh"
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
umask 022

# What a store shows, but its path and file size: records, ids, generation, dedupe.
state() { "$prog" store list "$1" 2>&1; "$prog" store info "$1" 2>&1 | grep -v '^store:\|^file size'; }
no_temporary() { test -z "$(ls -a | grep 'creating')"; }

"$prog" synth -o q.vq --fingers 100 --impressions 4 --seed 31 --shuffle 2>/dev/null
head -c 512 q.vq >one.vq && echo extra >one.vq.names
cat >a.txt <<'T'
100 100 0 1
140 110 30 2
180 95 60 1
120 150 90 2
165 160 120 1
200 140 150 2
T
check "a store" run 0 "$prog" store add q.db q.vq
check "its dedupe" run 0 "$prog" dedupe --store q.db --groups --threads 2
cp out whole
check "an add after it" run 0 "$prog" store add q.db one.vq
check "backup" run 0 "$prog" store backup q.db b1.db
check "backup said" has "401 records copied from q.db to b1.db, a new store (ids 1..401; the next added gets id 402; generation 2, shard size 100,000)" err
check "backup: the mark said" has "deduped through: id 400" err
check "backup: its check said" has "store check of b1.db: sound: every check holds (401 records intact; dedupe journal: level 3, 400 probes done, finished (stale: the store changed since))" err
check "backup: its log written back" test ! -e b1.db-wal
state q.db >q.state
state b1.db >b1.state
check "backup: records, ids, generation and mark kept" cmp -s q.state b1.state
check "backup: store check" run 0 "$prog" store check b1.db
check "backup: mode 0600" test "$(stat -c %a b1.db)" = 600
check "backup: no temporary left" no_temporary
check "dedupe --new of the copy" run 0 "$prog" dedupe --store b1.db --new
cp out new_copy
check "dedupe --new of the store" run 0 "$prog" dedupe --store q.db --new
check "dedupe --new: the copy's pairs are the store's" cmp -s out new_copy
check "an add to the copy gets the next id" run 0 "$prog" store add b1.db --name extra2 a.txt
check "an add to the copy: id said" has "(ids 402..402)" err

# Never over a file, nor from what is not a store.
echo keep >taken.db
check "backup over a file" run 1 "$prog" store backup q.db taken.db
check "backup over a file said" has "taken.db: it exists: backup writes a new store only" err
check "the file kept" test "$(cat taken.db)" = keep
check "backup over a store" run 1 "$prog" store backup q.db b1.db
check "backup over a store: kept" test "$(state b1.db | grep -c extra2)" -eq 1
echo log >stale.db-wal
check "backup beside a stale log" run 1 "$prog" store backup q.db stale.db
check "backup beside a stale log said" has "stale.db-wal is there without stale.db: move it away" err
check "backup beside a stale log: nothing written" test ! -e stale.db
check "backup of no store" run 1 "$prog" store backup none.db b2.db
check "backup of no store said" has "none.db: no such store" err
check "backup of a file of records" run 1 "$prog" store backup q.vq b2.db
check "nothing written" test ! -e b2.db
check "nothing left" no_temporary
check "backup without COPY" run 2 "$prog" store backup q.db

# A dedupe paused after its first batch: the copy holds its run unfinished,
# names no holder, and --resume on it prints what the uninterrupted run does.
"$prog" store add r.db q.vq 2>/dev/null
rm -f pause && mkfifo pause
VELQUIST_TEST_DEDUPE_PAUSE=pause "$prog" dedupe --store r.db --groups --threads 2 >paused.out 2>paused.err &
paused_pid=$!
timeout 60 head -n 1 pause >/dev/null
check "backup beside a dedupe" run 0 "$prog" store backup r.db rb.db
check "backup beside a dedupe: the holder said" has "a dedupe of r.db started at .* by process $paused_pid .* held the dedupe journal when it was copied; rb.db names no holder: its run is copied unfinished (64 probes done), and velquist dedupe --store rb.db --resume continues it there" err
timeout 60 sh -c 'echo go >pause'
wait $paused_pid
check "the dedupe went on to its end" test $? -eq 0
check "the dedupe's output" cmp -s paused.out whole
check "the copy's run" run 0 "$prog" store info rb.db
check "the copy's run: unfinished" has "^dedupe: level 3, 64 of 400 probes done, unfinished (--resume continues it)" out
check "the copy names no holder" lacks "^dedupe lock" out
check "resume on the copy" run 0 "$prog" dedupe --store rb.db --groups --threads 3 --resume
check "resume on the copy said" has "resuming the run recorded in rb.db: 64 of 400 probes were done" err
check "resume on the copy: the uninterrupted output" cmp -s out whole

# Backups while another process adds in a loop: each ends, checks sound and
# holds the records of one moment, a prefix of what the store holds after.
"$prog" synth -o big.vq --fingers 5000 --impressions 4 --seed 5 2>/dev/null
"$prog" store add w.db big.vq 2>/dev/null
(
    i=0
    while [ ! -e stop ]; do
        i=$((i + 1))
        "$prog" store add w.db --name "w$i" a.txt 2>/dev/null || echo "add $i failed" >>adder.err
    done
) &
adder=$!
behind=0
for k in 1 2 3 4 5; do
    check "backup $k under adds" run 0 "$prog" store backup w.db wb$k.db
    check "backup $k under adds: checked" has "store check of wb$k.db: sound" err
done
touch stop
wait $adder
"$prog" store list w.db >w.list
for k in 1 2 3 4 5; do
    "$prog" store list wb$k.db >wb.list
    n=$(wc -l <wb.list)
    check "backup $k under adds: a prefix of the store" test "$(head -n "$n" w.list | cmp -s - wb.list && echo same)" = same
    check "backup $k under adds: store check" run 0 "$prog" store check wb$k.db
    added=$((n - 20000))
    check "backup $k under adds: its generation counts its adds" \
        test "$("$prog" store info wb$k.db | sed -n 's/^generation: //p')" -eq $((added + 1))
    [ "$n" -lt "$(wc -l <w.list)" ] && behind=$((behind + 1))
done
check "the adds went on beside the backups" test "$(wc -l <w.list)" -gt 20005
check "the adds never failed" test ! -e adder.err
check "the backups were taken as the adds went on" test "$behind" -ge 1

# Backups while velquist serve enrols: each ends, checks sound and holds a
# prefix of the store's records.
if command -v python3 >/dev/null 2>&1; then
    "$prog" store add served.db q.vq 2>/dev/null
    cat >serve_backup.py <<'PY'
import http.client, subprocess, sys, threading, time
prog, store, record_file, copies = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
server = subprocess.Popen([prog, "serve", "--store", store, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                          stderr=open("serve.err", "wb"))
host, port = server.stdout.readline().decode().split("http://", 1)[1].strip().rstrip("/").rsplit(":", 1)
record = open(record_file, "rb").read()
stop, enrolled, failed, exits = [False], [0], [], []
def enrol():
    k = 0
    while not stop[0]:
        k += 1
        c = http.client.HTTPConnection(host, int(port), timeout=60)
        c.request("POST", "/v1/records?name=served-%d" % k, body=record)
        r = c.getresponse()
        r.read()
        c.close()
        if r.status == 201:
            enrolled[0] += 1
        else:
            failed.append(r.status)
thread = threading.Thread(target=enrol)
thread.start()
try:
    for k in range(copies):
        while enrolled[0] < 5 * (k + 1) and not failed:
            time.sleep(0.005)
        before = enrolled[0]
        started = time.monotonic()
        done = subprocess.run([prog, "store", "backup", store, "served%d.db" % k], capture_output=True)
        print("backup %d: exit %d, %.2f s, %d enrolled meanwhile" % (k, done.returncode, time.monotonic() - started,
                                                                    enrolled[0] - before))
        sys.stderr.write(done.stderr.decode())
        exits.append(done.returncode)
finally:
    stop[0] = True
    thread.join()
    server.terminate()
    server.wait()
print("enrolled %d, failed %s" % (enrolled[0], failed))
sys.exit(1 if failed or any(exits) else 0)
PY
    check "backups while serve enrols" run 0 python3 serve_backup.py "$prog" served.db one.vq 3
    check "backups while serve enrols: no enrolment failed" has "failed \[\]" out
    check "backups while serve enrols: each checked" test "$(grep -c 'store check of served[0-2].db: sound' err)" -eq 3
    "$prog" store list served.db >served.list
    for k in 0 1 2; do
        check "backup $k while serve enrols: store check" run 0 "$prog" store check served$k.db
        "$prog" store list served$k.db >copy.list
        n=$(wc -l <copy.list)
        check "backup $k while serve enrols: a prefix of the store" \
            test "$(head -n "$n" served.list | cmp -s - copy.list && echo same)" = same
        check "backup $k while serve enrols: records enrolled before it" test "$n" -gt 400
    done
else
    echo "skipped: the backups while serve enrols: no python3"
fi

# Temporaries that killed backups left beside the name: removed once their
# process is gone and a minute has passed, never while it runs or writes.
sh -c 'exit 0' & dead=$!
wait "$dead"
for f in ".ab.db.creating-$dead-0" ".ab.db.creating-$dead-0-wal" ".ab.db.creating-$$-0" ".ab.db.creating-$dead-1"; do
    : >"$f"
done
touch -d '2 hours ago' ".ab.db.creating-$dead-0" ".ab.db.creating-$dead-0-wal" ".ab.db.creating-$$-0"
check "backup beside abandoned temporaries" run 0 "$prog" store backup q.db ab.db
check "an abandoned temporary removed" test ! -e ".ab.db.creating-$dead-0"
check "an abandoned temporary's log removed" test ! -e ".ab.db.creating-$dead-0-wal"
check "a temporary of a running process kept" test -e ".ab.db.creating-$$-0"
check "a temporary written a moment ago kept" test -e ".ab.db.creating-$dead-1"
rm -f ".ab.db.creating-$$-0" ".ab.db.creating-$dead-1"

# A damaged store: the copy would not check sound, so none is written.
if command -v python3 >/dev/null 2>&1; then
    cp q.db d.db
    python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute("UPDATE records SET checksum = checksum + 1 WHERE id = 7"); c.commit()' d.db
    check "backup of a damaged store" run 1 "$prog" store backup d.db db.db
    check "backup of a damaged store said" has "d.db: record 7 (.*): checksum does not match; the store is damaged: run velquist store check d.db" err
    check "backup of a damaged store: nothing written" test ! -e db.db
    check "backup of a damaged store: nothing left" no_temporary
else
    echo "skipped: the backup of a damaged store: no python3"
fi

finish
