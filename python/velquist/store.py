"""De-duplication and the gallery store.

``dedupe(gallery, level, threads)`` searches every record of a gallery as
the probe against the whole gallery (in shards of 100,000, each one search
of the library), itself left out, and gives every pair that one of the two
searches reported, as ``velquist dedupe --gallery`` prints them.

``Store(path)`` reads and writes the SQLite store of ``velquist store``
(docs/store.md): the same file, the same schema, the same shards, and the
same pairs from ``Store.dedupe`` as from ``velquist dedupe --store``. It
needs Python's ``sqlite3`` module, imported when a store is opened.

The searches run on ``threads`` threads (None or 0: every core), each shard
prepared once for all of them: each library call releases the interpreter
lock, so they run at once.
"""

import concurrent.futures
import ctypes
import os
import time
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

from . import (_check_probe, _e, _gallery, _i32, _record, _search_lib, BadArgument, InputError, MAX_GALLERY,
               MAX_RESULTS, NoMemory, RECORD_BYTES, Records, Status)

__all__ = ["DuplicatePair", "DedupeResult", "ShardResult", "StoredRecord", "Store", "dedupe",
           "STORE_FORMAT_VERSION", "STORE_APPLICATION_ID"]

STORE_FORMAT_VERSION = 1
STORE_APPLICATION_ID = 0x56515354   # "VQST"
_BUSY_TIMEOUT_S = 60.0
_CEILING = 2047

# The schema of docs/store.md, exactly as the program creates it.
_SCHEMA = """CREATE TABLE store (
    format_version INTEGER NOT NULL,
    shard_size     INTEGER NOT NULL CHECK (shard_size BETWEEN 1 AND 100000),
    created        TEXT NOT NULL,
    generation     INTEGER NOT NULL
);
CREATE TABLE records (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    name         TEXT NOT NULL UNIQUE,
    record       BLOB NOT NULL CHECK (length(record) = 512),
    source       TEXT NOT NULL,
    source_index INTEGER NOT NULL,
    added        TEXT NOT NULL
);
CREATE TABLE dedupe_run (
    run        INTEGER PRIMARY KEY CHECK (run = 1),
    level      INTEGER NOT NULL,
    generation INTEGER NOT NULL,
    started    TEXT NOT NULL,
    finished   TEXT
);
CREATE TABLE dedupe_probe (
    probe_id INTEGER PRIMARY KEY,
    limited  TEXT NOT NULL
);
CREATE TABLE dedupe_match (
    probe_id INTEGER NOT NULL,
    found_id INTEGER NOT NULL,
    PRIMARY KEY (probe_id, found_id)
) WITHOUT ROWID;
"""


class DuplicatePair(NamedTuple):
    a: int          # position (gallery) or id (store), a < b
    b: int
    score_ab: int   # the score of b with a as the probe, capped at 2047
    score_ba: int   # the score of a with b as the probe, capped at 2047


class DedupeResult(NamedTuple):
    pairs: List[DuplicatePair]              # sorted by a then b
    result_limit: List[Tuple[int, List[int]]]   # probes whose search of these shards stopped at the 200th match


class ShardResult(NamedTuple):
    shard: int
    first_id: int
    last_id: int
    status: Status
    ids: List[int]   # the matches, in the order the search reported them


class StoredRecord(NamedTuple):
    id: int
    name: str
    record: bytes


def _threads(threads: Optional[int]) -> int:
    """None or 0: every core."""
    if threads is None or threads == 0:
        return os.cpu_count() or 1
    if not isinstance(threads, int) or threads < 0:
        raise BadArgument(Status.BAD_ARGUMENT, "threads %r: 0 (every core) or more" % (threads,))
    return threads


def _shards(count: int, shard_size: int) -> List[Tuple[int, int]]:
    """(first position, size) of each shard of count records."""
    return [(first, min(shard_size, count - first)) for first in range(0, count, shard_size)]


def _prepare(shard: bytes, count: int, threads: int):
    """The shard prepared for many searches, or None when the library
    refuses (the plain search then gives the same results)."""
    handle = ctypes.c_void_p()
    if _e.Velquist_Gallery_Prepare(shard, count, threads, ctypes.byref(handle)) != 0:
        return None
    return handle


def _search_shard(probe: bytes, shard: bytes, count: int, level: int, prepared=None) -> Tuple[int, List[int]]:
    found = (_i32 * MAX_RESULTS)()
    found_count = _i32(0)
    if prepared is not None:
        status = _e.Velquist_Gallery_Search(prepared, probe, level, found, ctypes.byref(found_count), 1)
    else:
        status = _search_lib.Velquist(probe, shard, count, level, found, ctypes.byref(found_count))
    if status not in (Status.OK, Status.RESULT_LIMIT):
        return status, []
    return status, list(found[:found_count.value])


def _capped_score(probe: bytes, record: bytes) -> int:
    out = (_i32 * 1)()
    if _e.Velquist_Scores(probe, record, 1, out) != 0:
        raise NoMemory(Status.NO_MEMORY, "out of memory")
    return min(out[0], _CEILING)


def _dedupe(records: Sequence[bytes], shard_size: int, level: int, threads: int, keys: Sequence[int]) -> DedupeResult:
    if not isinstance(level, int) or not 0 <= level <= 7:
        raise BadArgument(Status.BAD_ARGUMENT, "level %r: the levels are 0..7" % (level,))
    count = len(records)
    shards = []
    for first, size in _shards(count, shard_size):
        data = b"".join(records[first:first + size])
        shards.append((first, size, data, _prepare(data, size, threads)))

    def one(p):
        found, limited = [], []
        for k, (first, size, data, prepared) in enumerate(shards):
            status, positions = _search_shard(records[p], data, size, level, prepared)
            if status == Status.RESULT_LIMIT:
                limited.append(k)
            elif status in (Status.BAD_ARGUMENT, Status.NO_MEMORY):
                raise (NoMemory if status == Status.NO_MEMORY else BadArgument)(
                    Status(status), "the search of record %d returned %d" % (p, status))
            found.extend(first + f for f in positions if first + f != p)
        return found, limited

    keyset = set()
    result_limit = []
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
            for p, (found, limited) in enumerate(pool.map(one, range(count), chunksize=16)):
                keyset.update((min(p, f), max(p, f)) for f in found)
                if limited:
                    result_limit.append((keys[p], limited))
            ordered = sorted(keyset)
            scores = list(pool.map(lambda ab: (_capped_score(records[ab[0]], records[ab[1]]),
                                               _capped_score(records[ab[1]], records[ab[0]])), ordered))
    finally:
        for _, _, _, prepared in shards:
            if prepared is not None:
                _e.Velquist_Gallery_Free(prepared)
    pairs = [DuplicatePair(keys[a], keys[b], s[0], s[1]) for (a, b), s in zip(ordered, scores)]
    return DedupeResult(pairs, result_limit)


def _split(gallery: Records) -> List[bytes]:
    data = _gallery(gallery)
    return [data[k:k + RECORD_BYTES] for k in range(0, len(data), RECORD_BYTES)]


def dedupe(gallery: Records, level: int = 3, threads: Optional[int] = None) -> DedupeResult:
    """Every duplicate pair of a gallery (positions a < b), as ``velquist
    dedupe --gallery`` gives them: each record searched as the probe against
    every shard of 100,000, itself left out; a pair when either search
    reported the other."""
    records = _split(gallery)
    return _dedupe(records, MAX_GALLERY, level, _threads(threads), range(len(records)))


def _utc_now() -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


class Store:
    """A gallery store (docs/store.md). Created, with ``shard_size`` (default
    and at most 100,000), when ``path`` does not exist and ``create`` is true.
    Every change is one transaction; a name already held, a name given twice
    or a record not of 512 bytes raises InputError with the store unchanged."""

    def __init__(self, path, shard_size: Optional[int] = None, create: bool = True):
        import sqlite3
        self._sqlite3 = sqlite3
        self.path = os.fspath(path)
        if shard_size is not None and (not isinstance(shard_size, int) or not 1 <= shard_size <= MAX_GALLERY):
            raise BadArgument(Status.BAD_ARGUMENT, "shard_size %r: 1..%d" % (shard_size, MAX_GALLERY))
        existed = os.path.exists(self.path)
        if not existed and not create:
            raise InputError(-3, "%s: no such store" % self.path)
        # isolation_level None: transactions are begun and ended here, explicitly.
        self._db = sqlite3.connect(self.path, timeout=_BUSY_TIMEOUT_S, isolation_level=None)
        # A name is any bytes: those not of UTF-8 read as os.fsdecode gives them.
        self._db.text_factory = lambda b: b.decode("utf-8", "surrogateescape")
        try:
            self._open(existed, shard_size)
        except BaseException:
            self._db.close()
            raise

    def _open(self, existed, shard_size):
        db = self._db
        try:
            tables = db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]
        except self._sqlite3.DatabaseError as e:
            raise InputError(-3, "%s: %s (not a velquist store)" % (self.path, e)) from None
        if tables == 0:
            db.execute("PRAGMA journal_mode = WAL")
            db.execute("BEGIN IMMEDIATE")
            try:
                if db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] == 0:
                    db.execute("PRAGMA application_id = %d" % STORE_APPLICATION_ID)
                    db.execute("PRAGMA user_version = %d" % STORE_FORMAT_VERSION)
                    for statement in _SCHEMA.split(";\n"):
                        if statement.strip():
                            db.execute(statement)
                    db.execute("INSERT INTO store (format_version, shard_size, created, generation) VALUES (?, ?, ?, 0)",
                               (STORE_FORMAT_VERSION, shard_size or MAX_GALLERY, _utc_now()))
                db.execute("COMMIT")
            except BaseException:
                db.execute("ROLLBACK")
                raise
        application = db.execute("PRAGMA application_id").fetchone()[0]
        if application & 0xFFFFFFFF != STORE_APPLICATION_ID:
            raise InputError(-3, "%s: not a velquist store (an SQLite database of another kind)" % self.path)
        version = db.execute("PRAGMA user_version").fetchone()[0]
        if version != STORE_FORMAT_VERSION:
            raise InputError(-3, "%s: a store of format version %d; this binding reads version %d"
                             % (self.path, version, STORE_FORMAT_VERSION))
        held = self.shard_size
        if existed and shard_size is not None and shard_size != held:
            raise BadArgument(Status.BAD_ARGUMENT, "%s has shard size %d, set when it was created" % (self.path, held))

    def close(self):
        self._db.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def shard_size(self) -> int:
        return self._db.execute("SELECT shard_size FROM store").fetchone()[0]

    @property
    def generation(self) -> int:
        """+1 by every add or remove."""
        return self._db.execute("SELECT generation FROM store").fetchone()[0]

    def add(self, records: Records, names: Sequence[str], source: str = "python") -> List[int]:
        """Adds the records under the names (one each) in one transaction;
        returns their ids. Malformed records are stored: they score 0 in
        every search."""
        items = _split(records) if isinstance(records, (bytes, bytearray, memoryview)) else [bytes(r) for r in records]
        names = list(names)
        if len(names) != len(items):
            raise BadArgument(Status.BAD_ARGUMENT, "%d names for %d records" % (len(names), len(items)))
        seen = set()
        for k, (r, n) in enumerate(zip(items, names)):
            if len(r) != RECORD_BYTES:
                raise InputError(-3, "record %d (%s) has %d bytes, not %d" % (k, n, len(r), RECORD_BYTES))
            if not isinstance(n, str):
                raise BadArgument(Status.BAD_ARGUMENT, "name %d is %r, not a string" % (k, n))
            if n in seen:
                raise InputError(-3, "%s: the name is taken: an earlier record of the add has it" % n)
            seen.add(n)
        db = self._db
        ids = []
        now = _utc_now()
        db.execute("BEGIN IMMEDIATE")
        try:
            for k, (r, n) in enumerate(zip(items, names)):
                if db.execute("SELECT id FROM records WHERE name = ?", (n,)).fetchone():
                    raise InputError(-3, "%s: the name is taken: a record of the store has it" % n)
                cursor = db.execute("INSERT INTO records (name, record, source, source_index, added) "
                                    "VALUES (?, ?, ?, ?, ?)", (n, r, source, k, now))
                ids.append(cursor.lastrowid)
            if ids:
                db.execute("UPDATE store SET generation = generation + 1")
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise
        return ids

    def remove(self, names: Sequence[str]) -> None:
        """Removes the records of the names in one transaction; InputError,
        with nothing removed, when one is not in the store."""
        db = self._db
        db.execute("BEGIN IMMEDIATE")
        try:
            for n in dict.fromkeys(names):
                if db.execute("DELETE FROM records WHERE name = ?", (n,)).rowcount == 0:
                    raise InputError(-3, "%s: no record of that name in %s" % (n, self.path))
            db.execute("UPDATE store SET generation = generation + 1")
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise

    def records(self) -> List[StoredRecord]:
        """The records in id order, the order the shards cut."""
        rows = self._db.execute("SELECT id, name, record FROM records ORDER BY id").fetchall()
        return [StoredRecord(i, n, bytes(r)) for i, n, r in rows]

    def names(self) -> List[str]:
        """The names in id order."""
        return [n for (n,) in self._db.execute("SELECT name FROM records ORDER BY id")]

    def ids(self) -> Dict[str, int]:
        """The id of each name."""
        return {n: i for i, n in self._db.execute("SELECT id, name FROM records ORDER BY id")}

    def search(self, probe, level: int = 3) -> List[ShardResult]:
        """The library's search of the probe on each shard, in shard order,
        as ``velquist search --store`` runs it; a malformed probe raises
        ProbeMalformed, as the program refuses one."""
        p = _record(probe)
        if not isinstance(level, int) or not 0 <= level <= 7:
            raise BadArgument(Status.BAD_ARGUMENT, "level %r: the levels are 0..7" % (level,))
        _check_probe(p)
        stored = self.records()
        out = []
        for k, (first, size) in enumerate(_shards(len(stored), self.shard_size)):
            shard = stored[first:first + size]
            status, positions = _search_shard(p, b"".join(r.record for r in shard), size, level)
            out.append(ShardResult(k, shard[0].id, shard[-1].id, Status(status), [shard[f].id for f in positions]))
        return out

    def dedupe(self, level: int = 3, threads: Optional[int] = None) -> DedupeResult:
        """Every duplicate pair of the store (ids a < b), as ``velquist dedupe
        --store`` gives them (this one keeps no progress in the store)."""
        stored = self.records()
        return _dedupe([r.record for r in stored], self.shard_size, level, _threads(threads), [r.id for r in stored])
