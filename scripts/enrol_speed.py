#!/usr/bin/env python3
"""Enrolments unless a duplicate through velquist serve, and where a write's
time goes, on a store of RECORDS synthetic records (four impressions of each
finger; `velquist synth` then `velquist store add`), over loopback:

  0. a served search beside velquist.Gallery.search (the library, prepared,
     every core) on the same records, alternating in one run;
  1. the parts of one write, one client, the server otherwise idle: SQLite's
     quick check of the whole file (what every write ran before the cheap
     test), a served search (the duplicate search), an add without the
     search, an add unless a duplicate;
  2. CLIENTS clients enrolling distinct new fingers for SECONDS: enrolments a
     second, p50 and p99 latency, the statuses.

usage: scripts/enrol_speed.py [--program build/cli/velquist] [--records 100000]
                              [--clients 16] [--seconds 10] [--parts 40]
                              [--searches 200] [--work DIR]
The Python binding is loaded from python/ with the libraries beside the
program's build (VELQUIST_LIBRARY_DIR, default the build folder).
"""

import argparse
import http.client
import os
import shutil
import sqlite3
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import serve_support as vs   # noqa: E402


def p(values, q):
    return 1000 * vs.percentile(values, q)


def timed(server, method, target, body):
    c = http.client.HTTPConnection(server.host, server.port, timeout=300)
    t0 = time.monotonic()
    c.request(method, target, body=body)
    r = c.getresponse()
    r.read()
    elapsed = time.monotonic() - t0
    c.close()
    return r.status, elapsed


class Fresh:
    """Distinct new fingers, each given out once."""

    def __init__(self, records, prefix):
        self.records, self.prefix, self.next = records, prefix, 0
        self.lock = threading.Lock()

    def take(self):
        with self.lock:
            if self.next == len(self.records):
                return None
            self.next += 1
            return self.next - 1

    def target(self, n, unless):
        return "/v1/records?name=%s-%d%s" % (self.prefix, n, "&unless_duplicate=true" if unless else "")


def one_write_parts(server, store, gallery, fresh, count):
    print("one write's parts, one client (%d of each):" % count)
    checks = []
    for _ in range(5):
        db = sqlite3.connect("file:%s?mode=ro" % store, uri=True)
        t0 = time.monotonic()
        db.execute("PRAGMA quick_check(3)").fetchall()
        checks.append(time.monotonic() - t0)
        db.close()
    print("  quick check of the file      p50 %7.1f ms  (%d runs, a connection each)" % (p(checks, 50), len(checks)))
    parts = {"search": [], "add": [], "add unless a duplicate": []}
    for k in range(count):
        parts["search"].append(timed(server, "POST", "/v1/search", gallery[(k * 7919) % len(gallery)])[1])
        n = fresh.take()
        parts["add"].append(timed(server, "POST", fresh.target(n, False), fresh.records[n])[1])
        n = fresh.take()
        parts["add unless a duplicate"].append(timed(server, "POST", fresh.target(n, True), fresh.records[n])[1])
    for name, values in parts.items():
        print("  %-29s p50 %7.1f ms  p99 %7.1f ms" % (name, p(values, 50), p(values, 99)))


def enrolments(server, fresh, clients, seconds):
    latencies, statuses = [], {}
    lock = threading.Lock()
    start = [0.0]
    started = threading.Barrier(clients)

    def client(k, barrier):
        c = http.client.HTTPConnection(server.host, server.port, timeout=300)
        barrier.wait()
        if k == 0:
            start[0] = time.monotonic()
        started.wait()
        while time.monotonic() - start[0] < seconds:
            n = fresh.take()
            if n is None:
                break
            t0 = time.monotonic()
            c.request("POST", fresh.target(n, True), body=fresh.records[n])
            r = c.getresponse()
            r.read()
            elapsed = time.monotonic() - t0
            with lock:
                latencies.append(elapsed)
                statuses[r.status] = statuses.get(r.status, 0) + 1
        c.close()

    generation = server.json("GET", "/v1/info")[1]["generation"]
    vs.run_clients(clients, client)
    elapsed = time.monotonic() - start[0]
    added = server.json("GET", "/v1/info")[1]["generation"] - generation
    print("%d clients enrolling distinct new fingers unless a duplicate, %.1f s:" % (clients, elapsed))
    print("  %d enrolments, %.1f a second, p50 %.1f ms, p99 %.1f ms; statuses %s; %d records added" % (
        len(latencies), len(latencies) / elapsed, p(latencies, 50), p(latencies, 99),
        ", ".join("%d: %d" % kv for kv in sorted(statuses.items())), added))


def served_against_library(server, gallery, count):
    try:
        import velquist
    except Exception as e:   # noqa: BLE001 - the comparison is left out, said why
        print("served search against velquist.Gallery.search: left out (%s)" % e)
        return
    with velquist.Gallery(b"".join(gallery), threads=0) as g:
        served, library = [], []
        for k in range(count):
            probe = gallery[(k * 104729 + 11) % len(gallery)]
            served.append(timed(server, "POST", "/v1/search?level=3", probe)[1])
            t0 = time.monotonic()
            g.search(probe, level=3)
            library.append(time.monotonic() - t0)
    print("served search against velquist.Gallery.search, %d probes alternating, level 3:" % count)
    print("  served  p50 %7.1f ms  p99 %7.1f ms" % (p(served, 50), p(served, 99)))
    print("  library p50 %7.1f ms  p99 %7.1f ms" % (p(library, 50), p(library, 99)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default=os.path.join(HERE, "..", "build", "cli", "velquist"))
    parser.add_argument("--records", type=int, default=100000)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--parts", type=int, default=40, help="writes and searches of each part timed alone")
    parser.add_argument("--searches", type=int, default=200, help="probes of the served and library searches")
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    vs.PROGRAM = os.path.abspath(args.program)
    build = os.path.dirname(os.path.dirname(vs.PROGRAM))
    os.environ.setdefault("VELQUIST_LIBRARY_DIR", build)
    sys.path.insert(0, os.path.join(HERE, "..", "python"))
    work = args.work or tempfile.mkdtemp(prefix="velquist-enrol-speed-")
    os.makedirs(work, exist_ok=True)
    gallery = vs.synth(os.path.join(work, "g.vq"), args.records // 4, 4, 21)
    fresh = Fresh(vs.synth(os.path.join(work, "fresh.vq"), 30000, 1, 22), "new")
    pristine = os.path.join(work, "pristine.db")
    if not os.path.exists(pristine):
        vs.make_store(pristine, 100000, os.path.join(work, "g.vq"))
    store = os.path.join(work, "s.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(store + suffix):
            os.remove(store + suffix)
    shutil.copyfile(pristine, store)
    print("%d records (%d fingers, 4 impressions), the store %.1f MB; %d cores, load %.1f" % (
        len(gallery), len(gallery) // 4, os.path.getsize(store) / 1e6, os.cpu_count(), os.getloadavg()[0]))
    with vs.Server(store, work=work) as server:
        served_against_library(server, gallery, args.searches)   # before any add: the same records
        one_write_parts(server, store, gallery, fresh, args.parts)
        enrolments(server, fresh, args.clients, args.seconds)
        print("velquist serve stopped with exit %d" % server.stop())
    return 0


if __name__ == "__main__":
    sys.exit(main())
