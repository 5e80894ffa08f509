"""De-duplication and batch search of a gallery store on a Dask cluster.

    from dask.distributed import Client
    import velquist.distributed as vd
    client = Client("tcp://scheduler:8786")          # or Client(LocalCluster(...))
    result = vd.dedupe(client, "gallery.db", level=3)
    for pair in result.pairs: ...                     # as velquist dedupe --store prints them
    results = vd.search(client, "gallery.db", probes, level=3)

``dedupe`` gives exactly the pairs, scores and limit notes of ``velquist
dedupe --store`` and of ``velquist.Store.dedupe`` on one machine, and
``search`` exactly the per-shard results of ``velquist.Store.search`` (and of
``velquist search --store --probes``) for each probe: the searches are the
same library calls, only spread over the cluster's workers. The results are
the binding's own ``DedupeResult``, ``DuplicatePair`` and ``ShardResult``.

The work is cut into tasks of one shard by one batch of probes. A task is
pure: it names the store's generation and refuses a store that changed
since (checked as the task begins, its shard cached or not), so a task that
is run again (its worker died) gives the same result. The client checks the
generation once more after the last task: a store added to or removed from
during the run raises StoreError, and nothing of the run is given.
Results are merged in the order of the local run (probes in id order,
shards in shard order), whatever the order the tasks end in.

Workers read the records of a shard from the store file itself, so the
store must be on a file system that every worker sees at the same path.
Each worker process keeps the shards it has read (and prepared) in a cache
of at most ``cached_shards`` shards, the least recently used dropped first;
the tasks are prioritised shard after shard, so a worker runs the tasks of
one shard one after another and reads each shard about once. Memory per
worker process is bounded by about ``cached_shards`` x shard size x (512 +
``velquist.GALLERY_RECORD_BYTES`` where prepared galleries exist) bytes,
plus one task's probes and results: at the default of 2 shards of 100,000,
about 540 MB. The cache is emptied at the end of every run.

Dask is imported by this package only; ``velquist`` itself needs nothing
but the standard library.
"""

import os
import sys
import threading
import uuid
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

try:
    from dask.distributed import Client, as_completed
    from distributed.diagnostics.progressbar import TextProgressBar
    from dask.utils import format_time
except ImportError as e:
    raise ImportError("velquist.distributed needs Dask's distributed, which %s cannot import (%s): install it "
                      "(Debian: python3-distributed, for /usr/bin/python3)" % (sys.executable, e)) from None

import velquist
# The results are the binding's own records, those of velquist.Store.
from velquist import DedupeResult, DuplicatePair, ShardResult

from . import _tasks
from ._storefile import BUSY_TIMEOUT_S, Layout, ShardSpec, StoreError, check_generation, read_layout
from ._tasks import ShardKey

__all__ = ["dedupe", "search", "run_dedupe", "groups", "DuplicatePair", "DedupeResult", "DedupeReport",
           "ShardResult", "StoreError", "ClusterError", "DEFAULT_BATCH"]

DEFAULT_BATCH = 1000      # probes per task
DEFAULT_CACHED_SHARDS = 2


class ClusterError(Exception):
    """The cluster could not finish the run: a task's workers kept dying, or
    a task could not run on a worker (the message says why)."""


class DedupeReport(NamedTuple):
    """A dedupe with what its output needs besides the result."""
    result: DedupeResult
    layout: Layout      # the store as the run saw it: ids, names, shards
    level: int
    malformed: List[Tuple[int, str]]   # (id, reason) of each malformed record, which finds nothing and is found by nothing


def groups(pairs: Sequence[DuplicatePair]) -> List[List[int]]:
    """The connected groups the pairs make: members ascending, groups in the
    order of their first member (the library's merge, as the program's)."""
    return velquist._dedupe_merge([(p.a, p.b) for p in pairs], with_groups=True)[1]


def _check_level(level) -> None:
    if isinstance(level, bool) or not isinstance(level, int) or not 0 <= level <= 7:
        raise velquist.BadArgument(velquist.Status.BAD_ARGUMENT, "level %r: the levels are 0..7" % (level,))


def _check_count(name, value, least) -> None:
    if isinstance(value, bool) or not isinstance(value, int) or value < least:
        raise velquist.BadArgument(velquist.Status.BAD_ARGUMENT, "%s must be an integer of %d or more, not %r"
                                   % (name, least, value))


class _StderrBar(TextProgressBar):
    """Dask's text progress bar, drawn on stderr so that stdout keeps only the
    output; ``drawn`` is set once the scheduler tracks the keys."""

    def __init__(self, keys, client):
        self.drawn = threading.Event()
        self.stopped = threading.Event()
        super().__init__(keys, scheduler=client.scheduler.address, start=False)

    def _draw_bar(self, remaining, all, **kwargs):
        frac = (1 - remaining / all) if all else 1.0
        bar = "#" * int(self.width * frac)
        sys.stderr.write("\r[{0:<{1}}] | {2}% Completed | {3}".format(bar, self.width, int(100 * frac),
                                                                      format_time(self.elapsed)))
        sys.stderr.flush()
        self.drawn.set()

    def _draw_stop(self, **kwargs):
        sys.stderr.write("\33[2K\r")
        sys.stderr.flush()
        self.stopped.set()


def _run(client: Client, futures: list, progress: bool, on_task_done: Optional[Callable[[int, int], None]]):
    """The result of each future, in the order given. The first task that
    fails cancels the rest and raises. Each future is dropped from the list
    once its result is read (and the bar tracks the keys), so that Dask
    forgets the result: a worker that dies later costs no finished task."""
    results = [None] * len(futures)
    index = {f.key: k for k, f in enumerate(futures)}
    bar = None
    if progress and futures:
        bar = _StderrBar(futures, client)
        client.loop.add_callback(bar.listen)
    done = 0
    unreleased = []
    try:
        for future in as_completed(futures):
            k = index[future.key]
            if future.status == "error":
                error = future.exception()
                raise _task_error(error) from error
            if future.status == "cancelled":
                raise ClusterError("task %s was cancelled" % future.key)
            results[k] = future.result()
            done += 1
            unreleased.append(k)
            del future
            if bar is None or bar.drawn.is_set():
                for j in unreleased:
                    futures[j] = None
                unreleased.clear()
            if on_task_done is not None:
                on_task_done(done, len(futures))
        if bar is not None:
            bar.stopped.wait(5)
    except BaseException:
        if bar is not None:
            # The bar waits on the scheduler for every key to exist: let it
            # see them before they go.
            bar.drawn.wait(5)
        client.cancel([f for f in futures if f is not None and not f.done()])
        if bar is not None:
            bar.stopped.wait(5)
        raise
    return results


def _task_error(error: BaseException) -> BaseException:
    if isinstance(error, (StoreError, velquist.VelquistError)):
        return error
    name = type(error).__name__
    if name == "KilledWorker":
        return ClusterError("task %s: its workers died %s times running it (a worker out of memory, or killed); "
                            "the run stopped" % (error.args[0], error.args[2] if len(error.args) > 2 else "several"))
    return ClusterError("a task failed on a worker: %s: %s" % (name, error))


def _token() -> str:
    return uuid.uuid4().hex[:12]


def _keys(layout: Layout, spec: ShardSpec) -> ShardKey:
    # The workers' working folders need not be this one's: they get the whole path.
    return ShardKey(os.path.abspath(layout.path), layout.generation, spec.first, spec.count, spec.first_id,
                    spec.last_id)


def _probe_batches(layout: Layout, batch: int) -> List[ShardSpec]:
    """The store's records as probes: runs of at most ``batch`` consecutive
    records, none across a shard boundary (index: the shard they lie in)."""
    out = []
    for s in layout.shards:
        for first in range(s.first, s.first + s.count, batch):
            count = min(batch, s.first + s.count - first)
            out.append(ShardSpec(s.index, first, count, layout.ids[first], layout.ids[first + count - 1]))
    return out


def _store_path(store) -> str:
    path = getattr(store, "path", store)   # a velquist.Store, or its path
    return os.fspath(path)


def run_dedupe(client: Client, store, level: int = 3, *, batch: int = DEFAULT_BATCH,
               cached_shards: int = DEFAULT_CACHED_SHARDS, busy_timeout: float = BUSY_TIMEOUT_S,
               progress: bool = False, on_task_done: Optional[Callable[[int, int], None]] = None) -> DedupeReport:
    """``dedupe`` with what ``velquist dedupe``'s output needs besides."""
    _check_level(level)
    _check_count("batch", batch, 1)
    _check_count("cached_shards", cached_shards, 0)
    layout = read_layout(_store_path(store), busy_timeout)
    batches = _probe_batches(layout, batch)
    token = _token()
    futures, plan = [], []
    for j, probes in enumerate(batches):
        for s in layout.shards:
            plan.append((j, s))
            futures.append(client.submit(
                _tasks.dedupe_task, _keys(layout, s), _keys(layout, probes), level, s.index == 0, cached_shards,
                busy_timeout, key="velquist-dedupe-%s-%d-%d" % (token, s.index, j),
                # Shard after shard: a worker runs one shard's tasks one after another.
                priority=-(s.index * len(batches) + j), pure=False))
    try:
        results = _run(client, futures, progress, on_task_done)
    finally:
        _forget_shards(client)
    del futures
    # Every task checked the generation when it began; this covers the end.
    check_generation(layout.path, layout.generation, busy_timeout)

    ids = layout.ids
    reports = []
    scores: Dict[Tuple[int, int], List[int]] = {}
    limited: Dict[int, List[int]] = {}
    malformed: List[Tuple[int, str]] = []
    # Merged in the local order: probes by position, each probe's shards in shard order.
    for (j, s), r in zip(plan, results):
        if r.malformed:
            malformed.extend((ids[p], reason) for p, reason in r.malformed)
        for o in r.outcomes:
            if o.status in (velquist.Status.BAD_ARGUMENT, velquist.Status.NO_MEMORY):
                error = velquist.NoMemory if o.status == velquist.Status.NO_MEMORY else velquist.BadArgument
                raise error(velquist.Status(o.status), "the search of %s (%d) returned %d (%s)" % (
                    layout.names[o.probe].decode("utf-8", "replace"), ids[o.probe], o.status,
                    "VELQUIST_NO_MEMORY" if o.status == velquist.Status.NO_MEMORY else "VELQUIST_BAD_ARGUMENT"))
            if o.status == velquist.Status.RESULT_LIMIT:
                limited.setdefault(o.probe, []).append(s.index)
            for f, forward, back in zip(o.found, o.score_forward, o.score_back):
                a, b = min(o.probe, f), max(o.probe, f)
                reports.append((o.probe, f))
                # score_ab is b's score with a as the probe.
                scores[(a, b)] = [forward, back] if o.probe == a else [back, forward]
    merged, _ = velquist._dedupe_merge(reports)
    pairs = [DuplicatePair(ids[a], ids[b], scores[(a, b)][0], scores[(a, b)][1]) for a, b in merged]
    result_limit = [(ids[p], sorted(limited[p])) for p in sorted(limited)]
    return DedupeReport(DedupeResult(pairs, result_limit), layout, level, malformed)


def dedupe(client: Client, store, level: int = 3, **options) -> DedupeResult:
    """Every duplicate pair of the store (ids a < b), as ``velquist dedupe
    --store`` gives them: each record searched as the probe against every
    shard, itself left out; a pair when either search reported the other.
    ``store`` is a path (or a ``velquist.Store``) that every worker can open.
    Options: ``batch`` probes per task (default 1,000), ``cached_shards`` per
    worker process (default 2), ``busy_timeout`` seconds to wait for a lock
    (default 60), ``progress`` (Dask's bar on stderr), ``on_task_done(done,
    total)`` called as tasks end. Raises StoreError when the store cannot be
    read, by this process or by a worker, and ClusterError when the cluster
    cannot finish."""
    return run_dedupe(client, store, level, **options).result


def _probe_records(probes) -> List[bytes]:
    if isinstance(probes, (bytes, bytearray, memoryview)):
        data = bytes(probes)
        if len(data) % velquist.RECORD_BYTES:
            raise velquist.BadArgument(velquist.Status.BAD_ARGUMENT,
                                       "probes of %d bytes are not a whole number of records" % len(data))
        return [data[k:k + velquist.RECORD_BYTES] for k in range(0, len(data), velquist.RECORD_BYTES)]
    out = [bytes(p) for p in probes]
    for k, p in enumerate(out):
        if len(p) != velquist.RECORD_BYTES:
            raise velquist.BadArgument(velquist.Status.BAD_ARGUMENT,
                                       "probe %d has %d bytes, not %d" % (k, len(p), velquist.RECORD_BYTES))
    return out


def _same(data: bytes) -> bytes:
    return data


def search(client: Client, store, probes, level: int = 3, *, batch: int = DEFAULT_BATCH,
           cached_shards: int = DEFAULT_CACHED_SHARDS, busy_timeout: float = BUSY_TIMEOUT_S,
           progress: bool = False, on_task_done: Optional[Callable[[int, int], None]] = None) -> List[List[ShardResult]]:
    """The store's search of each probe: for each probe (records, or their
    concatenation), the library's search of it on each shard, in shard
    order, as ``velquist search --store`` runs it, each match with its score
    (``ShardResult.scores``). Options as for ``dedupe``."""
    _check_level(level)
    _check_count("batch", batch, 1)
    _check_count("cached_shards", cached_shards, 0)
    records = _probe_records(probes)
    layout = read_layout(_store_path(store), busy_timeout)
    token = _token()
    # Each batch of probes is a task of its own (its bytes in the graph), so
    # that it is computed again, not lost, when the worker holding it dies.
    batches = [client.submit(_same, b"".join(records[k:k + batch]), key="velquist-probes-%s-%d" % (token, j),
                             pure=False)
               for j, k in enumerate(range(0, len(records), batch))]
    futures, plan = [], []
    for j, probe_batch in enumerate(batches):
        for s in layout.shards:
            plan.append((j, s))
            futures.append(client.submit(
                _tasks.search_task, _keys(layout, s), probe_batch, level, cached_shards, busy_timeout,
                key="velquist-search-%s-%d-%d" % (token, s.index, j),
                priority=-(s.index * len(batches) + j), pure=False))
    try:
        results = _run(client, futures, progress, on_task_done)
    finally:
        _forget_shards(client)
    del futures, batches
    check_generation(layout.path, layout.generation, busy_timeout)

    out = [[None] * len(layout.shards) for _ in records]
    for (j, s), r in zip(plan, results):
        for i, (status, positions, scores) in enumerate(r):
            out[j * batch + i][s.index] = ShardResult(s.index, s.first_id, s.last_id, velquist.Status(status),
                                                      [layout.ids[s.first + f] for f in positions], scores)
    return out


def _forget_shards(client: Client) -> None:
    try:
        client.run(_tasks.clear_cache)
    except Exception:
        pass   # a worker that is gone holds nothing
