"""Read-only access to a gallery store (docs/store.md), for the client that
plans a run and for the workers that read its shards. No Dask here: a
worker imports this module to run a task.

Every connection is read-only (``mode=ro``) and waits ``busy_timeout``
seconds for a lock. Names are read as bytes, as the program prints them.
"""

import os
import sqlite3
import urllib.parse
import zlib
from typing import List, NamedTuple

from velquist import _schema   # absolute: the tests load this file on its own, without Dask

APPLICATION_ID = _schema.APPLICATION_ID   # 0x56515354, "VQST"
FORMAT_VERSION = _schema.FORMAT_VERSION   # the newest version read; version 1 (no checksums) is read too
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


def _reason(path: str, error: sqlite3.Error, busy_timeout: float) -> StoreError:
    text = str(error)
    if "locked" in text or "busy" in text:
        return StoreError("%s: locked by another process (waited %g s): %s" % (path, busy_timeout, text))
    if "not a database" in text:
        return StoreError("%s: not a velquist store (%s)" % (path, text))
    if "malformed" in text or "corrupt" in text:
        return StoreError("%s: the store is corrupt (%s)" % (path, text))
    return StoreError("%s: %s" % (path, text))


def connect(path: str, busy_timeout: float = BUSY_TIMEOUT_S) -> sqlite3.Connection:
    """A read-only connection to the store at ``path``, its application id
    and format version checked; StoreError otherwise."""
    if not os.path.exists(path):
        raise StoreError("%s: no such store" % path)
    if os.path.isdir(path):
        raise StoreError("%s: a folder, not a store" % path)
    uri = "file:%s?mode=ro" % urllib.parse.quote(os.path.abspath(path))
    try:
        db = sqlite3.connect(uri, uri=True, timeout=busy_timeout, isolation_level=None, check_same_thread=False)
    except sqlite3.Error as e:
        raise _reason(path, e, busy_timeout) from None
    try:
        db.text_factory = bytes
        if db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] == 0:
            raise StoreError("%s: no such store (an empty file: a store never created)" % path)
        application = db.execute("PRAGMA application_id").fetchone()[0]
        if application & 0xFFFFFFFF != APPLICATION_ID:
            raise StoreError("%s: not a velquist store (an SQLite database of another kind)" % path)
        version = db.execute("PRAGMA user_version").fetchone()[0]
        if not 1 <= version <= FORMAT_VERSION:
            raise StoreError("%s: a store of format version %d; this reads versions 1 to %d"
                             % (path, version, FORMAT_VERSION))
    except sqlite3.Error as e:
        db.close()
        raise _reason(path, e, busy_timeout) from None
    except BaseException:
        db.close()
        raise
    return db


def read_layout(path: str, busy_timeout: float = BUSY_TIMEOUT_S) -> Layout:
    """The shard size, generation, ids and names of the store, from one
    snapshot."""
    db = connect(path, busy_timeout)
    try:
        db.execute("BEGIN")
        row = db.execute("SELECT shard_size, generation FROM store").fetchone()
        if row is None:
            raise StoreError("%s: the store is corrupt (its table 'store' has no row)" % path)
        shard_size, generation = row
        rows = db.execute("SELECT id, name FROM records ORDER BY id").fetchall()
        db.execute("COMMIT")
    except sqlite3.Error as e:
        raise _reason(path, e, busy_timeout) from None
    finally:
        db.close()
    if not isinstance(shard_size, int) or not 1 <= shard_size <= 100000:
        raise StoreError("%s: the store is corrupt (shard size %r)" % (path, shard_size))
    ids = [r[0] for r in rows]
    names = [r[1] if isinstance(r[1], bytes) else str(r[1]).encode() for r in rows]
    return Layout(path, shard_size, generation, ids, names, shard_specs(ids, shard_size))


def _changed(path: str, generation: int, now) -> StoreError:
    return StoreError("%s: the store changed during the run (generation %d when it began, %s now): run it again"
                      % (path, generation, now if now is not None else "none"))


def check_generation(path: str, generation: int, busy_timeout: float = BUSY_TIMEOUT_S) -> None:
    """StoreError when the store's generation is no longer ``generation``:
    an add or remove was committed since the run began."""
    db = connect(path, busy_timeout)
    try:
        row = db.execute("SELECT generation FROM store").fetchone()
    except sqlite3.Error as e:
        raise _reason(path, e, busy_timeout) from None
    finally:
        db.close()
    if row is None or row[0] != generation:
        raise _changed(path, generation, row[0] if row else None)


def read_records(path: str, generation: int, first_id: int, last_id: int, count: int,
                 busy_timeout: float = BUSY_TIMEOUT_S) -> bytes:
    """The ``count`` records of ids ``first_id``..``last_id``, back to back,
    from the store as it was at ``generation``, each one's size and checksum
    checked; StoreError when the store has changed since, is damaged or
    cannot be read."""
    db = connect(path, busy_timeout)
    try:
        db.execute("BEGIN")
        checked = db.execute("PRAGMA user_version").fetchone()[0] >= 2
        now = db.execute("SELECT generation FROM store").fetchone()
        rows = db.execute("SELECT id, CAST(name AS BLOB), record, %s FROM records WHERE id BETWEEN ? AND ? ORDER BY id"
                          % ("checksum" if checked else "NULL"), (first_id, last_id)).fetchall()
        db.execute("COMMIT")
    except sqlite3.Error as e:
        raise _reason(path, e, busy_timeout) from None
    finally:
        db.close()
    if now is None or now[0] != generation or len(rows) != count:
        raise _changed(path, generation, now[0] if now else None)
    for i, name, record, checksum in rows:
        what = None
        if not isinstance(record, bytes) or len(record) != RECORD_BYTES:
            what = "it does not hold %d bytes" % RECORD_BYTES
        elif checked and zlib.crc32(record, zlib.crc32(b"\0", zlib.crc32(name))) != checksum & 0xFFFFFFFF:
            what = "checksum does not match"
        if what:
            raise StoreError("%s: record %d (%s): %s; the store is damaged: run velquist store check %s"
                             % (path, i, name.decode("utf-8", "backslashreplace"), what, path))
    return b"".join(r[2] for r in rows)
