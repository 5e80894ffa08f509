#!/usr/bin/env python3
"""The speed-up of velquist.distributed with the number of worker processes.

    PYTHONPATH=python /usr/bin/python3 bench/distributed_bench.py --program build/cli/velquist

Makes (once) a store of 100,000 synthetic records (velquist synth: 25,000
fingers x 4 impressions, shuffled; one shard of 100,000, so every search is
the indexed scan), then for 1, 2, 4 and 8 worker processes of one thread
each, on a LocalCluster of this machine, times the searches of the store's
first --probes records as probes against the whole store: the first probes
of its dedupe, cut into the same tasks (one shard by --batch probes). A
whole dedupe of 100,000 records is 100,000 such probes (--dedupe runs one,
for a smaller store). Each time includes every worker reading and
preparing its shard. Every run must give the same results, all of status 0
(fewer than 200 matches): a run that does not is reported, not timed.
Prints the time per worker count, the speed-up over one worker and the
speed-up per worker (1.0 is linear).
"""

import argparse
import os
import subprocess
import sys
import time


def make_store(program, path, fingers, impressions):
    gallery = path + ".vq"
    subprocess.run([program, "synth", "-o", gallery, "--fingers", str(fingers), "--impressions", str(impressions),
                    "--seed", "3", "--shuffle"], check=True, stderr=subprocess.DEVNULL)
    subprocess.run([program, "store", "add", path, gallery], check=True, stderr=subprocess.DEVNULL)
    for suffix in ("", ".names", ".truth"):
        os.remove(gallery + suffix)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default="build/cli/velquist", help="the velquist program (makes the store)")
    parser.add_argument("--store", default="build/distributed_bench.db", help="made when missing")
    parser.add_argument("--fingers", type=int, default=25000)
    parser.add_argument("--impressions", type=int, default=4)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--probes", type=int, default=800, help="the store's first records searched as probes")
    parser.add_argument("--batch", type=int, default=25, help="probes per task")
    parser.add_argument("--level", type=int, default=3)
    parser.add_argument("--dedupe", action="store_true", help="time a whole dedupe of the store instead")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster
    import velquist
    import velquist.distributed as vd
    from velquist.distributed._storefile import read_layout, read_records

    if not os.path.exists(args.store):
        print("making %s: %d records" % (args.store, args.fingers * args.impressions), file=sys.stderr)
        make_store(args.program, args.store, args.fingers, args.impressions)
    layout = read_layout(args.store)
    probes = read_records(args.store, layout.generation, layout.ids[0], layout.ids[args.probes - 1], args.probes)
    prepared = "prepared galleries" if hasattr(velquist, "Gallery") else "plain searches (no prepared galleries)"
    what = ("a dedupe of %d records" % len(layout.ids) if args.dedupe else
            "%d probes against %d records" % (args.probes, len(layout.ids)))
    print("%s in %d shard(s) of %d, level %d, %d probes a task, %s; %d cores, load %.1f"
          % (what, len(layout.shards), layout.shard_size, args.level, args.batch, prepared, os.cpu_count(),
             os.getloadavg()[0]))

    rows, first = [], None
    for n in [int(w) for w in args.workers.split(",")]:
        with LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
                Client(cluster) as client:
            started = time.perf_counter()
            if args.dedupe:
                result = vd.dedupe(client, args.store, args.level, batch=args.batch)
                ok = not result.result_limit
            else:
                result = vd.search(client, args.store, probes, args.level, batch=args.batch)
                ok = all(r.status == velquist.Status.OK for p in result for r in p)
            seconds = time.perf_counter() - started
        if first is None:
            first = result
        if not ok:
            print("%d workers: a search stopped at the 200th match: not timed" % n)
            continue
        if result != first:
            print("%d workers: the results differ from the first run's" % n)
            return 1
        rows.append((n, seconds))
        print("%d workers: %.1f s" % (n, seconds), file=sys.stderr)

    base = rows[0][1] * rows[0][0] if rows else 0
    print("| workers | time (s) | speed-up | speed-up per worker |")
    print("|--------:|---------:|---------:|--------------------:|")
    for n, seconds in rows:
        print("| %d | %.1f | %.2f | %.2f |" % (n, seconds, base / seconds, base / seconds / n))
    return 0


if __name__ == "__main__":
    sys.exit(main())
