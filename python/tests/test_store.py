"""De-duplication and the store from Python, against the velquist program:
one writes a store and the other reads it, and both give the same pairs.
The program is $VELQUIST_PROGRAM; without it these tests are skipped."""

import importlib.util
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import zlib

import velquist

PROGRAM = os.environ.get("VELQUIST_PROGRAM", "")


def run(*args, expect=0):
    done = subprocess.run([PROGRAM] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    if done.returncode != expect:
        raise AssertionError("exit %d, expected %d: %s\n%s" % (done.returncode, expect, " ".join(map(str, args)),
                                                                done.stderr))
    return done.stdout


# One-record adds in a loop until the stop file appears, each given up after
# 2 s of waiting; "started" after the first, the count of adds at the end.
ADDING = """
import os, sys, velquist, velquist.store
velquist.store._BUSY_TIMEOUT_S = 2.0
path, stop, gallery = sys.argv[1:]
with open(gallery, "rb") as f:
    record = f.read(512)
done = 0
with velquist.Store(path) as store:
    while not os.path.exists(stop):
        store.add([record], ["loop-%d" % done])
        done += 1
        if done == 1:
            print("started", flush=True)
print(done)
"""


def pairs_of(text):
    """The program's pair lines as (a, b, score_ab, score_ba) tuples."""
    return [tuple(int(f) for f in line.split("\t")[:4]) for line in text.splitlines()]


@unittest.skipUnless(PROGRAM and os.path.isfile(PROGRAM), "no program at $VELQUIST_PROGRAM")
class StoreAndProgram(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.gallery = os.path.join(self.dir, "g.vq")
        # 20 fingers of 4 impressions and 70 of one more, twice (under other
        # names): a probe of that finger stops at its 200th match at level 0.
        run("synth", "-o", self.gallery, "--fingers", "20", "--impressions", "4", "--seed", "5", "--shuffle")
        crowd = os.path.join(self.dir, "crowd.vq")
        run("synth", "-o", crowd, "--fingers", "1", "--impressions", "70", "--seed", "9")
        with open(self.gallery, "rb") as f:
            data = f.read()
        with open(crowd, "rb") as f:
            crowd_data = f.read()
        with open(crowd + ".names") as f:
            crowd_names = f.read().splitlines()
        with open(self.gallery + ".names") as f:
            names = f.read().splitlines()
        names += ["%s-%d" % (n, copy) for copy in range(3) for n in crowd_names]
        data += crowd_data * 3
        with open(self.gallery, "wb") as f:
            f.write(data)
        with open(self.gallery + ".names", "w") as f:
            f.write("".join(n + "\n" for n in names))
        self.records = [data[k:k + 512] for k in range(0, len(data), 512)]
        self.names = names

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_same_schema_from_both(self):
        by_program = os.path.join(self.dir, "p.db")
        by_python = os.path.join(self.dir, "q.db")
        run("store", "add", by_program, self.gallery)
        velquist.Store(by_python).close()

        def shape(path):
            db = sqlite3.connect(path)
            try:
                return (db.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").fetchall(),
                        db.execute("PRAGMA application_id").fetchone(), db.execute("PRAGMA user_version").fetchone(),
                        db.execute("PRAGMA journal_mode").fetchone(),
                        db.execute("SELECT format_version, shard_size FROM store").fetchone())
            finally:
                db.close()
        self.assertEqual(shape(by_program), shape(by_python))

    def test_program_writes_python_reads(self):
        path = os.path.join(self.dir, "s.db")
        run("store", "add", path, self.gallery, "--shard-size", "100")
        with velquist.Store(path) as store:
            self.assertEqual(store.shard_size, 100)
            held = store.records()
            self.assertEqual([r.record for r in held], self.records)
            self.assertEqual(store.names(), self.names)
            self.assertEqual([r.id for r in held], list(range(1, len(self.records) + 1)))
            self.assertEqual(store.dedupe(level=0, threads=3).pairs,
                             pairs_of(run("dedupe", "--store", path, "--level", "0", "--threads", "2")))
            found = json.loads(run("search", "--probe", self.gallery, "--probe-index", "5", "--store", path, "--json"))
            got = store.search(self.records[5], level=3)
            self.assertEqual([(s.shard, s.first_id, s.last_id, int(s.status), s.ids) for s in got],
                             [(s["shard"], s["first_id"], s["last_id"], s["status"], [m["id"] for m in s["matches"]])
                              for s in found["shards"]])

    def test_python_writes_program_reads(self):
        path = os.path.join(self.dir, "s.db")
        with velquist.Store(path) as store:
            ids = store.add(self.records, self.names, source="a test")
            self.assertEqual(ids, list(range(1, len(self.records) + 1)))
            ours = store.dedupe(level=0, threads=4)
        listed = [line.split("\t") for line in run("store", "list", path).splitlines()]
        self.assertEqual([(int(i), n) for i, n in listed], list(zip(ids, self.names)))
        self.assertEqual(ours.pairs, pairs_of(run("dedupe", "--store", path, "--level", "0")))
        report = json.loads(run("dedupe", "--store", path, "--level", "0", "--json"))
        self.assertTrue(ours.result_limit)
        self.assertEqual(ours.result_limit, [(r["id"], r["shards"]) for r in report["result_limit"]])
        run("store", "add", path, self.gallery, expect=1)   # every name is taken
        self.assertEqual(velquist.Store(path).names(), self.names)

    def test_python_writes_keep_their_audit_rows(self):
        path = os.path.join(self.dir, "s.db")
        run("store", "add", path, self.gallery)
        with velquist.Store(path) as store:
            ids = store.add(self.records[:2], ["py-a", "py-b"])
            store.remove(["py-a"])
            with self.assertRaises(velquist.InputError):
                store.remove(["py-b", "nobody"])   # nothing removed: no row
        entries = json.loads(run("store", "audit", path, "--json"))["entries"]
        self.assertEqual(len(entries), len(self.records) + 3)
        self.assertEqual([(e["actor"], e["client"], e["action"], e["outcome"], e["id"], e["name"], e["generation"])
                          for e in entries[-3:]],
                         [("python", None, "Store.add", "added", ids[0], "py-a", 2),
                          ("python", None, "Store.add", "added", ids[1], "py-b", 2),
                          ("python", None, "Store.remove", "removed", ids[0], "py-a", 3)])
        self.assertIn("sound: every check holds", run("store", "check", path))

    # An add committed by another process while the dedupe runs: no result.
    def test_dedupe_of_a_store_changed_meanwhile(self):
        path = os.path.join(self.dir, "s.db")
        store = velquist.Store(path)
        store.add(self.records[:40], self.names[:40])

        def adding_meanwhile(done, total):
            with velquist.Store(path) as other:
                other.add([self.records[40]], [self.names[40]])

        with self.assertRaises(velquist.StoreChanged) as caught:
            store.dedupe(level=0, progress=adding_meanwhile)
        store.close()
        self.assertIn("changed during the run", str(caught.exception))

    # What the store says reaches say: a write that waits for another
    # writer says so after a second; one that waits too long fails, naming
    # the timeout.
    def test_messages_and_busy_timeout(self):
        import threading
        import time
        path = os.path.join(self.dir, "s.db")
        said = []
        store = velquist.Store(path, say=said.append, busy_timeout=30)
        store.add(self.records[:2], self.names[:2])
        other = sqlite3.connect(path, isolation_level=None)
        other.execute("BEGIN IMMEDIATE")
        adding = threading.Thread(target=store.add, args=(self.records[2:3], self.names[2:3]))
        adding.start()
        time.sleep(1.5)
        other.execute("COMMIT")
        adding.join()
        self.assertEqual(len(said), 1)
        self.assertIn("waiting", said[0])
        self.assertIn(path, said[0])
        self.assertEqual(store.names(), self.names[:3])
        store.close()
        other.execute("BEGIN IMMEDIATE")
        with velquist.Store(path, say=None, busy_timeout=0.2) as impatient:
            with self.assertRaises(velquist.InputError) as caught:
                impatient.remove([self.names[0]])
        other.execute("COMMIT")
        other.close()
        self.assertIn("busy timeout", str(caught.exception))

    # A run stopped from Python (a Ctrl-C in its progress) keeps what it
    # committed; resumed, it gives what the program's whole run gives.
    def test_dedupe_stopped_and_resumed(self):
        path = os.path.join(self.dir, "s.db")
        store = velquist.Store(path, say=None)
        store.add(self.records, self.names)

        def interrupted(done, total):
            if done >= 64:
                raise KeyboardInterrupt

        with self.assertRaises(KeyboardInterrupt):
            store.dedupe(0, threads=1, progress=interrupted)
        state = store.dedupe_state()
        self.assertEqual((state.level, state.kind, state.finished, state.probes_done), (0, "full", False, 64))
        self.assertIn("dedupe: level 0, 64 of %d probes done, unfinished" % len(self.records), run("store", "info", path))
        resumed = store.dedupe(threads=2, resume=True)
        self.assertEqual(resumed.level, 0)
        self.assertEqual(store.dedupe_state().deduped_through, len(self.records))
        full = pairs_of(run("dedupe", "--store", path, "--level", "0"))
        self.assertEqual(resumed.pairs, full)
        # The same journal for both: a run stopped from Python, resumed by the program.
        with self.assertRaises(KeyboardInterrupt):
            store.dedupe(0, threads=1, progress=interrupted)
        store.close()
        done = subprocess.run([PROGRAM, "dedupe", "--store", path, "--resume"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("resuming the run recorded in %s: 64 of %d probes were done" % (path, len(self.records)),
                      done.stderr)
        self.assertEqual(pairs_of(done.stdout), full)
        # And a run of the program killed midway, resumed from Python.
        fifo = os.path.join(self.dir, "pause")
        os.mkfifo(fifo)
        killed = subprocess.Popen([PROGRAM, "dedupe", "--store", path, "--level", "0", "--threads", "1"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=dict(os.environ, VELQUIST_TEST_DEDUPE_PAUSE=fifo))
        import threading

        def unblock():   # a program that never pauses must not hang the test
            with open(fifo, "w") as f:
                f.write("never paused\n")

        watchdog = threading.Timer(60, unblock)
        watchdog.daemon = True
        watchdog.start()
        with open(fifo) as f:
            paused = f.readline()
        watchdog.cancel()
        killed.kill()
        killed.wait()
        self.assertTrue(paused.startswith("paused"), paused)
        said = []
        with velquist.Store(path, say=said.append) as store:
            self.assertEqual(store.dedupe(resume=True).pairs, full)
        self.assertTrue(any("ended before it finished (its lock is free): its journal is stale; this run continues it"
                            in n for n in said), said)
        self.assertIn("resuming the run recorded in %s: 64 of %d probes were done" % (path, len(self.records)), said)

    def test_dedupe_of_a_gallery_as_the_program(self):
        ours = velquist.dedupe(self.records, level=0, threads=3)
        self.assertEqual(ours.pairs, pairs_of(run("dedupe", "--gallery", self.gallery, "--level", "0")))
        self.assertTrue(ours.result_limit)
        self.assertEqual(velquist.dedupe(b"".join(self.records), 0, 1), ours)

    def test_changes_are_all_or_nothing(self):
        path = os.path.join(self.dir, "s.db")
        store = velquist.Store(path, shard_size=50)
        store.add(self.records[:10], self.names[:10])
        cases = [
            ("a name held", self.records[10:12], [self.names[10], self.names[3]], "the name is taken"),
            ("a name twice", self.records[10:12], [self.names[10], self.names[10]], "an earlier record"),
            ("a short record", [self.records[10], b"short"], self.names[10:12], "has 5 bytes"),
            ("an empty name", self.records[10:12], [self.names[10], ""], "record 1 of the add: an empty name"),
        ]
        for what, records, names, says in cases:
            with self.subTest(what):
                with self.assertRaises(velquist.InputError) as caught:
                    store.add(records, names)
                self.assertIn(says, str(caught.exception))
                self.assertEqual(store.names(), self.names[:10])
        with self.assertRaises(velquist.InputError):
            store.remove([self.names[0], "nowhere"])
        self.assertEqual(store.names(), self.names[:10])
        # Ids are never reused: the last record removed and added again gets 11.
        store.remove([self.names[9]])
        self.assertEqual(store.add([self.records[9]], [self.names[9]]), [11])
        with self.assertRaises(velquist.BadArgument):
            velquist.Store(path, shard_size=60)
        store.close()
        self.assertIn("shard size: 50", run("store", "info", path))
        not_a_store = os.path.join(self.dir, "text.db")
        with open(not_a_store, "w") as f:
            f.write("not a store\n")
        with self.assertRaises(velquist.InputError):
            velquist.Store(not_a_store)
        with self.assertRaises(velquist.InputError):
            velquist.Store(os.path.join(self.dir, "missing.db"), create=False)


    # A Python loop of one-record adds (a fast writer) beside the program's
    # adds of the whole gallery (a slower one): each writer is served in its
    # turn, so every write of both is done within 2 s of waiting.
    def test_writers_served_in_arrival_order(self):
        path = os.path.join(self.dir, "s.db")
        run("store", "add", path, self.gallery)
        stop = os.path.join(self.dir, "stop")
        loop = subprocess.Popen([sys.executable, "-c", ADDING, path, stop, self.gallery], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, universal_newlines=True)
        try:
            self.assertEqual(loop.stdout.readline(), "started\n")
            for k in range(4):
                copy = os.path.join(self.dir, "copy%d.vq" % k)
                shutil.copyfile(self.gallery, copy)
                with open(copy + ".names", "w") as f:
                    f.write("".join("%d-%s\n" % (k, n) for n in self.names))
                run("store", "add", path, copy, "--busy-timeout", "2")
        finally:
            open(stop, "w").close()
            out, err = loop.communicate(timeout=120)
        self.assertEqual(loop.returncode, 0, err)
        added = int(out.split()[-1])
        with velquist.Store(path) as store:
            self.assertEqual(len(store.names()), 5 * len(self.names) + added)

    # A store holds fingerprint templates: one Python makes is its owner's
    # alone, whatever the umask, as one the program makes.
    def test_a_new_store_is_its_owners(self):
        for mask in (0, 0o022, 0o077):
            with self.subTest(umask=oct(mask)):
                path = os.path.join(self.dir, "s%o.db" % mask)
                was = os.umask(mask)
                try:
                    velquist.Store(path).close()
                finally:
                    os.umask(was)
                self.assertEqual(os.stat(path).st_mode & 0o7777, 0o600)

    # A store of format version 1, with the old schema: read as it is, upgraded
    # by the first write or by upgrade(), its ids and id sequence kept.
    def _version_1(self, path, count):
        db = sqlite3.connect(path)
        db.executescript("""PRAGMA application_id = 1448170324; PRAGMA user_version = 1;
            CREATE TABLE store (format_version INTEGER NOT NULL, shard_size INTEGER NOT NULL, created TEXT NOT NULL,
                                generation INTEGER NOT NULL);
            CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
                                  record BLOB NOT NULL CHECK (length(record) = 512), source TEXT NOT NULL,
                                  source_index INTEGER NOT NULL, added TEXT NOT NULL);
            CREATE TABLE dedupe_run (run INTEGER PRIMARY KEY CHECK (run = 1), level INTEGER NOT NULL,
                                     generation INTEGER NOT NULL, started TEXT NOT NULL, finished TEXT);
            CREATE TABLE dedupe_probe (probe_id INTEGER PRIMARY KEY, limited TEXT NOT NULL);
            CREATE TABLE dedupe_match (probe_id INTEGER NOT NULL, found_id INTEGER NOT NULL,
                                       PRIMARY KEY (probe_id, found_id)) WITHOUT ROWID;""")
        db.execute("INSERT INTO store VALUES (1, 100000, '2024-01-01T00:00:00Z', 1)")
        for k in range(count + 1):
            db.execute("INSERT INTO records (name, record, source, source_index, added) VALUES (?, ?, 'old', ?, 'then')",
                       (self.names[k], self.records[k], k))
        db.execute("DELETE FROM records WHERE id = ?", (count + 1,))
        db.commit()
        db.close()

    def test_version_1_upgraded(self):
        for how in ("add", "remove", "upgrade"):
            with self.subTest(how):
                path = os.path.join(self.dir, "v1-%s.db" % how)
                self._version_1(path, 4)
                with velquist.Store(path) as store:
                    self.assertEqual(store.format_version, 1)
                    self.assertEqual(store.names(), self.names[:4])
                    if how == "add":
                        self.assertEqual(store.add([self.records[9]], [self.names[9]]), [6])
                    elif how == "remove":
                        store.remove([self.names[0]])
                    else:
                        self.assertTrue(store.upgrade())
                        self.assertFalse(store.upgrade())
                    self.assertEqual(store.format_version, 2)
                self.assertIn("sound: every check holds", run("store", "check", path))
                self.assertIn("the next added gets id %d" % (7 if how == "add" else 6), run("store", "info", path))

    # A changed record or name is caught by its checksum on every read; a
    # damaged page stops every write, the file left as it was.
    def test_damage_is_refused(self):
        path = os.path.join(self.dir, "s.db")
        with velquist.Store(path) as store:
            store.add(self.records, self.names)
        with open(path, "rb") as f:
            sound = f.read()
        at = sound.find(self.names[5].encode() + self.records[5][:32])
        self.assertGreater(at, 0)
        damaged = bytearray(sound)
        damaged[at + len(self.names[5]) + 300:at + len(self.names[5]) + 364] = b"\x5a" * 64
        with open(path, "wb") as f:
            f.write(damaged)
        says = "record 6 (%s): checksum does not match; the store is damaged: run velquist store check" % self.names[5]
        # The workers' reader, without Dask (velquist.distributed needs it to import).
        spec = importlib.util.spec_from_file_location(
            "_storefile", os.path.join(os.path.dirname(velquist.__file__), "distributed", "_storefile.py"))
        _storefile = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(_storefile)
        with velquist.Store(path) as store:
            for what, read in [("records", store.records), ("names", store.names), ("ids", store.ids),
                               ("search", lambda: store.search(self.records[0])), ("dedupe", store.dedupe),
                               ("a worker's read", lambda: _storefile.read_records(path, 1, 1, 200, 200))]:
                with self.subTest(what):
                    with self.assertRaises((velquist.store.StoreDamaged, _storefile.StoreError)) as caught:
                        read()
                    self.assertIn(says, str(caught.exception))
        size = 4096
        pages = bytearray(sound)
        middle = len(pages) // 2 // size * size
        pages[middle:middle + 2 * size] = b"\x5a" * (2 * size)
        with open(path, "wb") as f:
            f.write(pages)
        with velquist.Store(path) as store:
            for what, write in [("add", lambda: store.add([self.records[0]], ["new"])),
                                ("remove", lambda: store.remove([self.names[1]])), ("upgrade", store.upgrade)]:
                with self.subTest(what):
                    with self.assertRaises(velquist.store.StoreDamaged) as caught:
                        write()
                    self.assertIn("the store is damaged", str(caught.exception))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), bytes(pages))

    # The program's checksums are Python's; files that hold no store are stores never created.
    def test_checksums_and_blank_files(self):
        path = os.path.join(self.dir, "p.db")
        run("store", "add", path, self.gallery)
        rows = sqlite3.connect(path).execute("SELECT name, record, checksum FROM records").fetchall()
        self.assertEqual([c for _, _, c in rows], [velquist.store.record_checksum(n, r) for n, r, _ in rows])
        for what, make in [("0 bytes", lambda p: open(p, "wb").close()),
                           ("no tables", lambda p: sqlite3.connect(p).execute("PRAGMA journal_mode = WAL").close())]:
            with self.subTest(what):
                blank = os.path.join(self.dir, what + ".db")
                make(blank)
                with self.assertRaises(velquist.InputError) as caught:
                    velquist.Store(blank, create=False)
                self.assertIn("no such store (an empty file: a store never created)", str(caught.exception))
                run("store", "list", blank, expect=1)
                velquist.Store(blank).close()
                self.assertIn("sound: every check holds", run("store", "check", blank))


class FacadeArguments(unittest.TestCase):
    """The store's C facade refuses what no front end should pass, with a
    status and a reason, and never crashes on it."""

    def test_bad_arguments(self):
        import ctypes
        from velquist import _store_native as native
        lib = native.lib()
        with tempfile.TemporaryDirectory() as d:
            with velquist.Store(os.path.join(d, "s.db"), say=None) as store:
                handle = store._handle
                backwards = (ctypes.c_int64 * 2)(3, 1)
                names = native.ByteList(2, backwards, ctypes.cast(ctypes.c_char_p(b"abc"), ctypes.c_void_p))
                ids = (ctypes.c_int64 * 2)()
                out = ctypes.POINTER(native.Records)()
                cases = [("no store", lambda: lib.Velquist_Store_Facts(None, ctypes.byref(native.Facts()))),
                         ("no out", lambda: lib.Velquist_Store_Records(handle, 0, None)),
                         ("names whose ends go back", lambda: lib.Velquist_Store_Add(handle, bytes(1024),
                                                                                     ctypes.byref(names), None, ids)),
                         ("a level above 7", lambda: lib.Velquist_Store_Search(handle, bytes(512), 8, 0,
                                                                               ctypes.byref(ctypes.POINTER(
                                                                                   native.Search)()))),
                         ("no path", lambda: lib.Velquist_Store_Check(None, ctypes.byref(
                             ctypes.POINTER(native.Check)())))]
                for what, call in cases:
                    with self.subTest(what):
                        self.assertEqual(call(), native.BAD_ARGUMENT)
                        self.assertTrue(lib.Velquist_Store_Error())
                self.assertEqual(lib.Velquist_Store_Records(handle, 0, ctypes.byref(out)), native.OK)
                self.assertEqual(lib.Velquist_Store_Error(), b"")
                lib.Velquist_Store_Records_Free(out)
                lib.Velquist_Store_Records_Free(None)
        # The checksum as docs/store.md defines it: CRC-32 of the name, a 0 byte and the record.
        self.assertEqual(velquist.store.record_checksum(b"n\xff", bytes(range(256)) * 2),
                         zlib.crc32(bytes(range(256)) * 2, zlib.crc32(b"n\xff\0")))


if __name__ == "__main__":
    unittest.main()
