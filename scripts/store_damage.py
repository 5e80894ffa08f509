#!/usr/bin/env python3
"""Every command of the program on damaged copies of a store.

Builds a store (synth, store add, dedupe), makes damaged copies of it and
runs on a fresh copy of each every command that opens a store: store info,
list, check, salvage, export, add and remove, search --store, score
--store, dedupe --store (--new, and --resume) and serve starting. The kinds of damage, by turns:
random bytes overwritten (up to 4,000, most within 200 KB of the middle of
the file), bytes of the first page, bytes of the one-row tables (the store
row, the id sequence, the dedupe run), values out of range written through
SQLite (the shard size, the format version, the id sequence, the dedupe
run and mark), pages filled with random bytes, zeroed, swapped or
duplicated, the file cut short, the log of another writer of the same store
beside it (maybe cut short) and the log of another store beside it. Each
command must end within its time limit (three times its time on the intact
store, plus one second and two seconds a MiB of the file) and either

- exit 0 with an answer it can vouch for: the answer it gives on an intact
  store the copy may stand for (the store itself, or, with a log beside it,
  the stores that log may bring about), store info compared in what the
  records vouch for (a value of the one-row tables, which no checksum
  covers, is noted where it shows, not judged); store check saying "sound"
  only where every read then succeeds with such an answer; a salvage's new
  store sound and holding only records as an intact store holds them; or
- exit 1 with its reason on stderr (for store check, its report ending
  "damaged: ...").

A signal, another exit code, a timeout or an answer that is not vouched is
a fault. Prints a summary per kind of damage and per command, the longest
time any command took, and each fault with the copy that shows it (rerun
with --seed S --only COPY --keep to look at it); exit 1 when there is one.

Usage: store_damage.py [--program velquist] [--copies N] [--seed S]
                       [--fingers N --impressions N] [--jobs N] [--kinds K,...]
                       [--commands C,...] [--work DIR] [--keep] [--only COPY]
                       [--hard-limit SECONDS]
"""

import argparse
import concurrent.futures
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zlib

KINDS = ["bytes", "header", "rows", "values", "page-random", "page-zero", "page-swap", "page-duplicate", "truncate",
         "stale-wal", "foreign-wal"]
COMMANDS = ["info", "list", "check", "salvage", "export", "search", "score", "dedupe", "resume", "add", "remove",
            "serve"]
PAGE = 4096
# Values of the one-row tables and of the header out of their range, written through SQLite (the file's
# structure sound): the copies of kind "values" take them by turns.
EDITS = [
    ("the shard size 0", ["UPDATE store SET shard_size = 0"]),
    ("the shard size -5", ["UPDATE store SET shard_size = -5"]),
    ("the shard size 10^12", ["UPDATE store SET shard_size = 1000000000000"]),
    ("the header's format version 1", ["PRAGMA user_version = 1"]),
    ("the store row's format version 1", ["UPDATE store SET format_version = 1"]),
    ("the id sequence 2^62", ["UPDATE sqlite_sequence SET seq = 4611686018427387904"]),
    ("the dedupe run's level 99 and generation 2^62",
     ["UPDATE dedupe_run SET level = 99, generation = 4611686018427387904"]),
    ("the dedupe mark 2^62", ["UPDATE store SET deduped_through = 4611686018427387904"]),
    ("an unfinished dedupe run with a probe of id 2^40",
     ["UPDATE dedupe_run SET finished = NULL", "INSERT INTO dedupe_probe VALUES (1099511627776, '0')"]),
]
HARD_LIMIT = 60.0   # a command still running then is stopped and counted as a timeout


def reason_in(err):
    """stderr without its notes ("note: S can be read by other users ..."), which give no reason."""
    text = err.decode(errors="replace") if isinstance(err, bytes) else err
    return "\n".join(l for l in text.strip().split("\n") if ": note: " not in l).strip()


def run(argv, cwd, timeout, stdin=subprocess.DEVNULL):
    """(exit code or None on timeout, stdout, stderr, seconds)."""
    start = time.monotonic()
    p = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
        code = p.returncode
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        code = None
    return code, out, err, time.monotonic() - start


class Setup:
    """The intact stores and the files every copy uses."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.program = args.program
        v = self.program
        base = os.path.join(work, "base")
        os.makedirs(base)
        self.base = base

        def must(argv):
            code, out, err, _ = run(argv, base, 600)
            if code != 0:
                sys.exit("store_damage: %s failed: %s" % (" ".join(argv), err.decode(errors="replace")))
            return out

        must([v, "synth", "-o", "g.vq", "--fingers", str(args.fingers), "--impressions", str(args.impressions),
              "--seed", str(args.seed % 1000000)])
        with open(os.path.join(base, "g.vq"), "rb") as f:
            f.seek(512 * 5)
            probe = f.read(512)
        with open(os.path.join(base, "probe.vq"), "wb") as f:
            f.write(probe)
        must([v, "synth", "-o", "other.vq", "--fingers", "60", "--impressions", "2",
              "--seed", str(args.seed % 1000000 + 7)])
        with open(os.path.join(base, "other.vq"), "rb") as f:
            extra = f.read(1024)
        for name, part in (("extra.vq", extra[:512]), ("extra2.vq", extra[512:])):
            with open(os.path.join(base, name), "wb") as f:
                f.write(part)
        must([v, "store", "add", "s0.db", "g.vq"])
        must([v, "dedupe", "--store", "s0.db", "--threads", str(max(1, args.jobs))])
        # sb.db: another add after s0.
        shutil.copy(os.path.join(base, "s0.db"), os.path.join(base, "sb.db"))
        must([v, "store", "add", "sb.db", "extra2.vq", "--name", "damage-b"])
        # sa.db: a removal by another writer, its log kept as it was before the checkpoint.
        self.stale_wal = os.path.join(base, "stale.wal")
        shutil.copy(os.path.join(base, "s0.db"), os.path.join(base, "sa.db"))
        self._write_keeping_log(os.path.join(base, "sa.db"), self.stale_wal,
                                ["DELETE FROM records WHERE id IN (3, 400, 1999)",
                                 "UPDATE store SET generation = generation + 1"])
        # The log of a removal from another store of the same size and layout (fa.db, after it), names of its own.
        must([v, "synth", "-o", "foreign.vq", "--fingers", str(args.fingers), "--impressions", str(args.impressions),
              "--seed", str(args.seed % 1000000 + 11)])
        with open(os.path.join(base, "foreign.vq.names"), "w") as f:
            f.write("".join("other-%06d\n" % i for i in range(args.fingers * args.impressions)))
        must([v, "store", "add", "fa.db", "foreign.vq"])
        must([v, "dedupe", "--store", "fa.db", "--threads", str(max(1, args.jobs))])
        self.foreign_wal = os.path.join(base, "foreign.wal")
        self._write_keeping_log(os.path.join(base, "fa.db"), self.foreign_wal,
                                ["DELETE FROM records WHERE id IN (5, 401, 2001)",
                                 "UPDATE store SET generation = generation + 1"])
        self.size = os.path.getsize(os.path.join(base, "s0.db"))
        # The pages of the one-row tables (the store row, the id sequence, the dedupe run).
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(base, "s0.db"), uri=True)
        self.row_pages = [r[0] for r in db.execute(
            "SELECT rootpage FROM sqlite_schema WHERE name IN ('store', 'sqlite_sequence', 'dedupe_run')")]
        db.close()
        # The answers of every command on each intact state, and their times.
        self.answers = {}
        self.times = {}
        for state in ("s0", "sa", "sb", "fa"):
            for command in COMMANDS:
                d = os.path.join(work, "intact-%s-%s" % (state, command))
                os.makedirs(d)
                shutil.copy(os.path.join(base, state + ".db"), os.path.join(d, "store.db"))
                r = self.command(command, d)
                # Another store holds no record of that name; a change after the dedupe makes its run stale.
                if r["fault"] or (r["code"] != 0 and command != "resume" and (state, command) != ("fa", "remove")):
                    sys.exit("store_damage: %s on the intact store %s: %s %s" %
                             (command, state, r["fault"] or "exit %s" % r["code"], r["err"]))
                self.answers[(state, command)] = r["answer"]
                if state != "fa":   # another store: its own times
                    self.times[command] = max(self.times.get(command, 0.0), r["seconds"])
                if not args.keep:
                    shutil.rmtree(d)

        # A dedupe that finds no run or mark to go on from (a damaged one-row table) searches every record:
        # the limit of dedupe --new and --resume is that of a full dedupe.
        d = os.path.join(work, "intact-full-dedupe")
        os.makedirs(d)
        shutil.copy(os.path.join(base, "s0.db"), os.path.join(d, "store.db"))
        code, _, err, seconds = run([v, "dedupe", "--store", "store.db", "--threads", "2"], d, 600)
        if code != 0:
            sys.exit("store_damage: a full dedupe of the intact store: %s" % err.decode(errors="replace"))
        for command in ("dedupe", "resume"):
            self.times[command] = max(self.times[command], seconds)
        shutil.rmtree(d)

    def _write_keeping_log(self, path, log, statements):
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA wal_autocheckpoint = 0")
        db.execute("BEGIN IMMEDIATE")
        for s in statements:
            db.execute(s)
        db.execute("COMMIT")
        shutil.copy(path + "-wal", log)
        db.close()

    def limit(self, command):
        # The intact store's own time three times over, plus a bound in proportion to the file's size.
        return 3 * self.times[command] + 1.0 + 2.0 * self.size / (1 << 20)

    def command(self, command, d):
        """Runs one command on d/store.db; returns its outcome and its answer (normalised for comparison)."""
        v = self.program
        b = self.base
        timeout = HARD_LIMIT
        argv = {
            "info": [v, "store", "info", "store.db"],
            "list": [v, "store", "list", "store.db"],
            "check": [v, "store", "check", "store.db"],
            "salvage": [v, "store", "salvage", "store.db", "new.db"],
            "export": [v, "store", "export", "store.db", "-o", "out.vq"],
            "search": [v, "search", "--probe", os.path.join(b, "probe.vq"), "--store", "store.db", "--level", "0"],
            "score": [v, "score", "--probe", os.path.join(b, "probe.vq"), "--store", "store.db"],
            "dedupe": [v, "dedupe", "--store", "store.db", "--new", "--threads", "2"],
            "resume": [v, "dedupe", "--store", "store.db", "--resume", "--threads", "2"],
            "add": [v, "store", "add", "store.db", os.path.join(b, "extra.vq"), "--name", "damage-extra"],
            "remove": [v, "store", "remove", "store.db", "f000000/1"],
        }.get(command)
        if command == "serve":
            return self.serve(d)
        code, out, err, seconds = run(argv, d, timeout)
        r = {"code": code, "err": err.decode(errors="replace").strip(), "seconds": seconds, "fault": "",
             "answer": None}
        out = out.decode(errors="replace")
        if code is None:
            r["fault"] = "timeout (stopped after %.0f s)" % seconds
            return r
        if code < 0:
            r["fault"] = "killed by signal %d" % -code
            return r
        # dedupe --resume refuses a run of other records as a usage error (exit 2), with its reason.
        if code not in (0, 1) and not (command == "resume" and code == 2 and "--resume: " in r["err"]):
            r["fault"] = "exit %d" % code
            return r
        if code == 1 and not reason_in(r["err"]) and not (command == "check" and
                                               out.rstrip().split("\n")[-1].startswith("damaged: ")):
            r["fault"] = "exit 1 without a reason"
            return r
        if code != 0:
            return r
        if command == "info":
            # What the records vouch for: the lines of the one-row tables' values (the time of creation, the
            # generation, the shard size, the dedupe run and mark, the next id) no checksum covers.
            out = "\n".join(l.split(";")[0] for l in out.split("\n")
                            if l.startswith(("format version:", "records:", "malformed records:")))
        if command == "search":
            # The matches; the lines about the shards show the store row's shard size, which no checksum covers.
            out = "\n".join(l for l in out.split("\n") if not l.startswith(("level ", "shard ")))
        if command == "export":
            out = self.read_gallery(d, "out.vq")
        if command == "salvage":
            out = self.salvaged(d, r)
        r["answer"] = out
        return r

    def read_gallery(self, d, name):
        data = open(os.path.join(d, name), "rb").read()
        names = open(os.path.join(d, name + ".names"), "rb").read()
        return "%d bytes, crc %08x; names crc %08x" % (len(data), zlib_crc(data), zlib_crc(names))

    def salvaged(self, d, r):
        # The new store must be sound; its export is the answer.
        code, out, err, _ = run([self.program, "store", "check", "new.db"], d, HARD_LIMIT)
        if code != 0:
            r["fault"] = "the salvaged store is not sound: " + out.decode(errors="replace").strip().split("\n")[-1]
            return None
        code, _, err, _ = run([self.program, "store", "export", "new.db", "-o", "new.vq"], d, HARD_LIMIT)
        if code != 0:
            r["fault"] = "the salvaged store cannot be exported: " + err.decode(errors="replace").strip()
            return None
        return self.read_gallery(d, "new.vq")

    def salvaged_part(self, d, states):
        """For a salvage that left records out: the fault, if NEW holds a record no intact state holds."""
        if not os.path.exists(os.path.join(d, "new.db")):
            return ""
        code, out, _, _ = run([self.program, "store", "check", "new.db"], d, HARD_LIMIT)
        if code != 0:
            return "the salvaged store is not sound: " + out.decode(errors="replace").strip().split("\n")[-1]
        # Each record as one of the intact stores holds it: with a log beside the file, its pages may be
        # of more than one (nothing in a record tells another store's from its own).
        held = self.records(os.path.join(d, "new.db"))
        intact = [self.intact_records(state) for state in states]
        wrong = [k for k, v in held.items() if not any(i.get(k) == v for i in intact)]
        if wrong:
            return "the salvaged store holds %d records that no intact store holds (ids %s)" % (
                len(wrong), " ".join(str(k) for k in sorted(wrong)[:5]))
        return ""

    _intact_cache = {}
    _lock = threading.Lock()

    def intact_records(self, state):
        with self._lock:
            if state not in self._intact_cache:
                self._intact_cache[state] = self.records(os.path.join(self.base, state + ".db"))
            return self._intact_cache[state]

    def records(self, path):
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        db.text_factory = bytes
        try:
            return {row[0]: (row[1], bytes(row[2]), row[3])
                    for row in db.execute("SELECT id, name, record, checksum FROM records")}
        finally:
            db.close()

    def serve(self, d):
        """serve starting: it says it listens (then its records must be an intact store's) or exits 1 with a reason."""
        start = time.monotonic()
        p = subprocess.Popen([self.program, "serve", "--store", "store.db", "--listen", "127.0.0.1:0",
                              "--threads", "1"], cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
        r = {"code": None, "err": "", "seconds": 0.0, "fault": "", "answer": None}
        line = []
        reader = threading.Thread(target=lambda: line.append(p.stdout.readline()))
        reader.start()
        reader.join(HARD_LIMIT)
        r["seconds"] = time.monotonic() - start
        text = line[0].decode(errors="replace") if line else ""
        if "listening on http://" in text:
            url = text.split("listening on ")[1].strip()
            try:
                names = []
                after = 0
                while True:
                    with urllib.request.urlopen("%sv1/records?after=%d&limit=1000" % (url, after), timeout=30) as f:
                        page = json.load(f)
                    names += ["%d\t%s" % (x["id"], x["name"]) for x in page["records"]]
                    if not page["more"] or not page["records"]:
                        break
                    after = page["records"][-1]["id"]
                r["answer"] = "\n".join(names)
            except Exception as e:   # noqa: BLE001 - any failure of the started server is its fault
                r["fault"] = "listening, but its records cannot be read: %s" % e
            os.kill(p.pid, signal.SIGTERM)
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
                r["fault"] = r["fault"] or "did not stop on SIGTERM"
            err = p.stderr.read()
            r["code"] = 0 if p.returncode == 0 else p.returncode
            if p.returncode != 0 and not r["fault"]:
                r["fault"] = "exit %s after SIGTERM" % p.returncode
        else:
            try:
                p.wait(max(1.0, HARD_LIMIT - (time.monotonic() - start)))
            except subprocess.TimeoutExpired:
                pass
            r["seconds"] = time.monotonic() - start
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
                r["fault"] = "timeout (neither listening nor stopped after %.0f s)" % r["seconds"]
            err = p.stderr.read()
            p.wait()
            r["code"] = p.returncode
            if not r["fault"]:
                if p.returncode < 0:
                    r["fault"] = "killed by signal %d" % -p.returncode
                elif p.returncode != 1:
                    r["fault"] = "exit %d without listening" % p.returncode
                elif not reason_in(err):
                    r["fault"] = "exit 1 without a reason"
            r["code"] = 1 if p.returncode == 1 else p.returncode
        reader.join()
        p.stdout.close()
        p.stderr.close()
        r["err"] = err.decode(errors="replace").strip()
        return r


def zlib_crc(data):
    return zlib.crc32(data)


def damage(setup, rng, kind, turn, d):
    """Writes d/store.db (and d/store.db-wal) damaged by kind (turn: the copy's turn among those of its kind);
    returns (what was done, the intact states it may be)."""
    src = os.path.join(setup.base, "s0.db")
    data = bytearray(open(src, "rb").read())
    pages = len(data) // PAGE
    states = ["s0"]
    wal = None

    def page_at(n):
        return slice(n * PAGE, (n + 1) * PAGE)

    if kind == "bytes":
        # As an operator found it: up to 4,000 random bytes within 200 KB of the middle (or anywhere).
        count = rng.randint(1, 4000)
        middle = len(data) // 2
        lo, hi = (max(0, middle - 200000), min(len(data) - 1, middle + 200000)) if rng.random() < 0.7 \
            else (0, len(data) - 1)
        for _ in range(count):
            data[rng.randint(lo, hi)] = rng.randrange(256)
        what = "%d random bytes in %d..%d" % (count, lo, hi)
    elif kind == "header":
        count = rng.randint(1, 8)
        hi = 100 if rng.random() < 0.5 else PAGE - 1
        at = sorted(rng.randint(0, hi) for _ in range(count))
        for i in at:
            data[i] = rng.randrange(256)
        what = "random bytes at %s of the first page" % at
    elif kind == "rows":
        # A few bytes of the store row, the id sequence or the dedupe run: values no checksum covers.
        page = rng.choice(setup.row_pages)
        at = sorted(rng.randint((page - 1) * PAGE + PAGE - 48, page * PAGE - 1) for _ in range(rng.randint(1, 3)))
        for i in at:
            data[i] = rng.randrange(256)
        what = "random bytes at %s of page %d (a one-row table)" % ([i - (page - 1) * PAGE for i in at], page)
    elif kind == "values":
        what, statements = EDITS[turn % len(EDITS)]
        path = os.path.join(d, "edit.db")
        with open(path, "wb") as f:
            f.write(data)
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA ignore_check_constraints = ON")
        for statement in statements:
            db.execute(statement)
        db.close()
        data = bytearray(open(path, "rb").read())
        os.remove(path)
    elif kind in ("page-random", "page-zero"):
        chosen = sorted(rng.sample(range(pages), rng.randint(1, 3)))
        for n in chosen:
            data[page_at(n)] = bytes(PAGE) if kind == "page-zero" else bytes(rng.randrange(256) for _ in range(PAGE))
        what = "pages %s %s" % ([n + 1 for n in chosen], "zeroed" if kind == "page-zero" else "random")
    elif kind == "page-swap":
        a, b = rng.sample(range(pages), 2)
        data[page_at(a)], data[page_at(b)] = bytes(data[page_at(b)]), bytes(data[page_at(a)])
        what = "pages %d and %d swapped" % (a + 1, b + 1)
    elif kind == "page-duplicate":
        a, b = rng.sample(range(pages), 2)
        data[page_at(b)] = bytes(data[page_at(a)])
        what = "page %d copied over page %d" % (a + 1, b + 1)
    elif kind == "truncate":
        cut = rng.randint(1, len(data) - 1)
        if rng.random() < 0.5:
            cut = cut // PAGE * PAGE or PAGE
        del data[cut:]
        what = "cut to %d bytes" % cut
    elif kind == "stale-wal":
        # The log of a removal from s0 beside s0 (the store it brings is sa) or beside sb (mixed), maybe cut short.
        on = rng.choice(["s0", "sb", "sb"])
        data = bytearray(open(os.path.join(setup.base, on + ".db"), "rb").read())
        wal = open(setup.stale_wal, "rb").read()
        cut = len(wal) if rng.random() < 0.6 else rng.randint(0, len(wal))
        wal = wal[:cut]
        states = [on, "sa"]
        what = "the log of another writer (%d of its bytes) beside %s" % (cut, on)
    elif kind == "foreign-wal":
        wal = open(setup.foreign_wal, "rb").read()
        cut = len(wal) if rng.random() < 0.6 else rng.randint(0, len(wal))
        wal = wal[:cut]
        states = ["s0", "fa"]
        what = "the log of another store (%d of its bytes) beside it" % cut
    else:
        raise ValueError(kind)
    with open(os.path.join(d, "store.db"), "wb") as f:
        f.write(data)
    if wal is not None:
        with open(os.path.join(d, "store.db-wal"), "wb") as f:
            f.write(wal)
    return what, states


# Answers that show values of the one-row tables, which no checksum covers (the generation, the id
# sequence, the dedupe mark, the time of creation): a damaged value there cannot be told from a sound one.
UNCHECKED = ("info", "dedupe", "resume", "add", "remove")


def judge(setup, command, r, states, d, kind):
    """The fault of an outcome that is neither a vouched answer with exit 0 nor exit 1 with a reason."""
    if r["fault"]:
        return r["fault"]
    if r["seconds"] > setup.limit(command):
        return "took %.1f s, over its limit of %.1f s" % (r["seconds"], setup.limit(command))
    if command == "salvage" and r["code"] == 0 and len(states) > 1:
        return setup.salvaged_part(d, states)
    if r["code"] == 0:
        if not any(r["answer"] == setup.answers[(s, command)] for s in states):
            if kind in ("rows", "values") and command in UNCHECKED:
                r["note"] = "exit 0, its answer shows a changed value of a one-row table: %s" % summary_of(r["answer"])
                return ""
            return "exit 0 with an answer no intact store gives: %s" % summary_of(r["answer"])
    elif command == "salvage":
        return setup.salvaged_part(d, states)
    return ""


def summary_of(answer):
    text = (answer or "").strip().split("\n")
    return " / ".join(text[:3]) + (" ..." if len(text) > 3 else "")


def one_copy(setup, index, kinds, commands, work, keep):
    rng = random.Random(setup.args.seed * 1000003 + index)
    kind = kinds[index % len(kinds)]
    d0 = os.path.join(work, "copy-%d" % index)
    os.makedirs(d0)
    what, states = damage(setup, rng, kind, index // len(kinds), d0)
    results = []
    check_sound = None
    for command in commands:
        d = os.path.join(d0, command)
        os.makedirs(d)
        for name in ("store.db", "store.db-wal"):
            if os.path.exists(os.path.join(d0, name)):
                shutil.copy(os.path.join(d0, name), os.path.join(d, name))
        r = setup.command(command, d)
        fault = judge(setup, command, r, states, d, kind)
        if command == "check":
            check_sound = r["code"] == 0 and not fault
        results.append((command, r, fault))
        if not keep:
            shutil.rmtree(d)
    # A store that check calls sound gives every read its intact answer.
    if check_sound:
        for i, (command, r, fault) in enumerate(results):
            if not fault and r["code"] != 0 and command in ("info", "list", "export", "search", "score", "serve"):
                results[i] = (command, r, "store check says sound, but it fails: %s" % r["err"].split("\n")[-1])
    if not keep:
        shutil.rmtree(d0)
    return index, kind, what, results


def main():
    global HARD_LIMIT
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", default=os.path.join(here, "..", "build", "cli", "velquist"))
    parser.add_argument("--copies", type=int, default=40, help="damaged copies (default 40)")
    parser.add_argument("--seed", type=int, default=None, help="default: a random one, printed")
    parser.add_argument("--fingers", type=int, default=1000)
    parser.add_argument("--impressions", type=int, default=4)
    parser.add_argument("--jobs", type=int, default=4, help="copies at once (default 4)")
    parser.add_argument("--kinds", default=",".join(KINDS), help="kinds of damage, by turns: " + ",".join(KINDS))
    parser.add_argument("--commands", default=",".join(COMMANDS), help=",".join(COMMANDS))
    parser.add_argument("--work", default=None, help="a folder for the copies (default: a temporary one)")
    parser.add_argument("--keep", action="store_true", help="keep every copy and its command's files")
    parser.add_argument("--hard-limit", type=float, default=HARD_LIMIT,
                        help="seconds after which a command is stopped, a timeout (default %.0f)" % HARD_LIMIT)
    parser.add_argument("--only", type=int, default=None, help="this copy only (its number in a run)")
    args = parser.parse_args()
    HARD_LIMIT = args.hard_limit
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 1 << 30)
    kinds = args.kinds.split(",")
    commands = args.commands.split(",")
    for k in kinds:
        if k not in KINDS:
            parser.error("unknown kind %s" % k)
    for c in commands:
        if c not in COMMANDS:
            parser.error("unknown command %s" % c)
    args.program = os.path.abspath(args.program)
    work = args.work or tempfile.mkdtemp(prefix="store_damage.")
    if args.work:
        if os.path.exists(work):
            shutil.rmtree(work)
        os.makedirs(work)
    started = time.monotonic()
    setup = Setup(args, work)
    print("store_damage: seed %d, a store of %d records, %d bytes; %d copies; kinds %s; commands %s" %
          (args.seed, args.fingers * args.impressions, setup.size, args.copies, ",".join(kinds), ",".join(commands)))
    print("intact times (s): " + ", ".join("%s %.2f" % (c, setup.times[c]) for c in commands))
    indexes = [args.only] if args.only is not None else list(range(args.copies))
    faults = []
    notes = []
    longest = {}
    tally = {}
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        futures = [pool.submit(one_copy, setup, i, kinds, commands, work, args.keep) for i in indexes]
        for future in concurrent.futures.as_completed(futures):
            index, kind, what, results = future.result()
            for command, r, fault in results:
                key = (kind, command)
                t = tally.setdefault(key, [0, 0, 0])
                t[0 if fault else (1 if r["code"] == 0 else 2)] += 1
                if r["seconds"] > longest.get(command, (0.0, None))[0]:
                    longest[command] = (r["seconds"], "copy %d, %s: %s" % (index, kind, what))
                if fault:
                    faults.append("copy %d (%s: %s): %s: %s" % (index, kind, what, command, fault))
                elif r.get("note"):
                    notes.append("copy %d (%s: %s): %s: %s" % (index, kind, what, command, r["note"]))
    print("outcomes per kind: command faults/exit 0/exit 1")
    for kind in kinds:
        cells = ["%s %d/%d/%d" % ((c,) + tuple(tally[(kind, c)])) for c in commands if (kind, c) in tally]
        if cells:
            print("  %-15s %s" % (kind, ", ".join(cells)))
    print("longest time per command (limit):")
    for c in commands:
        if c in longest:
            print("  %-8s %6.2f s (%.1f s)  %s" % (c, longest[c][0], setup.limit(c), longest[c][1]))
    runs = sum(sum(t) for t in tally.values())
    for n in sorted(notes, key=lambda x: int(x.split()[1])):
        print("NOTE " + n)
    for f in sorted(faults, key=lambda x: int(x.split()[1])):
        print("FAULT " + f)
    print("store_damage: %d runs of a command on %d damaged copies, %d faults, %.0f s (seed %d)" %
          (runs, len(indexes), len(faults), time.monotonic() - started, args.seed))
    if not args.keep and not args.work:
        shutil.rmtree(work)
    elif args.keep:
        print("store_damage: the copies are in " + work)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
