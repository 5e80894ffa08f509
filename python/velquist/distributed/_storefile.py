"""The store (docs/store.md) as a run on a cluster reads it: the client that
plans a run and the workers that read its shards, through the store's own
library (libvelquist_gallery, which every worker needs installed), so that
they check the records as the program does. No Dask here: a worker imports
this module to run a task.

Nothing here writes to the store; each read waits ``busy_timeout`` seconds
for a lock. Names are read as bytes, as the program prints them.
"""

import ctypes
import os
from typing import List, NamedTuple

from velquist import _store_native as _lib   # absolute: the tests load this file on its own, without Dask

BUSY_TIMEOUT_S = 60.0
RECORD_BYTES = 512


class StoreError(Exception):
    """A store that cannot be read: missing, locked, corrupt, not a store, or
    changed during a run. The message names the store first."""


class ShardSpec(NamedTuple):
    """Shard ``index`` of a store: ``count`` records from position ``first``
    of the id order, ids ``first_id``..``last_id``."""
    index: int
    first: int
    count: int
    first_id: int
    last_id: int


class Layout(NamedTuple):
    """What a run needs to know of a store, read in one transaction."""
    path: str
    shard_size: int
    generation: int
    ids: List[int]        # the live records' ids, ascending
    names: List[bytes]    # their names, in the same order
    shards: List[ShardSpec]


def shard_specs(ids: List[int], shard_size: int) -> List[ShardSpec]:
    """The shards of the records of ``ids`` (ascending): consecutive runs of
    ``shard_size``, the last one holding the rest."""
    return [ShardSpec(k, first, min(shard_size, len(ids) - first), ids[first], ids[min(first + shard_size, len(ids)) - 1])
            for k, first in enumerate(range(0, len(ids), shard_size))]


def _reason(path: str, text: str, busy_timeout: float) -> StoreError:
    """The library's error as a run reports it, the store named first."""
    if not text.startswith(path):
        text = "%s: %s" % (path, text)
    if "locked" in text or "busy" in text:
        return StoreError("%s: locked by another process (waited %g s): %s" % (path, busy_timeout, text))
    if "malformed" in text or "corrupt" in text or "the store is damaged" in text:
        return StoreError("%s: the store is corrupt (%s)" % (path, text))
    return StoreError(text)


class _Open:
    """The store at path, open for reading, as a context."""

    def __init__(self, path: str, busy_timeout: float):
        self.path, self.busy_timeout = path, busy_timeout
        self.lib = _lib.lib()
        self.handle = ctypes.c_void_p()

    def __enter__(self):
        if os.path.isdir(self.path):
            raise StoreError("%s: a folder, not a store" % self.path)
        options = _lib.Options(0, 0, max(1, int(self.busy_timeout * 1000)), _lib.SAY(), None)
        self.call(self.lib.Velquist_Store_Open(_lib.path_bytes(self.path), ctypes.byref(options),
                                               ctypes.byref(self.handle), None))
        return self

    def __exit__(self, *exc):
        self.lib.Velquist_Store_Close(self.handle)

    def call(self, status):
        if status != _lib.OK:
            raise _reason(self.path, (self.lib.Velquist_Store_Error() or b"").decode("utf-8", "backslashreplace"),
                          self.busy_timeout)

    def facts(self):
        facts = _lib.Facts()
        self.call(self.lib.Velquist_Store_Facts(self.handle, ctypes.byref(facts)))
        return facts

    def records(self, between=None):
        """(generation, ids, names, records) of one snapshot: all the
        records' names, or the records of ids between[0]..between[1]."""
        out = ctypes.POINTER(_lib.Records)()
        if between is None:
            self.call(self.lib.Velquist_Store_Records(self.handle, 1, ctypes.byref(out)))
        else:
            self.call(self.lib.Velquist_Store_Records_Between(self.handle, between[0], between[1], ctypes.byref(out)))
        try:
            r = out.contents
            data = ctypes.string_at(r.records, r.count * RECORD_BYTES) if r.records else b""
            return r.generation, list(r.ids[:r.count]), _lib.items(r.names), data
        finally:
            self.lib.Velquist_Store_Records_Free(out)


def read_layout(path: str, busy_timeout: float = BUSY_TIMEOUT_S) -> Layout:
    """The shard size, generation, ids and names of the store, from one
    snapshot (every record checked, as the program reads them)."""
    with _Open(path, busy_timeout) as store:
        shard_size = store.facts().shard_size
        generation, ids, names, _ = store.records()
    if not 1 <= shard_size <= 100000:
        raise StoreError("%s: the store is corrupt (shard size %r)" % (path, shard_size))
    return Layout(path, shard_size, generation, ids, names, shard_specs(ids, shard_size))


def _changed(path: str, generation: int, now) -> StoreError:
    return StoreError("%s: the store changed during the run (generation %d when it began, %s now): run it again"
                      % (path, generation, now if now is not None else "none"))


def check_generation(path: str, generation: int, busy_timeout: float = BUSY_TIMEOUT_S) -> None:
    """StoreError when the store's generation is no longer ``generation``:
    an add or remove was committed since the run began."""
    with _Open(path, busy_timeout) as store:
        now = store.facts().generation
    if now != generation:
        raise _changed(path, generation, now)


def read_records(path: str, generation: int, first_id: int, last_id: int, count: int,
                 busy_timeout: float = BUSY_TIMEOUT_S) -> bytes:
    """The ``count`` records of ids ``first_id``..``last_id``, back to back,
    from the store as it was at ``generation``, each one's size and checksum
    checked; StoreError when the store has changed since, is damaged or
    cannot be read."""
    with _Open(path, busy_timeout) as store:
        now, ids, _, data = store.records((first_id, last_id))
    if now != generation or len(ids) != count:
        raise _changed(path, generation, now)
    return data
