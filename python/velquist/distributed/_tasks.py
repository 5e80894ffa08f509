"""What a worker runs: the searches of one batch of probes against one
shard. No Dask here; the tasks are plain functions of their arguments.

A task is pure: its result follows from the store's records at the
generation it names (read_records refuses any other, and a task that finds
its shard cached checks the store's generation first), the probes and the
level, so a task run again after its worker died gives the same result.

Each worker process keeps the shards it has read in a small cache, most
recently used last: at most ``cached_shards`` of them, the oldest dropped
before another is read. A shard in the cache holds its records (512 bytes
each) and, when the binding has prepared galleries, the prepared gallery
(``velquist.GALLERY_RECORD_BYTES`` more each). A shard dropped while another
thread of the worker still searches it lives until that search ends.
"""

import collections
import threading
from typing import List, NamedTuple, Optional, Tuple

import velquist

from ._storefile import BUSY_TIMEOUT_S, RECORD_BYTES, check_generation, read_records

SCORE_CEILING = velquist.SCORE_CEILING


class ShardKey(NamedTuple):
    """A shard of a store at one generation: what the cache is keyed by."""
    path: str
    generation: int
    first: int      # position of its first record in the id order
    count: int
    first_id: int
    last_id: int


class _Shard:
    """A shard's records and, when the binding has them, its prepared gallery."""

    def __init__(self, records: bytes, count: int):
        self.records = records
        self.count = count
        prepare = getattr(velquist, "Gallery", None)
        # One thread: a worker process is one of many on the machine.
        self.prepared = prepare(records, threads=1) if prepare is not None else None

    def record(self, k: int) -> bytes:
        return self.records[k * RECORD_BYTES:(k + 1) * RECORD_BYTES]

    def search(self, probe: bytes, level: int) -> Tuple[int, List[int]]:
        """The status and the positions (within the shard) that one search
        of the library reports."""
        try:
            if self.prepared is not None:
                result = self.prepared.search(probe, level=level, threads=1)
            else:
                result = velquist.search(probe, self.records, level=level)
        except velquist.VelquistError as e:
            return int(e.status), []
        return int(result.status), result.positions


_cache = collections.OrderedDict()   # ShardKey -> _Shard, most recently used last
_cache_lock = threading.Lock()


def _shard(key: ShardKey, cached_shards: int, busy_timeout: float) -> _Shard:
    """The shard of ``key``, from the cache or read; either way the store is
    checked to be still at the key's generation (a cached shard would hide a
    change: its task would search records the store no longer holds)."""
    with _cache_lock:
        held = _cache.get(key)
        if held is None:
            # Cap: the oldest go before the new one is read, so that at most
            # cached_shards are held (besides those other threads still search).
            while _cache and len(_cache) >= max(cached_shards, 1):
                _cache.popitem(last=False)
            records = read_records(key.path, key.generation, key.first_id, key.last_id, key.count, busy_timeout)
            shard = _Shard(records, key.count)
            if cached_shards > 0:
                _cache[key] = shard
            return shard
        _cache.move_to_end(key)
    check_generation(key.path, key.generation, busy_timeout)
    return held


def _within(outer: ShardKey, inner: ShardKey) -> bool:
    return (outer.path == inner.path and outer.generation == inner.generation and outer.first <= inner.first
            and inner.first + inner.count <= outer.first + outer.count)


def _slice(outer: ShardKey, records: bytes, inner: ShardKey) -> bytes:
    at = (inner.first - outer.first) * RECORD_BYTES
    return records[at:at + inner.count * RECORD_BYTES]


def _held_records(key: ShardKey, searched: ShardKey, shard: _Shard, busy_timeout: float) -> bytes:
    """The records of ``key``: from the shard being searched or a cached one
    when it lies within it (the same generation, so the same records),
    otherwise read from the store."""
    if _within(searched, key):
        return _slice(searched, shard.records, key)
    with _cache_lock:
        for held_key, held in _cache.items():
            if _within(held_key, key):
                return _slice(held_key, held.records, key)
    return read_records(key.path, key.generation, key.first_id, key.last_id, key.count, busy_timeout)


def clear_cache() -> int:
    """Drops every cached shard; the number dropped. Run on each worker at
    the end of a run."""
    with _cache_lock:
        n = len(_cache)
        _cache.clear()
        return n


def cached_keys() -> List[ShardKey]:
    with _cache_lock:
        return list(_cache)


def _capped(probe: bytes, records: bytes) -> List[int]:
    return [min(s, SCORE_CEILING) for s in velquist.scores(probe, records)]


class ProbeOutcome(NamedTuple):
    """A probe's search of a shard, for de-duplication, when it reported
    something or did not end normally."""
    probe: int                # position of the probe in the id order
    status: int               # 0, -4, or -1/-2 (a failure)
    found: List[int]          # positions in the id order, as the search reported them; the probe left out
    score_forward: List[int]  # capped score of each found record with the probe as the probe
    score_back: List[int]     # capped score of the probe with each found record as the probe


class DedupeTaskResult(NamedTuple):
    outcomes: List[ProbeOutcome]
    malformed: Optional[List[Tuple[int, str]]]   # malformed probes of the batch (position, reason), when asked


def dedupe_task(shard: ShardKey, probes: ShardKey, level: int, count_malformed: bool, cached_shards: int = 2,
                busy_timeout: float = BUSY_TIMEOUT_S) -> DedupeTaskResult:
    """Searches the store's records ``probes`` (a run of them, by the same
    key as a shard) against ``shard``, each probe left out of its own result,
    and scores both ways every pair a search reported."""
    s = _shard(shard, cached_shards, busy_timeout)
    held = _held_records(probes, shard, s, busy_timeout)
    outcomes = []
    malformed = []
    for i in range(probes.count):
        probe = held[i * RECORD_BYTES:(i + 1) * RECORD_BYTES]
        me = probes.first + i
        if count_malformed:
            reason = _malformed_reason(probe)
            if reason:
                malformed.append((me, reason))
        status, positions = s.search(probe, level)
        found = [shard.first + f for f in positions if shard.first + f != me]
        if status == velquist.Status.PROBE_UNDECODABLE:
            continue   # a malformed probe finds nothing; no failure
        if not found and status == velquist.Status.OK:
            continue
        forward = _capped(probe, b"".join(s.record(f - shard.first) for f in found)) if found else []
        back = [_capped(s.record(f - shard.first), probe)[0] for f in found]
        outcomes.append(ProbeOutcome(me, status, found, forward, back))
    return DedupeTaskResult(outcomes, malformed if count_malformed else None)


def _malformed_reason(record: bytes) -> str:
    """Why the record is malformed, in the program's words; "" when it is well-formed."""
    try:
        velquist.decode_record(record)
    except velquist.InputError as e:
        return str(e)
    return ""


def search_task(shard: ShardKey, probes: bytes, level: int, cached_shards: int = 2,
                busy_timeout: float = BUSY_TIMEOUT_S) -> List[Tuple[int, List[int], List[int]]]:
    """The status, the positions within the shard that the search of each
    probe (records back to back) reports, and their capped scores with the
    probe, as velquist search --store prints them."""
    s = _shard(shard, cached_shards, busy_timeout)
    out = []
    for k in range(0, len(probes), RECORD_BYTES):
        probe = probes[k:k + RECORD_BYTES]
        status, positions = s.search(probe, level)
        scores = _capped(probe, b"".join(s.record(f) for f in positions)) if positions else []
        out.append((status, positions, scores))
    return out
