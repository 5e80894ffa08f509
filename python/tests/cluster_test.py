"""velquist.distributed on a LocalCluster of several worker processes: its
dedupe and batch search give exactly what velquist dedupe --store and
velquist search --store --probes (and velquist.Store) give on one machine,
on a store of 511 records in shards of 250 and on one with a shard of
30,000 (the indexed scan); a worker killed mid-run changes nothing; a store
that is missing, not a store, corrupt, locked or changed mid-run is a clear
error, and the cluster goes on serving.

Usage: cluster_test.py [WORK_DIR] [unittest options]. Needs $VELQUIST_PROGRAM
(the velquist program) and a python3 that imports Dask's distributed; exits
77 (skipped) when Dask cannot be imported.
"""

import json
import logging
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

WORKERS = 4
PROGRAM = os.environ.get("VELQUIST_PROGRAM", "")
WORK = None   # the folder of the stores, set in main
# The environment before a LocalCluster is started: starting one sets
# MALLOC_TRIM_THRESHOLD_=65536 in this process's environment (for its
# workers), under which the program runs several times slower.
ENVIRONMENT = dict(os.environ)


def _run(*args, check=True, **kwargs):
    kwargs.setdefault("env", ENVIRONMENT)
    done = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    if check and done.returncode != 0:
        raise AssertionError("%s exited %d: %s" % (" ".join(args), done.returncode, done.stderr.decode(errors="replace")))
    return done


def _velquist(*args, **kwargs):
    return _run(PROGRAM, *args, **kwargs)


def _distributed(*args):
    return _distributed_each([args])[0]


def _distributed_each(runs):
    """python3 -m velquist.distributed with each list of arguments, all at
    once (most of a run is starting Python and importing Dask)."""
    env = dict(ENVIRONMENT, PYTHONDONTWRITEBYTECODE="1")
    started = []
    try:
        for args in runs:
            started.append(subprocess.Popen([sys.executable, "-m", "velquist.distributed", *args],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env))
        done = []
        for p in started:
            out, err = p.communicate(timeout=600)
            done.append(subprocess.CompletedProcess(p.args, p.returncode, out, err))
        return done
    finally:
        for p in started:
            if p.poll() is None:
                p.kill()
                p.wait()


def _path(name):
    return os.path.join(WORK, name)


def _synth(name, fingers, impressions, seed):
    _velquist("synth", "-o", _path(name), "--fingers", str(fingers), "--impressions", str(impressions),
              "--seed", str(seed), "--shuffle")


def _split(name, first, count, out):
    """Records first..first+count-1 of a synth gallery, with their names."""
    with open(_path(name), "rb") as f:
        data = f.read()
    with open(_path(name + ".names"), "rb") as f:
        names = f.read().split(b"\n")
    with open(_path(out), "wb") as f:
        f.write(data[first * 512:(first + count) * 512])
    with open(_path(out + ".names"), "wb") as f:
        f.write(b"".join(n + b"\n" for n in names[first:first + count]))


def _fillers(out, count, tag):
    """All-zero records (malformed: they score 0 and cost little)."""
    with open(_path(out), "wb") as f:
        f.write(bytes(512 * count))
    with open(_path(out + ".names"), "w") as f:
        f.write("".join("%s-%05d\n" % (tag, k) for k in range(count)))


def _store(name, shard_size, *inputs):
    path = _path(name)
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    _velquist("store", "add", path, *[_path(i) for i in inputs], "--shard-size", str(shard_size))
    return path


_local_runs = {}


def _local_dedupe(path, level, *forms):
    """velquist dedupe's stdout and stderr, run once for each set of arguments."""
    args = (path, level) + forms
    if args not in _local_runs:
        # No progress lines: the notes are compared with the cluster's.
        done = _velquist("dedupe", "--store", path, "--level", str(level), "--threads", str(WORKERS), "--progress",
                         "never", *forms)
        _local_runs[args] = done.stdout, done.stderr
    return _local_runs[args]


def _local_search(path, probes_file, level):
    done = _velquist("search", "--store", path, "--probes", probes_file, "--level", str(level), "--json",
                     "--threads", str(WORKERS), check=False)
    return json.loads(done.stdout)


def _records(name):
    with open(_path(name), "rb") as f:
        data = f.read()
    return [data[k:k + 512] for k in range(0, len(data), 512)]


def _build_stores():
    """A: 511 records in shards of 250: 210 impressions of one finger,
    209 of them in shard 1 (their searches stop at the 200th match at level
    0), two malformed records in the last shard of 11, a removed record (a
    gap in the ids). B: 30,150 records in shards of 30,000: shard 0 pre-screened, real
    records in both shards."""
    _synth("few.vq", 75, 4, 4)
    _split("few.vq", 0, 250, "few_a.vq")
    _split("few.vq", 250, 50, "few_b.vq")
    _synth("crowd.vq", 1, 70, 6)
    for i in (1, 2, 3):
        shutil.copy(_path("crowd.vq"), _path("c%d.vq" % i))
        with open(_path("crowd.vq.names")) as f, open(_path("c%d.vq.names" % i), "w") as g:
            g.write("".join("c%d-%s" % (i, line) for line in f))
    _fillers("bad.vq", 1, "bad")
    a = _store("a.db", 250, "few_a.vq", "c1.vq", "c2.vq", "c3.vq", "few_b.vq", "bad.vq")
    # One record of shard 0 goes: every later record moves one place, ids stay.
    with open(_path("few_a.vq.names")) as f:
        name = f.readline().strip()
    _velquist("store", "remove", a, name)
    _fillers("bad2.vq", 1, "bad2")
    _velquist("store", "add", a, _path("bad2.vq"))

    _synth("real.vq", 75, 4, 9)
    _split("real.vq", 0, 150, "real_a.vq")
    _split("real.vq", 150, 150, "real_b.vq")
    _fillers("fill.vq", 29850, "fill")
    b = _store("b.db", 30000, "real_a.vq", "fill.vq", "real_b.vq")

    _synth("small.vq", 60, 5, 7)
    # Its first names are those of the table of names (tests/name_cases.tsv), in its line form.
    table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "name_cases.tsv")
    with open(table, "rb") as f:
        lines = [row.split(b"\t")[1] + b"\n" for row in f.read().split(b"\n")
                 if row and not row.startswith(b"#") and row.split(b"\t")[0]]
    with open(_path("small.vq.names"), "rb") as f:
        lines += f.readlines()[len(lines):]
    with open(_path("small.vq.names"), "wb") as f:
        f.write(b"".join(lines))
    c = _store("c.db", 100, "small.vq")
    # Probes for the batch search: records of the stores, records of no
    # store, a malformed one.
    probes = _records("few.vq")[::7] + _records("crowd.vq")[:3] + _records("real.vq")[::7] + [bytes(512)]
    _synth("other.vq", 20, 2, 11)
    probes += _records("other.vq")
    with open(_path("probes.vq"), "wb") as f:
        f.write(b"".join(probes))
    return a, b, c, probes


def _pairs_of(local_json):
    """The pairs and limit notes of velquist dedupe --json, as the binding gives them."""
    d = json.loads(local_json)
    return ([(p["a"], p["b"], p["score_ab"], p["score_ba"]) for p in d["pairs"]],
            [(r["id"], r["shards"]) for r in d["result_limit"]], d)


def _shard_results(local):
    """velquist search --store --probes --json as (shard, first id, last id, status, ids, scores) per shard per
    probe."""
    return [[(s["shard"], s["first_id"], s["last_id"], s["status"], [m["id"] for m in s["matches"]],
              [m["score"] for m in s["matches"]]) for s in r["shards"]] for r in local["results"]]


try:
    from dask.distributed import Client, LocalCluster
    DASK = None
except ImportError as e:   # reported by main
    DASK = e
if DASK is None:   # a binding that does not import is a failure, not a skip
    import velquist
    import velquist.distributed as vd


class Cluster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.a, cls.b, cls.c, cls.probes = _build_stores()
        # Errors: the tasks that fail on purpose would log each failure.
        cls.cluster = LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, dashboard_address=None,
                                   silence_logs=logging.CRITICAL)
        cls.client = Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def assertIdle(self):
        """Nothing left running or held on the cluster, and it still works."""
        deadline = time.time() + 30
        while any(self.client.processing().values()) and time.time() < deadline:
            time.sleep(0.2)
        self.assertFalse(any(self.client.processing().values()), "tasks still running after the run ended")
        self.assertEqual(self.client.submit(sum, [1, 2, 3], pure=False).result(timeout=60), 6)

    # The same pairs, scores, limit notes, malformed count and groups as
    # velquist dedupe, in every output form, byte for byte; the runs share
    # the cluster at once.
    def test_dedupe_equals_the_local_one(self):
        cases = [("511 in shards of 250", self.a, 0, 100), ("a shard of 30,000", self.b, 3, 2500)]
        forms = ([], ["--csv"], ["--csv", "--groups"], ["--groups"], ["--groups", "names"], ["--json", "--groups"])
        address = self.cluster.scheduler_address

        def run_locally():   # meanwhile; a run that fails here runs (and fails) again below
            for _, store, level, _ in cases:
                _local_dedupe(store, level, "--json", "--groups")
            for form in forms:
                _local_dedupe(self.c, 3, *form)

        locally = threading.Thread(target=run_locally)
        locally.start()
        runs = _distributed_each(
            [["dedupe", store, "--scheduler", address, "--level", str(level), "--batch", str(batch), "--json",
              "--groups"] for _, store, level, batch in cases] +
            [["dedupe", self.c, "--scheduler", address, "--batch", "30", *form] for form in forms])
        locally.join()
        for (what, store, level, batch), got in zip(cases, runs):
            with self.subTest(what):
                local, notes = _local_dedupe(store, level, "--json", "--groups")
                want_pairs, want_limit, d = _pairs_of(local)
                if store == self.a:
                    self.assertTrue(want_limit, "no probe reached the 200th match")
                    self.assertEqual(len(d["malformed"]), 2)
                    self.assertTrue(all(m["reason"] and m["name"] and m["id"] for m in d["malformed"]))
                    self.assertEqual(d["shards"], 3)
                self.assertGreater(len(want_pairs), 100)
                self.assertEqual(got.returncode, 0, got.stderr.decode(errors="replace"))
                self.assertEqual(got.stdout, local)
                # The program's notes, line for line; Dask's own logging (a
                # comm that timed out on a loaded machine, say) is not ours.
                ours = [n for n in got.stderr.splitlines()
                        if n.startswith(b"velquist ") and b"dashboard at" not in n]
                self.assertEqual(ours, notes.splitlines())
                self.assertTrue(all(n.startswith(b"velquist ") for n in notes.splitlines()))
        for form, got in zip(forms, runs[len(cases):]):
            with self.subTest(form=form):
                self.assertEqual(got.returncode, 0, got.stderr.decode(errors="replace"))
                self.assertEqual(got.stdout, _local_dedupe(self.c, 3, *form)[0])
        self.assertIdle()

    def test_batch_search_equals_the_local_one(self):
        for what, store, level in (("shards of 250", self.a, 0), ("a shard of 30,000", self.b, 3)):
            with self.subTest(what):
                want = _shard_results(_local_search(store, _path("probes.vq"), level))
                got = vd.search(self.client, store, self.probes, level=level, batch=16)
                self.assertEqual(len(got), len(self.probes))
                self.assertEqual([[(r.shard, r.first_id, r.last_id, int(r.status), r.ids, r.scores) for r in p]
                                  for p in got], want)
                statuses = {r.status for p in got for r in p}
                self.assertIn(velquist.Status.OK, statuses)
                self.assertIn(velquist.Status.RESULT_LIMIT if store == self.a else velquist.Status.PROBE_UNDECODABLE,
                              statuses)
        self.assertIdle()

    # The binding's store on one machine: the same records, equal results;
    # no worker holds more shards than it is allowed, none once done.
    def test_equals_the_binding_store(self):
        from velquist.distributed import _tasks
        held = []
        count_held = lambda done, total: held.extend(self.client.run(_tasks.cached_keys).values())  # noqa: E731
        with velquist.Store(self.c, create=False) as store:
            for level, cached in ((0, 1), (3, 2)):
                with self.subTest(level=level, cached_shards=cached):
                    held.clear()
                    got = vd.dedupe(self.client, store, level, batch=40, cached_shards=cached, on_task_done=count_held)
                    self.assertEqual(got, store.dedupe(level, threads=WORKERS))
                    self.assertIn(max(len(h) for h in held), range(1, cached + 1))
                    self.assertEqual(list(self.client.run(_tasks.cached_keys).values()), [[]] * WORKERS)
            probes = self.probes[::3]
            got, want = vd.search(self.client, store, probes, 3, batch=7), [store.search(p, 3) for p in probes]
            self.assertEqual(got, want)
            self.assertEqual([[r.scores for r in p] for p in got], [[r.scores for r in p] for p in want])
        self.assertIdle()

    # A worker killed while it runs tasks: they run again elsewhere, and the
    # result is complete and identical.
    def test_killed_worker_changes_nothing(self):
        want_pairs, want_limit, _ = _pairs_of(_local_dedupe(self.a, 0, "--json", "--groups")[0])
        killed = {}

        def kill_one(done, total):
            if killed or done < total // 3:
                return
            busy = [w for w, keys in self.client.processing().items() if keys]
            if not busy:
                return
            pid = self.client.run(os.getpid, workers=[busy[0]])[busy[0]]
            killed.update(worker=busy[0], pid=pid, running=len(self.client.processing()[busy[0]]), done=done,
                          total=total)
            os.kill(pid, signal.SIGKILL)

        started = time.time()
        got = vd.dedupe(self.client, self.a, level=0, batch=100, on_task_done=kill_one)
        self.assertTrue(killed, "no worker was killed")
        self.assertEqual([tuple(p) for p in got.pairs], want_pairs)
        self.assertEqual([(i, s) for i, s in got.result_limit], want_limit)
        sys.stderr.write("\nkilled worker %s (pid %d) with %d task(s) given to it, after %d of %d tasks; the run "
                         "ended in %.1f s with %d pairs and %d limit notes, identical to velquist dedupe --store\n"
                         % (killed["worker"], killed["pid"], killed["running"], killed["done"], killed["total"],
                            time.time() - started, len(got.pairs), len(got.result_limit)))
        self.client.wait_for_workers(WORKERS, timeout=60)
        self.assertIdle()

    def test_bad_stores_are_clear_errors(self):
        not_a_store = _path("text.db")
        with open(not_a_store, "w") as f:
            f.write("these are not the records you are looking for\n" * 100)
        other_db = _path("other.db")
        if os.path.exists(other_db):
            os.remove(other_db)
        sqlite3.connect(other_db).execute("CREATE TABLE t (x)").connection.close()
        corrupt = _path("corrupt.db")
        shutil.copy(self.c, corrupt)
        with open(corrupt, "r+b") as f:
            f.seek(8192)
            f.write(b"\xa5" * 16384)
        cases = [("missing", _path("nowhere.db"), "no such store"),
                 ("not a database", not_a_store, "not a velquist store"),
                 ("another database", other_db, "not a velquist store"),
                 ("corrupt", corrupt, "corrupt")]
        runs = _distributed_each([["dedupe", path, "--scheduler", self.cluster.scheduler_address, "--json"]
                                  for _, path, _ in cases])
        for (what, path, says), done in zip(cases, runs):
            with self.subTest(what):
                with self.assertRaises(vd.StoreError) as e:
                    vd.dedupe(self.client, path)
                self.assertIn(path, str(e.exception))
                self.assertIn(says, str(e.exception))
                self.assertEqual(done.returncode, 1)
                self.assertIn(says, done.stderr.decode())
                self.assertEqual(json.loads(done.stdout)["exit_code"], 1)
        self.assertIdle()

    def test_locked_store_is_a_clear_error(self):
        path = _path("locked.db")
        shutil.copy(self.c, path)

        def lock():
            db = sqlite3.connect(path, isolation_level=None)
            db.execute("PRAGMA locking_mode = EXCLUSIVE")
            db.execute("BEGIN EXCLUSIVE")
            return db

        # Locked before the run, and locked once the workers have begun.
        with self.subTest("before"):
            db = lock()
            started = time.time()
            with self.assertRaises(vd.StoreError) as e:
                vd.dedupe(self.client, path, busy_timeout=0.25)
            self.assertIn("locked by another process", str(e.exception))
            self.assertLess(time.time() - started, 30)
            db.close()
        with self.subTest("midway"):
            held = []
            with self.assertRaises(vd.StoreError) as e:
                vd.dedupe(self.client, path, batch=10, cached_shards=0, busy_timeout=0.25,
                          on_task_done=lambda done, total: held or held.append(lock()))
            self.assertIn("locked by another process", str(e.exception))
            held[0].close()
        self.assertIdle()

    # An add or remove while the tasks run: the workers check the generation
    # before each task, their shard cached or not, and the client after the
    # last one; nothing of the run is given.
    def test_store_changed_midway_is_a_clear_error(self):
        from velquist.distributed import _tasks
        with open(_path("small.vq.names")) as f:
            first_name = f.readline().strip()

        def all_cached(done, total):
            # Every worker holds the one shard (or the run nears its end).
            held = self.client.run(_tasks.cached_keys).values()
            return all(held) or done >= total - 2

        cases = [("an add, shards not cached", 0, lambda done, total: done == 1, ["add", _path("bad.vq")]),
                 ("a remove, the shard cached by every worker", 2, all_cached, ["remove", first_name]),
                 ("a remove after the last task", 2, lambda done, total: done == total, ["remove", first_name])]
        for k, (what, cached, when, change) in enumerate(cases):
            with self.subTest(what):
                path = _store("changing%d.db" % k, 100000, "small.vq")
                changed = []

                def on_task_done(done, total):
                    if not changed and when(done, total):
                        changed.append(_velquist("store", change[0], path, *change[1:]))

                with self.assertRaises(vd.StoreError) as e:
                    vd.dedupe(self.client, path, batch=10, cached_shards=cached, on_task_done=on_task_done)
                self.assertTrue(changed)
                self.assertIn("changed during the run", str(e.exception))
                self.assertIdle()

    def test_command_usage(self):
        cases = [([], 2, "give --scheduler ADDRESS or --local N"),
                 (["--local", "2", "--scheduler", "x"], 2, "give --scheduler ADDRESS or --local N"),
                 (["--local", "0"], 2, "--local must be an integer 1..1024"),
                 (["--local", "2", "--level", "8"], 2, "--level must be an integer 0..7"),
                 (["--local", "2", "--json", "--csv"], 2, "give --json or --csv, not both"),
                 (["--local", "2", "--frob"], 2, "unknown option --frob"),
                 (["--local", "2", "extra"], 2, 'unexpected argument "extra"')]
        # The last two: the help, and a cluster of its own: started, used, stopped.
        *runs, helped, done = _distributed_each([["dedupe", self.c, *args] for args, _, _ in cases] +
                                                [["dedupe", "--help"], ["dedupe", self.c, "--local", "2", "--csv"]])
        for (args, code, says), run in zip(cases, runs):
            with self.subTest(args=args):
                self.assertEqual(run.returncode, code)
                self.assertIn(says, run.stderr.decode())
        self.assertEqual(helped.returncode, 0)
        self.assertIn(b"usage: python3 -m velquist.distributed dedupe STORE", helped.stdout)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        self.assertEqual(done.stdout, _local_dedupe(self.c, 3, "--csv")[0])
        self.assertIn(b"velquist dedupe: dashboard at ", done.stderr)


def main():
    global WORK
    if DASK is not None:
        print("skipped: Dask cannot be imported by %s (%s); install python3-distributed" % (sys.executable, DASK))
        return 77
    if not PROGRAM or not os.access(PROGRAM, os.X_OK):
        print("cluster_test.py: set VELQUIST_PROGRAM to the velquist program")
        return 2
    argv = sys.argv[1:]
    if argv and not argv[0].startswith("-"):
        WORK = argv.pop(0)
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
    else:
        WORK = tempfile.mkdtemp(prefix="velquist-cluster-")
    result = unittest.main(argv=[sys.argv[0]] + argv, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
