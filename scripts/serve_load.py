#!/usr/bin/env python3
"""Load on velquist serve: requests a second and latency percentiles of
searches, of enrolments unless a duplicate, and of the two mixed, from
CLIENTS threads each holding a connection, on a store of RECORDS synthetic
records (four impressions of each finger), over loopback.

usage: scripts/serve_load.py [--program build/cli/velquist] [--records 100000]
                             [--clients 16] [--seconds 10] [--work DIR]
"""

import argparse
import http.client
import os
import random
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import serve_support as vs   # noqa: E402


def load(server, clients, seconds, pick):
    """pick(rng, k, i) -> (method, target, body, kind) or None; the latencies by kind and the statuses."""
    latencies, statuses = {}, {}
    lock = threading.Lock()
    start = [0.0]

    def client(k, barrier):
        rng = random.Random(k)
        c = http.client.HTTPConnection(server.host, server.port, timeout=300)
        barrier.wait()
        if k == 0:
            start[0] = time.monotonic()
        barrier_started.wait()
        i = 0
        while time.monotonic() - start[0] < seconds:
            chosen = pick(rng, k, i)
            i += 1
            if chosen is None:
                break
            method, target, body, kind = chosen
            t0 = time.monotonic()
            c.request(method, target, body=body)
            r = c.getresponse()
            r.read()
            elapsed = time.monotonic() - t0
            with lock:
                latencies.setdefault(kind, []).append(elapsed)
                statuses[(kind, r.status)] = statuses.get((kind, r.status), 0) + 1
        c.close()

    barrier_started = threading.Barrier(clients)
    vs.run_clients(clients, client)
    return latencies, statuses, time.monotonic() - start[0]


def report(title, latencies, statuses, elapsed):
    total = sum(len(v) for v in latencies.values())
    print("%s: %d requests in %.1f s, %.0f a second" % (title, total, elapsed, total / elapsed))
    for kind, values in sorted(latencies.items()):
        print("  %-7s %6d  %7.1f a second  p50 %7.1f ms  p99 %7.1f ms" % (
            kind, len(values), len(values) / elapsed, 1000 * vs.percentile(values, 50),
            1000 * vs.percentile(values, 99)))
    print("  statuses: " + ", ".join("%s %d: %d" % (k, s, n) for (k, s), n in sorted(statuses.items())))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                           "cli", "velquist"))
    parser.add_argument("--records", type=int, default=100000)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    vs.PROGRAM = os.path.abspath(args.program)
    work = args.work or tempfile.mkdtemp(prefix="velquist-serve-load-")
    os.makedirs(work, exist_ok=True)
    gallery = vs.synth(os.path.join(work, "g.vq"), args.records // 4, 4, 21)
    fresh = vs.synth(os.path.join(work, "fresh.vq"), 20000, 1, 22)
    store = vs.make_store(os.path.join(work, "s.db"), 100000, os.path.join(work, "g.vq"))
    t0 = time.monotonic()
    with vs.Server(store, work=work) as server:
        print("velquist serve: %d records loaded and prepared, ready in %.2f s; %d clients, %.0f s a phase" %
              (len(gallery), time.monotonic() - t0, args.clients, args.seconds))
        report("search", *load(server, args.clients, args.seconds,
                               lambda rng, k, i: ("POST", "/v1/search", rng.choice(gallery), "search")))
        taken = iter(range(len(fresh)))
        lock = threading.Lock()

        def enrol(rng, k, i):
            with lock:
                n = next(taken, None)
            if n is None:
                return None
            return "POST", "/v1/records?unless_duplicate=true&name=load-%d" % n, fresh[n], "enrol"

        report("enrol unless a duplicate", *load(server, args.clients, args.seconds, enrol))

        def mixed(rng, k, i):
            return enrol(rng, k, i) if rng.random() < 0.2 else ("POST", "/v1/search", rng.choice(gallery), "search")

        report("mixed, a fifth enrolments", *load(server, args.clients, args.seconds, mixed))
        print("velquist serve stopped with exit %d" % server.stop())
    return 0


if __name__ == "__main__":
    sys.exit(main())
