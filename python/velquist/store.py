"""De-duplication and the gallery store.

``dedupe(gallery, level, threads)`` searches every record of a gallery as
the probe against the whole gallery (in shards of 100,000, each one search
of the library), itself left out, and gives every pair that one of the two
searches reported, as ``velquist dedupe --gallery`` prints them.

``Store(path)`` reads and writes the SQLite store of ``velquist store``
(docs/store.md): the same file, the same schema, the same shards, and the
same pairs from ``Store.dedupe`` as from ``velquist dedupe --store``. It
needs Python's ``sqlite3`` module, imported when a store is opened.

The searches run on ``threads`` threads (None or 0: every core, as
``velquist.core_count()`` counts them), each shard prepared once for all of
them: the library spreads the probes of a shard over its own worker
threads, and the scores of the pairs too.
"""

import ctypes
import errno
import os
import struct
import sys
import time
import zlib
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

from ._schema import APPLICATION_ID as _SCHEMA_APPLICATION_ID, FORMAT_VERSION as _SCHEMA_FORMAT_VERSION
from ._schema import statements as _schema_statements
from ._native import (_check_probe, _CReport, _dedupe_merge, _enrol_lib, _gallery, _i32, _record, _search_lib, _workers,
                      BadArgument, InputError, MAX_GALLERY, MAX_RESULTS, NoMemory, RECORD_BYTES, Records, SCORE_CEILING,
                      Status)

__all__ = ["DuplicatePair", "DedupeResult", "ShardResult", "StoredRecord", "Store", "StoreDamaged", "StoreChanged", "dedupe",
           "record_checksum", "STORE_FORMAT_VERSION", "STORE_APPLICATION_ID"]

# The header of store_schema.sql, where the schema is written once.
STORE_FORMAT_VERSION = _SCHEMA_FORMAT_VERSION   # the version written; version 1 is read and upgraded by the first write
STORE_APPLICATION_ID = _SCHEMA_APPLICATION_ID   # 0x56515354, "VQST"
_BUSY_TIMEOUT_S = 60.0

def record_checksum(name: str, record: bytes) -> int:
    """The checksum a store keeps of a record: zlib's CRC-32 of the name's
    UTF-8 bytes, one 0 byte and the 512 record bytes."""
    return zlib.crc32(bytes(record), zlib.crc32(b"\0", zlib.crc32(name.encode("utf-8", "surrogateescape"))))



def _audit(db, action, rows):
    """The rows of the audit trail (docs/store.md) of one write, inside its
    transaction, after its change is counted in the generation: (name, id,
    outcome) each, by Python and the user this process runs as."""
    if not rows:
        return
    for statement in _schema_statements("audit"):
        db.execute(statement)
    try:
        import pwd
        user = pwd.getpwuid(os.geteuid()).pw_name
    except (ImportError, KeyError, AttributeError):
        user = str(os.geteuid()) if hasattr(os, "geteuid") else ""
    generation = db.execute("SELECT generation FROM store").fetchone()[0]
    now = _utc_now()
    db.executemany("INSERT INTO audit (time, actor, client, os_user, action, name, record_id, outcome, generation) "
                   "VALUES (?, 'python', '', ?, ?, ?, ?, ?, ?)",
                   [(now, user, action, n, i, o, generation) for n, i, o in rows])

class StoreDamaged(InputError):
    """The store file is damaged: SQLite's check failed, or a record does not
    match its checksum. Nothing was written; ``velquist store check`` tells
    more and ``velquist store salvage`` copies what is intact."""


class StoreChanged(InputError):
    """An add or remove was committed to the store while a dedupe of it ran:
    no result is given (it would mix two states), as ``velquist dedupe
    --store`` then stops with exit 1. Run it again."""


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


def _shards(count: int, shard_size: int) -> List[Tuple[int, int]]:
    """(first position, size) of each shard of count records."""
    return [(first, min(shard_size, count - first)) for first in range(0, count, shard_size)]


def _prepare(shard: bytes, count: int, threads: int):
    """The shard prepared for many searches, or None when the library
    refuses (the plain search then gives the same results)."""
    handle = ctypes.c_void_p()
    if _enrol_lib.Velquist_Gallery_Prepare(shard, count, threads, ctypes.byref(handle)) != 0:
        return None
    return handle


def _search_shard(probe: bytes, shard: bytes, count: int, level: int, prepared=None) -> Tuple[int, List[int]]:
    found = (_i32 * MAX_RESULTS)()
    found_count = _i32(0)
    if prepared is not None:
        status = _enrol_lib.Velquist_Gallery_Search(prepared, probe, level, found, ctypes.byref(found_count), 1)
    else:
        status = _search_lib.Velquist(probe, shard, count, level, found, ctypes.byref(found_count))
    if status not in (Status.OK, Status.RESULT_LIMIT):
        return status, []
    return status, list(found[:found_count.value])


def _pair_scores(records: bytes, count: int, pairs: Sequence[Tuple[int, int]], threads: int) -> List[Tuple[int, int]]:
    """Both capped scores of each pair (a, b) of positions: of b with a as
    the probe, and of a with b, on the library's threads."""
    if not pairs:
        return []
    given = (_CReport * len(pairs))(*pairs)
    ab, ba = (_i32 * len(pairs))(), (_i32 * len(pairs))()
    if _enrol_lib.Velquist_Pair_Scores(records, count, given, len(pairs), ab, ba, threads) != 0:
        raise NoMemory(Status.NO_MEMORY, "out of memory")
    return [(min(x, SCORE_CEILING), min(y, SCORE_CEILING)) for x, y in zip(ab, ba)]


_BATCH = 4096   # probes of one call of the library's many-probe search


def _search_all(probes: bytes, count: int, shard: bytes, size: int, level: int, threads: int, prepared):
    """(status, positions) of each of count probes against one shard, as one
    search of each gives them: the library spreads them over its threads."""
    out = []
    if prepared is None:
        for p in range(count):
            found, found_count = (_i32 * MAX_RESULTS)(), _i32(0)
            status = _enrol_lib.Velquist_Search_Parallel(probes[p * RECORD_BYTES:(p + 1) * RECORD_BYTES], shard, size, level,
                                                 found, ctypes.byref(found_count), threads)
            out.append((status, list(found[:found_count.value]) if status in (Status.OK, Status.RESULT_LIMIT) else []))
        return out
    for first in range(0, count, _BATCH):
        n = min(_BATCH, count - first)
        status, counts, found = (_i32 * n)(), (_i32 * n)(), (_i32 * (n * MAX_RESULTS))()
        if _enrol_lib.Velquist_Gallery_Search_Many(prepared, probes[first * RECORD_BYTES:(first + n) * RECORD_BYTES], n,
                                           level, status, counts, found, threads) != 0:
            raise NoMemory(Status.NO_MEMORY, "out of memory")
        for i in range(n):
            kept = status[i] in (Status.OK, Status.RESULT_LIMIT)
            out.append((status[i], found[i * MAX_RESULTS:i * MAX_RESULTS + counts[i]] if kept else []))
    return out


def _dedupe(records: Sequence[bytes], shard_size: int, level: int, threads: int, keys: Sequence[int]) -> DedupeResult:
    if not isinstance(level, int) or not 0 <= level <= 7:
        raise BadArgument(Status.BAD_ARGUMENT, "level %r: the levels are 0..7" % (level,))
    count = len(records)
    everything = b"".join(records)
    searched = []   # per shard, each probe's (status, positions)
    for first, size in _shards(count, shard_size):
        data = everything[first * RECORD_BYTES:(first + size) * RECORD_BYTES]
        prepared = _prepare(data, size, threads)
        try:
            searched.append((first, _search_all(everything, count, data, size, level, threads, prepared)))
        finally:
            if prepared is not None:
                _enrol_lib.Velquist_Gallery_Free(prepared)
    reports = []
    result_limit = []
    # Probe after probe, each probe's shards in order, as the program merges them.
    for p in range(count):
        limited = []
        for k, (first, results) in enumerate(searched):
            status, positions = results[p]
            if status == Status.RESULT_LIMIT:
                limited.append(k)
            elif status in (Status.BAD_ARGUMENT, Status.NO_MEMORY):
                raise (NoMemory if status == Status.NO_MEMORY else BadArgument)(
                    Status(status), "the search of record %d returned %d" % (p, status))
            reports.extend((p, first + f) for f in positions if first + f != p)
        if limited:
            result_limit.append((keys[p], limited))
    ordered, _ = _dedupe_merge(reports)
    scores = _pair_scores(everything, count, ordered, threads)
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
    return _dedupe(records, MAX_GALLERY, level, _workers(threads), range(len(records)))


def _utc_now() -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


# The queue of a store's writers, shared with the program and its server
# (gallery/store_queue.h): the file STORE.queue, whose bytes 0-7 hold the next
# ticket, taken under a lock of byte 0; the holder of ticket t holds a write
# lock on byte 1 + t to the end of its write, and its turn comes when no lower
# ticket's byte is held. Open file description locks, Linux's (64-bit: the
# layout of struct flock below); elsewhere the writes go without a turn.
_QUEUE_TICKETS = 1
_QUEUE_MOST_TICKETS = 1 << 48
_QUEUE_STEPS_S = (0.001, 0.001, 0.002, 0.002, 0.005, 0.005, 0.010)
_QUEUE = sys.platform.startswith("linux") and struct.calcsize("P") == 8


class _NoQueue(Exception):
    pass


def _ofd_lock(fd, kind, start, length) -> bool:
    """An open file description lock without waiting: False when another holds it."""
    import fcntl
    try:
        fcntl.fcntl(fd, getattr(fcntl, "F_OFD_SETLK", 37), struct.pack("hhqqi4x", kind, os.SEEK_SET, start, length, 0))
        return True
    except OSError as e:
        if e.errno in (errno.EAGAIN, errno.EACCES):
            return False
        raise _NoQueue() from None


class _WriterTurn:
    """A write's turn at the store's writers, held in a with block, waited
    for up to the busy timeout (then sqlite3.OperationalError, "database is
    locked", as SQLite's own wait ends); SQLite's wait for its lock then gets
    what is left of it."""

    def __init__(self, store):
        self._store = store
        self._fd = -1

    def __enter__(self):
        import fcntl
        store = self._store
        timeout = _BUSY_TIMEOUT_S
        since = time.monotonic()
        steps = iter(_QUEUE_STEPS_S)

        def wait_a_step():
            waited = time.monotonic() - since
            if waited >= timeout:
                raise store._sqlite3.OperationalError("database is locked")
            time.sleep(min(next(steps, _QUEUE_STEPS_S[-1]), timeout - waited))

        if _QUEUE:
            try:
                mode = os.stat(store.path).st_mode & 0o666
            except OSError:
                mode = 0o600
            try:
                self._fd = os.open(store.path + ".queue", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, mode)
            except OSError:
                self._fd = -1   # no queue to be had: the write goes without a turn
        try:
            if self._fd >= 0:
                while not _ofd_lock(self._fd, fcntl.F_WRLCK, 0, 1):
                    wait_a_step()
                try:
                    got = os.pread(self._fd, 8, 0)
                    ticket = int.from_bytes(got, "little") if len(got) == 8 else 0
                    if ticket >= _QUEUE_MOST_TICKETS:
                        ticket = 0
                    os.pwrite(self._fd, (ticket + 1).to_bytes(8, "little"), 0)
                    if not _ofd_lock(self._fd, fcntl.F_WRLCK, _QUEUE_TICKETS + ticket, 1):
                        raise _NoQueue()
                finally:
                    _ofd_lock(self._fd, fcntl.F_UNLCK, 0, 1)
                while ticket > 0 and not _ofd_lock(self._fd, fcntl.F_RDLCK, _QUEUE_TICKETS, ticket):
                    wait_a_step()
                if ticket > 0:
                    _ofd_lock(self._fd, fcntl.F_UNLCK, _QUEUE_TICKETS, ticket)
        except _NoQueue:
            pass
        except BaseException:
            self._release()
            raise
        left = max(timeout - (time.monotonic() - since), 0.001)
        store._db.execute("PRAGMA busy_timeout = %d" % max(int(left * 1000), 1))
        return self

    def _release(self):
        if self._fd >= 0:
            import fcntl
            try:
                _ofd_lock(self._fd, fcntl.F_UNLCK, 0, 0)
            except _NoQueue:
                pass
            os.close(self._fd)
            self._fd = -1

    def __exit__(self, *exc):
        self._release()
        self._store._db.execute("PRAGMA busy_timeout = %d" % int(_BUSY_TIMEOUT_S * 1000))


class Store:
    """A gallery store (docs/store.md). Created, with ``shard_size`` (default
    and at most 100,000), when ``path`` does not exist and ``create`` is true:
    built under a temporary name beside ``path`` and linked into place
    without replacing anything, so ``path`` is absent or a whole store at
    every moment (when another process created it meanwhile, that store is
    opened). A 0-byte file or an SQLite file without tables is a store never
    created, as for the program. Every change is one transaction; a name
    already held, a name given twice or a record not of 512 bytes raises
    InputError with the store unchanged; a damaged store raises
    StoreDamaged and is never written."""

    def __init__(self, path, shard_size: Optional[int] = None, create: bool = True):
        import sqlite3
        self._sqlite3 = sqlite3
        self.path = os.fspath(path)
        if shard_size is not None and (not isinstance(shard_size, int) or not 1 <= shard_size <= MAX_GALLERY):
            raise BadArgument(Status.BAD_ARGUMENT, "shard_size %r: 1..%d" % (shard_size, MAX_GALLERY))
        stale_log = os.path.exists(self.path + "-wal")
        state = self._state()
        if state != "present" and not create:
            raise InputError(-3, "%s: no such store%s" % (self.path, " (an empty file: a store never created)"
                                                            if state == "blank" else ""))
        created = False
        if state == "missing":
            if stale_log:
                raise InputError(-3, "%s-wal is there without %s: move it away before a new store is made"
                                 % (self.path, self.path))
            created = self._create_beside(shard_size)
        # isolation_level None: transactions are begun and ended here, explicitly.
        self._db = sqlite3.connect(self.path, timeout=_BUSY_TIMEOUT_S, isolation_level=None)
        # A name is any bytes: those not of UTF-8 read as os.fsdecode gives them.
        self._db.text_factory = lambda b: b.decode("utf-8", "surrogateescape")
        try:
            self._open(not created, shard_size)
        except BaseException:
            self._db.close()
            raise

    def _state(self) -> str:
        """"missing", "blank" (a 0-byte file or an SQLite file without
        tables: a store never created) or "present"."""
        if not os.path.exists(self.path):
            return "missing"
        if not os.path.isfile(self.path):
            raise InputError(-3, "%s: not a store file" % self.path)
        if os.path.getsize(self.path) == 0:
            return "blank"
        db = self._sqlite3.connect(self.path, timeout=_BUSY_TIMEOUT_S, isolation_level=None)
        try:
            tables = db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]
        except self._sqlite3.DatabaseError as e:
            raise InputError(-3, "%s: %s (not a velquist store)" % (self.path, e)) from None
        finally:
            db.close()
        return "present" if tables else "blank"

    @staticmethod
    def _create_schema(db, shard_size):
        """The tables and the store row, inside the open transaction."""
        for statement in _schema_statements("header") + _schema_statements("tables") + _schema_statements("audit"):
            db.execute(statement)
        db.execute("INSERT INTO store (format_version, shard_size, created, generation) VALUES (?, ?, ?, 0)",
                   (STORE_FORMAT_VERSION, shard_size or MAX_GALLERY, _utc_now()))

    def _create_beside(self, shard_size) -> bool:
        """A new empty store built under a temporary name beside the path and
        linked into place; False when the path appeared meanwhile."""
        folder, base = os.path.split(self.path)
        for attempt in range(100):
            temporary = os.path.join(folder or ".", ".%s.creating-%d-%d" % (base, os.getpid(), attempt))
            try:
                # Its owner's alone (it holds fingerprint templates); its log and index take the same.
                os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
                break
            except FileExistsError:
                continue
        else:
            raise InputError(-3, "%s: cannot create the store: no free temporary name" % self.path)
        try:
            db = self._sqlite3.connect(temporary, isolation_level=None)
            try:
                db.execute("PRAGMA journal_mode = WAL")
                db.execute("BEGIN IMMEDIATE")
                self._create_schema(db, shard_size)
                db.execute("COMMIT")
            finally:
                db.close()   # the last connection's close writes the log back into the file
            if os.path.exists(temporary + "-wal"):
                raise InputError(-3, "%s: cannot create the store: its log was not written back" % self.path)
            try:
                os.link(temporary, self.path)
            except FileExistsError:
                return False   # another creator was first: its store is opened
            return True
        finally:
            for suffix in ("", "-wal", "-shm", "-journal"):
                try:
                    os.remove(temporary + suffix)
                except FileNotFoundError:
                    pass

    def _open(self, existed, shard_size):
        db = self._db
        try:
            tables = db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]
        except self._sqlite3.DatabaseError as e:
            raise InputError(-3, "%s: %s (not a velquist store)" % (self.path, e)) from None
        if tables == 0:
            # A store never created: it becomes one in one transaction (a kill leaves it blank).
            with _WriterTurn(self):
                db.execute("PRAGMA journal_mode = WAL")
                db.execute("BEGIN IMMEDIATE")
                try:
                    if db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] == 0:
                        self._create_schema(db, shard_size)
                        existed = False
                    db.execute("COMMIT")
                except BaseException:
                    db.execute("ROLLBACK")
                    raise
        self._check_header()
        held = self.shard_size
        if existed and shard_size is not None and shard_size != held:
            raise BadArgument(Status.BAD_ARGUMENT, "%s has shard size %d, set when it was created" % (self.path, held))

    def _check_header(self) -> int:
        """The store's format version, after its application id and version are checked."""
        db = self._db
        application = db.execute("PRAGMA application_id").fetchone()[0]
        if application & 0xFFFFFFFF != STORE_APPLICATION_ID:
            raise InputError(-3, "%s: not a velquist store (an SQLite database of another kind)" % self.path)
        version = db.execute("PRAGMA user_version").fetchone()[0]
        if not 1 <= version <= STORE_FORMAT_VERSION:
            raise InputError(-3, "%s: a store of format version %d; this binding reads versions 1 to %d"
                             % (self.path, version, STORE_FORMAT_VERSION))
        return version

    @property
    def format_version(self) -> int:
        """1 (no checksums; upgraded by the first write) or 2."""
        return self._db.execute("PRAGMA user_version").fetchone()[0]

    def _begin_write(self) -> bool:
        """Begins a write: the write lock, SQLite's quick check (a damaged
        store is refused with StoreDamaged, nothing written) and a version-1
        store upgraded in the same transaction; True when it upgraded."""
        db = self._db
        db.execute("BEGIN IMMEDIATE")
        try:
            try:
                found = db.execute("PRAGMA quick_check").fetchone()[0]
            except self._sqlite3.DatabaseError as e:
                found = str(e)
            if found != "ok":
                raise StoreDamaged(-3, "%s: the store is damaged (%s): nothing written; velquist store check %s "
                                   "tells more, velquist store salvage copies what is intact"
                                   % (self.path, found, self.path))
            if self._check_header() == STORE_FORMAT_VERSION:
                return False
            self._upgrade()
            return True
        except BaseException:
            db.execute("ROLLBACK")
            raise

    def _upgrade(self):
        """Version 1 to 2 inside the open write transaction."""
        db = self._db
        row = db.execute("SELECT seq FROM sqlite_sequence WHERE name = 'records'").fetchone()
        for statement in _schema_statements("upgrade_tables"):
            db.execute(statement)
        for i, name, record, source, index, added in db.execute(
                "SELECT id, CAST(name AS BLOB), record, source, source_index, added FROM records ORDER BY id").fetchall():
            if not isinstance(record, bytes) or len(record) != RECORD_BYTES:
                raise StoreDamaged(-3, "%s: record %d does not hold %d bytes: the store is damaged"
                                   % (self.path, i, RECORD_BYTES))
            checksum = zlib.crc32(record, zlib.crc32(b"\0", zlib.crc32(bytes(name))))
            db.execute("INSERT INTO records_v2 (id, name, record, source, source_index, added, checksum) "
                       "SELECT id, name, record, source, source_index, added, ? FROM records WHERE id = ?",
                       (checksum, i))
        for statement in _schema_statements("upgrade_swap"):
            db.execute(statement)
        if row is not None:
            db.execute("INSERT INTO sqlite_sequence (name, seq) VALUES ('records', ?)", (row[0],))
        for statement in _schema_statements("upgrade_mark"):
            db.execute(statement)
        db.execute("PRAGMA user_version = %d" % STORE_FORMAT_VERSION)
        db.execute("UPDATE store SET format_version = ?", (STORE_FORMAT_VERSION,))

    def upgrade(self) -> bool:
        """Upgrades a store of format version 1 to version 2 (a checksum of
        every record and its name) in one transaction, as ``velquist store
        upgrade`` does; True when it upgraded, False when it was of version 2
        already. The first write of a version-1 store does the same."""
        with _WriterTurn(self):
            upgraded = self._begin_write()
            self._db.execute("COMMIT")
        return upgraded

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
        with _WriterTurn(self):
            self._begin_write()
            try:
                for k, (r, n) in enumerate(zip(items, names)):
                    if db.execute("SELECT id FROM records WHERE name = ?", (n,)).fetchone():
                        raise InputError(-3, "%s: the name is taken: a record of the store has it" % n)
                    cursor = db.execute("INSERT INTO records (name, record, source, source_index, added, checksum) "
                                        "VALUES (?, ?, ?, ?, ?, ?)", (n, r, source, k, now, record_checksum(n, r)))
                    ids.append(cursor.lastrowid)
                if ids:
                    db.execute("UPDATE store SET generation = generation + 1")
                _audit(db, "Store.add", [(n, i, "added") for n, i in zip(names, ids)])
                db.execute("COMMIT")
            except BaseException:
                db.execute("ROLLBACK")
                raise
        return ids

    def remove(self, names: Sequence[str]) -> None:
        """Removes the records of the names in one transaction; InputError,
        with nothing removed, when one is not in the store."""
        db = self._db
        with _WriterTurn(self):
            self._begin_write()
            try:
                removed = []
                for n in dict.fromkeys(names):
                    row = db.execute("DELETE FROM records WHERE name = ? RETURNING id", (n,)).fetchone()
                    if row is None:
                        raise InputError(-3, "%s: no record of that name in %s" % (n, self.path))
                    removed.append((n, row[0], "removed"))
                db.execute("UPDATE store SET generation = generation + 1")
                _audit(db, "Store.remove", removed)
                db.execute("COMMIT")
            except BaseException:
                db.execute("ROLLBACK")
                raise

    def _stored(self) -> List[StoredRecord]:
        """The records in id order from one snapshot, each one's size and
        checksum checked: StoreDamaged, naming the record, when one does not
        match."""
        db = self._db
        db.execute("BEGIN")
        try:
            checked = self._check_header() >= 2
            rows = db.execute("SELECT id, CAST(name AS BLOB), record, %s FROM records ORDER BY id"
                              % ("checksum" if checked else "NULL")).fetchall()
        finally:
            db.execute("COMMIT")
        out = []
        for i, name, record, checksum in rows:
            name = bytes(name)
            text = name.decode("utf-8", "surrogateescape")
            if not isinstance(record, bytes) or len(record) != RECORD_BYTES:
                raise self._damaged(i, text, "it does not hold %d bytes" % RECORD_BYTES)
            if checked and zlib.crc32(record, zlib.crc32(b"\0", zlib.crc32(name))) != checksum & 0xFFFFFFFF:
                raise self._damaged(i, text, "checksum does not match")
            out.append(StoredRecord(i, text, record))
        return out

    def _damaged(self, i: int, name: str, what: str) -> StoreDamaged:
        return StoreDamaged(-3, "%s: record %d (%s): %s; the store is damaged: run velquist store check %s"
                            % (self.path, i, name, what, self.path))

    def records(self) -> List[StoredRecord]:
        """The records in id order, the order the shards cut; StoreDamaged
        when one does not match its checksum."""
        return self._stored()

    def names(self) -> List[str]:
        """The names in id order (every record checked, as records() does)."""
        return [r.name for r in self._stored()]

    def ids(self) -> Dict[str, int]:
        """The id of each name (every record checked, as records() does)."""
        return {r.name: r.id for r in self._stored()}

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
        --store`` gives them (this one keeps no progress in the store).
        Raises StoreChanged, as that command stops, when an add or remove was
        committed to the store while it ran."""
        began = self.generation
        stored = self.records()
        result = _dedupe([r.record for r in stored], self.shard_size, level, _workers(threads), [r.id for r in stored])
        now = self.generation
        if now != began:
            raise StoreChanged(-3, "%s changed during the dedupe: a record was added or removed (generation %d when "
                               "it began, %d now); no result: run it again" % (self.path, began, now))
        return result
